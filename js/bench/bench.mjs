// qkgif's JavaScript package beside the JavaScript GIF libraries, in one run
// of Node on one thread (scripts/bench-js prepares the inputs and pins the
// process to one core).
//
//   node --expose-gc bench.mjs --qkgif=PROJECT --photo=GIF --street=RGB [--muybridge=GIF]
//                              [--rounds=N] [--only=decode|encode] [--inputs=photo,muybridge,street]
//                              [--out=DIR]
//
// PROJECT is a folder where the qkgif package is installed; STREET is the
// 40 frames of 640x480 in raw RGB.
//
// Decode and composite: qkgif's decode (every frame a fresh array) against
// omggif and gifuct-js with the compositing of composite.mjs, whose frames
// must equal qkgif's, and sharp (an animated GIF to raw RGBA).  Encode:
// qkgif's encode at its defaults against gifenc (a palette per frame),
// gif-encoder-2, modern-gif and sharp at theirs, each output read back by
// qkgif for its PSNR against the frames.  Each contender runs once untimed,
// then N times in turn with the others (9 rounds of decoding and 3 of
// encoding by default); the median counts.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { performance } from 'node:perf_hooks';
import gifenc from 'gifenc';
import GIFEncoder2 from 'gif-encoder-2';
import { encode as modernEncode } from 'modern-gif';
import sharp from 'sharp';
import { omggifFrames, gifuctFrames } from './composite.mjs';

const { GIFEncoder, quantize, applyPalette } = gifenc;

const args = Object.fromEntries(process.argv.slice(2).map(a => {
    const m = /^--([a-z]+)(?:=(.*))?$/.exec(a);
    if (!m)
        throw new Error(`bench-js: unknown argument '${a}'`);
    return [m[1], m[2] ?? ''];
}));
for (const needed of ['qkgif', 'photo', 'street'])
    if (!args[needed])
        throw new Error(`bench-js: --${needed}= is needed`);
const rounds = args.rounds ? { decode: Number(args.rounds), encode: Number(args.rounds) } : { decode: 9, encode: 3 };
const outDir = args.out || '';

sharp.concurrency(1);
sharp.cache(false);
const qkgif = await import(pathToFileURL(createRequire(path.resolve(args.qkgif, 'package.json')).resolve('qkgif')));
await qkgif.ready;

// --- inputs -----------------------------------------------------------------
const STREET = { width: 640, height: 480, count: 40, delay: 10 };

function streetFrames(file) {
    const rgb = fs.readFileSync(file);
    const { width, height, count } = STREET;
    if (rgb.length !== width * height * 3 * count)
        throw new Error(`bench-js: ${file}: ${rgb.length} bytes, not ${count} frames of ${width}x${height} RGB`);
    const frames = [];
    for (let f = 0; f < count; f++) {
        const rgba = new Uint8ClampedArray(width * height * 4);
        for (let i = 0, from = f * width * height * 3; i < width * height; i++, from += 3) {
            rgba[i * 4] = rgb[from];
            rgba[i * 4 + 1] = rgb[from + 1];
            rgba[i * 4 + 2] = rgb[from + 2];
            rgba[i * 4 + 3] = 255;
        }
        frames.push({ rgba, delay: STREET.delay });
    }
    return { width, height, frames };
}

// Each input: a GIF to decode and frames to encode (delays in hundredths).
const inputs = [];
{
    const bytes = new Uint8Array(fs.readFileSync(args.photo));
    inputs.push({ name: 'photo 1920x1080', bytes, source: qkgif.decode(bytes) });
}
if (args.muybridge) {
    const bytes = new Uint8Array(fs.readFileSync(args.muybridge));
    inputs.push({ name: 'muybridge', bytes, source: qkgif.decode(bytes) });
}
{
    const source = streetFrames(args.street);
    const bytes = qkgif.encode(source.frames, { width: source.width, height: source.height });
    inputs.push({ name: 'street 40x640x480', bytes, source });
}

if (args.inputs) {
    const wanted = args.inputs.split(',');
    inputs.splice(0, inputs.length, ...inputs.filter(i => wanted.includes(i.name.split(' ')[0])));
}

