// An impaired link of our own: a network namespace behind a veth pair, with random UDP loss
// (nftables: this kernel has no netem), a rate limit toward the browser (tbf on the namespace's
// end), total outages, a cut of the video alone, a block of all UDP, and a long path (delay and
// jitter each way, held in user space through NFQUEUE: see netdelay.mjs). With `natSubnet` the
// namespace is a one-to-one NAT router instead, and the server gets a namespace of its own
// behind it, on a private subnet the browser's side has no route to. Everything this process starts from the set-up
// on runs in a cgroup of its own, and nftables drops anything from that cgroup that is not for
// loopback or the namespace's subnet, so nothing reaches beyond the machine. remove() undoes it
// all; it is safe to call twice and after a half-done set-up. Needs root.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { startHolder } from "./netdelay.mjs";

const run = (cmd, args, input) => execFileSync(cmd, args, { stdio: ["pipe", "pipe", "pipe"], input, encoding: "utf8" });

export const isRoot = () => !!process.getuid && process.getuid() === 0;

// Removes `lab` (when one was made) and fails the test if any of it would not go or stayed behind.
export function removeLabOrFail(lab) {
    const errors = lab?.remove() ?? [];
    assert.deepEqual(errors, []);
    assert.deepEqual(lab?.leftovers() ?? [], []);
}

// Where cgroup v2 is mounted (/sys/fs/cgroup, or /sys/fs/cgroup/unified on hybrid machines).
function cgroup2Root() {
    for (const line of readFileSync("/proc/mounts", "utf8").split("\n")) {
        const [, where, type] = line.split(" ");
        if (type === "cgroup2") return where;
    }
    return null;
}

// This process's cgroup v2 path ("0::/x/y" in /proc/self/cgroup).
function ownCgroup() {
    const line = readFileSync("/proc/self/cgroup", "utf8").split("\n").find((l) => l.startsWith("0::"));
    return line ? line.slice(3) : "/";
}

// subnet: the first three parts of a private /24, different for users that may run at once.
// natSubnet: the same for the private side of a NAT (see above); the server then runs in
// lab.serverNs at lab.serverAddr, and lab.innerAddr is its public address.
// The root namespace's `ip mangle` table as nft lists it, or null when there is none.
function rootMangle() {
    try {
        return JSON.parse(run("nft", ["-j", "list", "table", "ip", "mangle"])).nftables;
    } catch {
        return null;
    }
}

// Deletes the root namespace's mangle table if it holds no rule. Only the table as a whole:
// nft deletes a chain with whatever rules it holds, so a lab never deletes chains one by one.
function dropEmptyRootMangle() {
    const table = rootMangle();
    if (table && !table.some((e) => e.rule)) run("nft", ["delete", "table", "ip", "mangle"]);
}

