// Watchers benchmark: four drivers and an audience that grows step by step (0, 8, 16, 24, 32,
// 48, 64 watchers, spread over the four stations) during a running demo match. The drivers are
// Chromium peer connections on the bare station page of the media tests, each streaming an input
// packet every 8 ms and timing its echo; the watchers are lightweight webrtcbin peers
// (tests/e2e/lib/receivers.py) that make the page's offer and count the frames that arrive
// without decoding them. Per step it prints the drivers' frames/s and echo p99, the watchers' frames/s
// (min / median), the server's cores split by thread kind, its threads and RSS, and how many
// watchers were refused (with the refusal's text).
//
// --confined runs the server on core 0 alone (taskset), as on a one-vCPU cloud machine, and the
// peers on core 1; otherwise everything shares the whole machine. Targets: the drivers hold
// >= 29 frames/s and echo p99 <= 30 ms at every step; watchers beyond capacity are refused with
// a plain message; those admitted hold >= 25 frames/s.
//
//   KX_BUILD_DIR=build node bench/watchers/run.mjs [--confined] [--first] [--seconds N] [--steps 0,8,...]
//                                                  [-- server options...]
import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import http from "node:http";
import { cpus } from "node:os";
import { median, percentile, serveStation, sleep } from "../../tests/e2e/fixtures/media-station.mjs";
import { launchBrowser } from "../../tests/e2e/lib/browser.mjs";
import { startReceivers } from "../../tests/e2e/lib/receivers.mjs";
import { startServer } from "../../tests/e2e/lib/server.mjs";

const argv = process.argv.slice(2);
const dashes = argv.indexOf("--");
const own = dashes < 0 ? argv : argv.slice(0, dashes);
const serverArgs = dashes < 0 ? [] : argv.slice(dashes + 1);
const opt = (name, dflt) => (own.includes(name) ? own[own.indexOf(name) + 1] : dflt);
const confined = own.includes("--confined");
const first = own.includes("--first");
const seconds = Number(opt("--seconds", 10));
const steps = opt("--steps", "0,8,16,24,32,48,64").split(",").map(Number);
const SLOTS = ["Red1", "Red2", "Blue1", "Blue2"];
const WATCHERS_PER_USER = 4; // the per-user cap on connections
const maxWatchers = Math.max(...steps);
const users = [
    ...SLOTS.map((s) => ({ name: `driver-${s.toLowerCase()}`, password: "driver-pw", display: s })),
    ...Array.from({ length: Math.ceil(maxWatchers / WATCHERS_PER_USER) }, (_, i) => ({ name: `watcher-${i}`, password: "watcher-pw", display: `W${i}` })),
];
const ncpu = cpus().length;
const hz = 100; // clock ticks a second (/proc/PID/stat)

// Every sign-in from its own loopback address: one address's sign-in budget is ten at once.
function login(port, user, n) {
    const body = JSON.stringify({ username: user.name, password: user.password });
    return new Promise((resolve, reject) => {
        const req = http.request(
            { host: "127.0.0.1", port, localAddress: `127.0.201.${1 + n}`, method: "POST", path: "/api/login", agent: false,
              headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
            (res) => {
                let text = "";
                res.on("data", (d) => (text += d));
                res.on("end", () => (res.statusCode === 200 ? resolve(JSON.parse(text).token) : reject(new Error(`${user.name}: ${res.statusCode} ${text}`))));
            },
        );
        req.on("error", reject);
        req.end(body);
    });
}
async function api(url, token, method, p, body) {
    const res = await fetch(url + p, {
        method,
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
        body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json().catch(() => null) };
}

// The server's threads by kind: comm names with their numbers taken out.
function threadKind(comm) {
    if (comm === "kx-frames") return "drawing";
    if (comm === "kx-game") return "game";
    if (/^(mainsrc|lowsrc)/.test(comm)) return "encoders";
    if (comm.startsWith("kestrix-server") || comm === "kx-glib") return "main and loop";
    if (/^(kx-http|http|worker)/.test(comm)) return "http";
    return "connections";
}
function threadTicks(pid) {
    const out = new Map();
    for (const tid of readdirSync(`/proc/${pid}/task`)) {
        try {
            const comm = readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
            const f = readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8").split(") ")[1].split(" ");
            out.set(tid, { comm, ticks: Number(f[11]) + Number(f[12]) });
        } catch {
            // ended meanwhile
        }
    }
    return out;
}
function processTicks(pid) {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(f[11]) + Number(f[12]);
}
function rssMb(pid) {
    const m = readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/);
    return m ? Number(m[1]) / 1024 : 0;
}
const loadavg = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

