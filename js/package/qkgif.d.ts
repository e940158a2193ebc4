/** Resolves once the WebAssembly module is loaded; every call below is synchronous after it. */
export const ready: Promise<void>;

/** One composited frame: the whole canvas, RGBA row by row, and its delay in hundredths of a second. */
export interface Frame {
    rgba: Uint8ClampedArray;
    delay: number;
}

/**
 * What a decode may cost, checked before anything is expanded.
 * maxPixels: the pixels of the canvas or of any one image (2^26 by default).
 * maxTotalPixels: frames x canvas pixels (16 times maxPixels by default).
 */
export interface Limits {
    maxPixels?: number;
    maxTotalPixels?: number;
}

/**
 * Decodes a GIF into its composited frames.  loopCount is -1 without a loop
 * extension (the animation plays once), 0 for forever, else the repeats.
 * Throws an Error for a damaged, cut or refused file, with the reason.
 */
export function decode(bytes: Uint8Array, limits?: Limits): {
    width: number;
    height: number;
    loopCount: number;
    frames: Frame[];
};

/**
 * The frames of decode(), one at a time, holding about 64 MiB of frames at
 * most.  A frame's rgba is valid until the next step.  The frames before a
 * damage come first; then the iteration throws.
 */
export function frames(bytes: Uint8Array, limits?: Limits): Iterable<Frame>;

export interface EncodeOptions {
    /** The size of every frame, 1 to 65535. */
    width: number;
    height: number;
    /** Quality against bytes, 1 (smallest) to 100; 92 by default. */
    quality?: number;
    /** Colours of a palette, 2 to 256; 256 by default. */
    colors?: number;
    /** Floyd-Steinberg strength, 0 (off) to 1; 0.5 by default. */
    dither?: number;
    /** -1 plays once (no loop extension), 0 loops forever (the default), N repeats N times. */
    loopCount?: number;
    /** Written as a comment extension when not empty. */
    comment?: string;
    /** false writes every frame whole; true by default. */
    optimize?: boolean;
    /** false keeps identical consecutive frames apart; true by default. */
    mergeIdentical?: boolean;
    /** Stores the rows of every image interlaced; false by default. */
    interlace?: boolean;
    /** Alpha below this is transparent, 0 to 255; 128 by default. */
    alphaThreshold?: number;
}

/** Encodes frames as `qkgif make` does: every frame is learned first, for the global palette. */
export function encode(
    frames: { rgba: Uint8Array | Uint8ClampedArray; delay: number }[],
    options: EncodeOptions,
): Uint8Array;

/** Makes a GIF frame by frame; it learns only the frames given to learn(). */
export class Encoder {
    constructor(options: EncodeOptions);
    /** Shows the encoder a frame for the global palette, before the first add(). */
    learn(rgba: Uint8Array | Uint8ClampedArray): void;
    /** Adds a frame of width x height RGBA pixels, shown for delay hundredths of a second (0 to 65535). */
    add(rgba: Uint8Array | Uint8ClampedArray, delay: number): void;
    /**
     * Writes the rest of the file and returns it; the encoder cannot be used after.
     * After a learn() or add() that failed the file (out of memory), throws that Error again.
     */
    finish(): Uint8Array;
}

/** The bytes of the module's WebAssembly memory, which grows as needed up to 1 GiB and never shrinks. */
export function memorySize(): number;
