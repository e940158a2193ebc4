#include "encoder/lossy_lzw.h"

#include <algorithm>
#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qk::encoder {
namespace {

constexpr uint32_t maxCodes = 4096;
// An error beyond every bound, for the colours no string may start with.
constexpr float outside = 1e30f;

size_t slotOf(uint32_t key, size_t slots) { return size_t((key * 0x9E3779B1u) >> 19) & (slots - 1); }

// Whether no channel of a lies farther than bound levels from b's.
bool withinEachChannel(Pixel a, Pixel b, int32_t bound)
{
    return std::abs(int32_t(red(a)) - int32_t(red(b))) <= bound && std::abs(int32_t(green(a)) - int32_t(green(b))) <= bound &&
           std::abs(int32_t(blue(a)) - int32_t(blue(b))) <= bound;
}

// The levels that the loss bound allows each channel: those of a
// difference on every channel alike, so that red and blue, which count
// less, move no farther than green.
int32_t channelBoundOf(uint32_t bound)
{
    return int32_t(levelsOfError(bound) + 0.5);
}

} // namespace

void LzwModel::allocate()
{
    entries_.assign(slots, 0);
    firstChild_.assign(maxCodes, none);
    nextSibling_.assign(maxCodes, none);
    symbol_.assign(maxCodes, 0);
}

void LzwModel::release()
{
    entries_ = {};
    firstChild_ = {};
    nextSibling_ = {};
    symbol_ = {};
}

// A new table of just the roots (codes of the single indices, and the
// clear and end codes, which never get strings).
void LzwModel::reset(uint32_t roots)
{
    std::fill(entries_.begin(), entries_.end(), 0u);
    std::fill_n(firstChild_.begin(), roots + 2, none);
    closed_.fill(outside);
}

// The code of prefix followed by symbol, or 0 (no code is 0 once strings begin).
uint32_t LzwModel::find(uint32_t prefix, uint8_t symbol) const
{
    const uint32_t key = prefix << 8 | symbol;
    for (size_t at = slotOf(key, slots);; at = (at + 1) & (slots - 1)) {
        const uint32_t e = entries_[at];
        if (e == 0)
            return 0;
        if (e >> 12 == key)
            return e & (maxCodes - 1);
    }
}

void LzwModel::add(uint32_t prefix, uint8_t symbol, uint32_t code)
{
    const uint32_t key = prefix << 8 | symbol;
    size_t at = slotOf(key, slots);
    while (entries_[at] != 0)
        at = (at + 1) & (slots - 1);
    entries_[at] = key << 12 | code;
    symbol_[code] = symbol;
    firstChild_[code] = none;
    nextSibling_[code] = firstChild_[prefix];
    firstChild_[prefix] = uint16_t(code);
    if (prefix < closed_.size())
        closed_[prefix] = 0;
}

// The image's colours by channel; the transparent index and those past
// the colours get one beyond every bound, so that no string starts with
// them.
void LzwModel::takeColors(const StringChoice &c)
{
    const size_t count = std::min(c.colors.size(), red_.size());
    red_.fill(outside);
    green_.fill(outside);
    blue_.fill(outside);
    for (size_t s = 0; s < count; ++s) {
        red_[s] = red(c.colors[s]);
        green_[s] = green(c.colors[s]);
        blue_[s] = blue(c.colors[s]);
    }
    if (c.slot >= 0 && size_t(c.slot) < count)
        red_[size_t(c.slot)] = green_[size_t(c.slot)] = blue_[size_t(c.slot)] = outside;
}

// The index to start a new string with at a pixel that should show want:
// of the colours within the bound, one that longer strings extend already
// (the least error of them, the first index of equal ones), so that the
// string can go on; else own.  The errors of all colours are worked out
// first, in one pass without branches (a colour out of bounds, or that no
// string extends, gets one beyond every bound); they are whole numbers
// below 2^24, which floats hold exactly.
uint8_t LzwModel::startOfString(Pixel want, uint8_t own, uint32_t bound, int32_t channelBound) const
{
    if (firstChild_[own] != none)
        return own;
    const float r = red(want), g = green(want), b = blue(want), levels = float(channelBound);
    alignas(16) std::array<float, 256> errors;
    const float *reds = red_.data(), *greens = green_.data(), *blues = blue_.data(), *closed = closed_.data();
#ifdef __SSE2__
    const __m128 vr = _mm_set1_ps(r), vg = _mm_set1_ps(g), vb = _mm_set1_ps(b), vlevels = _mm_set1_ps(levels);
    const __m128 sign = _mm_set1_ps(-0.0f), vout = _mm_set1_ps(outside);
    for (size_t s = 0; s < errors.size(); s += 4) {
        const __m128 dr = _mm_sub_ps(_mm_loadu_ps(reds + s), vr), dg = _mm_sub_ps(_mm_loadu_ps(greens + s), vg),
                     db = _mm_sub_ps(_mm_loadu_ps(blues + s), vb);
        const __m128 far = _mm_max_ps(_mm_max_ps(_mm_andnot_ps(sign, dr), _mm_andnot_ps(sign, dg)), _mm_andnot_ps(sign, db));
        __m128 error = _mm_add_ps(_mm_mul_ps(_mm_mul_ps(dr, dr), _mm_set1_ps(9)), _mm_mul_ps(_mm_mul_ps(dg, dg), _mm_set1_ps(12)));
        error = _mm_add_ps(_mm_add_ps(error, _mm_mul_ps(_mm_mul_ps(db, db), _mm_set1_ps(7))), _mm_loadu_ps(closed + s));
        error = _mm_add_ps(error, _mm_and_ps(_mm_cmpgt_ps(far, vlevels), vout));
        _mm_store_ps(errors.data() + s, error);
    }
#else
    for (size_t s = 0; s < errors.size(); ++s) {
        const float dr = reds[s] - r, dg = greens[s] - g, db = blues[s] - b;
        const bool far = std::abs(dr) > levels || std::abs(dg) > levels || std::abs(db) > levels;
        errors[s] = 9 * dr * dr + 12 * dg * dg + 7 * db * db + closed[s] + (far ? outside : 0.0f);
    }
#endif
    // The first colour of least error, where that error is within the bound.
#ifdef __SSE2__
    __m128 leastOf4 = _mm_load_ps(errors.data());
    for (size_t s = 4; s < errors.size(); s += 4)
        leastOf4 = _mm_min_ps(leastOf4, _mm_load_ps(errors.data() + s));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, leastOf4);
    const float least = std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
