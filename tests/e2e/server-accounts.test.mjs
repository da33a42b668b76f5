// The accounts file as kestrix-server and add-user meet it: every wrong shape is refused with the
// same clear error and leaves the file as it was, and writers running at once keep every user.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { SERVER_BIN } from "./lib/paths.mjs";
import { addUser, freePort } from "./lib/server.mjs";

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

test("every wrong shape of the accounts file stops the server and add-user with exit 1, untouched", (t) => {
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
        assert.deepEqual(readdirSync(dir), ["accounts.json"], what);
    }
    // The well-formed neighbour of these rows is accepted.
    writeFileSync(accounts, entry({ display_name: "A", password_hash: HASH }));
    assert.equal(run(["add-user", "bob", "--accounts", accounts], "bob-pw\n").status, 0);
});

test("add-user runs at once all keep their user", async (t) => {
    const accounts = path.join(tempDir(t), "accounts.json");
    addUser(accounts, "first", "pw");
    const names = ["u1", "u2", "u3", "u4", "u5", "u6"];
    const runs = names.map((n) => addUserAsync(accounts, n, n + "-pw").done);
    for (const r of await Promise.all(runs)) assert.equal(r.status, 0, r.stderr);
    const users = JSON.parse(readFileSync(accounts, "utf8")).users;
    assert.deepEqual(Object.keys(users).sort(), ["first", ...names]);
    assert.equal(statSync(accounts).mode & 0o777, 0o600);
    const left = readdirSync(path.dirname(accounts)).sort();
    assert.deepEqual(left, ["accounts.json", "accounts.json.lock"], "no temporary file left behind");
});

// A blocked flock shows in /proc/locks as a "->" line naming the file's inode.
async function waitForLockWaiter(lockFile, proc) {
    const inode = statSync(lockFile).ino;
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && proc.exitCode === null) {
        const waiting = readFileSync("/proc/locks", "utf8")
            .split("\n")
            .some((line) => line.includes("->") && line.includes(`:${inode} `));
        if (waiting) return;
        await new Promise((r) => setTimeout(r, 20));
    }
    assert.fail("add-user never waited for the lock");
}

test("add-user waits for the lock and reads the file again under it", async (t) => {
    const accounts = path.join(tempDir(t), "accounts.json");
    addUser(accounts, "alice", "alice-pw", "Alice");
    const lockFile = accounts + ".lock";
    // Another writer holds the lock (flock(1) until its standard input ends).
    const holder = spawn("flock", [lockFile, "sh", "-c", "echo locked; exec cat >/dev/null"], {
        stdio: ["pipe", "pipe", "inherit"],
    });
    t.after(() => holder.exitCode === null && holder.kill());
    await new Promise((resolve) => holder.stdout.once("data", resolve));

    const bob = addUserAsync(accounts, "bob", "bob-pw");
    await waitForLockWaiter(lockFile, bob.proc);
    // While add-user waits, the other writer adds a user of its own.
    const doc = JSON.parse(readFileSync(accounts, "utf8"));
    doc.users.zed = { display_name: "Zed", password_hash: doc.users.alice.password_hash };
    writeFileSync(accounts, JSON.stringify(doc));
    holder.stdin.end();

    const r = await bob.done;
    assert.equal(r.status, 0, r.stderr);
    const users = JSON.parse(readFileSync(accounts, "utf8")).users;
    assert.deepEqual(Object.keys(users).sort(), ["alice", "bob", "zed"]);
});

// `sudo kestrix-server add-user` without `-u`: the files stay the service user's, so the
// service can still read its accounts and a later add-user as that user can still lock them.
test("add-user as root keeps the accounts file's owner, and a new file takes its directory's", { skip: process.getuid() !== 0 && "needs root" }, async (t) => {
    const SERVICE = { uid: 12345, gid: 12346 };
    const OTHER = { uid: 23456, gid: 23457 };
    const owner = (p) => [statSync(p).uid, statSync(p).gid];
    const dir = tempDir(t);
    chmodSync(dir, 0o755); // the service user must reach into it

    // An existing file: it and its lock keep their owner, whoever runs add-user.
    const kept = path.join(dir, "kept");
    mkdirSync(kept, { mode: 0o700 });
    const accounts = path.join(kept, "accounts.json");
    addUser(accounts, "alice", "alice-pw");
    chownSync(kept, SERVICE.uid, SERVICE.gid);
    chownSync(accounts, SERVICE.uid, SERVICE.gid);
    chownSync(accounts + ".lock", 0, 0); // left behind as root's by an earlier run
    addUser(accounts, "bob", "bob-pw");
    assert.deepEqual(owner(accounts), [SERVICE.uid, SERVICE.gid]);
    assert.equal(statSync(accounts).mode & 0o777, 0o600);
    assert.deepEqual(owner(accounts + ".lock"), [SERVICE.uid, SERVICE.gid]);
    assert.deepEqual(Object.keys(JSON.parse(readFileSync(accounts, "utf8")).users).sort(), ["alice", "bob"]);

    // The service, as its own user, still starts on it and signs bob in.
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
    const login = await fetch(url + "/api/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username: "bob", password: "bob-pw" }),
    }).catch((e) => ({ status: e.message }));
    assert.equal(login?.status, 200, `the service user's server signs bob in: ${log}`);

    // A new file in a directory of another user: file and lock take the directory's owner.
    const fresh = path.join(dir, "fresh");
    mkdirSync(fresh, { mode: 0o700 });
    chownSync(fresh, OTHER.uid, OTHER.gid);
    const created = path.join(fresh, "accounts.json");
    addUser(created, "carol", "carol-pw");
    assert.deepEqual(owner(created), [OTHER.uid, OTHER.gid]);
    assert.deepEqual(owner(created + ".lock"), [OTHER.uid, OTHER.gid]);
    assert.deepEqual(readdirSync(fresh).sort(), ["accounts.json", "accounts.json.lock"], "no temporary file left behind");
});
