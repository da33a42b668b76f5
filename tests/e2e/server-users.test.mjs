// The users commands against a running server's store: what they change, the server sees at
// once, without a restart; an import is all or nothing; passwords are shown once.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { login, startServer, users } from "./lib/server.mjs";
import { until } from "./lib/page.mjs";

const me = (url, token) => fetch(url + "/api/me", { headers: { Authorization: "Bearer " + token } });

test("import, rename, reset-password and remove reach a running server within seconds", async (t) => {
    const server = await startServer({ users: [{ name: "alice", password: "alice-pw", display: "Alice" }] });
    t.after(() => server.stop());
    const dir = mkdtempSync(path.join(tmpdir(), "kx-users-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const store = { accounts: server.accounts };
    const csv = (name, text) => {
        writeFileSync(path.join(dir, name), text);
        return path.join(dir, name);
    };
    const listed = () => users(["list"], store).stdout.trim().split("\n").slice(1).map((l) => l.split(/ {2,}/));

    // A good list with a name the store has: the others get passwords, alice is left alone.
    const out = path.join(dir, "passwords.csv");
    const good = users(["import", csv("team.csv", 'name,display name\nbob,"Bob, B."\ncarol,Carol\nalice,Not Alice\n'), "--passwords-out", out], store);
    assert.equal(good.status, 0, good.stderr);
    assert.match(good.stderr, /"alice" exists already: left as it was/);
    assert.equal(statSync(out).mode & 0o777, 0o600);
    const passwords = Object.fromEntries(readFileSync(out, "utf8").trim().split("\n").map((l) => l.split(",")));
    assert.deepEqual(Object.keys(passwords), ["bob", "carol"]);
    assert.match(passwords.bob, /^[A-Za-z0-9]{16}$/);
    assert.equal(good.stdout, "", "no password on the terminal when they go to a file");
    const bob = await login(server.url, "bob", passwords.bob);
    const carol = await login(server.url, "carol", passwords.carol);
    const alice = await login(server.url, "alice", "alice-pw");
    assert.equal((await (await me(server.url, alice)).json()).display_name, "Alice");

    // Bad lists and a passwords file that exists: nothing written, the line named.
    const before = listed();
    for (const [args, reason] of [
        [["import", csv("bad.csv", "dave,Dave\nerin,Erin,extra\nfrank,Frank\n")], /bad\.csv, line 2: expected name,display name but found 3 fields/],
        [["import", csv("twice.csv", "dave,Dave\n\ndave,Dave again\n")], /line 3: "dave" is listed twice/],
        [["import", csv("ok.csv", "dave,Dave\n"), "--passwords-out", out], /never overwritten.*nothing was imported/],
    ]) {
        const r = users(args, store);
        assert.equal(r.status, 1, args.join(" "));
        assert.match(r.stderr, reason);
        assert.equal(r.stdout, "");
    }
    assert.deepEqual(listed(), before);

    // Shown once, on standard output, when no file is given.
    const shown = users(["import", csv("one.csv", "dave,Dave\n")], store);
    assert.equal(shown.status, 0, shown.stderr);
    assert.match(shown.stdout, /^dave,[A-Za-z0-9]{16}\n$/);

    assert.equal(users(["rename", "bob", "--display-name", "Robert"], store).status, 0);
    await until(async () => (await (await me(server.url, bob)).json()).display_name === "Robert", { what: "the new display name" });

    const reset = users(["reset-password", "carol", "--generate"], store);
    assert.equal(reset.status, 0, reset.stderr);
    const fresh = reset.stdout.trim();
    await until(async () => (await me(server.url, carol)).status === 401, { what: "carol's session to end" });
    await assert.rejects(login(server.url, "carol", passwords.carol));
    await login(server.url, "carol", fresh);

    assert.equal(users(["remove", "bob"], store).status, 0);
    await until(async () => (await me(server.url, bob)).status === 401, { what: "bob's session to end" });
    await assert.rejects(login(server.url, "bob", passwords.bob));
    assert.equal(users(["remove", "bob"], store).status, 1, "once only");
    assert.equal((await me(server.url, alice)).status, 200, "the others carry on");

    const rows = Object.fromEntries(listed().map((r) => [r[0], r]));
    assert.deepEqual(Object.keys(rows), ["alice", "carol", "dave"]);
    assert.notEqual(rows.alice[3], "never");
    assert.equal(rows.dave[3], "never");
});
