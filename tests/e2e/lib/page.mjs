// Shared helpers for the page tests: the page served from its own origin (lib/static.mjs),
// talking cross-origin to a real kestrix-server (lib/server.mjs) in headless Chromium.
import http from "node:http";
import { launchBrowser } from "./browser.mjs";
import { serveUi } from "./static.mjs";
import { startServer } from "./server.mjs";

// One browser and one page origin for a test file; close() ends both.
export async function pageEnv() {
    const ui = await serveUi();
    const browser = await launchBrowser();
    const close = async () => {
        await browser.close();
        await ui.close();
    };
    return { ui, context: browser.context, close };
}

// A fresh tab. `storage` seeds the page origin's Web Storage before the page script first runs
// (written from a blank page of the same origin, so a later reload keeps what the page did).
// `clock: true` installs Playwright's fake clock before the page loads and pauses it once the
// page has loaded, so only runFor() moves time.
export async function openPage(env, { storage, clock = false, init } = {}) {
    const page = await env.context.newPage();
    if (clock) await page.clock.install({ time: 0 });
    if (init) await page.addInitScript(init);
    const blank = env.ui.url + "/seed-storage";
    await page.route(blank, (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html>" }));
    await page.goto(blank);
    await page.unroute(blank);
    await page.evaluate((items) => {
        localStorage.clear();
        for (const [k, v] of Object.entries(items || {})) localStorage.setItem(k, v);
    }, storage || {});
    await page.goto(env.ui.url + "/index.html");
    if (clock) await page.clock.pauseAt(60000);
    return page;
}

export async function storageOf(page) {
    return page.evaluate(() => ({ server: localStorage.getItem("kx.server"), token: localStorage.getItem("kx.token") }));
}

// The id of the one screen shown, or a list when it is not exactly one.
export async function shownScreen(page) {
    const shown = await page.$$eval(".screen", (els) => els.filter((e) => !e.hidden).map((e) => e.id));
    return shown.length === 1 ? shown[0] : shown;
}

export async function waitForScreen(page, id) {
    await page.waitForFunction((id) => {
        const shown = [...document.querySelectorAll(".screen")].filter((e) => !e.hidden);
        return shown.length === 1 && shown[0].id === id;
    }, id);
}

export { startServer };

// A tiny scripted HTTP responder, for answers the real server never gives (a failure without
// `error`, a success that is not JSON). It grants CORS like the real server does.
// routes: { "METHOD /path": { status, reason, body, type } }. Requests are recorded in `seen`.
// `cors: false` leaves out the cross-origin grant, so the page's requests are refused.
export async function scriptedServer(routes, { cors: grant = true } = {}) {
    const seen = [];
    const server = http.createServer((req, res) => {
        const cors = grant
            ? {
                  "Access-Control-Allow-Origin": "*",
                  "Access-Control-Allow-Headers": "Content-Type, Authorization",
                  "Access-Control-Allow-Methods": "GET, POST",
              }
            : {};
        if (req.method === "OPTIONS") {
            res.writeHead(204, cors).end();
            return;
        }
        seen.push({ method: req.method, url: req.url, headers: req.headers });
        const route = routes[`${req.method} ${req.url}`];
        if (!route) {
            res.writeHead(404, "Not Found", { ...cors, "Content-Type": "application/json" }).end("{}");
            return;
        }
        res.writeHead(route.status || 200, route.reason, { ...cors, "Content-Type": route.type || "application/json" });
        res.end(route.body ?? "");
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    const url = `http://127.0.0.1:${server.address().port}`;
    const close = () => {
        const done = new Promise((resolve) => server.close(resolve));
        server.closeAllConnections();
        return done;
    };
    return { url, seen, close };
}

// Polls `fn` from the test side (real time, so it works while the page's clock is faked).
export async function until(fn, { timeout = 5000, what = "the condition" } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
        const value = await fn();
        if (value) return value;
        if (Date.now() > end) throw new Error("timed out waiting for " + what);
        await new Promise((r) => setTimeout(r, 25));
    }
}

// The slot cards as the user sees them.
export function slotCards(page) {
    return page.$$eval("#slots > *", (cards) =>
        cards.map((c) => {
            const [head, holder, stream, take] = c.children;
            return {
                cls: c.className,
                name: head.querySelector("b")?.textContent,
                pills: [...head.querySelectorAll(".pill")].map((p) => p.textContent),
                holder: holder.textContent,
                holderStyle: holder.getAttribute("style"),
                readyMark: holder.querySelector(".ok")?.textContent ?? null,
                openMark: holder.querySelector(".muted")?.textContent ?? null,
                elements: holder.querySelectorAll("*").length,
                stream: [stream.className, stream.textContent],
                take: [take.tagName, take.textContent, take.className, take.disabled],
            };
        }),
    );
}
