// Regenerates the README's screenshots from the real host under Xvfb against the real match
// server: docs/lobby.png (signed in, station held and ready, a virtual gamepad bound) and
// docs/driver-view.png (the driver view during a running match).
//
//   KX_BUILD_DIR=build xvfb-run -a -s "-screen 0 1920x1200x24" node docs/make-screenshots.mjs
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startHost, TEST_HOST } from "../tests/e2e/lib/host.mjs";
import { startServer, login } from "../tests/e2e/lib/server.mjs";
import { signIn, takeStation, openDriverView } from "../tests/e2e/lib/station.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const users = [
    { name: "alice", password: "alice-pw", display: "Alice" },
    { name: "bob", password: "bob-pw", display: "Bob" },
    { name: "chen", password: "chen-pw", display: "Chen" },
];
const server = await startServer({ users });
const host = await startHost({ bin: TEST_HOST });
const call = (token, p, body) =>
    fetch(server.url + p, {
        method: "POST",
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        body: JSON.stringify(body ?? {}),
    });
try {
    // Two team mates hold stations of their own and are ready.
    for (const [u, slot] of [[users[1], "Blue1"], [users[2], "Red2"]]) {
        const token = await login(server.url, u.name, u.password);
        await call(token, "/api/slot", { slot });
        await call(token, "/api/ready", { ready: true });
    }
    const order = async (line) => {
        const answer = await host.command(line);
        if (answer.startsWith("error")) throw new Error(`${line} -> ${answer}`);
    };
    await signIn(host, server.url, "alice", "alice-pw");
    await takeStation(host, "Red1");
    await order("pads start");
    await order("pad attach KESTRIX Virtual Gamepad");
    await order("pad button 0 start 1");
    await host.waitFor("document.getElementById('p1').className === 'pad on'", "the pad bound");
    await order("pad button 0 start 0");
    await host.evaluate("document.getElementById('ready').click(), true");
    await host.waitFor("document.querySelector('#slots .mine .ok') !== null", "ready shown");
    await sleep(2500); // the next lobby refresh shows every station's streaming line
    await host.screenshot(path.join(here, "lobby.png"));

    await openDriverView(host, 30);
    await host.evaluate("document.getElementById('match-start').click(), true");
    await host.waitFor("document.getElementById('toast').textContent !== ''", "the match starting");
    await sleep(3000);
    await order("pad axis 0 lefty -20000");
    await sleep(900);
    await order("pad axis 0 lefty 0");
    await sleep(1500);
    await host.screenshot(path.join(here, "driver-view.png"));
    console.log("wrote docs/lobby.png and docs/driver-view.png");
} finally {
    await host.stop();
    await server.stop();
}
