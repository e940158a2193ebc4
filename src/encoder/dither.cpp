#include "encoder/dither.h"

#include <algorithm>
#include <utility>

namespace qk::encoder {

namespace {

void ditherBand(const DitherFrame &frame, const ColorMap &palette, PaletteLookup &lookup, std::span<float> errors,
                int32_t firstRow, int32_t endRow)
{
    const float strength = frame.strength;
    const int32_t w = frame.width;
    const size_t rowFloats = size_t(w + 2) * 3;
    std::fill(errors.begin(), errors.begin() + ptrdiff_t(2 * rowFloats), 0.0f);
    float *current = errors.data();
    float *below = errors.data() + rowFloats;
    for (int32_t y = firstRow; y < endRow; ++y) {
        const bool forward = (y & 1) == 0;
        std::fill(below, below + rowFloats, 0.0f);
        const size_t offset = size_t(y) * size_t(w);
        Pixel *row = frame.canvas.data() + offset;
        Pixel *sourceRow = frame.stillSource.data() + offset;
        const Pixel *previousRow = frame.previousSource.data() + offset;
        const Pixel *shownRow = frame.previousShown.data() + offset;
        for (int32_t i = 0; i < w; ++i) {
            const int32_t x = forward ? i : w - 1 - i;
            const Pixel source = row[x];
            const Pixel previous = previousRow[x];
            sourceRow[x] = source;
            const bool near = source != previous && frame.changeThreshold > 0 && source && previous &&
                              colorError(source, previous) <= frame.changeThreshold;
            if (!source)
                continue; // transparent: nothing to map, no error to pass on
            float *e = current + size_t(x + 1) * 3;
            const float want[3] = {std::clamp(red(source) + e[0], 0.0f, 255.0f),
                                   std::clamp(green(source) + e[1], 0.0f, 255.0f),
                                   std::clamp(blue(source) + e[2], 0.0f, 255.0f)};
            Pixel chosen;
            if (frame.temporal && (source == previous || near) && shownRow[x] && palette.find(shownRow[x]) >= 0) {
                chosen = shownRow[x];
                if (near)
                    sourceRow[x] = previous;
            } else
                chosen = palette.color(lookup.find(int32_t(want[0] + 0.5f), int32_t(want[1] + 0.5f), int32_t(want[2] + 0.5f)));
            row[x] = chosen;
            if (strength <= 0)
                continue;
            const float error[3] = {(want[0] - red(chosen)) * strength, (want[1] - green(chosen)) * strength,
                                    (want[2] - blue(chosen)) * strength};
            const int32_t ahead = forward ? 1 : -1;
            float *next = current + size_t(x + 1 + ahead) * 3;
            float *downBehind = below + size_t(x + 1 - ahead) * 3;
            float *down = below + size_t(x + 1) * 3;
            float *downAhead = below + size_t(x + 1 + ahead) * 3;
            for (int c = 0; c < 3; ++c) {
                next[c] += error[c] * (7.0f / 16);
                downBehind[c] += error[c] * (3.0f / 16);
                down[c] += error[c] * (5.0f / 16);
                downAhead[c] += error[c] * (1.0f / 16);
            }
        }
        std::swap(current, below);
    }
}

} // namespace

void dither(const DitherFrame &frame, const ColorMap &palette, Workers &workers, DitherScratch &scratch)
{
    const size_t threads = size_t(workers.size());
    if (scratch.lookups.size() < threads)
        scratch.lookups.resize(threads);
    if (scratch.errors.size() < threads)
        scratch.errors.resize(threads);
    scratch.nearest.build(palette.colors(), &workers);
    for (size_t t = 0; t < threads; ++t) {
        scratch.lookups[t].use(scratch.nearest);
        scratch.errors[t].resize(size_t(frame.width + 2) * 6);
    }
    const int32_t bands = (frame.height + ditherBandRows - 1) / ditherBandRows;
    workers.forEach(bands, [&](int32_t band, int32_t thread) {
        ditherBand(frame, palette, scratch.lookups[size_t(thread)], scratch.errors[size_t(thread)], band * ditherBandRows,
                   std::min(frame.height, (band + 1) * ditherBandRows));
    });
}

} // namespace qk::encoder
