// The C++ side of the JavaScript package: plain C functions over
// qkgif::Animation and qkgif::Encoder, for qkgif.js to call.
//
// Files live on the module's memory file system: qkgif.js puts a GIF's
// bytes there as a file and hands its name to decodeFile(), and reads the
// file an encoder wrote once it is closed.  So the library opens and reads
// them with its own eight functions, as it does any file.
//
// Every function here catches everything: a failure (an allocation that
// fails once the memory is at its limit included) becomes a result and a
// message, and the module stays usable.  The message of the call that
// failed last is lastMessage(): the text the qkgif tool prints after its
// "qkgif: NAME: " prefix for the same file.
//
// WebAssembly here has no threads: the encoder always works with one
// (EncoderOptions::threads 1), which starts none.
#include <qkgif.hpp>
#include <qkgif/animation.hpp>
#include <qkgif/encoder.hpp>

#include <emscripten.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace {

// A frame for JavaScript, which copies it: index from 0, the canvas of
// bytes bytes at rgba, the delay.  It returns 0 to stop the reading.
EM_JS(int, takeFrame, (int32_t index, const uint8_t *rgba, int32_t bytes, int32_t delay), {
    return Module.qkgifTakeFrame(index, rgba, bytes, delay);
});

// What the last call found, for lastMessage() and the accessors below.
struct Outcome {
    std::string message;
    int32_t width = 0;
    int32_t height = 0;
    int32_t loopCount = qkgif::Animation::noLoopCount;
    bool more = false; // decodeFile() stopped at its byte budget
};
Outcome outcome;

std::string overLimit(int64_t width, int64_t height, uint64_t limit)
{
    return std::to_string(width) + "x" + std::to_string(height) + " (" + std::to_string(width * height) +
           " pixels) is over the limit of " + std::to_string(limit) + " pixels (see --max-pixels)";
}

// The limits of a decode, as the tool's --max-pixels sets them: one image
// or canvas, and frames x canvas (16 times the first unless given).
struct Limits {
    uint64_t maxPixels = 0;
    uint64_t maxTotal = 0;
    bool totalGiven = false;

    [[nodiscard]] std::string totalProblem(int64_t frames, int64_t width, int64_t height) const
    {
        const uint64_t total = uint64_t(frames) * uint64_t(width) * uint64_t(height);
        if (total <= maxTotal)
            return {};
        return std::to_string(frames) + " frames of a " + std::to_string(width) + "x" + std::to_string(height) +
               " canvas are " + std::to_string(total) + " pixels, over the limit of " + std::to_string(maxTotal) +
               " pixels for a render (" + (totalGiven ? "see maxTotalPixels" : "16 times --max-pixels") + ")";
    }
};

// Whether bytes start as the library requires of a GIF: with "GIF".
bool startsAsGif(const uint8_t *bytes, size_t count) { return count >= 3 && std::equal(bytes, bytes + 3, "GIF"); }

// A file's size and first bytes, and its last: what the messages about a
// file that is not a GIF, or is cut off, need.
struct FileFacts {
    uint64_t size = 0;
    uint8_t head[13] = {};
    size_t headBytes = 0;
    bool endsWithTrailer = false;

    explicit FileFacts(const char *path)
    {
        struct stat status {};
        if (::stat(path, &status) == 0)
            size = uint64_t(status.st_size);
        if (std::FILE *file = std::fopen(path, "rb")) {
            headBytes = std::fread(head, 1, sizeof head, file);
            uint8_t last = 0;
            endsWithTrailer = size > 0 && std::fseek(file, long(size - 1), SEEK_SET) == 0 &&
                              std::fread(&last, 1, 1, file) == 1 && last == 0x3B;
            std::fclose(file);
        }
    }

    [[nodiscard]] std::string cutOff() const { return "cut off after " + std::to_string(size) + " bytes"; }

    // Why the library refused to open the file.  It reads any file that
    // starts with "GIF", whatever the version.
    [[nodiscard]] std::string openProblem() const
    {
        if (headBytes == 0)
            return "empty";
        if (startsAsGif(head, headBytes) && headBytes < sizeof head)
            return cutOff();
        return "not a GIF file";
    }
};

// The first pass: the frames, and a canvas or image over the pixel limit.
struct FrameCount {
    uint64_t maxPixels = 0;
    int32_t frames = 0;
    int32_t width = 0, height = 0;
    std::string problem;

