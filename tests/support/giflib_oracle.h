// A second opinion for the tests: decodes a GIF with giflib (Debian's
// libgif) and hands back plain vectors to compare with what qkgif reads or
// writes. giflib is used only through its public API, as a black box.
#ifndef QKGIF_TESTS_SUPPORT_GIFLIB_ORACLE_H
#define QKGIF_TESTS_SUPPORT_GIFLIB_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qk::test {

struct OracleImage {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;            // the flag as stored in the file
    std::vector<uint8_t> palette;       // local palette as r,g,b triplets, empty if none
    // width*height indices, top-to-bottom (row r at r*width) whether or not
    // the image was stored interlaced.
    std::vector<uint8_t> pixels;
    // From the graphic control extension before this image; when there is
    // none, hasGraphicControl is false and the rest keep these defaults.
    bool hasGraphicControl = false;
    int delay = 0;                      // hundredths of a second
    int disposal = 0;                   // 0 unspecified, 1 keep, 2 background, 3 previous
    int transparentIndex = -1;          // -1 unless transparent is set
    bool transparent = false;
    bool userInput = false;
    // Graphic control and plain text extensions giflib keeps with the image
    // (every extension since the previous image).
    int graphicControls = 0;
    int plainTexts = 0;
    // A graphic control whose data is not 4 bytes, which giflib does not
    // read (see decodeWithGiflib's lenientControls).
    bool graphicControlRefused = false;
};

struct OracleFile {
    int screenWidth = 0, screenHeight = 0, background = 0;
    std::vector<uint8_t> globalPalette;             // r,g,b triplets, empty if none
    std::vector<OracleImage> images;
    // Every comment extension in file order, its sub-blocks joined.
    std::vector<std::vector<uint8_t>> comments;
};

// Decodes a whole file with giflib. Returns false (and leaves out unspecified)
// when giflib reports an error.
//
// What this giflib (5.2) does with files qkgif may well accept, found by
// trying: it fails on a file with no image, on one that ends without the
// trailer byte, and on a frame of zero width or height. An extension with no
// data sub-block at all derails it: it takes the byte after the terminator as
// one more sub-block, and then either fails or silently loses or garbles the
// extensions before that image (a graphic control among them). Compare with
// the oracle only files that have none of these.
[[nodiscard]] bool decodeWithGiflib(const std::string &path, OracleFile &out);
// The same for a GIF held in memory.  With lenientControls, a graphic
// control giflib does not read marks its image instead of failing the file.
[[nodiscard]] bool decodeWithGiflib(const std::vector<uint8_t> &bytes, OracleFile &out,
                                    bool lenientControls = false);

// Walks a GIF in memory with giflib's block functions and adds up the
// pixels its images declare, stopping once the sum is above limit; -1 when
// giflib cannot open it.  DGifSlurp, under decodeWithGiflib, allocates that
// many bytes, so a caller checks this first on inputs that may declare too
// many.
[[nodiscard]] int64_t giflibDeclaredPixels(const uint8_t *data, size_t size, int64_t limit);

}  // namespace qk::test

#endif
