// qkgif/encoder.hpp - GIF files from true-colour RGBA frames.
//
// qkgif.h writes blocks of palette indices; most hosts start from RGBA
// pixels instead.  qkgif::Encoder takes frames of 8-bit RGBA (width * height
// * 4 bytes, row by row, each with its delay) and writes an animation, or a
// single image, through the public C functions only.  It is header-only
// C++20 and uses the standard library.
//
// How a frame becomes an image:
//
// - Alpha: a pixel whose alpha is below the threshold (128 by default) is
//   transparent; every other pixel is opaque, with its colour as stored (its
//   alpha is not used otherwise).
// - Exact colours: a frame of at most EncoderOptions::colors opaque colours
//   (one fewer when it has transparent pixels, which need an index of their
//   own) is written exactly: every pixel keeps its colour.  So is a frame of
//   more that changes at most colors - 1 of them from the frame before; it
//   is then drawn over that one (disposal 1).
// - Quantization: a frame of more colours gets a palette of that many
//   colours from a quantizer of our own.  Colours are compared in a weighted
//   RGB space in which green counts most and blue least, as the eye sees
//   them.  Wu's quantizer splits a histogram of 32 x 32 x 32 cells into
//   boxes of least variance (a picture of at most 4096 colours is split
//   over its exact colours instead); entries left over go to the pixels of
//   most error; then k-means refines the colours, over the cells' means and
//   then over the frame's pixels, which moves each colour to the centre of
//   the pixels that use it.
// - Dithering: serpentine Floyd-Steinberg (left to right, then right to
//   left) spreads each pixel's error to its neighbours, scaled by
//   EncoderOptions::dither (0.5 by default, 1 full, 0 off).  In a frame
//   after the first, a pixel whose source colour equals that of the
//   previous frame keeps the colour shown before when the palette has it,
//   so still areas do not flicker and stay out of the changed rectangle.
// - Palettes: the global palette is that of the first frame, or, when the
//   host passed the frames to learn() first, the colours of all of them (or
//   a palette quantized from all of them).  A later frame uses it when it
//   holds the frame's colours (exact frames) or when its error on the frame
//   is within a margin of a palette made for the frame alone (quantized
//   frames); otherwise the frame gets a local palette.
// - Frame optimization: the encoder holds one frame back until it sees the
//   next.  Identical consecutive frames are merged and their delays added
//   (up to 65535).  Each image is cropped to the rectangle in which the
//   frame differs from what the viewer shows before it.  Unchanged pixels
//   inside it keep their colour, or become the transparent index (an index
//   the image's pixels do not use), or either, pixel by pixel, whichever
//   continues the LZW string at hand; the global palette competes with a
//   local one of just the colours needed.  Each way is coded (or, for the
//   pixel-by-pixel choice, its dictionary counted) to measure it, and the
//   smallest is written.  The disposal method of each frame is chosen to
//   suit the next one: 1 (keep) when the next frame can be drawn over it,
//   2 (clear) when the next frame needs pixels made transparent again (the
//   rectangle then grows to cover them), or 3 (restore the previous) when
//   what was under the frame leaves the next frame a smaller rectangle.
//   The last frame keeps disposal 1.
// - The file holds "GIF89a", the screen with the global palette, the
//   NETSCAPE2.0 loop count when one is set, the comment, and the images; a
//   graphic control only where a delay, a disposal or transparency needs
//   one.
//
// Memory: four canvases of width * height * 4 bytes (the incoming frame,
// the frame held back, what the viewer shows, and the previous frame's
// source), three buffers of width * height bytes (image indices: the best
// choice, a trial, and marks), an LZW dictionary of 8 Ki entries and the
// colour maps, all allocated by open(); and, at the first frame that needs
// quantizing, the quantizer's tables (its moments, about 1.4 MiB, a table of
// 4096 exact colours and a colour cache of 64 Ki entries).  Nothing is
// allocated per pixel, per row or per frame.  Each frame is scanned whole
// once or twice (to normalize it and find what changed); the rest of the
// work is done inside the rectangle that changed.
//
// Results, not exceptions: every function returns an EncodeStatus, and an
// allocation failure becomes EncodeStatus::outOfMemory.  An Encoder is used
// by one thread at a time; several may work on several threads.
#ifndef QKGIF_ENCODER_HPP
#define QKGIF_ENCODER_HPP

#include <qkgif.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

