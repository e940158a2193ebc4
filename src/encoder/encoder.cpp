// qkgif::Encoder: frames in, images out.  The encoder holds one frame back
// until it sees the next, so that the held frame's disposal can suit the
// next one.  Each added frame is normalized (alpha threshold), counted for
// exact colours or quantized and dithered, and compared with the frame
// before; the held frame is then cropped to what changed, coded the
// cheapest way, and written.
#include "qkgif/encoder.hpp"

#include "encoder/color_map.h"
#include "encoder/dither.h"
#include "encoder/exact_colors.h"
#include "encoder/frame_changes.h"
#include "encoder/image_choice.h"
#include "encoder/kmeans.h"
#include "encoder/nearest_color.h"
#include "encoder/pixels.h"
#include "encoder/quantizer.h"
#include "encoder/tuning.h"
#include "encoder/workers.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace qkgif {

using qk::encoder::ColorMap;
using qk::encoder::Pixel;
using qk::encoder::Rect;

namespace {

// Rows for the library's image writer, from an index buffer.
struct RowSource {
    const uint8_t *indices;
    int32_t width;
    int32_t height;

    static int32_t supply(int32_t kind, void *record, void *userData)
    {
        const auto &source = *static_cast<const RowSource *>(userData);
        if (kind != qkGifKindRow || !record)
            return 0;
        auto &row = *static_cast<qkGifRowInfo *>(record);
        if (row.row < 0 || row.row >= source.height || row.count != source.width)
            return 0;
        std::memcpy(row.pixels, source.indices + size_t(row.row) * size_t(source.width), size_t(row.count));
        return 1;
    }
};

// The cores this process may run on: those of its affinity mask where the
// system tells (Linux), else all of the machine's.
int32_t coresAvailable()
{
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    return int32_t(std::max(1u, std::thread::hardware_concurrency()));
}

bool hasTransparency(std::span<const Pixel> canvas) { return std::find(canvas.begin(), canvas.end(), Pixel(0)) != canvas.end(); }

// The share of the frame's pixels (every step-th) that keep their colour
// from the frame before.
double stillShare(std::span<const Pixel> frame, std::span<const Pixel> before, size_t step)
{
    size_t still = 0, counted = 0;
    for (size_t at = 0; at < frame.size(); at += step, ++counted)
        still += frame[at] == before[at];
    return counted ? double(still) / double(counted) : 0.0;
}

} // namespace

struct Encoder::Impl {
    struct State {
        int32_t framesSeen = 0;
        int32_t learnedFrames = 0;
        bool learnedOverflow = false;
        bool learnedTransparency = false;
        bool hasGlobal = false;
        bool screenWritten = false;
        bool hasPending = false;
        int32_t pendingDelay = 0;
        bool quantized = false;
        bool keepBefore = false;    // the incoming frame is exact only when drawn over the one before, kept
        bool previousExact = false; // frameColors_ holds every colour of the frame before
        bool sourceIsShown = false; // the frame before showed its source exactly: pending_ holds both
        bool incomingTransparent = false, pendingTransparent = false;
        bool incomingHasSource = false, pendingHasSource = false; // incomingSource, pendingSource hold their colours before quantizing
        bool failed = false;
        int32_t imagesWritten = 0;
        int32_t merged = 0;
        int32_t globalCount = 0; // entries declared for the global table
    };

    EncoderOptions options{};
    std::error_code writeError{}; // the reason for the first failed write
    qk::encoder::Tuning tuning{};
    qkGifHandle handle = nullptr;
    int32_t width = 0, height = 0;
    size_t pixelCount = 0; // width * height
    State state{};
    // incoming: the frame added last; pending: the frame held back; writing:
    // the frame the writer thread is writing (or free); base: what the
    // viewer shows before the frame being written.
    std::vector<Pixel> incoming, pending, writing, base, previousSource;
    // Below quality 100: the colours of incoming, pending and writing
    // before quantizing, for quantized frames.
    std::vector<Pixel> incomingSource, pendingSource, writingSource;
    Rect incomingChange, pendingChange; // where each differs from the frame before it
    Rect baseDirty;                     // where base differs from the frame written last
    std::vector<Pixel> palette;
    qk::encoder::Quantizer quantizer;
    qk::encoder::ExactColors exactColors;
    qk::encoder::PaletteLookup lookup;
    qk::encoder::NearestColor errorNearest; // for the palettes' errors on a sample
    qk::encoder::DisposalChoice disposals;
    qk::encoder::ImageChooser chooser;
    ColorMap learnedColors, globalColors, framePalette, frameColors;
    // Threads for the work inside a frame, started at the first frame that
    // needs quantizing, with their scratch memory.
    qk::encoder::Workers workers;
    bool workersStarted = false;
    qk::encoder::KmeansScratch kmeans;
    qk::encoder::DitherScratch dithering;

    void startWorkers()
    {
        if (workersStarted)
            return;
        workersStarted = true;
        const int32_t cores = coresAvailable();
        workers.start(options.threads > 0 ? options.threads : cores);
        if (workers.size() > 1)
            startWriter();
    }

