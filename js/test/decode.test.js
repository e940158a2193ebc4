// decode() and frames() against `qkgif render`: the same composited
// frames, pixel for pixel, for the repository's sample animations and the
// GIFs of other encoders in tests/fixtures.
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import { decode, frames, ready } from 'qkgif';

import { renderedFrames, repoFile, root, runTool, temporaryFolder } from './support.js';

await ready;

const files = [
    ...['bounce.gif', 'orbit.gif', 'sample.gif'].map((name) => ['samples', name]),
    ...readdirSync(join(root, 'tests/fixtures/gif')).sort().map((name) => ['tests/fixtures/gif', name]),
];

test('decode gives the frames qkgif render writes, with the delays and loop count of qkgif info', (t) => {
    const dir = temporaryFolder(t);
    for (const parts of files) {
        const path = join(root, ...parts);
        const decoded = decode(repoFile(...parts));
        const { run, frames: rendered } = renderedFrames(dir, path);
        assert.equal(run.status, 0, run.stderr);
        assert.equal(decoded.frames.length, rendered.length, path);
        decoded.frames.forEach((frame, i) => {
            assert.equal(rendered[i].width, decoded.width, path);
            assert.equal(rendered[i].height, decoded.height, path);
            assert.ok(frame.rgba instanceof Uint8ClampedArray);
            assert.deepEqual(frame.rgba, rendered[i].rgba, `${path}, frame ${i + 1}`);
        });
        const info = runTool('info', path).stdout;
        const delays = [...info.matchAll(/^image \d+: .*$/gm)].map((m) => Number(/delay (\d+)/.exec(m[0])?.[1] ?? 0));
        assert.deepEqual(decoded.frames.map((f) => f.delay), delays, path);
        const loop = /^loop count: (\d+)/m.exec(runTool('render', path, join(dir, 'loop')).stdout);
        assert.equal(decoded.loopCount, loop ? Number(loop[1]) : -1, path);
    }
});

test('frames yields what decode returns, frame by frame, and can be iterated again', () => {
    for (const parts of files) {
        const bytes = repoFile(...parts);
        const whole = decode(bytes).frames;
        const iterable = frames(bytes);
        for (let pass = 0; pass < 2; pass++) {
            let i = 0;
            for (const frame of iterable) {
                assert.deepEqual(frame.rgba, whole[i].rgba);
                assert.equal(frame.delay, whole[i].delay);
                i++;
            }
            assert.equal(i, whole.length);
        }
    }
});

test('frames of a long animation come in batches and still match decode', () => {
    // 1000 x 1000 frames are 4 MB each, so 40 of them take several batches.
    const bytes = long1000x1000(40);
    const whole = decode(bytes).frames;
    assert.equal(whole.length, 40);
    let i = 0;
    for (const frame of frames(bytes)) {
        assert.deepEqual(frame.rgba, whole[i].rgba);
        assert.equal(frame.delay, i);
        i++;
    }
    assert.equal(i, 40);
});

// A 1000 x 1000 canvas and frames of one pixel each, at (i, i), with delay i.
function long1000x1000(count) {
    const out = [...Buffer.from('GIF89a'), 0xe8, 3, 0xe8, 3, 0x80, 0, 0, 0, 0, 0, 255, 255, 255];
    for (let i = 0; i < count; i++) {
        out.push(0x21, 0xf9, 4, 4, i, 0, 0, 0); // disposal 1, delay i
        out.push(0x2c, i, 0, i, 0, 1, 0, 1, 0, 0, 2, 2, 0x4c, 0x01, 0); // a pixel of index 1
    }
    out.push(0x3b);
    return new Uint8Array(out);
}
