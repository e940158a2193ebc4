/*
 * Adds the colour and thread options to a command's option list, and drives frames from a source
 * through the encoder into an output file. The encoding goes over the source twice when it can be
 * reread, once to learn colours and once to write, and otherwise once. Both passes share one
 * encoder and one opening step, so whichever frame arrives first fixes the size for the whole run.
 * The encoder has to be closed before the output is committed, and a failure at any step returns
 * without reaching the commit.
 */
#include "truecolor.h"

#include "feedback.h"
#include "output_file.h"
#include "status_messages.h"

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

namespace qktool {

void addColourOptions(Options &options, qkgif::EncoderOptions &encoder)
{
    options.number("colors", "N", 2, 256, encoder.colors, "colours of a palette, 2 to 256 (default 256)");
    // The "fs" value is read from a default-constructed EncoderOptions, so the word keeps meaning
    // the library's own default strength if that changes.
    options.choice<float>("dither", "fs|none", {{"fs", qkgif::EncoderOptions{}.dither}, {"none", 0.0f}},
                          encoder.dither,
                          "fs: Floyd-Steinberg dithering, serpentine, at half strength (the\n"
                          "default); none: each pixel takes its nearest palette colour");
    addQualityOption(options, encoder.quality,
                     "quality against size, 1 (smallest files) to 100 (default " +
                         std::to_string(qkgif::EncoderOptions{}.quality) +
                         ");\n"
                         "below 100 colour error is traded for bytes; frames of at most\n"
                         "N colours stay exact down to 90");
}

void addQualityOption(Options &options, int32_t &quality, const std::string &help)
{
    options.number("quality", "N", 1, 100, quality, help);
}

void addThreadsOption(Options &options, qkgif::EncoderOptions &encoder)
{
    options.number("threads", "N", 0, 256, encoder.threads,
                   "threads that share the work, 0 one per core the tool may run\n"
                   "on (the default; taskset sets them); the file is the same\n"
                   "whatever the number");
}

int32_t coresAvailable()
{
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failed call or an empty mask falls through to the count below.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    // hardware_concurrency() may return 0 when the number is unknown, so the result is raised to
    // at least 1.
    return int32_t(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// "NAME: WxH, but the first frame is WxH", or an empty string.
std::string sizeProblem(const RgbaFrame &frame, uint32_t width, uint32_t height)
{
    if (frame.width == width && frame.height == height)
        return {};
    // A 20x10 frame named b.png after a 10x10 one gives "b.png: 20x10, but the first frame is
    // 10x10".
    return std::string(frame.name) + ": " + std::to_string(frame.width) + "x" + std::to_string(frame.height) +
           ", but the first frame is " + std::to_string(width) + "x" + std::to_string(height);
}

} // namespace

int encodeFrames(FrameSource &frames, const std::string &out, const qkgif::EncoderOptions &options)
{
    const std::string name = outputName(out);
    OutputFile file(out);
    if (!file.ok())
        return fail(name + ": cannot create a temporary file: " + file.error());
    // Declared after file, so on an early return the encoder is destroyed first, while the output
    // object still exists.
    qkgif::Encoder encoder;
    qkgif::EncodeStatus status = qkgif::EncodeStatus::ok;
    bool opened = false;
    uint32_t width = 0, height = 0;
    std::string problem;
    // Opens the encoder at the first frame, whose size every frame must have.
    auto first = [&](const RgbaFrame &frame) {
        // Both passes call this for each frame. After a learning pass the encoder is already open,
        // so the second pass only compares sizes, its first frame included.
        if (opened)
            return (problem = sizeProblem(frame, width, height)).empty();
        opened = true;
        width = frame.width;
        height = frame.height;
        errno = 0;
        status = encoder.open(file.path().c_str(), int32_t(width), int32_t(height), options);
        if (status != qkgif::EncodeStatus::ok)
            problem = name + ": " + statusText(status, encoder);
        return problem.empty();
    };

    // The first pass shows every frame to the encoder for the global
    // palette; the second encodes them.  Frames are read twice rather than
    // all held in memory; a stream is read once, without the first pass.
    const bool learn = frames.rereadable() && frames.count() != 1;
    // A count of 0 means unknown, so such a source is still learned from if it can be reread; a
    // known single frame goes straight to encoding.
    if (learn) {
        std::optional<Progress> progress;
        progress.emplace("frames read", frames.count());
        uint64_t done = 0;
        std::string error = frames.read([&](const RgbaFrame &frame) {
            if (!first(frame))
                return false;
            encoder.learn(frame.rgba);
            progress->update(++done);
            return true;
        });
        // The callback's own message is tested before the source's, since it tells why the
        // callback stopped the read.
        if (!problem.empty())
            return fail(problem);
        if (!error.empty())
            return fail(error);
    }
    Progress progress("frames encoded", frames.count());
    uint64_t done = 0;
    std::string error = frames.read([&](const RgbaFrame &frame) {
        if (!first(frame))
            return false;
        status = encoder.add(frame.rgba, frame.delay);
        if (status != qkgif::EncodeStatus::ok) {
            problem = name + ": " + statusText(status, encoder);
            return false;
        }
        progress.update(++done);
        detail("frame " + std::to_string(done) + ": " + std::string(frame.name) + ", delay " +
               std::to_string(frame.delay));
        return true;
    });
    if (!problem.empty())
        return fail(problem);
    if (!error.empty())
        return fail(error);
    // With no frames the encoder was never opened, so this returns before close() and commit().
    if (!opened)
        return fail(name + ": no frames to write");
    // Closing can itself fail, so its status is checked before the file is committed.
    status = encoder.close();
    if (status != qkgif::EncodeStatus::ok)
        return fail(name + ": " + statusText(status, encoder));
    if (!file.commit())
        return fail(name + ": " + file.error());
    return 0;
}

} // namespace qktool