const server = await startServer({ users, extraArgs: ["--max-watchers", String(maxWatchers), ...serverArgs] });
const pid = server.proc.pid;
if (confined) spawnSync("taskset", ["-a", "-c", "-p", "0", String(pid)], { stdio: "ignore" });
// On a machine shared with other people's builds, --first (root) puts this session's group (the
// server and the peers) ahead of theirs, as on a machine of its own.
let raised = false;
if (first) {
    try {
        writeFileSync(`/proc/${pid}/autogroup`, "-10");
        raised = true;
    } catch {
        // not permitted
    }
}
const peerCpu = confined ? 1 : undefined;
const watcherProcs = SLOTS.map(() => startReceivers({ cpu: peerCpu }));
const station = await serveStation();
const browser = await launchBrowser();
// This run's Chromium processes (their command lines name its profile): on core 1 when
// confined; with --first their session's group goes ahead of other programs too.
for (const d of readdirSync("/proc").filter((x) => /^\d+$/.test(x))) {
    try {
        if (!readFileSync(`/proc/${d}/cmdline`, "utf8").includes(browser.dir)) continue;
        if (confined) spawnSync("taskset", ["-a", "-c", "-p", "1", d], { stdio: "ignore" });
        if (raised) writeFileSync(`/proc/${d}/autogroup`, "-10");
    } catch {
        // ended meanwhile, or not permitted
    }
}
const page = await browser.context.newPage();
await page.goto(station.url);
try {
    const tokens = [];
    for (let i = 0; i < users.length; i++) tokens.push(await login(server.port, users[i], i));
    for (let i = 0; i < 4; i++) await api(server.url, tokens[i], "POST", "/api/slot", { slot: SLOTS[i] });
    await api(server.url, tokens[0], "POST", "/api/demo");
    const keepDemo = setInterval(async () => {
        const st = await fetch(server.url + "/api/state").then((r) => r.json()).catch(() => null);
        if (st && !st.demo) await api(server.url, tokens[0], "POST", "/api/demo").catch(() => {});
    }, 2000);

    const driverConns = [];
    for (let i = 0; i < 4; i++) driverConns.push(await page.evaluate(([u, t]) => window.kx.openConn(u, t, null), [server.url, tokens[i]]));
    for (const i of driverConns) {
        for (let t = 0; (await page.evaluate((k) => window.kx.videoStats(k), i)).framesDecoded < 30; t++) {
            if (t > 300) throw new Error("a driver's video never came");
            await sleep(100);
        }
    }
    const driverStats = () => Promise.all(driverConns.map((i) => page.evaluate((k) => window.kx.videoStats(k), i)));
    const echoCount = () => Promise.all(driverConns.map((i) => page.evaluate((k) => window.kx.info(k).rtts.length, i)));
    console.log(`watchers: 4 drivers, watchers joining over the four stations, ${seconds} s measured per step, ${ncpu} cores`);
    console.log(confined ? "the server confined to core 0, the peers on core 1" : "the server and the peers share the whole machine");
    console.log(`the server's options: --max-watchers ${maxWatchers} ${serverArgs.join(" ")}`);
    console.log(raised ? "scheduling: the server's and the peers' session group ahead of other programs (autogroup nice -10)" : "scheduling: shared evenly with other programs (--first, as root, puts the benchmark's group ahead)");
    console.log(
        "\nwatchers offered | streaming | refused | drivers fps min/med | echo p50/p99 ms | watchers fps min/med | on low | server cores (encoders draw conns other) | threads | RSS MB | load",
    );
    const admitted = SLOTS.map(() => []); // ids per station's process
    const refusals = new Map();
    let offered = 0, refused = 0;
    await sleep(3000);
    for (const step of steps) {
        const logFrom = server.stderr().length;
        const opening = [];
        for (; offered < step; offered++) {
            const v = offered % 4;
            const user = 4 + Math.floor(offered / WATCHERS_PER_USER);
            opening.push(watcherProcs[v].open(server.url, tokens[user], SLOTS[v]).then((r) => ({ ...r, v })));
        }
        for (const r of await Promise.all(opening)) {
            if (r.status === 200) admitted[r.v].push(r.id);
            else {
                refused++;
                const why = `${r.status} ${r.error}`;
                refusals.set(why, (refusals.get(why) || 0) + 1);
            }
        }
        await sleep(5000); // the new connections form and reach their pace
        const before = await Promise.all(watcherProcs.map((p) => p.stats()));
        const d0 = await driverStats(), e0 = await echoCount();
        const threads0 = threadTicks(pid), cpu0 = processTicks(pid), t0 = Date.now();
        // Each driver streams a pad every 8 ms, as the page does outside the host.
        await Promise.all(driverConns.map((i) => page.evaluate(([k, ms]) => window.kx.stream(k, 1, { lx: 0.2 }, ms), [i, seconds * 1000])));
        const after = await Promise.all(watcherProcs.map((p) => p.stats()));
        const d1 = await driverStats();
        const threads1 = threadTicks(pid), cpu1 = processTicks(pid), elapsed = (Date.now() - t0) / 1000;
        const fps = (k, id) => ((after[k][id]?.frames ?? 0) - (before[k][id]?.frames ?? 0)) / elapsed;
        const dfps = d1.map((d, k) => (d.framesDecoded - d0[k].framesDecoded) / elapsed);
        const echoes = [];
        for (let k = 0; k < driverConns.length; k++) echoes.push(...(await page.evaluate((i) => window.kx.info(i).rtts, driverConns[k])).slice(e0[k]));
        // Watchers the server ended to make room get no more frames: left out, lowest first.
        const ended = (server.stderr().match(/gives way/g) || []).length;
        const wfps = admitted.flatMap((ids, v) => ids.map((id) => fps(v, id))).sort((a, b) => a - b).slice(ended);
        const kinds = {};
        for (const [tid, t] of threads1) {
            const kind = threadKind(t.comm);
            kinds[kind] = (kinds[kind] || 0) + (t.ticks - (threads0.get(tid)?.ticks ?? 0)) / hz / elapsed;
        }
        const total = (cpu1 - cpu0) / hz / elapsed;
        // Connections on the low-rate encoding: the views' latest log lines of the step.
        const low = {};
        for (const m of server.stderr().slice(logFrom).matchAll(/view (\w+): .*low-rate: (\d+) connections/g)) low[m[1]] = Number(m[2]);
        const onLow = Object.values(low).reduce((a, b) => a + b, 0);
        const split = ["encoders", "drawing", "connections"].map((k) => (kinds[k] || 0).toFixed(2));
        const other = total - ["encoders", "drawing", "connections"].reduce((a, k) => a + (kinds[k] || 0), 0);
        const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : "-");
        const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : "-");
        console.log(
            `${String(step).padStart(16)} | ${String(wfps.length).padStart(9)} | ${String(refused).padStart(7)} | ` +
                `${f1(Math.min(...dfps))} / ${f1(median(dfps))}`.padStart(19) + " | " +
                `${f2(median(echoes))} / ${f1(percentile(echoes, 99))}`.padStart(15) + " | " +
                (wfps.length ? `${f1(Math.min(...wfps))} / ${f1(median(wfps))}` : "-").padStart(20) + " | " +
                String(onLow).padStart(6) + " | " +
                `${total.toFixed(2)} (${split.join(" ")} ${Math.max(0, other).toFixed(2)})`.padStart(40) + " | " +
                String(threads1.size).padStart(7) + " | " + rssMb(pid).toFixed(0).padStart(6) + " | " + loadavg(),
        );
    }
    clearInterval(keepDemo);
    for (const [why, n] of refusals) console.log(`refused x${n}: ${why}`);
    const log = server.stderr().split("\n");
    const gaveWay = log.filter((l) => /give way|at capacity|short of CPU|room again/.test(l));
    console.log(`server log lines on capacity: ${gaveWay.length}`);
    for (const l of gaveWay.filter((l) => !/refused/.test(l)).slice(0, 8)) console.log(`  ${l}`);
    const refusedLines = gaveWay.filter((l) => /refused/.test(l));
    if (refusedLines.length) console.log(`  ${refusedLines[0]}`);
} finally {
    if (process.env.KX_SERVER_LOG) writeFileSync(process.env.KX_SERVER_LOG, server.stderr());
    await Promise.all(watcherProcs.map((p) => p.stop()));
    await browser.close();
    await station.close();
    await server.stop();
}
