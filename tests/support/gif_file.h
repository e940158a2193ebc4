// A whole GIF file as plain values: the one model of a file's records that
// the reader, writer, thread and tool tests share.  readWholeFile() fills it
// from what qkGifReadFile delivers, read as hosts read a file, with one call
// from the screen to the trailer, each image's rows put in place by their
// row numbers; writeGifFile() writes it block by block through
// qkGifWriteFile; firstDifference() names the first record in which two
// files differ.
#ifndef QKGIF_TESTS_SUPPORT_GIF_FILE_H
#define QKGIF_TESTS_SUPPORT_GIF_FILE_H

#include "qkgif.h"
#include "support/gif_reader_capture.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qk::test {

using Palette = std::vector<qkGifPaletteEntry>;

// An image and its rows.  The record's pointers (palette, rowCallback,
// rowUserData) are null in the model and filled when it is written.
struct GifImage {
    qkGifImageInfo info{};
    Palette palette; // the local palette
    // width * height indices, row r at r * width.  When read, pixels no row
    // reached stay 0, and an image too large to hold keeps none (pixelsKept
    // false) and is checked for its row numbers only.
    Bytes pixels;
    bool pixelsKept = false;
    std::vector<int32_t> rowOrder; // row numbers in the order they were delivered
    // When read: the sum of the rows' counts; whether every row number lay
    // below the height, came once, with a count of 1 to the width and the
    // image's width; and the result of the call that delivered the rows.
    int64_t pixelsDelivered = 0;
    bool rowsInRange = true;
    int32_t result = -1;
};

// A plain text extension; its text pointer is null in the model.
struct GifPlainText {
    qkGifPlainTextInfo text{};
    Bytes data;
};

// An application extension; its data pointer is null in the model.
struct GifApplication {
    qkGifAppInfo app{};
    Bytes data;
};

struct GifFile {
    bool hasScreen = false;
    qkGifScreenInfo screen{}; // its palette pointer is null in the model
    Palette globalPalette;
    std::vector<GifImage> images;
    std::vector<Bytes> comments;
    std::vector<GifApplication> applications;
    std::vector<GifPlainText> plainTexts;
    std::vector<int32_t> kinds; // every record's kind but rows, in file order, the screen first
    // When read: the result of the one read call, whether a record pointed
    // to a buffer it could not have, and whether the call returned 0.
    std::vector<int32_t> results;
    bool badBuffer = false;
    bool imageFailed = false;

    // Each appends a block after the ones before.
    GifFile &add(GifImage image)
    {
        images.push_back(std::move(image));
        kinds.push_back(qkGifKindImage);
        return *this;
    }
    GifFile &addComment(Bytes data)
    {
        comments.push_back(std::move(data));
        kinds.push_back(qkGifKindComment);
        return *this;
    }
    GifFile &addApplication(const char *identifier, const char *authCode, Bytes data)
    {
        GifApplication app;
        std::memcpy(app.app.identifier, identifier, 8);
        std::memcpy(app.app.authCode, authCode, 3);
        app.data = std::move(data);
        applications.push_back(std::move(app));
        kinds.push_back(qkGifKindApplication);
        return *this;
    }
    GifFile &addPlainText(const qkGifPlainTextInfo &text, Bytes data)
    {
        plainTexts.push_back({text, std::move(data)});
        plainTexts.back().text.text = nullptr;
        kinds.push_back(qkGifKindPlainText);
        return *this;
    }
};

// --- making files -----------------------------------------------------------

