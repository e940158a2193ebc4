// The nearest palette colour to a colour, in the weighted colour space.
#ifndef QKGIF_ENCODER_NEAREST_COLOR_H
#define QKGIF_ENCODER_NEAREST_COLOR_H

#include "encoder/pixels.h"

#include <array>
#include <atomic>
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

// A search for palettes queried many times (a frame's pixels): the colour
// cube is cut into 8 x 8 x 8 cells of 32 levels a side, and
// each cell keeps the entries that can be nearest to some point in it: an
// entry whose least distance to the cell is more than the greatest
// distance of another entry cannot be.  Those candidates are sorted by their
// least distance, so the search stops at the first whose least distance is
// farther than the best match found.  The distance found is always the
// least; of entries at the same distance, any may be returned.  build()
// allocates (std::bad_alloc).
//
// A cell's list is made when a search first lands in it, by the thread
// that does (others that land there meanwhile wait for it): a frame's
// colours reach a fraction of the cells, and the lists of the others would
// cost more than the searches.  A list depends on nothing but the palette,
// so the results are the same whichever thread makes it.
class CellNearestColor {
public:
    // Starts a palette; each cell's list comes at the first search in it.
    // Not while another thread searches.
    void build(std::span<const Pixel> palette);
    // The index of the nearest colour to (x, y, z), in weighted coordinates
    // of a colour of the cube; distance receives the squared distance.
    // Several threads may search at once.
    [[nodiscard]] int32_t find(float x, float y, float z, float &distance) const;
    [[nodiscard]] int32_t size() const { return count_; }

private:
    static constexpr int32_t side = 8;
    static constexpr int32_t cellLevels = 256 / side;
    struct Entry {
        float x, y, z;
    };
    struct Candidate {
        float least; // squared least distance from the cell
        int32_t index;
    };

    std::array<Entry, 256> entries_{};
    std::array<std::array<float, 256>, 3> axes_{}; // the entries again, an array per axis, for buildCell
    int32_t count_ = 0;
    void buildCell(int32_t cell) const;
    // Makes the cell's list unless it is made already.
    void ensureCell(int32_t cell) const
    {
        std::atomic<uint8_t> &state = cellState_[size_t(cell)];
        if (state.load(std::memory_order_acquire) == cellMade)
            return;
        makeCell(cell);
    }
    void makeCell(int32_t cell) const;

    static constexpr uint8_t cellUnmade = 0, cellMaking = 1, cellMade = 2;
    // Each cell's state; a copy starts with every list unmade (the lists
    // are made again as searches need them).
    struct CellStates {
        std::array<std::atomic<uint8_t>, side * side * side> states{};
        CellStates() = default;
        CellStates(const CellStates &) {}
        CellStates &operator=(const CellStates &)
        {
            clear();
            return *this;
        }
        void clear()
        {
            for (std::atomic<uint8_t> &state : states)
                state.store(cellUnmade, std::memory_order_relaxed);
        }
        std::atomic<uint8_t> &operator[](size_t cell) { return states[cell]; }
    };
    mutable CellStates cellState_;
    mutable std::array<uint16_t, side * side * side> cellCount_{};
    mutable std::vector<Candidate> candidates_; // count_ places for each cell
};

// The palette index for an RGB value, through a cache of exact colours in
// front of the nearest-colour search.  build() starts a new palette: the
// cache's entries of the one before stop matching.
class PaletteLookup {
public:
    static constexpr size_t cacheSlots = size_t(1) << 16;

    // Allocates the cache at the first use (std::bad_alloc on failure).
    void build(std::span<const Pixel> palette)
    {
        own_.build(palette);
        shared_ = nullptr;
        renew();
    }
    // Searches nearest, built elsewhere (and shared by several lookups),
    // which must stay unchanged while this lookup is used.
    void use(const CellNearestColor &nearest)
    {
        shared_ = &nearest;
        renew();
    }
    [[nodiscard]] int32_t find(int32_t r, int32_t g, int32_t b);
    [[nodiscard]] int32_t find(Pixel p) { return find(red(p), green(p), blue(p)); }
    [[nodiscard]] const CellNearestColor &nearest() const { return shared_ ? *shared_ : own_; }

private:
    void renew();

    CellNearestColor own_;
    const CellNearestColor *shared_ = nullptr;
    std::vector<uint32_t> keys_;
    std::vector<uint8_t> values_;
    uint32_t generation_ = 0;
};

} // namespace qk::encoder

#endif
