// The writer on arbitrary records and rows, with the file read back.  The
// input is a little program: a screen, then a sequence of images, plain
// text, comment and application extensions and stray kinds, each with its
// fields taken from the input.  When every image was written completely, the
// file must read back with the same images, pixels and extension data.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif.h"

#include <algorithm>

namespace {

using qkfuzz::ByteSource;

// Interprets the fuzz input as writer calls and keeps a parallel list of the blocks that should
// end up in the file. fillRow produces the pixels while an image is written and keeps a copy;
// collect rebuilds the same kind of list while the file is read. The two lists are compared block
// by block at the end, in file order. A write that stops partway clears a flag and so turns that
// comparison off, while the return codes, the closing byte and the allocation count are checked
// regardless.
struct ExpectedBlock {
    int32_t kind;
    int32_t left, top, width, height, interlaced;
    std::vector<uint8_t> bytes; // pixels top to bottom, or the payload
};

// Travels to fillRow as the image's rowUserData. The pixels vector must hold width times height
// bytes before the first row is requested, because fillRow copies into it without growing it.
struct RowSource {
    uint32_t state;
    uint8_t mask;
    int failAt;    // the row request that returns `failWith`, or -1
    int32_t failWith;
    int requests = 0;
    std::vector<uint8_t> pixels; // what was handed over, by row number
    int32_t width = 0;
};

int32_t fillRow(int32_t kind, void *record, void *userData)
{
    QKFUZZ_CHECK(kind == qkGifKindRow);
    auto &row = *static_cast<qkGifRowInfo *>(record);
    auto &source = *static_cast<RowSource *>(userData);
    QKFUZZ_CHECK(row.one == 1 && row.count == source.width && row.width == source.width && row.pixels);
    // The request is counted on each call, failing or not. A failing call returns before it fills
    // anything, so that row stays zero in source.pixels; a failWith of 1 is the normal answer and
    // does not count as a failure.
    if (source.requests++ == source.failAt && source.failWith != 1)
        return source.failWith;
    for (int32_t i = 0; i < row.count; ++i) {
        // A linear congruential generator makes the pixels, so a 16-bit seed from the input is
        // enough for a whole image and the same input always gives the same rows.
        source.state = source.state * 1103515245u + 12345u;
        row.pixels[i] = static_cast<uint8_t>((source.state >> 16) & source.mask);
    }
    // The copy goes to the place given by the row number, not by the request count, so the order
    // in which rows are asked for does not matter.
    std::copy(row.pixels, row.pixels + row.count, source.pixels.begin() + ptrdiff_t(row.row) * row.count);
    return 1;
}

struct ReadBack {
    std::vector<ExpectedBlock> blocks;
};

// Keeps only what is compared later: an image's position, size, interlacing and pixels, or an
// extension's payload. The screen falls to the default case and leaves no block.
int32_t collect(int32_t kind, void *record, void *userData)
{
    auto &back = *static_cast<ReadBack *>(userData);
    switch (kind) {
    case qkGifKindImage: {
        auto &i = *static_cast<qkGifImageInfo *>(record);
        // The pixels start as zeros and the rows that follow fill them in, so a row that is never
        // delivered shows up as zeros.
        back.blocks.push_back({kind, i.left, i.top, i.width, i.height, i.interlaced,
                               std::vector<uint8_t>(size_t(i.width) * size_t(i.height))});
        break;
    }
    case qkGifKindRow: {
        auto &r = *static_cast<qkGifRowInfo *>(record);
        QKFUZZ_CHECK(!back.blocks.empty() && back.blocks.back().kind == qkGifKindImage);
        QKFUZZ_CHECK(r.count == r.width);
        // Rows belong to the image delivered last, and the row number gives their place in it.
        std::copy(r.pixels, r.pixels + r.count, back.blocks.back().bytes.begin() + ptrdiff_t(r.row) * r.width);
        break;
    }
    case qkGifKindPlainText: {
        auto &t = *static_cast<qkGifPlainTextInfo *>(record);
        back.blocks.push_back({kind, 0, 0, 0, 0, 0, std::vector<uint8_t>(t.text, t.text + t.textLength)});
        break;
    }
    case qkGifKindComment: {
        auto &c = *static_cast<qkGifCommentInfo *>(record);
        back.blocks.push_back({kind, 0, 0, 0, 0, 0, std::vector<uint8_t>(c.data, c.data + c.length)});
        break;
    }
    case qkGifKindApplication: {
        auto &a = *static_cast<qkGifAppInfo *>(record);
        back.blocks.push_back({kind, 0, 0, 0, 0, 0, std::vector<uint8_t>(a.data, a.data + a.dataLength)});
        break;
    }
    default: break;
    }
    return 0;
}

std::vector<qkGifPaletteEntry> palette(ByteSource &in, int32_t count)
{
    // A count of -5 gives no entries and one of 70000 gives 256, so a wild count from the input
    // cannot cause a huge allocation.
    std::vector<qkGifPaletteEntry> entries(size_t(std::clamp(count, 0, 256)));
    // A braced list is evaluated from left to right, so the four bytes enter each entry in input
    // order.
    for (auto &entry : entries)
        entry = {in.byte(), in.byte(), in.byte(), in.byte()};
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64_t live = qk::testing::liveAllocations();
    ByteSource in(data, size);
    std::vector<ExpectedBlock> expected;
    bool complete = true;
    {
        qkfuzz::MemoryFile file;
        qkGifHandle handle = qkGifOpenWriteFile(file.path());
        QKFUZZ_CHECK(handle);

        qkGifScreenInfo screen{};
        // Half of the first bytes select a full 32-bit width, which may be negative or above
        // 65535; the height always fits in 16 bits.
        screen.width = in.byte() % 2 ? in.i32() : in.u16();
        screen.height = in.u16();
        screen.backgroundIndex = in.byte();
        screen.hasGlobalPalette = in.byte() % 3;
        screen.colorCount = in.byte() % 2 ? in.i32() : in.byte() + 1;
        std::vector<qkGifPaletteEntry> global = palette(in, screen.colorCount);
        screen.palette = in.byte() % 8 ? global.data() : nullptr;
        // A count of 70000 is lowered to the 256 entries that exist, while a negative count stays
        // as it is and reaches the writer.
        if (screen.palette && size_t(std::max(screen.colorCount, 0)) > global.size())
            screen.colorCount = int32_t(global.size()); // a host never passes more entries than it has
        screen.sorted = in.byte();
        // Writes to this file never fail, so 0 means a refused screen.
        bool screenFits = screen.width >= 0 && screen.width <= 65535 &&
                          (!screen.hasGlobalPalette || !screen.palette ||
                           (screen.colorCount >= 1 && screen.colorCount <= 256));
        // For a screen, -1 means accepted and 0 refused. A width of 70000 must give 0; a refused
        // screen does not end the run, and the blocks below are still written.
        QKFUZZ_CHECK(qkGifWriteFile(handle, qkGifKindScreen, &screen) == (screenFits ? -1 : 0));

        // The input is tested only between blocks. One that runs out inside a block is finished
        // with zeros from ByteSource.
        for (int block = 0; block < 12 && !in.empty(); ++block) {
            switch (in.byte() % 5) {
            case 0: {
                qkGifImageInfo image{};
                image.left = in.u16();
                image.top = in.u16();
                image.width = in.byte() % 48;
                image.height = in.byte() % 48;
                // Sizes normally lie between 0 and 47, which keeps images small but includes empty
                // ones; this rare byte swaps in any 32-bit width.
                if (in.byte() == 0xFF)
                    image.width = in.i32();
                image.interlaced = in.byte() % 4;
                image.hasLocalPalette = in.byte() % 2;
                image.colorCount = in.byte() % 2 ? in.i32() : in.byte() + 1;
                std::vector<qkGifPaletteEntry> local = palette(in, image.colorCount);
                image.palette = local.data();
                if (size_t(std::max(image.colorCount, 0)) > local.size())
                    image.colorCount = int32_t(local.size());
                image.hasGraphicControl = in.byte() % 2;
                image.delay = in.i32();
                image.disposal = in.byte();
                // The mask 0x03 limits the pixels to four values, and 0xFF allows all 256. Until a
                // failure is chosen below, failAt is -1, which no request number matches.
                RowSource rows{in.u16(), uint8_t(in.byte() % 2 ? 0x03 : 0xFF), -1, 1, 0, {}, 0};
                if (in.byte() % 4 == 0) {
                    // The row can be as high as 49 while images have at most 47 rows, so the
                    // chosen failure may never be reached.
                    rows.failAt = in.byte() % 50;
                    rows.failWith = int8_t(in.byte());
                }
                // The height needs no test for negative values, as it comes from a remainder. With
                // a width out of range the pixels stay empty, so fillRow must not be called for
                // such an image.
                bool validSize = image.width >= 0 && image.width <= 65535 && image.height <= 65535;
                rows.width = image.width;
                if (validSize)
                    rows.pixels.resize(size_t(image.width) * size_t(image.height));
                image.rowCallback = in.byte() % 16 ? fillRow : nullptr;
                image.rowUserData = &rows;
                int32_t result = qkGifWriteFile(handle, qkGifKindImage, &image);
                QKFUZZ_CHECK(result == -1 || result == 0 || result == 1);
                // The break leaves only the switch: the image is not expected in the file, and the
                // next block follows.
                if (result == -1)
                    break; // refused before anything was written
                if (result == 0) {
                    // The flag is never set again, so later blocks are still written but the file
                    // is not read back.
                    complete = false;
                    break;
                }
                // A host that returns 2 early ends the image there; rows it
                // never filled read back as the zeros of an unfinished image,
                // so only images with every row count as checkable.
                if (rows.failAt >= 0 && rows.failAt < image.height && rows.failWith != 1)
                    complete = false;
                // Added after the write, because fillRow fills rows.pixels during it. The
                // interlaced field was drawn from 0 to 3 and is reduced to 0 or 1 here, the form
                // compared with what the reader delivers.
                expected.push_back({qkGifKindImage, image.left & 0xFFFF, image.top & 0xFFFF, image.width,
                                    image.height, image.interlaced != 0, rows.pixels});
                break;
            }
            case 1:
            case 2:
            case 3: {
                // Gives 3, 4 or 5. The block number takes part, so the same input byte selects
                // another kind in the next block: with byte 0, block 3 gives 3 and block 4 gives
                // 4.
                int kind = 3 + (block + in.byte()) % 3;
                // Up to 1199 bytes, well over the 255 that one GIF sub-block holds, or a short
                // payload of 0 to 7 bytes.
                std::vector<uint8_t> payload(in.byte() % 2 ? in.u16() % 1200 : in.byte() % 8);
                for (uint8_t &b : payload)
                    b = in.byte();
                int32_t length = int32_t(payload.size());
                const uint8_t *bytes = payload.data();
                // Subtracting 1 makes even an empty payload negative: 0 becomes -1 and 5 becomes
                // -6.
                if (in.byte() == 0xEE)
                    length = -length - 1; // refused
                if (kind == qkGifKindPlainText) {
                    qkGifPlainTextInfo text{};
                    text.width = in.u16();
                    text.height = in.u16();
                    text.hasGraphicControl = in.byte() % 2;
                    text.textLength = length;
                    text.text = bytes;
                    QKFUZZ_CHECK(qkGifWriteFile(handle, kind, &text) == (length < 0 ? 0 : -1));
                } else if (kind == qkGifKindComment) {
                    qkGifCommentInfo comment{0, length, bytes};
                    QKFUZZ_CHECK(qkGifWriteFile(handle, kind, &comment) == (length < 0 ? 0 : -1));
                } else {
                    qkGifAppInfo app{};
                    for (uint8_t &b : app.identifier)
                        b = in.byte();
                    app.dataLength = length;
                    app.data = bytes;
                    QKFUZZ_CHECK(qkGifWriteFile(handle, kind, &app) == (length < 0 ? 0 : -1));
                }
                // Empty chains are delivered too, with length 0.
                if (length >= 0)
                    expected.push_back({kind, 0, 0, 0, 0, 0, payload});
                break;
            }
            default: {
                int32_t kind = in.i32();
                if (kind >= 1 && kind <= 5) {
                    // A null image is refused before anything is written
                    // (-1); a null record of another kind gets 0.
                    QKFUZZ_CHECK(qkGifWriteFile(handle, kind, nullptr) == (kind == qkGifKindImage ? -1 : 0));
                } else {
                    // A valid pointer to zeros leaves the kind as the only reason for refusal.
                    // Nothing is added to the expected list, so a stray block in the file would
                    // fail the comparison.
                    uint8_t junk[64] = {};
                    QKFUZZ_CHECK(qkGifWriteFile(handle, kind, junk) == 0);
                }
            }
            }
        }
        QKFUZZ_CHECK(qkGifCloseWriteFile(handle) == 1);

        std::vector<uint8_t> written = file.contents();
        // The dump is made before the checks below, so the file exists even when one of them
        // aborts. A path that cannot be opened is passed over.
        if (const char *dump = std::getenv("QKFUZZ_DUMP")) {
            if (std::FILE *out = std::fopen(dump, "wb")) {
                std::fwrite(written.data(), 1, written.size(), out);
                std::fclose(out);
            }
        }
        QKFUZZ_CHECK(!written.empty() && written.back() == 0x3B);
        // A refused screen record leaves the file without its header.
        bool hasHeader = written.size() >= 14 && std::equal(written.begin(), written.begin() + 6, "GIF89a");
        // The 14 bytes are the least a GIF with a header can have: 6 for the signature, 7 for the
        // screen descriptor and 1 for the trailer.
        if (complete && hasHeader) {
            qkGifHandle reader = qkGifOpenReadFile(file.path());
            QKFUZZ_CHECK(reader);
            ReadBack back;
            // One call reads the file from its screen to its trailer.
            (void)qkGifReadFile(reader, collect, &back);
            qkGifCloseReadFile(reader);
            // Must come before the loop, which indexes both lists with the same i.
            QKFUZZ_CHECK(back.blocks.size() == expected.size());
            for (size_t i = 0; i < expected.size(); ++i) {
                const ExpectedBlock &want = expected[i], &got = back.blocks[i];
                QKFUZZ_CHECK(got.kind == want.kind && got.bytes == want.bytes);
                QKFUZZ_CHECK(got.left == want.left && got.top == want.top && got.width == want.width &&
                             got.height == want.height && got.interlaced == want.interlaced);
            }
        }
    }
    // Compared after the inner scope has ended, when both handles are closed and the file and
    // block lists are gone.
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
