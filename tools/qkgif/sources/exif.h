// The orientation an EXIF block gives its picture, as browsers and image
// viewers read it to show a photo upright: tag 0x0112 of the first image
// directory (IFD0), a SHORT from 1 to 8.  The block is untrusted: every
// offset is checked against its size, and reading it costs at most one
// pass over the first directory's entries.
#ifndef QKGIF_TOOLS_SOURCES_EXIF_H
#define QKGIF_TOOLS_SOURCES_EXIF_H

#include <cstdint>
#include <span>

namespace qktool {

// The eight orientations, as the tag numbers them: how the stored rows and
// columns are turned to show the picture upright.
enum class Orientation : uint8_t {
    stored = 1,       // as stored
    mirrored = 2,     // mirrored left to right
    turned180 = 3,    // turned by 180 degrees
    flipped = 4,      // mirrored top to bottom
    transposed = 5,   // mirrored along the top-left to bottom-right diagonal
    turnedRight = 6,  // turned 90 degrees clockwise
    transversed = 7,  // mirrored along the top-right to bottom-left diagonal
    turnedLeft = 8,   // turned 90 degrees counter-clockwise
};

// Whether the orientation swaps width and height.
[[nodiscard]] constexpr bool swapsSides(Orientation orientation) { return uint8_t(orientation) >= 5; }

// The orientation of a TIFF-structured EXIF block ("II*\0" or "MM\0*", then
// the offset of IFD0), which may start with the "Exif\0\0" that a JPEG's
// APP1 marker puts before it.  Orientation::stored when the block is not
// such a structure, is cut short, has no orientation tag, or gives it with
// another type or a value outside 1 to 8: the picture is then shown as
// stored, as a browser shows it.
[[nodiscard]] Orientation exifOrientation(std::span<const uint8_t> block);

} // namespace qktool

#endif
