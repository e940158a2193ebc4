#include "encoder/frame_maker.h"

#include "encoder/frame_changes.h"

#include <algorithm>
#include <array>

namespace qk::encoder {
namespace {

bool anyZero(std::span<const Pixel> canvas, int32_t width, const Rect &r)
{
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const Pixel *row = canvas.data() + size_t(y) * size_t(width);
        if (std::find(row + r.x0, row + r.x1, Pixel(0)) != row + r.x1)
            return true;
    }
    return false;
}

// The share of the frame's pixels (every step-th) that keep their colour
// from the frame before, or lie within threshold (colorError) of it.
double stillShare(std::span<const Pixel> frame, std::span<const Pixel> before, size_t step, uint32_t threshold = 0)
{
    size_t still = 0, counted = 0;
    for (size_t at = 0; at < frame.size(); at += step, ++counted) {
        const Pixel p = frame[at], q = before[at];
        still += p == q || (threshold > 0 && p && q && colorError(p, q) <= threshold);
    }
    return counted ? double(still) / double(counted) : 0.0;
}

// A frame's own palette keeps the colours of the frame before's only where
// enough of its pixels may hold them: in a pan or a cut, a palette bent
// towards the colours before would fit the frame worse for nothing.
constexpr double keepColorsShare = 0.25;

// Keeps the colours of the palette the frame before was shown with: each of
// them, in turn, takes the place of the nearest colour of the new palette
// not taken yet that lies within `within` (colorError), at its own index
// where the new palette reaches it.  Still areas whose colour the new
// palette keeps then keep it, and a flat area does not change colour as a
// whole when a frame gets a palette of its own.
void keepShownColors(std::vector<Pixel> &palette, std::span<const Pixel> before, uint32_t within)
{
    const size_t n = palette.size();
    std::array<int16_t, 256> keptAt; // per entry of palette: the index in before it gives way to, or -1
    keptAt.fill(-1);
    size_t kept = 0;
    for (size_t i = 0; i < before.size() && i < 256; ++i) {
        uint32_t best = within + 1;
        size_t at = n;
        for (size_t j = 0; j < n; ++j) {
            if (keptAt[j] >= 0)
                continue;
            const uint32_t e = colorError(palette[j], before[i]);
            if (e < best) {
                best = e;
                at = j;
            }
        }
        if (at < n) {
            keptAt[at] = int16_t(i);
            ++kept;
        }
    }
    if (kept == 0)
        return;
    // The kept colours at their index where it lies inside the palette,
    // the other colours in the places left, in their order.
    std::array<Pixel, 256> out{};
    std::array<bool, 256> filled{};
    for (size_t j = 0; j < n; ++j)
        if (keptAt[j] >= 0 && size_t(keptAt[j]) < n) {
            out[size_t(keptAt[j])] = before[size_t(keptAt[j])];
            filled[size_t(keptAt[j])] = true;
        }
    size_t free = 0;
    for (size_t j = 0; j < n; ++j) {
        if (keptAt[j] >= 0 && size_t(keptAt[j]) < n)
            continue;
        while (filled[free])
            ++free;
        out[free] = keptAt[j] >= 0 ? before[size_t(keptAt[j])] : palette[j];
        filled[free] = true;
    }
    std::copy_n(out.begin(), n, palette.begin());
}

} // namespace

void ownPalette(std::span<const Pixel> canvas, int32_t capacity, Quantizer &quantizer, ExactColors &exact,
                std::vector<Pixel> &palette)
{
    if (exact.collect(canvas)) {
        (void)exact.makePalette(capacity, palette);
    } else {
        quantizer.reset();
        quantizer.add(canvas);
        (void)quantizer.makePalette(capacity, palette);
    }
}

void makeAhead(FrameSlot &slot, const Settings &settings, AheadScratch &scratch)
{
    // A frame after the first keeps an index for transparency (see
    // FrameMaker::quantize()).
    const int32_t capacity = std::min(settings.options.colors, settings.tuning.paletteColors) - 1;
    ownPalette(slot.canvas, capacity, scratch.quantizer, scratch.exact, slot.ownPalette);
    slot.ownError = paletteError(slot.canvas, slot.ownPalette, scratch.nearest, settings.tuning.errorSampleStep);
    if (settings.keepsSources())
        slot.copySource();
    slot.madeAhead = true;
}

