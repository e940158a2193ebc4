// The Node programs docs/javascript.md shows run as they are, against the
// installed package: the decode example on a sample animation, the encode
// example writing a GIF that decodes to its twelve frames.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { decode, ready } from 'qkgif';

import { root, temporaryFolder } from './support.js';

await ready;

const here = fileURLToPath(new URL('.', import.meta.url));
const page = readFileSync(join(root, 'docs/javascript.md'), 'utf8');
const programs = [...page.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);

// Runs a program from beside the tests (so that it finds the package) in dir.
function run(t, dir, code) {
    const file = join(here, `docs-example-${process.pid}.mjs`);
    writeFileSync(file, code);
    t.after(() => rmSync(file, { force: true }));
    const result = spawnSync(process.execPath, [file], { cwd: dir, encoding: 'utf8' });
    assert.equal(result.status, 0, result.stderr);
    return result.stdout;
}

test('the page shows two Node programs', () => {
    assert.equal(programs.length, 2);
});

test('the decode example prints the size, frames and loop count of the file', (t) => {
    const dir = temporaryFolder(t);
    copyFileSync(join(root, 'samples/sample.gif'), join(dir, 'in.gif'));
    const out = run(t, dir, programs[0]);
    assert.match(out, /^24x16, 3 frames, loop count 0\n30 1536\n30 1536\n60 1536\n$/);
});

test('the encode example writes a GIF of its twelve frames', (t) => {
    const dir = temporaryFolder(t);
    run(t, dir, programs[1]);
    const gif = decode(new Uint8Array(readFileSync(join(dir, 'out.gif'))));
    assert.equal(gif.width, 64);
    assert.equal(gif.frames.length, 12);
});
