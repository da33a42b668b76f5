// The driver view's connection against the real match server: opening as a driver or watcher,
// the offer, video, echoes and the statistics line, and closing by Lobby, by the settings button
// and by a newer opening.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { pageEnv, openPage, startServer, until, waitForScreen } from "./lib/page.mjs";
import { login } from "./lib/server.mjs";

const FAKE_PADS = readFileSync(fileURLToPath(new URL("./fixtures/fake-gamepads.js", import.meta.url)), "utf8");
// Keeps every peer connection the page makes, to see which are still live.
const RECORD_PCS = `
window.__pcs = [];
window.RTCPeerConnection = class extends RTCPeerConnection {
    constructor(...args) {
        super(...args);
        window.__pcs.push(this);
    }
};`;

let env;
let kx;
before(async () => {
    env = await pageEnv();
    kx = await startServer({
        users: [
            { name: "alice", password: "alice-pw", display: "Alice" },
            { name: "bob", password: "bob-pw", display: "Bob" },
        ],
    });
});
after(async () => {
    await kx?.stop();
    await env?.close();
});

async function signedIn(user, password, opts = {}) {
    const token = await login(kx.url, user, password);
    const page = await openPage(env, { storage: { "kx.server": kx.url, "kx.token": token }, ...opts });
    await waitForScreen(page, "s-lobby");
    return { page, token };
}

const labels = (page) => page.evaluate(() => ["slot", "conn", "stats"].map((id) => document.getElementById(id).textContent));

const livePcs = (page) =>
    page.evaluate(() => window.__pcs.filter((p) => p.signalingState !== "closed").length);

test("opening as a driver without a station: claim a station first, no offer", async () => {
    const { page } = await signedIn("alice", "alice-pw", { init: RECORD_PCS });
    const offers = [];
    page.on("request", (r) => r.url().endsWith("/api/offer") && offers.push(r));
    await page.evaluate(() => {
        show("s-play");
        connect(null);
    });
    await until(async () => (await labels(page))[1] === "claim a station first", { what: "the claim text" });
    assert.deepEqual((await labels(page)).slice(0, 2), ["Alice · no station", "claim a station first"]);
    await page.waitForTimeout(200);
    assert.equal(offers.length, 0);
    assert.equal(await page.evaluate(() => window.__pcs.length), 0, "no peer connection made");
    await page.close();
});

test("echoes and the statistics line: sample rules, 200-sample window, median, empty video figures", async () => {
    const page = await openPage(env);
    const result = await page.evaluate(async () => {
        const echo = (ms) => {
            const buf = new ArrayBuffer(22);
            new DataView(buf).setUint32(4, ms >>> 0, true);
            return buf;
        };
        // A page older than the 5 s limit, so an echo 4980 ms old is possible.
        const realNow = performance.now.bind(performance);
        performance.now = () => 1e6 + realNow();
        const now = Math.floor(performance.now());
        rtts.length = 0;
        onEcho({ data: echo(now - 7) });
        onEcho({ data: echo(now + 50) }); // from the future (clock wrap): dropped
        onEcho({ data: echo(now - 5000) }); // too old: dropped
        onEcho({ data: echo(now - 4980).slice(0, 8) }); // 8 bytes are enough
        onEcho({ data: echo(now).slice(0, 7) }); // too short
        onEcho({ data: "text" });
        const kept = rtts.map((v) => (v >= 4980 && v < 5000 ? "old" : v >= 7 && v <= 20 ? "fresh" : v));
        const medians = [[10, 20, 30, 40], [10, 20, 30], [40, 10, 30, 20], [5], []].map((s) => median(s));
        rtts.length = 0;
        for (let i = 0; i < 200; i++) rtts.push(i); // a full window
        onEcho({ data: echo(Math.floor(performance.now()) - 1) });
        const window_ = [rtts.length, rtts[0]];
        // A real peer connection with no video yet: empty rate, 0 dropped, no decoder.
        rtts.length = 0;
        rtts.push(10, 20, 30, 40);
        pc = new RTCPeerConnection();
        await statsTick();
        const line = document.getElementById("stats").textContent;
        rtts.length = 0;
        await statsTick();
        const empty = document.getElementById("stats").textContent;
        disconnect();
        performance.now = realNow;
        return { kept, medians, window_, line, empty };
    });
    assert.deepEqual(result.kept, ["fresh", "old"]);
    assert.deepEqual(result.medians, [30, 20, 30, 5, "-"]);
    assert.deepEqual(result.window_, [200, 1], "the 201st sample pushes out the oldest");
    assert.equal(result.line, " fps · dropped 0 · input rtt 30 ms · decoder  ");
    assert.equal(result.empty, " fps · dropped 0 · input rtt - ms · decoder  ");
    await page.close();
});

