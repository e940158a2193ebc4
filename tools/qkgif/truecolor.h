// What the commands that make GIFs from true-colour frames share (encode,
// make): the colour options, the frames as a source the encoder reads once
// or twice, the encoding through a temporary file, and the messages for the
// encoder's results.
#ifndef QKGIF_TOOLS_TRUECOLOR_H
#define QKGIF_TOOLS_TRUECOLOR_H

#include "arguments.h"

#include "qkgif/encoder.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace qktool {

// Adds --colors N (2 to 256), --dither fs|none and --quality N, into options.
void addColourOptions(Options &options, qkgif::EncoderOptions &encoder);

// Adds --quality N (1 to 100) into quality, with its help text.
void addQualityOption(Options &options, int32_t &quality, const std::string &help);

// --threads N (0 to 256) into options.threads.
void addThreadsOption(Options &options, qkgif::EncoderOptions &encoder);

// The cores the tool may run on, which --threads 0 means: those of its
// affinity mask where the system tells (Linux, as taskset sets it), else
// all of the machine's.
int32_t coresAvailable();

// One frame on its way to the encoder: width x height RGBA pixels, row by
// row, shown for delay hundredths of a second.
struct RgbaFrame {
    std::string_view name; // where it comes from, for messages
    uint32_t width = 0;
    uint32_t height = 0;
    std::span<const uint8_t> rgba;
    int32_t delay = 0;
};

// The frames of an animation, in order.  read() hands each to take, which
// returns false to stop; it returns an error message ("NAME: REASON"), or
// an empty string.  A source that can be read twice lets the encoder learn
// a global palette from every frame before it writes the first.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    [[nodiscard]] virtual bool rereadable() const = 0;
    [[nodiscard]] virtual uint64_t count() const = 0; // 0 when not known before the read
    [[nodiscard]] virtual std::string read(const std::function<bool(const RgbaFrame &)> &take) = 0;
};

// Encodes the frames (all of the first one's size) as a GIF at out,
// through a temporary file.  Returns the exit status, after printing what
// failed.
int encodeFrames(FrameSource &frames, const std::string &out, const qkgif::EncoderOptions &options);

} // namespace qktool

#endif
