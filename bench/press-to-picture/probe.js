// Put into the driver page (in Chromium before its own script, with fixtures/fake-gamepads.js;
// in the host over the DevTools protocol): records when the first input packet of each change of
// gamepad2's right trigger leaves, and every video frame the page presents with the frame's
// timing and whether the watched spot is intake green.
"use strict";
window.__ptp = { sends: [], frames: [], box: null };
{
    const send = RTCDataChannel.prototype.send;
    let lastOn = null;
    RTCDataChannel.prototype.send = function (data) {
        if (data instanceof ArrayBuffer && data.byteLength === 22) {
            const d = new DataView(data);
            if (d.getUint8(1) === 2) {
                const on = d.getInt16(18, true) > 16383;
                if (on !== lastOn) {
                    const t = performance.now();
                    send.call(this, data);
                    window.__ptp.sends.push({ seq: d.getUint16(2, true), on, t });
                    lastOn = on;
                    return;
                }
            }
        }
        return send.call(this, data);
    };
}

// Intake green (0.3, 1.0, 0.45) after VP8: high green, low red.
const isGreen = (d, i) => d[i + 1] > 190 && d[i] < 150 && d[i + 2] < 190;

// The bounding box of green pixels in the current frame (calibration, once).
window.__findGreen = () => {
    const v = document.getElementById("v");
    const c = new OffscreenCanvas(v.videoWidth, v.videoHeight);
    const g = c.getContext("2d", { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    const d = g.getImageData(0, 0, c.width, c.height).data;
    let x0 = 1e9, y0 = 1e9, x1 = -1, y1 = -1;
    for (let y = 0; y < c.height; y++)
        for (let x = 0; x < c.width; x++)
            if (isGreen(d, (y * c.width + x) * 4)) {
                x0 = Math.min(x0, x);
                y0 = Math.min(y0, y);
                x1 = Math.max(x1, x);
                y1 = Math.max(y1, y);
            }
    // In shares of the picture: a connection may move to the smaller encoding meanwhile.
    const [W, H] = [c.width, c.height];
    return x1 < 0 ? null : { x: x0 / W, y: y0 / H, w: (x1 - x0 + 1) / W, h: (y1 - y0 + 1) / H, px: [x1 - x0 + 1, y1 - y0 + 1] };
};

// The share of intake green in the box, read from the decoded frame's own planes: only the box
// is copied, where drawing the video into a canvas would convert the whole frame first (in the
// host, drawing in software, that took ~20 ms of the page's main thread per frame). Green has
// low Cb and Cr; the grey bar and the field around it do not.
const YUV = { I420: [1, 2, 1], I420A: [1, 2, 1], NV12: [1, 1, 2] }; // Cb plane, Cr plane, step
async function greenShare(v, box) {
    const frame = new VideoFrame(v);
    try {
        const [W, H] = [frame.displayWidth, frame.displayHeight];
        const even = (x) => x & ~1;
        const rect = { x: even(box.x * W), y: even(box.y * H), width: even(box.w * W + 1) || 2, height: even(box.h * H + 1) || 2 };
        const chroma = YUV[frame.format];
        if (!chroma) throw new Error("video frame format " + frame.format);
        const data = new Uint8Array(frame.allocationSize({ rect }));
        const layout = await frame.copyTo(data, { rect });
        const [cb, cr, step] = [layout[chroma[0]], layout[chroma[1]], chroma[2]];
        let n = 0, all = 0;
        for (let y = 0; y < rect.height / 2; y++)
            for (let x = 0; x < rect.width / 2; x++, all++)
                if (data[cb.offset + y * cb.stride + x * step] < 118 && data[cr.offset + y * cr.stride + x * step + (step - 1)] < 100) n++;
        return n / all;
    } finally {
        frame.close();
    }
}

window.__watchFrames = () => {
    const v = document.getElementById("v");
    const onFrame = async (now, md) => {
        v.requestVideoFrameCallback(onFrame);
        const t0 = performance.now();
        const green = await greenShare(v, window.__ptp.box); // the bench sets the threshold
        window.__ptp.frames.push({
            green,
            rtp: md.rtpTimestamp,
            receive: md.receiveTime,
            presented: md.presentationTime,
            expected: md.expectedDisplayTime,
            processing: md.processingDuration,
            callback: t0,
            cost: performance.now() - t0, // the probe's own work, an upper bound
        });
        if (window.__ptp.frames.length > 20000) window.__ptp.frames.splice(0, 10000);
    };
    v.requestVideoFrameCallback(onFrame);
};

// The driver connection's video counters, summed since it started.
window.statsOf = async () => {
    const out = {};
    (await pc.getStats()).forEach((s) => {
        if (s.type !== "inbound-rtp" || s.kind !== "video") return;
        for (const k of ["framesDecoded", "jitterBufferDelay", "jitterBufferEmittedCount", "totalDecodeTime", "totalProcessingDelay"]) out[k] = s[k] ?? null; // null: not reported
    });
    return out;
};
