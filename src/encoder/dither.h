// Mapping a frame to its palette, with error diffusion.
#ifndef QKGIF_ENCODER_DITHER_H
#define QKGIF_ENCODER_DITHER_H

#include "encoder/color_map.h"
#include "encoder/nearest_color.h"
#include "encoder/pixels.h"
#include "encoder/workers.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

struct DitherFrame {
    std::span<Pixel> canvas; // the frame's colours in, the palette's colours out
    // The colours the frame's pixels are compared with to tell which stay
    // still: those of the frame before as they came in, or as that frame
    // was compared (see dither()).
    std::span<const Pixel> previousSource;
    // Receives the colours the next frame is to be compared with.  It may
    // be previousSource's own buffer: each pixel is read before it is
    // written.
    std::span<Pixel> stillSource;
    std::span<const Pixel> previousShown; // what the frame before shows (read only for a temporal frame)
    int32_t width = 0, height = 0;
    float strength = 0;    // the share of each pixel's error passed on, 0 to 1
    bool temporal = false; // a frame after the first: still pixels keep what was shown
    // The hold: how far (colorError) a pixel may move from the colour it is
    // compared with and still keep what was shown, provided that its
    // neighbourhood (the 5x5 pixels about it) moved by at most holdMean
    // levels on each channel, on average; in texture both shrink to
    // holdTextured of themselves (see holdStill()).  0: only the same
    // colour holds.
    uint32_t changeThreshold = 0;
    float holdMean = 0;
    float holdTextured = 1;
    // A frame whose pixels moved on average by more than this many levels on
    // some channel holds only its pixels of the same colour; 0: no bound.
    float holdDrift = 0;
    // The pixels that hold (needed when changeThreshold is above 0):
    // holdStill() sets their bits, which dither() then reads.
    PixelMask *held = nullptr;
};

// The scratch memory of dither(), kept from frame to frame: per thread a
// lookup and two rows of (width + 2) RGB errors, one pixel of margin on
// each side.
struct DitherScratch {
    CellNearestColor nearest;
    std::vector<PaletteLookup> lookups;
    std::vector<std::vector<float>> errors;
    std::vector<std::vector<int32_t>> columns; // per thread, the hold's column sums of a row
};

// Rows dithered as one band: error passes from row to row inside a band,
// not across the edge to the next one, so that bands can be dithered at
// once on several threads, and the result is the same whatever their
// number.
constexpr int32_t ditherBandRows = 32;

// Serpentine Floyd-Steinberg (left to right, then right to left): each
// pixel's error, scaled by strength, goes to its neighbours ahead and below.
// In a frame after the first, a pixel whose colour equals the one it is
// compared with, or that the hold lets through (within changeThreshold of
// it, in a neighbourhood that moved by at most holdMean), keeps the colour
// shown before when the palette has it: camera noise and dither do not
// repaint still areas, which stay out of the changed rectangle.  A pixel
// kept keeps the colour it was compared with too, so that a slow drift
// cannot carry it farther than the threshold from what it shows; the
// neighbourhood's test tells noise, which averages out over it, from
// motion and fades, which do not.
void dither(const DitherFrame &frame, const ColorMap &palette, Workers &workers, DitherScratch &scratch);

// Decides, for a frame with a hold (frame.held), which pixels hold, before
// its palette is made, so that the palette need not serve them.
void holdStill(const DitherFrame &frame, Workers &workers, DitherScratch &scratch);

} // namespace qk::encoder

#endif
