// The GIF writer and its image encoding bridge: the bytes of every block, the
// code size rules, the records it refuses, its failure paths, and round trips
// through the reader.
#include "gif/handle.h"
#include "gif/image_writer.h"
#include "gif_tables.h"
#include "io/alloc_testing.h"
#include "qkgif.h"
#include "support/gif_file.h"
#include "support/row_order.h"
#include "support/temp_file.h"
#include "support/write_faults.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace qk::test {
namespace {

// Each part may be written as a braced byte list at the call, so {codeSize} stands for one byte of
// that value, not for a length. An empty part adds nothing, which lets a caller pass an absent
// colour table without a special case.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Entries whose reserved byte is set, to show that it is never written.
Palette testPalette(int32_t count)
{
    // Entry i holds i, 255 - i and i * 7 cut to 8 bits, so entry 40 is 40, 215, 24. The first two
    // components alone tell up to 256 entries apart, so a shifted table or swapped components show
    // in a comparison, and entry 0 is 0, 255, 0, which differs from zero padding. The count must
    // not be negative, since it is cast to size_t.
    Palette palette(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        palette[size_t(i)] = qkGifPaletteEntry{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), 0xEE};
    return palette;
}

// The triplets of a palette, padded with zero triplets to `entries`.
Bytes tableBytes(const Palette &palette, size_t entries)
{
    Bytes out;
    for (const qkGifPaletteEntry &entry : palette)
        out.insert(out.end(), {entry.red, entry.green, entry.blue});
    // The resize pads a short palette and also cuts a long one: with entries 0 the result is empty
    // whatever the palette holds, which CodeSizeFromTablesAndScreen uses for images without a
    // local table. Three colours with 4 entries give 9 bytes of colours and 3 zeros.
    out.resize(entries * 3, 0);
    return out;
}

// Runs the LZW encoder or decoder over the chunks and returns its output
// joined; the coders are tested on their own, here they give the reference.
Bytes runCoder(bool compress, uint8_t codeSize, const std::vector<Bytes> &chunks)
{
    // The callbacks below have no captures and reach this state through their user pointer. When
    // the chunks run out, the input callback answers with endStatus: qkLZWInputEnd tells the
    // encoder that its input is complete, while the decoder gets 0 if it asks past the last chunk.
    struct Run {
        const std::vector<Bytes> *chunks;
        size_t next;
        int32_t endStatus;
        Bytes out;
    } run{&chunks, 0, compress ? qkLZWInputEnd : 0, {}};
    qkLZWCallbacks callbacks{
        [](int32_t *count, const uint8_t **data, void *user) -> int32_t {
            auto &r = *static_cast<Run *>(user);
            // Empty chunks are stepped over, so the coder is not handed a count of 0 with status
            // 1. An input of one empty chunk therefore goes straight to endStatus, and that is how
            // the stream of an image without rows is made.
            while (r.next < r.chunks->size() && (*r.chunks)[r.next].empty())
                ++r.next;
            if (r.next == r.chunks->size())
                return r.endStatus;
            const Bytes &chunk = (*r.chunks)[r.next++];
            *count = int32_t(chunk.size());
            *data = chunk.data();
            return 1;
        },
        [](int32_t count, const uint8_t *data, void *user) -> int32_t {
            auto &r = *static_cast<Run *>(user);
            r.out.insert(r.out.end(), data, data + count);
            return 1;
        },
        &run, compress ? 255 : 4096};
    qkLZWParams params{12, codeSize};
    // A coder that does not end with qkLZWResultOk fails the test here, but the bytes gathered so
    // far are still returned, so the caller's own comparison runs as well.
    EXPECT_EQ(compress ? qkLZWCompress(&callbacks, &params) : qkLZWDecompress(&callbacks, &params), qkLZWResultOk);
    return run.out;
}

// The whole input goes in as one chunk, while the writer gets its pixels row by row. Comparing the
// two thus also requires that the code stream does not depend on how the input is divided.
Bytes lzwStream(uint8_t codeSize, const Bytes &input)
{
    return runCoder(true, codeSize, {input});
}

// Data cut into sub-blocks of at most 255 bytes, with the block terminator.
Bytes subBlocks(const Bytes &data)
{
    // 256 bytes become a block of 255, a block of 1 and the terminator. 255 bytes become one full
    // block and the terminator, with no empty block between them, and no data at all gives the
    // terminator alone.
    Bytes out;
    for (size_t at = 0; at < data.size(); at += 255) {
        size_t n = std::min<size_t>(255, data.size() - at);
        out.push_back(uint8_t(n));
        out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    }
    out.push_back(0x00);
    return out;
}

// Rows of a row-major image concatenated in the order they are coded.
Bytes inCodingOrder(const Bytes &pixels, int32_t width, int32_t height, bool interlaced)
{
    // Row r starts at byte r * width, so pixels has to hold width * height bytes. For 7 interlaced
    // rows the order is 0, 4, 2, 6, 1, 3, 5; without interlacing the result equals the input.
    Bytes out;
    for (int32_t r : storedRowOrder(height, interlaced))
        out.insert(out.end(), pixels.begin() + long(r) * width, pixels.begin() + long(r + 1) * width);
    return out;
}

// The image data the writer must produce for these rows: the code size byte,
// the code stream in sub-blocks, and the terminator.
Bytes imageData(uint8_t codeSize, const Bytes &rowsInOrder)
{
    // The code size serves twice, as the leading byte and as the encoder's parameter. The
    // reference stream comes from the library's own encoder, so a comparison with it checks order,
    // framing and code size; the literal bytes in FiveByThreeExample and HeightZeroCallsNoHost pin
    // the codes themselves.
    return cat({{codeSize}, subBlocks(lzwStream(codeSize, rowsInOrder))});
}

// A row source for the writer that notes every request and can answer one
// of them with another status.
struct Rows {
    // This is both the stride within pixels and the number of bytes copied into the writer's row,
    // so it has to equal the width of the image record that uses these rows.
    int32_t width = 0;
    Bytes pixels; // row-major
    int32_t statusAtCall = 0; // 1-based call that gets `status`; 0 none
    int32_t status = 1;
    // Copies of the records as they came in, in call order. Tests that use one Rows for several
    // images clear this between runs, because statusAtCall and the expected row lists count from
    // its start.
    std::vector<qkGifRowInfo> requests;

    // A static member, so that it fits the plain function pointer of the image record; the Rows
    // object comes back through userData. The request is noted before the status check, so size()
    // is already the 1-based number of this call, and a statusAtCall of 0 matches no call. A call
    // answered with the special status leaves the row buffer unfilled.
    static int32_t call(int32_t kind, void *record, void *userData)
    {
        auto &self = *static_cast<Rows *>(userData);
        EXPECT_EQ(kind, qkGifKindRow);
        auto &row = *static_cast<qkGifRowInfo *>(record);
        self.requests.push_back(row);
        if (int32_t(self.requests.size()) == self.statusAtCall)
            return self.status;
        // The source row is chosen by the row number in the request, not by the count of calls, so
        // an interlaced image gets the right pixels whatever order it asks in. With width 5, row 4
        // is read from byte 20.
        std::memcpy(row.pixels, self.pixels.data() + size_t(row.row) * size_t(self.width), size_t(self.width));
        return 1;
    }

    [[nodiscard]] std::vector<int32_t> rowsRequested() const
    {
        std::vector<int32_t> rows;
        for (const qkGifRowInfo &r : requests)
            rows.push_back(r.row);
        return rows;
    }
};

Rows rowsOf(int32_t width, Bytes pixels)
{
    Rows rows;
    rows.width = width;
    rows.pixels = std::move(pixels);
    return rows;
}

// The record keeps the address of rows, so rows must stay alive and in place until the image is
// written. Members not set here are zero: position 0, 0, not interlaced, no local palette and no
// graphic control. A test then changes just what it is about.
qkGifImageInfo imageRecord(int32_t width, int32_t height, Rows &rows)
{
    qkGifImageInfo info{};
    info.width = width;
    info.height = height;
    info.rowCallback = Rows::call;
    info.rowUserData = &rows;
    return info;
}

// Runs body on a fresh write handle, closes it, and returns the file.
Bytes writeWith(const std::function<void(qkGifHandle)> &body, const std::string &name = "out.gif")
{
    // The file is read only after the close, because the stream buffers its output and the close
    // also adds the trailer. The close's result is not passed on; tests that care about it open
    // and close a handle themselves. If the open fails, that is recorded as a failure, the body
    // does not run and the result is empty.
    std::string path = tempPath(name).string();
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    EXPECT_NE(handle, nullptr);
    if (!handle)
        return {};
    body(handle);
    qkGifCloseWriteFile(handle);
    return readFileBytes(path);
}

// The close writes this byte even when nothing else was written, so a refused record on a fresh
// handle leaves a file of exactly this one byte.
const Bytes trailer = {0x3B};

// The 13 header bytes of a screen without a table; no image here needs more.
const Bytes plainScreen = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x70, 0, 0};

