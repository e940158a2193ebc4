// qkgif/encoder.hpp - GIF files from true-colour RGBA frames.
//
// qkgif.h writes blocks of palette indices; most hosts start from RGBA
// pixels instead.  qkgif::Encoder takes frames of 8-bit RGBA (width * height
// * 4 bytes, row by row, each with its delay) and writes an animation, or a
// single image, through the public C functions only.  It is C++20, compiled
// once as the library qkgif::encoder (CMake: find_package(qkgif) and
// target_link_libraries(... qkgif::encoder); pkg-config: qkgif-encoder),
// and needs only libqkgif and the standard library.
//
// Results, not exceptions: no function throws.  Every one that can fail
// returns an EncodeStatus, and an allocation failure becomes
// EncodeStatus::outOfMemory.  An Encoder is used by one thread at a time;
// several may work on several threads.
//
// What the encoder does with a frame (alpha, exact colours, quantization,
// dithering, still areas, palettes, quality, frame optimization), the memory
// it takes and its threads are told after the declarations, at the end of
// this header.
#ifndef QKGIF_ENCODER_HPP
#define QKGIF_ENCODER_HPP

#include "detail/cxx20.hpp"
#if QKGIF_DETAIL_CXX20

#include <qkgif.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace qkgif {

struct EncoderOptions {
    int32_t colors = 256; // entries of each palette, 2 to 256 (clamped)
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
    // Quality against bytes, 1 (smallest files) to 100 (clamped); see
    // "Quality" at the end of this header.  92 (the default) costs 0.4 to
    // 0.9 dB of PSNR against 100 on photographic animations and camera
    // video, for 50 to 95% of the bytes, and holds still areas still.
    int32_t quality = 92;
    // Threads that share the work inside a frame (palette refinement and
    // dithering): 0 starts one per core, 1 works on the caller's thread
    // alone; more than the cores (or 8, on a machine of fewer) start no
    // more, which would only add memory.  The file is the same, byte for
    // byte, whatever the number.
    int32_t threads = 0;
};

enum class EncodeStatus {
    ok,
    openFailed,  // the file cannot be created
    badArgument, // a size outside 1 to 65535, a delay outside 0 to 65535, or a call out of order
    badFrame,    // the frame does not hold width * height * 4 bytes
    outOfMemory, // the canvases or tables could not be allocated
    writeFailed  // the library refused a block or a write failed; the file is not complete
};

class Encoder {
public:
    Encoder() noexcept;
    // An Encoder still open closes its file as close() does, frame held
    // back included; only close() reports how that went.
    ~Encoder();
    Encoder(Encoder &&other) noexcept;
    // Closes this Encoder's file first, when it is open, as the destructor does.
    Encoder &operator=(Encoder &&other) noexcept;
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Creates the GIF file at path for frames of width x height pixels and
    // allocates everything the encoder needs.  Nothing is written before the
    // first frame has been seen.  An Encoder that is open already is closed
    // first.  A null path is a bad argument.  The path overload converts the
    // name to the 8-bit characters qkGifOpenWriteFile takes (on Windows, the
    // ANSI code page); a name that does not convert cannot be opened.
    [[nodiscard]] EncodeStatus open(const char *path, int32_t width, int32_t height,
                                    const EncoderOptions &options = {}) noexcept;
    [[nodiscard]] EncodeStatus open(const std::filesystem::path &path, int32_t width, int32_t height,
                                    const EncoderOptions &options = {}) noexcept;

    // Optional, before the first add(): shows the encoder a frame the
    // animation will hold, so that the global palette can be made for all of
    // them.  Returns ok when the frame was learned; badFrame for a frame of
    // the wrong size and badArgument when the Encoder is not open or a frame
    // has been added, which both learn nothing; outOfMemory.
    EncodeStatus learn(std::span<const uint8_t> rgba) noexcept;

