// CPU the host takes while it shows the driver view's 30 fps station video: the real server,
// a station taken and its driver view open in the product host, under the X display that
// run.sh provides. Printed for the drawing path the host chooses by itself and for the OpenGL
// path forced with KX_RENDERING=gpu. Target: the host process at most 25 % of one core on
// Xvfb (no GPU).
// Usage: node bench.mjs [seconds measured per path (default 10)]
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import { startHost, descendants, PRODUCT_HOST } from "../../tests/e2e/lib/host.mjs";
import { startServer } from "../../tests/e2e/lib/server.mjs";
import { signIn, takeStation, openDriverView } from "../../tests/e2e/lib/station.mjs";

const SECONDS = Number(process.argv[2] || 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICKS_PER_S = 100; // USER_HZ on Linux

// utime + stime of one process, in clock ticks (0 once it is gone).
function ticks(pid) {
    try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        return Number(f[11]) + Number(f[12]);
    } catch {
        return 0;
    }
}

// The X server of DISPLAY, from its lock file; it does part of the drawing work.
function xServerPid() {
    const n = (process.env.DISPLAY || "").match(/:(\d+)/)?.[1];
    try {
        return n ? Number(readFileSync(`/tmp/.X${n}-lock`, "utf8").trim()) : null;
    } catch {
        return null;
    }
}

const users = [
    { name: "cpu-auto", password: "cpu-pw-1", display: "Default" },
    { name: "cpu-gpu", password: "cpu-pw-2", display: "Forced GPU" },
];
const paths = [
    { label: "default (chosen by the host)", env: {}, user: users[0], slot: "Red1" },
    { label: "forced OpenGL (KX_RENDERING=gpu)", env: { KX_RENDERING: "gpu" }, user: users[1], slot: "Red2" },
];

const server = await startServer({ users });
const xpid = xServerPid();
const results = [];
try {
    for (const p of paths) {
        const host = await startHost({ bin: PRODUCT_HOST, env: { ...p.env, KX_STARTUP_TRACE: "1" } });
        try {
            await signIn(host, server.url, p.user.name, p.user.password);
            await takeStation(host, p.slot);
            await openDriverView(host);
            await sleep(3000); // the connection and the drawing settle
            const frames = () => host.evaluate("document.getElementById('v').getVideoPlaybackQuality().totalVideoFrames");
            const tree = [host.proc.pid, ...descendants(host.proc.pid)];
            const before = { host: ticks(host.proc.pid), tree: tree.map(ticks), x: xpid ? ticks(xpid) : 0, frames: await frames(), t: Date.now() };
            await sleep(SECONDS * 1000);
            const after = { host: ticks(host.proc.pid), tree: tree.map(ticks), x: xpid ? ticks(xpid) : 0, frames: await frames(), t: Date.now() };
            const s = (after.t - before.t) / 1000;
            const pct = (t) => (100 * t) / TICKS_PER_S / s;
            const treeTicks = after.tree.reduce((a, t, i) => a + Math.max(0, t - before.tree[i]), 0);
            results.push({
                label: p.label,
                choice: host.stderr().match(/^kx-startup rendering (.*) [\d.]+$/m)?.[1] ?? "?",
                host: pct(after.host - before.host),
                tree: pct(treeTicks),
                x: xpid ? pct(after.x - before.x) : NaN,
                fps: (after.frames - before.frames) / s,
            });
        } finally {
            await host.stop();
        }
    }
} finally {
    await server.stop();
}

console.log(`host CPU while showing the driver view (${SECONDS} s per path, load average ${loadavg()[0].toFixed(1)}); % of one core`);
for (const r of results) {
    console.log(`${r.label.padEnd(34)} host ${r.host.toFixed(1).padStart(6)} %   host + web engine helpers ${r.tree.toFixed(1).padStart(6)} %   X server ${r.x.toFixed(1).padStart(6)} %   video ${r.fps.toFixed(1)} fps   [${r.choice}]`);
}
const def = results[0];
console.log(`target: host process <= 25 % on the default path: ${def.host <= 25 ? "met" : "NOT met"} (${def.host.toFixed(1)} %)`);