// 256 colours without a table declare a depth of 8 bits, stored as 7 in bits 4 to 6, which is the
// 0x70 in plainScreen. Images written after it without a local table therefore use code size 8.
void writePlainScreen(qkGifHandle handle)
{
    qkGifScreenInfo screen{};
    screen.width = 1;
    screen.height = 1;
    screen.colorCount = 256;
    EXPECT_EQ(qkGifWriteFile(handle, qkGifKindScreen, &screen), -1);
}

// The separator and descriptor of an image at 0, 0 without a local table.
Bytes descriptorOf(const qkGifImageInfo &image)
{
    // The 16-bit fields are stored low byte first, so a width of 300 becomes 0x2C, 0x01. Of the
    // packed byte only the interlace bit is formed and left and top are fixed at 0, so this suits
    // only records without a position or a local table.
    return {0x2C, 0, 0, 0, 0, uint8_t(image.width), uint8_t(image.width >> 8), uint8_t(image.height),
            uint8_t(image.height >> 8), uint8_t(image.interlaced ? 0x40 : 0x00)};
}

// --- colour tables and code sizes --------------------------------------------

// What a table of count colours is stored and declared with, and the code
// size of an image it covers, as the writer, the encoder and the tool take
// them from gif_tables.h.
TEST(TableRules, EntriesSizeFieldAndCodeSize)
{
    // The size field f stands for 2 << f entries, and the code size is f + 1 but at least 2. Five
    // colours round up to 8 entries, field 2, code size 3. Counts of 0 to 2 share field 0, which
    // leaves the code size to the screen, and 1000 stops at 256 entries.
    struct Case {
        int32_t count, entries, sizeField, codeSize;
        bool localSetsCodeSize; // a local table of count colours, not the screen, gives the code size
    };
    const Case cases[] = {
        {0, 2, 0, 2, false},    {1, 2, 0, 2, false},     {2, 2, 0, 2, false},     {3, 4, 1, 2, true},
        {4, 4, 1, 2, true},     {5, 8, 2, 3, true},      {8, 8, 2, 3, true},      {9, 16, 3, 4, true},
        {16, 16, 3, 4, true},   {17, 32, 4, 5, true},    {128, 128, 6, 7, true},  {129, 256, 7, 8, true},
        {256, 256, 7, 8, true}, {1000, 256, 7, 8, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(qk::tableEntries(c.count), c.entries);
        const int32_t field = qk::tableSizeField(c.count);
        EXPECT_EQ(field, c.sizeField);
        EXPECT_EQ(qk::lzwCodeSize(field), c.codeSize);
        EXPECT_EQ(qk::localTableSetsCodeSize(field), c.localSetsCodeSize);
    }
}

// --- kind 1: header, logical screen descriptor, global colour table ----------

// The screen's colour resolution shows again in the code size of an image
// without a local table written after it: its bits, at least 2.
TEST(WriterScreen, BytesFlagsAndBitDepth)
{
    struct Case {
        const char *name;
        int32_t hasGlobalPalette;
        int32_t colorCount;
        bool withPalette;
        int32_t sorted;
        uint8_t packed;
        size_t tableEntries; // 0: no table written
        uint8_t imageCodeSize;
    };
    // The packed byte holds the table flag 0x80, the depth minus 1 in bits 4 to 6, the sorted bit
    // 0x08 and the size field. FiveRoundsToEight gives 0x80 + 0x20 + 0x08 + 0x02 = 0xAA. Any
    // non-zero hasGlobalPalette asks for a table, while sorted counts only by its low bit, so 2
    // leaves it clear.
    const Case cases[] = {
        {"256Sorted", 1, 256, true, 1, 0xFF, 256, 8},
        {"16Unsorted", 1, 16, true, 0, 0xB3, 16, 4},
        {"2Sorted", 1, 2, true, 1, 0x88, 2, 2},
        {"FlagClear", 0, 16, true, 0, 0x30, 0, 4},
        {"NullPalette", 1, 16, false, 0, 0x30, 0, 4},
        {"FlagTwoStillWrites", 2, 4, true, 0, 0x91, 4, 2},
        {"SortedTwoLeavesTheBitClear", 1, 4, true, 2, 0x91, 4, 2},
        // Counts that are not a power of two are rounded up, the table padded
        // with zero entries, and the depth taken from the rounded count.
        {"OneRoundsToTwo", 1, 1, true, 0, 0x80, 2, 2},
        {"ThreeRoundsToFour", 1, 3, true, 0, 0x91, 4, 2},
        {"FiveRoundsToEight", 1, 5, true, 1, 0xAA, 8, 3},
        {"129RoundsTo256", 1, 129, true, 0, 0xF7, 256, 8},
        {"255RoundsTo256", 1, 255, true, 0, 0xF7, 256, 8},
        {"NoTableFiveDeclaresThreeBits", 0, 5, false, 0, 0x20, 0, 3},
        {"NoTableNoCount", 0, 0, false, 0, 0x00, 0, 2},
        // Without a table, 257 to 511 colours declare 256 entries and larger
        // counts 2.
        {"NoTable300DeclaresEightBits", 0, 300, false, 0, 0x70, 0, 8},
        {"NoTableCountTooLarge", 0, 1000, false, 0, 0x00, 0, 2},
        {"NoTableNegativeCount", 0, -4, false, 0, 0x00, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Palette palette = testPalette(c.colorCount > 0 && c.colorCount <= 256 ? c.colorCount : 1);
        qkGifScreenInfo screen{};
        // This value must appear nowhere in the output. The background index 0x1AB loses its high
        // bits and is written as 0xAB, and width and height go out low byte first.
        screen.reserved = 0x7777;
        screen.width = 0x1234;
        screen.height = 0x0567;
        screen.backgroundIndex = 0x1AB;
        screen.hasGlobalPalette = c.hasGlobalPalette;
        screen.colorCount = c.colorCount;
        screen.palette = c.withPalette ? palette.data() : nullptr;
        screen.sorted = c.sorted;
        // The image is there to reveal the depth that the handle remembers from the screen. Its
        // pixels 1 and 0 fit the smallest code size, 2, so the same two pixels work in every case.
        Rows rows = rowsOf(2, {1, 0});
        qkGifImageInfo image = imageRecord(2, 1, rows);
        Bytes file = writeWith([&](qkGifHandle handle) {
            EXPECT_EQ(qkGifWriteFile(handle, qkGifKindScreen, &screen), -1);
            EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &image), 1);
        }, c.name);
        Bytes table = c.tableEntries ? tableBytes(palette, c.tableEntries) : Bytes{};
        // The whole file is compared, so a table written when none is due, or a missing padding
        // entry, shows up as a shift of all that follows.
        EXPECT_EQ(file, cat({{'G', 'I', 'F', '8', '9', 'a', 0x34, 0x12, 0x67, 0x05, c.packed, 0xAB, 0x00}, table,
                             descriptorOf(image), imageData(c.imageCodeSize, {1, 0}), trailer}));
    }
}

TEST(WriterScreen, RefusesBeforeAnyByte)
{
    struct Case {
        const char *name;
        int32_t width, height, hasGlobalPalette, colorCount;
    };
    for (const Case &c : {Case{"257Colours", 1, 1, 1, 257}, Case{"1000Colours", 1, 1, 1, 1000},
                          Case{"ZeroColoursWithTable", 1, 1, 1, 0}, Case{"NegativeColours", 1, 1, 1, -4},
                          Case{"Width65536", 65536, 1, 0, 2}, Case{"HeightNegative", 1, -1, 0, 2}}) {
        SCOPED_TRACE(c.name);
        // The palette is full and its pointer is not null, so a refusal can only come from the
        // counts or the dimensions. The two dimension cases ask for no table and a colour count of
        // 2, so there the size alone is at fault.
        Palette palette = testPalette(256);
        qkGifScreenInfo screen{};
        screen.width = c.width;
        screen.height = c.height;
        screen.hasGlobalPalette = c.hasGlobalPalette;
        screen.colorCount = c.colorCount;
        screen.palette = palette.data();
        // In the cases with 2 colours, a depth taken from the refused screen would give code size
        // 2. The expected 8 is what a handle uses when no screen has been written.
        Rows rows = rowsOf(2, {1, 0});
        qkGifImageInfo image = imageRecord(2, 1, rows);
        Bytes file = writeWith([&](qkGifHandle handle) {
            EXPECT_EQ(qkGifWriteFile(handle, qkGifKindScreen, &screen), 0);
            EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &image), 1);
        }, c.name);
        // Nothing of the screen, and the image coded as before any screen.
        EXPECT_EQ(file, cat({descriptorOf(image), imageData(8, {1, 0}), trailer}))
            << "a refused screen leaves the bit depth alone";
    }
}

