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

// The video's current frame read from its own planes, only the part in `rect` (video pixels, or
// shares of the picture when `shares`): drawing the video into a canvas would convert the whole
// frame first (in the host, drawing in software, that took ~20 ms of the page's main thread per
// frame). Calls fn(green, width, height) with green(x, y) over chroma samples (2x2 pixels each).
// Intake green (0.3, 1.0, 0.45) has low Cb and Cr; the grey bar and the field around it do not.
const YUV = { I420: [1, 2, 1], I420A: [1, 2, 1], NV12: [1, 1, 2] }; // Cb plane, Cr plane, step
async function readGreen(v, box, fn) {
    const frame = new VideoFrame(v);
    try {
        const [W, H] = [frame.displayWidth, frame.displayHeight];
        const even = (x) => x & ~1;
        const rect = box
            ? { x: even(box.x * W), y: even(box.y * H), width: even(box.w * W + 1) || 2, height: even(box.h * H + 1) || 2 }
            : { x: 0, y: 0, width: even(W), height: even(H) };
        const chroma = YUV[frame.format];
        if (!chroma) throw new Error("video frame format " + frame.format);
        const data = new Uint8Array(frame.allocationSize({ rect }));
        const layout = await frame.copyTo(data, { rect });
        const [cb, cr, step] = [layout[chroma[0]], layout[chroma[1]], chroma[2]];
        const green = (x, y) => data[cb.offset + y * cb.stride + x * step] < 118 && data[cr.offset + y * cr.stride + x * step + step - 1] < 100;
        return fn(green, rect.width / 2, rect.height / 2, W, H);
    } finally {
        frame.close();
    }
}

// The bounding box of green in the current frame (calibration, once), in shares of the picture:
// a connection may move to the smaller encoding meanwhile.
window.__findGreen = () =>
    readGreen(document.getElementById("v"), null, (green, w, h, W, H) => {
        let x0 = 1e9, y0 = 1e9, x1 = -1, y1 = -1;
        for (let y = 0; y < h; y++)
            for (let x = 0; x < w; x++)
                if (green(x, y)) [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
        const px = [2 * (x1 - x0 + 1), 2 * (y1 - y0 + 1)];
        return x1 < 0 ? null : { x: (2 * x0) / W, y: (2 * y0) / H, w: px[0] / W, h: px[1] / H, px };
    });

// The share of green in the box.
function greenShare(v, box) {
    return readGreen(v, box, (green, w, h) => {
        let n = 0;
        for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) if (green(x, y)) n++;
        return n / (w * h);
    });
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
