// Starts a real kestrix-server on a free loopback port with a fresh account store (a SQLite file
// beside `accounts`, or `database`).
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import net from "node:net";
import { SERVER_BIN } from "./paths.mjs";

export async function freePort(host = "127.0.0.1") {
    const srv = net.createServer();
    await new Promise((resolve) => srv.listen(0, host, resolve));
    const { port } = srv.address();
    await new Promise((resolve) => srv.close(resolve));
    return port;
}

export function addUser(accounts, name, password, displayName, { netns, database } = {}) {
    const args = ["add-user", name, "--accounts", accounts];
    if (database) args.push("--database", database);
    if (displayName !== undefined) args.push("--display-name", displayName);
    const [cmd, argv] = netns ? ["ip", ["netns", "exec", netns, SERVER_BIN, ...args]] : [SERVER_BIN, args];
    const r = spawnSync(cmd, argv, { input: password + "\n", encoding: "utf8" });
    if (r.status !== 0) throw new Error(`add-user ${name} failed: ${r.stderr}`);
}

// Runs `kestrix-server users ARGS...` on the store; returns { status, stdout, stderr }.
export function users(args, { accounts, database, input = "" } = {}) {
    const argv = ["users", ...args];
    if (accounts) argv.push("--accounts", accounts);
    if (database) argv.push("--database", database);
    return spawnSync(SERVER_BIN, argv, { input, encoding: "utf8", timeout: 60000 });
}

// users: [{ name, password, display }]. Returns { url, port, accounts, proc, stderr(), stop(),
// restart() }; restart() stops the process and starts a new one on the same port and store.
// `database`: a postgresql:// URL shared with other servers (users are added to it, once).
// `urlHost`: where clients reach it when that is not `host` (a server behind NAT).
// `listen` (default `host`): the address served on, when the url names another (`host`).
export async function startServer({
    users = [{ name: "alice", password: "alice-pw", display: "Alice" }],
    host = "127.0.0.1",
    listen = host,
    timeScale,
    extraArgs = [],
    netns,
    urlHost,
    database,
} = {}) {
    const dir = mkdtempSync(path.join(tmpdir(), "kx-server-"));
    const accounts = path.join(dir, "accounts.json");
    for (const u of users) addUser(accounts, u.name, u.password, u.display, { database });
    const port = netns ? 8040 : await freePort(host);
    const args = ["--listen", `${listen}:${port}`, "--accounts", accounts, ...extraArgs];
    if (database) args.push("--database", database);
    if (timeScale) args.push("--time-scale", String(timeScale));
    const url = `http://${urlHost ?? host}:${port}`;
    let log = "";
    const server = { url, port, accounts, stderr: () => log };
    const launch = async () => {
        const proc = netns
            ? spawn("ip", ["netns", "exec", netns, SERVER_BIN, ...args], { stdio: ["ignore", "inherit", "pipe"] })
            : spawn(SERVER_BIN, args, { stdio: ["ignore", "inherit", "pipe"] });
        proc.stderr.on("data", (d) => (log += d));
        server.proc = proc;
        const deadline = Date.now() + 10000;
        for (;;) {
            if (proc.exitCode !== null) throw new Error(`kestrix-server exited: ${log}`);
            try {
                await fetch(url + "/api/state");
                break;
            } catch {
                if (Date.now() > deadline) throw new Error(`kestrix-server did not answer: ${log}`);
                await new Promise((r) => setTimeout(r, 50));
            }
        }
    };
    const halt = async () => {
        const { proc } = server;
        if (proc.exitCode === null) {
            proc.kill("SIGTERM");
            await new Promise((r) => proc.once("exit", r));
        }
    };
    await launch();
    server.restart = async () => {
        await halt();
        await launch();
    };
    server.stop = async () => {
        await halt();
        rmSync(dir, { recursive: true, force: true });
    };
    return server;
}

// Signs a user in over HTTP and returns the token.
export async function login(url, username, password) {
    const res = await fetch(url + "/api/login", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username, password }),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error);
    return body.token;
}
