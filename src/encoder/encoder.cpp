// qkgif::Encoder: frames in, images out, through a pipeline of three
// stages.
//
//   host's thread            frame maker                 image writer              image coder
//   add(): a free slot, ---> analyse, palette, remap, --> crop, disposal, image --> LZW, write
//   the frame normalized     dither; merge identical      choice; what the viewer
//   into it; with threads,   frames; hold one back        shows; the slot given
//   its own palette                                       back
//
// - The host's thread (Impl) owns the slots, the file handle from open()
//   to close(), the first failure it has seen, and, before the first
//   add(), everything else: learn() and learnColors() feed the maker, and
//   the first frames run through both stages on this thread.  Once the
//   threads run, it also makes what a frame after the first gets from its
//   own colours alone (makeAhead(), frame_maker.h: its own palette, that
//   palette's error, its colours before quantizing), with scratch of its
//   own (ahead), while the maker works on the frame before.
// - The frame maker (FrameMaker, frame_maker.h) takes a slot holding a
//   frame as the host gave it (alpha threshold applied) and gives the
//   same slot, holding the colours the frame will show, where it changed
//   and what the writer needs of its colours before quantizing.  It owns
//   the quantizer, the palettes, the refinement and dithering (with the
//   workers that share them) and what it keeps of the frame before; the
//   pipeline's maker step (make()) owns the frame held back (pending).
// - The image writer (ImageWriter, image_writer.h) takes a WriteJob (the
//   frame held back and the one after it) and gives back the held frame's
//   slot once its image is in the file.  It owns what the viewer shows,
//   the disposal and image choices with their buffers, and the file's
//   screen and counts.  It hands each image chosen (its record and a copy
//   of its indices) to the image coder, which codes it and writes it into
//   the file while the writer chooses the next; the writer overwrites the
//   copy only once the coder is done with it.
//
// Threads.  With one thread (EncoderOptions::threads 1), or while every
// frame so far has stayed exact, both stages run on the host's thread,
// inside add().  At the first add() of a frame that needs quantizing,
// startThreads() starts, in this one place, the workers and, when there
// are any, one thread for each stage: from then on add() returns once the
// frame is in its slot, the maker makes it while the host prepares the
// next, the writer chooses the image before while the maker works, and
// the coder writes the image before that.  The maker and the writer each
// have their own workers, which share the passes over one frame's pixels.
// Jobs run in the order added, on the same buffers, so the file is the
// same whatever the threads.
//
// Memory.  Four slots, whatever the threads: in the steady state one is
// being written, one is held back (read by both stages), one is being
// made, and the host fills the fourth (with three, the host would wait
// for the writer, and the writer, the longest stage, for the host's next
// frame).  Each holds a canvas
// of 4 bytes a pixel and, below quality 100, the colours before quantizing
// in 3 more and the pixels held in a bit, allocated when the slot first
// serves.  Beside them, from open(): what the viewer shows (4), the
// maker's still colours (4), the writer's two index buffers with two bits
// for each index (2.25) and the coder's copy (1).  So 39.8 bytes a pixel
// below quality 100 and 27.3 at 100, once four frames have come (18.4 and
// 15.3 for a file of one frame), and the writer's colour tables for its
// bands, about 200 KB whatever the size.
//
// Failures.  Each stage keeps its first failure (a Failure: the status and
// the system's error code of a failed write); from then on it runs no job,
// and the slots' pool stops handing out slots, so that the host sees the
// failure at its next add() or at close(), and error() tells why.
#include "qkgif/encoder.hpp"

#include "encoder/color_map.h"
#include "encoder/frame_maker.h"
#include "encoder/frame_slot.h"
#include "encoder/image_writer.h"
#include "encoder/pixels.h"
#include "encoder/stage.h"
#include "encoder/tuning.h"
#include "encoder/workers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif

