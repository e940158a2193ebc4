#include "encoder/kmeans.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qk::encoder {

void fillPalette(std::span<const Pixel> canvas, std::vector<Pixel> &palette, int32_t capacity, PaletteLookup &lookup)
{
    if (palette.empty() || int32_t(palette.size()) >= capacity)
        return;
    lookup.build(palette);
    const NearestColor &nearest = lookup.nearest();
    std::array<double, 256> error{};
    std::array<float, 256> farthest{};
    std::array<Pixel, 256> farthestColor{};
    for (Pixel p : canvas) {
        if (!p)
            continue;
        float d;
        const size_t k =
            size_t(nearest.find(red(p) * axisScale[0], green(p) * axisScale[1], blue(p) * axisScale[2], d));
        error[k] += d;
        if (d > farthest[k]) {
            farthest[k] = d;
            farthestColor[k] = p;
        }
    }
    std::array<uint8_t, 256> order{};
    for (size_t k = 0; k < 256; ++k)
        order[k] = uint8_t(k);
    const size_t count = palette.size();
    std::sort(order.begin(), order.begin() + ptrdiff_t(count), [&](uint8_t a, uint8_t b) { return error[a] > error[b]; });
    for (size_t i = 0; i < count && int32_t(palette.size()) < capacity; ++i)
        if (farthest[order[i]] > 0)
            palette.push_back(farthestColor[order[i]]);
}

void refineOnPixels(std::span<const Pixel> canvas, std::vector<Pixel> &palette, int passes, PaletteLookup &lookup)
{
    std::array<Pixel, 256> candidate{}, counted{};
    std::array<uint32_t, 256> votes{}, hits{};
    for (int pass = 0; pass < passes; ++pass) {
        lookup.build(palette);
        std::array<std::array<double, 4>, 256> sums{};
        hits.fill(0);
        for (Pixel p : canvas) {
            if (!p)
                continue;
            const size_t k = size_t(lookup.find(p));
            auto &s = sums[k];
            s[0] += red(p);
            s[1] += green(p);
            s[2] += blue(p);
            s[3] += 1;
            hits[k] += p == counted[k];
            if (votes[k] == 0) {
                candidate[k] = p;
                votes[k] = 1;
            } else {
                votes[k] += p == candidate[k] ? 1 : uint32_t(-1);
            }
        }
        for (size_t k = 0; k < palette.size(); ++k) {
            const auto &s = sums[k];
            if (s[3] <= 0)
                continue;
            if (hits[k] * 2.0 > s[3])
                palette[k] = counted[k];
            else
                palette[k] = pack(uint8_t(std::lround(s[0] / s[3])), uint8_t(std::lround(s[1] / s[3])),
                                  uint8_t(std::lround(s[2] / s[3])));
        }
        counted = candidate;
        votes.fill(0);
    }
    std::sort(palette.begin(), palette.end());
    palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
}

double paletteError(std::span<const Pixel> canvas, std::span<const Pixel> palette, PaletteLookup &lookup, size_t step)
{
    if (palette.empty())
        return 0;
    lookup.build(palette);
    double sum = 0;
    size_t counted = 0;
    for (size_t at = 0; at < canvas.size(); at += step) {
        const Pixel p = canvas[at];
        if (!p)
            continue;
        const Pixel q = palette[size_t(lookup.find(p))];
        const float d[3] = {float(int32_t(red(p)) - int32_t(red(q))) * axisScale[0],
                            float(int32_t(green(p)) - int32_t(green(q))) * axisScale[1],
                            float(int32_t(blue(p)) - int32_t(blue(q))) * axisScale[2]};
        sum += double(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        ++counted;
    }
    return counted ? sum / double(counted) : 0;
}

} // namespace qk::encoder
