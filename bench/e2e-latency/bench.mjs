// End-to-end input latency inside the real host, on one machine: from the moment a virtual
// pad's stick changes (the test host stamps CLOCK_MONOTONIC when the change order arrives; the
// poller sees it at its next cycle, as it would a real device's change) to the moment the match
// server receives the packet carrying it (the server's --input-trace stamps the same clock).
// Also the input echo round trip as the driver view's statistics line shows it.
// Targets on loopback: median <= 6 ms, 99th percentile <= 12 ms, echo median <= 2 ms.
//
// Without a GPU (Xvfb here), OpenGL drawing goes through Mesa's llvmpipe, which takes over a
// core while the video plays and delays everything else; the host then draws in software by
// itself, for a few per cent of a core. Run both ways to compare:
//   KX_BUILD_DIR=build bench/e2e-latency/run.sh [changes]
//   KX_RENDERING=gpu KX_BUILD_DIR=build bench/e2e-latency/run.sh [changes]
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
console.log(`drawing: ${process.env.KX_RENDERING || "chosen by the host"}`);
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
    // the packet a value of its own (predicted by encoded()). Changes come at random moments,
    // 15 to 35 ms apart, so they fall at every phase of the poller's cycle.
    let n = 0;
    async function measure() {
        const stamps = [];
        const shown = [];
        const traceFrom = readFileSync(traceFile, "utf8").length;
        let nextStats = Date.now() + 1000;
        for (let i = 0; i < changes; i++, n++) {
            const value = (n % 2 ? -1 : 1) * (8000 + 20 * (n % 1000));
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
        const trace = parseTrace(readFileSync(traceFile, "utf8").slice(traceFrom)).filter((p) => p.pad === 1);

        const total = [], wait = [], rest = [], wire = [];
        // The packet's time_ms is the page's clock when it built the packet. Its offset to the
        // monotonic clock is unknown, so page -> server is shown above the fastest seen (whole ms).
        const fastest = Math.min(...trace.map((p) => p.ns / 1e6 - p.timeMs));
        let missing = 0;
        for (const st of stamps) {
            const hit = trace.find((p) => p.ns >= st.at && Math.abs(p.lx - st.lx) <= 3);
            if (!hit) {
                missing++;
                continue;
            }
            total.push(hit.ns - st.at);
            wait.push(st.applied - st.at);
            rest.push(hit.ns - st.applied);
            wire.push((hit.ns / 1e6 - hit.timeMs - fastest) * 1e6);
        }
        return { total, wait, rest, wire, missing, shown, echoSamples, load: loadavg().map((x) => x.toFixed(2)).join(" ") };
    }

    function report(title, r) {
        console.log(`${title}: ${r.total.length} changes` + (r.missing ? `, ${r.missing} never seen at the server` : ""));
        console.log("                                  median      p90      p99      max  (ms)");
        const row = (name, xs) => console.log(`  ${name.padEnd(30)}${fmt(ms(pct(xs, 50)))}  ${fmt(ms(pct(xs, 90)))}  ${fmt(ms(pct(xs, 99)))}  ${fmt(ms(sorted(xs).at(-1)))}`);
        row("change -> server receipt", r.total);
        row("  wait for the poll cycle", r.wait);
        row("  cycle, bridge, page, wire", r.rest);
        row("    page -> server (over best)", r.wire);
        console.log(`  targets: median <= 6 ms (${ms(pct(r.total, 50)) <= 6 ? "met" : "missed"}), p99 <= 12 ms (${ms(pct(r.total, 99)) <= 12 ? "met" : "missed"})`);
        console.log(`  echo round trip shown in the statistics line: median ${pct(r.shown, 50)} ms over ${r.shown.length} readings ` +
            `(range ${sorted(r.shown)[0]}-${sorted(r.shown).at(-1)} ms); page samples (whole ms): median ${pct(r.echoSamples, 50)}, ` +
            `p99 ${pct(r.echoSamples, 99)} over the last ${r.echoSamples.length}; target median <= 2 ms (${pct(r.shown, 50) <= 2 ? "met" : "missed"})`);
        console.log(`  load average after this phase: ${r.load} (2 cores, shared)`);
    }

    // As the driver sees it: the station's video playing in the window.
    const shown = await measure();
    // The same with the video element hidden, to show what painting the video costs the chain
    // (with software rendering under Xvfb the window's painting shares a thread with the bridge).
    await host.evaluate("document.getElementById('v').style.display = 'none', true");
    await sleep(2000);
    const hidden = await measure();
    report("end-to-end input latency inside the host (virtual pad change -> server receipt), video shown", shown);
    report("the same with the video element hidden", hidden);
    const ratio = ms(pct(shown.total, 50)) / ms(pct(hidden.total, 50));
    console.log(`median with the video shown / hidden: ${ratio.toFixed(2)}`);
} finally {
    await host.stop();
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
}