// --- measuring ----------------------------------------------------------------
function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const mid = sorted.length >> 1;
    return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function timeOnce(run) {
    globalThis.gc?.();
    const start = performance.now();
    const result = await run();
    return [performance.now() - start, result];
}

// Runs each contender once untimed, handing its result to keep(name,
// result), then the rounds in turn; the median time of each.
async function measure(contenders, rounds, keep) {
    for (const c of contenders)
        keep(c.name, (await timeOnce(c.run))[1]);
    const times = contenders.map(() => []);
    for (let r = 0; r < rounds; r++)
        for (let i = 0; i < contenders.length; i++)
            times[i].push((await timeOnce(contenders[i].run))[0]);
    return Object.fromEntries(contenders.map((c, i) => [c.name, median(times[i])]));
}

function sameFrames(a, b) {
    if (a.length !== b.length)
        return false;
    for (let i = 0; i < a.length; i++) {
        const x = a[i], y = b[i];
        if (x.length !== y.length)
            return false;
        for (let j = 0; j < x.length; j++)
            if (x[j] !== y[j])
                return false;
    }
    return true;
}

// The mean over frames of each frame's PSNR over red, green and blue,
// counted up to 50 dB, of what qkgif shows of a GIF against the source.
function psnr(gif, source) {
    const shown = qkgif.decode(gif).frames;
    if (shown.length !== source.frames.length)
        throw new Error(`bench-js: ${shown.length} frames read back, not ${source.frames.length}`);
    let sum = 0;
    shown.forEach((frame, f) => {
        const a = frame.rgba, b = source.frames[f].rgba;
        let squares = 0;
        for (let i = 0; i < a.length; i += 4) {
            const dr = a[i] - b[i], dg = a[i + 1] - b[i + 1], db = a[i + 2] - b[i + 2];
            squares += dr * dr + dg * dg + db * db;
        }
        const mse = squares / (a.length / 4 * 3);
        sum += mse === 0 ? 50 : Math.min(50, 10 * Math.log10(255 * 255 / mse));
    });
    return sum / shown.length;
}

// --- decode and composite -----------------------------------------------------
// Every frame as a fresh array, as a host that keeps the frames gets them.
function decoders(input) {
    const { bytes } = input;
    const copies = compose => () => {
        const frames = [];
        compose(bytes, rgba => frames.push(rgba.slice()));
        return frames;
    };
    return [
        { name: 'qkgif', run: () => qkgif.decode(bytes).frames.map(f => f.rgba) },
        { name: 'omggif', run: copies(omggifFrames) },
        { name: 'gifuct-js', run: copies(gifuctFrames) },
        {
            name: 'sharp',
            run: async () => {
                const { data, info } = await sharp(bytes, { animated: true, limitInputPixels: false })
                    .ensureAlpha().raw().toBuffer({ resolveWithObject: true });
                const size = info.width * (info.pageHeight ?? info.height) * 4, frames = [];
                for (let at = 0; at < data.length; at += size)
                    frames.push(data.subarray(at, at + size));
                return frames;
            },
        },
    ];
}

// Each frame seen once and let go, as a player or a host that reduces the
// frames sees them: qkgif's frames() and the compositors' own canvas, no copy.
function viewers(input) {
    const { bytes } = input;
    const sum = compose => () => {
        let alpha = 0;
        compose(bytes, rgba => { alpha += rgba[rgba.length - 1]; });
        return alpha;
    };
    return [
        { name: 'qkgif', run: sum((b, onFrame) => { for (const f of qkgif.frames(b)) onFrame(f.rgba); }) },
        { name: 'omggif', run: sum(omggifFrames) },
        { name: 'gifuct-js', run: sum(gifuctFrames) },
    ];
}

