// qkgif::Encoder on arbitrary frames and settings, through every public
// function.  Most inputs are small and cheap: in a fuzzing build a frame
// that needs quantizing costs milliseconds whatever its size, and threads
// multiply that.  A hash of the input picks the canvas's size class (up to
// 32 x 32 pixels for 15 inputs in 16; up to 96 x 96 for about 1 in 16,
// where LZW tables fill and clear, dithering and refinement run in several
// bands and chunks and the exact colours overflow into the histogram; up
// to 320 x 320 for 1 in 256), the threads (2 to 4 for 1 input in 8, one
// otherwise) and the palette's size (2 to 256 colours for 1 input in 8,
// else 2 to 8; at most 4 with threads).  The input's bytes choose the sides
// within the class, the colours within that range, the other options
// (quality 100 for 1 input in 16, else 1 to 100), one to three frames (five
// on a large canvas, two with many colours), the colours the pixels are
// drawn from (a few, exactly 250 to 256, or many), runs, repeats of the
// frame before with a patch changed, random alpha, and which of learn(),
// learnColors() (on half the inputs at most, by the hash) and
// setLoopCount() are called; with no frame at all, close() alone.  Every
// call on valid input must return ok, and the file must read back through
// qkgif::Animation without fault: one frame for each frame added (less
// those merged), the delays added up, every pixel transparent exactly
// where its alpha is below the threshold, every pixel as it was when no
// frame needed quantizing (at quality 90 or more), and otherwise the
// colours within the error a palette of that many colours allows, plus
// what the quality may trade (a frame kept exactly, at most that alone).
// Nothing may leak from the library.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif/animation.hpp"
#include "qkgif/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// What the viewer shows for a source pixel, when exact.
void shown(const uint8_t *in, uint8_t threshold, uint8_t *out)
{
    if (in[3] < threshold) {
        out[0] = out[1] = out[2] = out[3] = 0;
    } else {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
        out[3] = 255;
    }
}

// A generous bound on the mean squared error (over red, green and blue
// summed) of a frame shown through a palette of `colors` entries, dithered:
// twice the worst case of a uniform grid of as many colours, whose cells
// are at most 255 / (levels - 1) wide on each axis.
double errorBound(int32_t colors)
{
    const int32_t levels = int32_t(std::floor(std::cbrt(double(colors)) + 1e-9));
    if (levels < 2)
        return 3.0 * 255 * 255;
    const double half = 255.0 / (2 * (levels - 1));
    return 2 * 3 * half * half + 64;
}

