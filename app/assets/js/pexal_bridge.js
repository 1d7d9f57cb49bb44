// Page side of the application's page bridge: window.pexalBridge.callHandler(name, ...args)
// returns a promise that the application settles. Installed at document
// creation in the main frame only, together with qwebchannel.js in one
// function scope so neither leaks globals into the page. The application
// replaces __PEXAL_BRIDGE_CONFIG__ with a JSON object literal.
(function () {
    'use strict';
    if (window.pexalBridge)
        return;

    const config = __PEXAL_BRIDGE_CONFIG__;
    // Answers are broadcast to whatever document holds the channel; the key
    // keeps a later document from settling calls it never made.
    const documentKey = Math.random().toString(36).slice(2) + Date.now().toString(36);
    const pending = new Map();
    let nextCall = 1;
    let host = null;
    let waiting = [];

    function send(call) {
        host.call(config.token, call.id, call.name, call.args);
    }

    function callHandler(name, ...args) {
        return new Promise((resolve, reject) => {
            let argsJson;
            try {
                argsJson = JSON.stringify(args);
            } catch (error) {
                reject(error);
                return;
            }
            const id = documentKey + ':' + nextCall++;
            pending.set(id, { resolve, reject, parts: [] });
            const call = { id, name: String(name), args: argsJson };
            if (host)
                send(call);
            else
                waiting.push(call);
        });
    }

    function attach(channel) {
        host = channel.objects[config.object];
        host.answerPart.connect((id, part) => {
            const call = pending.get(id);
            if (call)
                call.parts.push(part);
        });
        host.resolved.connect((id, lastPart) => {
            const call = pending.get(id);
            if (!call)
                return;
            pending.delete(id);
            call.parts.push(lastPart);
            let answer;
            try {
                // The application wraps the value as [value] so any JSON value survives.
                answer = JSON.parse(call.parts.join(''))[0];
            } catch (error) {
                call.reject(error);
                return;
            }
            call.resolve(answer === undefined ? null : answer);
        });
        host.rejected.connect((id, message) => {
            const call = pending.get(id);
            if (!call)
                return;
            pending.delete(id);
            call.reject(new Error(message));
        });
        const queued = waiting;
        waiting = [];
        queued.forEach(send);
    }

    let connecting = false;
    function connect() {
        if (connecting || typeof qt === 'undefined' || !qt.webChannelTransport)
            return;
        connecting = true;
        new QWebChannel(qt.webChannelTransport, attach);
    }

    Object.defineProperty(window, 'pexalBridge', {
        value: Object.freeze({ callHandler }),
        writable: false,
        configurable: false,
        enumerable: false,
    });

    connect();
    if (!connecting)
        document.addEventListener('DOMContentLoaded', connect, { once: true });
})();
