// The page's user tag API: window.PexalUserTags and its short aliases call the
// application through the page bridge; their promises never reject (a failed
// call resolves with false, getTags with an empty list). The page's own
// log-in and log-out requests are noticed on the way back: fetch and
// XMLHttpRequest are wrapped, the page gets the very responses (and promises)
// it would have had, and nothing waits for the application. Every injection
// defines the API again. The script's result is "ok" or what went wrong.
(function () {
    'use strict';
    try {
        const call = function (name, args, fallback) {
            return new Promise(function (resolve) {
                try {
                    const bridge = window.pexalBridge;
                    Promise.resolve(bridge.callHandler.apply(bridge, [name].concat(args))).then(resolve, function () {
                        resolve(fallback);
                    });
                } catch (error) {
                    resolve(fallback);
                }
            });
        };

        const api = {
            login: function (userId, userData) {
                return call('onUserLogin', [{ userId: userId, userData: userData === undefined ? {} : userData }], false);
            },
            logout: function () {
                return call('onUserLogout', [], false);
            },
            addTag: function (tag) {
                return call('addUserTag', [tag], false);
            },
            removeTag: function (tag) {
                return call('removeUserTag', [tag], false);
            },
            getTags: function () {
                return call('getUserTags', [], []).then(function (tags) {
                    return tags || [];
                });
            },
        };
        window.PexalUserTags = api;
        window.triggerUserLogin = api.login;
        window.triggerUserLogout = api.logout;
        window.addUserTag = api.addTag;
        window.removeUserTag = api.removeTag;
        window.getUserTags = api.getTags;

        // Plain substring tests on the whole URL; log-in wins when both match.
        const requestKind = function (url) {
            if (typeof url !== 'string')
                return null;
            if (url.indexOf('/login') !== -1 || url.indexOf('/auth') !== -1 || url.indexOf('/signin') !== -1)
                return 'login';
            if (url.indexOf('/logout') !== -1 || url.indexOf('/signout') !== -1)
                return 'logout';
            return null;
        };
        const reportLogin = function (data) {
            if (data && data.userId)
                api.login(data.userId, data);
        };

        const originalFetch = window.fetch;
        if (typeof originalFetch === 'function') {
            window.fetch = function (input, init) {
                const result = originalFetch.apply(window, arguments);
                const kind = requestKind(input);
                if (kind) {
                    // Registered before the page can read the body, so the
                    // copy is taken from an unread response.
                    result.then(function (response) {
                        if (!response || !response.ok)
                            return;
                        if (kind === 'logout') {
                            api.logout();
                            return;
                        }
                        let copy;
                        try {
                            copy = response.clone();
                        } catch (error) {
                            return;
                        }
                        copy.json().then(reportLogin, function () {});
                    }, function () {});
                }
                return result;
            };
        }

        const xhr = window.XMLHttpRequest && window.XMLHttpRequest.prototype;
        if (xhr) {
            const originalOpen = xhr.open;
            const originalSend = xhr.send;
            xhr.open = function (method, url) {
                this.__pexalUserTagUrl = url;
                return originalOpen.apply(this, arguments);
            };
            xhr.send = function () {
                const kind = requestKind(this.__pexalUserTagUrl);
                if (kind) {
                    const request = this;
                    request.addEventListener('load', function () {
                        if (request.status < 200 || request.status > 299)
                            return;
                        if (kind === 'logout') {
                            api.logout();
                            return;
                        }
                        try {
                            reportLogin(JSON.parse(request.responseText));
                        } catch (error) {
                            // Not JSON (or not text): no log-in to report.
                        }
                    });
                }
                return originalSend.apply(this, arguments);
            };
        }

        console.log('Pexal User Tag Management API loaded');
        return 'ok';
    } catch (error) {
        return String(error);
    }
})();
