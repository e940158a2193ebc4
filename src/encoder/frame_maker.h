// The first stage of the encoder's pipeline: a frame as the host gave it
// becomes the colours it will show, exactly or through a palette.
#ifndef QKGIF_ENCODER_FRAME_MAKER_H
#define QKGIF_ENCODER_FRAME_MAKER_H

#include "qkgif/encoder.hpp"

#include "encoder/color_map.h"
#include "encoder/dither.h"
#include "encoder/exact_colors.h"
#include "encoder/frame_slot.h"
#include "encoder/kmeans.h"
#include "encoder/nearest_color.h"
#include "encoder/pixels.h"
#include "encoder/quantizer.h"
#include "encoder/tuning.h"
#include "encoder/workers.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// The options of a file and what follows from them: set by open(), read
// by every stage, never changed while the file is open.
struct Settings {
    qkgif::EncoderOptions options{}; // clamped to their ranges
    Tuning tuning{};
    int32_t width = 0, height = 0;
    size_t pixels = 0; // width * height
    // Whether frames keep their colours before quantizing (for lossy
    // choices and the change threshold): below quality 100.
    [[nodiscard]] bool keepsSources() const { return tuning.lossBound > 0 || tuning.changeThreshold > 0; }
};

// What the host showed the encoder before the first frame, through
// learn() and learnColors(): written on the host's thread before the first
// add(), read-only from then on (the maker reads it for the first frame's
// palette, the writer for the screen's transparent slot).
struct Learned {
    ColorMap colors;            // the distinct colours, while they fit
    int32_t frames = 0;         // frames learned (2 for colours alone)
    bool overflow = false;      // more colours than a map holds: the maker's quantizer counts them
    bool transparency = false;  // some learned pixel is transparent
};

// A frame's own palette of at most capacity colours: from its exact colours
// when it has few, else from the quantizer's histogram of its pixels.
void ownPalette(std::span<const Pixel> canvas, int32_t capacity, Quantizer &quantizer, ExactColors &exact,
                std::vector<Pixel> &palette);

// What depends on a frame after the first alone, made ahead: its own
// palette and that palette's error on it, and its colours before
// quantizing.  The host's thread makes it for the next frame while the
// maker works on the frame before; the maker then finds it in the slot
// (FrameSlot::madeAhead) and makes the frame as it would have made it
// itself.  The scratch is the host's.
struct AheadScratch {
    Quantizer quantizer;
    ExactColors exact;
    NearestColor nearest;
};
void makeAhead(FrameSlot &slot, const Settings &settings, AheadScratch &scratch);

// Makes each frame in turn, in the order added.  It owns the palettes'
// machinery and what it remembers of the frame before: the colours that
// frame was compared with (stillSource) and whether it showed its source
// exactly.  The frame before itself is the slot the pipeline holds back.
class FrameMaker {
public:
    // globalColors is the file's global palette: the maker sets it while
    // it makes the first frame, and only reads it afterwards.
    FrameMaker(const Settings &settings, Learned &learned, ColorMap &globalColors, Workers &workers)
        : settings_(settings), learned_(learned), global_(globalColors), workers_(workers)
    {
    }

    // For a new file: allocates what is per pixel (std::bad_alloc) and
    // forgets the file before.
    void open();
    void release();

    // learn() of the host: frame, normalized, follows before (the frame
    // learned last; ignored for the first).  On the host's thread, before
    // the first frame.
    void learn(std::span<const Pixel> frame, std::span<const Pixel> before);
    void learnColors(std::span<const qkGifPaletteEntry> colors, bool transparent);

    // The first step for the frame in slot, after previous (the frame
    // before it, null for the first): where it changed, whether it has
    // transparent pixels, and whether its colours can stay exact.  Returns
    // true when it needs quantizing.
    bool analyse(FrameSlot &slot, const FrameSlot *previous);
    // The second, for a frame analyse() found to need it: a palette, then
    // dithering into it; the slot keeps the colours before quantizing.
    void quantize(FrameSlot &slot, const FrameSlot *previous);

    [[nodiscard]] bool quantizedAny() const { return quantized_; }

private:
    bool learnedGlobal(const FrameSlot &slot, int32_t capacity);
    bool countColors(std::span<const Pixel> canvas, int32_t capacity);
    bool addChangedColors(const FrameSlot &slot, const FrameSlot &previous, int32_t capacity);
    bool countChangedColors(const FrameSlot &slot, const FrameSlot &previous, int32_t capacity);
    bool transparency(const FrameSlot &slot, const FrameSlot *previous) const;

    const Settings &settings_;
    Learned &learned_;
    ColorMap &global_;
    Workers &workers_; // shared by the refinement and the dithering of each frame

    Quantizer quantizer_;
    ExactColors exactColors_;
    PaletteLookup lookup_;
    NearestColor errorNearest_; // for the palettes' errors on a sample
    KmeansScratch kmeans_;
    DitherScratch dithering_;
    std::vector<Pixel> palette_;
    ColorMap framePalette_, frameColors_;
    // The colours the next frame's pixels are compared with to tell which
    // stay still: the frame before's as it came in, but where a pixel kept
    // what was shown within the change threshold, the colour it was
    // compared with (see dither()).
    std::vector<Pixel> stillSource_;
    int32_t framesSeen_ = 0; // frames analysed
    bool hasGlobal_ = false;
    bool quantized_ = false;     // some frame needed quantizing
    bool previousExact_ = false; // frameColors_ holds every colour of the frame before
    bool sourceIsShown_ = false; // the frame before showed its colours exactly: its canvas holds both
    bool paletteShown_ = false;  // framePalette_ is the palette the frame before was quantized to
};

} // namespace qk::encoder

#endif
