// What a hostile media client costs the server: a connection that opens many data channels, and
// offers that carry many media sections. Prints the server's threads and RSS (from /proc) before,
// at the peak and after, whether the connection survived, and for the offers the time to the
// answer and its status.
//
//   KX_BUILD_DIR=build node bench/hostile-media/run.mjs [channels] [sections,...]
// (-1 sections: as many as fit in the 64 KiB body)
import dgram from "node:dgram";
import { readFileSync } from "node:fs";
import { networkInterfaces } from "node:os";
import { api, makeOffer, setup, sleep } from "../../tests/e2e/fixtures/media-station.mjs";

const CHANNELS = Number(process.argv[2] || 500);
const SECTIONS = (process.argv[3] || "0,10,100,-1").split(",").map(Number);

function status(pid) {
    const s = readFileSync(`/proc/${pid}/status`, "utf8");
    const field = (k) => Number(s.match(new RegExp(`^${k}:\\s+(\\d+)`, "m"))[1]);
    return { threads: field("Threads"), rssMb: field("VmRSS") / 1024 };
}
const fmt = (s) => `${s.threads} threads, ${s.rssMb.toFixed(1)} MB RSS`;

// Samples the server every 50 ms while `work` runs; returns the peak.
async function peakDuring(pid, work) {
    let peak = status(pid);
    let running = true;
    const sampler = (async () => {
        while (running) {
            const s = status(pid);
            if (s.threads > peak.threads) peak = { ...peak, threads: s.threads };
            if (s.rssMb > peak.rssMb) peak = { ...peak, rssMb: s.rssMb };
            await sleep(50);
        }
    })();
    try {
        return { result: await work(), peak };
    } finally {
        running = false;
        await sampler;
    }
}

// The page's offer with `extra` more video sections, each as small as webrtcbin takes it (an m-line,
// the ICE credentials, the fingerprint, its setup role, a mid, receive-only VP8), all in the bundle.
function withSections(sdp, extra) {
    const lines = sdp.split("\r\n").filter(Boolean);
    const first = lines.findIndex((l) => l.startsWith("m="));
    const pick = (p) => lines.find((l) => l.startsWith(p));
    const creds = [pick("a=ice-ufrag:"), pick("a=ice-pwd:"), pick("a=fingerprint:")];
    const mids = Array.from({ length: extra }, (_, i) => String(100 + i));
    const session = lines.slice(0, first).map((l) => (l.startsWith("a=group:BUNDLE") ? [l, ...mids].join(" ") : l));
    const sections = mids.map((m) => ["m=video 9 UDP/TLS/RTP/SAVPF 96", ...creds, "a=setup:actpass", `a=mid:${m}`, "a=recvonly", "a=rtcp-mux", "a=rtpmap:96 VP8/90000"].join("\r\n"));
    return [...session, ...lines.slice(first), ...sections].join("\r\n") + "\r\n";
}

// The most extra sections that fit in the 64 KiB body.
function mostThatFit(sdp) {
    let n = 0;
    while (JSON.stringify({ type: "offer", sdp: withSections(sdp, n + 50) }).length < 65536) n += 50;
    while (JSON.stringify({ type: "offer", sdp: withSections(sdp, n + 1) }).length < 65536) n += 1;
    return n;
}

// A UDP relay between the browser and the server on this machine's own address. Once `block`
// is set it drops what the server sends in DTLS records (the data channels' transport) and
// passes the rest (ICE checks, RTP, RTCP): the browser keeps sending and stays heard, but
// never acknowledges what the server sends on its channels, as a peer that stops reading.
async function startRelay() {
    const ip = Object.values(networkInterfaces())
        .flat()
        .find((a) => a.family === "IPv4" && !a.internal).address;
    const toBrowser = dgram.createSocket("udp4");
    const toServer = dgram.createSocket("udp4");
    await Promise.all([toBrowser, toServer].map((s) => new Promise((r) => s.bind(0, ip, r))));
    const relay = { ip, port: toBrowser.address().port, server: null, browser: null, block: false, dropped: 0 };
    toBrowser.on("message", (msg, from) => {
        relay.browser = from;
        if (relay.server) toServer.send(msg, relay.server.port, relay.server.address);
    });
    toServer.on("message", (msg) => {
        if (!relay.browser) return;
        if (relay.block && msg[0] >= 20 && msg[0] <= 63) {
            relay.dropped++;
            return;
        }
        toBrowser.send(msg, relay.browser.port, relay.browser.address);
    });
    relay.close = () => [toBrowser, toServer].forEach((s) => s.close());
    return relay;
}

