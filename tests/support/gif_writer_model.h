// A whole GIF file as plain values, for the writer's tests: written block by
// block through qkGifWriteFile, read back through qkGifReadFile, and compared
// record for record.
#ifndef QKGIF_TESTS_SUPPORT_GIF_WRITER_MODEL_H
#define QKGIF_TESTS_SUPPORT_GIF_WRITER_MODEL_H

#include "qkgif.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qk::test {

using Bytes = std::vector<uint8_t>;
using Palette = std::vector<qkGifPaletteEntry>;

// Carries a GIF through a write and read round trip as values that own their buffers. screenModel
// and randomImage build a GifModel, writeModel passes it to the writer block by block with
// RowFeeder supplying image rows, readModel rebuilds a model through ModelCollector, and
// firstDifference names the first mismatch. The vectors hold the real data: writeModel points
// local copies of the records at them, and the collector clears the delivered pointers once it has
// copied what they refer to. Block order is file order throughout, and a row belongs to the image
// block that was added last.
struct ModelImage {
    qkGifImageInfo info{};  // palette, rowCallback and rowUserData are filled when written
    Palette palette;        // the local palette
    Bytes pixels;           // width * height indices, row r at r * width
    std::vector<int32_t> rowOrder; // rows in the order they were requested or delivered
};

// One struct serves all block kinds. kind decides which members count; the rest keep their
// defaults, so the payload of an image stays empty.
struct ModelBlock {
    int32_t kind = 0;
    ModelImage image;           // kind 2
    qkGifPlainTextInfo text{};  // kind 3; text is filled when written
    qkGifAppInfo app{};         // kind 5; data is filled when written
    Bytes payload;              // the data of kinds 3, 4 and 5
};

// screen.colorCount is stored apart from globalPalette, and writeModel passes both on unchanged,
// so they have to agree. The same holds for an image's info.colorCount and its palette.
struct GifModel {
    qkGifScreenInfo screen{};   // palette is filled when written
    Palette globalPalette;
    std::vector<ModelBlock> blocks;
};

// Feeds an image's rows to the writer and notes the order it asks for them.
struct RowFeeder {
    // Borrowed, not owned: the image must outlive the write that calls back into this feeder.
    const ModelImage *image = nullptr;
    std::vector<int32_t> requested;
    bool sawBadRecord = false;

    // Static so that it can be passed as a plain function pointer; userData brings the feeder
    // back.
    static int32_t call(int32_t kind, void *record, void *userData)
    {
        auto &feeder = *static_cast<RowFeeder *>(userData);
        auto &row = *static_cast<qkGifRowInfo *>(record);
        const qkGifImageInfo &info = feeder.image->info;
        // A bad record is only flagged, and the call goes on, so that the requested list stays
        // complete. The flag reaches the test through WriteOutcome::badRowRecord.
        if (kind != qkGifKindRow || row.reserved != 0 || row.one != 1 || row.count != info.width ||
            row.width != info.width || row.row < 0 || row.row >= info.height || !row.pixels)
            feeder.sawBadRecord = true;
        feeder.requested.push_back(row.row);
        // Tested again because the check above does not return. Pixels are packed without padding,
        // so with width 300 row 2 starts at byte 600; pixels must therefore hold width * height
        // bytes. Widening before the multiplication keeps the offset out of 32-bit arithmetic.
        if (row.row >= 0 && row.row < info.height && row.pixels)
            std::memcpy(row.pixels, feeder.image->pixels.data() + size_t(row.row) * size_t(info.width),
                        size_t(info.width));
        return 1;
    }
};

// A failed write does not stop the later ones, so results shows how each call ended. While all
// block kinds are known ones, results[i + 1] belongs to blocks[i]. rowRequests has entries for
// image blocks only and is indexed by image, not by block.
struct WriteOutcome {
    std::vector<int32_t> results;  // one per qkGifWriteFile call, the screen first
    std::vector<std::vector<int32_t>> rowRequests; // per image block
    bool badRowRecord = false;
};

