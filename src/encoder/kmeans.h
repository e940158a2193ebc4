// Palette refinement over a frame's own pixels.
#ifndef QKGIF_ENCODER_KMEANS_H
#define QKGIF_ENCODER_KMEANS_H

#include "encoder/nearest_color.h"
#include "encoder/pixels.h"
#include "encoder/workers.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// The histogram's cells are 8 levels wide, so a picture of many colours in
// few cells (a drawing's shades of one colour) leaves palette entries
// unused.  Each goes to the pixel farthest from its colour in one of the
// clusters of most error, which k-means then moves into place.
// The pixels looked at are every step-th.
void fillPalette(std::span<const Pixel> canvas, std::vector<Pixel> &palette, int32_t capacity, PaletteLookup &lookup,
                 size_t step = 1);

// What one chunk of pixels contributes to a k-means step.
struct KmeansTally {
    std::array<std::array<double, 4>, 256> sums; // red, green, blue, count
    std::array<uint32_t, 256> hits;              // pixels of the colour counted
    std::array<Pixel, 256> candidate;            // the majority vote's candidate
    std::array<uint32_t, 256> votes;
};

// The scratch memory of refineOnPixels, kept from frame to frame: a lookup
// per thread and a tally per chunk of pixels.
struct KmeansScratch {
    CellNearestColor nearest;
    std::vector<PaletteLookup> lookups;
    std::vector<KmeansTally> tallies;
};

// The pixels k-means looks at: every stride-th of a canvas of that many
// pixels, at most about 64 Ki of them (every pixel of a small picture),
// and, unless most is 0, at most about most of them.
[[nodiscard]] size_t kmeansStride(size_t pixels, size_t most = 0);

// k-means steps over a sample of the canvas's opaque pixels: each pixel
// goes to its nearest colour, and each colour moves to the mean of its
// pixels, unless one exact colour makes up most of them (a flat area, as
// in a drawing), which it then keeps: the mean of a flat colour and its
// anti-aliased edges would miss every pixel of the area a little.  The
// candidate is found by a majority vote in one step and counted in the
// next.  The sample is cut into chunks of a fixed size, tallied on the
// workers and added up in chunk order, so the palette is the same whatever
// the number of threads.  It comes out sorted, each colour once.
// sample bounds the pixels looked at (see kmeansStride).
void refineOnPixels(std::span<const Pixel> canvas, std::vector<Pixel> &palette, int passes, Workers &workers,
                    KmeansScratch &scratch, size_t sample = 0);

// The mean weighted squared distance of the canvas's opaque pixels to
// their nearest palette colours, over every step-th pixel: a palette's
// error on the frame's own colours, which the histogram's cell means
// cannot show for colours that share cells.  A sample too small to repay
// the cells of a PaletteLookup is searched through nearest.
[[nodiscard]] double paletteError(std::span<const Pixel> canvas, std::span<const Pixel> palette, NearestColor &nearest,
                                  size_t step);

} // namespace qk::encoder

#endif
