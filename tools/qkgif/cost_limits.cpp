/*
 * Words the refusals for pixel limits and ties those limits to the command line. overLimit only
 * formats, so its caller does the comparison, while totalProblem compares as well and returns an
 * empty string when the work fits. The option functions bind fields of the caller's Limits, which
 * must be read only after parsing.
 */
#include "cost_limits.h"

namespace qktool {

std::string overLimit(int64_t width, int64_t height, uint64_t limit)
{
    return std::to_string(width) + "x" + std::to_string(height) + " (" + std::to_string(width * height) +
           " pixels) is over the limit of " + std::to_string(limit) + " pixels (see --max-pixels)";
}

std::string totalProblem(int64_t frames, int64_t width, int64_t height, const Limits &limits, std::string_view what)
{
    // With the default total of 2^30 pixels, 1073 frames of 1000x1000 pass (1073000000) and 1074
    // are refused (1074000000 > 1073741824).
    const uint64_t total = uint64_t(frames) * uint64_t(width) * uint64_t(height);
    if (total <= limits.maxTotal())
        return {};
    return std::to_string(frames) + " frames of a " + std::to_string(width) + "x" + std::to_string(height) +
           " canvas are " + std::to_string(total) + " pixels, over the limit of " + std::to_string(limits.maxTotal()) +
           " pixels for " + std::string(what) + " (" + std::to_string(totalFactor) + " times --max-pixels)";
}

void addPixelLimit(Options &options, Limits &limits)
{
    // A limit of at most 2^48 keeps maxTotal() at or below 2^52, far from overflowing 64 bits.
    options.number("max-pixels", "N", 0, maxLimit, limits.maxPixels,
                   "refuse an image or canvas of more than N pixels (width x height),\n"
                   "and frames x canvas of more than 16 N, before anything is\n"
                   "allocated or written; 67108864 (2^26) by default");
}

void addInputLimit(Options &options, Limits &limits)
{
    options.number("max-input", "BYTES", 0, maxLimit, limits.maxInput,
                   "read at most BYTES from standard input or a pipe, which is copied\n"
                   "to a temporary file first; 1073741824 (1 GiB) by default");
}

} // namespace qktool
