// The server's own share of the input echo round trip, from a capture of the loopback interface:
// the time from a driver's input packet on the wire to its echo on the wire. The rest of the
// round trip is spent in the Chromium peers, whose packet threads share the two cores with the
// decoders and the server. Needs tcpdump and the right to capture (root).
import { spawn } from "node:child_process";
import { readFileSync, rmSync } from "node:fs";

// Starts tcpdump on loopback UDP; resolves to null (with the reason) when it cannot capture.
export async function startCapture(file) {
    const child = spawn("tcpdump", ["-i", "lo", "-n", "-s", "96", "-U", "-w", file, "udp"], {
        stdio: ["ignore", "ignore", "pipe"],
    });
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    const ready = await new Promise((resolve) => {
        const done = (result) => {
            clearInterval(poll);
            clearTimeout(timeout);
            resolve(result);
        };
        child.once("error", (e) => done(e.code === "ENOENT" ? "tcpdump is not installed" : e.message));
        child.once("exit", () => done(err.trim().split("\n").pop() || "tcpdump ended"));
        const poll = setInterval(() => err.includes("listening on") && done(true), 20);
        const timeout = setTimeout(() => done("tcpdump did not start"), 5000);
    });
    if (ready !== true) {
        child.kill();
        return { error: ready };
    }
    return {
        stop: async () => {
            const ended = new Promise((r) => child.once("exit", r));
            child.kill("SIGINT");
            await ended;
            const packets = udpPackets(readFileSync(file));
            rmSync(file, { force: true });
            return packets;
        },
    };
}

// UDP packets of a pcap file (Ethernet link type, as on lo): time in ms, ports, payload length.
export function udpPackets(buf) {
    const magic = buf.readUInt32LE(0);
    const nano = magic === 0xa1b23c4d;
    if (magic !== 0xa1b2c3d4 && !nano) throw new Error("not a little-endian pcap file");
    const out = [];
    for (let at = 24; at + 16 <= buf.length; ) {
        const sec = buf.readUInt32LE(at), frac = buf.readUInt32LE(at + 4), incl = buf.readUInt32LE(at + 8);
        const p = at + 16;
        at = p + incl;
        if (at > buf.length) break; // cut off by the stop
        const type = buf.readUInt16BE(p + 12);
        let udp;
        if (type === 0x0800 && buf[p + 23] === 17) udp = p + 14 + (buf[p + 14] & 15) * 4;
        else if (type === 0x86dd && buf[p + 20] === 17) udp = p + 14 + 40;
        else continue;
        if (udp + 6 > p + incl) continue;
        out.push({
            ms: sec * 1e3 + frac / (nano ? 1e6 : 1e3),
            from: buf.readUInt16BE(udp),
            to: buf.readUInt16BE(udp + 2),
            length: buf.readUInt16BE(udp + 4) - 8,
        });
    }
    return out;
}

// For each driver (by the port of its side of the media path): every input packet's wait in the
// server, in ms, from its arrival to the first echo-sized packet back. Input packets are the
// driver's commonest packet size (125 a second, against a few dozen feedback reports); an echo
// has the same size, or one SACK chunk (16 bytes) more when bundled with one.
export function serverShares(packets, driverPorts) {
    const shares = [];
    for (const port of driverPorts) {
        const sent = packets.filter((p) => p.from === port);
        const back = packets.filter((p) => p.to === port);
        const counts = new Map();
        for (const p of sent) counts.set(p.length, (counts.get(p.length) || 0) + 1);
        const inputLength = [...counts].sort((a, b) => b[1] - a[1])[0]?.[0];
        const echoes = back.filter((p) => p.length === inputLength || p.length === inputLength + 16);
        let k = 0;
        for (const input of sent.filter((p) => p.length === inputLength)) {
            while (k < echoes.length && echoes[k].ms < input.ms) k++;
            if (k === echoes.length) break;
            shares.push(echoes[k].ms - input.ms);
            k++;
        }
    }
    return shares;
}
