// What the package's tests share: the repository's files, the native tool
// they compare with, temporary folders, RGBA PNGs (written for the tool's
// input, read from its output) and GIFs built byte by byte.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { png } from './png.mjs';

export const root = process.env.QKGIF_ROOT;
export const tool = process.env.QKGIF_TOOL;
export const corpus = process.env.QKGIF_CORPUS;

export function repoFile(...parts) {
    return new Uint8Array(readFileSync(join(root, ...parts)));
}

export function temporaryFolder(t) {
    const dir = mkdtempSync(join(tmpdir(), 'qkgif-js-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    return dir;
}

// Runs the native tool; returns { status, stdout, stderr }.
export function runTool(...args) {
    const run = spawnSync(tool, args, { encoding: 'utf8' });
    if (run.error)
        throw run.error;
    return run;
}

// The tool's one error line without its "qkgif: NAME: " prefix.
export function toolReason(stderr, name) {
    const lines = stderr.trim().split('\n');
    const prefix = `qkgif: ${name}: `;
    const line = lines[lines.length - 1];
    return line.startsWith(prefix) ? line.slice(prefix.length) : line;
}

// An 8-bit RGBA PNG of the pixels, without colour space chunks.
export function rgbaPng(width, height, rgba) {
    return png(width, height, 4, rgba);
}

// The pixels of an 8-bit RGBA PNG that is not interlaced, as the tool writes them.
export function readRgbaPng(bytes) {
    const data = Buffer.from(bytes);
    let width = 0, height = 0;
    const compressed = [];
    for (let at = 8; at < data.length;) {
        const length = data.readUInt32BE(at);
        const type = data.toString('latin1', at + 4, at + 8);
        const body = data.subarray(at + 8, at + 8 + length);
        if (type === 'IHDR') {
            width = body.readUInt32BE(0);
            height = body.readUInt32BE(4);
            if (body[8] !== 8 || body[9] !== 6 || body[12] !== 0)
                throw new Error('not an 8-bit RGBA PNG without interlacing');
        } else if (type === 'IDAT') {
            compressed.push(body);
        }
        at += 12 + length;
    }
    const raw = inflateSync(Buffer.concat(compressed));
    const stride = width * 4;
    const out = new Uint8ClampedArray(height * stride);
    for (let y = 0; y < height; y++) {
        const filter = raw[y * (stride + 1)];
        const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        for (let x = 0; x < stride; x++) {
            const a = x >= 4 ? out[y * stride + x - 4] : 0;
            const b = y > 0 ? out[(y - 1) * stride + x] : 0;
            const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
            let predicted = 0;
            if (filter === 1) predicted = a;
            else if (filter === 2) predicted = b;
            else if (filter === 3) predicted = (a + b) >> 1;
            else if (filter === 4) {
                const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            out[y * stride + x] = (line[x] + predicted) & 0xff;
        }
    }
    return { width, height, rgba: out };
}

// The frames `qkgif render` writes for a GIF, in order, and how many it
// composited (a canvas of no area has frames but no PNGs).
export function renderedFrames(dir, gifPath, ...options) {
    const out = join(dir, 'render');
    rmSync(out, { recursive: true, force: true });
    const run = runTool('render', gifPath, out, ...options);
    const frames = readdirSafe(out).sort().map((name) => readRgbaPng(readFileSync(join(out, name))));
    const counted = /^\d+ PNGs? of (\d+) frames? in /m.exec(run.stdout);
    return { run, frames, count: counted ? Number(counted[1]) : frames.length };
}

function readdirSafe(dir) {
    try {
        return readdirSync(dir);
    } catch {
        return [];
    }
}

export function writeFile(dir, name, bytes) {
    const path = join(dir, name);
    writeFileSync(path, bytes);
    return path;
}

// GIFs byte by byte: a screen with a 2-colour global palette, images,
// the data of an image of zeros at code size 2.
export const gif = {
    screen(width, height) {
        return [...Buffer.from('GIF89a'), width & 255, width >> 8, height & 255, height >> 8, 0x80, 0, 0,
            0, 0, 0, 255, 255, 255];
    },
    image(width, height, left = 0, top = 0) {
        return [0x2c, left & 255, left >> 8, top & 255, top >> 8, width & 255, width >> 8, height & 255,
            height >> 8, 0];
    },
    // One pixel of index 0: clear, 0, end at 3 bits.
    onePixelData: [2, 2, 0x44, 0x01, 0],
    trailer: [0x3b],
    bytes(...parts) {
        return new Uint8Array(parts.flat());
    },
};

// A small deterministic generator of 32-bit numbers (xorshift).
export function xorshift(seed) {
    let s = seed >>> 0 || 1;
    return () => {
        s ^= s << 13;
        s >>>= 0;
        s ^= s >>> 17;
        s ^= s << 5;
        s >>>= 0;
        return s;
    };
}
