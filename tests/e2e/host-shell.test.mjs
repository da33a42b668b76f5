// The real host executable under Xvfb: its window, its page on the application origin, the
// page bridge and the storage kept between starts. The page is reached over CDP.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startHost, startWindowManager, makeHome, descendants, PRODUCT_HOST, TEST_HOST, TITLE, APP_ORIGIN } from "./lib/host.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The host's start-up marks (its drawing choice among them) and Qt WebEngine's own report of
// how Chromium draws, both on standard error.
const RENDERING_TRACE = { KX_STARTUP_TRACE: "1", QT_LOGGING_RULES: "qt.webenginecontext.debug=true" };
let stopWm;
let host; // the test build, shared by the tests that only look
const shots = mkdtempSync(path.join(tmpdir(), "kx-host-shots-"));

before(async () => {
    stopWm = await startWindowManager();
    host = await startHost({ bin: TEST_HOST, env: RENDERING_TRACE });
    await host.waitFor("document.readyState === 'complete'", "the page to load");
});

after(async () => {
    await host?.stop();
    await stopWm?.();
    if (!process.env.KX_KEEP_SHOTS) rmSync(shots, { recursive: true, force: true });
});

// A loopback HTTP server that records the requests it gets and allows any origin.
async function recordingServer() {
    const requests = [];
    const server = http.createServer((req, res) => {
        requests.push({ method: req.method, url: req.url, origin: req.headers.origin });
        const cors = {
            "Access-Control-Allow-Origin": "*",
            "Access-Control-Allow-Headers": "Content-Type, Authorization",
            "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
        };
        if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
        const body = req.url === "/api/me" ? { username: "alice", display_name: "Alice" } : { ok: true };
        res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify(body));
    });
    await new Promise((r) => server.listen(0, "127.0.0.1", r));
    const url = `http://127.0.0.1:${server.address().port}`;
    return { url, requests, close: () => new Promise((r) => server.close(r)) };
}

test("window: title, 1600x940 content, stops at 960x600, page shown", async () => {
    assert.equal(await host.title(), TITLE);
    const g = await host.geometry();
    assert.deepEqual([g.width, g.height], [1600, 940]);
    assert.deepEqual(await host.evaluate("[innerWidth, innerHeight]"), [1600, 940]);

    const shot = await host.screenshot(path.join(shots, "host-window.png"));
    assert.ok(statSync(shot).size > 10000, "screenshot has content");
    assert.equal(await host.evaluate("document.title"), TITLE);
    assert.equal(await host.evaluate("location.href"), APP_ORIGIN + "/index.html");
    assert.equal(await host.evaluate("getComputedStyle(document.getElementById('s-server')).display !== 'none'"), true);
    // The page's style sheet and script came from the asset table too.
    assert.equal(await host.evaluate("document.styleSheets[0].cssRules.length > 10"), true);
    assert.equal(await host.evaluate("typeof show === 'function' && typeof toast === 'function'"), true);

    const id = await host.windowId();
    execFileSync("xdotool", ["windowsize", id, "500", "300"]);
    await sleep(500);
    const small = await host.geometry();
    assert.deepEqual([small.width, small.height], [960, 600]);
    execFileSync("xdotool", ["windowsize", id, "1200", "700"]);
    await sleep(500);
    const mid = await host.geometry();
    assert.deepEqual([mid.width, mid.height], [1200, 700]);
    execFileSync("xdotool", ["windowsize", id, "1600", "940"]);
    await sleep(300);
});

test("zoom keys and Ctrl + wheel do not zoom the page", async () => {
    const id = await host.windowId();
    execFileSync("xdotool", ["windowactivate", "--sync", id]);
    execFileSync("xdotool", ["mousemove", "--window", id, "400", "400"]);
    const before = await host.evaluate("[innerWidth, devicePixelRatio]");
    execFileSync("xdotool", ["key", "ctrl+plus", "ctrl+equal", "ctrl+minus"]);
    execFileSync("xdotool", ["keydown", "ctrl", "click", "4", "click", "4", "click", "5", "keyup", "ctrl"]);
    await sleep(500);
    assert.deepEqual(await host.evaluate("[innerWidth, devicePixelRatio]"), before);
});

async function until(check, what, ms = 10000) {
    const deadline = Date.now() + ms;
    for (;;) {
        const value = await check();
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await sleep(100);
    }
}