    EncodeStatus open(const char *path, int32_t w, int32_t h, const EncoderOptions &o);
    EncodeStatus learn(std::span<const uint8_t> rgba);
    EncodeStatus learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent);
    EncodeStatus add(std::span<const uint8_t> rgba, int32_t delay);
    EncodeStatus make(int32_t delay);

    // With workers, a frame thread makes each frame (quantizes it and hands
    // the image before to the writer) while the host reads the next: add()
    // normalizes the frame into inbox and returns.  Frames are made in the
    // order added, from the same canvases, so the file is the same.
    std::vector<Pixel> inbox;
    int32_t inboxDelay = 0;
    int32_t added = 0; // frames added, as the host counts them
    std::thread frameThread;
    std::mutex frameMutex;
    std::condition_variable frameWake;
    bool inboxFull = false, frameBusy = false, frameStopping = false;
    EncodeStatus frameStatus = EncodeStatus::ok; // the first failure of the frame thread

    void startFrameThread();
    void stopFrameThread();
    void frameLoop();
    // Waits until every frame added is made; the frame thread's first failure.
    EncodeStatus drain();
    EncodeStatus close();
    void release();

    EncodeStatus fail(EncodeStatus status = EncodeStatus::writeFailed)
    {
        state.failed = true;
        return status;
    }
    void normalize(std::span<const uint8_t> rgba, std::vector<Pixel> &out) const;
    bool learnedGlobal(int32_t capacity);
    bool countColors(std::span<const Pixel> canvas, int32_t capacity);
    bool addChangedColors(int32_t capacity);
    bool countChangedColors(int32_t capacity);
    bool incomingTransparency() const;
    bool anyZero(const std::vector<Pixel> &canvas, const Rect &r) const;
    void quantizeFrame();
    // One image to write: the held frame, the frame after it (empty for the
    // last), where each differs from the frame before it, and what is known
    // of the next frame and the held one's delay when the job is made.
    struct WriteJob {
        std::span<const Pixel> held, next;
        Rect heldChange, nextChange;
        bool nextKeepBefore = false;
        int32_t delay = 0;
        std::span<const Pixel> heldSource; // its colours before quantizing; empty for a frame kept exactly
    };
    bool writeHeader(bool moreFrames, std::span<const Pixel> held);
    bool write(const WriteJob &job);
    WriteJob jobForPending(std::span<const Pixel> next) const
    {
        return WriteJob{pending,           next,
                        pendingChange,     incomingChange,
                        state.keepBefore,  state.pendingDelay,
                        state.pendingHasSource ? std::span<const Pixel>(pendingSource) : std::span<const Pixel>()};
    }

    // The writer thread: with workers, an image is written while the next
    // frame is quantized.  The image's inputs stay untouched until it is
    // written, so the file is the same as when written in turn.
    std::thread writerThread;
    std::mutex writerMutex;
    std::condition_variable writerWake;
    WriteJob writerJob;
    bool writerBusy = false, writerStopping = false, writerOk = true;

    void startWriter();
    void stopWriter();
    void writerLoop();
    void submit(const WriteJob &job);
    // Waits for the image being written; false when a write failed.
    bool settle();
    int32_t globalCodeSize() const
    {
        return qk::encoder::codeSizeFor(qk::encoder::sizeField(state.globalCount) + 1);
    }
};

EncodeStatus Encoder::Impl::open(const char *path, int32_t w, int32_t h, const EncoderOptions &o)
{
    if (!path || w < 1 || h < 1 || w > 65535 || h > 65535)
        return EncodeStatus::badArgument;
    options = o;
    options.colors = std::clamp(options.colors, 2, 256);
    options.dither = std::isfinite(options.dither) ? std::clamp(options.dither, 0.0f, 1.0f) : 0.0f;
    options.quality = std::clamp(options.quality, 1, 100);
    options.threads = std::clamp(options.threads, 0, 256);
    tuning = qk::encoder::tuningFor(options);
    width = w;
    height = h;
    state = State{};
    const size_t pixels = size_t(w) * size_t(h);
    pixelCount = pixels;
    for (auto *canvas : {&incoming, &pending, &writing, &base, &previousSource, &inbox})
        canvas->assign(pixels, 0);
    if (tuning.lossBound > 0 || tuning.changeThreshold > 0)
        for (auto *canvas : {&incomingSource, &pendingSource, &writingSource})
            canvas->assign(pixels, 0);
    added = 0;
    inboxFull = frameBusy = false;
    frameStatus = EncodeStatus::ok;
    chooser.allocate(pixels);
    disposals.allocate(w, h);
    palette.reserve(256);
    learnedColors.clear();
    globalColors.clear();
    handle = qkGifOpenWriteFile(path);
    if (!handle) {
        release();
        return EncodeStatus::openFailed;
    }
    incomingChange = pendingChange = baseDirty = Rect{};
    return EncodeStatus::ok;
}

void Encoder::Impl::release()
{
    stopFrameThread();
    stopWriter();
    for (auto *canvas : {&incoming, &pending, &writing, &base, &previousSource, &inbox, &incomingSource, &pendingSource,
                         &writingSource})
        *canvas = {};
    workers.stop();
    workersStarted = false;
    kmeans = {};
    dithering = {};
    chooser.release();
    disposals.release();
    quantizer = {};
    exactColors = {};
    lookup = {};
}

