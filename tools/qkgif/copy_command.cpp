// qkgif copy IN OUT: reads every block of a GIF file and writes it again
// through the library's writer, one image at a time.
#include "commands.h"
#include "cost_limits.h"
#include "held_image.h"
#include "sources/gif_input.h"
#include "output_file.h"
#include "status_messages.h"

#include "gif_tables.h"
#include "qkgif.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qktool {
namespace {

constexpr CommandInfo copyInfo{
    "copy", "IN OUT [OPTIONS]", "IN and OUT", 1, 1, OutputAt::last, "OUT",
    "Reads every block of the GIF file IN and writes it again to OUT: the\n"
    "screen and global palette, the images with their graphic controls and\n"
    "palettes, and the plain text, comment and application extensions, in\n"
    "their order, up to the trailer.  OUT decodes to the same pixels.  IN is\n"
    "read twice, once to measure the palettes the images need and once to\n"
    "copy, one image at a time.  IN may be - for standard input, OUT - for\n"
    "standard output.  OUT is written to a temporary file beside it and\n"
    "replaces it only when every write succeeded, so a failed copy leaves an\n"
    "existing OUT as it was, and IN may be OUT.\n"
    "What the copy cannot keep:\n"
    "  - unknown extensions are left out;\n"
    "  - a palette too small for the indices an image uses is padded with\n"
    "    black entries, so that every index can be coded;\n"
    "  - an image of width 0 is written without rows;\n"
    "  - an image whose data ends early, or is corrupt, is written with the\n"
    "    rows that could be decoded, and its data ends there too; the copy\n"
    "    ends with an image whose data is corrupt.  The copy is still\n"
    "    written, each damage is named, and the exit status is 1.\n",
    true};

// Bits needed to code every index up to maxIndex.
int bitsFor(uint8_t maxIndex)
{
    int bits = 1;
    while (bits < 8 && (1 << bits) <= maxIndex)
        ++bits;
    return bits;
}

// The bits of the indices a table of count colours holds.
int32_t tableBits(int32_t count) { return qk::tableSizeField(count) + 1; }

// Whether the writer codes the image with the bits of the screen rather
// than those of its local table (the rule of gif_tables.h, which qkgif.h
// states with the writer's limits).
[[nodiscard]] bool usesScreenDepth(const qkgif::Image &image)
{
    return image.palette.empty() || !qk::localTableSetsCodeSize(qk::tableSizeField(int32_t(image.palette.size())));
}

// The first pass: the bits the screen must give the images that use its
// depth, and the first image over the pixel limit.  Rows are looked at and
// dropped.
struct Survey {
    std::string in;
    uint64_t maxPixels = defaultMaxPixels;
    int images = 0;
    bool usesScreen = false; // the image being read
    uint8_t screenMaxIndex = 0;
    std::string problem;

    bool operator()(const qkgif::Image &image)
    {
        ++images;
        if (std::string over = pixelProblem(image.width, image.height, maxPixels); !over.empty()) {
            problem = in + ": image " + std::to_string(images) + ": " + over;
            return false;
        }
        usesScreen = usesScreenDepth(image);
        return true;
    }
    void operator()(const qkgif::Row &row)
    {
        if (usesScreen && !row.pixels.empty())
            screenMaxIndex = std::max(screenMaxIndex, *std::max_element(row.pixels.begin(), row.pixels.end()));
    }
};

// Pads the global palette, or raises the colours the screen declares when
// there is none, so that the screen's depth codes maxIndex.
void fitScreen(qkgif::Screen &screen, std::vector<qkgif::Color> &palette, uint8_t maxIndex)
{
    const int screenBits = bitsFor(maxIndex);
    const int32_t count = !palette.empty() ? int32_t(palette.size()) : screen.declaredColors;
    const int32_t haveBits = tableBits(count);
    if (screenBits <= haveBits || screenBits <= 2)
        return;
    if (!palette.empty())
        palette.resize(size_t(1) << screenBits, qkgif::Color{});
    screen.declaredColors = 1 << screenBits;
}

// Pads a local table of more than 2 entries that is too small for the
// indices the image uses.
void fitLocalPalette(HeldImage &image)
{
    if (usesScreenDepth(image.info()))
        return;
    const int need = bitsFor(image.maxIndex());
    if (need > tableBits(int32_t(image.palette().size())))
        image.growPalette(size_t(1) << need);
}

// What is damaged in IN, named once OUT holds what could be read: the first
// few lines, and how many more.
struct Damage {
    static constexpr size_t shown = 10;
    std::vector<std::string> lines;
    int more = 0;

    void add(std::string line)
    {
        if (lines.size() < shown)
            lines.push_back(std::move(line));
        else
            ++more;
    }
};

// The second pass: every block written as it is read, one image held.
struct Copy {
    std::string in;
    const GifInput *input = nullptr;
    qkgif::Writer *out = nullptr;
    uint64_t maxPixels = defaultMaxPixels;
    uint8_t screenMaxIndex = 0;
    HeldImage image;
    int number = 0;
    bool holding = false;
    Damage damage;
    std::string problem; // what could not be written

