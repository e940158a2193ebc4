// Opaque colours to palette indices, for palettes of up to 256 colours.
#ifndef QKGIF_ENCODER_COLOR_MAP_H
#define QKGIF_ENCODER_COLOR_MAP_H

#include "encoder/pixels.h"

#include <array>
#include <cstddef>
#include <span>

namespace qk::encoder {

// Open addressing over a table four times the largest palette, so a probe
// rarely goes past its first slot.  Key 0 marks a free slot (opaque pixels
// are never 0).
class ColorMap {
public:
    static constexpr size_t slots = 1024;

    void clear()
    {
        keys_.fill(0);
        count_ = 0;
    }
    [[nodiscard]] int32_t size() const { return count_; }
    [[nodiscard]] Pixel color(int32_t index) const { return colors_[size_t(index)]; }
    // The index of p, or -1.
    [[nodiscard]] int32_t find(Pixel p) const
    {
        for (size_t at = hash(p);; at = (at + 1) & (slots - 1)) {
            if (keys_[at] == p)
                return values_[at];
            if (keys_[at] == 0)
                return -1;
        }
    }
    // Adds p if it is new and there is room for it (256 colours); returns its
    // index, or -1 when the map is full.
    int32_t insert(Pixel p)
    {
        for (size_t at = hash(p);; at = (at + 1) & (slots - 1)) {
            if (keys_[at] == p)
                return values_[at];
            if (keys_[at] == 0) {
                if (count_ == 256)
                    return -1;
                keys_[at] = p;
                values_[at] = uint8_t(count_);
                colors_[size_t(count_)] = p;
                return count_++;
            }
        }
    }
    void assign(std::span<const Pixel> colors)
    {
        clear();
        for (Pixel p : colors)
            (void)insert(p);
    }
    [[nodiscard]] std::span<const Pixel> colors() const { return {colors_.data(), size_t(count_)}; }

private:
    static size_t hash(Pixel p) { return size_t((p * 0x9E3779B1u) >> 22) & (slots - 1); }

    std::array<Pixel, slots> keys_{};
    std::array<uint8_t, slots> values_{};
    std::array<Pixel, 256> colors_{};
    int32_t count_ = 0;
};

} // namespace qk::encoder

#endif
