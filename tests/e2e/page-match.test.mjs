// Match events on the driver view: the DAZIZA button, notices, cue toasts and their tones, and
// the Start and Reset controls against the real match server.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { pageEnv, openPage, startServer, until, waitForScreen } from "./lib/page.mjs";
import { login } from "./lib/server.mjs";

const AUDIO = readFileSync(fileURLToPath(new URL("./fixtures/record-audio.js", import.meta.url)), "utf8");
// Every toast call with its display time ("default" when the caller gives none).
const RECORD_TOASTS = `
window.__toasts = [];
addEventListener("DOMContentLoaded", () => {
    const real = window.toast;
    window.toast = (text, ms) => {
        window.__toasts.push([text, ms === undefined ? "default" : ms]);
        return real(text, ms);
    };
});`;

let env;
let kx;
before(async () => {
    env = await pageEnv();
    kx = await startServer({ users: [{ name: "alice", password: "alice-pw", display: "Alice" }] });
});
after(async () => {
    await kx?.stop();
    await env?.close();
});

// Feeds messages to the events handler as the channel would deliver them.
const deliver = (page, ...messages) =>
    page.evaluate((ms) => {
        window.__toasts.length = 0;
        for (const m of ms) onEvent({ data: m });
        return window.__toasts;
    }, messages.map((m) => (typeof m === "string" ? m : JSON.stringify(m))));

const daziza = (page) =>
    page.evaluate(() => {
        const b = document.getElementById("daziza");
        return [b.hidden, b.textContent, b.disabled];
    });

test("events: the DAZIZA button, notices by the last-notice rule, cue and notice toasts, junk ignored", async () => {
    const page = await openPage(env, { init: RECORD_TOASTS });
    assert.deepEqual(await daziza(page), [true, "Enter DAZIZA", false]);

    assert.deepEqual(await deliver(page, { type: "state", daziza_allowed: 2, daziza_left: 5 }), []);
    assert.deepEqual(await daziza(page), [false, "Enter DAZIZA (2 allowed · 5 left)", false]);
    for (const allowed of [0, -1]) {
        await deliver(page, { type: "state", daziza_allowed: allowed, daziza_left: 3 });
        assert.deepEqual(await daziza(page), [false, `Enter DAZIZA (${allowed} allowed · 3 left)`, true]);
    }

    const state = (notice) => ({ type: "state", daziza_allowed: 1, daziza_left: 1, ...(notice !== undefined && { notice }) });
    assert.deepEqual(await deliver(page, state("A"), state("A"), state("B"), state("A"), state(), state(""), state("A")), [
        ["A", 2000],
        ["B", 2000],
        ["A", 2000],
    ]);
    assert.equal(await page.evaluate(() => window.__lastNotice), "A");
    assert.deepEqual(await deliver(page, { type: "notice", text: "Hi <b>x</b>" }, { type: "notice", text: "Hi <b>x</b>" }), [
        ["Hi <b>x</b>", "default"],
        ["Hi <b>x</b>", "default"],
    ]);
    assert.equal(await page.evaluate(() => window.__lastNotice), "A", "notice messages leave it alone");

    const cues = [
        ["CountdownStart", "3… 2… 1…"], ["AutoStart", "AUTO — hands off!"], ["AutoEnd", "AUTO over"],
        ["TeleopStart", "DRIVERS: GO!"], ["EndgameUnlocked", "FLOWER ownership unlocked"], ["Final20", "20 seconds"],
        ["MatchEnd", "MATCH OVER"], ["Settled", "Final score"], ["Staged", "Match staged"], ["Reset", "Field reset"],
    ];
    assert.deepEqual(
        await deliver(page, ...cues.map(([cue]) => ({ type: "cue", cue }))),
        cues.map(([, text]) => [text, "default"]),
    );
    assert.deepEqual(
        await deliver(page, "not json", "null", "[1]", '"state"', { type: "other" }, { type: "cue", cue: "toString" }, { type: "cue", cue: "Nope" }),
        [],
    );
    assert.deepEqual(await daziza(page), [false, "Enter DAZIZA (1 allowed · 1 left)", false], "junk changed nothing");
    await page.close();
});

