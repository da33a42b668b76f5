// Gamepads outside the host: the Gamepad API reading, binding by START, the labels and summary,
// and the 22-byte input packet. Headless Chromium has no gamepads, so a Gamepad API fake
// (fixtures/fake-gamepads.js) stands in for them.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { pageEnv, openPage, until } from "./lib/page.mjs";

const FAKE = readFileSync(fileURLToPath(new URL("./fixtures/fake-gamepads.js", import.meta.url)), "utf8");

let env;
before(async () => {
    env = await pageEnv();
});
after(async () => {
    await env?.close();
});

const hex = (bytes) => bytes.map((b) => b.toString(16).padStart(2, "0").toUpperCase()).join(" ");

// Builds one packet in the page with the clock and counter given; returns its bytes.
function build(page, { place = 1, pad, now = 0, seq = 0 }) {
    return page.evaluate(
        ([place_, pad_, now_, seq_]) => {
            const real = performance.now;
            performance.now = () => now_;
            seq = seq_;
            try {
                const buf = packet(place_, pad_);
                return { bytes: [...new Uint8Array(buf)], seqAfter: seq };
            } finally {
                performance.now = real;
            }
        },
        [place, pad, now, seq],
    );
}

test("packet: the documented example, axis encoding, counter and clock wrap", async () => {
    const page = await openPage(env);
    const example = await build(page, {
        pad: { lx: 0.5, ly: -1, rx: 0, ry: 0, lt: 0, rt: 0, buttons: 129 },
        now: 123456.7,
        seq: 5,
    });
    assert.equal(hex(example.bytes), "B2 01 05 00 40 E2 01 00 00 40 01 80 00 00 00 00 00 00 00 00 81 00");
    assert.equal(example.seqAfter, 6);

    // One value in lx; JSON cannot carry NaN, undefined or Infinity, so they are made in the page.
    const cases = [
        ["1", 32767], ["1.7", 32767], ["-1", -32767], ["-1.7", -32767], ["Infinity", 32767], ["-Infinity", -32767],
        ["0.5", 16384], ["-0.5", -16383], ["0", 0], ["NaN", 0], ["null", 0], ["undefined", 0], ['"0.5"', 0],
        ["0.25", 8192], ["-0.25", -8192], ["1e-9", 0],
    ];
    const encoded = await page.evaluate((cases_) => {
        seq = 0;
        return cases_.map(([v]) => new DataView(packet(2, { lx: eval(v) })).getInt16(8, true));
    }, cases);
    assert.deepEqual(encoded, cases.map(([, e]) => e));

    // Every axis field at its offset, the place number, buttons above bit 15 cut, a missing buttons.
    const all = await build(page, { place: 2, pad: { lx: 1, ly: -1, rx: 0.5, ry: -0.5, lt: 1, rt: 0.5, buttons: 0x1ffff } });
    assert.equal(hex(all.bytes.slice(0, 2)), "B2 02");
    assert.equal(hex(all.bytes.slice(8)), "FF 7F 01 80 00 40 01 C0 FF 7F 00 40 FF FF");
    assert.equal(hex((await build(page, { pad: {} })).bytes.slice(8)), "00 00 00 00 00 00 00 00 00 00 00 00 00 00");

    const wrapped = await build(page, { pad: {}, seq: 65535, now: 2 ** 32 + 7.99 });
    assert.equal(hex(wrapped.bytes.slice(2, 8)), "FF FF 07 00 00 00");
    assert.equal(hex((await build(page, { pad: {}, seq: 65536 })).bytes.slice(2, 4)), "00 00");
    await page.close();
});

