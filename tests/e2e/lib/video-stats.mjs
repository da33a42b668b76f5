// What Chromium reports of a connection's inbound video (getStats inbound-rtp), read from a page,
// and the figures over a window between two readings: frame rate, Chromium's own freezes, the
// spread of the frame interval, the jitter buffer's delay, FEC, repair and the received rate.
// For the net tests and bench/network alike, e.g.:
//
//   await lab.setDelay({ ms: 40 });                       // a step to an 80 ms round trip
//   await waitForVideo(page, (v) => v.frameWidth === 1280, "the main encoding again", { ms: 15000 });
//   const a = await readVideo(page); await sleep(10000); const w = videoWindow(a, await readVideo(page));
//   assert.ok(w.fecReceived > 0, "FEC arrives");         // NaN (not reported) fails too

// The counters (summed since the connection started) and the current picture size, or null
// before there is an inbound video stream. `pcExpression`: where the page keeps the
// RTCPeerConnection: "pc" on the real page, e.g. "conns[2].pc" on the bare station page.
// A counter this Chromium does not report reads null.
export function readVideo(page, pcExpression = "pc") {
    // A string, so the page's content security policy (no eval) does not apply to the lookup.
    return page.evaluate(`(${inboundVideo})(${pcExpression})`);
}

// Runs in the page.
async function inboundVideo(conn) {
    if (!conn) return null;
    const report = await conn.getStats();
    let v = null;
    report.forEach((s) => {
        if (s.type === "inbound-rtp" && s.kind === "video") v = s;
    });
    if (!v) return null;
    const keys = [
        "framesDecoded", "keyFramesDecoded", "framesDropped", "frameWidth", "frameHeight", "packetsReceived", "packetsLost",
        "nackCount", "pliCount", "firCount", "retransmittedPacketsReceived", "freezeCount", "totalFreezesDuration",
        "totalInterFrameDelay", "totalSquaredInterFrameDelay", "jitterBufferDelay", "jitterBufferEmittedCount",
        "fecPacketsReceived", "fecPacketsDiscarded", "fecBytesReceived",
    ];
    const out = { at: v.timestamp, bytes: (v.bytesReceived ?? 0) + (v.headerBytesReceived ?? 0) };
    for (const k of keys) out[k] = v[k] ?? null;
    return out;
}

// Polls readVideo until `test(reading)` holds; resolves with that reading, or throws after `ms`.
export async function waitForVideo(page, test, what, { ms = 30000, pcExpression = "pc" } = {}) {
    const end = Date.now() + ms;
    let last = null;
    for (;;) {
        last = (await readVideo(page, pcExpression).catch(() => null)) ?? last;
        if (last && test(last)) return last;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last reading ${JSON.stringify(last)}`);
        await new Promise((r) => setTimeout(r, 200));
    }
}

// The figures between readings `a` and `b` (b later). A counter that is not reported gives NaN.
//   fps             frames decoded per second
//   kbps            video received, payload and RTP headers, kbit/s
//   freezes         Chromium's freezeCount; frozenSeconds: its totalFreezesDuration
//   intervalSdMs    standard deviation of the interval between frames, in ms: libwebrtc adds one
//                   interval per decoded frame to totalInterFrameDelay and its square to
//                   totalSquaredInterFrameDelay, so over the window sd = sqrt(sumSq/n - (sum/n)^2)
//                   with n the frames decoded in it
//   jitterBufferMs  mean time a frame spent in the jitter buffer
//   fecReceived     FEC packets received; fecDiscarded: those not used (too late, or nothing to repair)
//   width           the picture width at the end (1280 is the main encoding)
export function videoWindow(a, b) {
    const d = (k) => (a[k] === null || b[k] === null || a[k] === undefined || b[k] === undefined ? NaN : b[k] - a[k]);
    const seconds = (b.at - a.at) / 1000;
    const n = d("framesDecoded");
    const sum = d("totalInterFrameDelay");
    const sumSq = d("totalSquaredInterFrameDelay");
    const variance = n > 0 ? sumSq / n - (sum / n) ** 2 : NaN;
    const emitted = d("jitterBufferEmittedCount");
    return {
        seconds,
        frames: n,
        fps: n / seconds,
        kbps: (8 * d("bytes")) / seconds / 1000,
        freezes: d("freezeCount"),
        frozenSeconds: d("totalFreezesDuration"),
        intervalSdMs: 1000 * Math.sqrt(Math.max(0, variance)),
        jitterBufferMs: emitted > 0 ? (1000 * d("jitterBufferDelay")) / emitted : NaN,
        fecReceived: d("fecPacketsReceived"),
        fecDiscarded: d("fecPacketsDiscarded"),
        nacks: d("nackCount"),
        plis: d("pliCount") + (Number.isFinite(d("firCount")) ? d("firCount") : 0),
        keyframes: d("keyFramesDecoded"),
        retransmitted: d("retransmittedPacketsReceived"),
        packetsLost: d("packetsLost"),
        width: b.frameWidth,
    };
}
