// qkgif extract FILE DIR: every image of a GIF file as an indexed PNG,
// written as it is read.
#include "commands.h"
#include "cost_limits.h"
#include "feedback.h"
#include "held_image.h"
#include "sources/gif_input.h"
#include "output_file.h"
#include "status_messages.h"
#include "png_support.h"

#include "qkgif.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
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
    "existing file only once it was written completely.  Prints how many PNGs\n"
    "it wrote; -v a line for each image.\n"};

// Borrows all its vectors: they must stay unchanged until the PNG is written.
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
    // Passes the work to the general overload. The lambda adds the palette and the transparency,
    // which libpng needs before it writes the header information. The const_cast is there because
    // libpng's row type is not const; writing only reads the rows.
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
std::string extractImage(std::span<const qkgif::Color> global, const HeldImage &image, const std::string &path)
{
    const qkgif::Image &info = image.info();
    // For an interlaced image this is not the number of rows held. With 16 rows of which 3
    // arrived, those are rows 0, 8 and 4, so the height is 9 and rows 1 to 3 and 5 to 7 are filled
    // in below.
    const int32_t height = image.heightHeld();
    std::vector<uint8_t> blank;
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int32_t r = 0; r < height; ++r) {
        const uint8_t *pixels = image.row(r);
        if (!pixels) {
            // All missing rows share this one buffer. It gets its size the first time and later
            // calls leave it alone, so pointers already stored in rows stay valid.
            blank.resize(size_t(info.width), 0);
            pixels = blank.data();
        }
        // Points into the pixels of the held image, so no row may be added and no new image
        // started before the PNG is written.
        rows[size_t(r)] = const_cast<png_bytep>(pixels);
    }

    const std::span<const qkgif::Color> source = !image.palette().empty() ? image.palette() : global;
    std::vector<png_color> palette;
    for (const qkgif::Color &entry : source)
        palette.push_back({entry.red, entry.green, entry.blue});
    if (palette.empty()) {
        // With all 256 greys present, index i shows as grey i and the padding below has nothing to
        // add.
        for (int i = 0; i < 256; ++i)
            palette.push_back({png_byte(i), png_byte(i), png_byte(i)});
    }
    std::vector<png_byte> alpha;
    const std::optional<uint8_t> transparent = info.control ? info.control->transparentIndex : std::nullopt;
    // The palette must cover the highest index used and the transparent one, even if no pixel uses
    // it, as PNG allows no more transparency entries than palette entries. With a highest index of
    // 5 and transparent index 9, 10 entries are needed; both are bytes, so it is never more than
    // 256.
    const size_t needed = std::max<size_t>(size_t(image.maxIndex()) + 1, transparent ? *transparent + 1u : 0);
    if (palette.size() < needed)
        palette.resize(needed, png_color{0, 0, 0});
    if (transparent) {
        // Entries up to the transparent one are listed, and PNG takes the rest as opaque.
        // Transparent index 3 gives 255, 255, 255, 0.
        alpha.assign(size_t(*transparent) + 1, 255);
        alpha.back() = 0;
    }

    PngPicture picture{png_uint_32(info.width), png_uint_32(height), &rows, &palette, &alpha};
    return writePngFile(path, [&](std::FILE *out, PngErrors &errors) { return encodePng(out, picture, errors); });
}

// The state of one extraction, fed record by record.
struct Extraction {
    // Must be set before the read starts; the messages below use it without a check.
    const GifInput *input = nullptr;
    uint64_t maxPixels = defaultMaxPixels;
    // A copy of the screen's palette, kept for images without a local one.
    std::vector<qkgif::Color> global;
    HeldImage image;
    int number = 0;       // of the image held, from 1
    bool holding = false; // an image is held and not written yet
    OutputFolder folder;
    int written = 0;      // PNGs
    std::string problem;  // what stopped the extraction

    explicit Extraction(const std::string &dir) : folder(dir) {}

    // Writes the image held; false when the extraction ends with it.
    // cut: the file ends inside it.
    bool finishImage(bool cut = false);