test("full screen: the Fullscreen button fills the screen; the page's exit and Esc bring the window back", async () => {
    assert.equal(await host.evaluate("document.fullscreenEnabled"), true);
    const [screenW, screenH] = execFileSync("xdotool", ["getdisplaygeometry"], { encoding: "utf8" }).trim().split(" ").map(Number);
    const id = await host.windowId();
    execFileSync("xdotool", ["windowsize", id, "1200", "700"]);
    execFileSync("xdotool", ["windowmove", id, "50", "60"]);
    const former = await until(async () => {
        const g = await host.geometry();
        return g.width === 1200 && g.height === 700 && g;
    }, "the window at 1200x700");
    await host.evaluate(`window.fullChanges = [];
        document.addEventListener("fullscreenchange", () => fullChanges.push(document.fullscreenElement?.tagName ?? null));
        true`);
    const isFull = async () => {
        const g = await host.geometry();
        return g.x === 0 && g.y === 0 && g.width === screenW && g.height === screenH;
    };
    const isFormer = async () => JSON.stringify(await host.geometry()) === JSON.stringify(former);
    // The driver view's button, with the user activation a click carries.
    const pressFullscreen = () =>
        host.client.Runtime.evaluate({ expression: "document.getElementById('fs').click()", userGesture: true });

    await pressFullscreen();
    await until(isFull, "the window to fill the screen");
    assert.deepEqual(await host.evaluate("[innerWidth, innerHeight, document.fullscreenElement.tagName]"), [screenW, screenH, "HTML"]);
    await host.evaluate("document.exitFullscreen().then(() => true)");
    await until(isFormer, "the window back at its former size and place");
    assert.deepEqual(await host.evaluate("[innerWidth, innerHeight, document.fullscreenElement]"), [1200, 700, null]);

    await pressFullscreen();
    await until(isFull, "full screen again");
    execFileSync("xdotool", ["windowactivate", "--sync", id]);
    execFileSync("xdotool", ["key", "Escape"]);
    await until(isFormer, "the window back after Esc");
    await host.waitFor("document.fullscreenElement === null && fullChanges.length === 4", "the page to leave full screen");
    assert.deepEqual(await host.evaluate("fullChanges"), ["HTML", null, "HTML", null]);

    // Outside full screen Esc is the page's again.
    await host.evaluate("window.escSeen = false; addEventListener('keydown', (e) => { if (e.key === 'Escape') escSeen = true; }); true");
    execFileSync("xdotool", ["key", "Escape"]);
    await host.waitFor("escSeen", "the page to see Esc");
    execFileSync("xdotool", ["windowsize", id, "1600", "940"]);
    await until(async () => (await host.geometry()).width === 1600, "the window back at 1600x940");
});

test("drawing: software by itself on a display without a GPU; KX_RENDERING=gpu forces OpenGL", async () => {
    // Xvfb's only OpenGL is Mesa's CPU rasteriser, so the host picks Qt Quick's software
    // backend, and Qt WebEngine turns Chromium's GPU off with it.
    assert.match(host.stderr(), /^kx-startup rendering software: llvmpipe/m);
    assert.match(host.stderr(), /^\s*\*\s+use-gl disabled\s*$/m);
    assert.match(host.stderr(), /^\s*\*\s+disable-gpu\s*$/m);

    const forced = await startHost({ bin: PRODUCT_HOST, env: { ...RENDERING_TRACE, KX_RENDERING: "gpu" } });
    try {
        await forced.waitFor("document.readyState === 'complete'", "the page");
        assert.match(forced.stderr(), /^kx-startup rendering gpu: asked for/m);
        assert.match(forced.stderr(), /^\s*\*\s+use-gl desktop\s*$/m);
        assert.doesNotMatch(forced.stderr(), /^\s*\*\s+disable-gpu\s*$/m);
        // Drawn all the same (OpenGL on the CPU may paint the first frame a little later).
        let size = 0;
        for (const end = Date.now() + 15000; size <= 10000 && Date.now() < end; ) {
            size = statSync(await forced.screenshot(path.join(shots, "host-window-gpu.png"))).size;
            if (size <= 10000) await new Promise((r) => setTimeout(r, 250));
        }
        assert.ok(size > 10000, "screenshot has content");
    } finally {
        await forced.stop();
    }
});

