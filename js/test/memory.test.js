// WebAssembly memory does not shrink, so what counts is that it stops
// growing: after warm-up calls, a thousand more decode and encode calls of
// the same inputs leave the module's memory where it was, and the
// JavaScript heap after a full collection within 10 MB of where it was.
import assert from 'node:assert/strict';
import test from 'node:test';
import { setFlagsFromString } from 'node:v8';
import { runInNewContext } from 'node:vm';

import { decode, encode, Encoder, frames, memorySize, ready } from 'qkgif';

import { gif, repoFile, xorshift } from './support.js';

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

test('a frame that JavaScript cannot copy fails the call with that error, and the module goes on', () => {
    // JavaScript's memory running short while the frames are copied out,
    // made here by the third copy of each call throwing.
    const orbit = repoFile('samples', 'orbit.gif');
    const expected = decode(orbit);
    const short = new RangeError('Array buffer allocation failed');
    const slice = Uint8ClampedArray.prototype.slice;
    let copies = 0;
    const memory = memorySize();
    Uint8ClampedArray.prototype.slice = function (...args) {
        if (++copies === 3)
            throw short;
        return slice.apply(this, args);
    };
    try {
        for (let i = 0; i < 20; i++) {
            copies = 0;
            assert.throws(() => decode(orbit), (error) => error === short);
            copies = 0;
            const taken = [];
            assert.throws(() => {
                for (const frame of frames(orbit))
                    taken.push(frame.delay);
            }, (error) => error === short);
            assert.deepEqual(taken, expected.frames.slice(0, 2).map((frame) => frame.delay));
        }
    } finally {
        Uint8ClampedArray.prototype.slice = slice;
    }
    assert.equal(memorySize(), memory);
    assert.deepEqual(decode(orbit), expected);
    const bytes = encode(expected.frames, { width: expected.width, height: expected.height });
    assert.equal(decode(bytes).frames.length, expected.frames.length);
});

test('a GIF that JavaScript cannot hold fails the call as a full disk would, and the module goes on', () => {
    // The encoder's file grows in JavaScript memory; here every array of
    // more than 1 MiB fails, as when that memory is short.
    const width = 512, height = 512, random = xorshift(7);
    const noise = Array.from({ length: 6 }, () => ({
        rgba: Uint8Array.from({ length: width * height * 4 }, (_, i) => (i % 4 === 3 ? 255 : random() & 255)),
        delay: 5,
    }));
    const options = { width, height };
    const bytes = encode(noise, options);
    assert.ok(bytes.length > 2 ** 20);
    const memory = memorySize();
    const RealUint8Array = Uint8Array;
    globalThis.Uint8Array = new Proxy(RealUint8Array, {
        construct(target, args, newTarget) {
            if (typeof args[0] === 'number' && args[0] > 2 ** 20)
                throw new RangeError('Array buffer allocation failed');
            return Reflect.construct(target, args, newTarget);
        },
    });
    try {
        for (let i = 0; i < 3; i++)
            assert.throws(() => encode(noise, options), { message: 'writing the file failed' });
    } finally {
        globalThis.Uint8Array = RealUint8Array;
    }
    assert.equal(memorySize(), memory);
    assert.deepEqual(encode(noise, options), bytes);
});

test('what the 1 GiB limit cannot hold fails the call with out of memory, and the module goes on', () => {
    // Each throws bad_alloc or length_error inside the C++ code, which the
    // call catches and reports: an encoder whose buffers a 32-bit module
    // cannot address, an 8192 x 8192 one whose first frame does not fit
    // beside the buffers it opened with, and a 16384 x 16384 canvas of
    // 1 GiB that the limits let through.
    assert.throws(() => new Encoder({ width: 65535, height: 65535 }), { message: 'out of memory' });
    const encoder = new Encoder({ width: 8192, height: 8192 });
    const frame = new Uint8Array(8192 * 8192 * 4);
    assert.throws(() => encoder.learn(frame), { message: 'out of memory' });
    assert.throws(() => encoder.finish(), { message: 'out of memory' });
    assert.throws(() => encoder.finish(), { message: 'the encoder is finished' });
    const canvas = gif.bytes(gif.screen(16384, 16384), gif.image(1, 1), gif.onePixelData, gif.trailer);
    assert.throws(() => decode(canvas, { maxPixels: 2 ** 28 }), { message: 'out of memory' });

    const sample = decode(repoFile('samples', 'sample.gif'));
    assert.equal(sample.frames.length, 3);
    const again = decode(encode(sample.frames, { width: sample.width, height: sample.height }));
    assert.equal(again.frames.length, 3);
});
