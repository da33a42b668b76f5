// Server address, sign-in, sign-out and the request helper, in Chromium with the page served from
// its own origin, so every request to the match server is a real cross-origin request.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageEnv, openPage, storageOf, shownScreen, waitForScreen, startServer, scriptedServer } from "./lib/page.mjs";
import { freePort } from "./lib/server.mjs";

let env;
let kx; // the real match server
const ALICE = { name: "alice", password: "alice-pw", display: "Alice" };

before(async () => {
    env = await pageEnv();
    kx = await startServer({ users: [ALICE] });
});
after(async () => {
    await kx?.stop();
    await env?.close();
});

const hostOf = (url) => url.replace(/^http:\/\//, "");

async function submitServer(page, text) {
    await page.fill("#server", text);
    await page.click("#serverform button");
}

async function signIn(page, user, password) {
    await page.fill("#u", user);
    await page.fill("#p", password);
    await page.click("#loginform button");
}

// What the web view itself says when a request to `url` gets no answer.
const noAnswerMessage = (page, url) => page.evaluate((url) => fetch(url).then(() => "answered", (e) => e.message), url);

test("server form: the typed address is normalised, stored before the probe, and the probe goes below it", async () => {
    // The scripted responder stands in for a server below a path, which the real one never is.
    const base = await scriptedServer({
        "GET /api/state": { body: "{}" },
        "GET /base/api/state": { status: 404, body: "{}" },
        "GET //api/state": { status: 500, body: "{}" },
        "GET /base/api/me": { body: '{"display_name":"Ann","slot":null}' },
        "GET /base/api/lobby": { body: '{"phase":"idle","lobby":{"slots":{}},"connected":[]}' },
    });
    const h = hostOf(base.url);
    const cases = [
        // typed, stored, probe path (null: no probe reached the responder)
        [h + "/", base.url, "/api/state"],
        ["   " + base.url + "  ", base.url, "/api/state"],
        [base.url + "/", base.url, "/api/state"],
        [base.url + "//", base.url + "/", "//api/state"],
        [base.url + "/base/", base.url + "/base", "/base/api/state"],
        ["HTTP://" + h, "HTTP://" + h, "/api/state"],
        ["hTtP://" + h + "/", "hTtP://" + h, "/api/state"],
        ["   ", "http://", null],
    ];
    try {
        for (const [typed, stored, probe] of cases) {
            const page = await openPage(env);
            base.seen.length = 0;
            await submitServer(page, typed);
            // No token is held, so every reachable server leads to the sign-in screen.
            if (probe) await waitForScreen(page, "s-login");
            else await page.waitForFunction(() => document.getElementById("servererr").textContent !== "");
            assert.equal((await storageOf(page)).server, stored, `stored for ${JSON.stringify(typed)}`);
            assert.deepEqual(base.seen.map((r) => r.url), probe ? [probe] : [], `probe for ${JSON.stringify(typed)}`);
            if (probe) {
                // The probe is a plain GET: none of the page's own headers, no token.
                assert.equal(base.seen[0].headers["content-type"], undefined);
                assert.equal(base.seen[0].headers.authorization, undefined);
            }
            assert.equal(await page.inputValue("#server"), typed, "the field keeps what was typed");
            await page.close();
        }

        // With a token held for that address, every request goes below the path, and the label
        // shows it; submitting the same address again keeps the token.
        base.seen.length = 0;
        const page = await openPage(env, { storage: { "kx.server": base.url + "/base", "kx.token": "tok-9" } });
        await waitForScreen(page, "s-lobby");
        await page.click("#settings");
        await submitServer(page, base.url + "/base/");
        await page.waitForFunction(() => document.getElementById("s-server").hidden);
        await waitForScreen(page, "s-lobby");
        assert.equal(await page.textContent("#whoami"), "Ann @ " + h + "/base");
        const seen = base.seen.map((r) => [r.url, r.headers.authorization]);
        const probe = seen.findIndex(([url]) => url === "/base/api/state");
        assert.deepEqual(seen[probe], ["/base/api/state", undefined], "the probe carries no token");
        assert.ok(seen.every(([url, auth], i) => i === probe || (url.startsWith("/base/api/") && auth === "Bearer tok-9")),
            JSON.stringify(seen));
        assert.ok(seen.slice(probe + 1).some(([url]) => url === "/base/api/me"), "the held token is tried after the probe");
        await page.close();
    } finally {
        await base.close();
    }

    // https with a path keeps scheme and path. Intercepted in the browser: no TLS server here.
    const page = await openPage(env);
    const probes = [];
    await page.route("https://127.0.0.1:9/**", (route) => {
        probes.push(route.request().url());
        return route.fulfill({ status: 200, body: "{}", headers: { "Access-Control-Allow-Origin": "*" } });
    });
    await submitServer(page, " https://127.0.0.1:9/kx/ ");
    await waitForScreen(page, "s-login");
    assert.equal((await storageOf(page)).server, "https://127.0.0.1:9/kx");
    assert.deepEqual(probes, ["https://127.0.0.1:9/kx/api/state"]);
    await page.close();
});

test("server form: nothing answering, or no cross-origin grant, gives the Cannot reach text and keeps the address", async () => {
    const port = await freePort();
    const refusing = await scriptedServer({ "GET /api/state": { body: "{}" } }, { cors: false });
    try {
        for (const url of [`http://127.0.0.1:${port}`, refusing.url]) {
            const page = await openPage(env);
            await submitServer(page, url);
            await page.waitForFunction(() => document.getElementById("servererr").textContent !== "");
            const message = await noAnswerMessage(page, url + "/api/state");
            assert.equal(await page.textContent("#servererr"), `Cannot reach ${url} (${message})`);
            assert.equal(await shownScreen(page), "s-server");
            assert.equal((await storageOf(page)).server, url);
            // The next submission empties the message before it probes again.
            await submitServer(page, kx.url);
            await waitForScreen(page, "s-login");
            assert.equal(await page.textContent("#servererr"), "");
            await page.close();
        }
    } finally {
        await refusing.close();
    }
});

test("api: the headers it sends and the message of each kind of failure", async () => {
    // Answers the real server never gives (a failure without `error`, a success that is not JSON)
    // come from the scripted responder.
    const s = await scriptedServer({
        "GET /ok": { body: '{"a":1}' },
        "POST /ok": { body: "{}" },
        "GET /err-json": { status: 409, body: '{"error":"Station <b>taken</b>"}' },
        "GET /err-no-error": { status: 500, body: '{"message":"x"}' },
        "GET /err-text": { status: 503, reason: "Down For Lunch", type: "text/plain", body: "oops" },
        "GET /not-json": { type: "text/plain", body: "hello" },
        "GET /empty": { body: "" },
    });
    const port = await freePort();
    const page = await openPage(env);
    try {
        const call = (server, token, path, opts) =>
            page.evaluate(
                async ([server_, token_, path_, opts_]) => {
                    server = server_;
                    token = token_;
                    try {
                        return { ok: await api(path_, opts_) };
                    } catch (e) {
                        return { err: e.message };
                    }
                },
                [server, token, path, opts],
            );
        const jsonMessage = (text) => page.evaluate((t) => new Response(t).json().catch((e) => e.message), text);

        assert.deepEqual(await call(s.url, "tok-1", "/ok"), { ok: { a: 1 } });
        assert.deepEqual(await call(s.url, "", "/ok", { method: "POST", headers: { "X-Extra": "1" } }), { ok: {} });
        assert.deepEqual(await call(s.url, "", "/err-json"), { err: "Station <b>taken</b>" });
        assert.deepEqual(await call(s.url, "", "/err-no-error"), { err: "Internal Server Error" });
        assert.deepEqual(await call(s.url, "", "/err-text"), { err: "Down For Lunch" });
        assert.deepEqual(await call(s.url, "", "/not-json"), { err: await jsonMessage("hello") });
        assert.deepEqual(await call(s.url, "", "/empty"), { err: await jsonMessage("") });
        const none = `http://127.0.0.1:${port}`;
        assert.deepEqual(await call(none, "", "/ok"), { err: await noAnswerMessage(page, none + "/ok") });

        const [get, post] = s.seen;
        assert.equal(get.headers["content-type"], "application/json", "a GET carries the content type too");
        assert.equal(get.headers.authorization, "Bearer tok-1");
        assert.equal(post.method, "POST");
        assert.equal(post.headers["content-type"], "application/json");
        assert.equal(post.headers.authorization, undefined, "no token, no bearer header");
        assert.equal(post.headers["x-extra"], undefined, "the caller's headers are replaced");
    } finally {
        await page.close();
        await s.close();
    }
});

test("sign-in: the server's refusal under the form, then success, a reload, and sign-out", async () => {
    const page = await openPage(env, { storage: { "kx.server": kx.url } });
    await waitForScreen(page, "s-login");
    assert.equal(await page.inputValue("#server"), kx.url, "the stored address is in the field");

    const refusal = await fetch(kx.url + "/api/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username: "alice", password: "wrong" }),
    }).then((r) => r.json());
    await signIn(page, "alice", "wrong");
    await page.waitForFunction(() => document.getElementById("loginerr").textContent !== "");
    assert.equal(await page.textContent("#loginerr"), refusal.error);
    assert.equal((await storageOf(page)).token, null);

    await signIn(page, "alice", "alice-pw");
    await waitForScreen(page, "s-lobby");
    assert.equal(await page.textContent("#loginerr"), "", "emptied by the new submission");
    assert.equal(await page.textContent("#whoami"), "Alice @ " + hostOf(kx.url));
    const { token } = await storageOf(page);
    assert.ok(token);
    const me = await fetch(kx.url + "/api/me", { headers: { Authorization: "Bearer " + token } });
    assert.equal(me.status, 200, "the stored token is the server's");

    // The token survives a reload: straight back to the lobby.
    await page.reload();
    await waitForScreen(page, "s-lobby");
    assert.equal(await page.textContent("#whoami"), "Alice @ " + hostOf(kx.url));

    await page.click("#logout");
    await waitForScreen(page, "s-login");
    assert.equal((await storageOf(page)).token, null);
    assert.equal((await storageOf(page)).server, kx.url, "the address stays");
    assert.equal(await page.textContent("#whoami"), "", "a signed-out page shows nobody");
    const after_ = await fetch(kx.url + "/api/me", { headers: { Authorization: "Bearer " + token } });
    assert.equal(after_.status, 401, "sign-out gave the token up on the server");
    assert.equal(await page.evaluate(() => me), null);
    await page.close();
});

