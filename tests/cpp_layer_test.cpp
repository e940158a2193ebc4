// The C++ layer of qkgif.hpp, used as a host uses it: linked against the
// shared library, through the public headers only.
#include "qkgif.hpp"

#include "support/gif_reader_bytes.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using qk::test::Bytes;
using qk::test::GifBuilder;
using qk::test::readFileBytes;
using qk::test::tempPath;
using qk::test::writeTempFile;

// Reader and Writer each hold an open file handle that is closed once, so a copy would leave two
// owners for one handle. These checks turn an accidental copy constructor or assignment into a
// build error.
static_assert(!std::is_copy_constructible_v<qkgif::Reader> && !std::is_copy_assignable_v<qkgif::Reader>);
static_assert(!std::is_copy_constructible_v<qkgif::Writer> && !std::is_copy_assignable_v<qkgif::Writer>);
static_assert(std::is_nothrow_move_constructible_v<qkgif::Reader> &&
              std::is_nothrow_move_assignable_v<qkgif::Writer>);

// Everything a read delivers, copied out of the views.
struct ReadImage {
    // The copied record still carries its palette view, which points at memory this struct does
    // not own. The tests therefore look at the palette vector below and use info only for plain
    // values and control.
    qkgif::Image info;
    std::vector<qkgif::Color> palette;
    std::vector<Bytes> rows; // by row index
    // Row indices in the order they were delivered. For an interlaced image this differs from 0,
    // 1, 2 and so on, while rows stays sorted by index, so the two together check both order and
    // placement.
    std::vector<int32_t> order;
};
struct ReadFile {
    // Rows add no letter here, so the string made from this vector is the plain sequence of blocks
    // in the file, whatever the image heights are.
    std::vector<char> kinds; // S screen, I image, T text, C comment, A application
    qkgif::Screen screen;
    std::vector<qkgif::Color> palette;
    std::vector<ReadImage> images;
    std::vector<std::string> comments;
    // As with images, the text view inside each entry is not to be relied on after the read.
    // textBodies holds the copied bytes at the same position.
    std::vector<qkgif::PlainText> texts;
    std::vector<std::string> textBodies;
    std::vector<std::string> applications; // identifier + code, then ":" and the data
    // Stays empty until an application extension yields a loop count. A later extension that is
    // not a loop count leaves the value alone, and a later one that is replaces it.
    std::optional<uint16_t> loops;
};

// Runs one read with a callable for each record type and appends what arrives. Nothing in file is
// cleared first, so a caller passes a fresh ReadFile for each read. The callables return nothing,
// which lets the read go on; the result is handed back unchecked for the test to judge.
qkgif::ReadResult readAll(qkgif::Reader &reader, ReadFile &file)
{
    // Builds the string from a range instead of a C string, so zero bytes inside application data
    // or text are kept and the length stays exact.
    auto bytesOf = [](std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); };
    return reader.read(qkgif::overloaded{
        [&](const qkgif::Screen &screen) {
            file.kinds.push_back('S');
            file.screen = screen;
            file.palette.assign(screen.palette.begin(), screen.palette.end());
        },
        [&](const qkgif::Image &image) {
            file.kinds.push_back('I');
            // The rows are sized from the height before any arrives, so an interlaced image can be
            // filled out of order. A row that is never delivered stays an empty vector, which the
            // test of a cut image depends on.
            file.images.push_back({image, {image.palette.begin(), image.palette.end()},
                                   std::vector<Bytes>(size_t(image.height)), {}});
        },
        [&](const qkgif::Row &row) {
            // A row names no image and belongs to the one delivered last. A failing ASSERT here
            // returns from this callable only: the test is marked as failed, but the read carries
            // on.
            ASSERT_FALSE(file.images.empty());
            ReadImage &image = file.images.back();
            // The cast turns a negative index into a huge value, so this single comparison guards
            // both ends before the index is used.
            ASSERT_LT(size_t(row.index), image.rows.size());
            image.rows[size_t(row.index)].assign(row.pixels.begin(), row.pixels.end());
            image.order.push_back(row.index);
        },
        [&](const qkgif::PlainText &text) {
            file.kinds.push_back('T');
            file.texts.push_back(text);
            file.textBodies.push_back(bytesOf(text.text));
        },
        [&](const qkgif::Comment &comment) {
            file.kinds.push_back('C');
            file.comments.emplace_back(comment.text());
        },
        [&](const qkgif::Application &app) {
            file.kinds.push_back('A');
            file.applications.push_back(bytesOf(app.identifier) + bytesOf(app.authCode) + ":" + bytesOf(app.data));
            if (auto loops = qkgif::loopCount(app))
                file.loops = loops;
        },
    });
}

