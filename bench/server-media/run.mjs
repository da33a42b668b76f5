// Media benchmark: four driver connections and four watchers on loopback, each a headless
// Chromium peer connection. Prints frames/s delivered per view, the server's CPU use, the
// conversion and encoding time per frame (from the server's own per-view log lines) and the
// input echo round trip, measured quiet, during two sign-in floods and while slow and idle HTTP
// connections hold the server's sockets, and how long a real user waits to be signed in
// meanwhile. Targets: 30 fps on every view in every phase (at least 28 under a flood) with the
// server under one of the two cores; echo median under 2 ms, p99 under 30 ms in every phase.
// Under a flood sign-ins wait (the checks run at idle priority); driving does not. Late echoes
// are counted in bursts, since one stall of the whole machine delays every driver at once and on
// its own can carry the p99. The peers' packet threads run at real-time priority, as the
// server's do (see raisePeerPacketThreads). With --capture (root, tcpdump) a loopback capture
// splits each echo: its time in the server (input on the wire to echo on the wire) is printed
// apart from the round trip, the rest being the peers'.
//
//   KX_BUILD_DIR=build node bench/server-media/run.mjs [seconds per phase] [--peers-first]
//                                                      [--peers-as-is] [--capture]
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import path from "node:path";
import { serverShares, startCapture } from "./echo_capture.mjs";
import { USERS, api, median, percentile, setup, sleep, waitFor } from "../../tests/e2e/fixtures/media-station.mjs";
import { spawn, spawnSync } from "node:child_process";
import http from "node:http";
import { fileURLToPath } from "node:url";

const seconds = Number(process.argv.slice(2).find((a) => /^\d/.test(a)) || 15); // per phase
const peersFirstAsked = process.argv.includes("--peers-first");
const captureAsked = process.argv.includes("--capture");
const peersAsIs = process.argv.includes("--peers-as-is");
const FLOOD_CLIENTS = 64;
const SLOTS = ["Red1", "Red2", "Blue1", "Blue2"];

function cpuTicks(pid) {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(f[11]) + Number(f[12]); // utime + stime, in clock ticks
}
// Calls `fn` with each headless Chromium process of this run (their command lines name the fresh
// profile); a process that ends meanwhile, or refuses, is skipped.
function eachPeer(fn) {
    for (const d of readdirSync("/proc")) {
        if (!/^\d+$/.test(d)) continue;
        try {
            if (readFileSync(`/proc/${d}/cmdline`, "utf8").includes("kx-chromium-")) fn(d);
        } catch {
            // ended meanwhile, or not permitted
        }
    }
}
function browserTicks() {
    let sum = 0;
    eachPeer((pid) => (sum += cpuTicks(pid)));
    return sum;
}
// The flood runs in a process of its own at the lowest priority: on one machine its own CPU
// stands for an attacker's machine elsewhere and is taken last. It stays in this session, the
// server's: nice ranks within a session's group, so the server's threads come first.
function startFlood(port, kind) {
    const script = fileURLToPath(new URL("./sign_in_flood.mjs", import.meta.url));
    const names = USERS.map((u) => u.name).join(",");
    const child = spawn("nice", ["-n", "19", process.execPath, script, String(port), String(FLOOD_CLIENTS), kind, names], {
        stdio: ["ignore", "pipe", "inherit"],
    });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    const started = Date.now();
    return {
        // Answers by status and the rate over the flood's whole run.
        stop: async () => {
            const ended = new Promise((r) => child.once("exit", r));
            child.kill("SIGTERM");
            await ended;
            const statuses = JSON.parse(out || "{}");
            const total = Object.values(statuses).reduce((a, b) => a + b, 0);
            return { statuses, perSecond: total / ((Date.now() - started) / 1000) };
        },
    };
}
// Slow and idle HTTP connections, likewise niced in a process of their own.
function startHttpAttack(port) {
    const script = fileURLToPath(new URL("./http_attack.mjs", import.meta.url));
    const child = spawn("nice", ["-n", "19", process.execPath, script, String(port)], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    return {
        stop: async () => {
            const ended = new Promise((r) => child.once("exit", r));
            child.kill("SIGTERM");
            await ended;
            return JSON.parse(out || "{}");
        },
    };
}
// A real user signing in as the page does, from a loopback address outside the flood's: the time
// from the first request until signed in, waiting out each 503's Retry-After before trying again.
function postLogin(port, from, user) {
    const body = JSON.stringify({ username: user.name, password: user.password });
    return new Promise((resolve) => {
        const req = http.request(
            { host: "127.0.0.1", port, localAddress: from, method: "POST", path: "/api/login", agent: false,
              headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } },
            (res) => {
                res.resume();
                res.on("end", () => resolve({ status: res.statusCode, retryAfter: Number(res.headers["retry-after"] || 1) }));
            },
        );
        // A person gives up after a minute; so does the benchmark, and says so.
        req.setTimeout(60000, () => req.destroy(Object.assign(new Error("timeout"), { code: "no answer in 60 s" })));
        req.on("error", (e) => resolve({ status: e.code || "error", retryAfter: 1 }));
        req.end(body);
    });
}
async function userSignIns(port, until) {
    const waits = [];
    let attempts = 0, failed = 0;
    for (let n = 0; Date.now() < until; n++) {
        const from = `127.0.200.${1 + (n % 250)}`; // a fresh address each time: no budget of its own runs out
        const t0 = Date.now();
        for (;;) {
            const r = await postLogin(port, from, USERS[n % USERS.length]);
            attempts++;
            if (r.status === 200) {
                waits.push(Date.now() - t0);
                break;
            }
            if (r.status !== 503 || Date.now() - t0 > 60000) {
                failed++;
                break;
            }
            await sleep(r.retryAfter * 1000);
        }
        await sleep(1000);
    }
    return { waits, attempts, failed };
}

