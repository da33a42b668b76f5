// The driver view over impaired links, the way a driver meets them: the real match server in a
// network namespace of our own, the page loaded from it in headless Chromium, a stand-in gamepad
// driving a real match, and per condition one fresh driver connection measured in TELEOP.
// Far links too: a delay each way (held in user space, see tests/e2e/lib/netdelay.mjs), from
// the start (before the driver connection opens) or as a step (a route change) at the start of
// the measured window. Prints two tables. Needs root (namespace, veth, nftables, NFQUEUE, tc,
// cgroup); see run.sh.
//
//   bench/network/run.sh [--seconds N] [--only clean,loss5,...]
//   KX_BUILD_DIR=/other/build KX_UI_DIR=/other/ui bench/network/run.sh
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../../tests/e2e/lib/browser.mjs";
import { SERVER_BIN, UI_DIR } from "../../tests/e2e/lib/paths.mjs";
import { startServer } from "../../tests/e2e/lib/server.mjs";
import { parseTrace } from "../../tests/e2e/lib/station.mjs";
import { createLab, isRoot } from "../../tests/e2e/lib/netlab.mjs";
import { signInAndBind, until } from "../../tests/e2e/lib/remote-view.mjs";
import { readVideo, videoWindow } from "../../tests/e2e/lib/video-stats.mjs";
import { FEC_RESTORED, FEC_SHARE, nextSample, readHistograms } from "../../tests/e2e/lib/chromium-histograms.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// label; loss %; rate toward the browser; settle: wait before measuring; outage: s without any
// packet; blockUdp: no UDP at all; delay: ms each way (RTT twice that), jitter: up to this many
// ms more each way; from "start" (set with the loss and rate before the connection opens) or
// "step" (the connection runs on the clean link; delay and loss come at the window's start).
const CONDITIONS = {
    clean: { label: "clean", loss: 0 },
    loss2: { label: "2 % loss", loss: 2 },
    loss5: { label: "5 % loss", loss: 5 },
    loss10: { label: "10 % loss", loss: 10 },
    rate2m: { label: "2 Mbit/s", rate: "2mbit", settle: true },
    rate1m: { label: "1 Mbit/s", rate: "1mbit", settle: true },
    rate500k: { label: "0.5 Mbit/s", rate: "500kbit", settle: true },
    outage: { label: "3 s outage", outage: 3 },
    // A network that carries no UDP: the connection is made over TCP from the start.
    noudp: { label: "UDP blocked", blockUdp: true },
    noudp2m: { label: "UDP blocked, 2 Mbit/s", blockUdp: true, rate: "2mbit", settle: true },
    // Far away.
    rtt80: { label: "RTT 80", delay: 40, from: "start" },
    rtt200: { label: "RTT 200", delay: 100, from: "start" },
    step80: { label: "step to RTT 80", delay: 40, from: "step" },
    rtt80loss2: { label: "RTT 80, 2 % loss", delay: 40, loss: 2, from: "start" },
    rtt80loss5: { label: "RTT 80, 5 % loss", delay: 40, loss: 5, from: "start" },
    rtt200loss2: { label: "RTT 200, 2 % loss", delay: 100, loss: 2, from: "start" },
    rtt80jitter: { label: "RTT 80, 0-15 ms jitter, 1 % loss", delay: 40, jitter: 15, loss: 1, from: "start" },
    step80loss5: { label: "step to RTT 80, 5 % loss", delay: 40, loss: 5, from: "step" },
    step200loss2: { label: "step to RTT 200, 2 % loss", delay: 100, loss: 2, from: "step" },
    // The worst links, near.
    loss20: { label: "20 % loss", loss: 20 },
    rate250k: { label: "0.25 Mbit/s", rate: "250kbit", settle: true },
    // A driver whose own link is that slow: the connection is made over it.
    rate250kstart: { label: "0.25 Mbit/s from the start", rate: "250kbit", from: "start" },
};

