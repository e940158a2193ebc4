// Where frames differ, and how each image is disposed of for the next.
#ifndef QKGIF_ENCODER_FRAME_CHANGES_H
#define QKGIF_ENCODER_FRAME_CHANGES_H

#include "encoder/pixels.h"
#include "encoder/workers.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// The rectangle in which two canvases of the given width differ, looked for
// inside scope.
[[nodiscard]] Rect difference(std::span<const Pixel> a, std::span<const Pixel> b, int32_t width, const Rect &scope);

// The rectangle in which the viewer's canvas below does not show the frame
// held well enough: where a pixel differs from below and its reference
// colour (the frame's before quantizing) lies farther than threshold
// (colorError) from it, or either of the two is transparent.  With kept,
// only the pixels it marks may lie within the threshold; the others
// differ wherever their colour does.  With workers, a large scope is
// looked through in bands of rows on them.
[[nodiscard]] Rect differenceBeyond(std::span<const Pixel> held, const ReferenceColors &reference,
                                    std::span<const Pixel> below, int32_t width, const Rect &scope, uint32_t threshold,
                                    const PixelMask *kept = nullptr, Workers *workers = nullptr);

// The disposal of the held-back frame: 1 (keep) when the next frame can be
// drawn over it, 2 (clear) when the next frame needs pixels made
// transparent again (the frame's rectangle then grows to cover them), or 3
// (restore what was under it) when that leaves the next frame a smaller
// rectangle.  The cost of a choice is the area of the next frame's
// rectangle, and for disposal 2 the area the held-back frame's own
// rectangle grows by.
class DisposalChoice {
public:
    // Allocates the row extents (std::bad_alloc).
    void allocate(int32_t width, int32_t height);
    void release();

    // held: the frame held back, drawn in rect over below (what the viewer
    // shows before it); next: the frame after it, which differs from held
    // only inside nextChange.  keepBefore: next is drawn over held, kept, so
    // disposal 1 serves when it can.  May widen rect; returns the disposal.
    int32_t choose(Rect &rect, std::span<const Pixel> held, std::span<const Pixel> below, std::span<const Pixel> next,
                   const Rect &nextChange, bool keepBefore);

private:
    // Stops once the change covers cutoff pixels: the disposal cannot win.
    Rect changeAfter(int32_t d, const Rect &region, std::span<const Pixel> held, std::span<const Pixel> below,
                     std::span<const Pixel> next, int64_t cutoff, bool &feasible) const;

    int32_t width_ = 0, height_ = 0;
    std::vector<int32_t> rowFirst_, rowLast_; // per row, the span in which next differs from held
};

} // namespace qk::encoder

#endif
