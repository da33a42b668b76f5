// A real PostgreSQL for a test file, from tests/postgres/pg-cluster.sh: a cluster of its own in a
// temporary directory on a free loopback port. null when PostgreSQL is not installed.
import { spawnSync } from "node:child_process";
import { rmSync } from "node:fs";
import path from "node:path";
import { SOURCE_DIR } from "./paths.mjs";

const SCRIPT = path.join(SOURCE_DIR, "tests/postgres/pg-cluster.sh");

function cluster(command, dir) {
    const r = spawnSync(SCRIPT, [command, dir], { encoding: "utf8", timeout: 120000 });
    return { status: r.status, out: r.stdout.trim(), err: r.stderr };
}

// Returns { url, stop(), start(), remove() } or null (PostgreSQL not installed).
export function startPostgres() {
    // Not under a private temporary directory: the user postgres must reach it.
    const dir = `/tmp/kx-pg-e2e-${process.pid}-${Date.now()}`;
    const first = cluster("start", dir);
    if (first.status === 77) return null;
    if (first.status !== 0) {
        rmSync(dir, { recursive: true, force: true });
        throw new Error(`PostgreSQL did not start: ${first.err}`);
    }
    return {
        url: first.out,
        stop: () => cluster("stop", dir),
        start: () => cluster("start", dir),
        remove: () => cluster("remove", dir),
    };
}