// --only also takes these names for groups of rows.
const FAR = ["rtt80", "rtt200", "step80", "rtt80loss2", "rtt80loss5", "rtt200loss2", "rtt80jitter", "step80loss5", "step200loss2", "loss20", "rate250k", "rate250kstart"];
const GROUPS = { near: Object.keys(CONDITIONS).filter((k) => !FAR.includes(k)), far: FAR };

function options() {
    const args = process.argv.slice(2);
    const flag = (name) => {
        const i = args.indexOf(name);
        return i >= 0 ? args[i + 1] : undefined;
    };
    if (args.includes("-h") || args.includes("--help")) {
        console.log("usage: bench/network/run.sh [--seconds N] [--settle N] [--only NAME,NAME...]");
        console.log("       bench/network/run.sh --link [--rate PACKETS_PER_S] [--size BYTES] [--seconds N]  (the lab's delay alone)");
        console.log(`conditions: ${Object.keys(CONDITIONS).join(", ")}; groups: near (the first ${GROUPS.near.length}), far (the rest)`);
        console.log("environment: KX_NET_SECONDS, KX_NET_SETTLE, KX_NET_ONLY (the same), KX_BUILD_DIR, KX_UI_DIR");
        process.exit(0);
    }
    const seconds = Number(flag("--seconds") ?? process.env.KX_NET_SECONDS ?? 30);
    const settle = Number(flag("--settle") ?? process.env.KX_NET_SETTLE ?? 5);
    const only = (flag("--only") ?? process.env.KX_NET_ONLY ?? Object.keys(CONDITIONS).join(","))
        .split(",")
        .map((s) => s.trim())
        .filter(Boolean)
        .flatMap((s) => GROUPS[s] ?? [s]);
    for (const name of only) {
        if (!CONDITIONS[name]) throw new Error(`unknown condition ${name}; known: ${Object.keys(CONDITIONS).join(", ")}`);
    }
    if (!(seconds >= 3)) throw new Error("--seconds needs a number of at least 3");
    if (!(settle >= 0)) throw new Error("--settle needs a number of at least 0");
    return { seconds, settle, only };
}

// ---- Reading the page, the server and the link ----

const CLOCK_TICKS = 100; // USER_HZ on Linux
function cpuSeconds(pid) {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return (Number(f[11]) + Number(f[12])) / CLOCK_TICKS;
}

// The gaps over 500 ms between frames shown, from the window's start to its first frame and
// from its last frame to its end included: { at, ms }, at in ms into the window.
function frozenGaps({ frames, from, to }) {
    const marks = [from, ...frames, to];
    const gaps = [];
    for (let i = 1; i < marks.length; i++) {
        const gap = marks[i] - marks[i - 1];
        if (gap > 500) gaps.push({ at: marks[i - 1] - from, ms: gap });
    }
    return gaps;
}

// Frozen time: every such gap counts whole.
const frozenSeconds = (gaps) => gaps.reduce((sum, g) => sum + g.ms, 0) / 1000;

function percentile(xs, p) {
    const s = [...xs].sort((a, b) => a - b);
    return s.length ? s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))] : NaN;
}