test("browserPads: axes, triggers and the button bits of the standard mapping", async () => {
    const page = await openPage(env, { init: FAKE });
    const read = (pressed, opts = {}) =>
        page.evaluate(
            ([pressed_, opts_]) => {
                window.__pads = [null, window.__pad(1, "Pad", { pressed: pressed_, ...opts_ })];
                return browserPads();
            },
            [pressed, opts],
        );
    assert.deepEqual(await read([], { axes: [0.25, -0.5, 0.75, 1], values: { 6: 0.3, 7: 0.9 } }), [
        { id: 1, name: "Pad", lx: 0.25, ly: 0.5, rx: 0.75, ry: -1, lt: 0.3, rt: 0.9, buttons: 0, start_pressed: false },
    ]);
    // Standard button index → bit value; the triggers (6, 7) set no bit.
    const bits = [
        [0, 1], [1, 2], [2, 4], [3, 8], [4, 16], [5, 32], [8, 64], [9, 128], [16, 256],
        [10, 512], [11, 1024], [12, 2048], [13, 4096], [14, 8192], [15, 16384], [6, 0], [7, 0],
    ];
    for (const [index, bit] of bits) {
        const [pad] = await read([index]);
        assert.equal(pad.buttons, bit, `button ${index}`);
        assert.equal(pad.start_pressed, index === 9);
    }
    // Missing axes and trigger values count as 0.
    const [bare] = await page.evaluate(() => {
        window.__pads = [{ index: 0, id: "Bare", axes: [0.5], buttons: [] }];
        return browserPads();
    });
    assert.deepEqual(bare, { id: 0, name: "Bare", lx: 0.5, ly: 0, rx: 0, ry: 0, lt: 0, rt: 0, buttons: 0, start_pressed: false });
    await page.close();
});

test("binding by START: first free place, third pad ignored, no swap, unplug and return", async () => {
    const page = await openPage(env, { init: FAKE });
    const labels = () =>
        page.evaluate(() =>
            ["p1", "lp1", "p2", "lp2", "padsum"].map((id) => {
                const e = document.getElementById(id);
                return id === "padsum" ? e.textContent : `${e.textContent} [${e.className}]`;
            }),
        );
    const set = (script, arg) => page.evaluate(script, arg);
    const expectLabels = async (p1, p2, sum) => {
        const want = [p1, p1, p2, p2, sum];
        await until(async () => JSON.stringify(await labels()) === JSON.stringify(want), {
            what: JSON.stringify(want) + ", have " + JSON.stringify(await labels()),
        });
    };
    const free1 = "gamepad1: press START [pad]";
    const free2 = "gamepad2: press START [pad]";
    const longName = "Xbox Wireless Controller (STANDARD GAMEPAD Vendor: 045e)";

    await expectLabels(free1, free2, "0 gamepads (browser)");
    await set(() => (window.__pads = [window.__pad(0, "Pad Zero")]));
    await expectLabels(free1, free2, "1 gamepad (browser)");

    // START on pad 0 binds it to gamepad1.
    await set(() => (window.__pads = [window.__pad(0, "Pad Zero", { pressed: [9] })]));
    await expectLabels("gamepad1: Pad Zero [pad on]", free2, "1 gamepad (browser)");
    await set(() => (window.__pads = [window.__pad(0, "Pad Zero")]));

    // A pad that arrives with START held binds at once; its long name is cut to 26 characters.
    await set((n) => window.__pads.push(window.__pad(1, n, { pressed: [9] })), longName);
    const second = "gamepad2: " + longName.slice(0, 26) + " [pad on]";
    await expectLabels("gamepad1: Pad Zero [pad on]", second, "2 gamepads (browser)");

    // A third pad's START, and pad 1 pressing again, change nothing.
    await set(() => {
        window.__pads[1] = window.__pad(1, window.__pads[1].id);
        window.__pads[2] = window.__pad(2, "Third", { pressed: [9] });
    });
    await expectLabels("gamepad1: Pad Zero [pad on]", second, "3 gamepads (browser)");
    await set(() => (window.__pads[1] = window.__pad(1, window.__pads[1].id, { pressed: [9] })));
    await page.waitForTimeout(100);
    assert.deepEqual(await page.evaluate(() => bound), [0, 1]);

    // Pad 1 unplugged: its place waits; back under the same index it is shown again, no START needed.
    await set(() => (window.__pads = [window.__pads[0], null, window.__pads[2]]));
    await expectLabels("gamepad1: Pad Zero [pad on]", "gamepad2: disconnected [pad wait]", "2 gamepads (browser)");
    await set((n) => (window.__pads[1] = window.__pad(1, n)), longName);
    await expectLabels("gamepad1: Pad Zero [pad on]", second, "3 gamepads (browser)");
    await page.close();

    // Two unbound pads pressing in the same pass: the earlier one in the list takes gamepad1.
    const both = await openPage(env, { init: FAKE });
    await both.evaluate(() => (window.__pads = [window.__pad(0, "A", { pressed: [9] }), window.__pad(1, "B", { pressed: [9] })]));
    await until(async () => (await both.evaluate(() => bound[1])) !== null, { what: "both bound" });
    assert.deepEqual(await both.evaluate(() => bound), [0, 1]);
    await both.close();
});