test("start-up: a refused token, or a server that is down, sends the page to sign-in and forgets the token", async () => {
    const port = await freePort();
    for (const server of [kx.url, `http://127.0.0.1:${port}`]) {
        const page = await openPage(env, { storage: { "kx.server": server, "kx.token": "not-a-token" } });
        await waitForScreen(page, "s-login");
        await page.waitForFunction(() => localStorage.getItem("kx.token") === null);
        assert.equal(await page.textContent("#loginerr"), "", "no message");
        assert.equal(await page.textContent("#whoami"), "");
        await page.close();
    }
    // No stored address at all: the server screen.
    const page = await openPage(env);
    assert.equal(await shownScreen(page), "s-server");
    assert.equal(await page.inputValue("#server"), "");
    await page.close();
});

test("settings: the server screen from the lobby changes nothing; submitting returns to the lobby", async () => {
    const page = await openPage(env, { storage: { "kx.server": kx.url } });
    await signIn(page, "alice", "alice-pw");
    await waitForScreen(page, "s-lobby");
    const { token } = await storageOf(page);
    await page.click("#settings");
    assert.equal(await shownScreen(page), "s-server");
    assert.equal(await page.inputValue("#server"), kx.url);
    assert.equal((await storageOf(page)).token, token);
    await page.click("#serverform button");
    await waitForScreen(page, "s-lobby");
    await page.close();
});