// --- encode -------------------------------------------------------------------
function encoders(input) {
    const { width, height, frames } = input.source;
    return [
        { name: 'qkgif', run: () => qkgif.encode(frames, { width, height }) },
        {
            name: 'gifenc',
            run: () => {
                const gif = GIFEncoder();
                for (const frame of frames) {
                    const palette = quantize(frame.rgba, 256);
                    gif.writeFrame(applyPalette(frame.rgba, palette), width, height, { palette, delay: frame.delay * 10 });
                }
                gif.finish();
                return gif.bytes();
            },
        },
        {
            name: 'gif-encoder-2',
            run: () => {
                const encoder = new GIFEncoder2(width, height);
                encoder.start();
                for (const frame of frames) {
                    encoder.setDelay(frame.delay * 10);
                    // The encoder takes a 2D canvas context; this one holds the frame.
                    encoder.addFrame({ getImageData: () => ({ data: frame.rgba, width, height }) });
                }
                encoder.finish();
                return new Uint8Array(encoder.out.getData());
            },
        },
        {
            name: 'modern-gif',
            run: async () => new Uint8Array(await modernEncode({
                width, height, frames: frames.map(f => ({ data: f.rgba, delay: f.delay * 10 })),
            })),
        },
        {
            name: 'sharp',
            run: () => {
                const pixels = new Uint8Array(width * height * 4 * frames.length);
                frames.forEach((f, i) => pixels.set(f.rgba, i * width * height * 4));
                return sharp(pixels, { raw: { width, height: height * frames.length, channels: 4, pageHeight: height } })
                    .gif({ delay: frames.map(f => f.delay * 10), loop: 0 })
                    .toBuffer()
                    .then(b => new Uint8Array(b));
            },
        },
    ];
}

// A PSNR above the peer's (strictly) or at least the peer's; two GIFs at the
// 50 dB that PSNR is counted up to are even.
function reaches(ours, theirs, strictly) {
    return strictly ? ours > theirs || (ours === 50 && theirs === 50) : ours >= theirs;
}

// The lowest quality whose PSNR reaches the floor, by bisection (PSNR grows
// with the quality), with the time of one run; quality 100's result, with
// reached false, when it does not.
async function qualityReaching(input, floor, strictly) {
    const { width, height, frames } = input.source;
    const at = async quality => {
        const [ms, gif] = await timeOnce(() => qkgif.encode(frames, { width, height, quality }));
        return { quality, ms, bytes: gif.length, psnr: psnr(gif, input.source), reached: true };
    };
    let high = await at(100), low = 0;
    if (!reaches(high.psnr, floor, strictly))
        return { ...high, reached: false };
    while (high.quality - low > 1) {
        const mid = await at((low + high.quality) >> 1);
        if (reaches(mid.psnr, floor, strictly))
            high = mid;
        else
            low = mid.quality;
    }
    return high;
}

// --- the tables ---------------------------------------------------------------
const report = { decode: [], copies: [], views: [], encode: [] };
const misses = [];

function row(cells, widths) {
    return cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  ');
}

function decodeTable(title, contenders, check) {
    return async () => {
        console.log(title);
        const names = contenders(inputs[0]).map(c => c.name);
        const widths = [18, 10, ...names.slice(1).map(() => 16)];
        console.log(row(['input', ...names], widths));
        const rows = [];
        for (const input of inputs) {
            const notes = [];
            let ours = null;
            const ms = await measure(contenders(input), rounds.decode, (name, result) => {
                if (name === 'qkgif')
                    ours = result;
                else if (!check(name, result, ours))
                    notes.push(name);
            });
            const cells = names.slice(1).map(n => `${ms[n].toFixed(1)} ${(ms[n] / ms.qkgif).toFixed(2)}x${notes.includes(n) ? '*' : ''}`);
            console.log(row([input.name, ms.qkgif.toFixed(1), ...cells], widths));
            rows.push({ input: input.name, ms, otherPixels: notes });
        }
        return rows;
    };
}

