// Driving the real page inside the host (see host.mjs) the way a person does: server form,
// sign-in, taking a station, the driver view. Shared by the host tests and the benchmarks.

import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const js = (v) => JSON.stringify(v);

// Fills the server form and the sign-in form and waits for the lobby.
export async function signIn(host, url, username, password) {
    await host.waitFor("document.readyState === 'complete' && !document.getElementById('s-server').hidden",
        "the server form");
    await host.evaluate(`(() => {
        document.getElementById("server").value = ${js(url)};
        document.getElementById("serverform").requestSubmit();
        return true;
    })()`);
    await host.waitFor("!document.getElementById('s-login').hidden", "the sign-in form");
    await host.evaluate(`(() => {
        document.getElementById("u").value = ${js(username)};
        document.getElementById("p").value = ${js(password)};
        document.getElementById("loginform").requestSubmit();
        return true;
    })()`);
    await host.waitFor("!document.getElementById('s-lobby').hidden && document.querySelectorAll('#slots .slot').length === 4",
        "the lobby");
}

// Clicks the slot card's take button and waits until the card shows the station as ours.
export async function takeStation(host, slot) {
    const card = `[...document.querySelectorAll("#slots .slot")].find((c) => c.querySelector("b").textContent === ${js(slot)})`;
    await host.evaluate(`(${card}).querySelector("button").click(), true`);
    await host.waitFor(`(${card})?.classList.contains("mine") && !document.getElementById("toplay").disabled`,
        `station ${slot} taken`);
}

// Opens the driver view and waits for the connection and for decoded video.
export async function openDriverView(host, frames = 10) {
    await host.evaluate(`document.getElementById("toplay").click(), true`);
    await host.waitFor("document.getElementById('conn').textContent === 'connected'", "the driver connection", 30000);
    await host.waitFor(`(() => {
        const v = document.getElementById("v");
        return v.videoWidth > 0 && v.getVideoPlaybackQuality().totalVideoFrames >= ${frames};
    })()`, "video frames", 30000);
}

// Centre of the own robot's mark in the driver view's current frame, in video pixels, or null
// (the same probe as the media tests' station page).
const probe = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "../fixtures/mark-centre.js"), "utf8");
export const MARK_CENTRE = `(() => { ${probe}; return robotMarkCentre(document.getElementById("v")); })()`;

// A file for the server's --input-trace in a temporary directory of its own (`dir`, for the test
// to remove), and how many packets it holds so far.
export function inputTraceFile(prefix) {
    const dir = mkdtempSync(path.join(tmpdir(), prefix));
    const file = path.join(dir, "input-trace.txt");
    return { dir, file, received: () => parseTrace(readFileSync(file, "utf8")).length };
}

// Reads the server's input trace (--input-trace): one record per valid packet received.
export function parseTrace(text) {
    // Input lines begin with their receipt time; the frame lines beside them with a word.
    return text.split("\n").filter((line) => /^\d/.test(line)).map((line) => {
        const [ns, pad, seq, timeMs, lx, ly, rx, ry, lt, rt, buttons] = line.split(" ").map(Number);
        return { ns, pad, seq, timeMs, lx, ly, rx, ry, lt, rt, buttons };
    });
}
