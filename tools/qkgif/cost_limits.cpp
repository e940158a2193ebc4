/*
 * Checks sizes against the user's limits and reports a refusal as message text, an empty string
 * meaning accepted. The option functions at the end fill a Limits, which the survey then reads, so
 * parsing has to come first. The survey sends the screen and each image it is handed through one
 * pixel check and gathers the frame count and canvas size that the total check can use.
 */
#include "cost_limits.h"
#include "status_messages.h"

#include "qkgif.hpp"

#include <algorithm>

namespace qktool {

std::string overLimit(int64_t width, int64_t height, uint64_t limit)
{
    return std::to_string(width) + "x" + std::to_string(height) + " (" + std::to_string(width * height) +
           " pixels) is over the limit of " + std::to_string(limit) + " pixels (see --max-pixels)";
}

std::string pixelProblem(int64_t width, int64_t height, uint64_t limit)
{
    // Negative sides become 0 before the cast, which would otherwise turn them into huge unsigned
    // numbers. A size equal to the limit passes.
    const uint64_t pixels = uint64_t(std::max<int64_t>(width, 0)) * uint64_t(std::max<int64_t>(height, 0));
    return pixels > limit ? overLimit(width, height, limit) : std::string();
}

namespace {

struct SurveyBlocks {
    const Limits &limits;
    GifSurvey &survey;
    std::string problem;

    bool operator()(const qkgif::Screen &screen)
    {
        survey.screenWidth = screen.width;
        survey.screenHeight = screen.height;
        survey.width = std::max(screen.width, 0);
        survey.height = std::max(screen.height, 0);
        if (std::string over = pixelProblem(screen.width, screen.height, limits.maxPixels); !over.empty())
            problem = "the canvas of " + over;
        return problem.empty();
    }
    bool operator()(const qkgif::Image &image)
    {
        ++survey.frames;
        // Runs only while the canvas has no area, and keeps the larger of each side: a 0x50 screen
        // with a 30x40 first image gives 30x50.
        if (survey.width <= 0 || survey.height <= 0) {
            survey.width = std::max(survey.width, image.width);
            survey.height = std::max(survey.height, image.height);
        }
        if (std::string over = pixelProblem(image.width, image.height, limits.maxPixels); !over.empty())
            problem = "image " + std::to_string(survey.frames) + ": " + over;
        return problem.empty();
    }
};

} // namespace

std::string surveyGif(const GifInput &input, const Limits &limits, GifSurvey &survey)
{
    if (!input.error().empty())
        return input.name() + ": " + input.error();
    qkgif::Reader reader(input.path());
    SurveyBlocks blocks{limits, survey, {}};
    const qkgif::ReadResult result = reader.read(blocks);
    // The refusal is looked at before the read result, so that the message names the size.
    if (!blocks.problem.empty())
        return input.name() + ": " + blocks.problem;
    return readProblem(result, input);
}

std::string totalProblem(int64_t frames, int64_t width, int64_t height, const Limits &limits, std::string_view what)
{
    // Frames and sides must not be negative here, as nothing clamps them. By default a 1000x1000
    // canvas passes with 1073 frames and is refused with 1074.
    const uint64_t total = uint64_t(frames) * uint64_t(width) * uint64_t(height);
    if (total <= limits.maxTotal())
        return {};
    return std::to_string(frames) + " frames of a " + std::to_string(width) + "x" + std::to_string(height) +
           " canvas are " + std::to_string(total) + " pixels, over the limit of " + std::to_string(limits.maxTotal()) +
           " pixels for " + std::string(what) + " (" + std::to_string(totalFactor) + " times --max-pixels)";
}

void addPixelLimit(Options &options, Limits &limits)
{
    // The option keeps a reference to the field, so limits must outlive the parsing. The help
    // spells out 16 and the default by hand; change them together with the constants.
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
