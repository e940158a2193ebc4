// qkgif optimize IN.gif OUT.gif: an animation written again with the
// encoder's frame optimization, losslessly: the output composites to the
// same frames, pixel for pixel, with the same delays.
#include "commands.h"
#include "cost_limits.h"
#include "feedback.h"
#include "sources/gif_input.h"
#include "output_file.h"
#include "status_messages.h"
#include "truecolor.h"

#include "qkgif.hpp"
#include "qkgif/animation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace qktool {
namespace {

constexpr CommandInfo optimizeInfo{
    "optimize", "IN.gif OUT.gif [OPTIONS]", "IN.gif and OUT.gif", 1, 1, OutputAt::last, "OUT.gif",
    "Writes the animation IN.gif again, as small as the encoder makes it:\n"
    "each image cropped to what changed, unchanged pixels transparent where\n"
    "that codes smaller, disposal methods chosen to suit the next frame, one\n"
    "global palette where it serves.  The output shows the same frames as the\n"
    "input, pixel for pixel, with the same delays and loop count; the command\n"
    "reads it back to check that before it replaces OUT.gif.  Comments, plain\n"
    "text and other application extensions are left out.  An animation whose\n"
    "frames show more colours than one GIF image can hold (256, or 255 and\n"
    "transparency), from images of their own palettes, keeps its images as\n"
    "they are, each coded again.  With --quality N the output may show other\n"
    "colours, as qkgif make does at that quality (and such frames are\n"
    "quantized): it is then not checked against the input.\n",
    true};

// A frame as a fingerprint: its delay and a 64-bit hash of its pixels.
struct Fingerprint {
    uint64_t hash;
    int32_t delay;
    friend bool operator==(const Fingerprint &, const Fingerprint &) = default;
};

// The compositor leaves transparent pixels all zero, so the bytes can be
// hashed as they stand, eight at a time in four independent lanes.
Fingerprint fingerprint(const qkgif::Frame &frame)
{
    std::array<uint64_t, 4> lanes{0xcbf29ce484222325u, 0x84222325cbf29ce4u, 0x9e3779b97f4a7c15u, 0x7f4a7c159e3779b9u};
    const uint8_t *bytes = frame.rgba.data();
    size_t at = 0;
    for (; at + 32 <= frame.rgba.size(); at += 32) {
        for (size_t lane = 0; lane < 4; ++lane) {
            uint64_t word;
            std::memcpy(&word, bytes + at + lane * 8, 8);
            lanes[lane] = (lanes[lane] ^ word) * 0x100000001b3u;
        }
    }
    for (; at < frame.rgba.size(); ++at)
        lanes[0] = (lanes[0] ^ bytes[at]) * 0x100000001b3u;
    uint64_t hash = 0;
    for (uint64_t lane : lanes)
        hash = (hash ^ lane ^ (lane >> 29)) * 0x9e3779b97f4a7c15u;
    return {hash, frame.delay};
}

// The colours the images of a GIF use, read block by block: for each image
// the entries of its palette that its pixels use, but for the transparent
// one.  Cheaper than compositing the frames, since only the LZW data is
// decoded.
struct PaletteUse {
    std::array<qkGifPaletteEntry, 256> global{};
    size_t globalCount = 0;
    std::array<qkGifPaletteEntry, 256> palette{}; // the current image's
    size_t count = 0;
    int transparentIndex = -1;
    std::array<bool, 256> used{};
    std::vector<qkGifPaletteEntry> colors;
    bool transparent = false;
    int32_t width = 0, height = 0;
    int32_t images = 0;
    int32_t canvasWidth = 0, canvasHeight = 0; // when the screen has no area
    std::string problem;                        // the limit the file is over
    // The count of the last loop block: browsers, Pillow and gifsicle take
    // each block's count in turn, so the last one plays.
    int32_t loopCount = qkgif::Animation::noLoopCount;

