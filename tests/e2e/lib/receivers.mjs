// Lightweight WebRTC peers (receivers.py: webrtcbin through PyGObject) in a process of their
// own: they make the page's offer and count the frames that arrive without decoding them. Far
// cheaper than a browser per watcher.
import { spawn } from "node:child_process";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const SCRIPT = fileURLToPath(new URL("./receivers.py", import.meta.url));

// `cpu`: the one CPU the process runs on (taskset), or any.
export function startReceivers({ cpu } = {}) {
    const [cmd, args] = cpu === undefined ? ["/usr/bin/python3", [SCRIPT]] : ["taskset", ["-c", String(cpu), "/usr/bin/python3", SCRIPT]];
    const proc = spawn(cmd, args, { stdio: ["pipe", "pipe", "inherit"] });
    const waiting = new Map();
    const statsWaiters = [];
    readline.createInterface({ input: proc.stdout }).on("line", (line) => {
        const m = JSON.parse(line);
        if ("opened" in m) {
            waiting.get(m.opened)?.(m);
            waiting.delete(m.opened);
        } else if (m.stats) {
            statsWaiters.shift()?.(m.stats);
        }
    });
    const send = (o) => proc.stdin.write(JSON.stringify(o) + "\n");
    let next = 0;
    return {
        proc,
        // Offers a connection: a watcher of `slot`, or with slot null the user's driver
        // connection. Resolves with { id, status, error } once the server has answered.
        open(url, token, slot) {
            const id = next++;
            return new Promise((resolve) => {
                waiting.set(id, (m) => resolve({ ...m, id }));
                send({ open: id, url, token, slot });
            });
        },
        // Per connection id: { frames } so far.
        stats: () => new Promise((resolve) => (statsWaiters.push(resolve), send({ stats: true }))),
        close: (id) => send({ close: id }),
        stop: async () => {
            proc.stdin.end();
            const ended = new Promise((r) => proc.once("exit", r));
            const timer = new Promise((r) => setTimeout(r, 3000));
            await Promise.race([ended, timer]);
            if (proc.exitCode === null) proc.kill("SIGKILL");
        },
    };
}
