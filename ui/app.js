"use strict";
// The driver-station page: one document, four screens, all state on the page's single thread.

const $ = (id) => document.getElementById(id);

// Inside the native host the bridge exists before this script runs; decided once, here.
const host = window.kestrixHost;
const inHost = !!(host && host.event);

// ---- Frame: screens and the transient message ----

function show(id) {
    for (const el of document.querySelectorAll(".screen")) el.hidden = true;
    $(id).hidden = false;
}

// One hide timer for all toasts, so an older call never hides a newer message.
let toastTimer = null;

function toast(text, ms = 2500) {
    const el = $("toast");
    el.textContent = text;
    el.style.display = "block";
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
        el.style.display = "none";
    }, ms);
}

// Builds an element with a class list and plain text (server texts are never markup).
function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
}

// ---- Server address, token and sign-in ----

let server = localStorage.getItem("kx.server") || "";
let token = localStorage.getItem("kx.token") || "";
let me = null;

// One JSON request to the match server. Fails with the server's `error` text, else the
// HTTP status text; with no answer at all, with the web view's own message.
async function api(path, opts = {}) {
    const headers = { "Content-Type": "application/json" };
    if (token) headers.Authorization = "Bearer " + token;
    const res = await fetch(server + path, { ...opts, headers });
    if (!res.ok) {
        let message = res.statusText;
        try {
            const body = await res.json();
            if (body && typeof body.error === "string" && body.error) message = body.error;
        } catch {
            // not JSON: the status text stands
        }
        throw new Error(message);
    }
    return res.json();
}

function post(path, body) {
    const opts = { method: "POST" };
    if (body !== undefined) opts.body = JSON.stringify(body);
    return api(path, opts);
}

