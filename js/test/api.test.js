// The package as a user installs it: an ES module with TypeScript
// declarations and no dependencies, for Node 18 and later; what it
// exports; calls before `ready` and misuse of an Encoder are errors of the
// call, and the module goes on working.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import test from 'node:test';

import * as qkgif from 'qkgif';

import { repoFile } from './support.js';

const { decode, encode, Encoder, ready } = qkgif;
const packageDir = dirname(createRequire(import.meta.url).resolve('qkgif/package.json'));
const manifest = JSON.parse(readFileSync(join(packageDir, 'package.json'), 'utf8'));

test('the manifest: an ES module with declarations, for Node 18 or later, without dependencies', () => {
    assert.equal(manifest.type, 'module');
    assert.equal(manifest.engines.node, '>=18');
    assert.equal(manifest.dependencies, undefined);
    assert.equal(manifest.exports['.'].types, './qkgif.d.ts');
    assert.equal(manifest.license, 'MIT');
});

test('it exports the functions the declarations declare, and nothing else', () => {
    const names = ['Encoder', 'decode', 'encode', 'frames', 'memorySize', 'ready'];
    assert.deepEqual(Object.keys(qkgif).sort(), names);
    const declarations = readFileSync(join(packageDir, 'qkgif.d.ts'), 'utf8');
    for (const name of names)
        assert.match(declarations, new RegExp(`^export (const|function|class) ${name}\\b`, 'm'), name);
    assert.ok(ready instanceof Promise);
});

test('a call before ready resolves is an Error, not a crash', () => {
    const code = "import { decode, ready } from 'qkgif';\n" +
        "try { decode(new Uint8Array(8)); } catch (e) { console.log(e.message); }\n" +
        "await ready; try { decode(new Uint8Array(0)); } catch (e) { console.log(e.message); }";
    const run = spawnSync(process.execPath, ['--input-type=module', '-e', code], { encoding: 'utf8' });
    assert.equal(run.stdout, 'qkgif is not loaded yet: await ready first\nempty\n', run.stderr);
});

test('Encoder: calls out of order, wrong frames and delays are errors that leave the module usable', async () => {
    await ready;
    const width = 4, height = 3;
    const frame = new Uint8Array(width * height * 4).fill(200);
    assert.throws(() => new Encoder({ width: 0, height: 3 }), { message: 'a size or delay outside what a GIF can hold' });
    assert.throws(() => new Encoder({ width: 70000, height: 3 }), { message: 'a size or delay outside what a GIF can hold' });
    assert.throws(() => new Encoder({ width: 4.5, height: 3 }), TypeError);
    assert.throws(() => new Encoder({ width, height, optimize: 'yes' }), TypeError);
    assert.throws(() => new Encoder(), TypeError);
    const encoder = new Encoder({ width, height });
    assert.throws(() => encoder.learn(new Uint8Array(5)), { message: 'a frame of the wrong size' });
    assert.throws(() => encoder.add(frame, 65536), { message: 'a size or delay outside what a GIF can hold' });
    assert.throws(() => encoder.add(frame, 1.5), TypeError);
    assert.throws(() => encoder.add([1, 2, 3], 5), TypeError);
    encoder.add(frame, 5);
    assert.throws(() => encoder.learn(frame), { message: 'learn() comes before the first add()' });
    const bytes = encoder.finish();
    assert.equal(decode(bytes).frames.length, 1);
    assert.throws(() => encoder.finish(), { message: 'the encoder is finished' });
    assert.throws(() => encoder.add(frame, 5), { message: 'the encoder is finished' });
    assert.throws(() => encode([], { width, height }), { message: 'no frames to write' });
    assert.throws(() => encode([{ rgba: frame, delay: 5 }, { rgba: frame.subarray(1), delay: 5 }], { width, height }),
        { message: 'a frame of the wrong size' });
    assert.equal(decode(repoFile('samples', 'sample.gif')).frames.length, 3);
});

test('an Encoder finished without frames writes a valid GIF of one transparent pixel', async () => {
    await ready;
    const gif = decode(new Encoder({ width: 8, height: 8 }).finish());
    assert.equal(gif.frames.length, 1);
});
