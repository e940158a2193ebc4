// qkgif encode IN.png OUT.gif: an indexed PNG as a one-image GIF, with its
// palette and its transparency.
#include "commands.h"
#include "gif_document.h"
#include "png_support.h"
#include "truecolor.h"

#include "qkgif.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace qktool {
namespace {

constexpr CommandInfo encodeInfo{
    "encode", "IN.png OUT.gif [OPTIONS]", "IN.png and OUT.gif", 1, 1, OutputAt::last, "OUT.gif",
    "Writes the PNG IN.png as a GIF of one image.  An indexed (palette) PNG\n"
    "is kept exactly: its palette becomes the global colour table, and the\n"
    "first fully transparent palette entry, if its transparency chunk has\n"
    "one, the transparent colour; partly transparent entries are written\n"
    "opaque.  A PNG of any other colour type (grey, RGB, with or without\n"
    "alpha, 8 or 16 bits) keeps its colours exactly when it has at most N\n"
    "(N - 1 with transparency), else gets a palette of N colours made for it;\n"
    "pixels with alpha below 128 become transparent.  IN.png may be - for\n"
    "standard input, OUT.gif - for standard output; OUT.gif replaces an\n"
    "existing file only once it was written completely.\n"};

// GIF stores sizes in 16 bits.
constexpr png_uint_32 maxGifDimension = 65535;

struct PngImage {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    std::vector<qkGifPaletteEntry> palette;
    int transparentIndex = -1;
    std::vector<uint8_t> pixels;         // one index a byte, row r at r * width
    std::vector<png_bytep> rowPointers;  // into pixels, for libpng
};


enum class PngResult { ok, notIndexed, tooLarge, failed };

// Decodes an indexed PNG into image.  libpng reports errors by a long jump
// back here, so this function holds no object that needs destroying: image
// lives in the caller, and the libpng structures are released on both paths.
PngResult decodePng(std::FILE *in, PngImage &image, PngErrors &errors)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, onPngError, onPngWarning);
    if (!png) {
        std::snprintf(errors.message, sizeof errors.message, "out of memory");
        return PngResult::failed;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(errors.message, sizeof errors.message, "out of memory");
        return PngResult::failed;
    }
    if (setjmp(errors.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PngResult::failed;
    }
    png_init_io(png, in);
    // The caller has read the 8 signature bytes; not seeking back lets a pipe work too.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PngResult::notIndexed;
    }
    image.width = png_get_image_width(png, info);
    image.height = png_get_image_height(png, info);
    if (image.width > maxGifDimension || image.height > maxGifDimension) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PngResult::tooLarge;
    }

    png_colorp colours = nullptr;
    int colourCount = 0;
    png_get_PLTE(png, info, &colours, &colourCount);
    for (int i = 0; i < colourCount; ++i)
        image.palette.push_back(qkGifPaletteEntry{colours[i].red, colours[i].green, colours[i].blue, 0});
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (png_get_valid(png, info, PNG_INFO_tRNS) && png_get_tRNS(png, info, &alpha, &alphaCount, nullptr)) {
        for (int i = 0; i < alphaCount && i < colourCount; ++i) {
            if (alpha[i] == 0) {
                image.transparentIndex = i;
                break;
            }
        }
    }

    // One byte per pixel whatever the bit depth (1, 2, 4 or 8).
    png_set_packing(png);
    (void)png_set_interlace_handling(png);
    png_read_update_info(png, info);
    image.pixels.resize(size_t(image.width) * image.height);
    image.rowPointers.resize(image.height);
    for (png_uint_32 r = 0; r < image.height; ++r)
        image.rowPointers[r] = image.pixels.data() + size_t(r) * image.width;
    png_read_image(png, image.rowPointers.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return PngResult::ok;
}

struct RowSource {
    const PngImage *image;
};

int32_t supplyRow(int32_t kind, void *record, void *userData)
{
    if (kind != qkGifKindRow)
        return 0;
    const PngImage &image = *static_cast<RowSource *>(userData)->image;
    auto &row = *static_cast<qkGifRowInfo *>(record);
    if (row.row < 0 || png_uint_32(row.row) >= image.height || png_uint_32(row.count) != image.width)
        return 0;
    std::memcpy(row.pixels, image.pixels.data() + size_t(row.row) * image.width, size_t(row.count));
    return 1;
}

