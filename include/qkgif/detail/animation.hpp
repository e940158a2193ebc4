// qkgif/detail/animation.hpp - the compositor behind qkgif::Animation.
//
// Not part of the interface: qkgif/animation.hpp includes it at its end, and
// its declarations and rules are the ones to read.
#ifndef QKGIF_DETAIL_ANIMATION_HPP
#define QKGIF_DETAIL_ANIMATION_HPP

#include "../animation.hpp"
#if QKGIF_DETAIL_CXX20

namespace qkgif {

// The state of one read() call.  Every C callback goes through onRecord,
// which catches everything: nothing may unwind through the library.
struct Animation::Reading {
    Reading(Animation &owner, const FrameFunction &function) : animation(owner), onFrame(function) {}

    Animation &animation;
    const FrameFunction &onFrame;
    AnimationStatus status = AnimationStatus::ok;
    bool halted = false; // set by a failure or a stop; later records are ignored
    std::exception_ptr hostError;
    bool sawScreen = false;

    // Colours as ready RGBA words, the bytes in canvas order: one load and
    // one store draw a pixel.  Entries beyond a palette are opaque black.
    using ColorTable = std::array<uint32_t, 256>;
    ColorTable globalColors{};
    int32_t globalCount = 0;
    bool canvasSized = false; // set at the first image, when the canvas is allocated
    ColorTable localColors{};
    int32_t localFilled = 256; // entries of localColors that may not be opaque black
    uint8_t *canvas = nullptr;
    size_t canvasBytes = 0;
    // Set while the first image draws over a canvas that was not cleared:
    // rowsDrawn has a bit for each canvas row it drew, rowsDrawnCount counts
    // them, and deliver() clears the others.
    bool uncleared = false;
    int32_t rowsDrawnCount = 0;

    // The frame being drawn (pending) and the disposal still owed by the
    // frame delivered last.
    bool pending = false;
    Frame frame;
    const uint32_t *colors = globalColors.data(); // the image's table: global or local
    bool transparent = false;
    uint8_t transparentIndex = 0;
    ColorTable keep{}; // all ones at the transparent index of a transparent image, else 0
    int32_t rowsDelivered = 0;
    // The part of the pending image that lies on the canvas, worked out
    // once per image: rows [rowBegin, rowEnd) and columns [columnBegin,
    // columnEnd) of the image; the canvas byte offset of the pixel in
    // column columnBegin of the image's row 0, which lies outside the
    // canvas when that row does; and the bytes of a canvas row.
    int32_t rowBegin = 0, rowEnd = 0, columnBegin = 0, columnEnd = 0;
    int64_t origin = 0, stride = 0;
    bool disposalOwed = false;
    int32_t owedDisposal = 0;
    int32_t owedLeft = 0, owedTop = 0, owedWidth = 0, owedHeight = 0;

    static int32_t onRecord(int32_t kind, void *record, void *userData) noexcept
    {
        auto &reading = *static_cast<Reading *>(userData);
        // Rows come thousands of times per frame and never allocate: they
        // skip the dispatch below.  A halt clears pending, so rows after it
        // are ignored too.
        if (kind == qkGifKindRow) {
            reading.takeRow(*static_cast<const qkGifRowInfo *>(record));
            return 0;
        }
        if (reading.halted)
            return 0;
        try {
            reading.take(kind, record);
        } catch (const std::bad_alloc &) {
            reading.halt(AnimationStatus::outOfMemory);
        } catch (...) {
            // Only allocations throw here (bad_alloc, length_error):
            // deliver() catches what the host's frame function throws.
            reading.halt(AnimationStatus::outOfMemory);
        }
        return 0;
    }

    void halt(AnimationStatus why)
    {
        halted = true;
        pending = false;
        status = why;
    }

    void take(int32_t kind, void *record)
    {
        switch (kind) {
        case qkGifKindScreen:
            takeScreen(*static_cast<const qkGifScreenInfo *>(record));
            break;
        case qkGifKindImage:
            takeImage(*static_cast<const qkGifImageInfo *>(record));
            break;
        case qkGifKindApplication:
            takeApplication(*static_cast<const qkGifAppInfo *>(record));
            break;
        default:
            break;
        }
    }

    static uint32_t word(Rgba color) { return std::bit_cast<uint32_t>(color); }

