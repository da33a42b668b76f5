// The real host with its real gamepad poller (SDL) under Xvfb: with no gamepad on the machine,
// a page that subscribes to `pads` receives heartbeats carrying an empty list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startHost, PRODUCT_HOST } from "./lib/host.mjs";

test("a subscribed page receives `pads` heartbeats with [] when no gamepad is present", async () => {
    const host = await startHost({ bin: PRODUCT_HOST });
    let exit;
    try {
        await host.waitFor("!!(window.kestrixHost && window.kestrixHost.event)", "the page bridge");
        await host.evaluate(`(() => {
            window.padsSeen = [];
            window.padsErrors = [];
            kestrixHost.event.listen("pads", (e) => padsSeen.push({ at: performance.now(), payload: e.payload }));
            kestrixHost.event.listen("pads_error", (e) => padsErrors.push(e.payload));
            return true;
        })()`);
        await host.waitFor("padsSeen.length >= 8", "eight `pads` events", 15000);
        const seen = await host.evaluate("padsSeen");
        const errors = await host.evaluate("padsErrors");

        assert.deepEqual(errors, []);
        for (const { payload } of seen) assert.deepEqual(payload, []);
        // Heartbeats, not one event per cycle: about 100 to 108 ms apart. The page's clock and a
        // loaded machine add jitter, so only the median is checked, and loosely.
        const gaps = seen.slice(1).map((e, i) => e.at - seen[i].at).sort((a, b) => a - b);
        const median = gaps[Math.floor(gaps.length / 2)];
        assert.ok(median >= 90 && median <= 160, `median gap ${median} ms`);
        assert.doesNotMatch(host.stderr(), /gamepad library initialisation failed/);
    } finally {
        exit = await host.stop();
    }
    // The gamepad library must leave SIGTERM alone, so the host ends without being killed.
    assert.notEqual(exit.signal, "SIGKILL", "the host ignored SIGTERM");
});
