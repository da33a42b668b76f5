// The network lab's long path: a UDP echo in the lab's namespace, probed from this one, with the
// delay held in user space (kx-netdelay through NFQUEUE). No packet leaves before its time or
// overtakes another, a change applies to the packets after it, and the lab's loss rules still
// apply to held packets. Needs root.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import { createLab, isRoot, removeLabOrFail } from "./lib/netlab.mjs";

const skip = !isRoot() && "needs root (network namespace, nftables, NFQUEUE, cgroup)";
const PORT = 9099;
const ECHO = `const s = require("node:dgram").createSocket("udp4");
s.on("message", (m, r) => s.send(m, r.port, r.address));
s.bind(${PORT}, process.argv[1], () => console.log("up"));`;

let lab, echo, sock;
const replies = new Map(); // seq -> { sent, rtt }
let order = []; // seqs in the order their echoes came back

before(async () => {
    if (skip) return;
    lab = createLab({ subnet: "10.205.0" });
    echo = spawn("ip", ["netns", "exec", lab.ns, process.execPath, "-e", ECHO, lab.innerAddr], { stdio: ["ignore", "pipe", "inherit"] });
    await new Promise((resolve, reject) => {
        echo.stdout.once("data", resolve);
        echo.once("exit", () => reject(new Error("the echo did not start")));
    });
    sock = dgram.createSocket("udp4");
    await new Promise((r) => sock.bind(0, lab.outerAddr, r));
    sock.on("message", (m) => {
        const seq = m.readUInt32LE(0);
        const r = replies.get(seq);
        if (r && r.rtt === null) {
            r.rtt = performance.now() - r.sent;
            order.push(seq);
        }
    });
});
after(() => {
    sock?.close();
    echo?.kill();
    removeLabOrFail(lab);
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let nextSeq = 0;

// Sends `count` echo requests `gapMs` apart (calling `midway` halfway); resolves with the round
// trips (null: no echo) of the ones sent before and after the middle, once the echoes are in.
async function probe(count, gapMs, midway = null) {
    const first = nextSeq;
    order = [];
    const halves = [[], []];
    for (let i = 0; i < count; i++) {
        if (i === count / 2 && midway) await midway();
        const seq = nextSeq++;
        const buf = Buffer.alloc(64);
        buf.writeUInt32LE(seq, 0);
        replies.set(seq, { sent: performance.now(), rtt: null });
        sock.send(buf, PORT, lab.innerAddr);
        halves[i < count / 2 ? 0 : 1].push(seq);
        await sleep(gapMs);
    }
    await sleep(1000);
    const rtts = (seqs) => seqs.map((s) => replies.get(s).rtt);
    return { before: rtts(halves[0]), after: rtts(halves[1]), order: [...order], first };
}

const inOrder = (seqs) => seqs.every((s, i) => i === 0 || s > seqs[i - 1]);
const arrived = (rtts) => rtts.filter((r) => r !== null);

test("each packet is held at least the set delay each way, with jitter, and none overtakes another", { skip }, async () => {
    await lab.setDelay({ toBrowser: { ms: 30, jitterMs: 10 }, toServer: { ms: 20, jitterMs: 10 } });
    const r = await probe(200, 3);
    const rtts = arrived([...r.before, ...r.after]);
    // A busy machine may drop a few at the sockets; the lab itself loses none.
    assert.ok(rtts.length >= 180, `echoes came back (${rtts.length} of 200)`);
    assert.ok(Math.min(...rtts) >= 50, `no round trip shorter than 30 + 20 ms (shortest ${Math.min(...rtts).toFixed(2)} ms)`);
    // Each way adds up to 10 ms at random: the round trips spread.
    assert.ok(Math.max(...rtts) - Math.min(...rtts) > 5, "the jitter spreads the round trips");
    assert.ok(inOrder(r.order), "the echoes came back in the order they were sent");
    const stats = await lab.delayStats();
    assert.ok(stats.toBrowser.passed >= rtts.length && stats.toServer.passed >= rtts.length, JSON.stringify(stats));
});

test("a change of delay applies to the packets sent after it, and a shorter one lets none overtake", { skip }, async () => {
    await lab.setDelay({ ms: 0 });
    const up = await probe(100, 5, () => lab.setDelay({ ms: 40 }));
    assert.ok(Math.min(...arrived(up.after)) >= 80, "after the step every round trip holds 2 × 40 ms");
    assert.ok(inOrder(up.order));
    // Back down to 0 with packets still held: the new ones wait behind them.
    const down = await probe(100, 2, () => lab.setDelay({ ms: 0 }));
    // Sent before the change, each was held 40 ms on its way out at least (its echo perhaps not).
    assert.ok(Math.min(...arrived(down.before)) >= 40);
    assert.ok(inOrder(down.order), "no packet overtook one still held");
    assert.ok(arrived(down.after).length > 0);
});

test("the lab's loss rules still apply to held packets", { skip }, async () => {
    await lab.setDelay({ ms: 20 });
    lab.setLoss(100);
    const lost = await probe(40, 5);
    lab.setLoss(0);
    assert.deepEqual(arrived([...lost.before, ...lost.after]), [], "nothing passes a cut link");
    const back = await probe(40, 5);
    assert.ok(arrived([...back.before, ...back.after]).length >= 36, "and the link carries again once it is restored");
});
