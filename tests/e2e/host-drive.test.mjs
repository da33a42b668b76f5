// The whole driving chain inside the real host under Xvfb: SDL virtual gamepads read by the real
// poller (test build of the host), the real page, real WebRTC to the real match server. The
// server records every input packet it receives (--input-trace), so the tests see exactly what
// arrived there. The host's home holds a gamepad mapping file with one bad line.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHost, makeHome, TEST_HOST } from "./lib/host.mjs";
import { startServer } from "./lib/server.mjs";
import { signIn, takeStation, openDriverView, MARK_CENTRE, parseTrace } from "./lib/station.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const dir = mkdtempSync(path.join(tmpdir(), "kx-host-drive-"));
const traceFile = path.join(dir, "input-trace.txt");
const received = () => parseTrace(readFileSync(traceFile, "utf8"));
const home = makeHome();
const mappingFile = path.join(home.dir, ".config", "kestrix", "gamecontrollerdb.txt");
let server, host;

async function until(check, what, ms = 15000) {
    const deadline = Date.now() + ms;
    for (;;) {
        const v = await check();
        if (v) return v;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await sleep(50);
    }
}

const label = (id) => host.evaluate(`[document.getElementById(${JSON.stringify(id)}).textContent,
    document.getElementById(${JSON.stringify(id)}).className]`);
const order = async (line, expect) => {
    const answer = await host.command(line);
    assert.match(answer, expect, `${line} -> ${answer}`);
    return answer;
};

before(async () => {
    server = await startServer({
        users: [{ name: "alice", password: "alice-pw", display: "Alice" }],
        extraArgs: ["--input-trace", traceFile],
    });
    mkdirSync(path.dirname(mappingFile), { recursive: true });
    writeFileSync(mappingFile, "# my pads\n03000000aaaaaaaa0000000000000000,Typo Pad,a:b0,strat:b7,\n");
    host = await startHost({ bin: TEST_HOST, home });
});

after(async () => {
    await host?.stop();
    await server?.stop();
    home.remove();
    rmSync(dir, { recursive: true, force: true });
});

test("the version label inside the host reads exactly v0.1.3", async () => {
    await host.waitFor("document.readyState === 'complete'", "the page");
    // The label is filled from `app_version` once the bridge answers.
    assert.equal(await host.evaluate("kestrixHost.core.invoke('app_version')"), "0.1.3");
    assert.equal(await host.evaluate("document.getElementById('ver').textContent"), "v0.1.3");
});

test("signed in through the page, a station taken, the driver view shows the station's video", async () => {
    await signIn(host, server.url, "alice", "alice-pw");
    assert.match(await host.evaluate("document.getElementById('whoami').textContent"), /^Alice @ 127\.0\.0\.1:/);
    await takeStation(host, "Red1");
    await openDriverView(host);
    assert.equal(await host.evaluate("document.getElementById('slot').textContent"), "Alice · Red1");
    assert.deepEqual(await host.evaluate("[document.getElementById('v').videoWidth, document.getElementById('v').videoHeight]"),
        [1280, 720]);
    // Nothing bound yet: nothing reaches the server.
    assert.deepEqual(received(), []);
});

