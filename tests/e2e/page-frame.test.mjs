// The page frame: header and four screens as the markup gives them, the style sheet, `show`
// and `toast`. No match server is involved.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { pageEnv, openPage, shownScreen } from "./lib/page.mjs";

let env;
before(async () => {
    env = await pageEnv();
});
after(async () => {
    await env?.close();
});

// The markup as served, parsed without running its script (the script rewrites some labels).
async function markup(page) {
    return page.evaluate(async () => {
        const html = await (await fetch("index.html")).text();
        const doc = new DOMParser().parseFromString(html, "text/html");
        const attrs = (e) => Object.fromEntries([...e.attributes].map((a) => [a.name, a.value]));
        const describe = (e) => ({ tag: e.tagName.toLowerCase(), ...attrs(e), text: e.textContent.trim() });
        const ids = [...doc.querySelectorAll("[id]")].map((e) => e.id);
        return {
            charset: doc.characterSet,
            title: doc.title,
            stylesheet: doc.querySelector("head link[rel=stylesheet]")?.getAttribute("href"),
            body: [...doc.body.children].map((e) => e.tagName.toLowerCase() + (e.id ? "#" + e.id : "")),
            lastScript: doc.body.lastElementChild.getAttribute("src"),
            header: [...doc.querySelector("header").children].map(describe),
            screens: [...doc.querySelectorAll("section")].map((s) => ({ id: s.id, cls: s.className, hidden: s.hidden })),
            byId: Object.fromEntries(ids.map((id) => [id, describe(doc.getElementById(id))])),
            duplicateIds: ids.filter((id, i) => ids.indexOf(id) !== i),
            lobbyIntro: doc.querySelector("#s-lobby .card p.muted").innerHTML,
            options: [...doc.querySelectorAll("#watchslot option")].map((o) => [o.value, o.text, o.selected]),
            formButtons: [...doc.querySelectorAll("form button")].map((b) => [b.form.id, b.type, b.textContent]),
            buttonsOutsideForms: [...doc.querySelectorAll("button")].filter((b) => !b.form).length,
            rows: [...doc.querySelectorAll("#s-lobby .card:first-child > div.row")].map((r) => r.getAttribute("style")),
        };
    });
}

