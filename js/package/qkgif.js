// qkgif for JavaScript: GIF decoding (composited RGBA frames) and encoding
// (true-colour frames to an optimized animation) by the qkgif library,
// compiled to WebAssembly.  One build serves Node and browsers.
//
// Each call is synchronous once `ready` has resolved, and leaves nothing
// allocated behind it.  A GIF goes to the module's memory file system for
// the call, as a file the library reads; an encoder writes its file there.
import createCore from './qkgif-core.js';

const defaultMaxPixels = 2 ** 26;
// frames() hands over frames in batches of about this many bytes: a longer
// file is read again from its start for each further batch.
const batchBytes = 64 * 2 ** 20;

let core = null;

async function wasmBytes() {
    const url = new URL('./qkgif-core.wasm', import.meta.url);
    if (url.protocol === 'file:' && typeof process === 'object' && process.versions && process.versions.node) {
        // A name in a variable, so that bundlers for the browser leave it.
        const fsModule = 'node:fs/promises';
        const { readFile } = await import(fsModule);
        return readFile(url);
    }
    const response = await fetch(url);
    if (!response.ok)
        throw new Error(`cannot load ${url}: HTTP ${response.status}`);
    return new Uint8Array(await response.arrayBuffer());
}

// The errno of a full disk, in the module's numbering.
const noSpace = 51;

async function load() {
    const module = await createCore({ wasmBinary: await wasmBytes() });
    module.qkgifTakeFrame = () => 0;
    // Nothing may throw into the module, whose C++ frames would unwind
    // without their cleanup.  A file the encoder writes grows in JavaScript
    // memory; when that is short of its next size, the write fails as on a
    // full disk, and the call with it.
    const { FS } = module;
    const write = FS.write;
    FS.write = function (...args) {
        try {
            return write.apply(this, args);
        } catch (error) {
            throw error instanceof FS.ErrnoError ? error : new FS.ErrnoError(noSpace);
        }
    };
    core = module;
}

/** Resolves once the module is loaded; every other function needs it. */
export const ready = load();

function loaded() {
    if (!core)
        throw new Error('qkgif is not loaded yet: await ready first');
    return core;
}

const utf8 = new TextEncoder();

// Calls use(pointer, bytes) with text as a NUL-terminated UTF-8 string in
// the module's memory, and frees it after.
function withText(m, text, use) {
    const bytes = utf8.encode(text);
    const at = m._malloc(bytes.length + 1);
    if (!at)
        throw new Error('out of memory');
    try {
        m.HEAPU8.set(bytes, at);
        m.HEAPU8[at + bytes.length] = 0;
        return use(at, bytes.length);
    } finally {
        m._free(at);
    }
}

function failure(m) {
    return new Error(m.UTF8ToString(m._lastMessage()));
}

function isBytes(value) {
    return value instanceof Uint8Array || value instanceof Uint8ClampedArray;
}

function limitOf(limits, name, fallback) {
    const value = limits[name];
    if (value === undefined)
        return fallback;
    if (typeof value !== 'number' || !(value >= 0))
        throw new TypeError(`limits.${name} must be a number of 0 or more`);
    return Math.floor(value);
}

function checkLimits(limits) {
    if (limits === undefined || limits === null)
        limits = {};
    if (typeof limits !== 'object')
        throw new TypeError('limits must be an object');
    const maxPixels = limitOf(limits, 'maxPixels', defaultMaxPixels);
    return { maxPixels, maxTotalPixels: limitOf(limits, 'maxTotalPixels', -1) };
}

let fileNumber = 0;
function fileName(what) {
    fileNumber = (fileNumber + 1) % 2 ** 30;
    return `/qkgif-${what}-${fileNumber}.gif`;
}

