// Serves ui/ from its own origin, so that the page talks to the match server cross-origin.
import http from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { UI_DIR } from "./paths.mjs";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

export async function serveUi({ host = "127.0.0.1" } = {}) {
    const server = http.createServer(async (req, res) => {
        const name = new URL(req.url, "http://x").pathname.replace(/^\/+/, "") || "index.html";
        if (!/^[a-z]+\.(html|js|css)$/.test(name)) {
            res.writeHead(404).end();
            return;
        }
        try {
            const body = await readFile(path.join(UI_DIR, name));
            res.writeHead(200, { "Content-Type": TYPES[path.extname(name)] }).end(body);
        } catch {
            res.writeHead(404).end();
        }
    });
    await new Promise((resolve) => server.listen(0, host, resolve));
    const url = `http://${host}:${server.address().port}`;
    return { url, close: () => new Promise((resolve) => server.close(resolve)) };
}