test("markup: document, header and the four screens", async () => {
    const page = await openPage(env);
    const m = await markup(page);
    assert.equal(m.charset, "UTF-8");
    assert.equal(m.title, "KESTRIX Driver Station");
    assert.equal(m.stylesheet, "style.css");
    assert.deepEqual(m.body, ["header", "section#s-server", "section#s-login", "section#s-lobby", "section#s-play", "script"]);
    assert.equal(m.lastScript, "app.js");
    assert.deepEqual(m.duplicateIds, []);

    assert.deepEqual(m.header, [
        { tag: "h1", text: "🐝 KESTRIX Driver Station" },
        { tag: "span", id: "ver", class: "muted", text: "v0.1.3" },
        { tag: "span", id: "whoami", class: "muted", text: "" },
        { tag: "span", class: "sp", text: "" },
        { tag: "span", id: "padsum", class: "muted", text: "" },
        { tag: "button", id: "settings", title: "Server settings", text: "⚙" },
    ]);
    assert.deepEqual(m.screens, [
        { id: "s-server", cls: "screen", hidden: false },
        { id: "s-login", cls: "screen", hidden: true },
        { id: "s-lobby", cls: "screen", hidden: true },
        { id: "s-play", cls: "screen", hidden: true },
    ]);

    const el = m.byId;
    // Server screen.
    assert.match(el.server.placeholder, /^http:\/\/(10\.\d+|192\.168|172\.(1[6-9]|2\d|3[01]))\.\d+\.\d+:8040$/);
    assert.equal(el.server.required, "");
    assert.equal(el.server.style, "min-width:320px");
    assert.equal(el.serverform.class, "row");
    assert.deepEqual(el.servererr, { tag: "p", id: "servererr", class: "err", text: "" });
    // Sign-in screen.
    assert.deepEqual(el.u, { tag: "input", id: "u", placeholder: "username", autocomplete: "username", required: "", text: "" });
    assert.deepEqual(el.p, {
        tag: "input", id: "p", type: "password", placeholder: "password",
        autocomplete: "current-password", required: "", text: "",
    });
    assert.deepEqual(el.loginerr, { tag: "p", id: "loginerr", class: "err", text: "" });
    assert.deepEqual(m.formButtons, [
        ["serverform", "submit", "Continue"],
        ["loginform", "submit", "Sign in"],
    ]);
    // Lobby screen.
    assert.deepEqual(el.phase, { tag: "span", id: "phase", class: "pill", text: "" });
    assert.equal(
        m.lobbyIntro,
        "Pick your station. Red is on the audience's left; station 1 stands closest to the audience. " +
            "Bind your two gamepads by pressing <b>START</b> on each, then press <b>Ready</b>.",
    );
    assert.deepEqual(el.slots, { tag: "div", id: "slots", class: "grid", text: "" });
    assert.deepEqual(m.rows, ["margin-top:12px", "margin-top:10px"]);
    for (const [id, cls, text] of [
        ["ready", "primary", "Ready"],
        ["unready", undefined, "Not ready"],
        ["leave", undefined, "Leave station"],
        ["toplay", "blue", "Open driver view →"],
    ]) {
        assert.deepEqual(el[id], { tag: "button", id, ...(cls && { class: cls }), disabled: "", text });
    }
    assert.deepEqual(el.logout, { tag: "button", id: "logout", text: "Log out" });
    assert.deepEqual(el.lp1, { tag: "span", id: "lp1", class: "pad", text: "gamepad1 (driver): press START" });
    assert.deepEqual(el.lp2, { tag: "span", id: "lp2", class: "pad", text: "gamepad2 (operator): press START" });
    assert.deepEqual(el.demo, { tag: "button", id: "demo", class: "primary", text: "▶ Start demo match" });
    assert.deepEqual(el.demostop, { tag: "button", id: "demostop", text: "■ Stop demo" });
    assert.deepEqual(m.options, [
        ["Red1", "Red1", true],
        ["Red2", "Red2", false],
        ["Blue1", "Blue1", false],
        ["Blue2", "Blue2", false],
    ]);
    assert.deepEqual(el.watch, { tag: "button", id: "watch", class: "blue", text: "Watch this view →" });
    assert.deepEqual(el.demomsg, { tag: "span", id: "demomsg", class: "muted", text: "" });
    // Driver view.
    assert.deepEqual(el.v, { tag: "video", id: "v", autoplay: "", muted: "", playsinline: "", text: "" });
    assert.deepEqual(el.vwait, {
        tag: "div", id: "vwait", role: "status", hidden: "", text: "Waiting for video — input starts with the first frame",
    });
    assert.deepEqual(el.stall, {
        tag: "div", id: "stall", role: "alert", hidden: "",
        text: "Video stalled — robot stoppedYour gamepads send nothing until the picture is live again.",
    });
    const stage = await page.evaluate(async () => {
        const doc = new DOMParser().parseFromString(await (await fetch("index.html")).text(), "text/html");
        return [...doc.getElementById("stage").children].map((e) => e.id);
    });
    assert.deepEqual(stage, ["v", "vwait", "stall", "toast", "daziza"], "toasts and DAZIZA stay above the alarm's backdrop");
    assert.deepEqual(el.toast, { tag: "div", id: "toast", text: "" });
    assert.deepEqual(el.daziza, { tag: "button", id: "daziza", class: "gold", hidden: "", text: "Enter DAZIZA" });
    assert.deepEqual(el.conn, { tag: "span", id: "conn", text: "connecting…" });
    assert.deepEqual(el.p1, { tag: "span", id: "p1", class: "pad", text: "gamepad1: press START" });
    assert.deepEqual(el.p2, { tag: "span", id: "p2", class: "pad", text: "gamepad2: press START" });
    assert.deepEqual(el["match-reset"], {
        tag: "button", id: "match-reset", title: "Abort the current match and reset the field", text: "Reset",
    });
    assert.deepEqual(el["match-start"], { tag: "button", id: "match-start", class: "gold", text: "Start" });
    assert.deepEqual(el.fs, { tag: "button", id: "fs", text: "Fullscreen" });
    assert.deepEqual(el.back, { tag: "button", id: "back", text: "Lobby" });
    const bar = await page.evaluate(async () => {
        const doc = new DOMParser().parseFromString(await (await fetch("index.html")).text(), "text/html");
        return [...doc.getElementById("bar").children].map((e) => e.id || e.className);
    });
    assert.deepEqual(bar, ["slot", "conn", "p1", "p2", "sp", "stats", "match-reset", "match-start", "fs", "back"]);
    // Only the forms' own buttons submit; every other button stands outside any form.
    assert.equal(m.buttonsOutsideForms, 14);
    await page.close();
});