// The typed address, trimmed, without one trailing "/", with "http://" when it names no scheme.
function normaliseServer(text) {
    let s = text.trim();
    if (s.endsWith("/")) s = s.slice(0, -1);
    if (!/^https?:\/\//i.test(s)) s = "http://" + s;
    return s;
}

function forgetToken() {
    token = "";
    localStorage.removeItem("kx.token");
}

// A signed-out page never shows the last user as present.
function showSignIn() {
    $("whoami").textContent = "";
    show("s-login");
}

async function boot() {
    if (!server) {
        show("s-server");
        return;
    }
    if (!token) {
        showSignIn();
        return;
    }
    let who;
    try {
        who = await api("/api/me");
    } catch {
        forgetToken();
        showSignIn();
        return;
    }
    me = who;
    $("whoami").textContent = (me && me.display_name) + " @ " + server.replace(/^https?:\/\//i, "");
    show("s-lobby");
    await refreshLobby();
}

async function submitServer(e) {
    e.preventDefault();
    const typed = normaliseServer($("server").value);
    // A token is good only at the server that issued it: another server's operator could use it
    // there. So a new address means signing in again; the same one keeps the sign-in.
    if (typed !== server) {
        forgetToken();
        me = null;
    }
    server = typed;
    localStorage.setItem("kx.server", server);
    $("servererr").textContent = "";
    try {
        // Any HTTP answer means reachable; no headers, so no preflight and no token.
        await fetch(server + "/api/state");
    } catch (err) {
        $("servererr").textContent = "Cannot reach " + server + " (" + err.message + ")";
        return;
    }
    await boot();
}

async function submitLogin(e) {
    e.preventDefault();
    $("loginerr").textContent = "";
    let answer;
    try {
        answer = await post("/api/login", { username: $("u").value, password: $("p").value });
    } catch (err) {
        $("loginerr").textContent = err.message;
        return;
    }
    token = answer && typeof answer.token === "string" ? answer.token : "";
    localStorage.setItem("kx.token", token);
    await boot();
}

async function signOut() {
    try {
        await post("/api/logout");
    } catch {
        // signed out locally whatever the server says
    }
    forgetToken();
    me = null;
    showSignIn();
}

function openSettings() {
    // Nobody keeps driving a robot from a screen that no longer shows it.
    if (!$("s-play").hidden) disconnect();
    show("s-server");
}

// ---- Lobby ----

const ORDER = ["Red1", "Red2", "Blue1", "Blue2"];
let lobby = null;

function mySlot() {
    return (me && me.slot) || "";
}

function slotCard(name, rec, streaming) {
    const mine = mySlot() === name;
    const card = el("div", "slot " + (name.startsWith("Red") ? "red" : "blue") + (mine ? " mine" : ""));

    const head = el("div", "row");
    head.append(el("b", "", name), el("span", "pill", rec.robot ? String(rec.robot) : ""));
    head.append(el("span", "pill", rec.auto ? String(rec.auto) : "no auto"));

    const holder = el("div");
    holder.setAttribute("style", "min-height:22px;font-weight:600");
    if (rec.display_name) {
        holder.append(String(rec.display_name));
        if (rec.ready === true) holder.append(" ", el("span", "ok", "✓ ready"));
    } else {
        holder.append(el("span", "muted", "open"));
    }

    const stream = el("div", "muted", streaming ? "● streaming" : "○ not connected");

    const take = mine ? el("button", "", "Your station") : el("button", "primary", "Take this station");
    if (!mine) take.disabled = !!rec.user;
    take.addEventListener("click", () => takeSlot(name));

    card.append(head, holder, stream, take);
    return card;
}

async function refreshLobby() {
    if (!me || $("s-lobby").hidden) return;
    let answer, who;
    try {
        answer = await api("/api/lobby");
        who = await api("/api/me");
    } catch {
        return;
    }
    // Everything below runs without waiting, so the grid is never seen half drawn.
    lobby = answer || {};
    me = who;
    const slots = (lobby.lobby && lobby.lobby.slots) || {};
    const connected = Array.isArray(lobby.connected) ? lobby.connected : [];
    $("phase").textContent = lobby.phase != null ? String(lobby.phase) : "";
    $("slots").replaceChildren(...ORDER.map((name) => slotCard(name, slots[name] || {}, connected.includes(name))));
    const held = !!mySlot();
    for (const id of ["ready", "unready", "leave", "toplay"]) $(id).disabled = !held;
}

async function takeSlot(name) {
    try {
        await post("/api/slot", { slot: name });
    } catch (err) {
        alert(err.message);
        return;
    }
    await refreshLobby();
}

// Ready, not-ready and leave fail silently; the periodic refresh shows the truth.
async function quietly(path, body) {
    try {
        await post(path, body);
    } catch {
        return;
    }
    await refreshLobby();
}

async function demo(path, okText) {
    let text = okText;
    try {
        await post(path);
    } catch (err) {
        text = err.message;
    }
    $("demomsg").textContent = text;
}

// ---- Gamepads: binding and input packets ----

let nativePads = [];
const bound = [null, null];
const lastStart = new Map();
let seq = 0;

// Standard-mapping button index for each bit of `buttons`, bit 0 first.
const BUTTON_BITS = [0, 1, 2, 3, 4, 5, 8, 9, 16, 10, 11, 12, 13, 14, 15];
const PLACES = [
    ["gamepad1", "p1", "lp1"],
    ["gamepad2", "p2", "lp2"],
];

const num = (v) => (typeof v === "number" && !Number.isNaN(v) ? v : 0);

function browserPads() {
    if (!navigator.getGamepads) return [];
    const list = [];
    for (const gp of navigator.getGamepads()) {
        if (!gp) continue;
        const axes = gp.axes || [];
        const btns = gp.buttons || [];
        let mask = 0;
        BUTTON_BITS.forEach((index, bit) => {
            if (btns[index] && btns[index].pressed) mask |= 1 << bit;
        });
        list.push({
            id: gp.index,
            name: gp.id,
            lx: num(axes[0]),
            ly: 0 - num(axes[1]), // up is negative in the standard mapping; 0 - x never gives -0
            rx: num(axes[2]),
            ry: 0 - num(axes[3]),
            lt: num(btns[6] && btns[6].value),
            rt: num(btns[7] && btns[7].value),
            buttons: mask,
            start_pressed: !!(btns[9] && btns[9].pressed),
        });
    }
    return list;
}

function currentPads() {
    return inHost ? nativePads : browserPads();
}

function updateBinding(list) {
    for (const pad of list) {
        const pressed = !!pad.start_pressed;
        const before = lastStart.get(pad.id) || false;
        if (pressed && !before && !bound.includes(pad.id)) {
            const free = bound.indexOf(null);
            if (free >= 0) bound[free] = pad.id;
        }
        lastStart.set(pad.id, pressed);
    }
    PLACES.forEach(([label, barId, lobbyId], i) => {
        let text = label + ": press START";
        let cls = "pad";
        if (bound[i] !== null) {
            const pad = list.find((p) => p.id === bound[i]);
            text = label + ": " + (pad ? String(pad.name).slice(0, 26) : "disconnected");
            cls = pad ? "pad on" : "pad wait";
        }
        for (const id of [barId, lobbyId]) setText($(id), text, cls);
    });
    const n = list.length;
    setText($("padsum"), n + " gamepad" + (n === 1 ? "" : "s") + (inHost ? " (native)" : " (browser)"));
}

// Runs on every tick: writing only what changed spares the page a relayout per gamepad update.
function setText(e, text, cls) {
    if (e.textContent !== text) e.textContent = text;
    if (cls !== undefined && e.className !== cls) e.className = cls;
}

// The page clock in whole milliseconds, wrapping at 2^32 like the packet field.
function clockMs() {
    return Math.floor(performance.now()) % 4294967296;
}

// Clamp to ±1, scale to ±32767 and round halves upward; anything not a number is 0.
function axisValue(v) {
    const x = Math.max(-1, Math.min(1, num(v)));
    return Math.floor(x * 32767 + 0.5);
}

function packet(place, pad) {
    const buf = new ArrayBuffer(22);
    const d = new DataView(buf);
    d.setUint8(0, 0xb2);
    d.setUint8(1, place);
    d.setUint16(2, seq & 0xffff, true);
    seq++;
    d.setUint32(4, clockMs(), true);
    ["lx", "ly", "rx", "ry", "lt", "rt"].forEach((k, i) => d.setInt16(8 + 2 * i, axisValue(pad[k]), true));
    d.setUint16(20, num(pad.buttons) & 0xffff, true);
    return buf;
}

function tickPads() {
    const list = currentPads();
    updateBinding(list);
    // Never drive blind: a driver whose picture is not live sends nothing, and the server's
    // watchdog stops the robot.
    if (spectating !== null || !input || input.readyState !== "open" || !videoLive()) return;
    for (let i = 0; i < 2; i++) {
        if (bound[i] === null) continue;
        const pad = list.find((p) => p.id === bound[i]);
        if (!pad) continue;
        try {
            input.send(packet(i + 1, pad));
        } catch {
            return; // refused: dropped, and this tick sends nothing more
        }
    }
}

// ---- Live video: input only while the driver sees the robot ----

// A picture whose newest frame is older than this counts as stalled.
const LIVE_MS = 1000;
// When the current driving connection last showed a new frame (page clock), or null before its
// first frame.
let frameAt = null;
let stopFrameWatch = null;
let stallTimer = null;

function videoLive() {
    return frameAt !== null && performance.now() - frameAt < LIVE_MS;
}

// Before the first frame a calm "waiting" line; once frames stop, the alarm; neither while live.
function showVideoState(state) {
    setHidden($("vwait"), state !== "wait");
    setHidden($("stall"), state !== "stall");
}

function setHidden(e, hidden) {
    if (e.hidden !== hidden) e.hidden = hidden;
}

// Runs for every frame (30 a second): one running stall timer is enough, since onStall reschedules
// itself from the newest frame's time.
function onFrameShown() {
    frameAt = performance.now();
    showVideoState(null);
    if (stallTimer === null) stallTimer = setTimeout(onStall, LIVE_MS);
}

function onStall() {
    const left = frameAt === null ? 0 : LIVE_MS - (performance.now() - frameAt);
    stallTimer = left > 0 ? setTimeout(onStall, left) : null;
    if (left <= 0) showVideoState("stall");
}

// Calls onFrameShown for every new frame of `conn` in the video element: per frame shown where
// the web view offers frame callbacks, else from the decoded-frame count, polled.
function watchFrames(conn) {
    const v = $("v");
    if (v.requestVideoFrameCallback) {
        let handle = null;
        const onVideoFrame = () => {
            if (pc !== conn) return;
            onFrameShown();
            handle = v.requestVideoFrameCallback(onVideoFrame);
        };
        handle = v.requestVideoFrameCallback(onVideoFrame);
        return () => v.cancelVideoFrameCallback(handle);
    }
    let decoded = 0;
    const timer = setInterval(async () => {
        let now = decoded;
        try {
            (await conn.getStats()).forEach((s) => {
                if (s.type === "inbound-rtp" && s.kind === "video") now = s.framesDecoded || 0;
            });
        } catch {
            return;
        }
        if (pc !== conn || now <= decoded) return;
        decoded = now;
        onFrameShown();
    }, 200);
    return () => clearInterval(timer);
}

function stopLiveVideo() {
    if (stopFrameWatch) stopFrameWatch();
    stopFrameWatch = null;
    clearTimeout(stallTimer);
    stallTimer = null;
    frameAt = null;
    showVideoState(null);
}

// ---- Match view connection ----

let pc = null;
let input = null;
let events = null;
let spectating = null;
const rtts = [];
let statsTimer = null;
// Bumped by every close, so an opening still waiting knows it has been superseded.
let opening = 0;

function disconnect() {
    opening++;
    clearInterval(statsTimer);
    statsTimer = null;
    if (pc) {
        try {
            pc.close();
        } catch {
            // already closed
        }
    }
    pc = input = events = null;
    stopLiveVideo();
    $("v").srcObject = null;
}

function onEcho(e) {
    if (!(e.data instanceof ArrayBuffer) || e.data.byteLength < 8) return;
    const rtt = clockMs() - new DataView(e.data).getUint32(4, true);
    if (rtt >= 0 && rtt < 5000) {
        rtts.push(rtt);
        if (rtts.length > 200) rtts.shift();
    }
}

function median(samples) {
    if (!samples.length) return "-";
    const sorted = [...samples].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

async function statsTick() {
    const conn = pc;
    if (!conn) return;
    let report;
    try {
        report = await conn.getStats();
    } catch {
        return;
    }
    if (conn !== pc) return;
    let video = null;
    report.forEach((s) => {
        if (s.type === "inbound-rtp" && s.kind === "video") video = s;
    });
    const v = video || {};
    const fps = v.framesPerSecond || "";
    const dropped = v.framesDropped != null ? v.framesDropped : 0;
    const decoder = v.decoderImplementation != null ? v.decoderImplementation : "";
    const mark = v.powerEfficientDecoder === true ? "HW" : v.powerEfficientDecoder === false ? "SW" : "";
    $("stats").textContent =
        fps + " fps · dropped " + dropped + " · input rtt " + median(rtts) + " ms · decoder " + mark + " " + decoder;
}

// Only the newest opening keeps what it builds: one peer connection and one stats timer at most.
async function connect(slot) {
    disconnect();
    const mine = opening;
    const current = () => mine === opening;
    spectating = slot || null;
    let who;
    try {
        who = await api("/api/me");
    } catch {
        return;
    }
    if (!current()) return;
    me = who;
    $("slot").textContent = spectating
        ? "watching " + spectating
        : (me && me.display_name) + " · " + ((me && me.slot) || "no station");
    $("conn").textContent = "connecting…";
    if (!spectating && !(me && me.slot)) {
        $("conn").textContent = "claim a station first";
        return;
    }

    const conn = new RTCPeerConnection();
    conn.addTransceiver("video", { direction: "recvonly" });
    const inputChannel = conn.createDataChannel("input", { ordered: false, maxRetransmits: 0 });
    inputChannel.binaryType = "arraybuffer";
    const eventsChannel = conn.createDataChannel("events");
    pc = conn;
    input = inputChannel;
    events = eventsChannel;
    conn.ontrack = (e) => {
        if (pc !== conn) return;
        $("v").srcObject = e.streams[0] || new MediaStream([e.track]);
        if (!spectating && !stopFrameWatch) stopFrameWatch = watchFrames(conn);
    };
    // A driver's input waits for the connection's first frame.
    if (!spectating) showVideoState("wait");
    conn.onconnectionstatechange = () => {
        if (pc === conn) $("conn").textContent = conn.connectionState;
    };
    inputChannel.onmessage = onEcho;
    eventsChannel.onmessage = onEvent;

    // A superseded opening closes what it built instead of leaving it live.
    const stillMine = () => {
        if (current()) return true;
        conn.close();
        return false;
    };
    try {
        const offer = await conn.createOffer();
        await conn.setLocalDescription(offer);
        if (!stillMine()) return;
        const body = spectating
            ? { type: "offer", sdp: offer.sdp, slot: spectating, spectate: true }
            : { type: "offer", sdp: offer.sdp };
        const answer = await post("/api/offer", body);
        if (!stillMine()) return;
        await conn.setRemoteDescription({ type: "answer", sdp: answer.sdp });
        if (!stillMine()) return;
    } catch {
        if (!current()) conn.close();
        return;
    }
    statsTimer = setInterval(statsTick, 1000);
}

function goFullscreen() {
    const root = document.documentElement;
    const request = root.requestFullscreen || root.webkitRequestFullscreen;
    if (!request) return;
    try {
        const p = request.call(root);
        if (p && p.catch) p.catch(() => {});
    } catch {
        // outcome not looked at
    }
}

async function backToLobby() {
    disconnect();
    show("s-lobby");
    await refreshLobby();
}

// ---- Match events, cues and controls ----

// The last notice shown; a window global so it can be read from outside the page script.
var __lastNotice = null;
let actx = null;

const CUES = {
    CountdownStart: "3… 2… 1…",
    AutoStart: "AUTO — hands off!",
    AutoEnd: "AUTO over",
    TeleopStart: "DRIVERS: GO!",
    EndgameUnlocked: "FLOWER ownership unlocked",
    Final20: "20 seconds",
    MatchEnd: "MATCH OVER",
    Settled: "Final score",
    Staged: "Match staged",
    Reset: "Field reset",
};

// Per cue: [start offset ms, frequency Hz, duration ms] tones; `now` plays the first one at once.
const TONES = {
    CountdownStart: { wave: "square", gain: 0.15, tones: [[0, 880, 120], [1000, 880, 120], [2000, 880, 120], [3000, 1320, 400]] },
    AutoEnd: { wave: "square", gain: 0.15, tones: [[0, 440, 600]] },
    TeleopStart: { wave: "square", gain: 0.15, now: true, tones: [[0, 1046, 150], [170, 1318, 150], [340, 1568, 300]] },
    EndgameUnlocked: { wave: "square", gain: 0.15, now: true, tones: [[0, 660, 200], [220, 880, 200]] },
    Final20: { wave: "sawtooth", gain: 0.12, tones: [[0, 300, 900]] },
    MatchEnd: { wave: "square", gain: 0.2, tones: [[0, 220, 1200]] },
};

function beep(freq, ms, wave = "square", gain = 0.15) {
    try {
        if (!actx) {
            const Ctx = window.AudioContext || window.webkitAudioContext;
            actx = new Ctx();
        }
        const osc = actx.createOscillator();
        const amp = actx.createGain();
        osc.type = wave;
        osc.frequency.value = freq;
        amp.gain.value = gain;
        osc.connect(amp);
        amp.connect(actx.destination);
        osc.start();
        osc.stop(actx.currentTime + ms / 1000);
    } catch {
        // audio is optional: the toast still shows
    }
}

function playCue(name) {
    const cue = Object.prototype.hasOwnProperty.call(TONES, name) ? TONES[name] : null;
    if (!cue) return;
    cue.tones.forEach(([at, freq, ms], i) => {
        if (i === 0 && cue.now) beep(freq, ms, cue.wave, cue.gain);
        else setTimeout(() => beep(freq, ms, cue.wave, cue.gain), at);
    });
}

function onEvent(e) {
    let m;
    try {
        m = JSON.parse(e.data);
    } catch {
        return;
    }
    if (!m || typeof m !== "object") return;
    if (m.type === "state") {
        const btn = $("daziza");
        btn.hidden = false;
        btn.textContent = "Enter DAZIZA (" + m.daziza_allowed + " allowed · " + m.daziza_left + " left)";
        btn.disabled = m.daziza_allowed <= 0;
        if (typeof m.notice === "string" && m.notice && m.notice !== __lastNotice) {
            __lastNotice = m.notice;
            toast(m.notice, 2000);
        }
    } else if (m.type === "cue") {
        if (Object.prototype.hasOwnProperty.call(CUES, m.cue)) toast(CUES[m.cue]);
        playCue(m.cue);
    } else if (m.type === "notice") {
        toast(m.text == null ? "" : String(m.text));
    }
}

function enterDaziza() {
    if (events && events.readyState === "open") events.send(JSON.stringify({ type: "enter_daziza" }));
}

async function controlMatch(cmd) {
    $("match-reset").disabled = $("match-start").disabled = true;
    try {
        await post("/api/match", { cmd });
        toast(cmd === "reset" ? "Match reset. Click Start when ready." : "Starting match…");
    } catch (err) {
        toast(err.message, 5000);
    }
    $("match-reset").disabled = $("match-start").disabled = false;
}

// ---- Page start ----

$("server").value = server;

$("serverform").addEventListener("submit", submitServer);
$("loginform").addEventListener("submit", submitLogin);
$("settings").addEventListener("click", openSettings);
$("logout").addEventListener("click", signOut);
$("ready").addEventListener("click", () => quietly("/api/ready", { ready: true }));
$("unready").addEventListener("click", () => quietly("/api/ready", { ready: false }));
$("leave").addEventListener("click", () => quietly("/api/slot", { slot: null }));
$("toplay").addEventListener("click", () => {
    show("s-play");
    connect(null);
});
$("watch").addEventListener("click", () => {
    show("s-play");
    connect($("watchslot").value);
});
$("demo").addEventListener("click", () => demo("/api/demo", "Demo started — watch a view."));
$("demostop").addEventListener("click", () => demo("/api/demo/stop", "Demo stopped."));
$("back").addEventListener("click", backToLobby);
$("fs").addEventListener("click", goFullscreen);
$("daziza").addEventListener("click", enterDaziza);
$("match-reset").addEventListener("click", () => controlMatch("reset"));
$("match-start").addEventListener("click", () => controlMatch("start"));

setInterval(refreshLobby, 2000);
if (inHost) {
    host.event.listen("pads", (e) => {
        nativePads = Array.isArray(e.payload) ? e.payload : [];
        tickPads();
    });
    host.event.listen("pads_error", (e) => toast("Gamepad error: " + e.payload, 6000));
} else {
    setInterval(tickPads, 8);
}
setInterval(() => updateBinding(currentPads()), 250);

if (inHost && host.core) {
    Promise.resolve()
        .then(() => host.core.invoke("app_version"))
        .then((v) => {
            $("ver").textContent = "v" + v;
        })
        .catch(() => {});
}

boot();