// --- kind 2: graphic control, descriptor, local colour table ----------------

TEST(WriterImage, DescriptorExampleWithGraphicControl)
{
    // The values stay below 16 and so fit code size 4. The seven rows start with 0, 10, 4, 14, 8,
    // 2 and 12, so no two are alike and a wrong interlace order changes the coded data, not only
    // the list of requests.
    Bytes pixels(35);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i * 5 + i / 5) % 16);
    Rows rows = rowsOf(5, pixels);
    Palette palette = testPalette(16);
    qkGifImageInfo image = imageRecord(5, 7, rows);
    image.size = 12345;
    image.left = 0x0102;
    image.top = 0x0304;
    image.interlaced = 1;
    image.hasLocalPalette = 1;
    image.colorCount = 16;
    image.palette = palette.data();
    image.sorted = 1;
    image.hasGraphicControl = 1;
    image.transparent = 1;
    image.userInput = 1;
    image.disposal = 5;
    image.delay = 0x1234;
    image.transparentIndex = 0x33;
    // The result starts at -2, which is none of the values 1, 0 and -1 that the tests expect from
    // a call, so a body that did not store its result would be noticed.
    int32_t result = -2;
    Bytes file = writeWith([&](qkGifHandle handle) { result = qkGifWriteFile(handle, qkGifKindImage, &image); });
    EXPECT_EQ(result, 1);
    // The control's packed byte is 5 << 2 for the disposal, 2 for user input and 1 for
    // transparency, together 0x17. The descriptor's is 0x80 local table, 0x40 interlaced, 0x20
    // sorted and size field 3, together 0xE3. The transparent index 0x33 is written although the
    // table has 16 entries, and the record's size value 12345 is not written at all.
    EXPECT_EQ(file, cat({{0x21, 0xF9, 0x04, 0x17, 0x34, 0x12, 0x33, 0x00},
                         {0x2C, 0x02, 0x01, 0x04, 0x03, 0x05, 0x00, 0x07, 0x00, 0xE3}, tableBytes(palette, 16),
                         imageData(4, inCodingOrder(pixels, 5, 7, true)), trailer}));
    // The four passes for height 7 start at rows 0, 4, 2 and 1 with steps of 8, 8, 4 and 2, which
    // gives 0, then 4, then 2 and 6, then 1, 3 and 5.
    EXPECT_EQ(rows.rowsRequested(), (std::vector<int32_t>{0, 4, 2, 6, 1, 3, 5}));
}

TEST(WriterImage, GraphicControlPackedByteAndLowBits)
{
    struct Case {
        uint8_t transparent, userInput, disposal;
        int32_t delay, left, top;
        Bytes expected;
    };
    // The second case holds values too wide for their fields. Flags of 2 have a clear low bit and
    // so set nothing, disposal 15 is cut to 7 and gives 7 << 2 = 0x1C, and delay, left and top
    // keep their low 16 bits, which makes 0x51234 come out as 0x34, 0x12. The last case shows that
    // a control of zeros is still written, with its transparent index, once hasGraphicControl is
    // set.
    for (const Case &c : {Case{1, 1, 5, 0x1234, 0x0102, 0x0304,
                               {0x21, 0xF9, 0x04, 0x17, 0x34, 0x12, 0x33, 0x00, 0x2C, 0x02, 0x01, 0x04, 0x03}},
                          Case{2, 2, 15, 0x51234, 0x10102, 0x7FFF0304,
                               {0x21, 0xF9, 0x04, 0x1C, 0x34, 0x12, 0x33, 0x00, 0x2C, 0x02, 0x01, 0x04, 0x03}},
                          Case{0, 0, 0, 0, 0, 0,
                               {0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x33, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00}}}) {
        Rows rows = rowsOf(1, {0});
        qkGifImageInfo image = imageRecord(1, 1, rows);
        image.hasGraphicControl = 1;
        image.transparent = c.transparent;
        image.userInput = c.userInput;
        image.disposal = c.disposal;
        image.delay = c.delay;
        image.transparentIndex = 0x33;
        image.left = c.left;
        image.top = c.top;
        Bytes file = writeWith([&](qkGifHandle handle) { EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &image), 1); });
        ASSERT_GE(file.size(), c.expected.size());
        // Only the bytes up to the top field are compared; the rest of the descriptor and the
        // image data are the business of the other tests.
        EXPECT_EQ(Bytes(file.begin(), file.begin() + long(c.expected.size())), c.expected);
    }
}

// The code size comes from the local table's size bits when they are not 0,
// else from the screen's bit depth; sizes below 2 become 2.
TEST(WriterImage, CodeSizeFromTablesAndScreen)
{
    struct Case {
        const char *name;
        int32_t screenColors; // -1: no screen written; 0: screen without table or count
        int32_t localColors;  // 0: no local table
        int32_t interlaced, sorted;
        uint8_t packed;
        uint8_t codeSize;
    };
    // Two local colours have size field 0, so Local2SortedInterlacedKeepsScreenDepth takes 8 from
    // the 256-colour screen. A hundred local colours become 128, field 6 and code size 7, with
    // 0x80 + 0x20 + 0x06 = 0xA6 as the packed byte, and the screen's 2 colours do not matter
    // there.
    const Case cases[] = {
        {"Screen256Interlaced", 256, 0, 1, 0, 0x40, 8},
        {"Local2SortedInterlacedKeepsScreenDepth", 256, 2, 1, 1, 0xE0, 8},
        {"NoScreenCall", -1, 0, 0, 0, 0x00, 8},
        {"Screen16", 16, 0, 0, 0, 0x00, 4},
        {"Screen2GivesTwo", 2, 0, 0, 0, 0x00, 2},
        {"ScreenWithoutCount", 0, 0, 0, 0, 0x00, 2},
        {"Local4", 256, 4, 0, 0, 0x81, 2},
        {"Local256", 2, 256, 0, 0, 0x87, 8},
        {"Local3RoundsToFour", 256, 3, 0, 0, 0x81, 2},
        {"Local100RoundsTo128", 2, 100, 0, 1, 0xA6, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Palette global = testPalette(c.screenColors > 0 ? c.screenColors : 1);
        Palette local = testPalette(c.localColors > 0 ? c.localColors : 1);
        Rows rows = rowsOf(3, {0, 1, 1});
        qkGifImageInfo image = imageRecord(3, 1, rows);
        image.interlaced = c.interlaced;
        image.sorted = c.sorted;
        if (c.localColors) {
            image.hasLocalPalette = 1;
            image.colorCount = c.localColors;
            image.palette = local.data();
        }
        size_t headerBytes = 0;
        Bytes file = writeWith([&](qkGifHandle handle) {
            if (c.screenColors >= 0) {
                qkGifScreenInfo screen{};
                screen.width = screen.height = 3;
                screen.hasGlobalPalette = c.screenColors > 0;
                screen.colorCount = c.screenColors;
                screen.palette = global.data();
                EXPECT_EQ(qkGifWriteFile(handle, qkGifKindScreen, &screen), -1);
                // The table size is counted without padding, which holds because each screen count
                // in the cases is 0 or a power of two. A case with, say, 5 screen colours would
                // need its rounded count of 8 here.
                headerBytes = 13 + (c.screenColors > 0 ? 3 * size_t(c.screenColors) : 0);
            }
            EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &image), 1);
        }, c.name);
        // The number of entries is read back from the expected packed byte: 0x86 has size field 6
        // and 2 << 6 is 128. Field 0 with a local table means 2 entries, and without one
        // tableBytes is asked for none.
        size_t localEntries = c.localColors ? size_t(2) << (c.packed & 7) : 0;
        Bytes expected = cat({{0x2C, 0, 0, 0, 0, 3, 0, 1, 0, c.packed}, tableBytes(local, localEntries),
                              imageData(c.codeSize, {0, 1, 1}), trailer});
        ASSERT_GE(file.size(), headerBytes);
        EXPECT_EQ(Bytes(file.begin() + long(headerBytes), file.end()), expected);
    }
}

