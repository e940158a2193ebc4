// Records what qkGifReadFile hands to its callback, record by record, as a
// host would keep it: every record is copied together with the buffers it
// points to, since both are valid only until the callback returns.  The model
// of a whole file built from them is support/gif_file.h.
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

} // namespace qk::test

#endif
