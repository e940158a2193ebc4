#include "truecolor.h"

#include "commands.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace qktool {

std::string readRgbaPng(const std::string &path, RgbaPng &png)
{
    return readPicture(path, uint64_t(65535) * 65535, png);
}

bool parseNumber(std::string_view text, long min, long max, long &value)
{
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end && value >= min && value <= max;
}

int takeColourOption(std::span<const std::string_view> args, size_t &i, qkgif::EncoderOptions &options,
                     std::string &error)
{
    const std::string_view name = args[i];
    if (name != "--colors" && name != "--dither")
        return 0;
    if (i + 1 == args.size()) {
        error = std::string(name) + " needs a value";
        return -1;
    }
    const std::string_view value = args[++i];
    if (name == "--colors") {
        long colors = 0;
        if (!parseNumber(value, 2, 256, colors)) {
            error = "--colors takes a number from 2 to 256, not '" + std::string(value) + "'";
            return -1;
        }
        options.colors = int32_t(colors);
    } else if (value == "fs") {
        options.dither = qkgif::EncoderOptions{}.dither;
    } else if (value == "none") {
        options.dither = 0.0f;
    } else {
        error = "--dither takes fs or none, not '" + std::string(value) + "'";
        return -1;
    }
    return 1;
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
