/*
 * Finds the palette entry nearest to a colour in the weighted space, either by walking outwards
 * through a list sorted on the grey axis or by searching a short candidate list kept for the
 * colour's cell of the cube. Both searches hold entries scaled by axisScale, so a query must be
 * scaled alike, and both return positions in the palette as it was given. PaletteLookup puts a
 * cache of exact RGB values in front of the cell search. A build() must come before the searches
 * that use it; the cell lists are then filled from within find(), guarded by one atomic state per
 * cell.
 */
#include "encoder/nearest_color.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
        // The sort below moves entries about, so each keeps its palette position to return.
        e.index = int32_t(i);
    }
    std::sort(entries_.begin(), entries_.begin() + count_, [](const Entry &a, const Entry &b) { return a.key < b.key; });
}

int32_t NearestColor::find(float x, float y, float z, float &distance) const
{
    const float k = key(x, y, z);
    // hi starts at the first entry whose key is not below the query's, lo at the one before it. An
    // empty palette skips the loop and gives index 0 with the largest float as distance.
    int32_t hi = int32_t(std::lower_bound(entries_.begin(), entries_.begin() + count_, k,
                                          [](const Entry &e, float v) { return e.key < v; }) -
                         entries_.begin());
    int32_t lo = hi - 1;
    float best = std::numeric_limits<float>::max();
    int32_t bestIndex = 0;
    while (lo >= 0 || hi < count_) {
        if (hi < count_) {
            const Entry &e = entries_[size_t(hi)];
            // The key difference squared never exceeds the true squared distance, and it only
            // grows further out, so this side can close. For a query (10, 10, 10) the key is about
            // 17.32; an entry of key 30 is at least 161 away squared, which ends the side if best
            // is 100.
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

void CellNearestColor::build(std::span<const Pixel> palette)
{
    count_ = int32_t(std::min<size_t>(palette.size(), entries_.size()));
    for (size_t i = 0; i < size_t(count_); ++i) {
        entries_[i] = {red(palette[i]) * axisScale[0], green(palette[i]) * axisScale[1], blue(palette[i]) * axisScale[2]};
        axes_[0][i] = entries_[i].x;
        axes_[1][i] = entries_[i].y;
        axes_[2][i] = entries_[i].z;
    }
    // Room for the worst case, every entry in every cell, is taken here, so that making a list
    // never allocates and threads making different cells write to separate ranges.
    candidates_.resize(size_t(side * side * side) * size_t(std::max(count_, 1)));
    cellState_.clear();
}

void CellNearestColor::makeCell(int32_t cell) const
{
    std::atomic<uint8_t> &state = cellState_[size_t(cell)];
    uint8_t expected = cellUnmade;
    // The strong form matters: a spurious failure would send this thread to the wait below with no
    // thread making the list.
    if (state.compare_exchange_strong(expected, cellMaking, std::memory_order_acquire)) {
        buildCell(cell);
        // The release publishes the list and its count to threads whose acquiring load sees
        // cellMade; it must follow buildCell().
        state.store(cellMade, std::memory_order_release);
        return;
    }
    while (state.load(std::memory_order_acquire) != cellMade)
        std::this_thread::yield(); // another thread makes it: a few microseconds
}

// Undoes the cell numbering of find(): cell 83 is red 1, green 2, blue 3, since (1 * 8 + 2) * 8 +
// 3 = 83.
void CellNearestColor::buildCell(int32_t cell) const
{
    // The cell's box, a level wider on each side, so that a point just
    // outside it (rounding) is still served.
    const int32_t at[3] = {cell / (side * side), cell / side % side, cell % side};
    float lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
        lo[c] = float(at[c] * cellLevels - 1) * axisScale[size_t(c)];
        hi[c] = float(at[c] * cellLevels + cellLevels) * axisScale[size_t(c)];
    }
    // The aligned store below needs 16-byte alignment, which steps of four floats keep.
    alignas(16) std::array<float, 256> least{};
    float bound = std::numeric_limits<float>::max();
    int32_t i = 0;
#ifdef __SSE2__
    // Four entries at a time, with the same operations in the same order.
    const __m128 zero = _mm_setzero_ps();
    __m128 bound4 = _mm_set1_ps(bound);
    for (; i + 4 <= count_; i += 4) {
        __m128 l = zero, m = zero;
        for (int c = 0; c < 3; ++c) {
            const __m128 v = _mm_loadu_ps(axes_[size_t(c)].data() + i);
            const __m128 low = _mm_set1_ps(lo[c]), high = _mm_set1_ps(hi[c]);
            // Per axis, outside is the gap to the box (0 within it) and far the distance to its
            // farther side. On red alone, cell 0 spans -1 to 32: an entry at 10 has gap 0 and far
            // 22, one at 100 has gap 68, so 68 squared exceeds the bound of 22 squared and it
            // drops out.
            const __m128 outside = _mm_max_ps(_mm_max_ps(_mm_sub_ps(low, v), _mm_sub_ps(v, high)), zero);
            const __m128 far = _mm_max_ps(_mm_sub_ps(v, low), _mm_sub_ps(high, v));
            l = _mm_add_ps(l, _mm_mul_ps(outside, outside));
            m = _mm_add_ps(m, _mm_mul_ps(far, far));
        }
        _mm_store_ps(least.data() + i, l);
        bound4 = _mm_min_ps(bound4, m);
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, bound4);
    bound = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
#endif
    // Takes the last one to three entries after the vector loop, or all of them without SSE2.
    for (; i < count_; ++i) {
        float l = 0, m = 0;
        for (int c = 0; c < 3; ++c) {
            const float v = axes_[size_t(c)][size_t(i)];
            const float outside = std::max(std::max(lo[c] - v, v - hi[c]), 0.0f);
            const float far = std::max(v - lo[c], hi[c] - v);
            l += square(outside);
            m += square(far);
        }
        least[size_t(i)] = l;
        bound = std::min(bound, m);
    }
    Candidate *first = candidates_.data() + size_t(cell) * size_t(count_);
    Candidate *out = first;
    bound = bound * 1.0001f + 0.001f; // rounding may not drop a tie
    for (int32_t i = 0; i < count_; ++i)
        if (least[size_t(i)] <= bound)
            *out++ = {least[size_t(i)], i};
    std::sort(first, out, [](const Candidate &a, const Candidate &b) {
        return a.least < b.least || (a.least == b.least && a.index < b.index);
    });
    cellCount_[size_t(cell)] = uint16_t(out - first);
}

int32_t CellNearestColor::find(float x, float y, float z, float &distance) const
{
    auto cellOf = [](float v, float scale) {
        // Rounding may put level 64 just below 64 and so in cell 1 instead of 2; that cell's
        // widened box reaches from 31 to 64 and still covers it.
        return std::clamp(int32_t(v / scale) / cellLevels, int32_t(0), side - 1);
    };
    const int32_t cell =
        (cellOf(x, axisScale[0]) * side + cellOf(y, axisScale[1])) * side + cellOf(z, axisScale[2]);
    ensureCell(cell);
    float best = std::numeric_limits<float>::max();
    int32_t bestIndex = 0;
    const Candidate *c = candidates_.data() + size_t(cell) * size_t(count_);
    const Candidate *end = c + cellCount_[size_t(cell)];
    // A candidate's least distance holds for the whole box, so once it reaches best, neither it
    // nor any later one can be nearer.
    for (; c < end && c->least < best; ++c) {
        const Entry &e = entries_[size_t(c->index)];
        const float d = square(e.x - x) + square(e.y - y) + square(e.z - z);
        if (d < best) {
            best = d;
            bestIndex = c->index;
        }
    }
    distance = best;
    return bestIndex;
}

void PaletteLookup::renew()
{
    if (keys_.empty()) {
        keys_.assign(cacheSlots, 0);
        values_.assign(cacheSlots, 0);
    }
    // Generations 1 to 255 live in the keys' high byte; key 0 never matches a generation.
    if (++generation_ > 255) {
        // Generation numbers start over here, so keys left from an earlier use of the same number
        // would otherwise match and return indices of an old palette.
        std::fill(keys_.begin(), keys_.end(), 0);
        generation_ = 1;
    }
}

int32_t PaletteLookup::find(int32_t r, int32_t g, int32_t b)
{
    // Each channel must lie in 0 to 255, or its bits would spill into the next channel or the
    // generation.
    const uint32_t rgb = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16;
    const size_t slot = size_t((rgb * 0x9E3779B1u) >> 16) & (cacheSlots - 1);
    const uint32_t key = rgb | generation_ << 24;
    // The key holds the whole colour, so two colours that share a slot only evict each other and
    // never answer for one another.
    if (keys_[slot] == key)
        return values_[slot];
    float distance;
    const int32_t index =
        nearest().find(float(r) * axisScale[0], float(g) * axisScale[1], float(b) * axisScale[2], distance);
    keys_[slot] = key;
    values_[slot] = uint8_t(index);
    return index;
}

} // namespace qk::encoder
