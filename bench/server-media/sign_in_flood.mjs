// Sign-in flood for the media benchmark: N clients, each from a loopback address of its own,
// sending POST /api/login over a fresh connection, one after another, until stopped.
import http from "node:http";
import { pathToFileURL } from "node:url";

// `bodyFor(i, n)`: the JSON body of client i's n-th sign-in.
export function startFlood(port, clients, bodyFor) {
    const statuses = new Map(); // HTTP status, or the socket error when none came -> count
    let stopped = false;
    const postOnce = (from, body) =>
        new Promise((resolve) => {
            const req = http.request(
                {
                    host: "127.0.0.1",
                    port,
                    localAddress: from,
                    method: "POST",
                    path: "/api/login",
                    agent: false,
                    timeout: 10000,
                    headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body), Connection: "close" },
                },
                (res) => {
                    res.resume();
                    res.on("end", () => resolve(res.statusCode));
                    res.on("error", (e) => resolve(e.code || "error"));
                },
            );
            req.on("timeout", () => req.destroy(Object.assign(new Error("timeout"), { code: "no answer in 10 s" })));
            req.on("error", (e) => resolve(e.code || "error"));
            req.end(body);
        });
    const loops = [];
    for (let i = 0; i < clients; i++) {
        const from = `127.0.${1 + Math.floor(i / 250)}.${1 + (i % 250)}`;
        loops.push(
            (async () => {
                for (let n = 0; !stopped; n++) {
                    const status = await postOnce(from, JSON.stringify(bodyFor(i, n)));
                    statuses.set(status, (statuses.get(status) || 0) + 1);
                }
            })(),
        );
    }
    return {
        requests: () => [...statuses.values()].reduce((a, b) => a + b, 0),
        statuses: () => new Map(statuses),
        stop: async () => {
            stopped = true;
            await Promise.all(loops);
        },
    };
}

// Run alone (niced by the benchmark, so its own CPU, an attacker's machine in reality, is taken
// last): node sign_in_flood.mjs PORT CLIENTS made-up|wrong-password NAME,NAME,...
// Floods until SIGTERM, then prints the answers by status as JSON and ends.
if (import.meta.url === pathToFileURL(process.argv[1]).href) {
    const [port, clients, kind, names] = process.argv.slice(2);
    const real = names.split(",");
    const bodyFor =
        kind === "made-up"
            ? (i, n) => ({ username: `ghost${i}x${n}`, password: "guess" })
            : (i) => ({ username: real[i % real.length], password: "guess" });
    const flood = startFlood(Number(port), Number(clients), bodyFor);
    process.on("SIGTERM", async () => {
        await flood.stop();
        process.stdout.write(JSON.stringify(Object.fromEntries(flood.statuses())) + "\n");
        process.exit(0);
    });
}