namespace qkgif {

struct EncoderOptions {
    int32_t colors = 256;         // entries of each palette, 2 to 256 (clamped)
    // Floyd-Steinberg strength, 0 (off) to 1 (all of each error passed on;
    // clamped).  Half keeps gradients free of bands without the grain, and
    // the loss of detail, that full strength adds.
    float dither = 0.5f;
    uint8_t alphaThreshold = 128; // alpha below this is transparent; 0 keeps every pixel opaque
    int32_t loopCount = -1;       // -1 writes no loop extension (plays once), 0 loops forever, N repeats N times
    std::string comment{};        // written as a comment extension when not empty
    bool optimize = true;         // false writes every frame whole and merges nothing
    bool mergeIdentical = true;   // false keeps identical consecutive frames apart (an image of one transparent pixel each)
    bool interlace = false;       // store the rows of every image in interlaced order
};

enum class EncodeStatus {
    ok,
    openFailed,   // the file cannot be created
    badArgument,  // a size outside 1 to 65535, a delay outside 0 to 65535, or a call out of order
    badFrame,     // the frame does not hold width * height * 4 bytes
    outOfMemory,  // the canvases or tables could not be allocated
    writeFailed   // the library refused a block or a write failed; the file is not complete
};

namespace encoding {

// An RGBA pixel in one word: red in the low byte, alpha in the high byte.
// Transparent pixels are always 0, so two transparent pixels compare equal
// whatever colour they carried.
using Pixel = uint32_t;
constexpr Pixel opaque = 0xFF000000u;

constexpr Pixel pack(uint8_t r, uint8_t g, uint8_t b) { return Pixel(r) | Pixel(g) << 8 | Pixel(b) << 16 | opaque; }
constexpr uint8_t red(Pixel p) { return uint8_t(p); }
constexpr uint8_t green(Pixel p) { return uint8_t(p >> 8); }
constexpr uint8_t blue(Pixel p) { return uint8_t(p >> 16); }

// The weights of the colour space: squared differences of red, green and
// blue count 0.9, 1.2 and 0.7 times (their square roots scale the axes).
constexpr std::array<float, 3> axisScale{1.0f, 1.0723805f, 0.9219544f};

struct Rect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // [x0, x1) x [y0, y1)
    [[nodiscard]] bool empty() const { return x1 <= x0 || y1 <= y0; }
    [[nodiscard]] int64_t area() const { return empty() ? 0 : int64_t(x1 - x0) * (y1 - y0); }
    void add(int32_t x, int32_t y)
    {
        if (empty()) {
            *this = {x, y, x + 1, y + 1};
            return;
        }
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1);
        y1 = std::max(y1, y + 1);
    }
    void add(const Rect &r)
    {
        if (r.empty())
            return;
        if (empty()) {
            *this = r;
            return;
        }
        x0 = std::min(x0, r.x0);
        y0 = std::min(y0, r.y0);
        x1 = std::max(x1, r.x1);
        y1 = std::max(y1, r.y1);
    }
    [[nodiscard]] bool contains(int32_t x, int32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Opaque colours to palette indices: open addressing over a table four times
// the largest palette, so a probe rarely goes past its first slot.  Key 0
// marks a free slot (opaque pixels are never 0).
class ColorMap {
public:
    static constexpr size_t slots = 1024;

    void clear()
    {
        keys_.fill(0);
        count_ = 0;
    }
    [[nodiscard]] int32_t size() const { return count_; }
    [[nodiscard]] Pixel color(int32_t index) const { return colors_[size_t(index)]; }
    // The index of p, or -1.
    [[nodiscard]] int32_t find(Pixel p) const
    {
        for (size_t at = hash(p);; at = (at + 1) & (slots - 1)) {
            if (keys_[at] == p)
                return values_[at];
            if (keys_[at] == 0)
                return -1;
        }
    }
    // Adds p if it is new and there is room for it (256 colours); returns its
    // index, or -1 when the map is full.
    int32_t insert(Pixel p)
    {
        for (size_t at = hash(p);; at = (at + 1) & (slots - 1)) {
            if (keys_[at] == p)
                return values_[at];
            if (keys_[at] == 0) {
                if (count_ == 256)
                    return -1;
                keys_[at] = p;
                values_[at] = uint8_t(count_);
                colors_[size_t(count_)] = p;
                return count_++;
            }
        }
    }
    void assign(std::span<const Pixel> colors)
    {
        clear();
        for (Pixel p : colors)
            (void)insert(p);
    }
    [[nodiscard]] std::span<const Pixel> colors() const { return {colors_.data(), size_t(count_)}; }

private:
    static size_t hash(Pixel p) { return size_t((p * 0x9E3779B1u) >> 22) & (slots - 1); }

    std::array<Pixel, slots> keys_{};
    std::array<uint8_t, slots> values_{};
    std::array<Pixel, 256> colors_{};
    int32_t count_ = 0;
};

// The nearest palette colour in the weighted space.  Entries are sorted by
// their projection on the grey axis; since a projection on a unit vector is
// never longer than the distance itself, the search walks outwards from the
// query's projection and stops on each side once the projection alone is
// farther than the best match.
class NearestColor {
public:
    void build(std::span<const Pixel> palette)
    {
        count_ = int32_t(palette.size());
        for (size_t i = 0; i < palette.size(); ++i) {
            Entry &e = entries_[i];
            e.x = red(palette[i]) * axisScale[0];
            e.y = green(palette[i]) * axisScale[1];
            e.z = blue(palette[i]) * axisScale[2];
            e.key = key(e.x, e.y, e.z);
            e.index = int32_t(i);
        }
        std::sort(entries_.begin(), entries_.begin() + count_, [](const Entry &a, const Entry &b) { return a.key < b.key; });
    }
    // The index of the nearest colour to (x, y, z), in weighted coordinates;
    // distance receives the squared distance.
    [[nodiscard]] int32_t find(float x, float y, float z, float &distance) const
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
    [[nodiscard]] int32_t size() const { return count_; }

private:
    struct Entry {
        float key, x, y, z;
        int32_t index;
    };
    static float square(float v) { return v * v; }
    static float key(float x, float y, float z) { return (x + y + z) * 0.57735027f; }

    std::array<Entry, 256> entries_{};
    int32_t count_ = 0;
};

// Wu's colour quantizer over a 33 x 33 x 33 table of cumulative moments
// (count, weighted sums of the three axes, and of their squares), followed
// by k-means refinement over the non-empty cells.
class Quantizer {
public:
    static constexpr int side = 33;
    static constexpr size_t cells = size_t(side) * side * side;
    static constexpr int refinements = 4;

    // The tables are allocated at their first use, so that an encoder that
    // never quantizes never pays for them.
    void allocate()
    {
        for (auto *table : {&wt_, &mr_, &mg_, &mb_, &m2_})
            table->assign(cells, 0.0);
        pixels_ = 0;
        cellsFresh_ = false;
        cellList_.reserve(32768);
    }
    void reset()
    {
        if (wt_.empty()) {
            allocate();
            return;
        }
        for (auto *table : {&wt_, &mr_, &mg_, &mb_, &m2_})
            std::fill(table->begin(), table->end(), 0.0);
        pixels_ = 0;
        cellsFresh_ = false;
    }
    // Adds the opaque pixels of a canvas to the histogram.
    void add(std::span<const Pixel> canvas)
    {
        if (wt_.empty())
            allocate();
        cellsFresh_ = false;
        for (Pixel p : canvas) {
            if (!p)
                continue;
            const size_t at = index((red(p) >> 3) + 1, (green(p) >> 3) + 1, (blue(p) >> 3) + 1);
            const double x = red(p) * double(axisScale[0]), y = green(p) * double(axisScale[1]),
                         z = blue(p) * double(axisScale[2]);
            wt_[at] += 1;
            mr_[at] += x;
            mg_[at] += y;
            mb_[at] += z;
            m2_[at] += x * x + y * y + z * z;
            ++pixels_;
        }
    }
    [[nodiscard]] int64_t pixels() const { return pixels_; }

    // Makes a palette of at most maxColors colours from the histogram, which
    // it uses up (reset() before the next one).  Returns the mean squared
    // error per pixel of the cells' means against the palette.
    double makePalette(int32_t maxColors, std::vector<Pixel> &palette)
    {
        palette.clear();
        collectCells();
        if (cellList_.empty())
            return 0;
        cumulate();
        std::array<Box, 256> boxes{};
        std::array<double, 256> variance{};
        int32_t count = 1;
        boxes[0] = Box{0, side - 1, 0, side - 1, 0, side - 1};
        int32_t next = 0;
        for (int32_t i = 1; i < maxColors; ++i) {
            if (cut(boxes[size_t(next)], boxes[size_t(i)])) {
                variance[size_t(next)] = boxes[size_t(next)].volume() > 1 ? boxVariance(boxes[size_t(next)]) : 0;
                variance[size_t(i)] = boxes[size_t(i)].volume() > 1 ? boxVariance(boxes[size_t(i)]) : 0;
                count = i + 1;
            } else {
                variance[size_t(next)] = 0;
                --i;
            }
            next = 0;
            double most = variance[0];
            for (int32_t k = 1; k < count; ++k)
                if (variance[size_t(k)] > most) {
                    most = variance[size_t(k)];
                    next = k;
                }
            if (most <= 0)
                break;
        }
        std::array<std::array<float, 3>, 256> centres{};
        int32_t made = 0;
        for (int32_t k = 0; k < count; ++k) {
            const double w = volume(boxes[size_t(k)], wt_);
            if (w <= 0)
                continue;
            centres[size_t(made)] = {float(volume(boxes[size_t(k)], mr_) / w), float(volume(boxes[size_t(k)], mg_) / w),
                                     float(volume(boxes[size_t(k)], mb_) / w)};
            ++made;
        }
        return refine(centres, made, palette);
    }

    // The mean squared error per pixel of the histogram's cells against a
    // palette, without using up the histogram.
    double errorOf(std::span<const Pixel> palette)
    {
        collectCells();
        if (cellList_.empty() || palette.empty())
            return 0;
        NearestColor nearest;
        nearest.build(palette);
        double sum = 0, total = 0;
        for (const Cell &cell : cellList_) {
            float d;
            (void)nearest.find(cell.x, cell.y, cell.z, d);
            sum += double(d) * cell.count;
            total += cell.count;
        }
        return sum / total;
    }

private:
    struct Box {
        int32_t r0, r1, g0, g1, b0, b1; // lower bounds exclusive, upper inclusive
        [[nodiscard]] int32_t volume() const { return (r1 - r0) * (g1 - g0) * (b1 - b0); }
    };
    struct Cell {
        float x, y, z;
        double count;
    };
    enum Axis { axisRed, axisGreen, axisBlue };

    static size_t index(int r, int g, int b) { return (size_t(r) * side + size_t(g)) * side + size_t(b); }

    // The mean colour of each non-empty cell, from the raw histogram.
    void collectCells()
    {
        if (cellsFresh_)
            return;
        cellList_.clear();
        if (wt_.empty())
            return;
        for (size_t at = 0; at < cells; ++at) {
            const double w = wt_[at];
            if (w > 0)
                cellList_.push_back(Cell{float(mr_[at] / w), float(mg_[at] / w), float(mb_[at] / w), w});
        }
        cellsFresh_ = true;
    }

    // Turns the histogram into cumulative moments: entry (r, g, b) becomes
    // the sum over all cells up to r, g and b.
    void cumulate()
    {
        for (auto *table : {&wt_, &mr_, &mg_, &mb_, &m2_}) {
            std::vector<double> &m = *table;
            for (int r = 1; r < side; ++r) {
                std::array<double, side> area{};
                for (int g = 1; g < side; ++g) {
                    double line = 0;
                    for (int b = 1; b < side; ++b) {
                        line += m[index(r, g, b)];
                        area[size_t(b)] += line;
                        m[index(r, g, b)] = m[index(r - 1, g, b)] + area[size_t(b)];
                    }
                }
            }
        }
        cellsFresh_ = false;
    }

    static double volume(const Box &c, const std::vector<double> &m)
    {
        return m[index(c.r1, c.g1, c.b1)] - m[index(c.r1, c.g1, c.b0)] - m[index(c.r1, c.g0, c.b1)] +
               m[index(c.r1, c.g0, c.b0)] - m[index(c.r0, c.g1, c.b1)] + m[index(c.r0, c.g1, c.b0)] +
               m[index(c.r0, c.g0, c.b1)] - m[index(c.r0, c.g0, c.b0)];
    }
    // The part of volume() that does not depend on the box's upper bound along the axis.
    static double bottom(const Box &c, Axis axis, const std::vector<double> &m)
    {
        switch (axis) {
        case axisRed:
            return -m[index(c.r0, c.g1, c.b1)] + m[index(c.r0, c.g1, c.b0)] + m[index(c.r0, c.g0, c.b1)] -
                   m[index(c.r0, c.g0, c.b0)];
        case axisGreen:
            return -m[index(c.r1, c.g0, c.b1)] + m[index(c.r1, c.g0, c.b0)] + m[index(c.r0, c.g0, c.b1)] -
                   m[index(c.r0, c.g0, c.b0)];
        default:
            return -m[index(c.r1, c.g1, c.b0)] + m[index(c.r1, c.g0, c.b0)] + m[index(c.r0, c.g1, c.b0)] -
                   m[index(c.r0, c.g0, c.b0)];
        }
    }
    // The rest of volume() with the upper bound along the axis set to at.
    static double top(const Box &c, Axis axis, int at, const std::vector<double> &m)
    {
        switch (axis) {
        case axisRed:
            return m[index(at, c.g1, c.b1)] - m[index(at, c.g1, c.b0)] - m[index(at, c.g0, c.b1)] +
                   m[index(at, c.g0, c.b0)];
        case axisGreen:
            return m[index(c.r1, at, c.b1)] - m[index(c.r1, at, c.b0)] - m[index(c.r0, at, c.b1)] +
                   m[index(c.r0, at, c.b0)];
        default:
            return m[index(c.r1, c.g1, at)] - m[index(c.r1, c.g0, at)] - m[index(c.r0, c.g1, at)] +
                   m[index(c.r0, c.g0, at)];
        }
    }
    double boxVariance(const Box &c) const
    {
        const double dr = volume(c, mr_), dg = volume(c, mg_), db = volume(c, mb_);
        return volume(c, m2_) - (dr * dr + dg * dg + db * db) / volume(c, wt_);
    }

    struct Whole {
        double r, g, b, w;
    };
    // The best cut of c along axis between first and last: the one that
    // leaves the largest sum of squared means weighted by count (the least
    // variance in the two halves).
    double maximize(const Box &c, Axis axis, int first, int last, int &cutAt, const Whole &whole) const
    {
        const double baseR = bottom(c, axis, mr_), baseG = bottom(c, axis, mg_), baseB = bottom(c, axis, mb_),
                     baseW = bottom(c, axis, wt_);
        double best = 0;
        cutAt = -1;
        for (int i = first; i < last; ++i) {
            double hr = baseR + top(c, axis, i, mr_), hg = baseG + top(c, axis, i, mg_),
                   hb = baseB + top(c, axis, i, mb_), hw = baseW + top(c, axis, i, wt_);
            if (hw <= 0)
                continue;
            double score = (hr * hr + hg * hg + hb * hb) / hw;
            hr = whole.r - hr;
            hg = whole.g - hg;
            hb = whole.b - hb;
            hw = whole.w - hw;
            if (hw <= 0)
                continue;
            score += (hr * hr + hg * hg + hb * hb) / hw;
            if (score > best) {
                best = score;
                cutAt = i;
            }
        }
        return best;
    }

    bool cut(Box &a, Box &b) const
    {
        const Whole whole{volume(a, mr_), volume(a, mg_), volume(a, mb_), volume(a, wt_)};
        int cutR, cutG, cutB;
        const double maxR = maximize(a, axisRed, a.r0 + 1, a.r1, cutR, whole);
        const double maxG = maximize(a, axisGreen, a.g0 + 1, a.g1, cutG, whole);
        const double maxB = maximize(a, axisBlue, a.b0 + 1, a.b1, cutB, whole);
        b = a;
        if (maxR >= maxG && maxR >= maxB) {
            if (cutR < 0)
                return false;
            b.r0 = a.r1 = cutR;
        } else if (maxG >= maxR && maxG >= maxB) {
            if (cutG < 0)
                return false;
            b.g0 = a.g1 = cutG;
        } else {
            if (cutB < 0)
                return false;
            b.b0 = a.b1 = cutB;
        }
        return true;
    }

    // k-means over the cells: each cell goes to its nearest centre, and each
    // centre moves to the mean of its cells.  Writes the palette in RGB and
    // returns the error of the last assignment.
    double refine(std::array<std::array<float, 3>, 256> &centres, int32_t count, std::vector<Pixel> &palette)
    {
        NearestColor nearest;
        double error = 0;
        for (int pass = 0; pass <= refinements; ++pass) {
            palette.clear();
            for (int32_t k = 0; k < count; ++k) {
                const auto &c = centres[size_t(k)];
                palette.push_back(pack(channel(c[0] / axisScale[0]), channel(c[1] / axisScale[1]),
                                       channel(c[2] / axisScale[2])));
            }
            if (pass == refinements)
                break;
            nearest.build(palette);
            std::array<std::array<double, 4>, 256> sums{};
            error = 0;
            double total = 0;
            for (const Cell &cell : cellList_) {
                float d;
                const int32_t k = nearest.find(cell.x, cell.y, cell.z, d);
                auto &s = sums[size_t(k)];
                s[0] += cell.x * cell.count;
                s[1] += cell.y * cell.count;
                s[2] += cell.z * cell.count;
                s[3] += cell.count;
                error += double(d) * cell.count;
                total += cell.count;
            }
            error /= total;
            for (int32_t k = 0; k < count; ++k) {
                const auto &s = sums[size_t(k)];
                if (s[3] > 0)
                    centres[size_t(k)] = {float(s[0] / s[3]), float(s[1] / s[3]), float(s[2] / s[3])};
            }
        }
        // Rounding may make two colours the same; a palette needs each once.
        std::sort(palette.begin(), palette.end());
        palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
        return error;
    }
    static uint8_t channel(float v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

    std::vector<double> wt_, mr_, mg_, mb_, m2_;
    std::vector<Cell> cellList_;
    bool cellsFresh_ = false;
    int64_t pixels_ = 0;
};

// A picture of few distinct colours (a drawing, a chart, a screenshot) is
// quantized from its exact colours rather than from the cells: variance
// splitting, as Wu's but over the colours themselves, sorted along the axis
// of most variance and cut where the two halves' error is least, so that
// shades one level apart, which share a cell, can still get entries of
// their own.
class ExactColors {
public:
    static constexpr size_t limit = 4096;
    static constexpr size_t slots = 4 * limit;

    void allocate()
    {
        keys_.assign(slots, 0);
        counts_.assign(slots, 0);
        entries_.reserve(limit);
    }

    // Counts the opaque colours of a canvas; false when there are more than limit.
    bool collect(std::span<const Pixel> canvas)
    {
        if (keys_.empty())
            allocate();
        std::fill(keys_.begin(), keys_.end(), 0);
        size_t distinct = 0;
        for (Pixel p : canvas) {
            if (!p)
                continue;
            size_t at = size_t((p * 0x9E3779B1u) >> 18) & (slots - 1);
            while (keys_[at] != p && keys_[at] != 0)
                at = (at + 1) & (slots - 1);
            if (keys_[at] == 0) {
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
                entries_.push_back(Entry{{red(keys_[at]) * axisScale[0], green(keys_[at]) * axisScale[1],
                                          blue(keys_[at]) * axisScale[2]},
                                         double(counts_[at])});
        return true;
    }

    // A palette of at most maxColors from the colours collected; returns the
    // mean squared error per pixel.
    double makePalette(int32_t maxColors, std::vector<Pixel> &palette)
    {
        std::array<Box, 256> boxes{};
        int32_t count = 1;
        boxes[0] = measure(0, entries_.size());
        while (count < maxColors) {
            int32_t worst = -1;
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
            palette.push_back(pack(channel(b.sum[0] / b.weight / axisScale[0]), channel(b.sum[1] / b.weight / axisScale[1]),
                                   channel(b.sum[2] / b.weight / axisScale[2])));
            error += b.error;
            total += b.weight;
        }
        std::sort(palette.begin(), palette.end());
        palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
        return total > 0 ? error / total : 0;
    }

private:
    struct Entry {
        std::array<float, 3> x;
        double count;
    };
    struct Box {
        size_t begin = 0, end = 0;
        double weight = 0;
        std::array<double, 3> sum{};
        double squares = 0, error = 0;
    };

    static uint8_t channel(double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

    Box measure(size_t begin, size_t end) const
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
        b.error = b.weight > 0 ? b.squares - (b.sum[0] * b.sum[0] + b.sum[1] * b.sum[1] + b.sum[2] * b.sum[2]) / b.weight : 0;
        return b;
    }

    // Cuts box a in two along its axis of most variance, where the sum of
    // the halves' errors is least; the upper half goes to b.
    void split(Box &a, Box &b)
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
        std::sort(entries_.begin() + ptrdiff_t(a.begin), entries_.begin() + ptrdiff_t(a.end),
                  [axis](const Entry &x, const Entry &y) { return x.x[axis] < y.x[axis]; });
        // The error of a part is its squares less |sum|^2 / weight; the
        // squares add up to the same whatever the cut, so the best cut has
        // the largest sum of |sum|^2 / weight over the two parts.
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

    std::vector<Pixel> keys_;
    std::vector<uint32_t> counts_;
    std::vector<Entry> entries_;
};

// Counts the bytes the library's LZW coder makes of an image's indices,
// sub-block lengths included, without writing them.
struct SizeProbe {
    const uint8_t *data;
    size_t left;
    uint64_t bytes;

    static int32_t read(int32_t *count, const uint8_t **data, void *userData)
    {
        auto &probe = *static_cast<SizeProbe *>(userData);
        if (probe.left == 0)
            return qkLZWInputEnd;
        const size_t n = std::min<size_t>(probe.left, size_t(1) << 20);
        *count = int32_t(n);
        *data = probe.data;
        probe.data += n;
        probe.left -= n;
        return qkLZWInputData;
    }
    static int32_t write(int32_t count, const uint8_t *, void *userData)
    {
        static_cast<SizeProbe *>(userData)->bytes += uint64_t(count) + 1;
        return 1;
    }
};

inline uint64_t codedSize(std::span<const uint8_t> indices, int32_t codeSize)
{
    SizeProbe probe{indices.data(), indices.size(), 0};
    qkLZWCallbacks callbacks{SizeProbe::read, SizeProbe::write, &probe, 255};
    qkLZWParams params{12, uint8_t(codeSize)};
    if (qkLZWCompress(&callbacks, &params) != qkLZWResultOk)
        return std::numeric_limits<uint64_t>::max();
    return probe.bytes;
}

// The entries the library declares for a table of count colours (a power
// of two, at least 2), and the LZW code size of an image coded with it, as
// the writer derives them.
inline int32_t tableSize(int32_t count)
{
    int32_t size = 2;
    while (size < count)
        size *= 2;
    return size;
}
inline int32_t sizeField(int32_t count)
{
    int32_t field = 0;
    while ((2 << field) < count)
        ++field;
    return field;
}
// The code size the library's writer gives an image whose table has 2^bits
// entries, by the rule qkgif.h states for it: the encoder predicts it to
// weigh one table against another.
inline int32_t codeSizeFor(int32_t bits) { return bits < 2 ? 2 : bits; }

// Rows for the library's image writer, from an index buffer.
struct RowSource {
    const uint8_t *indices;
    int32_t width;
    int32_t height;

    static int32_t supply(int32_t kind, void *record, void *userData)
    {
        const auto &source = *static_cast<const RowSource *>(userData);
        if (kind != qkGifKindRow || !record)
            return 0;
        auto &row = *static_cast<qkGifRowInfo *>(record);
        if (row.row < 0 || row.row >= source.height || row.count != source.width)
            return 0;
        std::memcpy(row.pixels, source.indices + size_t(row.row) * size_t(source.width), size_t(row.count));
        return 1;
    }
};

} // namespace encoding

class Encoder {
public:
    Encoder() = default;
    // An Encoder still open closes its file as close() does, frame held
    // back included; only close() reports how that went.
    ~Encoder()
    {
        if (handle_)
            (void)close();
    }
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Creates the GIF file at path (a NUL-terminated 8-bit name, as for
    // qkGifOpenWriteFile) for frames of width x height pixels and allocates
    // everything the encoder needs.  Nothing is written before the first
    // frame has been seen.  An Encoder that is open already is closed first.
    [[nodiscard]] EncodeStatus open(const char *path, int32_t width, int32_t height, const EncoderOptions &options = {})
    {
        if (handle_)
            (void)close();
        if (!path || width < 1 || height < 1 || width > 65535 || height > 65535)
            return EncodeStatus::badArgument;
        try {
            options_ = options;
            options_.colors = std::clamp(options_.colors, 2, 256);
            options_.dither = std::isfinite(options_.dither) ? std::clamp(options_.dither, 0.0f, 1.0f) : 0.0f;
            width_ = width;
            height_ = height;
            const size_t pixels = size_t(width) * size_t(height);
            for (auto *canvas : {&incoming_, &pending_, &base_, &previousSource_})
                canvas->assign(pixels, 0);
            best_.assign(pixels, 0);
            trial_.assign(pixels, 0);
            wildcards_.assign(pixels, 0);
            dictionary_.assign(dictionarySlots, DictionaryEntry{});
            errors_.assign(size_t(width + 2) * 6, 0.0f);
            rowFirst_.assign(size_t(height), 0);
            rowLast_.assign(size_t(height), 0);
            palette_.reserve(256);
        } catch (const std::bad_alloc &) {
            release();
            return EncodeStatus::outOfMemory;
        } catch (const std::length_error &) {
            release();
            return EncodeStatus::outOfMemory;
        }
        handle_ = qkGifOpenWriteFile(path);
        if (!handle_) {
            release();
            return EncodeStatus::openFailed;
        }
        state_ = State{};
        incomingChange_ = pendingChange_ = baseDirty_ = Rect{};
        return EncodeStatus::ok;
    }

    // Optional, before the first add(): shows the encoder a frame the
    // animation will hold, so that the global palette can be made for all of
    // them.  Frames of the wrong size are passed over.
    void learn(std::span<const uint8_t> rgba)
    {
        if (!handle_ || state_.framesSeen > 0 || rgba.size() != incoming_.size() * 4)
            return;
        // pending_ is free before the first frame: it holds the frame
        // learned last, so only the pixels that changed since are counted.
        normalize(rgba, incoming_);
        const bool afterAnother = state_.learnedFrames > 0;
        if (!state_.learnedOverflow) {
            for (size_t at = 0; at < incoming_.size(); ++at) {
                const encoding::Pixel p = incoming_[at];
                if (afterAnother && p == pending_[at])
                    continue;
                if (!p)
                    state_.learnedTransparency = true;
                else if (learnedColors_.insert(p) < 0) {
                    // Too many colours for one palette: from here on the
                    // histogram counts them, the frames before with one
                    // pixel for each of their colours.
                    state_.learnedOverflow = true;
                    quantizer_.add(learnedColors_.colors());
                    break;
                }
            }
        }
        if (state_.learnedOverflow)
            quantizer_.add(incoming_);
        std::swap(incoming_, pending_);
        ++state_.learnedFrames;
    }

    // Optional, before the first add(), instead of or beside learn(): the
    // colours the frames will show, for the global palette, and whether
    // some pixels will be transparent.  Cheaper than learn() for a host
    // that knows its colours (as from the palettes of a GIF it re-encodes).
    void learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent)
    {
        if (!handle_ || state_.framesSeen > 0)
            return;
        state_.learnedTransparency = state_.learnedTransparency || transparent;
        for (const qkGifPaletteEntry &c : colors) {
            const Pixel p = encoding::pack(c.red, c.green, c.blue);
            if (!state_.learnedOverflow && learnedColors_.insert(p) < 0) {
                state_.learnedOverflow = true;
                quantizer_.add(learnedColors_.colors());
            }
            if (state_.learnedOverflow)
                quantizer_.add({&p, 1});
        }
        state_.learnedFrames = std::max(state_.learnedFrames, 2);
    }

    // Adds a frame: rgba holds width * height * 4 bytes, row by row, and
    // delay is in hundredths of a second.  The frame before it is written
    // now; this one when the next arrives, or at close().
    [[nodiscard]] EncodeStatus add(std::span<const uint8_t> rgba, int32_t delay)
    {
        if (!handle_)
            return EncodeStatus::badArgument;
        if (state_.failed)
            return EncodeStatus::writeFailed; // the file is not complete: close() reports it too
        if (delay < 0 || delay > 65535)
            return EncodeStatus::badArgument;
        if (rgba.size() != incoming_.size() * 4)
            return EncodeStatus::badFrame;
        try {
            normalize(rgba, incoming_);
            quantizeFrame();
            ++state_.framesSeen;
            if (state_.hasPending && options_.optimize && options_.mergeIdentical && incomingChange_.empty() &&
                state_.pendingDelay + delay <= 65535) {
                state_.pendingDelay += delay;
                ++state_.merged;
                return EncodeStatus::ok;
            }
            if (state_.hasPending && !writePending(&incoming_))
                return fail();
            std::swap(pending_, incoming_);
            pendingChange_ = incomingChange_;
            state_.pendingTransparent = state_.incomingTransparent;
            state_.hasPending = true;
            state_.pendingDelay = delay;
        } catch (const std::bad_alloc &) {
            state_.failed = true;
            return EncodeStatus::outOfMemory;
        }
        return EncodeStatus::ok;
    }

    // Writes the frame held back and the trailer, and closes the file.
    // A file without frames gets one transparent 1 x 1 image, so it is
    // still a valid GIF.
    [[nodiscard]] EncodeStatus close()
    {
        if (!handle_)
            return EncodeStatus::badArgument;
        bool ok = !state_.failed;
        try {
            if (ok && !state_.hasPending) {
                // No frame: one transparent canvas.
                std::fill(incoming_.begin(), incoming_.end(), 0);
                quantizeFrame();
                pendingChange_ = incomingChange_;
                std::swap(pending_, incoming_);
                state_.hasPending = true;
                state_.pendingDelay = 0;
            }
            if (ok)
                ok = writePending(nullptr);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
        const bool closed = qkGifCloseWriteFile(handle_) == 1;
        handle_ = nullptr;
        release();
        return ok && closed ? EncodeStatus::ok : EncodeStatus::writeFailed;
    }

    // Sets the loop count (as EncoderOptions::loopCount) while nothing has
    // been written yet; false afterwards, when the screen is in the file.
    bool setLoopCount(int32_t loopCount)
    {
        if (!handle_ || state_.screenWritten)
            return false;
        options_.loopCount = loopCount;
        return true;
    }

    [[nodiscard]] int32_t framesSeen() const { return state_.framesSeen; }     // frames added
    [[nodiscard]] int32_t imagesWritten() const { return state_.imagesWritten; } // images in the file
    [[nodiscard]] int32_t framesMerged() const { return state_.merged; }        // frames folded into the one before
    [[nodiscard]] bool exact() const { return !state_.quantized; }              // no frame needed quantizing

private:
    using Pixel = encoding::Pixel;
    using Rect = encoding::Rect;
    static constexpr size_t cacheSlots = size_t(1) << 16;
    // k-means steps over a quantized frame's own pixels after those over the
    // histogram's cells, which see each cell's mean only.
    static constexpr int pixelRefinements = 3;
    // A quantized frame keeps the global palette when its error there is at
    // most this many times, plus this much, that of its own palette.
    static constexpr double globalErrorRatio = 1.25;
    static constexpr double globalErrorSlack = 4.0;

    struct State {
        int32_t framesSeen = 0;
        int32_t learnedFrames = 0;
        bool learnedOverflow = false;
        bool learnedTransparency = false;
        bool hasGlobal = false;
        bool screenWritten = false;
        bool hasPending = false;
        int32_t pendingDelay = 0;
        bool quantized = false;
        bool keepBefore = false; // the incoming frame is exact only when drawn over the one before, kept
        bool previousExact = false; // frameColors_ holds every colour of the frame before
        bool sourceIsShown = false;
        bool incomingTransparent = false, pendingTransparent = false; // the frame before showed its source exactly: pending_ holds both
        bool failed = false;
        int32_t imagesWritten = 0;
        int32_t merged = 0;
        int32_t globalCount = 0; // entries declared for the global table
        uint32_t cacheGeneration = 0;
    };

    // One way to code the held-back frame's image.
    // What becomes of the pixels the viewer shows already: the transparent
    // index, their own colour, or either, whichever continues the LZW
    // string at hand.  Transparent ones always take the transparent index.
    enum class Unchanged { transparent, painted, either };
    struct Choice {
        bool global = false;
        Unchanged unchanged = Unchanged::painted;
        uint64_t cost = std::numeric_limits<uint64_t>::max();
    };

    EncodeStatus fail()
    {
        state_.failed = true;
        return EncodeStatus::writeFailed;
    }

    void release()
    {
        for (auto *canvas : {&incoming_, &pending_, &base_, &previousSource_}) {
            canvas->clear();
            canvas->shrink_to_fit();
        }
        best_ = {};
        trial_ = {};
        wildcards_ = {};
        dictionary_ = {};
        errors_ = {};
        cacheKeys_ = {};
        cacheValues_ = {};
    }

    // RGBA bytes to pixels: below the alpha threshold 0, else opaque.
    void normalize(std::span<const uint8_t> rgba, std::vector<Pixel> &out) const
    {
        // Bytes in memory order are red, green, blue, alpha: read as one
        // little-endian word they are already a Pixel but for the alpha.
        const uint32_t threshold = options_.alphaThreshold;
        const uint8_t *in = rgba.data();
        Pixel *o = out.data();
        for (size_t i = 0, n = out.size(); i < n; ++i, in += 4) {
            const uint32_t word = uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
            const Pixel keep = (word >> 24) >= threshold ? ~Pixel(0) : 0;
            o[i] = (word | encoding::opaque) & keep;
        }
    }

    // The global palette, before the first frame is quantized: the learned
    // colours when they fit, else the first frame's own (when it fits), else
    // a palette quantized from the learned frames.  Returns false when the
    // first frame is to make it.
    bool learnedGlobal(int32_t capacity)
    {
        if (state_.learnedFrames == 0)
            return false;
        if (!state_.learnedOverflow && learnedColors_.size() <= capacity) {
            palette_.assign(learnedColors_.colors().begin(), learnedColors_.colors().end());
            return true;
        }
        if (countColors(incoming_, capacity))
            return false;
        if (!state_.learnedOverflow) // too many colours for this capacity, not for the map
            quantizer_.add(learnedColors_.colors());
        (void)quantizer_.makePalette(capacity, palette_);
        quantizer_.reset();
        return !palette_.empty();
    }

    // Collects the distinct opaque colours of a canvas into frameColors_;
    // true when there are at most capacity of them.
    bool countColors(std::span<const Pixel> canvas, int32_t capacity)
    {
        frameColors_.clear();
        Pixel last = 0;
        for (Pixel p : canvas) {
            if (!p || p == last)
                continue;
            last = p;
            if (frameColors_.insert(p) < 0 || frameColors_.size() > capacity)
                return false;
        }
        return true;
    }

    // countColors for a frame after an exact one, from the colours of that
    // one (in frameColors_) and those of the pixels that changed: a superset
    // of the frame's colours, which costs a hash only per changed pixel.
    bool countColorsSincePrevious(int32_t capacity)
    {
        return frameColors_.size() <= capacity && addChangedColors(capacity);
    }

    // Adds to frameColors_ the colours of the opaque pixels in which
    // incoming_ differs from pending_ (inside incomingChange_); false once
    // there are more than capacity.
    bool addChangedColors(int32_t capacity)
    {
        const Rect &r = incomingChange_;
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const size_t row = size_t(y) * size_t(width_);
            for (int32_t x = r.x0; x < r.x1; ++x) {
                const Pixel p = incoming_[row + size_t(x)];
                if (p == pending_[row + size_t(x)] || !p)
                    continue;
                if (frameColors_.insert(p) < 0 || frameColors_.size() > capacity)
                    return false;
            }
        }
        return true;
    }

    // Like countColors, for the pixels in which incoming_ differs from the
    // frame before it.
    // Disposal 1 must serve: no pixel may turn transparent.
    bool countChangedColors(int32_t capacity)
    {
        frameColors_.clear();
        const Rect &r = incomingChange_;
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const size_t row = size_t(y) * size_t(width_);
            for (int32_t x = r.x0; x < r.x1; ++x)
                if (!incoming_[row + size_t(x)] && pending_[row + size_t(x)])
                    return false;
        }
        return addChangedColors(capacity);
    }

    // Whether incoming_ has transparent pixels: from pending_'s answer and
    // the pixels that changed, after a first frame, which is searched whole.
    bool incomingTransparency() const
    {
        if (!state_.hasPending)
            return hasTransparency(incoming_);
        if (!state_.pendingTransparent) {
            return anyZero(incoming_, incomingChange_);
        }
        // pending_ has transparent pixels; they may all lie in the change.
        if (anyZero(incoming_, incomingChange_))
            return true;
        for (int32_t y = 0; y < height_; ++y) {
            const Pixel *row = pending_.data() + size_t(y) * size_t(width_);
            for (int32_t x = 0; x < width_; ++x)
                if (!row[x] && !incomingChange_.contains(x, y))
                    return true;
        }
        return false;
    }

    bool anyZero(const std::vector<Pixel> &canvas, const Rect &r) const
    {
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const Pixel *row = canvas.data() + size_t(y) * size_t(width_);
            if (std::find(row + r.x0, row + r.x1, Pixel(0)) != row + r.x1)
                return true;
        }
        return false;
    }

    static bool hasTransparency(std::span<const Pixel> canvas)
    {
        return std::find(canvas.begin(), canvas.end(), Pixel(0)) != canvas.end();
    }

    // Turns the normalized frame in incoming_ into the colours it will show:
    // exactly, or through a palette with dithering.
    void quantizeFrame()
    {
        incomingChange_ = state_.hasPending ? difference(incoming_, pending_, Rect{0, 0, width_, height_})
                                            : Rect{0, 0, width_, height_};
        const bool transparent = incomingTransparency();
        state_.incomingTransparent = transparent;
        const bool first = state_.framesSeen == 0;
        const bool moreFrames = state_.learnedFrames > 1 || !first;
        const int32_t colors = options_.colors;
        const int32_t exactCapacity = colors - (transparent ? 1 : 0);
        const int32_t lossyCapacity = colors - (transparent || moreFrames || state_.learnedTransparency ? 1 : 0);

        if (first && !state_.hasGlobal) {
            if (learnedGlobal(colors - (state_.learnedFrames > 1 || state_.learnedTransparency ? 1 : 0))) {
                globalColors_.assign(palette_);
                state_.hasGlobal = true;
            }
        }
        state_.keepBefore = false;
        bool exactFrame = !first && state_.previousExact && countColorsSincePrevious(exactCapacity);
        if (!exactFrame)
            exactFrame = countColors(incoming_, exactCapacity);
        state_.previousExact = exactFrame;
        if (!exactFrame && !first && options_.optimize) {
            // A frame of many colours that changes few of them, drawn over
            // the one before with disposal 1, still paints few colours.
            exactFrame = state_.keepBefore = countChangedColors(colors - 1);
            state_.previousExact = false;
        }
        if (exactFrame) {
            // Exact: the frame shows its own colours.
            if (!state_.hasGlobal) {
                globalColors_.assign(frameColors_.colors());
                state_.hasGlobal = true;
            }
            copySource();
            return;
        }
        state_.quantized = true;
        quantizer_.reset();
        quantizer_.add(incoming_);
        double ownError = exactColors_.collect(incoming_) ? exactColors_.makePalette(lossyCapacity, palette_)
                                                          : quantizer_.makePalette(lossyCapacity, palette_);
        fillPalette(palette_, lossyCapacity);
        refineOnPixels(palette_, pixelRefinements);
        bool useGlobal = false;
        if (state_.hasGlobal && globalColors_.size() >= 2) {
            quantizer_.reset();
            quantizer_.add(incoming_);
            const double globalError = quantizer_.errorOf(globalColors_.colors());
            useGlobal = globalError <= ownError * globalErrorRatio + globalErrorSlack;
        }
        quantizer_.reset();
        if (useGlobal) {
            framePalette_.assign(globalColors_.colors());
        } else {
            framePalette_.assign(palette_);
            if (!state_.hasGlobal) {
                globalColors_.assign(palette_);
                state_.hasGlobal = true;
                useGlobal = true;
            }
        }
        dither();
        if (state_.hasPending)
            incomingChange_ = difference(incoming_, pending_, Rect{0, 0, width_, height_});
    }

    // The histogram's cells are 8 levels wide, so a picture of many colours
    // in few cells (a drawing's shades of one colour) leaves palette entries
    // unused.  Each goes to the pixel farthest from its colour in one of the
    // clusters of most error, which k-means then moves into place.
    void fillPalette(std::vector<Pixel> &palette, int32_t capacity)
    {
        if (palette.empty() || int32_t(palette.size()) >= capacity)
            return;
        nearest_.build(palette);
        std::array<double, 256> error{};
        std::array<float, 256> farthest{};
        std::array<Pixel, 256> farthestColor{};
        for (Pixel p : incoming_) {
            if (!p)
                continue;
            float d;
            const size_t k = size_t(nearest_.find(encoding::red(p) * encoding::axisScale[0],
                                                  encoding::green(p) * encoding::axisScale[1],
                                                  encoding::blue(p) * encoding::axisScale[2], d));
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

    // k-means steps over the frame's pixels themselves: each pixel goes to
    // its nearest colour, and each colour moves to the mean of its pixels,
    // unless one exact colour makes up most of them (a flat area, as in a
    // drawing), which it then keeps: the mean of a flat colour and its
    // anti-aliased edges would miss every pixel of the area a little.  The
    // candidate is found by a majority vote in one step and counted in the
    // next.
    void refineOnPixels(std::vector<Pixel> &palette, int passes)
    {
        std::array<Pixel, 256> candidate{}, counted{};
        std::array<uint32_t, 256> votes{}, hits{};
        for (int pass = 0; pass < passes; ++pass) {
            nearest_.build(palette);
            newCacheGeneration();
            std::array<std::array<double, 4>, 256> sums{};
            hits.fill(0);
            for (Pixel p : incoming_) {
                if (!p)
                    continue;
                const size_t k = size_t(lookup(encoding::red(p), encoding::green(p), encoding::blue(p)));
                auto &s = sums[k];
                s[0] += encoding::red(p);
                s[1] += encoding::green(p);
                s[2] += encoding::blue(p);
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
                    palette[k] = encoding::pack(uint8_t(std::lround(s[0] / s[3])), uint8_t(std::lround(s[1] / s[3])),
                                                uint8_t(std::lround(s[2] / s[3])));
            }
            counted = candidate;
            votes.fill(0);
        }
        std::sort(palette.begin(), palette.end());
        palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
    }

    // The frame shows its source, which is therefore found in pending_ by
    // the next frame.
    void copySource() { state_.sourceIsShown = true; }

    // The palette index for an RGB value, through a cache of exact colours
    // in front of the nearest-colour search.
    int32_t lookup(int32_t r, int32_t g, int32_t b)
    {
        const uint32_t rgb = uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16;
        const size_t slot = size_t((rgb * 0x9E3779B1u) >> 16) & (cacheSlots - 1);
        const uint32_t key = rgb | state_.cacheGeneration << 24;
        if (cacheKeys_[slot] == key)
            return cacheValues_[slot];
        float distance;
        const int32_t index = nearest_.find(float(r) * encoding::axisScale[0], float(g) * encoding::axisScale[1],
                                            float(b) * encoding::axisScale[2], distance);
        cacheKeys_[slot] = key;
        cacheValues_[slot] = uint8_t(index);
        return index;
    }

    void newCacheGeneration()
    {
        if (cacheKeys_.empty()) {
            cacheKeys_.assign(cacheSlots, 0);
            cacheValues_.assign(cacheSlots, 0);
        }
        // Generations 1 to 255 live in the keys' high byte; key 0 never matches a generation.
        if (++state_.cacheGeneration > 255) {
            std::fill(cacheKeys_.begin(), cacheKeys_.end(), 0);
            state_.cacheGeneration = 1;
        }
    }

    // Serpentine Floyd-Steinberg over incoming_ with framePalette_, in place.
    // errors_ holds two rows of (width + 2) RGB errors, one pixel of margin on
    // each side, for the row being mapped and the one below it.
    void dither()
    {
        nearest_.build(framePalette_.colors());
        newCacheGeneration();
        const float strength = options_.dither;
        const bool temporal = state_.framesSeen > 0;
        const int32_t w = width_;
        const size_t rowFloats = size_t(w + 2) * 3;
        std::fill(errors_.begin(), errors_.end(), 0.0f);
        float *current = errors_.data();
        float *below = errors_.data() + rowFloats;
        for (int32_t y = 0; y < height_; ++y) {
            const bool forward = (y & 1) == 0;
            std::fill(below, below + rowFloats, 0.0f);
            Pixel *row = incoming_.data() + size_t(y) * size_t(w);
            Pixel *sourceRow = previousSource_.data() + size_t(y) * size_t(w);
            const Pixel *previousRow = (state_.sourceIsShown ? pending_ : previousSource_).data() + size_t(y) * size_t(w);
            const Pixel *shownRow = pending_.data() + size_t(y) * size_t(w);
            for (int32_t i = 0; i < w; ++i) {
                const int32_t x = forward ? i : w - 1 - i;
                const Pixel source = row[x];
                const Pixel previous = previousRow[x];
                sourceRow[x] = source;
                if (!source)
                    continue; // transparent: nothing to map, no error to pass on
                float *e = current + size_t(x + 1) * 3;
                const float want[3] = {std::clamp(encoding::red(source) + e[0], 0.0f, 255.0f),
                                       std::clamp(encoding::green(source) + e[1], 0.0f, 255.0f),
                                       std::clamp(encoding::blue(source) + e[2], 0.0f, 255.0f)};
                Pixel chosen;
                if (temporal && source == previous && shownRow[x] && framePalette_.find(shownRow[x]) >= 0) {
                    chosen = shownRow[x];
                } else {
                    chosen = framePalette_.color(
                        lookup(int32_t(want[0] + 0.5f), int32_t(want[1] + 0.5f), int32_t(want[2] + 0.5f)));
                }
                row[x] = chosen;
                if (strength <= 0)
                    continue;
                const float error[3] = {(want[0] - encoding::red(chosen)) * strength,
                                        (want[1] - encoding::green(chosen)) * strength,
                                        (want[2] - encoding::blue(chosen)) * strength};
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
        state_.sourceIsShown = false;
    }

    // The rectangle in which two canvases differ, looked for inside scope.
    Rect difference(const std::vector<Pixel> &a, const std::vector<Pixel> &b, const Rect &scope) const
    {
        Rect r;
        for (int32_t y = scope.y0; y < scope.y1; ++y) {
            const Pixel *pa = a.data() + size_t(y) * size_t(width_);
            const Pixel *pb = b.data() + size_t(y) * size_t(width_);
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

    // Where the next frame differs from what the viewer shows below it when
    // the held-back frame's rectangle region is disposed of with d (2 clears
    // it, 3 restores base_), from the row extents of the differences to the
    // held-back frame itself (rowFirst_, rowLast_), which hold outside the
    // region.  feasible turns false when a pixel inside the region's rows
    // that the next frame shows transparent would be opaque below it (the
    // caller checks the other rows).
    Rect changeAfter(int32_t d, const Rect &region, const std::vector<Pixel> &next, bool &feasible) const
    {
        Rect change;
        feasible = true;
        for (int32_t y = 0; y < height_; ++y) {
            if (y < region.y0 || y >= region.y1) {
                if (rowFirst_[size_t(y)] < rowLast_[size_t(y)])
                    change.add(Rect{rowFirst_[size_t(y)], y, rowLast_[size_t(y)], y + 1});
                continue;
            }
            // Outside the region the next frame differs from pending_ only
            // within the row's extent.
            const size_t row = size_t(y) * size_t(width_);
            const int32_t from = std::min(region.x0, rowFirst_[size_t(y)] < rowLast_[size_t(y)] ? rowFirst_[size_t(y)] : region.x0);
            const int32_t to = std::max(region.x1, rowLast_[size_t(y)]);
            for (int32_t x = from; x < to; ++x) {
                const size_t at = row + size_t(x);
                const Pixel under = x < region.x0 || x >= region.x1 ? pending_[at] : d == 2 ? 0 : base_[at];
                if (under == next[at])
                    continue;
                if (!next[at])
                    feasible = false;
                change.add(x, y);
            }
        }
        return change;
    }

    // Picks the held-back frame's disposal for the next frame, and may widen
    // its rectangle so that clearing it leaves transparent what the next
    // frame shows transparent.  The cost of a choice is the area of the
    // next frame's rectangle, and for disposal 2 the area the held-back
    // frame's own rectangle grows by.
    int32_t chooseDisposal(Rect &rect, const std::vector<Pixel> &next)
    {
        Rect keepChange, clear = rect; // clear: the pixels disposal 2 must clear
        bool keepFeasible = true;      // no pixel the next frame shows transparent is opaque in this one
        bool restoreFeasible = true;   // nor outside its rectangle, where disposal 3 leaves it
        const Rect &scope = incomingChange_; // next differs from pending_ only here
        std::fill(rowFirst_.begin(), rowFirst_.end(), 0);
        std::fill(rowLast_.begin(), rowLast_.end(), 0);
        for (int32_t y = scope.y0; y < scope.y1; ++y) {
            const Pixel *n = next.data() + size_t(y) * size_t(width_);
            const Pixel *p = pending_.data() + size_t(y) * size_t(width_);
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
        if (keepFeasible && (state_.keepBefore || keepChange.empty()))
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
            const Rect change = changeAfter(d, r, next, feasible);
            if (!feasible)
                continue;
            const int64_t cost = change.area() + (r.area() - rect.area());
            if (cost < bestCost) {
                bestCost = cost;
                best = d;
            }
        }
        if (best == 2)
            rect = clear;
        return best;
    }

    // Writes the screen, loop count and comment before the first image.
    bool writeHeader(bool moreFrames)
    {
        const int32_t count = globalColors_.size();
        int32_t declared = count;
        // A slot for the transparent index: an image may use any index its
        // pixels do not, and a table padded to a power of two has free ones.
        // Two colours get a third entry, which costs no code bit.
        const bool wantSlot = moreFrames || state_.learnedTransparency || hasTransparency(pending_);
        if (count == 2 && wantSlot)
            declared = 3;
        state_.globalCount = declared;
        std::array<qkGifPaletteEntry, 256> entries{};
        for (int32_t i = 0; i < count; ++i) {
            const Pixel p = globalColors_.color(i);
            entries[size_t(i)] = {encoding::red(p), encoding::green(p), encoding::blue(p), 0};
        }
        qkGifScreenInfo screen{};
        screen.width = width_;
        screen.height = height_;
        screen.hasGlobalPalette = count > 0 ? 1 : 0;
        screen.colorCount = count > 0 ? declared : 2;
        screen.palette = count > 0 ? entries.data() : nullptr;
        if (qkGifWriteFile(handle_, qkGifKindScreen, &screen) == 0)
            return false;
        state_.screenWritten = true;
        if (options_.loopCount >= 0) {
            const uint16_t loops = uint16_t(std::min(options_.loopCount, 65535));
            const uint8_t data[3] = {1, uint8_t(loops & 0xFF), uint8_t(loops >> 8)};
            qkGifAppInfo app{};
            std::memcpy(app.identifier, "NETSCAPE", 8);
            std::memcpy(app.authCode, "2.0", 3);
            app.dataLength = 3;
            app.data = data;
            if (qkGifWriteFile(handle_, qkGifKindApplication, &app) == 0)
                return false;
        }
        if (!options_.comment.empty() && options_.comment.size() <= size_t(INT32_MAX)) {
            qkGifCommentInfo comment{};
            comment.length = int32_t(options_.comment.size());
            comment.data = reinterpret_cast<const uint8_t *>(options_.comment.data());
            if (qkGifWriteFile(handle_, qkGifKindComment, &comment) == 0)
                return false;
        }
        return true;
    }

    int32_t globalCodeSize() const { return encoding::codeSizeFor(encoding::sizeField(state_.globalCount) + 1); }

    // Fills out with the indices of the rectangle: transparent pixels become
    // slot, and so do unchanged ones when they are to be transparent; every
    // other pixel gets its colour's index.  For Unchanged::either, unchanged
    // pixels get their colour and are marked in wildcards_ first.
    // Returns, for Unchanged::either, the size the code stream will have at
    // codeSize; 0 otherwise.
    uint64_t indicesFor(const Rect &r, const encoding::ColorMap &map, int32_t slot, Unchanged unchanged,
                        int32_t codeSize, std::vector<uint8_t> &out)
    {
        uint8_t *o = out.data();
        uint8_t *wild = wildcards_.data();
        for (int32_t y = r.y0; y < r.y1; ++y) {
            const size_t row = size_t(y) * size_t(width_);
            for (int32_t x = r.x0; x < r.x1; ++x, ++o, ++wild) {
                const Pixel t = pending_[row + size_t(x)];
                const bool same = t == base_[row + size_t(x)];
                *wild = uint8_t(unchanged == Unchanged::either && same && t);
                if (!t || (unchanged == Unchanged::transparent && same))
                    *o = uint8_t(slot);
                else
                    *o = uint8_t(std::max(map.find(t), 0));
            }
        }
        if (unchanged == Unchanged::either)
            return chooseWildcards({out.data(), size_t(o - out.data())}, slot, codeSize);
        return 0;
    }

    // Runs a GIF LZW dictionary along the indices, as the coder will build
    // it (a clear code after the first code once code 4095 is taken), and
    // sets each wildcard to the transparent index or keeps its colour:
    // whichever extends the string at hand, preferring the transparent
    // index, which in still areas starts long runs.
    //
    // Returns the size of the code stream it ran, in bytes with the
    // sub-blocks' length bytes: the codes it emitted at their widths (which
    // grow by a bit right after code 2^width is assigned), the clear codes
    // and the end code: what the coder will make of the indices.
    uint64_t chooseWildcards(std::span<uint8_t> indices, int32_t slot, int32_t codeSize)
    {
        if (indices.empty())
            return 0;
        const uint32_t firstCode = (1u << codeSize) + 2;
        uint32_t next = firstCode;
        uint32_t width = uint32_t(codeSize) + 1;
        uint64_t bits = width; // the clear code first
        ++dictionaryGeneration_;
        const uint8_t *wild = wildcards_.data();
        if (wild[0])
            indices[0] = uint8_t(slot);
        uint32_t prefix = indices[0];
        for (size_t i = 1; i < indices.size(); ++i) {
            const uint8_t own = indices[i];
            uint32_t code = findCode(prefix, own);
            uint8_t chosen = own;
            if (wild[i]) {
                const uint32_t transparentCode = findCode(prefix, uint8_t(slot));
                if (transparentCode || !code) {
                    code = transparentCode;
                    chosen = uint8_t(slot);
                }
            }
            indices[i] = chosen;
            if (code) {
                prefix = code;
                continue;
            }
            bits += width;
            if (next == 4096) {
                // The table has been full since the last code: a clear code
                // follows this one, and the table starts again.
                bits += width;
                next = firstCode;
                width = uint32_t(codeSize) + 1;
                ++dictionaryGeneration_;
            } else {
                addCode(prefix, chosen, next);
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

    static size_t dictionarySlot(uint32_t key) { return size_t((key * 0x9E3779B1u) >> 19) & (dictionarySlots - 1); }

    // The code of prefix followed by symbol, or 0 (no code is 0 once strings begin).
    uint32_t findCode(uint32_t prefix, uint8_t symbol) const
    {
        const uint32_t key = prefix << 8 | symbol;
        for (size_t at = dictionarySlot(key);; at = (at + 1) & (dictionarySlots - 1)) {
            const DictionaryEntry &e = dictionary_[at];
            if (e.generation != dictionaryGeneration_)
                return 0;
            if (e.key == key)
                return e.code;
        }
    }
    void addCode(uint32_t prefix, uint8_t symbol, uint32_t code)
    {
        const uint32_t key = prefix << 8 | symbol;
        size_t at = dictionarySlot(key);
        while (dictionary_[at].generation == dictionaryGeneration_)
            at = (at + 1) & (dictionarySlots - 1);
        dictionary_[at] = DictionaryEntry{key, code, dictionaryGeneration_};
    }

    // The colours of the held-back frame inside its rectangle.
    struct Census {
        bool transparent = false;     // some pixel stays transparent (it needs the transparent index)
        int64_t unchanged = 0;        // pixels the viewer shows already
        bool changedOverflow = false; // more than 256 colours are painted (cannot happen: one palette each)
        bool unchangedOverflow = false;
    };

    Census census(const Rect &rect)
    {
        Census c;
        changed_.clear();
        unchanged_.clear();
        for (int32_t y = rect.y0; y < rect.y1; ++y) {
            const size_t row = size_t(y) * size_t(width_);
            for (int32_t x = rect.x0; x < rect.x1; ++x) {
                const Pixel t = pending_[row + size_t(x)];
                if (!t) {
                    c.transparent = true;
                    ++c.unchanged;
                } else if (options_.optimize && t == base_[row + size_t(x)]) {
                    ++c.unchanged;
                    if (unchanged_.insert(t) < 0)
                        c.unchangedOverflow = true;
                } else if (changed_.insert(t) < 0) {
                    c.changedOverflow = true;
                }
            }
        }
        return c;
    }

    // The local palette of a choice: the painted colours, the unchanged ones
    // too when they are painted, and the transparent slot after them.
    int32_t makeLocal(const Choice &c, const Census &census, int32_t &slot)
    {
        localColors_.assign(changed_.colors());
        if (c.unchanged != Unchanged::transparent)
            for (Pixel p : unchanged_.colors())
                (void)localColors_.insert(p);
        const bool needsSlot = needsSlotFor(c.unchanged, census);
        slot = needsSlot ? localColors_.size() : -1;
        return localEntries(localColors_.size() + (needsSlot ? 1 : 0));
    }

    static bool needsSlotFor(Unchanged unchanged, const Census &census)
    {
        return unchanged == Unchanged::painted ? census.transparent : census.unchanged > 0;
    }

    // Writes the frame held back, over base_, choosing its disposal for
    // next (null for the last frame); then base_ becomes what the viewer
    // shows after it.
    bool writePending(const std::vector<Pixel> *next)
    {
        // pending_ differs from the frame written before it only in
        // pendingChange_, and base_ from that frame only where it was
        // disposed of.
        Rect scope = pendingChange_;
        scope.add(baseDirty_);
        Rect rect = options_.optimize ? difference(pending_, base_, scope) : Rect{0, 0, width_, height_};
        int32_t disposal = 1;
        if (next && options_.optimize)
            disposal = chooseDisposal(rect, *next);
        else if (next && hasTransparency(*next))
            disposal = 2; // whole frames: clearing lets the next frame show its transparent pixels
        if (rect.empty())
            rect = Rect{0, 0, 1, 1}; // a frame that changes nothing still needs an image for its delay
        if (!state_.screenWritten && !writeHeader(next != nullptr))
            return false;

        const Census counted = census(rect);
        if (counted.changedOverflow)
            return false;
        auto inGlobal = [&](Pixel p) { return globalColors_.find(p) >= 0; };
        const bool globalHasChanged = std::all_of(changed_.colors().begin(), changed_.colors().end(), inGlobal);
        const bool globalHasUnchanged = !counted.unchangedOverflow &&
                                        std::all_of(unchanged_.colors().begin(), unchanged_.colors().end(), inGlobal);
        const int32_t w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
        const size_t count = size_t(w) * size_t(h);
        // The global table's transparent index for an image: one its painted
        // pixels do not use, with unchanged ones painted or not.
        const int32_t slotBesideChanged = unusedGlobalIndex(false);
        const int32_t slotBesideAll = globalHasUnchanged ? unusedGlobalIndex(true) : -1;

        // Candidates: the global or a local palette, and unchanged pixels
        // left transparent or painted (transparent ones always keep the
        // transparent index).  Each feasible one is coded to measure it,
        // when there is more than one.
        std::array<Choice, 6> candidates{};
        int32_t feasible = 0;
        for (const bool global : {true, false}) {
            const int32_t before = feasible;
            for (const Unchanged unchanged : {Unchanged::either, Unchanged::transparent, Unchanged::painted}) {
                if (unchanged != Unchanged::painted && unchanged_.size() == 0)
                    continue; // no opaque pixel is unchanged: the same indices as painting them
                if (unchanged == Unchanged::transparent && feasible > before)
                    continue; // either, which prefers the transparent index, does as well or better
                if (!global && unchanged == Unchanged::painted && feasible > before)
                    continue; // with a local palette, painting rarely wins and costs a trial
                // A local palette is tried when the global one cannot serve
                // or when the local one codes with fewer bits.
                if (!global && before > 0) {
                    const int32_t colors = changed_.size() + 1;
                    if (localCodeSize(localEntries(colors)) >= globalCodeSize())
                        break;
                }
                const bool needsSlot = needsSlotFor(unchanged, counted);
                const bool paintsUnchanged = unchanged != Unchanged::transparent;
                if (global) {
                    const int32_t globalSlot = paintsUnchanged ? slotBesideAll : slotBesideChanged;
                    if (!globalHasChanged || (needsSlot && globalSlot < 0) || (paintsUnchanged && !globalHasUnchanged))
                        continue;
                } else {
                    const int32_t colors =
                        changed_.size() + (paintsUnchanged ? unchanged_.size() : 0) + (needsSlot ? 1 : 0);
                    if (colors > 256 || (paintsUnchanged && counted.unchangedOverflow))
                        continue;
                }
                candidates[size_t(feasible++)] = Choice{global, unchanged, 0};
            }
        }
        if (feasible == 0)
            return false;
        Choice best;
        for (int32_t k = 0; k < feasible; ++k) {
            Choice &c = candidates[size_t(k)];
            int32_t slot = -1, codeSize = globalCodeSize();
            uint64_t paletteBytes = 0;
            const encoding::ColorMap *map = &globalColors_;
            if (c.global) {
                slot = c.unchanged == Unchanged::transparent ? slotBesideChanged : slotBesideAll;
            } else {
                const int32_t entries = makeLocal(c, counted, slot);
                paletteBytes = uint64_t(encoding::tableSize(entries)) * 3;
                codeSize = localCodeSize(entries);
                map = &localColors_;
            }
            if (feasible == 1) {
                (void)indicesFor(rect, *map, slot, c.unchanged, codeSize, best_);
                best = c;
                break;
            }
            // A local palette saves code bits and costs its table: when the
            // best global choice, scaled to the local code width, plus the
            // table is no smaller, it is not coded to measure it.
            if (!c.global && best.global && best.cost != std::numeric_limits<uint64_t>::max() &&
                best.cost * uint64_t(codeSize + 1) / uint64_t(globalCodeSize() + 1) + paletteBytes >= best.cost)
                continue;

            // Either way ran the coder's dictionary already, which measured it.
            const uint64_t measured = indicesFor(rect, *map, slot, c.unchanged, codeSize, trial_);
            c.cost = (measured ? measured : encoding::codedSize({trial_.data(), count}, codeSize)) + paletteBytes;
            if (c.cost < best.cost) {
                best = c;
                std::swap(best_, trial_);
            }
        }
        const std::span<const uint8_t> indices{best_.data(), count};

        // The chosen palette again, for the record.
        std::array<qkGifPaletteEntry, 256> entries{};
        int32_t localCount = 0;
        int32_t slot = best.unchanged == Unchanged::transparent ? slotBesideChanged : slotBesideAll;
        if (!best.global) {
            localCount = makeLocal(best, counted, slot);
            for (int32_t i = 0; i < localColors_.size(); ++i) {
                const Pixel p = localColors_.color(i);
                entries[size_t(i)] = {encoding::red(p), encoding::green(p), encoding::blue(p), 0};
            }
        }
        const bool single = next == nullptr && state_.imagesWritten == 0;
        const bool anyTransparent = slot >= 0 && needsSlotFor(best.unchanged, counted) &&
                                    std::find(indices.begin(), indices.end(), uint8_t(slot)) != indices.end();
        encoding::RowSource rows{indices.data(), w, h};
        qkGifImageInfo info{};
        info.left = rect.x0;
        info.top = rect.y0;
        info.width = w;
        info.height = h;
        info.interlaced = options_.interlace ? 1 : 0;
        info.hasLocalPalette = best.global ? 0 : 1;
        info.colorCount = best.global ? 0 : localCount;
        info.palette = best.global ? nullptr : entries.data();
        info.hasGraphicControl = single && !anyTransparent && state_.pendingDelay == 0 ? 0 : 1;
        info.transparent = anyTransparent ? 1 : 0;
        info.transparentIndex = uint8_t(anyTransparent ? slot : 0);
        info.delay = state_.pendingDelay;
        info.disposal = uint8_t(single ? 0 : disposal);
        info.rowCallback = encoding::RowSource::supply;
        info.rowUserData = &rows;
        if (qkGifWriteFile(handle_, qkGifKindImage, &info) != 1)
            return false;
        ++state_.imagesWritten;

        // What the viewer shows next: only the rectangle changes.
        for (int32_t y = rect.y0; y < rect.y1; ++y) {
            Pixel *out = base_.data() + size_t(y) * size_t(width_);
            const Pixel *in = pending_.data() + size_t(y) * size_t(width_);
            if (disposal == 1)
                std::copy(in + rect.x0, in + rect.x1, out + rect.x0);
            else if (disposal == 2)
                std::fill(out + rect.x0, out + rect.x1, Pixel(0));
            // 3: base_ already holds what was under the frame.
        }
        baseDirty_ = disposal == 1 ? Rect{} : rect;
        return true;
    }

    // The first index of the global table that no colour in changed_ (and,
    // with unchanged, in unchanged_) uses, or -1.
    int32_t unusedGlobalIndex(bool unchanged) const
    {
        std::array<bool, 256> used{};
        for (Pixel p : changed_.colors())
            if (const int32_t i = globalColors_.find(p); i >= 0)
                used[size_t(i)] = true;
        if (unchanged)
            for (Pixel p : unchanged_.colors())
                if (const int32_t i = globalColors_.find(p); i >= 0)
                    used[size_t(i)] = true;
        const int32_t entries = globalColors_.size() > 0 ? encoding::tableSize(state_.globalCount) : 0;
        for (int32_t i = 0; i < entries; ++i)
            if (!used[size_t(i)])
                return i;
        return -1;
    }

    // A table of two entries takes the screen's code size in the library's
    // writer; a third entry keeps it at 2 bits when the screen's is larger.
    int32_t localEntries(int32_t entries) const
    {
        entries = std::max(entries, 1);
        if (entries <= 2 && globalCodeSize() > 2)
            entries = 3;
        return entries;
    }
    int32_t localCodeSize(int32_t entries) const
    {
        const int32_t field = encoding::sizeField(entries);
        return field == 0 ? globalCodeSize() : encoding::codeSizeFor(field + 1);
    }

    EncoderOptions options_{};
    qkGifHandle handle_ = nullptr;
    int32_t width_ = 0, height_ = 0;
    State state_{};
    std::vector<Pixel> incoming_, pending_, base_, previousSource_;
    std::vector<uint8_t> best_, trial_, wildcards_;
    struct DictionaryEntry {
        uint32_t key = 0, code = 0, generation = 0;
    };
    static constexpr size_t dictionarySlots = 8192;
    std::vector<DictionaryEntry> dictionary_;
    uint32_t dictionaryGeneration_ = 0;
    std::vector<float> errors_;
    Rect incomingChange_, pendingChange_; // where each differs from the frame before it
    Rect baseDirty_;                      // where base_ differs from the frame written last
    std::vector<int32_t> rowFirst_, rowLast_; // per row, the span in which the next frame differs from the held-back one
    std::vector<uint32_t> cacheKeys_;
    std::vector<uint8_t> cacheValues_;
    std::vector<Pixel> palette_;
    encoding::Quantizer quantizer_;
    encoding::ExactColors exactColors_;
    encoding::NearestColor nearest_;
    encoding::ColorMap learnedColors_, globalColors_, framePalette_, frameColors_, changed_, unchanged_, localColors_;
};

} // namespace qkgif

#endif
