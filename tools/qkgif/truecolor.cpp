#include "truecolor.h"

#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qktool {

std::string readRgbaPng(const std::string &path, RgbaPng &png)
{
    return readPicture(path, uint64_t(65535) * 65535, png);
}

void addColourOptions(Options &options, qkgif::EncoderOptions &encoder)
{
    options.number("colors", "N", 2, 256, encoder.colors, "colours of a palette, 2 to 256 (default 256)");
    options.choice<float>("dither", "fs|none", {{"fs", qkgif::EncoderOptions{}.dither}, {"none", 0.0f}},
                          encoder.dither,
                          "fs: Floyd-Steinberg dithering, serpentine, at half strength (the\n"
                          "default); none: each pixel takes its nearest palette colour");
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