EncodeStatus Encoder::Impl::learn(std::span<const uint8_t> rgba)
{
    if (!handle || added > 0)
        return EncodeStatus::badArgument;
    if (rgba.size() != incoming.size() * 4)
        return EncodeStatus::badFrame;
    // pending is free before the first frame: it holds the frame learned
    // last, so only the pixels that changed since are counted.
    normalize(rgba, incoming);
    const bool afterAnother = state.learnedFrames > 0;
    if (!state.learnedOverflow) {
        for (size_t at = 0; at < incoming.size(); ++at) {
            const Pixel p = incoming[at];
            if (afterAnother && p == pending[at])
                continue;
            if (!p)
                state.learnedTransparency = true;
            else if (learnedColors.insert(p) < 0) {
                // Too many colours for one palette: from here on the
                // histogram counts them, the frames before with one pixel
                // for each of their colours.
                state.learnedOverflow = true;
                quantizer.add(learnedColors.colors());
                break;
            }
        }
    }
    if (state.learnedOverflow)
        quantizer.add(incoming);
    std::swap(incoming, pending);
    ++state.learnedFrames;
    return EncodeStatus::ok;
}

EncodeStatus Encoder::Impl::learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent)
{
    if (!handle || added > 0)
        return EncodeStatus::badArgument;
    state.learnedTransparency = state.learnedTransparency || transparent;
    for (const qkGifPaletteEntry &c : colors) {
        const Pixel p = qk::encoder::pack(c.red, c.green, c.blue);
        if (!state.learnedOverflow && learnedColors.insert(p) < 0) {
            state.learnedOverflow = true;
            quantizer.add(learnedColors.colors());
        }
        if (state.learnedOverflow)
            quantizer.add({&p, 1});
    }
    state.learnedFrames = std::max(state.learnedFrames, 2);
    return EncodeStatus::ok;
}

EncodeStatus Encoder::Impl::add(std::span<const uint8_t> rgba, int32_t delay)
{
    if (!handle)
        return EncodeStatus::badArgument;
    if (delay < 0 || delay > 65535)
        return EncodeStatus::badArgument;
    if (rgba.size() != pixelCount * 4)
        return EncodeStatus::badFrame;
    if (frameThread.joinable()) {
        // The frame thread makes the frame while the host prepares the next.
        // Its failure (the file is not complete) shows here and at close().
        std::unique_lock lock(frameMutex);
        frameWake.wait(lock, [&] { return !inboxFull; });
        if (frameStatus != EncodeStatus::ok)
            return frameStatus;
        lock.unlock();
        normalize(rgba, inbox);
        lock.lock();
        inboxDelay = delay;
        inboxFull = true;
        ++added;
        lock.unlock();
        frameWake.notify_all();
        return EncodeStatus::ok;
    }
    if (state.failed)
        return EncodeStatus::writeFailed; // the file is not complete: close() reports it too
    normalize(rgba, incoming);
    ++added;
    const EncodeStatus status = make(delay);
    if (status == EncodeStatus::ok && workers.size() > 1)
        startFrameThread();
    return status;
}

// Makes the frame in incoming: quantizes it, merges it into the frame held
// back or writes that one.
EncodeStatus Encoder::Impl::make(int32_t delay)
{
    quantizeFrame();
    ++state.framesSeen;
    if (state.hasPending && options.optimize && options.mergeIdentical && incomingChange.empty() &&
        state.pendingDelay + delay <= 65535) {
        state.pendingDelay += delay;
        ++state.merged;
        return EncodeStatus::ok;
    }
    if (state.hasPending) {
        if (!settle())
            return fail();
        submit(jobForPending(incoming));
        // The held frame and this one stay as they are until written: the
        // next frame comes into the canvas freed by the image before.
        std::swap(writing, pending);
        std::swap(pending, incoming);
        std::swap(writingSource, pendingSource);
        std::swap(pendingSource, incomingSource);
        if (!writerThread.joinable() && !writerOk)
            return fail(); // written in turn: its failure shows now
    } else {
        std::swap(pending, incoming);
        std::swap(pendingSource, incomingSource);
    }
    state.pendingHasSource = state.incomingHasSource;
    pendingChange = incomingChange;
    state.pendingTransparent = state.incomingTransparent;
    state.hasPending = true;
    state.pendingDelay = delay;
    return EncodeStatus::ok;
}

void Encoder::Impl::startFrameThread()
{
    frameStopping = false;
    try {
        frameThread = std::thread(&Impl::frameLoop, this);
    } catch (const std::system_error &) {
        // No thread: frames are made as they come.
    }
}

void Encoder::Impl::frameLoop()
{
    std::unique_lock lock(frameMutex);
    for (;;) {
        frameWake.wait(lock, [&] { return frameStopping || inboxFull; });
        if (!inboxFull)
            return;
        std::swap(inbox, incoming); // incoming is free once a frame is made
        const int32_t delay = inboxDelay;
        inboxFull = false;
        frameBusy = true;
        lock.unlock();
        frameWake.notify_all();
        EncodeStatus status = EncodeStatus::outOfMemory;
        try {
            status = frameStatus == EncodeStatus::ok ? make(delay) : frameStatus;
        } catch (const std::bad_alloc &) {
        } catch (const std::length_error &) {
        }
        lock.lock();
        if (frameStatus == EncodeStatus::ok)
            frameStatus = status;
        frameBusy = false;
        frameWake.notify_all();
    }
}

