// The page's download manager: window.pexalDownloadManager calls the
// application through the page bridge, and its promises never reject (a
// failed call resolves with the function's fallback value). Every injection
// replaces both globals. The application replaces
// __PEXAL_OFFLINE_MEDIA_SERVER_CONFIG__ with a JSON literal and reads the
// script's result: "ok", or the text of what went wrong.
(function () {
    'use strict';
    try {
        const callBridge = function (name, args) {
            const bridge = window.pexalBridge;
            return bridge.callHandler.apply(bridge, [name].concat(args));
        };

        // A promise of the call's answer, or of `fallback` when it fails.
        const answer = function (name, args, fallback) {
            return new Promise(function (resolve) {
                try {
                    Promise.resolve(callBridge(name, args)).then(resolve, function () {
                        resolve(fallback);
                    });
                } catch (error) {
                    resolve(fallback);
                }
            });
        };

        // A call whose outcome nobody waits for.
        const send = function (name, args) {
            try {
                Promise.resolve(callBridge(name, args)).catch(function () {});
            } catch (error) {
                // No bridge: nothing to tell.
            }
        };

        window.__pexalOfflineMediaServerConfig = __PEXAL_OFFLINE_MEDIA_SERVER_CONFIG__;
        window.pexalDownloadManager = {
            checkFileExists: function (url) {
                return answer('checkFileExists', [url], false);
            },
            getFileContent: function (url) {
                return answer('getFileContent', [{ url: url }], null);
            },
            removeDownloadedFile: function (url) {
                return answer('removeDownloadedFile', [url], false);
            },
            showDownloads: function () {
                send('showDownloads', []);
            },
            // `title`, when given, names the lesson in the downloads window.
            download: function (url, token, title) {
                const event = { url: url, token: token };
                if (typeof title === 'string') {
                    event.title = title;
                }
                send('onDownloadEvent', [event]);
            },
        };
        return 'ok';
    } catch (error) {
        return String(error);
    }
})();
