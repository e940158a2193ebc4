/*
 * Builds a palette from a histogram of weighted colours: it cuts the colour cube into boxes of low
 * variance, then refines the boxes' means by k-means over the histogram's cells. add() gathers
 * pixels over any number of canvases, and makePalette() copies the cell means to a list before it
 * turns the same tables into cumulative sums in place. From then on the tables no longer hold raw
 * counts, so errorOf() belongs before makePalette(), and a new histogram starts with reset(). The
 * box cuts read the cumulative tables, while refine() and errorOf() read the cell list.
 */
#include "encoder/quantizer.h"

#include "encoder/nearest_color.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qk::encoder {
namespace {

constexpr int side = Quantizer::side;

// Because lower bounds are exclusive, two halves can share the cut position as a bound without
// sharing a cell, and index 0 can serve as the bound below the first cell.
struct Box {
    int32_t r0, r1, g0, g1, b0, b1; // lower bounds exclusive, upper inclusive
    [[nodiscard]] int32_t volume() const { return (r1 - r0) * (g1 - g0) * (b1 - b0); }
};
enum Axis { axisRed, axisGreen, axisBlue };

size_t index(int r, int g, int b) { return (size_t(r) * side + size_t(g)) * side + size_t(b); }

// Sums a moment over the box from its eight corners by inclusion and exclusion, so the cost does
// not depend on the box's size. The table must be cumulative. Along one axis, counts 2, 0, 3
// accumulate to 2, 2, 5, and the box from 1 (exclusive) to 3 holds 5 - 2 = 3.
double volume(const Box &c, const std::vector<double> &m)
{
    return m[index(c.r1, c.g1, c.b1)] - m[index(c.r1, c.g1, c.b0)] - m[index(c.r1, c.g0, c.b1)] +
           m[index(c.r1, c.g0, c.b0)] - m[index(c.r0, c.g1, c.b1)] + m[index(c.r0, c.g1, c.b0)] +
           m[index(c.r0, c.g0, c.b1)] - m[index(c.r0, c.g0, c.b0)];
}
// The part of volume() that does not depend on the box's upper bound along the axis.
double bottom(const Box &c, Axis axis, const std::vector<double> &m)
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
double top(const Box &c, Axis axis, int at, const std::vector<double> &m)
{
    switch (axis) {
    case axisRed:
        return m[index(at, c.g1, c.b1)] - m[index(at, c.g1, c.b0)] - m[index(at, c.g0, c.b1)] + m[index(at, c.g0, c.b0)];
    case axisGreen:
        return m[index(c.r1, at, c.b1)] - m[index(c.r1, at, c.b0)] - m[index(c.r0, at, c.b1)] + m[index(c.r0, at, c.b0)];
    default:
        return m[index(c.r1, c.g1, at)] - m[index(c.r1, c.g0, at)] - m[index(c.r0, c.g1, at)] + m[index(c.r0, c.g0, at)];
    }
}

// The cumulative moments of a histogram, and the box cuts made over them.
struct Moments {
    const std::vector<double> &wt, &mr, &mg, &mb, &m2;

    // The summed, not averaged, squared distance of the box's pixels from their mean, so crowded
    // boxes weigh more. Two pixels at red 10 and 20 give 500 - 30 * 30 / 2 = 50, which is 25 for
    // each. The box must hold a pixel, as the count divides.
    double variance(const Box &c) const
    {
        const double dr = volume(c, mr), dg = volume(c, mg), db = volume(c, mb);
        return volume(c, m2) - (dr * dr + dg * dg + db * db) / volume(c, wt);
    }

    // The moments of the box being cut; the upper half of each trial cut is this less the lower
    // half.
    struct Whole {
        double r, g, b, w;
    };
    // The best cut of c along axis between first and last: the one that
    // leaves the largest sum of squared means weighted by count (the least
    // variance in the two halves).
    double maximize(const Box &c, Axis axis, int first, int last, int &cutAt, const Whole &whole) const
    {
        const double baseR = bottom(c, axis, mr), baseG = bottom(c, axis, mg), baseB = bottom(c, axis, mb),
                     baseW = bottom(c, axis, wt);
        double best = 0;
        // Stays -1, with a best of 0, when no position leaves pixels on both sides. A box one cell
        // thick along the axis gets there too, since first then equals last.
        cutAt = -1;
        for (int i = first; i < last; ++i) {
            double hr = baseR + top(c, axis, i, mr), hg = baseG + top(c, axis, i, mg), hb = baseB + top(c, axis, i, mb),
                   hw = baseW + top(c, axis, i, wt);
            if (hw <= 0)
                continue;
            double score = (hr * hr + hg * hg + hb * hb) / hw;
            hr = whole.r - hr;
            hg = whole.g - hg;
            hb = whole.b - hb;
            hw = whole.w - hw;
            if (hw <= 0)
                continue;
            // The sum of squares in the whole box is the same for every cut, so the largest score
            // leaves the least variance.
            score += (hr * hr + hg * hg + hb * hb) / hw;
            if (score > best) {
                best = score;
                cutAt = i;
            }
        }
        return best;
    }

