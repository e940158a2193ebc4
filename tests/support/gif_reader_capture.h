// Records what qkGifReadFile hands to its callback, as a host would keep it:
// every record is copied together with the buffers it points to, since both
// are valid only until the callback returns.  On top of that, readWholeFile()
// reads a file the way hosts must (calling again until calls deliver nothing)
// and puts each image's rows in place by their row numbers.
#ifndef QKGIF_TESTS_SUPPORT_GIF_READER_CAPTURE_H
#define QKGIF_TESTS_SUPPORT_GIF_READER_CAPTURE_H

#include "qkgif.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qk::test {

using Bytes = std::vector<uint8_t>;

struct Delivery {
    int32_t kind = 0;
    // The record of the kind, copied as delivered.  Its pointers are kept
    // only to be compared with null; palette and data hold the copies.
    qkGifScreenInfo screen{};
    qkGifImageInfo image{};
    qkGifPlainTextInfo text{};
    qkGifCommentInfo comment{};
    qkGifAppInfo app{};
    qkGifRowInfo row{};
    std::vector<qkGifPaletteEntry> palette;
    Bytes data; // text, comment or application data, or row pixels
    bool badBuffer = false; // a length without a buffer, or out of range
};

struct Capture {
    std::vector<Delivery> deliveries;
    int32_t answer = 1; // what the callback returns for every record

    [[nodiscard]] std::vector<int32_t> kinds() const
    {
        std::vector<int32_t> out;
        for (const Delivery &d : deliveries)
            out.push_back(d.kind);
        return out;
    }
    [[nodiscard]] std::vector<const Delivery *> ofKind(int32_t kind) const
    {
        std::vector<const Delivery *> out;
        for (const Delivery &d : deliveries)
            if (d.kind == kind)
                out.push_back(&d);
        return out;
    }
    // Row numbers of the kind-10 records, in delivery order.
    [[nodiscard]] std::vector<int32_t> rowNumbers() const
    {
        std::vector<int32_t> out;
        for (const Delivery &d : deliveries)
            if (d.kind == qkGifKindRow)
                out.push_back(d.row.row);
        return out;
    }
};

namespace detail {
inline void copyBytes(Bytes &to, const uint8_t *from, int32_t length, bool &bad)
{
    // Lengths the reader can produce stay far below this; anything else is
    // a fault worth seeing rather than a copy worth making.
    if (length < 0 || length > (1 << 28) || (length > 0 && from == nullptr)) {
        bad = true;
        return;
    }
    if (length > 0)
        to.assign(from, from + length);
}
inline void copyPalette(std::vector<qkGifPaletteEntry> &to, const qkGifPaletteEntry *from, int32_t count, bool &bad)
{
    if (count < 0 || count > 256 || (count > 0 && from == nullptr)) {
        bad = true;
        return;
    }
    if (count > 0)
        to.assign(from, from + count);
}
} // namespace detail

// A qkGifCallback whose user data is a Capture.
inline int32_t captureCallback(int32_t kind, void *record, void *userData)
{
    auto *capture = static_cast<Capture *>(userData);
    Delivery d;
    d.kind = kind;
    switch (kind) {
    case qkGifKindScreen:
        std::memcpy(&d.screen, record, sizeof d.screen);
        detail::copyPalette(d.palette, d.screen.palette, d.screen.colorCount, d.badBuffer);
        break;
    case qkGifKindImage:
        std::memcpy(&d.image, record, sizeof d.image);
        detail::copyPalette(d.palette, d.image.palette, d.image.colorCount, d.badBuffer);
        break;
    case qkGifKindPlainText:
        std::memcpy(&d.text, record, sizeof d.text);
        detail::copyBytes(d.data, d.text.text, d.text.textLength, d.badBuffer);
        break;
    case qkGifKindComment:
        std::memcpy(&d.comment, record, sizeof d.comment);
        detail::copyBytes(d.data, d.comment.data, d.comment.length, d.badBuffer);
        break;
    case qkGifKindApplication:
        std::memcpy(&d.app, record, sizeof d.app);
        detail::copyBytes(d.data, d.app.data, d.app.dataLength, d.badBuffer);
        break;
    case qkGifKindRow:
        std::memcpy(&d.row, record, sizeof d.row);
        detail::copyBytes(d.data, d.row.pixels, d.row.count, d.badBuffer);
        break;
    default:
        d.badBuffer = true;
        break;
    }
    capture->deliveries.push_back(std::move(d));
    return capture->answer;
}

