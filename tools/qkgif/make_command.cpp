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

constexpr CommandInfo makeInfo{
    "make", "OUT.gif FRAME.png... [OPTIONS]", "OUT.gif and at least one FRAME.png", 1, SIZE_MAX, OutputAt::first,
    "OUT.gif",
    "Writes the PNG frames, in the order given, as a GIF animation.  Every\n"
    "frame must have the size of the first, and may be of any PNG colour type.\n"
    "A frame of at most N colours keeps them exactly; one of more gets a\n"
    "palette of N colours, the global one when it serves the frame well,\n"
    "else its own.  Pixels with alpha below 128 are transparent.  Each image\n"
    "holds only what changed since the frame before; identical frames in a\n"
    "row become one, with their delays added.\n"};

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

int runMake(Arguments args)
{
    qkgif::EncoderOptions encoderOptions;
    encoderOptions.loopCount = 0;
    int32_t delay = 10;
    Options options;
    options.number("delay", "CS", 0, 65535, delay, "hundredths of a second per frame (default 10)");
    options.number("loop", "N", -1, 65535, encoderOptions.loopCount,
                   "repeat N times after the first showing, 0 forever (the\n"
                   "default), -1 plays once (no loop extension)");
    addColourOptions(options, encoderOptions);
    addThreadsOption(options, encoderOptions);
    return runCommand(makeInfo, options, args, [&](const Invocation &call) {
        return writeFrames(call.arguments, call.output, encoderOptions, delay);
    });
}

} // namespace qktool
