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

#include <array>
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

// An image chosen, for the coder that puts it in the file: the library's
// record of it (its palette and rows filled in by writeImage()), its local
// palette and its indices, row by row.  The indices live in the writer's
// buffer, which the next image overwrites only once this one is written.
struct ImageRecord {
    qkGifImageInfo info{};
    std::array<qkGifPaletteEntry, 256> entries{};
    const uint8_t *indices = nullptr;
};

// Codes the image and writes it into handle; false when the library
// refused it.
[[nodiscard]] bool writeImage(qkGifHandle handle, const ImageRecord &image);

// Chooses the images in order, into the file the pipeline opened.  It owns
// what the viewer shows (base), the disposal and image choices with their
// buffers, and the counts of the file written so far.
class ImageWriter {
public:
    // workers: the writer's own, which share the passes over an image's
    // pixels.
    ImageWriter(const Settings &settings, const Learned &learned, const ColorMap &globalColors, Workers &workers)
        : settings_(settings), learned_(learned), global_(globalColors), workers_(workers)
    {
    }

    // For a new file: allocates the buffers (std::bad_alloc), then writes
    // into handle from the first image on.
    void open();
    void attach(qkGifHandle handle) { handle_ = handle; }
    void release();

    // Chooses the held frame's image over what the viewer shows, and its
    // disposal for the next one, writing the screen before the first;
    // false when the library refused a block.  Then record() gives the
    // image for writeImage(), once the image before it is in the file (its
    // indices are overwritten), and makes base_ what the viewer shows
    // after it; the job's slots are no longer read after that.
    [[nodiscard]] bool choose(const WriteJob &job);
    void record(ImageRecord &out);

    // The loop count, while the screen is not written.
    void setLoopCount(int32_t loopCount) { loopCount_ = loopCount; }
    [[nodiscard]] bool screenWritten() const { return screenWritten_; }
    [[nodiscard]] int32_t imagesWritten() const { return imagesWritten_; }

private:
    bool writeHeader(bool moreFrames, std::span<const Pixel> held);

    const Settings &settings_;
    const Learned &learned_;
    const ColorMap &global_; // complete before the first image is written
    Workers &workers_;
    qkGifHandle handle_ = nullptr;
    int32_t loopCount_ = -1;
    std::vector<Pixel> base_; // what the viewer shows before the image being written
    Rect baseDirty_;          // where base_ differs from the frame written last
    DisposalChoice disposals_;
    ImageChooser chooser_;
    std::vector<uint8_t> indices_; // the image handed to the coder
    // The image chosen by choose(), for record().
    struct Chosen {
        const FrameSlot *held = nullptr;
        Rect rect;
        int32_t disposal = 1;
        bool last = false;         // no frame comes after it
        bool showsIndices = false; // lossy or held pixels: base_ takes the colours the indices show
        ImageChoice best;
    } chosen_;
    int32_t globalCount_ = 0; // entries declared for the global table
    int32_t imagesWritten_ = 0;
    bool screenWritten_ = false;
};

} // namespace qk::encoder

#endif