// Makes predictable pixels that stay below colours, so they fit a palette of that size; width and
// colours must not be zero. The row number is added because 20 pixels times 7 is 140, a multiple
// of 4: without it, all rows of the 20-wide, four-colour image would be equal. With it, pixel 0 is
// 0 and pixel 20, the start of the next row, is 141 % 4 = 1.
Bytes pattern(int width, int height, int colours, int seed)
{
    Bytes pixels(size_t(width) * size_t(height));
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = uint8_t((i * 7 + i / size_t(width) + size_t(seed)) % size_t(colours));
    return pixels;
}

// Writes each kind of block once or more with distinctive values, lets the Writer close the file,
// then reads it back and compares field by field.
TEST(CppLayer, EveryRecordRoundTripsThroughWriterAndReader)
{
    const std::vector<qkgif::Color> global{{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}};
    const std::vector<qkgif::Color> local{{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 0},
                                          {13, 14, 15, 0}, {16, 17, 18, 0}, {19, 20, 21, 0}, {22, 23, 24, 0}};
    const Bytes first = pattern(20, 11, 4, 0);
    const Bytes second = pattern(9, 13, 8, 3);
    // The zero in the middle shows that the data goes by its length and does not end at a
    // terminator.
    const Bytes appData{'x', 0, 'y'};
    const std::string text = "hi there";
    std::string path = tempPath("all.gif").string();
    {
        // The inner scope matters: the Writer's destructor closes the file at its end, and only
        // then is the file complete for the Reader below.
        qkgif::Writer writer(path);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer.screen({.width = 20, .height = 13, .palette = global, .backgroundIndex = 2, .sorted = true}));
        ASSERT_TRUE(writer.loopCount(3));
        ASSERT_TRUE(writer.comment("made by the C++ layer"));
        ASSERT_TRUE(writer.application(qkgif::Application::make("QKGIFTST", "1.0", appData)));
        ASSERT_TRUE(writer.image({.width = 20, .height = 11, .control = qkgif::GraphicControl{.delay = 7, .disposal = 2}},
                                 first));
        qkgif::PlainText plain{.left = 1, .top = 2, .width = 16, .height = 8, .cellWidth = 4, .cellHeight = 8,
                               .foregroundIndex = 1, .backgroundIndex = 0,
                               .control = qkgif::GraphicControl{.delay = 300, .userInput = true}};
        // This is a view of the characters in text, not a copy, so text has to outlive the call
        // that writes plain.
        plain.text = std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        ASSERT_TRUE(writer.plainText(plain));
        // Uses the edges of the format: 65535 is the largest delay 16 bits hold, and transparent
        // index 6 exists only in the eight-entry local palette, not in the four-entry global one.
        qkgif::Image placed{.left = 5, .top = 0, .width = 9, .height = 13, .interlaced = true, .palette = local,
                            .control = qkgif::GraphicControl{.delay = 65535, .disposal = 3, .transparentIndex = 6}};
        std::vector<int32_t> asked;
        // The source is asked for rows in the order they are stored and must pick its data by
        // index, not by counting calls. Returning nothing counts as a filled row.
        ASSERT_TRUE(writer.image(placed, [&](int32_t index, std::span<uint8_t> row) {
            asked.push_back(index);
            std::copy_n(second.begin() + index * 9, 9, row.begin());
        }));
        // GIF interlacing takes every eighth row from 0, every eighth from 4, every fourth from 2,
        // then every second from 1. With 13 rows that gives 0 8, then 4 12, then 2 6 10, then the
        // odd rows.
        EXPECT_EQ(asked, (std::vector<int32_t>{0, 8, 4, 12, 2, 6, 10, 1, 3, 5, 7, 9, 11}));
    }

    qkgif::Reader reader(path);
    ASSERT_TRUE(reader);
    ReadFile file;
    EXPECT_EQ(readAll(reader, file), qkgif::ReadResult::complete);
    // The first A is the loop count, which is itself written as an application extension. The one
    // made by hand follows the comment, so it is applications[1] below.
    EXPECT_EQ(std::string(file.kinds.begin(), file.kinds.end()), "SACAITI");

    EXPECT_EQ(file.screen.width, 20);
    EXPECT_EQ(file.screen.height, 13);
    EXPECT_EQ(file.screen.backgroundIndex, 2);
    EXPECT_TRUE(file.screen.sorted);
    ASSERT_EQ(file.palette.size(), global.size());
    EXPECT_EQ(file.palette[1].red, 255);
    EXPECT_EQ(file.palette[3].blue, 255);
    EXPECT_EQ(file.loops, 3);
    EXPECT_EQ(file.comments, (std::vector<std::string>{"made by the C++ layer"}));
    // The length is given because the literal contains a zero byte: 8 for the identifier, 3 for
    // the code, 1 for the colon and 3 data bytes make 15.
    EXPECT_EQ(file.applications[1], std::string("QKGIFTST1.0:x\0y", 15));

    ASSERT_EQ(file.images.size(), 2u);
    const ReadImage &one = file.images[0];
    // An image without its own palette reports an empty one; the reader does not substitute the
    // screen's palette.
    EXPECT_TRUE(one.palette.empty());
    EXPECT_FALSE(one.info.interlaced);
    ASSERT_TRUE(one.info.control);
    EXPECT_EQ(one.info.control->delay, 7);
    EXPECT_EQ(one.info.control->disposal, 2);
    EXPECT_FALSE(one.info.control->transparentIndex);
    for (int y = 0; y < 11; ++y)
        EXPECT_EQ(one.rows[size_t(y)], Bytes(first.begin() + y * 20, first.begin() + (y + 1) * 20)) << y;

    const ReadImage &two = file.images[1];
    EXPECT_EQ(two.info.left, 5);
    EXPECT_TRUE(two.info.interlaced);
    ASSERT_EQ(two.palette.size(), local.size());
    EXPECT_EQ(two.palette[7].green, 23);
    ASSERT_TRUE(two.info.control);
    EXPECT_EQ(two.info.control->delay, 65535);
    EXPECT_EQ(two.info.control->disposal, 3);
    EXPECT_EQ(two.info.control->transparentIndex, 6);
    // The reader passes rows on in stored order, each with its true index in the picture, and
    // leaves it to the host to put them in place.
    EXPECT_EQ(two.order, (std::vector<int32_t>{0, 8, 4, 12, 2, 6, 10, 1, 3, 5, 7, 9, 11}));
    for (int y = 0; y < 13; ++y)
        EXPECT_EQ(two.rows[size_t(y)], Bytes(second.begin() + y * 9, second.begin() + (y + 1) * 9)) << y;

    ASSERT_EQ(file.texts.size(), 1u);
    EXPECT_EQ(file.texts[0].cellWidth, 4);
    EXPECT_EQ(file.texts[0].foregroundIndex, 1);
    ASSERT_TRUE(file.texts[0].control);
    EXPECT_EQ(file.texts[0].control->delay, 300);
    EXPECT_TRUE(file.texts[0].control->userInput);
    EXPECT_EQ(file.textBodies[0], text);

    // The screen comes once per file: a second read delivers nothing.
    ReadFile again;
    EXPECT_EQ(readAll(reader, again), qkgif::ReadResult::complete);
    EXPECT_TRUE(again.kinds.empty());
}

