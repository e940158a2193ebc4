// qkgif extract FILE DIR: every image of a GIF file as an indexed PNG,
// written as it is read.
#include "commands.h"
#include "gif_document.h"
#include "output_file.h"
#include "png_support.h"

#include "qkgif.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace qktool {
namespace {

constexpr CommandInfo extractInfo{
    "extract", "FILE DIR [OPTIONS]", "FILE and DIR", 1, 1, OutputAt::last, "DIR",
    "Writes each image of the GIF file FILE as an indexed PNG DIR/image-NNN.png\n"
    "(NNN from 001), with the palette it uses: its local palette, else the\n"
    "global one, else a grey ramp.  A transparent index from the image's\n"
    "graphic control becomes PNG transparency.  The palette is padded with\n"
    "black entries when the image uses indices beyond it.  Images of width or\n"
    "height 0 have no PNG.  Each image is written as it is read, and only one\n"
    "is held at a time.  For a damaged file, the images read before the\n"
    "damage are written, then an error names what failed: an image whose data\n"
    "ends early is written down to the last row that arrived (with no PNG\n"
    "when none did).  FILE may be - for standard input.  Each PNG replaces an\n"
    "existing file only once it was written completely.\n"};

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

// Writes the rows of one image down to the last one that arrived, rows
// that did not arrive above it as 0; returns an error message, or an empty
// string.
std::string extractImage(std::span<const qkGifPaletteEntry> global, const HeldImage &image, const std::string &path)
{
    const qkGifImageInfo &info = image.info();
    const int32_t height = image.heightHeld();
    std::vector<uint8_t> blank;
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t *pixels = image.row(r);
        if (!pixels) {
            blank.resize(size_t(info.width), 0);
            pixels = blank.data();
        }
        rows[size_t(r)] = const_cast<png_bytep>(pixels);
    }

    const std::span<const qkGifPaletteEntry> source = !image.palette().empty() ? image.palette() : global;
    std::vector<png_color> palette;
    for (const qkGifPaletteEntry &entry : source)
        palette.push_back({entry.red, entry.green, entry.blue});
    if (palette.empty()) {
        for (int i = 0; i < 256; ++i)
            palette.push_back({png_byte(i), png_byte(i), png_byte(i)});
    }
    std::vector<png_byte> alpha;
    const bool transparent = info.hasGraphicControl && (info.transparent & 1);
    const size_t needed =
        std::max<size_t>(size_t(image.maxIndex()) + 1, transparent ? info.transparentIndex + 1u : 0);
    if (palette.size() < needed)
        palette.resize(needed, png_color{0, 0, 0});
    if (transparent) {
        alpha.assign(size_t(info.transparentIndex) + 1, 255);
        alpha.back() = 0;
    }

    PngPicture picture{png_uint_32(info.width), png_uint_32(height), &rows, &palette, &alpha};
    return writePngFile(path, [&](std::FILE *out, PngErrors &errors) { return encodePng(out, picture, errors); });
}

// The state of one extraction, fed record by record.
struct Extraction {
    std::string in;
    std::string dir;
    uint64_t maxPixels = defaultMaxPixels;
    std::vector<qkGifPaletteEntry> global;
    HeldImage image;
    int number = 0;       // of the image held, from 1
    bool holding = false; // an image is held and not written yet
    bool folderMade = false;
    std::string problem;  // what stopped the extraction

    bool take(int32_t kind, const void *record);
};

// The folder is made before the first PNG, so a file that gives none, or
// is refused, leaves nothing behind.
bool makeFolder(Extraction &x)
{
    if (x.folderMade)
        return true;
    x.folderMade = true;
    std::error_code error;
    std::filesystem::create_directories(x.dir, error);
    if (error)
        x.problem = x.dir + ": cannot create the folder (" + error.message() + ")";
    return !error;
}

// Writes the image held; false when the extraction ends with it.
bool finishImage(Extraction &x)
{
    if (!x.holding)
        return true;
    x.holding = false;
    const HeldImage &image = x.image;
    const qkGifImageInfo &info = image.info();
    if (info.width <= 0 || info.height <= 0) {
        std::printf("image %d: %dx%d, no PNG\n", x.number, int(info.width), int(info.height));
        return true;
    }
    if (image.rowsHeld() == 0) {
        std::printf("image %d: %dx%d, no rows, no PNG\n", x.number, int(info.width), int(info.height));
    } else {
        char name[32];
        std::snprintf(name, sizeof name, "image-%03d.png", x.number);
        const std::string path = (std::filesystem::path(x.dir) / name).string();
        if (!makeFolder(x))
            return false;
        x.problem = extractImage(x.global, image, path);
        if (!x.problem.empty())
            return false;
        std::printf("image %d: %s\n", x.number, path.c_str());
    }
    if (!image.complete()) {
        x.problem = x.in + ": image " + std::to_string(x.number) + ": the data ends after " +
                    std::to_string(image.rowsComplete()) + " of " + std::to_string(info.height) + " rows";
        return false;
    }
    return true;
}

bool Extraction::take(int32_t kind, const void *record)
{
    switch (kind) {
    case qkGifKindScreen: {
        const auto &screen = *static_cast<const qkGifScreenInfo *>(record);
        if (screen.hasGlobalPalette && screen.palette && screen.colorCount > 0)
            global.assign(screen.palette, screen.palette + std::min(screen.colorCount, 256));
        return true;
    }
    case qkGifKindImage: {
        if (!finishImage(*this))
            return false;
        const auto &info = *static_cast<const qkGifImageInfo *>(record);
        ++number;
        if (uint64_t(std::max(info.width, 0)) * uint64_t(std::max(info.height, 0)) > maxPixels) {
            problem = in + ": image " + std::to_string(number) + ": " + overLimit(info.width, info.height, maxPixels);
            return false;
        }
        image.start(info);
        holding = true;
        return true;
    }
    case qkGifKindRow:
        if (holding)
            image.add(*static_cast<const qkGifRowInfo *>(record));
        return true;
    default:
        return finishImage(*this);
    }
}

int extractFile(const std::string &in, const std::string &dir, uint64_t maxPixels)
{
    std::string why;
    ReadHandle handle = openGif(in, why);
    if (!handle)
        return fail(in + ": " + why);
    Extraction x;
    x.in = in;
    x.dir = dir;
    x.maxPixels = maxPixels;
    const ReadOutcome outcome = readRecords(handle.get(), x);
    handle.reset();
    if (!outcome.sawScreen)
        return fail(in + ": the global colour table is cut short");
    if (!x.problem.empty())
        return fail(x.problem);
    // The parse ended right after an image that failed to decode: the last one.
    if (outcome.result == 0 && x.holding)
        return fail(in + ": image " + std::to_string(x.number) + ": corrupt LZW data");
    if (!finishImage(x))
        return fail(x.problem);
    return 0;
}

} // namespace

int runExtract(Arguments args)
{
    Limits limits;
    Options options;
    addPixelLimit(options, limits);
    return runCommand(extractInfo, options, args, [&](const Invocation &call) {
        return extractFile(call.arguments[0], call.output, limits.maxPixels);
    });
}

} // namespace qktool