TEST(WriterImage, AnyNonZeroInterlacedValueMeansInterlaced)
{
    for (int32_t value : {0, 1, 2, 3, -1, 0x100}) {
        SCOPED_TRACE(value);
        Bytes pixels(4 * 10);
        // Each row is filled with its own number, so row 6 is four sixes and the order of the rows
        // can be seen in the coded data.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t(i / 4);
        Rows rows = rowsOf(4, pixels);
        qkGifImageInfo image = imageRecord(4, 10, rows);
        image.interlaced = value;
        Bytes file = writeWith([&](qkGifHandle handle) {
            writePlainScreen(handle);
            EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &image), 1);
        });
        // The screen takes 13 bytes and the separator with the descriptor 10, so the descriptor's
        // packed byte is at 22 and the image data starts at 23. The comparison below drops the
        // last byte, which is the trailer.
        ASSERT_GT(file.size(), 23u);
        bool flag = (file[22] & 0x40) != 0;
        EXPECT_EQ(flag, value != 0);
        // The order is checked against the flag found in the file rather than against value, so
        // the flag a decoder will follow and the order the rows were coded in have to agree.
        EXPECT_EQ(rows.rowsRequested(), storedRowOrder(10, flag));
        EXPECT_EQ(Bytes(file.begin() + 23, file.end() - 1), imageData(8, inCodingOrder(pixels, 4, 10, flag)));
    }
}

// The rows are asked for in the order the descriptor's interlace flag says.
TEST(WriterImage, RowRequestOrder)
{
    struct Case {
        int32_t height, interlaced;
        std::vector<int32_t> rows;
    };
    // For height 10 the passes give 0 and 8, then 4, then 2 and 6, then the odd rows. At height 2
    // the second and third passes hold no row and are skipped. All pixels are 1, so the file is
    // the same in any order and only the list of requests tells the orders apart.
    for (const Case &c : {Case{10, 1, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}}, Case{1, 1, {0}}, Case{2, 1, {0, 1}},
                          Case{5, 1, {0, 4, 2, 1, 3}}, Case{4, 0, {0, 1, 2, 3}}}) {
        SCOPED_TRACE(c.height);
        SCOPED_TRACE(c.interlaced);
        Rows rows = rowsOf(2, Bytes(size_t(2 * c.height), 1));
        qkGifImageInfo image = imageRecord(2, c.height, rows);
        image.interlaced = c.interlaced;
        Bytes file = writeWith([&](qkGifHandle handle) { EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &image), 1); });
        EXPECT_EQ(rows.rowsRequested(), c.rows);
        EXPECT_EQ(file, cat({descriptorOf(image), imageData(8, Bytes(size_t(2 * c.height), 1)), trailer}));
    }
}

// --- kinds 3, 4 and 5, and kinds the writer does not know --------------------

TEST(WriterExtensions, PlainTextCommentAndApplicationBytes)
{
    const uint8_t text[] = {0x41, 0x42, 0x43, 0x44, 0x45};
    // Several members are wider than their fields, to show what is cut: the cell width 0x109 is
    // written as 0x09 and the foreground index 0x10B as 0x0B. In the control, transparent 3 has
    // its low bit set and disposal 15 becomes 7, so the packed byte is 0x1C + 0x02 + 0x01 = 0x1F.
    // The reserved 99 does not appear.
    qkGifPlainTextInfo plain{};
    plain.reserved = 99;
    plain.left = 0x0102;
    plain.top = 0x0304;
    plain.width = 0x0506;
    plain.height = 0x0708;
    plain.cellWidth = 0x109; // low 8 bits
    plain.cellHeight = 10;
    plain.foregroundIndex = 0x10B;
    plain.backgroundIndex = 12;
    plain.hasGraphicControl = 1;
    plain.transparent = 3;
    plain.userInput = 1;
    plain.disposal = 15;
    plain.delay = 0x1234;
    plain.transparentIndex = 0x44;
    plain.textLength = 5;
    plain.text = text;

    const uint8_t commentText[] = {0x61, 0x62, 0x63};
    qkGifCommentInfo comment{7, 3, commentText};
    qkGifCommentInfo emptyComment{0, 0, commentText};
    // A null pointer is accepted when the length is 0. The same pointer with a length of 1 is
    // among the refused records further down.
    qkGifCommentInfo nullEmptyComment{0, 0, nullptr};

    const uint8_t appData[] = {1, 2, 3, 4};
    qkGifAppInfo app{};
    std::memcpy(app.identifier, "ABCDEFGH", 8);
    std::memcpy(app.authCode, "XYZ", 3);
    app.dataLength = 4;
    app.data = appData;
    // The copy keeps the identifier and the code, so the empty extension still has its 11-byte
    // first block, followed directly by the terminator.
    qkGifAppInfo emptyApp = app;
    emptyApp.dataLength = 0;
    emptyApp.data = nullptr;

    struct Case {
        const char *name;
        int32_t kind;
        const void *record;
        Bytes expected;
        int32_t result = -1;
    };
    for (const Case &c : {
             Case{"PlainText", qkGifKindPlainText, &plain,
                  {0x21, 0xF9, 0x04, 0x1F, 0x34, 0x12, 0x44, 0x00, 0x21, 0x01, 0x0C, 0x02, 0x01, 0x04, 0x03, 0x06,
                   0x05, 0x08, 0x07, 0x09, 0x0A, 0x0B, 0x0C, 0x05, 0x41, 0x42, 0x43, 0x44, 0x45, 0x00}},
             Case{"Comment", qkGifKindComment, &comment, {0x21, 0xFE, 0x03, 0x61, 0x62, 0x63, 0x00}},
             Case{"EmptyComment", qkGifKindComment, &emptyComment, {0x21, 0xFE, 0x00}},
             Case{"EmptyCommentWithoutData", qkGifKindComment, &nullEmptyComment, {0x21, 0xFE, 0x00}},
             Case{"Application", qkGifKindApplication, &app,
                  {0x21, 0xFF, 0x0B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x58, 0x59, 0x5A, 0x04, 0x01,
                   0x02, 0x03, 0x04, 0x00}},
             Case{"EmptyApplication", qkGifKindApplication, &emptyApp,
                  {0x21, 0xFF, 0x0B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x58, 0x59, 0x5A, 0x00}},
             // Kinds the writer does not know write nothing and report it.
             Case{"Kind0", 0, &comment, {}, 0},
             Case{"Kind6", 6, &comment, {}, 0},
             Case{"Kind10", qkGifKindRow, &comment, {}, 0},
         }) {
        SCOPED_TRACE(c.name);
        Bytes file = writeWith([&](qkGifHandle handle) { EXPECT_EQ(qkGifWriteFile(handle, c.kind, c.record), c.result); },
                               c.name);
        EXPECT_EQ(file, cat({c.expected, trailer}));
    }
    // A null handle gives 0 for an image too, although a refused image on an open handle gives -1.
    // The record passed here is a comment in both calls, so the handle has to be tested before the
    // record is read as an image.
    EXPECT_EQ(qkGifWriteFile(nullptr, qkGifKindComment, &comment), 0);
    EXPECT_EQ(qkGifWriteFile(nullptr, qkGifKindImage, &comment), 0);
}

TEST(WriterExtensions, PayloadsSplitIntoSubBlocksOf255)
{
    struct Case {
        int32_t length;
        std::vector<size_t> blocks;
    };
    for (const Case &c : {Case{1, {1}}, Case{254, {254}}, Case{255, {255}}, Case{256, {255, 1}},
                          Case{510, {255, 255}}, Case{511, {255, 255, 1}}, Case{1000, {255, 255, 255, 235}}}) {
        SCOPED_TRACE(c.length);
        Bytes payload(size_t(c.length));
        // The step 31 is odd, so any 256 bytes in a row are all different, and a byte lost or
        // repeated at a sub-block boundary changes the result.
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = uint8_t(i * 31 + 7);
        Bytes expected = {0x21, 0xFE};
        size_t at = 0;
        for (size_t n : c.blocks) {
            expected.push_back(uint8_t(n));
            expected.insert(expected.end(), payload.begin() + long(at), payload.begin() + long(at + n));
            at += n;
        }
        expected.insert(expected.end(), {0x00, 0x3B});
        qkGifCommentInfo comment{0, c.length, payload.data()};
        EXPECT_EQ(writeWith([&](qkGifHandle handle) { (void)qkGifWriteFile(handle, qkGifKindComment, &comment); }),
                  expected);
        // This checks the expected bytes themselves: the payload, one length byte for each block,
        // and 4 more for the introducer, the label, the terminator and the trailer. For 256 bytes
        // that is 256 + 2 + 4 = 262.
        EXPECT_EQ(expected.size(), size_t(c.length) + c.blocks.size() + 4);
    }
}

