// encode() and Encoder against the native `qkgif make`: the same bytes for
// the same frames and options, for the repository's sample animations (as
// composited frames) and for camera-like frames that need quantizing,
// given to the tool as PNGs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import { decode, encode, Encoder, ready } from 'qkgif';

import { rgbaPng, root, runTool, temporaryFolder, writeFile, xorshift } from './support.js';

await ready;

// Options as encode() takes them, and as the tool's arguments.
const optionCases = [
    [{}, []],
    [{ quality: 100 }, ['--quality', '100']],
    [{ quality: 40, colors: 64 }, ['--quality', '40', '--colors', '64']],
    [{ dither: 0, loopCount: -1 }, ['--dither', 'none', '--loop', '-1']],
    [{ quality: 70, loopCount: 3, colors: 16 }, ['--quality', '70', '--loop', '3', '--colors', '16']],
];

// Frames of a slow pan over a noisy gradient with a disc moving across it:
// many colours, noise that holds, motion that does not.
function cameraFrames(width, height, count) {
    const random = xorshift(2027);
    const frames = [];
    for (let f = 0; f < count; f++) {
        const rgba = new Uint8Array(width * height * 4);
        for (let y = 0; y < height; y++) {
            for (let x = 0; x < width; x++) {
                const at = (y * width + x) * 4;
                const noise = (random() % 7) - 3;
                const inDisc = (x - 10 - 6 * f) ** 2 + (y - height / 2) ** 2 < 100;
                rgba[at] = inDisc ? 230 : Math.min(255, Math.max(0, ((x + f) * 255) / width + noise));
                rgba[at + 1] = inDisc ? 40 : Math.min(255, Math.max(0, (y * 200) / height + noise));
                rgba[at + 2] = inDisc ? 60 : 128 + ((x * y + f * 3) % 64) + noise;
                rgba[at + 3] = 255;
            }
        }
        frames.push({ rgba, delay: 4 + (f % 3) });
    }
    return frames;
}

function nativeMake(dir, inputs, args) {
    const out = join(dir, 'native.gif');
    const run = runTool('make', '-q', out, ...inputs, ...args);
    assert.equal(run.status, 0, run.stderr);
    return new Uint8Array(readFileSync(out));
}

test('encode writes the bytes qkgif make writes for the composited frames of the sample animations', (t) => {
    const dir = temporaryFolder(t);
    for (const name of ['bounce.gif', 'orbit.gif', 'sample.gif']) {
        const path = join(root, 'samples', name);
        const decoded = decode(new Uint8Array(readFileSync(path)));
        for (const [options, args] of optionCases) {
            const ours = encode(decoded.frames, { width: decoded.width, height: decoded.height, ...options });
            assert.deepEqual(ours, nativeMake(dir, [path], args), `${name} ${args.join(' ')}`);
        }
    }
});

test('encode writes the bytes qkgif make writes for camera-like frames given as PNGs', (t) => {
    const dir = temporaryFolder(t);
    const width = 80, height = 48;
    const frames = cameraFrames(width, height, 8);
    const pngs = frames.map((frame, i) => writeFile(dir, `frame-${i}.png`, rgbaPng(width, height, frame.rgba)));
    const delays = ['--delays', frames.map((f) => f.delay).join(',')];
    for (const [options, args] of optionCases) {
        const ours = encode(frames, { width, height, ...options });
        assert.deepEqual(ours, nativeMake(dir, pngs, [...delays, ...args]), args.join(' '));
    }
    // One frame: neither learns it first.
    assert.deepEqual(encode(frames.slice(0, 1), { width, height }),
        nativeMake(dir, pngs.slice(0, 1), ['--delay', String(frames[0].delay)]));
});

test('Encoder learns only the frames given to learn(), and with all of them writes what encode writes', () => {
    const width = 80, height = 48;
    const frames = cameraFrames(width, height, 6);
    const learned = new Encoder({ width, height });
    for (const frame of frames)
        learned.learn(frame.rgba);
    for (const frame of frames)
        learned.add(frame.rgba, frame.delay);
    const whole = learned.finish();
    assert.deepEqual(whole, encode(frames, { width, height }));

    const unlearned = new Encoder({ width, height });
    for (const frame of frames)
        unlearned.add(new Uint8ClampedArray(frame.rgba), frame.delay);
    const first = unlearned.finish();
    assert.notDeepEqual(first, whole);
    const again = decode(first);
    assert.equal(again.frames.length, frames.length);
    assert.deepEqual(again.frames.map((f) => f.delay), frames.map((f) => f.delay));
});

test('the options the tool has no flag for reach the file', (t) => {
    const dir = temporaryFolder(t);
    const width = 16, height = 16;
    const solid = (r) => ({ rgba: new Uint8Array(width * height * 4).map((_, i) => (i % 4 === 3 ? 255 : r)), delay: 5 });
    const frames = [solid(10), solid(10), solid(200)];
    const info = (bytes) => runTool('info', writeFile(dir, 'x.gif', bytes)).stdout;
    const plain = info(encode(frames, { width, height }));
    assert.match(plain, /^summary: 2 images/m);
    assert.match(info(encode(frames, { width, height, mergeIdentical: false })), /^summary: 3 images/m);
    assert.match(info(encode(frames, { width, height, interlace: true })), /image 1: .*, interlaced/);
    assert.match(info(encode(frames, { width, height, comment: 'made in Node, ü' })), /^comment: "made in Node, \\xc3\\xbc"$/m);
    const half = solid(10);
    half.rgba.fill(100, 0, width * 4 * 8);
    const opaque = decode(encode([half], { width, height, alphaThreshold: 0 })).frames[0].rgba;
    assert.equal(opaque[3], 255);
    const cleared = decode(encode([half], { width, height, alphaThreshold: 101 })).frames[0].rgba;
    assert.equal(cleared[3], 0);
    assert.equal(cleared[width * 4 * 8 + 3], 255);
    const whole = encode([solid(10), solid(200)], { width, height, optimize: false });
    assert.match(info(whole), /image 2: at 0,0, 16x16/);
});
