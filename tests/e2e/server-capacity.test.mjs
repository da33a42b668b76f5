// Drivers first: a server confined to one core, offered watchers until it refuses. The refusal is
// a 503 with a plain message and a line in the server's log, and the driver who came first keeps
// its frame rate. The watchers are lightweight webrtcbin peers (lib/receivers.py) on the other
// core; the driver is a Chromium page there too.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { cpus } from "node:os";
import { api, setup, sleep, waitFor } from "./fixtures/media-station.mjs";
import { startReceivers } from "./lib/receivers.mjs";

const AT_CAPACITY = "The server is at capacity for watchers; try again later.";

// Every thread of the process, those it starts later included, on one CPU.
const confine = (pid, cpu) => spawnSync("taskset", ["-a", "-c", "-p", String(cpu), String(pid)], { stdio: "ignore" });
// The processes of the browser with the profile `dir`.
function confineChromium(dir, cpu) {
    for (const d of readdirSync("/proc").filter((x) => /^\d+$/.test(x))) {
        try {
            if (readFileSync(`/proc/${d}/cmdline`, "utf8").includes(dir)) confine(d, cpu);
        } catch {
            // ended meanwhile
        }
    }
}

async function driverFps(page, id, ms) {
    const before = (await page.evaluate((i) => window.kx.videoStats(i), id)).framesDecoded;
    await sleep(ms);
    return ((await page.evaluate((i) => window.kx.videoStats(i), id)).framesDecoded - before) / (ms / 1000);
}

test("a server on one core refuses watchers beyond its capacity, and its driver keeps the frame rate", { skip: cpus().length < 2 && "needs two cores" }, async () => {
    const env = await setup({ users: 8, extraArgs: ["--max-watchers", "64"] });
    const watchers = startReceivers({ cpu: 1 });
    try {
        const { server, page, tokens } = env;
        confine(server.proc.pid, 0);
        confineChromium(env.browserDir, 1);
        assert.equal((await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" })).status, 200);
        const driver = await page.evaluate(([u, t]) => window.kx.openConn(u, t, null), [server.url, tokens[0]]);
        await waitFor(async () => (await page.evaluate((i) => window.kx.videoStats(i), driver)).framesDecoded > 30, "the driver's video", 20000);
        const alone = await driverFps(page, driver, 3000);

        // Four at a time over two views, until one is refused: seven users hold up to 28.
        let admitted = 0, refusal = null;
        for (let batch = 0; !refusal && batch < 7; batch++) {
            const answers = await Promise.all(
                [0, 1, 2, 3].map((k) => watchers.open(server.url, tokens[1 + batch], k % 2 ? "Blue1" : "Red1")),
            );
            admitted += answers.filter((a) => a.status === 200).length;
            refusal = answers.find((a) => a.status !== 200) || null;
            await sleep(1500);
        }
        assert.ok(refusal, `28 watchers admitted on one core: ${server.stderr().split("\n").filter((l) => l.includes("media")).slice(-5).join("\n")}`);
        assert.equal(refusal.status, 503);
        assert.equal(refusal.error, AT_CAPACITY);
        assert.match(server.stderr(), /media: a watcher of (Red1|Blue1) refused: the server is at capacity for watchers/);

        // Those admitted stream, and the driver's picture holds (on a machine shared with other
        // work the driver alone may be below 30: it must not fall further for the watchers).
        await sleep(2000);
        const fps = await driverFps(page, driver, 5000);
        assert.ok(fps >= Math.min(25, 0.85 * alone), `driver at ${fps.toFixed(1)} frames/s with ${admitted} watchers, ${alone.toFixed(1)} alone`);
        const stats = await watchers.stats();
        const streaming = Object.values(stats).filter((s) => s.frames > 30).length;
        assert.ok(streaming >= admitted - 1, `${streaming} of ${admitted} admitted watchers got video`);
    } finally {
        await watchers.stop();
        await env.close();
    }
});
