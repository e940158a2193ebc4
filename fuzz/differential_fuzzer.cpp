// qkgif against giflib on arbitrary bytes.  Wherever giflib (Debian's,
// through DGifSlurp, a black box) decodes the whole input without an error,
// one call of qkGifReadFile must deliver the same images: as many, with the
// same rectangles and interlace flags, every row delivered whole, and every
// pixel equal.  Where both read a graphic control for an image, its values
// must agree too.
//
// Known differences, excluded here:
// - Data beyond an image's last row: qkgif fails the image (result 0) once
//   its data holds a complete row more than its height, and ends the parse;
//   giflib drops the excess and goes on.  The failed image is still compared
//   (all of its rows must have arrived), the images after it are not.
// - A code above the next free code of the LZW table: qkgif fails the image
//   there (result 0), delivers the pixels decoded before it and ends the
//   parse; giflib decodes on without an error, making up pixels for the
//   code.  The failed image is compared up to the pixels qkgif delivered,
//   the images after it are not.
// - Two graphic controls before one image: qkgif gives the image the last
//   one, giflib the first.  Their values are not compared then; neither are
//   they when a plain text extension stands between a graphic control and
//   the image (qkgif gives the control to the plain text, giflib keeps it
//   with the image), nor when giflib does not read a control whose first
//   sub-block is not 4 bytes long (qkgif reads the fields from any first
//   sub-block of at least 4 bytes).
// - An extension with no data sub-block at all (its label followed by the
//   terminator): giflib takes the byte after the terminator as the size of
//   one more sub-block, and so reads the blocks after it differently, when
//   it does not fail.  Inputs holding one are not compared.
// - An LZW code size byte of 0 or 1 (GIF files use 2 to 8): giflib decodes
//   such data otherwise than by the rules it shares with sizes 2 to 8 (the
//   codes clear, 1, 0, end of size 1 give it the pixels 1, 1; by the rules,
//   and to qkgif, 1, 0).  The rows and pixels of such an image are not
//   compared.
// Inputs giflib fails on (a missing trailer, data cut short, a frame of no
// area, a code size above 8, ...) are only read by qkgif, safely and without
// leaks.  Inputs that declare more pixels than this target decodes are read
// by qkgif only, too, so that giflib's rasters stay within the fuzzer's
// memory limit.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif.h"
#include "support/giflib_oracle.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The most pixels of one input that giflib is asked to decode.
constexpr int64_t maxPixels = int64_t{1} << 24;

struct Image {
    int32_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    bool hasGraphicControl = false;
    int32_t delay = 0, disposal = 0, transparentIndex = 0;
    bool transparent = false, userInput = false;
    std::vector<uint8_t> pixels;   // width * height, row r at r * width
    std::vector<int32_t> rowBytes; // bytes delivered per row
};

struct Reading {
    std::vector<Image> images;
    int64_t pixels = 0;
    bool tooLarge = false;
};

int32_t collect(int32_t kind, void *record, void *userData)
{
    auto &reading = *static_cast<Reading *>(userData);
    if (kind == qkGifKindImage) {
        const auto &info = *static_cast<const qkGifImageInfo *>(record);
        Image image;
        image.left = info.left;
        image.top = info.top;
        image.width = info.width;
        image.height = info.height;
        image.interlaced = info.interlaced != 0;
        image.hasGraphicControl = info.hasGraphicControl != 0;
        image.delay = info.delay;
        image.disposal = info.disposal;
        image.transparent = info.transparent != 0;
        image.transparentIndex = info.transparentIndex;
        image.userInput = info.userInput != 0;
        const int64_t area = int64_t(info.width) * info.height;
        reading.pixels += area;
        if (reading.pixels > maxPixels)
            reading.tooLarge = true;
        if (!reading.tooLarge) {
            image.pixels.assign(size_t(area), 0);
            image.rowBytes.assign(size_t(info.height), 0);
        }
        reading.images.push_back(std::move(image));
    } else if (kind == qkGifKindRow && !reading.tooLarge && !reading.images.empty()) {
        const auto &row = *static_cast<const qkGifRowInfo *>(record);
        Image &image = reading.images.back();
        QKFUZZ_CHECK(row.row >= 0 && row.row < image.height && row.count >= 1 && row.count <= image.width);
        std::memcpy(image.pixels.data() + size_t(row.row) * size_t(image.width), row.pixels, size_t(row.count));
        image.rowBytes[size_t(row.row)] = row.count;
    }
    return 0;
}

size_t colourTableBytes(uint8_t packed)
{
    return packed & 0x80 ? size_t(3) << ((packed & 7) + 1) : 0;
}

