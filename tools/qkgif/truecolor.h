// What the commands that make GIFs from true-colour pictures share: PNGs of
// any colour type read as 8-bit RGBA, the colour options, and the messages
// for the encoder's results.
#ifndef QKGIF_TOOLS_TRUECOLOR_H
#define QKGIF_TOOLS_TRUECOLOR_H

#include "pictures.h"

#include "qkgif/encoder.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qktool {

// The picture readers' result (pictures.h), under the name the commands
// use for now.
using RgbaPng = Picture;

// readPicture(path, 65535 * 65535 pixels, png): a PNG or JPEG at path as
// 8-bit RGBA.  Returns an error message, or an empty string.
std::string readRgbaPng(const std::string &path, RgbaPng &png);

// Parses --colors N (2 to 256) and --dither fs|none at args[i] into
// options, moving i past the value.  Returns 1 when it took an option, 0
// when args[i] is none of them, -1 when its value is missing or wrong (error
// says why).
int takeColourOption(std::span<const std::string_view> args, size_t &i, qkgif::EncoderOptions &options,
                     std::string &error);

// Parses a whole number from min to max.
bool parseNumber(std::string_view text, long min, long max, long &value);

// Encodes the PNG frames (all of the first one's size) as a GIF at out,
// through a temporary file; each frame shows for delay hundredths of a
// second.  Returns the exit status, after printing what failed.
int writeFrames(std::span<const std::string> frames, const std::string &out, const qkgif::EncoderOptions &options,
                int32_t delay);

// The reason for a failed encoder call.
std::string statusText(qkgif::EncodeStatus status);

} // namespace qktool

#endif
