// Sign-in flood for the media benchmark: N clients, each from a loopback address of its own,
// sending POST /api/login over a fresh connection, one after another, until stopped.
import http from "node:http";

// `bodyFor(i, n)`: the JSON body of client i's n-th sign-in.
export function startFlood(port, clients, bodyFor) {
    const statuses = new Map(); // HTTP status (-1: none within 10 s) -> count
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
                    res.on("error", () => resolve(-1));
                },
            );
            req.on("timeout", () => req.destroy());
            req.on("error", () => resolve(-1));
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
