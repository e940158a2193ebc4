// The limits every command that decodes pixels holds to, checked before
// anything is allocated: the pixels of one image or canvas (--max-pixels),
// frames x canvas for whatever composites, and the bytes of an input copied
// from a pipe (--max-input).
#ifndef QKGIF_TOOLS_COST_LIMITS_H
#define QKGIF_TOOLS_COST_LIMITS_H

#include "arguments.h"
#include "sources/gif_input.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qktool {

// No image or canvas of more pixels is held: 2^26, 256 MiB as RGBA.
inline constexpr uint64_t defaultMaxPixels = uint64_t(1) << 26;
// Whatever composites handles at most this many times the limit in all
// (frames x canvas): 2^30 pixels by default.
inline constexpr uint64_t totalFactor = 16;
// An input that is not a regular file is copied to a temporary file of at
// most this many bytes: 1 GiB by default.
inline constexpr uint64_t defaultMaxInput = uint64_t(1) << 30;

// The largest value either limit takes: 2^48.
inline constexpr long long maxLimit = 1LL << 48;

struct Limits {
    uint64_t maxPixels = defaultMaxPixels;
    uint64_t maxInput = defaultMaxInput;

    [[nodiscard]] uint64_t maxTotal() const { return maxPixels * totalFactor; }
};

// "WxH (P pixels) is over the limit of L pixels (see --max-pixels)".
std::string overLimit(int64_t width, int64_t height, uint64_t limit);

// overLimit() when width x height (a negative side counting as 0) is over
// limit, else an empty string.
std::string pixelProblem(int64_t width, int64_t height, uint64_t limit);

// "N frames of a WxH canvas are P pixels, over the limit of L pixels for
// <what> (16 times --max-pixels)", or an empty string when they are within.
std::string totalProblem(int64_t frames, int64_t width, int64_t height, const Limits &limits, std::string_view what);

// A first pass over a GIF's blocks: its images counted, and its canvas and
// each image refused when over the pixel limit, before a row is held.
struct GifSurvey {
    int64_t frames = 0;
    // The canvas a compositor makes: the screen, or the first image's size
    // for a screen of no area.
    int32_t width = 0, height = 0;
    int32_t screenWidth = 0, screenHeight = 0; // as the file declares them
};

// Surveys the GIF of input; returns an error message ("NAME: REASON"), or
// an empty string.
std::string surveyGif(const GifInput &input, const Limits &limits, GifSurvey &survey);

// --max-pixels N, and --max-input N for a command that may copy its input.
void addPixelLimit(Options &options, Limits &limits);
void addInputLimit(Options &options, Limits &limits);

} // namespace qktool

#endif