    void finishImage()
    {
        for (size_t i = 0; i < 256; ++i) {
            if (!used[i])
                continue;
            if (int(i) == transparentIndex)
                transparent = true;
            else
                colors.push_back(i < count ? palette[i] : qkGifPaletteEntry{0, 0, 0, 0});
        }
        used.fill(false);
    }
};

// Also counts the images and refuses, before their rows are decoded, a
// canvas or an image over the pixel limit (problem says why).
qkgif::ReadResult readPaletteUse(const std::string &path, PaletteUse &use, const Limits &limits)
{
    qkgif::Reader reader(path);
    bool inImage = false;
    const qkgif::ReadResult result = reader.read(qkgif::overloaded{
        [&](const qkgif::Screen &screen) {
            use.width = screen.width;
            use.height = screen.height;
            use.globalCount = std::min<size_t>(screen.palette.size(), 256);
            std::copy_n(screen.palette.begin(), use.globalCount, use.global.begin());
            if (std::string over = pixelProblem(screen.width, screen.height, limits.maxPixels); !over.empty())
                use.problem = "the canvas of " + over;
            return use.problem.empty();
        },
        [&](const qkgif::Image &image) {
            ++use.images;
            if (std::string over = pixelProblem(image.width, image.height, limits.maxPixels); !over.empty()) {
                use.problem = "image " + std::to_string(use.images) + ": " + over;
                return false;
            }
            if (use.images == 1 && (use.width <= 0 || use.height <= 0)) {
                // The compositor takes the first image's size for a screen of no area.
                use.canvasWidth = image.width;
                use.canvasHeight = image.height;
            }
            if (inImage)
                use.finishImage();
            inImage = true;
            const bool local = !image.palette.empty();
            use.count = local ? std::min<size_t>(image.palette.size(), 256) : use.globalCount;
            std::copy_n(local ? image.palette.data() : use.global.data(), use.count, use.palette.begin());
            use.transparentIndex = image.control && image.control->transparentIndex ? *image.control->transparentIndex : -1;
            // The canvas starts transparent: an image that leaves part of it
            // uncovered shows transparent pixels.
            if (image.left > 0 || image.top > 0 || image.left + image.width < use.width ||
                image.top + image.height < use.height || (image.control && image.control->disposal == 2))
                use.transparent = true;
            return true;
        },
        [&](const qkgif::Row &row) {
            for (uint8_t index : row.pixels)
                use.used[index] = true;
        },
        [&](const qkgif::Application &app) {
            if (const std::optional<uint16_t> loops = qkgif::loopCount(app))
                use.loopCount = *loops;
        },
    });
    if (inImage)
        use.finishImage();
    return result;
}

// Writes the images of the GIF at in to path as they stand: the same screen,
// palettes, places, graphic controls and indices, coded again; one loop
// block with loopCount (none when it is -1).  For frames of more colours
// than one image holds, which only the images' own palettes can show.
// Every viewer that shows the input as a browser does then shows the output
// the same way, since nothing it reads differs but the loop blocks.
bool writeImagesAsTheyStand(const std::string &in, const std::string &path, int32_t loopCount)
{
    qkgif::Reader reader(in);
    qkgif::Writer writer(path);
    if (!reader || !writer)
        return false;
    std::vector<qkgif::Color> global, local;
    std::vector<uint8_t> pixels;
    qkgif::Image held;
    bool holding = false, ok = true;
    const auto writeHeld = [&] {
        if (holding)
            ok = ok && writer.image(held, pixels);
        holding = false;
    };
    const qkgif::ReadResult result = reader.read(qkgif::overloaded{
        [&](const qkgif::Screen &screen) {
            global.assign(screen.palette.begin(), screen.palette.end());
            qkgif::Screen copy = screen;
            copy.palette = global;
            ok = writer.screen(copy) && (loopCount < 0 || writer.loopCount(uint16_t(std::min(loopCount, 65535))));
        },
        [&](const qkgif::Image &image) {
            writeHeld();
            held = image;
            local.assign(image.palette.begin(), image.palette.end());
            held.palette = local;
            pixels.assign(size_t(std::max(image.width, 0)) * size_t(std::max(image.height, 0)), 0);
            holding = true;
        },
        [&](const qkgif::Row &row) {
            if (holding && row.index >= 0 && row.index < held.height)
                std::copy_n(row.pixels.begin(), std::min(row.pixels.size(), size_t(held.width)),
                            pixels.begin() + ptrdiff_t(size_t(row.index) * size_t(held.width)));
        },
    });
    writeHeld();
    return writer.close() && ok && result == qkgif::ReadResult::complete;
}

// The state of the two passes over the input.
struct Passes {
    qkgif::Encoder encoder;
    qkgif::EncodeStatus status = qkgif::EncodeStatus::ok;
    std::vector<Fingerprint> frames;
    std::string openProblem;
};

// quality: 100 is lossless, and checked; below it the encoder may trade
// colours for bytes.
int optimizeFile(const std::string &in, const std::string &out, const Limits &limits, int32_t quality)
{
    const bool lossless = quality >= 100;
    const GifInput input(in, limits.maxInput);
    if (!input.error().empty())
        return fail(in + ": " + input.error());
    OutputFile file(out);
    if (!file.ok())
        return fail(outputName(out) + ": cannot create a temporary file: " + file.error());
    qkgif::Animation animation;
    Passes passes;
    qkgif::EncoderOptions options;
    options.dither = 0;
    options.mergeIdentical = false;
    options.quality = quality;

    // The colours first, for the global palette, from the file's blocks;
    // then one pass encodes the composited frames and notes their
    // fingerprints.  The loop count goes out with the screen, before the
    // first image, which is written once the second frame was seen.
    PaletteUse use;
    const qkgif::ReadResult blocks = readPaletteUse(input.path(), use, limits);
    if (std::string problem = readProblem(blocks, input); !problem.empty())
        return fail(problem);
    if (!use.problem.empty())
        return fail(in + ": " + use.problem);
    const bool screenHasArea = use.width > 0 && use.height > 0;
    if (std::string problem = totalProblem(use.images, screenHasArea ? use.width : use.canvasWidth,
                                           screenHasArea ? use.height : use.canvasHeight, limits, "optimize");
        !problem.empty())
        return fail(in + ": " + problem);
    const bool blocksRead = blocks == qkgif::ReadResult::complete;
    animation.setCanvasLimit(int64_t(std::min<uint64_t>(limits.maxPixels, INT64_MAX)));
    Progress progress("frames", uint64_t(use.images));
    qkgif::AnimationStatus read = animation.read(input.path().c_str(), [&](const qkgif::Frame &frame) {
        progress.update(uint64_t(frame.index) + 1);
        if (frame.index == 0) {
            errno = 0;
            passes.status = passes.encoder.open(file.path().c_str(), animation.width(), animation.height(), options);
            if (passes.status != qkgif::EncodeStatus::ok)
                return false;
            if (blocksRead)
                passes.encoder.learnColors(use.colors, use.transparent);
        }
        if (!frame.complete)
            return false;
        (void)passes.encoder.setLoopCount(blocksRead ? use.loopCount : animation.loopCount());
        passes.frames.push_back(fingerprint(frame));
        passes.status = passes.encoder.add(frame.rgba, frame.delay);
        return passes.status == qkgif::EncodeStatus::ok;
    });
    std::string problem = animationProblem(read, animation, input);
    if (!problem.empty())
        return fail(problem);
    if (passes.status != qkgif::EncodeStatus::ok)
        return fail(outputName(out) + ": " + statusText(passes.status, passes.encoder));
    if (animation.frameCount() == 0)
        return fail(in + ": no frames to write");
    if (int32_t(passes.frames.size()) != animation.frameCount() || !passes.encoder.framesSeen())
        return fail(endsEarly(input, animation.frameCount()));
    const bool exact = passes.encoder.exact();
    passes.status = passes.encoder.close();
    if (passes.status != qkgif::EncodeStatus::ok)
        return fail(outputName(out) + ": " + statusText(passes.status, passes.encoder));
    if (!exact && lossless &&
        !writeImagesAsTheyStand(input.path(), file.path(), blocksRead ? use.loopCount : animation.loopCount()))
        return fail(outputName(out) + ": writing the images as they stand failed");

    // The check: the output composites to the same frames.
    if (lossless && file.replaces()) {
        size_t index = 0;
        bool same = true;
        read = animation.read(file.path().c_str(), [&](const qkgif::Frame &frame) {
            same = index < passes.frames.size() && fingerprint(frame) == passes.frames[index++];
            return same;
        });
        if (!same || read != qkgif::AnimationStatus::ok || index != passes.frames.size())
            return fail(outputName(out) + ": the optimized file does not show the same frames; nothing written");
    }
    if (!file.commit())
        return fail(outputName(out) + ": " + file.error());
    return 0;
}

} // namespace

int runOptimize(Arguments args)
{
    Limits limits;
    int32_t quality = 100;
    Options options;
    addPixelLimit(options, limits);
    addInputLimit(options, limits);
    addQualityOption(options, quality,
                     "make the output lossy: quality against size, 1 (smallest) to\n"
                     "99, as in qkgif make; without it (or at 100) the output is lossless");
    return runCommand(optimizeInfo, options, args, [&](const Invocation &call) {
        return optimizeFile(call.arguments[0], call.output, limits, quality);
    });
}

} // namespace qktool
