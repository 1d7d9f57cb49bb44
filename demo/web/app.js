'use strict';

// The demo page of the Pexal web application. Inside the desktop app the page
// finds window.pexalBridge and window.pexalDownloadManager; in an ordinary
// browser they are absent and the page says that the desktop app is needed.
(function () {
  const DESKTOP_NEEDED = 'این امکان فقط در برنامهٔ دسکتاپ پکسال در دسترس است.';
  const DEMO_USER_ID = '42';
  const DEMO_TOKEN = 'demo-token';

  const persianNumber = (value) => Number(value).toLocaleString('fa-IR');
  const absoluteUrl = (path) => new URL(path, window.location.origin).href;

  const note = document.getElementById('desktop-note');
  let noteTimer = null;
  function showNote(text) {
    note.textContent = text;
    note.hidden = false;
    clearTimeout(noteTimer);
    noteTimer = setTimeout(() => { note.hidden = true; }, 6000);
  }

  // Calls a page bridge handler, or explains why nothing happens.
  function callBridge(name, ...args) {
    const bridge = window.pexalBridge;
    if (!bridge || typeof bridge.callHandler !== 'function') {
      showNote(DESKTOP_NEEDED);
      return Promise.resolve(null);
    }
    return Promise.resolve(bridge.callHandler(name, ...args)).catch(() => null);
  }

  function downloadManager() {
    const manager = window.pexalDownloadManager;
    if (!manager) {
      showNote(DESKTOP_NEEDED);
      return null;
    }
    return manager;
  }

  // ----- Lessons and downloads -----

  const cards = Array.from(document.querySelectorAll('.lesson-card')).map((element) => ({
    element,
    url: absoluteUrl(element.dataset.media),
    title: element.querySelector('.lesson-title').textContent.trim(),
    progress: element.querySelector('.progress'),
    fill: element.querySelector('.progress-fill'),
    state: element.querySelector('.lesson-state'),
  }));

  const cardFor = (url) => cards.find((card) => card.url === url);

  function setProgress(card, fraction) {
    const percent = Math.max(0, Math.min(100, Math.round(fraction * 100)));
    card.fill.style.width = percent + '%';
    card.progress.setAttribute('aria-valuenow', String(percent));
  }

  function setState(card, text, kind) {
    card.state.textContent = text;
    card.state.classList.toggle('ok', kind === 'ok');
    card.state.classList.toggle('error', kind === 'error');
  }

  // Called by the desktop app while a download runs.
  window.onDownloadProgress = function (url, fraction) {
    const card = cardFor(url);
    if (!card) return;
    setProgress(card, fraction);
    setState(card, 'در حال دانلود: ' + persianNumber(Math.round(Math.min(fraction, 1) * 100)) + '٪');
  };

  // Called once per download: success, already stored ('exists') or failure.
  window.onDownloadComplete = function (url, success, reason) {
    const card = cardFor(url);
    if (!card) return;
    if (success) {
      setProgress(card, 1);
      setState(card, reason === 'exists' ? 'از قبل دانلود شده است' : 'دانلود کامل شد', 'ok');
    } else if (reason === 'removed') {
      // Removed in the desktop app's downloads window.
      setProgress(card, 0);
      setState(card, 'فایل حذف شد');
    } else {
      setProgress(card, 0);
      setState(card, 'دانلود ناموفق بود', 'error');
    }
  };

  async function download(card) {
    const manager = downloadManager();
    if (!manager) return;
    setProgress(card, 0);
    setState(card, 'در حال دانلود…');
    manager.download(card.url, DEMO_TOKEN, card.title);
  }

  document.getElementById('show-downloads').addEventListener('click', () => {
    const manager = downloadManager();
    if (manager) manager.showDownloads();
  });

  async function playOffline(card) {
    const manager = downloadManager();
    if (!manager) return;
    const content = await manager.getFileContent(card.url);
    let bytes = null;
    try {
      bytes = typeof content === 'string' ? JSON.parse(content) : null;
    } catch (error) {
      bytes = null;
    }
    if (!Array.isArray(bytes)) {
      setState(card, 'این درس هنوز دانلود نشده است', 'error');
      return;
    }
    const blob = new Blob([Uint8Array.from(bytes)], { type: 'audio/wav' });
    play(card, URL.createObjectURL(blob), true);
  }

  async function remove(card) {
    const manager = downloadManager();
    if (!manager) return;
    const removed = await manager.removeDownloadedFile(card.url);
    setProgress(card, 0);
    setState(card, removed ? 'فایل حذف شد' : 'فایلی برای حذف نبود', removed ? undefined : 'error');
  }

  // ----- Player and media controls -----

  const player = document.getElementById('player');
  const nowPlaying = document.getElementById('now-playing');
  let objectUrl = null;
  let current = null;

  function play(card, source, offline) {
    if (objectUrl) URL.revokeObjectURL(objectUrl);
    objectUrl = offline ? source : null;
    current = card;
    nowPlaying.textContent = card.title + (offline ? ' (آفلاین)' : '');
    player.src = source;
    announce();
    player.play().catch(() => {});
  }

  // Tells the desktop app what plays, so the system's media controls show it.
  function announce() {
    if (!window.pexalBridge || !current) return;
    const item = {
      url: current.url,
      title: current.title,
      artist: 'پکسال',
      album: 'دوره‌های آموزشی',
      artwork: absoluteUrl('/lesson-artwork.png'),
    };
    callBridge('onMediaEvent', 'init', JSON.stringify(item));
  }

  function mediaEvent(action) {
    if (window.pexalBridge && current) callBridge('onMediaEvent', action);
  }

  // A stop from the desktop pauses the player; that pause is part of the
  // stop and is not announced again.
  let stopping = false;
  player.addEventListener('play', () => mediaEvent('play'));
  player.addEventListener('pause', () => {
    if (!player.ended && !stopping) mediaEvent('pause');
    stopping = false;
  });
  player.addEventListener('ended', () => mediaEvent('stop'));

  // The desktop app forwards the system's media keys as these events.
  window.addEventListener('flutterAudioEvent', (event) => {
    const type = event.detail && event.detail.type;
    if (type === 'play' && player.paused && player.src) player.play().catch(() => {});
    if (type === 'pause' && !player.paused) player.pause();
    if (type === 'stop' && !player.paused) {
      stopping = true;
      player.pause();
      player.currentTime = 0;
    }
  });
  window.addEventListener('flutterAudioProgress', (event) => {
    const step = Number(event.detail && event.detail.currentTime);
    if (Number.isFinite(step) && player.src) {
      player.currentTime = Math.max(0, player.currentTime + step);
    }
  });

  for (const card of cards) {
    card.element.querySelector('.lesson-actions').addEventListener('click', (event) => {
      const button = event.target.closest('button[data-action]');
      if (!button) return;
      switch (button.dataset.action) {
        case 'download': download(card); break;
        case 'play-offline': playOffline(card); break;
        case 'play-online': play(card, card.url, false); break;
        case 'remove': remove(card); break;
      }
    });
  }

  // ----- Push messages -----

  // Asks the demo server's push stand-in to send this installation a message
  // whose link opens the about page. With the window in front the client
  // opens it at once; otherwise it shows a desktop notification.
  document.getElementById('send-push').addEventListener('click', async () => {
    try {
      const answer = await fetch('/push/send', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({
          url: location.origin + '/about.html',
          title: 'پکسال',
          body: 'یک درس تازه منتشر شد.',
        }),
      });
      const result = await answer.json();
      if (!result.sent) showNote('برنامهٔ دسکتاپ به سرویس پیام وصل نیست.');
    } catch (error) {
      showNote('ارسال پیام ممکن نشد.');
    }
  });

  // ----- Account and tags -----

  const accountStatus = document.getElementById('account-status');
  const loginButton = document.getElementById('login-button');
  const logoutButton = document.getElementById('logout-button');

  function showAccount(loggedIn) {
    accountStatus.textContent = loggedIn ? 'کاربر ' + persianNumber(DEMO_USER_ID) : 'وارد نشده‌اید';
    loginButton.hidden = loggedIn;
    logoutButton.hidden = !loggedIn;
  }

  loginButton.addEventListener('click', async () => {
    if (!window.pexalBridge) {
      showNote(DESKTOP_NEEDED);
      return;
    }
    const ok = await callBridge('onUserLogin', { userId: DEMO_USER_ID });
    if (ok) {
      localStorage.setItem('demo_logged_in', '1');
      showAccount(true);
    }
    refreshTags();
  });

  logoutButton.addEventListener('click', async () => {
    if (!window.pexalBridge) {
      showNote(DESKTOP_NEEDED);
      return;
    }
    const ok = await callBridge('onUserLogout');
    if (ok) {
      localStorage.removeItem('demo_logged_in');
      showAccount(false);
    }
    refreshTags();
  });

  const tagList = document.getElementById('tag-list');

  async function refreshTags() {
    tagList.replaceChildren();
    const tags = window.pexalBridge ? await callBridge('getUserTags') : null;
    if (!Array.isArray(tags) || tags.length === 0) {
      const empty = document.createElement('li');
      empty.className = 'empty';
      empty.textContent = window.pexalBridge ? 'برچسبی ثبت نشده است.' : DESKTOP_NEEDED;
      tagList.append(empty);
      return;
    }
    for (const tag of tags) {
      const item = document.createElement('li');
      const text = document.createElement('span');
      text.textContent = String(tag);
      const removeButton = document.createElement('button');
      removeButton.type = 'button';
      removeButton.textContent = '×';
      removeButton.setAttribute('aria-label', 'حذف برچسب');
      removeButton.addEventListener('click', async () => {
        await callBridge('removeUserTag', String(tag));
        refreshTags();
      });
      item.append(text, removeButton);
      tagList.append(item);
    }
  }

  document.getElementById('tag-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = document.getElementById('tag-input');
    const tag = input.value.trim();
    if (!tag) return;
    if (!window.pexalBridge) {
      showNote(DESKTOP_NEEDED);
      return;
    }
    await callBridge('addUserTag', tag);
    input.value = '';
    refreshTags();
  });

  // Ready-made tags through the page API the desktop app injects.
  for (const button of document.querySelectorAll('[data-tag]')) {
    button.addEventListener('click', async () => {
      if (!window.PexalUserTags) {
        showNote(DESKTOP_NEEDED);
        return;
      }
      await window.PexalUserTags.addTag(button.dataset.tag);
      refreshTags();
    });
  }

  // ----- Web build -----

  fetch('/version.json', { cache: 'no-store' })
    .then((response) => (response.ok ? response.json() : null))
    .then((data) => {
      if (data && Number.isFinite(data.buildNumber)) {
        document.getElementById('web-build').textContent = 'نسخهٔ وب: ' + persianNumber(data.buildNumber);
      }
    })
    .catch(() => {});

  showAccount(localStorage.getItem('demo_logged_in') === '1');
  refreshTags();
})();
