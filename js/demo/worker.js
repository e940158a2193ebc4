// The page's worker: decodes image files, learns every frame's colours, then
// adds the frames, as `qkgif make` does, so that the page stays responsive
// however long the GIF takes.
//
// A job is { files, quality, delay } (image files, decoded here) or
// { frames, width, height, quality, delay } (RGBA buffers the page grabbed).
// It answers { type: 'progress', done, total } after each step, then
// { type: 'done', gif, frames, width, height } or { type: 'error', message }.
import { ready, Encoder } from '../package/qkgif.js';

// Frames of another size than the first are scaled to it on the canvas.
async function decodeImages(files, step) {
    let canvas = null, context = null;
    const frames = [];
    for (const file of files) {
        let bitmap;
        try {
            bitmap = await createImageBitmap(file, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
        } catch {
            throw new Error(`${file.name}: not an image this browser can read`);
        }
        if (!canvas) {
            canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
            context = canvas.getContext('2d', { willReadFrequently: true });
        }
        context.clearRect(0, 0, canvas.width, canvas.height);
        context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
        bitmap.close();
        frames.push(context.getImageData(0, 0, canvas.width, canvas.height).data);
        step();
    }
    return { frames, width: canvas.width, height: canvas.height };
}

async function run(job) {
    const imageSteps = job.files ? job.files.length : 0;
    const frameCount = job.files ? job.files.length : job.frames.length;
    if (frameCount === 0)
        throw new Error('no frames');
    const total = imageSteps + 2 * frameCount;
    let done = 0;
    const step = () => postMessage({ type: 'progress', done: ++done, total });

    const { frames, width, height } = job.files
        ? await decodeImages(job.files, step)
        : { frames: job.frames.map(b => new Uint8ClampedArray(b)), width: job.width, height: job.height };
    await ready;
    const encoder = new Encoder({ width, height, quality: job.quality });
    for (const rgba of frames) {
        encoder.learn(rgba);
        step();
    }
    for (const rgba of frames) {
        encoder.add(rgba, job.delay);
        step();
    }
    // A copy of its own, so that its buffer can move to the page.
    const gif = encoder.finish().slice();
    postMessage({ type: 'done', gif: gif.buffer, frames: frames.length, width, height }, [gif.buffer]);
}

onmessage = ({ data }) => {
    run(data).catch(error => postMessage({ type: 'error', message: error?.message ?? String(error) }));
};
