// qkgif copy IN OUT: reads every block of a GIF file into memory and writes
// it again through the library's writer.
#include "commands.h"
#include "gif_document.h"

#include "qkgif.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace qktool {
namespace {

constexpr const char *copyUsage =
    "usage: qkgif copy IN OUT\n"
    "\n"
    "Reads every block of the GIF file IN and writes it again to OUT: the\n"
    "screen and global palette, the images with their graphic controls and\n"
    "palettes, and the plain text, comment and application extensions, in\n"
    "their order, up to the trailer.  OUT decodes to the same pixels.  IN may\n"
    "be - for standard input, OUT - for standard output.  OUT is written to a\n"
    "temporary file beside it and replaces it only when every write succeeded,\n"
    "so a failed copy leaves an existing OUT as it was, and IN may be OUT.\n"
    "What the copy cannot keep:\n"
    "  - unknown extensions are left out;\n"
    "  - a palette too small for the indices an image uses is padded with\n"
    "    black entries, so that every index can be coded;\n"
    "  - an image of width 0 is written without rows;\n"
    "  - pixels of an image that cannot be decoded completely are written as\n"
    "    0, and the copy ends with an image whose data is corrupt: the copy\n"
    "    is still written, each damage is named, and the exit status is 1.\n";

// Bits needed to code every index up to maxIndex.
int bitsFor(uint8_t maxIndex)
{
    int bits = 1;
    while (bits < 8 && (1 << bits) <= maxIndex)
        ++bits;
    return bits;
}

// Entries a colour table of count colours is declared with.
int32_t declaredEntries(int32_t count)
{
    int32_t entries = 2;
    while (entries < count && entries < 256)
        entries *= 2;
    return entries;
}

int32_t bitsOf(int32_t entries)
{
    int32_t bits = 1;
    while ((1 << bits) < entries)
        ++bits;
    return bits;
}

// The writer codes an image with the bits of its local table, or, for an
// image without one or with a table of 2 entries, with the bits of the
// screen (at least 2).  Palettes that are too small for the indices an image
// uses are padded so that the writer can code them.
void fitPalettesToPixels(GifFile &file)
{
    int screenBits = 1;
    for (Block &block : file.blocks) {
        if (block.kind != qkGifKindImage)
            continue;
        Image &image = block.image;
        uint8_t maxIndex = 0;
        for (const std::vector<uint8_t> &row : image.rows)
            for (uint8_t index : row)
                maxIndex = index > maxIndex ? index : maxIndex;
        int need = bitsFor(maxIndex);
        bool local = image.info.hasLocalPalette && !image.palette.empty();
        if (local && declaredEntries(int32_t(image.palette.size())) > 2) {
            if (need > bitsOf(declaredEntries(int32_t(image.palette.size())))) {
                image.palette.resize(size_t(1) << need, qkGifPaletteEntry{});
                image.info.colorCount = int32_t(image.palette.size());
            }
        } else if (need > screenBits) {
            screenBits = need;
        }
    }
    bool global = file.screen.hasGlobalPalette && !file.palette.empty();
    int32_t count = global ? int32_t(file.palette.size()) : file.screen.colorCount;
    int32_t haveBits = count > 0 ? bitsOf(declaredEntries(count)) : 1;
    if (screenBits <= haveBits || screenBits <= 2)
        return;
    if (global)
        file.palette.resize(size_t(1) << screenBits, qkGifPaletteEntry{});
    file.screen.colorCount = 1 << screenBits;
}

struct RowSource {
    const Image *image;
};

int32_t supplyRow(int32_t kind, void *record, void *userData)
{
    if (kind != qkGifKindRow)
        return 0;
    const Image &image = *static_cast<RowSource *>(userData)->image;
    auto &row = *static_cast<qkGifRowInfo *>(record);
    if (row.row < 0 || row.row >= image.info.height || row.count != image.info.width)
        return 0;
    const std::vector<uint8_t> &pixels = image.rows[size_t(row.row)];
    if (pixels.empty())
        std::memset(row.pixels, 0, size_t(row.count));
    else
        std::memcpy(row.pixels, pixels.data(), size_t(row.count));
    return 1;
}

// Writes the file; returns what could not be written, or an empty string.
std::string writeGif(qkGifHandle handle, const GifFile &file)
{
    qkGifScreenInfo screen = file.screen;
    screen.palette = file.palette.empty() ? nullptr : file.palette.data();
    if (qkGifWriteFile(handle, qkGifKindScreen, &screen) == 0)
        return "writing the screen failed";
    int imageNumber = 0;
    for (const Block &block : file.blocks) {
        switch (block.kind) {
        case qkGifKindImage: {
            ++imageNumber;
            RowSource source{&block.image};
            qkGifImageInfo info = block.image.info;
            info.palette = block.image.palette.empty() ? nullptr : block.image.palette.data();
            info.rowCallback = supplyRow;
            info.rowUserData = &source;
            if (info.width == 0)
                info.height = 0;
            if (qkGifWriteFile(handle, qkGifKindImage, &info) != 1)
                return "writing image " + std::to_string(imageNumber) + " failed";
            break;
        }
        case qkGifKindPlainText: {
            qkGifPlainTextInfo text = block.text;
            text.text = block.data.data();
            if (qkGifWriteFile(handle, qkGifKindPlainText, &text) == 0)
                return "writing a plain text extension failed";
            break;
        }
        case qkGifKindComment: {
            qkGifCommentInfo comment{0, int32_t(block.data.size()), block.data.data()};
            if (qkGifWriteFile(handle, qkGifKindComment, &comment) == 0)
                return "writing a comment failed";
            break;
        }
        case qkGifKindApplication: {
            qkGifAppInfo app = block.app;
            app.data = block.data.data();
            if (qkGifWriteFile(handle, qkGifKindApplication, &app) == 0)
                return "writing an application extension failed";
            break;
        }
        default: break;
        }
    }
    return {};
}

int copyFile(const std::string &in, const std::string &out)
{
    GifFile file;
    int failedImage = 0;
    std::string why;
    if (!readGif(in, file, failedImage, &why))
        return fail(in + ": " + why);
    fitPalettesToPixels(file);

    // What is damaged in IN, named once OUT holds what could be read.
    std::vector<std::string> damage;
    int imageNumber = 0;
    for (const Block &block : file.blocks) {
        if (block.kind != qkGifKindImage)
            continue;
        ++imageNumber;
        const Image &image = block.image;
        if (imageNumber == failedImage)
            damage.push_back("the data of image " + std::to_string(imageNumber) +
                             " is corrupt; the copy ends with that image");
        else if (image.info.width > 0 && image.rowsDelivered < image.info.height)
            damage.push_back("image " + std::to_string(imageNumber) + " is damaged; " +
                             std::to_string(image.info.height - image.rowsDelivered) + " of its " +
                             std::to_string(image.info.height) + " rows are written as 0");
    }

    const std::string problem = writeGifFile(out, [&](qkGifHandle handle) { return writeGif(handle, file); });
    if (!problem.empty())
        return fail(problem);
    for (const std::string &what : damage)
        std::fprintf(stderr, "qkgif: %s: %s\n", in.c_str(), what.c_str());
    if (!damage.empty())
        return fail(out + ": written with what could be read of " + in);
    return 0;
}

} // namespace

int runCopy(std::span<const std::string_view> args)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(copyUsage, stdout);
        return 0;
    }
    if (args.size() != 2)
        return usageError("copy needs IN and OUT (see qkgif copy --help)");
    try {
        return copyFile(std::string(args[0]), std::string(args[1]));
    } catch (const std::bad_alloc &) {
        return fail(std::string(args[0]) + ": out of memory");
    }
}

} // namespace qktool
