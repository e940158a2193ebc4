// Wu's colour quantizer: a palette for the colours of a histogram.
#ifndef QKGIF_ENCODER_QUANTIZER_H
#define QKGIF_ENCODER_QUANTIZER_H

#include "encoder/pixels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// A histogram of 33 x 33 x 33 cells (five bits of each channel, and a row
// of zeros before each axis) holding, per cell, the count and the weighted
// sums of the three axes and of their squares.  makePalette() turns it into
// cumulative moments, splits the colour cube into boxes of least variance,
// and refines the boxes' means by k-means over the non-empty cells.
// Functions that allocate throw std::bad_alloc; the encoder catches it.
class Quantizer {
public:
    static constexpr int side = 33;
    static constexpr size_t cells = size_t(side) * side * side;
    static constexpr int refinements = 4;

    // Empties the histogram (allocating its tables at the first use, so
    // that an encoder that never quantizes never pays for them).
    void reset();
    // Adds the opaque pixels of a canvas to the histogram.
    void add(std::span<const Pixel> canvas);
    [[nodiscard]] int64_t pixels() const { return pixels_; }

    // Makes a palette of at most maxColors colours from the histogram, which
    // it uses up (reset() before the next one).  Returns the mean squared
    // error per pixel of the cells' means against the palette.
    double makePalette(int32_t maxColors, std::vector<Pixel> &palette);
    // The mean squared error per pixel of the histogram's cells against a
    // palette, without using up the histogram.
    double errorOf(std::span<const Pixel> palette);

private:
    struct Cell {
        float x, y, z;
        double count;
    };
    void allocate();
    void collectCells();
    void cumulate();
    double refine(std::array<std::array<float, 3>, 256> &centres, int32_t count, std::vector<Pixel> &palette);

    std::vector<double> wt_, mr_, mg_, mb_, m2_;
    std::vector<Cell> cellList_;
    bool cellsFresh_ = false;
    int64_t pixels_ = 0;
};

} // namespace qk::encoder

#endif