    // Writes the image held, if any; corrupt says its data failed to
    // decode, cut that the file ends inside it.
    bool finishImage(bool corrupt, bool cut = false);

    bool operator()(const qkgif::Screen &record)
    {
        qkgif::Screen screen = record;
        std::vector<qkgif::Color> palette(record.palette.begin(),
                                          record.palette.begin() + std::min<ptrdiff_t>(record.palette.size(), 256));
        fitScreen(screen, palette, screenMaxIndex);
        screen.palette = palette;
        if (!out->screen(screen))
            problem = "writing the screen failed";
        return problem.empty();
    }
    bool operator()(const qkgif::Image &record)
    {
        if (!finishImage(false))
            return false;
        ++number;
        // Checked again: the file may have changed since the first pass.
        if (std::string over = pixelProblem(record.width, record.height, maxPixels); !over.empty()) {
            problem = "image " + std::to_string(number) + " of " + in + ": " + over;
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
    bool operator()(const qkgif::PlainText &text)
    {
        if (finishImage(false) && !out->plainText(text))
            problem = "writing a plain text extension failed";
        return problem.empty();
    }
    bool operator()(const qkgif::Comment &comment)
    {
        if (finishImage(false) && !out->comment(comment))
            problem = "writing a comment failed";
        return problem.empty();
    }
    bool operator()(const qkgif::Application &app)
    {
        if (finishImage(false) && !out->application(app))
            problem = "writing an application extension failed";
        return problem.empty();
    }
};

bool Copy::finishImage(bool corrupt, bool cut)
{
    if (!holding)
        return problem.empty();
    holding = false;
    fitLocalPalette(image);
    qkgif::Image info = image.info();
    if (info.width == 0)
        info.height = 0;
    // The rows that arrived, asked for by the writer in stored order, then
    // "no more rows", so that the copy's data ends where the original's did.
    const bool written = out->image(info, [this, &info](int32_t row, std::span<uint8_t> pixels) {
        if (row < 0 || row >= info.height || pixels.size() != size_t(info.width))
            return qkgif::RowStatus::failed;
        const int64_t k = storedPosition(row, info.height, info.interlaced);
        if (k >= image.rowsHeld())
            return qkgif::RowStatus::end;
        std::memcpy(pixels.data(), image.storedRow(int32_t(k)), pixels.size());
        return qkgif::RowStatus::filled;
    });
    if (!written) {
        problem = "writing image " + std::to_string(number) + " failed";
        return false;
    }
    if (corrupt)
        damage.add("the data of image " + std::to_string(number) + " is corrupt; the copy ends with that image");
    else if (!image.complete())
        damage.add("image " + std::to_string(number) + " is damaged: its data ends after " +
                   std::to_string(image.rowsComplete()) + " of " + std::to_string(info.height) +
                   " rows, and so does the copy's" + (cut ? ": " + input->cutOff() : std::string()));
    return true;
}

// Reads the file again and writes it through out; returns what failed, or
// an empty string.
std::string writeCopy(qkgif::Writer &out, Copy &copy, const GifInput &input)
{
    copy.out = &out;
    qkgif::Reader reader(input.path());
    if (!reader)
        return "cannot read " + copy.in + " again: " + input.openProblem();
    const qkgif::ReadResult result = reader.read(copy);
    reader.close();
    if (!copy.problem.empty())
        return copy.problem;
    if (result == qkgif::ReadResult::noScreen)
        return "cannot read " + copy.in + " again";
    // The parse ended right after an image that failed to decode: the last one.
    if (!copy.finishImage(result == qkgif::ReadResult::imageFailed, result == qkgif::ReadResult::imageCut))
        return copy.problem;
    return {};
}

int copyFile(const std::string &in, const std::string &out, const Limits &limits)
{
    const GifInput input(in, limits.maxInput);
    if (!input.error().empty())
        return fail(in + ": " + input.error());
    Survey survey;
    survey.in = in;
    survey.maxPixels = limits.maxPixels;
    {
        qkgif::Reader reader(input.path());
        if (std::string problem = readProblem(reader.read(survey), input); !problem.empty())
            return fail(problem);
    }
    if (!survey.problem.empty())
        return fail(survey.problem);

    Copy copy;
    copy.in = in;
    copy.input = &input;
    copy.maxPixels = limits.maxPixels;
    copy.screenMaxIndex = survey.screenMaxIndex;
    const std::string problem =
        writeGifFile(out, [&copy, &input](qkgif::Writer &writer) { return writeCopy(writer, copy, input); });
    if (!problem.empty())
        return fail(problem);
    for (const std::string &what : copy.damage.lines)
        warn(in + ": " + what);
    if (copy.damage.more)
        warn(in + ": and " + std::to_string(copy.damage.more) + " more damaged images");
    if (!copy.damage.lines.empty())
        return fail(outputName(out) + ": written with what could be read of " + in);
    return 0;
}

} // namespace

int runCopy(Arguments args)
{
    Limits limits;
    Options options;
    addPixelLimit(options, limits);
    addInputLimit(options, limits);
    return runCommand(copyInfo, options, args,
                      [&](const Invocation &call) { return copyFile(call.arguments[0], call.output, limits); });
}

} // namespace qktool