void FrameMaker::open()
{
    stillSource_.assign(settings_.pixels, 0);
    palette_.reserve(256);
    learned_ = Learned{};
    global_.clear();
    framesSeen_ = 0;
    hasGlobal_ = quantized_ = previousExact_ = sourceIsShown_ = paletteShown_ = false;
}

void FrameMaker::release()
{
    stillSource_ = {};
    kmeans_ = {};
    dithering_ = {};
    quantizer_ = {};
    exactColors_ = {};
    lookup_ = {};
}

void FrameMaker::learn(std::span<const Pixel> frame, std::span<const Pixel> before)
{
    // Only the pixels that changed since the frame learned before count.
    const bool afterAnother = learned_.frames > 0;
    if (!learned_.overflow) {
        for (size_t at = 0; at < frame.size(); ++at) {
            const Pixel p = frame[at];
            if (afterAnother && p == before[at])
                continue;
            if (!p)
                learned_.transparency = true;
            else if (learned_.colors.insert(p) < 0) {
                // Too many colours for one palette: from here on the
                // histogram counts them, the frames before with one pixel
                // for each of their colours.
                learned_.overflow = true;
                quantizer_.add(learned_.colors.colors());
                break;
            }
        }
    }
    if (learned_.overflow)
        quantizer_.add(frame);
    ++learned_.frames;
}

void FrameMaker::learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent)
{
    learned_.transparency = learned_.transparency || transparent;
    for (const qkGifPaletteEntry &c : colors) {
        const Pixel p = pack(c.red, c.green, c.blue);
        if (!learned_.overflow && learned_.colors.insert(p) < 0) {
            learned_.overflow = true;
            quantizer_.add(learned_.colors.colors());
        }
        if (learned_.overflow)
            quantizer_.add({&p, 1});
    }
    learned_.frames = std::max(learned_.frames, 2);
}

// The global palette, before the first frame is quantized: the learned
// colours when they fit, else the first frame's own (when it fits), else a
// palette quantized from the learned frames.  Returns false when the first
// frame is to make it.
bool FrameMaker::learnedGlobal(const FrameSlot &slot, int32_t capacity)
{
    if (learned_.frames == 0)
        return false;
    if (!learned_.overflow && learned_.colors.size() <= capacity) {
        palette_.assign(learned_.colors.colors().begin(), learned_.colors.colors().end());
        return true;
    }
    if (countColors(slot.canvas, capacity))
        return false;
    if (!learned_.overflow) // too many colours for this capacity, not for the map
        quantizer_.add(learned_.colors.colors());
    // Below some quality a quantized frame takes fewer colours (and keeps
    // the index capacity leaves for transparency).
    const int32_t reserved = settings_.options.colors - capacity;
    (void)quantizer_.makePalette(std::min(capacity, settings_.tuning.paletteColors - reserved), palette_);
    quantizer_.reset();
    return !palette_.empty();
}

// Collects the distinct opaque colours of a canvas into frameColors_; true
// when there are at most capacity of them.
bool FrameMaker::countColors(std::span<const Pixel> canvas, int32_t capacity)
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

// Adds to frameColors_ the colours of the opaque pixels in which the frame
// differs from the one before (inside its change); false once there are
// more than capacity.
bool FrameMaker::addChangedColors(const FrameSlot &slot, const FrameSlot &previous, int32_t capacity)
{
    const Rect &r = slot.change;
    const int32_t width = settings_.width;
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const size_t row = size_t(y) * size_t(width);
        for (int32_t x = r.x0; x < r.x1; ++x) {
            const Pixel p = slot.canvas[row + size_t(x)];
            if (p == previous.canvas[row + size_t(x)] || !p)
                continue;
            if (frameColors_.insert(p) < 0 || frameColors_.size() > capacity)
                return false;
        }
    }
    return true;
}

// Like countColors, for the pixels in which the frame differs from the one
// before.  Disposal 1 must serve: no pixel may turn transparent.
bool FrameMaker::countChangedColors(const FrameSlot &slot, const FrameSlot &previous, int32_t capacity)
{
    frameColors_.clear();
    const Rect &r = slot.change;
    const int32_t width = settings_.width;
    for (int32_t y = r.y0; y < r.y1; ++y) {
        const size_t row = size_t(y) * size_t(width);
        for (int32_t x = r.x0; x < r.x1; ++x)
            if (!slot.canvas[row + size_t(x)] && previous.canvas[row + size_t(x)])
                return false;
    }
    return addChangedColors(slot, previous, capacity);
}