// The Chromium peers stand for the drivers' own machines, and they are the instruments: with
// --peers-first their session's group goes first (needs root), so that a delay in their own
// threads does not read as the server's echo. They use about 0.8 of the two cores; the server's
// encoders then get less than they need, and its frame rate drops. Without it the peers share
// the machine evenly with the server, and the echo's tail is partly theirs.
const PEER_GROUP_NICE = -10;
function raisePeers() {
    let raised = 0;
    eachPeer((pid) => {
        writeFileSync(`/proc/${pid}/autogroup`, String(PEER_GROUP_NICE));
        raised++;
    });
    return raised > 0;
}

// A driver's browser runs on a machine of its own, where nothing holds up the threads that carry
// its packets. Here the eight peers share one browser, whose one WebRTC thread and IO threads
// carry every peer's packets, and they wait behind eight decoders and the server's encoders: a
// capture shows stalls of up to 150 ms there, on every driver at once, while the server answers
// in a few ms. Like the server's own packet threads, those few light threads therefore run at
// the lowest real-time priority (where permitted; --peers-as-is leaves them as they are). The
// decoders and the page's main thread, which take most of the peers' CPU, stay at normal
// priority beside the encoders.
const PEER_PACKET_THREADS = ["WebRTC_W_and_N", "WebRTC_Signalin", "Chrome_ChildIOT", "Chrome_IOThread"];
function raisePeerPacketThreads() {
    const threads = [];
    eachPeer((pid) => {
        for (const tid of readdirSync(`/proc/${pid}/task`)) {
            try {
                if (PEER_PACKET_THREADS.includes(readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim())) threads.push(tid);
            } catch {
                // ended meanwhile
            }
        }
    });
    const raised = threads.filter((tid) => spawnSync("chrt", ["-r", "-p", "1", tid], { stdio: "ignore" }).status === 0);
    return raised.length;
}

// Late echoes (over 30 ms), grouped into bursts: each sent within 300 ms of the one before. A
// burst that delays every driver at once is a stall of the whole machine, of the peers' browser
// or of the server, not of one connection's link; a loopback capture tells the server's part.
function lateBursts(echoes) {
    const drivers = new Set(echoes.map((e) => e.conn)).size;
    const late = echoes.filter((x) => x.rtt > 30).sort((a, b) => a.sent - b.sent);
    const bursts = [];
    for (const e of late) {
        const last = bursts[bursts.length - 1];
        if (last && e.sent - last.end < 300) {
            last.end = e.sent;
            last.n++;
            last.conns.add(e.conn);
        } else {
            bursts.push({ end: e.sent, n: 1, conns: new Set([e.conn]) });
        }
    }
    return {
        late: late.length,
        bursts: bursts.length,
        everyDriver: bursts.filter((b) => b.conns.size === drivers).length,
        largest: Math.max(0, ...bursts.map((b) => b.n)),
        max: Math.max(0, ...late.map((x) => x.rtt)),
    };
}

const machineTicks = () => readFileSync("/proc/stat", "utf8").split("\n")[0].split(/\s+/).slice(1, 9).reduce((a, b) => a + Number(b), 0);

