// Where make's frames come from: each FRAME argument is a source of one
// kind, told by its first bytes (never by its name), behind one interface:
//
//   picture_source.cpp  a PNG or JPEG, one frame; picture files in a row
//                       are one source, several of them decoded at once
//   gif_source.cpp      a GIF file, its frames as a viewer composites them
//   y4m_source.cpp      a yuv4mpeg2 stream, frame by frame
//
// openSources() sniffs each argument and opens it.  A regular file is read
// again each time its frames are asked for; standard input or a pipe is
// read once, where it stands: a picture on it is held, a GIF copied to a
// temporary file, a stream read as it comes (and cannot be read twice).
#ifndef QKGIF_TOOLS_SOURCES_SOURCE_H
#define QKGIF_TOOLS_SOURCES_SOURCE_H

#include "cost_limits.h"
#include "pictures.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qktool {

// One frame as its source gives it, with the timing the source carries.
struct SourceFrame {
    std::string_view name; // the argument it comes from, for messages
    uint32_t width = 0;
    uint32_t height = 0;
    std::span<const uint8_t> rgba;  // width * height * 4 bytes, row by row
    uint64_t own = 0;               // its number in its source, from 0
    std::optional<int32_t> delay;   // its own delay (a GIF frame's)
    uint32_t rateNumerator = 0;     // its source's frame rate (a stream's),
    uint32_t rateDenominator = 0;   // numerator / denominator a second
};

// Takes one frame; false stops the read.
using TakeFrame = std::function<bool(const SourceFrame &)>;

class Source {
public:
    virtual ~Source() = default;
    // Whether read() may be called again.
    [[nodiscard]] virtual bool rereadable() const = 0;
    // The frames, when known before they are read.
    [[nodiscard]] virtual std::optional<uint64_t> count() const = 0;
    // Hands each frame to take, in order, until take returns false.
    // Returns an error message ("NAME: REASON"), or an empty string.
    [[nodiscard]] virtual std::string read(const TakeFrame &take) = 0;
};

struct SourceOptions {
    Limits limits;
    // Picture files decoded at once (1 to 8, which keep the encoder fed),
    // each on a thread of its own.
    int32_t decoders = 1;
    // Whether a picture is turned upright as its EXIF orientation says.
    Orient orient = Orient::upright;
};

// --no-orient, which keeps pictures as stored, for encode and make.
void addOrientOption(Options &options, Orient &orient);

// Opens the FRAME arguments in order ("-" for standard input, which must
// then be the only one) and checks what can be checked before the first
// frame: a GIF's canvas and images against the pixel limit, and frames x
// canvas over all GIFs.  Returns an error message, or an empty string.
[[nodiscard]] std::string openSources(std::span<const std::string> names, const SourceOptions &options,
                                      std::vector<std::unique_ptr<Source>> &sources);

} // namespace qktool

#endif
