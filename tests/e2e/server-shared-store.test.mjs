// Two servers on one PostgreSQL, as the fields of an event: accounts and sessions shared, a
// removal ending sessions on both, the database lost mid-run and back, and an unreachable one at
// start. The database is a real PostgreSQL of the test's own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { SERVER_BIN } from "./lib/paths.mjs";
import { launchBrowser } from "./lib/browser.mjs";
import { startPostgres } from "./lib/postgres.mjs";
import { freePort, login, startServer, users } from "./lib/server.mjs";
import { openView, signedInDriver, viewStats } from "./lib/remote-view.mjs";
import { until } from "./lib/page.mjs";

let pg;
let fields = [];
before(async () => {
    pg = startPostgres();
    if (!pg) return;
    fields = [
        await startServer({ database: pg.url, users: [{ name: "alice", password: "alice-pw", display: "Alice" }] }),
        await startServer({ database: pg.url, users: [] }),
    ];
});
after(async () => {
    for (const f of fields) await f.stop();
    pg?.remove();
});
const skip = () => !pg && "PostgreSQL is not installed (scripts/setup.sh installs it)";
const me = (url, token) => fetch(url + "/api/me", { headers: { Authorization: "Bearer " + token } });

test("a user added by the CLI signs in on the second server; removed, their sessions die on both", { skip: skip() }, async () => {
    const [a, b] = fields;
    const add = users(["add", "dave", "--display-name", "Dave"], { database: pg.url, input: "dave-pw\n" });
    assert.equal(add.status, 0, add.stderr);
    assert.ok(!add.stderr.includes(new URL(pg.url).password), "the password stays out of messages");
    const onB = await login(b.url, "dave", "dave-pw");
    const onA = await login(a.url, "dave", "dave-pw");
    // One set of sessions: a token from one field works on the other.
    for (const [url, token] of [[a.url, onB], [b.url, onA], [b.url, onB]]) assert.equal((await me(url, token)).status, 200);
    const alice = await login(a.url, "alice", "alice-pw");

    assert.equal(users(["remove", "dave"], { database: pg.url }).status, 0);
    await until(async () => {
        const answers = await Promise.all([[a.url, onA], [a.url, onB], [b.url, onA], [b.url, onB]].map(([u, t]) => me(u, t)));
        return answers.every((r) => r.status === 401);
    }, { what: "dave's sessions to end on both servers" });
    assert.equal((await me(b.url, alice)).status, 200);
});

test("the database lost mid-run: sign-in answers 503, the open driver view keeps its frames, and all is back after", { skip: skip() }, async (t) => {
    const [a] = fields;
    const browser = await launchBrowser();
    t.after(() => browser.close());
    const page = await signedInDriver(browser.context, a.url, { user: "alice", password: "alice-pw" });
    await openView(page);
    const token = await page.evaluate(() => localStorage.getItem("kx.token"));
    t.after(() => pg.start()); // whatever happens below, the next test has its database

    assert.equal(pg.stop().status, 0);
    const refused = await fetch(a.url + "/api/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username: "alice", password: "alice-pw" }),
    });
    assert.equal(refused.status, 503);
    assert.match((await refused.json()).error, /account database cannot be reached/);
    assert.ok(Number(refused.headers.get("retry-after")) > 0);
    const frames = (await viewStats(page)).frames;
    await new Promise((r) => setTimeout(r, 3000));
    const later = await viewStats(page);
    assert.equal(later.state, "connected");
    assert.ok(later.frames > frames + 30, `frames went on: ${frames} then ${later.frames}`);
    assert.equal((await me(a.url, token)).status, 200, "signed in before: still signed in");
    assert.match(a.stderr(), /account store is unavailable/);

    assert.equal(pg.start().status, 0);
    await until(() => login(a.url, "alice", "alice-pw").then(() => true, () => false), { timeout: 15000, what: "sign-in to work again" });
    await until(async () => /account store at .* is back/.test(a.stderr()), { what: "the server to say so" });
});

test("an unreachable database stops the start with status 1, named without its password", async () => {
    const port = await freePort();
    const r = spawnSync(SERVER_BIN, ["--listen", "127.0.0.1:0", "--database", `postgresql://kx:n0t-this-pw@127.0.0.1:${port}/kestrix`], { encoding: "utf8", timeout: 30000 });
    assert.equal(r.status, 1, r.stderr);
    assert.ok(r.stderr.includes(`postgresql://kx@127.0.0.1:${port}/kestrix`), r.stderr);
    assert.ok(!r.stderr.includes("n0t-this-pw"), r.stderr);
});