test("bridge: the page counts as inside the host and app_version answers", async () => {
    assert.equal(await host.evaluate("typeof kestrixHost.event.listen"), "function");
    for (const args of ["{ any: 1 }", "{}", ""]) {
        assert.equal(await host.evaluate(`kestrixHost.core.invoke("app_version"${args ? ", " + args : ""})`), "0.1.3");
    }
    // The page's own version label was filled from the host.
    assert.match(await host.evaluate("document.getElementById('ver').textContent"), /0\.1\.3/);
});

test("bridge: other commands are rejected with the exact text", async () => {
    for (const name of ["App_version", "app_version ", "app_versions", "set_title"]) {
        const outcome = await host.evaluate(
            `kestrixHost.core.invoke(${JSON.stringify(name)}, {}).then(v => "resolved " + v, e => String(e))`,
        );
        assert.equal(outcome, `Command ${name} not found`);
    }
});

test("bridge: host events reach every subscriber with the parsed payload", async () => {
    await host.evaluate(`
        window.seen = { a: [], b: [], err: [] };
        window.unlistenB = kestrixHost.event.listen("pads", (e) => seen.b.push(e.payload));
        kestrixHost.event.listen("pads", (e) => seen.a.push(e.payload));
        kestrixHost.event.listen("pads_error", (e) => seen.err.push(e.payload));
        true`);
    const pads = [{ id: 0, name: "Pad", lx: 0.5, ly: -1, rx: 0, ry: 0, lt: 0, rt: 1, buttons: 5, start_pressed: false }];
    assert.equal(await host.command(`emit pads ${JSON.stringify(pads)}`), "emitted pads");
    assert.equal(await host.command(`emit pads_error "no gamepad library"`), "emitted pads_error");
    await host.waitFor("seen.a.length === 1 && seen.b.length === 1 && seen.err.length === 1", "both events");
    assert.deepEqual(await host.evaluate("seen"), { a: [pads], b: [pads], err: ["no gamepad library"] });

    // After unlistening, only the remaining subscriber hears the next event.
    await host.evaluate("unlistenB(); true");
    assert.equal(await host.command("emit pads []"), "emitted pads");
    await host.waitFor("seen.a.length === 2", "the second event");
    await sleep(100);
    assert.deepEqual(await host.evaluate("[seen.a[1], seen.b.length]"), [[], 1]);
});

test("media starts without a click: muted live video plays and tones can sound", async () => {
    const outcome = await host.evaluate(`(async () => {
        const canvas = document.createElement("canvas");
        const g = canvas.getContext("2d");
        let n = 0;
        const paint = setInterval(() => { g.fillStyle = n++ % 2 ? "#000" : "#fff"; g.fillRect(0, 0, 64, 64); }, 30);
        const video = document.createElement("video");
        video.muted = true;
        video.autoplay = true;
        video.srcObject = canvas.captureStream(30);
        document.body.append(video);
        const timeout = new Promise((r) => setTimeout(() => r("timed out"), 5000));
        const played = await Promise.race([video.play().then(() => "played", (e) => e.name), timeout]);
        const audio = new AudioContext();
        await new Promise((r) => setTimeout(r, 200));
        clearInterval(paint);
        video.remove();
        const state = audio.state;
        await audio.close();
        return [played, state];
    })()`);
    assert.deepEqual(outcome, ["played", "running"]);
});

test("the page's alert dialog is shown to the user", async () => {
    const main = await host.windowId();
    await host.evaluate("window.alertClosed = false; setTimeout(() => { alert('Could not take Red1'); alertClosed = true; }, 0); true");
    const dialog = await (async () => {
        for (let i = 0; i < 100; i++) {
            const ids = execFileSync("xdotool", ["search", "--onlyvisible", "--pid", String(host.proc.pid)], { encoding: "utf8" });
            const other = ids.split("\n").filter((id) => id && id !== main);
            if (other.length) return other[0];
            await sleep(100);
        }
        return null;
    })();
    assert.ok(dialog, "a dialog window appeared");
    execFileSync("xdotool", ["windowactivate", "--sync", dialog]);
    execFileSync("xdotool", ["key", "Return"]);
    await host.waitFor("alertClosed", "the dialog to close");
});