// A callable is handed the view it takes, a Record when it takes that, and
// nothing for records it takes in neither form.
TEST(CppLayer, CallablesTakeViewsOrRecords)
{
    std::string path = writeTempFile("small.gif", GifBuilder()
                                                      .header(2, 2)
                                                      .comment("one")
                                                      .image(2, 2, {0, 1, 2, 3})
                                                      .comment("two")
                                                      .trailer()
                                                      .bytes());
    std::string kinds;
    qkgif::Reader all(path);
    // The letters follow the order of the alternatives in Record: screen, image, row, plain text,
    // comment, application. Reordering the variant means reordering this string.
    EXPECT_EQ(all.read([&](const qkgif::Record &record) { kinds += "SIRTCA"[record.index()]; }),
              qkgif::ReadResult::complete);
    EXPECT_EQ(kinds, "SCIRRC");

    std::vector<std::string> comments;
    qkgif::Reader some(path);
    EXPECT_EQ(some.read([&](const qkgif::Comment &comment) { comments.emplace_back(comment.text()); }),
              qkgif::ReadResult::complete);
    EXPECT_EQ(comments, (std::vector<std::string>{"one", "two"}));

    int rows = 0, others = 0;
    qkgif::Reader mixed(path);
    // With both forms offered, the exact view type wins for rows, and Record takes the rest: the
    // screen, two comments and the image make 4.
    EXPECT_EQ(mixed.read(qkgif::overloaded{[&](const qkgif::Row &) { ++rows; },
                                           [&](const qkgif::Record &) { ++others; }}),
              qkgif::ReadResult::complete);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(others, 4);
}

