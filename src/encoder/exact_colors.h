// A palette for a picture of few distinct colours, made from the colours
// themselves rather than from the quantizer's cells.
#ifndef QKGIF_ENCODER_EXACT_COLORS_H
#define QKGIF_ENCODER_EXACT_COLORS_H

#include "encoder/pixels.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// A drawing, a chart or a screenshot has few colours, often shades one
// level apart that share a quantizer cell.  Variance splitting as Wu's, but
// over the exact colours: each box is sorted along its axis of most
// variance and cut where the two halves' error is least.
class ExactColors {
public:
    static constexpr size_t limit = 4096;
    static constexpr size_t slots = 4 * limit;

    // Counts the opaque colours of a canvas; false when there are more than
    // limit.  Allocates its tables at the first use (std::bad_alloc).
    bool collect(std::span<const Pixel> canvas);

    // A palette of at most maxColors from the colours collected, sorted;
    // returns the mean squared error per pixel.
    double makePalette(int32_t maxColors, std::vector<Pixel> &palette);

private:
    struct Entry {
        std::array<float, 3> x;
        double count;
    };
    struct Box {
        size_t begin = 0, end = 0;
        double weight = 0;
        std::array<double, 3> sum{};
        double squares = 0, error = 0;
    };
    Box measure(size_t begin, size_t end) const;
    void split(Box &a, Box &b);

    std::vector<Pixel> keys_;
    std::vector<uint32_t> counts_;
    std::vector<Entry> entries_;
};

} // namespace qk::encoder

#endif
