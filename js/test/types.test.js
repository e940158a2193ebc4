// The TypeScript declarations as a user's program meets them: a program
// that uses every export type-checks with tsc --strict, and misuse does not
// (each @ts-expect-error must meet an error, or tsc fails).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const tsc = spawnSync('tsc', ['--version'], { encoding: 'utf8' });

const program = `
import { decode, encode, Encoder, frames, memorySize, ready, type EncodeOptions, type Frame, type Limits } from 'qkgif';

await ready;
const limits: Limits = { maxPixels: 1 << 20, maxTotalPixels: 1 << 24 };
const gif = decode(new Uint8Array(8), limits);
const first: Frame = gif.frames[0];
const width: number = gif.width, height: number = gif.height, loopCount: number = gif.loopCount;
for (const frame of frames(new Uint8Array(8))) {
    const rgba: Uint8ClampedArray = frame.rgba;
    const delay: number = frame.delay;
    void rgba, delay;
}
const options: EncodeOptions = { width, height, quality: 80, colors: 64, dither: 0, loopCount, comment: 'x',
    optimize: true, mergeIdentical: false, interlace: false, alphaThreshold: 1 };
const bytes: Uint8Array = encode([{ rgba: first.rgba, delay: 5 }, { rgba: new Uint8Array(4), delay: 5 }], options);
const encoder = new Encoder(options);
encoder.learn(new Uint8Array(4));
encoder.add(first.rgba, 5);
const file: Uint8Array = encoder.finish();
const size: number = memorySize();
void bytes, file, size;

// @ts-expect-error width and height are required
encode([], { quality: 50 });
// @ts-expect-error a delay is a number
encoder.add(new Uint8Array(4), '5');
// @ts-expect-error the frames are bytes, not an array of numbers
decode([71, 73, 70]);
// @ts-expect-error no such limit
decode(new Uint8Array(8), { maxFrames: 3 });
// @ts-expect-error a decoded frame's pixels are clamped bytes
const plain: Float32Array = first.rgba;
void plain;
`;

test('the declarations type-check a program that uses every export, and catch misuse', {
    skip: tsc.status !== 0 && 'no tsc (Debian\'s node-typescript) on PATH',
}, (t) => {
    // Beside the tests, so that the program finds the installed package.
    const file = join(here, `types-${process.pid}.ts`);
    writeFileSync(file, program);
    t.after(() => rmSync(file, { force: true }));
    const run = spawnSync('tsc', ['--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext',
        '--moduleResolution', 'nodenext', file], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stdout + run.stderr);
});
