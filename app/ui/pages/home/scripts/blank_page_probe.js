// Measures what the page rendered, for the home page's blank-page check.
// Answers JSON text so the result crosses into the application unchanged.
(function () {
  var body = document.body;
  var root = document.getElementById('root');
  var app = document.getElementById('app');
  return JSON.stringify({
    readyState: document.readyState,
    bodyChildren: body ? body.children.length : -1,
    bodyTextLength: body ? (body.innerText || '').trim().length : 0,
    rootChildren: root ? root.children.length : -1,
    appChildren: app ? app.children.length : -1
  });
})();
