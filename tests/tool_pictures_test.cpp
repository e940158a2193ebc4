// The tool's picture readers (tools/qkgif/pictures.h and y4m.h): PNGs of
// every colour type and bit depth and JPEGs of every colour space as RGBA,
// yuv4mpeg2 frames as ffmpeg converts them itself, and one message for each
// fault, with a declared size over the limit refused before anything is
// allocated for it.  The fixtures are made here, through libpng, libjpeg
// and ffmpeg.
#include "sources/exif.h"
#include "sources/pictures.h"
#include "sources/y4m.h"

#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qk::test {
namespace {

using qktool::Orient;
using qktool::Orientation;
using qktool::Picture;
using qktool::PictureRead;
using qktool::Y4mReader;
using Bytes = std::vector<uint8_t>;
using namespace std::string_literals;

// 2^26 is 67108864 pixels, the number spelled out in the expected messages below. Changing it
// means changing those strings, and the 16384x16384 fixture (2^28 pixels) must stay above it.
constexpr uint64_t defaultLimit = uint64_t(1) << 26;

// --- PNG fixtures --------------------------------------------------------------

struct PngWriting {
    // Grows with each piece libpng writes, so it holds the file in order. After a failure it may
    // hold part of a file, which encodePng drops.
    Bytes bytes;
    // Filled by the setjmp in encodePng and used by failPngWrite while that call of encodePng is
    // still running.
    std::jmp_buf jump;
};

// libpng calls this for each piece of output, often a few bytes at a time. The io pointer is the
// PngWriting that encodePng passes to png_set_write_fn.
void appendPng(png_structp png, png_bytep data, png_size_t size)
{
    auto *writing = static_cast<PngWriting *>(png_get_io_ptr(png));
    writing->bytes.insert(writing->bytes.end(), data, data + size);
}

// libpng requires its error function not to return, so this jumps back to the setjmp in encodePng
// with a non-zero value. The message is dropped: a caller sees just an empty result.
[[noreturn]] void failPngWrite(png_structp png, png_const_charp)
{
    std::longjmp(static_cast<PngWriting *>(png_get_error_ptr(png))->jump, 1);
}

// Initialised by position in makePng, blackPng and the orientation test, so a new field belongs at
// the end or those lists change meaning.
struct PngLayout {
    uint32_t width;
    uint32_t height;
    int colorType;
    int depth;
    bool interlaced = false;
    // Left empty for the other colour types, in which case encodePng writes no palette chunk.
    std::vector<png_color> palette;
    Bytes paletteAlpha;                  // a transparency chunk of a palette PNG
    std::optional<png_color_16> colourKey; // a transparency chunk of a grey or RGB PNG
};

// A PNG of layout's rows (packed as PNG stores them); empty if libpng failed.
Bytes encodePng(const PngLayout &layout, Bytes rows)
{
    // Built before setjmp, as everything with a destructor has to be here: a longjmp over a
    // destructor that should have run is undefined behaviour. The locals below setjmp are plain
    // numbers for that reason.
    PngWriting writing;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writing, failPngWrite, nullptr);
    png_infop info = png_create_info_struct(png);
    // Control comes here a second time, with a non-zero value, when libpng reports an error in the
    // calls below. png and info are not changed after this point, so their values still hold and
    // can be freed.
    if (setjmp(writing.jump)) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // Set before png_write_info, which is the first call to produce output.
    png_set_write_fn(png, &writing, appendPng, nullptr);
    png_set_IHDR(png, info, layout.width, layout.height, layout.depth, layout.colorType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // A null palette table stands for "no chunk" here, and the transparency chunk goes after the
    // palette because for a palette PNG it refers to the palette's entries.
    if (!layout.palette.empty())
        png_set_PLTE(png, info, layout.palette.data(), int(layout.palette.size()));
    if (!layout.paletteAlpha.empty())
        png_set_tRNS(png, info, layout.paletteAlpha.data(), int(layout.paletteAlpha.size()), nullptr);
    // libpng takes either an alpha table or a single colour. The null table and zero count select
    // the colour.
    if (layout.colourKey)
        png_set_tRNS(png, info, nullptr, 0, &*layout.colourKey);
    // Writes the signature, the header and the palette and transparency chunks, so everything set
    // on info has to be in place by now.
    png_write_info(png, info);
    // Gives 7 for Adam7 and 1 otherwise. In each pass the loop hands over all rows at full width,
    // and libpng picks out the pixels belonging to that pass.
    const int passes = png_set_interlace_handling(png);
    // rows may hold a single row, written as every row.
    const size_t rowBytes = png_get_rowbytes(png, info);
    // Lets blackPng describe 16384 rows with 2048 bytes. A picture one row high also matches, with
    // the same outcome, since its y is always 0.
    const bool oneRow = rows.size() == rowBytes;
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < layout.height; ++y)
            png_write_row(png, rows.data() + (oneRow ? 0 : y * rowBytes));
    // Finishes the image data and writes the end chunk. Without it the bytes would be a cut-off
    // PNG.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return writing.bytes;
}

// Samples per pixel. The default covers grey and palette, where the single sample is a grey level
// or an index.
int channelsOf(int colorType)
{
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

// Packs samples of depth bits as PNG rows: below 8 bits the first pixel in
// the high bits, 16 bits big-endian.
Bytes packRows(uint32_t width, uint32_t height, int channels, int depth, const std::vector<uint16_t> &samples)
{
    // Rounded up to whole bytes, as every PNG row starts on a byte: 9 pixels of 1 bit take (9 + 7)
    // / 8 = 2 bytes, with 7 bits unused. It has to agree with png_get_rowbytes, or encodePng would
    // step through the rows wrongly.
    const size_t rowBytes = (size_t(width) * channels * depth + 7) / 8;
    // Starts as zeros, which the packing of low depths relies on because it ors its bits in.
    Bytes rows(rowBytes * height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t *row = rows.data() + y * rowBytes;
        for (size_t i = 0; i < size_t(width) * channels; ++i) {
            const uint16_t v = samples[y * size_t(width) * channels + i];
            if (depth == 16) {
                row[2 * i] = uint8_t(v >> 8);
                row[2 * i + 1] = uint8_t(v);
            } else if (depth == 8) {
                row[i] = uint8_t(v);
            } else {
                const size_t bit = i * depth;
                // At depth 2, sample 1 starts at bit 2 and is shifted by 8 - 2 - 2 = 4, just below
                // sample 0 in the top two bits. The sample must fit in depth bits, or it would
                // spill into its neighbour; makePng's modulo sees to that.
                row[bit / 8] |= uint8_t(v << (8 - depth - bit % 8));
            }
        }
    }
    return rows;
}

// A PNG whose samples follow a fixed pattern, with the RGBA the reader
// should give for it: low depths stretched over 0 to 255, 16 bits cut to
// their high byte, grey repeated, the transparency chunk as alpha.
struct PngFixture {
    // Empty when libpng failed, which the tests check before they use the fixture.
    Bytes file;
    Bytes rgba;
    // One byte a pixel at every depth, unpacked, to match what the reader gives for
    // PictureRead::paletteWhenIndexed.
    Bytes indices; // of a palette PNG
};

// Builds the samples once and derives two things from them: the file, through packRows and
// encodePng, and the expected RGBA, worked out here without libpng. Pass transparency just for
// grey, RGB and palette, since PNG allows no transparency chunk beside an alpha channel.
PngFixture makePng(int colorType, int depth, bool interlaced, bool transparency)
{
    // 9 pixels a row leave a partly used last byte at depths 1, 2 and 4, and 9x7 is large enough
    // for all seven Adam7 passes to hold pixels. The tests rely on the 63 pixels for their limits.
    PngLayout layout{9, 7, colorType, depth, interlaced, {}, {}, {}};
    const int channels = channelsOf(colorType);
    // The largest sample: 1 at depth 1, 65535 at depth 16.
    const uint32_t top = (1u << depth) - 1;
    std::vector<uint16_t> samples(size_t(layout.width) * layout.height * channels);
    // A fixed scramble, so a failure repeats exactly. At 8 bits the first samples are 0, 243 and
    // 230. The modulo keeps each sample within its depth.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = uint16_t((i * 2654435761u >> 7) % (top + 1));
    // Below 16 bits the division is exact, as 255 is a multiple of 1, 3, 15 and 255: a 4-bit 7
    // gives 7 * 255 / 15 = 119. No rounding rule of the reader's can therefore cause a difference.
    auto to8 = [&](uint32_t v) { return depth == 16 ? uint8_t(v >> 8) : uint8_t(v * 255 / top); };
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        // Fills every index the depth allows, which is why the tests can expect exactly 2^depth
        // entries. The products wrap at 256, but 37 is odd, so no two entries share a red value
        // and a wrong index always shows.
        for (uint32_t i = 0; i <= top; ++i)
            layout.palette.push_back(png_color{uint8_t(i * 37), uint8_t(255 - i * 11), uint8_t(i * 5 + 3)});
        // Shorter than the palette at depths above 1: entry 0 is fully transparent, entry 1 half
        // so, and the entries past the table are opaque.
        if (transparency)
            layout.paletteAlpha = {0, 128};
    } else if (transparency) {
        // The key is the first pixel's colour, so that at least one pixel matches.
        png_color_16 key{};
        // Grey files use the gray field and RGB files the other three, so one struct serves both.
        // The values are at the file's own depth, not stretched to 8 bits.
        key.gray = key.red = samples[0];
        key.green = channels == 3 ? samples[1] : 0;
        key.blue = channels == 3 ? samples[2] : 0;
        layout.colourKey = key;
    }
    PngFixture fixture;
    for (size_t p = 0; p < size_t(layout.width) * layout.height; ++p) {
        const uint16_t *s = samples.data() + p * channels;
        std::array<uint8_t, 4> out{};
        switch (colorType) {
        case PNG_COLOR_TYPE_PALETTE: {
            const png_color c = layout.palette[s[0]];
            // An index beyond the alpha table is opaque, as PNG defines it for a short
            // transparency chunk.
            out = {c.red, c.green, c.blue, s[0] < layout.paletteAlpha.size() ? layout.paletteAlpha[s[0]] : uint8_t(255)};
            fixture.indices.push_back(uint8_t(s[0]));
            break;
        }
        case PNG_COLOR_TYPE_GRAY:
            // The key is compared with the raw sample, before to8. A matching pixel keeps its grey
            // level and gets alpha 0.
            out = {to8(s[0]), to8(s[0]), to8(s[0]), uint8_t(layout.colourKey && s[0] == layout.colourKey->gray ? 0 : 255)};
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: out = {to8(s[0]), to8(s[0]), to8(s[0]), to8(s[1])}; break;
        case PNG_COLOR_TYPE_RGB: {
            // All three samples must match. A pixel that shares just one or two of them with the
            // key stays opaque.
            const bool keyed = layout.colourKey && s[0] == layout.colourKey->red && s[1] == layout.colourKey->green &&
                               s[2] == layout.colourKey->blue;
            out = {to8(s[0]), to8(s[1]), to8(s[2]), uint8_t(keyed ? 0 : 255)};
            break;
        }
        default: out = {to8(s[0]), to8(s[1]), to8(s[2]), to8(s[3])}; break;
        }
        fixture.rgba.insert(fixture.rgba.end(), out.begin(), out.end());
    }
    fixture.file = encodePng(layout, packRows(layout.width, layout.height, channels, depth, samples));
    return fixture;
}