export function createLab({ subnet = "10.201.0", natSubnet = null } = {}) {
    const id = process.pid % 100000;
    const ns = `kxnet${id}`;
    const outer = `kxn${id}o`;
    const inner = `kxn${id}i`;
    const guard = `kxnet${id}`; // table in the root namespace: the cgroup's fence
    const inside = "kxlink"; // table in our namespace: counter, loss, video cut
    const lab = { ns, outer, inner, outerAddr: `${subnet}.1`, innerAddr: `${subnet}.2`, subnet: `${subnet}.0/24`, cgroup: null };
    // Without a NAT the server runs in the namespace itself, at its address.
    lab.serverNs = ns;
    lab.serverAddr = lab.innerAddr;
    const steps = []; // undo actions, newest first
    const nsExec = (cmd, ...args) => run("ip", ["netns", "exec", ns, cmd, ...args]);
    const nsNft = (script) => run("ip", ["netns", "exec", ns, "nft", "-f", "-"], script);

    let removed = false;
    lab.remove = () => {
        if (removed) return [];
        removed = true;
        const errors = [];
        for (const undo of steps) {
            try {
                undo();
            } catch (e) {
                errors.push(e.message.split("\n")[0]);
            }
        }
        return errors;
    };

    try {
        // This process moves into the cgroup; what it starts from now on follows.
        const root = cgroup2Root();
        if (!root || !root.startsWith("/sys/fs/cgroup")) {
            throw new Error("cgroup v2 is not mounted under /sys/fs/cgroup: cannot fence the traffic in");
        }
        const dir = path.join(root, `kxnet-${process.pid}`);
        const home = ownCgroup();
        mkdirSync(dir);
        steps.unshift(() => {
            // Back home first; whatever we started that is still in there ends now, by its pid.
            writeFileSync(path.join(root, home, "cgroup.procs"), String(process.pid));
            for (let i = 0; i < 50; i++) {
                const left = readFileSync(path.join(dir, "cgroup.procs"), "utf8").split("\n").filter(Boolean);
                if (!left.length) break;
                for (const pid of left) {
                    try {
                        process.kill(Number(pid), "SIGKILL");
                    } catch {
                        // gone meanwhile
                    }
                }
                execFileSync("sleep", ["0.1"]);
            }
            rmdirSync(dir);
        });
        writeFileSync(path.join(dir, "cgroup.procs"), String(process.pid));
        lab.cgroup = dir;
        // nft names a cgroup by its path below /sys/fs/cgroup and its depth in the v2 tree.
        const cg = path.relative("/sys/fs/cgroup", dir);
        const level = path.relative(root, dir).split("/").length;
        run("nft", ["-f", "-"], `table inet ${guard} {
    chain out {
        type filter hook output priority 0; policy accept;
        socket cgroupv2 level ${level} "${cg}" meta nfproto ipv4 ip daddr != { 127.0.0.0/8, ${lab.subnet} } counter drop
        socket cgroupv2 level ${level} "${cg}" meta nfproto ipv6 ip6 daddr != ::1 counter drop
    }
}
`);
        steps.unshift(() => run("nft", ["delete", "table", "inet", guard]));

        run("ip", ["netns", "add", ns]);
        steps.unshift(() => {
            try {
                run("ip", ["link", "del", outer]);
            } catch {
                // went with the namespace
            }
            run("ip", ["netns", "del", ns]);
        });
        run("ip", ["link", "add", outer, "type", "veth", "peer", "name", inner]);
        run("ip", ["link", "set", inner, "netns", ns]);
        run("ip", ["addr", "add", `${lab.outerAddr}/24`, "dev", outer]);
        run("ip", ["link", "set", outer, "up"]);
        nsExec("ip", "addr", "add", `${lab.innerAddr}/24`, "dev", inner);
        nsExec("ip", "link", "set", inner, "up");
        nsExec("ip", "link", "set", "lo", "up");

        // Inside: what the server sends toward the browser is counted before any cut or loss;
        // each impairment has a chain of its own, refilled when it changes.
        nsNft(`table inet ${inside} {
    counter sent { }
    counter sent_rtp { }
    chain video_out { }
    chain loss_out { }
    chain loss_in { }
    chain block { }
    chain toward {
        oifname "${inner}" jump block
        oifname "${inner}" meta l4proto udp @th,64,2 2 counter name "sent_rtp"
        oifname "${inner}" meta l4proto udp counter name "sent" jump video_out
        oifname "${inner}" meta l4proto tcp tcp sport != 8040 counter name "sent"
        oifname "${inner}" meta l4proto udp jump loss_out
    }
    chain from {
        iifname "${inner}" jump block
        iifname "${inner}" meta l4proto udp jump loss_in
    }
    chain out {
        type filter hook output priority 0; policy accept;
        ip daddr != { 127.0.0.0/8, ${lab.subnet}${natSubnet ? `, ${natSubnet}.0/24` : ""} } drop
        jump toward
    }
    chain in {
        type filter hook input priority 0; policy accept;
        jump from
    }
    chain through {
        type filter hook forward priority 0; policy accept;
        jump toward
        jump from
    }
}
`);
        if (natSubnet) {
            // The router: everything for its public address goes to the server's private one,
            // and the server's traffic leaves from the public address.
            const serverNs = `kxsrv${id}`;
            const routerEnd = `kxn${id}r`;
            const serverEnd = `kxn${id}s`;
            lab.serverNs = serverNs;
            lab.serverAddr = `${natSubnet}.2`;
            lab.privateSubnet = `${natSubnet}.0/24`;
            run("ip", ["netns", "add", serverNs]);
            steps.unshift(() => run("ip", ["netns", "del", serverNs]));
            nsExec("ip", "link", "add", routerEnd, "type", "veth", "peer", "name", serverEnd);
            nsExec("ip", "link", "set", serverEnd, "netns", serverNs);
            nsExec("ip", "addr", "add", `${natSubnet}.1/24`, "dev", routerEnd);
            nsExec("ip", "link", "set", routerEnd, "up");
            nsExec("sysctl", "-q", "-w", "net.ipv4.ip_forward=1");
            const srvExec = (...args) => run("ip", ["netns", "exec", serverNs, ...args]);
            srvExec("ip", "addr", "add", `${lab.serverAddr}/24`, "dev", serverEnd);
            srvExec("ip", "link", "set", serverEnd, "up");
            srvExec("ip", "link", "set", "lo", "up");
            srvExec("ip", "route", "add", "default", "via", `${natSubnet}.1`);
            nsNft(`table ip kxnat {
    chain pre {
        type nat hook prerouting priority dstnat; policy accept;
        iifname "${inner}" ip daddr ${lab.innerAddr} dnat to ${lab.serverAddr}
    }
    chain post {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "${inner}" ip saddr ${lab.serverAddr} snat to ${lab.innerAddr}
    }
}
`);
        }
    } catch (e) {
        lab.remove();
        throw e;
    }

    // Random loss of `percent` of the UDP packets in both directions (100 cuts the link), or none.
    lab.setLoss = (percent) => {
        const lines = [`flush chain inet ${inside} loss_out`, `flush chain inet ${inside} loss_in`];
        const drop = percent >= 100 ? "drop" : `numgen random mod 100 < ${percent} drop`;
        if (percent > 0) lines.push(`add rule inet ${inside} loss_out ${drop}`, `add rule inet ${inside} loss_in ${drop}`);
        nsNft(lines.join("\n") + "\n");
    };

    // Cuts (or restores) the video toward the browser alone: RTP and RTCP, whose first payload
    // byte carries version 2 in its top bits, while STUN, DTLS and the data channels flow on.
    lab.cutVideo = (cut) => {
        const lines = [`flush chain inet ${inside} video_out`];
        if (cut) lines.push(`add rule inet ${inside} video_out @th,64,2 2 drop`);
        nsNft(lines.join("\n") + "\n");
    };

    // Drops all UDP between the browser and the server, both ways (a network that carries no
    // UDP), or lets it through again.
    lab.blockUdp = (on) => {
        const lines = [`flush chain inet ${inside} block`];
        if (on) lines.push(`add rule inet ${inside} block meta l4proto udp counter drop`);
        nsNft(lines.join("\n") + "\n");
    };

    // A rate limit toward the browser, for example "1mbit"; null removes it.
    lab.setRate = (rate) => {
        if (rate) {
            nsExec("tc", "qdisc", "replace", "dev", inner, "root", "tbf", "rate", rate, "burst", "32kbit", "latency", "200ms");
            return;
        }
        try {
            nsExec("tc", "qdisc", "del", "dev", inner, "root");
        } catch {
            // none was set
        }
    };

    // A long path: every packet between the two sides is held `ms` plus a uniform random
    // [0, jitterMs) each way, never passing the one ahead of it, so the round trip is 2 × ms plus
    // the jitters; toBrowser / toServer ({ ms, jitterMs }) set one direction on its own. The
    // first call starts the holders (what the server sends toward the browser is held in the
    // server's namespace, what goes to the server in this one); from then on every packet
    // between the sides passes through user space, at 0 ms too (about 0.2 ms each way), so a
    // later step takes effect at once. Loss, cuts and blocks apply after the hold. Resolves once
    // packets sent from then on get the new delay. remove() ends it all.
    const holders = {};
    let starting = null;
    const startHolders = async () => {
        holders.toBrowser = await startHolder({ ns: lab.serverNs, match: ["-d", lab.outerAddr] });
        steps.unshift(() => failOn(holders.toBrowser.stop()));
        // The root namespace's mangle table, when this lab's rule brings it: it goes again once
        // no lab's rule is left in it (never while another lab's is).
        if (!rootMangle()) steps.unshift(dropEmptyRootMangle);
        holders.toServer = await startHolder({
            match: ["-o", outer, "-d", lab.innerAddr],
            // Queue numbers in this namespace are shared with everything else on the machine.
            firstQueue: 1000 + (process.pid % 60000),
        });
        steps.unshift(() => failOn(holders.toServer.stop()));
    };
    const failOn = (errors) => {
        if (errors.length) throw new Error(errors.join("; "));
    };
    lab.setDelay = async ({ ms = 0, jitterMs = 0, toBrowser, toServer } = {}) => {
        if (removed) throw new Error("the lab was removed");
        const ways = { toBrowser: toBrowser ?? { ms, jitterMs }, toServer: toServer ?? { ms, jitterMs } };
        for (const w of Object.values(ways)) {
            if (!(w.ms >= 0 && (w.jitterMs ?? 0) >= 0 && w.ms + (w.jitterMs ?? 0) <= 10000)) {
                throw new Error(`a delay needs 0 to 10000 ms: ${JSON.stringify(w)}`);
            }
        }
        starting ??= startHolders();
        await starting;
        await Promise.all(Object.entries(ways).map(([k, w]) => holders[k].set(w.ms, w.jitterMs ?? 0)));
    };

    // Whether setDelay has started the holders.
    lab.delayStarted = () => starting !== null;

    // What each holder has done (null before the first setDelay): packets passed, held now and
    // most held at once, its worst lateness in µs, netlink messages it lost, its pid.
    lab.delayStats = async () => ({
        toBrowser: (await holders.toBrowser?.stats()) ?? null,
        toServer: (await holders.toServer?.stats()) ?? null,
    });

    // UDP bytes and packets the namespace has sent toward the browser, before cut or loss, and
    // the bytes of them that were RTP or RTCP (the rest: STUN, DTLS and the data channels);
    // media over TCP (any port but the web server's 8040) counts as sent, not as RTP.
    lab.sent = () => {
        const counter = (name) => {
            const out = JSON.parse(nsExec("nft", "-j", "list", "counter", "inet", inside, name));
            return out.nftables.find((e) => e.counter).counter;
        };
        const all = counter("sent");
        return { bytes: all.bytes, packets: all.packets, rtpBytes: counter("sent_rtp").bytes };
    };

    // Packets of ours that the fence kept from leaving the machine.
    lab.fenced = () => {
        const text = run("nft", ["list", "table", "inet", guard]);
        return [...text.matchAll(/packets (\d+)/g)].reduce((a, m) => a + Number(m[1]), 0);
    };

    // What of ours is still there (for a check after remove()).
    lab.leftovers = () => {
        const found = [];
        const namespaces = run("ip", ["netns", "list"]);
        if (namespaces.includes(ns)) found.push(`namespace ${ns}`);
        if (lab.serverNs !== ns && namespaces.includes(lab.serverNs)) found.push(`namespace ${lab.serverNs}`);
        if (existsSync(`/sys/class/net/${outer}`)) found.push(`veth ${outer}`);
        if (lab.cgroup && existsSync(lab.cgroup)) found.push(`cgroup ${lab.cgroup}`);
        if (run("nft", ["list", "tables"]).includes(guard)) found.push(`nft table ${guard}`);
        for (const h of Object.values(holders)) found.push(...h.present());
        return found;
    };
    return lab;
}
