// The driver view over a remote link, for the net tests of unusual networks: sign in on the page
// the server itself serves, take a station, bind a stand-in pad that keeps moving, open the view,
// and read what the browser's connection shows.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const FAKE_PADS = readFileSync(fileURLToPath(new URL("../fixtures/fake-gamepads.js", import.meta.url)), "utf8");

async function until(fn, what, ms = 30000) {
    const end = Date.now() + ms;
    for (;;) {
        const v = await fn().catch(() => undefined);
        if (v) return v;
        if (Date.now() > end) throw new Error("timed out waiting for " + what);
        await new Promise((r) => setTimeout(r, 100));
    }
}

// A page of `context` signed in to the server at `url` as `user`, holding `slot`, a pad bound
// and its sticks wandering; the view not open yet.
export async function signedInDriver(context, url, { user, password, slot = "Red1" }) {
    const page = await context.newPage();
    await page.addInitScript(FAKE_PADS);
    await page.goto(url + "/");
    // A fresh sign-in, also where an earlier page of the context left its token behind.
    await page.evaluate(() => localStorage.clear());
    await page.reload();
    await signInAndBind(page, url, { user, password, slot });
    return page;
}

// On a page that shows the server form (with the stand-in pads of fake-gamepads.js): sign in
// as `user`, take `slot`, bind pad `padName` by START, and keep its left stick wandering (and
// the right one turning by `turn`, 0 to 1) so the robot drives about.
export async function signInAndBind(page, url, { user, password, slot = "Red1", padName = "Pad", turn = 0 }) {
    await page.fill("#server", url);
    await page.click("#serverform button");
    await page.waitForSelector("#s-login:not([hidden])");
    await page.fill("#u", user);
    await page.fill("#p", password);
    await page.click("#loginform button");
    await page.waitForFunction(() => document.querySelectorAll("#slots .slot").length === 4);
    await page.evaluate((s) => {
        const card = [...document.querySelectorAll("#slots .slot")].find((c) => c.querySelector("b").textContent === s);
        card.querySelector("button").click();
    }, slot);
    await page.waitForFunction(() => !document.getElementById("toplay").disabled);
    await page.evaluate((name) => (window.__pads = [window.__pad(0, name, { pressed: [9] })]), padName);
    await page.waitForFunction(() => bound[0] === 0);
    await page.evaluate(
        ([name, turn]) => {
            const t0 = performance.now();
            setInterval(() => {
                const t = (performance.now() - t0) / 1000;
                window.__pads = [window.__pad(0, name, { axes: [0.7 * Math.sin(t / 1.3), 0.8 * Math.cos(t / 2.1), turn * Math.sin(t / 3), 0] })];
            }, 50);
        },
        [padName, turn],
    );
}

// Opens the driver view; resolves with the seconds from the click to the first decoded frame.
export async function openView(page, ms = 30000) {
    const t0 = Date.now();
    await page.click("#toplay");
    await until(() => page.evaluate(() => document.getElementById("v").videoWidth > 0), "the first frame", ms);
    return (Date.now() - t0) / 1000;
}

// What the browser's connection shows: frames decoded, echoes received, and the selected
// candidate pair (the transport and where the server was reached).
export function viewStats(page) {
    return page.evaluate(async () => {
        if (!pc) return null;
        const report = await pc.getStats();
        let video = null;
        let pair = null;
        report.forEach((s) => {
            if (s.type === "inbound-rtp" && s.kind === "video") video = s;
            if (s.type === "transport" && s.selectedCandidatePairId) pair = report.get(s.selectedCandidatePairId);
        });
        const local = pair && report.get(pair.localCandidateId);
        const remote = pair && report.get(pair.remoteCandidateId);
        return {
            state: pc.connectionState,
            frames: video?.framesDecoded ?? 0,
            echoes: rtts.length,
            rtt: rtts.length ? rtts[rtts.length - 1] : null,
            seq,
            protocol: local?.protocol ?? null,
            remoteAddress: remote?.address ?? null,
            remotePort: remote?.port ?? null,
            answer: pc.remoteDescription?.sdp ?? "",
        };
    });
}

// A watcher's offer for `slot` from a bare connection of `page` (never connected), answered or
// refused: { status, body }. The connection stays open on the page unless `keep` is false.
export const watchOffer = (page, url, token, { slot = "Blue1", keep = true } = {}) =>
    page.evaluate(
        async ([u, tk, s, k]) => {
            const c = new RTCPeerConnection();
            c.addTransceiver("video", { direction: "recvonly" });
            c.createDataChannel("input", { ordered: false, maxRetransmits: 0 });
            c.createDataChannel("events");
            await c.setLocalDescription(await c.createOffer());
            const res = await fetch(u + "/api/offer", {
                method: "POST",
                headers: { "Content-Type": "application/json", Authorization: "Bearer " + tk },
                body: JSON.stringify({ type: "offer", sdp: c.localDescription.sdp, slot: s, spectate: true }),
            });
            if (k) (window.__watchers ??= []).push(c);
            else c.close();
            return { status: res.status, body: await res.json() };
        },
        [url, token, slot, keep],
    );

// The candidates of an answer: { transport, address, port, tcptype, priority }, in order.
export function candidatesOf(sdp) {
    return [...sdp.matchAll(/^a=candidate:\S+ \d+ (\S+) (\d+) (\S+) (\d+) typ host(?: tcptype (\S+))?/gm)].map((m) => ({
        transport: m[1].toLowerCase(),
        priority: Number(m[2]),
        address: m[3],
        port: Number(m[4]),
        tcptype: m[5] ?? null,
    }));
}

export { until };
