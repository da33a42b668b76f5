// Measuring from inside the page, installed before the page's own script: every input packet
// the page sends (by seq and clock, to match the server's trace), each echo's round trip from
// the exact send time, and the moments at which the driver view shows a new frame.
(() => {
    const sentAt = new Map(); // "seq:time_ms" -> performance.now() at sending
    let rec = null;
    const key = (buf) => {
        const d = new DataView(buf);
        return d.getUint16(2, true) + ":" + d.getUint32(4, true);
    };

    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
        send.call(this, data); // a refused packet throws here and counts as not sent
        if (this.label !== "input" || !(data instanceof ArrayBuffer) || data.byteLength !== 22) return;
        const k = key(data);
        const now = performance.now();
        sentAt.set(k, now);
        if (sentAt.size > 5000) {
            for (const [old, at] of sentAt) if (now - at > 5000) sentAt.delete(old);
        }
        if (rec) rec.sent.push(k);
    };

    const create = RTCPeerConnection.prototype.createDataChannel;
    RTCPeerConnection.prototype.createDataChannel = function (...args) {
        const ch = create.apply(this, args);
        if (ch.label === "input") {
            ch.addEventListener("message", (e) => {
                if (!rec || !(e.data instanceof ArrayBuffer) || e.data.byteLength !== 22) return;
                const at = sentAt.get(key(e.data));
                if (at !== undefined) rec.echoes.push(performance.now() - at);
            });
        }
        return ch;
    };

    // Frames shown, by wall clock (the benchmark compares them with its own Date.now()).
    const recent = []; // the last few thousand frames, for the first frame after a moment
    let handle = null;
    function watchFrames() {
        const v = document.getElementById("v");
        if (!v || !v.requestVideoFrameCallback) return;
        if (handle !== null) v.cancelVideoFrameCallback(handle);
        const onFrame = () => {
            const now = Date.now();
            recent.push(now);
            if (recent.length > 4000) recent.splice(0, 2000);
            if (rec) rec.frames.push(now);
            handle = v.requestVideoFrameCallback(onFrame);
        };
        handle = v.requestVideoFrameCallback(onFrame);
    }
    addEventListener("DOMContentLoaded", () => {
        watchFrames();
        // A new source may drop pending callbacks: register again (one at a time).
        document.getElementById("v").addEventListener("loadstart", watchFrames);
    });

    window.__probe = {
        firstFrameAfter: (t) => recent.find((f) => f > t) ?? null,
        start() {
            rec = { sent: [], echoes: [], frames: [], from: Date.now() };
        },
        stop() {
            const r = rec;
            rec = null;
            r.to = Date.now();
            return r;
        },
    };
})();