EncodeStatus Encoder::Impl::drain()
{
    if (!frameThread.joinable())
        return EncodeStatus::ok;
    std::unique_lock lock(frameMutex);
    frameWake.wait(lock, [&] { return !inboxFull && !frameBusy; });
    return frameStatus;
}

void Encoder::Impl::stopFrameThread()
{
    if (!frameThread.joinable())
        return;
    (void)drain();
    {
        std::lock_guard lock(frameMutex);
        frameStopping = true;
    }
    frameWake.notify_all();
    frameThread.join();
}

EncodeStatus Encoder::Impl::close()
{
    if (!handle)
        return EncodeStatus::badArgument;
    const bool frameThreadOk = drain() == EncodeStatus::ok;
    stopFrameThread();
    if (!frameThreadOk)
        state.failed = true;
    bool ok = !state.failed;
    try {
        if (ok && !state.hasPending) {
            // No frame: one transparent canvas.
            std::fill(incoming.begin(), incoming.end(), 0);
            quantizeFrame();
            pendingChange = incomingChange;
            std::swap(pending, incoming);
            state.pendingHasSource = false;
            state.hasPending = true;
            state.pendingDelay = 0;
        }
        ok = settle() && ok;
        if (ok)
            ok = write(jobForPending({}));
    } catch (const std::bad_alloc &) {
        ok = false;
    } catch (const std::length_error &) {
        ok = false;
    }
    const bool closed = qkGifCloseWriteFile(handle) == 1;
    handle = nullptr;
    release();
    return ok && closed ? EncodeStatus::ok : EncodeStatus::writeFailed;
}

// RGBA bytes to pixels: below the alpha threshold 0, else opaque.
void Encoder::Impl::normalize(std::span<const uint8_t> rgba, std::vector<Pixel> &out) const
{
    // Bytes in memory order are red, green, blue, alpha: read as one
    // little-endian word they are already a Pixel but for the alpha.
    const uint32_t threshold = options.alphaThreshold;
    const uint8_t *in = rgba.data();
    Pixel *o = out.data();
    for (size_t i = 0, n = out.size(); i < n; ++i, in += 4) {
        const uint32_t word = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
        const Pixel keep = (word >> 24) >= threshold ? ~Pixel(0) : 0;
        o[i] = (word | qk::encoder::opaque) & keep;
    }
}

// The global palette, before the first frame is quantized: the learned
// colours when they fit, else the first frame's own (when it fits), else a
// palette quantized from the learned frames.  Returns false when the first
// frame is to make it.
bool Encoder::Impl::learnedGlobal(int32_t capacity)
{
    if (state.learnedFrames == 0)
        return false;
    if (!state.learnedOverflow && learnedColors.size() <= capacity) {
        palette.assign(learnedColors.colors().begin(), learnedColors.colors().end());
        return true;
    }
    if (countColors(incoming, capacity))
        return false;
    if (!state.learnedOverflow) // too many colours for this capacity, not for the map
        quantizer.add(learnedColors.colors());
    (void)quantizer.makePalette(capacity, palette);
    quantizer.reset();
    return !palette.empty();
}

// Collects the distinct opaque colours of a canvas into frameColors; true
// when there are at most capacity of them.
bool Encoder::Impl::countColors(std::span<const Pixel> canvas, int32_t capacity)
{
    frameColors.clear();
    Pixel last = 0;
    for (Pixel p : canvas) {
        if (!p || p == last)
            continue;
        last = p;
        if (frameColors.insert(p) < 0 || frameColors.size() > capacity)
            return false;
    }
    return true;
}

// Adds to frameColors the colours of the opaque pixels in which incoming
// differs from pending (inside incomingChange); false once there are more
// than capacity.
bool Encoder::Impl::addChangedColors(int32_t capacity)
{
    const Rect &r = incomingChange;
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const size_t row = size_t(y) * size_t(width);
        for (int32_t x = r.x0; x < r.x1; ++x) {
            const Pixel p = incoming[row + size_t(x)];
            if (p == pending[row + size_t(x)] || !p)
                continue;
            if (frameColors.insert(p) < 0 || frameColors.size() > capacity)
                return false;
        }
    }
    return true;
}

// Like countColors, for the pixels in which incoming differs from the
// frame before it.  Disposal 1 must serve: no pixel may turn transparent.
bool Encoder::Impl::countChangedColors(int32_t capacity)
{
    frameColors.clear();
    const Rect &r = incomingChange;
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const size_t row = size_t(y) * size_t(width);
        for (int32_t x = r.x0; x < r.x1; ++x)
            if (!incoming[row + size_t(x)] && pending[row + size_t(x)])
                return false;
    }
    return addChangedColors(capacity);
}

// Whether incoming has transparent pixels: from pending's answer and the
// pixels that changed, after a first frame, which is searched whole.
bool Encoder::Impl::incomingTransparency() const
{
    if (!state.hasPending)
        return hasTransparency(incoming);
    if (!state.pendingTransparent)
        return anyZero(incoming, incomingChange);
    // pending has transparent pixels; they may all lie in the change.
    if (anyZero(incoming, incomingChange))
        return true;
    for (int32_t y = 0; y < height; ++y) {
        const Pixel *row = pending.data() + size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; ++x)
            if (!row[x] && !incomingChange.contains(x, y))
                return true;
    }
    return false;
}

