// qkgif make OUT.gif FRAME.png...: an animation from PNG frames, through
// qkgif::Encoder (palettes, dithering, frame optimization).
#include "commands.h"
#include "output_file.h"
#include "truecolor.h"

#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace qktool {
namespace {

constexpr const char *makeUsage =
    "usage: qkgif make OUT.gif FRAME.png... [--delay CS] [--loop N] [--colors N] [--dither fs|none]\n"
    "\n"
    "Writes the PNG frames, in the order given, as a GIF animation.  Every\n"
    "frame must have the size of the first, and may be of any PNG colour type.\n"
    "A frame of at most N colours keeps them exactly; one of more gets a\n"
    "palette of N colours, the global one when it serves the frame well,\n"
    "else its own.  Pixels with alpha below 128 are transparent.  Each image\n"
    "holds only what changed since the frame before; identical frames in a\n"
    "row become one, with their delays added.\n"
    "\n"
    "  --delay CS      hundredths of a second per frame, 0 to 65535 (default 10)\n"
    "  --loop N        repeat N times after the first showing, 0 forever (the\n"
    "                  default), -1 plays once (no loop extension)\n"
    "  --colors N      colours of a palette, 2 to 256 (default 256)\n"
    "  --dither fs     Floyd-Steinberg dithering, serpentine, at half strength (the default)\n"
    "  --dither none   each pixel takes its nearest palette colour\n";

// Reads a frame after the first, which it must match in size; returns an
// error message, or an empty string.
std::string readLaterFrame(const std::string &path, RgbaPng &png, const RgbaPng &first)
{
    std::string problem = readRgbaPng(path, png);
    if (problem.empty() && (png.width != first.width || png.height != first.height))
        problem = path + ": " + std::to_string(png.width) + "x" + std::to_string(png.height) +
                  ", but the first frame is " + std::to_string(first.width) + "x" + std::to_string(first.height);
    return problem;
}

} // namespace

int writeFrames(std::span<const std::string> frames, const std::string &out, const qkgif::EncoderOptions &options,
                int32_t delay)
{
    // The first pass shows every frame to the encoder for the global
    // palette; the second encodes them.  Frames are read twice rather than
    // all held in memory.
    RgbaPng first, png;
    std::string problem = readRgbaPng(frames[0], first);
    if (!problem.empty())
        return fail(problem);
    OutputFile file(out);
    if (!file.ok())
        return fail(out + ": cannot create a temporary file: " + file.error());
    qkgif::Encoder encoder;
    qkgif::EncodeStatus status = encoder.open(file.path().c_str(), int32_t(first.width), int32_t(first.height), options);
    if (status != qkgif::EncodeStatus::ok)
        return fail(out + ": " + statusText(status));
    if (frames.size() > 1) {
        encoder.learn(first.rgba);
        for (size_t i = 1; i < frames.size(); ++i) {
            problem = readLaterFrame(frames[i], png, first);
            if (!problem.empty())
                return fail(problem);
            encoder.learn(png.rgba);
        }
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0 && !(problem = readLaterFrame(frames[i], png, first)).empty())
            return fail(problem);
        status = encoder.add(i == 0 ? first.rgba : png.rgba, delay);
        if (status != qkgif::EncodeStatus::ok)
            return fail(out + ": " + statusText(status));
    }
    status = encoder.close();
    if (status != qkgif::EncodeStatus::ok)
        return fail(out + ": " + statusText(status));
    if (!file.commit())
        return fail(out + ": " + file.error());
    return 0;
}

int runMake(std::span<const std::string_view> args)
{
    std::vector<std::string> names;
    qkgif::EncoderOptions options;
    options.loopCount = 0;
    long delay = 10;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(makeUsage, stdout);
            return 0;
        }
        std::string error;
        const int taken = takeColourOption(args, i, options, error);
        if (taken < 0)
            return usageError("make: " + error);
        if (taken > 0)
            continue;
        if (args[i] == "--delay" || args[i] == "--loop") {
            const bool isDelay = args[i] == "--delay";
            long value = 0;
            if (i + 1 == args.size() || !parseNumber(args[i + 1], isDelay ? 0 : -1, 65535, value))
                return usageError(std::string("make: ") + (isDelay ? "--delay takes 0 to 65535" : "--loop takes -1 to 65535"));
            ++i;
            if (isDelay)
                delay = value;
            else
                options.loopCount = int32_t(value);
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return usageError("make: unknown option '" + std::string(args[i]) + "' (see qkgif make --help)");
        } else {
            names.emplace_back(args[i]);
        }
    }
    if (names.size() < 2)
        return usageError("make needs OUT.gif and at least one FRAME.png (see qkgif make --help)");
    try {
        return writeFrames(std::span<const std::string>(names).subspan(1), names[0], options, int32_t(delay));
    } catch (const std::bad_alloc &) {
        return fail(names[0] + ": out of memory");
    }
}

} // namespace qktool
