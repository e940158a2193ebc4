#include "encoder/dither.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace qk::encoder {

namespace {

// The hold's decision for the rows of a band: which pixels keep the colour
// shown before.  It reads only the frame's colours as they came in, the
// colours compared with and what was shown, which no band writes until
// every band is decided.
//
// A pixel holds when its colour lies within the threshold of the one it is
// compared with and its 5x5 neighbourhood moved by at most holdMean levels
// on each channel, on average: noise averages out over the neighbourhood,
// motion and fades do not.  Noise flickers most where the picture is flat
// (its green varies by at most flatDeviation levels over the neighbourhood,
// a standard deviation); in texture, which hides it and where motion is
// likelier, both bounds shrink to holdTextured of themselves.  At the
// picture's edges the mean is of fewer pixels, and its bound wider.
//
// columns holds, per column of the row, the sums over the two rows above,
// the row and the two below of the differences on each channel between the
// pixel and its compared colour, their count, and the sums of green and
// its square.
void markHeld(const DitherFrame &frame, bool drifted, std::vector<int32_t> &columns, int32_t firstRow, int32_t endRow)
{
    constexpr float flatDeviation = 5.0f;
    constexpr int32_t radius = 2;
    constexpr size_t sums = 6;
    const int32_t w = frame.width, h = frame.height;
    columns.assign(size_t(w) * sums, 0);
    const auto at = [&](int32_t x, int32_t y) { return size_t(y) * size_t(w) + size_t(x); };
    // Adds row y's terms to the column sums (sign 1) or takes them away (-1).
    const auto addRow = [&](int32_t y, int32_t sign) {
        if (y < 0 || y >= h)
            return;
        const Pixel *in = frame.canvas.data() + at(0, y);
        const Pixel *before = frame.previousSource.data() + at(0, y);
        for (int32_t x = 0; x < w; ++x) {
            const Pixel p = in[x], q = before[x];
            if (!p || !q)
                continue;
            const int32_t g = green(p);
            int32_t *c = columns.data() + size_t(x) * sums;
            c[0] += sign * (int32_t(red(p)) - int32_t(red(q)));
            c[1] += sign * (g - int32_t(green(q)));
            c[2] += sign * (int32_t(blue(p)) - int32_t(blue(q)));
            c[3] += sign;
            c[4] += sign * g;
            c[5] += sign * g * g;
        }
    };
    const float textured = frame.holdTextured;
    const float texturedThreshold = float(frame.changeThreshold) * textured * textured;
    for (int32_t y = firstRow - radius; y < firstRow + radius; ++y)
        addRow(y, 1);
    for (int32_t y = firstRow; y < endRow; ++y) {
        // The columns slide down a row: they cover rows y - 2 to y + 2.
        addRow(y + radius, 1);
        if (y > firstRow)
            addRow(y - radius - 1, -1);
        frame.held->clearRow(y);
        uint64_t *bits = frame.held->row(y);
        const Pixel *in = frame.canvas.data() + at(0, y);
        const Pixel *before = frame.previousSource.data() + at(0, y);
        const Pixel *shown = frame.previousShown.data() + at(0, y);
        // The window slides along the row: it covers columns x - 2 to x + 2.
        int32_t window[sums] = {};
        for (int32_t x = 0; x < std::min(w, radius); ++x)
            for (size_t k = 0; k < sums; ++k)
                window[k] += columns[size_t(x) * sums + k];
        for (int32_t x = 0; x < w; ++x) {
            if (x + radius < w)
                for (size_t k = 0; k < sums; ++k)
                    window[k] += columns[size_t(x + radius) * sums + k];
            if (x - radius - 1 >= 0)
                for (size_t k = 0; k < sums; ++k)
                    window[k] -= columns[size_t(x - radius - 1) * sums + k];
            const Pixel p = in[x], q = before[x];
            if (!p || !q || !shown[x])
                continue;
            const uint32_t error = colorError(p, q);
            if (error > frame.changeThreshold || (drifted && p != q))
                continue;
            if (p != q) {
                const float n = float(window[3]);
                const float variance = (float(window[5]) - float(window[4]) * float(window[4]) / n) / n;
                const bool flat = variance <= flatDeviation * flatDeviation;
                if (!flat && float(error) > texturedThreshold)
                    continue;
                // The mean of fewer pixels (at an edge) varies more with
                // noise: the bound on the sum grows as the square root of
                // the count, as noise's does, and is holdMean times the
                // count for the whole 5x5.
                const float bound = frame.holdMean * float(2 * radius + 1) * std::sqrt(n) * (flat ? 1.0f : textured);
                if (float(std::abs(window[0])) > bound || float(std::abs(window[1])) > bound ||
                    float(std::abs(window[2])) > bound)
                    continue;
            }
            setBit(bits, size_t(x));
        }
    }
}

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
        const uint64_t *held = frame.held ? frame.held->row(y) : nullptr;
        for (int32_t i = 0; i < w; ++i) {
            const int32_t x = forward ? i : w - 1 - i;
            const Pixel source = row[x];
            const Pixel previous = previousRow[x];
            sourceRow[x] = source;
            if (!source)
                continue; // transparent: nothing to map, no error to pass on
            // A pixel that holds keeps the colour it is compared with, and
            // the colour shown when the palette has it.  Where the palette
            // lacks that colour, the writer still leaves the viewer's
            // where it is close enough: the pixel takes the colour nearest,
            // whose error is no one's to carry.
            const bool holds = frame.temporal && (held ? testBit(held, size_t(x)) : source == previous && shownRow[x]);
            float *e = current + size_t(x + 1) * 3;
            const float want[3] = {std::clamp(red(source) + e[0], 0.0f, 255.0f),
                                   std::clamp(green(source) + e[1], 0.0f, 255.0f),
                                   std::clamp(blue(source) + e[2], 0.0f, 255.0f)};
            Pixel chosen;
            if (holds) {
                sourceRow[x] = previous;
                if (palette.find(shownRow[x]) >= 0) {
                    chosen = shownRow[x];
                } else {
                    row[x] = palette.color(lookup.find(red(source), green(source), blue(source)));
                    continue;
                }
            } else {
                chosen = palette.color(lookup.find(int32_t(want[0] + 0.5f), int32_t(want[1] + 0.5f), int32_t(want[2] + 0.5f)));
            }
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

void holdStill(const DitherFrame &frame, Workers &workers, DitherScratch &scratch)
{
    const size_t threads = size_t(workers.size());
    if (scratch.columns.size() < threads)
        scratch.columns.resize(threads);
    if (!frame.temporal) {
        frame.held->clear();
        return;
    }
    // A whole frame that moved on average (a camera's exposure, a fade)
    // holds only the pixels that kept their colour exactly, and the others
    // are compared with their new colours from then on.
    bool drifted = false;
    if (frame.holdDrift > 0) {
        int64_t sum[3] = {0, 0, 0}, count = 0;
        for (size_t at = 0; at < frame.canvas.size(); ++at) {
            const Pixel p = frame.canvas[at], q = frame.previousSource[at];
            if (!p || !q)
                continue;
            sum[0] += int32_t(red(p)) - int32_t(red(q));
            sum[1] += int32_t(green(p)) - int32_t(green(q));
            sum[2] += int32_t(blue(p)) - int32_t(blue(q));
            ++count;
        }
        const double bound = double(frame.holdDrift) * double(count);
        drifted = count > 0 && (std::abs(double(sum[0])) > bound || std::abs(double(sum[1])) > bound ||
                                std::abs(double(sum[2])) > bound);
    }
    const int32_t bands = (frame.height + ditherBandRows - 1) / ditherBandRows;
    workers.forEach(bands, [&](int32_t band, int32_t thread) {
        markHeld(frame, drifted, scratch.columns[size_t(thread)], band * ditherBandRows,
                 std::min(frame.height, (band + 1) * ditherBandRows));
    });
}

void dither(const DitherFrame &frame, const ColorMap &palette, Workers &workers, DitherScratch &scratch)
{
    const size_t threads = size_t(workers.size());
    if (scratch.lookups.size() < threads)
        scratch.lookups.resize(threads);
    if (scratch.errors.size() < threads)
        scratch.errors.resize(threads);
    scratch.nearest.build(palette.colors());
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
