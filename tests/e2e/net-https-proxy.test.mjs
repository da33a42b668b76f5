// HTTPS through a real reverse proxy, set up as the README's "Serve on the internet" says: the
// server on the loopback of a network namespace of the test's own, trusting X-Forwarded-For from
// 127.0.0.1 alone, and Caddy beside it with its own certificate authority (`tls internal`). The
// page, sign-in, lobby and the driver view all go over https://; the clients behind the proxy
// keep budgets of their own; a forged X-Forwarded-For from anywhere else changes nothing.
// Needs root (namespace, nftables, cgroup).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import https from "node:https";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createLab, isRoot, removeLabOrFail } from "./lib/netlab.mjs";
import { launchBrowser } from "./lib/browser.mjs";
import { startServer } from "./lib/server.mjs";
import { until, waitForScreen } from "./lib/page.mjs";

const FAKE_PADS = readFileSync(fileURLToPath(new URL("./fixtures/fake-gamepads.js", import.meta.url)), "utf8");
const skip = !isRoot() && "needs root (network namespace, nftables, cgroup)";
const SITE = "kestrix.test";
const HTTPS_PORT = 8443;
const ORIGIN = `https://${SITE}:${HTTPS_PORT}`;
const SUBNET = "10.220.0";
// Addresses of the test's side of the link: two clients that reach the server through Caddy,
// and one that goes to the server directly, past the proxy.
const CLIENT_A = `${SUBNET}.3`;
const CLIENT_B = `${SUBNET}.4`;
const STRANGER = `${SUBNET}.5`;
const BURST = 10; // sign-in checks an address may spend at once

let lab, server, caddy, dir;
before(async () => {
    if (skip) return;
    dir = mkdtempSync(path.join(tmpdir(), "kx-https-"));
    lab = createLab({ subnet: SUBNET });
    for (const a of [CLIENT_A, CLIENT_B, STRANGER]) execFileSync("ip", ["addr", "add", `${a}/24`, "dev", lab.outer]);
    // All addresses of the namespace, so that a client can also come past the proxy; the
    // README's deployment listens on 127.0.0.1 alone.
    server = await startServer({
        users: [
            { name: "alice", password: "alice-pw", display: "Alice" },
            { name: "bob", password: "bob-pw", display: "Bob" },
        ],
        host: lab.innerAddr,
        listen: "0.0.0.0",
        netns: lab.ns,
        extraArgs: ["--trusted-proxy", "127.0.0.1"],
    });
    caddy = await startCaddy(dir, lab.ns);
});
after(async () => {
    await caddy?.stop();
    await server?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
    removeLabOrFail(lab);
});

// Caddy in the namespace, its state (certificate authority included) under `home`, with the
// README's site block and, for the test, no admin endpoint, no change to the machine's trust
// store and unprivileged ports.
async function startCaddy(home, ns) {
    const caddyfile = path.join(home, "Caddyfile");
    writeFileSync(
        caddyfile,
        `{
    admin off
    skip_install_trust
    http_port 8080
    https_port ${HTTPS_PORT}
}

${SITE} {
    tls internal
    reverse_proxy 127.0.0.1:8040
}
`,
    );
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config") };
    const proc = spawn("ip", ["netns", "exec", ns, "caddy", "run", "--config", caddyfile, "--adapter", "caddyfile"], {
        env,
        stdio: ["ignore", "ignore", "pipe"],
    });
    let log = "";
    proc.stderr.on("data", (d) => (log += d));
    const stop = async () => {
        if (proc.exitCode === null && proc.signalCode === null) {
            const ended = new Promise((r) => proc.once("exit", r));
            proc.kill("SIGTERM");
            await ended;
        }
    };
    const ca = path.join(home, "data", "caddy", "pki", "authorities", "local", "root.crt");
    try {
        await until(
            async () => {
                if (proc.exitCode !== null) throw new Error(`caddy exited: ${log}`);
                try {
                    return (await request({ from: CLIENT_A, ca: readFileSync(ca), path: "/api/state" })).status === 200;
                } catch {
                    return false;
                }
            },
            { timeout: 30000, what: "caddy to serve https" },
        );
    } catch (e) {
        await stop();
        throw new Error(`${e.message}\n${log}`);
    }
    return { ca: readFileSync(ca), log: () => log, stop };
}