test("DAZIZA button: sends enter_daziza on an open events channel, nothing otherwise", async () => {
    // A real channel between two peer connections in the page plays the server's end.
    const page = await openPage(env);
    const got = await page.evaluate(async () => {
        document.getElementById("daziza").hidden = false;
        document.getElementById("daziza").click(); // no channel: nothing, no error
        const a = new RTCPeerConnection();
        const b = new RTCPeerConnection();
        a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
        b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
        const received = [];
        b.ondatachannel = (e) => (e.channel.onmessage = (m) => received.push(m.data));
        const ch = a.createDataChannel("events");
        events = ch;
        document.getElementById("daziza").click(); // not open yet: nothing
        await a.setLocalDescription(await a.createOffer());
        await b.setRemoteDescription(a.localDescription);
        await b.setLocalDescription(await b.createAnswer());
        await a.setRemoteDescription(b.localDescription);
        await new Promise((resolve) => (ch.onopen = resolve));
        document.getElementById("daziza").click();
        await new Promise((r) => setTimeout(r, 300));
        events = null;
        a.close();
        b.close();
        return received;
    });
    assert.deepEqual(got, ['{"type":"enter_daziza"}']);
    await page.close();
});

test("tones: each cue's tones at their offsets, with waveform, frequency, gain and length", async () => {
    const page = await openPage(env, { init: AUDIO + RECORD_TOASTS, clock: true });
    const TABLE = {
        CountdownStart: [[0, 880, 120], [1000, 880, 120], [2000, 880, 120], [3000, 1320, 400]].map((t) => [...t, "square", 0.15]),
        AutoEnd: [[0, 440, 600, "square", 0.15]],
        TeleopStart: [[0, 1046, 150], [170, 1318, 150], [340, 1568, 300]].map((t) => [...t, "square", 0.15]),
        EndgameUnlocked: [[0, 660, 200], [220, 880, 200]].map((t) => [...t, "square", 0.15]),
        Final20: [[0, 300, 900, "sawtooth", 0.12]],
        MatchEnd: [[0, 220, 1200, "square", 0.2]],
        AutoStart: [], Settled: [], Staged: [], Reset: [], Unknown: [],
    };
    for (const [cue, tones] of Object.entries(TABLE)) {
        const { t0, atOnce } = await page.evaluate((cue_) => {
            window.__tones.length = 0;
            const t0_ = Date.now();
            onEvent({ data: JSON.stringify({ type: "cue", cue: cue_ }) });
            return { t0: t0_, atOnce: window.__tones.length };
        }, cue);
        // TeleopStart and EndgameUnlocked start their first tone at once; CountdownStart from a 0 ms timer.
        assert.equal(atOnce, cue === "TeleopStart" || cue === "EndgameUnlocked" ? 1 : 0, cue + " at once");
        await page.clock.runFor(3500);
        const played = await page.evaluate(() => window.__tones);
        assert.deepEqual(
            played.map((t) => [t.at - t0, t.freq, t.ms, t.wave, t.gain]),
            tones,
            cue,
        );
        assert.ok(played.every((t) => t.startArgs === 0), "started at once");
    }
    // Leaving the view during the countdown does not stop the tones still to come.
    await page.evaluate(() => {
        window.__tones.length = 0;
        show("s-play");
        onEvent({ data: '{"type":"cue","cue":"CountdownStart"}' });
        show("s-lobby");
    });
    await page.clock.runFor(3500);
    assert.equal((await page.evaluate(() => window.__tones)).length, 4);
    await page.close();
});

