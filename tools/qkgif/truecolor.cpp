#include "truecolor.h"

#include "commands.h"

#include "png_support.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qktool {
namespace {

// libpng reports errors by a long jump back here, so this function holds no
// object that needs destroying: png and rows live in the caller.
bool decodeRgba(std::FILE *in, RgbaPng &png, std::vector<png_bytep> &rows, PngErrors &errors)
{
    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, onPngError, onPngWarning);
    png_infop info = reader ? png_create_info_struct(reader) : nullptr;
    if (!info) {
        png_destroy_read_struct(&reader, nullptr, nullptr);
        std::snprintf(errors.message, sizeof errors.message, "out of memory");
        return false;
    }
    if (setjmp(errors.jump)) {
        png_destroy_read_struct(&reader, &info, nullptr);
        return false;
    }
    png_init_io(reader, in);
    png_read_info(reader, info);
    png.width = png_get_image_width(reader, info);
    png.height = png_get_image_height(reader, info);
    if (png.width > 65535 || png.height > 65535) {
        std::snprintf(errors.message, sizeof errors.message, "larger than the 65535 by 65535 pixels a GIF can hold");
        png_destroy_read_struct(&reader, &info, nullptr);
        return false;
    }
    png_set_expand(reader);          // palette to RGB, grey below 8 bits to 8, transparency chunk to alpha
    png_set_strip_16(reader);
    png_set_gray_to_rgb(reader);
    png_set_add_alpha(reader, 0xFF, PNG_FILLER_AFTER);
    (void)png_set_interlace_handling(reader);
    png_read_update_info(reader, info);
    png.rgba.resize(size_t(png.width) * png.height * 4);
    rows.resize(png.height);
    for (png_uint_32 y = 0; y < png.height; ++y)
        rows[y] = png.rgba.data() + size_t(y) * png.width * 4;
    png_read_image(reader, rows.data());
    png_read_end(reader, nullptr);
    png_destroy_read_struct(&reader, &info, nullptr);
    return true;
}

} // namespace

std::string readRgbaPng(const std::string &path, RgbaPng &png)
{
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (!in)
        return path + ": " + std::strerror(errno);
    uint8_t signature[8] = {};
    const bool isPng = std::fread(signature, 1, sizeof signature, in) == sizeof signature &&
                       png_sig_cmp(signature, 0, sizeof signature) == 0;
    if (!isPng) {
        std::fclose(in);
        return path + ": not a PNG file";
    }
    std::rewind(in);
    PngErrors errors{};
    std::vector<png_bytep> rows;
    const bool decoded = decodeRgba(in, png, rows, errors);
    std::fclose(in);
    if (!decoded)
        return path + ": cannot decode the PNG: " + errors.message;
    return {};
}

void addColourOptions(Options &options, qkgif::EncoderOptions &encoder)
{
    options.number("colors", "N", 2, 256, encoder.colors, "colours of a palette, 2 to 256 (default 256)");
    options.choice<float>("dither", "fs|none", {{"fs", qkgif::EncoderOptions{}.dither}, {"none", 0.0f}},
                          encoder.dither,
                          "fs: Floyd-Steinberg dithering, serpentine, at half strength (the\n"
                          "default); none: each pixel takes its nearest palette colour");
    addQualityOption(options, encoder.quality,
                     "quality against size, 1 (smallest files) to 100 (default " +
                         std::to_string(qkgif::EncoderOptions{}.quality) +
                         ");\n"
                         "below 100 colour error is traded for bytes; frames of at most\n"
                         "N colours stay exact down to 90");
}

void addQualityOption(Options &options, int32_t &quality, const std::string &help)
{
    options.number("quality", "N", 1, 100, quality, help);
}

void addThreadsOption(Options &options, qkgif::EncoderOptions &encoder)
{
    options.number("threads", "N", 0, 256, encoder.threads,
                   "threads that share the work, 0 one per core (the default);\n"
                   "the file is the same whatever the number");
}

std::string statusText(qkgif::EncodeStatus status)
{
    switch (status) {
    case qkgif::EncodeStatus::ok: return "ok";
    case qkgif::EncodeStatus::openFailed: return std::string("cannot create the file: ") + std::strerror(errno);
    case qkgif::EncodeStatus::badArgument: return "a size or delay outside what a GIF can hold";
    case qkgif::EncodeStatus::badFrame: return "a frame of the wrong size";
    case qkgif::EncodeStatus::outOfMemory: return "out of memory";
    case qkgif::EncodeStatus::writeFailed: return "writing the file failed";
    }
    return "failed";
}

} // namespace qktool
