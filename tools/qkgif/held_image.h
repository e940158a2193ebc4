// One image of a GIF file, held with the rows its data delivered, for the
// commands that stream a file: they hold one image at a time, never a whole
// file's pixels, and an image costs only the rows that arrived.
#ifndef QKGIF_TOOLS_HELD_IMAGE_H
#define QKGIF_TOOLS_HELD_IMAGE_H

#include "qkgif.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace qktool {

// The position of row `row` among the rows of an image of `height` rows as
// its data stores them: top to bottom, or in the four interlace passes.
[[nodiscard]] int64_t storedPosition(int32_t row, int32_t height, bool interlaced);

// The reader delivers rows in stored order, so they are kept in that order,
// packed: the buffer grows with the rows that arrive and never holds more
// than the image, and rows that never arrived cost nothing.
class HeldImage {
public:
    // Starts a new image; nothing is allocated until its first row.  The
    // caller has checked that width x height is within the pixel limit.
    void start(const qkgif::Image &image);
    // Adds the next row in stored order (a short last row is padded with 0).
    void add(const qkgif::Row &row);

    [[nodiscard]] const qkgif::Image &info() const { return info_; } // palette points into palette()
    [[nodiscard]] std::span<const qkgif::Color> palette() const { return palette_; }
    [[nodiscard]] int32_t rowsHeld() const { return rowsHeld_; }         // rows with data, in stored order
    [[nodiscard]] int32_t rowsComplete() const { return rowsComplete_; } // of those, the full ones
    [[nodiscard]] bool complete() const { return info_.width <= 0 || rowsComplete_ >= info_.height; }
    [[nodiscard]] uint8_t maxIndex() const { return maxIndex_; }
    // Row `row` (from the top), width bytes, or null when it never arrived.
    [[nodiscard]] const uint8_t *row(int32_t row) const;
    // The k-th row in stored order; k < rowsHeld().
    [[nodiscard]] const uint8_t *storedRow(int32_t k) const;
    // One more than the bottom-most row that arrived; 0 without rows.
    [[nodiscard]] int32_t heightHeld() const;
    // Pads the palette with black entries to count entries.
    void growPalette(size_t count);

private:
    qkgif::Image info_{};
    std::vector<qkgif::Color> palette_;
    std::vector<uint8_t> pixels_;
    int32_t rowsHeld_ = 0;
    int32_t rowsComplete_ = 0;
    uint8_t maxIndex_ = 0;
};

} // namespace qktool

#endif
