// Starts the real host executable (the product or its test build) under the X display that
// xvfb-run provides, and reaches its page over the Chrome DevTools Protocol.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import CDP from "chrome-remote-interface";
import { BUILD_DIR } from "./paths.mjs";
import { freePort } from "./server.mjs";

export const PRODUCT_HOST = path.join(BUILD_DIR, "host", "kestrix-station");
// Same host, but its gamepad poller reads orders from standard input (see command()).
export const TEST_HOST = path.join(BUILD_DIR, "host", "kestrix-station-testhost");
export const APP_ORIGIN = "kestrix://app";
export const TITLE = "KESTRIX Driver Station";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every process below pid (the web engine's helpers, for the host), zombies left out.
export function descendants(pid) {
    const parent = new Map();
    for (const entry of readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
            const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
            if (state !== "Z") parent.set(Number(entry), Number(ppid));
        } catch {
            // gone meanwhile
        }
    }
    const tree = [pid];
    for (let i = 0; i < tree.length; i++) for (const [p, pp] of parent) if (pp === tree[i]) tree.push(p);
    return tree.slice(1);
}

// A fresh home for the host: profile and Web Storage live here, so passing the same home to a
// second start shows what the first one kept. remove() deletes it.
export function makeHome() {
    const dir = mkdtempSync(path.join(tmpdir(), "kx-host-home-"));
    return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

function hostEnv(home, port, extra) {
    const env = { ...process.env, ...extra };
    for (const k of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"]) delete env[k];
    const runtime = path.join(home, "runtime");
    mkdirSync(runtime, { recursive: true, mode: 0o700 });
    return {
        ...env,
        HOME: home,
        XDG_DATA_HOME: path.join(home, ".local/share"),
        XDG_CONFIG_HOME: path.join(home, ".config"),
        XDG_CACHE_HOME: path.join(home, ".cache"),
        XDG_RUNTIME_DIR: runtime,
        // Qt's own variables: running as root, and the page exposed over CDP for the test. The
        // host draws in software by itself on the virtual display (no GPU there); KX_RENDERING
        // passes through for comparisons.
        QTWEBENGINE_DISABLE_SANDBOX: "1",
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    };
}

async function waitFor(check, what, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await check().catch(() => undefined);
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
        await sleep(50);
    }
}

function xdotool(...args) {
    return execFileSync("xdotool", args, { encoding: "utf8" }).trim();
}

// Options: bin (PRODUCT_HOST or TEST_HOST), home (from makeHome(); a fresh one otherwise,
// removed by stop()), pageUrl (prefix of the page to attach to; our origin unless another
// program is started), env (further environment variables), args (its command line).
// Resolves once that page is reachable over CDP.
export async function startHost({ bin = TEST_HOST, home, pageUrl = APP_ORIGIN, env = {}, args = [] } = {}) {
    const ownHome = home ? null : makeHome();
    const homeDir = home ? home.dir : ownHome.dir;
    const port = await freePort();
    const started = Date.now();
    const proc = spawn(bin, args, { env: hostEnv(homeDir, port, env), stdio: ["pipe", "pipe", "pipe"] });
    let stderr = "";
    proc.stderr.on("data", (d) => (stderr += d));
    const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
    const lines = readline.createInterface({ input: proc.stdout });
    const answers = [];
    const waiters = [];
    lines.on("line", (line) => (waiters.length ? waiters.shift()(line) : answers.push(line)));

    let client;
    try {
        const target = await waitFor(async () => {
            if (proc.exitCode !== null) throw new Error(`host exited early (${proc.exitCode}): ${stderr}`);
            const list = await CDP.List({ host: "127.0.0.1", port });
            return list.find((t) => t.type === "page" && t.url.startsWith(pageUrl));
        }, "the host's page over CDP").catch((e) => {
            throw new Error(`${e.message}\n${stderr}`);
        });
        client = await CDP({ host: "127.0.0.1", port, target: target.id });
        await client.Runtime.enable();
    } catch (e) {
        proc.kill("SIGKILL");
        ownHome?.remove();
        throw e;
    }

    // Evaluates an expression in the page (promises awaited) and returns its value.
    async function evaluate(expression) {
        const r = await client.Runtime.evaluate({ expression, awaitPromise: true, returnByValue: true });
        if (r.exceptionDetails) {
            const ex = r.exceptionDetails.exception;
            throw new Error(ex?.description ?? ex?.value ?? r.exceptionDetails.text);
        }
        return r.result.value;
    }

    // The top-level window of the host (the visible one named like the product).
    async function windowId() {
        return waitFor(async () => {
            const ids = xdotool("search", "--onlyvisible", "--pid", String(proc.pid)).split("\n").filter(Boolean);
            return ids.find((id) => xdotool("getwindowname", id) === TITLE) ?? ids[0];
        }, "the host window");
    }

    async function geometry() {
        const out = xdotool("getwindowgeometry", "--shell", await windowId());
        const g = Object.fromEntries(out.split("\n").map((l) => l.split("=")));
        return { width: Number(g.WIDTH), height: Number(g.HEIGHT), x: Number(g.X), y: Number(g.Y) };
    }

    async function title() {
        return xdotool("getwindowname", await windowId());
    }

    // Screenshot of the host's window as it is on the X display.
    async function screenshot(file) {
        execFileSync("import", ["-window", await windowId(), file]);
        return file;
    }

    // Test build only: sends one order to the stand-in poller and resolves with its answer line.
    function command(line) {
        const answer = answers.length ? Promise.resolve(answers.shift()) : new Promise((r) => waiters.push(r));
        proc.stdin.write(line + "\n");
        return answer;
    }

    // Ends the host the way a desktop session does (SIGTERM) and waits for it to go.
    async function stop() {
        await client?.close().catch(() => {});
        if (proc.exitCode === null && proc.signalCode === null) {
            proc.kill("SIGTERM");
            const timer = setTimeout(() => proc.kill("SIGKILL"), 10000);
            await exited;
            clearTimeout(timer);
        }
        ownHome?.remove();
        return exited;
    }

    return {
        proc, port, started, client, evaluate, geometry, title, windowId, screenshot, command, stop,
        stderr: () => stderr, exited,
        waitFor: (expr, what = expr, ms) => waitFor(() => evaluate(expr), what, ms),
    };
}

// A window manager on the virtual display, so that size hints (the minimum size) are
// enforced the way a desktop does. Returns stop().
export async function startWindowManager() {
    const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    await waitFor(async () => {
        if (wm.exitCode !== null) throw new Error("openbox exited");
        const out = execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { encoding: "utf8" });
        return /window id/.test(out);
    }, "the window manager", 10000);
    return async () => {
        if (wm.exitCode === null) {
            wm.kill("SIGTERM");
            await new Promise((r) => wm.once("exit", r));
        }
    };
}
