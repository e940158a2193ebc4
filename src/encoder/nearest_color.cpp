#include "encoder/nearest_color.h"

#include <algorithm>
#include <limits>

namespace qk::encoder {
namespace {

float square(float v) { return v * v; }

} // namespace

void NearestColor::build(std::span<const Pixel> palette)
{
    count_ = int32_t(std::min<size_t>(palette.size(), entries_.size()));
    for (size_t i = 0; i < size_t(count_); ++i) {
        Entry &e = entries_[i];
        e.x = red(palette[i]) * axisScale[0];
        e.y = green(palette[i]) * axisScale[1];
        e.z = blue(palette[i]) * axisScale[2];
        e.key = key(e.x, e.y, e.z);
        e.index = int32_t(i);
    }
    std::sort(entries_.begin(), entries_.begin() + count_, [](const Entry &a, const Entry &b) { return a.key < b.key; });
}

int32_t NearestColor::find(float x, float y, float z, float &distance) const
{
    const float k = key(x, y, z);
    int32_t hi = int32_t(std::lower_bound(entries_.begin(), entries_.begin() + count_, k,
                                          [](const Entry &e, float v) { return e.key < v; }) -
                         entries_.begin());
    int32_t lo = hi - 1;
    float best = std::numeric_limits<float>::max();
    int32_t bestIndex = 0;
    while (lo >= 0 || hi < count_) {
        if (hi < count_) {
            const Entry &e = entries_[size_t(hi)];
            const float dk = e.key - k;
            if (dk * dk >= best) {
                hi = count_;
            } else {
                const float d = square(e.x - x) + square(e.y - y) + square(e.z - z);
                if (d < best) {
                    best = d;
                    bestIndex = e.index;
                }
                ++hi;
            }
        }
        if (lo >= 0) {
            const Entry &e = entries_[size_t(lo)];
            const float dk = k - e.key;
            if (dk * dk >= best) {
                lo = -1;
            } else {
                const float d = square(e.x - x) + square(e.y - y) + square(e.z - z);
                if (d < best) {
                    best = d;
                    bestIndex = e.index;
                }
                --lo;
            }
        }
    }
    distance = best;
    return bestIndex;
}

void PaletteLookup::build(std::span<const Pixel> palette)
{
    if (keys_.empty()) {
        keys_.assign(cacheSlots, 0);
        values_.assign(cacheSlots, 0);
    }
    nearest_.build(palette);
    // Generations 1 to 255 live in the keys' high byte; key 0 never matches a generation.
    if (++generation_ > 255) {
        std::fill(keys_.begin(), keys_.end(), 0);
        generation_ = 1;
    }
}

int32_t PaletteLookup::find(int32_t r, int32_t g, int32_t b)
{
    const uint32_t rgb = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16;
    const size_t slot = size_t((rgb * 0x9E3779B1u) >> 16) & (cacheSlots - 1);
    const uint32_t key = rgb | generation_ << 24;
    if (keys_[slot] == key)
        return values_[slot];
    float distance;
    const int32_t index =
        nearest_.find(float(r) * axisScale[0], float(g) * axisScale[1], float(b) * axisScale[2], distance);
    keys_[slot] = key;
    values_[slot] = uint8_t(index);
    return index;
}

} // namespace qk::encoder
