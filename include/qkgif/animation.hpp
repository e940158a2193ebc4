// qkgif/animation.hpp - the frames of a GIF animation as a viewer shows them.
//
// qkgif.h reports a file block by block: images are rectangles of palette
// indices, and what a viewer makes of them is left to the host.  This header
// adds, beside it, the compositing most hosts want: qkgif::Animation reads a
// file through the public C functions only and hands each frame to the host
// as the whole canvas in 8-bit RGBA, after the frame's image was drawn over
// what the previous frames left, and with the frame's delay.
//
// It is header-only C++20 and uses the standard library (std::vector,
// std::function).  Exceptions never cross the C callbacks: an allocation
// failure becomes AnimationStatus::outOfMemory, and an exception thrown by
// the host's frame function is caught, ends the reading, and is rethrown from
// read() once the file is closed.
//
// An Animation object is not shared between threads while it reads; several
// objects may read on several threads at the same time.
//
// How a file becomes frames, the loop count, the background colour and the
// memory an Animation keeps are told after the declarations, at the end of
// this header.
#ifndef QKGIF_ANIMATION_HPP
#define QKGIF_ANIMATION_HPP

#include "detail/cxx20.hpp"
#if QKGIF_DETAIL_CXX20

#include <qkgif.h>
#include <qkgif.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace qkgif {

struct Rgba {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 0;
    friend bool operator==(const Rgba &, const Rgba &) = default;
};

// One composited frame, handed to the host's frame function.  rgba and the
// values stay valid only until that function returns.
struct Frame {
    int32_t index = 0;       // 0 for the first frame
    int32_t delay = 0;       // hundredths of a second; 0 without a graphic control
    int32_t disposal = 0;    // the graphic control's disposal method, 0 to 7
    int32_t left = 0;        // the image's rectangle as stored in the file;
    int32_t top = 0;         // it may reach outside the canvas
    int32_t width = 0;
    int32_t height = 0;
    bool interlaced = false;
    bool complete = false;   // every row was delivered and the data decoded without fault
    std::span<const uint8_t> rgba; // the canvas, row by row: width() * height() * 4 bytes
};

enum class AnimationStatus {
    ok,             // the file was read to its end; every frame was delivered
    openFailed,     // the file cannot be opened, is not a GIF file, or its screen cannot be read
    canvasTooLarge, // the canvas is larger than the canvas limit; no frame was delivered
    outOfMemory,    // a canvas could not be allocated; the frames before were delivered
    imageFailed,    // an image failed to decode; it was delivered incomplete, nothing after it
    stopped         // the frame function returned false
};

class Animation {
public:
    static constexpr int64_t defaultCanvasLimit = int64_t(1) << 26; // pixels
    static constexpr int32_t noLoopCount = -1;

    // Returns true to go on with the next frame, false to stop reading.
    using FrameFunction = std::function<bool(const Frame &)>;

    // A screen of more than maxPixels pixels (width * height) is refused
    // with AnimationStatus::canvasTooLarge before anything is allocated.  A
    // negative limit counts as 0, which still admits screens of width or
    // height 0.  Applies to later read() calls.
    void setCanvasLimit(int64_t maxPixels) { maxPixels_ = std::max<int64_t>(maxPixels, 0); }
    [[nodiscard]] int64_t canvasLimit() const { return maxPixels_; }

    // Reads the GIF file at path and calls onFrame for every composited
    // frame, in file order.  On Windows the path is converted to the 8-bit
    // name qkGifOpenReadFile takes (the ANSI code page); a name that does
    // not convert gives openFailed.  The values below describe the file read last; during
    // onFrame, they describe the file as far as it has been read (a loop
    // extension after the first image is not known yet at that frame).  A
    // null path gives openFailed; an empty onFrame is allowed.  Rethrows an
    // exception thrown by onFrame, after the file was closed.
    [[nodiscard]] AnimationStatus read(const std::filesystem::path &path, const FrameFunction &onFrame);
    // The same for a NUL-terminated name, as qkGifOpenReadFile takes it.
    [[nodiscard]] AnimationStatus read(const char *path, const FrameFunction &onFrame);

    [[nodiscard]] int32_t width() const { return width_; }   // logical screen, 0 before a read
    [[nodiscard]] int32_t height() const { return height_; }
    [[nodiscard]] bool hasBackground() const { return hasBackground_; }
    [[nodiscard]] Rgba background() const { return background_; } // alpha 255 when present
    [[nodiscard]] int32_t loopCount() const { return loopCount_; } // noLoopCount, 0 (forever) or repeats
    [[nodiscard]] int32_t frameCount() const { return frameCount_; } // frames delivered
    [[nodiscard]] int64_t duration() const { return duration_; } // sum of their delays, hundredths

    // Gives back the canvas and the saved room kept from earlier reads; the
    // next read() allocates them again.  Not during a read.
    void releaseMemory() noexcept
    {
        canvas_.reset();
        canvasCapacity_ = 0;
        saved_ = std::vector<uint8_t>();
        rowsDrawn_ = std::vector<uint64_t>();
    }

private:
    struct Reading;
    struct FreeBytes {
        void operator()(uint8_t *bytes) const noexcept { std::free(bytes); }
    };
    [[nodiscard]] AnimationStatus readHandle(qkGifHandle handle, const FrameFunction &onFrame);
    template <class Path> [[nodiscard]] AnimationStatus readPath(const Path &path, const FrameFunction &onFrame);

