// qkgif::Encoder on arbitrary frames and settings: the input chooses the
// canvas size, the options and the frames (pixels drawn from a small or a
// large set of colours, with runs, repeats of the frame before and random
// alpha), and the file written must read back through qkgif::Animation
// without fault, with one frame for each frame added (less those merged),
// the delays added up, and every pixel as it was when no frame needed
// quantizing.  Nothing may leak from the library.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif/animation.hpp"
#include "qkgif/encoder.hpp"

#include <vector>

namespace {

struct Added {
    std::vector<uint8_t> rgba; // as a viewer should show it, when exact
    int32_t delay;
};

// What the viewer shows for a source pixel.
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qkfuzz::ByteSource in(data, size);
    const int32_t width = 1 + in.byte() % 48, height = 1 + in.byte() % 40;
    const uint8_t mode = in.byte();
    qkgif::EncoderOptions options;
    options.colors = 2 + in.byte() % 255;
    options.dither = float(in.byte() % 5) / 4;
    options.alphaThreshold = uint8_t(mode & 1 ? in.byte() : 128);
    options.optimize = (mode & 2) == 0;
    options.mergeIdentical = (mode & 4) == 0;
    options.loopCount = mode & 8 ? int32_t(in.u16()) - 1 : -1;
    options.interlace = (mode & 16) != 0;
    const bool learn = (mode & 32) != 0;
    const int32_t frameCount = 1 + in.byte() % 5;
    const int32_t palette = mode & 64 ? 300 : 1 + in.byte() % 24; // colours the pixels are drawn from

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
        uint32_t seed = uint32_t(in.byte()) | uint32_t(f) << 8;
        for (size_t at = 0; at < bytes; at += 4) {
            seed = seed * 1664525u + 1013904223u;
            const uint32_t colour = (seed >> 8) % uint32_t(palette);
            rgba[at] = uint8_t(colour * 37);
            rgba[at + 1] = uint8_t(colour * 91 + (palette > 256 ? colour >> 3 : 0));
            rgba[at + 2] = uint8_t(colour * 13 + (palette > 256 ? colour >> 1 : 0));
            rgba[at + 3] = (seed >> 28) == 0 && (kind & 8) ? uint8_t(seed >> 20) : 255;
            if (!in.empty() && (seed & 0xF00) == 0)
                rgba[at] = in.byte();
        }
    }

    const int64_t live = qk::testing::liveAllocations();
    {
        qkfuzz::MemoryFile file;
        qkgif::Encoder encoder;
        QKFUZZ_CHECK(encoder.open(file.path(), width, height, options) == qkgif::EncodeStatus::ok);
        if (learn)
            for (const auto &frame : frames)
                encoder.learn(frame);
        for (int32_t f = 0; f < frameCount; ++f)
            QKFUZZ_CHECK(encoder.add(frames[size_t(f)], delays[size_t(f)]) == qkgif::EncodeStatus::ok);
        const bool exact = encoder.exact();
        const int32_t merged = encoder.framesMerged();
        QKFUZZ_CHECK(encoder.close() == qkgif::EncodeStatus::ok);

        // What a viewer should show: every frame, with merged ones folded
        // into the frame before.
        std::vector<Added> expected;
        for (int32_t f = 0; f < frameCount; ++f) {
            Added added{std::vector<uint8_t>(bytes), delays[size_t(f)]};
            for (size_t at = 0; at < bytes; at += 4)
                shown(&frames[size_t(f)][at], options.alphaThreshold, &added.rgba[at]);
            if (!expected.empty() && options.optimize && options.mergeIdentical && exact &&
                added.rgba == expected.back().rgba) {
                expected.back().delay += added.delay;
                continue;
            }
            expected.push_back(std::move(added));
        }

        qkgif::Animation animation;
        size_t index = 0;
        int32_t total = 0;
        const auto status = animation.read(file.path(), [&](const qkgif::Frame &frame) {
            QKFUZZ_CHECK(frame.complete && frame.rgba.size() == bytes);
            if (exact) {
                QKFUZZ_CHECK(index < expected.size());
                QKFUZZ_CHECK(std::equal(frame.rgba.begin(), frame.rgba.end(), expected[index].rgba.begin()));
                QKFUZZ_CHECK(frame.delay == expected[index].delay);
            }
            total += frame.delay;
            ++index;
            return true;
        });
        QKFUZZ_CHECK(status == qkgif::AnimationStatus::ok);
        QKFUZZ_CHECK(animation.width() == width && animation.height() == height);
        QKFUZZ_CHECK(int32_t(index) == frameCount - merged);
        if (exact)
            QKFUZZ_CHECK(index == expected.size());
        int32_t sum = 0;
        for (int32_t d : delays)
            sum += d;
        QKFUZZ_CHECK(total == sum);
        QKFUZZ_CHECK(animation.loopCount() == (options.loopCount < 0 ? qkgif::Animation::noLoopCount : options.loopCount));
    }
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