test("a virtual pad is listed, binds by START, and its stick reaches the server and drives the robot", async () => {
    assert.equal(await host.command("pad attach Early Pad"), "error: no gamepad source");
    assert.equal(await host.command("pads start"), "started");
    assert.equal(await host.command("pads start"), "error: already started");
    // The bad line of the user's mapping file is reported, and the poller runs all the same.
    await until(() => host.stderr().includes(`gamepad mappings: ${mappingFile}:2: unknown control "strat"`),
        "the mapping file's problem on standard error");
    assert.match(await order("pad attach Kestrix Virtual Drive Controller Mk2", /^attached \d+$/), /^attached 0$/);
    await host.waitFor("document.getElementById('padsum').textContent === '1 gamepad (native)'", "the pad listed");
    assert.deepEqual(await label("p1"), ["gamepad1: press START", "pad"]);

    await order("pad button 0 start 1", /^button 0 start 1 at \d+ applied \d+$/);
    await host.waitFor("document.getElementById('p1').className === 'pad on'", "gamepad1 bound");
    await order("pad button 0 start 0", /^button 0 start 0 /);
    // Cut to 26 characters, the same on the driver view's bar and in the lobby.
    for (const id of ["p1", "lp1"]) assert.deepEqual(await label(id), ["gamepad1: Kestrix Virtual Drive Cont", "pad on"]);
    assert.deepEqual(await label("p2"), ["gamepad2: press START", "pad"]);

    // Bound and idle: heartbeats keep coming as packets for gamepad1, centred, START released.
    await until(() => received().some((p) => p.pad === 1 && p.buttons === 0), "an idle packet from gamepad1");
    const idle = received().filter((p) => p.pad === 1).at(-1);
    assert.deepEqual([idle.lx, idle.ly, idle.rx, idle.ry, idle.lt, idle.rt], [0, 0, 0, 0, 0, 0]);

    // The echo comes back: the statistics line shows a round trip.
    await host.waitFor("/input rtt \\d+ ms/.test(document.getElementById('stats').textContent)", "the round trip", 10000);

    // Left stick fully up (SDL's Y grows downward) and the South button: up positive, full scale
    // (raw -32768 is 32767/32768 of the way, as the poller keeps the middle reading at exactly 0).
    const before = await host.waitFor(MARK_CENTRE, "the robot's mark");
    const from = received().length;
    await order("pad button 0 a 1", /^button 0 a 1 /);
    await order("pad axis 0 lefty -32768", /^axis 0 lefty -32768 at /);
    await until(() => received().slice(from).some((p) => p.pad === 1 && p.ly >= 32766 && p.buttons === 1),
        "the pushed stick at the server");
    await sleep(1200);
    await order("pad axis 0 lefty 0", /^axis 0 lefty 0 /);
    await order("pad button 0 a 0", /^button 0 a 0 /);
    await until(() => received().at(-1).ly === 0, "the released stick at the server");
    const pushed = received().slice(from).filter((p) => p.ly >= 32766);
    assert.ok(pushed.every((p) => p.pad === 1 && p.lx === 0 && p.buttons === 1), "only the pushed values changed");
    // One counter for the page: every packet's seq is new.
    const seqs = received().map((p) => p.seq);
    assert.equal(new Set(seqs).size, seqs.length);

    // The robot drove up its station's view (the video lags the field a little).
    const moved = await host.waitFor(`(() => { const m = ${MARK_CENTRE}; return m && m.y < ${before.y - 40} && m; })()`,
        "the robot to move up the view", 10000);
    assert.ok(Math.abs(moved.x - before.x) < 10, `straight up: ${before.x} -> ${moved.x}`);
});

test("a second pad takes gamepad2 and sends as place 2; an unplugged pad shows disconnected and stops sending", async () => {
    await order("pad attach Operator Pad noright notriggers", /^attached 1$/);
    await host.waitFor("document.getElementById('padsum').textContent === '2 gamepads (native)'", "two pads listed");
    await order("pad button 1 start 1", /^button 1 start 1 /);
    await host.waitFor("document.getElementById('p2').className === 'pad on'", "gamepad2 bound");
    assert.deepEqual(await label("p2"), ["gamepad2: Operator Pad", "pad on"]);
    await until(() => received().some((p) => p.pad === 2 && p.buttons === 128), "gamepad2's START at the server");
    await order("pad button 1 start 0", /^button 1 start 0 /);

    await order("pad detach 0", /^detached 0 /);
    await host.waitFor("document.getElementById('p1').className === 'pad wait'", "gamepad1 disconnected");
    assert.deepEqual(await label("p1"), ["gamepad1: disconnected", "pad wait"]);
    assert.deepEqual(await label("lp1"), ["gamepad1: disconnected", "pad wait"]);
    assert.equal(await host.evaluate("document.getElementById('padsum').textContent"), "1 gamepad (native)");
    await sleep(300); // packets already on their way
    const from = received().length;
    await sleep(500);
    const later = received().slice(from);
    assert.ok(later.length > 0 && later.every((p) => p.pad === 2), "only gamepad2 still sends");
    assert.equal(await host.command("pad axis 0 leftx 5"), "error: no pad 0");
});

