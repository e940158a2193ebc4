#include "encoder/frame_changes.h"

#include <algorithm>
#include <array>
#include <limits>

namespace qk::encoder {

Rect difference(std::span<const Pixel> a, std::span<const Pixel> b, int32_t width, const Rect &scope)
{
    Rect r;
    for (int32_t y = scope.y0; y < scope.y1; ++y) {
        const Pixel *pa = a.data() + size_t(y) * size_t(width);
        const Pixel *pb = b.data() + size_t(y) * size_t(width);
        int32_t x0 = scope.x0;
        while (x0 < scope.x1 && pa[x0] == pb[x0])
            ++x0;
        if (x0 == scope.x1)
            continue;
        int32_t x1 = scope.x1;
        while (pa[x1 - 1] == pb[x1 - 1])
            --x1;
        r.add(Rect{x0, y, x1, y + 1});
    }
    return r;
}

namespace {

// The rows y0 to y1 of differenceBeyond().
Rect differenceBeyondRows(std::span<const Pixel> held, const ReferenceColors &reference, std::span<const Pixel> below,
                          int32_t width, const Rect &scope, uint32_t threshold, const PixelMask *kept, int32_t y0,
                          int32_t y1)
{
    Rect r;
    for (int32_t y = y0; y < y1; ++y) {
        const size_t row = size_t(y) * size_t(width);
        int32_t x0 = scope.x1, x1 = scope.x0;
        for (int32_t x = scope.x0; x < scope.x1; ++x) {
            const Pixel t = held[row + size_t(x)], b = below[row + size_t(x)];
            if (t == b || (t && b && (!kept || kept->test(x, y)) && colorError(reference[row + size_t(x)], b) <= threshold))
                continue;
            x0 = std::min(x0, x);
            x1 = x + 1;
        }
        if (x0 < x1)
            r.add(Rect{x0, y, x1, y + 1});
    }
    return r;
}

} // namespace

Rect differenceBeyond(std::span<const Pixel> held, const ReferenceColors &reference, std::span<const Pixel> below,
                      int32_t width, const Rect &scope, uint32_t threshold, const PixelMask *kept, Workers *workers)
{
    const int32_t rows = std::max(scope.y1 - scope.y0, 0);
    int32_t bands = 1;
    if (workers && workers->size() > 1 && !scope.empty())
        bands = int32_t(std::clamp<int64_t>(scope.area() / int64_t(bandMinimum), 1, bandLimit));
    if (bands == 1)
        return differenceBeyondRows(held, reference, below, width, scope, threshold, kept, scope.y0, scope.y1);
    // The union of the bands' rectangles, in any order, is the same.
    const int32_t bandRows = (rows + bands - 1) / bands;
    std::array<Rect, bandLimit> found{};
    forBands(workers, bands, size_t(bandRows), size_t(rows), [&](int32_t band, size_t begin, size_t end) {
        found[size_t(band)] = differenceBeyondRows(held, reference, below, width, scope, threshold, kept,
                                                   scope.y0 + int32_t(begin), scope.y0 + int32_t(end));
    });
    Rect r;
    for (int32_t band = 0; band < bands; ++band)
        r.add(found[size_t(band)]);
    return r;
}

void DisposalChoice::allocate(int32_t width, int32_t height)
{
    width_ = width;
    height_ = height;
    rowFirst_.assign(size_t(height), 0);
    rowLast_.assign(size_t(height), 0);
}

void DisposalChoice::release()
{
    rowFirst_ = {};
    rowLast_ = {};
}

// Where next differs from what the viewer shows below it when the held-back
// frame's region is disposed of with d (2 clears it, 3 restores below),
// from the row extents of the differences to the held-back frame itself
// (rowFirst_, rowLast_), which hold outside the region.  feasible turns
// false when a pixel inside the region's rows that next shows transparent
// would be opaque below it (the caller checks the other rows).
Rect DisposalChoice::changeAfter(int32_t d, const Rect &region, std::span<const Pixel> held, std::span<const Pixel> below,
                                 std::span<const Pixel> next, int64_t cutoff, bool &feasible) const
{
    Rect change;
    feasible = true;
    for (int32_t y = 0; y < height_; ++y) {
        const int32_t first = rowFirst_[size_t(y)], last = rowLast_[size_t(y)];
        if (y < region.y0 || y >= region.y1) {
            if (first < last)
                change.add(Rect{first, y, last, y + 1});
            continue;
        }
        // Outside the region next differs from held only within the row's extent.
        const size_t row = size_t(y) * size_t(width_);
        const int32_t from = std::min(region.x0, first < last ? first : region.x0);
        const int32_t to = std::max(region.x1, last);
        int32_t x0 = to, x1 = from; // the row's first difference, and one past its last
        for (int32_t x = from; x < to; ++x) {
            const size_t at = row + size_t(x);
            const Pixel under = x < region.x0 || x >= region.x1 ? held[at] : d == 2 ? 0 : below[at];
            if (under == next[at])
                continue;
            if (!next[at])
                feasible = false;
            x0 = std::min(x0, x);
            x1 = x + 1;
        }
        if (x0 < x1)
            change.add(Rect{x0, y, x1, y + 1});
        if (!feasible || change.area() >= cutoff)
            break; // it cannot serve, or cannot win
    }
    return change;
}

int32_t DisposalChoice::choose(Rect &rect, std::span<const Pixel> held, std::span<const Pixel> below,
                               std::span<const Pixel> next, const Rect &nextChange, bool keepBefore)
{
    Rect keepChange, clear = rect; // clear: the pixels disposal 2 must clear
    bool keepFeasible = true;      // no pixel next shows transparent is opaque in held
    bool restoreFeasible = true;   // nor outside its rectangle, where disposal 3 leaves it
    const Rect &scope = nextChange;
    std::fill(rowFirst_.begin(), rowFirst_.end(), 0);
    std::fill(rowLast_.begin(), rowLast_.end(), 0);
    for (int32_t y = scope.y0; y < scope.y1; ++y) {
        const Pixel *n = next.data() + size_t(y) * size_t(width_);
        const Pixel *p = held.data() + size_t(y) * size_t(width_);
        int32_t x0 = scope.x0, x1 = scope.x1;
        while (x0 < scope.x1 && n[x0] == p[x0])
            ++x0;
        if (x0 < scope.x1)
            while (n[x1 - 1] == p[x1 - 1])
                --x1;
        else
            x1 = x0;
        rowFirst_[size_t(y)] = x0;
        rowLast_[size_t(y)] = x1;
        if (x0 == x1)
            continue;
        keepChange.add(Rect{x0, y, x1, y + 1});
        for (int32_t x = x0; x < x1; ++x)
            if (!n[x] && p[x]) {
                clear.add(x, y);
                keepFeasible = false;
                restoreFeasible = restoreFeasible && rect.contains(x, y);
            }
    }
    if (keepFeasible && (keepBefore || keepChange.empty()))
        return 1;
    int32_t best = 0;
    int64_t bestCost = std::numeric_limits<int64_t>::max();
    if (keepFeasible) {
        best = 1;
        bestCost = keepChange.area();
    }
    for (int32_t d : {3, 2}) {
        const Rect &r = d == 2 ? clear : rect;
        if (r.empty() || (d == 3 && !restoreFeasible))
            continue;
        bool feasible = true;
        const int64_t extra = r.area() - rect.area();
        const Rect change = changeAfter(d, r, held, below, next, bestCost - extra, feasible);
        if (!feasible)
            continue;
        const int64_t cost = change.area() + extra;
        if (cost < bestCost) {
            bestCost = cost;
            best = d;
        }
    }
    if (best == 2)
        rect = clear;
    return best;
}

} // namespace qk::encoder
