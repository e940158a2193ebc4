// qkgif copy IN OUT: reads every block of a GIF file and writes it again
// through the library's writer, one image at a time.
#include "commands.h"
#include "gif_document.h"

#include "qkgif.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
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
    "    written, each damage is named, and the exit status is 1.\n"};

// Bits needed to code every index up to maxIndex.
int bitsFor(uint8_t maxIndex)
{
    int bits = 1;
    while (bits < 8 && (1 << bits) <= maxIndex)
        ++bits;
    return bits;
}

// Entries a colour table of count colours is declared with.
int32_t declaredEntries(int32_t count)
{
    int32_t entries = 2;
    while (entries < count && entries < 256)
        entries *= 2;
    return entries;
}

int32_t bitsOf(int32_t entries)
{
    int32_t bits = 1;
    while ((1 << bits) < entries)
        ++bits;
    return bits;
}

// Whether the writer codes the image with the bits of the screen rather
// than those of its local table: the rule for an image's LZW code size in
// qkgif.h (its writer limits), which takes the screen's bits for an image
// without a local table or with one of 2 entries.
[[nodiscard]] bool usesScreenDepth(const qkGifImageInfo &info, size_t localEntries)
{
    return !(info.hasLocalPalette && localEntries > 0 && declaredEntries(int32_t(localEntries)) > 2);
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

    bool take(int32_t kind, const void *record)
    {
        if (kind == qkGifKindImage) {
            const auto &info = *static_cast<const qkGifImageInfo *>(record);
            ++images;
            if (uint64_t(std::max(info.width, 0)) * uint64_t(std::max(info.height, 0)) > maxPixels) {
                problem = in + ": image " + std::to_string(images) + ": " + overLimit(info.width, info.height, maxPixels);
                return false;
            }
            usesScreen = usesScreenDepth(info, info.palette ? size_t(std::max(info.colorCount, 0)) : 0);
        } else if (kind == qkGifKindRow && usesScreen) {
            const auto &row = *static_cast<const qkGifRowInfo *>(record);
            if (row.pixels && row.count > 0)
                screenMaxIndex = std::max(screenMaxIndex, *std::max_element(row.pixels, row.pixels + row.count));
        }
        return true;
    }
};

// Pads the global palette, or raises the screen's declared colour count
// when there is none, so that the screen's depth codes maxIndex.
void fitScreen(qkGifScreenInfo &screen, std::vector<qkGifPaletteEntry> &palette, uint8_t maxIndex)
{
    const int screenBits = bitsFor(maxIndex);
    const bool global = screen.hasGlobalPalette && !palette.empty();
    const int32_t count = global ? int32_t(palette.size()) : screen.colorCount;
    const int32_t haveBits = count > 0 ? bitsOf(declaredEntries(count)) : 1;
    if (screenBits <= haveBits || screenBits <= 2)
        return;
    if (global)
        palette.resize(size_t(1) << screenBits, qkGifPaletteEntry{});
    screen.colorCount = 1 << screenBits;
}

// Pads a local table of more than 2 entries that is too small for the
// indices the image uses.
void fitLocalPalette(HeldImage &image)
{
    const size_t entries = image.palette().size();
    if (usesScreenDepth(image.info(), entries))
        return;
    const int need = bitsFor(image.maxIndex());
    if (need > bitsOf(declaredEntries(int32_t(entries))))
        image.growPalette(size_t(1) << need);
}

// The rows of the image held, asked for by the writer in stored order: the
// rows that arrived, then "no more rows", so that the copy's data ends where
// the original's did.
int32_t supplyRow(int32_t kind, void *record, void *userData) noexcept
{
    if (kind != qkGifKindRow)
        return 0;
    const HeldImage &image = *static_cast<const HeldImage *>(userData);
    auto &row = *static_cast<qkGifRowInfo *>(record);
    const qkGifImageInfo &info = image.info();
    if (row.row < 0 || row.row >= info.height || row.count != info.width)
        return 0;
    const int64_t k = storedPosition(row.row, info.height, info.interlaced != 0);
    if (k >= image.rowsHeld())
        return 2;
    std::memcpy(row.pixels, image.storedRow(int32_t(k)), size_t(row.count));
    return 1;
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
    qkGifHandle out = nullptr;
    uint64_t maxPixels = defaultMaxPixels;
    uint8_t screenMaxIndex = 0;
    HeldImage image;
    int number = 0;
    bool holding = false;
    Damage damage;
    std::string problem; // what could not be written

    bool take(int32_t kind, const void *record);
};

bool writeScreen(Copy &c, const qkGifScreenInfo &record)
{
    qkGifScreenInfo screen = record;
    std::vector<qkGifPaletteEntry> palette;
    if (screen.hasGlobalPalette && screen.palette && screen.colorCount > 0)
        palette.assign(screen.palette, screen.palette + std::min(screen.colorCount, 256));
    fitScreen(screen, palette, c.screenMaxIndex);
    screen.palette = palette.empty() ? nullptr : palette.data();
    if (!palette.empty())
        screen.colorCount = int32_t(palette.size());
    if (qkGifWriteFile(c.out, qkGifKindScreen, &screen) == 0)
        c.problem = "writing the screen failed";
    return c.problem.empty();
}

