// One direction of the network lab's long path: a kx-netdelay process bound to a netfilter
// queue in a namespace, and the iptables-nft rule (xt NFQUEUE, in the mangle table's OUTPUT
// chain, so the filter chains at priority 0, where the lab's loss rules live, run after the
// verdict) that sends it the packets of one destination. With --queue-bypass, packets pass
// unheld whenever no holder is bound, so a holder that dies never cuts the link.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { NETDELAY_BIN } from "./paths.mjs";

const run = (cmd, args) => execFileSync(cmd, args, { stdio: ["ignore", "pipe", "pipe"], encoding: "utf8" });

// Whether `pid` is alive (an ended child waiting to be reaped is not).
function running(pid) {
    try {
        return readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1][0] !== "Z";
    } catch {
        return false;
    }
}

// Starts a holder in namespace `ns` (null: this process's own) that holds what leaves through
// `match` (iptables arguments, e.g. ["-o", "veth0", "-d", "10.0.0.2"]). `firstQueue`: where to
// start looking for a free queue number (queue numbers are shared by the whole namespace).
// Resolves with { set(ms, jitterMs), stats(), stop(), present() }.
export async function startHolder({ ns = null, match, firstQueue = 0 }) {
    if (!existsSync(NETDELAY_BIN)) {
        throw new Error(`no ${NETDELAY_BIN}: build the kx-netdelay target (it needs libnetfilter-queue-dev)`);
    }
    const inNs = (cmd, args) => (ns ? ["ip", ["netns", "exec", ns, cmd, ...args]] : [cmd, args]);
    const [cmd, args] = inNs(NETDELAY_BIN, ["--queue", String(firstQueue)]);
    const child = spawn(cmd, args, { stdio: ["pipe", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    // Each command is answered by one line, in order.
    const waiting = [];
    let buffered = "";
    child.stdout.on("data", (d) => {
        buffered += d;
        let nl;
        while ((nl = buffered.indexOf("\n")) >= 0) {
            const line = buffered.slice(0, nl);
            buffered = buffered.slice(nl + 1);
            waiting.shift()?.resolve(line);
        }
    });
    let exited = false;
    child.on("exit", () => {
        exited = true;
        for (const w of waiting.splice(0)) w.reject(new Error(`kx-netdelay ended: ${stderr.trim()}`));
    });
    child.stdin.on("error", () => {}); // gone: the exit handler reports it
    const nextLine = (ms = 5000) =>
        new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`kx-netdelay did not answer: ${stderr.trim()}`)), ms);
            waiting.push({
                resolve: (l) => (clearTimeout(timer), resolve(l)),
                reject: (e) => (clearTimeout(timer), reject(e)),
            });
        });
    const ask = (line) => {
        if (exited) return Promise.reject(new Error(`kx-netdelay ended: ${stderr.trim()}`));
        const answer = nextLine();
        child.stdin.write(line + "\n");
        return answer;
    };

    let rule = null;
    const stop = () => {
        // The rule first, so nothing more is queued; then the holder lets its packets go and ends.
        const errors = [];
        if (rule) {
            try {
                const [c, a] = inNs("iptables-nft", ["-t", "mangle", "-D", ...rule]);
                run(c, a);
                rule = null;
            } catch (e) {
                errors.push(e.message.split("\n")[0]);
            }
        }
        if (!exited) {
            child.stdin.end();
            try {
                child.kill("SIGTERM");
            } catch {
                // ended meanwhile
            }
            // Callers check at once for what is left (synchronously): wait for it to end.
            for (let i = 0; i < 100 && running(child.pid); i++) execFileSync("sleep", ["0.01"]);
            if (running(child.pid)) child.kill("SIGKILL");
        }
        return errors;
    };

    try {
        const first = await nextLine();
        const m = /^queue (\d+)$/.exec(first);
        if (!m) throw new Error(`kx-netdelay: ${first}`);
        rule = ["OUTPUT", ...match, "-j", "NFQUEUE", "--queue-num", m[1], "--queue-bypass"];
        const [c, a] = inNs("iptables-nft", ["-t", "mangle", "-A", ...rule]);
        run(c, a);
    } catch (e) {
        const errors = stop();
        if (errors.length) e.message += ` (and clean-up: ${errors.join("; ")})`;
        throw e;
    }
    const queueRule = rule;

    return {
        queue: Number(queueRule[queueRule.indexOf("--queue-num") + 1]),
        async set(ms, jitterMs) {
            const answer = await ask(`delay ${ms} ${jitterMs}`);
            if (answer !== "ok") throw new Error(`kx-netdelay: ${answer}`);
        },
        // passed / held / most held packets, the worst lateness of a release (µs) and how many
        // were late by over 1 and 10 ms, netlink messages lost to a full socket, and whether it
        // runs at real-time priority.
        async stats() {
            const answer = await ask("stats");
            const f = answer.split(" ");
            const n = (k) => Number(f[f.indexOf(k) + 1]);
            return { passed: n("passed"), held: n("held"), most: n("most"), lateUs: n("late_us"), late1ms: n("late_1ms"), late10ms: n("late_10ms"), lostMsgs: n("lost_msgs"), realtime: n("rt") === 1, pid: child.pid };
        },
        stop,
        // What of it is still there: the rule (checked with -C) and the process.
        present() {
            const found = [];
            try {
                const [c, a] = inNs("iptables-nft", ["-t", "mangle", "-C", ...queueRule]);
                run(c, a);
                found.push(`NFQUEUE rule ${queueRule.slice(1, -5).join(" ")}${ns ? ` in ${ns}` : ""}`);
            } catch {
                // absent (or its namespace is gone)
            }
            if (!exited && running(child.pid)) found.push(`kx-netdelay ${child.pid}`);
            return found;
        },
    };
}
