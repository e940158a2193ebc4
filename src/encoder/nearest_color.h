// The nearest palette colour to a colour, in the weighted colour space.
#ifndef QKGIF_ENCODER_NEAREST_COLOR_H
#define QKGIF_ENCODER_NEAREST_COLOR_H

#include "encoder/pixels.h"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// Entries are sorted by their projection on the grey axis; since a
// projection on a unit vector is never longer than the distance itself, the
// search walks outwards from the query's projection and stops on each side
// once the projection alone is farther than the best match.  The index
// found is that of the nearest entry; of entries at the same distance, the
// one a search in palette order would meet first is not promised.
class NearestColor {
public:
    void build(std::span<const Pixel> palette);
    // The index of the nearest colour to (x, y, z), in weighted coordinates;
    // distance receives the squared distance.
    [[nodiscard]] int32_t find(float x, float y, float z, float &distance) const;
    [[nodiscard]] int32_t size() const { return count_; }

private:
    struct Entry {
        float key, x, y, z;
        int32_t index;
    };
    static float key(float x, float y, float z) { return (x + y + z) * 0.57735027f; }

    std::array<Entry, 256> entries_{};
    int32_t count_ = 0;
};

// The palette index for an RGB value, through a cache of exact colours in
// front of the nearest-colour search.  build() starts a new palette: the
// cache's entries of the one before stop matching.
class PaletteLookup {
public:
    static constexpr size_t cacheSlots = size_t(1) << 16;

    // Allocates the cache at the first use (std::bad_alloc on failure).
    void build(std::span<const Pixel> palette);
    [[nodiscard]] int32_t find(int32_t r, int32_t g, int32_t b);
    [[nodiscard]] int32_t find(Pixel p) { return find(red(p), green(p), blue(p)); }
    [[nodiscard]] const NearestColor &nearest() const { return nearest_; }

private:
    NearestColor nearest_;
    std::vector<uint32_t> keys_;
    std::vector<uint8_t> values_;
    uint32_t generation_ = 0;
};

} // namespace qk::encoder

#endif
