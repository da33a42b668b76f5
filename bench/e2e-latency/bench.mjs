// End-to-end input latency inside the real host, on one machine: from the moment a virtual
// pad's stick changes (the test host stamps CLOCK_MONOTONIC when the change order arrives; the
// poller sees it at its next cycle, as it would a real device's change) to the moment the match
// server receives the packet carrying it (the server's --input-trace stamps the same clock).
// Also the input echo round trip as the driver view's statistics line shows it.
// Targets on loopback: median <= 6 ms, 99th percentile <= 12 ms, echo median <= 2 ms.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { startHost, TEST_HOST } from "../../tests/e2e/lib/host.mjs";
import { startServer } from "../../tests/e2e/lib/server.mjs";
import { signIn, takeStation, openDriverView, parseTrace } from "../../tests/e2e/lib/station.mjs";

const changes = Number(process.argv[2] || 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const pct = (xs, p) => {
    const s = sorted(xs);
    return s.length ? s[Math.min(s.length - 1, Math.floor((s.length * p) / 100))] : NaN;
};
const ms = (ns) => ns / 1e6;
const fmt = (x) => x.toFixed(2).padStart(7);

// The packet's lx for a raw SDL left-stick X with the right stick and Y centred: the poller's
// normalisation (middle kept at 0) and radial dead zone, then the page's scaling. Float rounding
// may differ by one; neighbouring changes differ by about 22.
function encoded(raw) {
    const n = (2 * (raw + 32768 + 1)) / 65536 - 1;
    const v = Math.sign(n) * Math.max(0, (Math.abs(n) - 0.1) / 0.9);
    return Math.floor(v * 32767 + 0.5);
}

const dir = mkdtempSync(path.join(tmpdir(), "kx-bench-e2e-"));
const traceFile = path.join(dir, "trace.txt");
const server = await startServer({ users: [{ name: "bench", password: "bench-pw", display: "Bench" }], extraArgs: ["--input-trace", traceFile] });
const host = await startHost({ bin: TEST_HOST });
try {
    const expect = async (line, re) => {
        const a = await host.command(line);
        if (!re.test(a)) throw new Error(`${line} -> ${a}`);
        return a;
    };
    await signIn(host, server.url, "bench", "bench-pw");
    await takeStation(host, "Red1");
    await openDriverView(host);
    await expect("pads start", /^started$/);
    await expect("pad attach Bench Pad", /^attached 0$/);
    await expect("pad button 0 start 1", /^button/);
    await host.waitFor("document.getElementById('p1').className === 'pad on'", "the pad bound");
    await expect("pad button 0 start 0", /^button/);
    await sleep(2000); // warm-up: the connection settles

    // Left stick X alternates sides and grows a little with every change, so each change gives
    // the packet a value of its own (predicted below). Changes come at random moments, 15 to
    // 35 ms apart, so they fall at every phase of the poller's cycle.
    const stamps = [];
    const shown = [];
    let nextStats = Date.now() + 1000;
    for (let i = 0; i < changes; i++) {
        const value = (i % 2 ? -1 : 1) * (8000 + 20 * (i % 1000));
        const answer = await expect(`pad axis 0 leftx ${value}`, /^axis .* at \d+ applied \d+$/);
        const [, at, applied] = answer.match(/at (\d+) applied (\d+)$/);
        stamps.push({ at: Number(at), applied: Number(applied), lx: encoded(value) });
        if (Date.now() >= nextStats) {
            nextStats += 1000;
            const line = await host.evaluate("document.getElementById('stats').textContent");
            const m = line.match(/input rtt (\d+) ms/);
            if (m) shown.push(Number(m[1]));
        }
        await sleep(15 + Math.random() * 20);
    }
    await sleep(500);
    const echoSamples = await host.evaluate("rtts.slice()");

    const trace = parseTrace(readFileSync(traceFile, "utf8")).filter((p) => p.pad === 1);
    const total = [], wait = [], rest = [];
    let missing = 0;
    for (const s of stamps) {
        const hit = trace.find((p) => p.ns >= s.at && Math.abs(p.lx - s.lx) <= 3);
        if (!hit) {
            missing++;
            continue;
        }
        total.push(hit.ns - s.at);
        wait.push(s.applied - s.at);
        rest.push(hit.ns - s.applied);
    }

    const load = loadavg().map((x) => x.toFixed(2)).join(" ");
    console.log(`end-to-end input latency inside the host (virtual pad change -> server receipt), ${total.length} changes` +
        (missing ? `, ${missing} never seen at the server` : ""));
    console.log("                                  median      p90      p99      max  (ms)");
    const row = (name, xs) => console.log(`  ${name.padEnd(30)}${fmt(ms(pct(xs, 50)))}  ${fmt(ms(pct(xs, 90)))}  ${fmt(ms(pct(xs, 99)))}  ${fmt(ms(sorted(xs).at(-1)))}`);
    row("change -> server receipt", total);
    row("  wait for the poll cycle", wait);
    row("  cycle, bridge, page, wire", rest);
    console.log(`  targets: median <= 6 ms (${ms(pct(total, 50)) <= 6 ? "met" : "missed"}), p99 <= 12 ms (${ms(pct(total, 99)) <= 12 ? "met" : "missed"})`);
    console.log(`echo round trip shown in the statistics line: median ${pct(shown, 50)} ms over ${shown.length} readings ` +
        `(range ${sorted(shown)[0]}-${sorted(shown).at(-1)} ms); page samples (whole ms): median ${pct(echoSamples, 50)}, p99 ${pct(echoSamples, 99)} ` +
        `over the last ${echoSamples.length}; target median <= 2 ms (${pct(shown, 50) <= 2 ? "met" : "missed"})`);
    console.log(`load average during the run: ${load} (2 cores, shared)`);
} finally {
    await host.stop();
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
}
