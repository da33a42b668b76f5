// The station executable's own command line: --help and --version answer before any window
// is made, so they work without a display.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { HOST_BIN, SOURCE_DIR } from "./lib/paths.mjs";

const version = readFileSync(path.join(SOURCE_DIR, "CMakeLists.txt"), "utf8").match(/project\(\w+ VERSION ([\d.]+)/)[1];

function run(args) {
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    return spawnSync(HOST_BIN, args, { encoding: "utf8", timeout: 20000, env });
}

test("--version and --help answer on standard output with status 0, without a display", () => {
    const v = run(["--version"]);
    assert.deepEqual([v.status, v.stdout, v.stderr], [0, `kestrix-station ${version}\n`, ""]);
    const help = run(["--help"]);
    assert.equal(help.status, 0);
    assert.match(help.stdout, /^Usage: kestrix-station \[OPTION\]\nKESTRIX Driver Station \u2014 video \+ gamepads/);
    assert.match(help.stdout, /--version/);
});

test("an unknown argument is refused with status 2 and a hint", () => {
    const r = run(["--fullscreen"]);
    assert.equal(r.status, 2);
    assert.equal(r.stdout, "");
    assert.match(r.stderr, /unexpected argument '--fullscreen'\nTry 'kestrix-station --help'/);
});

