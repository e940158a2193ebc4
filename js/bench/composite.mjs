// Compositing for the decoders that hand back images as stored (omggif,
// gifuct-js): each image drawn over what the previous frames left, as
// qkgif's decode shows a file.  The canvas starts transparent; a pixel of the
// transparent index leaves the canvas as it is, any other becomes its opaque
// palette colour (black past the palette's end); images are clipped to the
// canvas; after a frame, disposal 2 clears its rectangle to transparent and 3
// puts back what lay under it.  Each function hands every frame to
// onFrame(rgba, delay) as the canvas itself, valid until onFrame returns.
import omggif from 'omggif';
import { parseGIF, decompressFrames } from 'gifuct-js';

function clip(left, top, width, height, canvasWidth, canvasHeight) {
    const x0 = Math.min(left, canvasWidth), y0 = Math.min(top, canvasHeight);
    return { x0, y0, x1: Math.min(left + width, canvasWidth), y1: Math.min(top + height, canvasHeight) };
}

// What lies under a rectangle of the canvas, to put back after a frame of
// disposal 3, and the clearing of disposal 2.
function saveRect(canvas, width, r) {
    const rowBytes = (r.x1 - r.x0) * 4, saved = new Uint8ClampedArray(rowBytes * (r.y1 - r.y0));
    for (let y = r.y0; y < r.y1; y++)
        saved.set(canvas.subarray((y * width + r.x0) * 4, (y * width + r.x1) * 4), (y - r.y0) * rowBytes);
    return saved;
}

function restoreRect(canvas, width, r, saved) {
    const rowBytes = (r.x1 - r.x0) * 4;
    for (let y = r.y0; y < r.y1; y++)
        canvas.set(saved.subarray((y - r.y0) * rowBytes, (y - r.y0 + 1) * rowBytes), (y * width + r.x0) * 4);
}

function clearRect(canvas, width, r) {
    for (let y = r.y0; y < r.y1; y++)
        canvas.fill(0, (y * width + r.x0) * 4, (y * width + r.x1) * 4);
}

// What a frame's disposal does to the canvas once the frame was shown.
function dispose(canvas, width, r, disposal, saved) {
    if (disposal === 2)
        clearRect(canvas, width, r);
    else if (saved)
        restoreRect(canvas, width, r, saved);
}

// omggif draws an image onto the canvas itself, leaving transparent pixels
// alone; the harness adds the disposal.
export function omggifFrames(bytes, onFrame) {
    const reader = new omggif.GifReader(bytes);
    const width = reader.width, height = reader.height;
    const canvas = new Uint8ClampedArray(width * height * 4);
    for (let i = 0, count = reader.numFrames(); i < count; i++) {
        const info = reader.frameInfo(i);
        const r = clip(info.x, info.y, info.width, info.height, width, height);
        const saved = info.disposal === 3 ? saveRect(canvas, width, r) : null;
        reader.decodeAndBlitFrameRGBA(i, canvas);
        onFrame(canvas, info.delay);
        dispose(canvas, width, r, info.disposal, saved);
    }
    return { width, height };
}

// gifuct-js gives each image's indices and palette; the harness draws them,
// through a table of packed RGBA words so that a pixel is one store.
const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

function packedPalette(colorTable, transparentIndex) {
    const words = new Uint32Array(256).fill(littleEndian ? 0xff000000 : 0x000000ff);
    colorTable.forEach(([r, g, b], i) => {
        if (i < 256)
            words[i] = littleEndian ? (0xff000000 | (b << 16) | (g << 8) | r) >>> 0 : ((r << 24) | (g << 16) | (b << 8) | 0xff) >>> 0;
    });
    return { words, transparent: transparentIndex ?? -1 };
}

export function gifuctFrames(bytes, onFrame) {
    const gif = parseGIF(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    const width = gif.lsd.width, height = gif.lsd.height;
    const canvas = new Uint8ClampedArray(width * height * 4);
    const canvasWords = new Uint32Array(canvas.buffer);
    for (const image of decompressFrames(gif, false)) {
        const { left, top, width: w, height: h } = image.dims;
        const r = clip(left, top, w, h, width, height);
        const saved = image.disposalType === 3 ? saveRect(canvas, width, r) : null;
        const { words, transparent } = packedPalette(image.colorTable, image.transparentIndex);
        const pixels = image.pixels;
        for (let y = r.y0; y < r.y1; y++) {
            let from = (y - top) * w + (r.x0 - left), to = y * width + r.x0;
            for (let x = r.x0; x < r.x1; x++, from++, to++) {
                const index = pixels[from];
                if (index !== transparent)
                    canvasWords[to] = words[index];
            }
        }
        onFrame(canvas, image.delay);
        dispose(canvas, width, r, image.disposalType, saved);
    }
    return { width, height };
}
