// Damaged, cut and hostile files: decode() and frames() throw an Error
// whose message is what `qkgif render` prints after "qkgif: NAME: ", after
// the frames the tool writes; limits refuse costly files before they are
// expanded; the module stays usable after every failure; a bounded fuzz
// loop over damaged files and their mutations never crashes or hangs.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import { decode, frames, memorySize, ready } from 'qkgif';

import { corpus, gif, renderedFrames, repoFile, root, temporaryFolder, toolReason, writeFile, xorshift } from './support.js';

await ready;

const orbit = repoFile('samples', 'orbit.gif');
const sample = repoFile('samples', 'sample.gif');

// What decode() and frames() give: the frames before the failure and the
// failure's message, or null.
function outcomeOf(bytes, limits) {
    let message = null;
    try {
        decode(bytes, limits);
    } catch (error) {
        assert.ok(error instanceof Error && !(error instanceof WebAssembly.RuntimeError), String(error));
        message = error.message;
    }
    let count = 0;
    try {
        for (const frame of frames(bytes, limits)) {
            assert.ok(frame.rgba instanceof Uint8ClampedArray);
            count++;
        }
        assert.equal(message, null, 'frames finished where decode failed');
    } catch (error) {
        assert.equal(error.message, message);
    }
    return { message, count };
}

function expectUsable() {
    assert.equal(decode(sample).frames.length, 3);
}

// The tool's outcome for the same file: its message and the PNGs it wrote.
function toolOutcome(dir, path, maxPixels) {
    const { run, count } = renderedFrames(dir, path, ...(maxPixels ? ['--max-pixels', String(maxPixels)] : []));
    return { message: run.status === 0 ? null : toolReason(run.stderr, path), count };
}

const hostileCases = [
    ['not a GIF', new TextEncoder().encode('hello, not a GIF at all')],
    ['an empty file', new Uint8Array(0)],
    ['a header cut after 9 bytes', new TextEncoder().encode('GIF89a\x10\x00\x10')],
    ['a global palette cut short', orbit.subarray(0, 100)],
    ['orbit.gif cut in its first image', orbit.subarray(0, 1000)],
    ['orbit.gif cut in a later image', orbit.subarray(0, 6000)],
    ['a fixture cut off', repoFile('tests/fixtures/cut/bounce-250.gif')],
    ['a code beyond the table', gif.bytes(gif.screen(2, 1), gif.image(2, 1), [2, 1, 0x3c, 0], gif.trailer)],
    ['a second image with a bad code', gif.bytes(gif.screen(2, 1), gif.image(1, 1), gif.onePixelData, gif.image(2, 1), [2, 1, 0x3c, 0], gif.trailer)],
    ['a 16384 x 16384 canvas', gif.bytes(gif.screen(16384, 16384), gif.image(1, 1), gif.onePixelData, gif.trailer)],
    ['a 65535 x 65535 image', gif.bytes(gif.screen(1, 1), gif.image(65535, 65535), gif.onePixelData, gif.trailer)],
    ['17 frames of a 8192 x 8192 canvas', gif.bytes(gif.screen(8192, 8192),
        ...Array.from({ length: 17 }, () => [...gif.image(1, 1), ...gif.onePixelData]), gif.trailer)],
    ['a canvas of no area grown past the limit by its image', gif.bytes(gif.screen(0, 0), gif.image(60000, 1, 0, 60000),
        [2, 2, 0x44, 0x01, 0], gif.trailer)],
];

test('damaged and hostile files fail with the message of qkgif render, after the frames it writes', (t) => {
    const dir = temporaryFolder(t);
    for (const [what, bytes] of hostileCases) {
        const path = writeFile(dir, 'case.gif', bytes);
        const expected = toolOutcome(dir, path);
        assert.notEqual(expected.message, null, `${what}: the tool read it`);
        assert.deepEqual(outcomeOf(bytes), expected, what);
        expectUsable();
    }
});

test('maxPixels is the tool\'s --max-pixels, for the canvas, each image and frames x canvas', (t) => {
    const dir = temporaryFolder(t);
    const path = writeFile(dir, 'orbit.gif', orbit);
    const count = decode(orbit).frames.length;
    for (const maxPixels of [1000, 96 * 64 - 1, 96 * 64, Math.floor((96 * 64 * count) / 16) - 1, Math.ceil((96 * 64 * count) / 16)]) {
        const expected = toolOutcome(dir, path, maxPixels);
        assert.deepEqual(outcomeOf(orbit, { maxPixels }), expected, `maxPixels ${maxPixels}`);
    }
});

