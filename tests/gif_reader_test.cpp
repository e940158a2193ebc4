// The stream reader and its image decoding bridge, on small byte fixtures:
// what each block delivers, where a call stops and where the next one goes
// on, how rows come out of the LZW data, and that no path keeps memory.
#include "gif/handle.h"
#include "io/alloc_testing.h"
#include "qkgif.h"
#include "support/gif_reader_bytes.h"
#include "support/gif_reader_capture.h"
#include "support/row_order.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <optional>
#include <utility>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#endif

namespace qk::test {
namespace {

using Rows = std::vector<std::pair<int32_t, Bytes>>;

// An open read handle on bytes in a temporary file.  Every call checks that
// the reader gave back all the memory it took.
class OpenGif {
public:
    OpenGif(const std::string &name, const Bytes &bytes) : OpenGif(writeTempFile(name + ".gif", bytes)) {}
    explicit OpenGif(const std::string &path) : handle_(qkGifOpenReadFile(path.c_str()))
    {
        EXPECT_NE(handle_, nullptr) << path;
    }
    ~OpenGif() { qkGifCloseReadFile(handle_); }
    OpenGif(const OpenGif &) = delete;
    OpenGif &operator=(const OpenGif &) = delete;

    int32_t read(Capture &capture)
    {
        if (!handle_)
            return -2;
        const int64_t live = qk::testing::liveAllocations();
        const int32_t result = qkGifReadFile(handle_, captureCallback, &capture);
        EXPECT_EQ(qk::testing::liveAllocations(), live) << "memory kept after the call";
        return result;
    }
    // Where the next call will start reading.
    [[nodiscard]] int64_t position() const { return handle_ ? streamTell(handle_->stream) : -1; }
    [[nodiscard]] qkGifHandle handle() const { return handle_; }

private:
    qkGifHandle handle_;
};

struct ReadRun {
    int32_t result = -2;
    Capture capture;
};

ReadRun readOnce(const std::string &name, const Bytes &bytes, int32_t answer = 1)
{
    OpenGif gif(name, bytes);
    ReadRun run;
    run.capture.answer = answer;
    run.result = gif.read(run.capture);
    return run;
}

Rows rowsOf(const Capture &capture)
{
    Rows rows;
    for (const Delivery *d : capture.ofKind(qkGifKindRow))
        rows.emplace_back(d->row.row, d->data);
    return rows;
}

std::vector<qkGifPaletteEntry> expectedPalette(int count, int seed = 0)
{
    std::vector<qkGifPaletteEntry> entries;
    for (int i = 0; i < count; ++i) {
        Bytes c = GifBuilder::colourOf(i, seed);
        entries.push_back(qkGifPaletteEntry{c[0], c[1], c[2], 0});
    }
    return entries;
}

bool samePalette(const std::vector<qkGifPaletteEntry> &a, const std::vector<qkGifPaletteEntry> &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
               return x.red == y.red && x.green == y.green && x.blue == y.blue && x.reserved == y.reserved;
           });
}

Bytes bytesOf(std::string_view chars) { return Bytes(chars.begin(), chars.end()); }

// A 2x2 image with pixels 00 01 01 00 and its code stream in one sub-block.
GifBuilder &smallImage(GifBuilder &gif) { return gif.image(2, 2, {0, 1, 1, 0}); }

constexpr std::initializer_list<int32_t> smallImageKinds = {qkGifKindImage, qkGifKindRow, qkGifKindRow};

