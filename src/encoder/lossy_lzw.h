// Indices chosen for the LZW coder: the table the GIF coder will build, run
// along an image's indices, and at each pixel the index that continues the
// string at hand, where another index may stand for the pixel.
//
// The coder is greedy: it extends its string while the table holds the
// string plus the next index, and otherwise writes the string's code and
// adds the extended string.  Given the same indices it always makes the
// same strings, so a model of its table here tells, pixel by pixel, which
// indices would let the string at hand go on.  Two kinds of pixel have a
// choice:
//
// - a wildcard (a pixel the viewer shows already) may take the transparent
//   index instead of its colour: both show it exactly;
// - with a loss bound, any pixel may take an index whose colour is within
//   that bound of the colour the pixel should show (the transparent index
//   stands for what the viewer shows below).  Of the strings at hand that
//   may go on, the one of least error does, where a string that no longer
//   one extends yet counts half a bound worse (it is likelier to end at the
//   next pixel).  A pixel that ends the string starts the next one: with
//   its own index when longer strings extend it, else with the index of
//   least error among those within the bound that they do.
//
// The bound applies to each pixel alone, against its reference colour (the
// frame's colour before quantizing), so no pixel ever ends up farther than
// the bound from what it should show, whatever the strings before it.  No
// channel may move farther than a difference on every channel alike would
// (the bound's levels): red and blue, which count less, would otherwise
// drift far where the palette offers colours on one side only, as near
// black, and give an area a cast.
#ifndef QKGIF_ENCODER_LOSSY_LZW_H
#define QKGIF_ENCODER_LOSSY_LZW_H

#include "encoder/pixels.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// An image's indices and what may stand for each pixel.
struct StringChoice {
    std::span<uint8_t> indices;         // row by row over rect, each below 2^codeSize: own index in, chosen out
    std::span<const uint64_t> wildcards; // bit i set where the transparent index shows pixel i exactly
    int32_t slot = -1;                  // the transparent index, or -1 when the image has none
    int32_t codeSize = 2;               // the image's LZW code size
    // Loss: 0 keeps every pixel's colour (only wildcards choose).  Else a
    // pixel may take any index whose colour is within this colorError of
    // its reference colour.
    uint32_t bound = 0;
    ReferenceColors reference;        // the colours the pixels should show
    std::span<const Pixel> below;     // canvas of what the viewer shows under the image
    int32_t width = 0;                // of both canvases
    Rect rect;                        // where the image lies on them
    std::span<const Pixel> colors;    // the table's colours, by index (but the transparent one)
};

// The GIF coder's table, as the encoder models it.
class LzwModel {
public:
    // Allocates the tables (std::bad_alloc).
    void allocate();
    void release();

    // Chooses each pixel's index as the header says and returns the bytes
    // the coder will make of the indices chosen, sub-block length bytes
    // included; 0 for no indices.
    uint64_t choose(const StringChoice &choice);

private:
    static constexpr size_t slots = 8192;
    static constexpr uint16_t none = 0xFFFF;

    void reset(uint32_t roots);
    void takeColors(const StringChoice &choice);
    [[nodiscard]] uint8_t startOfString(Pixel want, uint8_t own, uint32_t bound, int32_t channelBound) const;
    [[nodiscard]] uint32_t find(uint32_t prefix, uint8_t symbol) const;
    void add(uint32_t prefix, uint8_t symbol, uint32_t code);

    // The strings as the coder's hash holds them: prefix << 8 | symbol,
    // shifted past the 12 bits of the string's code, in a slot of a table
    // small enough to stay in the first cache; 0 is an empty slot (no code
    // is 0 once strings begin).
    std::vector<uint32_t> entries_;
    // The strings that extend each code, as a list through next_: the
    // codes a lossy pixel may continue with.
    std::vector<uint16_t> firstChild_, nextSibling_;
    std::vector<uint8_t> symbol_;
    // The image's colours by channel, for startOfString's search over all
    // of them; the transparent index's, and those past the colours, lie
    // out of every bound.
    std::array<float, 256> red_{}, green_{}, blue_{};
    // Per root index: 0 once a string extends it, else beyond every bound.
    std::array<float, 256> closed_{};
};

} // namespace qk::encoder

#endif