test('maxTotalPixels refuses a small file of many big frames before it is expanded', () => {
    // 400 frames of one pixel on a 4096 x 4096 canvas: 6 kB that would
    // composite to 400 x 64 MiB.
    const bytes = gif.bytes(gif.screen(4096, 4096),
        ...Array.from({ length: 400 }, () => [...gif.image(1, 1), ...gif.onePixelData]), gif.trailer);
    const before = memorySize();
    const start = performance.now();
    assert.throws(() => decode(bytes), {
        message: '400 frames of a 4096x4096 canvas are 6710886400 pixels, over the limit of 1073741824 pixels ' +
            'for a render (16 times --max-pixels)',
    });
    assert.throws(() => decode(bytes, { maxTotalPixels: 2 ** 26 }),
        { message: /^400 frames of a 4096x4096 canvas are 6710886400 pixels, over the limit of 67108864 pixels for a render \(see maxTotalPixels\)$/ });
    assert.throws(() => [...frames(bytes, { maxTotalPixels: 2 ** 26 })], { message: /over the limit of 67108864 pixels/ });
    assert.ok(performance.now() - start < 2000);
    assert.equal(memorySize(), before);
    for (const frame of frames(bytes, { maxTotalPixels: 400 * 4096 * 4096 })) {
        assert.equal(frame.rgba.length, 4096 * 4096 * 4);
        break;
    }
    expectUsable();
});

test('limits that are not numbers of 0 or more are refused', () => {
    for (const limits of [{ maxPixels: -1 }, { maxPixels: '10' }, { maxTotalPixels: NaN }, 'all'])
        assert.throws(() => decode(sample, limits), TypeError);
    assert.throws(() => decode('GIF89a'), TypeError);
});

function gifFiles(dir) {
    const out = [];
    for (const name of readdirSync(dir).sort()) {
        const path = join(dir, name);
        if (statSync(path).isDirectory())
            out.push(...gifFiles(path));
        else if (name.endsWith('.gif'))
            out.push(path);
    }
    return out;
}

const haveCorpus = corpus && existsSync(corpus);

test('every file of the corpus gives the outcome of qkgif render', { skip: !haveCorpus && `no corpus at ${corpus}` }, (t) => {
    // decode() holds every frame: at most 2^26 pixels of them here.
    const dir = temporaryFolder(t);
    const maxPixels = 2 ** 22;
    for (const path of gifFiles(corpus)) {
        const bytes = new Uint8Array(readFileSync(path));
        assert.deepEqual(outcomeOf(bytes, { maxPixels }), toolOutcome(dir, path, maxPixels), path);
    }
    expectUsable();
});

test('a bounded fuzz loop: damaged files and their mutations fail cleanly and never hang', () => {
    const seeds = [...gifFiles(join(root, 'tests/fixtures')), ...gifFiles(join(root, 'samples')),
        ...(haveCorpus ? gifFiles(corpus) : [])].map((path) => new Uint8Array(readFileSync(path)));
    if (!haveCorpus)
        console.log(`# fuzz: no corpus at ${corpus}; the repository's own files only`);
    const random = xorshift(29);
    const limits = { maxPixels: 2 ** 22 };
    const end = performance.now() + 15000;
    let runs = 0, failures = 0, slowest = 0;
    while (performance.now() < end) {
        const seed = seeds[random() % seeds.length];
        const bytes = seed.slice(0, seed.length > 13 ? 13 + (random() % (seed.length - 12)) : seed.length);
        for (let k = random() % 8; k > 0 && bytes.length > 0; k--) {
            const at = random() % bytes.length;
            bytes[at] = random() % 4 === 0 ? 0xff : bytes[at] ^ (1 << (random() % 8));
        }
        const start = performance.now();
        try {
            decode(bytes, limits);
        } catch (error) {
            assert.ok(error instanceof Error && !(error instanceof WebAssembly.RuntimeError), String(error));
            assert.ok(error.message.length > 0);
            failures++;
        }
        slowest = Math.max(slowest, performance.now() - start);
        if (++runs % 200 === 0)
            expectUsable();
    }
    console.log(`# fuzz: ${runs} decodes, ${failures} failed cleanly, the slowest took ${slowest.toFixed(0)} ms`);
    assert.ok(slowest < 5000);
    expectUsable();
});
