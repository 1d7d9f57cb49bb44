// The application's right-click menu, in place of the engine's own. Installed
// once per document; a second evaluation in the same document does nothing.
// The application replaces __PEXAL_CONTEXT_MENU_ITEMS__ with a JSON array of
// {action, title} objects in menu order.
(function () {
    'use strict';
    const menuId = 'pexal-app-context-menu';
    if (window.__pexalContextMenuInstalled && document.getElementById(menuId))
        return 'ok';
    const stale = document.getElementById(menuId);
    if (stale)
        stale.remove();
    window.__pexalContextMenuInstalled = true;

    const items = __PEXAL_CONTEXT_MENU_ITEMS__;
    const margin = 8;
    const svg = 'http://www.w3.org/2000/svg';

    // 24-unit line drawings, stroked in the text colour.
    const iconPaths = {
        reload: ['M20 11a8 8 0 0 0-14.3-4.9L4 8', 'M4 3v5h5', 'M4 13a8 8 0 0 0 14.3 4.9L20 16', 'M20 21v-5h-5'],
        back: ['M15 5l-7 7 7 7'],
        home: ['M3 11l9-7 9 7', 'M5 10v10h5v-6h4v6h5V10'],
        about: ['M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18', 'M12 11v6', 'M12 7.5v.5'],
    };

    function icon(action) {
        const drawing = document.createElementNS(svg, 'svg');
        drawing.setAttribute('viewBox', '0 0 24 24');
        drawing.setAttribute('width', '18');
        drawing.setAttribute('height', '18');
        drawing.setAttribute('aria-hidden', 'true');
        drawing.setAttribute('fill', 'none');
        drawing.setAttribute('stroke', 'currentColor');
        drawing.setAttribute('stroke-width', '2');
        drawing.setAttribute('stroke-linecap', 'round');
        drawing.setAttribute('stroke-linejoin', 'round');
        drawing.style.flex = '0 0 18px';
        for (const d of iconPaths[action] || []) {
            const path = document.createElementNS(svg, 'path');
            path.setAttribute('d', d);
            drawing.appendChild(path);
        }
        return drawing;
    }

    const menu = document.createElement('div');
    menu.id = menuId;
    menu.setAttribute('role', 'menu');
    menu.setAttribute('dir', 'rtl');
    Object.assign(menu.style, {
        position: 'fixed', left: '0px', top: '0px', display: 'none', boxSizing: 'border-box',
        minWidth: '180px', zIndex: '2147483647', direction: 'rtl', padding: '4px 0',
        background: '#ffffff', color: '#111827', border: '1px solid #d1d5db', borderRadius: '8px',
        boxShadow: '0 8px 24px rgba(0, 0, 0, 0.18)',
        font: '14px system-ui, -apple-system, "Segoe UI", sans-serif', lineHeight: '20px',
        userSelect: 'none', colorScheme: 'light',
    });

    function hide() {
        menu.style.display = 'none';
    }

    function run(action) {
        hide();
        const bridge = window.pexalBridge;
        if (!bridge || typeof bridge.callHandler !== 'function') {
            console.error('Pexal context-menu bridge is unavailable');
            return;
        }
        Promise.resolve()
            .then(() => bridge.callHandler('onAppContextMenuAction', action))
            .catch((error) => console.error('Pexal context-menu action failed', error));
    }

    for (const item of items) {
        if (item.action === 'about') {
            const separator = document.createElement('div');
            separator.setAttribute('role', 'separator');
            Object.assign(separator.style, { height: '1px', margin: '4px 0', background: '#e5e7eb' });
            menu.appendChild(separator);
        }
        const button = document.createElement('button');
        button.type = 'button';
        button.setAttribute('role', 'menuitem');
        button.dataset.pexalAction = item.action;
        Object.assign(button.style, {
            display: 'flex', alignItems: 'center', gap: '10px', width: '100%', boxSizing: 'border-box',
            padding: '8px 14px', margin: '0', border: '0', background: 'transparent', color: 'inherit',
            font: 'inherit', textAlign: 'right', direction: 'rtl', cursor: 'pointer',
        });
        button.appendChild(icon(item.action));
        const title = document.createElement('span');
        title.textContent = item.title;
        button.appendChild(title);
        button.addEventListener('pointerenter', () => { button.style.background = '#f3f4f6'; });
        button.addEventListener('pointerleave', () => { button.style.background = 'transparent'; });
        // The mouse acts at pointer-down: on some systems the web view loses
        // the click while it dismisses the native right-click gesture.
        button.addEventListener('pointerdown', (event) => {
            if (event.button !== 0)
                return;
            event.preventDefault();
            event.stopImmediatePropagation();
            run(item.action);
        });
        // A click without a click count comes from the keyboard (Enter or
        // Space on a focused item); a mouse click was handled at pointer-down.
        button.addEventListener('click', (event) => {
            event.preventDefault();
            event.stopImmediatePropagation();
            if (event.detail === 0)
                run(item.action);
        });
        menu.appendChild(button);
    }
    document.documentElement.appendChild(menu);

    // The viewport without its scroll bars, so the menu never lies under one.
    function place(x, y) {
        menu.style.display = 'block';
        const width = menu.offsetWidth;
        const height = menu.offsetHeight;
        const viewport = document.documentElement;
        const left = Math.max(margin, Math.min(x, viewport.clientWidth - width - margin));
        const top = Math.max(margin, Math.min(y, viewport.clientHeight - height - margin));
        menu.style.left = left + 'px';
        menu.style.top = top + 'px';
    }

    // On the window in the capture phase: the first place an event reaches,
    // so none of the page's own context-menu listeners runs.
    window.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        event.stopImmediatePropagation();
        place(event.clientX, event.clientY);
    }, true);
    document.addEventListener('pointerdown', (event) => {
        if (menu.style.display !== 'none' && !menu.contains(event.target))
            hide();
    }, true);
    document.addEventListener('keydown', (event) => {
        if (event.key === 'Escape')
            hide();
    }, true);
    window.addEventListener('blur', hide);
    window.addEventListener('resize', hide);
    window.addEventListener('scroll', hide, true);
    return 'ok';
})();