// FNV-1a over the input's size and its first 4 KiB (a large seed costs no
// more to hash than that).
uint32_t hash(const uint8_t *data, size_t size)
{
    uint32_t h = (2166136261u ^ uint32_t(size)) * 16777619u;
    for (size_t i = 0; i < size && i < 4096; ++i)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qkfuzz::ByteSource in(data, size);
    // What sets an input's cost comes from a hash rather than from its
    // bytes, so that the fuzzer cannot steer it: it would drift towards the
    // largest canvases and palettes (whose loops count higher, which it
    // takes for new coverage) and towards threads (whose code only they
    // reach), and spend most of its time there.  The size class; palettes
    // of up to 256 colours on 1 input in 8, else 2 to 8 (quantizing costs
    // time in proportion to the palette); threads.  Threaded inputs get at
    // most 4 colours, as the workers contend for the coverage counters on
    // every palette entry of every cell of the nearest-colour search.
    const uint32_t h = hash(data, size);
    const int32_t threads = h % 8 == 0 ? 2 + int32_t(h >> 3) % 3 : 1;
    const uint32_t sizeClass = h >> 8 & 255;
    const bool small = sizeClass >= 16, large = sizeClass == 0;
    const uint16_t limit = small ? 32 : large ? 320 : 96;
    const bool manyColors = (h >> 17 & 7) == 0;
    const int32_t width = 1 + in.u16() % limit, height = 1 + in.u16() % limit;
    const uint8_t mode = in.byte(), calls = in.byte();
    qkgif::EncoderOptions options;
    const uint8_t colors = in.byte();
    options.colors = manyColors ? 2 + colors % 255 : 2 + colors % 7;
    options.dither = float(in.byte() % 5) / 4;
    options.alphaThreshold = uint8_t(mode & 1 ? in.byte() : 128);
    options.optimize = (mode & 2) == 0;
    options.mergeIdentical = (mode & 4) == 0;
    options.loopCount = mode & 8 ? int32_t(in.u16()) - 1 : -1;
    options.interlace = (mode & 16) != 0;
    // Quality 100 on 1 input in 16 more: only there does nothing shown
    // differ from the frames, so that a frame of many colours that changes
    // few of them is drawn exactly over the one before.
    const uint8_t quality = in.byte();
    options.quality = quality >= 0xF0 ? 100 : 1 + quality % 100;
    options.threads = threads;
    if (threads > 1)
        options.colors = std::min(options.colors, 4);
    // learn() and learnColors() on half the inputs at most: colours learned
    // beyond the palette make a histogram, whose tables cost milliseconds.
    const bool learning = (h >> 16 & 1) != 0;
    const bool learn = learning && (calls & 1) != 0, learnColors = learning && (calls & 2) != 0;
    const bool setLoop = (calls & 4) != 0;
    // Fewer frames where each costs the most.
    const int32_t most = large ? 5 : options.colors > 8 ? 2 : 3;
    const int32_t frameCount = calls & 8 ? 0 : 1 + in.byte() % most;
    const uint8_t kindOfColours = in.byte();
    // The colours the pixels are drawn from.
    const uint32_t palette = kindOfColours % 3 == 0   ? 1 + in.byte() % 24
                             : kindOfColours % 3 == 1 ? 250 + in.byte() % 7
                                                      : 300 + in.u16();

    std::vector<std::vector<uint8_t>> frames(static_cast<size_t>(frameCount));
    std::vector<int32_t> delays(static_cast<size_t>(frameCount));
    const size_t bytes = size_t(width) * size_t(height) * 4;
    for (int32_t f = 0; f < frameCount; ++f) {
        std::vector<uint8_t> &rgba = frames[size_t(f)];
        const uint8_t kind = in.byte();
        delays[size_t(f)] = in.byte() % 8;
        if (f > 0 && kind % 4 == 0) {
            rgba = frames[size_t(f - 1)]; // a repeat, perhaps with a patch changed
            const int32_t x0 = in.byte() % width, y0 = in.byte() % height;
            const int32_t w = 1 + in.byte() % (width - x0), h = 1 + in.byte() % (height - y0);
            const uint8_t c = in.byte();
            for (int32_t y = y0; y < y0 + h && kind & 4; ++y)
                for (int32_t x = x0; x < x0 + w; ++x)
                    for (int32_t k = 0; k < 4; ++k)
                        rgba[size_t(y * width + x) * 4 + size_t(k)] = uint8_t(c * (k + 3) + (k == 3 ? 0 : x));
            continue;
        }
        rgba.resize(bytes);
        // With kind & 16, the same pattern as frame 0, half of it in colours
        // that cycle from frame to frame, so that a frame of all its colours
        // keeps some pixels.
        const bool cycle = (kind & 16) != 0;
        uint32_t seed = cycle ? 0 : uint32_t(in.byte()) | uint32_t(f) << 8;
        uint32_t colour = 0;
        for (size_t at = 0; at < bytes; at += 4) {
            seed = seed * 1664525u + 1013904223u;
            const uint32_t shift = cycle && (seed >> 27 & 1) ? uint32_t(f) * 8 : 0;
            if (!(kind & 32) || (seed >> 29) == 0) // every pixel its own draw, or runs
                colour = ((seed >> 8) + shift) % palette;
            rgba[at] = uint8_t(colour * 37);
            rgba[at + 1] = uint8_t(colour * 91 + (palette > 256 ? colour >> 3 : 0));
            rgba[at + 2] = uint8_t(colour * 13 + (palette > 256 ? colour >> 1 : 0));
            rgba[at + 3] = (seed >> 28) == 0 && (kind & 8) ? uint8_t(seed >> 20) : 255;
            if (!cycle && !in.empty() && (seed & 0xF00) == 0)
                rgba[at] = in.byte();
        }
    }

    const int64_t live = qk::testing::liveAllocations();
    {
        qkfuzz::MemoryFile file;
        qkgif::Encoder encoder;
        QKFUZZ_CHECK(encoder.open(file.path(), width, height, options) == qkgif::EncodeStatus::ok);
        int32_t loopCount = options.loopCount;
        if (setLoop) {
            loopCount = int32_t(calls >> 4) - 1;
            QKFUZZ_CHECK(encoder.setLoopCount(loopCount));
        }
        if (learn) {
            QKFUZZ_CHECK(encoder.learn(std::vector<uint8_t>(bytes + 4)) == qkgif::EncodeStatus::badFrame);
            for (const auto &frame : frames)
                QKFUZZ_CHECK(encoder.learn(frame) == qkgif::EncodeStatus::ok);
        }
        if (learnColors) {
            std::vector<qkGifPaletteEntry> colours;
            for (size_t at = 0; !frames.empty() && at < frames[0].size() && colours.size() < 300; at += 4 * 7)
                colours.push_back({frames[0][at], frames[0][at + 1], frames[0][at + 2], 0});
            QKFUZZ_CHECK(encoder.learnColors(colours, (mode & 32) != 0) == qkgif::EncodeStatus::ok);
        }
        for (int32_t f = 0; f < frameCount; ++f)
            QKFUZZ_CHECK(encoder.add(frames[size_t(f)], delays[size_t(f)]) == qkgif::EncodeStatus::ok);
        QKFUZZ_CHECK(encoder.learn(frames.empty() ? std::vector<uint8_t>(bytes) : frames[0]) ==
                     (frameCount > 0 ? qkgif::EncodeStatus::badArgument : qkgif::EncodeStatus::ok));
        if (encoder.imagesWritten() > 0)
            QKFUZZ_CHECK(!encoder.setLoopCount(3)); // the screen is written
        QKFUZZ_CHECK(encoder.close() == qkgif::EncodeStatus::ok);
        QKFUZZ_CHECK(encoder.add(std::vector<uint8_t>(bytes), 0) == qkgif::EncodeStatus::badArgument);
        const bool exact = encoder.exact();
        const int32_t merged = encoder.framesMerged();
        QKFUZZ_CHECK(encoder.framesSeen() == frameCount);

        // What a viewer should show: every frame, with merged ones folded
        // into the frame before; a file without frames shows one
        // transparent canvas.
        std::vector<std::vector<uint8_t>> expected;
        std::vector<int32_t> expectedDelays;
        for (int32_t f = 0; f < frameCount; ++f) {
            std::vector<uint8_t> added(bytes);
            for (size_t at = 0; at < bytes; at += 4)
                shown(&frames[size_t(f)][at], options.alphaThreshold, &added[at]);
            if (!expected.empty() && options.optimize && options.mergeIdentical && exact && added == expected.back()) {
                expectedDelays.back() += delays[size_t(f)];
                continue;
            }
            expected.push_back(std::move(added));
            expectedDelays.push_back(delays[size_t(f)]);
        }
        if (frameCount == 0) {
            expected.emplace_back(bytes, 0);
            expectedDelays.push_back(0);
        }

        // Below quality 100 a pixel may show a colour up to 41 levels a
        // channel (at quality 1) from its own, which weighs at most 4 d^2
        // over the three channels.
        const double loss = 41.0 * (100 - options.quality) / 99.0;
        const bool lossless = exact && options.quality >= 90;
        const double bound = (exact ? 0 : errorBound(options.colors)) + 4 * loss * loss + 1e-9;
        qkgif::Animation animation;
        size_t index = 0;
        int32_t total = 0;
        const auto status = animation.read(file.path(), [&](const qkgif::Frame &frame) {
            QKFUZZ_CHECK(frame.complete && frame.rgba.size() == bytes);
            if (lossless) {
                QKFUZZ_CHECK(index < expected.size());
                QKFUZZ_CHECK(std::equal(frame.rgba.begin(), frame.rgba.end(), expected[index].begin()));
                QKFUZZ_CHECK(frame.delay == expectedDelays[index]);
            } else if (exact || merged == 0) {
                // Transparent exactly where the source is; colours within
                // the palette's error.
                QKFUZZ_CHECK(index < expected.size());
                QKFUZZ_CHECK(!exact || frame.delay == expectedDelays[index]);
                const std::vector<uint8_t> &want = expected[index];
                double sum = 0;
                size_t opaque = 0;
                for (size_t at = 0; at < bytes; at += 4) {
                    QKFUZZ_CHECK(frame.rgba[at + 3] == want[at + 3]);
                    if (!want[at + 3])
                        continue;
                    ++opaque;
                    for (size_t c = 0; c < 3; ++c)
                        sum += std::pow(double(frame.rgba[at + c]) - double(want[at + c]), 2);
                }
                QKFUZZ_CHECK(opaque == 0 || sum / double(opaque) <= bound);
            }
            total += frame.delay;
            ++index;
            return true;
        });
        QKFUZZ_CHECK(status == qkgif::AnimationStatus::ok);
        QKFUZZ_CHECK(animation.width() == width && animation.height() == height);
        QKFUZZ_CHECK(int32_t(index) == std::max(frameCount, 1) - merged);
        if (exact)
            QKFUZZ_CHECK(index == expected.size());
        int32_t sum = 0;
        for (int32_t d : delays)
            sum += d;
        QKFUZZ_CHECK(total == sum);
        QKFUZZ_CHECK(animation.loopCount() == (loopCount < 0 ? qkgif::Animation::noLoopCount : std::min(loopCount, 65535)));
    }
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