    void operator()(const qkgif::Screen &screen) { global.assign(screen.palette.begin(), screen.palette.end()); }
    bool operator()(const qkgif::Image &record)
    {
        // An image's end shows only when another record follows, so the previous image is written
        // here. This comes before the number is raised, so that its file name and messages carry
        // its own number.
        if (!finishImage())
            return false;
        ++number;
        // Checked before start, which relies on the caller for this limit. The refused image is
        // already counted, so the message names it correctly.
        if (std::string over = pixelProblem(record.width, record.height, maxPixels); !over.empty()) {
            problem = input->name() + ": image " + std::to_string(number) + ": " + over;
            return false;
        }
        image.start(record);
        holding = true;
        return true;
    }
    void operator()(const qkgif::Row &row)
    {
        if (holding)
            image.add(row);
    }
    // These records also end the image held, so it is written before the reading goes on.
    bool operator()(const qkgif::PlainText &) { return finishImage(); }
    bool operator()(const qkgif::Comment &) { return finishImage(); }
    bool operator()(const qkgif::Application &) { return finishImage(); }
};

bool Extraction::finishImage(bool cut)
{
    if (!holding)
        return true;
    // Cleared before any step that can fail, so that a later call cannot write the same image
    // again.
    holding = false;
    const qkgif::Image &info = image.info();
    const std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
    // Not an error: the extraction goes on with the next image.
    if (info.width <= 0 || info.height <= 0) {
        detail("image " + std::to_string(number) + ": " + size + ", no PNG");
        return true;
    }
    // There is nothing to write, but the test for completeness below still runs and ends the
    // extraction.
    if (image.rowsHeld() == 0) {
        detail("image " + std::to_string(number) + ": " + size + ", no rows, no PNG");
    } else {
        char name[32];
        // Numbered by the image's place in the file, so an image without a PNG leaves a gap. Three
        // digits are the minimum: 7 gives image-007.png and 1000 gives image-1000.png.
        std::snprintf(name, sizeof name, "image-%03d.png", number);
        const std::string path = folder.file(name);
        if (path.empty()) {
            problem = folder.error();
            return false;
        }
        problem = extractImage(global, image, path);
        if (!problem.empty())
            return false;
        ++written;
        detail("image " + std::to_string(number) + ": " + path);
    }
    // Tested after the writing, so the rows that arrived are on disk before the error is reported.
    // If 4 full rows and a short one of 10 came top to bottom, the PNG has 5 rows and the message
    // says 4 of 10.
    if (!image.complete()) {
        problem = input->name() + ": image " + std::to_string(number) + ": the data ends after " +
                  std::to_string(image.rowsComplete()) + " of " + std::to_string(info.height) + " rows" +
                  (cut ? ": " + input->cutOff() : std::string());
        return false;
    }
    return true;
}

int extractFile(const std::string &in, const std::string &dir, const Limits &limits)
{
    const GifInput input(in, limits.maxInput);
    if (!input.error().empty())
        return fail(in + ": " + input.error());
    qkgif::Reader reader(input.path());
    Extraction x(dir);
    x.input = &input;
    x.maxPixels = limits.maxPixels;
    // Each record goes to the matching operator() of x, which writes an image once a later record
    // shows its end.
    const qkgif::ReadResult result = reader.read(x);
    reader.close();
    if (std::string problem = readProblem(result, input); !problem.empty())
        return fail(problem);
    if (!x.problem.empty())
        return fail(x.problem);
    // The parse ended right after an image that failed to decode: the last one.
    if (result == qkgif::ReadResult::imageFailed && x.holding)
        return fail(corruptData(input, "image", x.number));
    // No record followed the last image, so it is still held and is written here. When the file
    // ends inside it, the message also gives the input's own account of the cut.
    const bool cut = result == qkgif::ReadResult::imageCut;
    if (!x.finishImage(cut))
        return fail(x.problem);
    // Joining an empty path adds the closing separator, so out is shown as out/. The second count
    // includes images that have no PNG.
    say(counted(x.written, "PNG") + " of " + counted(x.number, "image") + " in " + (std::filesystem::path(dir) / "").string());
    return 0;
}

} // namespace

int runExtract(Arguments args)
{
    Limits limits;
    Options options;
    addPixelLimit(options, limits);
    addInputLimit(options, limits);
    return runCommand(extractInfo, options, args,
                      [&](const Invocation &call) { return extractFile(call.arguments[0], call.output, limits); });
}

} // namespace qktool
