// Driving the real page inside the host (see host.mjs) the way a person does: server form,
// sign-in, taking a station, the driver view. Shared by the host tests and the benchmarks.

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

// Centre of the own robot's bright mark in the current video frame, in video pixels, or null
// (the same probe as the media tests' station page).
export const MARK_CENTRE = `(() => {
    const v = document.getElementById("v");
    if (!v.videoWidth) return null;
    const cv = document.createElement("canvas");
    cv.width = v.videoWidth;
    cv.height = v.videoHeight;
    const g = cv.getContext("2d");
    g.drawImage(v, 0, 0);
    const x0 = 318, y0 = 66, w = 644, h = 654;
    const d = g.getImageData(x0, y0, w, h).data;
    let sx = 0, sy = 0, n = 0;
    for (let y = 0; y < h; y++)
        for (let x = 0; x < w; x++) {
            const k = (y * w + x) * 4;
            if (d[k] > 215 && d[k + 1] > 215 && d[k + 2] < 170) { sx += x; sy += y; n++; }
        }
    return n < 200 ? null : { x: x0 + sx / n, y: y0 + sy / n, n };
})()`;

// Reads the server's input trace (--input-trace): one record per valid packet received.
export function parseTrace(text) {
    return text.split("\n").filter(Boolean).map((line) => {
        const [ns, pad, seq, timeMs, lx, ly, rx, ry, lt, rt, buttons] = line.split(" ").map(Number);
        return { ns, pad, seq, timeMs, lx, ly, rx, ry, lt, rt, buttons };
    });
}
