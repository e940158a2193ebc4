#include "pictures.h"

#include "exif.h"

#include <png.h>
// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

namespace qktool {
namespace {

// GIF stores sizes in 16 bits.
constexpr uint32_t maxSide = 65535;
// The most bytes libpng may hold for one chunk (a palette, a transparency
// chunk; the rest are skipped).
constexpr png_alloc_size_t maxPngChunk = png_alloc_size_t(8) << 20;
// A progressive JPEG costs a pass over the image for each scan, however few
// bytes the scan holds; encoders write about ten.  At 100, a 4096x4096 file
// of repeated scans is refused after 1.5 seconds, where 1000 took 15.
constexpr int maxJpegScans = 100;

constexpr std::array<uint8_t, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The stream a picture comes from: bytes the caller has already taken from
// it first, then the stream itself.  Counts what it hands out, and tells a
// stream that ended from one that failed.
struct Source {
    std::FILE *file = nullptr;
    std::array<uint8_t, 128> head{}; // the caller's bytes (at most 64), or bytes given back
    size_t headSize = 0;
    size_t headUsed = 0;
    uint64_t consumed = 0;
    bool ended = false;
    int readErrno = 0; // set when a read failed

    // Reads up to size bytes; fewer only at the end of the stream or on a
    // failure (ended, readErrno).
    size_t read(uint8_t *to, size_t size)
    {
        size_t done = std::min(size, headSize - headUsed);
        std::memcpy(to, head.data() + headUsed, done);
        headUsed += done;
        while (done < size && !ended && readErrno == 0) {
            errno = 0;
            const size_t got = std::fread(to + done, 1, size - done, file);
            done += got;
            if (got == 0 || done < size) {
                if (std::ferror(file))
                    readErrno = errno ? errno : EIO;
                else if (std::feof(file))
                    ended = true;
            }
        }
        consumed += done;
        return done;
    }

