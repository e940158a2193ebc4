// What the commands that make GIFs from true-colour pictures share: PNGs of
// any colour type read as 8-bit RGBA, the colour options, and the messages
// for the encoder's results.
#ifndef QKGIF_TOOLS_TRUECOLOR_H
#define QKGIF_TOOLS_TRUECOLOR_H

#include "arguments.h"

#include "qkgif/encoder.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qktool {

struct RgbaPng {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba; // width * height * 4 bytes, row by row
};

// Reads the PNG at path, of any colour type and bit depth, as 8-bit RGBA
// through libpng's transforms: palettes and grey expanded, 16-bit samples
// cut to 8 bits, the transparency chunk turned into alpha, missing alpha
// opaque.  Returns an error message, or an empty string.
std::string readRgbaPng(const std::string &path, RgbaPng &png);

// Adds --colors N (2 to 256), --dither fs|none and --quality N, into options.
void addColourOptions(Options &options, qkgif::EncoderOptions &encoder);

// Adds --quality N (1 to 100) into quality, with its help text.
void addQualityOption(Options &options, int32_t &quality, const std::string &help);

// --threads N (0 to 256) into options.threads.
void addThreadsOption(Options &options, qkgif::EncoderOptions &encoder);

// Encodes the PNG frames (all of the first one's size) as a GIF at out,
// through a temporary file; each frame shows for delay hundredths of a
// second.  Returns the exit status, after printing what failed.
int writeFrames(std::span<const std::string> frames, const std::string &out, const qkgif::EncoderOptions &options,
                int32_t delay);

// The reason for a failed encoder call.
std::string statusText(qkgif::EncodeStatus status);

} // namespace qktool

#endif