// One request from a given address of ours: through Caddy over HTTPS (checked against Caddy's
// own authority, under the site's name), or, with `direct`, to the server's own port in clear.
function request({ from, ca, path: p, body, headers = {}, direct = false }) {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const opts = {
        localAddress: from,
        method: data === undefined ? "GET" : "POST",
        path: p,
        agent: false,
        headers: { ...(data === undefined ? {} : { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) }), ...headers },
    };
    const [lib, target] = direct
        ? [http, { host: lab.innerAddr, port: 8040 }]
        : [https, { host: lab.innerAddr, port: HTTPS_PORT, servername: SITE, ca, headers: { Host: `${SITE}:${HTTPS_PORT}`, ...opts.headers } }];
    return new Promise((resolve, reject) => {
        const req = lib.request({ ...opts, ...target }, (res) => {
            let text = "";
            res.on("data", (d) => (text += d));
            res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
        });
        req.setTimeout(180000, () => req.destroy(new Error("no answer in 180 s")));
        req.on("error", reject);
        req.end(data);
    });
}

// `count` sign-ins at once from one address, each with a name of its own (so that only the
// address's budget can refuse them); the answers' statuses, sorted.
async function burst(count, tag, opts) {
    const answers = await Promise.all(
        Array.from({ length: count }, (_, i) => request({ ...opts, path: "/api/login", body: { username: `${tag}${i}`, password: "guess" } })),
    );
    return answers.map((a) => a.status).sort();
}
const expected = (checked, refused) => [...Array(checked).fill(401), ...Array(refused).fill(429)];

test("the page, sign-in, lobby and the driver view's video all over https through Caddy", { skip }, async (t) => {
    const browser = await launchBrowser({ args: ["--ignore-certificate-errors", `--host-resolver-rules=MAP ${SITE} ${lab.innerAddr}`] });
    try {
        const page = await browser.context.newPage();
        await page.addInitScript(FAKE_PADS);
        const plain = [];
        page.on("request", (r) => {
            if (/^(https?|wss?):/.test(r.url()) && !r.url().startsWith(ORIGIN + "/")) plain.push(r.url());
        });

        await page.goto(ORIGIN + "/");
        await waitForScreen(page, "s-server");
        await page.fill("#server", ORIGIN);
        await page.click("#serverform button");
        await waitForScreen(page, "s-login");
        await page.fill("#u", "alice");
        await page.fill("#p", "alice-pw");
        const signInStart = Date.now();
        await page.click("#loginform button");
        await waitForScreen(page, "s-lobby");
        const signInMs = Date.now() - signInStart;

        await page.locator("#slots > *").first().getByRole("button", { name: "Take this station" }).click();
        await page.evaluate(() => (window.__pads = [window.__pad(0, "Pad", { pressed: [9], axes: [0.5, 0, 0, 0] })]));
        await until(() => page.evaluate(() => bound[0] === 0 && !document.getElementById("toplay").disabled), { what: "bound, station held" });
        // On a machine this busy the server may not gather its candidates in time and answer the
        // offer with 503; the page then stays on "connecting…", and its user opens the view again.
        let viewStart;
        for (let attempt = 1; ; attempt++) {
            viewStart = Date.now();
            const offered = page.waitForResponse((r) => r.url() === ORIGIN + "/api/offer", { timeout: 60000 });
            await page.click("#toplay");
            const status = (await offered).status();
            if (status === 200 || attempt === 3) {
                assert.equal(status, 200, "the offer is answered");
                break;
            }
            t.diagnostic(`offer answered ${status}; opening the view again`);
            await page.click("#back");
            await waitForScreen(page, "s-lobby");
        }
        await until(() => page.evaluate(() => document.getElementById("v").videoWidth > 0), { timeout: 60000, what: "the first frame" }).catch(async (e) => {
            const state = await page.evaluate(() => [document.getElementById("conn").textContent, pc?.connectionState, pc?.iceConnectionState]);
            throw new Error(`${e.message} (connection: ${state.join(", ")})\n${server.stderr().split("\n").filter((l) => !/^(GET|POST) /.test(l)).join("\n")}`);
        });
        const firstFrameMs = Date.now() - viewStart;
        const frames = () => page.evaluate(() => document.getElementById("v").getVideoPlaybackQuality().totalVideoFrames);
        const f0 = await frames();
        const s0 = await page.evaluate(() => seq);
        await page.waitForTimeout(3000);
        const fps = ((await frames()) - f0) / 3;
        const sent = (await page.evaluate(() => seq)) - s0;
        t.diagnostic(`over https through Caddy: sign-in ${signInMs} ms (form to lobby), first frame ${firstFrameMs} ms after opening the view, ${fps.toFixed(1)} frames/s, ${sent} input packets in 3 s`);

        assert.equal(await page.evaluate(() => location.origin), ORIGIN);
        assert.equal(await page.evaluate(() => localStorage.getItem("kx.server")), ORIGIN);
        assert.equal(await page.textContent("#conn"), "connected");
        assert.ok(fps > 10, `the picture moves (${fps.toFixed(1)} frames/s)`);
        assert.ok(sent > 50, `the gamepads drive (${sent} packets)`);
        assert.deepEqual(plain, [], "nothing went anywhere but the https origin");
    } finally {
        await browser.close();
    }
});

