#include "encoder/image_writer.h"

#include "gif_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qk::encoder {
namespace {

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

// An index of a colour table of count entries (padded to a power of two, as
// the file stores it) that no pixel of the image uses, or -1.  The padding's
// entries come first, since no colour is lost by naming one of them.
int32_t unusedIndex(std::span<const uint8_t> indices, int32_t count)
{
    const int32_t size = qk::tableEntries(count);
    std::array<bool, 256> used{};
    for (uint8_t index : indices)
        used[index] = true;
    for (int32_t i = size - 1; i >= 0; --i)
        if (!used[size_t(i)])
            return i;
    return -1;
}

void toEntries(std::span<const Pixel> colors, std::array<qkGifPaletteEntry, 256> &entries)
{
    for (size_t i = 0; i < colors.size(); ++i)
        entries[i] = {red(colors[i]), green(colors[i]), blue(colors[i]), 0};
}

} // namespace

void ImageWriter::open()
{
    handle_ = nullptr;
    loopCount_ = settings_.options.loopCount;
    base_.assign(settings_.pixels, 0);
    baseDirty_ = Rect{};
    chooser_.allocate(settings_.pixels, &workers_);
    indices_.assign(settings_.pixels, 0);
    disposals_.allocate(settings_.width, settings_.height);
    globalCount_ = imagesWritten_ = 0;
    screenWritten_ = false;
}

void ImageWriter::release()
{
    handle_ = nullptr;
    base_ = {};
    chooser_.release();
    disposals_.release();
    indices_ = {};
    chosen_ = {};
}

// Writes the screen, loop count and comment before the first image.
bool ImageWriter::writeHeader(bool moreFrames, std::span<const Pixel> held)
{
    const int32_t count = global_.size();
    int32_t declared = count;
    // A slot for the transparent index: an image may use any index its
    // pixels do not, and a table padded to a power of two has free ones.
    // Two colours get a third entry, which costs no code bit.  An
    // animation that shows transparency needs one for sure (see write()),
    // even when the colours fill a power of two.
    const bool needSlot = learned_.transparency || hasTransparency(held);
    const bool wantSlot = moreFrames || needSlot;
    if ((count == 2 && wantSlot) || (needSlot && count > 2 && count < 256 && (count & (count - 1)) == 0))
        declared = count + 1;
    globalCount_ = declared;
    std::array<qkGifPaletteEntry, 256> entries{};
    toEntries(global_.colors(), entries);
    qkGifScreenInfo screen{};
    screen.width = settings_.width;
    screen.height = settings_.height;
    // gifsicle paints what disposal 2 clears with the background colour, and
    // browsers leave it transparent; a background index beyond the table
    // names no colour, and gifsicle then leaves it transparent too.
    screen.backgroundIndex = needSlot && count > 0 && qk::tableEntries(declared) < 256 ? 255 : 0;
    screen.hasGlobalPalette = count > 0 ? 1 : 0;
    screen.colorCount = count > 0 ? declared : 2;
    screen.palette = count > 0 ? entries.data() : nullptr;
    if (qkGifWriteFile(handle_, qkGifKindScreen, &screen) == 0)
        return false;
    screenWritten_ = true;
    if (loopCount_ >= 0) {
        const uint16_t loops = uint16_t(std::min(loopCount_, 65535));
        const uint8_t data[3] = {1, uint8_t(loops & 0xFF), uint8_t(loops >> 8)};
        qkGifAppInfo app{};
        std::memcpy(app.identifier, "NETSCAPE", 8);
        std::memcpy(app.authCode, "2.0", 3);
        app.dataLength = 3;
        app.data = data;
        if (qkGifWriteFile(handle_, qkGifKindApplication, &app) == 0)
            return false;
    }
    const std::string &text = settings_.options.comment;
    if (!text.empty() && text.size() <= size_t(INT32_MAX)) {
        qkGifCommentInfo comment{};
        comment.length = int32_t(text.size());
        comment.data = reinterpret_cast<const uint8_t *>(text.data());
        if (qkGifWriteFile(handle_, qkGifKindComment, &comment) == 0)
            return false;
    }
    return true;
}

bool writeImage(qkGifHandle handle, const ImageRecord &image)
{
    RowSource rows{image.indices, image.info.width, image.info.height};
    qkGifImageInfo info = image.info;
    if (info.hasLocalPalette)
        info.palette = image.entries.data();
    info.rowCallback = RowSource::supply;
    info.rowUserData = &rows;
    return qkGifWriteFile(handle, qkGifKindImage, &info) == 1;
}