// PNG's chunk checksum is the same CRC-32 that zlib computes, starting from 0.
uint32_t crcOf(const uint8_t *data, size_t size) { return uint32_t(crc32(0, data, uInt(size))); }

void putBig32(Bytes &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

// Lays a chunk out as length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data; start marks where that covered part begins. type must have at least four
// characters.
void appendChunk(Bytes &out, const char *type, const Bytes &data)
{
    putBig32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBig32(out, crcOf(out.data() + start, out.size() - start));
}

// A PNG made by hand: a header declaring width x height (8-bit RGB), a few
// bytes of image data and the end chunk; 69 bytes.
Bytes declaredPng(uint32_t width, uint32_t height)
{
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    putBig32(header, width);
    putBig32(header, height);
    // Bit depth 8, colour type 2 (RGB), then compression, filter and interlace methods 0.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    appendChunk(out, "IHDR", header);
    Bytes zeros(100, 0), data(64);
    // Goes into compress as the room available and comes out as the length used. A hundred zeros
    // shrink to 12 bytes, which with 8 of signature, 25 of header chunk and 12 + 12 of chunk
    // framing makes the 69.
    uLongf size = uLongf(data.size());
    (void)compress(data.data(), &size, zeros.data(), uLong(zeros.size()));
    data.resize(size);
    appendChunk(out, "IDAT", data);
    appendChunk(out, "IEND", {});
    return out;
}

// A valid 1-bit grey PNG of size x size, all black.
Bytes blackPng(uint32_t size)
{
    // A small file that really does decode to a huge picture, unlike declaredPng, whose data is
    // far too short for its header.
    const PngLayout layout{size, size, PNG_COLOR_TYPE_GRAY, 1, false, {}, {}, {}};
    // One row of zero bits, which encodePng repeats. size has to be a multiple of 8, or size / 8
    // would fall short of a row.
    return encodePng(layout, Bytes(size / 8, 0));
}

// --- JPEG fixtures -------------------------------------------------------------

// A 32x32 JPEG of four flat 16x16 quadrants, of samples (components bytes
// a pixel) in the colour space given.
struct JpegLayout {
    J_COLOR_SPACE input;            // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
    // libjpeg converts from input to stored while writing, so the pairs used have to be ones it
    // can convert, such as RGB to YCbCr or CMYK to YCCK.
    J_COLOR_SPACE stored;           // the colour space in the file
    // For CMYK and YCCK this decides how a reader takes the samples: with the marker they count as
    // inverted inks.
    bool adobeMarker = true;
    bool progressive = false;
    bool arithmetic = false;
    // In the order top left, top right, bottom left, bottom right. Samples past the input's
    // component count are ignored.
    std::array<std::array<uint8_t, 4>, 4> quadrants{}; // samples of each quadrant
    // Replaces the script that progressive sets up. With three components it gives 1 + 3 * 63 =
    // 190 scans.
    bool scanPerCoefficient = false; // progressive, one scan for each AC coefficient of each component
};

Bytes encodeJpeg(const JpegLayout &layout)
{
    constexpr int side = 32;
    jpeg_compress_struct jpeg{};
    jpeg_error_mgr errors{};
    // The standard handler ends the process on an error, so a layout libjpeg rejects stops the
    // test program rather than failing one test.
    jpeg.err = jpeg_std_error(&errors);
    jpeg_create_compress(&jpeg);
    // Null and a size of 0 make jpeg_mem_dest allocate the buffer itself and grow it as needed. It
    // then belongs to this function, which frees it.
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&jpeg, &buffer, &size);
    jpeg.image_width = side;
    jpeg.image_height = side;
    jpeg.input_components = layout.input == JCS_GRAYSCALE ? 1 : layout.input == JCS_RGB ? 3 : 4;
    jpeg.in_color_space = layout.input;
    // Reads in_color_space and the component count, so both are set before it. The settings below
    // override its defaults and would be lost if they came first.
    jpeg_set_defaults(&jpeg);
    // Also picks its own value for the Adobe marker, which is why write_Adobe_marker is assigned
    // after this call.
    jpeg_set_colorspace(&jpeg, layout.stored);
    jpeg_set_quality(&jpeg, 95, TRUE);
    jpeg.write_Adobe_marker = layout.adobeMarker ? TRUE : FALSE;
    jpeg.arith_code = layout.arithmetic ? TRUE : FALSE;
    // Builds its scan script from the stored colour space and component count, so it follows
    // jpeg_set_colorspace.
    if (layout.progressive)
        jpeg_simple_progression(&jpeg);
    // A DC scan, then 63 scans of one coefficient each for each component:
    // a valid progression of many scans, of which libjpeg warns of nothing.
    std::vector<jpeg_scan_info> scans;
    if (layout.scanPerCoefficient) {
        // Zeroed fields mean coefficient 0 at full precision, sent in one go. In a progressive
        // file a DC scan may hold several components together, but an AC scan holds exactly one,
        // hence the separate loop below.
        jpeg_scan_info dc{};
        dc.comps_in_scan = jpeg.num_components;
        for (int c = 0; c < jpeg.num_components; ++c)
            dc.component_index[c] = c;
        scans.push_back(dc);
        for (int c = 0; c < jpeg.num_components; ++c)
            for (int k = 1; k < 64; ++k) {
                jpeg_scan_info ac{};
                ac.comps_in_scan = 1;
                ac.component_index[0] = c;
                // Ss and Se are the first and last coefficient of the scan, so each of these scans
                // carries a single one.
                ac.Ss = ac.Se = k;
                scans.push_back(ac);
            }
        // libjpeg keeps this pointer rather than a copy, so it is taken after the last push_back
        // and scans lives until the file is finished.
        jpeg.scan_info = scans.data();
        jpeg.num_scans = int(scans.size());
    }
    jpeg_start_compress(&jpeg, TRUE);
    const int components = jpeg.input_components;
    std::vector<JSAMPLE> row(size_t(side) * components);
    while (jpeg.next_scanline < jpeg.image_height) {
        for (int x = 0; x < side; ++x) {
            // Row 20, column 5 gives (20 / 16) * 2 + 5 / 16 = 2, the bottom left quadrant. The
            // edges lie on multiples of 16, so each 8x8 luma block holds one flat colour.
            const auto &q = layout.quadrants[size_t((jpeg.next_scanline / 16) * 2 + unsigned(x) / 16)];
            std::copy_n(q.begin(), components, row.begin() + long(x) * components);
        }
        JSAMPROW rows[] = {row.data()};
        (void)jpeg_write_scanlines(&jpeg, rows, 1);
    }
    // Flushes the last data and sets buffer and size to their final values. Neither is valid
    // before this.
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
    // Copied before the free, because jpeg_destroy_compress leaves the destination buffer to the
    // caller.
    Bytes out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// Four clearly different colours, with the same pixels for each coding. The tests use it as their
// plain, valid JPEG and damage copies of it.
Bytes colourJpeg(bool progressive = false, bool arithmetic = false)
{
    JpegLayout layout{JCS_RGB, JCS_YCbCr, true, progressive, arithmetic, {}};
    layout.quadrants = {{{200, 30, 60, 0}, {20, 180, 40, 0}, {250, 250, 250, 0}, {10, 20, 120, 0}}};
    return encodeJpeg(layout);
}

// The offset of the first marker of the given code, or 0.
size_t findMarker(const Bytes &jpeg, uint8_t code)
{
    // Starts after the two-byte signature, so 0 can't be a real result. It compares bytes without
    // walking the segments. Inside scan data a 0xFF byte is followed by 0x00 or a restart marker,
    // so coded pixels don't match the codes looked for here.
    for (size_t i = 2; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == code)
            return i;
    return 0;
}

// The colour JPEG with the frame header declaring width x height.
Bytes declaredJpeg(uint16_t width, uint16_t height)
{
    Bytes jpeg = colourJpeg();
    // 0xC0 is the baseline frame header, which is what colourJpeg writes when neither progressive
    // nor arithmetic is asked for.
    const size_t frame = findMarker(jpeg, 0xC0);
    // After the two marker bytes come two of length and one of precision, so the height is at
    // offset 5 and the width, which follows it, at 7. The scan data still holds just 32x32 pixels.
    jpeg[frame + 5] = uint8_t(height >> 8);
    jpeg[frame + 6] = uint8_t(height);
    jpeg[frame + 7] = uint8_t(width >> 8);
    jpeg[frame + 8] = uint8_t(width);
    return jpeg;
}

// A progressive JPEG of 190 scans, each a valid step of its progression.
Bytes manyScansJpeg()
{
    JpegLayout layout{JCS_RGB, JCS_YCbCr, true, true, false, {}, true};
    layout.quadrants = {{{200, 30, 60, 0}, {20, 180, 40, 0}, {250, 250, 250, 0}, {10, 20, 120, 0}}};
    return encodeJpeg(layout);
}

// The progressive JPEG with its last scan repeated: a bogus progression.
Bytes repeatedScanJpeg()
{
    Bytes jpeg = colourJpeg(true);
    size_t last = 0;
    // Keeps overwriting last, so it ends on the final start-of-scan marker.
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA)
            last = i;
    // From that marker up to the end marker's two bytes: the scan header together with its coded
    // data.
    const Bytes scan(jpeg.begin() + long(last), jpeg.end() - 2);
    Bytes out(jpeg.begin(), jpeg.end() - 2);
    out.insert(out.end(), scan.begin(), scan.end());
    // The end marker, left out of both copies above, goes back once after the repeated scan.
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// Meant for sizes up to the current one. A larger size would pad with zeros instead of cutting.
Bytes cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Keeps zero bytes held in the string, but a plain literal turned into a std::string stops at its
// first zero. Literals that must keep theirs carry the s suffix.
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// --- the picture cases ---------------------------------------------------------

std::string readBytes(const Bytes &file, Picture &picture, uint64_t limit = defaultLimit,
                      PictureRead read = PictureRead::rgba)
{
    // Goes through a real file, so opening and sniffing are tested as well. The result is the
    // error message, empty when the picture was read.
    return qktool::readPicture(writeTempFile("picture", file), limit, picture, read);
}

// Reads each file twice where it has a palette: once as RGBA, checked against makePng's own
// arithmetic, and once as indices, checked by looking each one up in the palette returned.
TEST(ToolPictures, PngOfEveryColourTypeAndDepthReadsAsRgba)
{
    struct Case {
        int colorType;
        int depth;
        bool interlaced;
        bool transparency;
    };
    const Case cases[] = {
        {PNG_COLOR_TYPE_GRAY, 1, false, false},       {PNG_COLOR_TYPE_GRAY, 2, false, false},
        {PNG_COLOR_TYPE_GRAY, 4, false, true},        {PNG_COLOR_TYPE_GRAY, 8, false, true},
        {PNG_COLOR_TYPE_GRAY, 16, false, false},      {PNG_COLOR_TYPE_GRAY, 1, true, false},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false}, {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
        {PNG_COLOR_TYPE_RGB, 8, false, false},        {PNG_COLOR_TYPE_RGB, 8, false, true},
        {PNG_COLOR_TYPE_RGB, 16, true, false},        {PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
        {PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false}, {PNG_COLOR_TYPE_PALETTE, 1, false, false},
        {PNG_COLOR_TYPE_PALETTE, 2, false, true},     {PNG_COLOR_TYPE_PALETTE, 4, true, true},
        {PNG_COLOR_TYPE_PALETTE, 8, false, false},
    };
    for (const Case &c : cases) {
        const std::string label = "colour type " + std::to_string(c.colorType) + ", " + std::to_string(c.depth) +
                                  " bits" + (c.interlaced ? ", interlaced" : "") + (c.transparency ? ", tRNS" : "");
        const PngFixture png = makePng(c.colorType, c.depth, c.interlaced, c.transparency);
        ASSERT_FALSE(png.file.empty()) << label;
        Picture picture;
        ASSERT_EQ(readBytes(png.file, picture), "") << label;
        EXPECT_EQ(picture.width, 9u) << label;
        EXPECT_EQ(picture.height, 7u) << label;
        EXPECT_EQ(picture.rgba, png.rgba) << label;
        // In RGBA mode even a palette PNG leaves no indices behind, so a caller can tell the two
        // forms apart by which vector is filled.
        EXPECT_TRUE(picture.indices.empty()) << label;
        if (c.colorType == PNG_COLOR_TYPE_PALETTE) {
            // Asked for, a palette PNG keeps its indices and palette instead.
            Picture indexed;
            ASSERT_EQ(readBytes(png.file, indexed, defaultLimit, PictureRead::paletteWhenIndexed), "") << label;
            EXPECT_TRUE(indexed.rgba.empty()) << label;
            EXPECT_EQ(indexed.indices, png.indices) << label;
            // The palette comes back as RGBA, four bytes an entry: 4 << 4 = 64 bytes for the 16
            // entries of a 4-bit file.
            ASSERT_EQ(indexed.palette.size(), size_t(4) << c.depth) << label;
            // Goes through the index to the palette entry, so it also covers the alpha taken from
            // the transparency chunk.
            for (size_t i = 0; i < png.indices.size(); ++i)
                EXPECT_TRUE(std::equal(png.rgba.begin() + long(i) * 4, png.rgba.begin() + long(i) * 4 + 4,
                                       indexed.palette.begin() + long(png.indices[i]) * 4))
                    << label << ", pixel " << i;
        }
    }
}

TEST(ToolPictures, JpegOfEveryColourSpaceReadsAsRgba)
{
    struct Case {
        const char *label;
        JpegLayout layout;
        // For CMYK the inks (0, 128, 255, 64) give 255 * 191 / 255 = 191, 127 * 191 / 255 = 95 and
        // 0.
        std::array<std::array<uint8_t, 3>, 4> expected; // RGB of each quadrant
    };
    // Inks (C, M, Y, K) with 0 for none; Adobe's files store them inverted.
    constexpr std::array<std::array<uint8_t, 4>, 4> inks = {
        {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 128, 255, 64}, {0, 0, 0, 255}}};
    // What goes into the files with an Adobe marker: an ink of 64 is stored as 191.
    std::array<std::array<uint8_t, 4>, 4> inverted{};
    for (size_t q = 0; q < 4; ++q)
        for (size_t i = 0; i < 4; ++i)
            inverted[q][i] = uint8_t(255 - inks[q][i]);
    // (255 - C) (255 - K) / 255 and so on.
    constexpr std::array<std::array<uint8_t, 3>, 4> fromInks = {
        {{255, 255, 255}, {0, 255, 255}, {191, 95, 0}, {0, 0, 0}}};
    const std::array<std::array<uint8_t, 3>, 4> colours = {
        {{200, 30, 60}, {20, 180, 40}, {250, 250, 250}, {10, 20, 120}}};
    // The same colours as above with an unused fourth sample, as JpegLayout has room for CMYK.
    const std::array<std::array<uint8_t, 4>, 4> colourSamples = {
        {{200, 30, 60, 0}, {20, 180, 40, 0}, {250, 250, 250, 0}, {10, 20, 120, 0}}};
    // The CMYK cases differ in marker and polarity yet expect the same colours, so a reader that
    // ignored the marker would get some of them wrong.
    const Case cases[] = {
        {"grey", {JCS_GRAYSCALE, JCS_GRAYSCALE, false, false, false, {{{0}, {90}, {170}, {255}}}},
         {{{0, 0, 0}, {90, 90, 90}, {170, 170, 170}, {255, 255, 255}}}},
        {"YCbCr", {JCS_RGB, JCS_YCbCr, true, false, false, colourSamples}, colours},
        {"YCbCr, progressive", {JCS_RGB, JCS_YCbCr, true, true, false, colourSamples}, colours},
        {"YCbCr, arithmetic coding", {JCS_RGB, JCS_YCbCr, true, false, true, colourSamples}, colours},
        {"RGB", {JCS_RGB, JCS_RGB, true, false, false, colourSamples}, colours},
        {"Adobe CMYK", {JCS_CMYK, JCS_CMYK, true, false, false, inverted}, fromInks},
        {"Adobe YCCK", {JCS_CMYK, JCS_YCCK, true, false, false, inverted}, fromInks},
        {"CMYK without an Adobe marker", {JCS_CMYK, JCS_CMYK, false, false, false, inks}, fromInks},
    };
    for (const Case &c : cases) {
        Picture picture;
        ASSERT_EQ(readBytes(encodeJpeg(c.layout), picture), "") << c.label;
        ASSERT_EQ(picture.width, 32u) << c.label;
        ASSERT_EQ(picture.height, 32u) << c.label;
        ASSERT_EQ(picture.rgba.size(), size_t(32 * 32 * 4)) << c.label;
        // Collects the largest difference over the picture, so a bad conversion gives one failure
        // with its size instead of one for each sample.
        int worst = 0;
        for (size_t p = 0; p < 32 * 32; ++p) {
            // libjpeg's upsampling blends chroma across the quadrants' edges.
            const size_t x = p % 32 % 16, y = p / 32 % 16;
            if (x < 2 || x > 13 || y < 2 || y > 13)
                continue;
            // Pixel 645 is row 20, column 5, so it belongs to quadrant 1 * 2 + 0 = 2, the same
            // numbering encodeJpeg uses.
            const auto &want = c.expected[(p / 32 / 16) * 2 + p % 32 / 16];
            for (size_t i = 0; i < 3; ++i)
                worst = std::max(worst, std::abs(int(picture.rgba[p * 4 + i]) - int(want[i])));
            EXPECT_EQ(picture.rgba[p * 4 + 3], 255) << c.label;
        }
        // JPEG is lossy even for flat colours: quantising and the colour conversions each round,
        // so the comparison leaves a few levels of room.
        EXPECT_LE(worst, 4) << c.label << ": the largest difference from the colours written";
    }
}

TEST(ToolPictures, EachFaultHasItsMessage)
{
    const PngFixture png = makePng(PNG_COLOR_TYPE_RGB, 8, false, false);
    Bytes badCrc = png.file;
    // 8 bytes of signature, 4 of length, 4 of type and 13 of header data put the CRC at offset 29.
    // The header's values stay right, so the checksum alone is at fault.
    badCrc[29] ^= 1; // in the header chunk's CRC
    Bytes badData = png.file;
    // The header chunk ends at 29 + 4 = 33. An RGB PNG without transparency has no palette or
    // transparency chunk, so the image data chunk comes next.
    const size_t idat = 33 + 8; // the image data after the header chunk and its length and type
    // Overwrites the start of the compressed stream, including its two-byte zlib header, so
    // inflating fails at once.
    std::fill(badData.begin() + idat, badData.begin() + idat + 6, uint8_t(0x5A));
    const Bytes jpeg = colourJpeg();
    Bytes badJpeg = jpeg;
    // Changes the marker's code and nothing else. The rest of the file stays that of a baseline
    // JPEG.
    badJpeg[findMarker(jpeg, 0xC0) + 1] = 0xC3; // a lossless frame, which libjpeg does not decode
    const Bytes progressive = colourJpeg(true);

    struct Case {
        const char *label;
        Bytes file;
        std::string message; // after "PATH: "
    };
    // Taking 20 bytes off the PNG removes the end chunk (12), the image data's CRC (4) and the
    // last 4 bytes of compressed data, so the loss reaches into the data. Messages that end in a
    // colon and a space are prefixes; what follows them is left open.
    const Case cases[] = {
        {"text", text("hello, world\n"), "not a PNG or JPEG file"},
        {"an empty file", {}, "empty"},
        {"a GIF", text("GIF89a\x01\x00\x01\x00\x00\x00\x00;"), "not a PNG or JPEG file"},
        {"a PNG cut in its signature", cut(png.file, 5), "cut off after 5 bytes"},
        {"a PNG cut in its header", cut(png.file, 20), "cut off after 20 bytes"},
        {"a PNG cut in its image data", cut(png.file, png.file.size() - 20),
         "cut off after " + std::to_string(png.file.size() - 20) + " bytes"},
        {"a PNG with a bad header CRC", badCrc, "corrupt PNG: IHDR: CRC error"},
        {"a PNG with bad image data", badData, "corrupt PNG: "},
        {"a JPEG cut in its header", cut(jpeg, 100), "cut off after 100 bytes"},
        {"a JPEG cut in its scan", cut(jpeg, jpeg.size() - 40),
         "cut off after " + std::to_string(jpeg.size() - 40) + " bytes"},
        {"a progressive JPEG cut", cut(progressive, progressive.size() - 40),
         "cut off after " + std::to_string(progressive.size() - 40) + " bytes"},
        {"a lossless JPEG", badJpeg, "corrupt JPEG: "},
        {"a JPEG of 190 scans", manyScansJpeg(), "corrupt JPEG: more than 100 scans"},
        {"a JPEG whose last scan repeats", repeatedScanJpeg(), "corrupt JPEG data: "},
    };
    for (const Case &c : cases) {
        Picture picture;
        const std::string path = writeTempFile("fault", c.file);
        const std::string message = qktool::readPicture(path, defaultLimit, picture);
        // Compares as many characters as the case gives, counting 2 for the colon and space after
        // the path. A case with a full message would still pass if more text followed.
        EXPECT_EQ(message.substr(0, path.size() + 2 + c.message.size()), path + ": " + c.message) << c.label;
        // A message has to stay on one line, whatever text the libraries supplied.
        EXPECT_EQ(message.find('\n'), std::string::npos) << c.label;
    }
    // A PNG that lacks only its end chunk reads whole.
    Picture picture;
    // The end chunk is 4 + 4 + 0 + 4 = 12 bytes, and all the pixels come before it.
    EXPECT_EQ(readBytes(cut(png.file, png.file.size() - 12), picture), "");
    EXPECT_EQ(picture.rgba, png.rgba);

    const std::string dir = tempPath("folder").string();
    std::filesystem::create_directories(dir);
    // These two texts are the system's own for the error, so the reader has to pass on the cause
    // and not call a folder empty or corrupt.
    EXPECT_EQ(qktool::readPicture(dir, defaultLimit, picture), dir + ": Is a directory");
    EXPECT_EQ(qktool::readPicture(dir + "/none.png", defaultLimit, picture),
              dir + "/none.png: No such file or directory");
}

TEST(ToolPictures, DeclaredSizesOverTheLimitAreRefusedBeforeAllocating)
{
    struct Case {
        const char *label;
        Bytes file;
        uint64_t limit;
        std::string message; // empty: read
    };
    // The two checks are separate: 70000x1 is far below the pixel limit but too wide, while
    // 40000x40000 has sides that fit but too many pixels. The pair at 62 and 63 shows that a
    // picture of exactly the limit is read.
    const Case cases[] = {
        {"a 69-byte PNG declaring 40000x40000", declaredPng(40000, 40000), defaultLimit,
         "40000x40000 (1600000000 pixels) is over the limit of 67108864 pixels (see --max-pixels)"},
        {"a valid 1-bit PNG of 16384x16384", blackPng(16384), defaultLimit,
         "16384x16384 (268435456 pixels) is over the limit of 67108864 pixels (see --max-pixels)"},
        {"a JPEG declaring 65000x65000", declaredJpeg(65000, 65000), defaultLimit,
         "65000x65000 (4225000000 pixels) is over the limit of 67108864 pixels (see --max-pixels)"},
        {"a PNG declaring 70000x1", declaredPng(70000, 1), defaultLimit,
         "70000x1 is larger than the 65535 by 65535 pixels a GIF can hold"},
        {"a PNG of 63 pixels, limit 62", makePng(PNG_COLOR_TYPE_RGB, 8, false, false).file, 62,
         "9x7 (63 pixels) is over the limit of 62 pixels (see --max-pixels)"},
        {"a PNG of 63 pixels, limit 63", makePng(PNG_COLOR_TYPE_RGB, 8, false, false).file, 63, ""},
        {"a JPEG of 1024 pixels, limit 1023", colourJpeg(), 1023,
         "32x32 (1024 pixels) is over the limit of 1023 pixels (see --max-pixels)"},
    };
    // Keeps the size claimed in the first case's label true.
    EXPECT_EQ(cases[0].file.size(), 69u);
    for (const Case &c : cases) {
        Picture picture;
        const std::string path = writeTempFile("bomb", c.file);
        const std::string message = qktool::readPicture(path, c.limit, picture);
        EXPECT_EQ(message, c.message.empty() ? "" : path + ": " + c.message) << c.label;
        if (!c.message.empty()) {
            // Capacity rather than size, because a buffer that was allocated and then cleared
            // would have size 0 but keep its capacity.
            EXPECT_EQ(picture.rgba.capacity(), 0u) << c.label << ": rows were allocated";
        }
    }
}

TEST(ToolPictures, DeclaredSizeIsReadFromTheHeaderAlone)
{
    const Bytes png = makePng(PNG_COLOR_TYPE_RGB, 8, false, false).file;
    Bytes notHeader = png;
    // Offset 15 is the last letter of the type IHDR, after 8 bytes of signature and 4 of length.
    notHeader[15] = 'X'; // the first chunk is not IHDR
    const Bytes jpeg = colourJpeg();
    struct Case {
        const char *label;
        Bytes file;
        bool sized;
        uint32_t width = 0, height = 0;
    };
    // No limit applies to this function, so the huge declared sizes come back as they are. Cutting
    // at 33 leaves the signature and the whole header chunk, which is enough; a JPEG needs
    // everything up to its frame header.
    const Case cases[] = {
        {"a PNG", png, true, 9, 7},
        {"a PNG declaring 40000x40000, not limited here", declaredPng(40000, 40000), true, 40000, 40000},
        {"a PNG cut after its header chunk", cut(png, 33), true, 9, 7},
        {"a JPEG", jpeg, true, 32, 32},
        {"a progressive JPEG", colourJpeg(true), true, 32, 32},
        {"a JPEG declaring 65000x65000", declaredJpeg(65000, 65000), true, 65000, 65000},
        {"a JPEG cut before its frame header", cut(jpeg, findMarker(jpeg, 0xC0)), false},
        {"a PNG cut in its header chunk", cut(png, 20), false},
        {"a PNG cut in its signature", cut(png, 5), false},
        {"a PNG whose first chunk is not its header", notHeader, false},
        {"a GIF", text("GIF89a\x01\x00\x01\x00\x00\x00\x00;"), false},
        {"an empty file", {}, false},
    };
    for (const Case &c : cases) {
        // Set afresh for each case and looked at just when a size was expected, so the test says
        // nothing about their values after a failure.
        uint32_t width = 0, height = 0;
        EXPECT_EQ(qktool::readPictureSize(writeTempFile("sized", c.file), width, height), c.sized) << c.label;
        if (c.sized) {
            EXPECT_EQ(width, c.width) << c.label;
            EXPECT_EQ(height, c.height) << c.label;
        }
    }
    const std::string dir = tempPath("sized-folder").string();
    std::filesystem::create_directories(dir);
    uint32_t width = 0, height = 0;
    EXPECT_FALSE(qktool::readPictureSize(dir, width, height));
    EXPECT_FALSE(qktool::readPictureSize(dir + "/none.png", width, height));
}

// A pipe can't be rewound, so bytes the caller read to recognise the format are gone from it. They
// are handed to readPicture as head, and the result has to equal that of an unsniffed read.
TEST(ToolPictures, PicturesReadFromAPipeWithTheBytesTakenToSniffThem)
{
    const PngFixture png = makePng(PNG_COLOR_TYPE_PALETTE, 4, true, true);
    const Bytes jpeg = colourJpeg();
    // JPEG is lossy, so the expected pixels are those of the same bytes read from a file. The PNG
    // can use the fixture's exact ones.
    Picture fromFile;
    ASSERT_EQ(readBytes(jpeg, fromFile), "");
    struct Case {
        const char *label;
        const Bytes *file;
        const Bytes *rgba;
        size_t sniffed; // bytes the caller reads first
    };
    const Case cases[] = {
        {"PNG", &png.file, &png.rgba, 0},
        {"PNG, 8 bytes sniffed", &png.file, &png.rgba, 8},
        {"PNG, 64 bytes sniffed", &png.file, &png.rgba, 64},
        {"JPEG", &jpeg, &fromFile.rgba, 0},
        {"JPEG, 8 bytes sniffed", &jpeg, &fromFile.rgba, 8},
    };
    for (const Case &c : cases) {
        const std::string path = writeTempFile("piped", *c.file);
        // The path stands in single quotes for the shell, so it must not contain one itself.
        std::FILE *pipe = ::popen(("cat '" + path + "'").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        Bytes head(c.sniffed);
        // With nothing to sniff this asks for 0 bytes and gets 0, so the same line serves those
        // cases.
        ASSERT_EQ(std::fread(head.data(), 1, head.size(), pipe), head.size());
        if (c.sniffed > 0) {
            // Compares addresses, not contents: each case points at one of the two fixtures above.
            EXPECT_EQ(qktool::pictureFormat(head), c.file == &jpeg ? qktool::PictureFormat::jpeg
                                                                   : qktool::PictureFormat::png);
        }
        Picture picture;
        // The 64-byte head reaches past the signature and header chunk (33 bytes) into the
        // palette, so the reader must take up mid-chunk without losing or repeating a byte.
        EXPECT_EQ(qktool::readPicture(pipe, "-", defaultLimit, picture, PictureRead::rgba, head), "") << c.label;
        EXPECT_EQ(picture.rgba, *c.rgba) << c.label;
        ::pclose(pipe);
    }
    EXPECT_EQ(qktool::pictureFormat(text("GIF87a")), qktool::PictureFormat::gif);
    EXPECT_EQ(qktool::pictureFormat(text("YUV4MPEG2 W")), qktool::PictureFormat::y4m);
    // Two bytes of a JPEG's signature are not enough to name the format.
    EXPECT_EQ(qktool::pictureFormat(text("\xFF\xD8")), qktool::PictureFormat::unknown);
}

// --- orientation -----------------------------------------------------------------

// A TIFF-structured EXIF block: the byte-order mark, 42, the first
// directory at `directory` and its entries (tag, type, count, value),
// each value in the first bytes of its field.
struct ExifEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    // Two bytes, which is all a SHORT needs. exifBlock fills the rest of the four-byte field with
    // zeros.
    uint16_t value;
};

// Writes whatever it is told, including wrong types and counts, so the tests can build faulty
// blocks. With one entry and the default directory the block is 8 + 2 + 12 + 4 = 26 bytes.
Bytes exifBlock(bool little, const std::vector<ExifEntry> &entries, uint32_t directory = 8)
{
    Bytes out;
    auto put = [&](uint32_t v, int bytes) {
        // Writes the lowest byte first when little, else the highest: 42 in two bytes is 2A 00 or
        // 00 2A.
        for (int i = 0; i < bytes; ++i)
            out.push_back(uint8_t(v >> (little ? 8 * i : 8 * (bytes - 1 - i))));
    };
    out.insert(out.end(), {uint8_t(little ? 'I' : 'M'), uint8_t(little ? 'I' : 'M')});
    put(42, 2);
    put(directory, 4);
    // Pads with zeros up to the directory. The max keeps the eight header bytes when directory is
    // smaller than 8.
    out.resize(std::max<size_t>(out.size(), directory), 0);
    put(uint32_t(entries.size()), 2);
    for (const ExifEntry &e : entries) {
        put(e.tag, 2);
        put(e.type, 2);
        put(e.count, 4);
        // The value goes first and the padding after it in both byte orders. Writing it as one
        // four-byte number would put a big-endian value in the wrong half.
        put(e.value, 2);
        put(0, 2);
    }
    put(0, 4); // no next directory
    return out;
}

// Tag 0x0112 is the orientation, type 3 is SHORT, with a count of 1: the form the reader accepts.
Bytes orientationBlock(bool little, uint16_t value) { return exifBlock(little, {{0x0112, 3, 1, value}}); }

TEST(ToolPictures, ExifBlocksGiveTheOrientationOfTheirFirstDirectory)
{
    const Bytes named = [] {
        // Joined as std::string pieces so that the two zero bytes are kept.
        Bytes b = text("Exif"s + '\0' + '\0');
        const Bytes block = exifBlock(false, {{0x010F, 2, 4, 0}, {0x0112, 3, 1, 3}});
        b.insert(b.end(), block.begin(), block.end());
        return b;
    }();
    Bytes wrongMagic = orientationBlock(true, 6);
    // In little-endian order byte 2 is the low byte of the 42 that marks a TIFF structure.
    wrongMagic[2] = 43;
    Bytes mixedOrder = orientationBlock(true, 6);
    mixedOrder[1] = 'M';
    const Bytes whole = orientationBlock(false, 6);
    Bytes pastTheEnd = orientationBlock(true, 6);
    // The offset becomes 0xFFFFFFFF. Adding even a few bytes to it wraps in 32 bits, so a careless
    // bounds check would let it through.
    pastTheEnd[4] = pastTheEnd[5] = pastTheEnd[6] = pastTheEnd[7] = 0xFF; // at 4 GiB - 1
    struct Case {
        const char *label;
        Bytes block;
        Orientation expected;
    };
    // The faulty blocks hold a plausible 6 where they can, so taking them as stored shows the
    // check worked. "The entry cut" leaves 20 of 26 bytes: the value at 18 and 19 is there, but
    // the entry's last two bytes are not.
    const Case cases[] = {
        {"little-endian, 6", orientationBlock(true, 6), Orientation::turnedRight},
        {"big-endian, 8 after another tag", exifBlock(false, {{0x010F, 2, 4, 0}, {0x0112, 3, 1, 8}}),
         Orientation::turnedLeft},
        {"after Exif\\0\\0, as in a JPEG", named, Orientation::turned180},
        {"its directory further on", exifBlock(true, {{0x0112, 3, 1, 5}}, 40), Orientation::transposed},
        {"1", orientationBlock(true, 1), Orientation::stored},
        {"0", orientationBlock(true, 0), Orientation::stored},
        {"9", orientationBlock(true, 9), Orientation::stored},
        {"a LONG", exifBlock(true, {{0x0112, 4, 1, 6}}), Orientation::stored},
        {"a count of 2", exifBlock(true, {{0x0112, 3, 2, 6}}), Orientation::stored},
        {"no orientation tag", exifBlock(true, {{0x010F, 2, 4, 6}}), Orientation::stored},
        {"not 42", wrongMagic, Orientation::stored},
        {"IM", mixedOrder, Orientation::stored},
        {"the entry cut", cut(whole, whole.size() - 6), Orientation::stored},
        {"the entry count cut", cut(whole, 9), Orientation::stored},
        {"the directory past the end", pastTheEnd, Orientation::stored},
        {"seven bytes", cut(whole, 7), Orientation::stored},
        {"nothing", {}, Orientation::stored},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qktool::exifOrientation(c.block), c.expected) << c.label;
    // 65535 entries that the block does not hold end the search at its end.
    Bytes many = exifBlock(true, {{0x010F, 2, 4, 0}});
    // Bytes 8 and 9 are the entry count. The one real entry is not the orientation, so the search
    // goes on past it and has to stop where the block does.
    many[8] = many[9] = 0xFF;
    EXPECT_EQ(qktool::exifOrientation(many), Orientation::stored);
}

// The PNG with a chunk inserted at offset at (33: after the header chunk).
Bytes withChunk(const Bytes &png, size_t at, const char *type, const Bytes &data)
{
    // at must lie on a chunk boundary. appendChunk gives the new chunk a valid CRC, so the PNG
    // stays well formed.
    Bytes chunk;
    appendChunk(chunk, type, data);
    Bytes out(png.begin(), png.begin() + long(at));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + long(at), png.end());
    return out;
}

