// make's frames: the frames of its sources one after the other, each with
// the delay make gives it, as the encoder reads them (truecolor.h).
#ifndef QKGIF_TOOLS_SOURCES_FRAME_SEQUENCE_H
#define QKGIF_TOOLS_SOURCES_FRAME_SEQUENCE_H

#include "source.h"
#include "truecolor.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qktool {

// How long each frame shows: list (--delays), else fps (--fps), else delay
// (--delay), else the frame's own (a GIF frame's delay, a stream's frame
// rate), else 10.
struct Timing {
    std::vector<int32_t> list;
    double fps = 0;
    std::optional<int32_t> delay;

    // The delay of frame index (from 0, over the whole animation).
    [[nodiscard]] int32_t of(uint64_t index, const SourceFrame &frame) const;
};

class FrameSequence : public FrameSource {
public:
    FrameSequence(std::vector<std::unique_ptr<Source>> sources, const Timing &timing)
        : sources_(std::move(sources)), timing_(timing)
    {
    }

    bool rereadable() const override;
    uint64_t count() const override;
    std::string read(const std::function<bool(const RgbaFrame &)> &take) override;

private:
    std::vector<std::unique_ptr<Source>> sources_;
    const Timing &timing_;
};

} // namespace qktool

#endif
