// The account store as kestrix-server and the users commands meet it: the accounts file of
// earlier versions imported once (passwords kept, the file untouched, every wrong shape refused),
// writers at once keep every user, and root's runs leave the files to their owner.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { SERVER_BIN } from "./lib/paths.mjs";
import { addUser, freePort, login, users } from "./lib/server.mjs";

function tempDir(t) {
    const dir = mkdtempSync(path.join(tmpdir(), "kx-accounts-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    return dir;
}

function run(args, input = "") {
    return spawnSync(SERVER_BIN, args, { input, encoding: "utf8", timeout: 20000 });
}

// Runs add-user without waiting; resolves to { status, stderr }.
function addUserAsync(accounts, name, password) {
    const proc = spawn(SERVER_BIN, ["add-user", name, "--accounts", accounts], { stdio: ["pipe", "ignore", "pipe"] });
    let stderr = "";
    proc.stderr.on("data", (d) => (stderr += d));
    proc.stdin.end(password + "\n");
    return { proc, done: new Promise((resolve) => proc.once("exit", (status) => resolve({ status, stderr }))) };
}

const HASH = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
const entry = (fields) => JSON.stringify({ version: 1, users: { alice: fields } });

// One or more wrong types at every level of the file.
const BAD_FILES = {
    "cut short": '{"version":1,"users":{"alice":',
    "a list": "[]",
    "a string": '"accounts"',
    "null": "null",
    "version as text": '{"version":"1","users":{}}',
    "version as a fraction": '{"version":1.5,"users":{}}',
    "version null": '{"version":null,"users":{}}',
    "no version": '{"users":{}}',
    "unknown version": '{"version":7,"users":{}}',
    "no users": '{"version":1}',
    "users a list": '{"version":1,"users":[]}',
    "users a string": '{"version":1,"users":"alice"}',
    "user name not allowed": JSON.stringify({ version: 1, users: { "a b": { display_name: "A", password_hash: HASH } } }),
    "user entry a string": '{"version":1,"users":{"alice":"Alice"}}',
    "user entry null": '{"version":1,"users":{"alice":null}}',
    "display name a number": entry({ display_name: 5, password_hash: HASH }),
    "display name a list": entry({ display_name: ["A"], password_hash: HASH }),
    "display name empty": entry({ display_name: "", password_hash: HASH }),
    "no display name": entry({ password_hash: HASH }),
    "hash null": entry({ display_name: "A", password_hash: null }),
    "hash an object": entry({ display_name: "A", password_hash: {} }),
    "hash in the clear": entry({ display_name: "A", password_hash: "hunter2" }),
    "no hash": entry({ display_name: "A" }),
};

test("every wrong shape of an old accounts file stops the server and add-user with exit 1, untouched", (t) => {
    const dir = tempDir(t);
    const accounts = path.join(dir, "accounts.json");
    for (const [what, text] of Object.entries(BAD_FILES)) {
        writeFileSync(accounts, text, { mode: 0o600 });
        const runs = {
            serve: run(["--listen", "127.0.0.1:0", "--accounts", accounts]),
            "add-user": run(["add-user", "bob", "--accounts", accounts], "bob-pw\n"),
        };
        for (const [how, r] of Object.entries(runs)) {
            assert.equal(r.signal, null, `${what}, ${how}: ended by ${r.signal}`);
            assert.equal(r.status, 1, `${what}, ${how}: ${r.stderr}`);
            assert.ok(r.stderr.includes(`${accounts} is not a valid accounts file`), `${what}, ${how}: ${r.stderr}`);
            assert.match(r.stderr, /left untouched/, `${what}, ${how}`);
        }
        assert.equal(readFileSync(accounts, "utf8"), text, what);
    }
    // The well-formed neighbour of these rows is accepted, and nothing was imported before it.
    writeFileSync(accounts, entry({ display_name: "A", password_hash: HASH }));
    assert.equal(run(["add-user", "bob", "--accounts", accounts], "bob-pw\n").status, 0);
    assert.match(users(["list"], { accounts }).stdout, /^alice +A +/m);
});

// An argon2id hash of "old-alice-pw", as an earlier version wrote it.
const OLD_ALICE = "$argon2id$v=19$m=65536,t=2,p=1$Q8GmLbcUhe5C/u/St3+E8w$0QN0xsR3QFGRUww3arUN7Vnc65iW5mUWZWAqbnDqrJI";

test("an old accounts file is imported once with its passwords, and left in place untouched", async (t) => {
    const dir = tempDir(t);
    const accounts = path.join(dir, "accounts.json");
    const text = JSON.stringify({ version: 1, users: { alice: { display_name: "Alice Old", password_hash: OLD_ALICE } } });
    writeFileSync(accounts, text, { mode: 0o600 });
    const before = statSync(accounts);
    const port = await freePort();
    const start = () => {
        const proc = spawn(SERVER_BIN, ["--listen", `127.0.0.1:${port}`, "--accounts", accounts], { stdio: ["ignore", "ignore", "pipe"] });
        let log = "";
        proc.stderr.on("data", (d) => (log += d));
        return { proc, log: () => log, exited: new Promise((r) => proc.once("exit", r)) };
    };
    const ready = async (s) => {
        for (const end = Date.now() + 20000; Date.now() < end; ) {
            assert.equal(s.proc.exitCode, null, s.log());
            if (await fetch(`http://127.0.0.1:${port}/api/state`).then(() => true, () => false)) return;
            await new Promise((r) => setTimeout(r, 50));
        }
        assert.fail("the server did not answer");
    };
    const first = start();
    t.after(() => first.proc.exitCode === null && first.proc.kill());
    await ready(first);
    assert.match(first.log(), /imported 1 users from .*accounts\.json/);
    const token = await login(`http://127.0.0.1:${port}`, "alice", "old-alice-pw");
    assert.equal(token.length, 64);
    first.proc.kill("SIGTERM");
    await first.exited;

    // Removed after the import, alice does not come back from the file on the next start.
    assert.equal(users(["remove", "alice"], { accounts }).status, 0);
    assert.equal(users(["add", "bob"], { accounts, input: "bob-pw\n" }).status, 0);
    const second = start();
    t.after(() => second.proc.exitCode === null && second.proc.kill());
    await ready(second);
    assert.doesNotMatch(second.log(), /imported/);
    second.proc.kill("SIGTERM");
    await second.exited;
    assert.equal(users(["list"], { accounts }).stdout.split("\n")[1].split(/ +/)[0], "bob");

    assert.equal(readFileSync(accounts, "utf8"), text);
    const after = statSync(accounts);
    assert.deepEqual([after.mtimeMs, after.mode, after.ino], [before.mtimeMs, before.mode, before.ino]);
});

test("add-user and users import runs at once all keep their users", async (t) => {
    const dir = tempDir(t);
    const accounts = path.join(dir, "accounts.json");
    addUser(accounts, "first", "pw");
    const names = ["u1", "u2", "u3", "u4", "u5"];
    const runs = names.map((n) => addUserAsync(accounts, n, n + "-pw").done);
    const csv = path.join(dir, "team.csv");
    writeFileSync(csv, Array.from({ length: 5 }, (_, i) => `t${i},Team ${i}`).join("\n"));
    const imported = new Promise((resolve) => {
        const proc = spawn(SERVER_BIN, ["users", "import", csv, "--accounts", accounts], { stdio: ["ignore", "pipe", "pipe"] });
        let stderr = "";
        proc.stderr.on("data", (d) => (stderr += d));
        proc.once("exit", (status) => resolve({ status, stderr }));
    });
    for (const r of await Promise.all([...runs, imported])) assert.equal(r.status, 0, r.stderr);
    const listed = users(["list"], { accounts }).stdout.trim().split("\n").slice(1).map((l) => l.split(" ")[0]);
    assert.deepEqual(listed.sort(), ["first", ...names, "t0", "t1", "t2", "t3", "t4"].sort());
    assert.equal(statSync(path.join(dir, "kestrix.db")).mode & 0o777, 0o600);
});

// `sudo kestrix-server add-user` without `-u`: the files stay the service user's, so the
// service can still open its store.
test("add-user as root keeps the store's owner, and a new store takes its directory's", { skip: process.getuid() !== 0 && "needs root" }, async (t) => {
    const SERVICE = { uid: 12345, gid: 12346 };
    const OTHER = { uid: 23456, gid: 23457 };
    const owner = (p) => [statSync(p).uid, statSync(p).gid];
    const dir = tempDir(t);
    chmodSync(dir, 0o755); // the service user must reach into it

    // An existing store: it keeps its owner, whoever runs add-user.
    const kept = path.join(dir, "kept");
    mkdirSync(kept, { mode: 0o700 });
    const accounts = path.join(kept, "accounts.json");
    const db = path.join(kept, "kestrix.db");
    addUser(accounts, "alice", "alice-pw");
    chownSync(kept, SERVICE.uid, SERVICE.gid);
    chownSync(db, SERVICE.uid, SERVICE.gid);
    addUser(accounts, "bob", "bob-pw");
    assert.deepEqual(owner(db), [SERVICE.uid, SERVICE.gid]);
    assert.equal(statSync(db).mode & 0o777, 0o600);
    for (const f of readdirSync(kept)) assert.deepEqual(owner(path.join(kept, f)), [SERVICE.uid, SERVICE.gid], f);

    // The service, as its own user, still starts on it and signs bob in; while it runs, root
    // adds carol, and the service signs her in too.
    const port = await freePort();
    const server = spawn(SERVER_BIN, ["--listen", `127.0.0.1:${port}`, "--accounts", accounts], {
        ...SERVICE,
        stdio: ["ignore", "ignore", "pipe"],
    });
    let log = "";
    server.stderr.on("data", (d) => (log += d));
    t.after(async () => {
        if (server.exitCode === null && server.signalCode === null) {
            server.kill("SIGTERM");
            await new Promise((r) => server.once("exit", r));
        }
    });
    const url = `http://127.0.0.1:${port}`;
    // Start-up makes a stand-in password hash, which takes a while on a busy machine.
    for (const end = Date.now() + 60000; server.exitCode === null && Date.now() < end; ) {
        if (await fetch(url + "/api/state").then(() => true, () => false)) break;
        await new Promise((r) => setTimeout(r, 50));
    }
    await assert.doesNotReject(login(url, "bob", "bob-pw"), `the service user's server signs bob in: ${log}`);
    addUser(accounts, "carol", "carol-pw");
    await assert.doesNotReject(login(url, "carol", "carol-pw"), log);
    for (const f of readdirSync(kept)) assert.deepEqual(owner(path.join(kept, f)), [SERVICE.uid, SERVICE.gid], f);

    // A new store in a directory of another user takes the directory's owner.
    const fresh = path.join(dir, "fresh");
    mkdirSync(fresh, { mode: 0o700 });
    chownSync(fresh, OTHER.uid, OTHER.gid);
    addUser(path.join(fresh, "accounts.json"), "dave", "dave-pw");
    assert.deepEqual(readdirSync(fresh), ["kestrix.db"], "nothing else left behind");
    assert.deepEqual(owner(path.join(fresh, "kestrix.db")), [OTHER.uid, OTHER.gid]);
});
