// A frame on its way through the encoder's pipeline, with its buffers.
#ifndef QKGIF_ENCODER_FRAME_SLOT_H
#define QKGIF_ENCODER_FRAME_SLOT_H

#include "encoder/pixels.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// The pipeline owns a fixed number of slots, allocated when the file is
// opened, and hands each on whole: the host's frame comes into a free
// slot, the frame maker turns it into the colours it will show, and the
// image writer gives the slot back once its image is in the file.  Only
// the stage that holds a slot touches it, but for the frame held back,
// which the maker reads as the frame before the next one while the writer
// reads it as the frame after the image it writes.
struct FrameSlot {
    // The frame: normalized colours (alpha threshold applied) as it comes
    // in, the colours it will show once made.
    std::vector<Pixel> canvas;
    // Below quality 100, the colours of a quantized frame before
    // quantizing (three bytes a pixel), which lossy
    // choices stay within a bound of; empty otherwise.
    std::vector<uint8_t> source;
    // Below quality 100, for a quantized frame: the pixels that hold (see
    // holdStill()), which the writer leaves as the viewer shows them, even
    // where that is not the colour the frame gives them.
    PixelMask held;
    Rect change;               // where canvas differs from the frame before it
    int32_t delay = 0;         // with the delays of identical frames merged into it
    bool transparent = false;  // some pixel is transparent
    bool hasSource = false;    // source holds this frame's colours
    bool keepBefore = false;   // exact only when drawn over the frame before, kept (disposal 1)
    // Made ahead on the host's thread (see makeAhead()) for a frame after
    // the first: its colours before quantizing in source, the palette its
    // colours alone give (at most 256, room kept from allocation) and that
    // palette's error on them.
    bool madeAhead = false;
    std::vector<Pixel> ownPalette;
    double ownError = 0;

    // Allocates the buffers (std::bad_alloc).
    void allocate(int32_t width, int32_t height, bool withSource)
    {
        const size_t pixels = size_t(width) * size_t(height);
        canvas.assign(pixels, 0);
        ownPalette.reserve(256);
        if (withSource) {
            source.assign(pixels * 3, 0);
            held.allocate(width, height);
        } else {
            source = {};
            held.release();
        }
    }

    // Copies the canvas's colours into source (the caller sets hasSource).
    void copySource()
    {
        const Pixel *in = canvas.data();
        uint8_t *out = source.data();
        for (size_t i = 0, n = canvas.size(); i < n; ++i, out += 3) {
            const Pixel p = in[i];
            out[0] = red(p);
            out[1] = green(p);
            out[2] = blue(p);
        }
    }

    // What the frame's pixels should show: the source when it holds them.
    [[nodiscard]] ReferenceColors reference() const
    {
        return ReferenceColors{canvas.data(), hasSource ? source.data() : nullptr};
    }
};

} // namespace qk::encoder

#endif
