// The Debian packages that scripts/package.sh builds: what each one installs, and both programs
// run from the packages unpacked into a temporary root (dpkg-deb -x), as an install would lay
// them out. CTest builds the packages first (the fixture in cmake/Packaging.cmake).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { BUILD_DIR, SOURCE_DIR } from "./lib/paths.mjs";
import { freePort, login } from "./lib/server.mjs";
import { startHost, TITLE, APP_ORIGIN } from "./lib/host.mjs";

const DEB_DIR = process.env.KX_DEB_DIR || path.join(BUILD_DIR, "deb");
const VERSION = readFileSync(path.join(SOURCE_DIR, "CMakeLists.txt"), "utf8").match(/project\(\w+ VERSION ([\d.]+)/)[1];
const ARCH = execFileSync("dpkg", ["--print-architecture"], { encoding: "utf8" }).trim();
const APP_ID = "org.kestrix.station";

const deb = (name) => path.join(DEB_DIR, `${name}_${VERSION}_${ARCH}.deb`);
const field = (name, f) => execFileSync("dpkg-deb", ["-f", deb(name), f], { encoding: "utf8" }).trim();
const files = (name) =>
    execFileSync("dpkg-deb", ["-c", deb(name)], { encoding: "utf8" })
        .split("\n")
        .filter(Boolean)
        .map((l) => l.split(/\s+/).slice(5).join(" ").replace(/^\.\//, ""));

let root;
before(() => {
    for (const name of ["kestrix-station", "kestrix-server"]) {
        assert.ok(existsSync(deb(name)), `${deb(name)} is missing: run scripts/package.sh`);
    }
    root = mkdtempSync(path.join(tmpdir(), "kx-deb-root-"));
    for (const name of ["kestrix-station", "kestrix-server"]) execFileSync("dpkg-deb", ["-x", deb(name), root]);
});
after(() => root && rmSync(root, { recursive: true, force: true }));

// Width and height from a PNG's header.
function pngSize(file) {
    const b = readFileSync(file);
    return `${b.readUInt32BE(16)}x${b.readUInt32BE(20)}`;
}

test("kestrix-station installs the program, its desktop entry, AppStream data and icons", () => {
    const list = files("kestrix-station");
    for (const f of [
        "usr/bin/kestrix-station",
        `usr/share/applications/${APP_ID}.desktop`,
        `usr/share/metainfo/${APP_ID}.metainfo.xml`,
        "usr/share/doc/kestrix-station/copyright",
        "usr/share/doc/kestrix-station/changelog.gz",
        "usr/share/man/man1/kestrix-station.1.gz",
    ]) {
        assert.ok(list.includes(f), f);
    }
    for (const size of ["32x32", "128x128", "256x256"]) {
        const icon = `usr/share/icons/hicolor/${size}/apps/${APP_ID}.png`;
        assert.ok(list.includes(icon), icon);
        assert.equal(pngSize(path.join(root, icon)), size, icon);
    }
    // The menu entry starts the installed program and shows the installed icon.
    const entry = readFileSync(path.join(root, `usr/share/applications/${APP_ID}.desktop`), "utf8");
    assert.match(entry, /^Exec=kestrix-station$/m);
    assert.match(entry, new RegExp(`^Icon=${APP_ID.replaceAll(".", "\\.")}$`, "m"));
    assert.match(readFileSync(path.join(root, `usr/share/metainfo/${APP_ID}.metainfo.xml`), "utf8"),
        new RegExp(`<launchable type="desktop-id">${APP_ID}\\.desktop</launchable>`));
    assert.equal(field("kestrix-station", "Description").split("\n")[0],
        "KESTRIX Driver Station \u2014 video + gamepads for the KESTRIX FTC simulator");
    const depends = field("kestrix-station", "Depends");
    for (const p of ["libqt6webenginecore6-bin", "libqt6webenginecore6", "libsdl2-2.0-0", "fonts-dejavu-core"]) {
        assert.match(depends, new RegExp(`(^|, )${p}( |,|$)`), p);
    }
});

test("kestrix-server installs the program, the page, a systemd service and its settings", () => {
    const list = files("kestrix-server");
    for (const f of [
        "usr/bin/kestrix-server",
        "usr/lib/systemd/system/kestrix-server.service",
        "etc/default/kestrix-server",
        "usr/share/doc/kestrix-server/copyright",
        "usr/share/man/man1/kestrix-server.1.gz",
    ]) {
        assert.ok(list.includes(f), f);
    }
    for (const f of ["index.html", "app.js", "style.css"]) {
        assert.equal(readFileSync(path.join(root, "usr/share/kestrix/ui", f), "utf8"),
            readFileSync(path.join(SOURCE_DIR, "ui", f), "utf8"), f);
    }
    const unit = readFileSync(path.join(root, "usr/lib/systemd/system/kestrix-server.service"), "utf8");
    assert.match(unit, /^ExecStart=\/usr\/bin\/kestrix-server --listen \$\{LISTEN\} --database \$\{DATABASE\} --accounts \/var\/lib\/kestrix\/accounts\.json \$OPTIONS$/m);
    assert.match(unit, /^EnvironmentFile=-\/etc\/default\/kestrix-server$/m);
    assert.match(unit, /^User=kestrix$/m);
    assert.match(unit, /^StateDirectory=kestrix$/m);
    const defaults = readFileSync(path.join(root, "etc/default/kestrix-server"), "utf8");
    assert.match(defaults, /^LISTEN=127\.0\.0\.1:8040$/m);
    assert.match(defaults, /^DATABASE=\/var\/lib\/kestrix\/kestrix\.db$/m);
    // systemd's own check of the unit against the unpacked tree: keys, paths, the executable.
    const verify = spawnSync("systemd-analyze",
        ["--root", root, "--man=no", "--recursive-errors=no", "verify", path.join(root, "usr/lib/systemd/system/kestrix-server.service")],
        { encoding: "utf8" });
    assert.deepEqual([verify.status, verify.stderr], [0, ""]);

    const control = mkdtempSync(path.join(tmpdir(), "kx-deb-control-"));
    try {
        execFileSync("dpkg-deb", ["-e", deb("kestrix-server"), control]);
        assert.equal(readFileSync(path.join(control, "conffiles"), "utf8"), "/etc/default/kestrix-server\n");
        for (const script of ["postinst", "prerm", "postrm"]) {
            assert.equal(statSync(path.join(control, script)).mode & 0o777, 0o755, script);
        }
    } finally {
        rmSync(control, { recursive: true, force: true });
    }
    const depends = field("kestrix-server", "Depends");
    for (const p of ["gstreamer1.0-plugins-base", "gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad",
        "gstreamer1.0-nice", "fonts-dejavu-core", "adduser", "libsodium23", "libgstreamer1.0-0", "libsqlite3-0", "libpq5"]) {
        assert.match(depends, new RegExp(`(^|, )${p}( |,|$)`), p);
    }
});

test("the unpacked server serves the unpacked page, and a sign-in works against it", async (t) => {
    const bin = path.join(root, "usr/bin/kestrix-server");
    const version = spawnSync(bin, ["--version"], { encoding: "utf8" });
    assert.deepEqual([version.status, version.stdout], [0, `kestrix-server ${VERSION}\n`]);
    // The manual page documents every option the program offers.
    const manual = execFileSync("zcat", [path.join(root, "usr/share/man/man1/kestrix-server.1.gz")], { encoding: "utf8" })
        .replaceAll("\\-", "-");
    const options = spawnSync(bin, ["--help"], { encoding: "utf8" }).stdout.match(/--[a-z-]+/g);
    for (const option of new Set(options)) assert.ok(manual.includes(option), `${option} is missing from kestrix-server(1)`);

    // A mark only the unpacked copy carries: the page must come from there, not the source tree.
    const index = path.join(root, "usr/share/kestrix/ui/index.html");
    appendFileSync(index, "<!-- unpacked -->\n");
    const dir = mkdtempSync(path.join(tmpdir(), "kx-deb-server-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    const accounts = path.join(dir, "accounts.json");
    const add = spawnSync(bin, ["add-user", "alice", "--accounts", accounts], { input: "alice-pw\n", encoding: "utf8" });
    assert.equal(add.status, 0, add.stderr);

    const port = await freePort();
    const proc = spawn(bin, ["--listen", `127.0.0.1:${port}`, "--accounts", accounts], { stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    proc.stderr.on("data", (d) => (log += d));
    const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
    t.after(() => proc.exitCode === null && proc.kill("SIGKILL"));
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 15000;
    while (!(await fetch(url + "/api/state").then((r) => r.ok, () => false))) {
        assert.ok(proc.exitCode === null && Date.now() < deadline, `the unpacked server did not answer: ${log}`);
        await new Promise((r) => setTimeout(r, 100));
    }

    const page = await fetch(url + "/");
    assert.equal(page.status, 200);
    assert.equal(await page.text(), readFileSync(index, "utf8"));
    const token = await login(url, "alice", "alice-pw");
    const me = await (await fetch(url + "/api/me", { headers: { Authorization: "Bearer " + token } })).json();
    assert.equal(me.user, "alice");

    proc.kill("SIGTERM");
    assert.deepEqual(await exited, { code: 0, signal: null });
});

test("the unpacked station starts under Xvfb and shows its first screen", async (t) => {
    const host = await startHost({ bin: path.join(root, "usr/bin/kestrix-station") });
    t.after(() => host.stop());
    await host.waitFor("document.readyState === 'complete'", "the page to load");
    assert.equal(await host.evaluate("location.href"), APP_ORIGIN + "/index.html");
    assert.equal(await host.evaluate("getComputedStyle(document.getElementById('s-server')).display !== 'none'"), true);
    assert.equal(await host.title(), TITLE);
    const shot = await host.screenshot(path.join(mkdtempSync(path.join(tmpdir(), "kx-deb-shot-")), "station.png"));
    assert.ok(statSync(shot).size > 10000, "the window shows something");
    if (!process.env.KX_KEEP_SHOTS) rmSync(path.dirname(shot), { recursive: true, force: true });
});