if (args.only !== 'encode') {
    report.decode = await decodeTable('decode + composite, every frame a fresh array: median ms, and how many times faster qkgif is',
        decoders, (name, result, ours) => {
            if (name === 'sharp')
                return sameFrames(result, ours);
            if (!sameFrames(result, ours))
                throw new Error(`bench-js: ${name} composited other frames than qkgif`);
            return true;
        })();
    if (report.decode.some(d => d.otherPixels.length))
        console.log('* other pixels than qkgif\'s');
    // What every decoder above pays for the fresh arrays: a floor under
    // each time, which bounds the ratios on files of many frames.
    console.log('of which the fresh arrays alone (every frame allocated and copied, nothing decoded): median ms');
    for (const input of inputs) {
        const frames = qkgif.decode(input.bytes).frames.map(f => f.rgba);
        const { copies } = await measure([{ name: 'copies', run: () => frames.map(f => f.slice()) }], rounds.decode, () => {});
        console.log(row([input.name, copies.toFixed(1)], [18, 10]));
        report.copies.push({ input: input.name, ms: copies });
    }
    console.log();
    report.views = await decodeTable('decode + composite, each frame seen and let go (no copy)', viewers, (name, result, ours) => {
        if (result !== ours)
            throw new Error(`bench-js: ${name} composited other frames than qkgif`);
        return true;
    })();
    console.log();
    for (const d of report.decode)
        for (const [peer, target] of [['omggif', 3], ['gifuct-js', 4]])
            if (d.ms[peer] / d.ms.qkgif < target)
                misses.push(`decode ${d.input}: ${(d.ms[peer] / d.ms.qkgif).toFixed(2)}x ${peer}, not ${target}x`);
}

if (args.only !== 'decode') {
    console.log('encode: median ms (how many times faster qkgif is), KB, PSNR dB');
    const widths = [18, 13, 24, 8, 7];
    for (const input of inputs) {
        const outputs = {};
        const ms = await measure(encoders(input), rounds.encode, (name, result) => { outputs[name] = result; });
        console.log(`${input.name}: ${input.source.frames.length} frames of ${input.source.width}x${input.source.height}`);
        console.log(row(['', 'ms', 'qkgif faster', 'KB', 'dB'], widths));
        const measured = Object.entries(outputs).map(([name, gif]) =>
            ({ name, ms: ms[name], bytes: gif.length, psnr: psnr(gif, input.source) }));
        for (const m of measured) {
            console.log(row([m.name, m.ms.toFixed(0), m === measured[0] ? '' : `${(m.ms / ms.qkgif).toFixed(2)}x`,
                             (m.bytes / 1024).toFixed(0), m.psnr.toFixed(2)], widths));
            if (outDir)
                fs.writeFileSync(path.join(outDir, `${input.name.split(' ')[0]}-${m.name}.gif`), outputs[m.name]);
        }
        const [q, gifenc, , , sh] = measured;
        if (gifenc.ms / q.ms < 2)
            misses.push(`encode ${input.name}: ${(gifenc.ms / q.ms).toFixed(2)}x gifenc, not 2x`);
        // Where qkgif's default misses a peer's PSNR or size, the lowest
        // quality that reaches the peer's PSNR shows whether some setting
        // beats both.
        const searches = [];
        for (const [peer, strictly] of [[gifenc, true], [sh, false]]) {
            const smaller = strictly ? q.bytes < peer.bytes : q.bytes <= peer.bytes;
            if (smaller && reaches(q.psnr, peer.psnr, strictly))
                continue;
            const found = await qualityReaching(input, peer.psnr, strictly);
            const note = found.reached ? `${found.bytes} bytes at ${found.psnr.toFixed(2)} dB at --quality ${found.quality}`
                                       : `not at --quality 100 (${found.bytes} bytes at ${found.psnr.toFixed(2)} dB)`;
            const met = found.reached && (strictly ? found.bytes < peer.bytes : found.bytes <= peer.bytes);
            console.log(row([`qkgif quality ${found.quality}`, found.ms.toFixed(0), `${(peer.ms / found.ms).toFixed(2)}x ${peer.name}`,
                             (found.bytes / 1024).toFixed(0), found.psnr.toFixed(2)], widths));
            searches.push({ peer: peer.name, ...found });
            if (!met)
                misses.push(`encode ${input.name}: ${q.bytes} bytes at ${q.psnr.toFixed(2)} dB beside ${peer.name}'s ${peer.bytes} at ${peer.psnr.toFixed(2)}; ` +
                            `${peer.name}'s PSNR ${strictly ? 'passed' : 'reached'}: ${note}`);
        }
        report.encode.push({ input: input.name, results: measured, searches });
        console.log();
    }
}

if (outDir)
    fs.writeFileSync(path.join(outDir, 'bench-js.json'), JSON.stringify(report, null, 1));
console.log(misses.length ? `targets missed:\n  ${misses.join('\n  ')}` : 'targets: all met');
