// libpng reports errors through a callback that must not return; the tool's
// PNG code long-jumps back to the function that set up the structures.
#ifndef QKGIF_TOOLS_PNG_SUPPORT_H
#define QKGIF_TOOLS_PNG_SUPPORT_H

#include <png.h>

#include <csetjmp>
#include <cstdio>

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

} // namespace qktool

#endif