// The offset behind the terminator of the chain of sub-blocks at at.
size_t behindSubBlocks(const uint8_t *data, size_t size, size_t at)
{
    while (at < size && data[at] != 0)
        at += size_t(data[at]) + 1;
    return at + 1;
}

// The input's blocks, walked by their sizes.
struct BlockWalk {
    bool extensionWithoutSubBlocks = false;
    std::vector<uint8_t> codeSizes; // each image's LZW code size byte
};

BlockWalk walkBlocks(const uint8_t *data, size_t size)
{
    BlockWalk walk;
    if (size < 13)
        return walk;
    for (size_t at = 13 + colourTableBytes(data[10]); at < size;) {
        const uint8_t introducer = data[at++];
        if (introducer == 0x21) {
            if (at + 1 < size && data[at + 1] == 0)
                walk.extensionWithoutSubBlocks = true;
            at = behindSubBlocks(data, size, at + 1);
        } else if (introducer == 0x2C) {
            if (at + 9 > size)
                break;
            at += 9 + colourTableBytes(data[at + 8]);
            if (at >= size)
                break;
            walk.codeSizes.push_back(data[at]);
            at = behindSubBlocks(data, size, at + 1);
        } else if (introducer != 0x00) {
            break;
        }
    }
    return walk;
}

// failed: qkgif failed the image; only the pixels it delivered are compared.
// sameRules: the image's code size is one giflib decodes by the rules; its
// rows are not compared otherwise.
void compareImage(const Image &ours, const qk::test::OracleImage &theirs, bool failed, bool sameRules)
{
    QKFUZZ_CHECK(ours.left == theirs.left && ours.top == theirs.top);
    QKFUZZ_CHECK(ours.width == theirs.width && ours.height == theirs.height);
    QKFUZZ_CHECK(ours.interlaced == theirs.interlaced);
    const size_t width = size_t(ours.width);
    for (size_t row = 0; sameRules && row < ours.rowBytes.size(); ++row) {
        const size_t bytes = size_t(ours.rowBytes[row]);
        QKFUZZ_CHECK(failed || bytes == width);
        QKFUZZ_CHECK(std::equal(ours.pixels.begin() + ptrdiff_t(row * width),
                                ours.pixels.begin() + ptrdiff_t(row * width + bytes),
                                theirs.pixels.begin() + ptrdiff_t(row * width)));
    }
    if (theirs.graphicControls == 1 && theirs.plainTexts == 0 && !theirs.graphicControlRefused) {
        QKFUZZ_CHECK(ours.hasGraphicControl);
        QKFUZZ_CHECK(ours.delay == theirs.delay && ours.disposal == theirs.disposal);
        QKFUZZ_CHECK(ours.transparent == theirs.transparent && ours.userInput == theirs.userInput);
        QKFUZZ_CHECK(!ours.transparent || ours.transparentIndex == theirs.transparentIndex);
    }
    if (theirs.graphicControls == 0)
        QKFUZZ_CHECK(!ours.hasGraphicControl);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int64_t live = qk::testing::liveAllocations();
    Reading reading;
    int32_t result = -2;
    {
        qkfuzz::MemoryFile file(data, size);
        qkGifHandle handle = qkGifOpenReadFile(file.path());
        if (handle) {
            result = qkGifReadFile(handle, collect, &reading);
            QKFUZZ_CHECK(result == -1 || result == 0 || result == 1);
            qkGifCloseReadFile(handle);
        }
    }
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);

    const int64_t declared = qk::test::giflibDeclaredPixels(data, size, maxPixels);
    const BlockWalk walk = walkBlocks(data, size);
    if (declared < 0 || declared > maxPixels || walk.extensionWithoutSubBlocks)
        return 0;
    qk::test::OracleFile theirs;
    if (!qk::test::decodeWithGiflib(std::vector<uint8_t>(data, data + size), theirs, true))
        return 0;
    // giflib read the whole input, so qkgif opened it and saw the screen.
    QKFUZZ_CHECK(result != -2 && !reading.tooLarge);
    const std::vector<Image> &ours = reading.images;
    // A failed image, the last one qkgif delivered, ends its parse early.
    if (result == 0)
        QKFUZZ_CHECK(!ours.empty() && ours.size() <= theirs.images.size());
    else
        QKFUZZ_CHECK(ours.size() == theirs.images.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        const bool sameRules = i >= walk.codeSizes.size() || walk.codeSizes[i] >= 2;
        compareImage(ours[i], theirs.images[i], result == 0 && i + 1 == ours.size(), sameRules);
    }
    return 0;
}
