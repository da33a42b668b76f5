// Stations and connections a user leaves behind, against the real server over real WebRTC: a
// sign-out ends the user's connections and gives up their station at once, and a driver offer
// answered after its user left the station does not take it from the new holder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { api, setup, sleep, waitFor } from "./fixtures/media-station.mjs";

const open = (page, url, token, watch = null) =>
    page.evaluate(([u, t, w]) => window.kx.openConn(u, t, w), [url, token, watch]);
const frames = async (page, id) => (await page.evaluate((i) => window.kx.videoStats(i), id)).framesDecoded;
const mark = (page, id) => page.evaluate((i) => window.kx.markCentre(i), id);
const lobby = async (server, token) => (await api(server.url, token, "GET", "/api/lobby")).body;

async function playing(page, id) {
    await waitFor(async () => (await frames(page, id)) >= 20, `video on connection ${id}`);
    return waitFor(() => mark(page, id), `the station mark on connection ${id}`);
}

test("signing out everywhere ends the user's connections, stops the robot and frees the station", async (t) => {
    const env = await setup({ users: 2 });
    t.after(env.close);
    const { server, page, tokens } = env;
    const [alice, bob] = tokens;
    const second = (await api(server.url, null, "POST", "/api/login", { username: "alice", password: "alice-pw" })).body.token;
    assert.equal((await api(server.url, alice, "POST", "/api/slot", { slot: "Red1" })).status, 200);
    const driver = await open(page, server.url, alice);
    const watcher = await open(page, server.url, alice, "Blue2");
    const bobs = await open(page, server.url, bob, "Blue2");
    await playing(page, driver);
    await playing(page, watcher);
    await playing(page, bobs);

    // Another page of hers is still signed in: nothing changes.
    assert.equal((await api(server.url, second, "POST", "/api/logout")).status, 200);
    await sleep(1500);
    assert.deepEqual((await lobby(server, bob)).connected, ["Red1"]);
    const before = await mark(page, driver);

    // Full stick up the field for four seconds, signed out 300 ms in. Driven on, the robot would
    // reach the far wall (over 500 px); its connection ends, so it stops within braking.
    const streaming = page.evaluate((i) => window.kx.stream(i, 1, { ly: 1 }, 4000), driver);
    await sleep(300);
    assert.equal((await api(server.url, alice, "POST", "/api/logout")).status, 200);
    const after = await lobby(server, bob);
    assert.deepEqual(after.connected, [], "her driver connection ended with the sign-out");
    assert.equal(after.lobby.slots.Red1.user, null, "and the station is free");
    await streaming;

    // Bob's view of Blue2 shows the field on; hers have stopped.
    const counts = async () => Promise.all([driver, watcher, bobs].map((i) => frames(page, i)));
    await sleep(1000);
    const a = await counts();
    await sleep(2000);
    const b = await counts();
    assert.ok(b[0] - a[0] <= 1 && b[1] - a[1] <= 1, `her connections show nothing more: ${a} -> ${b}`);
    assert.ok(b[2] - a[2] > 10, `bob's still streams: ${a[2]} -> ${b[2]}`);
    const settled = await mark(page, bobs);
    assert.ok(settled, "Blue2's view still shows the field");
    // Her robot, seen from Blue2's side: Red1 moved towards Blue's wall by well under the field.
    assert.equal((await api(server.url, bob, "POST", "/api/slot", { slot: "Red1" })).status, 200);
    const bobDrives = await open(page, server.url, bob);
    const seen = await playing(page, bobDrives);
    const travel = before.y - seen.y;
    t.diagnostic(`Red1 drove ${travel.toFixed(0)} px up its driver's view before it stopped`);
    assert.ok(travel > 20 && travel < 450, `the robot stopped soon after the sign-out: ${before.y} -> ${seen.y}`);

    // The server still stops cleanly with connections open and the game loop running.
    const exited = new Promise((resolve) => server.proc.once("exit", (code, signal) => resolve({ code, signal })));
    server.proc.kill("SIGTERM");
    assert.deepEqual(await exited, { code: 0, signal: null });
});

test("a driver offer answered after its user left the station does not take it from the new holder", async (t) => {
    const env = await setup({ users: 2 });
    t.after(env.close);
    const { server, page, tokens } = env;
    const [alice, bob] = tokens;
    const sdp = await page.evaluate(async () => {
        const pc = new RTCPeerConnection();
        pc.addTransceiver("video", { direction: "recvonly" });
        pc.createDataChannel("input", { ordered: false, maxRetransmits: 0 });
        pc.createDataChannel("events");
        await pc.setLocalDescription(await pc.createOffer());
        return pc.localDescription.sdp;
    });
    for (let round = 0; round < 3; round++) {
        assert.equal((await api(server.url, alice, "POST", "/api/slot", { slot: "Red1" })).status, 200);
        // Her offer is on its way (answering takes a while) when she leaves and bob takes Red1.
        const offer = api(server.url, alice, "POST", "/api/offer", { type: "offer", sdp });
        await api(server.url, alice, "POST", "/api/slot", { slot: null });
        assert.equal((await api(server.url, bob, "POST", "/api/slot", { slot: "Red1" })).status, 200);
        const answer = await offer;
        assert.equal(answer.status, 409, `round ${round}: ${JSON.stringify(answer.body)}`);
        assert.equal(typeof answer.body.error, "string");

        // Bob drives Red1; her late connection never did.
        const id = await open(page, server.url, bob);
        await playing(page, id);
        assert.deepEqual((await lobby(server, bob)).connected, ["Red1"]);
        assert.equal((await api(server.url, bob, "POST", "/api/slot", { slot: null })).status, 200);
        await waitFor(async () => (await lobby(server, bob)).connected.length === 0, "Red1 released", 5000);
    }
});
