// qkgif encode IN OUT.gif: a PNG or JPEG as a one-image GIF; an indexed
// PNG keeps its palette and its transparency.
#include "commands.h"
#include "cost_limits.h"
#include "output_file.h"
#include "sources/pictures.h"
#include "sources/source.h"
#include "truecolor.h"

#include "qkgif.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qktool {
namespace {

constexpr CommandInfo encodeInfo{
    "encode", "IN.png OUT.gif [OPTIONS]", "IN.png and OUT.gif", 1, 1, OutputAt::last, "OUT.gif",
    "Writes the PNG or JPEG IN.png as a GIF of one image.  An indexed PNG\n"
    "is kept exactly: its palette becomes the global colour table, and the\n"
    "first fully transparent palette entry, if its transparency chunk has\n"
    "one, the transparent colour; partly transparent entries are written\n"
    "opaque.  A PNG of any other colour type (grey, RGB, with or without\n"
    "alpha, 8 or 16 bits), or a JPEG, keeps its colours exactly when it has at most N\n"
    "(N - 1 with transparency), else gets a palette of N colours made for it;\n"
    "pixels with alpha below 128 become transparent.  IN.png may be - for\n"
    "standard input, OUT.gif - for standard output; OUT.gif replaces an\n"
    "existing file only once it was written completely.  A picture of more\n"
    "than --max-pixels is refused by the size it declares, before it is\n"
    "decoded.  A photo is turned upright as its EXIF orientation says.\n",
    true};

// One picture as the encoder's only frame.
class OnePicture : public FrameSource {
public:
    // Both members are references, so the name and the picture must outlive this object.
    // encodeFile keeps them alive until encodeFrames has returned.
    OnePicture(const std::string &name, const Picture &picture) : name_(name), picture_(picture) {}
    // The decoded picture stays in memory, so read can hand out the same frame again, even when it
    // came from standard input.
    bool rereadable() const override { return true; }
    uint64_t count() const override { return 1; }
    // The answer of take is ignored, since there is no second frame to hold back. Nothing can go
    // wrong with the input here either, as it was decoded before, hence the empty message.
    std::string read(const std::function<bool(const RgbaFrame &)> &take) override
    {
        (void)take({name_, picture_.width, picture_.height, picture_.rgba, 0});
        return {};
    }

private:
    const std::string &name_;
    const Picture &picture_;
};

// Writes an indexed PNG's palette and indices as a GIF of one image;
// returns what could not be written, or an empty string.
std::string writeIndexed(qkgif::Writer &writer, const Picture &picture, bool interlace, const std::string &comment)
{
    std::vector<qkgif::Color> palette;
    std::optional<uint8_t> transparent;
    // The palette is a flat run of four bytes per entry: red, green, blue, alpha. The bound at + 3
    // leaves out an incomplete last entry and also holds for an empty palette.
    for (size_t at = 0; at + 3 < picture.palette.size(); at += 4) {
        // palette.size() is read before the entry is pushed, so it is the index of this very
        // entry. With alphas 255, 0, 0 the transparent index becomes 1, and the third entry is
        // kept as an ordinary colour, because a GIF image can name only one transparent index.
        if (picture.palette[at + 3] == 0 && !transparent)
            transparent = uint8_t(palette.size());
        palette.push_back({picture.palette[at], picture.palette[at + 1], picture.palette[at + 2], 0});
    }
    // The screen has to come first: it carries the global colour table, and a GIF stores that
    // ahead of its other blocks.
    if (!writer.screen({.width = int32_t(picture.width), .height = int32_t(picture.height), .palette = palette}))
        return "writing the screen failed";
    if (!comment.empty() && !writer.comment(std::string_view(comment)))
        return "writing the comment failed";
    // No local palette is set, so the pixel indices refer to the global table written with the
    // screen. That is why the entries above keep their order and number.
    qkgif::Image image{.width = int32_t(picture.width), .height = int32_t(picture.height), .interlaced = interlace};
    if (transparent)
        image.control = qkgif::GraphicControl{.transparentIndex = transparent};
    if (!writer.image(image, std::span<const uint8_t>(picture.indices)))
        return "writing the image failed";
    return {};
}

// Returns the exit status: 0, or what fail returns. The options are changed in place, but only for
// a picture that goes through the encoder.
int encodeFile(const std::string &in, const std::string &out, bool interlace, const std::string &comment,
               qkgif::EncoderOptions &options, uint64_t maxPixels, Orient orient)
{
    // An indexed PNG keeps its palette; any other picture goes through the
    // encoder.  Read once, so that standard input or a pipe needs no copy.
    if (in == "-" && ::isatty(STDIN_FILENO))
        return fail("-: standard input is a terminal; name a file, or redirect standard input");
    Picture picture;
    const std::string problem =
        in == "-" ? readPicture(stdin, in, maxPixels, picture, PictureRead::paletteWhenIndexed, {}, orient)
                  : readPicture(in, maxPixels, picture, PictureRead::paletteWhenIndexed, orient);
    if (!problem.empty())
        return fail(problem);
    // Whether indices were filled in tells the two kinds of picture apart. The colour and thread
    // options act only in this branch; the indexed one takes just interlace and comment.
    if (picture.indices.empty()) {
        options.interlace = interlace;
        options.comment = comment;
        OnePicture frame(in, picture);
        return encodeFrames(frame, out, options);
    }
    // Tested on its own for a clear message; the loop below would otherwise complain about a
    // palette of 0 colours.
    if (picture.palette.empty())
        return fail(in + ": the PNG has no palette");
    const size_t colours = picture.palette.size() / 4;
    // Every pixel is checked before the output is begun, so a bad index never gets as far as
    // writeGifFile. A palette of 12 bytes has 3 colours, so index 2 passes and index 3 is refused.
    for (uint8_t index : picture.indices)
        if (index >= colours)
            return fail(in + ": a pixel uses colour " + std::to_string(index) + " of a palette of " +
                        std::to_string(colours));
    // A message from writeIndexed comes back through writeGifFile, which puts the target's name
    // before it; an empty one means the file is in place.
    const std::string written =
        writeGifFile(out, [&](qkgif::Writer &writer) { return writeIndexed(writer, picture, interlace, comment); });
    return written.empty() ? 0 : fail(written);
}

} // namespace

int runEncode(Arguments args)
{
    bool interlace = false;
    std::string comment;
    qkgif::EncoderOptions encoderOptions;
    Limits limits;
    Options options;
    addColourOptions(options, encoderOptions);
    addThreadsOption(options, encoderOptions);
    options.flag("interlace", interlace, "store the rows in interlaced order");
    options.text("comment", "TEXT", comment, "add a comment extension holding TEXT");
    Orient orient = Orient::upright;
    addOrientOption(options, orient);
    addPixelLimit(options, limits);
    // The lambda captures the variables by reference, so it works with what they hold when
    // runCommand calls it, not with the defaults above. They are locals of this function and must
    // stay alive until runCommand returns.
    return runCommand(encodeInfo, options, args, [&](const Invocation &call) {
        return encodeFile(call.arguments[0], call.output, interlace, comment, encoderOptions, limits.maxPixels,
                          orient);
    });
}

} // namespace qktool
