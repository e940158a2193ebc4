// Compares what qkgif read from a file (readWholeFile) with what giflib
// decoded from it, and names every difference in words a failing test can
// print.
#ifndef QKGIF_TESTS_SUPPORT_GIF_READER_COMPARE_H
#define QKGIF_TESTS_SUPPORT_GIF_READER_COMPARE_H

#include "support/gif_file.h"
#include "support/giflib_oracle.h"
#include "support/row_order.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qk::test {

// Turns two decodings of one file into lists of printable differences, where empty lists mean
// agreement. compareWithGiflib checks the screen, comments and image count, then pairs images by
// index and hands each pair to compareImage, which sorts its findings into layout, control and
// pixels. A mismatch does not end the comparison, so one run can report several, and
// FileDifferences::all flattens them in a fixed order. Palettes are compared as red, green, blue
// triplets because the giflib side stores three bytes per colour.
inline std::vector<uint8_t> paletteTriplets(const std::vector<qkGifPaletteEntry> &palette)
{
    std::vector<uint8_t> out;
    for (const qkGifPaletteEntry &entry : palette) {
        out.push_back(entry.red);
        out.push_back(entry.green);
        out.push_back(entry.blue);
    }
    return out;
}

// First pixel index at which two rasters differ, or -1.
inline int64_t firstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    // The four-iterator form stops at the end of the shorter raster. If one is a prefix of the
    // other, the result is the shorter length: {1,2} against {1,2,3} gives 2.
    auto [x, y] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    if (x == a.end() && y == b.end())
        return -1;
    return x - a.begin();
}

// Kept as three lists so that a caller can judge one kind of difference without the others.
struct ImageDifferences {
    std::vector<std::string> layout;   // position, size, interlace, palette, rows
    std::vector<std::string> control;  // graphic control values
    std::vector<std::string> pixels;   // pixel indices
};

// The differences of one image.  Rows must have come complete, each once,
// in the stored order, in calls that decoded the image completely.
inline ImageDifferences compareImage(const GifImage &ours, const OracleImage &theirs)
{
    ImageDifferences out;
    const qkGifImageInfo &info = ours.info;
    auto layout = [&](const std::string &what) { out.layout.push_back(what); };
    if (info.left != theirs.left || info.top != theirs.top)
        layout("position " + std::to_string(info.left) + "," + std::to_string(info.top) + " vs " +
               std::to_string(theirs.left) + "," + std::to_string(theirs.top));
    if (info.width != theirs.width || info.height != theirs.height)
        layout("size " + std::to_string(info.width) + "x" + std::to_string(info.height) + " vs " +
               std::to_string(theirs.width) + "x" + std::to_string(theirs.height));
    if ((info.interlaced != 0) != theirs.interlaced)
        layout("interlace flag");
    if (paletteTriplets(ours.palette) != theirs.palette)
        layout("local palette (" + std::to_string(ours.palette.size()) + " vs " +
               std::to_string(theirs.palette.size() / 3) + " entries)");
    if (!ours.rowsInRange)
        layout("a row record out of range or twice");
    // The order is compared as a whole, so a missing, extra or swapped row fails here. An
    // interlaced image of height 4 is stored as rows 0, 2, 1, 3. The message may read "4 of 4", in
    // which case only the order is wrong. Images of width 0 are exempt.
    if (info.width > 0 && ours.rowOrder != storedRowOrder(info.height, info.interlaced != 0))
        layout("rows delivered: " + std::to_string(ours.rowOrder.size()) + " of " + std::to_string(info.height) +
               ", or not in the stored order");
    if (ours.result != 1)
        layout("decoding result " + std::to_string(ours.result));

    auto control = [&](const std::string &what) { out.control.push_back(what); };
    // When only one side has a graphic control, that alone is reported; its values have no
    // counterpart to be compared with.
    if ((info.hasGraphicControl != 0) != theirs.hasGraphicControl) {
        control(std::string("graphic control ") + (info.hasGraphicControl ? "present" : "missing"));
    } else if (theirs.hasGraphicControl) {
        if (info.delay != theirs.delay)
            control("delay " + std::to_string(info.delay) + " vs " + std::to_string(theirs.delay));
        if (info.disposal != theirs.disposal)
            control("disposal " + std::to_string(info.disposal) + " vs " + std::to_string(theirs.disposal));
        // The index counts only when giflib sees transparency, since otherwise it selects no
        // colour.
        if ((info.transparent != 0) != theirs.transparent ||
            (theirs.transparent && info.transparentIndex != theirs.transparentIndex))
            control("transparency");
        if ((info.userInput != 0) != theirs.userInput)
            control("user input flag");
    }

    if (ours.pixelsKept && theirs.pixels.size() == ours.pixels.size()) {
        // Both rasters have the same size here, so the index belongs to both. With width 10, index
        // 37 is reported as row 3, column 7; the width test guards these divisions.
        int64_t at = firstDifference(ours.pixels, theirs.pixels);
        if (at >= 0 && info.width > 0)
            out.pixels.push_back("pixels differ from row " + std::to_string(at / info.width) + ", column " +
                                 std::to_string(at % info.width));
    } else if (ours.pixelsKept) {
        // A size mismatch is reported without looking for a pixel. When pixelsKept is false,
        // neither branch runs and the pixels go unjudged.
        out.pixels.push_back("giflib has " + std::to_string(theirs.pixels.size()) + " pixels, we " +
                             std::to_string(ours.pixels.size()));
    }
    return out;
}