const env = await setup({ users: 8 });
try {
    const { server, page, tokens } = env;
    const conns = [];
    for (let i = 0; i < 4; i++) {
        await api(server.url, tokens[i], "POST", "/api/slot", { slot: SLOTS[i] });
        conns.push({ view: SLOTS[i], role: "driver", id: await page.evaluate(([u, t]) => window.kx.openConn(u, t, null), [server.url, tokens[i]]) });
        conns.push({ view: SLOTS[i], role: "watcher", id: await page.evaluate(([u, t, w]) => window.kx.openConn(u, t, w), [server.url, tokens[4 + i], SLOTS[i]]) });
    }
    for (const c of conns)
        await waitFor(async () => (await page.evaluate((i) => window.kx.videoStats(i), c.id)).framesDecoded > 30, `video on ${c.view}`, 30000);
    await sleep(3000); // warm-up

    const ncpu = cpus().length;
    const peersFirst = peersFirstAsked && raisePeers();
    const peerPacketThreads = peersAsIs ? 0 : raisePeerPacketThreads();
    const drivers = conns.filter((c) => c.role === "driver");
    // Each driver's flow in a capture: the port of the browser's side of its media path.
    const driverPorts = await Promise.all(drivers.map((c) => page.evaluate((i) => window.kx.localPort(i), c.id)));
    const captureFile = path.join(tmpdir(), `kx-server-media-${process.pid}.pcap`);
    // Quiet, then while 64 clients (each from a loopback address of its own) keep signing in
    // with made-up names, then while 64 keep signing in with wrong passwords for real names.
    const phases = [
        { name: "quiet" },
        { name: "made-up names", kind: "made-up" },
        { name: "wrong passwords", kind: "wrong-password" },
        { name: "slow and idle HTTP connections", attack: true },
    ];
    console.log(`server-media: 4 drivers + 4 watchers, ${seconds} s measured per phase, ${ncpu} cores`);
    console.log(
        peersFirst
            ? `scheduling: the Chromium peers' group first (autogroup nice ${PEER_GROUP_NICE}), the attackers at nice 19 within the server's`
            : "scheduling: the Chromium peers share the machine evenly with the server (--peers-first, as root, puts them first)",
    );
    console.log(
        peerPacketThreads
            ? `scheduling: the peers' ${peerPacketThreads} packet threads at real-time priority, as the server's (--peers-as-is leaves them)`
            : `scheduling: the peers' packet threads at normal priority (${peersAsIs ? "--peers-as-is" : "real-time priority not permitted"}); late echoes are partly theirs`,
    );
    for (const phase of phases) {
        const flood = phase.kind ? startFlood(server.port, phase.kind) : null;
        const attack = phase.attack ? startHttpAttack(server.port) : null;
        if (flood) await sleep(500); // let the flood fill the queue of checks before measuring
        if (attack) await sleep(3000); // let the attack open its connections
        const capture = captureAsked ? await startCapture(captureFile) : null;
        const logStart = server.stderr().length;
        const frames0 = await Promise.all(conns.map((c) => page.evaluate((i) => window.kx.videoStats(i), c.id)));
        const echoes0 = await Promise.all(conns.map((c) => page.evaluate((i) => window.kx.info(i).rtts.length, c.id)));
        const cpu0 = cpuTicks(server.proc.pid), br0 = browserTicks(), all0 = machineTicks(), t0 = Date.now();
        // Each driver streams both gamepads every 8 ms, as a station outside the host does.
        const signIns = userSignIns(server.port, t0 + seconds * 1000);
        await Promise.all(drivers.map((c) => page.evaluate(([i, ms]) => window.kx.stream(i, 1, { lx: 0.2 }, ms), [c.id, seconds * 1000])));
        const elapsed = (Date.now() - t0) / 1000;
        const captured = capture?.stop ? await capture.stop() : null;
        const cpu1 = cpuTicks(server.proc.pid), br1 = browserTicks(), all1 = machineTicks();
        const frames1 = await Promise.all(conns.map((c) => page.evaluate((i) => window.kx.videoStats(i), c.id)));
        const answered = flood ? await flood.stop() : null;
        const held = attack ? await attack.stop() : null;
        const users = await signIns;
        await sleep(300);
        const rtts = [];
        const echoes = [];
        for (let k = 0; k < conns.length; k++) {
            const { rtts: r, echoAt } = await page.evaluate((i) => window.kx.info(i), conns[k].id);
            rtts.push(...r.slice(echoes0[k]));
            for (let j = echoes0[k]; j < r.length; j++) echoes.push({ sent: echoAt[j] - r[j], rtt: r[j], conn: k });
        }

        const who = flood ? ` ${FLOOD_CLIENTS} clients signing in` : attack ? " 1,000 + 300 slow heads, 1,000 idle keep-alive" : "";
        console.log(`\n[${phase.name}]${who}, ${elapsed.toFixed(1)} s`);
        // Decoded is what the viewer sees; received and lost tell the network from the decoder.
        // The width tells the main encoding (1280) from the low-rate one (640) at the phase's end.
        console.log("view     role     frames/s decoded (target 30)  received  RTP packets lost  width");
        conns.forEach((c, k) => {
            const rate = (key) => ((frames1[k][key] - frames0[k][key]) / elapsed).toFixed(1);
            const lost = frames1[k].packetsLost - frames0[k].packetsLost;
            console.log(`${c.view.padEnd(8)} ${c.role.padEnd(8)} ${rate("framesDecoded").padStart(5)}${rate("framesReceived").padStart(34)}${String(lost).padStart(18)}${String(frames1[k].width).padStart(7)}`);
        });
        const serverPct = (100 * (cpu1 - cpu0)) / (all1 - all0); // share of all the machine's cores
        console.log(`server CPU: ${serverPct.toFixed(1)} % of the machine (${(serverPct * ncpu / 100).toFixed(2)} of ${ncpu} cores; target < 1 core)`);
        const browserPct = (100 * (br1 - br0)) / (all1 - all0);
        console.log(`Chromium peers (decoding 8 streams on the same machine): ${browserPct.toFixed(1)} % of the machine`);
        const lines = server.stderr().slice(logStart).split("\n").filter((l) => l.includes("media: view"));
        const per = {};
        for (const l of lines) {
            const m = l.match(/view (\w+): ([\d.]+) fps, convert ([\d.]+) ms, encode ([\d.]+) ms.*low-rate: \d+ connections, ([\d.]+) fps/);
            if (m) (per[m[1]] ||= []).push({ fps: +m[2], convert: +m[3], encode: +m[4], low: +m[5] });
        }
        for (const v of SLOTS) {
            const s = per[v] || [];
            if (!s.length) continue;
            const avg = (k, of = s) => (of.length ? of.reduce((a, x) => a + x[k], 0) / of.length : 0).toFixed(2);
            // The main encoder stops while every connection of the view is on the low one.
            const main = s.filter((x) => x.fps > 0);
            console.log(
                `encoder ${v}: ${avg("fps")} frames/s encoded (low-rate ${avg("low")}), convert ${avg("convert")} ms + encode ${avg("encode", main)} ms per main frame`,
            );
        }
        console.log(`input echo round trip over ${rtts.length} packets: median ${median(rtts).toFixed(2)} ms, p99 ${percentile(rtts, 99).toFixed(2)} ms (target median < 2 ms, p99 <= 30 ms)`);
        const late = lateBursts(echoes);
        console.log(`echoes over 30 ms: ${late.late} in ${late.bursts} bursts, ${late.everyDriver} of them on all ${drivers.length} drivers at once (the largest: ${late.largest} echoes, up to ${late.max.toFixed(0)} ms)`);
        if (captured) {
            const shares = serverShares(captured, driverPorts);
            console.log(`  of which in the server (input on the wire to its echo on the wire, from a capture): median ${median(shares).toFixed(2)} ms, p99 ${percentile(shares, 99).toFixed(2)} ms, max ${Math.max(0, ...shares).toFixed(1)} ms over ${shares.length} echoes`);
        } else if (capture) {
            console.log(`  no capture of the server's share: ${capture.error}`);
        }
        const w = users.waits;
        console.log(`a real user's sign-in, request to signed in (503s waited out): ${w.length} sign-ins, median ${(median(w) / 1000).toFixed(2)} s, max ${w.length ? (Math.max(...w) / 1000).toFixed(2) : "-"} s, ${users.attempts} requests${users.failed ? `, ${users.failed} not signed in within 60 s` : ""}`);
        if (answered) {
            const counts = Object.entries(answered.statuses).map(([s, n]) => `${s} x${n}`).join(" ");
            console.log(`sign-ins: ${answered.perSecond.toFixed(0)}/s answered: ${counts}`);
        }
        if (held) console.log(`attack connections: ${held.opened} opened, ${held.ended} ended by the server (and opened again)`);
        const load = readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
        console.log(`load average: ${load} (the Chromium peers decode on the same cores)`);
    }
} catch (e) {
    console.error(env.server.stderr().split("\n").filter((l) => l.includes("media")).join("\n"));
    throw e;
} finally {
    // KX_SERVER_LOG=FILE keeps the server's own log of the run (per-view lines every 10 s).
    if (process.env.KX_SERVER_LOG) writeFileSync(process.env.KX_SERVER_LOG, env.server.stderr());
    await env.close();
}