// One image of a file read whole, its rows put in place.
struct DecodedImage {
    qkGifImageInfo info{};
    std::vector<qkGifPaletteEntry> palette;
    // width * height indices, row r at r * width; empty when the image is too
    // large to hold (pixelsKept false).  Pixels no row reached stay 0.
    Bytes pixels;
    bool pixelsKept = false;
    std::vector<int32_t> rowOrder;   // row numbers in delivery order
    int64_t pixelsDelivered = 0;     // sum of the rows' counts
    bool rowsInRange = true;         // every row number below the height, no row twice,
                                     // count 1 to width, width field = image width
    int32_t result = -1;             // result of the call that delivered the image's rows
};

struct DecodedFile {
    bool hasScreen = false;
    qkGifScreenInfo screen{};
    std::vector<qkGifPaletteEntry> globalPalette;
    std::vector<DecodedImage> images;
    std::vector<Bytes> comments;
    std::vector<Delivery> applications;
    std::vector<Delivery> plainTexts;
    std::vector<int32_t> kinds;      // every record's kind but rows, in order
    std::vector<int32_t> results;    // every call's result
    bool badBuffer = false;          // a record pointed to a buffer it could not have
    bool imageFailed = false;        // some call returned 0
};

// Images above this many pixels are checked for their row numbers only.
inline constexpr int64_t maxKeptPixels = int64_t{1} << 26;

namespace detail {
struct WholeFileState {
    DecodedFile *file;
    std::vector<std::vector<bool>> seen; // per image, rows delivered
    bool delivered = false;
};

inline int32_t wholeFileCallback(int32_t kind, void *record, void *userData)
{
    auto &state = *static_cast<WholeFileState *>(userData);
    DecodedFile &file = *state.file;
    state.delivered = true;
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
        file.globalPalette = d.palette;
        break;
    case qkGifKindImage: {
        DecodedImage image;
        image.info = d.image;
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
    case qkGifKindComment:
        file.comments.push_back(d.data);
        break;
    case qkGifKindApplication:
        file.applications.push_back(d);
        break;
    case qkGifKindPlainText:
        file.plainTexts.push_back(d);
        break;
    case qkGifKindRow: {
        if (file.images.empty()) {
            file.badBuffer = true;
            break;
        }
        DecodedImage &image = file.images.back();
        std::vector<bool> &seen = state.seen.back();
        const qkGifRowInfo &row = d.row;
        image.rowOrder.push_back(row.row);
        image.pixelsDelivered += row.count;
        if (row.row < 0 || row.row >= image.info.height || seen[static_cast<size_t>(row.row)] ||
            row.count < 1 || row.count > image.info.width || row.width != image.info.width ||
            row.reserved != 0 || row.one != 1) {
            image.rowsInRange = false;
            break;
        }
        seen[static_cast<size_t>(row.row)] = true;
        if (image.pixelsKept && !d.data.empty())
            std::memcpy(image.pixels.data() + static_cast<size_t>(row.row) * static_cast<size_t>(image.info.width),
                        d.data.data(), d.data.size());
        break;
    }
    default:
        file.badBuffer = true;
        break;
    }
    return 1;
}
} // namespace detail

// Reads the whole file behind an open handle with one call of qkGifReadFile,
// which reads to the trailer and nothing after it.
inline DecodedFile readWholeFile(qkGifHandle handle)
{
    DecodedFile file;
    detail::WholeFileState state{&file, {}, false};
    const int32_t result = qkGifReadFile(handle, detail::wholeFileCallback, &state);
    file.results.push_back(result);
    // A call's result is that of its last image; earlier images of the
    // same call were decoded completely, or the call would have ended.
    for (size_t i = 0; i < file.images.size(); ++i)
        file.images[i].result = i + 1 == file.images.size() ? result : 1;
    file.imageFailed = result == 0;
    return file;
}

inline bool readWholeFile(const std::string &path, DecodedFile &out)
{
    qkGifHandle handle = qkGifOpenReadFile(path.c_str());
    if (!handle)
        return false;
    out = readWholeFile(handle);
    qkGifCloseReadFile(handle);
    return true;
}

} // namespace qk::test

#endif
