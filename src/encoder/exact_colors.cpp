#include "encoder/exact_colors.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace qk::encoder {
namespace {

uint8_t channel(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

} // namespace

bool ExactColors::collect(std::span<const Pixel> canvas)
{
    if (keys_.empty()) {
        keys_.assign(slots, 0);
        counts_.assign(slots, 0);
        entries_.reserve(limit);
    }
    // Zero marks a free slot, which works because zero pixels are skipped below. Old counts may
    // stay, since a count is reset when its slot is claimed.
    std::fill(keys_.begin(), keys_.end(), 0);
    size_t distinct = 0;
    for (Pixel p : canvas) {
        if (!p)
            continue;
        // A 32-bit product shifted by 18 leaves 14 bits, 0 to 16383, matching the 16384 slots. At
        // most 4096 are filled, so probing always meets a free one.
        size_t at = size_t((p * 0x9E3779B1u) >> 18) & (slots - 1);
        while (keys_[at] != p && keys_[at] != 0)
            at = (at + 1) & (slots - 1);
        if (keys_[at] == 0) {
            // Leaving here keeps entries_ as the previous successful call left it.
            if (++distinct > limit)
                return false;
            keys_[at] = p;
            counts_[at] = 0;
        }
        ++counts_[at];
    }
    entries_.clear();
    for (size_t at = 0; at < slots; ++at)
        if (keys_[at])
            entries_.push_back(
                Entry{{red(keys_[at]) * axisScale[0], green(keys_[at]) * axisScale[1], blue(keys_[at]) * axisScale[2]},
                      double(counts_[at])});
    return true;
}

double ExactColors::makePalette(int32_t maxColors, std::vector<Pixel> &palette)
{
    // maxColors must not exceed 256, the size of this array.
    std::array<Box, 256> boxes{};
    int32_t count = 1;
    boxes[0] = measure(0, entries_.size());
    while (count < maxColors) {
        int32_t worst = -1;
        // Single-colour and zero-error boxes are passed over, so splitting can end before
        // maxColors is reached.
        for (int32_t k = 0; k < count; ++k)
            if (boxes[size_t(k)].end - boxes[size_t(k)].begin > 1 && boxes[size_t(k)].error > 0 &&
                (worst < 0 || boxes[size_t(k)].error > boxes[size_t(worst)].error))
                worst = k;
        if (worst < 0)
            break;
        split(boxes[size_t(worst)], boxes[size_t(count)]);
        ++count;
    }
    palette.clear();
    double error = 0, total = 0;
    for (int32_t k = 0; k < count; ++k) {
        const Box &b = boxes[size_t(k)];
        // Only an empty collection gives a weightless box; the palette is then empty and the
        // result 0.
        if (b.weight <= 0)
            continue;
        palette.push_back(pack(channel(b.sum[0] / b.weight / axisScale[0]), channel(b.sum[1] / b.weight / axisScale[1]),
                               channel(b.sum[2] / b.weight / axisScale[2])));
        error += b.error;
        total += b.weight;
    }
    // Different boxes can round to the same pixel, so the palette may end up smaller than count.
    std::sort(palette.begin(), palette.end());
    palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
    return total > 0 ? error / total : 0;
}

ExactColors::Box ExactColors::measure(size_t begin, size_t end) const
{
    Box b{begin, end};
    for (size_t i = begin; i < end; ++i) {
        const Entry &e = entries_[i];
        b.weight += e.count;
        for (int c = 0; c < 3; ++c) {
            b.sum[size_t(c)] += e.count * e.x[size_t(c)];
            b.squares += e.count * double(e.x[size_t(c)]) * e.x[size_t(c)];
        }
    }
    // Values 10 and 14, once each, give 296 - 24 * 24 / 2 = 8, the squared distances from their
    // mean 12.
    b.error = b.weight > 0 ? b.squares - (b.sum[0] * b.sum[0] + b.sum[1] * b.sum[1] + b.sum[2] * b.sum[2]) / b.weight : 0;
    return b;
}

// Cuts box a in two along its axis of most variance, where the sum of the
// halves' errors is least; the upper half goes to b.
void ExactColors::split(Box &a, Box &b)
{
    size_t axis = 0;
    double most = -1;
    for (size_t c = 0; c < 3; ++c) {
        double squares = 0;
        for (size_t i = a.begin; i < a.end; ++i)
            squares += entries_[i].count * double(entries_[i].x[c]) * entries_[i].x[c];
        const double variance = squares - a.sum[c] * a.sum[c] / a.weight;
        if (variance > most) {
            most = variance;
            axis = c;
        }
    }
    // The colours are distinct, so ordering by the other axes after this
    // one makes the order total: the cut, and the file, do not depend on
    // how the standard library's sort places equal keys.
    std::sort(entries_.begin() + ptrdiff_t(a.begin), entries_.begin() + ptrdiff_t(a.end),
              [axis](const Entry &x, const Entry &y) {
                  const size_t b = (axis + 1) % 3, c = (axis + 2) % 3;
                  return std::tie(x.x[axis], x.x[b], x.x[c]) < std::tie(y.x[axis], y.x[b], y.x[c]);
              });
    // The error of a part is its squares less |sum|^2 / weight; the squares
    // add up to the same whatever the cut, so the best cut has the largest
    // sum of |sum|^2 / weight over the two parts.
    double weight = 0, best = -1;
    std::array<double, 3> sum{};
    size_t cut = a.begin + 1;
    for (size_t i = a.begin; i + 1 < a.end; ++i) {
        const Entry &e = entries_[i];
        weight += e.count;
        for (size_t c = 0; c < 3; ++c)
            sum[c] += e.count * e.x[c];
        const double rest = a.weight - weight;
        double score = (sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]) / weight;
        const double r0 = a.sum[0] - sum[0], r1 = a.sum[1] - sum[1], r2 = a.sum[2] - sum[2];
        score += (r0 * r0 + r1 * r1 + r2 * r2) / rest;
        if (score > best) {
            best = score;
            cut = i + 1;
        }
    }
    const size_t begin = a.begin, end = a.end;
    a = measure(begin, cut);
    b = measure(cut, end);
}

} // namespace qk::encoder