// Extensions with empty data chains come through with no data, and the
// images behind them follow.
TEST(CppLayer, ReadsOnPastEmptyExtensionChains)
{
    GifBuilder gif;
    // Flag 0x80 announces a global palette of two entries. The raw bytes are a comment extension
    // whose chain is ended by its zero terminator at once.
    gif.header(3, 1, 0x80).colors(2).raw({0x21, 0xFE, 0x00});
    gif.image(3, 1, {1, 0, 1});
    gif.raw({0x21, 0xFF, 0x0B}).text("NETSCAPE2.0").u8(0);
    // Two more empty comments, then a plain text extension with its 12-byte header but no text.
    // Each must be left exactly behind its terminator, or the next 0x21 would be misread and the
    // last image lost.
    gif.raw({0x21, 0xFE, 0x00, 0x21, 0xFE, 0x00, 0x21, 0x01, 0x0C}).raw(Bytes(12, 1)).u8(0);
    gif.comment("after").image(3, 1, {0, 1, 1}).trailer();
    qkgif::Reader reader(writeTempFile("empty.gif", gif.bytes()));
    ReadFile file;
    EXPECT_EQ(readAll(reader, file), qkgif::ReadResult::complete);
    EXPECT_EQ(std::string(file.kinds.begin(), file.kinds.end()), "SCIACCTCI");
    ASSERT_EQ(file.images.size(), 2u);
    EXPECT_EQ(file.images[1].rows[0], (Bytes{0, 1, 1}));
    EXPECT_EQ(file.comments, (std::vector<std::string>{"", "", "", "after"}));
}

TEST(CppLayer, ADamagedFileReportsWhereItEnds)
{
    // A global palette of 256 entries cut short: no screen, nothing at all.
    qkgif::Reader cut(writeTempFile("cut.gif", GifBuilder().header(2, 2, 0x87).colors(3).bytes()));
    // Counts every record of any kind, so zero proves that not even a partial screen was
    // delivered.
    int calls = 0;
    EXPECT_EQ(cut.read([&](const qkgif::Record &) { ++calls; }), qkgif::ReadResult::noScreen);
    EXPECT_EQ(calls, 0);

    // Right after the first code, 7 is no code yet: the second row fails.
    GifBuilder gif;
    // The pairs are a code and its width in bits. With a minimum code size of 2, code 4 clears the
    // table, 5 ends the data and 6 is the next free code, so 7 cannot occur here. The image is one
    // pixel wide, so the 1 before it completes the first row.
    gif.header(2, 2).descriptor(0, 0, 1, 2).imageData(2, qk::test::packCodes({{4, 3}, {1, 3}, {7, 3}}));
    gif.comment("behind").trailer();
    qkgif::Reader reader(writeTempFile("damaged.gif", gif.bytes()));
    ReadFile file;
    EXPECT_EQ(readAll(reader, file), qkgif::ReadResult::imageFailed);
    ASSERT_EQ(file.images.size(), 1u);
    EXPECT_EQ(file.images[0].rows[0], (Bytes{1}));
    // The read ends at the damaged image, so the intact comment after it is not delivered.
    EXPECT_TRUE(file.comments.empty());

    // The same image with a good second row, cut by the end of the file
    // inside its only sub-block: its rows up to the cut, and a result that
    // says the file was cut, not corrupt.
    Bytes whole = GifBuilder().header(2, 2).descriptor(0, 0, 1, 2).imageData(2, qk::test::packCodes({{4, 3}, {1, 3}, {2, 3}, {5, 3}})).bytes();
    // Four 3-bit codes take 12 bits, packed from the low bit up. The code 2 for the second row
    // uses bits 6 to 8 and so reaches into the second byte; without that byte only the first row
    // can be decoded.
    whole.resize(whole.size() - 2); // the terminator and the byte with the second row
    qkgif::Reader cutImage(writeTempFile("cut-image.gif", whole));
    ReadFile cutFile;
    EXPECT_EQ(readAll(cutImage, cutFile), qkgif::ReadResult::imageCut);
    ASSERT_EQ(cutFile.images.size(), 1u);
    EXPECT_EQ(cutFile.images[0].rows, (std::vector<Bytes>{{1}, {}}));
}

