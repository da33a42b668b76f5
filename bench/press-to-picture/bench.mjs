// Press to picture: the time from a driver's press of gamepad2's right trigger (on or off) to the
// page presenting the first video frame that shows the robot's intake bar green (or grey) — a
// change drawn in the very next frame, with no physics between. The real page runs against the
// real server on loopback and probes every presented frame with requestVideoFrameCallback
// (probe.js). Two places for the page:
//   - headless Chromium with a fake Gamepad API (in-chromium.mjs): the press is the page sending
//     the input packet;
//   - --host: the real host's test build under Xvfb with SDL virtual pads (in-host.mjs): the
//     press is the virtual pad's change as the test host stamps it, so the poller and the page's
//     handling count too ("pad to packet").
// The server's input trace (--input-trace) stamps the input's arrival, the game step that used
// it and each frame's draw, conversion, encoding and first packet, on the same monotonic clock as
// the page (the offset is measured by round trips), so the breakdown is measured, not inferred.
//
// Targets on a quiet machine: one driver median <= 40 ms, p90 <= 55 ms; 4 drivers + 4 watchers
// median <= 50 ms with every view >= 29 fps and the server under 1.2 cores.
//
// With --rtt MS (root) the server runs at the far end of the network lab's link, MS round trip
// added (half each way) before the driver connects.
//
//   KX_BUILD_DIR=build bench/press-to-picture/run.sh [--full | --host] [--presses N] [--rtt MS]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import path from "node:path";
import { sleep, waitFor, percentile as pct } from "../../tests/e2e/fixtures/media-station.mjs";
import { inChromium } from "./in-chromium.mjs";
import { inHost } from "./in-host.mjs";
import { createLab, isRoot } from "../../tests/e2e/lib/netlab.mjs";

const args = process.argv.slice(2);
const full = args.includes("--full");
const inTheHost = args.includes("--host");
const presses = Number(args[args.indexOf("--presses") + 1]) || 40; // each gives two changes
if (full && inTheHost) throw new Error("--full runs in headless Chromium only");
const rtt = args.includes("--rtt") ? Number(args[args.indexOf("--rtt") + 1]) : 0;
if (!(rtt >= 0 && rtt <= 2000)) throw new Error("--rtt needs a round trip in ms, 0 to 2000");
if (rtt && !isRoot()) throw new Error("--rtt needs root (a network namespace and NFQUEUE)");

const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const cpuTicks = (pid) => {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(f[11]) + Number(f[12]);
};
const machineTicks = () =>
    readFileSync("/proc/stat", "utf8").split("\n")[0].split(/\s+/).slice(1, 9).reduce((a, b) => a + Number(b), 0);
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / (xs.length || 1);

