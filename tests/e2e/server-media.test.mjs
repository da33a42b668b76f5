// The match server's media side against headless Chromium over real WebRTC: station video,
// input echo and driving, the watchdog, watchers, the events channel, many connections at once,
// and bad input. The station here is a bare page speaking the same protocol as the real one
// (fixtures/media-station.html), so the tests can read frames and echoes directly.
import { test } from "node:test";
import { readFileSync } from "node:fs";
import assert from "node:assert/strict";
import { api, median, setup, sleep, waitFor } from "./fixtures/media-station.mjs";

const open = (page, url, token, watch = null) =>
    page.evaluate(([u, t, w]) => window.kx.openConn(u, t, w), [url, token, watch]);
const info = (page, id) => page.evaluate((i) => window.kx.info(i), id);
const stats = (page, id) => page.evaluate((i) => window.kx.videoStats(i), id);
const mark = (page, id) => page.evaluate((i) => window.kx.markCentre(i), id);
const sendEvent = (page, id, text) => page.evaluate(([i, t]) => window.kx.sendEvent(i, t), [id, text]);
const events = async (page, id) => (await info(page, id)).log.map((m) => JSON.parse(m));
const cues = async (page, id) => (await events(page, id)).filter((m) => m.type === "cue").map((m) => m.cue);

// The mark once the picture has settled: the first key frame is kept small, and the frames after
// it sharpen the picture, which moves the mark's centre by a few pixels.
async function settledMark(page, id) {
    let last = await mark(page, id);
    return waitFor(async () => {
        await sleep(300);
        const now = await mark(page, id);
        const still = last && now && Math.hypot(now.x - last.x, now.y - last.y) < 1;
        last = now;
        return still && now;
    }, `a settled mark on connection ${id}`);
}

async function playing(page, id, frames = 20) {
    await waitFor(async () => (await stats(page, id)).framesDecoded >= frames, `video on connection ${id}`);
    return waitFor(() => mark(page, id), `the station mark on connection ${id}`);
}

async function fps(page, id, ms = 3000) {
    const a = await stats(page, id);
    await sleep(ms);
    const b = await stats(page, id);
    return ((b.framesDecoded - a.framesDecoded) * 1000) / ms;
}