// Writes the image held, if any; corrupt says its data failed to decode.
bool finishImage(Copy &c, bool corrupt)
{
    if (!c.holding)
        return true;
    c.holding = false;
    HeldImage &image = c.image;
    fitLocalPalette(image);
    qkGifImageInfo info = image.info();
    info.rowCallback = supplyRow;
    info.rowUserData = &image;
    if (info.width == 0)
        info.height = 0;
    if (qkGifWriteFile(c.out, qkGifKindImage, &info) != 1) {
        c.problem = "writing image " + std::to_string(c.number) + " failed";
        return false;
    }
    if (corrupt)
        c.damage.add("the data of image " + std::to_string(c.number) + " is corrupt; the copy ends with that image");
    else if (!image.complete())
        c.damage.add("image " + std::to_string(c.number) + " is damaged: its data ends after " +
                     std::to_string(image.rowsComplete()) + " of " + std::to_string(info.height) +
                     " rows, and so does the copy's");
    return true;
}

bool Copy::take(int32_t kind, const void *record)
{
    if (kind == qkGifKindRow) {
        if (holding)
            image.add(*static_cast<const qkGifRowInfo *>(record));
        return true;
    }
    if (!finishImage(*this, false))
        return false;
    switch (kind) {
    case qkGifKindScreen: return writeScreen(*this, *static_cast<const qkGifScreenInfo *>(record));
    case qkGifKindImage: {
        const auto &info = *static_cast<const qkGifImageInfo *>(record);
        ++number;
        // Checked again: the file may have changed since the first pass.
        if (uint64_t(std::max(info.width, 0)) * uint64_t(std::max(info.height, 0)) > maxPixels) {
            problem = "image " + std::to_string(number) + " of " + in + ": " +
                      overLimit(info.width, info.height, maxPixels);
            return false;
        }
        image.start(info);
        holding = true;
        return true;
    }
    case qkGifKindPlainText:
        if (qkGifWriteFile(out, kind, record) == 0)
            problem = "writing a plain text extension failed";
        break;
    case qkGifKindComment:
        if (qkGifWriteFile(out, kind, record) == 0)
            problem = "writing a comment failed";
        break;
    case qkGifKindApplication:
        if (qkGifWriteFile(out, kind, record) == 0)
            problem = "writing an application extension failed";
        break;
    default: break;
    }
    return problem.empty();
}

// Reads the file again and writes it through out; returns what failed, or
// an empty string.
std::string writeCopy(qkGifHandle out, Copy &copy, const std::string &path)
{
    copy.out = out;
    std::string why;
    ReadHandle handle = openGif(path, why);
    if (!handle)
        return "cannot read " + copy.in + " again: " + why;
    const ReadOutcome outcome = readRecords(handle.get(), copy);
    handle.reset();
    if (!copy.problem.empty())
        return copy.problem;
    if (!outcome.sawScreen)
        return "cannot read " + copy.in + " again";
    // The parse ended right after an image that failed to decode: the last one.
    if (!finishImage(copy, outcome.result == 0))
        return copy.problem;
    return {};
}

int copyFile(const std::string &in, const std::string &out, uint64_t maxPixels)
{
    const RereadableInput input(in);
    if (!input.error().empty())
        return fail(in + ": " + input.error());
    Survey survey;
    survey.in = in;
    survey.maxPixels = maxPixels;
    if (std::string problem = readPass(in, input.path(), survey); !problem.empty())
        return fail(problem);
    if (!survey.problem.empty())
        return fail(survey.problem);

    Copy copy;
    copy.in = in;
    copy.maxPixels = maxPixels;
    copy.screenMaxIndex = survey.screenMaxIndex;
    const std::string problem =
        writeGifFile(out, [&copy, &input](qkGifHandle handle) { return writeCopy(handle, copy, input.path()); });
    if (!problem.empty())
        return fail(problem);
    for (const std::string &what : copy.damage.lines)
        std::fprintf(stderr, "qkgif: %s: %s\n", in.c_str(), what.c_str());
    if (copy.damage.more)
        std::fprintf(stderr, "qkgif: %s: and %d more damaged images\n", in.c_str(), copy.damage.more);
    if (!copy.damage.lines.empty())
        return fail(out + ": written with what could be read of " + in);
    return 0;
}

} // namespace

int runCopy(Arguments args)
{
    Limits limits;
    Options options;
    addPixelLimit(options, limits);
    return runCommand(copyInfo, options, args, [&](const Invocation &call) {
        return copyFile(call.arguments[0], call.output, limits.maxPixels);
    });
}

} // namespace qktool
