// The driver view from a network that carries no UDP: the real server in a network namespace,
// the page it serves in Chromium outside, and every UDP packet between them dropped by
// nftables. The answer offers TCP passive candidates (the browser opens the connection), ranked
// below the UDP ones, all within --rtc-ports. Needs root.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { launchBrowser } from "./lib/browser.mjs";
import { createLab, isRoot, removeLabOrFail } from "./lib/netlab.mjs";
import { login, startServer } from "./lib/server.mjs";
import { inputTraceFile } from "./lib/station.mjs";
import { candidatesOf, openView, signedInDriver, until, viewStats, watchOffer } from "./lib/remote-view.mjs";

const skip = !isRoot() && "needs root (network namespace, nftables, cgroup)";
const PORTS = [41000, 41009];
const { dir, file: traceFile, received } = inputTraceFile("kx-net-no-udp-");

let lab, server, browser;
before(async () => {
    if (skip) return;
    lab = createLab({ subnet: "10.210.0" });
    server = await startServer({
        users: [{ name: "alice", password: "alice-pw", display: "Alice" }],
        host: lab.innerAddr,
        netns: lab.ns,
        extraArgs: ["--input-trace", traceFile, "--rtc-ports", PORTS.join("-")],
    });
    browser = await launchBrowser();
    // The server's first offer sets up its media side (slow on a busy machine, whichever the
    // transport): one watcher connection warms it up, so the tests time what they are about.
    const page = await browser.context.newPage();
    await page.goto(server.url + "/");
    const token = await login(server.url, "alice", "alice-pw");
    await watchOffer(page, server.url, token, { slot: "Blue2", keep: false });
    await page.close();
});
after(async () => {
    await browser?.close();
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
    removeLabOrFail(lab);
});

// UDP first, then TCP passive only, every port within the range.
function checkAnswer(answer) {
    const cands = candidatesOf(answer);
    const kinds = cands.map((c) => (c.transport === "udp" ? "udp" : `tcp ${c.tcptype}`));
    assert.ok(kinds.includes("udp") && kinds.includes("tcp passive"), `UDP and TCP passive candidates: ${kinds}`);
    assert.deepEqual(kinds, [...kinds].sort((a, b) => (a === "udp" ? 0 : 1) - (b === "udp" ? 0 : 1)), "UDP ranked first");
    assert.ok(!/tcptype active/.test(answer), "no TCP active candidates");
    const udpLow = Math.min(...cands.filter((c) => c.transport === "udp").map((c) => c.priority));
    const tcpHigh = Math.max(...cands.filter((c) => c.transport === "tcp").map((c) => c.priority));
    assert.ok(udpLow > tcpHigh, "every UDP candidate outranks every TCP one");
    for (const c of cands) assert.ok(c.port >= PORTS[0] && c.port <= PORTS[1], `port ${c.port} within --rtc-ports`);
    return cands;
}

test("with all UDP dropped, the driver view connects over TCP, shows the picture and drives", { skip }, async (t) => {
    const page = await signedInDriver(browser.context, server.url, { user: "alice", password: "alice-pw" });
    lab.blockUdp(true);
    try {
        const before_ = received();
        const firstFrame = await openView(page);
        const a = await viewStats(page);
        checkAnswer(a.answer);
        assert.equal(a.protocol, "tcp", "the selected pair runs over TCP");
        assert.equal(a.remoteAddress, lab.innerAddr);
        // Input flows once the picture is live: the server receives it and echoes it back.
        await until(async () => (await viewStats(page)).echoes >= 50, "input echoes over TCP");
        await until(async () => received() > before_ + 50, "input at the server");
        const s0 = await viewStats(page);
        await page.waitForTimeout(5000);
        const s1 = await viewStats(page);
        const fps = (s1.frames - s0.frames) / 5;
        t.diagnostic(`over TCP: first frame ${firstFrame.toFixed(2)} s after opening the view, ${fps.toFixed(1)} frames/s, last echo ${s1.rtt?.toFixed(1)} ms`);
        assert.ok(fps > 10, `the picture keeps coming (${fps.toFixed(1)} frames/s)`);
        assert.equal(s1.state, "connected");
        await until(async () => /Red1 driver: video over TCP/.test(server.stderr()), "the server to see the TCP path", 10000);
    } catch (e) {
        t.diagnostic(`server log:\n${server.stderr()}`);
        throw e;
    } finally {
        lab.blockUdp(false);
        await page.close();
    }
});

test("where UDP works, the same answer connects over UDP", { skip }, async () => {
    const page = await signedInDriver(browser.context, server.url, { user: "alice", password: "alice-pw" });
    try {
        await openView(page);
        await until(async () => (await viewStats(page)).protocol, "a selected pair");
        const s = await viewStats(page);
        checkAnswer(s.answer);
        assert.equal(s.protocol, "udp");
        await until(async () => (await viewStats(page)).echoes >= 20, "input echoes over UDP");
    } finally {
        await page.close();
    }
});
