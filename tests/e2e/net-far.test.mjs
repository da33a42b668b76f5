// The station video from a far server: the real server in a network namespace of the test's own,
// the bare station page in Chromium outside it, the round trip held in user space (kx-netdelay)
// and random loss from nftables. A route that grows the path mid-match is no congestion, and on
// a long lossy path the video goes inside RED with parity while its feedback still holds.
// Needs root.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createLab, isRoot, removeLabOrFail } from "./lib/netlab.mjs";
import { readVideo, videoWindow, waitForVideo } from "./lib/video-stats.mjs";
import { FEC_RESTORED, FEC_SHARE, nextSample, readHistograms } from "./lib/chromium-histograms.mjs";
import { api, setup, sleep } from "./fixtures/media-station.mjs";

const skip = !isRoot() && "needs root (network namespace, nftables, NFQUEUE, cgroup)";

let lab, env;
before(async () => {
    if (skip) return;
    lab = createLab({ subnet: "10.208.0" });
    env = await setup({ users: 1, host: lab.innerAddr, netns: lab.ns });
});
after(async () => {
    await env?.close();
    removeLabOrFail(lab);
});

// The driver's connection on Red1, its picture on the main encoding over a near, clean link.
async function drive() {
    const { server, page, tokens } = env;
    await lab.setDelay({ ms: 0 });
    lab.setLoss(0);
    assert.equal((await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" })).status, 200);
    const id = await page.evaluate(([u, t]) => window.kx.openConn(u, t, null), [server.url, tokens[0]]);
    const pc = `conns[${id}].pc`;
    await waitForVideo(page, (v) => v.framesDecoded >= 60 && v.frameWidth === 1280, "video on the near link", { pcExpression: pc });
    return { id, pc };
}

test("a route change to an 80 ms round trip leaves the driver on the main encoding", { skip }, async (t) => {
    const { page } = env;
    const { id, pc } = await drive();
    await lab.setDelay({ ms: 40 });
    // The longer path first reads as a queue; within a few seconds it is the path.
    await sleep(8000);
    const a = await readVideo(page, pc);
    await sleep(4000);
    const b = await readVideo(page, pc);
    const w = videoWindow(a, b);
    t.diagnostic(`after the step: ${b.frameWidth} wide, ${w.kbps.toFixed(0)} kbit/s, ${w.fps.toFixed(1)} frames/s`);
    // Read as a queue for good, the estimate would have fallen to the floor and the driver to the
    // 640-wide encoding within seconds. (A still scene sends less than the rate allows, so the
    // rate received tells nothing here.)
    assert.equal(b.frameWidth, 1280, "the driver's picture is the main encoding's");
    await page.evaluate((i) => window.kx.close(i), id);
});

test("at an 80 ms round trip with loss the parity in RED restores packets in Chromium, and the picture keeps coming", { skip }, async (t) => {
    const { page } = env;
    const before = await readHistograms(page.context(), "WebRTC.Video");
    const { id, pc } = await drive();
    const answer = await page.evaluate((i) => window.kx.answer(i), id);
    assert.match(answer, /a=rtpmap:\d+ red\/90000/);
    assert.match(answer, /a=rtpmap:\d+ ulpfec\/90000/);
    await lab.setDelay({ ms: 40 });
    lab.setLoss(5);
    await sleep(4000); // the round trip and the loss are measured: frames held, parity sent
    const a = await readVideo(page, pc);
    await sleep(6000);
    const b = await readVideo(page, pc);
    lab.setLoss(0);
    const w = videoWindow(a, b);
    // The transport-wide feedback still covers the packets inside RED: the rate holds.
    assert.equal(b.frameWidth, 1280, "still the main encoding");
    assert.ok(w.fps > 10, `the picture keeps coming (${w.fps.toFixed(1)} frames/s)`);
    // Chromium counts what its parity did only as the stream ends.
    await page.evaluate((i) => window.kx.close(i), id);
    const share = await nextSample(page.context(), FEC_SHARE, before);
    const restored = await nextSample(page.context(), FEC_RESTORED, before);
    t.diagnostic(`5 % loss at RTT 80: ${w.fps.toFixed(1)} frames/s, ${w.freezes} freezes, ` +
        `jitter buffer ${w.jitterBufferMs.toFixed(0)} ms; parity ${share} % of the packets, ` +
        `${restored} media packets restored per 100 parity packets`);
    assert.ok(share > 0, `parity packets reached the browser (${share} %)`);
    assert.ok(restored > 0, `the parity restored lost packets (${restored} per 100)`);
});