async function api(url, token, method, p, body) {
    const res = await fetch(url + p, {
        method,
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
        body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await res.json().catch(() => null);
    if (!res.ok) throw new Error(`${method} ${p}: ${answer?.error ?? res.status}`);
    return answer;
}

// ---- The run ----

// Back to the clean link; the holders, once started, stay, at 0 ms.
async function restoreLink(lab) {
    lab.setLoss(0);
    lab.setRate(null);
    lab.blockUdp(false);
    if (lab.delayStarted()) await lab.setDelay({ ms: 0 });
}

// Signed in as the bench's driver on Red1, a pad bound and its sticks wandering; the token.
async function signInDriver(page, url) {
    await page.goto(url + "/");
    await signInAndBind(page, url, { user: "driver", password: "driver-pw", padName: "Bench Pad", turn: 0.5 });
    return page.evaluate(() => localStorage.getItem("kx.token"));
}

async function measureCondition({ lab, server, page, token, traceFile }, cond, { seconds, settle }) {
    await api(server.url, token, "POST", "/api/match", { cmd: "reset" });
    // A fresh driver connection per condition, warmed up on the clean link during AUTO.
    await page.evaluate(() => {
        if (!document.getElementById("s-play").hidden) document.getElementById("back").click();
    });
    await page.waitForSelector("#s-lobby:not([hidden])");
    await page.waitForFunction(() => !document.getElementById("toplay").disabled);
    const histograms = await readHistograms(page.context(), "WebRTC.Video");
    // Without UDP the connection forms over TCP or not at all: the block comes before it.
    if (cond.blockUdp) lab.blockUdp(true);
    // A far link from the start: the connection is made over it. A step: the holders run (at
    // 0 ms) from before the connection, so the step itself changes nothing else.
    if (cond.delay !== undefined) await lab.setDelay({ ms: cond.from === "start" ? cond.delay : 0, jitterMs: cond.from === "start" ? cond.jitter ?? 0 : 0 });
    // The row's loss and rate: before the connection from the start, else once in TELEOP.
    const impair = () => {
        lab.setLoss(cond.loss ?? 0);
        lab.setRate(cond.rate ?? null);
    };
    if (cond.from === "start") impair();
    const opened = Date.now();
    await page.click("#toplay");
    await api(server.url, token, "POST", "/api/ready", { ready: true });
    await api(server.url, token, "POST", "/api/match", { cmd: "start" });
    // The first connection sets up the server's media side: slow on a busy machine.
    await until(() => page.evaluate(() => document.getElementById("conn").textContent === "connected"), "the driver connection", 60000);
    await until(async () => (await readVideo(page))?.framesDecoded > 30, cond.from === "start" ? "video on the far link" : "video on the clean link", 60000);
    const viewFrame = await page.evaluate((t) => window.__probe.firstFrameAfter(t), opened);
    await until(async () => (await api(server.url, token, "GET", "/api/lobby")).phase === "teleop", "TELEOP", 120000);

    if (cond.from !== "start") impair();
    if (cond.settle && settle > 0) await sleep(settle * 1000);

    const stats0 = await readVideo(page);
    const sent0 = lab.sent();
    const cpu0 = cpuSeconds(server.proc.pid);
    const t0 = Date.now();
    await page.evaluate(() => window.__probe.start());
    if (cond.from === "step") await lab.setDelay({ ms: cond.delay, jitterMs: cond.jitter ?? 0 });
    let restoredAt = null;
    if (cond.outage) {
        const at = Math.min(5, seconds / 3);
        await sleep(at * 1000);
        lab.setLoss(100);
        await sleep(cond.outage * 1000);
        lab.setLoss(0);
        restoredAt = Date.now();
    }
    // Where the driver ends: its picture and rate over the window's last seconds.
    const tail = Math.min(3, seconds / 3);
    await sleep(Math.max(0, t0 + (seconds - tail) * 1000 - Date.now()));
    const statsTail = await readVideo(page);
    await sleep(Math.max(0, t0 + seconds * 1000 - Date.now()));
    const rec = await page.evaluate(() => window.__probe.stop());
    const elapsed = (Date.now() - t0) / 1000;
    const cpu1 = cpuSeconds(server.proc.pid);
    const sent1 = lab.sent();
    const stats1 = (await readVideo(page)) ?? stats0;
    // Chromium counts what its parity did only when the connection closes: back to the lobby.
    await page.click("#back");
    const fecShare = await nextSample(page.context(), FEC_SHARE, histograms, 3000);
    const fecRestored = fecShare === null ? null : await nextSample(page.context(), FEC_RESTORED, histograms, 3000);
    await restoreLink(lab);
    await sleep(1000); // the last packets of the window reach the trace

    const sent = new Set(rec.sent);
    let delivered = 0;
    for (const p of parseTrace(readFileSync(traceFile, "utf8"))) {
        const k = `${p.seq}:${p.timeMs}`;
        if (p.pad === 1 && sent.has(k)) {
            delivered++;
            sent.delete(k); // a duplicate counts once
        }
    }
    const w = stats0 && stats1 ? videoWindow(stats0, stats1) : null;
    const end = statsTail && stats1 ? videoWindow(statsTail, stats1) : null;
    // The first frame after the link came back, even when it came after the window.
    let firstAfter = null;
    if (restoredAt !== null) {
        const end = Date.now() + 20000;
        while (firstAfter === null && Date.now() < end) {
            firstAfter = await page.evaluate((t) => window.__probe.firstFrameAfter(t), restoredAt);
            if (firstAfter === null) await sleep(200);
        }
    }
    const gaps = frozenGaps(rec);
    return {
        fps: w ? w.frames / elapsed : NaN,
        frozen: frozenSeconds(gaps),
        frozenAt: gaps.map((g) => `${(g.at / 1000).toFixed(1)} s (${(g.ms / 1000).toFixed(1)} s)`),
        freezes: w?.frozenSeconds ?? NaN,
        freezeCount: w?.freezes ?? NaN,
        intervalSd: w?.intervalSdMs ?? NaN,
        jitterBuffer: w?.jitterBufferMs ?? NaN,
        // Chromium shows means to a tenth: the share of one new sample among many is off by ±1.
        fecShare: fecShare === null ? NaN : Math.max(0, fecShare),
        fecRestored: fecRestored ?? NaN,
        endWidth: stats1?.frameWidth ?? NaN,
        endKbps: end?.kbps ?? NaN,
        recvKbps: w ? (8 * (stats1.bytes - stats0.bytes)) / elapsed / 1000 : NaN,
        sentKbps: (8 * (sent1.bytes - sent0.bytes)) / elapsed / 1000,
        sentRtpKbps: (8 * (sent1.rtpBytes - sent0.rtpBytes)) / elapsed / 1000,
        nacks: w?.nacks ?? NaN,
        plis: w?.plis ?? NaN,
        keyframes: w?.keyframes ?? NaN,
        inputSent: rec.sent.length,
        delivered: rec.sent.length ? (100 * delivered) / rec.sent.length : NaN,
        echoMedian: percentile(rec.echoes, 50),
        echoP99: percentile(rec.echoes, 99),
        echoes: rec.echoes.length,
        firstFrame: restoredAt === null ? null : firstAfter === null ? Infinity : (firstAfter - restoredAt) / 1000,
        cpu: (100 * (cpu1 - cpu0)) / elapsed,
        viewFrame: viewFrame === null ? NaN : (viewFrame - opened) / 1000,
        load: Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]),
        elapsed,
    };
}