test("a driver gets its station's video and every echo, drives its robot, and the watchdog stops it", async (t) => {
    const env = await setup({ users: 1 });
    t.after(env.close);
    const { server, page, tokens } = env;
    assert.equal((await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" })).status, 200);
    const id = await open(page, server.url, tokens[0]);
    await playing(page, id);
    const st = await stats(page, id);
    assert.equal(st.width, 1280);
    const rate = await fps(page, id);
    t.diagnostic(`driver video: ${rate.toFixed(1)} frames/s decoded`);
    assert.ok(rate > 10, `frames keep coming (${rate} fps)`);
    assert.deepEqual((await api(server.url, null, "GET", "/api/lobby")).status, 401);
    assert.deepEqual((await api(server.url, tokens[0], "GET", "/api/lobby")).body.connected, ["Red1"]);

    // Every packet comes back unchanged, whichever pad it is for.
    const sent = [];
    for (let n = 0; n < 100; n++) {
        sent.push(await page.evaluate(([i, p]) => window.kx.sendPacket(i, p, { lx: 0, buttons: 0 }), [id, 1 + (n % 2)]));
        await sleep(5);
    }
    await waitFor(async () => (await info(page, id)).echoes >= 100, "100 echoes", 5000);
    const echoed = await info(page, id);
    assert.equal(echoed.echoes, 100);
    assert.deepEqual(echoed.lastEcho, sent[99]);
    t.diagnostic(`input echo round trip: median ${median(echoed.rtts).toFixed(2)} ms over 100 packets`);

    // Left stick up: away from the Red wall, which is up on the Red1 view. Half a second at
    // full stick, then silence. The video lags the field, so wait for the mark to settle and
    // judge the distance: with the watchdog the robot stops within 250 ms plus braking (about
    // 1.2 m, 210 px, in all); without it, it would run on to the far wall (over 500 px).
    const before = await mark(page, id);
    await page.evaluate((i) => window.kx.stream(i, 1, { ly: 1 }, 500), id);
    let last = await mark(page, id);
    const settled = await waitFor(async () => {
        await sleep(300);
        const now = await mark(page, id);
        const still = Math.abs(now.y - last.y) < 2 && Math.abs(now.x - last.x) < 2;
        last = now;
        return still && now;
    }, "the robot to stop", 8000);
    const travel = before.y - settled.y;
    t.diagnostic(`drove ${travel.toFixed(0)} px up the screen before stopping`);
    assert.ok(travel > 60, `robot moved up the screen: ${before.y} -> ${settled.y}`);
    assert.ok(travel < 350, `no packets for 250 ms means a stopped robot: ${before.y} -> ${settled.y}`);
    assert.ok(Math.abs(before.x - settled.x) < 6, "and not sideways");

    // Leaving the station in the lobby ends the driver connection.
    assert.equal((await api(server.url, tokens[0], "POST", "/api/slot", { slot: null })).status, 200);
    await waitFor(async () => (await api(server.url, tokens[0], "GET", "/api/lobby")).body.connected.length === 0,
        "the station no longer connected", 5000);
});

test("a watcher gets the chosen station's video, and nothing it sends drives or spends DAZIZA", async (t) => {
    const env = await setup({ users: 2, timeScale: 10 });
    t.after(env.close);
    const { server, page, tokens } = env;
    await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red2" });
    // bob holds Blue1 but watches Red2: a watcher's packets never drive, not even its own robot.
    await api(server.url, tokens[1], "POST", "/api/slot", { slot: "Blue1" });
    const driver = await open(page, server.url, tokens[0]);
    const watcher = await open(page, server.url, tokens[1], "Red2");
    await playing(page, driver);
    await playing(page, watcher);
    // A connection's first frames after its key frame are coarse and shift the mark by a few
    // pixels, so compare the two views once their pictures agree (or time runs out).
    const same = (a, b) => Math.abs(a.x - b.x) < 4 && Math.abs(a.y - b.y) < 4;
    let d, w;
    await waitFor(async () => {
        [d, w] = [await mark(page, driver), await mark(page, watcher)];
        return d && w && same(d, w);
    }, "both views to settle", 5000).catch(() => {});
    assert.ok(d && w && same(d, w), "the watcher sees Red2's view");
    assert.ok(w.x > 640, "Red2 stands on the right of its drivers");
    assert.deepEqual((await api(server.url, tokens[0], "GET", "/api/lobby")).body.connected, ["Red2"]);

    // Had they driven, 600 ms at full stick would move the robot well over 100 px.
    await sleep(1000);
    const still = await mark(page, watcher);
    await page.evaluate((i) => window.kx.stream(i, 1, { ly: 1, rx: 1 }, 600), watcher);
    assert.ok((await info(page, watcher)).echoes > 40, "the watcher's packets are echoed");
    await sleep(700);
    const after = await mark(page, watcher);
    assert.ok(Math.hypot(after.x - still.x, after.y - still.y) < 8,
        `but move nothing: (${still.x}, ${still.y}) -> (${after.x}, ${after.y})`);

    // In TELEOP the watcher's enter_daziza is ignored; the driver's takes one of Red's two.
    await api(server.url, tokens[0], "POST", "/api/ready", { ready: true });
    await api(server.url, tokens[1], "POST", "/api/ready", { ready: true });
    assert.equal((await api(server.url, tokens[0], "POST", "/api/match", { cmd: "start" })).status, 200);
    await waitFor(async () => (await cues(page, watcher)).includes("TeleopStart"), "TELEOP", 20000);
    await waitFor(async () => (await events(page, driver)).some((m) => m.type === "state" && m.daziza_allowed === 1),
        "DAZIZA open in TELEOP");
    await sendEvent(page, watcher, JSON.stringify({ type: "enter_daziza" }));
    await sleep(400);
    assert.ok(!(await events(page, driver)).some((m) => m.type === "state" && m.daziza_left < 2), "watcher ignored");
    await sendEvent(page, driver, JSON.stringify({ type: "enter_daziza" }));
    for (const id of [driver, watcher]) {
        const state = await waitFor(async () => (await events(page, id)).find((m) => m.type === "state" && m.daziza_left === 1), "the new counts");
        assert.deepEqual(state, { type: "state", daziza_allowed: 0, daziza_left: 1, notice: "DAZIZA active \u2014 double points" });
    }
    await waitFor(async () => (await events(page, watcher)).some((m) => m.type === "notice" && m.text === "Red2 entered DAZIZA"), "the notice");
});

test("events: a state on open, every cue of a match in order, and enter_daziza spends one entry", async (t) => {
    const env = await setup({ users: 1, timeScale: 20 });
    t.after(env.close);
    const { server, page, tokens } = env;
    await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Blue1" });
    const id = await open(page, server.url, tokens[0]);
    const first = await waitFor(async () => (await events(page, id))[0], "the first message");
    assert.deepEqual(first, { type: "state", daziza_allowed: 0, daziza_left: 2 });

    await api(server.url, tokens[0], "POST", "/api/ready", { ready: true });
    assert.equal((await api(server.url, tokens[0], "POST", "/api/match", { cmd: "start" })).status, 200);
    await waitFor(async () => (await cues(page, id)).includes("TeleopStart"), "TELEOP", 20000);
    await sendEvent(page, id, '{"type":"enter_daziza"}');
    await waitFor(async () => (await events(page, id)).some((m) => m.type === "state" && m.daziza_left === 1), "one entry spent");
    // A second one while the first lasts is refused with a reason, and spends nothing.
    await sendEvent(page, id, '{"type":"enter_daziza"}');
    await waitFor(async () => (await events(page, id)).some((m) => m.type === "notice" && m.text === "DAZIZA already active"), "the refusal");
    await waitFor(async () => (await cues(page, id)).includes("Settled"), "the end of the match", 30000);
    assert.deepEqual(await cues(page, id), [
        "Staged", "CountdownStart", "AutoStart", "AutoEnd", "TeleopStart", "EndgameUnlocked", "Final20", "MatchEnd", "Settled",
    ]);
    assert.ok(!(await events(page, id)).some((m) => m.type === "state" && m.daziza_left === 0));
    assert.equal((await api(server.url, tokens[0], "POST", "/api/match", { cmd: "reset" })).status, 200);
    await waitFor(async () => (await cues(page, id)).at(-1) === "Reset", "Reset");
    await waitFor(async () => (await events(page, id)).at(-1)?.daziza_left === 2 || (await events(page, id)).some((m, i, a) => i > a.findIndex((x) => x.cue === "Reset") && m.type === "state" && m.daziza_left === 2), "the entries back after the reset");
});

test("four drivers and four watchers at once: each view shows its own station", async (t) => {
    const env = await setup({ users: 8 });
    t.after(env.close);
    const { server, page, tokens } = env;
    const slots = ["Red1", "Red2", "Blue1", "Blue2"];
    const expected = { Red1: ["red", "left"], Red2: ["red", "right"], Blue1: ["blue", "left"], Blue2: ["blue", "right"] };
    const conns = [];
    for (let i = 0; i < 4; i++) {
        assert.equal((await api(server.url, tokens[i], "POST", "/api/slot", { slot: slots[i] })).status, 200);
        conns.push({ slot: slots[i], id: await open(page, server.url, tokens[i]) });
        conns.push({ slot: slots[3 - i], id: await open(page, server.url, tokens[4 + i], slots[3 - i]) });
    }
    for (const c of conns) {
        const m = await playing(page, c.id);
        const wall = await page.evaluate((i) => window.kx.bottomWall(i), c.id);
        assert.deepEqual([wall, m.x < 640 ? "left" : "right"], expected[c.slot], `view of ${c.slot}`);
    }
    const rates = await Promise.all(conns.map((c) => fps(page, c.id)));
    t.diagnostic(`frames/s per connection: ${conns.map((c, i) => `${c.slot} ${rates[i].toFixed(1)}`).join(", ")}`);
    for (const r of rates) assert.ok(r > 5, "every connection's video keeps coming");
    assert.deepEqual((await api(server.url, tokens[0], "GET", "/api/lobby")).body.connected.sort(), [...slots].sort());

    // A driver that leaves frees its station's connected mark; the others stream on.
    await page.evaluate((i) => window.kx.close(i), conns[0].id);
    await waitFor(async () => !(await api(server.url, tokens[0], "GET", "/api/lobby")).body.connected.includes("Red1"), "Red1 gone");
    const a = (await stats(page, conns[2].id)).framesDecoded;
    await sleep(1000);
    assert.ok((await stats(page, conns[2].id)).framesDecoded > a);
});

test("bad input is dropped: packets, events messages and offers, and the next valid packet is echoed", async (t) => {
    const env = await setup({ users: 1 });
    t.after(env.close);
    const { server, page, tokens } = env;
    await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" });
    const id = await open(page, server.url, tokens[0]);
    await playing(page, id);
    const valid = await page.evaluate((i) => Array.from(new Uint8Array(window.kx.packet(1, 7, {}))), id);
    const bad = {
        short: valid.slice(0, 21),
        long: [...valid, 0],
        "wrong kind": [0xb3, ...valid.slice(1)],
        "pad 0": [valid[0], 0, ...valid.slice(2)],
        "pad 3": [valid[0], 3, ...valid.slice(2)],
    };
    for (const bytes of Object.values(bad)) await page.evaluate(([i, b]) => window.kx.send(i, b), [id, bytes]);
    for (const text of ["not json", "[1,2]", '"enter_daziza"', '{"type":"bogus"}', "{}", '{"type":7}'])
        await sendEvent(page, id, text);

    const offers = [
        { type: "offer", sdp: "garbage" },
        { type: "offer", sdp: "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n" },
        { type: "offer", sdp: "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n" },
    ];
    for (const body of offers) {
        const r = await api(server.url, tokens[0], "POST", "/api/offer", body);
        assert.equal(r.status, 400, `bad offer answered ${r.status}`);
        assert.equal(typeof r.body.error, "string");
    }
    await page.evaluate(([i, b]) => window.kx.send(i, b), [id, valid]);
    await waitFor(async () => (await info(page, id)).echoes >= 1, "the valid echo", 5000);
    await sleep(300);
    const after = await info(page, id);
    assert.equal(after.echoes, 1, "only the valid packet came back");
    assert.deepEqual(after.lastEcho, valid);
    assert.deepEqual(after.log.map((m) => JSON.parse(m).type), ["state"], "nothing answered the junk");
    assert.equal((await api(server.url, null, "GET", "/api/state")).status, 200);
    assert.deepEqual((await api(server.url, tokens[0], "GET", "/api/lobby")).body.connected, ["Red1"]);
});

const threadsOf = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/^Threads:\s+(\d+)/m)[1]);