// --- records the writer refuses ------------------------------------------------

TEST(WriterRefuses, BadRecordsLeaveTheFileAsItWas)
{
    const uint8_t bytes[4] = {1, 2, 3, 4};
    Palette palette = testPalette(256);
    Rows rows = rowsOf(4, Bytes(16, 0));
    auto withLocal = [&](qkGifImageInfo &info, int32_t count) {
        info.hasLocalPalette = 1;
        info.colorCount = count;
        info.palette = palette.data();
    };
    // Each record starts as a valid 4 by 4 image with rows to serve, and one change spoils it, so
    // the refusal can only come from that change. The capture-free changes and the ones that call
    // withLocal are different types, hence the generic parameter.
    auto image = [&](auto change) {
        qkGifImageInfo info = imageRecord(4, 4, rows);
        info.hasGraphicControl = 1; // refused records write no graphic control either
        change(info);
        return info;
    };
    // The sizes lie just past what 16 bits hold or below zero. Width 0 is refused here because the
    // height is still 4; with height 0 it is accepted, as ImagesWithoutRowsNeedNoWidthOrCallback
    // shows.
    qkGifImageInfo images[] = {
        image([](qkGifImageInfo &i) { i.width = 65536; }),
        image([](qkGifImageInfo &i) { i.height = 65536; }),
        image([](qkGifImageInfo &i) { i.width = -1; }),
        image([](qkGifImageInfo &i) { i.height = -3; }),
        image([](qkGifImageInfo &i) { i.width = 0; }),
        image([](qkGifImageInfo &i) { i.rowCallback = nullptr; }),
        image([&](qkGifImageInfo &i) { withLocal(i, 257); }),
        image([&](qkGifImageInfo &i) { withLocal(i, 0); }),
        image([&](qkGifImageInfo &i) { withLocal(i, -2); }),
    };
    auto text = [&](int32_t width, int32_t length, const uint8_t *data) {
        qkGifPlainTextInfo info{};
        info.hasGraphicControl = 1;
        info.width = width;
        info.textLength = length;
        info.text = data;
        return info;
    };
    // The four texts fail for a width over 65535, a negative width, a negative length, and a
    // length of 3 with no data behind it.
    qkGifPlainTextInfo texts[] = {text(70000, 1, bytes), text(-1, 1, bytes), text(1, -1, bytes), text(1, 3, nullptr)};
    qkGifCommentInfo comments[] = {{0, -1, bytes}, {0, 1, nullptr}, {0, INT32_MIN, bytes}};
    qkGifAppInfo apps[2] = {};
    apps[0].dataLength = -1;
    apps[0].data = bytes;
    apps[1].dataLength = 4;

    // The list holds pointers into the arrays above, which therefore must outlive it. The loop at
    // its end adds a null record for each kind from screen to application, which relies on those
    // kinds being consecutive numbers.
    std::vector<std::pair<int32_t, const void *>> calls;
    for (const qkGifImageInfo &i : images)
        calls.emplace_back(qkGifKindImage, &i);
    for (const qkGifPlainTextInfo &t : texts)
        calls.emplace_back(qkGifKindPlainText, &t);
    for (const qkGifCommentInfo &c : comments)
        calls.emplace_back(qkGifKindComment, &c);
    for (const qkGifAppInfo &a : apps)
        calls.emplace_back(qkGifKindApplication, &a);
    for (int32_t kind = qkGifKindScreen; kind <= qkGifKindApplication; ++kind)
        calls.emplace_back(kind, nullptr);

    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + " kind " + std::to_string(calls[i].first));
        // All image records share one Rows, so its requests are cleared for the emptiness check
        // after each call. Each call also gets a file of its own, so bytes left by one refusal
        // cannot be blamed on another.
        rows.requests.clear();
        // A refused image keeps -1, "no image coded", also without a
        // record; a refused block of any other kind reports 0.
        int32_t refused = calls[i].first == qkGifKindImage ? -1 : 0;
        Bytes file = writeWith([&](qkGifHandle handle) {
            writePlainScreen(handle);
            EXPECT_EQ(qkGifWriteFile(handle, calls[i].first, calls[i].second), refused);
        });
        // The image and plain text records ask for a graphic control, so a writer that put the
        // control out before checking the rest would leave 0x21, 0xF9 between the screen and the
        // trailer.
        EXPECT_EQ(file, cat({plainScreen, trailer}));
        EXPECT_TRUE(rows.requests.empty());
    }
}

// A row callback that writes to or closes its own handle gets 0, nothing
// reaches the file from it, and the image it belongs to fails there, with
// no terminator; the handle serves the next call as before.
TEST(WriterRefuses, CallsFromInsideTheImageBeingWritten)
{
    struct Nested {
        qkGifHandle handle = nullptr;
        int32_t kind = 0; // 0: close the handle
        const void *record = nullptr;
        int32_t rowsAsked = 0;
        int32_t nestedResult = -2;

        // The first row is delivered normally and the nested call is made on the second, when
        // coding is already under way. The callback fills the row and returns 1 even then, so the
        // failure of the image has to come from the refused call and not from the callback's
        // status.
        static int32_t row(int32_t, void *record, void *userData)
        {
            auto &self = *static_cast<Nested *>(userData);
            auto &row = *static_cast<qkGifRowInfo *>(record);
            std::memset(row.pixels, 1, size_t(row.count));
            if (++self.rowsAsked == 2)
                self.nestedResult = self.kind ? qkGifWriteFile(self.handle, self.kind, self.record)
                                              : qkGifCloseWriteFile(self.handle);
            return 1;
        }
    };
    const uint8_t text[] = {'h', 'i'};
    const qkGifCommentInfo comment{0, 2, text};
    qkGifScreenInfo screen{};
    screen.width = screen.height = 1;
    screen.colorCount = 256;
    // This record has no rowUserData, although its callback reads a Nested through it. That holds
    // only because the nested image is refused before it asks for a row.
    qkGifImageInfo inner{};
    inner.width = inner.height = 1;
    inner.rowCallback = Nested::row;
    const struct {
        const char *name;
        int32_t kind;
        const void *record;
    } cases[] = {
        {"comment", qkGifKindComment, &comment},
        {"screen", qkGifKindScreen, &screen},
        {"image", qkGifKindImage, &inner},
        {"null record", qkGifKindImage, nullptr},
        {"close", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Nested nested;
        nested.kind = c.kind;
        nested.record = c.record;
        qkGifImageInfo image{};
        image.width = 4;
        image.height = 4;
        image.rowCallback = Nested::row;
        image.rowUserData = &nested;
        int32_t imageResult = -2, after = -2;
        Bytes file = writeWith([&](qkGifHandle handle) {
            nested.handle = handle;
            writePlainScreen(handle);
            imageResult = qkGifWriteFile(handle, qkGifKindImage, &image);
            after = qkGifWriteFile(handle, qkGifKindComment, &comment);
        });
        // The refusal is 0 for each nested call, including the image with a null record, which
        // would give -1 outside a running image. The nested close is refused as well and leaves
        // the handle open, which is why the comment afterwards can still be written.
        EXPECT_EQ(nested.nestedResult, 0);
        EXPECT_EQ(nested.rowsAsked, 2) << "the image stops at the row that made the call";
        EXPECT_EQ(imageResult, 0);
        EXPECT_EQ(after, -1);
        // The failed image leaves its descriptor and the code size byte 8. The codes of the first
        // row had not filled a sub-block, so none of them reach the file, and the comment follows
        // directly.
        EXPECT_EQ(file, cat({plainScreen, descriptorOf(image), {0x08}, {0x21, 0xFE, 0x02, 'h', 'i', 0x00}, trailer}));
    }
}

// Records at the edge of the limits are written.
TEST(WriterRefuses, ImagesWithoutRowsNeedNoWidthOrCallback)
{
    qkGifImageInfo widthZero{};
    widthZero.height = 0;
    widthZero.width = 0;
    qkGifImageInfo wideNoRows{};
    wideNoRows.width = 65535;
    // Neither record has a row callback and both have height 0. The width is still stored as
    // given, 65535 as 0xFF, 0xFF, and the image data is a complete stream with no pixels in it.
    for (const qkGifImageInfo *image : {&widthZero, &wideNoRows}) {
        Bytes file = writeWith([&](qkGifHandle handle) {
            writePlainScreen(handle);
            EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, image), 1);
        });
        Bytes descriptor = {0x2C, 0, 0, 0, 0, uint8_t(image->width), uint8_t(image->width >> 8), 0, 0, 0};
        EXPECT_EQ(file, cat({plainScreen, descriptor, imageData(8, {}), trailer}));
    }
}

