#include "encoder/image_choice.h"

#include <qkgif.h>

#include <algorithm>
#include <array>

namespace qk::encoder {
namespace {

// Counts what the coder writes instead of writing it.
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

// Whether the viewer shows pixel at well enough already.
bool shownAlready(const ImageRequest &request, size_t at, int32_t x, int32_t y)
{
    const Pixel t = request.held[at], b = request.below[at];
    if (t == b)
        return true;
    if (!t || !b || request.unchangedError == 0 || (request.kept && !request.kept->test(x, y)))
        return false;
    return colorError(request.reference[at], b) <= request.unchangedError;
}

// The colour an unchanged pixel is painted with: its own, but for a pixel
// held (request.kept), which keeps the viewer's, so that painting it does
// not move it.  A frame of exact colours paints its own, which keeps the
// colours of an image within the frame's.
Pixel paintedUnchanged(const ImageRequest &request, size_t at)
{
    return request.kept ? request.below[at] : request.held[at];
}

bool needsSlotFor(Unchanged unchanged, bool transparent, int64_t unchangedPixels)
{
    return unchanged == Unchanged::painted ? transparent : unchangedPixels > 0;
}

} // namespace

uint64_t codedSize(std::span<const uint8_t> indices, int32_t codeSize)
{
    SizeProbe probe{indices.data(), indices.size(), 0};
    qkLZWCallbacks callbacks{SizeProbe::read, SizeProbe::write, &probe, 255};
    qkLZWParams params{12, uint8_t(codeSize)};
    if (qkLZWCompress(&callbacks, &params) != qkLZWResultOk)
        return std::numeric_limits<uint64_t>::max();
    return probe.bytes;
}

void ImageChooser::allocate(size_t pixels, Workers *workers)
{
    workers_ = workers;
    bands_.assign(size_t(bandLimit), Band{});
    best_.assign(pixels, 0);
    trial_.assign(pixels, 0);
    wildcards_.assign((pixels + 63) / 64, 0);
    shown_.assign((pixels + 63) / 64, 0);
    model_.allocate();
}

void ImageChooser::release()
{
    best_ = {};
    trial_ = {};
    wildcards_ = {};
    shown_ = {};
    bands_ = {};
    workers_ = nullptr;
    model_.release();
}

// How many bands the census and the indices of count pixels take, and
// bandPixels_ for them.
int32_t ImageChooser::bandsFor(size_t count)
{
    int32_t bands = 1;
    if (workers_ && workers_->size() > 1 && count >= 2 * bandMinimum)
        bands = int32_t(std::min(bands_.size(), count / bandMinimum));
    bandPixels_ = ((count + size_t(bands) - 1) / size_t(bands) + 63) / 64 * 64;
    return bandPixels_ == 0 ? 1 : int32_t((count + bandPixels_ - 1) / bandPixels_);
}

// The census of the rectangle's pixels begin to end (in row order).
void ImageChooser::countBand(const ImageRequest &request, size_t begin, size_t end, Band &band)
{
    Census &c = band.census;
    c = Census{};
    band.changed.clear();
    band.unchanged.clear();
    std::fill(shown_.begin() + ptrdiff_t(begin / 64), shown_.begin() + ptrdiff_t((end + 63) / 64), uint64_t(0));
    const Rect &rect = request.rect;
    const size_t w = size_t(rect.x1 - rect.x0);
    int32_t y = rect.y0 + int32_t(begin / w), x = rect.x0 + int32_t(begin % w);
    size_t row = size_t(y) * size_t(request.width);
    for (size_t i = begin; i < end; ++i) {
        const Pixel t = request.held[row + size_t(x)];
        if (!t) {
            c.transparent = true;
            ++c.unchanged;
        } else if (request.optimize && shownAlready(request, row + size_t(x), x, y)) {
            setBit(shown_.data(), i);
            ++c.unchanged;
            if (band.unchanged.insert(paintedUnchanged(request, row + size_t(x))) < 0)
                c.unchangedOverflow = true;
        } else if (band.changed.insert(t) < 0) {
            c.changedOverflow = true;
        }
        if (++x == rect.x1) {
            x = rect.x0;
            ++y;
            row += size_t(request.width);
        }
    }
}

// The bands' colours join in band order: each band's first 256 colours
// hold every colour among the first 256 of the whole rectangle that the
// band shows first, so changed_ and unchanged_ are those of one pass.
ImageChooser::Census ImageChooser::census(const ImageRequest &request)
{
    Census c;
    changed_.clear();
    unchanged_.clear();
    const Rect &rect = request.rect;
    const size_t count = size_t(rect.x1 - rect.x0) * size_t(rect.y1 - rect.y0);
    const int32_t bands = bandsFor(count);
    forBands(workers_, bands, bandPixels_, count,
             [&](int32_t b, size_t begin, size_t end) { countBand(request, begin, end, bands_[size_t(b)]); });
    for (int32_t b = 0; b < bands; ++b) {
        const Band &band = bands_[size_t(b)];
        c.transparent = c.transparent || band.census.transparent;
        c.unchanged += band.census.unchanged;
        c.changedOverflow = c.changedOverflow || band.census.changedOverflow;
        c.unchangedOverflow = c.unchangedOverflow || band.census.unchangedOverflow;
        for (Pixel p : band.changed.colors())
            if (changed_.insert(p) < 0)
                c.changedOverflow = true;
        for (Pixel p : band.unchanged.colors())
            if (unchanged_.insert(p) < 0)
                c.unchangedOverflow = true;
    }
    return c;
}

// The local palette of a choice: the painted colours, the unchanged ones
// too when they are painted, and the transparent slot after them.  Returns
// the entries to declare.
int32_t ImageChooser::makeLocal(Unchanged unchanged, const Census &census, int32_t &slot)
{
    localColors_.assign(changed_.colors());
    if (unchanged != Unchanged::transparent)
        for (Pixel p : unchanged_.colors())
            (void)localColors_.insert(p);
    const bool needsSlot = needsSlotFor(unchanged, census.transparent, census.unchanged);
    slot = needsSlot ? localColors_.size() : -1;
    return localColors_.size() + (needsSlot ? 1 : 0);
}

// The first index of the global table that no colour in changed_ (and,
// with unchanged, in unchanged_) uses, or -1.
int32_t ImageChooser::unusedGlobalIndex(const ImageRequest &request, bool unchanged) const
{
    const ColorMap &global = *request.global;
    std::array<bool, 256> used{};
    for (Pixel p : changed_.colors())
        if (const int32_t i = global.find(p); i >= 0)
            used[size_t(i)] = true;
    if (unchanged)
        for (Pixel p : unchanged_.colors())
            if (const int32_t i = global.find(p); i >= 0)
                used[size_t(i)] = true;
    const int32_t entries = global.size() > 0 ? tableEntries(request.globalCount) : 0;
    for (int32_t i = 0; i < entries; ++i)
        if (!used[size_t(i)])
            return i;
    return -1;
}

// A table of two entries takes the screen's code size in the library's
// writer; a third entry keeps it at 2 bits when the screen's is larger.
int32_t ImageChooser::localEntries(int32_t entries, int32_t globalCodeSize) const
{
    entries = std::max(entries, 1);
    if (entries <= 2 && globalCodeSize > 2)
        entries = 3;
    return entries;
}

int32_t ImageChooser::localCodeSize(int32_t entries, int32_t globalCodeSize) const
{
    const int32_t field = tableSizeField(entries);
    return localTableSetsCodeSize(field) ? lzwCodeSize(field) : globalCodeSize;
}

// The indices of the rectangle's pixels begin to end (in row order), into
// out, and their bits of wildcards_.
void ImageChooser::fillBand(const ImageRequest &request, const ColorMap &map, int32_t slot, Unchanged unchanged,
                            size_t begin, size_t end, uint8_t *out)
{
    std::fill(wildcards_.begin() + ptrdiff_t(begin / 64), wildcards_.begin() + ptrdiff_t((end + 63) / 64),
              uint64_t(0));
    const Rect &r = request.rect;
    const size_t w = size_t(r.x1 - r.x0);
    int32_t x = r.x0 + int32_t(begin % w);
    size_t row = (size_t(r.y0) + begin / w) * size_t(request.width);
    for (size_t i = begin; i < end; ++i) {
        const Pixel t = request.held[row + size_t(x)];
        const bool same = testBit(shown_.data(), i); // opaque pixels only: the others take slot
        if (unchanged == Unchanged::either && same && t)
            setBit(wildcards_.data(), i);
        if (!t || (unchanged == Unchanged::transparent && same))
            out[i] = uint8_t(slot);
        else
            out[i] = uint8_t(std::max(map.find(same ? paintedUnchanged(request, row + size_t(x)) : t), 0));
        if (++x == r.x1) {
            x = r.x0;
            row += size_t(request.width);
        }
    }
}

// Fills out with the indices of the rectangle: transparent pixels become
// slot, and so do unchanged ones when they are to be transparent; every
// other pixel gets its colour's index.  For Unchanged::either, unchanged
// pixels get their colour and are marked in wildcards_ first.  Then, for
// Unchanged::either or a lossy request, the coder's table picks among the
// indices that may stand for each pixel; it returns the size the code
// stream will have at codeSize.  0 otherwise.
uint64_t ImageChooser::indicesFor(const ImageRequest &request, const ColorMap &map, int32_t slot, Unchanged unchanged,
                                  bool transparentSlot, int32_t codeSize, std::vector<uint8_t> &out)
{
    const Rect &r = request.rect;
    const size_t count = size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0);
    forBands(workers_, bandsFor(count), bandPixels_, count, [&](int32_t, size_t begin, size_t end) {
        fillBand(request, map, slot, unchanged, begin, end, out.data());
    });
    if (unchanged != Unchanged::either && request.lossBound == 0)
        return 0;
    StringChoice choice;
    choice.indices = {out.data(), count};
    choice.wildcards = {wildcards_.data(), (count + 63) / 64};
    choice.slot = transparentSlot ? slot : -1;
    choice.codeSize = codeSize;
    choice.bound = request.lossBound;
    choice.reference = request.reference;
    choice.below = request.below;
    choice.width = request.width;
    choice.rect = r;
    choice.colors = map.colors();
    return model_.choose(choice);
}

