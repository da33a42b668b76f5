// The measured driver in headless Chromium: the real page with a fake Gamepad API (two bound
// pads, Red1), and with `full` three more drivers holding a stick still and four watchers, from
// a bare station page. The press is the moment the page sends the packet: there is no pad below.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../../tests/e2e/lib/browser.mjs";
import { serveUi } from "../../tests/e2e/lib/static.mjs";
import { startServer, login } from "../../tests/e2e/lib/server.mjs";
import { USERS, api, serveStation, sleep, waitFor } from "../../tests/e2e/fixtures/media-station.mjs";

const SLOTS = ["Red1", "Red2", "Blue1", "Blue2"];
const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = (f) => readFileSync(path.join(here, "../../tests/e2e/fixtures", f), "utf8");

// `at`: where the server runs ({ host, netns }, a far link's end), else on loopback.
export async function inChromium({ traceFile, full, at = {} }) {
    const server = await startServer({ users: USERS.slice(0, full ? 8 : 1), extraArgs: ["--input-trace", traceFile], ...at });
    const ui = await serveUi();
    const browser = await launchBrowser();
    let station = null;
    const close = async () => {
        await station?.close();
        await browser.close();
        await ui.close();
        await server.stop();
    };
    try {
        const token = await login(server.url, USERS[0].name, USERS[0].password);
        await api(server.url, token, "POST", "/api/slot", { slot: "Red1" });
        const page = await browser.context.newPage();
        await page.addInitScript(fixture("fake-gamepads.js") + readFileSync(path.join(here, "probe.js"), "utf8"));
        await page.goto(ui.url + "/index.html");
        await page.evaluate(([s, t]) => {
            localStorage.setItem("kx.server", s);
            localStorage.setItem("kx.token", t);
        }, [server.url, token]);
        await page.reload();
        await waitFor(() => page.evaluate(() => !document.getElementById("s-lobby").hidden), "the lobby");
        const setPads = (p2) =>
            page.evaluate((p2) => {
                window.__pads = [window.__pad(0, "Pad A"), window.__pad(1, "Pad B", p2)];
            }, p2);
        for (const i of [0, 1]) {
            await page.evaluate((i) => {
                window.__pads = [window.__pad(0, "Pad A", { pressed: i === 0 ? [9] : [] }), window.__pad(1, "Pad B", { pressed: i === 1 ? [9] : [] })];
            }, i);
            await waitFor(() => page.evaluate((i) => bound[i] === i, i), `pad ${i} bound`);
            await setPads({});
            await sleep(50);
        }
        await waitFor(() => page.evaluate(() => !document.getElementById("toplay").disabled), "the station held");
        // On a busy machine an opening may fail (ICE gathering not done in time): open it again.
        for (let attempt = 1; ; attempt++) {
            await page.click("#toplay");
            try {
                await waitFor(() => page.evaluate(() => input && input.readyState === "open" && frameAt !== null), "video", 20000);
                break;
            } catch (e) {
                console.error(await page.evaluate(() => ["slot", "conn", "stats"].map((id) => document.getElementById(id).textContent)));
                if (attempt === 4) throw e;
                await page.click("#back");
                await waitFor(() => page.evaluate(() => !document.getElementById("s-lobby").hidden), "the lobby");
                await waitFor(() => page.evaluate(() => !document.getElementById("toplay").disabled), "the station held");
            }
        }

        const others = [];
        if (full) {
            station = await serveStation();
            const bare = await browser.context.newPage();
            await bare.goto(station.url);
            for (let i = 1; i < 8; i++) {
                const t = await login(server.url, USERS[i].name, USERS[i].password);
                const watch = i >= 4 ? SLOTS[i - 4] : null;
                if (!watch) await api(server.url, t, "POST", "/api/slot", { slot: SLOTS[i] });
                let id;
                for (let attempt = 1; id === undefined; attempt++) {
                    try {
                        id = await bare.evaluate(([u, t, w]) => window.kx.openConn(u, t, w), [server.url, t, watch]);
                    } catch (e) {
                        if (attempt === 4) throw e; // a busy machine may fail an opening
                    }
                }
                const stats = () => bare.evaluate((i) => window.kx.videoStats(i), id);
                others.push({ view: watch || SLOTS[i], role: watch ? "watcher" : "driver", id, stats });
            }
            for (const c of others) await waitFor(async () => (await c.stats()).framesDecoded > 10, `video on ${c.view}`, 30000);
            for (const c of others.filter((c) => c.role === "driver"))
                bare.evaluate(([i]) => window.kx.stream(i, 1, { lx: 0.2 }, 3600e3), [c.id]).catch(() => {});
            await page.bringToFront(); // a hidden tab gets no frame callbacks
        }
        return {
            title: full ? "4 drivers + 4 watchers, headless Chromium" : "one driver, headless Chromium",
            server,
            evaluate: (expression) => page.evaluate(expression),
            // Gamepad2's right trigger fully on or off; no stamp below the page.
            setTrigger: async (on) => (await setPads(on ? { values: { 7: 1 } } : {}), null),
            others,
            close,
        };
    } catch (e) {
        console.error(server.stderr().split("\n").slice(-30).join("\n"));
        await close();
        throw e;
    }
}
