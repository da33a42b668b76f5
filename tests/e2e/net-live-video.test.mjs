// Never driving blind, over a link of the test's own: the real server in a network namespace,
// the page in Chromium outside it, and the video toward the page cut with nftables while the
// data channels keep flowing. The server's --input-trace shows what it received. Needs root.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { createLab, isRoot, removeLabOrFail } from "./lib/netlab.mjs";
import { pageEnv, openPage, startServer, until, waitForScreen } from "./lib/page.mjs";
import { login } from "./lib/server.mjs";
import { inputTraceFile } from "./lib/station.mjs";

const FAKE_PADS = readFileSync(fileURLToPath(new URL("./fixtures/fake-gamepads.js", import.meta.url)), "utf8");
const NO_FRAME_CALLBACKS = "delete HTMLVideoElement.prototype.requestVideoFrameCallback;";
const skip = !isRoot() && "needs root (network namespace, nftables, cgroup)";
const { dir, file: traceFile, received } = inputTraceFile("kx-net-live-");

let lab, server, env;
before(async () => {
    if (skip) return;
    lab = createLab({ subnet: "10.202.0" });
    server = await startServer({
        users: [
            { name: "alice", password: "alice-pw", display: "Alice" },
            { name: "bob", password: "bob-pw", display: "Bob" },
        ],
        host: lab.innerAddr,
        netns: lab.ns,
        extraArgs: ["--input-trace", traceFile],
    });
    env = await pageEnv();
});
after(async () => {
    await env?.close();
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
    removeLabOrFail(lab);
});

// What the driver sees over the video, and the page's packet counter.
const view = (page) =>
    page.evaluate(() => {
        const shown = (id) => (document.getElementById(id).hidden ? null : document.getElementById(id).textContent);
        return { wait: shown("vwait"), stall: shown("stall"), seq };
    });

for (const [name, init] of [
    ["with frame callbacks", ""],
    ["from the decoded-frame count (no frame callbacks)", NO_FRAME_CALLBACKS],
]) {
    test(`driving ${name}: nothing before the first frame; a stall stops input and raises the alarm; the next frame brings both back`, { skip }, async () => {
        const token = await login(server.url, "alice", "alice-pw");
        await fetch(server.url + "/api/slot", {
            method: "POST",
            headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
            body: JSON.stringify({ slot: "Red1" }),
        });
        const page = await openPage(env, { storage: { "kx.server": server.url, "kx.token": token }, init: FAKE_PADS + init });
        await waitForScreen(page, "s-lobby");
        await page.evaluate(() => (window.__pads = [window.__pad(0, "Pad", { pressed: [9], axes: [0.5, 0, 0, 0] })]));
        await until(() => page.evaluate(() => bound[0] === 0 && !document.getElementById("toplay").disabled), { what: "bound, station held" });

        // Connected, channel open, but no video yet: a calm waiting line, no alarm, nothing sent.
        lab.cutVideo(true);
        const before_ = { seq: (await view(page)).seq, trace: received() };
        await page.click("#toplay");
        await until(() => page.evaluate(() => input && input.readyState === "open" && pc.connectionState === "connected"), {
            timeout: 30000,
            what: "the connection without video",
        });
        await page.waitForTimeout(1500);
        assert.deepEqual(await view(page), { wait: "Waiting for video — input starts with the first frame", stall: null, seq: before_.seq });
        assert.equal(received(), before_.trace, "the server got nothing");

        // The first frame: packets flow and the waiting line goes.
        lab.cutVideo(false);
        await until(() => received() > before_.trace + 20, { timeout: 30000, what: "packets after the first frame" });
        assert.deepEqual((await view(page)).wait, null);
        assert.equal((await view(page)).stall, null);

        // The picture stalls: the alarm shows and input stops.
        lab.cutVideo(true);
        await until(async () => (await view(page)).stall !== null, { timeout: 10000, what: "the stall alarm" });
        assert.equal(await page.getAttribute("#stall", "role"), "alert");
        const stalled = await view(page);
        assert.deepEqual(stalled.stall, "Video stalled — robot stoppedYour gamepads send nothing until the picture is live again.");
        assert.equal(stalled.wait, null);
        assert.equal(await page.isVisible("#stall"), true);
        await page.waitForTimeout(300); // packets already on the way land
        const quiet = received();
        await page.waitForTimeout(1500);
        assert.equal((await view(page)).seq, stalled.seq, "the page sent nothing while stalled");
        assert.equal(received(), quiet, "the server got nothing while the picture stalled");

        // The next frame: the alarm goes and input flows again.
        lab.cutVideo(false);
        await until(async () => (await view(page)).stall === null, { timeout: 30000, what: "the alarm to clear" });
        await until(() => received() > quiet + 20, { timeout: 10000, what: "packets again" });
        await page.close();
    });
}

test("watching is unchanged: no waiting line and no alarm when the video stops", { skip }, async () => {
    const token = await login(server.url, "bob", "bob-pw");
    const page = await openPage(env, { storage: { "kx.server": server.url, "kx.token": token }, init: FAKE_PADS });
    await waitForScreen(page, "s-lobby");
    lab.cutVideo(true);
    try {
        await page.selectOption("#watchslot", "Blue1");
        await page.click("#watch");
        await until(() => page.evaluate(() => pc && pc.connectionState === "connected"), { timeout: 30000, what: "connected" });
        await page.waitForTimeout(1500);
        assert.deepEqual(await view(page), { wait: null, stall: null, seq: 0 });
        lab.cutVideo(false);
        await until(() => page.evaluate(() => document.getElementById("v").videoWidth > 0), { timeout: 30000, what: "video" });
        lab.cutVideo(true);
        await page.waitForTimeout(2000);
        assert.deepEqual(await view(page), { wait: null, stall: null, seq: 0 });
    } finally {
        lab.cutVideo(false);
        await page.close();
    }
});
