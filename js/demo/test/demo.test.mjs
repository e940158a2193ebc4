// The demo page in the system's Chromium, headless, through playwright-core:
// PNG frames made here must give the very bytes `qkgif make` gives them with
// the same quality and delay, the progress bar must reach 100 %, and the
// console must show no error; a small WebM clip must go through the video
// path without error.
//
//   QKGIF_TOOL=build/tools/qkgif QKGIF_JS_PACKAGE=DIR node --test js/demo/test/
//
// The page is served as /demo/ and the package as /package/, from
// QKGIF_JS_PACKAGE (an installed copy, such as node_modules/qkgif of a
// project that installed the tarball), else js/package.  CHROMIUM names the
// browser, else `chromium` on PATH.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { serve, demoFolder } from '../serve.mjs';
import { png } from '../../test/png.mjs';

const tool = process.env.QKGIF_TOOL;
const packageFolder = process.env.QKGIF_JS_PACKAGE ?? path.join(demoFolder, '..', 'package');

function findOnPath(name) {
    for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
        const candidate = path.join(dir, name);
        try {
            fs.accessSync(candidate, fs.constants.X_OK);
            return candidate;
        } catch {}
    }
    return null;
}
const browserPath = process.env.CHROMIUM || findOnPath('chromium');

// A shaded background with noise, thousands of colours, and a disc that
// moves from frame to frame: the quantizer, the dither and the frame
// differences all have work.
function frame(width, height, index) {
    const rgb = new Uint8Array(width * height * 3);
    let seed = 1234 + index;
    const noise = () => ((seed = (seed * 1664525 + 1013904223) >>> 0) >>> 24) % 9 - 4;
    const cx = 20 + index * 17, cy = 24 + index * 6;
    for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
            const at = (y * width + x) * 3, inDisc = (x - cx) ** 2 + (y - cy) ** 2 < 144;
            const clamp = v => Math.max(0, Math.min(255, Math.round(v)));
            rgb[at] = inDisc ? 230 : clamp(40 + 180 * x / width + noise());
            rgb[at + 1] = inDisc ? 60 : clamp(90 + 100 * Math.sin(y / 9) + noise());
            rgb[at + 2] = inDisc ? 40 : clamp(200 - 150 * y / height + noise());
        }
    }
    return png(width, height, 3, rgb);
}

// --- the page and the browser ---------------------------------------------------
test('the demo page', { timeout: 240_000 }, async t => {
    assert.ok(tool, 'QKGIF_TOOL must name the qkgif tool');
    assert.ok(browserPath, 'no chromium on PATH, and CHROMIUM names none');
    assert.ok(fs.existsSync(path.join(packageFolder, 'qkgif-core.wasm')), `no built package in ${packageFolder}`);
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qkgif-demo-'));
    const server = await serve({ demo: demoFolder, package: packageFolder });
    // Chromium's sandbox does not start as root, and only there is it
    // turned off; without these flags it keeps calling hosts a closed
    // network refuses.
    const context = await chromium.launchPersistentContext(path.join(work, 'profile'), {
        executablePath: browserPath,
        headless: true,
        chromiumSandbox: process.getuid?.() !== 0,
        acceptDownloads: true,
        args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
               '--disable-component-update', '--disable-sync'],
    });
    const page = context.pages()[0] ?? await context.newPage();
    const errors = [];
    page.on('console', message => { if (message.type() === 'error') errors.push(message.text()); });
    page.on('pageerror', error => errors.push(error.message));
    const url = `http://127.0.0.1:${server.address().port}/demo/index.html`;

    // Makes a GIF of the files chosen; the bytes saved through the page's link.
    async function makeGif(files, quality, delay) {
        await page.goto(url);
        await page.setInputFiles('#files', files);
        await page.evaluate(([q, d]) => {
            const slider = document.getElementById('quality');
            slider.value = String(q);
            slider.dispatchEvent(new Event('input'));
            document.getElementById('delay').value = String(d);
        }, [quality, delay]);
        await page.click('#make');
        await page.waitForFunction(() => !document.getElementById('result').hidden ||
                                         document.getElementById('status').classList.contains('failed'),
                                   null, { timeout: 120_000 });
        const status = await page.textContent('#status');
        assert.ok(!(await page.evaluate(() => document.getElementById('status').classList.contains('failed'))), status);
        assert.equal(await page.evaluate(() => document.getElementById('progress').value), 100);
        assert.equal(await page.textContent('#percent'), '100 %');
        const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
        const saved = fs.readFileSync(await download.path());
        assert.match(await page.textContent('#size'), /bytes|KB|MB/);
        return { saved, status };
    }

    try {
        await t.test('PNG frames give the bytes of qkgif make', async () => {
            const pngs = [0, 1, 2, 3].map(i => {
                const file = path.join(work, `frame-${i}.png`);
                fs.writeFileSync(file, frame(96, 64, i));
                return file;
            });
            for (const [quality, delay] of [[92, 10], [40, 7]]) {
                const expected = path.join(work, `expected-${quality}.gif`);
                execFileSync(tool, ['make', expected, ...pngs, '--quality', String(quality), '--delay', String(delay)],
                             { stdio: ['ignore', 'ignore', 'inherit'] });
                const { saved } = await makeGif(pngs, quality, delay);
                assert.ok(saved.equals(fs.readFileSync(expected)),
                          `quality ${quality}: ${saved.length} bytes from the page, ${fs.statSync(expected).size} from qkgif make`);
            }
            assert.deepEqual(errors, []);
        });

        await t.test('a video goes through without error', async () => {
            const clip = path.join(work, 'clip.webm');
            execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=10:duration=1.5',
                                    '-c:v', 'libvpx', '-b:v', '300k', clip]);
            const { saved, status } = await makeGif([clip], 92, 10);
            assert.equal(saved.subarray(0, 6).toString('latin1'), 'GIF89a');
            assert.match(status, /^15 frames of 160x120$/);
            assert.deepEqual(errors, []);
        });
    } finally {
        await context.close();
        server.close();
        fs.rmSync(work, { recursive: true, force: true });
    }
});
