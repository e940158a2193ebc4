#include "held_image.h"

#include <algorithm>
#include <cstddef>
#include <new>

namespace qktool {

int64_t storedPosition(int32_t row, int32_t height, bool interlaced)
{
    if (!interlaced)
        return row;
    // The passes hold rows 0, 8, 16...; 4, 12...; 2, 6, 10...; 1, 3, 5...
    const int64_t first = (int64_t(height) + 7) / 8, second = (int64_t(height) + 3) / 8,
                  third = (int64_t(height) + 1) / 4;
    if (row % 8 == 0)
        return row / 8;
    if (row % 8 == 4)
        return first + row / 8;
    if (row % 4 == 2)
        return first + second + row / 4;
    return first + second + third + row / 2;
}

void HeldImage::start(const qkgif::Image &image)
{
    info_ = image;
    palette_.assign(image.palette.begin(), image.palette.begin() + std::min<size_t>(image.palette.size(), 256));
    info_.palette = palette_;
    info_.width = std::max(image.width, 0);
    info_.height = std::max(image.height, 0);
    pixels_.clear();
    pixels_.shrink_to_fit();
    rowsHeld_ = rowsComplete_ = 0;
    maxIndex_ = 0;
}

void HeldImage::add(const qkgif::Row &row)
{
    const size_t width = size_t(info_.width);
    // A row out of stored order, or one after a short row, cannot come from
    // the reader; it is dropped rather than misplaced.
    if (rowsHeld_ >= info_.height || rowsComplete_ < rowsHeld_ || row.pixels.empty() || row.pixels.size() > width ||
        storedPosition(row.index, info_.height, info_.interlaced) != rowsHeld_)
        return;
    // The buffer doubles up to the image's size, so that it stays within
    // twice the rows that arrived.  Sizes are formed in 64 bits: with the
    // limit raised, an image can be larger than a 32-bit process can hold.
    const uint64_t wanted = (uint64_t(rowsHeld_) + 1) * width;
    if (wanted > uint64_t(PTRDIFF_MAX))
        throw std::bad_alloc();
    const size_t needed = size_t(wanted);
    if (needed > pixels_.capacity()) {
        const uint64_t whole = uint64_t(width) * uint64_t(info_.height);
        pixels_.reserve(size_t(std::min<uint64_t>(std::max<uint64_t>(needed, 2 * uint64_t(pixels_.capacity())),
                                                  std::min<uint64_t>(whole, PTRDIFF_MAX))));
    }
    pixels_.insert(pixels_.end(), row.pixels.begin(), row.pixels.end());
    pixels_.resize(needed, 0);
    maxIndex_ = std::max(maxIndex_, *std::max_element(row.pixels.begin(), row.pixels.end()));
    ++rowsHeld_;
    if (row.pixels.size() == width)
        ++rowsComplete_;
}

const uint8_t *HeldImage::storedRow(int32_t k) const { return pixels_.data() + size_t(k) * size_t(info_.width); }

const uint8_t *HeldImage::row(int32_t row) const
{
    if (row < 0 || row >= info_.height)
        return nullptr;
    const int64_t k = storedPosition(row, info_.height, info_.interlaced);
    return k < rowsHeld_ ? storedRow(int32_t(k)) : nullptr;
}

int32_t HeldImage::heightHeld() const
{
    if (!info_.interlaced || rowsHeld_ == 0)
        return rowsHeld_;
    for (int32_t r = info_.height - 1; r >= 0; --r)
        if (storedPosition(r, info_.height, true) < rowsHeld_)
            return r + 1;
    return 0;
}

void HeldImage::growPalette(size_t count)
{
    if (palette_.size() >= count)
        return;
    palette_.resize(count, qkgif::Color{});
    info_.palette = palette_;
}

} // namespace qktool
