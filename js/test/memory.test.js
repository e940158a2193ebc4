// WebAssembly memory does not shrink, so what counts is that it stops
// growing: after warm-up calls, a thousand more decode and encode calls of
// the same inputs leave the module's memory where it was, and the
// JavaScript heap after a full collection within 10 MB of where it was.
import assert from 'node:assert/strict';
import test from 'node:test';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';

import { decode, encode, Encoder, memorySize, ready } from 'qkgif';

import { repoFile } from './support.js';

await ready;

setFlagsFromString('--expose-gc');
const collect = globalThis.gc ?? runInNewContext('gc');

function heapAfterCollection() {
    collect();
    collect();
    return process.memoryUsage().heapUsed;
}

test('a thousand decode and encode calls after warm-up grow neither the module\'s memory nor the heap', () => {
    const orbit = repoFile('samples', 'orbit.gif');
    const damaged = orbit.subarray(0, 3000);
    const call = () => {
        const decoded = decode(orbit);
        const bytes = encode(decoded.frames, { width: decoded.width, height: decoded.height, quality: 80 });
        assert.ok(bytes.length > 0);
        assert.throws(() => decode(damaged), /the data ends early/);
        const encoder = new Encoder({ width: decoded.width, height: decoded.height });
        encoder.add(decoded.frames[0].rgba, 5);
        assert.throws(() => encoder.add(new Uint8Array(3), 5), { message: 'a frame of the wrong size' });
        encoder.finish();
    };
    for (let i = 0; i < 10; i++)
        call();
    const memory = memorySize();
    const heap = heapAfterCollection();
    for (let i = 0; i < 1000; i++)
        call();
    assert.equal(memorySize(), memory);
    const grown = heapAfterCollection() - heap;
    assert.ok(grown < 10 * 2 ** 20, `the heap grew by ${grown} bytes`);
});

test('an Encoder dropped unfinished gives its memory back when it is collected', async () => {
    const orbit = decode(repoFile('samples', 'orbit.gif'));
    const options = { width: orbit.width, height: orbit.height };
    const drop = () => {
        const encoder = new Encoder(options);
        encoder.add(orbit.frames[0].rgba, 5);
    };
    for (let i = 0; i < 10; i++)
        drop();
    const settle = async () => {
        for (let i = 0; i < 3; i++) {
            collect();
            await new Promise((resolve) => setTimeout(resolve, 10));
        }
    };
    await settle();
    const memory = memorySize();
    for (let round = 0; round < 20; round++) {
        for (let i = 0; i < 20; i++)
            drop();
        await settle();
    }
    assert.equal(memorySize(), memory);
});
