// Hostile and careless WebRTC clients against the real server: offers far beyond what a person
// opens, from one user, from many, all at once, and connections left behind by a sign-out. The
// offers are real ones made by headless Chromium, sent many times over; the connections never
// form, which is what a client that only wants to use up the server does.
import { test } from "node:test";
import assert from "node:assert/strict";
import { api, makeOffer, setup } from "./fixtures/media-station.mjs";

// Sends `count` offers at once; resolves to [{ status, error, retryAfter }].
function offers(url, token, count, body) {
    return Promise.all(
        Array.from({ length: count }, async () => {
            const res = await fetch(url + "/api/offer", {
                method: "POST",
                headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
                body: JSON.stringify(body),
            });
            const json = await res.json();
            return { status: res.status, error: json.error, retryAfter: res.headers.get("retry-after") };
        }),
    );
}

const count = (answers, status) => answers.filter((a) => a.status === status).length;

test("offers are capped per user and for watchers in total, with clear errors, and a sign-out frees its places", async (t) => {
    const env = await setup({ users: 3, extraArgs: ["--max-watchers", "6"] });
    t.after(env.close);
    const { server, page, tokens } = env;
    const sdp = await makeOffer(page);
    const watch = { type: "offer", sdp, slot: "Red1", spectate: true };

    // One user: four connections, then 429.
    const alice = await offers(server.url, tokens[0], 6, watch);
    assert.equal(count(alice, 200), 4, JSON.stringify(alice));
    assert.equal(count(alice, 429), 2, JSON.stringify(alice));
    for (const a of alice.filter((x) => x.status === 429)) assert.match(a.error, /4 video connections/);

    // Watchers together: six (--max-watchers), then 503.
    const bob = await offers(server.url, tokens[1], 4, watch);
    assert.equal(count(bob, 200), 2, JSON.stringify(bob));
    assert.equal(count(bob, 503), 2, JSON.stringify(bob));
    for (const a of bob.filter((x) => x.status === 503)) assert.match(a.error, /6 watchers, its limit/);

    // Signing out ends alice's connections at once, and their places are free again.
    assert.equal((await api(server.url, tokens[0], "POST", "/api/logout")).status, 200);
    const carol = await offers(server.url, tokens[2], 4, watch);
    assert.deepEqual(carol.map((a) => a.status), [200, 200, 200, 200], JSON.stringify(carol));
    assert.equal((await api(server.url, tokens[2], "GET", "/api/lobby")).status, 200);
});

test("a burst of driver offers from several users is answered or turned away with a retry hint", async (t) => {
    const env = await setup({ users: 4 });
    t.after(env.close);
    const { server, page, tokens } = env;
    const sdp = await makeOffer(page);
    const slots = ["Red1", "Red2", "Blue1", "Blue2"];
    for (let i = 0; i < 4; i++) await api(server.url, tokens[i], "POST", "/api/slot", { slot: slots[i] });

    // Sixteen offers at once; at most eight are answered at the same time.
    const answers = (await Promise.all(tokens.map((tk) => offers(server.url, tk, 4, { type: "offer", sdp })))).flat();
    t.diagnostic(`16 driver offers at once: ${count(answers, 200)} answered, ${count(answers, 503)} asked to retry`);
    for (const a of answers) {
        if (a.status === 200) continue;
        assert.equal(a.status, 503, JSON.stringify(a));
        assert.equal(a.retryAfter, "1");
        assert.match(a.error, /being set up/);
    }
    assert.ok(count(answers, 200) >= 8, "the first eight are answered");
    // The server is still there for everyone.
    assert.equal((await api(server.url, null, "GET", "/api/state")).status, 200);
    assert.equal((await api(server.url, tokens[0], "GET", "/api/lobby")).status, 200);
});
