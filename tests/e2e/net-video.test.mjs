// The station video over impaired links of the test's own: the real server in a network
// namespace, the bare station page in Chromium outside it, random loss from nftables and a rate
// limit from tbf toward the browser. Lost packets are repaired, and the send rate comes down to
// what the link carries so that input echoes stay fast. Needs root.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createLab, isRoot, removeLabOrFail } from "./lib/netlab.mjs";
import { api, median, setup, sleep, waitFor } from "./fixtures/media-station.mjs";

const skip = !isRoot() && "needs root (network namespace, nftables, tc, cgroup)";

let lab, env;
before(async () => {
    if (skip) return;
    lab = createLab({ subnet: "10.204.0" });
    env = await setup({ users: 2, host: lab.innerAddr, netns: lab.ns });
});
after(async () => {
    await env?.close();
    removeLabOrFail(lab);
});

const repair = (page, id) => page.evaluate((i) => window.kx.repairStats(i), id);
const info = (page, id) => page.evaluate((i) => window.kx.info(i), id);

// A connection on Red1 with decoded video, on a clean link: the driver's, or a watcher's.
async function open(watch = false) {
    const { server, page, tokens } = env;
    lab.setLoss(0);
    lab.setRate(null);
    assert.equal((await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" })).status, 200);
    const args = [server.url, tokens[watch ? 1 : 0], watch ? "Red1" : null];
    const id = await page.evaluate(([u, t, w]) => window.kx.openConn(u, t, w), args);
    await waitFor(async () => (await repair(page, id))?.framesDecoded >= 30, "video on the clean link", 30000);
    return id;
}
const drive = () => open(false);

test("lost video packets are sent again in the form the offer negotiated, and the picture keeps coming", { skip }, async (t) => {
    const { page } = env;
    const id = await drive();
    const answer = await page.evaluate((i) => window.kx.answer(i), id);
    const rtx = answer.match(/a=rtpmap:(\d+) rtx\/90000/);
    assert.ok(rtx, "the answer offers retransmission");
    assert.match(answer, new RegExp(`a=fmtp:${rtx[1]} apt=\\d+`));
    // The group names the video's own SSRC: a browser shows no picture for a group it cannot match.
    const fid = answer.match(/a=ssrc-group:FID (\d+) (\d+)/);
    assert.ok(fid && fid[1] !== "0", `the answer groups the video with its retransmissions: ${fid?.[0]}`);
    assert.match(answer, new RegExp(`a=ssrc:${fid[1]} `));
    assert.match(answer, /a=rtcp-fb:\d+ nack\r\n/);
    assert.match(answer, /a=extmap:\d+ http:\/\/www\.ietf\.org\/id\/draft-holmer-rmcat-transport-wide-cc-extensions-01/);

    lab.setLoss(5);
    const a = await repair(page, id);
    await sleep(8000);
    const b = await repair(page, id);
    lab.setLoss(0);
    const fps = (b.framesDecoded - a.framesDecoded) / 8;
    t.diagnostic(`5 % loss: ${fps.toFixed(1)} frames/s decoded, ${b.nackCount - a.nackCount} NACKs, ` +
        `${b.retransmittedPacketsReceived - a.retransmittedPacketsReceived} packets received again`);
    assert.ok(b.retransmittedPacketsReceived > a.retransmittedPacketsReceived, "retransmissions arrive");
    // Unrepaired, 5 % loss leaves VP8 nearly frozen (a frame needs all of its packets and its
    // predecessor); repaired, it plays on.
    assert.ok(fps > 10, `the picture keeps coming under loss (${fps.toFixed(1)} frames/s)`);
    await page.evaluate((i) => window.kx.close(i), id);
});

test("under a rate limit the server sends what the link carries, and echoes stay fast", { skip }, async (t) => {
    const { page } = env;
    const id = await drive();
    lab.setRate("500kbit");
    await sleep(8000); // settling
    const s0 = lab.sent();
    const a = await repair(page, id);
    const echoes0 = (await info(page, id)).rtts.length;
    await page.evaluate((i) => window.kx.stream(i, 1, {}, 5000), id);
    const s1 = lab.sent();
    const b = await repair(page, id);
    await sleep(500);
    const rtts = (await info(page, id)).rtts.slice(echoes0);
    lab.setRate(null);
    const sentKbps = ((s1.bytes - s0.bytes) * 8) / 5 / 1000;
    const fps = (b.framesDecoded - a.framesDecoded) / 5;
    t.diagnostic(`0.5 Mbit/s: the server sent ${sentKbps.toFixed(0)} kbit/s, ${fps.toFixed(1)} frames/s decoded, ` +
        `echo median ${median(rtts).toFixed(0)} ms over ${rtts.length}`);
    // A sender that ignores the link pushes its full rate (1.5 Mbit/s and more) into the queue.
    assert.ok(sentKbps < 800, `the send rate came down (${sentKbps.toFixed(0)} kbit/s)`);
    assert.ok(fps > 5, `and the picture keeps coming (${fps.toFixed(1)} frames/s)`);
    // Behind a full queue echoes take seconds; behind a drained one, milliseconds.
    assert.ok(rtts.length > 100, "echoes come back");
    assert.ok(median(rtts) < 300, `echoes stay fast (median ${median(rtts).toFixed(0)} ms)`);
    await page.evaluate((i) => window.kx.close(i), id);
});

test("a watcher on a slow link gets the low-rate encoding, the driver keeps the full picture, and the watcher gets it back once its link recovers", { skip }, async (t) => {
    const { page } = env;
    const driver = await drive();
    const watcher = await open(true);
    // Only the watcher's link is slow: a policer on the UDP port its browser receives on
    // (in the namespace's own table, in the chain the lab's loss rules use).
    const port = await page.evaluate((i) => window.kx.localPort(i), watcher);
    assert.ok(port, "the watcher's port");
    execFileSync("ip", ["netns", "exec", lab.ns, "nft", "add", "rule", "inet", "kxlink", "loss_out",
        "udp", "dport", String(port), "limit", "rate", "over", "25", "kbytes/second", "drop"]);
    try {
        await waitFor(async () => (await repair(page, watcher)).frameWidth === 640, "the watcher on the low-rate encoding", 30000);
        await sleep(5000); // its rate settles to its link
        const a = await Promise.all([driver, watcher].map((i) => repair(page, i)));
        await sleep(5000);
        const b = await Promise.all([driver, watcher].map((i) => repair(page, i)));
        const fps = [0, 1].map((k) => (b[k].framesDecoded - a[k].framesDecoded) / 5);
        t.diagnostic(`driver ${b[0].frameWidth} wide at ${fps[0].toFixed(1)} frames/s, ` +
            `watcher ${b[1].frameWidth} wide at ${fps[1].toFixed(1)} frames/s`);
        assert.equal(b[0].frameWidth, 1280, "the driver keeps the main encoding");
        assert.ok(fps[0] > 10, `the driver's picture keeps coming (${fps[0].toFixed(1)} frames/s)`);
        assert.ok(fps[1] > 5, `so does the watcher's, within its link (${fps[1].toFixed(1)} frames/s)`);
        // Once its link recovers, the watcher is tried on the main encoding again and keeps it.
        lab.setLoss(0);
        const lifted = Date.now();
        await waitFor(async () => (await repair(page, watcher)).frameWidth === 1280, "the watcher back on the main encoding", 90000);
        t.diagnostic(`the watcher back on the main encoding ${((Date.now() - lifted) / 1000).toFixed(1)} s after its link recovered`);
    } finally {
        lab.setLoss(0); // flushes the chain, policer included
    }
});