    // Sets the first count entries of to from palette.  The entries from
    // count up to filled, left from a longer palette, become opaque black
    // again; those beyond filled are black already.  Returns the new filled.
    // A palette entry holds red, green, blue and a reserved byte, in the
    // order of Rgba: its word with the last byte made 255 is the colour.
    static int32_t fillColors(ColorTable &to, const qkGifPaletteEntry *palette, int32_t count, int32_t filled)
    {
        static_assert(sizeof(qkGifPaletteEntry) == 4 && offsetof(qkGifPaletteEntry, red) == 0 &&
                      offsetof(qkGifPaletteEntry, green) == 1 && offsetof(qkGifPaletteEntry, blue) == 2);
        const uint32_t rgb = word(Rgba{255, 255, 255, 0}), opaque = word(Rgba{0, 0, 0, 255});
        count = palette ? std::clamp(count, 0, 256) : 0;
        for (int32_t i = 0; i < count; ++i) {
            uint32_t entry;
            std::memcpy(&entry, palette + i, 4);
            to[size_t(i)] = (entry & rgb) | opaque;
        }
        std::fill(to.begin() + count, to.begin() + std::max(count, filled), word(Rgba{0, 0, 0, 255}));
        return count;
    }

    void takeScreen(const qkGifScreenInfo &screen)
    {
        sawScreen = true;
        animation.width_ = std::max(screen.width, 0);
        animation.height_ = std::max(screen.height, 0);
        const bool hasGlobal = screen.hasGlobalPalette && screen.palette && screen.colorCount > 0;
        globalCount = hasGlobal ? std::min(screen.colorCount, 256) : 0;
        (void)fillColors(globalColors, hasGlobal ? screen.palette : nullptr, globalCount, 256);
        if (hasGlobal && screen.backgroundIndex >= 0 && screen.backgroundIndex < globalCount) {
            animation.hasBackground_ = true;
            animation.background_ = std::bit_cast<Rgba>(globalColors[size_t(screen.backgroundIndex)]);
        }
        if (int64_t(animation.width_) * animation.height_ > animation.maxPixels_)
            halt(AnimationStatus::canvasTooLarge);
    }

    // The first loop count of a NETSCAPE2.0 or ANIMEXTS1.0 extension counts.
    void takeApplication(const qkGifAppInfo &app)
    {
        if (animation.loopCount_ != noLoopCount)
            return;
        if (const std::optional<uint16_t> loops = qkgif::loopCount(qkgif::Application::of(app)))
            animation.loopCount_ = int32_t(*loops);
    }

    // Delivers the frame drawn so far, if any.
    void deliver(bool decodedWithoutFault)
    {
        if (!pending)
            return;
        pending = false;
        if (uncleared)
            clearRowsNotDrawn();
        frame.complete = decodedWithoutFault && (rowsDelivered >= frame.height || frame.width == 0);
        frame.index = animation.frameCount_;
        frame.rgba = std::span<const uint8_t>(canvas, canvasBytes);
        ++animation.frameCount_;
        animation.duration_ += frame.delay;
        disposalOwed = true;
        owedDisposal = frame.disposal;
        owedLeft = frame.left;
        owedTop = frame.top;
        owedWidth = frame.width;
        owedHeight = frame.height;
        if (!onFrame)
            return;
        try {
            if (!onFrame(frame))
                halt(AnimationStatus::stopped);
        } catch (...) {
            hostError = std::current_exception();
            halt(AnimationStatus::stopped);
        }
    }

    // The part [begin, end) of a span of `length` at `start` that lies in [0, limit).
    static void clip(int64_t start, int64_t length, int64_t limit, int64_t &begin, int64_t &end)
    {
        begin = std::clamp<int64_t>(start, 0, limit);
        end = std::clamp<int64_t>(start + length, 0, limit);
    }

    void applyOwedDisposal()
    {
        if (!disposalOwed)
            return;
        disposalOwed = false;
        if (owedDisposal == 2)
            forEachRowPart(owedLeft, owedTop, owedWidth, owedHeight,
                           [&](size_t at, size_t bytes) { std::memset(canvas + at, 0, bytes); });
        else if (owedDisposal == 3)
            restoreSaved();
    }

    // Puts back the rectangle of the frame delivered last, as saved before
    // it was drawn.
    void restoreSaved()
    {
        const uint8_t *from = animation.saved_.data();
        forEachRowPart(owedLeft, owedTop, owedWidth, owedHeight, [&](size_t at, size_t bytes) {
            std::memcpy(canvas + at, from, bytes);
            from += bytes;
        });
    }