#else
    const float least = *std::min_element(errors.begin(), errors.end());
#endif
    if (!(least < float(bound + 1)))
        return own;
    const size_t best = size_t(std::find(errors.begin(), errors.end(), least) - errors.begin());
    return uint8_t(best);
}

// Runs the table along the indices as the coder will build it (a clear
// code after the first code once code 4095 is taken), choosing as it goes.
// A wildcard prefers the transparent index, which in still areas starts
// long runs.  The size counts the codes at their widths (which grow by a
// bit right after code 2^width is assigned), the clear codes and the end
// code.
uint64_t LzwModel::choose(const StringChoice &c)
{
    const std::span<uint8_t> indices = c.indices;
    if (indices.empty())
        return 0;
    const uint32_t roots = 1u << c.codeSize;
    const uint32_t firstCode = roots + 2;
    uint32_t next = firstCode;
    uint32_t width = uint32_t(c.codeSize) + 1;
    uint64_t bits = width; // the clear code first
    reset(roots);
    takeColors(c);
    const uint64_t *wild = c.wildcards.data();
    const bool lossy = c.bound > 0;
    const int32_t channelBound = channelBoundOf(c.bound);
    const uint8_t slot = uint8_t(c.slot);
    const size_t colorCount = c.colors.size();
    const int32_t rectWidth = c.rect.x1 - c.rect.x0;
    if (testBit(wild, 0))
        indices[0] = slot;
    uint32_t prefix = indices[0];
    // The canvas position of pixel i, for the lossy choice.
    int32_t x = c.rect.x0, y = c.rect.y0;
    for (size_t i = 1; i < indices.size(); ++i) {
        if (++x == c.rect.x0 + rectWidth) {
            x = c.rect.x0;
            ++y;
        }
        const uint8_t own = indices[i];
        uint32_t code = find(prefix, own);
        uint8_t chosen = own;
        if (testBit(wild, i)) {
            const uint32_t transparentCode = find(prefix, slot);
            if (transparentCode || !code) {
                code = transparentCode;
                chosen = slot;
            }
        }
        if (!code && lossy) {
            const size_t at = size_t(y) * size_t(c.width) + size_t(x);
            const Pixel want = c.reference[at];
            if (want) {
                uint32_t bestScore = UINT32_MAX;
                for (uint32_t child = firstChild_[prefix]; child != none; child = nextSibling_[child]) {
                    const uint8_t symbol = symbol_[child];
                    Pixel shown;
                    if (c.slot >= 0 && symbol == slot) {
                        shown = c.below[at];
                        if (!shown)
                            continue; // transparent below: the pixel would vanish
                    } else if (symbol < colorCount) {
                        shown = c.colors[symbol];
                    } else {
                        continue;
                    }
                    const uint32_t error = colorError(shown, want);
                    if (error > c.bound || !withinEachChannel(shown, want, channelBound))
                        continue;
                    // A string that longer ones extend already is likelier
                    // to go on past this pixel: one that none extends
                    // counts half a bound worse.
                    const uint32_t score = error + (firstChild_[child] == none ? c.bound / 2 : 0);
                    if (score < bestScore) {
                        bestScore = score;
                        code = child;
                        chosen = symbol;
                    }
                }
            }
        }
        if (!code && lossy && chosen == own && c.reference[size_t(y) * size_t(c.width) + size_t(x)])
            chosen = startOfString(c.reference[size_t(y) * size_t(c.width) + size_t(x)], own, c.bound, channelBound);
        indices[i] = chosen;
        if (code) {
            prefix = code;
            continue;
        }
        bits += width;
        if (next == maxCodes) {
            // The table has been full since the last code: a clear code
            // follows this one, and the table starts again.
            bits += width;
            next = firstCode;
            width = uint32_t(c.codeSize) + 1;
            reset(roots);
        } else {
            add(prefix, chosen, next);
            if (next == (1u << width) && width < 12)
                ++width;
            ++next;
        }
        prefix = chosen;
    }
    bits += 2 * uint64_t(width); // the last string and the end code
    const uint64_t bytes = (bits + 7) / 8;
    return bytes + (bytes + 254) / 255;
}

} // namespace qk::encoder