// Writes the GIF; returns what could not be written, or an empty string.
std::string writeGif(qkGifHandle handle, const PngImage &image, bool interlace, const std::string *comment)
{
    qkGifScreenInfo screen{};
    screen.width = int32_t(image.width);
    screen.height = int32_t(image.height);
    screen.hasGlobalPalette = 1;
    screen.colorCount = int32_t(image.palette.size());
    screen.palette = image.palette.data();
    if (qkGifWriteFile(handle, qkGifKindScreen, &screen) == 0)
        return "writing the screen failed";
    if (comment) {
        qkGifCommentInfo record{0, int32_t(comment->size()), reinterpret_cast<const uint8_t *>(comment->data())};
        if (qkGifWriteFile(handle, qkGifKindComment, &record) == 0)
            return "writing the comment failed";
    }
    RowSource source{&image};
    qkGifImageInfo info{};
    info.width = int32_t(image.width);
    info.height = int32_t(image.height);
    info.interlaced = interlace ? 1 : 0;
    if (image.transparentIndex >= 0) {
        info.hasGraphicControl = 1;
        info.transparent = 1;
        info.transparentIndex = uint8_t(image.transparentIndex);
    }
    info.rowCallback = supplyRow;
    info.rowUserData = &source;
    if (qkGifWriteFile(handle, qkGifKindImage, &info) != 1)
        return "writing the image failed";
    return {};
}

int encodeFile(const std::string &in, const std::string &out, bool interlace, const std::string *comment,
               qkgif::EncoderOptions &options)
{
    // A PNG that is not indexed is decoded a second time, by the true-colour
    // path, so standard input or a FIFO is first copied to a file.
    const RereadableInput input(in);
    if (!input.error().empty())
        return fail(in + ": " + input.error());
    std::FILE *pngFile = std::fopen(input.path().c_str(), "rb");
    if (!pngFile)
        return fail(in + ": " + openProblem(in, "cannot be opened"));
    uint8_t signature[8] = {};
    bool isPng = std::fread(signature, 1, sizeof signature, pngFile) == sizeof signature &&
                 png_sig_cmp(signature, 0, sizeof signature) == 0;
    if (!isPng) {
        const bool unreadable = std::ferror(pngFile) != 0;
        std::fclose(pngFile);
        return fail(in + ": " + (unreadable ? openProblem(in, "cannot be read") : std::string("not a PNG file")));
    }
    PngImage image;
    PngErrors errors{};
    PngResult result = decodePng(pngFile, image, errors);
    std::fclose(pngFile);
    switch (result) {
    case PngResult::ok: break;
    case PngResult::notIndexed: {
        options.interlace = interlace;
        options.comment = comment ? *comment : std::string();
        const std::string frames[] = {input.path()};
        return writeFrames(frames, out, options, 0);
    }
    case PngResult::tooLarge: return fail(in + ": larger than the 65535 by 65535 pixels a GIF can hold");
    case PngResult::failed: return fail(in + ": cannot decode the PNG: " + errors.message);
    }
    if (image.palette.empty())
        return fail(in + ": the PNG has no palette");
    for (uint8_t index : image.pixels)
        if (index >= image.palette.size())
            return fail(in + ": a pixel uses colour " + std::to_string(index) + " of a palette of " +
                        std::to_string(image.palette.size()));

    const std::string problem =
        writeGifFile(out, [&](qkGifHandle handle) { return writeGif(handle, image, interlace, comment); });
    return problem.empty() ? 0 : fail(problem);
}

} // namespace

int runEncode(Arguments args)
{
    bool interlace = false;
    std::string comment;
    qkgif::EncoderOptions encoderOptions;
    Options options;
    addColourOptions(options, encoderOptions);
    addThreadsOption(options, encoderOptions);
    options.flag("interlace", interlace, "store the rows in interlaced order");
    options.text("comment", "TEXT", comment, "add a comment extension holding TEXT");
    return runCommand(encodeInfo, options, args, [&](const Invocation &call) {
        return encodeFile(call.arguments[0], call.output, interlace, comment.empty() ? nullptr : &comment,
                          encoderOptions);
    });
}

} // namespace qktool