// Exceptions from the host's callables come back out of the layer's calls,
// not through the library; false from a callable stops without one.
TEST(CppLayer, StopsAtFalseAndCarriesExceptionsPastTheLibrary)
{
    std::string path =
        writeTempFile("three.gif", GifBuilder().header(1, 3).image(1, 3, {1, 2, 3}).comment("end").trailer().bytes());
    int calls = 0;
    qkgif::Reader stopping(path);
    // Answers true for the screen and the image and false for the first row, so the stop happens
    // inside an image instead of between blocks.
    auto untilTheFirstRow = [&](const qkgif::Record &record) {
        ++calls;
        return !std::holds_alternative<qkgif::Row>(record);
    };
    EXPECT_EQ(stopping.read(untilTheFirstRow), qkgif::ReadResult::stopped);
    EXPECT_EQ(calls, 3); // screen, image, first row

    calls = 0;
    qkgif::Reader throwing(path);
    EXPECT_THROW((void)throwing.read([&](const qkgif::Row &) {
        ++calls;
        throw std::runtime_error("row");
    }),
                 std::runtime_error);
    // The image has three rows, but no further one is delivered after the throw.
    EXPECT_EQ(calls, 1);

    std::string out = tempPath("thrown.gif").string();
    qkgif::Writer writer(out);
    ASSERT_TRUE(writer.screen({.width = 4, .height = 4}));
    int asked = 0;
    EXPECT_THROW((void)writer.image({.width = 4, .height = 4},
                                    [&](int32_t index, std::span<uint8_t>) {
                                        ++asked;
                                        if (index == 1)
                                            throw std::logic_error("fill");
                                    }),
                 std::logic_error);
    // Rows 0 and 1 were asked for; the throw on row 1 keeps rows 2 and 3 from being requested.
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(writer.image({.width = 4, .height = 4}, [](int32_t index, std::span<uint8_t>) { return index < 2; }));
}

// A row source sees the previous row in its span, so it may write only what changes.
TEST(CppLayer, RowSourcesStartFromThePreviousRow)
{
    std::string path = tempPath("stripes.gif").string();
    {
        qkgif::Writer writer(path);
        ASSERT_TRUE(writer.screen({.width = 5, .height = 4}));
        std::vector<Bytes> seen;
        ASSERT_TRUE(writer.image({.width = 5, .height = 4}, [&](int32_t index, std::span<uint8_t> row) {
            // The span has to be copied before the next line changes it. Each row sets only its
            // own pixel, so the ones pile up from row to row, and row 3 ends as 1 1 1 1 0.
            seen.emplace_back(row.begin(), row.end());
            row[size_t(index)] = 1;
        }));
        EXPECT_EQ(seen, (std::vector<Bytes>{{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 1, 0, 0}}));
    }
    qkgif::Reader reader(path);
    ReadFile file;
    EXPECT_EQ(readAll(reader, file), qkgif::ReadResult::complete);
    ASSERT_EQ(file.images.size(), 1u);
    EXPECT_EQ(file.images[0].rows[3], (Bytes{1, 1, 1, 1, 0}));
}