// The JPEG with an APP1 marker of the payload given after its signature.
Bytes withApp1(const Bytes &jpeg, const Bytes &payload)
{
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    // A JPEG marker's length counts its own two bytes, so the payload can be at most 65533 bytes.
    const size_t length = payload.size() + 2;
    // Goes straight after the signature, so of several calls the last one's marker comes first in
    // the file.
    out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// Checks all eight orientations with a PNG small enough to write out by hand, then where the EXIF
// chunk may stand and how large it may be, then the same for a JPEG, from a file and from a pipe.
TEST(ToolPictures, PicturesComeUprightAsTheirExifOrientationSays)
{
    // A 3x2 palette PNG of the pixels a b c / d e f, read as RGBA and as
    // indices, turned by each orientation into the rows given.
    std::vector<png_color> palette;
    for (uint8_t i = 0; i < 6; ++i)
        palette.push_back({uint8_t(40 * i), uint8_t(255 - 40 * i), uint8_t(i * 7)});
    const PngLayout layout{3, 2, PNG_COLOR_TYPE_PALETTE, 8, false, palette, {}, {}};
    // Two rows of three one-byte indices.
    const Bytes png = encodePng(layout, {0, 1, 2, 3, 4, 5});
    ASSERT_FALSE(png.empty());
    struct Case {
        uint16_t orientation;
        uint32_t width;
        const char *rows;
    };
    // Orientations 5 to 8 swap the sides, so the picture becomes 2 wide and 3 high. For 6, a
    // quarter turn to the right, the stored left column read from the bottom, d then a, becomes
    // the top row: "da", "eb", "fc".
    const Case cases[] = {
        {1, 3, "abcdef"}, {2, 3, "cbafed"}, {3, 3, "fedcba"}, {4, 3, "defabc"},
        {5, 2, "adbecf"}, {6, 2, "daebfc"}, {7, 2, "fcebda"}, {8, 2, "cfbead"},
    };
    for (const Case &c : cases) {
        const std::string label = "orientation " + std::to_string(c.orientation);
        // Even orientations are written little-endian and odd ones big-endian, so both byte orders
        // take part.
        const Bytes file = withChunk(png, 33, "eXIf", orientationBlock(c.orientation % 2 == 0, c.orientation));
        Bytes indices, rgba;
        for (const char *p = c.rows; *p; ++p) {
            const png_color &colour = palette[size_t(*p - 'a')];
            indices.push_back(uint8_t(*p - 'a'));
            rgba.insert(rgba.end(), {colour.red, colour.green, colour.blue, 255});
        }
        Picture picture;
        ASSERT_EQ(readBytes(file, picture), "") << label;
        EXPECT_EQ(picture.width, c.width) << label;
        EXPECT_EQ(picture.height, 6 / c.width) << label;
        EXPECT_EQ(picture.rgba, rgba) << label;
        // Uses the same Picture again, so what the RGBA read left behind must not disturb the
        // second result.
        ASSERT_EQ(readBytes(file, picture, defaultLimit, PictureRead::paletteWhenIndexed), "") << label;
        EXPECT_EQ(picture.width, c.width) << label;
        EXPECT_EQ(picture.indices, indices) << label;
    }

    // Kept as stored when asked, and when the chunk follows the image data
    // (which is not read).
    Picture picture;
    const Bytes turned = withChunk(png, 33, "eXIf", orientationBlock(true, 6));
    ASSERT_EQ(qktool::readPicture(writeTempFile("stored.png", turned), defaultLimit, picture,
                                  PictureRead::paletteWhenIndexed, Orient::asStored),
              "");
    EXPECT_EQ(picture.width, 3u);
    EXPECT_EQ(picture.indices, Bytes({0, 1, 2, 3, 4, 5}));
    // 12 bytes before the end is just ahead of the end chunk and after the image data.
    const Bytes late = withChunk(png, png.size() - 12, "eXIf", orientationBlock(true, 6));
    ASSERT_EQ(readBytes(late, picture, defaultLimit, PictureRead::paletteWhenIndexed), "");
    EXPECT_EQ(picture.indices, Bytes({0, 1, 2, 3, 4, 5}));
    // Nor is a chunk of more than 8 MiB held to be read.
    Bytes large = orientationBlock(true, 6);
    // The orientation is still at the front, followed by zeros, so the chunk's size is the one
    // reason not to turn the picture.
    large.resize(size_t(9) << 20);
    ASSERT_EQ(readBytes(withChunk(png, 33, "eXIf", large), picture, defaultLimit, PictureRead::paletteWhenIndexed),
              "");
    EXPECT_EQ(picture.indices, Bytes({0, 1, 2, 3, 4, 5}));
    // The same block at 1 MiB is used, which shows the padding itself does no harm.
    large.resize(size_t(1) << 20);
    ASSERT_EQ(readBytes(withChunk(png, 33, "eXIf", large), picture, defaultLimit, PictureRead::paletteWhenIndexed),
              "");
    EXPECT_EQ(picture.width, 2u);
    // A critical chunk of a kind libpng does not know still fails the
    // picture while the EXIF chunk is looked for, as it does when it is not.
    const Bytes critical = withChunk(turned, 33, "ABCD", text("data"));
    const std::string criticalPath = writeTempFile("critical.png", critical);
    for (const Orient orient : {Orient::upright, Orient::asStored})
        EXPECT_EQ(qktool::readPicture(criticalPath, defaultLimit, picture, PictureRead::rgba, orient),
                  criticalPath + ": corrupt PNG: ABCD: unhandled critical chunk");

    // A JPEG's first EXIF marker counts, after an XMP one; a later one does
    // not.  Turned right, the upright (x, y) is the stored (y, 31 - x).
    const Bytes jpeg = colourJpeg();
    // later copies the six-byte prefix before either block is added, so both markers start with
    // it.
    Bytes exif = text("Exif"s + '\0' + '\0'), later = exif;
    const Bytes right = orientationBlock(false, 6), half = orientationBlock(true, 3);
    exif.insert(exif.end(), right.begin(), right.end());
    later.insert(later.end(), half.begin(), half.end());
    const Bytes xmp = text("http://ns.adobe.com/xap/1.0/"s + '\0' + "<x:xmpmeta/>");
    // Built from the inside out: later goes in first and ends up last, so the file's order is XMP,
    // the turned one, then the half turn.
    const Bytes photo = withApp1(withApp1(withApp1(jpeg, later), exif), xmp);
    Picture stored, upright;
    ASSERT_EQ(readBytes(jpeg, stored), "");
    ASSERT_EQ(readBytes(photo, upright), "");
    ASSERT_EQ(upright.rgba.size(), stored.rgba.size());
    // One flag for the whole picture, so a wrong turn gives one failure instead of 1024. As an
    // example, the upright top left pixel is the stored (0, 31), the bottom left.
    bool same = true;
    for (size_t y = 0; y < 32; ++y)
        for (size_t x = 0; x < 32; ++x)
            same = same && std::memcmp(&upright.rgba[(y * 32 + x) * 4], &stored.rgba[((31 - x) * 32 + y) * 4], 4) == 0;
    EXPECT_TRUE(same);
    const std::string path = writeTempFile("photo.jpg", photo);
    ASSERT_EQ(qktool::readPicture(path, defaultLimit, upright, PictureRead::rgba, Orient::asStored), "");
    EXPECT_EQ(upright.rgba, stored.rgba);
    // From a pipe, its first bytes taken to sniff it.
    std::FILE *pipe = ::popen(("cat '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    Bytes head(8);
    ASSERT_EQ(std::fread(head.data(), 1, head.size(), pipe), head.size());
    Picture piped;
    EXPECT_EQ(qktool::readPicture(pipe, "-", defaultLimit, piped, PictureRead::rgba, head), "");
    ::pclose(pipe);
    // Read again because the asStored read above replaced its pixels with the unturned ones.
    ASSERT_EQ(readBytes(photo, upright), "");
    EXPECT_EQ(piped.rgba, upright.rgba);
}

// --- yuv4mpeg2 -------------------------------------------------------------------

struct Y4mRead {
    // Empty after a clean end of stream. This is what tells an end from a failure.
    std::string error;         // of open or of the frame that failed
    uint64_t frames = 0;       // read before the end or the failure
    std::vector<Bytes> rgba;   // of each frame
    uint32_t rateNumerator = 0;
    uint32_t rateDenominator = 0;
    bool sameBuffer = true;    // every frame came in the same buffer
};

// Opens the stream and runs it to its end or first fault, keeping a copy of every frame, so a test
// can check error, count, rate and pixels together.
Y4mRead readY4m(const std::string &path, uint64_t limit = defaultLimit)
{
    Y4mRead result;
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (!in) {
        result.error = "cannot open " + path;
        return result;
    }
    Y4mReader reader;
    result.error = reader.open(in, path, limit);
    const uint8_t *buffer = nullptr;
    // When open fails its message is already in error, so the loop is skipped and next is never
    // called.
    while (result.error.empty()) {
        const Y4mReader::Next next = reader.next(result.error);
        // Both the end and a failure stop the loop. On a failure next has put its message in
        // error.
        if (next != Y4mReader::Next::frame)
            break;
        // Compares with the previous frame's address; the first frame has nothing to compare with.
        if (buffer && reader.rgba().data() != buffer)
            result.sameBuffer = false;
        buffer = reader.rgba().data();
        // Copied, as the reader's buffer is expected to be used again for the next frame.
        result.rgba.emplace_back(reader.rgba().begin(), reader.rgba().end());
    }
    result.frames = reader.framesRead();
    result.rateNumerator = reader.rateNumerator();
    result.rateDenominator = reader.rateDenominator();
    // Closed here, after the last use of reader, which reads from it.
    std::fclose(in);
    return result;
}

Y4mRead readY4mBytes(const std::string &bytes, uint64_t limit = defaultLimit)
{
    return readY4m(writeTempFile("stream.y4m", text(bytes)), limit);
}

std::string frame(const std::string &planes, const std::string &tags = "") { return "FRAME" + tags + "\n" + planes; }

TEST(ToolPictures, Y4mHeadersFramesAndFaults)
{
    // Carries interlacing, aspect and extension tags as well, so the clean cases also show that
    // these do not stop a stream from being read.
    const std::string header = "YUV4MPEG2 W2 H2 F30000:1001 Ip A1:1 C420jpeg XYSCSS=420JPEG\n";
    // Six bytes make a whole 2x2 frame in 4:2:0: four of luma and one for each chroma plane.
    const std::string planes = "\x10\x80\xEB\x51" "\x5A" "\xF0"; // 2x2 luma, one Cb, one Cr
    struct Case {
        const char *label;
        std::string stream;
        uint64_t limit;
        uint64_t frames;
        std::string message; // after "PATH: "; empty at a clean end
    };
    // Messages number frames from 1, while frames counts the whole ones read: a fault in frame 2
    // leaves a count of 1. The limit of 1920 * 1080 - 1 is one pixel too small, and substr(0, 5)
    // leaves a frame one byte short.
    const Case cases[] = {
        {"two frames, with frame tags", header + frame(planes) + frame(planes, " Ib XFOO=1"), defaultLimit, 2, ""},
        {"no frames", header, defaultLimit, 0, ""},
        {"not a stream", "YUV4MPEG1 W2 H2\n", defaultLimit, 0, "not a yuv4mpeg2 stream"},
        {"a PNG", "\x89PNG\r\n\x1A\n", defaultLimit, 0, "not a yuv4mpeg2 stream"},
        {"a line of part of the magic", "YUV4\n", defaultLimit, 0, "not a yuv4mpeg2 stream"},
        {"cut in the stream header", "YUV4MPEG2 W2 H", defaultLimit, 0, "cut off in the stream header"},
        {"no width", "YUV4MPEG2 H2\n", defaultLimit, 0, "the stream header has no W tag"},
        {"no height", "YUV4MPEG2 W2\n", defaultLimit, 0, "the stream header has no H tag"},
        {"a bad width", "YUV4MPEG2 W2x H2\n", defaultLimit, 0, "bad tag 'W2x' in the stream header"},
        {"a bad frame rate", "YUV4MPEG2 W2 H2 F0:1\n", defaultLimit, 0, "bad tag 'F0:1' in the stream header"},
        {"mono16", "YUV4MPEG2 W2 H2 Cmono16\n", defaultLimit, 0, "unsupported colour space mono16"},
        {"420p10", "YUV4MPEG2 W2 H2 C420p10 XYSCSS=420P10\n", defaultLimit, 0, "unsupported colour space 420p10"},
        {"444alpha", "YUV4MPEG2 W2 H2 C444alpha\n", defaultLimit, 0, "unsupported colour space 444alpha"},
        {"a header line of 5000 bytes", "YUV4MPEG2 W2 H2 X" + std::string(5000, 'a') + "\n", defaultLimit, 0,
         "a header line longer than 4096 bytes"},
        {"over the limit", "YUV4MPEG2 W1920 H1080\n", 1920 * 1080 - 1, 0,
         "1920x1080 (2073600 pixels) is over the limit of 2073599 pixels (see --max-pixels)"},
        {"wider than a GIF", "YUV4MPEG2 W65536 H1\n", defaultLimit, 0,
         "65536x1 is larger than the 65535 by 65535 pixels a GIF can hold"},
        {"a frame without FRAME", header + frame(planes) + "FRAMES\n" + planes, defaultLimit, 1,
         "frame 2 does not start with FRAME"},
        {"cut in a frame header", header + frame(planes) + "FRA", defaultLimit, 1, "cut off in frame 2"},
        {"cut in the planes", header + frame(planes) + frame(planes.substr(0, 5)), defaultLimit, 1,
         "cut off in frame 2"},
    };
    for (const Case &c : cases) {
        const std::string path = writeTempFile("stream.y4m", text(c.stream));
        const Y4mRead read = readY4m(path, c.limit);
        EXPECT_EQ(read.error, c.message.empty() ? "" : path + ": " + c.message) << c.label;
        EXPECT_EQ(read.frames, c.frames) << c.label;
    }
    const Y4mRead two = readY4mBytes(header + frame(planes) + frame(planes));
    EXPECT_EQ(two.rateNumerator, 30000u);
    EXPECT_EQ(two.rateDenominator, 1001u);
    EXPECT_TRUE(two.sameBuffer) << "a frame was given a buffer of its own";
    const Y4mRead plain = readY4mBytes("YUV4MPEG2 W1 H1 Cmono\n" + frame("\x10"));
    // The stream has no F tag, so the rate falls back to 25:1.
    EXPECT_EQ(plain.rateNumerator, 25u);
    EXPECT_EQ(plain.rateDenominator, 1u);
}

// The BT.601 results for samples chosen to land on exact values.
TEST(ToolPictures, Y4mRangesAndChromaPlacement)
{
    struct Case {
        const char *label;
        std::string stream;
        Bytes rgb; // of the pixels, row by row
    };
    // In limited range luma 16 to 235 is stretched over 0 to 255: 128 gives 112 * 255 / 219 = 130,
    // and values below 16 are held at 0. In full range luma passes through as grey. The s suffix
    // keeps the zero bytes in the literals.
    const Case cases[] = {
        {"mono, limited range", "YUV4MPEG2 W4 H1 Cmono\n" + frame("\x10\xEB\x80\x00"s),
         {0, 0, 0, 255, 255, 255, 130, 130, 130, 0, 0, 0}},
        {"mono, full range", "YUV4MPEG2 W3 H1 Cmono XCOLORRANGE=FULL\n" + frame("\x10\xEB\x80"),
         {16, 16, 16, 235, 235, 235, 128, 128, 128}},
        // Y 81, Cb 90, Cr 240 is BT.601's red; Cb 240 with Y 41, Cr 110 its blue.
        {"4:4:4, limited range", "YUV4MPEG2 W3 H1 C444\n" + frame(std::string("\xEB\x51\x29") + "\x80\x5A\xF0" +
                                                                   "\x80\xF0\x6E"),
         {255, 255, 255, 255, 0, 0, 0, 0, 255}},
        {"4:4:4, full range", "YUV4MPEG2 W2 H1 C444 XCOLORRANGE=FULL\n" + frame("\x00\xFF\x80\x80\x80\x80"s),
         {0, 0, 0, 255, 255, 255}},
        // Luma 81 is grey 76.  3x3 luma, 2x2 chroma: the last column takes the
        // second chroma sample of its row, the last row the second chroma row.
        {"4:2:0 of an odd size", "YUV4MPEG2 W3 H3 C420mpeg2\n" +
                                     frame(std::string(9, '\x51') + "\x80\x5A\x80\x80" + "\x80\xF0\x80\x80"),
         {76, 76, 76, 76, 76, 76, 255, 0, 0, 76, 76, 76, 76, 76, 76, 255, 0, 0, 76, 76, 76, 76, 76, 76, 76, 76, 76}},
        {"4:2:2", "YUV4MPEG2 W3 H1 C422\n" + frame(std::string("\x51\x51\x51") + "\x80\x5A" + "\x80\xF0"),
         {76, 76, 76, 76, 76, 76, 255, 0, 0}},
    };
    for (const Case &c : cases) {
        const Y4mRead read = readY4mBytes(c.stream);
        ASSERT_EQ(read.error, "") << c.label;
        ASSERT_EQ(read.rgba.size(), 1u) << c.label;
        Bytes rgb;
        // Drops the alpha of each pixel after checking that it is opaque, to line up with the
        // three bytes a pixel in rgb.
        for (size_t i = 0; i < read.rgba[0].size(); i += 4) {
            rgb.insert(rgb.end(), read.rgba[0].begin() + long(i), read.rgba[0].begin() + long(i) + 3);
            EXPECT_EQ(read.rgba[0][i + 3], 255) << c.label;
        }
        int worst = 0;
        // Bounded by both sizes, so a result of the wrong length is reported by the size check
        // below and not read past its end.
        for (size_t i = 0; i < rgb.size() && i < c.rgb.size(); ++i)
            worst = std::max(worst, std::abs(int(rgb[i]) - int(c.rgb[i])));
        EXPECT_EQ(rgb.size(), c.rgb.size()) << c.label;
        // One level of room for rounding: the red case works out at 1.164 * 65 + 1.596 * 112 =
        // 254.4, not quite 255.
        EXPECT_LE(worst, 1) << c.label;
    }
}

// The shell gives 0 when the program was found and ran. Its output is thrown away to keep the test
// log short.
bool haveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// Our RGBA of a clip against ffmpeg's own rgb24 of it, for each pixel
// format ffmpeg writes to a yuv4mpeg2 stream; the bounds are what was
// measured, with a margin on the mean.  ffmpeg's default conversion of 4:2:0 and 4:2:2 repeats each chroma
// sample over the pixels it covers, as ours does, but rounds down, where its
// conversion of 4:4:4 agrees with ours: ours is 0 to 3 above it, 0.7 to 1.2
// on average (0.4 to 0.7 in full range).
TEST(ToolPictures, Y4mFramesMatchFfmpegsOwnConversion)
{
    if (!haveFfmpeg())
        GTEST_SKIP() << "ffmpeg is not installed (scripts/setup installs it)";
    // A smooth picture that moves; ffmpeg's own gradients source is random.
    const char *gradient = "nullsrc=size=64x48:rate=10,format=gbrp,"
                           "geq=r=4*X:g=5*Y:b=128+100*sin((X+Y+5*N)/9)";
    struct Case {
        const char *source; // a lavfi graph
        const char *format; // ffmpeg's pixel format
        // Bound on the average difference over all colour samples of the three frames.
        double mean;
        // Bound on the difference of any single sample.
        int max;
    };
    // Grey has to match exactly, as no chroma is involved. The crops to 65x49 bring in odd sizes.
    const Case cases[] = {
        {"testsrc2=size=64x48", "yuv420p", 1.5, 3},
        {"mandelbrot=size=64x48", "yuv420p", 1.5, 3},
        {gradient, "yuv420p", 1.5, 3},
        {gradient, "yuvj420p", 1.5, 3},
        {"testsrc2=size=64x48", "yuvj420p", 1.5, 3},
        {"mandelbrot=size=64x48", "yuv422p", 1.5, 3},
        {"testsrc2=size=64x48", "yuv444p", 0.05, 1},
        {"mandelbrot=size=66x50,crop=65:49:0:0", "yuv444p", 0.05, 1},
        {"mandelbrot=size=64x48", "yuvj444p", 0.05, 1},
        {"testsrc2=size=64x48", "gray", 0.0, 0},
        {"mandelbrot=size=66x50,crop=65:49:0:0", "gray", 0.0, 0},
    };
    for (const Case &c : cases) {
        const std::string label = std::string(c.source) + " as " + c.format;
        const std::string y4m = tempPath("clip.y4m").string(), rgb = tempPath("clip.rgb").string();
        // The graph stands in single quotes because its brackets and asterisks mean something to
        // the shell. -y overwrites an existing file instead of asking, which would hang the test.
        const std::string make = std::string("ffmpeg -v error -y -f lavfi -i '") + c.source +
                                 "' -frames:v 3 -pix_fmt " + c.format + " -f yuv4mpegpipe '" + y4m + "'";
        // Decodes the very file that readY4m reads, so both conversions start from the same
        // samples and whatever was lost in making the clip does not count.
        const std::string decode = "ffmpeg -v error -y -i '" + y4m + "' -pix_fmt rgb24 -f rawvideo '" + rgb + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
        const Y4mRead ours = readY4m(y4m);
        ASSERT_EQ(ours.error, "") << label;
        ASSERT_EQ(ours.frames, 3u) << label;
        const Bytes theirs = readFileBytes(rgb);
        // Three frames of three bytes a pixel: 64x48 gives 3072 * 3 * 3 = 27648 bytes. The
        // indexing below relies on this size.
        ASSERT_EQ(theirs.size(), ours.rgba[0].size() / 4 * 3 * 3) << label;
        uint64_t sum = 0;
        int max = 0;
        for (size_t f = 0; f < 3; ++f)
            for (size_t p = 0; p < ours.rgba[f].size() / 4; ++p)
                for (size_t i = 0; i < 3; ++i) {
                    // Ours has a vector for each frame and four bytes a pixel, theirs is one run
                    // of frames with three. At 64x48, pixel 0 of frame 1 is at 0 in ours and at
                    // 3072 * 3 = 9216 in theirs.
                    const int d = std::abs(int(ours.rgba[f][p * 4 + i]) - int(theirs[(f * ours.rgba[f].size() / 4 + p) * 3 + i]));
                    sum += uint64_t(d);
                    max = std::max(max, d);
                }
        const double mean = double(sum) / double(theirs.size());
        // Printed on success too, so a drift towards the bounds can be seen before a case fails.
        std::printf("y4m against ffmpeg: %s: mean %.3f, max %d\n", label.c_str(), mean, max);
        EXPECT_LE(mean, c.mean) << label;
        EXPECT_LE(max, c.max) << label;
    }
}

} // namespace
} // namespace qk::test