// Whether the frame has transparent pixels: from the answer for the frame
// before and the pixels that changed, after a first frame, which is
// searched whole.
bool FrameMaker::transparency(const FrameSlot &slot, const FrameSlot *previous) const
{
    const int32_t width = settings_.width, height = settings_.height;
    if (!previous)
        return hasTransparency(slot.canvas);
    if (!previous->transparent)
        return anyZero(slot.canvas, width, slot.change);
    // The frame before has transparent pixels; they may all lie in the change.
    if (anyZero(slot.canvas, width, slot.change))
        return true;
    for (int32_t y = 0; y < height; ++y) {
        const Pixel *row = previous->canvas.data() + size_t(y) * size_t(width);
        for (int32_t x = 0; x < width; ++x)
            if (!row[x] && !slot.change.contains(x, y))
                return true;
    }
    return false;
}

bool FrameMaker::analyse(FrameSlot &slot, const FrameSlot *previous)
{
    const qkgif::EncoderOptions &options = settings_.options;
    const Tuning &tuning = settings_.tuning;
    const Rect whole{0, 0, settings_.width, settings_.height};
    slot.change = previous ? difference(slot.canvas, previous->canvas, settings_.width, whole) : whole;
    const bool transparent = transparency(slot, previous);
    slot.transparent = transparent;
    slot.keepBefore = false;
    slot.hasSource = false;
    const bool first = framesSeen_ == 0;
    const int32_t colors = options.colors;
    const int32_t exactCapacity = colors - (transparent ? 1 : 0);

    if (first && !hasGlobal_) {
        if (learnedGlobal(slot, colors - (learned_.frames > 1 || learned_.transparency ? 1 : 0))) {
            global_.assign(palette_);
            hasGlobal_ = true;
        }
    }
    bool exactFrame = !first && previousExact_ && frameColors_.size() <= exactCapacity &&
                      addChangedColors(slot, *previous, exactCapacity);
    if (!exactFrame)
        exactFrame = countColors(slot.canvas, exactCapacity);
    previousExact_ = exactFrame;
    // Below quality 100 what the viewer shows may differ a little from the
    // frames' colours (lossy LZW, the change threshold), so its pixels are
    // not those of the frame before: drawn over them, a frame of many
    // colours could need more than one table holds.  It is quantized then.
    const bool shownIsExact = tuning.lossBound == 0 && tuning.exactLossBound == 0 && tuning.changeThreshold == 0 &&
                              tuning.exactChangeThreshold == 0;
    if (!exactFrame && !first && options.optimize && shownIsExact) {
        // A frame of many colours that changes few of them, drawn over the
        // one before with disposal 1, still paints few colours.
        exactFrame = slot.keepBefore = countChangedColors(slot, *previous, colors - 1);
        previousExact_ = false;
    }
    if (!exactFrame)
        return true;
    ++framesSeen_;
    // Exact: the frame shows its own colours, which the next frame
    // therefore finds in its canvas.
    if (!hasGlobal_) {
        global_.assign(frameColors_.colors());
        hasGlobal_ = true;
    }
    sourceIsShown_ = true;
    paletteShown_ = false;
    return false;
}