bool Encoder::Impl::anyZero(const std::vector<Pixel> &canvas, const Rect &r) const
{
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const Pixel *row = canvas.data() + size_t(y) * size_t(width);
        if (std::find(row + r.x0, row + r.x1, Pixel(0)) != row + r.x1)
            return true;
    }
    return false;
}

// Turns the normalized frame in incoming into the colours it will show:
// exactly, or through a palette with dithering.
void Encoder::Impl::quantizeFrame()
{
    const Rect whole{0, 0, width, height};
    incomingChange = state.hasPending ? qk::encoder::difference(incoming, pending, width, whole) : whole;
    const bool transparent = incomingTransparency();
    state.incomingTransparent = transparent;
    const bool first = state.framesSeen == 0;
    const bool moreFrames = state.learnedFrames > 1 || !first;
    const int32_t colors = options.colors;
    const int32_t exactCapacity = colors - (transparent ? 1 : 0);
    const int32_t lossyCapacity = colors - (transparent || moreFrames || state.learnedTransparency ? 1 : 0);

    if (first && !state.hasGlobal) {
        if (learnedGlobal(colors - (state.learnedFrames > 1 || state.learnedTransparency ? 1 : 0))) {
            globalColors.assign(palette);
            state.hasGlobal = true;
        }
    }
    state.keepBefore = false;
    state.incomingHasSource = false;
    bool exactFrame = !first && state.previousExact && frameColors.size() <= exactCapacity &&
                      addChangedColors(exactCapacity);
    if (!exactFrame)
        exactFrame = countColors(incoming, exactCapacity);
    state.previousExact = exactFrame;
    // Below quality 100 what the viewer shows may differ a little from the
    // frames' colours (lossy LZW, the change threshold), so its pixels are
    // not those of the frame before: drawn over them, a frame of many
    // colours could need more than one table holds.  It is quantized then.
    const bool shownIsExact = tuning.lossBound == 0 && tuning.exactLossBound == 0 && tuning.changeThreshold == 0 &&
                              tuning.exactChangeThreshold == 0;
    if (!exactFrame && !first && options.optimize && shownIsExact) {
        // A frame of many colours that changes few of them, drawn over the
        // one before with disposal 1, still paints few colours.
        exactFrame = state.keepBefore = countChangedColors(colors - 1);
        state.previousExact = false;
    }
    if (exactFrame) {
        // Exact: the frame shows its own colours, which the next frame
        // therefore finds in pending.
        if (!state.hasGlobal) {
            globalColors.assign(frameColors.colors());
            state.hasGlobal = true;
        }
        state.sourceIsShown = true;
        return;
    }
    state.quantized = true;
    quantizer.reset();
    quantizer.add(incoming);
    // The global palette serves when its error on the frame's pixels (a
    // sample of them) is within a margin of a palette made for the frame
    // alone; only then is that palette refined over the pixels, but for a
    // first frame, which is to look as it would alone: there the palette is
    // refined before it is weighed.  A local palette would also repaint the pixels that
    // stay as they were, which the global one leaves alone: the more of
    // them, the more error the global palette may have.  A frame with
    // transparent pixels needs an index for them beside its colours: a full
    // global table cannot hold both.
    const bool globalUsable =
        state.hasGlobal && globalColors.size() >= 2 && globalColors.size() <= colors - (transparent ? 1 : 0);
    if (exactColors.collect(incoming))
        (void)exactColors.makePalette(lossyCapacity, palette);
    else
        (void)quantizer.makePalette(lossyCapacity, palette);
    startWorkers();
    const bool refineFirst = globalUsable && first;
    if (refineFirst) {
        qk::encoder::fillPalette(incoming, palette, lossyCapacity, lookup);
        qk::encoder::refineOnPixels(incoming, palette, tuning.pixelRefinements, workers, kmeans);
    }
    bool useGlobal = false;
    if (globalUsable) {
        const size_t step = tuning.errorSampleStep;
        const double ownError = qk::encoder::paletteError(incoming, palette, errorNearest, step);
        const double globalError = qk::encoder::paletteError(incoming, globalColors.colors(), errorNearest, step);
        const double still =
            first ? 0.0 : stillShare(incoming, state.sourceIsShown ? pending : previousSource, step);
        useGlobal = first ? globalError <= ownError * tuning.firstErrorRatio + tuning.firstErrorSlack
                          : globalError <= ownError * (tuning.globalErrorRatio + tuning.stillErrorRatio * still) +
                                               tuning.globalErrorSlack;
    }
    if (!useGlobal && !refineFirst) {
        // A local palette after the first frame: filled and refined in
        // fewer steps over a smaller sample, as frames that follow one
        // another change a little.
        qk::encoder::fillPalette(incoming, palette, lossyCapacity, lookup,
                                 first ? 1 : qk::encoder::kmeansStride(incoming.size(), tuning.laterRefineSample));
        qk::encoder::refineOnPixels(incoming, palette, first ? tuning.pixelRefinements : tuning.laterRefinements,
                                    workers, kmeans, first ? 0 : tuning.laterRefineSample);
    }
    quantizer.reset();
    if (useGlobal) {
        framePalette.assign(globalColors.colors());
    } else {
        framePalette.assign(palette);
        // A first frame that its own palette serves better than the one
        // learned from all frames makes the global palette: the frames
        // after it that stay close to it then keep it, and their still
        // pixels with it.
        if (!state.hasGlobal || (first && !state.screenWritten)) {
            globalColors.assign(palette);
            state.hasGlobal = true;
        }
    }
    if (!incomingSource.empty()) {
        std::copy(incoming.begin(), incoming.end(), incomingSource.begin());
        state.incomingHasSource = true;
    }
    qk::encoder::DitherFrame frame;
    frame.canvas = incoming;
    frame.source = previousSource;
    frame.previousSource = state.sourceIsShown ? pending : previousSource;
    frame.previousShown = pending;
    frame.width = width;
    frame.height = height;
    frame.strength = tuning.ditherStrength;
    frame.changeThreshold = tuning.changeThreshold;
    frame.temporal = state.framesSeen > 0;
    qk::encoder::dither(frame, framePalette, workers, dithering);
    state.sourceIsShown = false;
    if (state.hasPending)
        incomingChange = qk::encoder::difference(incoming, pending, width, whole);
}

