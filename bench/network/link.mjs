// The lab's long path itself, before anything rides on it: a UDP echo in the lab's namespace,
// probed from this one at a steady packet rate, for each delay setting. Prints the round trips
// (min / median / p99 / max), echoes lost, echoes that came back out of order, and the CPU the
// two holders (kx-netdelay) spent. Needs root; see run.sh (--link).
//
//   bench/network/run.sh --link [--rate PACKETS_PER_S] [--size BYTES] [--seconds N]
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import { readFileSync } from "node:fs";
import { createLab, isRoot } from "../../tests/e2e/lib/netlab.mjs";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const args = process.argv.slice(2);
const flag = (name, dflt) => {
    const i = args.indexOf(name);
    return i >= 0 ? Number(args[i + 1]) : dflt;
};
const rate = flag("--rate", 500);
const size = flag("--size", 1200);
const seconds = flag("--seconds", 6);

// name: [label, delay each way, jitter each way, loss %, step to this delay halfway]
const SETTINGS = [
    { label: "no holder", none: true },
    { label: "held, 0 ms", ms: 0 },
    { label: "RTT 80", ms: 40 },
    { label: "RTT 200", ms: 100 },
    { label: "RTT 80, 0-15 ms jitter", ms: 40, jitter: 15 },
    { label: "RTT 80, 5 % loss", ms: 40, loss: 5 },
    { label: "step 0 -> RTT 80", ms: 0, stepTo: 40 },
];

const ECHO = `const s = require("node:dgram").createSocket({ type: "udp4", recvBufferSize: 4 << 20 });
s.on("message", (m, r) => s.send(m, r.port, r.address));
s.bind(9099, process.argv[1], () => console.log("up"));`;

const CLOCK_TICKS = 100;
const cpuSeconds = (pid) => {
    try {
        const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
        return (Number(f[11]) + Number(f[12])) / CLOCK_TICKS;
    } catch {
        return NaN;
    }
};
const pct = (xs, p) => (xs.length ? xs[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))] : NaN);

async function probe(lab, s, { onHalf }) {
    const sock = dgram.createSocket({ type: "udp4", recvBufferSize: 4 << 20 });
    await new Promise((r) => sock.bind(0, lab.outerAddr, r));
    const sentAt = new Map();
    const rtts = [];
    const late = []; // round trips after the step
    let lastSeq = -1;
    let outOfOrder = 0;
    let stepAt = Infinity;
    sock.on("message", (m) => {
        const seq = m.readUInt32LE(0);
        const at = sentAt.get(seq);
        if (at === undefined) return;
        sentAt.delete(seq);
        const rtt = Number(process.hrtime.bigint() - at) / 1e6;
        (seq >= stepAt ? late : rtts).push(rtt);
        if (seq < lastSeq) outOfOrder++;
        lastSeq = Math.max(lastSeq, seq);
    });
    const total = Math.round(rate * seconds);
    const buf = Buffer.alloc(size);
    const t0 = process.hrtime.bigint();
    for (let seq = 0; seq < total; seq++) {
        if (seq === Math.floor(total / 2) && onHalf) {
            await onHalf();
            stepAt = seq;
        }
        const due = t0 + BigInt(Math.round((seq * 1e9) / rate));
        const wait = Number(due - process.hrtime.bigint()) / 1e6;
        if (wait > 1) await sleep(wait);
        buf.writeUInt32LE(seq, 0);
        sentAt.set(seq, process.hrtime.bigint());
        sock.send(buf, 9099, lab.innerAddr);
    }
    await sleep(1500);
    sock.close();
    const sort = (xs) => xs.sort((a, b) => a - b);
    return { rtts: sort(rtts), late: sort(late), lost: sentAt.size, total, outOfOrder };
}

async function main() {
    if (!isRoot()) {
        console.error("the link check needs root (namespace, veth, nftables, NFQUEUE)");
        process.exit(2);
    }
    const lab = createLab({ subnet: "10.206.0" });
    let echo = null;
    try {
        echo = spawn("ip", ["netns", "exec", lab.ns, process.execPath, "-e", ECHO, lab.innerAddr], { stdio: ["ignore", "pipe", "inherit"] });
        await new Promise((r, j) => {
            echo.stdout.once("data", r);
            echo.once("exit", () => j(new Error("the echo did not start")));
        });
        console.log(`lab link check: ${rate} UDP packets/s of ${size} bytes each way for ${seconds} s per row, load ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
        const rows = [];
        for (const s of SETTINGS) {
            if (!s.none) await lab.setDelay({ ms: s.ms, jitterMs: s.jitter ?? 0 });
            lab.setLoss(s.loss ?? 0);
            const pids = s.none ? [] : Object.values(await lab.delayStats()).map((h) => h.pid);
            const cpu0 = pids.map(cpuSeconds);
            const r = await probe(lab, s, { onHalf: s.stepTo !== undefined ? () => lab.setDelay({ ms: s.stepTo }) : null });
            const cpu = pids.map((p, i) => (100 * (cpuSeconds(p) - cpu0[i])) / (seconds + 1.5));
            rows.push([s.label, r, cpu]);
        }
        lab.setLoss(0);
        const stats = await lab.delayStats();
        const f = (x) => (Number.isFinite(x) ? x.toFixed(2) : "-");
        const head = ["setting", "min", "median", "p99", "max", "after step med", "lost", "out of order", "holder CPU (each way)"];
        const lines = rows.map(([label, r, cpu]) => [
            label, f(r.rtts[0]), f(pct(r.rtts, 50)), f(pct(r.rtts, 99)), f(r.rtts.at(-1)), r.late.length ? f(pct(r.late, 50)) : "",
            `${r.lost} of ${r.total}`, String(r.outOfOrder), cpu.length ? cpu.map((c) => c.toFixed(1) + " %").join(" / ") : "",
        ]);
        const widths = head.map((h, i) => Math.max(h.length, ...lines.map((l) => l[i].length)));
        for (const l of [head, ...lines]) console.log(l.map((c, i) => (i ? c.padStart(widths[i]) : c.padEnd(widths[i]))).join("  "));
        console.log(`
Round trips in ms (UDP echo, from sending to the echo's arrival). The step: halfway through the
row the delay goes from 0 to 40 ms each way; "after step med" is the median of the echoes sent
after it. Loss is the lab's own (nftables, both ways), applied after the hold. holder CPU: % of
one core for each kx-netdelay (toward the browser / toward the server).
holders: toward the browser ${JSON.stringify(stats.toBrowser)}
         toward the server  ${JSON.stringify(stats.toServer)}`);
    } finally {
        echo?.kill();
        const errors = lab.remove();
        const left = lab.leftovers();
        for (const e of errors) console.error(`clean-up: ${e}`);
        if (left.length) console.error(`clean-up: still present: ${left.join(", ")}`);
    }
}

try {
    await main();
} catch (e) {
    console.error(`link check: ${e.stack}`);
    process.exitCode = 1;
}