struct FileDifferences {
    std::vector<std::string> screen;
    std::vector<std::string> comments;
    std::vector<std::string> imageCount;
    std::vector<ImageDifferences> images; // one per image both have

    // Screen, comment and count entries come first without a prefix; image entries follow, for
    // example "image 0: interlace flag".
    [[nodiscard]] std::vector<std::string> all() const
    {
        std::vector<std::string> out;
        auto add = [&](const std::string &prefix, const std::vector<std::string> &list) {
            for (const std::string &item : list)
                out.push_back(prefix + item);
        };
        add("", screen);
        add("", comments);
        add("", imageCount);
        for (size_t i = 0; i < images.size(); ++i) {
            const std::string prefix = "image " + std::to_string(i) + ": ";
            add(prefix, images[i].layout);
            add(prefix, images[i].control);
            add(prefix, images[i].pixels);
        }
        return out;
    }
};

inline FileDifferences compareWithGiflib(const GifFile &ours, const OracleFile &theirs)
{
    FileDifferences out;
    // Without a screen record its fields mean nothing, so they are skipped, but comments and
    // images are still compared.
    if (!ours.hasScreen) {
        out.screen.push_back("no screen record");
    } else {
        if (ours.screen.width != theirs.screenWidth || ours.screen.height != theirs.screenHeight)
            out.screen.push_back("screen size");
        if (ours.screen.backgroundIndex != theirs.background)
            out.screen.push_back("background index");
        if (paletteTriplets(ours.globalPalette) != theirs.globalPalette)
            out.screen.push_back("global palette");
    }
    if (ours.badBuffer)
        out.screen.push_back("a record pointed to a buffer it could not have");
    // Number, order and bytes must all match, so the message can show equal counts when only the
    // bytes differ.
    if (ours.comments != theirs.comments)
        out.comments.push_back("comments: " + std::to_string(ours.comments.size()) + " vs " +
                               std::to_string(theirs.comments.size()) + ", or their bytes");
    if (ours.images.size() != theirs.images.size())
        out.imageCount.push_back("images: " + std::to_string(ours.images.size()) + " vs " +
                                 std::to_string(theirs.images.size()));
    // Stops at the shorter list. With 3 images against 2, images 0 and 1 are compared and the
    // third shows up only in imageCount.
    for (size_t i = 0; i < std::min(ours.images.size(), theirs.images.size()); ++i)
        out.images.push_back(compareImage(ours.images[i], theirs.images[i]));
    return out;
}

} // namespace qk::test

#endif
