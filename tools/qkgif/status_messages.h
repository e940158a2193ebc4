// The messages for the outcomes of the library's calls, in one place, so
// that every command says the same thing for the same condition:
//   a Reader's read      "NAME: " the input's reason it cannot be opened
//                        ("not a GIF file", "cut off after N bytes", the
//                        system's reason), "NAME: cut off after N bytes,
//                        in the global colour table"
//   an image             "NAME: image N: corrupt LZW data" ("frame N" for
//                        a composited frame), "NAME: frame N: the data ends
//                        early[: cut off after N bytes]"
//   an Animation's read  the above, "NAME: the canvas of WxH (P pixels) is
//                        over the limit of L pixels (see --max-pixels)",
//                        "NAME: out of memory"
//   an Encoder's call    "cannot create the file: REASON", "writing the
//                        file failed: REASON", "out of memory", ...
#ifndef QKGIF_TOOLS_STATUS_MESSAGES_H
#define QKGIF_TOOLS_STATUS_MESSAGES_H

#include "sources/gif_input.h"

#include "qkgif.hpp"
#include "qkgif/animation.hpp"
#include "qkgif/encoder.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qktool {

// The message for a read that could not open the file (noFile) or read its
// screen (noScreen); an empty string for any other outcome, which concerns
// an image.
[[nodiscard]] std::string readProblem(qkgif::ReadResult result, const GifInput &input);

// "NAME: <what> N: corrupt LZW data", what being "image" or "frame".
[[nodiscard]] std::string corruptData(const GifInput &input, std::string_view what, int64_t number);

// "NAME: frame N: the data ends early", with ": cut off after N bytes" when
// the file does not end with its trailer.
[[nodiscard]] std::string endsEarly(const GifInput &input, int64_t frame);

// The message for an Animation's read of input that did not end well
// (ok and stopped did), or an empty string.
[[nodiscard]] std::string animationProblem(qkgif::AnimationStatus status, const qkgif::Animation &animation,
                                           const GifInput &input);

// The reason for a failed call of encoder: for a failed write the system's
// reason as the encoder kept it (the write may have run on one of its
// threads), for a file that could not be created errno's, which the
// caller cleared before open().
[[nodiscard]] std::string statusText(qkgif::EncodeStatus status, const qkgif::Encoder &encoder);

} // namespace qktool

#endif