const env = await setup({ users: 2 });
const { server, page, tokens } = env;
const pid = server.proc.pid;
try {
    console.log(`load: ${readFileSync("/proc/loadavg", "utf8").trim()}`);
    await sleep(1000);
    const idle = status(pid);
    console.log(`idle server: ${fmt(idle)}`);

    // 1. A watcher that opens many data channels on its connection.
    let id;
    for (let attempt = 1; id === undefined; attempt++) {
        try {
            id = await page.evaluate(([u, t]) => window.kx.openConn(u, t, "Red1"), [server.url, tokens[1]]);
        } catch (e) {
            if (attempt === 5) throw e; // a loaded machine may miss the gathering time limit
        }
    }
    for (const end = Date.now() + 15000; Date.now() < end; await sleep(100))
        if ((await page.evaluate((i) => window.kx.info(i), id)).log.length) break;
    await sleep(1000);
    const up = status(pid);
    console.log(`one watching connection: ${fmt(up)}`);
    const burst = await peakDuring(pid, async () => {
        const started = Date.now();
        await page.evaluate(([i, n]) => window.kx.openChannels(i, "extra", n), [id, CHANNELS]);
        // Until the server has answered every channel, or has given up on the connection.
        for (const end = Date.now() + 20000; Date.now() < end; await sleep(200)) {
            const st = await page.evaluate((i) => window.kx.channelStates(i), id);
            if (st.every((s) => s === "closed") || st.filter((s) => s === "open").length === CHANNELS) break;
        }
        await sleep(3000);
        return Date.now() - started;
    });
    const states = await page.evaluate((i) => window.kx.channelStates(i), id);
    const count = (s) => states.filter((x) => x === s).length;
    console.log(
        `${CHANNELS} extra channels: peak ${fmt(burst.peak)}; after ${(burst.result / 1000).toFixed(1)} s ${fmt(status(pid))}; ` +
            `channels open ${count("open")}, closed ${count("closed")}, other ${states.length - count("open") - count("closed")}`,
    );
    await page.evaluate((i) => window.kx.close(i), id);
    for (const end = Date.now() + 30000; Date.now() < end && status(pid).threads > idle.threads + 2; ) await sleep(500);
    console.log(`connection closed by the browser: ${fmt(status(pid))}`);

    // 2. A driver that floods input while it acknowledges nothing the server sends back.
    const relay = await startRelay();
    try {
        await page.evaluate(
            ([ip, port]) => {
                window.kx.answerFilter = (sdp) => {
                    window.kx.serverSdp = sdp;
                    const lines = sdp.split("\r\n").filter((l) => !l.startsWith("a=candidate:") && l !== "a=end-of-candidates");
                    const at = lines.findIndex((l) => l.startsWith("a=mid:"));
                    lines.splice(at + 1, 0, `a=candidate:1 1 udp 2130706431 ${ip} ${port} typ host`);
                    return lines.filter(Boolean).join("\r\n") + "\r\n";
                };
            },
            [relay.ip, relay.port],
        );
        await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red2" });
        let d;
        for (let attempt = 1; d === undefined; attempt++) {
            try {
                const opening = page.evaluate(([u, t]) => window.kx.openConn(u, t, null), [server.url, tokens[0]]);
                // The relay forwards to the server's own candidate on this address.
                for (let k = 0; k < 200 && !relay.server; k++) {
                    const sdp = await page.evaluate(() => window.kx.serverSdp);
                    const c = sdp?.split("\r\n").find((l) => l.startsWith("a=candidate:") && / udp /i.test(l) && l.includes(` ${relay.ip} `));
                    if (c) relay.server = { address: relay.ip, port: Number(c.split(" ")[5]) };
                    else await sleep(50);
                }
                d = await opening;
            } catch (e) {
                if (attempt === 5) throw e;
            }
        }
        await page.evaluate(() => delete window.kx.answerFilter);
        for (const end = Date.now() + 15000; Date.now() < end; await sleep(100))
            if ((await page.evaluate((i) => window.kx.info(i), d)).log.length) break;
        await page.evaluate((i) => window.kx.flood(i, 20, 2000), d);
        const flowing = await page.evaluate((i) => window.kx.info(i), d);
        console.log(`driver through the relay: ${flowing.echoes} echoes of 2 s of input at 2,000 packets/s; ${fmt(status(pid))}`);
        relay.block = true;
        const before = status(pid);
        const started = Date.now();
        const flood = page.evaluate((i) => window.kx.flood(i, 20, 30000), d);
        let peakRss = before.rssMb;
        let ended = null;
        while (Date.now() - started < 30000) {
            await sleep(1000);
            const s = status(pid);
            peakRss = Math.max(peakRss, s.rssMb);
            if (!ended && /Red2 driver left/.test(server.stderr())) ended = (Date.now() - started) / 1000;
            if ((Date.now() - started) % 5000 < 1000) console.log(`  ${((Date.now() - started) / 1000).toFixed(0)} s blocked: ${fmt(s)}`);
        }
        await flood;
        const line = server.stderr().split("\n").find((l) => /Red2 driver left/.test(l));
        console.log(
            `blocked for 30 s, input at 2,000 packets/s: RSS ${before.rssMb.toFixed(1)} -> peak ${peakRss.toFixed(1)} MB; ` +
                `${relay.dropped} DTLS packets dropped; ${ended ? `connection ended after ${ended} s: ${line.trim()}` : "connection still open"}`,
        );
        await page.evaluate((i) => window.kx.close(i), d);
    } finally {
        relay.close();
    }

    // 3. A real connection whose offer carries as many full video sections as fit.
    {
        const before = status(pid);
        const videos = 12; // about as many of Chromium's full sections as fit in the 64 KiB body
        const r = await peakDuring(pid, async () => {
            const t0 = performance.now();
            const i = await page
                .evaluate(([u, t, n]) => window.kx.openConn(u, t, "Blue2", n), [server.url, tokens[1], videos])
                .catch((e) => e.message);
            const ms = performance.now() - t0;
            if (typeof i !== "number") return { error: i, ms };
            let frames = 0;
            for (const end = Date.now() + 15000; Date.now() < end && frames < 30; await sleep(200))
                frames = (await page.evaluate((k) => window.kx.videoStats(k), i)).framesDecoded;
            const echoed = await page.evaluate((k) => window.kx.info(k).log.length, i);
            const during = status(pid);
            await page.evaluate((k) => window.kx.close(k), i);
            return { ms, frames, echoed, during };
        });
        console.log(
            r.result.error
                ? `watcher with ${videos + 1} sections (${videos} video): refused in ${r.result.ms.toFixed(0)} ms: ${r.result.error}`
                : `watcher with ${videos + 1} sections (${videos} video): answered in ${r.result.ms.toFixed(0)} ms, ${r.result.frames} frames decoded, ` +
                      `events ${r.result.echoed ? "arrived" : "missing"}; before ${fmt(before)}, connected ${fmt(r.result.during)}, peak ${fmt(r.peak)}`,
        );
        for (const end = Date.now() + 20000; Date.now() < end && status(pid).threads > before.threads + 2; ) await sleep(500);
    }

    // 4. Offers with many media sections.
    const offer = await makeOffer(page);
    await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Blue1" });
    for (const n of SECTIONS.map((n) => (n < 0 ? mostThatFit(offer) : n))) {
        const sdp = withSections(offer, n);
        const body = JSON.stringify({ type: "offer", sdp });
        const before = status(pid);
        const r = await peakDuring(pid, async () => {
            const t0 = performance.now();
            const res = await api(server.url, tokens[0], "POST", "/api/offer", { type: "offer", sdp });
            return { ...res, ms: performance.now() - t0 };
        });
        await sleep(2000);
        const sections = (r.result.body?.sdp || "").split("\r\nm=").length - 1;
        console.log(
            `offer with ${n + 2} sections (${(body.length / 1024).toFixed(1)} KiB): ${r.result.status} in ${r.result.ms.toFixed(0)} ms` +
                `${r.result.status === 200 ? `, answer with ${sections} sections` : `: ${r.result.body?.error}`}; ` +
                `before ${fmt(before)}, peak ${fmt(r.peak)}, 2 s later ${fmt(status(pid))}`,
        );
    }
} finally {
    await env.close();
}
