// A driver's input to its picture without waiting: the server tells the browser to show frames
// at once (the playout-delay header extension, 0 and 0, on every video packet), and a change a
// driver makes is drawn in a frame of its own instead of waiting for the view's next regular
// one. The server's trace (--input-trace) shows both from inside; the browser shows the first.
// The bounds are generous: only the old way (a 30 fps beat, the browser's playout smoothing)
// breaks them.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { api, median, setup, sleep, waitFor } from "./fixtures/media-station.mjs";

const PLAYOUT_DELAY = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

test("frames are shown at once, and a driver's change is drawn as soon as it arrives", async (t) => {
    const dir = mkdtempSync(path.join(tmpdir(), "kx-latency-"));
    const traceFile = path.join(dir, "trace.txt");
    const env = await setup({ users: 1, extraArgs: ["--input-trace", traceFile] });
    t.after(async () => {
        await env.close();
        rmSync(dir, { recursive: true, force: true });
    });
    const { server, page, tokens } = env;
    assert.equal((await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" })).status, 200);
    const id = await page.evaluate(([u, t]) => window.kx.openConn(u, t, null), [server.url, tokens[0]]);
    await waitFor(async () => (await page.evaluate((i) => window.kx.videoStats(i), id)).framesDecoded > 10, "video", 30000);

    // Negotiated: the answer maps the extension to the id the browser offered for it.
    const [offer, answer] = await page.evaluate((i) => [conns[i].pc.localDescription.sdp, conns[i].answer], id);
    const idIn = (sdp) => sdp.match(new RegExp(`a=extmap:(\\d+)(?:/\\w+)? ${PLAYOUT_DELAY.replace(/[./]/g, "\\$&")}`))?.[1];
    assert.ok(idIn(offer), "Chromium offers the extension");
    assert.equal(idIn(answer), idIn(offer), "the answer takes it");

    // The browser holds no frame back: each is presented right after it arrived.
    const held = await page.evaluate(
        (i) =>
            new Promise((resolve) => {
                const v = conns[i].video;
                const out = [];
                const onFrame = (now, md) => {
                    out.push(md.presentationTime - md.receiveTime);
                    if (out.length < 30) v.requestVideoFrameCallback(onFrame);
                    else resolve(out);
                };
                v.requestVideoFrameCallback(onFrame);
            }),
        id,
    );
    t.diagnostic(`received -> presented: median ${median(held).toFixed(1)} ms over ${held.length} frames`);
    assert.ok(median(held) < 20, `frames held back before they are shown: ${held.map((x) => x.toFixed(1))}`);

    // Intake on and off on gamepad2, well apart and never in step with the frames.
    const seqs = [];
    for (let k = 0; k < 12; k++) {
        const b = await page.evaluate(([i, on]) => window.kx.sendPacket(i, 2, { rt: on ? 1 : 0 }), [id, k % 2 === 0]);
        seqs.push(b[2] | (b[3] << 8));
        await sleep(90 + 13 * k);
    }
    await sleep(300);
    const lines = readFileSync(traceFile, "utf8").split("\n").map((l) => l.split(" "));
    const arrived = (seq) => lines.find((l) => /^\d/.test(l[0]) && l[1] === "2" && Number(l[2]) === seq);
    const frames = lines.filter((l) => l[0] === "frame" && l[1] === "0");
    const waits = [];
    let early = 0;
    for (const seq of seqs) {
        const at = Number(arrived(seq)[0]);
        const shown = frames.find((f) => Number(f[8]) === seq);
        assert.ok(shown, `a frame shows input ${seq}`);
        waits.push((Number(shown[4]) - at) / 1e6);
        early += shown[9] === "1";
    }
    t.diagnostic(`input arrival -> drawn: median ${median(waits).toFixed(1)} ms; ${early} of ${seqs.length} changes drawn ahead of the beat`);
    assert.ok(early >= seqs.length / 3, `changes drawn in frames of their own: ${early} of ${seqs.length}`);
    assert.ok(median(waits) < 30, `waits from arrival to draw: ${waits.map((w) => w.toFixed(1))}`);

    // Every frame's packets carry it, asking for no delay at all (three zero bytes).
    const pays = lines.filter((l) => l[0] === "pay" && l[1] === "0");
    assert.ok(pays.length > 20, `frames sent: ${pays.length}`);
    for (const p of pays) assert.ok(p[6].split(",").includes(`${idIn(answer)}:000000`), `packet header extensions: ${p[6]}`);
});