// Composites the GIF in bytes and hands frames first, first + 1, ... to
// take(rgba, delay) as fresh arrays, about budget bytes of them.  Returns
// { width, height, loopCount, more, error }: error is the Error that ended
// the reading, after the frames before it were taken.
function decodeBatch(m, bytes, limits, first, budget, take) {
    const path = fileName('in');
    m.FS.writeFile(path, bytes, { canOwn: true });
    // Nothing may throw into the module (see load()): a copy that fails
    // (JavaScript's memory is short of a frame) stops the reading and ends
    // the call.
    let thrown = null;
    m.qkgifTakeFrame = (index, at, length, delay) => {
        try {
            take(new Uint8ClampedArray(m.HEAPU8.buffer, at, length).slice(), delay);
            return 1;
        } catch (error) {
            thrown = error;
            return 0;
        }
    };
    try {
        const ok = withText(m, path, (name) =>
            m._decodeFile(name, limits.maxPixels, limits.maxTotalPixels, first, budget));
        return {
            width: m._lastWidth(),
            height: m._lastHeight(),
            loopCount: m._lastLoopCount(),
            more: !thrown && m._lastHadMore() !== 0,
            error: thrown ?? (ok ? null : failure(m)),
        };
    } finally {
        m.qkgifTakeFrame = () => 0;
        m.FS.unlink(path);
    }
}

/**
 * Decodes a GIF into its frames as a viewer composites them: each frame is
 * the whole canvas in RGBA, with its delay in hundredths of a second.
 * loopCount is -1 without a loop extension (plays once), 0 for forever.
 * Throws an Error for a damaged, cut or refused file.
 */
export function decode(bytes, limits) {
    const m = loaded();
    if (!isBytes(bytes))
        throw new TypeError('decode takes the bytes of a GIF as a Uint8Array');
    const checked = checkLimits(limits);
    const frames = [];
    const result = decodeBatch(m, bytes, checked, 0, Number.MAX_SAFE_INTEGER, (rgba, delay) => frames.push({ rgba, delay }));
    if (result.error)
        throw result.error;
    return { width: result.width, height: result.height, loopCount: result.loopCount, frames };
}

/**
 * The frames of decode(), one at a time: at most about 64 MiB of frames
 * are held at once.  The frames before a damage come first, then the
 * iteration throws its Error.
 */
export function frames(bytes, limits) {
    loaded();
    if (!isBytes(bytes))
        throw new TypeError('frames takes the bytes of a GIF as a Uint8Array');
    const checked = checkLimits(limits);
    const own = bytes.slice();
    return {
        *[Symbol.iterator]() {
            const m = loaded();
            let first = 0;
            for (;;) {
                const batch = [];
                const result = decodeBatch(m, own, checked, first, batchBytes, (rgba, delay) => batch.push({ rgba, delay }));
                yield* batch;
                if (result.error)
                    throw result.error;
                if (!result.more)
                    return;
                first += batch.length;
            }
        },
    };
}

function integerOption(options, name, fallback) {
    const value = options[name];
    if (value === undefined)
        return fallback;
    if (!Number.isInteger(value))
        throw new TypeError(`options.${name} must be a whole number`);
    return Math.max(-(2 ** 31), Math.min(value, 2 ** 31 - 1));
}

function booleanOption(options, name, fallback) {
    const value = options[name];
    if (value === undefined)
        return fallback;
    if (typeof value !== 'boolean')
        throw new TypeError(`options.${name} must be true or false`);
    return value;
}

function checkOptions(options) {
    if (!options || typeof options !== 'object')
        throw new TypeError('the options must be an object with width and height');
    const dither = options.dither === undefined ? 0.5 : options.dither;
    if (typeof dither !== 'number' || Number.isNaN(dither))
        throw new TypeError('options.dither must be a number from 0 to 1');
    const comment = options.comment === undefined ? '' : options.comment;
    if (typeof comment !== 'string')
        throw new TypeError('options.comment must be a string');
    return {
        width: integerOption(options, 'width', 0),
        height: integerOption(options, 'height', 0),
        quality: integerOption(options, 'quality', 92),
        colors: integerOption(options, 'colors', 256),
        dither,
        loopCount: integerOption(options, 'loopCount', 0),
        comment,
        optimize: booleanOption(options, 'optimize', true),
        mergeIdentical: booleanOption(options, 'mergeIdentical', true),
        interlace: booleanOption(options, 'interlace', false),
        alphaThreshold: integerOption(options, 'alphaThreshold', 128),
    };
}