test("responses carry no Content-Security-Policy header", async () => {
    const { Network, Page } = host.client;
    const responses = [];
    Network.responseReceived(({ response }) => responses.push(response));
    await Network.enable();
    await Page.enable();
    const loaded = new Promise((r) => Page.loadEventFired(r));
    await Page.reload();
    await loaded;
    await Network.disable();
    const ours = responses.filter((r) => r.url.startsWith(APP_ORIGIN));
    assert.deepEqual(ours.map((r) => new URL(r.url).pathname).sort(), ["/app.js", "/index.html", "/style.css"]);
    for (const r of ours) {
        const names = Object.keys(r.headers).map((h) => h.toLowerCase());
        assert.ok(!names.includes("content-security-policy"), `${r.url}: ${names}`);
        assert.equal(r.status, 200);
    }
    assert.deepEqual(
        Object.fromEntries(ours.map((r) => [new URL(r.url).pathname, r.mimeType])),
        { "/index.html": "text/html", "/app.js": "text/javascript", "/style.css": "text/css" },
    );
    // Nothing restricts the page's scripts either.
    assert.equal(await host.evaluate("eval('6 * 7')"), 42);
});

test("the page fetches from http match servers, and never leaves the application origin", async () => {
    const srv = await recordingServer();
    try {
        assert.equal(await host.evaluate("isSecureContext"), false);
        const body = await host.evaluate(`fetch("${srv.url}/api/state", { headers: { "Content-Type": "application/json" } }).then(r => r.json())`);
        assert.deepEqual(body, { ok: true });
        assert.equal(srv.requests.at(-1).origin, APP_ORIGIN);

        const seenBefore = srv.requests.length;
        // Neither the window nor a frame inside it goes to another origin.
        await host.evaluate(`location.href = "${srv.url}/elsewhere"; true`);
        await host.evaluate(`const f = document.createElement("iframe"); f.src = "${srv.url}/framed"; document.body.append(f); true`);
        await sleep(700);
        assert.equal(await host.evaluate("location.href"), APP_ORIGIN + "/index.html");
        assert.equal(srv.requests.length, seenBefore, "no request left for another origin");
    } finally {
        await srv.close();
    }
});

// A LAN of our own: a network namespace behind a veth pair, holding a small CORS server at a
// private address, the way a team's match server sits on a lab network.
async function lanServer() {
    const ns = `kxhost${process.pid}`;
    const [outer, inner] = [`kxh${process.pid % 10000}a`, `kxh${process.pid % 10000}b`];
    const ip = (...a) => execFileSync("ip", a, { stdio: "pipe" });
    ip("netns", "add", ns);
    const remove = () => {
        try {
            ip("link", "del", outer);
        } catch {
            // went with the namespace
        }
        ip("netns", "del", ns);
    };
    try {
        ip("link", "add", outer, "type", "veth", "peer", "name", inner);
        ip("link", "set", inner, "netns", ns);
        ip("addr", "add", "10.200.7.1/24", "dev", outer);
        ip("link", "set", outer, "up");
        ip("netns", "exec", ns, "ip", "addr", "add", "10.200.7.2/24", "dev", inner);
        ip("netns", "exec", ns, "ip", "link", "set", inner, "up");
    } catch (e) {
        remove();
        throw e;
    }
    const code = `require("http").createServer((q, s) => {
        s.writeHead(200, { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "Content-Type" });
        s.end(JSON.stringify({ lan: true, origin: q.headers.origin || null }));
    }).listen(8040, "10.200.7.2", () => console.log("ready"));`;
    const proc = spawn("ip", ["netns", "exec", ns, process.execPath, "-e", code], { stdio: ["ignore", "pipe", "inherit"] });
    await new Promise((resolve, reject) => {
        proc.stdout.once("data", resolve);
        proc.once("exit", () => reject(new Error("LAN server did not start")));
    });
    return {
        url: "http://10.200.7.2:8040",
        close: async () => {
            proc.kill();
            await new Promise((r) => (proc.exitCode !== null ? r() : proc.once("exit", r)));
            remove();
        },
    };
}

test("the page reaches a match server at a LAN address", async (t) => {
    let lan;
    try {
        lan = await lanServer();
    } catch (e) {
        t.skip(`no network namespace here: ${e.message}`);
        return;
    }
    try {
        const post = `fetch("${lan.url}/api/login", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })`;
        assert.deepEqual(await host.evaluate(`${post}.then(r => r.json())`), { lan: true, origin: APP_ORIGIN });
    } finally {
        await lan.close();
    }
});