    // Optional, before the first add(), instead of or beside learn(): the
    // colours the frames will show, for the global palette, and whether
    // some pixels will be transparent.  Cheaper than learn() for a host
    // that knows its colours (as from the palettes of a GIF it re-encodes).
    // Returns as learn() does.
    EncodeStatus learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent) noexcept;

    // Adds a frame: rgba holds width * height * 4 bytes, row by row, and
    // delay is in hundredths of a second.  The frame before it is written
    // now (with workers, on a thread of its own while the next frame is
    // made, so that a failure to write it shows at the next add() or at
    // close()); this one when the next arrives, or at close().  After a
    // failure, add() returns the first failure's status without adding.
    [[nodiscard]] EncodeStatus add(std::span<const uint8_t> rgba, int32_t delay) noexcept;

    // Writes the frame held back and the trailer, and closes the file.
    // A file without frames gets one transparent 1 x 1 image, so it is
    // still a valid GIF.  badArgument when the Encoder is not open.
    [[nodiscard]] EncodeStatus close() noexcept;

    // Sets the loop count (as EncoderOptions::loopCount) while nothing has
    // been written yet; false afterwards, when the screen is in the file.
    bool setLoopCount(int32_t loopCount) noexcept;

    // Why the file failed, when add() or close() returned writeFailed: the
    // system's error code of the write that failed (as errno tells it,
    // std::generic_category), on whichever thread it ran; std::errc::io_error
    // when the system gave no reason, and an empty code while nothing has
    // failed.  Kept after close(), cleared by open().
    [[nodiscard]] std::error_code error() const noexcept;

    // Counts of the last file opened, also after close().
    [[nodiscard]] int32_t framesSeen() const noexcept;    // frames added
    [[nodiscard]] int32_t imagesWritten() const noexcept; // images in the file
    [[nodiscard]] int32_t framesMerged() const noexcept;  // frames folded into the one before
    [[nodiscard]] bool exact() const noexcept;            // no frame needed quantizing

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qkgif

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
//   then over the frame's pixels (every pixel of a picture of up to 128 Ki,
//   a sample of about 64 Ki of a larger one), which moves each colour to the
//   centre of the pixels that use it.
// - Dithering: serpentine Floyd-Steinberg (left to right, then right to
//   left, in bands of 32 rows) spreads each pixel's error to its
//   neighbours, scaled by EncoderOptions::dither (0.5 by default, 1 full, 0
//   off) and by six tenths, less as quality falls.
// - Still areas: in a frame after the first, a pixel that holds keeps the
//   colour shown before, so still areas do not flicker and stay out of the
//   changed rectangle; dithering passes on the error of that colour, and
//   neither dithering nor lossy LZW changes it.  At quality 100 a pixel
//   holds when its colour equals the one it was last compared with.  Below
//   100 it also holds when its colour lies within a threshold of that one
//   and the 5x5 pixels about it moved by at most a second threshold on
//   each channel, on average: camera noise averages out over the
//   neighbourhood, motion and fades do not.  Both are 0 at 100 and grow as
//   quality falls: 10 and 3 levels on every channel at the default, which
//   holds a flat area's noise of 2 levels (a standard deviation), 13 and 8
//   at 60; in texture (where green varies by more than 5 levels about the
//   pixel) they start at three tenths of that and reach it at 45.  A pixel held
//   keeps the colour it was compared with, so that a slow drift cannot
//   carry it farther than the threshold from what it shows; a frame that
//   moved as a whole by more than about a level on average from those
//   colours (a camera's exposure, a fade) holds only the pixels of the same
//   colour, and is compared afresh from then on.
// - Palettes: the global palette is that of the first frame, or, when the
//   host passed the frames to learn() first, the colours of all of them (or
//   a palette quantized from all of them).  A later frame uses it when it
//   holds the frame's colours (exact frames) or when its error on the
//   frame's pixels is within a margin of a palette made for the frame alone
//   (quantized frames); the margin widens with the share of pixels that
//   keep their colour from the frame before, which a local palette would
//   repaint.  Otherwise the frame gets a local palette; a first frame that
//   gets one makes it the global palette instead.  Colours stay from frame
//   to frame: when at least a quarter of a frame's pixels may hold, each
//   colour of the palette the frame before was quantized to replaces, in
//   turn, the nearest colour of the new palette not taken yet that lies
//   within 2 levels of it on every channel (in the weighted distance), and
//   takes its own index there when the new palette reaches that index.  A flat sky
//   then keeps its colour as a whole when a frame gets a palette of its
//   own.
// - Quality (EncoderOptions::quality, 100 down to 1) moves these choices
//   together, each only ever towards fewer bytes: the hold's threshold
//   grows (see still areas); the margin for the global palette widens;
//   dithering weakens; lossy LZW lets a string go on over a pixel when the
//   index that continues it shows a colour within a bound of the pixel's
//   colour before quantizing (the LZW coder itself stays lossless: the
//   encoder models its table to pick the indices), a bound that grows to
//   12 levels on every channel, and on no channel farther, so that no area
//   takes a cast; and below 50 a quantized frame takes fewer colours, half
//   as many for every 14 steps down (52 at 20, 23 at 1).  A pixel held that
//   lossy LZW showed in another colour stays so while it holds, within the
//   loss bound and the threshold of its own.  At 100 none of this loses
//   anything beyond the palette and dithering.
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
// Memory, for frames of width x height pixels: 39.8 bytes a pixel below
// quality 100 and 27.3 at 100, whatever the number of threads, besides
// fixed tables of at most 8.5 MiB and 0.75 MiB for each thread beyond the
// first.  The frames pass through four slots (one the host fills, one
// being made, one held back, one being written), each of 4 bytes a pixel and, below quality
// 100, 3 more for a quantized frame's colours before quantizing and a bit
// for the pixels it holds; a slot's buffers are allocated when it first
// serves, so a file of one frame takes 18.4 bytes a pixel (15.3 at 100).
// Beside them, from open(): what the viewer shows (4), the colours the
// next frame's still pixels are compared with (4), two index buffers for
// the image being chosen with two bits for each index (2.25), and one for
// the image being coded (1).  The fixed tables
// (the quantizer's moments, the exact colours, the nearest-colour cells,
// the LZW model, and with threads a second quantizer and exact colours for
// the palettes made ahead) come at the first frame that needs them, and each thread
// has a colour cache of 64 Ki entries, k-means tallies and two rows of
// dithering errors.  Nothing is allocated per pixel or per row after
// that: 120 frames of 640 x 360 take about 13 MiB in all.
//
// Threads: EncoderOptions::threads workers (one per core of the process's
// affinity mask by default) share the refinement and dithering of each
// quantized frame, in chunks and bands of a fixed size, so the file does
// not depend on their number.  They start at the first frame that needs
// quantizing (a file whose frames all stay exact starts none) and stop at
// close(); with them, one more thread makes each frame while the host
// reads the next, and another writes each image while the next frame is
// made.  add() then makes, on the caller's thread, what a frame after the
// first gets from its own colours alone (its own palette and that
// palette's error on it, and its colours before quantizing), while the
// frame before is made; it returns once that is done, and waits only
// while the four slots are all in use.

#endif // C++20
#endif
