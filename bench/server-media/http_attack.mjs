// Slow and idle HTTP clients for the media benchmark, until stopped: 1,000 connections from 32
// loopback addresses (127.0.0.2 to 127.0.0.33) and 300 from one (127.0.0.34) that send a request
// head one header line a second and never finish it, and 1,000 keep-alive connections that ask
// once and then sit idle. Each connection that the server closes or refuses is opened again.
// Prints the counts of connections opened and of those the server ended, as JSON, on SIGTERM.
import net from "node:net";

const port = Number(process.argv[2]);
const counts = { opened: 0, ended: 0 };
let stopped = false;
const sockets = new Set();

function hold(from, idle) {
    if (stopped) return;
    const s = net.connect({ host: "127.0.0.1", port, localAddress: from });
    sockets.add(s);
    let timer = null;
    s.on("connect", () => {
        counts.opened++;
        if (idle) {
            s.write("GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n");
            return;
        }
        s.write("GET /api/state HTTP/1.1\r\nHost: x\r\n");
        let n = 0;
        timer = setInterval(() => s.write(`X-Slow-${n++}: ${"a".repeat(20)}\r\n`), 1000);
    });
    s.on("data", () => {}); // the idle clients' one answer
    s.on("error", () => {});
    s.on("close", () => {
        clearInterval(timer);
        sockets.delete(s);
        counts.ended++;
        // Again after a pause, as a determined client would.
        if (!stopped) setTimeout(() => hold(from, idle), 1000);
    });
}

for (let i = 0; i < 1000; i++) hold(`127.0.0.${2 + (i % 32)}`, false);
for (let i = 0; i < 300; i++) hold("127.0.0.34", false);
for (let i = 0; i < 1000; i++) hold(`127.0.1.${1 + (i % 200)}`, true);

process.on("SIGTERM", () => {
    stopped = true;
    for (const s of sockets) s.destroy();
    process.stdout.write(JSON.stringify(counts));
    process.exit(0);
});