    // Calls act(offset, bytes) for each row of the rectangle, clipped to
    // the canvas.  Only a frame's rectangle changes while it is drawn, so
    // disposal 3 saves and restores just that part of the canvas.
    template <class Act>
    void forEachRowPart(int32_t left, int32_t top, int32_t width, int32_t height, Act &&act) const
    {
        int64_t x0, x1, y0, y1;
        clip(left, width, animation.width_, x0, x1);
        clip(top, height, animation.height_, y0, y1);
        for (int64_t y = y0; y < y1 && x0 < x1; ++y)
            act(size_t((y * animation.width_ + x0) * 4), size_t((x1 - x0) * 4));
    }

    void takeImage(const qkGifImageInfo &image)
    {
        deliver(true); // the reader went on, so the previous image decoded without fault
        if (halted)
            return;
        if (!canvasSized) {
            canvasSized = true;
            if (int64_t(animation.width_) * animation.height_ == 0) {
                // A screen of no area takes the first image's extent.
                animation.width_ = std::max(animation.width_, std::max(image.left, 0) + std::max(image.width, 0));
                animation.height_ = std::max(animation.height_, std::max(image.top, 0) + std::max(image.height, 0));
                if (int64_t(animation.width_) * animation.height_ > animation.maxPixels_) {
                    halt(AnimationStatus::canvasTooLarge);
                    return;
                }
            }
            // The limit was checked; sides of at most 17 bits keep the
            // product within 64 bits.
            const uint64_t bytes = uint64_t(animation.width_) * uint64_t(animation.height_) * 4;
            if (bytes > uint64_t(PTRDIFF_MAX))
                throw std::bad_alloc();
            prepareCanvas(size_t(bytes), coversCanvasOpaque(image));
        }
        applyOwedDisposal();

        frame = Frame{};
        frame.left = image.left;
        frame.top = image.top;
        frame.width = std::max(image.width, 0);
        frame.height = std::max(image.height, 0);
        frame.interlaced = image.interlaced != 0;
        frame.delay = image.hasGraphicControl ? image.delay : 0;
        frame.disposal = image.hasGraphicControl ? (image.disposal & 7) : 0;
        keep[transparentIndex] = 0;
        transparent = image.hasGraphicControl && (image.transparent & 1);
        transparentIndex = image.transparentIndex;
        rowsDelivered = 0;
        colors = globalColors.data();
        if (image.hasLocalPalette && image.palette && image.colorCount > 0) {
            localFilled = fillColors(localColors, image.palette, image.colorCount, localFilled);
            colors = localColors.data();
        }
        if (transparent) {
            if (colors != localColors.data()) {
                localColors = globalColors;
                localFilled = 256;
            }
            colors = localColors.data();
            localColors[transparentIndex] = 0;
            localFilled = std::max<int32_t>(localFilled, transparentIndex + 1);
            keep[transparentIndex] = ~uint32_t{0};
        }
        int64_t x0, x1, y0, y1;
        clip(frame.left, frame.width, animation.width_, x0, x1);
        clip(frame.top, frame.height, animation.height_, y0, y1);
        columnBegin = int32_t(x0 - frame.left);
        columnEnd = int32_t(x1 - frame.left);
        rowBegin = int32_t(y0 - frame.top);
        rowEnd = int32_t(y1 - frame.top);
        stride = int64_t(animation.width_) * 4;
        origin = frame.top * stride + x0 * 4;
        if (frame.disposal == 3) {
            // Only the rectangle is kept, so that small frames over a large
            // canvas neither take nor touch a second canvas.  Doubling
            // bounds how often the room grows.
            std::vector<uint8_t> &saved = animation.saved_;
            const size_t needed = size_t(x1 - x0) * size_t(y1 - y0) * 4;
            if (saved.size() < needed)
                saved.resize(std::max(needed, std::min(2 * saved.size(), canvasBytes)));
            uint8_t *to = saved.data();
            forEachRowPart(frame.left, frame.top, frame.width, frame.height, [&](size_t at, size_t bytes) {
                std::memcpy(to, canvas + at, bytes);
                to += bytes;
            });
        }
        pending = true;
    }