test("watching: the offer body, video, statistics; Lobby closes everything", async () => {
    const { page } = await signedIn("alice", "alice-pw", { init: RECORD_PCS });
    const offers = [];
    page.on("request", (r) => r.url().endsWith("/api/offer") && offers.push(r.postData()));
    await page.selectOption("#watchslot", "Blue1");
    await page.click("#watch");
    assert.equal(await page.evaluate(() => document.querySelector(".screen:not([hidden])").id), "s-play");
    await until(async () => (await labels(page))[1] === "connected", { timeout: 30000, what: "connected" });
    assert.equal((await labels(page))[0], "watching Blue1");
    const body = JSON.parse(offers[0]);
    assert.deepEqual(Object.keys(body), ["type", "sdp", "slot", "spectate"]);
    assert.deepEqual([body.type, body.slot, body.spectate], ["offer", "Blue1", true]);
    assert.doesNotMatch(body.sdp, /a=candidate/, "the offer carries no candidates");
    assert.match(body.sdp, /m=video[^]*a=recvonly[^]*m=application/, "one receive-only video section before the data");
    await until(() => page.evaluate(() => document.getElementById("v").videoWidth > 0), { timeout: 30000, what: "video" });
    await until(async () => /^\d+(\.\d+)? fps · dropped \d+ · input rtt .+ ms · decoder /.test((await labels(page))[2]), {
        timeout: 10000,
        what: "a frame rate in the statistics line",
    });
    const channels = await page.evaluate(() => [input.label, input.ordered, input.maxRetransmits, input.binaryType, events.label, events.ordered]);
    assert.deepEqual(channels, ["input", false, 0, "arraybuffer", "events", true]);

    const before_ = await labels(page);
    await page.click("#back");
    await waitForScreen(page, "s-lobby");
    const closed = await page.evaluate(() => [pc, input, events, statsTimer, document.getElementById("v").srcObject]);
    assert.deepEqual(closed, [null, null, null, null, null]);
    assert.equal(await livePcs(page), 0);
    await page.waitForTimeout(1200);
    assert.deepEqual(await labels(page), before_, "labels keep their last texts");
    await page.close();
});

test("driving: packets from a bound pad reach the server and come back as round-trip samples", async () => {
    const { page, token } = await signedIn("bob", "bob-pw", { init: FAKE_PADS + RECORD_PCS });
    await fetch(kx.url + "/api/slot", {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
        body: JSON.stringify({ slot: "Red2" }),
    });
    await page.evaluate(() => (window.__pads = [window.__pad(0, "Pad", { pressed: [9], axes: [0.5, 0, 0, 0] })]));
    await until(() => page.evaluate(() => bound[0] === 0), { what: "bound" });
    await until(() => page.evaluate(() => !document.getElementById("toplay").disabled), { what: "the lobby showing Red2 held" });
    await page.click("#toplay");
    // Input flows once the connection's first frame is shown.
    await until(() => page.evaluate(() => input && input.readyState === "open" && frameAt !== null), {
        timeout: 30000,
        what: "input open and the first frame",
    });
    assert.equal((await labels(page))[0], "Bob · Red2");
    // Record what goes out and what comes back on the page's own channel.
    const echoed = await page.evaluate(async () => {
        const firstSeq = seq & 0xffff;
        const sent = new Set();
        const realSend = input.send.bind(input);
        input.send = (buf) => {
            sent.add([...new Uint8Array(buf)].join(","));
            realSend(buf);
        };
        const back = [];
        // Echoes of packets sent after the recorder went in must repeat them byte for byte.
        input.addEventListener("message", (e) => {
            if (new DataView(e.data).getUint16(2, true) >= firstSeq) back.push([...new Uint8Array(e.data)].join(","));
        });
        await new Promise((r) => setTimeout(r, 1000));
        return { sent: sent.size, back: back.length, matching: back.filter((b) => sent.has(b)).length };
    });
    assert.ok(echoed.sent > 20, `packets sent: ${echoed.sent}`);
    assert.ok(echoed.back > 0 && echoed.matching === echoed.back, JSON.stringify(echoed));
    await until(async () => /input rtt \d+ ms/.test((await labels(page))[2]), { timeout: 5000, what: "a median" });

    // The settings button leaves the driver view and closes its connection.
    await page.click("#settings");
    assert.deepEqual(await page.evaluate(() => [pc, input, statsTimer]), [null, null, null]);
    assert.equal(await livePcs(page), 0);
    await page.close();
});

test("a newer opening, or Lobby during an opening, leaves at most one live connection", async () => {
    const { page } = await signedIn("alice", "alice-pw", { init: RECORD_PCS });
    await page.evaluate(() => {
        show("s-play");
        connect("Red1");
        connect("Blue2");
        connect("Red2");
    });
    await until(async () => (await labels(page))[1] === "connected", { timeout: 30000, what: "connected" });
    await page.waitForTimeout(1500);
    assert.equal(await livePcs(page), 1);
    assert.equal((await labels(page))[0], "watching Red2");
    assert.equal(await page.evaluate(() => window.__pcs.find((p) => p.signalingState !== "closed") === pc), true);

    // Lobby while the next opening waits for its answer: nothing stays live.
    await page.evaluate(() => {
        connect("Blue1");
        setTimeout(() => document.getElementById("back").click(), 0);
    });
    await page.waitForTimeout(2000);
    assert.equal(await livePcs(page), 0);
    assert.deepEqual(await page.evaluate(() => [pc, statsTimer]), [null, null]);
    await page.close();
});
