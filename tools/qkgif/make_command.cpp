// qkgif make OUT.gif FRAME.png...: an animation from PNG frames, through
// qkgif::Encoder (palettes, dithering, frame optimization).
#include "commands.h"
#include "cost_limits.h"
#include "pictures.h"
#include "truecolor.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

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
    "row become one, with their delays added.\n",
    true};

// The pictures named on the command line, read one at a time into the same
// buffers, as often as the encoder asks.
class PictureFiles : public FrameSource {
public:
    PictureFiles(std::span<const std::string> paths, int32_t delay, uint64_t maxPixels)
        : paths_(paths), delay_(delay), maxPixels_(maxPixels)
    {
    }
    bool rereadable() const override { return true; }
    uint64_t count() const override { return paths_.size(); }
    std::string read(const std::function<bool(const RgbaFrame &)> &take) override
    {
        for (const std::string &path : paths_) {
            if (std::string problem = readPicture(path, maxPixels_, picture_); !problem.empty())
                return problem;
            if (!take({path, picture_.width, picture_.height, picture_.rgba, delay_}))
                break;
        }
        return {};
    }

private:
    std::span<const std::string> paths_;
    int32_t delay_;
    uint64_t maxPixels_;
    Picture picture_;
};

} // namespace

int runMake(Arguments args)
{
    qkgif::EncoderOptions encoderOptions;
    encoderOptions.loopCount = 0;
    int32_t delay = 10;
    Limits limits;
    Options options;
    options.number("delay", "CS", 0, 65535, delay, "hundredths of a second per frame (default 10)");
    options.number("loop", "N", -1, 65535, encoderOptions.loopCount,
                   "repeat N times after the first showing, 0 forever (the\n"
                   "default), -1 plays once (no loop extension)");
    addColourOptions(options, encoderOptions);
    addPixelLimit(options, limits);
    return runCommand(makeInfo, options, args, [&](const Invocation &call) {
        PictureFiles frames(call.arguments, delay, limits.maxPixels);
        return encodeFrames(frames, call.output, encoderOptions);
    });
}

} // namespace qktool