// What an Encoder holds in the module, freed by finish() or, for one
// dropped unfinished, when it is collected.
function release(m, held) {
    if (held.encoder)
        m._encoderFree(held.encoder);
    if (held.frame)
        m._free(held.frame);
    held.encoder = 0;
    held.frame = 0;
    if (held.path && m.FS.analyzePath(held.path).exists)
        m.FS.unlink(held.path);
    held.path = null;
}

const unfinished = new FinalizationRegistry((held) => {
    if (core)
        release(core, held);
});

/**
 * Makes a GIF frame by frame.  learn() shows the encoder frames before
 * the first add(), for one palette made for all of them; add() adds a
 * frame of width x height RGBA pixels; finish() returns the file.
 */
export class Encoder {
    #held;
    #bytes;
    #added = false;

    constructor(options) {
        const m = loaded();
        const o = checkOptions(options);
        const held = { encoder: 0, frame: 0, path: fileName('out') };
        this.#held = held;
        this.#bytes = o.width * o.height * 4;
        try {
            held.encoder = withText(m, held.path, (path) =>
                withText(m, o.comment, (comment, commentBytes) =>
                    m._encoderOpen(path, o.width, o.height, o.quality, o.colors, o.dither, o.loopCount, comment,
                        commentBytes, o.optimize, o.mergeIdentical, o.interlace, o.alphaThreshold)));
            if (!held.encoder)
                throw failure(m);
            held.frame = m._malloc(Math.max(this.#bytes, 1));
            if (!held.frame)
                throw new Error('out of memory');
        } catch (error) {
            release(m, held);
            throw error;
        }
        unfinished.register(this, held, this);
    }

    // Copies rgba into the module and calls step with it.
    #call(step, rgba, ...rest) {
        const m = loaded();
        const held = this.#held;
        if (!held.encoder)
            throw new Error('the encoder is finished');
        if (!isBytes(rgba))
            throw new TypeError('a frame is a Uint8Array or Uint8ClampedArray of RGBA pixels');
        // A frame of the wrong size goes in as none, which the encoder
        // refuses in its order of checks.
        const fits = rgba.length === this.#bytes;
        if (fits)
            m.HEAPU8.set(rgba, held.frame);
        if (!step(held.encoder, held.frame, fits ? this.#bytes : 0, ...rest))
            throw failure(m);
    }

    /** Shows the encoder a frame for the global palette; before the first add(). */
    learn(rgba) {
        const m = loaded();
        if (this.#added)
            throw new Error('learn() comes before the first add()');
        this.#call(m._encoderLearn, rgba);
    }

    /** Adds a frame shown for delay hundredths of a second (0 to 65535). */
    add(rgba, delay) {
        const m = loaded();
        if (!Number.isInteger(delay))
            throw new TypeError('the delay must be a whole number of hundredths of a second');
        this.#call(m._encoderAdd, rgba, Math.max(-1, Math.min(delay, 65536)));
        this.#added = true;
    }

    /**
     * Writes the rest of the file and returns it; the encoder is done.
     * After a learn() or add() that failed the file, throws its Error again.
     */
    finish() {
        const m = loaded();
        const held = this.#held;
        if (!held.encoder)
            throw new Error('the encoder is finished');
        unfinished.unregister(this);
        try {
            if (!m._encoderClose(held.encoder))
                throw failure(m);
            return m.FS.readFile(held.path);
        } finally {
            release(m, held);
        }
    }
}

/**
 * Encodes frames of options.width x options.height RGBA pixels as a GIF,
 * as `qkgif make` does: every frame is learned first, so that the global
 * palette serves them all.
 */
export function encode(frames, options) {
    loaded();
    if (!Array.isArray(frames))
        throw new TypeError('encode takes an array of { rgba, delay } frames');
    if (frames.length === 0)
        throw new Error('no frames to write');
    const encoder = new Encoder(options);
    try {
        if (frames.length !== 1)
            for (const frame of frames)
                encoder.learn(frame.rgba);
        for (const frame of frames)
            encoder.add(frame.rgba, frame.delay);
    } catch (error) {
        try {
            encoder.finish();
        } catch {
            // the first error is the one to report
        }
        throw error;
    }
    return encoder.finish();
}

/** The bytes of the module's WebAssembly memory, which grows up to 1 GiB and never shrinks. */
export function memorySize() {
    return loaded().HEAPU8.buffer.byteLength;
}