    bool operator()(const qkgif::Screen &screen)
    {
        width = std::max(screen.width, 0);
        height = std::max(screen.height, 0);
        if (uint64_t(width) * uint64_t(height) > maxPixels) {
            problem = "the canvas of " + overLimit(width, height, maxPixels);
            return false;
        }
        return true;
    }
    bool operator()(const qkgif::Image &image)
    {
        ++frames;
        if (uint64_t(std::max(image.width, 0)) * uint64_t(std::max(image.height, 0)) > maxPixels) {
            problem = "image " + std::to_string(frames) + ": " + overLimit(image.width, image.height, maxPixels);
            return false;
        }
        return true;
    }
};

// The blocks of a file, walked without decoding anything: the images'
// descriptors, as far as the file is well formed up to its trailer.  The
// library reads the same blocks, and stops at the first that fails, so a
// file walked cleanly holds every image it can deliver, and maybe more.
// What the first pass would refuse, a walk can rule out: when no image,
// and no frames x canvas, can pass the limits, the first pass (which
// decodes every image) is not needed.
class BlockWalk {
public:
    explicit BlockWalk(const char *path) : file_(std::fopen(path, "rb")) { clean_ = file_ && walk(); }
    ~BlockWalk()
    {
        if (file_)
            std::fclose(file_);
    }
    BlockWalk(const BlockWalk &) = delete;
    BlockWalk &operator=(const BlockWalk &) = delete;

    // Whether the limits can refuse nothing the library may deliver.
    [[nodiscard]] bool withinLimits(const Limits &limits) const
    {
        if (!clean_ || screenPixels_ > limits.maxPixels || largestImage_ > limits.maxPixels)
            return false;
        // A screen of no area takes the first image's extent, at most the
        // canvas limit.
        const uint64_t canvas = screenPixels_ > 0 ? screenPixels_ : limits.maxPixels;
        return canvas == 0 || images_ <= limits.maxTotal / canvas;
    }
    [[nodiscard]] int32_t images() const { return int32_t(std::min<uint64_t>(images_, INT32_MAX)); }

private:
    bool walk()
    {
        uint8_t head[13];
        if (!read(head, sizeof head) || !startsAsGif(head, sizeof head))
            return false;
        screenPixels_ = uint64_t(head[6] | head[7] << 8) * uint64_t(head[8] | head[9] << 8);
        if (!skip(colorTableBytes(head[10])))
            return false;
        for (;;) {
            uint8_t kind = 0;
            if (!read(&kind, 1))
                return false;
            if (kind == 0x3B)
                return true;
            if (kind == 0x2C) {
                uint8_t d[9]; // left, top, width, height, flags
                if (!read(d, sizeof d))
                    return false;
                ++images_;
                largestImage_ = std::max(largestImage_, uint64_t(d[4] | d[5] << 8) * uint64_t(d[6] | d[7] << 8));
                if (!skip(colorTableBytes(d[8]) + 1)) // and the LZW code size
                    return false;
            } else if (kind != 0x21 || !skip(1)) {
                return false;
            }
            if (!skipSubBlocks())
                return false;
        }
    }

    static size_t colorTableBytes(uint8_t flags) { return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0; }

    bool skipSubBlocks()
    {
        for (uint8_t size = 0; read(&size, 1);)
            if (size == 0 || !skip(size))
                return size == 0;
        return false;
    }

    bool fill()
    {
        at_ = 0;
        end_ = std::fread(buffer_, 1, sizeof buffer_, file_);
        return end_ > 0;
    }
    bool read(uint8_t *to, size_t n)
    {
        for (; n > 0; --n) {
            if (at_ == end_ && !fill())
                return false;
            *to++ = buffer_[at_++];
        }
        return true;
    }
    bool skip(size_t n)
    {
        while (n > end_ - at_) {
            n -= end_ - at_;
            if (!fill())
                return false;
        }
        at_ += n;
        return true;
    }

    std::FILE *file_;
    uint8_t buffer_[16384];
    size_t at_ = 0, end_ = 0;
    bool clean_ = false;
    uint64_t screenPixels_ = 0;
    uint64_t images_ = 0;
    uint64_t largestImage_ = 0;
};

// The second pass: frames from `first` on go to JavaScript, until `budget`
// bytes of them have gone (at least one frame).
struct Delivery {
    Delivery(const Limits &l, const qkgif::Animation &a, int32_t counted, int32_t from, uint64_t bytes)
        : limits(l), animation(a), frames(counted), first(from), budget(bytes)
    {
    }