function printTable(rows, { seconds, settle }) {
    const f = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : x === Infinity ? "never" : "-");
    const head = [
        "link", "frames/s", "frozen s", "freezes s", "recv kbit/s", "sent kbit/s", "of it RTP", "NACK", "PLI", "keyframes",
        "input sent", "delivered", "echo med", "echo p99", "1st frame", "view→frame", "server CPU",
    ];
    const lines = rows.map(([label, r]) =>
        r.error
            ? [label, `failed: ${r.error}`]
            : [
                  label, f(r.fps), f(r.frozen), f(r.freezes), f(r.recvKbps, 0), f(r.sentKbps, 0), f(r.sentRtpKbps, 0), String(r.nacks), String(r.plis),
                  String(r.keyframes), String(r.inputSent), f(r.delivered, 2) + " %", f(r.echoMedian), f(r.echoP99),
                  r.firstFrame === null ? "" : r.firstFrame === Infinity ? "none in 20 s" : f(r.firstFrame, 2) + " s", f(r.viewFrame, 2) + " s",
                  f(r.cpu, 0) + " %",
              ],
    );
    const widths = head.map((h, i) => Math.max(h.length, ...lines.map((l) => (l.length > 2 ? (l[i] ?? "").length : 0))));
    const row = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  ");
    console.log(row(head));
    for (const l of lines) console.log(l.length > 2 ? row(l) : l.join("  "));
    printFarTable(rows);
    console.log(`
Each row: ${seconds} s measured in TELEOP on a fresh driver connection${settle ? `; the rate limits were applied ${settle} s before measuring` : ""}.
frames/s: frames decoded (getStats framesDecoded). frozen s: gaps over 500 ms between frames shown
(requestVideoFrameCallback), the window's edges included. freezes s: Chromium's own totalFreezesDuration.
recv: video bytes received by the browser (payload + RTP headers). sent: UDP bytes (and TCP
bytes other than the web server's) the server's namespace sent toward the browser, before loss
(nftables counter, IP packets); of it RTP: the RTP and RTCP among the UDP ones (the rest: STUN,
DTLS, data channels; over TCP all of it is framed inside the stream). NACK / PLI (+FIR):
sent by the browser; keyframes: decoded. input sent: packets the page sent in the window;
delivered: share of them in the server's --input-trace. echo: input echo round trip in ms, from
the exact send time. 1st frame: first frame shown after the link came back. view→frame: from
opening the driver view (in AUTO, on the row's link when UDP is blocked, else on the clean link)
to its first frame shown. UDP blocked: every UDP packet between page and server dropped, so the
connection runs over TCP. server CPU: % of one core.
RTT N: N ms round trip added (half each way), held in user space (kx-netdelay through NFQUEUE)
before the loss rules; jitter: up to that much more each way, never reordering. From the start:
delay and loss set before the driver view opens (view→frame is then over the far link); step
to ...: the view opened on the clean link, delay and loss set as the window starts (a route
change). Second table, from the browser's getStats (inbound-rtp): freezes: Chromium's
freezeCount / totalFreezesDuration. interval sd: standard deviation of the frame interval, from
totalInterFrameDelay and totalSquaredInterFrameDelay over the window (one interval per decoded
frame). jitter buf: mean jitterBufferDelay per jitterBufferEmittedCount. end width / end kbit/s:
frameWidth at the window's end (1280: the main encoding) and the video received over its last
${Math.min(3, seconds / 3)} s. FEC %: parity among the packets received; restored: media packets the parity restored per 100
parity packets (Chromium's own histograms, which its getStats lacks, over the connection's whole
life; "-": no parity came). load: the machine's 1-minute load average
as the row ended (2 cores: above 2, the browser, the server and the holders wait their turns).`);
}