// Writes the model to path: the screen, then every block in order, then the
// trailer.  An empty outcome means the file could not be created.
inline WriteOutcome writeModel(const GifModel &model, const std::string &path)
{
    WriteOutcome outcome;
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    if (!handle)
        return outcome;
    qkGifScreenInfo screen = model.screen;
    // data() of an empty vector need not be null, so a missing palette is passed as null
    // explicitly.
    screen.palette = model.globalPalette.empty() ? nullptr : model.globalPalette.data();
    outcome.results.push_back(qkGifWriteFile(handle, qkGifKindScreen, &screen));
    for (const ModelBlock &block : model.blocks) {
        switch (block.kind) {
        case qkGifKindImage: {
            // The feeder lives only inside this case, so its address is good just for the
            // qkGifWriteFile call below; its findings are copied out right after.
            RowFeeder feeder;
            feeder.image = &block.image;
            // A local copy, because the model is const and must not keep pointers to this call's
            // feeder.
            qkGifImageInfo info = block.image.info;
            info.palette = block.image.palette.empty() ? nullptr : block.image.palette.data();
            info.rowCallback = RowFeeder::call;
            info.rowUserData = &feeder;
            outcome.results.push_back(qkGifWriteFile(handle, qkGifKindImage, &info));
            outcome.rowRequests.push_back(feeder.requested);
            outcome.badRowRecord = outcome.badRowRecord || feeder.sawBadRecord;
            break;
        }
        case qkGifKindPlainText: {
            qkGifPlainTextInfo text = block.text;
            // The length comes from the payload and overrides whatever block.text holds, so a test
            // changes the text through payload alone.
            text.textLength = int32_t(block.payload.size());
            text.text = block.payload.data();
            outcome.results.push_back(qkGifWriteFile(handle, qkGifKindPlainText, &text));
            break;
        }
        case qkGifKindComment: {
            qkGifCommentInfo comment{0, int32_t(block.payload.size()), block.payload.data()};
            outcome.results.push_back(qkGifWriteFile(handle, qkGifKindComment, &comment));
            break;
        }
        case qkGifKindApplication: {
            qkGifAppInfo app = block.app;
            app.dataLength = int32_t(block.payload.size());
            app.data = block.payload.data();
            outcome.results.push_back(qkGifWriteFile(handle, qkGifKindApplication, &app));
            break;
        }
        // An unknown kind writes nothing and adds no result, which leaves results shorter than the
        // block count plus one.
        default: break;
        }
    }
    qkGifCloseWriteFile(handle);
    return outcome;
}

// Collects what the reader delivers, copying every buffer it points to.
struct ModelCollector {
    GifModel model;
    bool sawScreen = false;

    static int32_t call(int32_t kind, void *record, void *userData)
    {
        auto &self = *static_cast<ModelCollector *>(userData);
        switch (kind) {
        case qkGifKindScreen: {
            auto &screen = *static_cast<const qkGifScreenInfo *>(record);
            self.sawScreen = true;
            // The copied record still points to the reader's palette, which is valid only during
            // the callback. The pointer is cleared here and the entries are copied through the
            // original record below.
            self.model.screen = screen;
            self.model.screen.palette = nullptr;
            if (screen.palette)
                self.model.globalPalette.assign(screen.palette, screen.palette + screen.colorCount);
            break;
        }
        case qkGifKindImage: {
            auto &info = *static_cast<const qkGifImageInfo *>(record);
            ModelBlock block;
            block.kind = kind;
            block.image.info = info;
            block.image.info.palette = nullptr;
            block.image.info.rowCallback = nullptr;
            block.image.info.rowUserData = nullptr;
            if (info.palette)
                block.image.palette.assign(info.palette, info.palette + info.colorCount);
            // Sized and zeroed before any row arrives, so a row can be copied straight to its
            // place and one that never comes reads as zeros. A 3x2 image starts as 6 zeros.
            block.image.pixels.assign(size_t(info.width) * size_t(info.height), 0);
            // Added before its rows are delivered, because the row case finds its image through
            // blocks.back().
            self.model.blocks.push_back(std::move(block));
            break;
        }
        case qkGifKindRow: {
            auto &row = *static_cast<const qkGifRowInfo *>(record);
            // A row that does not follow an image block is dropped. The empty test comes first
            // because back() on an empty vector is undefined.
            if (self.model.blocks.empty() || self.model.blocks.back().kind != qkGifKindImage)
                break;
            ModelImage &image = self.model.blocks.back().image;
            // Noted before the range check, so a row number outside the image still shows in
            // rowOrder although its pixels are not copied.
            image.rowOrder.push_back(row.row);
            size_t width = size_t(image.info.width);
            // A short row is accepted and leaves the rest of its line at zero. count is tested for
            // being negative before the cast, which would turn -1 into a huge size.
            if (row.row >= 0 && row.row < image.info.height && row.count >= 0 && size_t(row.count) <= width)
                std::memcpy(image.pixels.data() + size_t(row.row) * width, row.pixels, size_t(row.count));
            break;
        }
        case qkGifKindPlainText: {
            auto &text = *static_cast<const qkGifPlainTextInfo *>(record);
            ModelBlock block;
            block.kind = kind;
            block.text = text;
            block.text.text = nullptr;
            // Reads through the delivered record, since the copy's pointer has just been cleared.
            block.payload.assign(text.text, text.text + text.textLength);
            self.model.blocks.push_back(std::move(block));
            break;
        }
        case qkGifKindComment: {
            auto &comment = *static_cast<const qkGifCommentInfo *>(record);
            ModelBlock block;
            block.kind = kind;
            // A comment has no record of its own in the block; kind and payload describe it fully.
            block.payload.assign(comment.data, comment.data + comment.length);
            self.model.blocks.push_back(std::move(block));
            break;
        }
        case qkGifKindApplication: {
            auto &app = *static_cast<const qkGifAppInfo *>(record);
            ModelBlock block;
            block.kind = kind;
            block.app = app;
            block.app.data = nullptr;
            block.payload.assign(app.data, app.data + app.dataLength);
            self.model.blocks.push_back(std::move(block));
            break;
        }
        default: break;
        }
        return 1;
    }
};

