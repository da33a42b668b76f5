// Soak: connection churn against one server, as at an event where drivers and watchers come and
// go all day. Each cycle opens driver connections and watcher connections from headless
// Chromium, waits until every one shows video, closes them all and waits until the server has
// let them go, so every view pipeline starts and stops once per cycle. Prints the server's RSS,
// open descriptors and threads (from /proc) every N cycles, the growth of RSS per cycle over
// the second half of the run, and the idle figures after the run against those before it.
// Targets: idle RSS after 400 cycles <= 120 MB, growth over cycles 200-400 <= 0.05 MB per
// cycle, descriptors and threads back to their idle count.
//
//   KX_BUILD_DIR=build node bench/soak/soak.mjs [--cycles 400] [--every 20] [--drivers 1]
//       [--watchers 1] [--idle 10]
import { readFileSync, readdirSync } from "node:fs";
import { parseArgs } from "node:util";
import { api, setup, sleep, waitFor } from "../../tests/e2e/fixtures/media-station.mjs";

const { values: opt } = parseArgs({
    options: {
        cycles: { type: "string", default: "400" },
        every: { type: "string", default: "20" },
        drivers: { type: "string", default: "1" }, // stations Red1, Red2, ... each with its driver
        watchers: { type: "string", default: "1" }, // of the views after the drivers' ones
        idle: { type: "string", default: "10" }, // seconds idle before the final reading
    },
});
const cycles = Number(opt.cycles);
const every = Number(opt.every);
const drivers = Number(opt.drivers);
const watchers = Number(opt.watchers);
if (!(cycles >= 2 && every >= 1 && drivers >= 0 && drivers <= 4 && watchers >= 0 && watchers <= 4 && drivers + watchers > 0))
    throw new Error("usage: soak.mjs [--cycles N>=2] [--every N] [--drivers 0-4] [--watchers 0-4] [--idle S]");
const SLOTS = ["Red1", "Red2", "Blue1", "Blue2"];

function proc(pid) {
    const status = readFileSync(`/proc/${pid}/status`, "utf8");
    const field = (k) => Number(status.match(new RegExp(`^${k}:\\s+(\\d+)`, "m"))[1]);
    return { rss: field("VmRSS") / 1024, threads: field("Threads"), fds: readdirSync(`/proc/${pid}/fd`).length };
}
// Least-squares slope of y over x.
function slope(points) {
    const n = points.length;
    const mx = points.reduce((a, p) => a + p.x, 0) / n;
    const my = points.reduce((a, p) => a + p.y, 0) / n;
    const sxy = points.reduce((a, p) => a + (p.x - mx) * (p.y - my), 0);
    const sxx = points.reduce((a, p) => a + (p.x - mx) ** 2, 0);
    return sxy / sxx;
}
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

const env = await setup({ users: drivers + watchers });
try {
    const { server, page, tokens } = env;
    const pid = server.proc.pid;
    const plan = [];
    for (let i = 0; i < drivers; i++) {
        await api(server.url, tokens[i], "POST", "/api/slot", { slot: SLOTS[i] });
        plan.push({ token: tokens[i], watch: null, view: SLOTS[i] });
    }
    for (let k = 0; k < watchers; k++) {
        const view = SLOTS[(drivers + k) % 4];
        plan.push({ token: tokens[drivers + k], watch: view, view });
    }
    let refused = 0; // offers answered with an error and tried again
    const logged = (what) => (server.stderr().match(new RegExp(`^media: \\w+ (driver|watcher) ${what}`, "gm")) || []).length;

    // One cycle: every connection of the plan up with video, then all closed and let go.
    async function cycle() {
        const [up0, left0] = [logged("connected"), logged("left")];
        const ids = [];
        for (const p of plan) {
            // On a loaded machine an answer can miss its time limit (503); the station's page
            // tries again, and so does this.
            for (let attempt = 1; ; attempt++) {
                try {
                    ids.push(await page.evaluate(([u, t, w]) => window.kx.openConn(u, t, w), [server.url, p.token, p.watch]));
                    break;
                } catch (e) {
                    if (attempt === 5) throw e;
                    refused++;
                    await sleep(500);
                }
            }
        }
        for (const id of ids)
            await waitFor(async () => (await page.evaluate((i) => window.kx.videoStats(i), id)).framesDecoded >= 3, "video", 20000);
        for (let k = 0; k < drivers; k++) await page.evaluate((i) => window.kx.sendPacket(i, 1, { lx: 0.1 }), ids[k]);
        // Only a connection the server counts as up (its channels came) is logged when it goes.
        await waitFor(() => logged("connected") >= up0 + ids.length, "the server to see every connection up", 20000);
        for (const id of ids) await page.evaluate((i) => window.kx.release(i), id);
        await waitFor(() => logged("left") >= left0 + ids.length, "the server to let the connections go", 30000);
    }

    await sleep(1000);
    const idle0 = proc(pid);
    await cycle(); // warm-up: threads and pools the server starts on first use
    await sleep(2000);
    const warm = proc(pid);
    const views = plan.map((p) => `${p.view} ${p.watch ? "watcher" : "driver"}`).join(", ");
    console.log(`soak: ${cycles} cycles of ${plan.length} connections (${views}) opened until video shows, then closed`);
    console.log(`load average at start: ${load()}`);
    console.log("cycle      RSS MB   descriptors  threads   s/cycle");
    const row = (label, r, s = "") =>
        console.log(`${label.padEnd(9)} ${r.rss.toFixed(1).padStart(7)} ${String(r.fds).padStart(13)} ${String(r.threads).padStart(8)} ${s.padStart(9)}`);
    row("idle", idle0);
    row("warm-up", warm);
    const samples = [];
    let t0 = Date.now();
    for (let c = 1; c <= cycles; c++) {
        await cycle();
        const r = proc(pid);
        samples.push({ x: c, y: r.rss });
        if (c % every === 0 || c === cycles) {
            row(String(c), r, ((Date.now() - t0) / 1000 / (c % every || every)).toFixed(2));
            t0 = Date.now();
        }
    }
    await sleep(Number(opt.idle) * 1000);
    const end = proc(pid);
    row(`idle +${opt.idle}s`, end);
    const half = Math.floor(cycles / 2);
    const growth = slope(samples.filter((s) => s.x >= half));
    console.log(`RSS growth over cycles ${half}-${cycles}: ${(growth * 1024).toFixed(1)} kB per cycle (${growth.toFixed(4)} MB; target <= 0.05 MB)`);
    console.log(`idle RSS after ${cycles} cycles: ${end.rss.toFixed(1)} MB (target <= 120 MB)`);
    console.log(`descriptors ${end.fds} (after warm-up ${warm.fds}), threads ${end.threads} (after warm-up ${warm.threads})`);
    console.log(`offers refused and tried again: ${refused}`);
    console.log(`load average at end: ${load()}`);
} catch (e) {
    console.error(env.server.stderr().split("\n").filter((l) => l.includes("media")).slice(-20).join("\n"));
    throw e;
} finally {
    await env.close();
}
