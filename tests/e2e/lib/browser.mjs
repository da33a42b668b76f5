// Headless Chromium from the system, never a browser downloaded by a test tool.
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

export const CHROMIUM = process.env.KX_CHROMIUM || "/usr/bin/chromium";

const FLAGS = [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--autoplay-policy=no-user-gesture-required",
];

// A persistent context in a fresh user-data dir (`dir`, which the browser's processes name on
// their command lines); close() removes the dir.
export async function launchBrowser({ args = [] } = {}) {
    const dir = mkdtempSync(path.join(tmpdir(), "kx-chromium-"));
    const context = await chromium.launchPersistentContext(dir, {
        executablePath: CHROMIUM,
        headless: true,
        args: [...FLAGS, ...args],
    });
    const close = async () => {
        await context.close().catch(() => {});
        rmSync(dir, { recursive: true, force: true });
    };
    return { context, close, dir };
}
