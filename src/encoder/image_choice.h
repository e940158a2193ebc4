// The indices of an image, and the palette it is coded with: of the ways
// to code the rectangle that changed, the one that makes the fewest bytes.
#ifndef QKGIF_ENCODER_IMAGE_CHOICE_H
#define QKGIF_ENCODER_IMAGE_CHOICE_H

#include "encoder/color_map.h"
#include "encoder/lossy_lzw.h"
#include "encoder/pixels.h"
#include "encoder/workers.h"
#include "gif_tables.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace qk::encoder {

// The bytes the library's LZW coder makes of an image's indices, sub-block
// length bytes included, without writing them (through qkLZWCompress).
// The largest value when the coder fails.
[[nodiscard]] uint64_t codedSize(std::span<const uint8_t> indices, int32_t codeSize);

// What becomes of the pixels the viewer shows already: the transparent
// index, their own colour, or either, pixel by pixel, whichever continues
// the LZW string at hand.  Transparent pixels always take the transparent
// index.
enum class Unchanged { transparent, painted, either };

// What the chooser is asked to code.
struct ImageRequest {
    std::span<const Pixel> held;  // the frame to show
    std::span<const Pixel> below; // what the viewer shows before it
    int32_t width = 0;            // of both canvases
    Rect rect;                    // the image's rectangle
    bool optimize = true;         // false paints every pixel (no unchanged ones)
    const ColorMap *global = nullptr;
    int32_t globalCount = 0; // entries declared for the global table
    // Lossy LZW: a pixel may take any index whose colour lies within this
    // colorError of its colour in reference (the frame before quantizing,
    // or held itself: reference.shown is held's data), where that lets the LZW string at hand go on.  0
    // keeps every pixel exact.
    uint32_t lossBound = 0;
    ReferenceColors reference;
    // A pixel whose reference colour lies within this colorError of what
    // the viewer shows counts as unchanged.  0: only the same colour.
    uint32_t unchangedError = 0;
    // When set, only the pixels it marks (on the canvas) may count as
    // unchanged within unchangedError; the others only when they show the
    // same colour.
    const PixelMask *kept = nullptr;
};

struct ImageChoice {
    bool global = false;
    Unchanged unchanged = Unchanged::painted;
    // The coded size with the local table's bytes, when more than one way
    // was measured; 0 when only one way was feasible.
    uint64_t cost = std::numeric_limits<uint64_t>::max();
    int32_t localCount = 0;   // entries declared for the local table (local choices)
    int32_t codeSize = 0;     // the LZW code size the writer gives the image
    bool transparent = false; // some index is the transparent one
    int32_t transparentIndex = 0;
};

// Candidates: the global or a local palette (of just the colours needed),
// and unchanged pixels transparent, painted, or either.  Each feasible one
// is coded to measure it (or, for the pixel-by-pixel and the lossy choices,
// its dictionary counted), unless a bound shows it cannot win, and the
// smallest is kept.  A local table always serves, so every rectangle of at
// most 256 painted colours finds a way.
class ImageChooser {
public:
    // Allocates the index buffers for canvases of that many pixels
    // (std::bad_alloc).  With workers, a large rectangle's census and
    // indices are made in bands of pixels on them; the choice is the same
    // as on one thread.
    void allocate(size_t pixels, Workers *workers = nullptr);
    void release();

    // Chooses how to code the request; false only when the rectangle paints
    // more than 256 colours.  Where the unchanged pixels' colours cannot
    // stand beside the painted ones in a table, they are painted as their
    // frame's colours instead.  indices() and localColors() then hold the
    // choice's indices (rect's width times height, row by row) and, for a
    // local choice, its colours.
    [[nodiscard]] bool choose(const ImageRequest &request, ImageChoice &out);
    [[nodiscard]] std::span<const uint8_t> indices() const { return {best_.data(), count_}; }
    [[nodiscard]] const ColorMap &localColors() const { return localColors_; }

private:
    // The colours of the held frame inside the rectangle.
    struct Census {
        bool transparent = false;     // some pixel stays transparent (it needs the transparent index)
        int64_t unchanged = 0;        // pixels the viewer shows already
        bool changedOverflow = false; // more than 256 colours are painted
        bool unchangedOverflow = false;
    };
    // A band of the rectangle's pixels, counted on its own: bands begin on
    // a multiple of 64 pixels, so that no two write the same word of a bit
    // set, and their colours join in band order, the order of one pass.
    struct Band {
        Census census;
        ColorMap changed, unchanged;
    };
    Census census(const ImageRequest &request);
    void countBand(const ImageRequest &request, size_t begin, size_t end, Band &band);
    int32_t bandsFor(size_t count);
    void fillBand(const ImageRequest &request, const ColorMap &map, int32_t slot, Unchanged unchanged, size_t begin,
                  size_t end, uint8_t *out);
    int32_t makeLocal(Unchanged unchanged, const Census &census, int32_t &slot);
    int32_t unusedGlobalIndex(const ImageRequest &request, bool unchanged) const;
    int32_t localEntries(int32_t entries, int32_t globalCodeSize) const;
    int32_t localCodeSize(int32_t entries, int32_t globalCodeSize) const;
    uint64_t indicesFor(const ImageRequest &request, const ColorMap &map, int32_t slot, Unchanged unchanged,
                        bool transparentSlot, int32_t codeSize, std::vector<uint8_t> &out);

    std::vector<uint8_t> best_, trial_;
    std::vector<uint64_t> wildcards_; // a bit per index of the image
    std::vector<uint64_t> shown_;     // a bit per index: an opaque pixel the viewer shows already (census())
    size_t count_ = 0;
    Workers *workers_ = nullptr;
    std::vector<Band> bands_;
    size_t bandPixels_ = 0; // of each band but the last, when bands_ serve
    LzwModel model_;
    ColorMap changed_, unchanged_, localColors_;
};

} // namespace qk::encoder

#endif