test("packets go out only when driving with an open input channel and live video", async () => {
    // A real data channel between two peer connections inside the page stands in for the match
    // server's end; the driver view's own opening is tested against the real server elsewhere.
    const page = await openPage(env, { init: FAKE });
    await page.evaluate(() => (window.__pads = [window.__pad(0, "A", { pressed: [9] }), window.__pad(1, "B")]));
    await until(() => page.evaluate(() => bound[0] === 0), { what: "bound" });
    const got = await page.evaluate(async () => {
        const a = new RTCPeerConnection();
        const b = new RTCPeerConnection();
        a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
        b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
        const received = [];
        b.ondatachannel = (e) => {
            e.channel.binaryType = "arraybuffer";
            e.channel.onmessage = (m) => received.push([...new Uint8Array(m.data).slice(0, 4)]);
        };
        const ch = a.createDataChannel("input", { ordered: false, maxRetransmits: 0 });
        ch.binaryType = "arraybuffer";
        const steps = {};
        // Not yet negotiated: the channel exists but is not open.
        frameAt = performance.now();
        input = ch;
        spectating = null;
        let from = seq;
        tickPads();
        steps.connecting = [ch.readyState, seq - from];
        input = null;

        await a.setLocalDescription(await a.createOffer());
        await b.setRemoteDescription(a.localDescription);
        await b.setLocalDescription(await b.createAnswer());
        await a.setRemoteDescription(b.localDescription);
        await new Promise((resolve) => (ch.readyState === "open" ? resolve() : (ch.onopen = resolve)));

        // Driving on an open channel, but no frame shown yet, or the last one a second old.
        input = ch;
        from = seq;
        frameAt = null;
        tickPads();
        frameAt = performance.now() - 1000;
        tickPads();
        steps.noLiveVideo = seq - from;

        // Watching: the page's own 8 ms tick runs as well and must not send either.
        frameAt = performance.now();
        spectating = "Red1";
        from = seq;
        tickPads();
        await new Promise((r) => setTimeout(r, 200));
        steps.watching = seq - from;
        const before_ = received.length;
        frameAt = performance.now();
        input = ch;
        spectating = null;
        tickPads();
        input = null; // stop the 8 ms tick from sending more
        await new Promise((r) => setTimeout(r, 300));
        // Both places bound: one tick sends gamepad1's packet, then gamepad2's, on one counter.
        window.__pads[1] = window.__pad(1, "B", { pressed: [9] });
        updateBinding(browserPads());
        const both = received.length;
        frameAt = performance.now();
        input = ch;
        const first = seq;
        tickPads();
        input = null;
        await new Promise((r) => setTimeout(r, 300));
        steps.both = received
            .slice(both)
            .map((b) => [b[1], b[2] + 256 * b[3] - (first & 0xffff)])
            .sort();
        received.length = both;
        a.close();
        b.close();
        frameAt = null;
        return { steps, received: received.slice(before_) };
    });
    assert.deepEqual(got.steps, { connecting: ["connecting", 0], noLiveVideo: 0, watching: 0, both: [[1, 0], [2, 1]] });
    // Bound pad 0 only (pad 1 never pressed START): one packet, place 1, from the shared counter.
    assert.equal(got.received.length, 1);
    assert.deepEqual(got.received[0].slice(0, 2), [0xb2, 1]);
    await page.close();
});