    const Limits &limits;
    const qkgif::Animation &animation;
    int32_t frames; // counted by the first pass
    int32_t first;
    uint64_t budget;
    uint64_t delivered = 0;
    int32_t firstIncomplete = 0;
    std::string problem;

    bool onFrame(const qkgif::Frame &frame)
    {
        // At the first frame the canvas is known (a screen of zero area
        // takes the first frame's).
        if (frame.index == 0) {
            problem = limits.totalProblem(frames, animation.width(), animation.height());
            if (!problem.empty())
                return false;
        }
        if (!frame.complete && !firstIncomplete)
            firstIncomplete = frame.index + 1;
        if (frame.index < first)
            return true;
        if (delivered > 0 && delivered + frame.rgba.size() > budget) {
            outcome.more = true;
            return false;
        }
        delivered += frame.rgba.size();
        return takeFrame(frame.index, frame.rgba.data(), int32_t(frame.rgba.size()), frame.delay) != 0;
    }
};

std::string decode(const char *path, const Limits &limits, int32_t first, uint64_t budget)
{
    const FileFacts facts(path);
    FrameCount count;
    count.maxPixels = limits.maxPixels;
    if (const BlockWalk walk(path); walk.withinLimits(limits)) {
        count.frames = walk.images(); // at least the frames: the check at the first frame passes
    } else {
        qkgif::Reader reader(path);
        if (!reader)
            return facts.openProblem();
        if (reader.read(count) == qkgif::ReadResult::noScreen)
            return facts.cutOff() + ", in the global colour table";
        if (!count.problem.empty())
            return count.problem;
        if (std::string problem = limits.totalProblem(count.frames, count.width, count.height); !problem.empty())
            return problem;
    }

    qkgif::Animation animation;
    animation.setCanvasLimit(int64_t(std::min<uint64_t>(limits.maxPixels, INT64_MAX)));
    Delivery delivery(limits, animation, count.frames, first, budget);
    const qkgif::AnimationStatus status =
        animation.read(path, [&delivery](const qkgif::Frame &frame) { return delivery.onFrame(frame); });
    outcome.width = animation.width();
    outcome.height = animation.height();
    outcome.loopCount = animation.loopCount();
    if (!delivery.problem.empty())
        return delivery.problem;
    switch (status) {
    case qkgif::AnimationStatus::ok:
    case qkgif::AnimationStatus::stopped:
        break;
    case qkgif::AnimationStatus::openFailed:
        return facts.openProblem();
    case qkgif::AnimationStatus::canvasTooLarge:
        return "the canvas of " + overLimit(animation.width(), animation.height(), animation.canvasLimit());
    case qkgif::AnimationStatus::outOfMemory:
        return "out of memory";
    case qkgif::AnimationStatus::imageFailed:
        return "frame " + std::to_string(animation.frameCount()) + ": corrupt LZW data";
    }
    if (delivery.firstIncomplete && !outcome.more)
        return "frame " + std::to_string(delivery.firstIncomplete) + ": the data ends early" +
               (facts.endsWithTrailer ? std::string() : ": " + facts.cutOff());
    return {};
}

// "out of memory", and what else may be thrown: nothing else is expected.
void caught()
{
    try {
        throw;
    } catch (const std::bad_alloc &) {
        outcome.message = "out of memory";
    } catch (...) {
        outcome.message = "failed";
    }
}

std::string statusText(qkgif::EncodeStatus status)
{
    switch (status) {
    case qkgif::EncodeStatus::ok: return {};
    case qkgif::EncodeStatus::openFailed: return "cannot create the file";
    case qkgif::EncodeStatus::badArgument: return "a size or delay outside what a GIF can hold";
    case qkgif::EncodeStatus::badFrame: return "a frame of the wrong size";
    case qkgif::EncodeStatus::outOfMemory: return "out of memory";
    case qkgif::EncodeStatus::writeFailed: return "writing the file failed";
    }
    return "failed";
}

int32_t encodeResult(qkgif::EncodeStatus status)
{
    outcome.message = statusText(status);
    return status == qkgif::EncodeStatus::ok;
}

// An encoder for JavaScript, with the failure that ended its file: close()
// reports any earlier failure as writeFailed, and finish() tells the first.
struct JsEncoder {
    qkgif::Encoder encoder;
    qkgif::EncodeStatus failure = qkgif::EncodeStatus::ok;