test("Web Storage outlives a restart, and the product build starts with the bridge", async () => {
    const home = makeHome();
    // The page drops a token its server does not confirm, so a server answers /api/me.
    const srv = await recordingServer();
    try {
        let h = await startHost({ bin: PRODUCT_HOST, home });
        try {
            await h.waitFor("document.readyState === 'complete'", "the page");
            assert.equal(await h.evaluate("localStorage.getItem('kx.server')"), null);
            await h.evaluate(`localStorage.setItem("kx.server", "${srv.url}"); localStorage.setItem("kx.token", "t-123"); true`);
            assert.equal(await h.evaluate("kestrixHost.core.invoke('app_version')"), "0.1.3");
        } finally {
            assert.deepEqual(await h.stop(), { code: 0, signal: null }, "ends cleanly on SIGTERM");
        }
        h = await startHost({ bin: PRODUCT_HOST, home });
        try {
            assert.deepEqual(
                await h.evaluate("[localStorage.getItem('kx.server'), localStorage.getItem('kx.token')]"),
                [srv.url, "t-123"],
            );
            await h.waitFor("document.getElementById('whoami').textContent.includes('Alice')", "the page to sign in");
        } finally {
            await h.stop();
        }
    } finally {
        home.remove();
        await srv.close();
    }
});

// Whether pid names a process that has not ended (a zombie has).
function running(pid) {
    try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
    } catch {
        return false;
    }
}

test("Ctrl+C quits cleanly and keeps storage; a second Ctrl+C or SIGTERM ends the host at once", async () => {
    const home = makeHome();
    const srv = await recordingServer(); // confirms the token, so the page keeps it
    try {
        let h = await startHost({ bin: PRODUCT_HOST, home });
        await h.waitFor("document.readyState === 'complete'", "the page");
        await h.evaluate(`localStorage.setItem("kx.server", "${srv.url}"); localStorage.setItem("kx.token", "t-int"); true`);
        h.proc.kill("SIGINT");
        assert.deepEqual(await h.exited, { code: 0, signal: null }, "one Ctrl+C is an ordinary quit");

        h = await startHost({ bin: PRODUCT_HOST, home });
        try {
            assert.deepEqual(
                await h.evaluate("[localStorage.getItem('kx.server'), localStorage.getItem('kx.token')]"),
                [srv.url, "t-int"],
            );
            const helpers = descendants(h.proc.pid);
            assert.ok(helpers.length > 0, "the web engine runs helper processes");
            // Two of the same signal sent back to back merge into one while pending (a person's
            // two presses of Ctrl+C do not), so the pair is of two different signals. The kernel
            // hands pending signals over lowest number first: the second is either of them.
            h.proc.kill("SIGTERM");
            h.proc.kill("SIGINT");
            const { code } = await h.exited;
            assert.ok(code === 128 + 15 || code === 128 + 2, `ended at once with 128 + the signal, got ${code}`);
            // The engine's helpers follow their browser process.
            await until(() => !helpers.some(running), "the helper processes to end");
        } finally {
            await h.stop();
        }
    } finally {
        home.remove();
        await srv.close();
    }
});

test("without a display the host reports the failure and exits with 101", () => {
    const home = makeHome();
    try {
        const env = { ...process.env, HOME: home.dir, XDG_RUNTIME_DIR: home.dir, QTWEBENGINE_DISABLE_SANDBOX: "1" };
        delete env.DISPLAY;
        delete env.WAYLAND_DISPLAY;
        const r = spawnSync(PRODUCT_HOST, [], { env, encoding: "utf8", timeout: 30000 });
        assert.equal(r.status, 101, r.stderr);
        assert.match(r.stderr, /^error while running KESTRIX Driver Station: \S/m);
    } finally {
        home.remove();
    }
});

test("as root with the web engine's sandbox on, the host says to run it as a normal user and exits with 101", { skip: process.getuid() !== 0 && "needs root" }, () => {
    const home = makeHome();
    try {
        const env = { ...process.env, HOME: home.dir, XDG_RUNTIME_DIR: home.dir, QTWEBENGINE_CHROMIUM_FLAGS: "--disable-gpu" };
        delete env.QTWEBENGINE_DISABLE_SANDBOX;
        const r = spawnSync(PRODUCT_HOST, [], { env, encoding: "utf8", timeout: 30000 });
        assert.equal(r.status, 101, r.stderr);
        assert.match(r.stderr, /^error while running KESTRIX Driver Station: it cannot run as root\b.*run it as a normal user/m);
        assert.doesNotMatch(r.stderr, /no-sandbox|crbug/, "the web engine never started");
    } finally {
        home.remove();
    }
});