    void takeRow(const qkGifRowInfo &row)
    {
        if (!pending || !row.pixels || row.count <= 0 || row.row < 0 || row.row >= frame.height)
            return;
        if (row.count >= frame.width)
            ++rowsDelivered;
        if (row.row < rowBegin || row.row >= rowEnd)
            return;
        const int32_t end = std::min(row.count, columnEnd);
        if (end <= columnBegin)
            return;
        // The row and its columns lie on the canvas, so the offset does.
        uint8_t *out = canvas + size_t(origin + row.row * stride);
        const uint8_t *in = row.pixels + columnBegin;
        const size_t pixels = size_t(end - columnBegin);
        if (transparent)
            drawRowKeeping(out, in, pixels, colors, keep.data(), transparentIndex);
        else
            drawRow(out, in, pixels, colors);
        if (uncleared)
            noteRowDrawn(row.row, out, pixels);
    }

    // Whether the first image draws every pixel of the canvas: it covers the
    // canvas, has no transparent index, and its rectangle is not saved for
    // disposal 3 (which would save the canvas before it is cleared).
    [[nodiscard]] bool coversCanvasOpaque(const qkGifImageInfo &image) const
    {
        const bool transparentImage = image.hasGraphicControl && (image.transparent & 1);
        const int32_t disposal = image.hasGraphicControl ? (image.disposal & 7) : 0;
        return image.left == 0 && image.top == 0 && image.width >= animation.width_ &&
               image.height >= animation.height_ && !transparentImage && disposal != 3;
    }

    // Gives the canvas bytes bytes, from the Animation's block when it is
    // large enough, cleared unless the first image draws all of it.
    void prepareCanvas(size_t bytes, bool drawnWhole)
    {
        if (animation.canvasCapacity_ < bytes || !animation.canvas_) {
            animation.canvas_.reset();
            animation.canvasCapacity_ = 0;
            // calloc clears a fresh block from the system without a pass.
            void *block = drawnWhole ? std::malloc(std::max<size_t>(bytes, 1)) : std::calloc(std::max<size_t>(bytes, 1), 1);
            if (!block)
                throw std::bad_alloc();
            animation.canvas_.reset(static_cast<uint8_t *>(block));
            animation.canvasCapacity_ = bytes;
        } else if (!drawnWhole) {
            std::memset(animation.canvas_.get(), 0, bytes);
        }
        canvas = animation.canvas_.get();
        canvasBytes = bytes;
        uncleared = drawnWhole && bytes > 0;
        if (uncleared) {
            animation.rowsDrawn_.assign((size_t(animation.height_) + 63) / 64, 0);
            rowsDrawnCount = 0;
        }
    }

    // Notes that the first image drew a canvas row, out its pixels drawn,
    // and clears the rest of the row when the image's row was short.
    void noteRowDrawn(int32_t row, uint8_t *out, size_t pixels)
    {
        uint64_t &word = animation.rowsDrawn_[size_t(row) / 64];
        const uint64_t bit = uint64_t{1} << (row % 64);
        if (word & bit)
            return;
        word |= bit;
        ++rowsDrawnCount;
        std::memset(out + 4 * pixels, 0, size_t(stride) - 4 * pixels);
    }

    // Clears the canvas rows the first image did not draw, once, before
    // its frame is shown.
    void clearRowsNotDrawn()
    {
        uncleared = false;
        if (rowsDrawnCount == animation.height_)
            return;
        for (int32_t y = 0; y < animation.height_; ++y)
            if (!(animation.rowsDrawn_[size_t(y) / 64] >> (y % 64) & 1))
                std::memset(canvas + size_t(y) * size_t(stride), 0, size_t(stride));
    }

    // The pixel loops take everything they use as arguments: the canvas
    // bytes they store could alias any member, which would make the compiler
    // load the members again for every pixel.  They count x up to 0 from
    // minus the row's length, which saves a compare per pixel.
    static void drawRow(uint8_t *out, const uint8_t *in, size_t pixels, const uint32_t *colors)
    {
        out += 4 * pixels;
        in += pixels;
        ptrdiff_t x = -ptrdiff_t(pixels);
        for (; x <= -4; x += 4)
            drawFour(out + 4 * x, in + x, colors);
        for (; x != 0; ++x)
            draw(out + 4 * x, in[x], colors);
    }