    int64_t maxPixels_ = defaultCanvasLimit;
    int32_t width_ = 0;
    int32_t height_ = 0;
    bool hasBackground_ = false;
    Rgba background_{};
    int32_t loopCount_ = noLoopCount;
    int32_t frameCount_ = 0;
    int64_t duration_ = 0;
    // Kept from one read to the next.  The canvas comes from calloc or
    // malloc, so that a fresh block is zeros without a pass over it when it
    // must be cleared, and untouched when it need not be.
    std::unique_ptr<uint8_t[], FreeBytes> canvas_;
    size_t canvasCapacity_ = 0;
    std::vector<uint8_t> saved_; // for disposal 3: the rectangle's part of the canvas, row after row
    std::vector<uint64_t> rowsDrawn_; // while the first image draws an uncleared canvas: one bit per row
};

} // namespace qkgif

// How a file becomes frames:
//
// - Each image is one frame.  Plain text extensions are not drawn, as
//   browsers do not draw them.
// - The canvas starts fully transparent (RGBA 0, 0, 0, 0).
// - An image is drawn with its local palette, else the global one.  Pixels
//   whose index equals the graphic control's transparent index (with the
//   transparency flag set) leave the canvas unchanged.  Every other pixel
//   replaces the canvas pixel with its opaque palette colour.
// - An index at or beyond the palette's colour count is drawn opaque black.
//   A missing palette (no local and no global one) is treated as a palette
//   of no colours, so the whole image is opaque black, except its
//   transparent pixels.  The transparent index is checked first, so an
//   out-of-palette transparent index still means transparent.
// - Parts of an image outside the canvas are clipped; the canvas never
//   grows.  A screen of width or height 0, though, gives the canvas the
//   first image's extent, as browsers show such files: each side becomes
//   the larger of the screen's and the image's far edge (left + width, top +
//   height), and width() and height() report that canvas from the first
//   frame on.  The canvas limit applies to it as to a screen.
// - Interlaced images arrive with their final row numbers and are drawn like
//   any other.
// - Short image data: rows the data never delivered leave the canvas
//   unchanged under them, and a short last row paints the pixels it has.
//   The frame is still delivered, with Frame::complete false.  A file cut
//   inside an image's data reads the same way, as browsers show it: the
//   frame is the last, and read() returns AnimationStatus::ok, although
//   qkGifReadFile fails the image.
// - After a frame was delivered, its disposal method applies before the next
//   image is drawn: 0 (none), 1 (keep) and the undefined values 4 to 7 leave
//   the canvas as it is; 2 (restore to background) clears the frame's
//   rectangle, clipped to the canvas, to transparent, as browsers do (the
//   background colour is reported, not painted); 3 (restore to previous)
//   puts back the frame's rectangle as it was before the frame was drawn.
// - A failed image (qkGifReadFile returns 0: corrupt LZW data, or data that
//   holds more rows than the image) is delivered as a frame with the rows
//   decoded before the fault and Frame::complete false; reading stops there,
//   since the stream then stands inside image data, and read() returns
//   AnimationStatus::imageFailed.  Earlier frames are all delivered.
// - Delays are the graphic control's, in hundredths of a second, as stored:
//   0 without a graphic control.  Viewers that raise tiny delays do so on
//   their own.
// - The file is read from its screen to its trailer with one call of
//   qkGifReadFile; nothing after the trailer is read.
//
// Loop count, from the first NETSCAPE2.0 or ANIMEXTS1.0 application
// extension whose data holds a loop sub-block (id 1, then a 16-bit count):
// noLoopCount (-1) when there is none, which means the animation plays once;
// 0 means it repeats forever; N means it is shown once and then repeated N
// times.  A buffering sub-block (id 2, four bytes) before it is passed over.
//
// Background colour: the global palette's entry at the screen's background
// index, when the file has a global palette that holds that index; else
// hasBackground() is false.
//
// Memory: one canvas of width * height * 4 bytes, allocated at the first
// image, plus, only when some frame uses disposal 3 (restore to previous),
// room for what lies under that frame's rectangle on the canvas.  That room
// grows with the largest such rectangle, at least doubling each time, and
// never beyond the canvas's size, so it grows at most 35 times in a file.  A
// canvas of more pixels than the limit (see setCanvasLimit; by default 2^26
// pixels, a 256 MiB canvas, so at most 512 MiB with the saved room) is
// refused before anything is allocated, so a small file cannot make the
// reader allocate gigabytes.  The limit is on the area, not on each side, so
// that a 65535 x 1 canvas, the widest a GIF can declare, is read.  Nothing is
// allocated per row.
//
// Both stay with the Animation object after read() returns: a later read()
// on the same object draws into the same canvas when its canvas is no
// larger, and keeps the saved room, so that a host showing many files pays
// the allocation and its page faults once.  A larger canvas replaces the
// old one.  releaseMemory() gives both back; so does destroying the object.
// The canvas is cleared to transparent at the first image, unless that
// image covers the whole canvas, is opaque (no transparent index) and is
// not restored to previous: then every pixel is drawn over anyway, and the
// rows or pixels the image data does not deliver are cleared just before
// the frame is delivered.

// The compositor: Animation::Reading and the definitions of read().
#include "detail/animation.hpp"

#endif // C++20
#endif
