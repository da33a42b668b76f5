// Press to picture: the time from the driver page sending the input packet that turns gamepad2's
// right trigger on (or off) to the page presenting the first video frame that shows the robot's
// intake bar green (or grey) — a change drawn in the very next frame, with no physics between.
// Headless Chromium runs the real page with a fake Gamepad API against the real server on
// loopback, and probes every presented frame with requestVideoFrameCallback. The server's input
// trace (--input-trace) stamps the input's arrival, the game step that used it and each frame's
// draw, conversion, encoding and first packet, on the same monotonic clock as the page (the offset
// is measured by round trips), so the breakdown is measured rather than inferred.
//
// Targets on a quiet machine: one driver median <= 40 ms, p90 <= 55 ms; 4 drivers + 4 watchers
// median <= 50 ms with every view >= 29 fps and the server under 1.2 cores.
//
//   KX_BUILD_DIR=build bench/press-to-picture/run.sh [--full] [--presses N]
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../../tests/e2e/lib/browser.mjs";
import { serveUi } from "../../tests/e2e/lib/static.mjs";
import { startServer, login } from "../../tests/e2e/lib/server.mjs";
import { USERS, api, serveStation } from "../../tests/e2e/fixtures/media-station.mjs";

const args = process.argv.slice(2);
const full = args.includes("--full");
const presses = Number(args[args.indexOf("--presses") + 1]) || 40; // each gives two changes
const SLOTS = ["Red1", "Red2", "Blue1", "Blue2"];
const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = (f) => readFileSync(path.join(here, "../../tests/e2e/fixtures", f), "utf8");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pct = (xs, p) => {
    const s = sorted(xs);
    return s.length ? s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))] : NaN;
};
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const cpuTicks = (pid) => {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(f[11]) + Number(f[12]);
};
const machineTicks = () =>
    readFileSync("/proc/stat", "utf8").split("\n")[0].split(/\s+/).slice(1, 9).reduce((a, b) => a + Number(b), 0);

async function waitFor(fn, what, ms = 15000) {
    const end = Date.now() + ms;
    for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > end) throw new Error("timed out waiting for " + what);
        await sleep(20);
    }
}

