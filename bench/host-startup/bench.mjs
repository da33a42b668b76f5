// Start-up time and memory of the host, against a bare Qt WebEngine window in the same run.
//   time:   process start to the page's first contentful paint (the first screen shown),
//           read from the page's own performance timeline after start-up
//   memory: PSS summed over the whole process tree (/proc/PID/smaps_rollup), 2 s after that
// Usage (under an X display; run.sh provides one): node bench.mjs [runs]
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { startHost, PRODUCT_HOST } from "../../tests/e2e/lib/host.mjs";
import { BUILD_DIR } from "../../tests/e2e/lib/paths.mjs";

const RUNS = Number(process.argv[2] || 7);
const BARE = path.join(BUILD_DIR, "bench", "host-startup", "kx-bare-webengine");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function descendants(pid) {
    const parent = new Map();
    for (const entry of readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
            parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
        } catch {
            // gone meanwhile
        }
    }
    const tree = [pid];
    for (let i = 0; i < tree.length; i++) for (const [p, pp] of parent) if (pp === tree[i]) tree.push(p);
    return tree;
}

function pssMb(pid) {
    let kb = 0;
    for (const p of descendants(pid)) {
        try {
            const m = readFileSync(`/proc/${p}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
            if (m) kb += Number(m[1]);
        } catch {
            // gone meanwhile
        }
    }
    return kb / 1024;
}

async function measure(bin, pageUrl) {
    const t0 = Date.now();
    const host = await startHost({ bin, pageUrl });
    try {
        const shown = await host.waitFor(
            `(() => { const p = performance.getEntriesByName("first-contentful-paint")[0];
                      return p ? performance.timeOrigin + p.startTime : 0; })()`,
            "the first paint",
            30000,
        );
        await sleep(2000);
        return { ms: shown - t0, mb: pssMb(host.proc.pid) };
    } finally {
        await host.stop();
    }
}

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const results = { host: [], bare: [] };
await measure(PRODUCT_HOST, "kestrix://app"); // warm the disk cache, not counted
for (let i = 0; i < RUNS; i++) {
    results.host.push(await measure(PRODUCT_HOST, "kestrix://app"));
    results.bare.push(await measure(BARE, "about:blank"));
}
const h = { ms: median(results.host.map((r) => r.ms)), mb: median(results.host.map((r) => r.mb)) };
const b = { ms: median(results.bare.map((r) => r.ms)), mb: median(results.bare.map((r) => r.mb)) };
console.log(`runs: ${RUNS} each (medians)`);
console.log(`first screen: host ${h.ms.toFixed(0)} ms, bare window ${b.ms.toFixed(0)} ms, ratio ${(h.ms / b.ms).toFixed(2)} (target: host within 1500 ms)`);
console.log(`tree PSS:     host ${h.mb.toFixed(1)} MB, bare window ${b.mb.toFixed(1)} MB, ratio ${(h.mb / b.mb).toFixed(2)} (target: host under 300 MB)`);
console.log(`host runs:  ${results.host.map((r) => `${r.ms.toFixed(0)} ms/${r.mb.toFixed(0)} MB`).join(", ")}`);
console.log(`bare runs:  ${results.bare.map((r) => `${r.ms.toFixed(0)} ms/${r.mb.toFixed(0)} MB`).join(", ")}`);
