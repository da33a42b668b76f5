// The real kestrix-server executable: its command line, the accounts file, signals, the page
// files and the accelerated match clock.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { SERVER_BIN, SOURCE_DIR, UI_DIR } from "./lib/paths.mjs";
import { addUser, freePort, login, startServer, users } from "./lib/server.mjs";

function tempDir(t) {
    const dir = mkdtempSync(path.join(tmpdir(), "kx-cli-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    return dir;
}

function run(args, input = "") {
    return spawnSync(SERVER_BIN, args, { input, encoding: "utf8", timeout: 20000 });
}

test("add-user stores an argon2id hash in an owner-only store and refuses a duplicate or a bad name", (t) => {
    const dir = tempDir(t);
    const accounts = path.join(dir, "new", "accounts.json");
    const db = path.join(dir, "new", "kestrix.db");
    addUser(accounts, "alice", "s3cret pw", "Alice <b>");
    assert.equal(statSync(db).mode & 0o777, 0o600);
    assert.equal(statSync(path.dirname(db)).mode & 0o777, 0o700);
    assert.ok(!readFileSync(db).includes("s3cret"));
    assert.match(readFileSync(db, "latin1"), /\$argon2id\$/);
    const list = () => users(["list"], { accounts }).stdout;
    assert.match(list(), /^alice +Alice <b> +\d{4}-\d\d-\d\d \d\d:\d\d +never$/m);

    const dup = run(["add-user", "alice", "--accounts", accounts], "other\n");
    assert.equal(dup.status, 1);
    assert.match(dup.stderr, /already exists/);
    for (const [args, input] of [[["add-user", "bad name"], "pw\n"], [["add-user", "bob"], "\n"], [["users", "add", "bob", "--display-name", "tab\there"], "pw\n"]]) {
        const r = run([...args, "--accounts", accounts], input);
        assert.equal(r.status, 2, args.join(" "));
    }
    assert.equal(list().trim().split("\n").length, 2, "alice only");
    assert.ok(!existsSync(accounts), "no accounts file is written any more");
});

test("a store without users is a clear error that says how to add one", (t) => {
    const dir = tempDir(t);
    const r = run(["--listen", "127.0.0.1:0", "--accounts", path.join(dir, "none.json")]);
    assert.equal(r.status, 1);
    assert.match(r.stderr, /holds no users/);
    assert.match(r.stderr, /users add/);
    assert.ok(r.stderr.includes(path.join(dir, "kestrix.db")));
});

test("a corrupt accounts file is refused by the server and by add-user, and left untouched", (t) => {
    const accounts = path.join(tempDir(t), "accounts.json");
    const corrupt = '{"version":1,"users":{"alice":{"display_name":"A"';
    writeFileSync(accounts, corrupt, { mode: 0o600 });
    const serve = run(["--listen", "127.0.0.1:0", "--accounts", accounts]);
    assert.notEqual(serve.status, 0);
    assert.match(serve.stderr, /not a valid accounts file/);
    const add = run(["add-user", "bob", "--accounts", accounts], "pw\n");
    assert.notEqual(add.status, 0);
    assert.equal(readFileSync(accounts, "utf8"), corrupt);
});

test("bad command lines exit with status 2 and the usage", () => {
    for (const args of [["--listen", "nowhere"], ["--time-scale", "0"], ["--bogus"], ["add-user"], ["--input-trace"],
        ["users"], ["users", "drop", "x"], ["users", "remove"], ["users", "rename", "alice"], ["users", "import"],
        ["users", "list", "--generate"], ["users", "add", "a", "--passwords-out", "f"], ["--database"],
        ["--max-watchers", "-1"], ["--max-watchers", "many"], ["--max-watchers", "1001"], ["--max-watchers"]]) {
        const r = run(args);
        assert.equal(r.status, 2, args.join(" "));
        assert.match(r.stderr, /usage: kestrix-server/);
    }
});

test("an input trace that cannot be written stops the start with its reason", (t) => {
    const accounts = path.join(tempDir(t), "accounts.json");
    addUser(accounts, "alice", "pw", "Alice");
    const trace = path.join(tempDir(t), "missing-dir", "trace.txt");
    const r = run(["--listen", "127.0.0.1:0", "--accounts", accounts, "--input-trace", trace]);
    assert.equal(r.status, 1);
    assert.ok(r.stderr.includes(`cannot write the input trace ${trace}: No such file or directory`), r.stderr);
});

test("a malformed --public-address or --rtc-ports stops the start with status 1 and names the option", (t) => {
    const accounts = path.join(tempDir(t), "accounts.json");
    addUser(accounts, "alice", "pw", "Alice");
    for (const [option, value] of [
        ["--public-address", "example.org"], ["--public-address", "203.0.113.7:8040"], ["--public-address", "0.0.0.0"],
        ["--public-address", "::1"], ["--public-address", ""], ["--rtc-ports", "40000"], ["--rtc-ports", "40099-40000"],
        ["--rtc-ports", "80-90"], ["--rtc-ports", "40000-70000"], ["--rtc-ports", "a-b"],
    ]) {
        const r = run(["--listen", "127.0.0.1:0", "--accounts", accounts, "--public-address", "203.0.113.7", option, value]);
        assert.equal(r.status, 1, `${option} ${value}: ${r.stderr}`);
        assert.ok(r.stderr.startsWith(`kestrix-server: ${option} `), r.stderr);
        assert.ok(!r.stderr.includes("listening"), "it never started serving");
    }
    // Without a value it is a bad command line like any other.
    assert.equal(run(["--rtc-ports"]).status, 2);
    assert.equal(run(["--public-address"]).status, 2);
});

test("serves the page, logs one line per request without secrets, and ends cleanly on SIGTERM", async (t) => {
    const s = await startServer({ users: [{ name: "alice", password: "alice-pw", display: "Alice" }] });
    t.after(() => s.stop());
    const page = await fetch(s.url + "/");
    assert.equal(page.status, 200);
    assert.equal(await page.text(), readFileSync(path.join(UI_DIR, "index.html"), "utf8"));
    const token = await login(s.url, "alice", "alice-pw");
    await fetch(s.url + "/api/me", { headers: { Authorization: "Bearer " + token } });

    const exited = new Promise((resolve) => s.proc.once("exit", (code, signal) => resolve({ code, signal })));
    s.proc.kill("SIGTERM");
    assert.deepEqual(await exited, { code: 0, signal: null });
    const log = s.stderr();
    assert.match(log, /^GET \/ 200 [\d.]+ms$/m);
    assert.match(log, /^POST \/api\/login 200 [\d.]+ms$/m);
    assert.match(log, /^GET \/api\/me 200 [\d.]+ms$/m);
    assert.ok(!log.includes(token));
    assert.ok(!log.includes("alice-pw"));
});

test("--time-scale runs the match clock faster", async (t) => {
    const s = await startServer({ timeScale: 100 });
    t.after(() => s.stop());
    const token = await login(s.url, "alice", "alice-pw");
    const post = (p, body) =>
        fetch(s.url + p, {
            method: "POST",
            headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
            body: JSON.stringify(body),
        });
    assert.equal((await post("/api/slot", { slot: "Red1" })).status, 200);
    assert.equal((await post("/api/ready", { ready: true })).status, 200);
    assert.equal((await post("/api/match", { cmd: "start" })).status, 200);
    // 3 s of countdown and 30 s of AUTO pass in 0.33 s of real time.
    const phases = new Set();
    const deadline = Date.now() + 5000;
    while (Date.now() < deadline && !phases.has("teleop")) {
        phases.add((await (await fetch(s.url + "/api/state")).json()).phase);
        await new Promise((r) => setTimeout(r, 20));
    }
    assert.ok(phases.has("auto"), [...phases].join(","));
    assert.ok(phases.has("teleop"), [...phases].join(","));
});

test("--listen takes the address and the port", async (t) => {
    const accounts = path.join(tempDir(t), "accounts.json");
    addUser(accounts, "alice", "pw");
    const port = await freePort();
    const proc = spawn(SERVER_BIN, ["--listen", `127.0.0.1:${port}`, "--accounts", accounts], {
        stdio: ["ignore", "ignore", "pipe"],
    });
    t.after(() => proc.exitCode === null && proc.kill("SIGTERM"));
    let ok = false;
    for (let i = 0; i < 100 && !ok; i++) {
        ok = await fetch(`http://127.0.0.1:${port}/api/state`).then(() => true, () => false);
        if (!ok) await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(ok);
});

test("a listener that stops accepting ends the server with an error instead of leaving it silent", async (t) => {
    // The listening socket is destroyed from outside (ss -K), in a network namespace of the
    // test's own so that no other socket can be touched.
    const ns = `kx-listener-${process.pid}`;
    const ip = (...a) => execFileSync("ip", a, { stdio: "pipe" });
    try {
        ip("netns", "add", ns);
    } catch (e) {
        t.skip(`no network namespace here: ${e.message}`);
        return;
    }
    let proc = null;
    t.after(async () => {
        if (proc && proc.exitCode === null && proc.signalCode === null) {
            proc.kill("SIGKILL");
            await new Promise((r) => proc.once("exit", r));
        }
        ip("netns", "del", ns);
    });
    ip("netns", "exec", ns, "ip", "link", "set", "lo", "up");
    const accounts = path.join(tempDir(t), "accounts.json");
    addUser(accounts, "alice", "pw");
    proc = spawn("ip", ["netns", "exec", ns, SERVER_BIN, "--listen", "127.0.0.1:8040", "--accounts", accounts], {
        stdio: ["ignore", "ignore", "pipe"],
    });
    let log = "";
    proc.stderr.on("data", (d) => (log += d));
    const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
    for (let i = 0; i < 200 && !log.includes("listening on"); i++) await new Promise((r) => setTimeout(r, 50));
    assert.match(log, /listening on http:\/\/127\.0\.0\.1:8040/);

    ip("netns", "exec", ns, "ss", "-K", "-t", "state", "listening", "src", "127.0.0.1:8040");
    const timeout = new Promise((resolve) => setTimeout(() => resolve("still running after 10 s"), 10000));
    assert.deepEqual(await Promise.race([exited, timeout]), { code: 1, signal: null });
    assert.match(log, /the listener on 127\.0\.0\.1:8040 stopped accepting; exiting/);
});

test("a malformed --trusted-proxy stops the start; plain HTTP on a network address warns once", async (t) => {
    const accounts = path.join(tempDir(t), "accounts.json");
    addUser(accounts, "alice", "pw");
    for (const bad of ["10.0.0.0/33", "example.org", "10.0.0.1/", "::1/129", ""]) {
        const r = run(["--listen", "127.0.0.1:0", "--accounts", accounts, "--trusted-proxy", bad]);
        assert.equal(r.status, 1, bad);
        assert.match(r.stderr, /--trusted-proxy/, bad);
        assert.ok(!r.stderr.includes("listening on"), bad);
    }
    // Only the start-up lines are read: nothing connects to the server.
    const startup = async (args) => {
        const proc = spawn(SERVER_BIN, ["--accounts", accounts, ...args], { stdio: ["ignore", "ignore", "pipe"] });
        let log = "";
        proc.stderr.on("data", (d) => (log += d));
        for (let i = 0; i < 200 && !log.includes("listening on"); i++) await new Promise((r) => setTimeout(r, 50));
        const exited = new Promise((r) => proc.once("exit", r));
        proc.kill("SIGTERM");
        await exited;
        assert.match(log, /listening on/);
        return log.split("\n").filter((l) => l.includes("unencrypted")).length;
    };
    assert.equal(await startup(["--listen", "0.0.0.0:0"]), 1);
    assert.equal(await startup(["--listen", "0.0.0.0:0", "--trusted-proxy", "127.0.0.1", "--trusted-proxy", "::1/128"]), 0);
    assert.equal(await startup(["--listen", "127.0.0.1:0"]), 0);
});

test("--help and --version answer on standard output with status 0", () => {
    const version = readFileSync(path.join(SOURCE_DIR, "CMakeLists.txt"), "utf8").match(/project\(\w+ VERSION ([\d.]+)/)[1];
    const help = run(["--help"]);
    assert.equal(help.status, 0);
    assert.match(help.stdout, /^usage: kestrix-server /);
    assert.match(help.stdout, /--version/);
    assert.equal(help.stderr, "");
    for (const args of [["--version"], ["add-user", "--version"], ["--listen", "127.0.0.1:1", "--version"]]) {
        const r = run(args);
        assert.deepEqual([r.status, r.stdout, r.stderr], [0, `kestrix-server ${version}\n`, ""], args.join(" "));
    }
});