test("a connection keeps only its two channels: another is closed at once, and a burst of them ends it", async (t) => {
    const env = await setup({ users: 1 });
    t.after(env.close);
    const { server, page, tokens } = env;
    const pid = server.proc.pid;
    const idle = threadsOf(pid);
    await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" });
    // What is tested here starts once connected: on a busy machine, gathering may miss its time.
    let id;
    for (let attempt = 1; id === undefined; attempt++) {
        id = await open(page, server.url, tokens[0]).catch((e) => {
            if (attempt === 3 || !/ICE gathering/.test(e.message)) throw e;
        });
    }
    await playing(page, id);
    const connected = threadsOf(pid);

    // A third channel, and a second `input`: both closed by the server; the page's own two stay
    // open and keep working. Closing ends a refused channel's receiving thread; its sending one
    // stays until the connection ends (at most one each for the few a connection may open).
    await page.evaluate((i) => window.kx.openChannels(i, "chat", 1), id);
    await page.evaluate((i) => window.kx.openChannels(i, "input", 1), id);
    await waitFor(async () => (await page.evaluate((i) => window.kx.channelStates(i), id)).every((s) => s === "closed"),
        "the server to close both", 10000);
    const sent = await page.evaluate((i) => window.kx.sendPacket(i, 1, {}), id);
    await waitFor(async () => (await info(page, id)).echoes >= 1, "the echo", 5000);
    const after = await info(page, id);
    assert.deepEqual([after.input, after.events, after.lastEcho], ["open", "open", sent]);
    const refused = await waitFor(() => threadsOf(pid) <= connected + 3 && threadsOf(pid), "the refused channels' threads to end", 10000)
        .catch(() => assert.fail(`threads: ${connected} with the connection, ${threadsOf(pid)} after two refused channels`));

    // A burst: the connection ends, and every thread it cost with it.
    let peak = 0;
    await page.evaluate((i) => window.kx.openChannels(i, "x", 50), id);
    await waitFor(async () => {
        peak = Math.max(peak, threadsOf(pid));
        return /Red1 driver left \(opened too many data channels/.test(server.stderr());
    }, "the connection to end", 15000);
    assert.deepEqual((await api(server.url, tokens[0], "GET", "/api/lobby")).body.connected, []);
    // A connection that came and went leaves a thread or two of GLib's pools behind.
    const back = await waitFor(() => threadsOf(pid) <= idle + 4 && threadsOf(pid), "the threads to go back", 15000)
        .catch(() => assert.fail(`threads: ${idle} idle, ${threadsOf(pid)} after the connection ended`));
    t.diagnostic(`server threads: ${idle} idle, ${connected} with the connection, ${refused} after two refused channels, ` +
        `${peak} at most during a burst of 50, ${back} once it ended`);
});

test("the demo match plays AUTO and TELEOP with scripted robots and every cue; stopping resets the field", async (t) => {
    const env = await setup({ users: 2, timeScale: 20 });
    t.after(env.close);
    const { server, page, tokens } = env;
    const id = await open(page, server.url, tokens[1], "Blue2");
    await playing(page, id);
    const start = await settledMark(page, id);
    assert.equal((await api(server.url, tokens[0], "POST", "/api/demo")).status, 200);
    assert.equal((await api(server.url, tokens[0], "POST", "/api/demo")).status, 409);
    await waitFor(async () => (await cues(page, id)).includes("Settled"), "the whole demo match", 30000);
    assert.deepEqual(await cues(page, id), [
        "Staged", "CountdownStart", "AutoStart", "AutoEnd", "TeleopStart", "EndgameUnlocked", "Final20", "MatchEnd", "Settled",
    ]);
    const state = (await api(server.url, null, "GET", "/api/state")).body;
    assert.ok(state.scores.red > 0 && state.scores.blue > 0, `both alliances scored: ${JSON.stringify(state.scores)}`);
    assert.equal(state.demo, false, "a finished demo is over");
    const moved = await mark(page, id);
    assert.ok(Math.hypot(moved.x - start.x, moved.y - start.y) > 20, "the scripted Blue2 left its start");

    // So another one starts without a reset; stopping it puts the field back.
    assert.equal((await api(server.url, tokens[0], "POST", "/api/demo/stop")).status, 409);
    assert.equal((await api(server.url, tokens[0], "POST", "/api/demo")).status, 200);
    await waitFor(async () => (await cues(page, id)).filter((c) => c === "Staged").length === 2, "the second demo");
    assert.equal((await api(server.url, tokens[0], "POST", "/api/demo/stop")).status, 200);
    await waitFor(async () => (await cues(page, id)).at(-1) === "Reset", "Reset");
    await waitFor(async () => (await api(server.url, null, "GET", "/api/state")).body.scores.red === 0, "scores back to zero");
    // The picture of the reset field settles over a few frames (no periodic key frames clean it up).
    let off = Infinity;
    await waitFor(async () => {
        const back = await mark(page, id);
        off = back ? Math.hypot(back.x - start.x, back.y - start.y) : Infinity;
        return off < 4;
    }, "robots back on their start poses", 10000).catch(() => assert.fail(`robots back on their start poses (${off.toFixed(1)} px off)`));

    // A running match keeps the demo out.
    await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" });
    await api(server.url, tokens[0], "POST", "/api/ready", { ready: true });
    assert.equal((await api(server.url, tokens[0], "POST", "/api/match", { cmd: "start" })).status, 200);
    assert.equal((await api(server.url, tokens[0], "POST", "/api/demo")).status, 409);
});
