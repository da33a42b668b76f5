// The lobby in Chromium against the real match server: slot cards, taking and leaving a station,
// ready, the demo, the refusal alert and the 2 s refresh.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageEnv, openPage, waitForScreen, startServer, scriptedServer, until, slotCards } from "./lib/page.mjs";
import { login } from "./lib/server.mjs";

let env;
let kx;
// A display name full of markup: it must show literally and never run.
const BOB_NAME = `<img src=x onerror="document.title='pwned'"> & "Bob"`;

before(async () => {
    env = await pageEnv();
    kx = await startServer({
        users: [
            { name: "alice", password: "alice-pw", display: "Alice" },
            { name: "bob", password: "bob-pw", display: BOB_NAME },
        ],
    });
});
after(async () => {
    await kx?.stop();
    await env?.close();
});

async function as(token, path, body) {
    const res = await fetch(kx.url + path, {
        method: body === undefined ? "GET" : "POST",
        headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
        body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: res.status, body: await res.json() };
}

const actionButtons = (page) =>
    page.evaluate(() => ["ready", "unready", "leave", "toplay"].map((id) => document.getElementById(id).disabled));

// Signed in through stored storage, so the page boots straight into the lobby.
async function lobbyPage(token, opts = {}) {
    const page = await openPage(env, { storage: { "kx.server": kx.url, "kx.token": token }, ...opts });
    await until(async () => (await page.$$("#slots > .slot")).length === 4, { what: "four slot cards" });
    return page;
}

test("lobby: four cards, a held station, ready marks, markup shown literally, leave", async () => {
    const alice = await login(kx.url, "alice", "alice-pw");
    const bob = await login(kx.url, "bob", "bob-pw");
    const page = await lobbyPage(alice);
    const dialogs = [];
    page.on("dialog", (d) => {
        dialogs.push(d.message());
        d.dismiss();
    });

    const state = (await as(alice, "/api/lobby")).body;
    let cards = await slotCards(page);
    assert.deepEqual(
        cards.map((c) => [c.cls, c.name]),
        [["slot red", "Red1"], ["slot red", "Red2"], ["slot blue", "Blue1"], ["slot blue", "Blue2"]],
    );
    for (const c of cards) {
        const rec = state.lobby.slots[c.name] || {};
        assert.deepEqual(c.pills, [rec.robot || "", rec.auto || "no auto"], c.name);
        assert.equal(c.holder, "open");
        assert.equal(c.openMark, "open");
        assert.equal(c.holderStyle, "min-height:22px;font-weight:600");
        assert.deepEqual(c.stream, ["muted", "○ not connected"]);
        assert.deepEqual(c.take, ["BUTTON", "Take this station", "primary", false]);
    }
    assert.equal(await page.textContent("#phase"), state.phase);
    assert.deepEqual(await actionButtons(page), [true, true, true, true], "no station held");

    // Bob holds Blue1 and is ready; Alice takes Red2 from her card.
    assert.equal((await as(bob, "/api/slot", { slot: "Blue1" })).status, 200);
    assert.equal((await as(bob, "/api/ready", { ready: true })).status, 200);
    const takes = [];
    page.on("request", (r) => r.url().endsWith("/api/slot") && takes.push(r.postData()));
    await page.click("#slots > .slot:nth-child(2) button");
    await until(async () => (await slotCards(page))[1].cls === "slot red mine", { what: "Red2 mine" });
    cards = await slotCards(page);
    assert.deepEqual(cards[1].take, ["BUTTON", "Your station", "", false]);
    assert.deepEqual(cards[2].take, ["BUTTON", "Take this station", "primary", true], "held by Bob");
    assert.equal(cards[2].holder, BOB_NAME + " ✓ ready");
    assert.equal(cards[2].readyMark, "✓ ready");
    assert.equal(cards[2].elements, 1, "only the ready mark is an element; the name is text");
    assert.equal(await page.title(), "KESTRIX Driver Station");
    assert.deepEqual(await actionButtons(page), [false, false, false, false]);
    assert.deepEqual(
        cards.filter((c) => c.cls.includes("mine")).map((c) => c.name),
        ["Red2"],
    );

    // "Your station" sends the take for the same slot again.
    await page.click("#slots > .slot:nth-child(2) button");
    await until(() => takes.length === 2, { what: "second take" });
    assert.deepEqual(takes, ['{"slot":"Red2"}', '{"slot":"Red2"}']);

    // Ready and not ready reach the server and show on the card.
    await page.click("#ready");
    await until(async () => (await slotCards(page))[1].readyMark === "✓ ready", { what: "Alice ready" });
    assert.equal((await as(alice, "/api/lobby")).body.lobby.slots.Red2.ready, true);
    await page.click("#unready");
    await until(async () => (await slotCards(page))[1].readyMark === null, { what: "Alice not ready" });
    assert.equal((await slotCards(page))[1].holder, "Alice");

    // Leave: nothing held, buttons off, no ring.
    await page.click("#leave");
    await until(async () => (await actionButtons(page)).every(Boolean), { what: "buttons disabled" });
    cards = await slotCards(page);
    assert.deepEqual(cards.map((c) => c.cls), ["slot red", "slot red", "slot blue", "slot blue"]);
    assert.equal(cards[1].holder, "open");
    assert.deepEqual(dialogs, []);
    await as(bob, "/api/slot", { slot: null });
    await page.close();
});

test("lobby: taking a station someone took meanwhile shows the server's refusal in an alert", async () => {
    const alice = await login(kx.url, "alice", "alice-pw");
    const bob = await login(kx.url, "bob", "bob-pw");
    // The fake clock holds the periodic refresh back, so the card still offers the station.
    const page = await lobbyPage(alice, { clock: true });
    assert.equal((await as(bob, "/api/slot", { slot: "Blue2" })).status, 200);
    const refusal = await as(alice, "/api/slot", { slot: "Blue2" });
    assert.notEqual(refusal.status, 200);

    const dialog = new Promise((resolve) =>
        page.once("dialog", async (d) => {
            resolve([d.type(), d.message()]);
            await d.dismiss();
        }),
    );
    assert.deepEqual((await slotCards(page))[3].take, ["BUTTON", "Take this station", "primary", false]);
    await page.click("#slots > .slot:nth-child(4) button");
    assert.deepEqual(await dialog, ["alert", refusal.body.error]);
    await as(bob, "/api/slot", { slot: null });
    await page.close();
});

test("lobby: the demo card's messages", async () => {
    const alice = await login(kx.url, "alice", "alice-pw");
    const page = await lobbyPage(alice);
    const msg = () => page.textContent("#demomsg");
    await page.click("#demo");
    await until(async () => (await msg()) === "Demo started — watch a view.", { what: "demo started" });
    const again = await as(alice, "/api/demo", {});
    assert.equal(again.status, 409);
    await page.click("#demo");
    await until(async () => (await msg()) === again.body.error, { what: "the server's refusal" });
    await page.click("#demostop");
    await until(async () => (await msg()) === "Demo stopped.", { what: "demo stopped" });
    const stopAgain = await as(alice, "/api/demo/stop", {});
    await page.click("#demostop");
    await until(async () => (await msg()) === stopAgain.body.error, { what: "the stop refusal" });
    await page.close();
});

test("lobby: refreshes every 2 s, lobby then who-am-I, only while signed in and shown", async () => {
    const alice = await login(kx.url, "alice", "alice-pw");
    const page = await lobbyPage(alice, { clock: true });
    const log = [];
    const api = (r) => new URL(r.url()).pathname.replace("/api/", "");
    page.on("request", (r) => r.url().startsWith(kx.url) && log.push("send " + api(r)));
    page.on("requestfinished", (r) => r.url().startsWith(kx.url) && log.push("done " + api(r)));
    const settle = () => new Promise((r) => setTimeout(r, 300));
    await settle(); // let events of the start-up refresh drain before counting
    log.length = 0;

    await page.clock.runFor(2000);
    await until(() => log.length === 4, { what: "one refresh" });
    assert.deepEqual(log, ["send lobby", "done lobby", "send me", "done me"], "one after the other");
    await page.clock.runFor(4000);
    await until(() => log.length === 12, { what: "two more refreshes" });
    await settle();
    assert.equal(log.length, 12);

    // Other screens: the timer stays idle.
    for (const leave of [() => page.click("#settings"), () => page.evaluate(() => show("s-play"))]) {
        log.length = 0;
        await leave();
        await page.clock.runFor(6000);
        await settle();
        assert.deepEqual(log, []);
    }
    // Signed out, even with the lobby shown again by hand.
    await page.evaluate(() => show("s-lobby"));
    await page.click("#logout");
    await waitForScreen(page, "s-login");
    log.length = 0;
    await page.evaluate(() => show("s-lobby"));
    await page.clock.runFor(6000);
    await settle();
    assert.deepEqual(log, []);
    await page.close();
});

test("lobby drawing of answers the real server never gives", async () => {
    // Scripted responder: slots missing from the answer, a holder without a name, markup in the
    // phase and robot texts, and answers without `connected` or without `lobby.slots`.
    const routes = {
        "GET /api/me": { body: JSON.stringify({ display_name: "Ann", slot: "Blue2" }) },
        "GET /api/state": { body: "{}" },
    };
    const s = await scriptedServer(routes);
    const page = await openPage(env, { storage: { "kx.server": s.url, "kx.token": "t" }, clock: true });
    const draw = async (answer) => {
        routes["GET /api/lobby"] = { body: JSON.stringify(answer) };
        await page.evaluate(() => refreshLobby());
        return slotCards(page);
    };
    try {
        await waitForScreen(page, "s-lobby");
        let cards = await draw({
            phase: "<i>AUTO</i>",
            lobby: { slots: { Red2: { user: "x", display_name: "", robot: "<b>R</b>", auto: null, ready: true } } },
            connected: ["Red1", "Blue2"],
        });
        assert.equal(await page.textContent("#phase"), "<i>AUTO</i>");
        assert.deepEqual(cards[0], {
            cls: "slot red", name: "Red1", pills: ["", "no auto"], holder: "open", holderStyle: "min-height:22px;font-weight:600",
            readyMark: null, openMark: "open", elements: 1, stream: ["muted", "● streaming"],
            take: ["BUTTON", "Take this station", "primary", false],
        });
        assert.deepEqual([cards[1].pills, cards[1].holder, cards[1].readyMark, cards[1].take[3]], [["<b>R</b>", "no auto"], "open", null, true]);
        assert.deepEqual([cards[3].cls, cards[3].stream[1], cards[3].take], ["slot blue mine", "● streaming", ["BUTTON", "Your station", "", false]]);
        assert.deepEqual(await actionButtons(page), [false, false, false, false]);

        for (const answer of [{ phase: "idle", lobby: { slots: {} } }, { phase: "idle", connected: ["Red1"] }, {}]) {
            cards = await draw(answer);
            assert.deepEqual(cards.map((c) => [c.holder, c.stream[1], c.take[1]]), [
                ["open", answer.connected ? "● streaming" : "○ not connected", "Take this station"],
                ["open", "○ not connected", "Take this station"],
                ["open", "○ not connected", "Take this station"],
                ["open", "○ not connected", "Your station"],
            ], JSON.stringify(answer));
        }
        assert.equal(await page.textContent("#phase"), "", "no phase: an empty pill");

        // A failing refresh leaves the last drawing in place.
        routes["GET /api/lobby"] = { status: 500, body: "{}" };
        await page.evaluate(() => refreshLobby());
        assert.equal((await slotCards(page)).length, 4);
    } finally {
        await page.close();
        await s.close();
    }
});