// Writes the screen, loop count and comment before the first image.
bool Encoder::Impl::writeHeader(bool moreFrames, std::span<const Pixel> held)
{
    const int32_t count = globalColors.size();
    int32_t declared = count;
    // A slot for the transparent index: an image may use any index its
    // pixels do not, and a table padded to a power of two has free ones.
    // Two colours get a third entry, which costs no code bit.
    // An animation that shows transparency needs one for sure (see
    // writePending), even when the colours fill a power of two.
    const bool needSlot = state.learnedTransparency || hasTransparency(held);
    const bool wantSlot = moreFrames || needSlot;
    if ((count == 2 && wantSlot) || (needSlot && count > 2 && count < 256 && (count & (count - 1)) == 0))
        declared = count + 1;
    state.globalCount = declared;
    std::array<qkGifPaletteEntry, 256> entries{};
    for (int32_t i = 0; i < count; ++i) {
        const Pixel p = globalColors.color(i);
        entries[size_t(i)] = {qk::encoder::red(p), qk::encoder::green(p), qk::encoder::blue(p), 0};
    }
    qkGifScreenInfo screen{};
    screen.width = width;
    screen.height = height;
    // gifsicle paints what disposal 2 clears with the background colour, and
    // browsers leave it transparent; a background index beyond the table
    // names no colour, and gifsicle then leaves it transparent too.
    int32_t tableSize = 2;
    while (tableSize < declared)
        tableSize *= 2;
    screen.backgroundIndex = needSlot && count > 0 && tableSize < 256 ? 255 : 0;
    screen.hasGlobalPalette = count > 0 ? 1 : 0;
    screen.colorCount = count > 0 ? declared : 2;
    screen.palette = count > 0 ? entries.data() : nullptr;
    if (qkGifWriteFile(handle, qkGifKindScreen, &screen) == 0)
        return false;
    state.screenWritten = true;
    if (options.loopCount >= 0) {
        const uint16_t loops = uint16_t(std::min(options.loopCount, 65535));
        const uint8_t data[3] = {1, uint8_t(loops & 0xFF), uint8_t(loops >> 8)};
        qkGifAppInfo app{};
        std::memcpy(app.identifier, "NETSCAPE", 8);
        std::memcpy(app.authCode, "2.0", 3);
        app.dataLength = 3;
        app.data = data;
        if (qkGifWriteFile(handle, qkGifKindApplication, &app) == 0)
            return false;
    }
    if (!options.comment.empty() && options.comment.size() <= size_t(INT32_MAX)) {
        qkGifCommentInfo comment{};
        comment.length = int32_t(options.comment.size());
        comment.data = reinterpret_cast<const uint8_t *>(options.comment.data());
        if (qkGifWriteFile(handle, qkGifKindComment, &comment) == 0)
            return false;
    }
    return true;
}

namespace {

// An index of a colour table of count entries (padded to a power of two, as
// the file stores it) that no pixel of the image uses, or -1.  The padding's
// entries come first, since no colour is lost by naming one of them.
int32_t unusedIndex(std::span<const uint8_t> indices, int32_t count)
{
    int32_t size = 2;
    while (size < count)
        size *= 2;
    std::array<bool, 256> used{};
    for (uint8_t index : indices)
        used[index] = true;
    for (int32_t i = size - 1; i >= 0; --i)
        if (!used[size_t(i)])
            return i;
    return -1;
}

} // namespace

