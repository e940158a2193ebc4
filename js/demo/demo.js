// The page: reads the form, grabs a video's frames through a <video> element
// and a canvas (a worker has neither), hands the work to worker.js and shows
// what comes back.  Image files go to the worker as they are; it decodes them.

const MAX_VIDEO_SECONDS = 20;
const MAX_VIDEO_FRAMES = 300;
const MAX_VIDEO_WIDTH = 480;

const $ = id => document.getElementById(id);
const form = {
    files: $('files'), quality: $('quality'), qualityValue: $('quality-value'), delay: $('delay'), make: $('make'),
    progress: $('progress'), percent: $('percent'), status: $('status'),
    result: $('result'), gif: $('gif'), size: $('size'), save: $('save'),
};
$('max-seconds').textContent = String(MAX_VIDEO_SECONDS);
$('max-width').textContent = String(MAX_VIDEO_WIDTH);

const worker = new Worker(new URL('worker.js', import.meta.url), { type: 'module' });
let resultUrl = null;

function showQuality() {
    form.qualityValue.textContent = form.quality.value;
}
showQuality();
form.quality.addEventListener('input', showQuality);
form.files.addEventListener('change', () => { form.make.disabled = form.files.files.length === 0; });
form.make.addEventListener('click', make);

// Progress in [0, 1]; the bar shows whole percents and reaches 100 only when
// the GIF is there.
function setProgress(fraction) {
    const percent = Math.min(100, Math.floor(fraction * 100));
    form.progress.value = percent;
    form.percent.textContent = `${percent} %`;
}

function setStatus(text, failed = false) {
    form.status.textContent = text;
    form.status.classList.toggle('failed', failed);
}

function formatSize(bytes) {
    return bytes < 1024 ? `${bytes} bytes` : bytes < 1024 * 1024 ? `${(bytes / 1024).toFixed(1)} KB`
                                                              : `${(bytes / 1024 / 1024).toFixed(2)} MB`;
}

function delayOf(input) {
    const delay = Number(input.value);
    if (!Number.isInteger(delay) || delay < 1 || delay > 65535)
        throw new Error(`the delay must be a whole number of hundredths from 1 to 65535, not '${input.value}'`);
    return delay;
}

async function make() {
    const files = [...form.files.files];
    form.make.disabled = true;
    form.result.hidden = true;
    setProgress(0);
    try {
        const quality = Number(form.quality.value), delay = delayOf(form.delay);
        const videos = files.filter(f => f.type.startsWith('video/'));
        if (videos.length && files.length > 1)
            throw new Error('choose one video, or image frames, not both');
        let job;
        if (videos.length) {
            setStatus(`reading ${videos[0].name}…`);
            const grabbed = await grabVideo(videos[0], delay, done => setProgress(done / 3));
            job = { ...grabbed, quality, delay, share: [1 / 3, 2 / 3] };
        } else {
            job = { files, quality, delay, share: [0, 1] };
        }
        setStatus('making the GIF…');
        const { gif, frames, width, height } = await encodeInWorker(job);
        show(gif);
        setStatus(`${frames} frame${frames === 1 ? '' : 's'} of ${width}x${height}`);
    } catch (error) {
        setStatus(`could not make the GIF: ${error.message}`, true);
        console.error(error);
    } finally {
        form.make.disabled = form.files.files.length === 0;
    }
}

// One job at a time: the button stays disabled until it ends.
function encodeInWorker(job) {
    const { share, ...message } = job;
    return new Promise((resolve, reject) => {
        worker.onmessage = ({ data }) => {
            if (data.type === 'progress')
                setProgress(share[0] + share[1] * data.done / data.total);
            else if (data.type === 'done')
                resolve(data);
            else
                reject(new Error(data.message));
        };
        worker.onerror = event => {
            event.preventDefault();
            reject(new Error(event.message || 'the worker failed to start'));
        };
        worker.postMessage(message, message.frames ?? []);
    });
}

function show(buffer) {
    if (resultUrl)
        URL.revokeObjectURL(resultUrl);
    resultUrl = URL.createObjectURL(new Blob([buffer], { type: 'image/gif' }));
    form.gif.src = resultUrl;
    form.save.href = resultUrl;
    form.size.textContent = formatSize(buffer.byteLength);
    form.result.hidden = false;
    setProgress(1);
}

function once(target, name) {
    return new Promise((resolve, reject) => {
        const done = () => { target.removeEventListener('error', failed); resolve(); };
        const failed = () => {
            target.removeEventListener(name, done);
            reject(new Error('the browser cannot play this video'));
        };
        target.addEventListener(name, done, { once: true });
        target.addEventListener('error', failed, { once: true });
    });
}

// A frame every `delay` hundredths from the start: the video is seeked to
// each time and drawn onto a canvas.  Reports progress in [0, 1].
async function grabVideo(file, delay, onProgress) {
    const video = document.createElement('video');
    video.muted = true;
    video.preload = 'auto';
    const url = URL.createObjectURL(file);
    try {
        const loaded = once(video, 'loadeddata');
        video.src = url;
        await loaded;
        if (!video.videoWidth || !video.videoHeight)
            throw new Error(`${file.name} has no picture`);
        const seconds = Math.min(Number.isFinite(video.duration) ? video.duration : MAX_VIDEO_SECONDS, MAX_VIDEO_SECONDS);
        const step = delay / 100;
        const count = Math.max(1, Math.min(MAX_VIDEO_FRAMES, Math.ceil(seconds / step - 1e-9)));
        const scale = Math.min(1, MAX_VIDEO_WIDTH / video.videoWidth);
        const width = Math.max(1, Math.round(video.videoWidth * scale));
        const height = Math.max(1, Math.round(video.videoHeight * scale));
        const canvas = document.createElement('canvas');
        canvas.width = width;
        canvas.height = height;
        const context = canvas.getContext('2d', { willReadFrequently: true });
        const frames = [];
        for (let i = 0; i < count; i++) {
            const seeked = once(video, 'seeked');
            video.currentTime = i * step;
            await seeked;
            context.drawImage(video, 0, 0, width, height);
            frames.push(context.getImageData(0, 0, width, height).data.buffer);
            onProgress((i + 1) / count);
        }
        return { frames, width, height };
    } finally {
        video.removeAttribute('src');
        video.load();
        URL.revokeObjectURL(url);
    }
}