namespace qkgif {

using qk::encoder::Failure;
using qk::encoder::FrameSlot;
using qk::encoder::ImageRecord;
using qk::encoder::Pixel;
using qk::encoder::WriteJob;

namespace {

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

constexpr size_t slotCount = 4;

// The slots not in use, handed out in the order they were given back, so
// that every slot serves in turn whatever the threads.  A slot's buffers
// are allocated when it is first taken: a file of one frame never
// allocates the other two.  take() waits for a slot, and returns null once
// the pipeline has failed (abort()), so that the host never waits for a
// slot that a failed stage will not give back.
class SlotPool {
public:
    void reset(std::array<FrameSlot, slotCount> &slots)
    {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < slotCount; ++i)
            ring_[i] = &slots[i];
        first_ = 0;
        count_ = slotCount;
        aborted_ = false;
    }
    FrameSlot *take()
    {
        std::unique_lock lock(mutex_);
        available_.wait(lock, [&] { return count_ > 0 || aborted_; });
        if (aborted_)
            return nullptr;
        FrameSlot *slot = ring_[first_];
        first_ = (first_ + 1) % slotCount;
        --count_;
        return slot;
    }
    void give(FrameSlot *slot)
    {
        {
            std::lock_guard lock(mutex_);
            ring_[(first_ + count_) % slotCount] = slot;
            ++count_;
        }
        available_.notify_one();
    }
    void abort()
    {
        {
            std::lock_guard lock(mutex_);
            aborted_ = true;
        }
        available_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::array<FrameSlot *, slotCount> ring_{};
    size_t first_ = 0, count_ = 0;
    bool aborted_ = false;
};

// A frame for the maker: its slot, and, for a frame the host's thread
// analysed already (before the threads started), what it found.
struct MakeJob {
    FrameSlot *slot = nullptr;
    bool analysed = false;
    bool quantize = false;
};

} // namespace

struct Encoder::Impl {
    // Set by open(), read by every stage.
    qk::encoder::Settings settings{};
    // Written by learn() and learnColors() before the first add(),
    // read-only from then on.
    qk::encoder::Learned learned{};
    // The global palette: the maker sets it while it makes the first
    // frame, and it is read-only from then on; the writer reads it from
    // the first image on, which is written after the first frame is made.
    qk::encoder::ColorMap globalColors{};
    qk::encoder::Workers workers;       // the maker's
    qk::encoder::Workers writerWorkers; // the writer's
    qk::encoder::FrameMaker maker{settings, learned, globalColors, workers};
    qk::encoder::ImageWriter writer{settings, learned, globalColors, writerWorkers};

    // The host's: the file, the slots, and the host's view of the file.
    qkGifHandle handle = nullptr;
    std::array<FrameSlot, slotCount> slots{};
    qk::encoder::AheadScratch ahead;
    SlotPool pool;
    int32_t added = 0;     // frames added, as the host counts them
    size_t learnSlot = 0;  // the slot learn() normalizes into next
    bool threadsStarted = false;
    Failure failure{};     // the first failure the host has seen

    // The maker step's: the frame held back, and the frames merged into
    // the one before.
    FrameSlot *pending = nullptr;
    int32_t merged = 0;

    // The stages, each calling back into one step of the pipeline.
    struct MakeStep {
        Impl &impl;
        Failure operator()(const MakeJob &job) { return impl.make(job); }
        void failed() { impl.pool.abort(); }
    };
    struct WriteStep {
        Impl &impl;
        Failure operator()(const WriteJob &job) { return impl.writeImage(job); }
        void failed() { impl.pool.abort(); }
    };
    struct CodeStep {
        Impl &impl;
        Failure operator()(const ImageRecord &image) { return impl.codeImage(image); }
        void failed() { impl.pool.abort(); }
    };
    MakeStep makeStep{*this};
    WriteStep writeStep{*this};
    CodeStep codeStep{*this};
    // Declared last, so that their threads stop before anything they use
    // is destroyed; each before the stage that hands it jobs.
    qk::encoder::Stage<ImageRecord, CodeStep> codeStage{codeStep};
    qk::encoder::Stage<WriteJob, WriteStep> writeStage{writeStep};
    qk::encoder::Stage<MakeJob, MakeStep> makeStage{makeStep};

    EncodeStatus open(const char *path, int32_t w, int32_t h, const EncoderOptions &o);
    EncodeStatus learn(std::span<const uint8_t> rgba);
    EncodeStatus learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent);
    EncodeStatus add(std::span<const uint8_t> rgba, int32_t delay);
    EncodeStatus close();
    void release();
    void startThreads();
    void normalize(std::span<const uint8_t> rgba, FrameSlot &slot) const;
    // Allocates a slot's buffers the first time it serves (std::bad_alloc).
    void takeBuffers(FrameSlot &slot) const
    {
        if (slot.canvas.empty())
            slot.allocate(settings.width, settings.height, settings.keepsSources());
    }

    // The maker's step: makes the frame, then merges it into the frame
    // held back, or hands that one to the writer and holds this one.
    Failure make(const MakeJob &job);
    // The writer's step: chooses the image, and hands it to the coder.
    Failure writeImage(const WriteJob &job);
    // The coder's step: codes an image and writes it into the file.
    Failure codeImage(const ImageRecord &image);
    // The first failure of a stage, in the order of the pipeline.
    Failure stageFailure()
    {
        Failure f = makeStage.failure();
        if (!f.failed())
            f = writeStage.failure();
        return f.failed() ? f : codeStage.failure();
    }

    // Waits until every frame added is made and, with writerToo, every
    // image handed on is written, so that the host may read the stages'
    // state; the first failure of either.
    Failure settle(bool writerToo = true);
    EncodeStatus fail(Failure f)
    {
        if (!failure.failed())
            failure = f;
        return failure.status;
    }
    EncodeStatus fail(EncodeStatus status) { return fail(Failure{status, {}}); }
};

