/*
 * Turns the result codes of reading, animating and encoding GIFs into text for the user. The input
 * functions put the input's name first and take details from the GifInput, while statusText()
 * returns a bare reason without a file name.
 */
#include "status_messages.h"

#include "cost_limits.h"

#include <cerrno>
#include <cstring>

namespace qktool {

std::string readProblem(qkgif::ReadResult result, const GifInput &input)
{
    // An empty string means only that there is nothing to report here: failed or cut images give
    // one too. Without a default label, compilers can warn when an enumerator is not handled; the
    // return after the switch serves values outside the enumeration.
    switch (result) {
    case qkgif::ReadResult::noFile: return input.name() + ": " + input.openProblem();
    case qkgif::ReadResult::noScreen: return input.name() + ": " + input.cutOff() + ", in the global colour table";
    case qkgif::ReadResult::complete:
    case qkgif::ReadResult::imageFailed:
    case qkgif::ReadResult::imageCut:
    case qkgif::ReadResult::stopped: return {};
    }
    return input.name() + ": cannot be read";
}

std::string corruptData(const GifInput &input, std::string_view what, int64_t number)
{
    // With what "frame" and number 3 this reads "NAME: frame 3: corrupt LZW data".
    return input.name() + ": " + std::string(what) + " " + std::to_string(number) + ": corrupt LZW data";
}

std::string endsEarly(const GifInput &input, int64_t frame)
{
    // The note is appended as it stands, so it has to bring its own separator.
    return input.name() + ": frame " + std::to_string(frame) + ": the data ends early" + input.cutNote();
}

std::string animationProblem(qkgif::AnimationStatus status, const qkgif::Animation &animation, const GifInput &input)
{
    switch (status) {
    case qkgif::AnimationStatus::ok:
    case qkgif::AnimationStatus::stopped: return {};
    case qkgif::AnimationStatus::openFailed: return input.name() + ": " + input.openProblem();
    case qkgif::AnimationStatus::canvasTooLarge:
        return input.name() + ": the canvas of " +
               overLimit(animation.width(), animation.height(), animation.canvasLimit());
    case qkgif::AnimationStatus::outOfMemory: return input.name() + ": out of memory";
    case qkgif::AnimationStatus::imageFailed: return corruptData(input, "frame", animation.frameCount());
    }
    return input.name() + ": cannot be read";
}

std::string statusText(qkgif::EncodeStatus status, const qkgif::Encoder &encoder)
{
    // Adds the colon only when there is a reason, so no message ends in a dangling ": ".
    const auto reason = [](const std::string &text) { return text.empty() ? text : ": " + text; };
    switch (status) {
    case qkgif::EncodeStatus::ok: return "ok";
    // errno is read at this moment, so call this before anything else that may change it.
    case qkgif::EncodeStatus::openFailed: return "cannot create the file" + reason(errno ? std::strerror(errno) : "");
    case qkgif::EncodeStatus::badArgument: return "a size or delay outside what a GIF can hold";
    case qkgif::EncodeStatus::badFrame: return "a frame of the wrong size";
    case qkgif::EncodeStatus::outOfMemory: return "out of memory";
    case qkgif::EncodeStatus::writeFailed:
        return "writing the file failed" + reason(encoder.error() ? encoder.error().message() : "");
    }
    return "failed";
}

} // namespace qktool