void FrameMaker::quantize(FrameSlot &slot, const FrameSlot *previous)
{
    const qkgif::EncoderOptions &options = settings_.options;
    const Tuning &tuning = settings_.tuning;
    const std::span<Pixel> canvas = slot.canvas;
    const bool first = framesSeen_ == 0;
    const bool transparent = slot.transparent;
    const bool moreFrames = learned_.frames > 1 || !first;
    // Below some quality a quantized frame takes fewer colours than the
    // option allows: fewer code bits, and dithering keeps the colours
    // true on average.
    const int32_t colors = std::min(options.colors, tuning.paletteColors);
    const int32_t lossyCapacity = colors - (transparent || moreFrames || learned_.transparency ? 1 : 0);
    ++framesSeen_;
    quantized_ = true;
    // The frame before (none for the first, whose stand-ins are never read).
    const std::span<const Pixel> shownBefore = previous ? std::span<const Pixel>(previous->canvas) : stillSource_;
    const std::span<const Pixel> sourceBefore = sourceIsShown_ ? shownBefore : stillSource_;
    const size_t step = tuning.errorSampleStep;
    const double still = first ? 0.0 : stillShare(canvas, sourceBefore, step);
    const double holding = first ? 0.0 : stillShare(canvas, sourceBefore, step, tuning.changeThreshold);
    // What a frame after the first gets from its colours alone may be made
    // ahead already.
    const bool ahead = slot.madeAhead && !first;
    if (settings_.keepsSources()) {
        if (!ahead)
            slot.copySource();
        slot.hasSource = true;
    }
    // The global palette serves when its error on the frame's pixels (a
    // sample of them) is within a margin of a palette made for the frame
    // alone; only then is that palette refined over the pixels, but for a
    // first frame, which is to look as it would alone: there the palette
    // is refined before it is weighed.  A local palette would also repaint
    // the pixels that stay as they were, which the global one leaves
    // alone: the more of them, the more error the global palette may have.
    // A frame with transparent pixels needs an index for them beside its
    // colours: a full global table cannot hold both.
    const bool globalUsable = hasGlobal_ && global_.size() >= 2 && global_.size() <= colors - (transparent ? 1 : 0);
    if (ahead)
        palette_.assign(slot.ownPalette.begin(), slot.ownPalette.end());
    else
        ownPalette(canvas, lossyCapacity, quantizer_, exactColors_, palette_);
    const bool refineFirst = globalUsable && first;
    if (refineFirst) {
        fillPalette(canvas, palette_, lossyCapacity, lookup_);
        refineOnPixels(canvas, palette_, tuning.pixelRefinements, workers_, kmeans_);
    }
    bool useGlobal = false;
    if (globalUsable) {
        const double ownError = ahead ? slot.ownError : paletteError(canvas, palette_, errorNearest_, step);
        const double globalError = paletteError(canvas, global_.colors(), errorNearest_, step);
        useGlobal = first ? globalError <= ownError * tuning.firstErrorRatio + tuning.firstErrorSlack
                          : globalError <= ownError * (tuning.globalErrorRatio + tuning.stillErrorRatio * still) +
                                               tuning.globalErrorSlack;
    }
    if (!useGlobal && !refineFirst) {
        // A local palette after the first frame: filled and refined in
        // fewer steps over a smaller sample, as frames that follow one
        // another change a little.
        fillPalette(canvas, palette_, lossyCapacity, lookup_,
                    first ? 1 : kmeansStride(canvas.size(), tuning.laterRefineSample));
        refineOnPixels(canvas, palette_, first ? tuning.pixelRefinements : tuning.laterRefinements, workers_, kmeans_,
                       first ? 0 : tuning.laterRefineSample);
    }
    if (useGlobal) {
        framePalette_.assign(global_.colors());
    } else {
        if (paletteShown_ && tuning.keepColorError > 0 && holding >= keepColorsShare)
            keepShownColors(palette_, framePalette_.colors(), tuning.keepColorError);
        framePalette_.assign(palette_);
        // A first frame that its own palette serves better than the one
        // learned from all frames makes the global palette: the frames
        // after it that stay close to it then keep it, and their still
        // pixels with it.  The global palette changes no more after the
        // first frame.
        if (!hasGlobal_ || first) {
            global_.assign(palette_);
            hasGlobal_ = true;
        }
    }
    DitherFrame frame;
    frame.canvas = canvas;
    frame.stillSource = stillSource_;
    frame.previousSource = sourceBefore;
    frame.previousShown = shownBefore;
    frame.width = settings_.width;
    frame.height = settings_.height;
    frame.strength = tuning.ditherStrength;
    frame.changeThreshold = tuning.changeThreshold;
    frame.holdMean = tuning.holdMean;
    frame.holdTextured = tuning.holdTextured;
    frame.holdDrift = tuning.holdDrift;
    frame.held = tuning.changeThreshold > 0 && !slot.held.empty() ? &slot.held : nullptr;
    frame.temporal = !first;
    if (frame.held)
        holdStill(frame, workers_, dithering_);
    dither(frame, framePalette_, workers_, dithering_);
    sourceIsShown_ = false;
    paletteShown_ = true;
    if (previous)
        slot.change = difference(canvas, previous->canvas, settings_.width, Rect{0, 0, settings_.width, settings_.height});
}

} // namespace qk::encoder