// --- the image encoding bridge on its own ------------------------------------

inline constexpr int32_t noCallDuringImage = 0;

// Calls writeImageData on a file of its own and returns the file.
Bytes bridgeBytes(const ImageCodingParams &params, Rows *rows, int32_t &result)
{
    // With no handle there is no header, descriptor or trailer, so the file holds the image data
    // alone. A null rows passes neither callback nor user data, which the tests do only for height
    // 0. The status comes back through result, as the return value is the file.
    std::string path = tempPath("bridge.bin").string();
    std::FILE *stream = std::fopen(path.c_str(), "wb");
    EXPECT_NE(stream, nullptr);
    result = writeImageData(stream, rows ? Rows::call : nullptr, rows, params, noCallDuringImage);
    std::fclose(stream);
    return readFileBytes(path);
}

TEST(ImageBridge, FiveByThreeExample)
{
    Rows rows = rowsOf(5, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2});
    int32_t result = -1;
    Bytes file = bridgeBytes(ImageCodingParams{5, 3, 2, false}, &rows, result);
    EXPECT_EQ(result, 1);
    // Code size 2 makes 4 the clear code and 5 the end code. Read from the lowest bit, the five
    // data bytes hold 4, 0, 1 and 2 in 3 bits each, then 3, 6, 8, 10, 9, 7 and 5 in 4 bits, 40
    // bits in all. The codes from 6 up stand for the pairs 01, 12, 23 and 30 and for 012, and
    // together they spell the 15 pixels.
    EXPECT_EQ(file, (Bytes{0x02, 0x05, 0x44, 0x34, 0x86, 0x9A, 0x57, 0x00}));
    ASSERT_EQ(rows.requests.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        const qkGifRowInfo &r = rows.requests[size_t(i)];
        EXPECT_EQ(r.reserved, 0);
        EXPECT_EQ(r.row, i);
        EXPECT_EQ(r.count, 5);
        EXPECT_EQ(r.one, 1);
        EXPECT_EQ(r.width, 5);
        EXPECT_NE(r.pixels, nullptr);
    }
}

TEST(ImageBridge, HeightZeroCallsNoHost)
{
    Rows rows = rowsOf(5, {});
    int32_t result = -1;
    // The data byte 0x2C is the clear code 4 in its low 3 bits and the end code 5 in the next 3,
    // as 4 + 5 * 8 = 44. An image without rows is thus a complete stream, and with no row to fetch
    // the callback may be null.
    EXPECT_EQ(bridgeBytes(ImageCodingParams{5, 0, 2, false}, &rows, result), (Bytes{0x02, 0x01, 0x2C, 0x00}));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(rows.requests.empty());
    EXPECT_EQ(bridgeBytes(ImageCodingParams{5, 0, 2, false}, nullptr, result), (Bytes{0x02, 0x01, 0x2C, 0x00}));
    EXPECT_EQ(result, 1);
}

