// Start-up time and memory of the host, against a bare Qt WebEngine window in the same run.
//   time:   process start to the page's first contentful paint (the first screen shown),
//           read from the page's own performance timeline after start-up
//   memory: PSS summed over the whole process tree (/proc/PID/smaps_rollup), 2 s after that
// Where the time goes: every program writes start-up marks (KX_STARTUP_TRACE), printed as
// phases next to the bare window's; a third program, the bare window showing the host's own
// page files, tells the page's cost from the host's.
// Usage (under an X display; run.sh provides one): node bench.mjs [runs]
import { readFileSync } from "node:fs";
import { loadavg } from "node:os";
import path from "node:path";
import { startHost, descendants, makeHome, PRODUCT_HOST } from "../../tests/e2e/lib/host.mjs";
import { BUILD_DIR, UI_DIR } from "../../tests/e2e/lib/paths.mjs";

const RUNS = Number(process.argv[2] || 7);
const BARE = path.join(BUILD_DIR, "bench", "host-startup", "kx-bare-webengine");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Each program keeps one home across its runs, as a user's profile outlives restarts; the
// uncounted first start creates it.
const programs = {
    host: { bin: PRODUCT_HOST, pageUrl: "kestrix://app", env: {} },
    bare: { bin: BARE, pageUrl: "about:blank", env: {} },
    page: { bin: BARE, pageUrl: "file://", args: [path.join(UI_DIR, "index.html")], env: {} },
};

// utime + stime of a process tree, in ms.
function cpuMs(pid) {
    let ticks = 0;
    for (const p of [pid, ...descendants(pid)]) {
        try {
            const stat = readFileSync(`/proc/${p}/stat`, "utf8");
            const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
            ticks += Number(f[11]) + Number(f[12]);
        } catch {
            // gone meanwhile
        }
    }
    return ticks * 10; // USER_HZ 100
}

function pssMb(pid) {
    let kb = 0;
    for (const p of [pid, ...descendants(pid)]) {
        try {
            const m = readFileSync(`/proc/${p}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
            if (m) kb += Number(m[1]);
        } catch {
            // gone meanwhile
        }
    }
    return kb / 1024;
}

// Marks as ms after t0; a repeated name (one per page request) keeps its first time.
function marks(stderr, t0) {
    const out = {};
    for (const m of stderr.matchAll(/^kx-startup (\S+).*? ([\d.]+)$/gm)) out[m[1]] ??= Number(m[2]) - t0;
    return out;
}

async function measure(name) {
    const { bin, pageUrl, args, env } = programs[name];
    homes[name] ??= makeHome();
    const t0 = Date.now();
    const host = await startHost({ bin, pageUrl, args, home: homes[name], env: { ...env, KX_STARTUP_TRACE: "1" } });
    try {
        const shown = await host.waitFor(
            `(() => { const p = performance.getEntriesByName("first-contentful-paint")[0];
                      return p ? performance.timeOrigin + p.startTime : 0; })()`,
            "the first paint",
            30000,
        );
        const cpu = cpuMs(host.proc.pid);
        await sleep(2000);
        const choice = host.stderr().match(/^kx-startup rendering (\S+?):/m)?.[1];
        return { ms: shown - t0, cpu, mb: pssMb(host.proc.pid), choice, marks: { ...marks(host.stderr(), t0), "first-paint": shown - t0 } };
    } finally {
        await host.stop();
    }
}

const median = (xs) => {
    const s = [...xs].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
    if (!s.length) return NaN;
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const results = { host: [], bare: [], page: [] };
const homes = {};
// Warm the disk cache, not counted. The bare window then draws the way the host chose to on
// this display (Qt's own variable), so that both do the same drawing work.
const { choice } = await measure("host");
if (choice === "software") programs.bare.env = programs.page.env = { QT_QUICK_BACKEND: "software" };
await measure("page");
await measure("bare");
try {
    for (let i = 0; i < RUNS; i++) for (const name of Object.keys(results)) results[name].push(await measure(name));
} finally {
    for (const home of Object.values(homes)) home.remove();
}
const med = (name, key) => median(results[name].map((r) => r[key]));
const h = { ms: med("host", "ms"), mb: med("host", "mb"), cpu: med("host", "cpu") };
const b = { ms: med("bare", "ms"), mb: med("bare", "mb"), cpu: med("bare", "cpu") };
const p = { ms: med("page", "ms"), mb: med("page", "mb"), cpu: med("page", "cpu") };
console.log(`runs: ${RUNS} each (medians), drawing: ${choice}, load average ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
console.log(`first screen: host ${h.ms.toFixed(0)} ms, bare window ${b.ms.toFixed(0)} ms, ratio ${(h.ms / b.ms).toFixed(2)} (target: ratio <= 1.15, host within 1500 ms)`);
console.log(`              bare window showing the host's page files ${p.ms.toFixed(0)} ms (ratio to bare ${(p.ms / b.ms).toFixed(2)}): the page's own share`);
console.log(`CPU to first screen (process tree, less sensitive to other load): host ${h.cpu.toFixed(0)} ms, bare window ${b.cpu.toFixed(0)} ms, ratio ${(h.cpu / b.cpu).toFixed(2)}; bare with the page ${p.cpu.toFixed(0)} ms`);
console.log(`tree PSS:     host ${h.mb.toFixed(1)} MB, bare window ${b.mb.toFixed(1)} MB, ratio ${(h.mb / b.mb).toFixed(2)} (target: host under 300 MB)`);
console.log(`host runs:  ${results.host.map((r) => `${r.ms.toFixed(0)} ms/${r.mb.toFixed(0)} MB`).join(", ")}`);
console.log(`bare runs:  ${results.bare.map((r) => `${r.ms.toFixed(0)} ms/${r.mb.toFixed(0)} MB`).join(", ")}`);

// Phases: each mark's median time after process start, and the step from the mark before it.
const phases = [
    ["run", "process start to run(): loading the libraries"],
    ["context", "the context thread: identity, assets, icon"],
    ["qt-application", "QApplication"],
    ["rendering", "drawing choice: the OpenGL probe"],
    ["profile", "web engine start and the on-disk profile"],
    ["view", "page and view objects"],
    ["bridge", "channel, bridge object and script"],
    ["load-started", "the view's widget, window settings, load()"],
    ["shown", "show(): the window on screen"],
    ["request", "renderer process up: first page request"],
    ["page-loaded", "page files served, parsed, run"],
    ["first-paint", "first contentful paint"],
    ["setup", "setup step: the gamepads thread starts (SDL), after the first screen"],
];
console.log("\nwhere the time goes (median ms after process start; step from the mark before):");
console.log(`  ${"mark".padEnd(15)} ${"host".padStart(6)} ${"step".padStart(6)}   ${"bare".padStart(6)} ${"step".padStart(6)}   ${"page".padStart(6)} ${"step".padStart(6)}   phase`);
const last = { host: 0, bare: 0, page: 0 };
for (const [mark, what] of phases) {
    const cells = Object.keys(results).map((name) => {
        const t = median(results[name].map((r) => r.marks[mark]));
        if (!Number.isFinite(t)) return `${"-".padStart(6)} ${"".padStart(6)}`;
        const step = t - last[name];
        last[name] = t;
        return `${t.toFixed(0).padStart(6)} ${("+" + step.toFixed(0)).padStart(6)}`;
    });
    console.log(`  ${mark.padEnd(15)} ${cells.join("   ")}   ${what}`);
}