const dir = mkdtempSync(path.join(tmpdir(), "kx-bench-ptp-"));
const traceFile = path.join(dir, "trace.txt");
const server = await startServer({ users: USERS.slice(0, full ? 8 : 1), extraArgs: ["--input-trace", traceFile] });
const ui = await serveUi();
const browser = await launchBrowser();
try {
    // The measured driver: the real page, two bound pads, Red1.
    const token = await login(server.url, USERS[0].name, USERS[0].password);
    await api(server.url, token, "POST", "/api/slot", { slot: "Red1" });
    const page = await browser.context.newPage();
    await page.addInitScript(fixture("fake-gamepads.js") + readFileSync(path.join(here, "probe.js"), "utf8"));
    await page.goto(ui.url + "/index.html");
    await page.evaluate(([s, t]) => {
        localStorage.setItem("kx.server", s);
        localStorage.setItem("kx.token", t);
    }, [server.url, token]);
    await page.reload();
    await waitFor(() => page.evaluate(() => !document.getElementById("s-lobby").hidden), "the lobby");
    const setPads = (p2) =>
        page.evaluate((p2) => {
            window.__pads = [window.__pad(0, "Pad A"), window.__pad(1, "Pad B", p2)];
        }, p2);
    for (const i of [0, 1]) {
        await page.evaluate((i) => {
            window.__pads = [window.__pad(0, "Pad A", { pressed: i === 0 ? [9] : [] }), window.__pad(1, "Pad B", { pressed: i === 1 ? [9] : [] })];
        }, i);
        await waitFor(() => page.evaluate((i) => bound[i] === i, i), `pad ${i} bound`);
        await setPads({});
        await sleep(50);
    }
    await waitFor(() => page.evaluate(() => !document.getElementById("toplay").disabled), "the station held");
    // On a busy machine an opening may fail (ICE gathering not done in time): open it again.
    for (let attempt = 1; ; attempt++) {
        await page.click("#toplay");
        try {
            await waitFor(() => page.evaluate(() => input && input.readyState === "open" && frameAt !== null), "video", 20000);
            break;
        } catch (e) {
            console.error(await page.evaluate(() => ["slot", "conn", "stats"].map((id) => document.getElementById(id).textContent)));
            if (attempt === 4) throw e;
            await page.click("#back");
            await waitFor(() => page.evaluate(() => !document.getElementById("s-lobby").hidden), "the lobby");
            await waitFor(() => page.evaluate(() => !document.getElementById("toplay").disabled), "the station held");
        }
    }

    // The others: three drivers holding a stick still and four watchers, from a bare station page.
    const others = [];
    let station = null;
    if (full) {
        station = await serveStation();
        const bare = await browser.context.newPage();
        await bare.goto(station.url);
        for (let i = 1; i < 8; i++) {
            const t = await login(server.url, USERS[i].name, USERS[i].password);
            const watch = i >= 4 ? SLOTS[i - 4] : null;
            if (!watch) await api(server.url, t, "POST", "/api/slot", { slot: SLOTS[i] });
            let id;
            for (let attempt = 1; id === undefined; attempt++) {
                try {
                    id = await bare.evaluate(([u, t, w]) => window.kx.openConn(u, t, w), [server.url, t, watch]);
                } catch (e) {
                    if (attempt === 4) throw e; // a busy machine may fail an opening
                }
            }
            others.push({ view: watch || SLOTS[i], role: watch ? "watcher" : "driver", id });
        }
        for (const c of others)
            await waitFor(async () => (await bare.evaluate((i) => window.kx.videoStats(i), c.id)).framesDecoded > 10, `video on ${c.view}`, 30000);
        for (const c of others.filter((c) => c.role === "driver"))
            bare.evaluate(([i]) => window.kx.stream(i, 1, { lx: 0.2 }, 3600e3), [c.id]).catch(() => {});
        others.page = bare;
        await page.bringToFront(); // a hidden tab gets no frame callbacks

    }
    await sleep(2000);

    // Where the intake bar is: green pixels with the trigger held, then the share of them in
    // that box with the trigger on and off.
    await setPads({ values: { 7: 1 } });
    await sleep(600);
    const box = await page.evaluate(() => window.__findGreen());
    if (!box) throw new Error("no intake green in the picture");
    await page.evaluate((b) => {
        window.__ptp.box = b;
        window.__watchFrames();
    }, box);
    await sleep(300);
    const onShare = await page.evaluate(() => window.__ptp.frames.at(-1).green);
    await setPads({});
    await sleep(600);
    const offShare = await page.evaluate(() => window.__ptp.frames.at(-1).green);
    const threshold = (onShare + offShare) / 2;
    if (onShare - offShare < 0.3) throw new Error(`the intake box does not tell on from off: ${onShare} / ${offShare}`);

    // The page clock against CLOCK_MONOTONIC (process.hrtime on Linux): the round trip with the
    // least time bounds the error.
    let offset = 0, best = Infinity;
    for (let i = 0; i < 40; i++) {
        const h0 = process.hrtime.bigint();
        const p = await page.evaluate(() => performance.now());
        const h1 = process.hrtime.bigint();
        const rtt = Number(h1 - h0) / 1e6;
        if (rtt < best) [best, offset] = [rtt, Number(h0 + h1) / 2e6 - p];
    }

    const traceFrom = readFileSync(traceFile, "utf8").length;
    const sendsFrom = await page.evaluate(() => window.__ptp.sends.length);
    const stats0 = await page.evaluate(() => statsOf());
    const others0 = full ? await Promise.all(others.map((c) => others.page.evaluate((i) => window.kx.videoStats(i), c.id))) : [];
    const cpu0 = cpuTicks(server.proc.pid), all0 = machineTicks(), t0 = Date.now();
    for (let i = 0; i < presses; i++) {
        for (const on of [true, false]) {
            await setPads(on ? { values: { 7: 1 } } : {});
            const n = await page.evaluate(() => window.__ptp.frames.length);
            await waitFor(() => page.evaluate(([n, on, thr]) => window.__ptp.frames.slice(n).some((f) => f.green > thr === on), [n, on, threshold]), "the change on screen", 5000);
            await sleep(150 + Math.random() * 150); // never in step with the frame tick
        }
    }
    const elapsed = (Date.now() - t0) / 1000;
    const cpu1 = cpuTicks(server.proc.pid), all1 = machineTicks();
    const stats1 = await page.evaluate(() => statsOf());
    const others1 = full ? await Promise.all(others.map((c) => others.page.evaluate((i) => window.kx.videoStats(i), c.id))) : [];
    await sleep(300);
    const { sends, frames } = await page.evaluate((from) => ({ sends: window.__ptp.sends.slice(from), frames: window.__ptp.frames }), sendsFrom);
    const trace = readFileSync(traceFile, "utf8").slice(traceFrom).split("\n").filter(Boolean).map((l) => l.split(" "));

    // Server stamps on the page clock.
    const ms = (ns) => Number(ns) / 1e6 - offset;
    const received = new Map(), steps = [], drawn = new Map(), encoded = new Map(), paid = new Map();
    for (const f of trace) {
        if (/^\d/.test(f[0])) {
            if (f[1] === "2") received.set(Number(f[2]), ms(f[0]));
        } else if (f[0] === "step" && f[1] === "0") steps.push({ seq: Number(f[2]), at: ms(f[3]) });
        else if (f[0] === "frame" && f[1] === "0")
            drawn.set(f[2], { tick: ms(f[3]), start: ms(f[4]), end: ms(f[5]), converted: ms(f[6]), encIn: ms(f[7]), seq: Number(f[8]) });
        else if (f[0] === "enc" && f[1] === "0") encoded.set(f[2], ms(f[3]));
        else if (f[0] === "pay" && f[1] === "0") paid.set(Number(f[4]), { pts: f[3], at: ms(f[5]) });
    }
    const newer = (a, b) => ((a - b) & 0xffff) < 0x8000; // a is b or after it

    const rows = [];
    for (const s of sends) {
        const frame = frames.find((f) => f.receive > s.t && f.green > threshold === s.on);
        if (!frame) continue;
        const row = { total: frame.presented - s.t, expected: frame.expected - s.t, receive: frame.receive, presented: frame.presented, processing: (frame.processing || 0) * 1000 };
        const arrival = received.get(s.seq);
        const step = steps.find((x) => x.at >= (arrival ?? Infinity) - 0.01 && newer(x.seq, s.seq));
        const pay = paid.get(frame.rtp);
        const f = pay && drawn.get(pay.pts);
        const enc = pay && encoded.get(pay.pts);
        if (arrival !== undefined && step && f && enc !== undefined) {
            Object.assign(row, {
                flight: arrival - s.t,
                step: step.at - arrival,
                tick: f.tick - step.at,
                queue: f.start - f.tick,
                draw: f.end - f.start,
                convert: f.converted - f.end,
                encWait: f.encIn - f.converted,
                encode: enc - f.encIn,
                send: pay.at - enc,
                network: frame.receive - pay.at,
                display: frame.presented - frame.receive,
            });
        }
        rows.push(row);
    }

    const totals = rows.map((r) => r.total);
    console.log(`press-to-picture: ${full ? "4 drivers + 4 watchers" : "one driver"}, ${rows.length} changes of ${sends.length} over ${elapsed.toFixed(0)} s, load ${load()}`);
    console.log(`clock offset measured to within ${(best / 2).toFixed(2)} ms; intake box ${box.px[0]}x${box.px[1]} px, green share on ${onShare.toFixed(2)} off ${offShare.toFixed(2)}`);
    console.log(`packet sent -> picture presented: median ${pct(totals, 50).toFixed(1)} ms, p90 ${pct(totals, 90).toFixed(1)} ms, max ${Math.max(...totals).toFixed(1)} ms (targets: ${full ? "median <= 50" : "median <= 40, p90 <= 55"})`);
    const exp = rows.map((r) => r.expected);
    console.log(`packet sent -> expected display: median ${pct(exp, 50).toFixed(1)} ms, p90 ${pct(exp, 90).toFixed(1)} ms`);
    const traced = rows.filter((r) => r.flight !== undefined);
    const stages = [
        ["input in flight", "flight"],
        ["wait for the game step", "step"],
        ["wait for the frame tick", "tick"],
        ["other views drawn first", "queue"],
        ["draw", "draw"],
        ["convert", "convert"],
        ["wait for the encoder", "encWait"],
        ["encode", "encode"],
        ["payload and send", "send"],
        ["network to the browser", "network"],
        ["received -> presented", "display"],
    ];
    console.log(`breakdown over ${traced.length} traced changes (median / p90 / mean, ms):`);
    for (const [name, k] of stages) {
        const xs = traced.map((r) => r[k]);
        const mean = xs.reduce((a, b) => a + b, 0) / (xs.length || 1);
        console.log(`  ${name.padEnd(26)} ${pct(xs, 50).toFixed(1).padStart(6)} ${pct(xs, 90).toFixed(1).padStart(6)} ${mean.toFixed(1).padStart(6)}`);
    }
    // What the browser says of the whole run, per frame.
    const d = (k) => stats1[k] - stats0[k];
    const nframes = d("framesDecoded") || 1;
    console.log(
        `  within received -> presented (browser, per frame): jitter buffer ${((1000 * d("jitterBufferDelay")) / (d("jitterBufferEmittedCount") || 1)).toFixed(1)} ms, ` +
            `decode ${((1000 * d("totalDecodeTime")) / nframes).toFixed(1)} ms, processing ${((1000 * d("totalProcessingDelay")) / nframes).toFixed(1)} ms`,
    );
    const ncpu = cpus().length;
    const serverShare = (cpu1 - cpu0) / (all1 - all0);
    console.log(`server CPU: ${(serverShare * ncpu).toFixed(2)} of ${ncpu} cores${full ? " (target < 1.2)" : ""}`);
    console.log(`driver view Red1: ${(d("framesDecoded") / elapsed).toFixed(1)} frames/s decoded`);
    others.forEach((c, k) => {
        const rate = (others1[k].framesDecoded - others0[k].framesDecoded) / elapsed;
        console.log(`${c.role} view ${c.view}: ${rate.toFixed(1)} frames/s decoded`);
    });
    // The server's own per-view lines (every 10 s): encode time, and whether any connection
    // had moved to the low-rate encoding.
    for (const line of server.stderr().split("\n").filter((l) => l.startsWith("media: view")).slice(-4)) console.log(line);
    console.log(`load average at the end: ${load()}`);
    await station?.close();
} catch (e) {
    console.error(server.stderr().split("\n").slice(-30).join("\n"));
    throw e;
} finally {
    await browser.close();
    await ui.close();
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
}