test("match controls: Start and Reset through the server, with their toasts and the buttons held while waiting", async () => {
    const token = await login(kx.url, "alice", "alice-pw");
    const page = await openPage(env, { init: RECORD_TOASTS, storage: { "kx.server": kx.url, "kx.token": token } });
    await waitForScreen(page, "s-lobby");
    await page.evaluate(() => show("s-play")); // the controls work without an open connection
    let release;
    const gate = new Promise((r) => (release = r));
    const bodies = [];
    await page.route(kx.url + "/api/match", async (route) => {
        bodies.push(route.request().postData());
        await gate;
        await route.continue(); // the real server answers
    });
    const buttons = () => page.evaluate(() => ["match-reset", "match-start"].map((id) => document.getElementById(id).disabled));
    const toasts = () => page.evaluate(() => window.__toasts);
    const serverSays = async (cmd) => {
        const res = await fetch(kx.url + "/api/match", {
            method: "POST",
            headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
            body: JSON.stringify({ cmd }),
        });
        return res.ok ? null : (await res.json()).error;
    };

    // Nobody holds a station: the server refuses Start, and its text shows for 5000 ms.
    await page.click("#match-start");
    await until(() => bodies.length === 1, { what: "the start request" });
    assert.deepEqual(await buttons(), [true, true]);
    release();
    await until(async () => (await toasts()).length === 1, { what: "the refusal toast" });
    assert.deepEqual(await buttons(), [false, false]);
    const refusal = await serverSays("start");
    assert.ok(refusal);
    assert.deepEqual(await toasts(), [[refusal, 5000]]);
    assert.deepEqual(bodies, ['{"cmd":"start"}']);

    // With a ready station, Start succeeds; Reset too.
    await page.evaluate(async () => {
        await api("/api/slot", { method: "POST", body: '{"slot":"Red1"}' });
        await api("/api/ready", { method: "POST", body: '{"ready":true}' });
    });
    await page.click("#match-start");
    await until(async () => (await toasts()).length === 2, { what: "the start toast" });
    await page.click("#match-reset");
    await until(async () => (await toasts()).length === 3, { what: "the reset toast" });
    assert.deepEqual((await toasts()).slice(1), [
        ["Starting match…", "default"],
        ["Match reset. Click Start when ready.", "default"],
    ]);
    assert.deepEqual(await buttons(), [false, false]);
    await page.close();
});

test("a whole match at a faster clock: Start from a watcher, the cue toasts in order, Reset from the driver", async () => {
    const fast = await startServer({
        users: [
            { name: "dee", password: "dee-pw", display: "Dee" },
            { name: "wes", password: "wes-pw", display: "Wes" },
        ],
        timeScale: 40,
    });
    const pages = [];
    try {
        const open = async (user) => {
            const token = await login(fast.url, user, user + "-pw");
            const page = await openPage(env, { init: RECORD_TOASTS, storage: { "kx.server": fast.url, "kx.token": token } });
            pages.push(page);
            await waitForScreen(page, "s-lobby");
            return page;
        };
        const driver = await open("dee");
        await driver.evaluate(async () => {
            await api("/api/slot", { method: "POST", body: '{"slot":"Blue2"}' });
            await api("/api/ready", { method: "POST", body: '{"ready":true}' });
            await refreshLobby();
        });
        await driver.click("#toplay");
        const watcher = await open("wes");
        await watcher.selectOption("#watchslot", "Blue2");
        await watcher.click("#watch");
        for (const page of [driver, watcher]) {
            await until(() => page.evaluate(() => !!events && events.readyState === "open"), { timeout: 30000 }).catch(async (e) => {
                const why = await page.evaluate(() => [slot.textContent, conn.textContent, String(events && events.readyState), String(pc && pc.connectionState)]);
                throw new Error(e.message + ": " + why.join(" | ") + "\n" + fast.stderr());
            });
            await page.evaluate(() => (window.__toasts.length = 0));
        }

        await watcher.click("#match-start");
        const cues = ["Match staged", "3… 2… 1…", "AUTO — hands off!", "AUTO over", "DRIVERS: GO!",
            "FLOWER ownership unlocked", "20 seconds", "MATCH OVER", "Final score"];
        const texts = (page) => page.evaluate(() => window.__toasts.map(([t]) => t));
        await until(async () => (await texts(driver)).includes("Final score"), { timeout: 30000, what: "the match to end" });
        for (const page of [driver, watcher]) {
            const seen = (await texts(page)).filter((t) => cues.includes(t));
            assert.deepEqual(seen, cues);
        }
        assert.ok((await texts(watcher)).includes("Starting match…"));
        const dz = await daziza(driver);
        assert.equal(dz[0], false, "the DAZIZA button is shown once a state message came");
        assert.match(dz[1], /^Enter DAZIZA \(-?\d+ allowed · -?\d+ left\)$/);

        await driver.evaluate(() => (window.__toasts.length = 0));
        await driver.click("#match-reset");
        await until(async () => (await texts(driver)).includes("Field reset"), { timeout: 10000, what: "the reset cue" });
        assert.ok((await texts(driver)).includes("Match reset. Click Start when ready."));
        await watcher.evaluate(() => (window.__toasts.length = 0));
        await watcher.click("#match-reset");
        await until(async () => (await texts(watcher)).includes("Match reset. Click Start when ready."), {
            what: "the watcher's reset",
        });
    } finally {
        for (const page of pages) await page.close();
        await fast.stop();
    }
});
