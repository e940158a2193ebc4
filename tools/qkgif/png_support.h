// libpng reports errors through a callback that must not return; the tool's
// PNG code long-jumps back to the function that set up the structures.
#ifndef QKGIF_TOOLS_PNG_SUPPORT_H
#define QKGIF_TOOLS_PNG_SUPPORT_H

#include "output_file.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

namespace qktool {

struct PngErrors {
    char message[200];
    std::jmp_buf jump;
};

[[noreturn]] inline void onPngError(png_structp png, png_const_charp message)
{
    auto *errors = static_cast<PngErrors *>(png_get_error_ptr(png));
    std::snprintf(errors->message, sizeof errors->message, "%s", message);
    std::longjmp(errors->jump, 1);
}

inline void onPngWarning(png_structp, png_const_charp) {}

// Writes a PNG of 8-bit samples to out: the header, whatever describe(png,
// info) adds (a palette, transparency), and the rows.  libpng reports errors
// by a long jump back here, so neither this function nor describe may hold
// an object that needs destroying.  On failure errors.message says why.
template <class Describe>
bool encodePng(std::FILE *out, png_uint_32 width, png_uint_32 height, int colorType, png_bytepp rows,
               PngErrors &errors, Describe &&describe)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, onPngError, onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(errors.message, sizeof errors.message, "out of memory");
        return false;
    }
    if (setjmp(errors.jump)) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    describe(png, info);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Writes one PNG file through an OutputFile: encode(std::FILE *, PngErrors &)
// writes the PNG and returns false on failure.  Returns an error message, or
// an empty string once the file is in place.
template <class Encode> std::string writePngFile(const std::string &path, Encode &&encode)
{
    OutputFile output(path);
    if (!output.ok())
        return path + ": " + output.error();
    std::FILE *out = std::fopen(output.path().c_str(), "wb");
    if (!out)
        return path + ": " + std::strerror(errno);
    PngErrors errors{};
    errno = 0;
    const bool written = encode(out, errors);
    const int writeErrno = errno;
    const bool closed = std::fclose(out) == 0;
    if (!written)
        return path + ": writing failed: " + errors.message +
               (writeErrno ? std::string(" (") + std::strerror(writeErrno) + ")" : std::string());
    if (!closed)
        return path + ": writing failed: " + std::strerror(errno);
    if (!output.commit())
        return path + ": " + output.error();
    return {};
}

} // namespace qktool

#endif