// The row buffer is not cleared between rows: what the host leaves untouched
// keeps the previous row's bytes, zeros before the first.
TEST(ImageBridge, UntouchedBytesKeepThePreviousRow)
{
    struct Partial {
        int calls = 0;
        static int32_t call(int32_t, void *record, void *userData)
        {
            auto &row = *static_cast<qkGifRowInfo *>(record);
            int n = ++static_cast<Partial *>(userData)->calls;
            // Call n writes byte n - 1, so the image must be at least as wide as it is high for
            // the write to stay inside the row.
            row.pixels[n - 1] = uint8_t(n); // touches one byte per row
            return 1;
        }
    } partial;
    std::string path = tempPath("partial.bin").string();
    std::FILE *stream = std::fopen(path.c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(writeImageData(stream, Partial::call, &partial, ImageCodingParams{3, 3, 2, false}, noCallDuringImage), 1);
    std::fclose(stream);
    // The three rows come out as 1 0 0, then 1 2 0, then 1 2 3: each keeps what earlier calls
    // wrote, although each call set one byte only.
    EXPECT_EQ(readFileBytes(path), imageData(2, {1, 0, 0, 1, 2, 0, 1, 2, 3}));
}

TEST(ImageBridge, HostStatusPartWay)
{
    Bytes pixels(4 * 5);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t(i % 3);
    struct Case {
        int32_t status;
        int32_t result;
    };
    // Status 2 ends the image early but well: the codes are closed, the terminator follows and the
    // result is 1. The statuses 0, 7 and -1 stop it with result 0. The third row itself is not
    // coded in either case, since the host did not fill it.
    for (const Case &c : {Case{2, 1}, Case{0, 0}, Case{7, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.status);
        Rows rows = rowsOf(4, pixels);
        rows.statusAtCall = 3;
        rows.status = c.status;
        int32_t result = -1;
        Bytes file = bridgeBytes(ImageCodingParams{4, 5, 2, false}, &rows, result);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(rows.rowsRequested(), (std::vector<int32_t>{0, 1, 2}));
        // Two rows of 4 pixels give the 8 bytes expected after an early end. On failure their
        // codes were still waiting in an unfinished sub-block and are dropped, which leaves only
        // the code size byte.
        if (c.status == 2)
            EXPECT_EQ(file, imageData(2, Bytes(pixels.begin(), pixels.begin() + 8))) << "rows 0 and 1 only";
        else
            EXPECT_EQ(file, Bytes{0x02}) << "the code size byte, no sub-block, no terminator";
    }
}

// Parses image data into its sub-blocks; false when it is not a complete
// chain ending in the terminator with nothing after it.
bool splitImageData(const Bytes &data, uint8_t &codeSize, std::vector<Bytes> &blocks)
{
    // The blocks are added to whatever the vector already holds, so callers pass an empty one. On
    // false, codeSize and blocks may have been partly filled and say nothing about the data.
    if (data.empty())
        return false;
    codeSize = data[0];
    size_t at = 1;
    while (at < data.size()) {
        size_t n = data[at++];
        // The first zero length is the terminator, and it must also be the last byte. Data that
        // ends without one leaves the loop and gives false, as does a block that claims more bytes
        // than are left.
        if (n == 0)
            return at == data.size();
        if (at + n > data.size())
            return false;
        blocks.emplace_back(data.begin() + long(at), data.begin() + long(at + n));
        at += n;
    }
    return false;
}

TEST(ImageBridge, RandomImageFillsWholeSubBlocks)
{
    std::mt19937 rng(64);
    // Random bytes hardly compress, so 2560 of them give more than one sub-block. All but the last
    // must be full, which shows that sub-blocks are filled across row boundaries and not closed at
    // the end of a row.
    Rows rows = rowsOf(64, randomBytes(64 * 40, 256, rng));
    int32_t result = -1;
    Bytes file = bridgeBytes(ImageCodingParams{64, 40, 8, false}, &rows, result);
    EXPECT_EQ(result, 1);
    uint8_t codeSize = 0;
    std::vector<Bytes> blocks;
    ASSERT_TRUE(splitImageData(file, codeSize, blocks));
    EXPECT_EQ(codeSize, 8);
    ASSERT_GE(blocks.size(), 2u);
    for (size_t i = 0; i + 1 < blocks.size(); ++i)
        EXPECT_EQ(blocks[i].size(), 255u) << "sub-block " << i;
    EXPECT_LT(blocks.back().size(), 255u);
    // The image is not interlaced, so the decoded stream can be compared with the pixels directly,
    // without reordering the rows.
    EXPECT_EQ(runCoder(false, 8, blocks), rows.pixels);
}

TEST(ImageBridge, CodeStreamEndingOnABlockBoundary)
{
    // Look for random rows whose code stream is a whole number of blocks.
    std::mt19937 rng(255);
    Bytes pixels;
    int32_t width = 0;
    // About one stream in 255 has a suitable length, so 20000 attempts leave ample room. The seed
    // is fixed, so a given standard library and encoder find the same image on each run. Pixels
    // below 16 go with code size 4, in both the search and the real call.
    for (int attempt = 0; attempt < 20000 && width == 0; ++attempt) {
        int32_t w = 200 + int32_t(rng() % 400);
        Bytes candidate = randomBytes(size_t(w) * 2, 16, rng);
        if (lzwStream(4, candidate).size() % 255 == 0) {
            width = w;
            pixels = candidate;
        }
    }
    ASSERT_NE(width, 0) << "no image found whose code stream fills whole blocks";
    Rows rows = rowsOf(width, pixels);
    int32_t result = -1;
    Bytes file = bridgeBytes(ImageCodingParams{width, 2, 4, false}, &rows, result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(file, imageData(4, pixels));
    ASSERT_GE(file.size(), 258u);
    // The file must end in a length byte, 255 data bytes and the terminator, 257 bytes together,
    // which puts the length at size - 257. With the code size byte in front the file has at least
    // 258. An empty sub-block before the terminator would shift this position.
    EXPECT_EQ(file[file.size() - 257], 0xFF) << "the last sub-block is a full one";
    EXPECT_EQ(file.back(), 0x00);
}

// A pixel the code size cannot carry stops the image without a terminator,
// so that no decoder takes the data for a complete image.
TEST(ImageBridge, PixelTooLargeForTheCodeSize)
{
    struct Case {
        int32_t width, height, codeSize;
        size_t badPixel;
        uint8_t badValue;
    };
    // Code size 2 carries pixels 0 to 3 and code size 7 carries 0 to 127, so 4 and 128 are the
    // first values too large. In the third case the bad pixel is number 89700, the first of the
    // last row, by which time many full sub-blocks have been written.
    for (const Case &c : {Case{3, 3, 2, 4, 4}, Case{3, 3, 7, 8, 128}, Case{300, 300, 2, 300 * 299, 255}}) {
        std::mt19937 rng(static_cast<uint32_t>(c.badPixel));
        Bytes pixels = randomBytes(size_t(c.width) * size_t(c.height), 1u << c.codeSize, rng);
        pixels[c.badPixel] = c.badValue;
        Rows rows = rowsOf(c.width, pixels);
        int32_t result = -1;
        Bytes file = bridgeBytes(ImageCodingParams{c.width, c.height, c.codeSize, false}, &rows, result);
        EXPECT_EQ(result, 0);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(file[0], c.codeSize);
        // Only full sub-blocks, none of them a terminator.
        EXPECT_EQ((file.size() - 1) % 256, 0u);
        for (size_t at = 1; at < file.size(); at += 256)
            EXPECT_EQ(file[at], 0xFF);
    }
}

// --- failures ----------------------------------------------------------------

// A sub-block whose length byte is lost is left out whole: the encoder goes
// on with the next, the terminator follows, and the image reports 0.
TEST(WriterFailures, FailedSubBlockLengthSkipsItsDataOnly)
{
    std::mt19937 rng(21);
    Rows rows = rowsOf(40, randomBytes(1600, 4, rng));
    qkGifImageInfo image = imageRecord(40, 40, rows);
    // The faults are set up after the screen has been written, so the writes are numbered from the
    // image's separator. They go out of scope before writeWith closes the handle, and the list of
    // attempts is copied out before that.
    auto write = [&](WriteFaults::Plan plan, std::vector<Bytes> &offered, int32_t &result) {
        return writeWith([&](qkGifHandle handle) {
            writePlainScreen(handle);
            WriteFaults faults(handle->stream, plan);
            result = qkGifWriteFile(handle, qkGifKindImage, &image);
            offered = faults.attempted();
        });
    };
    std::vector<Bytes> pieces, offered;
    // The first run has no fault. It records the pieces of a good image, from which the expected
    // file of the second run is put together.
    int32_t result = -2;
    (void)write({}, pieces, result);
    ASSERT_EQ(result, 1);
    // Separator, descriptor, code size byte, then a length and the data of
    // each sub-block, and the terminator.
    ASSERT_GE(pieces.size(), 8u);
    ASSERT_EQ(pieces[3], Bytes{0xFF}) << "the length byte of the first, full sub-block";

    rows.requests.clear();
    // The writes are counted from 1, so the fourth is pieces[3], the first length byte. The
    // requests were cleared just above because the good run had already noted 40.
    Bytes file = write({.failOnly = 4}, offered, result);
    EXPECT_EQ(result, 0) << "the lost sub-block fails the image";
    EXPECT_EQ(rows.requests.size(), 40u) << "every row was coded";
    ASSERT_EQ(offered.size(), pieces.size() - 1) << "the failed length's data is not offered";
    Bytes expected = plainScreen;
    for (size_t i = 0; i < pieces.size(); ++i)
        if (i != 3 && i != 4)
            expected.insert(expected.end(), pieces[i].begin(), pieces[i].end());
    EXPECT_EQ(file, cat({expected, trailer}));
    EXPECT_EQ(offered.back(), Bytes{0x00}) << "the terminator is still written";
}

// On /dev/full the C library's buffer takes each piece until it fills; the
// write that has to flush it fails.  A block big enough to fill the buffer
// reports that at once; bytes still held in the buffer are lost only at the
// close, which reports it.
TEST(WriterFailures, DevFullReportsTheLoss)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device like /dev/full that fails every write";
#endif
    // Taken before the first handle is opened and compared at the end, so a handle whose writes or
    // close failed must still give back all its memory.
    int64_t live = testing::liveAllocations();
    Palette palette = testPalette(256);
    qkGifScreenInfo screen{};
    screen.width = screen.height = 1000;
    screen.hasGlobalPalette = 1;
    screen.colorCount = 256;
    screen.palette = palette.data();
    const uint8_t small[] = {'h', 'i'};
    qkGifCommentInfo shortComment{0, 2, small};

    // Small blocks stay in the buffer: each call reports success, the close
    // does not.
    qkGifHandle handle = qkGifOpenWriteFile("/dev/full");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(qkGifWriteFile(handle, qkGifKindScreen, &screen), -1);
    EXPECT_EQ(qkGifWriteFile(handle, qkGifKindComment, &shortComment), -1);
    // The screen with its table is 781 bytes and the comment 6, so all of it still sits in the
    // buffer. The close has to flush it to the device, which fails, and only then can the loss be
    // reported.
    EXPECT_EQ(qkGifCloseWriteFile(handle), 0);

    // A block of each kind big enough to flush the buffer reports 0.  An
    // image goes on to its last row, and once the stream has failed, every
    // later image reports 0 too, however small.
    const Bytes payload(20000, 0x55);
    // The text and its length are set and all else is zero, so this is a valid record without a
    // graphic control, and its 20000 bytes are what fills the buffer.
    qkGifPlainTextInfo text{};
    text.textLength = int32_t(payload.size());
    text.text = payload.data();
    qkGifCommentInfo comment{0, int32_t(payload.size()), payload.data()};
    qkGifAppInfo app{};
    app.dataLength = int32_t(payload.size());
    app.data = payload.data();
    std::mt19937 rng(1000);
    Rows big = rowsOf(1000, randomBytes(1000 * 1000, 256, rng));
    Rows tiny = rowsOf(3, randomBytes(9, 256, rng));
    qkGifImageInfo bigImage = imageRecord(1000, 1000, big);
    qkGifImageInfo tinyImage = imageRecord(3, 3, tiny);
    struct Case {
        const char *name;
        int32_t kind;
        const void *record;
    };
    for (const Case &c : {Case{"PlainText", qkGifKindPlainText, &text}, Case{"Comment", qkGifKindComment, &comment},
                          Case{"Application", qkGifKindApplication, &app},
                          Case{"Image", qkGifKindImage, &bigImage}}) {
        SCOPED_TRACE(c.name);
        big.requests.clear();
        tiny.requests.clear();
        handle = qkGifOpenWriteFile("/dev/full");
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(qkGifWriteFile(handle, qkGifKindScreen, &screen), -1);
        EXPECT_EQ(qkGifWriteFile(handle, c.kind, c.record), 0);
        if (c.kind == qkGifKindImage) {
            // A failed write does not stop the encoder, so the host is still asked for all 1000
            // rows although the image is already lost.
            EXPECT_EQ(big.requests.size(), 1000u);
        }
        // The tiny image's own bytes would fit in the buffer. It reports 0 because the stream
        // keeps its error from the earlier block, and an image looks at that state as well as at
        // its own writes.
        EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &tinyImage), 0);
        EXPECT_EQ(qkGifCloseWriteFile(handle), 0);
    }
    EXPECT_EQ(testing::liveAllocations(), live);
}