EncodeStatus Encoder::Impl::open(const char *path, int32_t w, int32_t h, const EncoderOptions &o)
{
    if (!path || w < 1 || h < 1 || w > 65535 || h > 65535)
        return EncodeStatus::badArgument;
    EncoderOptions &options = settings.options;
    options = o;
    options.colors = std::clamp(options.colors, 2, 256);
    options.dither = std::isfinite(options.dither) ? std::clamp(options.dither, 0.0f, 1.0f) : 0.0f;
    options.quality = std::clamp(options.quality, 1, 100);
    options.threads = std::clamp(options.threads, 0, 256);
    settings.tuning = qk::encoder::tuningFor(options);
    settings.width = w;
    settings.height = h;
    settings.pixels = size_t(w) * size_t(h);
    failure = {};
    added = 0;
    learnSlot = 0;
    threadsStarted = false;
    pending = nullptr;
    merged = 0;
    makeStage.reset();
    writeStage.reset();
    codeStage.reset();
    makeStage.reserve(slotCount);
    writeStage.reserve(slotCount);
    codeStage.reserve(1); // the writer's one buffer of indices
    for (FrameSlot &slot : slots)
        slot = FrameSlot{};
    maker.open();
    writer.open();
    handle = qkGifOpenWriteFile(path);
    if (!handle) {
        release();
        return EncodeStatus::openFailed;
    }
    writer.attach(handle);
    pool.reset(slots);
    return EncodeStatus::ok;
}

void Encoder::Impl::release()
{
    makeStage.stop();
    writeStage.stop();
    codeStage.stop();
    workers.stop();
    writerWorkers.stop();
    threadsStarted = false;
    for (FrameSlot &slot : slots)
        slot = FrameSlot{};
    maker.release();
    writer.release();
    ahead = {};
    pending = nullptr;
}

void Encoder::Impl::startThreads()
{
    threadsStarted = true;
    // More threads than cores would only add their tables and switching:
    // at most the cores, or 8 on a machine of fewer.
    const int32_t cores = coresAvailable();
    const int32_t threads = settings.options.threads > 0 ? std::min(settings.options.threads, std::max(cores, 8)) : cores;
    workers.start(threads);
    if (workers.size() > 1) {
        writerWorkers.start(threads);
        codeStage.start(1);
        writeStage.start(1);
        makeStage.start(1);
    }
}

EncodeStatus Encoder::Impl::learn(std::span<const uint8_t> rgba)
{
    if (!handle || added > 0)
        return EncodeStatus::badArgument;
    if (rgba.size() != settings.pixels * 4)
        return EncodeStatus::badFrame;
    // Two slots, free before the first frame, hold the frame learned now
    // and the one before it.
    FrameSlot &frame = slots[learnSlot];
    FrameSlot &before = slots[learnSlot ^ 1];
    takeBuffers(frame);
    takeBuffers(before);
    normalize(rgba, frame);
    maker.learn(frame.canvas, before.canvas);
    learnSlot ^= 1;
    return EncodeStatus::ok;
}

EncodeStatus Encoder::Impl::learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent)
{
    if (!handle || added > 0)
        return EncodeStatus::badArgument;
    maker.learnColors(colors, transparent);
    return EncodeStatus::ok;
}

EncodeStatus Encoder::Impl::add(std::span<const uint8_t> rgba, int32_t delay)
{
    if (!handle || delay < 0 || delay > 65535)
        return EncodeStatus::badArgument;
    if (rgba.size() != settings.pixels * 4)
        return EncodeStatus::badFrame;
    if (failure.failed())
        return failure.status; // the file is not complete: close() reports it too
    FrameSlot *slot = pool.take();
    if (!slot)
        return fail(stageFailure());
    takeBuffers(*slot);
    normalize(rgba, *slot);
    slot->delay = delay;
    slot->madeAhead = false;
    ++added;
    MakeJob job{slot, false, false};
    if (!threadsStarted) {
        // The stages run on this thread still: the first frame that needs
        // quantizing starts the threads, before it is quantized.
        job.analysed = true;
        job.quantize = maker.analyse(*slot, pending);
        if (job.quantize)
            startThreads();
    }
    // Made here, it is made while the maker works on the frame before (and
    // for nothing when the frame turns out exact).
    if (makeStage.threaded() && added > 1 && (!job.analysed || job.quantize))
        qk::encoder::makeAhead(*slot, settings, ahead);
    const Failure pushed = makeStage.push(job);
    return pushed.failed() ? fail(pushed) : EncodeStatus::ok;
}

