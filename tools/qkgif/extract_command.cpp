// qkgif extract FILE DIR: every image of a GIF file as an indexed PNG.
#include "commands.h"
#include "gif_document.h"
#include "output_file.h"
#include "png_support.h"

#include "qkgif.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace qktool {
namespace {

constexpr const char *extractUsage =
    "usage: qkgif extract FILE DIR\n"
    "\n"
    "Writes each image of the GIF file FILE as an indexed PNG DIR/image-NNN.png\n"
    "(NNN from 001), with the palette it uses: its local palette, else the\n"
    "global one, else a grey ramp.  A transparent index from the image's\n"
    "graphic control becomes PNG transparency.  The palette is padded with\n"
    "black entries when the image uses indices beyond it.  Images of width or\n"
    "height 0 have no PNG.  For a damaged file, the images read before the\n"
    "damage are written, then an error names what failed.  FILE may be - for\n"
    "standard input.  Each PNG replaces an existing file only once it was\n"
    "written completely.\n";

struct PngPicture {
    png_uint_32 width;
    png_uint_32 height;
    const std::vector<png_bytep> *rows;
    const std::vector<png_color> *palette;
    const std::vector<png_byte> *alpha; // tRNS entries, possibly none
};

// Writes the picture to out as an indexed PNG.
bool encodePng(std::FILE *out, const PngPicture &picture, PngErrors &errors)
{
    return encodePng(out, picture.width, picture.height, PNG_COLOR_TYPE_PALETTE,
                     const_cast<png_bytepp>(picture.rows->data()), errors, [&](png_structp png, png_infop info) {
                         png_set_PLTE(png, info, picture.palette->data(), int(picture.palette->size()));
                         if (!picture.alpha->empty())
                             png_set_tRNS(png, info, picture.alpha->data(), int(picture.alpha->size()), nullptr);
                     });
}

// Writes one image; returns an error message, or an empty string.
std::string extractImage(const GifFile &file, const Image &image, const std::string &path)
{
    const int32_t width = image.info.width, height = image.info.height;
    std::vector<uint8_t> blank(size_t(width), 0);
    std::vector<png_bytep> rows;
    uint8_t maxIndex = 0;
    for (const std::vector<uint8_t> &row : image.rows) {
        const std::vector<uint8_t> &pixels = row.empty() ? blank : row;
        rows.push_back(const_cast<png_bytep>(pixels.data()));
        for (uint8_t index : pixels)
            maxIndex = std::max(maxIndex, index);
    }

    const std::vector<qkGifPaletteEntry> &source = !image.palette.empty() ? image.palette : file.palette;
    std::vector<png_color> palette;
    for (const qkGifPaletteEntry &entry : source)
        palette.push_back({entry.red, entry.green, entry.blue});
    if (palette.empty()) {
        for (int i = 0; i < 256; ++i)
            palette.push_back({png_byte(i), png_byte(i), png_byte(i)});
    }
    std::vector<png_byte> alpha;
    const bool transparent = image.info.hasGraphicControl && (image.info.transparent & 1);
    const size_t needed = std::max<size_t>(size_t(maxIndex) + 1, transparent ? image.info.transparentIndex + 1u : 0);
    if (palette.size() < needed)
        palette.resize(needed, png_color{0, 0, 0});
    if (transparent) {
        alpha.assign(size_t(image.info.transparentIndex) + 1, 255);
        alpha.back() = 0;
    }

    PngPicture picture{png_uint_32(width), png_uint_32(height), &rows, &palette, &alpha};
    return writePngFile(path, [&](std::FILE *out, PngErrors &errors) { return encodePng(out, picture, errors); });
}

int extractFile(const std::string &in, const std::string &dir)
{
    GifFile file;
    int failedImage = 0;
    std::string why;
    if (!readGif(in, file, failedImage, &why))
        return fail(in + ": " + why);
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return fail(dir + ": cannot create the folder (" + error.message() + ")");

    int number = 0;
    for (const Block &block : file.blocks) {
        if (block.kind != qkGifKindImage)
            continue;
        ++number;
        const Image &image = block.image;
        if (number == failedImage)
            break;
        char name[32];
        std::snprintf(name, sizeof name, "image-%03d.png", number);
        if (image.info.width <= 0 || image.info.height <= 0) {
            std::printf("image %d: %dx%d, no PNG\n", number, int(image.info.width), int(image.info.height));
            continue;
        }
        std::string path = (std::filesystem::path(dir) / name).string();
        std::string problem = extractImage(file, image, path);
        if (!problem.empty())
            return fail(problem);
        std::printf("image %d: %s\n", number, path.c_str());
        if (image.rowsDelivered < image.info.height)
            return fail(in + ": image " + std::to_string(number) + ": the data ends after " +
                        std::to_string(image.rowsDelivered) + " of " + std::to_string(image.info.height) + " rows");
    }
    if (failedImage)
        return fail(in + ": image " + std::to_string(failedImage) + ": corrupt LZW data");
    return 0;
}

} // namespace

int runExtract(std::span<const std::string_view> args)
{
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(extractUsage, stdout);
        return 0;
    }
    if (args.size() != 2)
        return usageError("extract needs FILE and DIR (see qkgif extract --help)");
    try {
        return extractFile(std::string(args[0]), std::string(args[1]));
    } catch (const std::bad_alloc &) {
        return fail(std::string(args[0]) + ": out of memory");
    }
}

} // namespace qktool
