// qkgif make OUT.gif FRAME...: an animation from pictures (PNG, JPEG), the
// composited frames of GIF files, or a yuv4mpeg2 stream, through
// qkgif::Encoder (palettes, dithering, frame optimization).
#include "commands.h"
#include "cost_limits.h"
#include "sources/frame_sequence.h"
#include "sources/source.h"
#include "truecolor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qktool {
namespace {

// Turns the command line of make into calls that open the frame sources and encode them. runMake
// binds options to local variables by reference, and runCommand gets those options together with a
// callback that does the work. The callback opens the sources, moves them with the timing into one
// FrameSequence and hands that to encodeFrames. Option handlers answer with an empty string for an
// accepted value and with the rest of an error sentence for a refused one.
constexpr CommandInfo makeInfo{
    "make", "OUT.gif FRAME.png... [OPTIONS]", "OUT.gif and at least one FRAME.png", 1, SIZE_MAX, OutputAt::first,
    "OUT.gif",
    "Writes the frames, in the order given, as a GIF animation.  A FRAME.png\n"
    "is a PNG (any colour type) or a JPEG, one frame; a GIF file, each of its frames\n"
    "as a viewer composites it, with its own delay; or a yuv4mpeg2 stream, each\n"
    "of its frames at its frame rate (4:2:0, 4:2:2, 4:4:4 or mono, 8 bits,\n"
    "BT.601 limited range unless the stream says full).  A FRAME of - reads\n"
    "standard input, as from\n"
    "    ffmpeg -i clip.mp4 -f yuv4mpegpipe - | qkgif make clip.gif -\n"
    "Formats are told by their first bytes.  A photo is turned upright as its\n"
    "EXIF orientation says, before its size is compared: every frame must\n"
    "have the size of the first.  A frame of at most N colours keeps them\n"
    "exactly; one of more gets a palette of N colours, the global one when it\n"
    "serves the frame well, else its own.  Pixels with alpha below 128 are\n"
    "transparent.  Each image holds only what changed since the frame before;\n"
    "identical frames in a row become one, with their delays added.  Nothing\n"
    "is written when a frame cannot be read.\n",
    true};

// "--delays LIST": whole numbers from 0 to 65535, separated by commas.
std::string takeDelays(std::string_view text, std::vector<int32_t> &list)
{
    // Emptied first, so a second --delays replaces the earlier list instead of adding to it.
    list.clear();
    while (true) {
        // find gives npos after the last comma, and min turns that into the text's length. For
        // 10,10,50 the comma is at 2, then at 2 again, and the last round takes 50 with comma
        // equal to the size 2, which ends the loop.
        const size_t comma = std::min(text.find(','), text.size());
        long long value = 0;
        if (!Options::parseWhole(text.substr(0, comma), 0, 65535, value)) {
            // Drops the numbers taken so far, so a refused list leaves nothing behind.
            list.clear();
            return "takes whole numbers from 0 to 65535, separated by commas";
        }
        list.push_back(int32_t(value));
        if (comma == text.size())
            return {};
        // Here comma is below the size, so comma + 1 is at most the size. A trailing comma leaves
        // an empty text, which goes through parseWhole as one more item.
        text.remove_prefix(comma + 1);
    }
}

} // namespace

int runMake(Arguments args)
{
    qkgif::EncoderOptions encoderOptions;
    // Set before the option is bound below, so it stands when --loop is absent.
    encoderOptions.loopCount = 0;
    Timing timing;
    int32_t delay = 10;
    // Tells an explicit --delay 10 from no option at all, which the value of delay alone cannot.
    bool delayGiven = false;
    Limits limits;
    Options options;
    options.add("delay", 0, "CS",
                "hundredths of a second per frame, 0 to 65535 (default: a GIF\n"
                "frame's own, a stream's frame rate, else 10)",
                [&](std::string_view value) -> std::string {
                    long long parsed = 0;
                    if (!Options::parseWhole(value, 0, 65535, parsed))
                        return "takes a whole number from 0 to 65535";
                    delay = int32_t(parsed);
                    delayGiven = true;
                    return {};
                });
    options.add("fps", 0, "N", "frames a second, in place of --delay: 0.01 to 100, such as 12.5",
                [&](std::string_view value) -> std::string {
                    if (!Options::parseFraction(value, 0.01, 100, timing.fps))
                        return "takes a number of frames a second from 0.01 to 100";
                    return {};
                });
    options.add("delays", 0, "LIST", "the delay of each frame in turn, in hundredths: 10,10,50",
                [&](std::string_view value) { return takeDelays(value, timing.list); });
    options.number("loop", "N", -1, 65535, encoderOptions.loopCount,
                   "repeat N times after the first showing, 0 forever (the\n"
                   "default), -1 plays once (no loop extension)");
    addColourOptions(options, encoderOptions);
    Orient orient = Orient::upright;
    addOrientOption(options, orient);
    addPixelLimit(options, limits);
    addInputLimit(options, limits);
    addThreadsOption(options, encoderOptions);
    return runCommand(makeInfo, options, args, [&](const Invocation &call) {
        // Without --delay, timing.delay keeps its initial state, so the default of 10 in delay is
        // not passed on as a request.
        if (delayGiven)
            timing.delay = delay;
        SourceOptions sourceOptions;
        // Copied inside the callback, since the option handlers fill limits and orient only once
        // parsing runs.
        sourceOptions.limits = limits;
        sourceOptions.orient = orient;
        // A thread count of 0 or less means one decoder for each available core.
        sourceOptions.decoders = encoderOptions.threads > 0 ? encoderOptions.threads : coresAvailable();
        std::vector<std::unique_ptr<Source>> sources;
        if (std::string problem = openSources(call.arguments, sourceOptions, sources); !problem.empty())
            return fail(problem);
        // The sequence takes over the sources; the vector must not be used after this.
        FrameSequence frames(std::move(sources), timing);
        return encodeFrames(frames, call.output, encoderOptions);
    });
}

} // namespace qktool