test("style sheet: palette and the rules in their order, and what they do", async () => {
    const page = await openPage(env);
    const sheet = await page.evaluate(() => {
        const rules = [...document.styleSheets[0].cssRules];
        const root = getComputedStyle(document.documentElement);
        const palette = ["bg", "panel", "line", "fg", "muted", "red", "blue", "gold", "ok"].map((n) =>
            root.getPropertyValue("--" + n).trim(),
        );
        return { selectors: rules.map((r) => r.selectorText), palette };
    });
    assert.deepEqual(sheet.palette, [
        "#0f1115", "#181b22", "#2a2f3a", "#e6e8ee", "#9aa3b2", "#e5372b", "#2f6bff", "#f4c430", "#3ecf6a",
    ]);
    assert.deepEqual(sheet.selectors, [
        ":root", "*", "[hidden]", "html, body", "body", "header", "header h1", ".sp", ".screen", "#s-play",
        ".card", ".card h2", "input, select, button", "button", "button.primary", "button.blue", "button.gold",
        "button:disabled", ".row", ".grid", ".slot", ".slot.red", ".slot.blue", ".slot.mine", ".muted", ".err",
        ".ok", ".pill", ".pad", ".pad.on", ".pad.wait", "#stage", "video", "#bar", "#vwait", "#stall", "#stall strong",
        "#stall span", "#toast", "#daziza",
    ]);
    const looks = await page.evaluate(() => {
        const cs = (id) => getComputedStyle(document.getElementById(id));
        return {
            playHidden: cs("s-play").display,
            dazizaHidden: cs("daziza").display,
            toast: cs("toast").display,
            disabled: [cs("ready").opacity, cs("ready").cursor],
            primary: [cs("ready").backgroundColor, cs("ready").color],
            blue: [cs("toplay").backgroundColor, cs("toplay").color],
            gold: [cs("match-start").backgroundColor, cs("match-start").fontWeight],
            field: cs("server").backgroundColor,
            body: [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).fontSize],
        };
    });
    assert.deepEqual(looks, {
        playHidden: "none", // [hidden] wins over #s-play's display:flex
        dazizaHidden: "none",
        toast: "none",
        disabled: ["0.5", "default"],
        primary: ["rgb(244, 196, 48)", "rgb(17, 17, 17)"],
        blue: ["rgb(47, 107, 255)", "rgb(230, 232, 238)"],
        gold: ["rgb(244, 196, 48)", "700"],
        field: "rgb(11, 13, 18)",
        body: ["rgb(15, 17, 21)", "15px"],
    });
    // The stall alarm covers the whole picture, white on red, and lets clicks through to DAZIZA.
    const alarm = await page.evaluate(() => {
        show("s-play");
        const s = document.getElementById("stall");
        s.hidden = false;
        const line = getComputedStyle(s.querySelector("strong"));
        const [box, stage] = [s, document.getElementById("stage")].map((e) => e.getBoundingClientRect());
        const out = {
            covers: box.width === stage.width && box.height === stage.height && stage.height > 0,
            line: [line.color, line.backgroundColor, line.fontSize],
            clicks: getComputedStyle(s).pointerEvents,
        };
        s.hidden = true;
        return out;
    });
    assert.deepEqual(alarm, { covers: true, line: ["rgb(255, 255, 255)", "rgb(179, 38, 30)", "34px"], clicks: "none" });
    await page.close();
});

test("show: one screen at a time, the header always; the driver view lays out as a column", async () => {
    const page = await openPage(env);
    assert.equal(await shownScreen(page), "s-server");
    for (const id of ["s-login", "s-lobby", "s-play", "s-server", "s-play"]) {
        await page.evaluate((id) => show(id), id);
        assert.equal(await shownScreen(page), id);
        assert.ok(await page.isVisible("header"));
    }
    assert.deepEqual(
        await page.evaluate(() => [getComputedStyle(document.getElementById("s-play")).display, getComputedStyle(document.getElementById("s-play")).flexDirection]),
        ["flex", "column"],
    );
    await page.close();
});

test("toast: plain text, one timer, the newest call's duration alone decides", async () => {
    const page = await openPage(env, { clock: true });
    await page.evaluate(() => show("s-play"));
    const state = () =>
        page.evaluate(() => {
            const t = document.getElementById("toast");
            return [t.textContent, getComputedStyle(t).display, t.children.length];
        });

    await page.evaluate(() => toast("<b>first</b>", 6000));
    assert.deepEqual(await state(), ["<b>first</b>", "block", 0]);
    await page.clock.runFor(1000);
    await page.evaluate(() => toast("second", 2000));
    assert.deepEqual(await state(), ["second", "block", 0]);
    await page.clock.runFor(1990);
    assert.deepEqual(await state(), ["second", "block", 0]);
    await page.clock.runFor(20);
    assert.deepEqual(await state(), ["second", "none", 0], "hidden 2000 ms after the second call, text kept");
    // The first call's 6000 ms must not show or hide anything later.
    await page.clock.runFor(4000);
    assert.deepEqual(await state(), ["second", "none", 0]);

    // A short toast followed by a long one: the long one stays past the short one's end.
    await page.evaluate(() => toast("short", 500));
    await page.evaluate(() => toast("long", 3000));
    await page.clock.runFor(1000);
    assert.deepEqual(await state(), ["long", "block", 0]);

    // Default 2500 ms; raised on another screen, it shows once the driver view is shown in time.
    await page.evaluate(() => {
        show("s-lobby");
        toast("default");
    });
    await page.clock.runFor(2000);
    assert.equal(await page.isVisible("#toast"), false);
    await page.evaluate(() => show("s-play"));
    assert.equal(await page.isVisible("#toast"), true);
    await page.clock.runFor(510);
    assert.deepEqual(await state(), ["default", "none", 0]);
    await page.close();
});