// Writes the held frame, over base, choosing its disposal for the next
// frame (none for the last); then base becomes what the viewer shows after
// it.
bool Encoder::Impl::write(const WriteJob &job)
{
    const bool last = job.next.empty();
    // The held frame differs from the frame written before it only in
    // heldChange, and base from that frame only where it was disposed of.
    Rect scope = job.heldChange;
    scope.add(baseDirty);
    // Frames of few colours have bounds of their own.
    const bool quantized = !job.heldSource.empty();
    const uint32_t changeThreshold = quantized ? tuning.changeThreshold : tuning.exactChangeThreshold;
    const uint32_t lossBound = quantized ? tuning.lossBound : tuning.exactLossBound;
    Rect rect = !options.optimize ? Rect{0, 0, width, height}
                : changeThreshold > 0
                    ? qk::encoder::differenceBeyond(job.held, quantized ? job.heldSource : job.held, base, width,
                                                    scope, changeThreshold)
                    : qk::encoder::difference(job.held, base, width, scope);
    int32_t disposal = 1;
    if (!last && options.optimize)
        disposal = disposals.choose(rect, job.held, base, job.next, job.nextChange, job.nextKeepBefore);
    else if (!last && hasTransparency(job.next))
        disposal = 2; // whole frames: clearing lets the next frame show its transparent pixels
    // Restoring what was under the first image clears it, as disposal 2
    // does; but some viewers (ImageMagick) keep a first image of disposal 3
    // on screen.
    if (disposal == 3 && state.imagesWritten == 0)
        disposal = 2;
    if (rect.empty())
        rect = Rect{0, 0, 1, 1}; // a frame that changes nothing still needs an image for its delay
    if (!state.screenWritten && !writeHeader(!last, job.held))
        return false;

    qk::encoder::ImageRequest request;
    request.held = job.held;
    request.below = base;
    request.width = width;
    request.rect = rect;
    request.optimize = options.optimize;
    request.global = &globalColors;
    request.globalCount = state.globalCount;
    request.lossBound = lossBound;
    request.unchangedError = changeThreshold;
    request.reference = job.heldSource;
    qk::encoder::ImageChoice best;
    if (!chooser.choose(request, best))
        return false;
    const std::span<const uint8_t> indices = chooser.indices();

    std::array<qkGifPaletteEntry, 256> entries{};
    if (!best.global) {
        const ColorMap &local = chooser.localColors();
        for (int32_t i = 0; i < local.size(); ++i) {
            const Pixel p = local.color(i);
            entries[size_t(i)] = {qk::encoder::red(p), qk::encoder::green(p), qk::encoder::blue(p), 0};
        }
    }
    // Viewers that paint the canvas and cleared areas with a colour (Pillow
    // and gifsicle take the background colour) show them transparent, as
    // browsers do, only when the image has a transparent index: the first
    // image of an animation that shows transparency gets one, and so does
    // every image of disposal 2, from the indices its pixels leave unused.
    // A local palette whose colours fill its table grows by an entry for it.
    int32_t transparentIndex = best.transparent ? best.transparentIndex : -1;
    int32_t localCount = best.localCount;
    if (transparentIndex < 0 &&
        (disposal == 2 || (state.imagesWritten == 0 && (state.learnedTransparency || hasTransparency(job.held))))) {
        transparentIndex = unusedIndex(indices, best.global ? state.globalCount : localCount);
        if (transparentIndex < 0 && !best.global && localCount < 256)
            transparentIndex = localCount++;
    }
    const int32_t w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    const bool single = last && state.imagesWritten == 0;
    RowSource rows{indices.data(), w, h};
    qkGifImageInfo info{};
    info.left = rect.x0;
    info.top = rect.y0;
    info.width = w;
    info.height = h;
    info.interlaced = options.interlace ? 1 : 0;
    info.hasLocalPalette = best.global ? 0 : 1;
    info.colorCount = best.global ? 0 : localCount;
    info.palette = best.global ? nullptr : entries.data();
    info.hasGraphicControl = single && transparentIndex < 0 && job.delay == 0 ? 0 : 1;
    info.transparent = transparentIndex >= 0 ? 1 : 0;
    info.transparentIndex = uint8_t(std::max(transparentIndex, 0));
    info.delay = job.delay;
    info.disposal = uint8_t(single ? 0 : disposal);
    info.rowCallback = RowSource::supply;
    info.rowUserData = &rows;
    if (qkGifWriteFile(handle, qkGifKindImage, &info) != 1)
        return false;
    ++state.imagesWritten;

    // What the viewer shows next: only the rectangle changes.  Lossy LZW
    // may have shown other colours than the frame's, so then base takes
    // them from the indices.
    const ColorMap &shownColors = best.global ? globalColors : chooser.localColors();
    for (int32_t y = rect.y0; y < rect.y1; ++y) {
        Pixel *out = base.data() + size_t(y) * size_t(width);
        const Pixel *in = job.held.data() + size_t(y) * size_t(width);
        if (disposal == 1 && (lossBound > 0 || changeThreshold > 0)) {
            const uint8_t *index = indices.data() + size_t(y - rect.y0) * size_t(w);
            for (int32_t x = rect.x0; x < rect.x1; ++x, ++index)
                if (!best.transparent || *index != best.transparentIndex)
                    out[x] = *index < shownColors.size() ? shownColors.color(*index) : in[x];
        } else if (disposal == 1)
            std::copy(in + rect.x0, in + rect.x1, out + rect.x0);
        else if (disposal == 2)
            std::fill(out + rect.x0, out + rect.x1, Pixel(0));
        // 3: base already holds what was under the frame.
    }
    baseDirty = disposal == 1 ? Rect{} : rect;
    return true;
}