    // Gives back the last n bytes read (from) for the next read; n is at most 64.
    void unread(const uint8_t *from, size_t n)
    {
        const size_t rest = headSize - headUsed;
        std::memmove(head.data() + n, head.data() + headUsed, rest);
        std::memcpy(head.data(), from, n);
        headSize = n + rest;
        headUsed = 0;
        consumed -= n;
    }
};

std::string sizeText(uint64_t width, uint64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

// Why a picture of the declared size is refused, or an empty string.
std::string sizeProblem(uint64_t width, uint64_t height, uint64_t maxPixels)
{
    if (width > maxSide || height > maxSide)
        return sizeText(width, height) + " is larger than the 65535 by 65535 pixels a GIF can hold";
    if (width * height > maxPixels)
        return sizeText(width, height) + " (" + std::to_string(width * height) + " pixels) is over the limit of " +
               std::to_string(maxPixels) + " pixels (see --max-pixels)";
    return {};
}

// Gives the buffer n bytes, reporting bad_alloc as false: no exception may
// leave these functions.  n counts in 64 bits, as on a 32-bit system a
// picture's bytes may not fit in size_t.
bool allocate(std::vector<uint8_t> &buffer, uint64_t n)
{
    if (n > uint64_t(PTRDIFF_MAX))
        return false;
    try {
        buffer.resize(size_t(n));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// --- orientation -----------------------------------------------------------------

// Where the stored rows of a width x height picture go, upright: the stored
// pixel (x, y) is pixel origin + x * alongRow + y * downColumn of the
// upright picture, whose rows are height pixels wide where the orientation
// swaps the sides.
struct Placement {
    int64_t origin = 0;
    int64_t alongRow = 1;
    int64_t downColumn = 0;
};

Placement placement(Orientation orientation, int64_t w, int64_t h)
{
    switch (orientation) {
    case Orientation::stored: return {0, 1, w};
    case Orientation::mirrored: return {w - 1, -1, w};
    case Orientation::turned180: return {(h - 1) * w + w - 1, -1, -w};
    case Orientation::flipped: return {(h - 1) * w, 1, -w};
    case Orientation::transposed: return {0, h, 1};
    case Orientation::turnedRight: return {h - 1, h, -1};
    case Orientation::transversed: return {(w - 1) * h + h - 1, -h, -1};
    case Orientation::turnedLeft: return {(w - 1) * h, -h, 1};
    }
    return {0, 1, w};
}

// Puts stored row y, of width pixels of `bytes` bytes each, where it goes
// in the upright picture `to`.
void placeRow(const uint8_t *row, uint8_t *to, uint32_t width, size_t bytes, const Placement &place, uint32_t y)
{
    int64_t at = place.origin + int64_t(y) * place.downColumn;
    for (uint32_t x = 0; x < width; ++x, at += place.alongRow, row += bytes)
        std::memcpy(to + size_t(at) * bytes, row, bytes);
}

// Turns the width x height pixels of `bytes` bytes each upright through
// spare, which then holds the stored pixels, and swaps width and height
// where the orientation does.
bool turn(std::vector<uint8_t> &pixels, std::vector<uint8_t> &spare, uint32_t &width, uint32_t &height,
          size_t bytes, Orientation orientation)
{
    if (orientation == Orientation::stored)
        return true;
    if (!allocate(spare, uint64_t(pixels.size())))
        return false;
    const Placement place = placement(orientation, width, height);
    for (uint32_t y = 0; y < height; ++y)
        placeRow(pixels.data() + size_t(y) * width * bytes, spare.data(), width, bytes, place, y);
    pixels.swap(spare);
    if (swapsSides(orientation))
        std::swap(width, height);
    return true;
}

// --- PNG -------------------------------------------------------------------------
//
// libpng reports errors by a long jump to the setjmp of the step that is
// running.  Its structures live in a PngReading that the caller owns, so
// each step holds no object that needs destroying, and the caller releases
// the structures on every path.

struct PngReading {
    Source *source = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::jmp_buf jump;
    char message[200] = "";
    bool sourceFailed = false; // the error came from Source: it ended, or a read failed
    bool sawExif = false;      // the first EXIF chunk was read, its orientation:
    Orientation orientation = Orientation::stored;

    ~PngReading() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

[[noreturn]] void onPngError(png_structp png, png_const_charp message)
{
    auto *reading = static_cast<PngReading *>(png_get_error_ptr(png));
    std::snprintf(reading->message, sizeof reading->message, "%s", message);
    std::longjmp(reading->jump, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Each chunk libpng hands over as unknown: the first EXIF chunk gives its
// orientation.  Every ancillary chunk is handled, so that none is kept; a
// critical one is not (0), which fails the picture as "unhandled critical
// chunk", as it does without this callback.
int onPngChunk(png_structp png, png_unknown_chunkp chunk)
{
    const bool critical = (chunk->name[0] & 0x20) == 0;
    if (critical)
        return 0;
    auto *reading = static_cast<PngReading *>(png_get_user_chunk_ptr(png));
    if (!reading->sawExif && std::memcmp(chunk->name, "eXIf", 4) == 0) {
        reading->sawExif = true;
        reading->orientation = exifOrientation(std::span<const uint8_t>(chunk->data, chunk->size));
    }
    return 1;
}

void readPngBytes(png_structp png, png_bytep to, png_size_t size)
{
    auto *reading = static_cast<PngReading *>(png_get_error_ptr(png));
    if (reading->source->read(to, size) < size) {
        reading->sourceFailed = true;
        png_error(png, "the stream ended");
    }
}

// Reads the chunks up to the image data and sets the transforms; returns
// false with reading.message set.  keepIndices is set when the rows will be
// palette indices; reading.orientation to what an eXIf chunk says, when
// orient asks.
bool startPng(PngReading &reading, PictureRead read, Orient orient, bool &keepIndices)
{
    if (setjmp(reading.jump))
        return false;
    png_structp png = reading.png;
    png_infop info = reading.info;
    png_set_read_fn(png, nullptr, readPngBytes);
    png_set_user_limits(png, maxSide, maxSide);
    png_set_chunk_malloc_max(png, maxPngChunk);
    // Every ancillary chunk but the transparency chunk is skipped unread:
    // none of them changes the pixels as this reader gives them.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // But the EXIF chunk, for its orientation, which comes to onPngChunk
    // as a chunk of unknown content: libpng's own reading of it holds a
    // chunk of any size, where an unknown one is held only up to
    // maxPngChunk bytes (and skipped when larger).
    static constexpr png_byte exifChunk[] = {'e', 'X', 'I', 'f', 0};
    if (orient == Orient::upright) {
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, exifChunk, 1);
        png_set_read_user_chunk_fn(png, &reading, onPngChunk);
    }
    png_read_info(png, info);
    keepIndices = read == PictureRead::paletteWhenIndexed && png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE;
    if (keepIndices) {
        png_set_packing(png); // one byte an index, whatever the bit depth
    } else {
        png_set_expand(png); // palette to RGB, grey below 8 bits to 8, transparency chunk to alpha
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    }
    (void)png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

// Reads the rows into pixels, rowBytes a row; an interlaced image takes a
// pass over them for each of its seven passes, each adding its pixels.
bool readPngRows(PngReading &reading, uint8_t *pixels, size_t rowBytes, uint32_t height)
{
    if (setjmp(reading.jump))
        return false;
    const int passes = png_set_interlace_handling(reading.png);
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y)
            png_read_row(reading.png, pixels + size_t(y) * rowBytes, nullptr);
    return true;
}

void copyPalette(const PngReading &reading, std::vector<uint8_t> &palette)
{
    png_colorp colours = nullptr;
    int colourCount = 0;
    palette.clear();
    if (!png_get_PLTE(reading.png, reading.info, &colours, &colourCount))
        return;
    png_bytep alpha = nullptr;
    int alphaCount = 0;
    if (!png_get_valid(reading.png, reading.info, PNG_INFO_tRNS) ||
        !png_get_tRNS(reading.png, reading.info, &alpha, &alphaCount, nullptr))
        alphaCount = 0;
    palette.resize(size_t(colourCount) * 4);
    for (int i = 0; i < colourCount; ++i) {
        uint8_t *entry = palette.data() + size_t(i) * 4;
        entry[0] = colours[i].red;
        entry[1] = colours[i].green;
        entry[2] = colours[i].blue;
        entry[3] = i < alphaCount ? alpha[i] : 255;
    }
}

// The message for a failed PNG step.
std::string pngProblem(const PngReading &reading, const Source &source)
{
    if (reading.sourceFailed && source.readErrno)
        return std::strerror(source.readErrno);
    if (reading.sourceFailed)
        return "cut off after " + std::to_string(source.consumed) + " bytes";
    return std::string("corrupt PNG: ") + reading.message;
}

// The chunk after a PNG's signature, which should be its header.
struct PngHeader {
    std::array<uint8_t, 25> bytes{};
    bool complete = false; // all 25 bytes were read
    bool sized = false;    // and they are a header chunk, of this size:
    uint32_t width = 0;
    uint32_t height = 0;
};

PngHeader readPngHeader(Source &source)
{
    PngHeader header;
    header.complete = source.read(header.bytes.data(), header.bytes.size()) == header.bytes.size();
    auto big32 = [&](size_t at) {
        return uint32_t(header.bytes[at]) << 24 | uint32_t(header.bytes[at + 1]) << 16 |
               uint32_t(header.bytes[at + 2]) << 8 | header.bytes[at + 3];
    };
    header.sized = header.complete && big32(0) == 13 && std::memcmp(header.bytes.data() + 4, "IHDR", 4) == 0;
    if (header.sized) {
        header.width = big32(8);
        header.height = big32(12);
    }
    return header;
}

// Reads a PNG whose first 8 bytes (the signature) the source has read,
// upright when orient asks.
std::string readPng(Source &source, uint64_t maxPixels, Picture &picture, PictureRead read, Orient orient)
{
    // The header chunk, read here so that its size is checked before libpng
    // reads further; libpng then reads it again from the source's head.
    const PngHeader header = readPngHeader(source);
    if (!header.complete)
        return source.readErrno ? std::strerror(source.readErrno)
                                : "cut off after " + std::to_string(source.consumed) + " bytes";
    if (header.sized) {
        if (std::string problem = sizeProblem(header.width, header.height, maxPixels); !problem.empty())
            return problem;
    }
    source.unread(header.bytes.data(), header.bytes.size());

    PngReading reading;
    reading.source = &source;
    reading.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reading, onPngError, onPngWarning);
    reading.info = reading.png ? png_create_info_struct(reading.png) : nullptr;
    if (!reading.info)
        return "out of memory";
    png_set_sig_bytes(reading.png, 8);
    bool keepIndices = false;
    if (!startPng(reading, read, orient, keepIndices))
        return pngProblem(reading, source);
    const uint32_t width = png_get_image_width(reading.png, reading.info);
    const uint32_t height = png_get_image_height(reading.png, reading.info);
    if (std::string problem = sizeProblem(width, height, maxPixels); !problem.empty())
        return problem;
    picture.width = width;
    picture.height = height;
    const size_t rowBytes = keepIndices ? width : size_t(width) * 4;
    std::vector<uint8_t> &pixels = keepIndices ? picture.indices : picture.rgba;
    (keepIndices ? picture.rgba : picture.indices).clear();
    if (png_get_rowbytes(reading.png, reading.info) != rowBytes)
        return "corrupt PNG: an unexpected row size"; // the transforms above make no other
    if (!allocate(pixels, uint64_t(rowBytes) * height))
        return "out of memory";
    std::fill(pixels.begin(), pixels.end(), uint8_t(0));
    if (keepIndices) {
        try {
            copyPalette(reading, picture.palette);
        } catch (const std::bad_alloc &) {
            return "out of memory";
        }
    } else {
        picture.palette.clear();
    }
    if (!readPngRows(reading, pixels.data(), rowBytes, height))
        return pngProblem(reading, source);
    // The rows of an interlaced image come in seven passes, so the picture
    // is turned once it is whole.
    if (!turn(pixels, picture.spare, picture.width, picture.height, keepIndices ? 1 : 4, reading.orientation))
        return "out of memory";
    return {};
}

// --- JPEG ------------------------------------------------------------------------
//
// As with libpng, libjpeg's errors long-jump back to the step that is
// running, and everything lives in a JpegReading the caller owns.

struct JpegReading {
    jpeg_decompress_struct jpeg{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr sourceManager{};
    jpeg_progress_mgr progress{};
    Source *source = nullptr;
    bool created = false;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = "";
    bool sourceFailed = false;
    bool tooManyScans = false;
    bool damaged = false; // a warning of damage, in message
    std::array<uint8_t, 65536> buffer{};
    // The first APP1 marker that holds EXIF, after its "Exif\0\0"; other
    // APP1 markers (XMP) are passed over unread.
    std::array<uint8_t, 65535> exif{};
    size_t exifSize = 0;
    bool sawExif = false;

    ~JpegReading()
    {
        if (created)
            jpeg_destroy_decompress(&jpeg);
    }
};

static_assert(std::is_standard_layout_v<JpegReading>);

JpegReading &readingOf(j_common_ptr jpeg)
{
    // jpeg is the first member of JpegReading, a standard-layout struct.
    return *reinterpret_cast<JpegReading *>(jpeg);
}

[[noreturn]] void onJpegError(j_common_ptr jpeg)
{
    JpegReading &reading = readingOf(jpeg);
    (*jpeg->err->format_message)(jpeg, reading.message);
    std::longjmp(reading.jump, 1);
}

// Whether libjpeg's warning code says the image data is damaged: it would
// go on and show grey or garbage where the damage is.  Other warnings
// (extraneous bytes between markers, common in camera files; a JFIF
// revision, an Adobe transform code or an ICC marker it does not know)
// leave the pixels as the file holds them.
bool damages(int code)
{
    switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL: return true;
    default: return false;
    }
}

// A warning of damage stops the decoding at once, as an error does; other
// warnings and traces are not shown.
void onJpegMessage(j_common_ptr jpeg, int level)
{
    if (level >= 0 || !damages(jpeg->err->msg_code))
        return;
    JpegReading &reading = readingOf(jpeg);
    (*jpeg->err->format_message)(jpeg, reading.message);
    reading.damaged = true;
    std::longjmp(reading.jump, 1);
}

void startJpegSource(j_decompress_ptr) {}
void endJpegSource(j_decompress_ptr) {}

boolean fillJpegBuffer(j_decompress_ptr jpeg)
{
    JpegReading &reading = readingOf(reinterpret_cast<j_common_ptr>(jpeg));
    const size_t got = reading.source->read(reading.buffer.data(), reading.buffer.size());
    if (got == 0) {
        // libjpeg would make up an end marker and show a grey rest.
        reading.sourceFailed = true;
        std::longjmp(reading.jump, 1);
    }
    jpeg->src->next_input_byte = reading.buffer.data();
    jpeg->src->bytes_in_buffer = got;
    return TRUE;
}

void skipJpegBytes(j_decompress_ptr jpeg, long count)
{
    while (count > 0) {
        if (jpeg->src->bytes_in_buffer == 0)
            (void)fillJpegBuffer(jpeg);
        const size_t step = std::min(size_t(count), jpeg->src->bytes_in_buffer);
        jpeg->src->next_input_byte += step;
        jpeg->src->bytes_in_buffer -= step;
        count -= long(step);
    }
}

uint8_t nextJpegByte(j_decompress_ptr jpeg)
{
    if (jpeg->src->bytes_in_buffer == 0)
        (void)fillJpegBuffer(jpeg); // or a long jump, at the end of the stream
    --jpeg->src->bytes_in_buffer;
    return *jpeg->src->next_input_byte++;
}

// An APP1 marker: its length (which counts its own two bytes), then the
// payload, kept when it is the first to start "Exif\0\0".
boolean onJpegApp1(j_decompress_ptr jpeg)
{
    JpegReading &reading = readingOf(reinterpret_cast<j_common_ptr>(jpeg));
    const unsigned high = nextJpegByte(jpeg);
    const size_t length = size_t(high << 8 | nextJpegByte(jpeg));
    size_t left = length >= 2 ? length - 2 : 0;
    static constexpr uint8_t exifName[6] = {'E', 'x', 'i', 'f', 0, 0};
    uint8_t name[6] = {};
    const size_t named = std::min(left, sizeof name);
    for (size_t i = 0; i < named; ++i)
        name[i] = nextJpegByte(jpeg);
    left -= named;
    if (!reading.sawExif && named == sizeof name && std::memcmp(name, exifName, sizeof name) == 0) {
        reading.sawExif = true;
        reading.exifSize = left;
        for (size_t i = 0; i < left; ++i)
            reading.exif[i] = nextJpegByte(jpeg);
        return TRUE;
    }
    skipJpegBytes(jpeg, long(left));
    return TRUE;
}

void watchJpegScans(j_common_ptr jpeg)
{
    auto *decompress = reinterpret_cast<j_decompress_ptr>(jpeg);
    if (decompress->input_scan_number > maxJpegScans) {
        JpegReading &reading = readingOf(jpeg);
        reading.tooManyScans = true;
        std::longjmp(reading.jump, 1);
    }
}

bool readJpegHeader(JpegReading &reading)
{
    if (setjmp(reading.jump))
        return false;
    j_decompress_ptr jpeg = &reading.jpeg;
    jpeg->err = jpeg_std_error(&reading.errors);
    reading.errors.error_exit = onJpegError;
    reading.errors.emit_message = onJpegMessage;
    jpeg_create_decompress(jpeg);
    reading.created = true;
    reading.sourceManager.init_source = startJpegSource;
    reading.sourceManager.fill_input_buffer = fillJpegBuffer;
    reading.sourceManager.skip_input_data = skipJpegBytes;
    reading.sourceManager.resync_to_restart = jpeg_resync_to_restart;
    reading.sourceManager.term_source = endJpegSource;
    jpeg->src = &reading.sourceManager;
    reading.progress.progress_monitor = watchJpegScans;
    jpeg->progress = &reading.progress;
    jpeg_set_marker_processor(jpeg, JPEG_APP0 + 1, onJpegApp1);
    (void)jpeg_read_header(jpeg, TRUE);
    return true;
}

bool isCmyk(J_COLOR_SPACE space) { return space == JCS_CMYK || space == JCS_YCCK; }

// Starts decoding, as RGBA or CMYK (4 bytes a pixel either way).  A
// progressive image is read whole here, every scan of it.
bool startJpeg(JpegReading &reading, uint64_t maxPixels)
{
    if (setjmp(reading.jump))
        return false;
    j_decompress_ptr jpeg = &reading.jpeg;
    jpeg->out_color_space = isCmyk(jpeg->jpeg_color_space) ? JCS_CMYK : JCS_EXT_RGBA;
    // Buffers for a multi-scan image take a few bytes a pixel; this bounds
    // them beyond the pixel limit already checked.
    jpeg->mem->max_memory_to_use = long(std::min<uint64_t>(maxPixels * 16 + (uint64_t(64) << 20), LONG_MAX));
    (void)jpeg_start_decompress(jpeg);
    return true;
}

// Decodes the rows into rgba: CMYK in place, as it takes 4 bytes a pixel
// too.  Turned, each row is decoded into row (of a row's bytes) and put
// where it goes, so that the picture needs no second buffer.
bool readJpegRows(JpegReading &reading, uint8_t *rgba, Orientation orientation, uint8_t *row)
{
    if (setjmp(reading.jump))
        return false;
    j_decompress_ptr jpeg = &reading.jpeg;
    const size_t rowBytes = size_t(jpeg->output_width) * 4;
    const Placement place = placement(orientation, jpeg->output_width, jpeg->output_height);
    while (jpeg->output_scanline < jpeg->output_height) {
        const JDIMENSION y = jpeg->output_scanline;
        JSAMPROW to = orientation == Orientation::stored ? rgba + size_t(y) * rowBytes : row;
        (void)jpeg_read_scanlines(jpeg, &to, 1);
        if (orientation != Orientation::stored)
            placeRow(row, rgba, jpeg->output_width, 4, place, y);
    }
    return true;
}

// CMYK as RGB without a colour profile: each ink takes away its share of
// the light the black ink leaves.  Adobe's files store the inks inverted.
void cmykToRgba(std::span<uint8_t> pixels, bool inverted)
{
    for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
        uint32_t c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        pixels[i] = uint8_t((c * k + 127) / 255);
        pixels[i + 1] = uint8_t((m * k + 127) / 255);
        pixels[i + 2] = uint8_t((y * k + 127) / 255);
        pixels[i + 3] = 255;
    }
}

std::string jpegProblem(const JpegReading &reading, const Source &source)
{
    if (reading.sourceFailed && source.readErrno)
        return std::strerror(source.readErrno);
    if (reading.sourceFailed)
        return "cut off after " + std::to_string(source.consumed) + " bytes";
    if (reading.tooManyScans)
        return "corrupt JPEG: more than " + std::to_string(maxJpegScans) + " scans";
    if (reading.damaged) {
        // libjpeg's "Corrupt JPEG data: bad Huffman code", or a message of
        // its own such as "Invalid SOS parameters for sequential JPEG".
        std::string_view why = reading.message;
        if (why.starts_with("Corrupt JPEG data: "))
            why.remove_prefix(19);
        std::string reason(why);
        if (!reason.empty())
            reason[0] = char(std::tolower(static_cast<unsigned char>(reason[0])));
        return "corrupt JPEG data: " + reason;
    }
    return std::string("corrupt JPEG: ") + reading.message;
}

std::string readJpeg(Source &source, uint64_t maxPixels, Picture &picture, Orient orient)
{
    std::unique_ptr<JpegReading> reading;
    try {
        reading = std::make_unique<JpegReading>();
    } catch (const std::bad_alloc &) {
        return "out of memory";
    }
    reading->source = &source;
    if (!readJpegHeader(*reading))
        return jpegProblem(*reading, source);
    const std::span<const uint8_t> exif(reading->exif.data(), reading->exifSize);
    const Orientation orientation =
        orient == Orient::upright && reading->sawExif ? exifOrientation(exif) : Orientation::stored;
    const uint32_t width = reading->jpeg.image_width;
    const uint32_t height = reading->jpeg.image_height;
    if (std::string problem = sizeProblem(width, height, maxPixels); !problem.empty())
        return problem;
    if (!startJpeg(*reading, maxPixels))
        return jpegProblem(*reading, source);
    const bool swapped = swapsSides(orientation);
    picture.width = swapped ? height : width;
    picture.height = swapped ? width : height;
    picture.palette.clear();
    picture.indices.clear();
    if (!allocate(picture.rgba, uint64_t(width) * height * 4))
        return "out of memory";
    if (orientation != Orientation::stored && !allocate(picture.spare, uint64_t(width) * 4))
        return "out of memory";
    if (!readJpegRows(*reading, picture.rgba.data(), orientation, picture.spare.data()))
        return jpegProblem(*reading, source);
    if (isCmyk(reading->jpeg.jpeg_color_space))
        cmykToRgba(picture.rgba, reading->jpeg.saw_Adobe_marker);
    return {};
}

std::string readFrom(Source &source, const std::string &name, uint64_t maxPixels, Picture &picture,
                     PictureRead read, Orient orient)
{
    // The signature: 8 bytes for PNG, 3 for JPEG.
    std::array<uint8_t, 8> signature{};
    const size_t got = source.read(signature.data(), signature.size());
    if (got < signature.size() && source.readErrno)
        return name + ": " + std::strerror(source.readErrno);
    const std::span<const uint8_t> head(signature.data(), got);
    std::string problem;
    switch (pictureFormat(head)) {
    case PictureFormat::png:
        if (got < signature.size())
            return name + ": cut off after " + std::to_string(got) + " bytes";
        problem = readPng(source, maxPixels, picture, read, orient);
        break;
    case PictureFormat::jpeg:
        // libjpeg reads the signature again.
        source.unread(signature.data(), got);
        problem = readJpeg(source, maxPixels, picture, orient);
        break;
    default: return name + (got == 0 ? ": empty" : ": not a PNG or JPEG file");
    }
    return problem.empty() ? problem : name + ": " + problem;
}

} // namespace

PictureFormat pictureFormat(std::span<const uint8_t> head)
{
    auto startsWith = [&](std::string_view text, size_t needed) {
        const size_t n = std::min(head.size(), text.size());
        return head.size() >= needed && std::memcmp(head.data(), text.data(), n) == 0;
    };
    // A PNG signature cut short still says PNG, so that the file is called cut off.
    if (!head.empty() && std::memcmp(head.data(), pngSignature.data(), std::min(head.size(), pngSignature.size())) == 0)
        return PictureFormat::png;
    if (startsWith("\xFF\xD8\xFF", 3))
        return PictureFormat::jpeg;
    // Whatever starts with "GIF" is read as one, as the library reads it.
    if (startsWith("GIF", 3))
        return PictureFormat::gif;
    // So does the start of a stream's magic that is all there is (fewer than
    // 8 bytes), from "YUV" on.
    if (startsWith("YUV4MPEG", head.size() < 8 ? 3 : 8))
        return PictureFormat::y4m;
    return PictureFormat::unknown;
}

std::string readPicture(std::FILE *in, const std::string &name, uint64_t maxPixels, Picture &picture,
                        PictureRead read, std::span<const uint8_t> head, Orient orient)
{
    Source source;
    source.file = in;
    source.headSize = std::min<size_t>(head.size(), 64);
    std::copy_n(head.begin(), source.headSize, source.head.begin());
    return readFrom(source, name, maxPixels, picture, read, orient);
}

std::string readPicture(const std::string &path, uint64_t maxPixels, Picture &picture, PictureRead read,
                        Orient orient)
{
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (!in)
        return path + ": " + std::strerror(errno);
    std::string problem = readPicture(in, path, maxPixels, picture, read, {}, orient);
    std::fclose(in);
    return problem;
}

bool readPictureSize(const std::string &path, uint32_t &width, uint32_t &height)
{
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (!in)
        return false;
    Source source;
    source.file = in;
    std::array<uint8_t, 8> signature{};
    const size_t got = source.read(signature.data(), signature.size());
    bool sized = false;
    switch (pictureFormat(std::span<const uint8_t>(signature.data(), got))) {
    case PictureFormat::png:
        if (got == signature.size()) {
            const PngHeader header = readPngHeader(source);
            sized = header.sized;
            width = header.width;
            height = header.height;
        }
        break;
    case PictureFormat::jpeg:
        try {
            source.unread(signature.data(), got);
            auto reading = std::make_unique<JpegReading>();
            reading->source = &source;
            sized = readJpegHeader(*reading);
            width = reading->jpeg.image_width;
            height = reading->jpeg.image_height;
        } catch (const std::bad_alloc &) {
        }
        break;
    default: break;
    }
    std::fclose(in);
    return sized;
}

} // namespace qktool