test("two clients behind the proxy have sign-in budgets of their own", { skip }, async () => {
    const ca = caddy.ca;
    // At the same moment (a budget is spent when a sign-in arrives, before its check waits its
    // turn), A asks for more checks than its budget holds and B signs in once. A's checks beyond
    // its budget are refused; B, through the same proxy, is not. Seen as the proxy's one
    // address, three of these thirteen would be refused, B's or A's.
    // B goes first, so that its check does not wait behind A's ten (checks run at idle priority
    // and take long on a busy machine).
    const [b, a] = await Promise.all([
        request({ from: CLIENT_B, ca, path: "/api/login", body: { username: "bob", password: "bob-pw" } }),
        // A also claims to be B: Caddy replaces what a client says with the address it sees.
        burst(BURST + 2, "ghosta", { from: CLIENT_A, ca, headers: { "X-Forwarded-For": CLIENT_B } }),
    ]);
    assert.deepEqual(a, expected(BURST, 2));
    assert.equal(b.status, 200, b.text);
    assert.match(JSON.parse(b.text).token, /^[0-9a-f]{64}$/);
});

test("X-Forwarded-For from an address that is not a trusted proxy changes nothing", { skip }, async () => {
    // Past the proxy, each sign-in claims another client's address, a made-up one, or garbage:
    // had the server believed any of them, the budgets would be new and nothing refused.
    const forged = [CLIENT_B, "198.51.100.7", "198.51.100.7, 127.0.0.1", "127.0.0.1", "garbage", "", "::1", "203.0.113.9:555"];
    const statuses = (
        await Promise.all(
            Array.from({ length: BURST + 4 }, (_, i) =>
                request({ from: STRANGER, direct: true, path: "/api/login", body: { username: `forger${i}`, password: "guess" }, headers: { "X-Forwarded-For": forged[i % forged.length] } }),
            ),
        )
    )
        .map((a) => a.status)
        .sort();
    assert.deepEqual(statuses, expected(BURST, 4), "one budget: the stranger's own address");
    // The claimed client, through the proxy, still signs in.
    const ok = await request({ from: CLIENT_B, ca: caddy.ca, path: "/api/login", body: { username: "alice", password: "alice-pw" } });
    assert.equal(ok.status, 200, ok.text);
});
