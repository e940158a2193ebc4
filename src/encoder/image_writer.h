// The second stage of the encoder's pipeline: each frame made becomes an
// image in the file, cropped to what changed and coded the cheapest way.
#ifndef QKGIF_ENCODER_IMAGE_WRITER_H
#define QKGIF_ENCODER_IMAGE_WRITER_H

#include <qkgif.h>

#include "encoder/color_map.h"
#include "encoder/frame_changes.h"
#include "encoder/frame_maker.h"
#include "encoder/frame_slot.h"
#include "encoder/image_choice.h"
#include "encoder/pixels.h"

#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// One image to write: the frame held back, and the frame after it (none
// for the last).  The writer owns held until it gives it back; next stays
// the maker's, which holds it back in turn and changes nothing of it the
// writer reads (its canvas, change and keepBefore; merging a frame into it
// adds only to its delay).
struct WriteJob {
    FrameSlot *held = nullptr;
    const FrameSlot *next = nullptr; // null for the last image
};

// Writes the images in order, into the file the pipeline opened.  It owns
// what the viewer shows (base), the disposal and image choices with their
// buffers, and the counts of the file written so far.
class ImageWriter {
public:
    ImageWriter(const Settings &settings, const Learned &learned, const ColorMap &globalColors)
        : settings_(settings), learned_(learned), global_(globalColors)
    {
    }

    // For a new file: allocates the buffers (std::bad_alloc), then writes
    // into handle from the first image on.
    void open();
    void attach(qkGifHandle handle) { handle_ = handle; }
    void release();

    // Writes the held frame over what the viewer shows, choosing its
    // disposal for the next one; false when the library refused a block.
    [[nodiscard]] bool write(const WriteJob &job);

    // The loop count, while the screen is not written.
    void setLoopCount(int32_t loopCount) { loopCount_ = loopCount; }
    [[nodiscard]] bool screenWritten() const { return screenWritten_; }
    [[nodiscard]] int32_t imagesWritten() const { return imagesWritten_; }

private:
    bool writeHeader(bool moreFrames, std::span<const Pixel> held);

    const Settings &settings_;
    const Learned &learned_;
    const ColorMap &global_; // complete before the first image is written
    qkGifHandle handle_ = nullptr;
    int32_t loopCount_ = -1;
    std::vector<Pixel> base_; // what the viewer shows before the image being written
    Rect baseDirty_;          // where base_ differs from the frame written last
    DisposalChoice disposals_;
    ImageChooser chooser_;
    int32_t globalCount_ = 0; // entries declared for the global table
    int32_t imagesWritten_ = 0;
    bool screenWritten_ = false;
};

} // namespace qk::encoder

#endif
