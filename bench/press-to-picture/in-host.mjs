// The measured driver in the real host (its test build) under the X display: SDL virtual pads
// read by the real poller, the real page over the host's bridge, Red1. The press is the moment
// the order to move gamepad2's right trigger reaches the test host, which stamps it on
// CLOCK_MONOTONIC; the probe goes into the host's page over the DevTools protocol.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startHost, TEST_HOST } from "../../tests/e2e/lib/host.mjs";
import { startServer } from "../../tests/e2e/lib/server.mjs";
import { signIn, takeStation, openDriverView } from "../../tests/e2e/lib/station.mjs";
import { USERS } from "../../tests/e2e/fixtures/media-station.mjs";

const probe = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "probe.js"), "utf8");

// `at`: where the server runs ({ host, netns }, a far link's end), else on loopback.
export async function inHost({ traceFile, at = {} }) {
    const user = USERS[0];
    const server = await startServer({ users: [user], extraArgs: ["--input-trace", traceFile], ...at });
    // KX_STARTUP_TRACE makes the host say how it draws (KX_RENDERING, if set, passes through).
    let host;
    try {
        host = await startHost({ bin: TEST_HOST, env: { KX_STARTUP_TRACE: "1" } });
    } catch (e) {
        await server.stop();
        throw e;
    }
    const close = async () => {
        await host.stop();
        await server.stop();
    };
    try {
        const order = async (line, re) => {
            const answer = await host.command(line);
            if (!re.test(answer)) throw new Error(`${line} -> ${answer}`);
            return answer;
        };
        await host.evaluate(`(() => { ${probe}; return true; })()`);
        await signIn(host, server.url, user.name, user.password);
        await takeStation(host, "Red1");
        await openDriverView(host);
        await order("pads start", /^started$/);
        for (const [n, name] of [[0, "Pad A"], [1, "Pad B"]]) {
            await order(`pad attach ${name}`, new RegExp(`^attached ${n}$`));
            await order(`pad button ${n} start 1`, /^button/);
            await host.waitFor(`document.getElementById('p${n + 1}').className === 'pad on'`, `gamepad${n + 1} bound`);
            await order(`pad button ${n} start 0`, /^button/);
        }
        const drawing = host.stderr().match(/^kx-startup rendering (.*) [\d.]+$/m)?.[1] ?? "not reported";
        return {
            title: "one driver, in the host",
            drawing: `${drawing}${process.env.KX_RENDERING ? ` (KX_RENDERING=${process.env.KX_RENDERING})` : " (chosen by the host)"}`,
            server,
            evaluate: (expression) => host.evaluate(expression),
            // Gamepad2's right trigger fully on or off; the test host's stamps (ns): the order's
            // arrival (the press) and its application on the gamepad thread.
            setTrigger: async (on) => {
                const answer = await order(`pad axis 1 righttrigger ${on ? 32767 : 0}`, /^axis .* at \d+ applied \d+$/);
                const [, at, applied] = answer.match(/at (\d+) applied (\d+)$/);
                return { at: Number(at), applied: Number(applied) };
            },
            others: [],
            close,
        };
    } catch (e) {
        console.error(host.stderr().split("\n").filter((l) => !l.startsWith("kx-startup request")).slice(-20).join("\n"));
        console.error(server.stderr().split("\n").slice(-30).join("\n"));
        await close();
        throw e;
    }
}