TEST(CppLayer, RowSourcesEndAnImageEarlyOrFailIt)
{
    // A row source that says end after two of four rows writes an image
    // whose data ends there; failed fails the image.
    for (const qkgif::RowStatus last : {qkgif::RowStatus::end, qkgif::RowStatus::failed}) {
        std::string path = tempPath("two-rows.gif").string();
        {
            qkgif::Writer writer(path);
            ASSERT_TRUE(writer.screen({.width = 3, .height = 4}));
            int asked = 0;
            // The status returned on the third call decides about the image, not the contents of
            // the span: row 2 is filled with 2s here, yet it is not part of the file when the
            // status is end.
            const bool written = writer.image({.width = 3, .height = 4}, [&](int32_t index, std::span<uint8_t> row) {
                ++asked;
                std::fill(row.begin(), row.end(), uint8_t(index));
                return index < 2 ? qkgif::RowStatus::filled : last;
            });
            EXPECT_EQ(written, last == qkgif::RowStatus::end);
            // Both cases take three calls: two filled rows and the one that answers with last. No
            // fourth row is requested.
            EXPECT_EQ(asked, 3);
        }
        if (last != qkgif::RowStatus::end)
            continue;
        qkgif::Reader reader(path);
        ReadFile file;
        (void)readAll(reader, file);
        // The result of the read is dropped on purpose, since this image has fewer rows than it
        // declares. What counts is that the two written rows arrive.
        ASSERT_EQ(file.images.size(), 1u);
        EXPECT_EQ(file.images[0].order, (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(file.images[0].rows[1], (Bytes{1, 1, 1}));
    }
}

TEST(CppLayer, AScreenWithoutAPaletteDeclaresItsColors)
{
    // 64 colours declared: an image without a palette codes index 63 with
    // 6 bits; declaring the fewest refuses it.
    for (const int32_t declared : {64, 0}) {
        std::string path = tempPath("declared.gif").string();
        {
            qkgif::Writer writer(path);
            ASSERT_TRUE(writer.screen({.width = 2, .height = 1, .declaredColors = declared}));
            // The span refers to a temporary Bytes, which lives until the end of this full
            // expression and so through the call. Index 63 is the highest of 64 colours, hence
            // accepted only for that declaration.
            EXPECT_EQ(writer.image({.width = 2, .height = 1}, std::span<const uint8_t>(Bytes{63, 1})), declared == 64);
        }
        if (declared == 0)
            continue;
        qkgif::Reader reader(path);
        ReadFile file;
        EXPECT_EQ(readAll(reader, file), qkgif::ReadResult::complete);
        // Declaring a number of colours stores no palette, so the reader has none to report.
        EXPECT_TRUE(file.palette.empty());
        ASSERT_EQ(file.images.size(), 1u);
        EXPECT_EQ(file.images[0].rows[0], (Bytes{63, 1}));
    }
}

TEST(CppLayer, MovesHandOverTheHandleAndCloseTheOldOne)
{
    std::string first = tempPath("first.gif").string();
    std::string second = tempPath("second.gif").string();
    qkgif::Writer writer(first);
    ASSERT_TRUE(writer.screen({.width = 1, .height = 1}));
    qkgif::Writer moved(std::move(writer));
    EXPECT_FALSE(writer); // NOLINT(bugprone-use-after-move): a moved-from handle is empty
    EXPECT_FALSE(writer.comment("lost"));
    ASSERT_TRUE(moved.image({.width = 1, .height = 1}, Bytes{0}));
    // The moved Writer still has the file open, so the trailer byte 0x3B must not be there yet.
    // The file may even look empty while its data is buffered, and that test comes first because
    // back() on an empty vector is undefined.
    EXPECT_TRUE(readFileBytes(first).empty() || readFileBytes(first).back() != 0x3B);

    // Assigning over a Writer closes its file: the trailer is there at once.
    moved = qkgif::Writer(second);
    ASSERT_TRUE(moved);
    EXPECT_EQ(readFileBytes(first).back(), 0x3B);

    qkgif::Reader reader(first);
    qkgif::Reader taken = std::move(reader);
    EXPECT_EQ(reader.read([](const qkgif::Record &) {}), qkgif::ReadResult::noFile); // NOLINT(bugprone-use-after-move)
    ReadFile file;
    EXPECT_EQ(readAll(taken, file), qkgif::ReadResult::complete);
    EXPECT_EQ(std::string(file.kinds.begin(), file.kinds.end()), "SI");

    // release() gives up the handle without closing it and adopt() takes it over, so there is one
    // owner at each moment. A released handle that nobody adopts would stay open.
    qkgif::Reader adopted = qkgif::Reader::adopt(taken.release());
    EXPECT_FALSE(taken);
    EXPECT_TRUE(adopted);
}

TEST(CppLayer, RefusesWhatTheLibraryWouldRefuseAndReportsMissingFiles)
{
    EXPECT_FALSE(qkgif::Reader(tempPath("missing.gif").string()));
    EXPECT_FALSE(qkgif::Reader(static_cast<const char *>(nullptr)));
    EXPECT_FALSE(qkgif::Writer((tempPath("no-dir") / "x.gif").string()));

    std::string path = tempPath("refused.gif").string();
    qkgif::Writer writer(path);
    // One entry more than the 256 a GIF palette can hold. The width of 65536 below is likewise one
    // more than its 16-bit field can store.
    const std::vector<qkgif::Color> tooMany(257);
    EXPECT_FALSE(writer.screen({.width = 65536, .height = 1}));
    EXPECT_FALSE(writer.screen({.width = 1, .height = 1, .palette = tooMany}));
    // A refused call leaves the Writer usable, which is why the valid screen and image succeed
    // after the bad ones; the final SI shows that the refused calls left no block behind.
    ASSERT_TRUE(writer.screen({.width = 4, .height = 4}));
    EXPECT_FALSE(writer.image({.width = 2, .height = -1}, Bytes{}));
    EXPECT_FALSE(writer.image({.width = 2, .height = 2}, Bytes{0, 1, 0})); // a pixel short
    ASSERT_TRUE(writer.image({.width = 2, .height = 2}, Bytes{0, 1, 0, 1}));
    EXPECT_TRUE(writer.close());
    EXPECT_FALSE(writer.comment("closed"));

    qkgif::Reader reader(path);
    ReadFile file;
    EXPECT_EQ(readAll(reader, file), qkgif::ReadResult::complete);
    EXPECT_EQ(std::string(file.kinds.begin(), file.kinds.end()), "SI");
    EXPECT_EQ(file.images[0].rows[1], (Bytes{0, 1}));
}

// One screen, first: a block before it or a second screen is refused
// without a byte written, and without asking for rows.
TEST(CppLayer, WriterKeepsTheScreenFirstAndOnly)
{
    std::string path = tempPath("order.gif").string();
    const Bytes data{1, 2, 3};
    qkgif::Writer writer(path);
    ASSERT_TRUE(writer);
    int asked = 0;
    // Returns nothing, so a row counts as filled just by being asked for. The counter tells
    // whether the Writer got as far as requesting rows.
    auto fill = [&](int32_t, std::span<uint8_t>) { ++asked; };
    EXPECT_FALSE(writer.image({.width = 1, .height = 1}, fill));
    EXPECT_FALSE(writer.image({.width = 1, .height = 1}, Bytes{0}));
    EXPECT_FALSE(writer.plainText({.width = 8, .height = 8, .text = data}));
    EXPECT_FALSE(writer.comment("early"));
    EXPECT_FALSE(writer.application(qkgif::Application::make("QKGIFTST", "1.0", data)));
    EXPECT_FALSE(writer.loopCount(0));
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(readFileBytes(path).empty()) << "nothing was handed to the library";

    ASSERT_TRUE(writer.screen({.width = 2, .height = 1}));
    EXPECT_FALSE(writer.screen({.width = 2, .height = 1}));
    EXPECT_TRUE(writer.comment("late"));
    EXPECT_TRUE(writer.image({.width = 2, .height = 1}, fill));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(writer.close());

    qkgif::Reader reader(path);
    ReadFile file;
    EXPECT_EQ(readAll(reader, file), qkgif::ReadResult::complete);
    EXPECT_EQ(std::string(file.kinds.begin(), file.kinds.end()), "SCI");
    EXPECT_EQ(file.comments, std::vector<std::string>{"late"});

    // A refused screen does not count: the next one is written.
    qkgif::Writer retry(path);
    EXPECT_FALSE(retry.screen({.width = 70000, .height = 1}));
    EXPECT_FALSE(retry.comment("still early"));
    EXPECT_TRUE(retry.screen({.width = 1, .height = 1}));
    EXPECT_TRUE(retry.close());
    // The signature takes 6 bytes, the screen descriptor 7 and the trailer 1. With no palette, any
    // byte left by the refused screen or comment would raise the total above 14.
    EXPECT_EQ(readFileBytes(path).size(), 14u) << "one header and the trailer";
}

// close() says whether the whole file reached the disk; a block big enough to
// flush the stream's buffer fails at once, and every image after it fails.
TEST(CppLayer, WriterReportsFailedWritesAndTheClose)
{
    EXPECT_FALSE(qkgif::Writer().close()) << "an empty Writer";
    qkgif::Writer closed(tempPath("twice.gif").string());
    EXPECT_TRUE(closed.close());
    EXPECT_FALSE(closed.close()) << "closed already";
#ifdef _WIN32
    // GTEST_SKIP returns from the test, so on Windows the checks of an empty and a twice-closed
    // Writer above have still run.
    GTEST_SKIP() << "Windows has no device like /dev/full that fails every write";
#endif
    // /dev/full opens normally but refuses writes as if the disk were full. The few bytes of
    // screen and comment only reach the stream's buffer, so those calls succeed and close(), which
    // flushes it, is the first to report the loss.
    qkgif::Writer small("/dev/full");
    ASSERT_TRUE(small);
    EXPECT_TRUE(small.screen({.width = 1, .height = 1}));
    EXPECT_TRUE(small.comment("held in the buffer"));
    EXPECT_FALSE(small.close());

    const std::string big(20000, 'x');
    const Bytes pixels(300 * 300, 1);
    qkgif::Writer full("/dev/full");
    ASSERT_TRUE(full.screen({.width = 300, .height = 300}));
    EXPECT_FALSE(full.comment(big));
    EXPECT_FALSE(full.image({.width = 300, .height = 300}, pixels));
    EXPECT_FALSE(full.close());
}

TEST(CppLayer, LoopCountOfApplicationExtensions)
{
    struct Case {
        const char *identifier;
        const char *code;
        Bytes data;
        std::optional<uint16_t> loops;
    };
    // The data starts with a sub-block number. After 1 come the low and the high byte of the
    // count: 5, 1 gives 5 + 256 = 261, and bytes after that are ignored. After 2 come four bytes
    // to pass over, so in 2 0 4 0 0 1 9 0 the count is read from 1 9 0 and is 9. A count with only
    // one byte gives no value.
    const Case cases[] = {
        {"NETSCAPE", "2.0", {1, 0, 0}, 0},
        {"NETSCAPE", "2.0", {1, 5, 1}, 261},
        {"NETSCAPE", "2.0", {1, 0xFF, 0xFF, 9}, 65535},
        {"ANIMEXTS", "1.0", {1, 2, 0}, 2},
        {"NETSCAPE", "2.1", {1, 2, 0}, std::nullopt},
        {"NETSCAPX", "2.0", {1, 2, 0}, std::nullopt},
        {"NETSCAPE", "2.0", {2, 2, 0}, std::nullopt}, // a buffering sub-block, not a loop count
        {"NETSCAPE", "2.0", {2, 0, 4, 0, 0, 1, 9, 0}, 9}, // the buffering sub-block passed over
        {"NETSCAPE", "2.0", {7, 1, 4, 0}, std::nullopt},  // an unknown sub-block ends the walk
        {"NETSCAPE", "2.0", {1, 2}, std::nullopt},
        {"NETSCAPE", "2.0", {}, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qkgif::loopCount(qkgif::Application::make(c.identifier, c.code, c.data)), c.loops)
            << c.identifier << c.code << " " << c.data.size();

    // Written before the first image, as one sub-block of three bytes.
    std::string path = tempPath("loops.gif").string();
    {
        qkgif::Writer writer(path);
        ASSERT_TRUE(writer.screen({.width = 1, .height = 1}));
        ASSERT_TRUE(writer.loopCount(65535));
    }
    const Bytes bytes = readFileBytes(path);
    const Bytes expected{0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0xFF, 0xFF, 0};
    // The extension starts at 13, behind the 6-byte signature and the 7-byte screen descriptor, as
    // there is no palette. The size must be asserted first, or the iterators below could run past
    // the end of a short file.
    ASSERT_GE(bytes.size(), 13 + expected.size());
    EXPECT_EQ(Bytes(bytes.begin() + 13, bytes.begin() + 13 + long(expected.size())), expected);
}

// A file is read once, from its screen to its trailer: bytes after the
// trailer that would make another image are never read, and a second read()
// delivers nothing and returns the first one's result.  Files open from
// std::filesystem::path, std::string and const char * alike.
TEST(CppLayer, ReadsOnceToTheTrailerFromAnyKindOfPath)
{
    GifBuilder gif;
    gif.header(2, 1).image(2, 1, {0, 1}).trailer().image(2, 1, {1, 1}).trailer();
    const std::filesystem::path path = writeTempFile("junk-after-trailer.gif", gif.bytes());

    qkgif::Reader byPath(path);
    ReadFile file;
    EXPECT_EQ(readAll(byPath, file), qkgif::ReadResult::complete);
    EXPECT_EQ(std::string(file.kinds.begin(), file.kinds.end()), "SI");
    ReadFile again;
    EXPECT_EQ(readAll(byPath, again), qkgif::ReadResult::complete);
    EXPECT_TRUE(again.kinds.empty());

    int calls = 0;
    qkgif::Reader byName(path.string().c_str());
    // The screen makes calls 1 and goes on; the image makes it 2 and stops. The second read must
    // not invoke its callable, or calls would reach 3 in the check below.
    EXPECT_EQ(byName.read([&](const qkgif::Record &) { return ++calls < 2; }), qkgif::ReadResult::stopped);
    EXPECT_EQ(byName.read([&](const qkgif::Record &) { return ++calls < 2; }), qkgif::ReadResult::stopped);
    EXPECT_EQ(calls, 2);

    const std::filesystem::path written = tempPath("by-path.gif");
    {
        qkgif::Writer writer(written);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer.screen({.width = 1, .height = 1}));
        ASSERT_TRUE(writer.image({.width = 1, .height = 1}, Bytes{0}));
    }
    qkgif::Reader byString(written.string());
    ReadFile back;
    EXPECT_EQ(readAll(byString, back), qkgif::ReadResult::complete);
    EXPECT_EQ(std::string(back.kinds.begin(), back.kinds.end()), "SI");
    EXPECT_FALSE(qkgif::Reader(std::filesystem::path(tempPath("missing.gif"))));
}

} // namespace