inline Palette randomPalette(int32_t count, std::mt19937 &rng)
{
    Palette palette(static_cast<size_t>(count));
    for (qkGifPaletteEntry &entry : palette)
        entry = qkGifPaletteEntry{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
    return palette;
}

// A file of a screen alone, with a global palette of globalColors random
// entries (none for 0).
inline GifFile screenFile(int32_t width, int32_t height, int32_t globalColors, std::mt19937 &rng)
{
    GifFile file;
    file.hasScreen = true;
    file.kinds.push_back(qkGifKindScreen);
    file.screen.width = width;
    file.screen.height = height;
    file.screen.colorCount = globalColors;
    if (globalColors > 0) {
        file.screen.hasGlobalPalette = 1;
        file.globalPalette = randomPalette(globalColors, rng);
    }
    return file;
}

inline Bytes randomBytes(size_t count, uint32_t below, std::mt19937 &rng)
{
    Bytes bytes(count);
    for (uint8_t &byte : bytes)
        byte = uint8_t(rng() % below);
    return bytes;
}

// An image at (0, 0) whose pixels are random indices below colors; long
// runs of one index here and there make long LZW strings as well.
inline GifImage randomImage(int32_t width, int32_t height, int32_t colors, bool interlaced, std::mt19937 &rng)
{
    GifImage image;
    image.info.width = width;
    image.info.height = height;
    image.info.interlaced = interlaced ? 1 : 0;
    image.pixels = randomBytes(size_t(width) * size_t(height), uint32_t(colors), rng);
    for (size_t at = 0; at + 600 < image.pixels.size(); at += 5000)
        std::memset(image.pixels.data() + at, int(rng() % uint32_t(colors)), 500);
    return image;
}

// --- reading ----------------------------------------------------------------

// Images above this many pixels are checked for their row numbers only.
inline constexpr int64_t maxKeptPixels = int64_t{1} << 26;

namespace detail {
struct FileReading {
    GifFile *file;
    std::vector<std::vector<bool>> seen; // per image, rows delivered
};

inline void takeRow(FileReading &state, const Delivery &d)
{
    GifFile &file = *state.file;
    if (file.images.empty()) {
        file.badBuffer = true;
        return;
    }
    GifImage &image = file.images.back();
    std::vector<bool> &seen = state.seen.back();
    const qkGifRowInfo &row = d.row;
    image.rowOrder.push_back(row.row);
    image.pixelsDelivered += row.count;
    if (row.row < 0 || row.row >= image.info.height || seen[static_cast<size_t>(row.row)] || row.count < 1 ||
        row.count > image.info.width || row.width != image.info.width || row.reserved != 0 || row.one != 1) {
        image.rowsInRange = false;
        return;
    }
    seen[static_cast<size_t>(row.row)] = true;
    if (image.pixelsKept && !d.data.empty())
        std::memcpy(image.pixels.data() + static_cast<size_t>(row.row) * static_cast<size_t>(image.info.width),
                    d.data.data(), d.data.size());
}

inline int32_t fileCallback(int32_t kind, void *record, void *userData)
{
    auto &state = *static_cast<FileReading *>(userData);
    GifFile &file = *state.file;
    Capture one;
    captureCallback(kind, record, &one);
    Delivery &d = one.deliveries.front();
    file.badBuffer = file.badBuffer || d.badBuffer;
    if (kind != qkGifKindRow)
        file.kinds.push_back(kind);
    switch (kind) {
    case qkGifKindScreen:
        file.hasScreen = true;
        file.screen = d.screen;
        file.screen.palette = nullptr;
        file.globalPalette = d.palette;
        break;
    case qkGifKindImage: {
        GifImage image;
        image.info = d.image;
        image.info.palette = nullptr;
        image.info.rowCallback = nullptr;
        image.info.rowUserData = nullptr;
        image.palette = d.palette;
        const int64_t area = int64_t{d.image.width} * d.image.height;
        if (d.image.width >= 0 && d.image.height >= 0 && area <= maxKeptPixels) {
            image.pixels.assign(static_cast<size_t>(area), 0);
            image.pixelsKept = true;
        }
        file.images.push_back(std::move(image));
        state.seen.emplace_back(d.image.height > 0 ? static_cast<size_t>(d.image.height) : 0, false);
        break;
    }
    case qkGifKindComment: file.comments.push_back(d.data); break;
    case qkGifKindApplication:
        file.applications.push_back({d.app, d.data});
        file.applications.back().app.data = nullptr;
        break;
    case qkGifKindPlainText:
        file.plainTexts.push_back({d.text, d.data});
        file.plainTexts.back().text.text = nullptr;
        break;
    case qkGifKindRow: takeRow(state, d); break;
    default: file.badBuffer = true; break;
    }
    return 1;
}
} // namespace detail

// Reads the whole file behind an open handle with one call of qkGifReadFile,
// which reads from the screen to the trailer.
inline GifFile readWholeFile(qkGifHandle handle)
{
    GifFile file;
    detail::FileReading state{&file, {}};
    const int32_t result = qkGifReadFile(handle, detail::fileCallback, &state);
    file.results.push_back(result);
    // The call's result is that of its last image; earlier images were
    // decoded completely, or the call would have ended.
    for (size_t i = 0; i < file.images.size(); ++i)
        file.images[i].result = i + 1 == file.images.size() ? result : 1;
    file.imageFailed = result == 0;
    return file;
}

// False when the file does not open.
inline bool readWholeFile(const std::string &path, GifFile &out)
{
    qkGifHandle handle = qkGifOpenReadFile(path.c_str());
    if (!handle)
        return false;
    out = readWholeFile(handle);
    qkGifCloseReadFile(handle);
    return true;
}

// --- writing ----------------------------------------------------------------

// Feeds an image's rows to the writer and notes the order it asks for them.
struct RowFeeder {
    const GifImage *image = nullptr;
    std::vector<int32_t> requested;
    bool sawBadRecord = false;

    static int32_t call(int32_t kind, void *record, void *userData)
    {
        auto &feeder = *static_cast<RowFeeder *>(userData);
        auto &row = *static_cast<qkGifRowInfo *>(record);
        const qkGifImageInfo &info = feeder.image->info;
        if (kind != qkGifKindRow || row.reserved != 0 || row.one != 1 || row.count != info.width ||
            row.width != info.width || row.row < 0 || row.row >= info.height || !row.pixels)
            feeder.sawBadRecord = true;
        feeder.requested.push_back(row.row);
        if (row.row >= 0 && row.row < info.height && row.pixels)
            std::memcpy(row.pixels, feeder.image->pixels.data() + size_t(row.row) * size_t(info.width),
                        size_t(info.width));
        return 1;
    }
};

// A record of the model with its data pointer and length set to data.
template <class Record>
Record withData(Record record, int32_t Record::*length, const uint8_t *Record::*pointer, const Bytes &data)
{
    record.*length = int32_t(data.size());
    record.*pointer = data.data();
    return record;
}

struct WriteOutcome {
    std::vector<int32_t> results; // one per qkGifWriteFile call, in the order of kinds
    std::vector<std::vector<int32_t>> rowRequests; // per image
    bool badRowRecord = false;
};

// Writes the file to path: the screen, then every block in the order of
// kinds, then the trailer.  An empty outcome means the file could not be
// created.
inline WriteOutcome writeGifFile(const GifFile &file, const std::string &path)
{
    WriteOutcome outcome;
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    if (!handle)
        return outcome;
    qkGifScreenInfo screen = file.screen;
    screen.palette = file.globalPalette.empty() ? nullptr : file.globalPalette.data();
    auto write = [&](int32_t kind, const auto &record) {
        outcome.results.push_back(qkGifWriteFile(handle, kind, &record));
    };
    write(qkGifKindScreen, screen);
    size_t image = 0, comment = 0, application = 0, plainText = 0;
    for (const int32_t kind : file.kinds) {
        switch (kind) {
        case qkGifKindImage: {
            const GifImage &from = file.images.at(image++);
            RowFeeder feeder;
            feeder.image = &from;
            qkGifImageInfo info = from.info;
            info.palette = from.palette.empty() ? nullptr : from.palette.data();
            info.rowCallback = RowFeeder::call;
            info.rowUserData = &feeder;
            write(kind, info);
            outcome.rowRequests.push_back(feeder.requested);
            outcome.badRowRecord = outcome.badRowRecord || feeder.sawBadRecord;
            break;
        }
        case qkGifKindPlainText: {
            const GifPlainText &from = file.plainTexts.at(plainText++);
            write(kind, withData(from.text, &qkGifPlainTextInfo::textLength, &qkGifPlainTextInfo::text, from.data));
            break;
        }
        case qkGifKindComment:
            write(kind, withData(qkGifCommentInfo{}, &qkGifCommentInfo::length, &qkGifCommentInfo::data,
                                 file.comments.at(comment++)));
            break;
        case qkGifKindApplication: {
            const GifApplication &from = file.applications.at(application++);
            write(kind, withData(from.app, &qkGifAppInfo::dataLength, &qkGifAppInfo::data, from.data));
            break;
        }
        default: break; // the screen, written first
        }
    }
    qkGifCloseWriteFile(handle);
    return outcome;
}

// --- comparing --------------------------------------------------------------

inline bool samePalette(const Palette &a, const Palette &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].red != b[i].red || a[i].green != b[i].green || a[i].blue != b[i].blue)
            return false;
    return true;
}