std::vector<int32_t> operator+(std::vector<int32_t> a, const std::vector<int32_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<int32_t> kindsOf(std::initializer_list<std::initializer_list<int32_t>> parts)
{
    std::vector<int32_t> out;
    for (auto part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---------------------------------------------------------------------------
// The logical screen
// ---------------------------------------------------------------------------

TEST(ReaderScreen, HeaderAndTrailerOnly)
{
    GifBuilder gif;
    gif.header(3, 5, 0, 9).trailer();
    OpenGif file("gif", gif.bytes());
    Capture capture;
    EXPECT_EQ(file.read(capture), -1);
    ASSERT_EQ(capture.kinds(), std::vector<int32_t>{qkGifKindScreen});
    const qkGifScreenInfo &screen = capture.deliveries[0].screen;
    EXPECT_EQ(screen.reserved, 0);
    EXPECT_EQ(screen.width, 3);
    EXPECT_EQ(screen.height, 5);
    EXPECT_EQ(screen.backgroundIndex, 9);

    // The file is read to its end: a further call delivers nothing, not even
    // the screen again.
    Capture again;
    EXPECT_EQ(file.read(again), -1);
    EXPECT_TRUE(again.deliveries.empty());
}

// The screen is delivered once per handle: a call that reads on behind the
// trailer delivers the blocks it finds there, and no screen.
TEST(ReaderScreen, DeliveredOncePerHandle)
{
    GifBuilder gif;
    gif.header(3, 5, 0, 9).trailer().comment("after").trailer();
    OpenGif file("gif", gif.bytes());
    Capture first;
    EXPECT_EQ(file.read(first), -1);
    EXPECT_EQ(first.kinds(), std::vector<int32_t>{qkGifKindScreen});
    Capture second;
    EXPECT_EQ(file.read(second), -1);
    ASSERT_EQ(second.kinds(), std::vector<int32_t>{qkGifKindComment});
    EXPECT_EQ(second.deliveries[0].data, bytesOf("after"));
}

TEST(ReaderScreen, NoGlobalTableWhateverTheOtherBits)
{
    // Size field 7, sort flag and colour resolution set, table flag clear:
    // no table is read, so the comment follows the descriptor at once.
    GifBuilder gif;
    gif.header(640, 480, 0x7F, 3).comment("x").trailer();
    ReadRun run = readOnce("gif", gif.bytes());
    EXPECT_EQ(run.result, -1);
    ASSERT_EQ(run.capture.kinds(), (std::vector<int32_t>{qkGifKindScreen, qkGifKindComment}));
    const qkGifScreenInfo &screen = run.capture.deliveries[0].screen;
    EXPECT_EQ(screen.width, 640);
    EXPECT_EQ(screen.height, 480);
    EXPECT_EQ(screen.backgroundIndex, 3);
    EXPECT_EQ(screen.hasGlobalPalette, 0);
    EXPECT_EQ(screen.colorCount, 0);
    EXPECT_EQ(screen.palette, nullptr);
    EXPECT_EQ(screen.sorted, 0);
    EXPECT_EQ(run.capture.deliveries[1].data, bytesOf("x"));
}

TEST(ReaderScreen, GlobalTableSizes)
{
    struct Case {
        int packed;
        int32_t count;
        int32_t sorted;
    };
    for (const Case &c : {Case{0x80, 2, 0}, Case{0x87, 256, 0}, Case{0x8A, 8, 1}, Case{0xF3, 16, 0}, Case{0xFD, 64, 1}}) {
        SCOPED_TRACE(c.packed);
        GifBuilder gif;
        gif.header(1, 1, c.packed).colors(c.count, 1).comment("after").trailer();
        ReadRun run = readOnce("gif-" + std::to_string(c.packed), gif.bytes());
        EXPECT_EQ(run.result, -1);
        // The comment right behind the table shows exactly 3 * count bytes
        // were taken for it.
        ASSERT_EQ(run.capture.kinds(), (std::vector<int32_t>{qkGifKindScreen, qkGifKindComment}));
        const Delivery &screen = run.capture.deliveries[0];
        EXPECT_EQ(screen.screen.hasGlobalPalette, 1);
        EXPECT_EQ(screen.screen.colorCount, c.count);
        EXPECT_EQ(screen.screen.sorted, c.sorted);
        EXPECT_FALSE(screen.badBuffer);
        EXPECT_TRUE(samePalette(screen.palette, expectedPalette(c.count, 1)));
        EXPECT_EQ(run.capture.deliveries[1].data, bytesOf("after"));
    }
}

TEST(ReaderScreen, GlobalTableCutShort)
{
    for (size_t present : {0, 1, 11}) {
        SCOPED_TRACE(present);
        GifBuilder gif;
        gif.header(2, 2, 0x81).colors(4);
        Bytes bytes = gif.bytes();
        bytes.resize(13 + present);
        OpenGif file("gif-" + std::to_string(present), bytes);
        for (int call = 0; call < 2; ++call) {
            Capture capture;
            EXPECT_EQ(file.read(capture), -1);
            EXPECT_TRUE(capture.deliveries.empty()) << "no screen without its table, and nothing after it";
        }
    }
}

TEST(ReaderScreen, NullHandleOrCallback)
{
    Capture capture;
    EXPECT_EQ(qkGifReadFile(nullptr, captureCallback, &capture), -1);
    GifBuilder gif;
    smallImage(gif.header(2, 2)).trailer();
    OpenGif file("gif", gif.bytes());
    EXPECT_EQ(qkGifReadFile(file.handle(), nullptr, &capture), -1);
    EXPECT_TRUE(capture.deliveries.empty());
    // Nothing was consumed: a proper call still gets everything.
    EXPECT_EQ(file.read(capture), 1);
    EXPECT_EQ(capture.kinds(), kindsOf({{qkGifKindScreen}, smallImageKinds}));
}

// ---------------------------------------------------------------------------
// Graphic control folding
// ---------------------------------------------------------------------------

struct Control {
    int has, transparent, userInput, disposal, delay, index;
    bool operator==(const Control &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Control &c)
{
    return out << "{has " << c.has << ", transparent " << c.transparent << ", userInput " << c.userInput
               << ", disposal " << c.disposal << ", delay " << c.delay << ", index " << c.index << "}";
}

// The graphic control values of every image and plain text record, in order.
std::vector<Control> controlsOf(const Capture &capture)
{
    std::vector<Control> out;
    for (const Delivery &d : capture.deliveries) {
        if (d.kind == qkGifKindImage)
            out.push_back({d.image.hasGraphicControl, d.image.transparent, d.image.userInput, d.image.disposal,
                           d.image.delay, d.image.transparentIndex});
        else if (d.kind == qkGifKindPlainText)
            out.push_back({d.text.hasGraphicControl, d.text.transparent, d.text.userInput, d.text.disposal,
                           d.text.delay, d.text.transparentIndex});
    }
    return out;
}

TEST(ReaderGraphicControl, FoldsIntoTheNextImageOrPlainText)
{
    constexpr Control none{0, 0, 0, 0, 0, 0};
    struct Case {
        const char *name;
        std::function<void(GifBuilder &)> body;
        std::vector<int32_t> kinds; // after the screen
        std::vector<Control> controls;
    };
    const Case cases[] = {
        {"packed-0B-delay-2C01",
         [](GifBuilder &g) { smallImage(g.raw({0x21, 0xF9, 0x04, 0x0B, 0x2C, 0x01, 0x07, 0x00})); },
         smallImageKinds,
         {{1, 1, 1, 2, 300, 7}}},
        // Bits 5 to 7 of the packed byte are dropped.
        {"packed-E4", [](GifBuilder &g) { smallImage(g.graphicControl(0xE4, 0x1234, 255)); }, smallImageKinds,
         {{1, 0, 0, 1, 0x1234, 255}}},
        {"packed-FF", [](GifBuilder &g) { smallImage(g.graphicControl(0xFF, 0xFFFF, 0)); }, smallImageKinds,
         {{1, 1, 1, 7, 65535, 0}}},
        {"comment-between",
         [](GifBuilder &g) { smallImage(g.graphicControl(0x09, 5, 3).comment("c")); },
         kindsOf({{qkGifKindComment}, smallImageKinds}),
         {{1, 1, 0, 2, 5, 3}}},
        {"application-and-unknown-between",
         [](GifBuilder &g) {
             g.graphicControl(0x04, 7, 1).application("NETSCAPE", "2.0", {1, 0, 0});
             smallImage(g.raw({0x21, 0x02, 0x01, 0x00, 0x00}));
         },
         kindsOf({{qkGifKindApplication}, smallImageKinds}),
         {{1, 0, 0, 1, 7, 1}}},
        {"two-in-a-row", [](GifBuilder &g) { smallImage(g.graphicControl(0x01, 10, 4).graphicControl(0x08, 20, 6)); },
         smallImageKinds,
         {{1, 0, 0, 2, 20, 6}}},
        {"plain-text-takes-it",
         [](GifBuilder &g) { smallImage(g.graphicControl(0x05, 40, 9).plainText(0, 0, 8, 8, 8, 8, 1, 0, "hi")); },
         kindsOf({{qkGifKindPlainText}, smallImageKinds}),
         {{1, 1, 0, 1, 40, 9}, none}},
        {"used-by-one-image", [](GifBuilder &g) { smallImage(smallImage(g.graphicControl(0x01, 1, 2))); },
         kindsOf({smallImageKinds, smallImageKinds}),
         {{1, 1, 0, 0, 1, 2}, none}},
        // A graphic control is a chain read by its size bytes: the fields
        // come from a first sub-block of at least 4 bytes, a shorter one is
        // ignored, and every later sub-block is passed over.
        {"block-size-5",
         [](GifBuilder &g) { smallImage(g.raw({0x21, 0xF9, 0x05, 0x0B, 0x2C, 0x01, 0x07, 0xAA, 0x00})); },
         smallImageKinds,
         {{1, 1, 1, 2, 300, 7}}},
        // Its sixth byte is 0x2C: taken as the terminator, it would start
        // an image.
        {"block-size-6",
         [](GifBuilder &g) { smallImage(g.raw({0x21, 0xF9, 0x06, 0x0B, 0x2C, 0x01, 0x07, 0x2C, 0x21, 0x00})); },
         smallImageKinds,
         {{1, 1, 1, 2, 300, 7}}},
        {"more-sub-blocks",
         [](GifBuilder &g) { smallImage(g.raw({0x21, 0xF9, 0x04, 0x0B, 0x2C, 0x01, 0x07, 0x02, 0x2C, 0x3B, 0x00})); },
         smallImageKinds,
         {{1, 1, 1, 2, 300, 7}}},
        {"block-size-3-is-ignored",
         [](GifBuilder &g) { smallImage(g.raw({0x21, 0xF9, 0x03, 0x0B, 0x2C, 0x01, 0x00})); }, smallImageKinds,
         {none}},
        {"block-size-3-keeps-the-one-before",
         [](GifBuilder &g) { smallImage(g.graphicControl(0x04, 9, 0).raw({0x21, 0xF9, 0x03, 0x0B, 0x2C, 0x01, 0x00})); },
         smallImageKinds,
         {{1, 0, 0, 1, 9, 0}}},
        {"no-sub-block", [](GifBuilder &g) { smallImage(g.raw({0x21, 0xF9, 0x00})); }, smallImageKinds, {none}},
        {"none", [](GifBuilder &g) { smallImage(g); }, smallImageKinds, {none}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GifBuilder gif;
        gif.header(2, 2);
        c.body(gif);
        gif.trailer();
        ReadRun run = readOnce(c.name, gif.bytes());
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.capture.kinds(), kindsOf({{qkGifKindScreen}}) + c.kinds);
        EXPECT_EQ(controlsOf(run.capture), c.controls);
    }
}

TEST(ReaderGraphicControl, PendingValuesDoNotReachALaterCall)
{
    GifBuilder gif;
    gif.header(2, 2).graphicControl(0x0B, 300, 7).trailer();
    smallImage(gif).trailer();
    OpenGif file("gif", gif.bytes());
    Capture first;
    EXPECT_EQ(file.read(first), -1);
    EXPECT_EQ(first.kinds(), std::vector<int32_t>{qkGifKindScreen});
    Capture second;
    EXPECT_EQ(file.read(second), 1);
    EXPECT_EQ(second.kinds(), std::vector<int32_t>(smallImageKinds));
    EXPECT_EQ(controlsOf(second), (std::vector<Control>{{0, 0, 0, 0, 0, 0}}));
}

// ---------------------------------------------------------------------------
// Extensions and their data chains
// ---------------------------------------------------------------------------

TEST(ReaderExtensions, CommentDataChains)
{
    Bytes long300(300);
    std::iota(long300.begin(), long300.end(), uint8_t{0});
    struct Case {
        const char *name;
        Bytes chain; // after 21 FE
        std::optional<Bytes> delivered;
    };
    const Case cases[] = {
        {"two-sub-blocks", {0x03, 0x61, 0x62, 0x63, 0x02, 0x64, 0x65, 0x00}, bytesOf("abcde")},
        {"one-byte", {0x01, 0x00, 0x00}, Bytes{0x00}},
        {"full-sub-block-and-more", GifBuilder().subBlocks(long300).bytes(), long300},
        {"one-byte-sub-blocks", GifBuilder().subBlocks(bytesOf("pieces"), 1).bytes(), bytesOf("pieces")},
        // Cut off right after a complete sub-block: what was read is
        // delivered, and the next read ends the parse.
        {"no-terminator", {0x02, 0x61, 0x62}, bytesOf("ab")},
        // Cut off inside a sub-block: the bytes it has are delivered.
        {"cut-inside-a-sub-block", {0x02, 0x61, 0x62, 0x05, 0x63}, bytesOf("abc")},
        {"cut-after-a-size-byte", {0x02, 0x61, 0x62, 0x05}, bytesOf("ab")},
        {"cut-inside-the-first-sub-block", {0x05, 0x61}, bytesOf("a")},
        {"cut-before-the-first-size-byte", {}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GifBuilder gif;
        gif.header(1, 1).raw({0x21, 0xFE}).raw(c.chain);
        ReadRun run = readOnce(c.name, gif.bytes());
        EXPECT_EQ(run.result, -1);
        auto comments = run.capture.ofKind(qkGifKindComment);
        if (!c.delivered) {
            EXPECT_TRUE(comments.empty());
            continue;
        }
        ASSERT_EQ(comments.size(), 1u);
        EXPECT_EQ(comments[0]->comment.length, static_cast<int32_t>(c.delivered->size()));
        EXPECT_EQ(comments[0]->data, *c.delivered);
    }
}

TEST(ReaderExtensions, ApplicationExtension)
{
    GifBuilder gif;
    gif.header(1, 1)
        .raw({0x21, 0xFF, 0x0B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x31, 0x2E, 0x30})
        .raw({0x03, 0x01, 0x05, 0x00, 0x00})
        .trailer();
    ReadRun run = readOnce("gif", gif.bytes());
    EXPECT_EQ(run.result, -1);
    auto apps = run.capture.ofKind(qkGifKindApplication);
    ASSERT_EQ(apps.size(), 1u);
    const qkGifAppInfo &app = apps[0]->app;
    EXPECT_EQ(app.reserved, 0);
    EXPECT_EQ(Bytes(app.identifier, app.identifier + 8), bytesOf("ABCDEFGH"));
    EXPECT_EQ(Bytes(app.authCode, app.authCode + 3), bytesOf("1.0"));
    EXPECT_EQ(app.dataLength, 3);
    EXPECT_EQ(apps[0]->data, (Bytes{0x01, 0x05, 0x00}));
}

TEST(ReaderExtensions, PlainText)
{
    GifBuilder gif;
    gif.header(1, 1)
        .raw({0x21, 0x01, 0x0C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C})
        .subBlocks(bytesOf("plain text"), 4)
        .trailer();
    ReadRun run = readOnce("gif", gif.bytes());
    EXPECT_EQ(run.result, -1);
    auto texts = run.capture.ofKind(qkGifKindPlainText);
    ASSERT_EQ(texts.size(), 1u);
    const qkGifPlainTextInfo &text = texts[0]->text;
    EXPECT_EQ(text.reserved, 0);
    EXPECT_EQ(text.left, 0x0201);
    EXPECT_EQ(text.top, 0x0403);
    EXPECT_EQ(text.width, 0x0605);
    EXPECT_EQ(text.height, 0x0807);
    EXPECT_EQ(text.cellWidth, 0x09);
    EXPECT_EQ(text.cellHeight, 0x0A);
    EXPECT_EQ(text.foregroundIndex, 0x0B);
    EXPECT_EQ(text.backgroundIndex, 0x0C);
    EXPECT_EQ(text.hasGraphicControl, 0);
    EXPECT_EQ(text.textLength, 10);
    EXPECT_EQ(texts[0]->data, bytesOf("plain text"));
}

// ---------------------------------------------------------------------------
// What the block loop passes over, and where it stops
// ---------------------------------------------------------------------------

TEST(ReaderBlocks, PassesOverZeroBytesAndUnknownLabels)
{
    GifBuilder gif;
    gif.header(2, 2)
        .raw({0x00, 0x00, 0x00})
        .raw({0x21, 0x02, 0x03, 0x61, 0x62, 0x63, 0x00}) // unknown label with data
        .raw({0x21, 0x00, 0x00})                         // label 0, no data
        .raw({0x21, 0x3B, 0x01, 0x3B, 0x00})             // a label that looks like a trailer
        .raw({0x21, 0x2C, 0x02, 0x2C, 0x2C, 0x00})
        .comment("kept")
        .u8(0x00);
    smallImage(gif).raw({0x00, 0x00}).trailer();
    ReadRun run = readOnce("gif", gif.bytes());
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.capture.kinds(), kindsOf({{qkGifKindScreen, qkGifKindComment}, smallImageKinds}));
    EXPECT_EQ(run.capture.deliveries[1].data, bytesOf("kept"));
}

// The trailer and any byte that starts no block end a call; a later call on
// the handle reads on behind them.
TEST(ReaderBlocks, ACallStopsAndTheNextGoesOn)
{
    for (int byte : {0x01, 0x3B, 0x2D, 0x80, 0xFF}) {
        SCOPED_TRACE(byte);
        GifBuilder gif;
        gif.header(2, 2).comment("first").u8(byte);
        smallImage(gif).trailer();
        OpenGif file("byte-" + std::to_string(byte), gif.bytes());
        Capture first;
        EXPECT_EQ(file.read(first), -1);
        EXPECT_EQ(first.kinds(), (std::vector<int32_t>{qkGifKindScreen, qkGifKindComment}));
        Capture second;
        EXPECT_EQ(file.read(second), 1);
        EXPECT_EQ(second.kinds(), std::vector<int32_t>(smallImageKinds));
    }
}

// Empty extension chains and their neighbours, and image data that goes on
// behind its end code.
GifBuilder &emptyComment(GifBuilder &gif) { return gif.raw({0x21, 0xFE, 0x00}); }
GifBuilder &emptyApplication(GifBuilder &gif) { return gif.raw({0x21, 0xFF, 0x0B}).text("NETSCAPE2.0").u8(0); }
GifBuilder &emptyPlainText(GifBuilder &gif) { return gif.raw({0x21, 0x01, 0x0C}).raw(Bytes(12, 1)).u8(0); }

// The image of smallImage, its data going on with tail after the sub-block
// that holds the end code.
GifBuilder &imageWithTail(GifBuilder &gif, const Bytes &tail)
{
    gif.descriptor(0, 0, 2, 2).u8(2).subBlocks(rootCodeStream(2, {0, 1, 1, 0}), 255, false);
    return gif.raw(tail);
}

// A small file, what one call on a fresh handle delivers after the screen,
// and what a second call then finds.
struct WholeFileCase {
    std::string name;
    Bytes bytes;
    int32_t result;
    std::vector<int32_t> kinds;
    std::vector<Control> controls;
    int32_t laterResult = -1;
    std::vector<int32_t> laterKinds = {};
};

struct WholeFileTable {
    std::vector<WholeFileCase> cases;

    // A case whose file is a 2x2 screen followed by what body adds.
    void add(std::string name, const std::function<void(GifBuilder &)> &body, int32_t result,
             std::vector<int32_t> kinds, std::vector<Control> controls, int32_t laterResult = -1,
             std::vector<int32_t> laterKinds = {})
    {
        GifBuilder gif;
        gif.header(2, 2);
        body(gif);
        cases.push_back({std::move(name), gif.bytes(), result, std::move(kinds), std::move(controls), laterResult,
                         std::move(laterKinds)});
    }
};

std::vector<WholeFileCase> wholeFileCases()
{
    constexpr Control none{0, 0, 0, 0, 0, 0};
    const std::vector<int32_t> image(smallImageKinds);
    WholeFileTable table;
    table.add("nine-empty-comments",
        [](GifBuilder &g) {
            for (int i = 0; i < 9; ++i)
                emptyComment(g);
            smallImage(g).trailer();
        },
        1, std::vector<int32_t>(9, qkGifKindComment) + image, {none});
    table.add("control-empty-comment-image", [](GifBuilder &g) { smallImage(emptyComment(g.graphicControl(0x09, 5, 3))).trailer(); },
        1, kindsOf({{qkGifKindComment}, smallImageKinds}), {{1, 1, 0, 2, 5, 3}});
    table.add("control-empty-application-image",
        [](GifBuilder &g) { smallImage(emptyApplication(g.graphicControl(0x04, 7, 1))).trailer(); }, 1,
        kindsOf({{qkGifKindApplication}, smallImageKinds}), {{1, 0, 0, 1, 7, 1}});
    table.add("control-empty-plain-text-image",
        [](GifBuilder &g) { smallImage(emptyPlainText(g.graphicControl(0x05, 40, 9))).trailer(); }, 1,
        kindsOf({{qkGifKindPlainText}, smallImageKinds}), {{1, 1, 0, 1, 40, 9}, none});
    table.add("empty-chains-between-images",
        [](GifBuilder &g) { smallImage(emptyPlainText(emptyComment(emptyApplication(smallImage(g))))).trailer(); }, 1,
        image + kindsOf({{qkGifKindApplication, qkGifKindComment, qkGifKindPlainText}}) + image, {none, none, none});
    table.add("one-sub-block-after-the-end-code",
        [](GifBuilder &g) { smallImage(imageWithTail(g, {0x02, 0xAA, 0xBB, 0x00})).trailer(); }, 1, image + image,
        {none, none});
    // Sub-blocks whose bytes look like blocks of their own.
    table.add("several-sub-blocks-after-the-end-code",
        [](GifBuilder &g) {
            imageWithTail(g, {0x01, 0x2C, 0x03, 0x21, 0xFE, 0x3B, 0x02, 0x00, 0x00, 0x00}).comment("after").trailer();
        },
        1, image + std::vector<int32_t>{qkGifKindComment}, {none});
    table.add("sub-blocks-after-the-end-code-then-the-trailer",
        [](GifBuilder &g) { imageWithTail(g, {0x02, 0xAA, 0xBB, 0x00}).trailer().comment("behind"); }, 1, image,
        {none}, -1, {qkGifKindComment});
    // The file ends before the image's terminator: every pixel is out, but
    // the image is cut, and a later call says so without reading.
    table.add("sub-blocks-after-the-end-code-cut-off", [](GifBuilder &g) { imageWithTail(g, {0x02, 0xAA, 0xBB}); }, 0,
        image, {none}, -1);
    // Without an end code the decoder reads the terminator itself, and the
    // next block follows at once.
    table.add("no-end-code-then-an-image",
        [](GifBuilder &g) {
            g.descriptor(0, 0, 2, 2).imageData(2, rootCodeStream(2, {0, 1, 1, 0}, false));
            smallImage(g).trailer();
        },
        1, image + image, {none, none});
    // An image of no area is passed over, data and all, and the parse goes on.
    table.add("zero-area-images-between-images",
        [](GifBuilder &g) {
            smallImage(g).descriptor(0, 0, 0, 2).imageData(2, rootCodeStream(2, {0, 1, 2}));
            g.descriptor(0, 0, 3, 0).u8(11).raw({0x02, 0xFF, 0xFF, 0x00});
            smallImage(g).trailer();
        },
        1, image + std::vector<int32_t>{qkGifKindImage, qkGifKindImage} + image, {none, none, none, none});
    // Bytes after the trailer are not read by the call that met it; a later
    // call on the handle reads on behind it.
    table.add("bytes-after-the-trailer", [](GifBuilder &g) { smallImage(smallImage(g).trailer()).comment("junk"); }, 1, image,
        {none}, 1, image + std::vector<int32_t>{qkGifKindComment});
    return table.cases;
}

// Every plain text, comment and application record points at its data, also
// when it has none.
void expectDataPointers(const Capture &capture)
{
    for (const Delivery &d : capture.deliveries) {
        SCOPED_TRACE(d.kind);
        EXPECT_FALSE(d.badBuffer);
        if (d.kind == qkGifKindPlainText) {
            EXPECT_NE(d.text.text, nullptr);
            EXPECT_EQ(d.text.textLength, static_cast<int32_t>(d.data.size()));
        } else if (d.kind == qkGifKindComment) {
            EXPECT_NE(d.comment.data, nullptr);
            EXPECT_EQ(d.comment.length, static_cast<int32_t>(d.data.size()));
        } else if (d.kind == qkGifKindApplication) {
            EXPECT_NE(d.app.data, nullptr);
            EXPECT_EQ(d.app.dataLength, static_cast<int32_t>(d.data.size()));
        }
    }
}

struct TwoCalls {
    int32_t result = -2;
    int32_t laterResult = -2;
    Capture first;
    Capture later;
};

TwoCalls readTwice(OpenGif &gif)
{
    TwoCalls calls;
    calls.result = gif.read(calls.first);
    calls.laterResult = gif.read(calls.later);
    return calls;
}

TEST(ReaderBlocks, OneCallReadsTheWholeFile)
{
    for (const WholeFileCase &c : wholeFileCases()) {
        SCOPED_TRACE(c.name);
        OpenGif file(c.name, c.bytes);
        TwoCalls calls = readTwice(file);
        EXPECT_EQ(calls.result, c.result);
        EXPECT_EQ(calls.first.kinds(), kindsOf({{qkGifKindScreen}}) + c.kinds);
        EXPECT_EQ(controlsOf(calls.first), c.controls);
        expectDataPointers(calls.first);
        // Every image of the table is the 2x2 one, whatever follows its end
        // code, or one of no area.
        Rows rows;
        for (const Delivery *d : calls.first.ofKind(qkGifKindImage))
            if (d->image.width > 0 && d->image.height > 0)
                rows.insert(rows.end(), {{0, {0, 1}}, {1, {1, 0}}});
        EXPECT_EQ(rowsOf(calls.first), rows);
        EXPECT_EQ(calls.laterResult, c.laterResult);
        EXPECT_EQ(calls.later.kinds(), c.laterKinds);
    }
}

TEST(ReaderBlocks, EndOfFileEndsTheParse)
{
    struct Case {
        const char *name;
        Bytes tail; // after the header
        int32_t result;
        std::vector<int32_t> kinds;
    };
    GifBuilder oneImage;
    smallImage(oneImage);
    const Case cases[] = {
        {"nothing-after-the-header", {}, -1, {qkGifKindScreen}},
        {"image-without-trailer", oneImage.bytes(), 1, kindsOf({{qkGifKindScreen}, smallImageKinds})},
        {"introducer-without-label", {0x21}, -1, {qkGifKindScreen}},
        {"graphic-control-cut", {0x21, 0xF9, 0x04, 0x01}, -1, {qkGifKindScreen}},
        {"graphic-control-without-terminator", {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00}, -1, {qkGifKindScreen}},
        {"plain-text-header-cut", {0x21, 0x01, 0x0C, 0x00, 0x00}, -1, {qkGifKindScreen}},
        {"application-header-cut", {0x21, 0xFF, 0x0B, 0x4E, 0x45}, -1, {qkGifKindScreen}},
        {"unknown-extension-cut", {0x21, 0x02, 0x05, 0x61}, -1, {qkGifKindScreen}},
        {"unknown-extension-without-terminator", {0x21, 0x02, 0x01, 0x61}, -1, {qkGifKindScreen}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GifBuilder gif;
        gif.header(2, 2).raw(c.tail);
        ReadRun run = readOnce(c.name, gif.bytes());
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.capture.kinds(), c.kinds);
    }
}

// ---------------------------------------------------------------------------
// Streams that cannot seek
// ---------------------------------------------------------------------------

#ifndef _WIN32
// A FIFO that a thread feeds with bytes.  Opened as a read handle it is a
// stream that cannot seek, as a shell pipe or /dev/stdin is.  Declare it
// before the handle that reads it, so that the handle closes first.
class FifoFeed {
public:
    FifoFeed(const std::string &name, Bytes bytes) : path_(tempPath(name + ".fifo").string())
    {
        ::unlink(path_.c_str());
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo " << path_;
            return;
        }
        writer_ = std::thread(feed, path_, std::move(bytes));
    }
    ~FifoFeed()
    {
        if (writer_.joinable())
            writer_.join();
        ::unlink(path_.c_str());
    }
    FifoFeed(const FifoFeed &) = delete;
    FifoFeed &operator=(const FifoFeed &) = delete;
    [[nodiscard]] const std::string &path() const { return path_; }

private:
    static void feed(const std::string &path, const Bytes &bytes)
    {
        // A reader that stops early closes its end: the write then fails
        // with EPIPE instead of the signal ending the test.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t written = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (written <= 0)
                break;
            at += static_cast<size_t>(written);
        }
        ::close(fd);
    }

    std::string path_;
    std::thread writer_;
};

void expectSameRecords(const Capture &got, const Capture &want)
{
    ASSERT_EQ(got.kinds(), want.kinds());
    EXPECT_EQ(controlsOf(got), controlsOf(want));
    EXPECT_EQ(rowsOf(got), rowsOf(want));
    for (size_t i = 0; i < got.deliveries.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(got.deliveries[i].data, want.deliveries[i].data);
        EXPECT_TRUE(samePalette(got.deliveries[i].palette, want.deliveries[i].palette));
    }
    expectDataPointers(got);
}

TEST(ReaderPipe, ReadsTheSameRecordsAsAFile)
{
    std::vector<WholeFileCase> cases = wholeFileCases();
    Bytes long300(300), large(100000);
    std::iota(long300.begin(), long300.end(), uint8_t{0});
    std::iota(large.begin(), large.end(), uint8_t{7});
    // Data chains of every shape; for these only the result is given, the
    // records are those the file gives.
    WholeFileTable chains;
    chains.add("long-comment", [&](GifBuilder &g) { smallImage(g.raw({0x21, 0xFE}).subBlocks(long300)).trailer(); },
               1, {}, {});
    chains.add("large-application", [&](GifBuilder &g) { smallImage(g.application("ABCDEFGH", "1.0", large)); }, 1,
               {}, {});
    chains.add("one-byte-sub-blocks-and-a-control",
               [](GifBuilder &g) {
                   g.graphicControl(0x05, 40, 9).raw({0x21, 0x01, 0x0C}).raw(Bytes(12, 3));
                   smallImage(g.subBlocks(bytesOf("pieces"), 1)).trailer();
               },
               1, {}, {});
    chains.add("unknown-extension", [](GifBuilder &g) { smallImage(g.raw({0x21, 0x02, 0x03, 0x61, 0x62, 0x63, 0x00})); },
               1, {}, {});
    chains.add("comment-without-terminator", [](GifBuilder &g) { g.raw({0x21, 0xFE, 0x02, 0x61, 0x62}); }, -1, {}, {});
    chains.add("comment-cut-inside-a-sub-block",
               [](GifBuilder &g) { g.raw({0x21, 0xFE, 0x02, 0x61, 0x62, 0x05, 0x63}); }, -1, {}, {});
    chains.add("comment-cut-after-its-label", [](GifBuilder &g) { g.raw({0x21, 0xFE}); }, -1, {}, {});
    cases.insert(cases.end(), chains.cases.begin(), chains.cases.end());

    for (const WholeFileCase &c : cases) {
        SCOPED_TRACE(c.name);
        OpenGif file(c.name, c.bytes);
        TwoCalls fromFile = readTwice(file);
        FifoFeed fifo(c.name, c.bytes);
        OpenGif pipe(fifo.path());
        TwoCalls fromPipe = readTwice(pipe);
        EXPECT_EQ(fromPipe.result, fromFile.result);
        EXPECT_EQ(fromPipe.result, c.result);
        expectSameRecords(fromPipe.first, fromFile.first);
        EXPECT_EQ(fromPipe.laterResult, fromFile.laterResult);
        expectSameRecords(fromPipe.later, fromFile.later);
    }
}
#endif

// ---------------------------------------------------------------------------
// Extensions read by their size bytes, and what cannot be delivered
// ---------------------------------------------------------------------------

// The first sub-block of an application or plain text extension holds its
// fields, whatever its size byte says: a short one gives what it has, the
// rest 0, and a long one's extra bytes start the data.
TEST(ReaderExtensions, FieldsComeFromAFirstSubBlockOfAnySize)
{
    using namespace std::string_view_literals;
    struct Case {
        const char *name;
        Bytes extension; // from the label on
        Bytes fields;    // identifier and authentication code, or the twelve plain text bytes
        Bytes data;
    };
    const Bytes twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Case cases[] = {
        {"application-10", bytesOf("\xFF\x0A" "ABCDEFGH1.\x02xy\x00"sv), bytesOf("ABCDEFGH1.\x00"sv), bytesOf("xy"sv)},
        {"application-13", bytesOf("\xFF\x0D" "ABCDEFGH1.0pq\x01r\x00"sv), bytesOf("ABCDEFGH1.0"sv), bytesOf("pqr"sv)},
        {"application-3", bytesOf("\xFF\x03" "ABC\x00"sv), bytesOf("ABC\0\0\0\0\0\0\0\0"sv), {}},
        {"application-0", {0xFF, 0x00}, Bytes(11, 0), {}},
        {"application-14-alone", bytesOf("\xFF\x0E" "ABCDEFGH1.0xyz\x00"sv), bytesOf("ABCDEFGH1.0"sv), bytesOf("xyz"sv)},
        {"plain-text-10", Bytes{0x01, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x01, 'z', 0x00},
         Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}, bytesOf("z"sv)},
        {"plain-text-14", Bytes{0x01, 0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 'h', 'i', 0x00}, twelve,
         bytesOf("hi"sv)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GifBuilder gif;
        gif.header(2, 2).u8(0x21).raw(c.extension);
        smallImage(gif).trailer();
        ReadRun run = readOnce(c.name, gif.bytes());
        EXPECT_EQ(run.result, 1) << "the image after it is read";
        ASSERT_EQ(run.capture.kinds().size(), 5u);
        const Delivery &d = run.capture.deliveries[1];
        Bytes fields;
        if (d.kind == qkGifKindApplication) {
            fields.assign(d.app.identifier, d.app.identifier + 8);
            fields.insert(fields.end(), d.app.authCode, d.app.authCode + 3);
        } else {
            ASSERT_EQ(d.kind, qkGifKindPlainText);
            const qkGifPlainTextInfo &t = d.text;
            fields = {uint8_t(t.left), uint8_t(t.left >> 8), uint8_t(t.top), uint8_t(t.top >> 8),
                      uint8_t(t.width), uint8_t(t.width >> 8), uint8_t(t.height), uint8_t(t.height >> 8),
                      uint8_t(t.cellWidth), uint8_t(t.cellHeight), uint8_t(t.foregroundIndex),
                      uint8_t(t.backgroundIndex)};
        }
        EXPECT_EQ(fields, c.fields);
        EXPECT_EQ(d.data, c.data);
        expectDataPointers(run.capture);
    }
}

// A comment whose data is the bytes of a 2x2 image, followed by a 1x1 image.
Bytes commentHidingAnImage()
{
    GifBuilder hidden;
    smallImage(hidden);
    GifBuilder gif;
    gif.header(2, 2).raw({0x21, 0xFE}).subBlocks(hidden.bytes(), 7).image(1, 1, {3}).trailer();
    return gif.bytes();
}

// An extension whose data cannot be delivered is passed over to its
// terminator: a later call on the handle reads the block after it, never
// its data as blocks.
TEST(ReaderExtensions, DataThatCannotBeDeliveredIsPassedOver)
{
    const Bytes bytes = commentHidingAnImage();
    std::vector<std::string> sources = {"file"};
#ifndef _WIN32
    sources.push_back("pipe");
#endif
    for (const std::string &source : sources) {
        SCOPED_TRACE(source);
        std::optional<OpenGif> opened;
#ifndef _WIN32
        std::optional<FifoFeed> fifo;
        if (source == "pipe") {
            fifo.emplace("hidden", bytes);
            opened.emplace(fifo->path());
        }
#endif
        if (!opened)
            opened.emplace("hidden", bytes);
        OpenGif &gif = *opened;
        Capture first;
        qk::testing::failAllocation(1); // the comment's buffer
        const int32_t result = gif.read(first);
        qk::testing::failAllocation(0);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(first.kinds(), std::vector<int32_t>{qkGifKindScreen});
        Capture later;
        EXPECT_EQ(gif.read(later), 1);
        ASSERT_EQ(later.kinds(), (std::vector<int32_t>{qkGifKindImage, qkGifKindRow}));
        EXPECT_EQ(later.deliveries[0].image.width, 1);
        EXPECT_EQ(rowsOf(later), (Rows{{0, {3}}}));
    }
}

// ---------------------------------------------------------------------------
// Images: descriptor, local palette, code size, and how they end a call
// ---------------------------------------------------------------------------

TEST(ReaderImages, DescriptorAndLocalPalette)
{
    struct Case {
        int packed;
        int32_t interlaced, hasLocalPalette, colorCount, sorted;
    };
    for (const Case &c : {Case{0xA1, 0, 1, 4, 1}, Case{0x81, 0, 1, 4, 0}, Case{0x87, 0, 1, 256, 0},
                          Case{0xC0, 1, 1, 2, 0}, Case{0x58, 1, 0, 0, 0}, Case{0x27, 0, 0, 0, 0}}) {
        SCOPED_TRACE(c.packed);
        // A global palette is there too: a record without a local one still
        // carries no palette.
        GifBuilder gif;
        gif.header(9, 9, 0x81).colors(4, 50).descriptor(0x0102, 0x0304, 2, 1, c.packed);
        if (c.hasLocalPalette)
            gif.colors(c.colorCount, 7);
        gif.imageData(2, rootCodeStream(2, {1, 2})).trailer();
        ReadRun run = readOnce("gif-" + std::to_string(c.packed), gif.bytes());
        EXPECT_EQ(run.result, 1);
        auto images = run.capture.ofKind(qkGifKindImage);
        ASSERT_EQ(images.size(), 1u);
        const qkGifImageInfo &image = images[0]->image;
        EXPECT_EQ(image.size, static_cast<int32_t>(sizeof(qkGifImageInfo)));
        EXPECT_EQ(image.left, 0x0102);
        EXPECT_EQ(image.top, 0x0304);
        EXPECT_EQ(image.width, 2);
        EXPECT_EQ(image.height, 1);
        EXPECT_EQ(image.interlaced, c.interlaced);
        EXPECT_EQ(image.hasLocalPalette, c.hasLocalPalette);
        EXPECT_EQ(image.colorCount, c.colorCount);
        EXPECT_EQ(image.sorted, c.sorted);
        EXPECT_EQ(image.palette == nullptr, c.hasLocalPalette == 0);
        EXPECT_TRUE(samePalette(images[0]->palette, expectedPalette(c.colorCount, 7)));
        EXPECT_EQ(rowsOf(run.capture), (Rows{{0, {1, 2}}}));
    }
}

TEST(ReaderImages, CutShort)
{
    struct Case {
        const char *name;
        std::function<void(GifBuilder &)> body;
        int32_t result;
        std::vector<int32_t> kinds; // after the screen
    };
    const Case cases[] = {
        {"descriptor-cut", [](GifBuilder &g) { g.raw({0x2C, 0, 0, 0, 0, 2}); }, -1, {}},
        {"local-palette-cut", [](GifBuilder &g) { g.descriptor(0, 0, 2, 2, 0x81).colors(3); }, -1, {}},
        // The record is out before the code size byte is read: the image's
        // data is cut before it starts.
        {"code-size-missing", [](GifBuilder &g) { g.descriptor(0, 0, 2, 2); }, 0, {qkGifKindImage}},
        {"code-size-missing-after-an-image", [](GifBuilder &g) { smallImage(g).descriptor(0, 0, 2, 2); }, 0,
         kindsOf({smallImageKinds, {qkGifKindImage}})},
        {"local-palette-cut-after-an-image", [](GifBuilder &g) { smallImage(g).descriptor(0, 0, 2, 2, 0x80).u8(1); }, 1,
         smallImageKinds},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GifBuilder gif;
        gif.header(2, 2);
        c.body(gif);
        ReadRun run = readOnce(c.name, gif.bytes());
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.capture.kinds(), kindsOf({{qkGifKindScreen}}) + c.kinds);
        EXPECT_TRUE(run.capture.ofKind(qkGifKindRow).size() == 0 || c.kinds.size() > 1);
    }
}

TEST(ReaderImages, CallbackAnswerIsIgnored)
{
    GifBuilder gif;
    gif.header(3, 2, 0x80).colors(2).graphicControl(0x04, 10, 0).comment("one").application("QKGIFTST", "1.0", {1, 2});
    gif.plainText(0, 0, 1, 1, 1, 1, 0, 1, "t");
    gif.image(3, 2, {0, 1, 1, 1, 0, 0}).image(2, 3, {1, 1, 0, 0, 1, 0}, 2, 0x40).trailer();
    ReadRun ones = readOnce("ones", gif.bytes(), 1);
    ReadRun zeros = readOnce("zeros", gif.bytes(), 0);
    ReadRun others = readOnce("others", gif.bytes(), -7);
    EXPECT_EQ(ones.result, 1);
    EXPECT_EQ(ones.capture.kinds().size(), 1u + 3u + 3u + 4u);
    for (const ReadRun *run : {&zeros, &others}) {
        EXPECT_EQ(run->result, ones.result);
        EXPECT_EQ(run->capture.kinds(), ones.capture.kinds());
        EXPECT_EQ(rowsOf(run->capture), rowsOf(ones.capture));
    }
}

TEST(ReaderImages, AFailedImageEndsTheCallWithResult0)
{
    struct Case {
        const char *name;
        std::function<void(GifBuilder &)> second;
    };
    const Case cases[] = {
        // Code 7 when code 6 is the next free one.
        {"invalid-code", [](GifBuilder &g) { g.descriptor(0, 0, 2, 2).u8(2).subBlocks({0x3C, 0x00}); }},
        {"a-row-too-many", [](GifBuilder &g) { g.image(2, 2, {0, 1, 1, 0, 1, 1}); }},
        {"code-size-12", [](GifBuilder &g) { g.descriptor(0, 0, 2, 2).imageData(12, {0x00, 0x10}); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        GifBuilder gif;
        smallImage(gif.header(2, 2));
        c.second(gif);
        gif.comment("never read");
        smallImage(gif).trailer();
        OpenGif file(c.name, gif.bytes());
        TwoCalls calls = readTwice(file);
        EXPECT_EQ(calls.result, 0);
        auto kinds = calls.first.kinds();
        ASSERT_GE(kinds.size(), 5u);
        EXPECT_EQ(std::vector<int32_t>(kinds.begin(), kinds.begin() + 5),
                  kindsOf({{qkGifKindScreen}, smallImageKinds, {qkGifKindImage}}));
        EXPECT_EQ(calls.first.ofKind(qkGifKindComment).size(), 0u);
        EXPECT_EQ(calls.first.ofKind(qkGifKindImage).size(), 2u);
        // The stream stands inside the broken data: a further call reads
        // nothing of it and says that the image failed there (a cut would
        // give -1).
        EXPECT_EQ(calls.laterResult, 0);
        EXPECT_TRUE(calls.later.deliveries.empty());
    }
}

TEST(ReaderImages, EveryRecordFieldTheReaderOwns)
{
    GifBuilder gif;
    gif.header(3, 2).plainText(1, 2, 3, 4, 5, 6, 7, 8, "x").application("ABCDEFGH", "XYZ", {9});
    gif.comment("c").image(3, 2, {0, 1, 2, 3, 0, 1}).trailer();
    OpenGif file("gif", gif.bytes());
    Capture capture;
    EXPECT_EQ(file.read(capture), 1);
    for (const Delivery &d : capture.deliveries) {
        SCOPED_TRACE(d.kind);
        EXPECT_FALSE(d.badBuffer);
        switch (d.kind) {
        case qkGifKindScreen: EXPECT_EQ(d.screen.reserved, 0); break;
        case qkGifKindPlainText: EXPECT_EQ(d.text.reserved, 0); break;
        case qkGifKindApplication: EXPECT_EQ(d.app.reserved, 0); break;
        case qkGifKindComment: EXPECT_EQ(d.comment.reserved, 0); break;
        case qkGifKindImage:
            EXPECT_EQ(d.image.size, static_cast<int32_t>(sizeof(qkGifImageInfo)));
            EXPECT_EQ(d.image.rowCallback, &captureCallback);
            EXPECT_EQ(d.image.rowUserData, &capture);
            break;
        case qkGifKindRow:
            EXPECT_EQ(d.row.reserved, 0);
            EXPECT_EQ(d.row.one, 1);
            EXPECT_EQ(d.row.width, 3);
            EXPECT_EQ(d.row.count, 3);
            break;
        default: break;
        }
    }
    EXPECT_EQ(rowsOf(capture), (Rows{{0, {0, 1, 2}}, {1, {3, 0, 1}}}));
}

// ---------------------------------------------------------------------------
// The image decoding bridge
// ---------------------------------------------------------------------------

struct DecodeCase {
    const char *name;
    int width, height, packed, codeSize;
    Bytes data; // the image's data sub-blocks, terminator included
    int32_t result;
    Rows rows;
};

// The data sub-blocks of a code stream of root codes.
Bytes rootData(int codeSize, const Bytes &pixels, bool endCode = true, size_t maxBlock = 255)
{
    return GifBuilder().subBlocks(rootCodeStream(codeSize, pixels, endCode), maxBlock).bytes();
}

TEST(ImageDecoding, RowsFromTheCodeStream)
{
    Bytes tenRows(10);
    std::iota(tenRows.begin(), tenRows.end(), uint8_t{0});
    Bytes cutAfterOneByte = rootData(2, {2, 3, 1, 0}, true, 1);
    cutAfterOneByte.resize(2); // one 1-byte sub-block: the clear code, pixel 2 and 2 bits of the next
    Bytes noTerminator = rootData(2, {0, 1, 1, 0});
    noTerminator.pop_back();
    const DecodeCase cases[] = {
        {"2x2", 2, 2, 0, 2, rootData(2, {0, 1, 1, 0}), 1, {{0, {0, 1}}, {1, {1, 0}}}},
        {"interlaced-1x10", 1, 10, 0x40, 4, rootData(4, tenRows), 1,
         {{0, {0}}, {8, {1}}, {4, {2}}, {2, {3}}, {6, {4}}, {1, {5}}, {3, {6}}, {5, {7}}, {7, {8}}, {9, {9}}}},
        {"interlaced-2x3", 2, 3, 0x40, 3, rootData(3, {0, 1, 2, 3, 4, 5}), 1, {{0, {0, 1}}, {2, {2, 3}}, {1, {4, 5}}}},
        {"interlaced-1x1", 1, 1, 0x40, 2, rootData(2, {3}), 1, {{0, {3}}}},
        {"six-pixels", 2, 2, 0, 2, rootData(2, {0, 1, 1, 0, 1, 1}), 0, {{0, {0, 1}}, {1, {1, 0}}}},
        {"five-pixels", 2, 2, 0, 2, rootData(2, {0, 1, 1, 0, 1}), 1, {{0, {0, 1}}, {1, {1, 0}}}},
        {"three-pixels", 2, 2, 0, 2, rootData(2, {0, 1, 1}), 1, {{0, {0, 1}}, {1, {1}}}},
        {"no-end-code", 2, 2, 0, 2, rootData(2, {3, 2, 1, 0}, false), 1, {{0, {3, 2}}, {1, {1, 0}}}},
        {"one-byte-sub-blocks", 3, 2, 0, 2, rootData(2, {0, 1, 2, 3, 2, 1}, true, 1), 1,
         {{0, {0, 1, 2}}, {1, {3, 2, 1}}}},
        {"terminator-only", 2, 2, 0, 2, {0x00}, 1, {}},
        // An image of no area is passed over undecoded, whatever its data.
        {"height-0-with-a-row", 2, 0, 0, 2, rootData(2, {0, 1}), 1, {}},
        {"height-0-without-data", 2, 0, 0, 2, {0x00}, 1, {}},
        {"width-0", 0, 2, 0, 2, rootData(2, {0, 1, 2}), 1, {}},
        {"width-0-corrupt-data", 0, 2, 0, 2, {0x02, 0xFF, 0xFF, 0x00}, 1, {}},
        {"width-0-code-size-15", 0, 2, 0, 15, rootData(2, {0, 1, 2}), 1, {}},
        {"code-size-11", 2, 1, 0, 11, rootData(11, {200, 7}), 1, {{0, {200, 7}}}},
        // Code 7 right after the clear code, when 6 is the next free one.
        {"invalid-first-code", 2, 2, 0, 2, {0x01, 0x3C, 0x00}, 0, {}},
        // Code 9 at 4 bits when 8 is the next free one: the complete row
        // before it is out, and so is the pending half row, as a short one.
        {"invalid-code-after-a-row", 2, 2, 0, 2,
         GifBuilder().subBlocks(packCodes({{4, 3}, {1, 3}, {2, 3}, {3, 3}, {9, 4}})).bytes(), 0,
         {{0, {1, 2}}, {1, {3}}}},
        // The end of the file inside the data fails the image after every
        // pixel before it: the sub-block it cuts hands over the bytes it has
        // (codes clear, 0, 2, 0, 0).  Also when those are all the pixels.
        {"cut-in-the-first-sub-block", 2, 2, 0, 2, {0x05, 0x84, 0x00}, 0, {{0, {0, 2}}, {1, {0, 0}}}},
        {"cut-after-a-sub-block", 2, 2, 0, 2, cutAfterOneByte, 0, {{0, {2}}}},
        {"cut-before-the-terminator", 2, 2, 0, 2, noTerminator, 0, {{0, {0, 1}}, {1, {1, 0}}}},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        GifBuilder gif;
        gif.header(4, 4).descriptor(0, 0, c.width, c.height, c.packed).u8(c.codeSize).raw(c.data);
        ReadRun run = readOnce(c.name, gif.bytes());
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(rowsOf(run.capture), c.rows);
        for (const Delivery *d : run.capture.ofKind(qkGifKindRow)) {
            EXPECT_EQ(d->row.reserved, 0);
            EXPECT_EQ(d->row.one, 1);
            EXPECT_EQ(d->row.width, c.width);
            EXPECT_EQ(d->row.count, static_cast<int32_t>(d->data.size()));
        }
    }
}

TEST(ImageDecoding, CodeSizesAbove11FailWithoutReadingTheData)
{
    for (int codeSize : {12, 13, 0x80, 0xFF}) {
        SCOPED_TRACE(codeSize);
        GifBuilder gif;
        gif.header(2, 2).descriptor(0, 0, 2, 2).u8(codeSize);
        const int64_t dataStart = static_cast<int64_t>(gif.size());
        gif.subBlocks(rootCodeStream(2, {0, 1, 1, 0})).comment("after").trailer();
        OpenGif file("gif-" + std::to_string(codeSize), gif.bytes());
        Capture capture;
        EXPECT_EQ(file.read(capture), 0);
        EXPECT_EQ(capture.kinds(), (std::vector<int32_t>{qkGifKindScreen, qkGifKindImage}));
        EXPECT_EQ(file.position(), dataStart);
    }
}

TEST(ImageDecoding, LargerPicturesInEveryRowOrder)
{
    struct Case {
        int width, height, codeSize;
        bool interlaced;
        size_t maxBlock;
    };
    for (const Case &c : {Case{300, 200, 8, false, 255}, Case{300, 200, 8, true, 255}, Case{17, 37, 3, true, 7},
                          Case{1, 300, 2, true, 1}, Case{640, 3, 5, true, 100}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.interlaced ? " interlaced" : ""));
        Bytes pixels(size_t(c.width) * size_t(c.height));
        uint32_t seed = 12345u + uint32_t(c.width);
        for (uint8_t &p : pixels) {
            seed = seed * 1103515245u + 12345u;
            p = static_cast<uint8_t>((seed >> 16) % (1u << c.codeSize));
        }
        // The code stream carries the rows in the order they are stored.
        const std::vector<int32_t> order = storedRowOrder(c.height, c.interlaced);
        Bytes stored;
        for (const int32_t row : order)
            stored.insert(stored.end(), pixels.begin() + row * c.width, pixels.begin() + (row + 1) * c.width);
        GifBuilder gif;
        gif.header(c.width, c.height).descriptor(0, 0, c.width, c.height, c.interlaced ? 0x40 : 0);
        gif.imageData(c.codeSize, compressedStream(c.codeSize, stored), c.maxBlock).trailer();
        ReadRun run = readOnce("gif", gif.bytes());
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.capture.rowNumbers(), order);
        Bytes placed(pixels.size());
        for (const auto &[row, bytes] : rowsOf(run.capture)) {
            ASSERT_EQ(bytes.size(), size_t(c.width));
            std::copy(bytes.begin(), bytes.end(), placed.begin() + row * c.width);
        }
        EXPECT_EQ(placed, pixels);
    }
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

TEST(ReaderMemory, EveryAllocationCanFail)
{
    // Each extension's data buffer, the bridge's sub-block buffer and the
    // decoder's string stack, output row and string table, in that order.
    // Palettes use the call's own scratch area and need no allocation.
    GifBuilder gif;
    gif.header(2, 2, 0x80).colors(2).comment("hi").application("NETSCAPE", "2.0", {1, 0, 0});
    gif.plainText(0, 0, 2, 2, 1, 1, 0, 1, "t").descriptor(0, 0, 2, 2, 0x80).colors(2).u8(2);
    const int64_t dataStart = static_cast<int64_t>(gif.size());
    gif.subBlocks(rootCodeStream(2, {0, 1, 1, 0})).trailer();

    const std::vector<int32_t> screen{qkGifKindScreen};
    const std::vector<int32_t> upToImage{qkGifKindScreen, qkGifKindComment, qkGifKindApplication,
                                         qkGifKindPlainText, qkGifKindImage};
    struct Case {
        const char *allocation;
        int32_t result;
        std::vector<int32_t> kinds;
        int64_t position; // -1: not checked
    };
    const Case cases[] = {
        {"comment buffer", -1, screen, -1},
        {"application buffer", -1, {qkGifKindScreen, qkGifKindComment}, -1},
        {"plain text buffer", -1, {qkGifKindScreen, qkGifKindComment, qkGifKindApplication}, -1},
        {"sub-block buffer", 0, upToImage, dataStart},
        {"decoder window", 0, upToImage, dataStart},
        {"decoder table", 0, upToImage, dataStart},
    };

    {
        OpenGif file("clean", gif.bytes());
        Capture capture;
        const int64_t before = qk::testing::allocationCount();
        EXPECT_EQ(file.read(capture), 1);
        EXPECT_EQ(qk::testing::allocationCount() - before, static_cast<int64_t>(std::size(cases)));
        EXPECT_EQ(capture.kinds(), (upToImage + std::vector<int32_t>{qkGifKindRow, qkGifKindRow}));
    }
    for (size_t n = 0; n < std::size(cases); ++n) {
        const Case &c = cases[n];
        SCOPED_TRACE(c.allocation);
        OpenGif file("fail-" + std::to_string(n + 1), gif.bytes());
        Capture capture;
        qk::testing::failAllocation(static_cast<int64_t>(n + 1));
        const int32_t result = file.read(capture);
        qk::testing::failAllocation(0);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(capture.kinds(), c.kinds);
        if (c.position >= 0) {
            EXPECT_EQ(file.position(), c.position) << "nothing of the image data is read";
        }
    }
}

#ifndef _WIN32
// Allocations made by one call on a fresh handle, failing the failing-th of
// them (0 for none).
struct CountedRead {
    int32_t result = -2;
    Capture capture;
    int64_t allocations = 0;
};

CountedRead countedRead(OpenGif &gif, int64_t failing = 0)
{
    CountedRead read;
    const int64_t before = qk::testing::allocationCount();
    qk::testing::failAllocation(failing);
    read.result = gif.read(read.capture);
    qk::testing::failAllocation(0);
    read.allocations = qk::testing::allocationCount() - before;
    return read;
}

TEST(ReaderMemory, AFileTakesOneBufferPerChainAPipeAGrowingOne)
{
    Bytes large(100000);
    std::iota(large.begin(), large.end(), uint8_t{1});
    GifBuilder gif;
    gif.header(1, 1).application("ABCDEFGH", "1.0", large).trailer();
    OpenGif file("file", gif.bytes());
    CountedRead fromFile = countedRead(file);
    EXPECT_EQ(fromFile.allocations, 1);
    FifoFeed fifo("pipe", gif.bytes());
    OpenGif pipe(fifo.path());
    CountedRead fromPipe = countedRead(pipe);
    // Doubling: a handful of allocations, not one per sub-block.
    EXPECT_GT(fromPipe.allocations, 1);
    EXPECT_LT(fromPipe.allocations, 20);
    for (const CountedRead *read : {&fromFile, &fromPipe}) {
        ASSERT_EQ(read->capture.kinds(), (std::vector<int32_t>{qkGifKindScreen, qkGifKindApplication}));
        EXPECT_EQ(read->capture.deliveries[1].data, large);
    }
}

TEST(ReaderMemory, EveryGrowthOfAPipeBufferCanFail)
{
    Bytes text(2000);
    std::iota(text.begin(), text.end(), uint8_t{0});
    GifBuilder gif;
    gif.header(2, 2).raw({0x21, 0xFE}).subBlocks(text);
    smallImage(gif).trailer();
    const std::vector<int32_t> all = kindsOf({{qkGifKindScreen, qkGifKindComment}, smallImageKinds});

    OpenGif file("file", gif.bytes());
    CountedRead fromFile = countedRead(file);
    FifoFeed fifo("clean", gif.bytes());
    OpenGif pipe(fifo.path());
    CountedRead clean = countedRead(pipe);
    ASSERT_EQ(clean.result, 1);
    ASSERT_EQ(clean.capture.kinds(), all);
    EXPECT_EQ(clean.capture.deliveries[1].data, text);
    // The file reads the comment with one allocation; what the pipe takes
    // beyond that went into growing the comment's buffer.
    const int64_t growths = clean.allocations - fromFile.allocations + 1;
    EXPECT_GT(growths, 1);

    for (int64_t failing = 1; failing <= clean.allocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        FifoFeed feed("fail-" + std::to_string(failing), gif.bytes());
        OpenGif failed(feed.path());
        // OpenGif::read checks that the call kept no memory.
        CountedRead read = countedRead(failed, failing);
        if (failing <= growths) {
            EXPECT_EQ(read.result, -1);
            EXPECT_EQ(read.capture.kinds(), std::vector<int32_t>{qkGifKindScreen});
        } else {
            EXPECT_EQ(read.result, 0);
            EXPECT_EQ(read.capture.kinds(), (std::vector<int32_t>(all.begin(), all.begin() + 3)));
        }
    }
}
#endif

} // namespace

} // namespace qk::test
