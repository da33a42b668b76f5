// The page bridge, injected before the page's own script. QWebChannel's client code is
// prepended by the shell inside the same function, so it adds no global of its own.
// window.kestrixHost = { event: { listen(name, handler) }, core: { invoke(name, args) } }
    "use strict";
    if (location.protocol !== "kestrix:" || location.host !== "app" || window.kestrixHost) return;

    const listeners = new Map(); // event name -> Set of handlers
    const waiting = []; // calls made before the channel is up
    let host = null;

    function deliver(name, payload) {
        const handlers = listeners.get(name);
        if (!handlers || handlers.size === 0) return;
        let value;
        try {
            value = JSON.parse(payload);
        } catch {
            return;
        }
        for (const handler of [...handlers]) {
            try {
                handler({ event: name, payload: value });
            } catch (e) {
                setTimeout(() => {
                    throw e;
                });
            }
        }
    }

    function whenReady(call) {
        if (host) call(host);
        else waiting.push(call);
    }

    function listen(name, handler) {
        if (typeof handler !== "function") throw new TypeError("handler must be a function");
        const key = String(name);
        if (!listeners.has(key)) listeners.set(key, new Set());
        const entry = (e) => handler(e); // each subscription counts on its own
        listeners.get(key).add(entry);
        return () => listeners.get(key).delete(entry);
    }

    function invoke(name, args) {
        const key = String(name);
        return new Promise((resolve, reject) => {
            whenReady((h) =>
                h.invoke(key, args === undefined ? null : args, (reply) => {
                    if (reply && "answer" in reply) {
                        try {
                            resolve(JSON.parse(reply.answer));
                        } catch (e) {
                            reject(String(e));
                        }
                    } else {
                        reject(reply && reply.error ? reply.error : "Command " + key + " not found");
                    }
                }),
            );
        });
    }

    Object.defineProperty(window, "kestrixHost", {
        value: Object.freeze({
            event: Object.freeze({ listen }),
            core: Object.freeze({ invoke }),
        }),
        enumerable: true,
    });

    function connect() {
        if (typeof qt === "undefined" || !qt.webChannelTransport) {
            setTimeout(connect, 0); // the transport appears right after document creation
            return;
        }
        new QWebChannel(qt.webChannelTransport, (channel) => {
            host = channel.objects.host;
            host.hostEvent.connect(deliver);
            for (const call of waiting.splice(0)) call(host);
        });
    }
    connect();