// The stream's error indicator, once set, fails every later image and the
// close, even when their own bytes all go through.  A read on a write-only
// stream sets the indicator without losing a byte.
TEST(WriterFailures, ErrorIndicatorFailsLaterImagesAndTheClose)
{
#ifdef _WIN32
    GTEST_SKIP() << "the Windows C runtime lets a read on a write-only stream go through, so it sets no error";
#endif
    std::string path = tempPath("indicator.gif").string();
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    writePlainScreen(handle);
    // The handle is open for writing only, so this read fails and sets the error indicator. No
    // write has failed, which separates the effect of the indicator from that of lost bytes.
    EXPECT_EQ(std::fgetc(handle->stream), EOF);
    ASSERT_TRUE(std::ferror(handle->stream));
    Rows rows = rowsOf(2, {1, 0});
    qkGifImageInfo image = imageRecord(2, 1, rows);
    EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &image), 0);
    const uint8_t text[] = {'o', 'k'};
    qkGifCommentInfo comment{0, 2, text};
    EXPECT_EQ(qkGifWriteFile(handle, qkGifKindComment, &comment), -1) << "a comment reports its own writes";
    EXPECT_EQ(qkGifCloseWriteFile(handle), 0);
    // The literal descriptor is that of a 2 by 1 image without a local table. The results of 0
    // above therefore speak only of the stream's state, not of missing data.
    EXPECT_EQ(readFileBytes(path), cat({plainScreen, {0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0}, imageData(8, {1, 0}),
                                        {0x21, 0xFE, 0x02, 'o', 'k', 0x00}, trailer}))
        << "every byte reached the file";
}

// --- round trips through the reader -------------------------------------------

GifFile randomFile(uint32_t seed, int32_t width, int32_t height, int32_t globalColors)
{
    // One generator feeds all the choices, so a seed and a set of arguments name one file. Adding,
    // removing or moving a draw changes what comes after it in each file made here.
    std::mt19937 rng(seed);
    GifFile file = screenFile(width, height, globalColors, rng);
    file.screen.backgroundIndex = int32_t(rng() % 256);
    file.screen.sorted = globalColors ? int32_t(rng() % 2) : 0;
    file.addApplication("NETSCAPE", "2.0", {1, 0, 0});
    file.addComment(randomBytes(1 + rng() % 700, 256, rng));

    // Images with and without a local palette and a graphic control.
    for (int i = 0; i < 3; ++i) {
        // The shift gives a power of two from 2 to 256, so these palettes are written without
        // padding and read back with the count they had. The second image uses the global table
        // instead, and where there is none it gets two local colours, since otherwise there would
        // be no colours to draw its pixels from.
        int32_t localColors = i == 1 ? 0 : int32_t(2u << (rng() % 8));
        if (globalColors == 0 && localColors == 0)
            localColors = 2;
        GifImage image = randomImage(width, height, localColors ? localColors : globalColors, rng() % 2 == 0, rng);
        qkGifImageInfo &info = image.info;
        if (localColors) {
            info.hasLocalPalette = 1;
            info.colorCount = localColors;
            info.sorted = int32_t(rng() % 2);
            image.palette = randomPalette(localColors, rng);
        }
        // The last image has no graphic control, so a reader that carried the control of one image
        // over to the next would be caught. The transparent index is random even when transparency
        // is off, and it has to survive too.
        if (i != 2) {
            info.hasGraphicControl = 1;
            info.transparent = uint8_t(rng() % 2);
            info.transparentIndex = uint8_t(rng());
            info.delay = int32_t(rng() % 65536);
            info.userInput = uint8_t(rng() % 2);
            info.disposal = uint8_t(rng() % 8);
        }
        file.add(image);
    }

    // The values stay within what the format stores, 16 bits for position and size and 8 bits for
    // cells and colours. Larger ones would be cut when written and would not compare equal when
    // read back.
    qkGifPlainTextInfo text{};
    text.left = int32_t(rng() % 65536);
    text.top = int32_t(rng() % 65536);
    text.width = int32_t(rng() % 65536);
    text.height = int32_t(rng() % 65536);
    text.cellWidth = int32_t(rng() % 256);
    text.cellHeight = int32_t(rng() % 256);
    text.foregroundIndex = int32_t(rng() % 256);
    text.backgroundIndex = int32_t(rng() % 256);
    text.hasGraphicControl = 1;
    text.disposal = 2;
    text.delay = 300;
    file.addPlainText(text, randomBytes(1 + rng() % 300, 256, rng));
    return file;
}

TEST(WriterRoundTrip, RandomFilesReadBackRecordForRecord)
{
    struct Case {
        int32_t width, height, globalColors;
    };
    uint32_t seed = 1;
    // The sizes reach both ends of the range: one pixel, and 65535 rows or columns, the most that
    // 16 bits hold. The second case has no global table, so each of its images brings its own.
    for (const Case &c : {Case{1, 1, 2}, Case{1, 1, 0}, Case{2, 3, 4}, Case{7, 5, 8}, Case{17, 9, 16},
                          Case{64, 40, 32}, Case{255, 3, 64}, Case{3, 255, 128}, Case{300, 200, 256},
                          Case{1000, 1000, 256}, Case{1, 65535, 4}, Case{65535, 1, 2}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        GifFile file = randomFile(seed++, c.width, c.height, c.globalColors);
        std::string path = tempPath("roundtrip.gif").string();
        WriteOutcome outcome = writeGifFile(file, path);
        ASSERT_EQ(outcome.results.size(), file.kinds.size());
        EXPECT_FALSE(outcome.badRowRecord);
        // Result 0 belongs to the screen and is passed over here. An image reports 1 and any other
        // block -1.
        for (size_t i = 1; i < file.kinds.size(); ++i)
            EXPECT_EQ(outcome.results[i], file.kinds[i] == qkGifKindImage ? 1 : -1) << "block " << i;
        ASSERT_EQ(outcome.rowRequests.size(), file.images.size());
        for (size_t i = 0; i < file.images.size(); ++i) {
            // The reader records the order in which rows arrive, so the order the writer asked for
            // is stored in the original before the two files are compared. It is also checked
            // against storedRowOrder, so that the two sides cannot agree on a wrong order.
            GifImage &image = file.images[i];
            image.rowOrder = outcome.rowRequests[i];
            EXPECT_EQ(image.rowOrder, storedRowOrder(c.height, image.info.interlaced != 0));
        }
        GifFile back;
        ASSERT_TRUE(readWholeFile(path, back));
        EXPECT_EQ(firstDifference(file, back), "");
        EXPECT_EQ(back.results, std::vector<int32_t>{1}) << "one read call delivers every block";
    }
}

TEST(WriterRoundTrip, PaletteNotAPowerOfTwoReadsBackPadded)
{
    // The counts lie on both sides of several powers of two: 1 becomes 2, 3 becomes 4, 5 becomes
    // 8, 100 becomes 128 and 255 becomes 256.
    for (int32_t count : {1, 3, 5, 100, 255}) {
        std::mt19937 rng(static_cast<uint32_t>(count));
        GifFile file = screenFile(4, 4, count, rng);
        GifImage image = randomImage(4, 4, count, false, rng);
        image.info.hasLocalPalette = 1;
        image.info.colorCount = count;
        image.palette = randomPalette(count, rng);
        // The last pixel is set to the highest colour, so that colour is used whatever the random
        // pixels are. With 5 colours it is 4, which needs the code size 3 of the rounded table and
        // would not fit in 2 bits.
        image.pixels.back() = uint8_t(count - 1);
        file.add(image);
        GifImage global = randomImage(4, 4, count, true, rng);
        global.pixels.back() = uint8_t(count - 1); // the highest colour fits the screen's depth
        file.add(global);
        std::string path = tempPath("padded.gif").string();
        EXPECT_EQ(writeGifFile(file, path).results, (std::vector<int32_t>{-1, 1, 1})) << count;

        int32_t entries = 2;
        while (entries < count)
            entries *= 2;
        // The expected file is the original with the rounded counts and zero entries added to both
        // tables. The second image has no table of its own, so nothing changes in it, and the
        // pixels are the same in both because padding does not move an index.
        GifFile expected = file;
        expected.screen.colorCount = entries;
        expected.globalPalette.resize(size_t(entries), qkGifPaletteEntry{});
        expected.images[0].info.colorCount = entries;
        expected.images[0].palette.resize(size_t(entries), qkGifPaletteEntry{});
        GifFile back;
        ASSERT_TRUE(readWholeFile(path, back));
        EXPECT_EQ(firstDifference(expected, back), "") << count;
    }
}

} // namespace
} // namespace qk::test
