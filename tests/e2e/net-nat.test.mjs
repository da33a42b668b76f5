// A server behind one-to-one NAT, as a cloud machine is: a namespace as the router (nftables
// DNAT and SNAT), the server in a namespace of its own on a private subnet the page's side has
// no route to, and the page loaded through the public address. With --public-address the
// answer names that address, with the ports the server's sockets have. Needs root.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { launchBrowser } from "./lib/browser.mjs";
import { createLab, isRoot, removeLabOrFail } from "./lib/netlab.mjs";
import { login, startServer } from "./lib/server.mjs";
import { inputTraceFile } from "./lib/station.mjs";
import { candidatesOf, openView, signedInDriver, until, viewStats, watchOffer } from "./lib/remote-view.mjs";

const skip = !isRoot() && "needs root (network namespaces, nftables, cgroup)";
const PORTS = [42000, 42002]; // three connections at once
const { dir, file: traceFile, received } = inputTraceFile("kx-net-nat-");

let lab, server, browser;
before(async () => {
    if (skip) return;
    lab = createLab({ subnet: "10.211.0", natSubnet: "10.212.0" });
    server = await startServer({
        users: [
            { name: "alice", password: "alice-pw", display: "Alice" },
            { name: "bob", password: "bob-pw", display: "Bob" },
        ],
        host: "0.0.0.0",
        urlHost: lab.innerAddr,
        netns: lab.serverNs,
        extraArgs: ["--input-trace", traceFile, "--public-address", lab.innerAddr, "--rtc-ports", PORTS.join("-")],
    });
    browser = await launchBrowser();
});
after(async () => {
    await browser?.close();
    await server?.stop();
    rmSync(dir, { recursive: true, force: true });
    removeLabOrFail(lab);
});

test("behind one-to-one NAT with --public-address, the page loads through the public address, and the view connects and drives", { skip }, async (t) => {
    // The private side is out of reach: only the public address leads to the server.
    await assert.rejects(fetch(`http://${lab.serverAddr}:8040/api/state`, { signal: AbortSignal.timeout(1500) }));
    const page = await signedInDriver(browser.context, server.url, { user: "alice", password: "alice-pw" });
    try {
        const before_ = received();
        await openView(page);
        const s = await viewStats(page);
        const cands = candidatesOf(s.answer).filter((c) => !c.address.includes(":"));
        assert.ok(cands.length >= 2, "IPv4 candidates in the answer");
        for (const c of cands) {
            assert.equal(c.address, lab.innerAddr, "the answer names the public address only");
            assert.ok(c.port >= PORTS[0] && c.port <= PORTS[1], `port ${c.port} within --rtc-ports`);
        }
        assert.equal(s.remoteAddress, lab.innerAddr, "the browser reached the server at its public address");
        assert.equal(s.protocol, "udp");
        await until(async () => (await viewStats(page)).echoes >= 50, "input echoes through the NAT");
        await until(async () => received() > before_ + 50, "input at the server");
        const f0 = (await viewStats(page)).frames;
        await page.waitForTimeout(2000);
        assert.ok((await viewStats(page)).frames > f0 + 20, "the picture keeps coming");

        // The range carries three connections: two watchers fit beside the driver, a fourth
        // connection is refused with the reason, and the server carries on.
        const token = await login(server.url, "bob", "bob-pw");
        assert.equal((await watchOffer(page, server.url, token)).status, 200);
        assert.equal((await watchOffer(page, server.url, token)).status, 200);
        const full = await watchOffer(page, server.url, token);
        assert.equal(full.status, 503);
        assert.match(full.body.error, /All 3 media ports of --rtc-ports 42000-42002 are taken/);
        const f1 = (await viewStats(page)).frames;
        await page.waitForTimeout(1000);
        assert.ok((await viewStats(page)).frames > f1 + 10, "the driver's picture goes on");
        assert.equal(server.proc.exitCode, null);
    } catch (e) {
        t.diagnostic(`server log:\n${server.stderr()}`);
        throw e;
    } finally {
        await page.close();
    }
});