// Reads a whole file with one call of qkGifReadFile, which reads from the
// screen to the trailer.  The call's result is kept in results.
inline bool readModel(const std::string &path, GifModel &out, std::vector<int32_t> *results = nullptr)
{
    qkGifHandle handle = qkGifOpenReadFile(path.c_str());
    if (!handle)
        return false;
    ModelCollector collector;
    // This result goes only to results; the return value just says whether a screen arrived. A
    // caller who needs to know that the whole file was read must pass results and check it.
    const int32_t result = qkGifReadFile(handle, ModelCollector::call, &collector);
    if (results)
        results->push_back(result);
    qkGifCloseReadFile(handle);
    // The model is handed over even when no screen was seen, so out is replaced whenever the file
    // could be opened. If opening failed, out is untouched.
    out = std::move(collector.model);
    return collector.sawScreen;
}

// --- comparing -------------------------------------------------------------

inline bool samePalette(const Palette &a, const Palette &b)
{
    // Equal sizes also keep b[i] below within bounds.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].red != b[i].red || a[i].green != b[i].green || a[i].blue != b[i].blue)
            return false;
    return true;
}

// The first difference between two models as a sentence, or "" when they
// hold the same records.  Graphic control values count only when a graphic
// control is present; palette entries are compared without their reserved
// byte.
inline std::string firstDifference(const GifModel &expected, const GifModel &actual)
{
    std::ostringstream out;
    // Writes to out only on a mismatch and returns true then. The calls are chained with ||, which
    // stops at the first true, so out holds a single sentence. The unary plus promotes byte-sized
    // values to int: 65 prints as "65" rather than as "A".
    auto differ = [&](const std::string &where, auto a, auto b) {
        if (a == b)
            return false;
        out << where << ": expected " << +a << ", got " << +b;
        return true;
    };
    const qkGifScreenInfo &s = expected.screen, &t = actual.screen;
    if (differ("screen width", s.width, t.width) || differ("screen height", s.height, t.height) ||
        differ("background", s.backgroundIndex, t.backgroundIndex) ||
        differ("hasGlobalPalette", s.hasGlobalPalette, t.hasGlobalPalette) ||
        differ("global colorCount", s.colorCount, t.colorCount) || differ("global sorted", s.sorted, t.sorted))
        return out.str();
    if (!samePalette(expected.globalPalette, actual.globalPalette))
        return "global palette entries differ";
    // Must pass before the loop, which indexes both block lists with the same i.
    if (differ("block count", expected.blocks.size(), actual.blocks.size()))
        return out.str();
    for (size_t i = 0; i < expected.blocks.size(); ++i) {
        const ModelBlock &a = expected.blocks[i], &b = actual.blocks[i];
        std::string at = "block " + std::to_string(i) + " ";
        // Once the kinds agree, testing a.kind alone is enough to choose the members to compare.
        if (differ(at + "kind", a.kind, b.kind))
            return out.str();
        if (a.kind == qkGifKindImage) {
            const qkGifImageInfo &x = a.image.info, &y = b.image.info;
            if (differ(at + "left", x.left, y.left) || differ(at + "top", x.top, y.top) ||
                differ(at + "width", x.width, y.width) || differ(at + "height", x.height, y.height) ||
                differ(at + "interlaced", x.interlaced, y.interlaced) ||
                differ(at + "hasLocalPalette", x.hasLocalPalette, y.hasLocalPalette) ||
                differ(at + "colorCount", x.colorCount, y.colorCount) || differ(at + "sorted", x.sorted, y.sorted) ||
                differ(at + "hasGraphicControl", x.hasGraphicControl, y.hasGraphicControl))
                return out.str();
            // Here transparentIndex counts even when transparent is 0, unlike in the comparison
            // with giflib: a round trip has to return the stored value itself.
            if (x.hasGraphicControl &&
                (differ(at + "transparent", x.transparent, y.transparent) ||
                 differ(at + "transparentIndex", x.transparentIndex, y.transparentIndex) ||
                 differ(at + "delay", x.delay, y.delay) || differ(at + "userInput", x.userInput, y.userInput) ||
                 differ(at + "disposal", x.disposal, y.disposal)))
                return out.str();
            if (!samePalette(a.image.palette, b.image.palette))
                return at + "local palette entries differ";
            if (a.image.pixels != b.image.pixels)
                return at + "pixels differ";
            // Compared only when both sides recorded an order. A model from randomImage has none
            // until a test fills it in, and then this check is skipped.
            if (!a.image.rowOrder.empty() && !b.image.rowOrder.empty() && a.image.rowOrder != b.image.rowOrder)
                return at + "row order differs";
        } else if (a.kind == qkGifKindPlainText) {
            const qkGifPlainTextInfo &x = a.text, &y = b.text;
            if (differ(at + "left", x.left, y.left) || differ(at + "top", x.top, y.top) ||
                differ(at + "width", x.width, y.width) || differ(at + "height", x.height, y.height) ||
                differ(at + "cellWidth", x.cellWidth, y.cellWidth) ||
                differ(at + "cellHeight", x.cellHeight, y.cellHeight) ||
                differ(at + "foreground", x.foregroundIndex, y.foregroundIndex) ||
                differ(at + "background", x.backgroundIndex, y.backgroundIndex) ||
                differ(at + "hasGraphicControl", x.hasGraphicControl, y.hasGraphicControl))
                return out.str();
            if (x.hasGraphicControl &&
                (differ(at + "transparent", x.transparent, y.transparent) ||
                 differ(at + "transparentIndex", x.transparentIndex, y.transparentIndex) ||
                 differ(at + "delay", x.delay, y.delay) || differ(at + "userInput", x.userInput, y.userInput) ||
                 differ(at + "disposal", x.disposal, y.disposal)))
                return out.str();
        } else if (a.kind == qkGifKindApplication) {
            // Fixed-size fields of 8 and 3 bytes without a terminator, so they are compared as raw
            // bytes and a zero byte does not end them.
            if (std::memcmp(a.app.identifier, b.app.identifier, 8) != 0 ||
                std::memcmp(a.app.authCode, b.app.authCode, 3) != 0)
                return at + "application identifier or code differs";
        }
        // Applies to all kinds. For a comment it is the only check of content; for images both
        // payloads are empty.
        if (a.payload != b.payload)
            return at + "data differs";
    }
    return "";
}