    // With a transparent index, the row is taken eight pixels at a time, and
    // the eight are compared with that index at once: a group of only
    // transparent pixels leaves the canvas as it is, and a group without
    // one is drawn like an opaque row.  Transparent pixels mostly come in
    // runs, around a figure or where a frame repeats its predecessor, so
    // most groups are one or the other and the branches guess right.  In a
    // mixed group every pixel takes the same steps, without a branch that
    // guesses wrong: keep holds all ones at the transparent index and
    // colors 0 there, so a transparent pixel stores the canvas pixel again
    // and every other one its colour.
    static void drawRowKeeping(uint8_t *out, const uint8_t *in, size_t pixels, const uint32_t *colors,
                               const uint32_t *keep, uint8_t transparentIndex)
    {
        constexpr uint64_t ones = 0x0101010101010101u, highs = ones << 7;
        const uint64_t spread = ones * transparentIndex;
        out += 4 * pixels;
        in += pixels;
        ptrdiff_t x = -ptrdiff_t(pixels);
        for (; x <= -8; x += 8) {
            uint64_t group;
            std::memcpy(&group, in + x, 8);
            group ^= spread; // a zero byte for each transparent pixel
            if (group == 0)
                continue;
            if (((group - ones) & ~group & highs) == 0) { // no zero byte
                drawFour(out + 4 * x, in + x, colors);
                drawFour(out + 4 * x + 16, in + x + 4, colors);
            } else {
                for (ptrdiff_t i = x; i < x + 8; ++i)
                    drawKeeping(out + 4 * i, in[i], colors, keep);
            }
        }
        for (; x != 0; ++x)
            drawKeeping(out + 4 * x, in[x], colors, keep);
    }

    static void draw(uint8_t *out, unsigned index, const uint32_t *colors)
    {
        std::memcpy(out, colors + index, 4);
    }

    static void drawFour(uint8_t *out, const uint8_t *in, const uint32_t *colors)
    {
        const uint32_t c0 = colors[in[0]], c1 = colors[in[1]], c2 = colors[in[2]], c3 = colors[in[3]];
        std::memcpy(out, &c0, 4);
        std::memcpy(out + 4, &c1, 4);
        std::memcpy(out + 8, &c2, 4);
        std::memcpy(out + 12, &c3, 4);
    }

    static void drawKeeping(uint8_t *out, unsigned index, const uint32_t *colors, const uint32_t *keep)
    {
        uint32_t color;
        std::memcpy(&color, out, 4);
        color = (color & keep[index]) | colors[index];
        std::memcpy(out, &color, 4);
    }
};

inline AnimationStatus Animation::read(const char *path, const FrameFunction &onFrame)
{
    return readHandle(path ? qkGifOpenReadFile(path) : nullptr, onFrame);
}

inline AnimationStatus Animation::read(const std::filesystem::path &path, const FrameFunction &onFrame)
{
    return readPath(path, onFrame);
}

// Path is a template parameter so that only the branch of the platform is
// compiled: on Windows the name is converted to 8-bit characters first.
template <class Path> AnimationStatus Animation::readPath(const Path &path, const FrameFunction &onFrame)
{
    if constexpr (std::is_same_v<typename Path::value_type, char>) {
        return read(path.c_str(), onFrame);
    } else {
        std::string name;
        try {
            name = path.string();
        } catch (const std::bad_alloc &) {
            throw;
        } catch (...) {
            return readHandle(nullptr, onFrame);
        }
        return read(name.c_str(), onFrame);
    }
}

// Takes over handle (null for a file that did not open) and closes it.
inline AnimationStatus Animation::readHandle(qkGifHandle handle, const FrameFunction &onFrame)
{
    width_ = height_ = 0;
    hasBackground_ = false;
    background_ = Rgba{};
    loopCount_ = noLoopCount;
    frameCount_ = 0;
    duration_ = 0;
    if (!handle)
        return AnimationStatus::openFailed;

    Reading reading{*this, onFrame};
    // A file cut inside its last image fails that image, but browsers show
    // such a file as it stands: only corrupt data (a further call, which
    // reads nothing, says 0 rather than -1) fails the animation.
    const bool decodedWithoutFault = qkGifReadFile(handle, Reading::onRecord, &reading) != 0 ||
                                     qkGifReadFile(handle, Reading::onRecord, &reading) == -1;
    reading.deliver(decodedWithoutFault);
    qkGifCloseReadFile(handle);
    if (reading.hostError)
        std::rethrow_exception(reading.hostError);
    if (!reading.sawScreen)
        return AnimationStatus::openFailed;
    if (!decodedWithoutFault && !reading.halted)
        return AnimationStatus::imageFailed;
    return reading.status;
}

} // namespace qkgif

#endif // C++20
#endif
