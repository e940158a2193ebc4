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
    "their order.  OUT decodes to the same pixels.  What the copy cannot keep:\n"
    "  - extensions without data and unknown extensions are left out;\n"
    "  - a palette too small for the indices an image uses is padded with\n"
    "    black entries, so that every index can be coded;\n"
    "  - an image of width 0 is written without rows;\n"
    "  - pixels of an image that cannot be decoded completely are written as\n"
    "    0, with a warning;\n"
    "  - the copy ends with an image whose data is corrupt, with a warning.\n";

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

// Writes the file; returns the 1-based number of an image that could not be
// written, 0 when all were.
int writeGif(qkGifHandle handle, const GifFile &file)
{
    qkGifScreenInfo screen = file.screen;
    screen.palette = file.palette.empty() ? nullptr : file.palette.data();
    (void)qkGifWriteFile(handle, qkGifKindScreen, &screen);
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
                return imageNumber;
            break;
        }
        case qkGifKindPlainText: {
            qkGifPlainTextInfo text = block.text;
            text.text = block.data.data();
            (void)qkGifWriteFile(handle, qkGifKindPlainText, &text);
            break;
        }
        case qkGifKindComment: {
            qkGifCommentInfo comment{0, int32_t(block.data.size()), block.data.data()};
            (void)qkGifWriteFile(handle, qkGifKindComment, &comment);
            break;
        }
        case qkGifKindApplication: {
            qkGifAppInfo app = block.app;
            app.data = block.data.data();
            (void)qkGifWriteFile(handle, qkGifKindApplication, &app);
            break;
        }
        default: break;
        }
    }
    return 0;
}

int copyFile(const std::string &in, const std::string &out)
{
    GifFile file;
    int failedImage = 0;
    if (!readGif(in, file, failedImage))
        return fail(in + ": not a readable GIF file");
    if (failedImage)
        std::fprintf(stderr, "qkgif: warning: %s: the data of image %d is corrupt; the copy ends with that image\n",
                     in.c_str(), failedImage);
    fitPalettesToPixels(file);

    int imageNumber = 0;
    for (const Block &block : file.blocks) {
        if (block.kind != qkGifKindImage)
            continue;
        ++imageNumber;
        const Image &image = block.image;
        if (image.info.width > 0 && image.rowsDelivered < image.info.height)
            std::fprintf(stderr, "qkgif: warning: %s: image %d is damaged; %d of its %d rows are written as 0\n",
                         in.c_str(), imageNumber, int(image.info.height - image.rowsDelivered),
                         int(image.info.height));
    }

    qkGifHandle handle = qkGifOpenWriteFile(out.c_str());
    if (!handle)
        return fail(out + ": cannot create the file");
    int failed = writeGif(handle, file);
    qkGifCloseWriteFile(handle);
    if (failed)
        return fail(out + ": writing image " + std::to_string(failed) + " failed");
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
        return fail("copy needs IN and OUT (see qkgif copy --help)");
    try {
        return copyFile(std::string(args[0]), std::string(args[1]));
    } catch (const std::bad_alloc &) {
        return fail(std::string(args[0]) + ": out of memory");
    }
}

} // namespace qktool