test("server form: another address forgets the token before anything is sent there; the same address keeps it", async () => {
    const other = await scriptedServer({ "GET /api/state": { body: "{}" } });
    const down = `http://127.0.0.1:${await freePort()}`;
    try {
        // [address typed after the settings button, token kept]
        const cases = [
            [" " + kx.url + "/ ", true], // the same server, as typed differently
            [other.url, false], // another server that answers
            [down, false], // another address that does not answer: forgotten all the same
        ];
        for (const [typed, kept] of cases) {
            const page = await openPage(env, { storage: { "kx.server": kx.url } });
            await signIn(page, "alice", "alice-pw");
            await waitForScreen(page, "s-lobby");
            const { token } = await storageOf(page);
            other.seen.length = 0;
            await page.click("#settings");
            await submitServer(page, typed);
            if (typed === down) await page.waitForFunction(() => document.getElementById("servererr").textContent !== "");
            else await waitForScreen(page, kept ? "s-lobby" : "s-login");
            const label = JSON.stringify(typed);
            assert.equal((await storageOf(page)).token, kept ? token : null, `stored token after ${label}`);
            assert.equal(await page.evaluate(() => token), kept ? token : "", `held token after ${label}`);
            assert.ok(other.seen.every((r) => r.headers.authorization === undefined), "no token reaches another server");
            if (!kept) {
                // Back to the first server: signing in again is needed, though the token still works there.
                await page.click("#settings");
                await submitServer(page, kx.url);
                await waitForScreen(page, "s-login");
                const me = await fetch(kx.url + "/api/me", { headers: { Authorization: "Bearer " + token } });
                assert.equal(me.status, 200);
            }
            await page.close();
        }
    } finally {
        await other.close();
    }
});