    // Cuts a in place: a keeps the lower part and b receives the upper. Ties go to red, then
    // green. When it returns false a is unchanged and no axis can divide it: the winning axis has
    // no cut only if its score is 0, and then the other two have none either.
    bool cut(Box &a, Box &b) const
    {
        const Whole whole{volume(a, mr), volume(a, mg), volume(a, mb), volume(a, wt)};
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
};

// A mean divided back by its scale may round to just outside the range, and the cast to a byte
// would wrap without the clamp.
uint8_t channel(float v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

} // namespace

void Quantizer::allocate()
{
    for (auto *table : {&wt_, &mr_, &mg_, &mb_, &m2_})
        table->assign(cells, 0.0);
    pixels_ = 0;
    cellsFresh_ = false;
    cellList_.reserve(32768);
}

void Quantizer::reset()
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

void Quantizer::add(std::span<const Pixel> canvas)
{
    if (wt_.empty())
        allocate();
    cellsFresh_ = false;
    // The tables and the count in locals: through the members, the
    // compiler reloads each table's address and stores the count at every
    // pixel.
    double *wt = wt_.data(), *mr = mr_.data(), *mg = mg_.data(), *mb = mb_.data(), *m2 = m2_.data();
    int64_t added = 0;
    for (Pixel p : canvas) {
        // Only transparent pixels are 0; opaque black carries its alpha and is counted.
        if (!p)
            continue;
        // Cells are 8 levels wide and numbered from 1, so red 200 falls in 26. Position 0 on each
        // axis stays empty as the zero border that the cumulative sums start from.
        const size_t at = index((red(p) >> 3) + 1, (green(p) >> 3) + 1, (blue(p) >> 3) + 1);
        // With scaled coordinates, plain squared distances in the later steps are already the
        // weighted ones.
        const double x = red(p) * double(axisScale[0]), y = green(p) * double(axisScale[1]),
                     z = blue(p) * double(axisScale[2]);
        wt[at] += 1;
        mr[at] += x;
        mg[at] += y;
        mb[at] += z;
        m2[at] += x * x + y * y + z * z;
        ++added;
    }
    pixels_ += added;
}

double Quantizer::makePalette(int32_t maxColors, std::vector<Pixel> &palette)
{
    palette.clear();
    // Must run before cumulate(), which overwrites the raw counts the list is made from; refine()
    // relies on this list.
    collectCells();
    if (cellList_.empty())
        return 0;
    cumulate();
    const Moments moments{wt_, mr_, mg_, mb_, m2_};
    std::array<Box, 256> boxes{};
    std::array<double, 256> variance{};
    int32_t count = 1;
    boxes[0] = Box{0, side - 1, 0, side - 1, 0, side - 1};
    int32_t next = 0;
    // maxColors may be at most 256, the size of the box arrays. Below 2, the whole cube stays one
    // box and gives one colour.
    for (int32_t i = 1; i < maxColors; ++i) {
        if (moments.cut(boxes[size_t(next)], boxes[size_t(i)])) {
            // A box of a single cell cannot be cut, so its variance counts as 0 and it is never
            // picked.
            variance[size_t(next)] = boxes[size_t(next)].volume() > 1 ? moments.variance(boxes[size_t(next)]) : 0;
            variance[size_t(i)] = boxes[size_t(i)].volume() > 1 ? moments.variance(boxes[size_t(i)]) : 0;
            count = i + 1;
        } else {
            // The box cannot be divided: at variance 0 it is not picked again, and stepping i back
            // lets the next cut use the same slot. Each failure retires one box, so the loop still
            // ends.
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
        // No box is left that a cut could improve, so the palette may come out smaller than asked.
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

// The mean squared distance from the histogram's colours to the palette, weighted by pixel count.
// Each cell stands as its mean colour, so the spread within a cell is not counted. Without pixels
// or colours it is 0.
double Quantizer::errorOf(std::span<const Pixel> palette)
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

// The mean colour of each non-empty cell, from the raw histogram.
void Quantizer::collectCells()
{
    // The list is kept until the tables change, so repeated calls to errorOf() on one histogram
    // scan the cells once.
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

// Turns the histogram into cumulative moments: entry (r, g, b) becomes the
// sum over all cells up to r, g and b.
void Quantizer::cumulate()
{
    for (auto *table : {&wt_, &mr_, &mg_, &mb_, &m2_}) {
        std::vector<double> &m = *table;
        for (int r = 1; r < side; ++r) {
            std::array<double, side> area{};
            for (int g = 1; g < side; ++g) {
                // line sums the current row up to b, and area[b] sums the rows of this red slice
                // up to g; adding the finished slice before it completes the entry. The loops
                // start at 1 to leave the border at 0. A second run over the same tables would
                // accumulate the sums again.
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

// k-means over the cells: each cell goes to its nearest centre, and each
// centre moves to the mean of its cells.  Writes the palette in RGB and
// returns the error of the last assignment.
double Quantizer::refine(std::array<std::array<float, 3>, 256> &centres, int32_t count, std::vector<Pixel> &palette)
{
    NearestColor nearest;
    double error = 0;
    for (int pass = 0; pass <= refinements; ++pass) {
        palette.clear();
        for (int32_t k = 0; k < count; ++k) {
            const auto &c = centres[size_t(k)];
            palette.push_back(
                pack(channel(c[0] / axisScale[0]), channel(c[1] / axisScale[1]), channel(c[2] / axisScale[2])));
        }
        // The last pass only writes the centres moved by the pass before, so the error returned
        // was measured before that final move.
        if (pass == refinements)
            break;
        // Cells are assigned to the rounded colours, not the exact centres. The palette is still
        // in the order of the centres here, so the index found also names the centre.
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
            // A centre that drew no cells, such as the twin of an equal colour, keeps its place;
            // its mean would divide by zero.
            if (s[3] > 0)
                centres[size_t(k)] = {float(s[0] / s[3]), float(s[1] / s[3]), float(s[2] / s[3])};
        }
    }
    // Rounding may make two colours the same; a palette needs each once.
    std::sort(palette.begin(), palette.end());
    // unique() drops only neighbours that are equal, hence the sort, which also leaves the palette
    // ordered by pixel value: blue first, then green, then red.
    palette.erase(std::unique(palette.begin(), palette.end()), palette.end());
    return error;
}

} // namespace qk::encoder
