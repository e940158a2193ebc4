/*
 * Fits a palette to a canvas's pixels: spare entries take colours the palette serves badly,
 * k-means passes move the entries, and the remaining error can be measured. Pixels of value 0 are
 * transparent and are skipped throughout. refineOnPixels alternates between tallying chunks on the
 * workers and merging the tallies in order, and each pass hands the next a candidate colour per
 * entry.
 */
#include "encoder/kmeans.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qk::encoder {

void fillPalette(std::span<const Pixel> canvas, std::vector<Pixel> &palette, int32_t capacity, PaletteLookup &lookup,
                 size_t step)
{
    if (palette.empty() || int32_t(palette.size()) >= capacity)
        return;
    lookup.build(palette);
    const CellNearestColor &nearest = lookup.nearest();
    std::array<double, 256> error{};
    std::array<float, 256> farthest{};
    std::array<Pixel, 256> farthestColor{};
    for (size_t at = 0; at < canvas.size(); at += std::max<size_t>(step, 1)) {
        const Pixel p = canvas[at];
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
    // Fixed before anything is appended, so each original cluster gives at most one colour: 10
    // entries grow to 20 at most.
    const size_t count = palette.size();
    std::sort(order.begin(), order.begin() + ptrdiff_t(count), [&](uint8_t a, uint8_t b) { return error[a] > error[b]; });
    for (size_t i = 0; i < count && int32_t(palette.size()) < capacity; ++i)
        if (farthest[order[i]] > 0)
            palette.push_back(farthestColor[order[i]]);
}

size_t kmeansStride(size_t pixels, size_t most)
{
    // 1,000,000 pixels give 15, clamped to a stride of 4 and so 250,000 samples; with most at
    // 10,000 the stride becomes 100.
    const size_t stride = std::clamp<size_t>(pixels >> 16, 1, 4);
    return most ? std::max(stride, pixels / most) : stride;
}

namespace {

constexpr size_t chunkPixels = 4096; // sampled pixels per chunk
constexpr int32_t tallyBatch = 64;   // chunks tallied at once

void tally(std::span<const Pixel> canvas, size_t stride, size_t chunk, const std::array<Pixel, 256> &counted,
           PaletteLookup &lookup, KmeansTally &t)
{
    // Tallies are reused by later batches and passes. candidate needs no reset, since it is read
    // only where votes is above zero.
    for (auto &s : t.sums)
        s = {};
    t.hits.fill(0);
    t.votes.fill(0);
    // A multiple of stride, so the chunks together visit the same pixels as one walk over the
    // canvas.
    const size_t first = chunk * chunkPixels * stride;
    const size_t last = std::min(canvas.size(), first + chunkPixels * stride);
    for (size_t at = first; at < last; at += stride) {
        const Pixel p = canvas[at];
        if (!p)
            continue;
        const size_t k = size_t(lookup.find(p));
        auto &s = t.sums[k];
        s[0] += red(p);
        s[1] += green(p);
        s[2] += blue(p);
        s[3] += 1;
        // counted holds the previous pass's candidates; in the first pass it is all 0, which no
        // opaque pixel equals.
        t.hits[k] += p == counted[k];
        if (t.votes[k] == 0) {
            t.candidate[k] = p;
            t.votes[k] = 1;
        } else {
            // Adding uint32_t(-1) wraps round to subtract one, and votes is at least 1 here.
            // Pixels A, A, B leave candidate A with one vote.
            t.votes[k] += p == t.candidate[k] ? 1 : uint32_t(-1);
        }
    }
}

} // namespace

void refineOnPixels(std::span<const Pixel> canvas, std::vector<Pixel> &palette, int passes, Workers &workers,
                    KmeansScratch &scratch, size_t sample)
{
    const size_t stride = kmeansStride(canvas.size(), sample);
    const size_t sampled = (canvas.size() + stride - 1) / stride;
    const int32_t chunks = int32_t((sampled + chunkPixels - 1) / chunkPixels);
    if (scratch.lookups.size() < size_t(workers.size()))
        scratch.lookups.resize(size_t(workers.size()));
    // The chunks are tallied a batch at a time, so that the tallies take
    // the same memory whatever the frame's size.
    const int32_t batch = std::min(chunks, tallyBatch);
    if (scratch.tallies.size() < size_t(batch))
        scratch.tallies.resize(size_t(batch));
    std::array<Pixel, 256> counted{};
    for (int pass = 0; pass < passes; ++pass) {
        scratch.nearest.build(palette);
        for (int32_t t = 0; t < workers.size(); ++t)
            scratch.lookups[size_t(t)].use(scratch.nearest);
        // The chunks in order: sums and counts of whole numbers add up
        // exactly; the majority votes merge as one vote would run.
        std::array<std::array<double, 4>, 256> sums{};
        std::array<uint32_t, 256> hits{}, votes{};
        std::array<Pixel, 256> candidate{};
        for (int32_t c = 0; c < chunks; ++c) {
            // The first chunk of a batch has the whole batch tallied. With 150 chunks that happens
            // at c = 0, 64 and 128, the last time for 22 chunks.
            if (c % batch == 0) {
                const int32_t first = c, count = std::min(batch, chunks - c);
                workers.forEach(count, [&](int32_t item, int32_t thread) {
                    tally(canvas, stride, size_t(first + item), counted, scratch.lookups[size_t(thread)],
                          scratch.tallies[size_t(item)]);
                });
            }
            const KmeansTally &t = scratch.tallies[size_t(c % batch)];
            for (size_t k = 0; k < palette.size(); ++k) {
                for (size_t i = 0; i < 4; ++i)
                    sums[k][i] += t.sums[k][i];
                hits[k] += t.hits[k];
                if (t.votes[k] == 0)
                    continue;
                if (votes[k] == 0 || candidate[k] == t.candidate[k]) {
                    candidate[k] = votes[k] == 0 ? t.candidate[k] : candidate[k];
                    votes[k] += t.votes[k];
                } else if (votes[k] >= t.votes[k]) {
                    votes[k] -= t.votes[k];
                } else {
                    // Opposing votes cancel: 5 for one colour against a chunk's 7 for another
                    // leave the second with 2. The survivor need not be a true majority, so the
                    // next pass counts it.
                    candidate[k] = t.candidate[k];
                    votes[k] = t.votes[k] - votes[k];
                }
            }
        }
        for (size_t k = 0; k < palette.size(); ++k) {
            const auto &s = sums[k];
            if (s[3] <= 0)
                continue;
            // Strictly more than half: 51 hits of 100 keep the counted colour, 50 take the mean. A
            // single pass has no hits and so only takes means.
            if (hits[k] * 2.0 > s[3])
                palette[k] = counted[k];
            else
                palette[k] = pack(uint8_t(std::lround(s[0] / s[3])), uint8_t(std::lround(s[1] / s[3])),
                                  uint8_t(std::lround(s[2] / s[3])));
        }
        // Candidates are matched to entries by index, so the palette must keep its order until the
        // last pass is done.
        counted = candidate;
    }
    std::sort(palette.begin(), palette.end());
    // Different clusters can round to the same colour, so fewer entries may come out than went in.
    palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
}

double paletteError(std::span<const Pixel> canvas, std::span<const Pixel> palette, NearestColor &nearest, size_t step)
{
    if (palette.empty())
        return 0;
    nearest.build(palette);
    double sum = 0;
    size_t counted = 0;
    for (size_t at = 0; at < canvas.size(); at += step) {
        const Pixel p = canvas[at];
        if (!p)
            continue;
        float distance;
        const Pixel q = palette[size_t(
            nearest.find(red(p) * axisScale[0], green(p) * axisScale[1], blue(p) * axisScale[2], distance))];
        const float d[3] = {float(int32_t(red(p)) - int32_t(red(q))) * axisScale[0],
                            float(int32_t(green(p)) - int32_t(green(q))) * axisScale[1],
                            float(int32_t(blue(p)) - int32_t(blue(q))) * axisScale[2]};
        sum += double(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        ++counted;
    }
    // With no opaque pixel sampled the error is 0, as it is for an empty palette.
    return counted ? sum / double(counted) : 0;
}

} // namespace qk::encoder
