#include "kinds.h"

#include "status_messages.h"

#include "qkgif/animation.hpp"

#include <algorithm>

namespace qktool {
namespace {

// A GIF's frames as a viewer composites them, each with its own delay.
class GifFrames : public Source {
public:
    GifFrames(std::unique_ptr<GifInput> input, uint64_t maxPixels, uint64_t frames)
        : input_(std::move(input)), maxPixels_(maxPixels), frames_(frames)
    {
    }

    bool rereadable() const override { return true; }
    std::optional<uint64_t> count() const override { return frames_; }
    std::string read(const TakeFrame &take) override;

private:
    std::unique_ptr<GifInput> input_;
    uint64_t maxPixels_;
    uint64_t frames_;
};

std::string GifFrames::read(const TakeFrame &take)
{
    qkgif::Animation animation;
    animation.setCanvasLimit(int64_t(std::min<uint64_t>(maxPixels_, INT64_MAX)));
    // An incomplete frame is the last one: its image failed to decode, or
    // the file ends inside it.  The status then tells which.
    int64_t incomplete = 0;
    const qkgif::AnimationStatus status = animation.read(input_->path().c_str(), [&](const qkgif::Frame &frame) {
        if (!frame.complete) {
            incomplete = frame.index + 1;
            return true;
        }
        return take({.name = input_->name(),
                     .width = uint32_t(animation.width()),
                     .height = uint32_t(animation.height()),
                     .rgba = frame.rgba,
                     .own = uint64_t(frame.index),
                     .delay = frame.delay});
    });
    if (std::string problem = animationProblem(status, animation, *input_); !problem.empty())
        return problem;
    return incomplete ? endsEarly(*input_, incomplete) : std::string();
}

} // namespace

std::string openGif(std::unique_ptr<GifInput> input, const SourceOptions &options, uint64_t &composited,
                    std::unique_ptr<Source> &source)
{
    const Limits &limits = options.limits;
    GifSurvey survey;
    if (std::string problem = surveyGif(*input, limits, survey); !problem.empty())
        return problem;
    // A screen without area gives the frames no size of their own; make
    // asks for one rather than take the first image's, as the compositor does.
    if (survey.screenWidth <= 0 || survey.screenHeight <= 0)
        return input->name() + ": the screen is " + std::to_string(survey.screenWidth) + "x" +
               std::to_string(survey.screenHeight) + "; a frame needs a width and a height of at least 1";
    composited += uint64_t(survey.frames) * uint64_t(std::max(survey.width, 0)) * uint64_t(std::max(survey.height, 0));
    if (composited > limits.maxTotal())
        return input->name() + ": the GIF frames come to " + std::to_string(composited) +
               " pixels, over the limit of " + std::to_string(limits.maxTotal()) + " pixels for make (" +
               std::to_string(totalFactor) + " times --max-pixels)";
    source = std::make_unique<GifFrames>(std::move(input), limits.maxPixels, uint64_t(survey.frames));
    return {};
}

} // namespace qktool