void Encoder::Impl::startWriter()
{
    writerStopping = false;
    writerOk = true;
    try {
        writerThread = std::thread(&Impl::writerLoop, this);
    } catch (const std::system_error &) {
        // No thread: images are written in turn.
    }
}

void Encoder::Impl::stopWriter()
{
    if (!writerThread.joinable())
        return;
    {
        std::lock_guard lock(writerMutex);
        writerStopping = true;
    }
    writerWake.notify_all();
    writerThread.join();
}

void Encoder::Impl::writerLoop()
{
    std::unique_lock lock(writerMutex);
    for (;;) {
        writerWake.wait(lock, [&] { return writerStopping || writerBusy; });
        if (writerBusy) {
            lock.unlock();
            bool ok = false;
            try {
                ok = write(writerJob);
            } catch (const std::bad_alloc &) {
            } catch (const std::length_error &) {
            }
            lock.lock();
            writerOk = writerOk && ok;
            writerBusy = false;
            writerWake.notify_all();
            continue;
        }
        return;
    }
}

void Encoder::Impl::submit(const WriteJob &job)
{
    if (!writerThread.joinable()) {
        writerOk = write(job) && writerOk;
        return;
    }
    {
        std::lock_guard lock(writerMutex);
        writerJob = job;
        writerBusy = true;
    }
    writerWake.notify_all();
}

bool Encoder::Impl::settle()
{
    if (writerThread.joinable()) {
        std::unique_lock lock(writerMutex);
        writerWake.wait(lock, [&] { return !writerBusy; });
    }
    return writerOk;
}

// The public functions: each catches what the standard library may throw
// (allocation failures) and turns it into a status.

namespace {

// Calls a function of an open or once opened Encoder's state; an
// allocation failure inside fails the file.
template <class State, class Call> EncodeStatus guarded(State *state, Call call) noexcept
{
    if (!state)
        return EncodeStatus::badArgument;
    try {
        return call(*state);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    return state->fail(EncodeStatus::outOfMemory);
}

} // namespace

Encoder::Encoder() noexcept = default;

Encoder::~Encoder()
{
    if (impl_ && impl_->handle)
        (void)close();
}

Encoder::Encoder(Encoder &&other) noexcept : impl_(std::move(other.impl_)) {}

Encoder &Encoder::operator=(Encoder &&other) noexcept
{
    if (this != &other) {
        if (impl_ && impl_->handle)
            (void)close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

EncodeStatus Encoder::open(const char *path, int32_t width, int32_t height, const EncoderOptions &options) noexcept
{
    if (impl_ && impl_->handle)
        (void)close();
    try {
        if (!impl_)
            impl_ = std::make_unique<Impl>();
        return impl_->open(path, width, height, options);
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    if (impl_)
        impl_->release();
    return EncodeStatus::outOfMemory;
}

EncodeStatus Encoder::open(const std::filesystem::path &path, int32_t width, int32_t height,
                           const EncoderOptions &options) noexcept
{
    if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
        return open(path.c_str(), width, height, options);
    } else {
        std::string name;
        try {
            name = path.string();
        } catch (const std::bad_alloc &) {
            return EncodeStatus::outOfMemory;
        } catch (...) {
            return EncodeStatus::openFailed; // no 8-bit name for it
        }
        return open(name.c_str(), width, height, options);
    }
}

EncodeStatus Encoder::learn(std::span<const uint8_t> rgba) noexcept
{
    return guarded(impl_.get(), [&](Impl &impl) { return impl.learn(rgba); });
}

EncodeStatus Encoder::learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent) noexcept
{
    return guarded(impl_.get(), [&](Impl &impl) { return impl.learnColors(colors, transparent); });
}

EncodeStatus Encoder::add(std::span<const uint8_t> rgba, int32_t delay) noexcept
{
    return guarded(impl_.get(), [&](Impl &impl) { return impl.add(rgba, delay); });
}

EncodeStatus Encoder::close() noexcept
{
    if (!impl_)
        return EncodeStatus::badArgument;
    return impl_->close(); // catches inside: the file is closed whatever happens
}

bool Encoder::setLoopCount(int32_t loopCount) noexcept
{
    if (!impl_ || !impl_->handle || ((void)impl_->drain(), impl_->settle(), impl_->state.screenWritten))
        return false;
    impl_->options.loopCount = loopCount;
    return true;
}

// The counts wait for the frames added to be made, and their images written.
int32_t Encoder::framesSeen() const noexcept { return impl_ ? impl_->added : 0; }
int32_t Encoder::imagesWritten() const noexcept
{
    if (!impl_)
        return 0;
    (void)impl_->drain();
    (void)impl_->settle();
    return impl_->state.imagesWritten;
}
int32_t Encoder::framesMerged() const noexcept
{
    if (!impl_)
        return 0;
    (void)impl_->drain();
    return impl_->state.merged;
}
std::error_code Encoder::error() const noexcept { return impl_ ? impl_->writeError : std::error_code(); }

bool Encoder::exact() const noexcept
{
    if (!impl_)
        return true;
    (void)impl_->drain();
    return !impl_->state.quantized;
}

} // namespace qkgif
