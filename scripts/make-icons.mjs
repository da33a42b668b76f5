#!/usr/bin/env node
// Draws the application's icons from geometry (no fonts, no external tools), so the same
// bytes come out on every machine. Writes into host/icons/:
//   window-32x32.rgba   the window icon carried in the executable (32 x 32 RGBA, 4096 bytes)
//   32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico   bundle icons for packaging
// Usage: node scripts/make-icons.mjs
import { writeFileSync, mkdirSync } from "node:fs";
import { deflateSync } from "node:zlib";
import path from "node:path";
import { fileURLToPath } from "node:url";

const OUT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../host/icons");

const NAVY = [20, 33, 61];
const AMBER = [252, 163, 17];
const CREAM = [255, 236, 196];

// Shapes in unit coordinates (0..1, y down); each returns true when the point is inside.
function roundedSquare(x, y, margin = 0.04, r = 0.2) {
    const cx = Math.min(Math.max(x, margin + r), 1 - margin - r);
    const cy = Math.min(Math.max(y, margin + r), 1 - margin - r);
    return Math.hypot(x - cx, y - cy) <= r;
}
function hexagon(x, y, apothem) {
    const px = x - 0.5, py = y - 0.5;
    for (const a of [0, Math.PI / 3, (2 * Math.PI) / 3]) {
        if (Math.abs(px * Math.cos(a) + py * Math.sin(a)) > apothem) return false;
    }
    return true;
}
function segment(x, y, [ax, ay], [bx, by], width) {
    const dx = bx - ax, dy = by - ay;
    const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
    return Math.hypot(x - ax - t * dx, y - ay - t * dy) <= width / 2;
}
function letterK(x, y) {
    const w = 0.1;
    return (
        segment(x, y, [0.4, 0.31], [0.4, 0.69], w) ||
        segment(x, y, [0.44, 0.52], [0.62, 0.32], w) ||
        segment(x, y, [0.49, 0.48], [0.63, 0.68], w)
    );
}
function colourAt(x, y) {
    if (!roundedSquare(x, y)) return null;
    if (letterK(x, y) && hexagon(x, y, 0.36)) return NAVY;
    if (hexagon(x, y, 0.36)) return AMBER;
    if (hexagon(x, y, 0.4)) return CREAM;
    return NAVY;
}

// Renders side x side RGBA with 8 x 8 supersampling for smooth edges.
function render(side) {
    const n = 8;
    const px = Buffer.alloc(side * side * 4);
    for (let j = 0; j < side; j++) {
        for (let i = 0; i < side; i++) {
            let r = 0, g = 0, b = 0, a = 0;
            for (let sj = 0; sj < n; sj++) {
                for (let si = 0; si < n; si++) {
                    const c = colourAt((i + (si + 0.5) / n) / side, (j + (sj + 0.5) / n) / side);
                    if (c) { r += c[0]; g += c[1]; b += c[2]; a += 1; }
                }
            }
            const o = (j * side + i) * 4;
            if (a) {
                px[o] = Math.round(r / a);
                px[o + 1] = Math.round(g / a);
                px[o + 2] = Math.round(b / a);
                px[o + 3] = Math.round((255 * a) / (n * n));
            }
        }
    }
    return px;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, k) => {
    let c = k;
    for (let i = 0; i < 8; i++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});
function crc32(buf) {
    let c = 0xffffffff;
    for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
}
function png(side) {
    const rgba = render(side);
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(side, 0);
    ihdr.writeUInt32BE(side, 4);
    ihdr.set([8, 6, 0, 0, 0], 8); // 8-bit RGBA, no interlace
    const raw = Buffer.alloc(side * (side * 4 + 1));
    for (let y = 0; y < side; y++) rgba.copy(raw, y * (side * 4 + 1) + 1, y * side * 4, (y + 1) * side * 4);
    return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk("IHDR", ihdr),
        chunk("IDAT", deflateSync(raw, { level: 9 })),
        chunk("IEND", Buffer.alloc(0)),
    ]);
}
function icns(entries) {
    const parts = entries.map(([type, data]) => {
        const head = Buffer.alloc(8);
        head.write(type, 0, "ascii");
        head.writeUInt32BE(data.length + 8, 4);
        return Buffer.concat([head, data]);
    });
    const head = Buffer.alloc(8);
    head.write("icns", 0, "ascii");
    head.writeUInt32BE(8 + parts.reduce((s, p) => s + p.length, 0), 4);
    return Buffer.concat([head, ...parts]);
}
function ico(images) {
    const head = Buffer.alloc(6 + 16 * images.length);
    head.writeUInt16LE(0, 0);
    head.writeUInt16LE(1, 2);
    head.writeUInt16LE(images.length, 4);
    let offset = head.length;
    images.forEach(([side, data], k) => {
        const e = 6 + 16 * k;
        head[e] = side >= 256 ? 0 : side;
        head[e + 1] = side >= 256 ? 0 : side;
        head.writeUInt16LE(1, e + 4); // planes
        head.writeUInt16LE(32, e + 6); // bits per pixel
        head.writeUInt32LE(data.length, e + 8);
        head.writeUInt32LE(offset, e + 12);
        offset += data.length;
    });
    return Buffer.concat([head, ...images.map(([, d]) => d)]);
}

mkdirSync(OUT, { recursive: true });
const p = Object.fromEntries([16, 32, 48, 128, 256].map((s) => [s, png(s)]));
writeFileSync(path.join(OUT, "window-32x32.rgba"), render(32));
writeFileSync(path.join(OUT, "32x32.png"), p[32]);
writeFileSync(path.join(OUT, "128x128.png"), p[128]);
writeFileSync(path.join(OUT, "128x128@2x.png"), p[256]);
writeFileSync(path.join(OUT, "icon.icns"), icns([["icp4", p[16]], ["icp5", p[32]], ["ic07", p[128]], ["ic08", p[256]], ["ic13", p[256]]]));
writeFileSync(path.join(OUT, "icon.ico"), ico([[16, p[16]], [32, p[32]], [48, p[48]], [256, p[256]]]));