    int32_t result(qkgif::EncodeStatus status)
    {
        // A misused call (a frame of the wrong size, learn after add) leaves
        // the file as it was.
        const bool endsFile = status != qkgif::EncodeStatus::ok && status != qkgif::EncodeStatus::badFrame &&
                              status != qkgif::EncodeStatus::badArgument;
        if (endsFile && failure == qkgif::EncodeStatus::ok)
            failure = status;
        return encodeResult(status);
    }
};

} // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char *lastMessage() { return outcome.message.c_str(); }
EMSCRIPTEN_KEEPALIVE int32_t lastWidth() { return outcome.width; }
EMSCRIPTEN_KEEPALIVE int32_t lastHeight() { return outcome.height; }
EMSCRIPTEN_KEEPALIVE int32_t lastLoopCount() { return outcome.loopCount; }
EMSCRIPTEN_KEEPALIVE int32_t lastHadMore() { return outcome.more; }

// Composites the GIF file at path and hands frames first, first + 1, ...
// to JavaScript, until about budget bytes of them went (at least one), or
// to the end.  maxTotal below 0 takes 16 times maxPixels.  Returns 1, or 0
// with lastMessage() set; lastHadMore() says whether frames remain.
EMSCRIPTEN_KEEPALIVE int32_t decodeFile(const char *path, double maxPixels, double maxTotal, int32_t first,
                                        double budget)
{
    outcome = Outcome{};
    try {
        Limits limits;
        limits.maxPixels = uint64_t(std::clamp(maxPixels, 0.0, 9007199254740992.0));
        limits.totalGiven = maxTotal >= 0;
        limits.maxTotal = limits.totalGiven ? uint64_t(std::min(maxTotal, 9007199254740992.0))
                                            : limits.maxPixels * 16;
        outcome.message = decode(path, limits, std::max(first, 0), uint64_t(std::max(budget, 0.0)));
    } catch (...) {
        caught();
    }
    return outcome.message.empty();
}

// An encoder writing the file at path; null with lastMessage() set.
EMSCRIPTEN_KEEPALIVE JsEncoder *encoderOpen(const char *path, int32_t width, int32_t height, int32_t quality,
                                                 int32_t colors, double dither, int32_t loopCount,
                                                 const char *comment, int32_t commentBytes, int32_t optimize,
                                                 int32_t mergeIdentical, int32_t interlace, int32_t alphaThreshold)
{
    outcome = Outcome{};
    try {
        qkgif::EncoderOptions options;
        options.quality = quality;
        options.colors = colors;
        options.dither = float(dither);
        options.loopCount = loopCount;
        options.comment.assign(comment, size_t(std::max(commentBytes, 0)));
        options.optimize = optimize != 0;
        options.mergeIdentical = mergeIdentical != 0;
        options.interlace = interlace != 0;
        options.alphaThreshold = uint8_t(std::clamp(alphaThreshold, 0, 255));
        options.threads = 1;
        auto encoder = std::make_unique<JsEncoder>();
        if (encodeResult(encoder->encoder.open(path, width, height, options)))
            return encoder.release();
    } catch (...) {
        caught();
    }
    return nullptr;
}

EMSCRIPTEN_KEEPALIVE int32_t encoderLearn(JsEncoder *encoder, const uint8_t *rgba, int32_t bytes)
{
    return encoder->result(encoder->encoder.learn({rgba, size_t(std::max(bytes, 0))}));
}

EMSCRIPTEN_KEEPALIVE int32_t encoderAdd(JsEncoder *encoder, const uint8_t *rgba, int32_t bytes, int32_t delay)
{
    return encoder->result(encoder->encoder.add({rgba, size_t(std::max(bytes, 0))}, delay));
}

// Writes the rest of the file and closes it; the encoder stays to be freed.
EMSCRIPTEN_KEEPALIVE int32_t encoderClose(JsEncoder *encoder)
{
    const qkgif::EncodeStatus status = encoder->encoder.close();
    if (status != qkgif::EncodeStatus::ok && encoder->failure != qkgif::EncodeStatus::ok)
        return encodeResult(encoder->failure);
    return encodeResult(status);
}

EMSCRIPTEN_KEEPALIVE void encoderFree(JsEncoder *encoder) { delete encoder; }

} // extern "C"