// Chooses the held frame's image, over base_, and its disposal for the
// next frame (none for the last).
bool ImageWriter::choose(const WriteJob &job)
{
    const qkgif::EncoderOptions &options = settings_.options;
    const Tuning &tuning = settings_.tuning;
    const int32_t width = settings_.width, height = settings_.height;
    const FrameSlot &heldSlot = *job.held;
    const std::span<const Pixel> held = heldSlot.canvas;
    const bool last = job.next == nullptr;
    // The held frame differs from the frame written before it only in its
    // change, and base_ from that frame only where it was disposed of.
    Rect scope = heldSlot.change;
    scope.add(baseDirty_);
    // Frames of few colours have bounds of their own.
    const bool quantized = heldSlot.hasSource;
    const ReferenceColors reference = heldSlot.reference();
    // A quantized frame says which pixels it held within the threshold:
    // those stay as the viewer shows them, even where lossy LZW showed
    // another colour, within the loss bound of that.
    const PixelMask *kept = quantized && tuning.changeThreshold > 0 && !heldSlot.held.empty() ? &heldSlot.held : nullptr;
    const uint32_t changeThreshold = kept ? tuning.heldError : quantized ? tuning.changeThreshold : tuning.exactChangeThreshold;
    const uint32_t lossBound = quantized ? tuning.lossBound : tuning.exactLossBound;
    Rect rect = !options.optimize  ? Rect{0, 0, width, height}
                : changeThreshold > 0 ? differenceBeyond(held, reference, base_, width, scope, changeThreshold, kept, &workers_)
                                      : difference(held, base_, width, scope);
    int32_t disposal = 1;
    if (!last && options.optimize)
        disposal = disposals_.choose(rect, held, base_, job.next->canvas, job.next->change,
                                     job.next->keepBefore);
    else if (!last && hasTransparency(job.next->canvas))
        disposal = 2; // whole frames: clearing lets the next frame show its transparent pixels
    // Restoring what was under the first image clears it, as disposal 2
    // does; but some viewers (ImageMagick) keep a first image of disposal 3
    // on screen.
    if (disposal == 3 && imagesWritten_ == 0)
        disposal = 2;
    if (rect.empty())
        rect = Rect{0, 0, 1, 1}; // a frame that changes nothing still needs an image for its delay
    if (!screenWritten_ && !writeHeader(!last, held))
        return false;

    ImageRequest request;
    request.held = held;
    request.below = base_;
    request.width = width;
    request.rect = rect;
    request.optimize = options.optimize;
    request.global = &global_;
    request.globalCount = globalCount_;
    request.lossBound = lossBound;
    request.unchangedError = changeThreshold;
    request.kept = kept;
    request.reference = reference;
    ImageChoice best;
    if (!chooser_.choose(request, best))
        return false;
    chosen_ = Chosen{&heldSlot, rect, disposal, last, disposal == 1 && (lossBound > 0 || changeThreshold > 0), best};
    return true;
}

// The image chosen last, for the coder, into indices_; then base_ becomes
// what the viewer shows after it.
void ImageWriter::record(ImageRecord &out)
{
    const qkgif::EncoderOptions &options = settings_.options;
    const int32_t width = settings_.width;
    const FrameSlot &heldSlot = *chosen_.held;
    const std::span<const Pixel> held = heldSlot.canvas;
    const Rect rect = chosen_.rect;
    const int32_t disposal = chosen_.disposal;
    const ImageChoice &best = chosen_.best;
    const std::span<const uint8_t> indices = chooser_.indices();
    std::copy(indices.begin(), indices.end(), indices_.begin());
    out.indices = indices_.data();
    if (!best.global)
        toEntries(chooser_.localColors().colors(), out.entries);
    // Viewers that paint the canvas and cleared areas with a colour (Pillow
    // and gifsicle take the background colour) show them transparent, as
    // browsers do, only when the image has a transparent index: the first
    // image of an animation that shows transparency gets one, and so does
    // every image of disposal 2, from the indices its pixels leave unused.
    // A local palette whose colours fill its table grows by an entry for it.
    int32_t transparentIndex = best.transparent ? best.transparentIndex : -1;
    int32_t localCount = best.localCount;
    if (transparentIndex < 0 &&
        (disposal == 2 || (imagesWritten_ == 0 && (learned_.transparency || hasTransparency(held))))) {
        transparentIndex = unusedIndex(indices, best.global ? globalCount_ : localCount);
        if (transparentIndex < 0 && !best.global && localCount < 256)
            transparentIndex = localCount++;
    }
    const int32_t w = rect.x1 - rect.x0, h = rect.y1 - rect.y0;
    const bool single = chosen_.last && imagesWritten_ == 0;
    qkGifImageInfo &info = out.info;
    info = qkGifImageInfo{};
    info.left = rect.x0;
    info.top = rect.y0;
    info.width = w;
    info.height = h;
    info.interlaced = options.interlace ? 1 : 0;
    info.hasLocalPalette = best.global ? 0 : 1;
    info.colorCount = best.global ? 0 : localCount;
    info.hasGraphicControl = single && transparentIndex < 0 && heldSlot.delay == 0 ? 0 : 1;
    info.transparent = transparentIndex >= 0 ? 1 : 0;
    info.transparentIndex = uint8_t(std::max(transparentIndex, 0));
    info.delay = heldSlot.delay;
    info.disposal = uint8_t(single ? 0 : disposal);
    ++imagesWritten_;

    // What the viewer shows next: only the rectangle changes.  Lossy LZW
    // may have shown other colours than the frame's, so then base_ takes
    // them from the indices.
    const ColorMap &shownColors = best.global ? global_ : chooser_.localColors();
    for (int32_t y = rect.y0; y < rect.y1; ++y) {
        Pixel *shown = base_.data() + size_t(y) * size_t(width);
        const Pixel *in = held.data() + size_t(y) * size_t(width);
        if (chosen_.showsIndices) {
            const uint8_t *index = indices.data() + size_t(y - rect.y0) * size_t(w);
            for (int32_t x = rect.x0; x < rect.x1; ++x, ++index)
                if (!best.transparent || *index != best.transparentIndex)
                    shown[x] = *index < shownColors.size() ? shownColors.color(*index) : in[x];
        } else if (disposal == 1)
            std::copy(in + rect.x0, in + rect.x1, shown + rect.x0);
        else if (disposal == 2)
            std::fill(shown + rect.x0, shown + rect.x1, Pixel(0));
        // 3: base_ already holds what was under the frame.
    }
    baseDirty_ = disposal == 1 ? Rect{} : rect;
    chosen_.held = nullptr;
}

} // namespace qk::encoder