test("bad orders get a clear error and change nothing", async () => {
    const cases = [
        ["pad axis 9 leftx 0", "error: no pad 9"],
        ["pad axis 1 sideways 0", 'error: unknown axis "sideways"'],
        ["pad axis 1 leftx 40000", "error: axis value -32768..32767 expected"],
        ["pad button 1 start 2", "error: button state 0 or 1 expected"],
        ["pad button x start 1", 'error: pad number expected, got "x"'],
        ["pad attach", "error: usage: pad attach <name> [noright] [notriggers] [plain]"],
        ["pad hat 1 0 16", "error: usage: pad hat <n> <hat number> <position 0..15>"],
        ["pads", "error: usage: pads start | pads fail <text>"],
        ["pads fail", "error: usage: pads start | pads fail <text>"],
        ["warp 9", "error: unknown order warp"],
    ];
    for (const [line, answer] of cases) assert.equal(await host.command(line), answer, line);
    assert.equal(await host.evaluate("document.getElementById('padsum').textContent"), "1 gamepad (native)");
});

test("a pad that SDL's database does not know is listed by its own name; its sticks, buttons and hat reach `pads`", async () => {
    await host.evaluate(`(() => {
        window.plainPad = null;
        kestrixHost.event.listen("pads", (e) => (window.plainPad = e.payload.find((p) => p.name === "Generic USB Joystick")));
        return true;
    })()`);
    await order("pad attach Generic USB Joystick plain", /^attached 2$/);
    await host.waitFor("document.getElementById('padsum').textContent === '2 gamepads (native)'", "the plain pad listed");
    assert.match(host.stderr(), /gamepad "Generic USB Joystick" has no mapping and is read in the generic layout; a mapping for it starts with [0-9a-f]{32}\n/);
    assert.deepEqual(await host.evaluate("plainPad"), { id: 2, name: "Generic USB Joystick", lx: 0, ly: 0, rx: 0, ry: 0,
        lt: 0, rt: 0, buttons: 0, start_pressed: false });

    // By the joystick's own numbers: axes 0-1 left stick, 2-3 right, 5 right trigger; buttons 0
    // (bottom face) and 9 (START); hat 0 up and left (1 | 8).
    for (const line of ["pad axis 2 0 32767", "pad axis 2 1 -32768", "pad axis 2 3 -32768", "pad axis 2 5 32767",
        "pad button 2 0 1", "pad button 2 9 1", "pad hat 2 0 9"]) await order(line, /^(axis|button|hat) 2 \d+ -?\d+ at /);
    const pushed = await host.waitFor("plainPad && plainPad.buttons === 1 + 128 + 2048 + 8192 && plainPad.rt === 1 && plainPad.ry > 0.99 && plainPad",
        "the plain pad's controls in `pads`");
    assert.ok(pushed.lx > 0.99 && pushed.ly > 0.99, `left stick right and up: ${pushed.lx}, ${pushed.ly}`);
    assert.equal(pushed.rx, 0);
    assert.equal(pushed.start_pressed, true);

    assert.equal(await host.command("pad button 2 start 1"), "error: a plain joystick's buttons go by number");
    assert.equal(await host.command("pad hat 2 3 1"), "error: no such hat");
    await order("pad detach 2", /^detached 2 /);
    await host.waitFor("document.getElementById('padsum').textContent === '1 gamepad (native)'", "the plain pad gone");
});

test("a gamepad library failure shows its toast in the driver view for 6000 ms", async () => {
    // The toast's hide timer is read from the page's own setTimeout call.
    await host.evaluate(`(() => {
        window.timeouts = [];
        const original = window.setTimeout;
        window.setTimeout = (fn, ms, ...rest) => (timeouts.push(ms), original(fn, ms, ...rest));
        return true;
    })()`);
    assert.equal(await host.command("pads fail No gamepad library here"), "failing");
    await host.waitFor("document.getElementById('toast').textContent === 'Gamepad error: No gamepad library here'",
        "the toast");
    assert.equal(await host.evaluate("getComputedStyle(document.getElementById('toast')).display"), "block");
    assert.equal(await host.evaluate("document.getElementById('s-play').hidden"), false);
    assert.ok((await host.evaluate("timeouts")).includes(6000), "hidden after 6000 ms");
    assert.match(host.stderr(), /gamepad library initialisation failed: No gamepad library here/);
    // The poller is gone: pad orders are refused.
    assert.equal(await host.command("pad axis 1 leftx 0"), "error: no gamepad source");
});
