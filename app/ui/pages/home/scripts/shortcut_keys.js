// Keyboard shortcuts of the application's pages. The web view hands the page
// every key it receives as a real event, so nothing is sent again from
// outside; this listener only adds what the application does on top of the
// browser's own handling, once the page's listeners have had their say:
// Escape leaves a video player's fullscreen, Space and the arrows scroll the
// window by the application's steps. Typing in fields and keys a control
// handles itself (a focused button's Space, a slider's arrows) stay the
// browser's. The application replaces __PEXAL_SHORTCUT_CONFIG__ with a JSON
// object literal.
(function () {
    'use strict';
    if (window.__pexalShortcutKeysInstalled)
        return 'ok';
    window.__pexalShortcutKeysInstalled = true;

    const config = __PEXAL_SHORTCUT_CONFIG__;
    const keyControls = new Set(['BUTTON', 'SUMMARY', 'VIDEO', 'AUDIO', 'OPTION', 'EMBED', 'OBJECT', 'IFRAME']);
    const keyRoles = new Set(['button', 'checkbox', 'combobox', 'grid', 'listbox', 'menu', 'menubar', 'menuitem',
        'menuitemcheckbox', 'menuitemradio', 'option', 'radio', 'radiogroup', 'scrollbar', 'searchbox', 'slider',
        'spinbutton', 'switch', 'tab', 'tablist', 'textbox', 'tree', 'treegrid', 'treeitem']);

    function isEditable(element) {
        return !!element && (element.isContentEditable === true ||
            element.tagName === 'INPUT' || element.tagName === 'TEXTAREA' || element.tagName === 'SELECT');
    }

    function handlesOwnKeys(element) {
        if (!element || element.nodeType !== 1)
            return false;
        return keyControls.has(element.tagName) || keyRoles.has(element.getAttribute('role'));
    }

    function leaveFullscreen() {
        const vjs = window.videojs;
        if (vjs && typeof vjs.getPlayers === 'function') {
            const players = vjs.getPlayers() || {};
            for (const name of Object.keys(players)) {
                const player = players[name];
                if (player && typeof player.isFullscreen === 'function' && player.isFullscreen()) {
                    player.exitFullscreen();
                    return;
                }
            }
        }
        if (document.fullscreenElement && document.exitFullscreen)
            document.exitFullscreen().catch(() => {});
    }

    function pageStep() {
        return Math.max(config.pageStepMinimum, Math.round(window.innerHeight * config.pageStepFraction));
    }

    window.addEventListener('keydown', (event) => {
        // Repeats keep the browser's own continuous scrolling.
        if (!event.isTrusted || event.repeat || event.defaultPrevented)
            return;
        const target = event.composedPath()[0] || event.target;
        if (isEditable(target))
            return;
        if (event.key === 'Escape') {
            leaveFullscreen();
            return;
        }
        if (handlesOwnKeys(target))
            return;
        const step = config.arrowStep;
        let top = 0;
        let left = 0;
        switch (event.key) {
        case ' ': top = pageStep(); break;
        case 'ArrowUp': top = -step; break;
        case 'ArrowDown': top = step; break;
        case 'ArrowLeft': left = -step; break;
        case 'ArrowRight': left = step; break;
        default: return;
        }
        event.preventDefault();
        window.scrollBy({ top: top, left: left, behavior: 'smooth' });
    });
    return 'ok';
})();
