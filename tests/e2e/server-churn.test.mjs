// Connections that end leave nothing behind in the server: after a few dozen drivers and
// watchers have come and gone (real Chromium, the real server), its open descriptors and threads
// are back to what they were after a first connection. A pipeline, socket or thread kept per
// connection would show up here. Memory is the soak benchmark's concern (bench/soak).
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { api, setup, sleep, waitFor } from "./fixtures/media-station.mjs";

const SLOTS = ["Red1", "Red2", "Blue1", "Blue2"];

function counts(pid) {
    const threads = Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/^Threads:\s+(\d+)/m)[1]);
    return { fds: readdirSync(`/proc/${pid}/fd`).length, threads };
}

// Waits until the counts have held still for a while (threads of a stopped pipeline end a little
// after it, and GLib's thread pools let idle threads go after a few seconds); returns them.
async function settled(pid, ms = 30000) {
    let last = counts(pid);
    let since = Date.now();
    const end = Date.now() + ms;
    while (Date.now() < end) {
        await sleep(250);
        const now = counts(pid);
        if (now.fds !== last.fds || now.threads !== last.threads) {
            last = now;
            since = Date.now();
        } else if (Date.now() - since >= 3000) {
            break;
        }
    }
    return last;
}

test("after dozens of connections end, the server's descriptors and threads are back to their idle count", async (t) => {
    const env = await setup({ users: 2 });
    t.after(env.close);
    const { server, page, tokens } = env;
    const pid = server.proc.pid;
    assert.equal((await api(server.url, tokens[0], "POST", "/api/slot", { slot: "Red1" })).status, 200);
    const logged = (what) => (server.stderr().match(new RegExp(`^media: \\w+ (driver|watcher) ${what}`, "gm")) || []).length;
    // A loaded machine can miss the answer's time limit (503, "try again"): try again, as the
    // station page does.
    async function open(token, watch) {
        for (let attempt = 1; ; attempt++) {
            try {
                return await page.evaluate(([u, tk, w]) => window.kx.openConn(u, tk, w), [server.url, token, watch]);
            } catch (e) {
                if (attempt === 5 || !/\b503\b/.test(e.message)) throw e;
                await sleep(500);
            }
        }
    }

    // A round: the driver of Red1 and three watchers of views that change from round to round, all with
    // video, then all closed by their browser; the round ends when the server has let them go.
    async function round(k) {
        const [up0, left0] = [logged("connected"), logged("left")];
        const ids = [await open(tokens[0], null)];
        for (let w = 0; w < 3; w++) ids.push(await open(tokens[1], SLOTS[(k + w) % 4]));
        for (const id of ids)
            await waitFor(async () => (await page.evaluate((i) => window.kx.videoStats(i), id)).framesDecoded > 0, `video on connection ${id}`, 20000);
        // Only a connection the server counts as up (its channels came) is logged when it goes.
        await waitFor(() => logged("connected") >= up0 + ids.length, "the server to see every connection up", 20000);
        for (const id of ids) await page.evaluate((i) => window.kx.release(i), id);
        await waitFor(() => logged("left") >= left0 + ids.length, "the server to let the connections go", 30000);
    }

    await round(0); // warm-up: what the server starts once, on first use, stays
    const idle = await settled(pid);
    const rounds = 8;
    for (let k = 1; k <= rounds; k++) await round(k);
    const after = await settled(pid);
    t.diagnostic(`after warm-up: ${idle.fds} descriptors, ${idle.threads} threads; after ${rounds * 4} more connections: ${after.fds}, ${after.threads}`);
    assert.deepEqual(after, idle, "descriptors and threads back to their count after the first connection");
    assert.equal((await api(server.url, tokens[0], "GET", "/api/lobby")).body.connected.length, 0, "no connection is still counted");
});