function printFarTable(rows) {
    const f = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : "-");
    const head = ["link", "freezes n", "freezes s", "interval sd", "jitter buf", "end width", "end kbit/s", "FEC %", "restored", "echo med", "echo p99", "load"];
    const lines = rows
        .filter(([, r]) => !r.error)
        .map(([label, r]) => [
            label, f(r.freezeCount, 0), f(r.freezes), f(r.intervalSd) + " ms", f(r.jitterBuffer) + " ms", f(r.endWidth, 0), f(r.endKbps, 0),
            f(r.fecShare, 0), f(r.fecRestored, 0), f(r.echoMedian), f(r.echoP99), f(r.load),
        ]);
    if (!lines.length) return;
    const widths = head.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
    const row = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join("  ");
    console.log("");
    console.log(row(head));
    for (const l of lines) console.log(row(l));
    const stills = rows.filter(([, r]) => r.frozenAt?.length);
    if (stills.length) console.log("\nframes over 500 ms apart, at (for) seconds into the window:");
    for (const [label, r] of stills) console.log(`  ${label}: ${r.frozenAt.join(", ")}`);
}

async function main() {
    if (!isRoot()) {
        console.error("bench/network needs root: it creates a network namespace, a veth pair, nftables tables,");
        console.error("a tc qdisc and a cgroup. Run it as root, for example: sudo bench/network/run.sh");
        process.exit(2);
    }
    const opts = options();
    const uiDir = process.env.KX_UI_DIR || UI_DIR;
    if (!existsSync(SERVER_BIN)) throw new Error(`no server at ${SERVER_BIN}: build it, or point KX_BUILD_DIR at a build`);
    if (!existsSync(path.join(uiDir, "index.html"))) throw new Error(`no page in ${uiDir} (KX_UI_DIR)`);
    const dir = mkdtempSync(path.join(tmpdir(), "kx-bench-net-"));
    const traceFile = path.join(dir, "input-trace.txt");
    let lab = null;
    let server = null;
    let browser = null;
    let cleaned = false;
    const cleanup = async () => {
        if (cleaned) return;
        cleaned = true;
        await browser?.close().catch(() => {});
        await server?.stop().catch(() => {});
        const errors = lab ? lab.remove() : [];
        const left = lab ? lab.leftovers() : [];
        rmSync(dir, { recursive: true, force: true });
        for (const e of errors) console.error(`clean-up: ${e}`);
        if (left.length) console.error(`clean-up: still present: ${left.join(", ")}`);
    };
    for (const sig of ["SIGINT", "SIGTERM", "SIGHUP"]) {
        process.once(sig, async () => {
            console.error(`\n${sig}: cleaning up`);
            await cleanup();
            process.exit(130);
        });
    }

    try {
        // KX_NET_SUBNET (three parts, e.g. 10.207.0) keeps two runs at once apart.
        lab = createLab(process.env.KX_NET_SUBNET ? { subnet: process.env.KX_NET_SUBNET } : {});
        // TELEOP (120 s of match time) must cover settling and measuring of one condition.
        const timeScale = 120 / (opts.settle + opts.seconds + 8);
        server = await startServer({
            users: [{ name: "driver", password: "driver-pw", display: "Bench Driver" }],
            host: lab.innerAddr,
            netns: lab.ns,
            timeScale,
            extraArgs: ["--ui", uiDir, "--input-trace", traceFile],
        });
        browser = await launchBrowser();
        const page = await browser.context.newPage();
        await page.addInitScript({ path: path.join(here, "../../tests/e2e/fixtures/fake-gamepads.js") });
        await page.addInitScript({ path: path.join(here, "probe.js") });
        const token = await signInDriver(page, server.url);
        const rvfc = await page.evaluate(() => typeof HTMLVideoElement.prototype.requestVideoFrameCallback === "function");
        if (!rvfc) throw new Error("this Chromium has no requestVideoFrameCallback");

        console.log(`network benchmark: server ${SERVER_BIN}, page from ${uiDir}`);
        console.log(`server in namespace ${lab.ns} at ${server.url}, time scale ${timeScale.toFixed(2)}, load ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
        const rows = [];
        for (const name of opts.only) {
            const cond = CONDITIONS[name];
            process.stderr.write(`measuring ${cond.label}…\n`);
            try {
                rows.push([cond.label, await measureCondition({ lab, server, page, token, traceFile }, cond, opts)]);
            } catch (e) {
                await restoreLink(lab).catch(() => {});
                rows.push([cond.label, { error: e.message.split("\n")[0] }]);
            }
        }
        console.log("");
        printTable(rows, opts);
        console.log(`load average after the run: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")} (2 cores shared with the browser)`);
        if (lab.delayStarted()) {
            const { toBrowser, toServer } = await lab.delayStats();
            const line = (h) => `${h.passed} packets, worst ${(h.lateUs / 1000).toFixed(1)} ms late, ${h.late1ms} over 1 ms, ${h.late10ms} over 10 ms${h.realtime ? "" : ", not at real-time priority"}`;
            console.log(`delay holders: toward the browser ${line(toBrowser)}; toward the server ${line(toServer)}`);
        }
        const fenced = lab.fenced();
        if (fenced) console.log(`${fenced} packets bound beyond the machine were dropped by the cgroup guard`);
    } finally {
        // KX_SERVER_LOG=FILE keeps the server's own log of the run.
        if (process.env.KX_SERVER_LOG && server) writeFileSync(process.env.KX_SERVER_LOG, server.stderr());
        await cleanup();
    }
}

try {
    await main();
} catch (e) {
    console.error(`bench/network: ${e.message}`);
    process.exitCode = 1;
}
