/*
 * Plays several sources as one animation: read() runs them in order, numbers their frames with a
 * single running index, and has Timing settle each delay before the frame goes to the encoder's
 * callback. A delay list must match the frames exactly, so a surplus frame stops the read and
 * unused delays are reported after the last source. Delays are in hundredths of a second.
 */
#include "frame_sequence.h"

#include "feedback.h"

#include <algorithm>
#include <cmath>

namespace qktool {
namespace {

// The time frame starts at, in hundredths, for frames `seconds` apart.  In
// 64 bits: at 0.01 frames a second, frame 214749 starts past 2^31
// hundredths, and a stream may have more frames than that.
int64_t startOf(uint64_t frame, double seconds)
{
    // The cap at 2^52 keeps the value within what llround can return.
    return std::llround(std::min(double(frame) * seconds * 100.0, 0x1p52));
}

} // namespace

int32_t Timing::of(uint64_t index, const SourceFrame &frame) const
{
    if (!list.empty())
        return index < list.size() ? list[index] : 0;
    // Subtracting rounded starts keeps the error from building up: at 30 fps the starts 0, 3, 7,
    // 10 give delays of 3, 4 and 3.
    if (fps > 0)
        return int32_t(startOf(index + 1, 1.0 / fps) - startOf(index, 1.0 / fps));
    if (delay)
        return *delay;
    if (frame.delay)
        return *frame.delay;
    const uint64_t numerator = frame.rateNumerator, denominator = frame.rateDenominator;
    if (numerator > 0 && denominator > 0) {
        // Rounded where each frame starts, so that the delays add up to the
        // stream's duration.
        auto start = [&](uint64_t k) { return int64_t((200 * k * denominator + numerator) / (2 * numerator)); };
        // Counts by the frame's place in its own source, not by index. 65535 is the most a GIF's
        // 16-bit delay field holds.
        return int32_t(std::min<int64_t>(start(frame.own + 1) - start(frame.own), 65535));
    }
    return 10;
}

bool FrameSequence::rereadable() const
{
    return std::all_of(sources_.begin(), sources_.end(), [](const auto &source) { return source->rereadable(); });
}

uint64_t FrameSequence::count() const
{
    uint64_t total = 0;
    for (const auto &source : sources_) {
        const std::optional<uint64_t> frames = source->count();
        if (!frames)
            return 0; // known only at the end
        total += *frames;
    }
    return total;
}

std::string FrameSequence::read(const std::function<bool(const RgbaFrame &)> &take)
{
    uint64_t index = 0;
    bool go = true;
    std::string problem;
    const auto tooFewDelays = [&] {
        const std::string given = "--delays gives " + counted(int64_t(timing_.list.size()), "delay");
        const uint64_t frames = count();
        return frames > timing_.list.size() ? given + " for " + counted(int64_t(frames), "frame")
                                            : given + ", but the stream has more frames";
    };
    for (const auto &source : sources_) {
        std::string error = source->read([&](const SourceFrame &frame) {
            // Checked before take, so a frame without a delay never reaches the encoder.
            if (!timing_.list.empty() && index >= timing_.list.size()) {
                problem = tooFewDelays();
                return false;
            }
            go = take({frame.name, frame.width, frame.height, frame.rgba, timing_.of(index, frame)});
            ++index;
            return go;
        });
        // Comes before error, since the source only saw its callback return false.
        if (!problem.empty())
            return problem;
        if (!error.empty())
            return error;
        // The caller stopped early, so the list's length is not compared with a partial count.
        if (!go)
            return {};
    }
    if (!timing_.list.empty() && index != timing_.list.size())
        return "--delays gives " + counted(int64_t(timing_.list.size()), "delay") + " for " +
               counted(int64_t(index), "frame");
    return {};
}

} // namespace qktool