test("version label and bridge detection outside the real host", async () => {
    // The real host always gives its bridge both facilities; these fakes cover the other shapes.
    const shapes = [
        [null, "v0.1.3", []],
        ["{ core: { invoke: (n) => { calls.push('invoke ' + n); return Promise.resolve('9.9.9'); } } }", "v0.1.3", []],
        [
            "{ event: { listen: (n) => calls.push('listen ' + n) }, core: { invoke: (n) => { calls.push('invoke ' + n); return Promise.resolve('9.9.9'); } } }",
            "v9.9.9",
            ["listen pads", "listen pads_error", "invoke app_version"],
        ],
        ["{ event: { listen: (n) => calls.push('listen ' + n) } }", "v0.1.3", ["listen pads", "listen pads_error"]],
        [
            "{ event: { listen: () => {} }, core: { invoke: () => Promise.reject(new Error('Command app_version not found')) } }",
            "v0.1.3",
            [],
        ],
    ];
    for (const [bridge, label, calls] of shapes) {
        const init = bridge ? `window.calls = []; window.kestrixHost = ${bridge};` : "window.calls = [];";
        const page = await openPage(env, { init });
        await page.waitForTimeout(300); // past the first 250 ms label refresh
        assert.equal(await page.textContent("#ver"), label, String(bridge));
        assert.deepEqual(await page.evaluate(() => window.calls), calls, String(bridge));
        assert.match(await page.textContent("#padsum"), bridge && bridge.includes("event") ? /\(native\)$/ : /\(browser\)$/);
        await page.close();
    }
});

test("a restart of the server keeps a signed-in page signed in", async () => {
    const page = await openPage(env);
    try {
        await submitServer(page, kx.url);
        await waitForScreen(page, "s-login");
        await signIn(page, "alice", "alice-pw");
        await waitForScreen(page, "s-lobby");
        const { token } = await storageOf(page);

        await kx.restart();
        // The page's own next lobby request is answered by the new process, signed in.
        const polled = await page.waitForResponse((r) => r.url().endsWith("/api/lobby"), { timeout: 15000 });
        assert.equal(polled.status(), 200);
        assert.equal(await shownScreen(page), "s-lobby");
        await page.reload();
        await waitForScreen(page, "s-lobby");
        assert.equal(await page.textContent("#whoami"), "Alice @ " + hostOf(kx.url));
        assert.equal((await storageOf(page)).token, token);
    } finally {
        await page.close();
    }
});