Failure Encoder::Impl::make(const MakeJob &job)
{
    FrameSlot &slot = *job.slot;
    if (job.analysed ? job.quantize : maker.analyse(slot, pending))
        maker.quantize(slot, pending);
    const EncoderOptions &options = settings.options;
    if (pending && options.optimize && options.mergeIdentical && slot.change.empty() &&
        pending->delay + slot.delay <= 65535) {
        pending->delay += slot.delay;
        ++merged;
        pool.give(&slot);
        return {};
    }
    if (pending) {
        // The held frame and this one stay as they are until written: the
        // next frame comes into the slot the image before gives back.
        const Failure pushed = writeStage.push(WriteJob{pending, &slot});
        if (pushed.failed())
            return pushed;
    }
    pending = &slot;
    return {};
}

Failure Encoder::Impl::writeImage(const WriteJob &job)
{
    errno = 0;
    const bool chosen = writer.choose(job);
    const int reason = errno;
    // The image before must be in the file before its indices make way
    // for this one's.
    const Failure coded = chosen ? codeStage.drain() : Failure::write(reason);
    if (coded.failed()) {
        pool.give(job.held);
        return coded;
    }
    ImageRecord image;
    writer.record(image);
    pool.give(job.held);
    return codeStage.push(image);
}

Failure Encoder::Impl::codeImage(const ImageRecord &image)
{
    errno = 0;
    const bool written = qk::encoder::writeImage(handle, image);
    const int reason = errno;
    return written ? Failure{} : Failure::write(reason);
}

Failure Encoder::Impl::settle(bool writerToo)
{
    const Failure made = makeStage.drain();
    Failure written = writerToo ? writeStage.drain() : Failure{};
    if (writerToo && !written.failed())
        written = codeStage.drain();
    return made.failed() ? made : written;
}

EncodeStatus Encoder::Impl::close()
{
    if (!handle)
        return EncodeStatus::badArgument;
    Failure result = failure;
    if (!result.failed())
        result = makeStage.drain();
    try {
        if (!result.failed() && !pending) {
            // No frame: one transparent canvas.
            FrameSlot *slot = pool.take();
            takeBuffers(*slot);
            std::fill(slot->canvas.begin(), slot->canvas.end(), Pixel(0));
            slot->delay = 0;
            (void)maker.analyse(*slot, nullptr); // exact: no colour at all
            pending = slot;
        }
        if (!result.failed())
            result = writeStage.push(WriteJob{pending, nullptr});
    } catch (const std::bad_alloc &) {
        result = Failure::outOfMemory();
    } catch (const std::length_error &) {
        result = Failure::outOfMemory();
    }
    Failure written = writeStage.drain();
    if (!written.failed())
        written = codeStage.drain();
    if (!result.failed())
        result = written;
    makeStage.stop();
    writeStage.stop();
    codeStage.stop();
    errno = 0;
    const bool closed = qkGifCloseWriteFile(handle) == 1;
    const int reason = errno;
    if (!result.failed() && !closed)
        result = Failure::write(reason);
    handle = nullptr;
    release();
    if (!result.failed())
        return EncodeStatus::ok;
    (void)fail(result);
    return EncodeStatus::writeFailed;
}

// RGBA bytes to pixels: below the alpha threshold 0, else opaque.
void Encoder::Impl::normalize(std::span<const uint8_t> rgba, FrameSlot &slot) const
{
    // Bytes in memory order are red, green, blue, alpha: read as one
    // little-endian word they are already a Pixel but for the alpha.
    const uint32_t threshold = settings.options.alphaThreshold;
    const uint8_t *in = rgba.data();
    Pixel *o = slot.canvas.data();
    for (size_t i = 0, n = slot.canvas.size(); i < n; ++i, in += 4) {
        const uint32_t word = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
        const Pixel keep = (word >> 24) >= threshold ? ~Pixel(0) : 0;
        o[i] = (word | qk::encoder::opaque) & keep;
    }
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
    if (!impl_ || !impl_->handle)
        return false;
    (void)impl_->settle();
    if (impl_->writer.screenWritten())
        return false;
    impl_->writer.setLoopCount(loopCount);
    return true;
}

// The counts wait for the frames added to be made, and their images written.
int32_t Encoder::framesSeen() const noexcept { return impl_ ? impl_->added : 0; }
int32_t Encoder::imagesWritten() const noexcept
{
    if (!impl_)
        return 0;
    (void)impl_->settle();
    return impl_->writer.imagesWritten();
}
int32_t Encoder::framesMerged() const noexcept
{
    if (!impl_)
        return 0;
    (void)impl_->settle(false);
    return impl_->merged;
}
std::error_code Encoder::error() const noexcept { return impl_ ? impl_->failure.code : std::error_code(); }

bool Encoder::exact() const noexcept
{
    if (!impl_)
        return true;
    (void)impl_->settle(false);
    return !impl_->maker.quantizedAny();
}

} // namespace qkgif