const dir = mkdtempSync(path.join(tmpdir(), "kx-bench-ptp-"));
const traceFile = path.join(dir, "trace.txt");
// A far server: the lab's namespace, its link delayed before anything connects.
let lab = null;
if (rtt) {
    lab = createLab({ subnet: "10.203.0" });
    try {
        await lab.setDelay({ ms: rtt / 2 });
    } catch (e) {
        lab.remove();
        throw e;
    }
}
const at = lab ? { host: lab.innerAddr, netns: lab.ns } : {};
let driver;
try {
    driver = inTheHost ? await inHost({ traceFile, at }) : await inChromium({ traceFile, full, at });
} catch (e) {
    lab?.remove();
    throw e;
}
const { server, evaluate, setTrigger, others } = driver;
try {
    await sleep(2000);

    // Where the intake bar is: green pixels with the trigger held, then the share of them in
    // that box with the trigger on and off.
    await setTrigger(true);
    await sleep(600);
    const box = await evaluate("window.__findGreen()");
    if (!box) throw new Error("no intake green in the picture");
    await evaluate(`window.__ptp.box = ${JSON.stringify(box)}, window.__watchFrames(), true`);
    await sleep(300);
    const onShare = await evaluate("window.__ptp.frames.at(-1).green");
    await setTrigger(false);
    await sleep(600);
    const offShare = await evaluate("window.__ptp.frames.at(-1).green");
    const threshold = (onShare + offShare) / 2;
    if (onShare - offShare < 0.3) throw new Error(`the intake box does not tell on from off: ${onShare} / ${offShare}`);

    // The page clock against CLOCK_MONOTONIC (process.hrtime on Linux): the round trip with the
    // least time bounds the error.
    let offset = 0, best = Infinity;
    for (let i = 0; i < 40; i++) {
        const h0 = process.hrtime.bigint();
        const p = await evaluate("performance.now()");
        const h1 = process.hrtime.bigint();
        const rtt = Number(h1 - h0) / 1e6;
        if (rtt < best) [best, offset] = [rtt, Number(h0 + h1) / 2e6 - p];
    }
    const ms = (ns) => Number(ns) / 1e6 - offset; // a monotonic stamp on the page clock

    const traceFrom = readFileSync(traceFile, "utf8").length;
    const sendsFrom = await evaluate("window.__ptp.sends.length");
    const stats0 = await evaluate("statsOf()");
    const others0 = await Promise.all(others.map((c) => c.stats()));
    const cpu0 = cpuTicks(server.proc.pid), all0 = machineTicks(), t0 = Date.now();
    const pads = []; // the test host's stamps of each change, in the host
    for (let i = 0; i < presses; i++) {
        for (const on of [true, false]) {
            const n = await evaluate("window.__ptp.frames.length");
            const stamp = await setTrigger(on);
            if (stamp) pads.push({ on, press: ms(stamp.at), applied: ms(stamp.applied) });
            await waitFor(() => evaluate(`window.__ptp.frames.slice(${n}).some((f) => f.green > ${threshold} === ${on})`), "the change on screen", 5000);
            await sleep(150 + Math.random() * 150); // never in step with the frame tick
        }
    }
    const elapsed = (Date.now() - t0) / 1000;
    const cpu1 = cpuTicks(server.proc.pid), all1 = machineTicks();
    const stats1 = await evaluate("statsOf()");
    const others1 = await Promise.all(others.map((c) => c.stats()));
    await sleep(300);
    const { sends, frames } = await evaluate(`({ sends: window.__ptp.sends.slice(${sendsFrom}), frames: window.__ptp.frames })`);
    const trace = readFileSync(traceFile, "utf8").slice(traceFrom).split("\n").filter(Boolean).map((l) => l.split(" "));

    // Server stamps on the page clock.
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

    // The changes: in the host, each pad change with the first packet that carried it (sent
    // after it, within the clock offset's error); in Chromium the packet is the press.
    const slack = best / 2;
    const changes = inTheHost
        ? pads.map((p) => ({ ...p, send: sends.find((s) => s.on === p.on && s.t > p.press - slack) }))
        : sends.map((s) => ({ on: s.on, press: s.t, send: s }));
    const rows = [];
    for (const c of changes) {
        const s = c.send;
        const frame = frames.find((f) => f.receive > (s ? s.t : c.press) && f.green > threshold === c.on);
        if (!frame) continue;
        const row = { total: frame.presented - c.press, expected: frame.expected - c.press, seen: frame.callback - frame.presented };
        if (inTheHost && s) Object.assign(row, { pad: s.t - c.press, poll: c.applied - c.press });
        const arrival = s && received.get(s.seq);
        const step = s && steps.find((x) => x.at >= (arrival ?? Infinity) - 0.01 && newer(x.seq, s.seq));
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
    const from = inTheHost ? "pad change" : "packet sent";
    console.log(`press-to-picture: ${driver.title}${rtt ? `, server at the far end of a ${rtt} ms round trip` : ""}, ${rows.length} changes of ${changes.length} over ${elapsed.toFixed(0)} s, load ${load()}`);
    if (driver.drawing) console.log(`host drawing: ${driver.drawing}`);
    console.log(`clock offset measured to within ${slack.toFixed(2)} ms; intake box ${box.px[0]}x${box.px[1]} px, green share on ${onShare.toFixed(2)} off ${offShare.toFixed(2)}`);
    console.log(`${from} -> picture presented: median ${pct(totals, 50).toFixed(1)} ms, p90 ${pct(totals, 90).toFixed(1)} ms, max ${Math.max(...totals).toFixed(1)} ms (targets: ${rtt ? `median <= ${rtt + 30} (RTT + 30)` : full ? "median <= 50" : "median <= 40, p90 <= 55"})`);
    const exp = rows.map((r) => r.expected);
    console.log(`${from} -> expected display: median ${pct(exp, 50).toFixed(1)} ms, p90 ${pct(exp, 90).toFixed(1)} ms`);
    const traced = rows.filter((r) => r.flight !== undefined);
    const stages = [
        ...(inTheHost ? [["pad to packet (poller + page)", "pad"], ["  of it: wait for the poll", "poll"]] : []),
        ["input in flight", "flight"],
        ["wait for the game step", "step"],
        ["wait for the frame tick", "tick"],
        ["other views drawn first", "queue"],
        ["draw", "draw"],
        ["convert", "convert"],
        ["wait for the encoder", "encWait"],
        ["encode", "encode"],
        ["payload and send", "send"],
        ["network to the page", "network"],
        ["received -> presented", "display"],
    ];
    console.log(`breakdown over ${traced.length} traced changes (median / p90 / mean, ms):`);
    for (const [name, k] of stages) {
        const xs = traced.map((r) => r[k]);
        console.log(`  ${name.padEnd(30)} ${pct(xs, 50).toFixed(1).padStart(6)} ${pct(xs, 90).toFixed(1).padStart(6)} ${mean(xs).toFixed(1).padStart(6)}`);
    }
    // What the page's WebRTC says of the whole run, per frame (its version may not report all).
    const d = (k) => (stats1[k] === null ? NaN : stats1[k] - stats0[k]);
    const nframes = d("framesDecoded") || 1;
    const perFrame = (k, n = nframes) => ((x) => (Number.isFinite(x) ? `${x.toFixed(1)} ms` : "not reported"))((1000 * d(k)) / n);
    console.log(
        `  within received -> presented (page's WebRTC, per frame): jitter buffer ${perFrame("jitterBufferDelay", d("jitterBufferEmittedCount") || 1)}, ` +
            `decode ${perFrame("totalDecodeTime")}, processing ${perFrame("totalProcessingDelay")}`,
    );
    const seen = rows.map((r) => r.seen);
    const cost = frames.map((f) => f.cost);
    console.log(
        `  the frame callback ran after the presentation stamp by: median ${pct(seen, 50).toFixed(1)} ms, p90 ${pct(seen, 90).toFixed(1)} ms; ` +
            `the probe's work in it: median ${pct(cost, 50).toFixed(1)} ms, p90 ${pct(cost, 90).toFixed(1)} ms per frame`,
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
} catch (e) {
    console.error(server.stderr().split("\n").slice(-30).join("\n"));
    throw e;
} finally {
    await driver.close();
    rmSync(dir, { recursive: true, force: true });
    if (lab) {
        const errors = lab.remove();
        const left = lab.leftovers();
        for (const e of errors) console.error(`clean-up: ${e}`);
        if (left.length) console.error(`clean-up: still present: ${left.join(", ")}`);
    }
}