// The first difference between two files as a sentence, or "" when they
// hold the same records.  Graphic control values count only when a graphic
// control is present; palette entries are compared without their reserved
// byte; row orders only when both files have one.
inline std::string firstDifference(const GifFile &expected, const GifFile &actual)
{
    std::ostringstream out;
    auto differ = [&](const std::string &where, auto a, auto b) {
        if (a == b)
            return false;
        out << where << ": expected " << +a << ", got " << +b;
        return true;
    };
    auto controlDiffers = [&](const std::string &at, const auto &x, const auto &y) {
        return differ(at + "hasGraphicControl", x.hasGraphicControl, y.hasGraphicControl) ||
               (x.hasGraphicControl && (differ(at + "transparent", x.transparent, y.transparent) ||
                                        differ(at + "transparentIndex", x.transparentIndex, y.transparentIndex) ||
                                        differ(at + "delay", x.delay, y.delay) ||
                                        differ(at + "userInput", x.userInput, y.userInput) ||
                                        differ(at + "disposal", x.disposal, y.disposal)));
    };
    const qkGifScreenInfo &s = expected.screen, &t = actual.screen;
    if (differ("hasScreen", expected.hasScreen, actual.hasScreen) || differ("screen width", s.width, t.width) ||
        differ("screen height", s.height, t.height) || differ("background", s.backgroundIndex, t.backgroundIndex) ||
        differ("hasGlobalPalette", s.hasGlobalPalette, t.hasGlobalPalette) ||
        differ("global colorCount", s.colorCount, t.colorCount) || differ("global sorted", s.sorted, t.sorted))
        return out.str();
    if (!samePalette(expected.globalPalette, actual.globalPalette))
        return "global palette entries differ";
    if (expected.kinds != actual.kinds)
        return "the blocks differ in kind or order";
    for (size_t i = 0; i < expected.images.size(); ++i) {
        const GifImage &a = expected.images[i], &b = actual.images[i];
        const qkGifImageInfo &x = a.info, &y = b.info;
        const std::string at = "image " + std::to_string(i) + " ";
        if (differ(at + "left", x.left, y.left) || differ(at + "top", x.top, y.top) ||
            differ(at + "width", x.width, y.width) || differ(at + "height", x.height, y.height) ||
            differ(at + "interlaced", x.interlaced, y.interlaced) ||
            differ(at + "hasLocalPalette", x.hasLocalPalette, y.hasLocalPalette) ||
            differ(at + "colorCount", x.colorCount, y.colorCount) || differ(at + "sorted", x.sorted, y.sorted) ||
            controlDiffers(at, x, y) || differ(at + "rowsInRange", a.rowsInRange, b.rowsInRange))
            return out.str();
        if (!samePalette(a.palette, b.palette))
            return at + "local palette entries differ";
        if (a.pixels != b.pixels)
            return at + "pixels differ";
        if (!a.rowOrder.empty() && !b.rowOrder.empty() && a.rowOrder != b.rowOrder)
            return at + "row order differs";
    }
    for (size_t i = 0; i < expected.plainTexts.size(); ++i) {
        const qkGifPlainTextInfo &x = expected.plainTexts[i].text, &y = actual.plainTexts[i].text;
        const std::string at = "plain text " + std::to_string(i) + " ";
        if (differ(at + "left", x.left, y.left) || differ(at + "top", x.top, y.top) ||
            differ(at + "width", x.width, y.width) || differ(at + "height", x.height, y.height) ||
            differ(at + "cellWidth", x.cellWidth, y.cellWidth) ||
            differ(at + "cellHeight", x.cellHeight, y.cellHeight) ||
            differ(at + "foreground", x.foregroundIndex, y.foregroundIndex) ||
            differ(at + "background", x.backgroundIndex, y.backgroundIndex) || controlDiffers(at, x, y))
            return out.str();
        if (expected.plainTexts[i].data != actual.plainTexts[i].data)
            return at + "text differs";
    }
    for (size_t i = 0; i < expected.comments.size(); ++i)
        if (expected.comments[i] != actual.comments[i])
            return "comment " + std::to_string(i) + " differs";
    for (size_t i = 0; i < expected.applications.size(); ++i) {
        const GifApplication &a = expected.applications[i], &b = actual.applications[i];
        if (std::memcmp(a.app.identifier, b.app.identifier, 8) != 0 ||
            std::memcmp(a.app.authCode, b.app.authCode, 3) != 0)
            return "application " + std::to_string(i) + " identifier or code differs";
        if (a.data != b.data)
            return "application " + std::to_string(i) + " data differs";
    }
    return "";
}

} // namespace qk::test

#endif