// --- making models ----------------------------------------------------------

inline Palette randomPalette(int32_t count, std::mt19937 &rng)
{
    Palette palette(static_cast<size_t>(count));
    // Braced initialisers are evaluated from left to right, so one seed gives the same red, green
    // and blue on any compiler. Function arguments would not promise that.
    for (qkGifPaletteEntry &entry : palette)
        entry = qkGifPaletteEntry{uint8_t(rng()), uint8_t(rng()), uint8_t(rng()), 0};
    return palette;
}

// below must be from 1 to 256: 0 would divide by zero, and above 256 the cast to a byte would
// wrap. With below 4 the values are 0 to 3.
inline Bytes randomBytes(size_t count, uint32_t below, std::mt19937 &rng)
{
    Bytes bytes(count);
    for (uint8_t &byte : bytes)
        byte = uint8_t(rng() % below);
    return bytes;
}

// An image at (left, top) whose pixels are random indices below colors; long
// runs of one index here and there make long LZW strings as well.
inline ModelBlock randomImage(int32_t width, int32_t height, int32_t colors, bool interlaced, std::mt19937 &rng)
{
    ModelBlock block;
    block.kind = qkGifKindImage;
    qkGifImageInfo &info = block.image.info;
    // Only size, interlace flag and pixels are set. Position, palette, colorCount and graphic
    // control stay zero for the caller to fill in on the returned block.
    info.width = width;
    info.height = height;
    info.interlaced = interlaced ? 1 : 0;
    block.image.pixels = randomBytes(size_t(width) * size_t(height), uint32_t(colors), rng);
    // Overwrites 500 pixels at every 5000th index, ignoring row ends. With 10000 pixels the runs
    // cover 0 to 499 and 5000 to 5499. The bound of 600 keeps each run inside the buffer, and an
    // image of 600 pixels or fewer gets none.
    for (size_t at = 0; at + 600 < block.image.pixels.size(); at += 5000)
        std::memset(block.image.pixels.data() + at, int(rng() % uint32_t(colors)), 500);
    return block;
}

// Palette, colorCount and hasGlobalPalette are set together so that they agree. With globalColors
// 0 the model has no global palette, and images need local ones to have defined colours.
inline GifModel screenModel(int32_t width, int32_t height, int32_t globalColors, std::mt19937 &rng)
{
    GifModel model;
    model.screen.width = width;
    model.screen.height = height;
    model.screen.colorCount = globalColors;
    if (globalColors > 0) {
        model.screen.hasGlobalPalette = 1;
        model.globalPalette = randomPalette(globalColors, rng);
    }
    return model;
}

} // namespace qk::test

#endif