bool ImageChooser::choose(const ImageRequest &request, ImageChoice &out)
{
    const Census counted = census(request);
    if (counted.changedOverflow)
        return false;
    const ColorMap &global = *request.global;
    const int32_t globalCode = lzwCodeSize(tableSizeField(request.globalCount));
    auto inGlobal = [&](Pixel p) { return global.find(p) >= 0; };
    const bool globalHasChanged = std::all_of(changed_.colors().begin(), changed_.colors().end(), inGlobal);
    const bool globalHasUnchanged =
        !counted.unchangedOverflow && std::all_of(unchanged_.colors().begin(), unchanged_.colors().end(), inGlobal);
    const Rect &rect = request.rect;
    count_ = size_t(rect.x1 - rect.x0) * size_t(rect.y1 - rect.y0);
    // The global table's transparent index for an image: one its painted
    // pixels do not use, with unchanged ones painted or not.
    const int32_t slotBesideChanged = unusedGlobalIndex(request, false);
    const int32_t slotBesideAll = globalHasUnchanged ? unusedGlobalIndex(request, true) : -1;

    // Unchanged colours that no changed pixel paints: a local table that
    // paints both holds the colours of both once.
    const int32_t unchangedOnly =
        int32_t(std::count_if(unchanged_.colors().begin(), unchanged_.colors().end(),
                              [&](Pixel p) { return changed_.find(p) < 0; }));

    std::array<ImageChoice, 6> candidates{};
    int32_t feasible = 0;
    for (const bool useGlobal : {true, false}) {
        const int32_t before = feasible;
        for (const Unchanged unchanged : {Unchanged::either, Unchanged::transparent, Unchanged::painted}) {
            if (unchanged != Unchanged::painted && unchanged_.size() == 0)
                continue; // no opaque pixel is unchanged: the same indices as painting them
            if (unchanged == Unchanged::transparent && feasible > before)
                continue; // either, which prefers the transparent index, does as well or better
            // A local palette is tried when the global one cannot serve or
            // when the local one codes with fewer bits.
            if (!useGlobal && before > 0 &&
                localCodeSize(localEntries(changed_.size() + 1, globalCode), globalCode) >= globalCode)
                break;
            const bool needsSlot = needsSlotFor(unchanged, counted.transparent, counted.unchanged);
            const bool paintsUnchanged = unchanged != Unchanged::transparent;
            if (useGlobal) {
                const int32_t globalSlot = paintsUnchanged ? slotBesideAll : slotBesideChanged;
                if (!globalHasChanged || (needsSlot && globalSlot < 0) || (paintsUnchanged && !globalHasUnchanged))
                    continue;
            } else {
                const int32_t colors = changed_.size() + (paintsUnchanged ? unchangedOnly : 0) + (needsSlot ? 1 : 0);
                if (colors > 256 || (paintsUnchanged && counted.unchangedOverflow))
                    continue;
            }
            candidates[size_t(feasible++)] = ImageChoice{useGlobal, unchanged, 0};
        }
    }
    if (feasible == 0) {
        // The unchanged pixels' colours (a held pixel's is the viewer's)
        // may not fit beside the painted ones, in either table: every pixel
        // then paints its own colour, as in an image that changes it all.
        if (!request.optimize)
            return false;
        ImageRequest painted = request;
        painted.optimize = false;
        return choose(painted, out);
    }
    ImageChoice best;
    for (int32_t k = 0; k < feasible; ++k) {
        ImageChoice &c = candidates[size_t(k)];
        int32_t slot = -1, codeSize = globalCode;
        uint64_t paletteBytes = 0;
        const ColorMap *map = &global;
        if (c.global) {
            slot = c.unchanged == Unchanged::transparent ? slotBesideChanged : slotBesideAll;
        } else {
            const int32_t entries = localEntries(makeLocal(c.unchanged, counted, slot), globalCode);
            paletteBytes = uint64_t(tableEntries(entries)) * 3;
            codeSize = localCodeSize(entries, globalCode);
            map = &localColors_;
        }
        const bool transparentSlot = needsSlotFor(c.unchanged, counted.transparent, counted.unchanged);
        if (feasible == 1) {
            (void)indicesFor(request, *map, slot, c.unchanged, transparentSlot, codeSize, best_);
            best = c;
            break;
        }
        // A local palette saves code bits and costs its table: when the
        // best global choice, scaled to the local code width, plus the
        // table is no smaller, it is not coded to measure it.
        if (!c.global && best.global && best.cost != std::numeric_limits<uint64_t>::max() &&
            best.cost * uint64_t(codeSize + 1) / uint64_t(globalCode + 1) + paletteBytes >= best.cost)
            continue;

        // Either way ran the coder's dictionary already, which measured it.
        const uint64_t measured = indicesFor(request, *map, slot, c.unchanged, transparentSlot, codeSize, trial_);
        c.cost = (measured ? measured : codedSize({trial_.data(), count_}, codeSize)) + paletteBytes;
        if (c.cost < best.cost) {
            best = c;
            std::swap(best_, trial_);
        }
    }

    // The chosen palette again, for the record.
    int32_t slot = best.unchanged == Unchanged::transparent ? slotBesideChanged : slotBesideAll;
    best.codeSize = globalCode;
    if (!best.global) {
        best.localCount = localEntries(makeLocal(best.unchanged, counted, slot), globalCode);
        best.codeSize = localCodeSize(best.localCount, globalCode);
    }
    const std::span<const uint8_t> chosen = indices();
    best.transparent = slot >= 0 && needsSlotFor(best.unchanged, counted.transparent, counted.unchanged) &&
                       std::find(chosen.begin(), chosen.end(), uint8_t(slot)) != chosen.end();
    best.transparentIndex = best.transparent ? slot : 0;
    out = best;
    return true;
}

} // namespace qk::encoder
