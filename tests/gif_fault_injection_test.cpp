// Whole reads and writes under faults: each allocation failing in turn, each
// write failing in turn, files cut at every byte offset.  Every run must give
// its documented result, deliver what came before the fault, and leak
// nothing.
#include "gif/handle.h"
#include "io/alloc_testing.h"
#include "support/gif_file.h"
#include "support/temp_file.h"
#include "support/write_faults.h"

#include <gtest/gtest.h>

#include <string>

namespace qk::test {
namespace {

std::string fixture(const char *name)
{
    return std::string(QKGIF_TEST_DATA_DIR) + "/fixtures/gif/" + name;
}

// One qkGifReadFile call on a fresh handle, with its failing-th allocation
// failing (0 for none), and the number of allocations the call made.
struct SingleRead {
    int32_t result = -2;
    Capture capture;
    int64_t allocations = 0;
};

SingleRead readOnce(const std::string &path, int64_t failing = 0)
{
    SingleRead read;
    qkGifHandle handle = qkGifOpenReadFile(path.c_str());
    EXPECT_NE(handle, nullptr) << path;
    if (handle) {
        int64_t before = testing::allocationCount();
        testing::failAllocation(failing);
        read.result = qkGifReadFile(handle, captureCallback, &read.capture);
        testing::failAllocation(0);
        read.allocations = testing::allocationCount() - before;
        qkGifCloseReadFile(handle);
    }
    return read;
}

bool sameDelivery(const Delivery &a, const Delivery &b)
{
    return a.kind == b.kind && a.data == b.data && a.palette.size() == b.palette.size() &&
           (a.kind != qkGifKindRow || a.row.row == b.row.row);
}

TEST(FaultInjection, ReadsWithEachAllocationFailingInTurn)
{
    for (const char *name : {"gifsicle-anim-disposal-transparency.gif", "magick-anim-offset-dispose.gif",
                             "gifsicle-app-extension.gif", "pillow-comment.gif"}) {
        const std::string path = fixture(name);
        SingleRead reference = readOnce(path);
        const int64_t allocations = reference.allocations;
        ASSERT_EQ(reference.result, 1) << name;
        ASSERT_GT(allocations, 1);

        for (int64_t failing = 1; failing <= allocations; ++failing) {
            SCOPED_TRACE(std::string(name) + ", allocation " + std::to_string(failing));
            int64_t live = testing::liveAllocations();
            SingleRead read = readOnce(path, failing);
            EXPECT_EQ(testing::liveAllocations(), live);

            // What came before the failure was delivered as usual, and the
            // call stopped at the block whose allocation failed.
            const auto &got = read.capture.deliveries;
            const auto &all = reference.capture.deliveries;
            ASSERT_LT(got.size(), all.size());
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_TRUE(sameDelivery(got[i], all[i])) << "delivery " << i;
            }
            const Delivery &missing = all[got.size()];
            if (missing.kind == qkGifKindRow) {
                // An image whose decoding could not start: its record came,
                // none of its rows, and the image failed.
                EXPECT_EQ(got.back().kind, qkGifKindImage);
                EXPECT_EQ(read.result, 0);
            } else {
                // An extension whose data buffer could not be had: the parse
                // ended before it, with the result of the last image.
                EXPECT_TRUE(missing.kind == qkGifKindComment || missing.kind == qkGifKindApplication ||
                            missing.kind == qkGifKindPlainText);
                bool imageBefore = false;
                for (const Delivery &d : got)
                    imageBefore = imageBefore || d.kind == qkGifKindImage;
                EXPECT_EQ(read.result, imageBefore ? 1 : -1);
            }
        }
    }
}

// A small animation written by the library: screen, comment, application
// extension, three images (one interlaced, one with a local palette) with
// graphic controls, and a plain text extension.
struct Animation {
    std::vector<qkGifPaletteEntry> palette = std::vector<qkGifPaletteEntry>(16);
    int rowsFilled = 0;

    static void record(std::vector<int32_t> &results, int32_t result) { results.push_back(result); }

    static int32_t fillRow(int32_t, void *record, void *userData)
    {
        auto &row = *static_cast<qkGifRowInfo *>(record);
        auto &animation = *static_cast<Animation *>(userData);
        for (int32_t i = 0; i < row.count; ++i)
            row.pixels[i] = static_cast<uint8_t>((row.row * 3 + i * 5 + animation.rowsFilled) % 16);
        ++animation.rowsFilled;
        return 1;
    }

    // The result of every qkGifWriteFile call, in order.
    std::vector<int32_t> write(qkGifHandle handle)
    {
        std::vector<int32_t> results;
        qkGifScreenInfo screen{};
        screen.width = 40;
        screen.height = 30;
        screen.hasGlobalPalette = 1;
        screen.colorCount = 16;
        screen.palette = palette.data();
        record(results, qkGifWriteFile(handle, qkGifKindScreen, &screen));
        static const uint8_t comment[] = "made by the fault injection test";
        qkGifCommentInfo note{0, sizeof comment - 1, comment};
        record(results, qkGifWriteFile(handle, qkGifKindComment, &note));
        qkGifAppInfo loop{0, {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E'}, {'2', '.', '0'}, 3, nullptr};
        static const uint8_t loopData[] = {1, 0, 0};
        loop.data = loopData;
        record(results, qkGifWriteFile(handle, qkGifKindApplication, &loop));
        for (int i = 0; i < 3; ++i) {
            qkGifImageInfo image{};
            image.left = i * 3;
            image.top = i;
            image.width = 40 - i * 7;
            image.height = 30 - i * 9;
            image.interlaced = i == 1;
            image.hasLocalPalette = i == 2;
            image.colorCount = 16;
            image.palette = palette.data();
            image.hasGraphicControl = 1;
            image.delay = 10 * (i + 1);
            image.disposal = static_cast<uint8_t>(i);
            image.rowCallback = fillRow;
            image.rowUserData = this;
            record(results, qkGifWriteFile(handle, qkGifKindImage, &image));
        }
        static const uint8_t text[] = "THE END";
        qkGifPlainTextInfo plain{};
        plain.width = 40;
        plain.height = 8;
        plain.cellWidth = 5;
        plain.cellHeight = 8;
        plain.textLength = sizeof text - 1;
        plain.text = text;
        record(results, qkGifWriteFile(handle, qkGifKindPlainText, &plain));
        return results;
    }
};

const std::vector<int32_t> allWritten = {-1, -1, -1, 1, 1, 1, -1};

TEST(FaultInjection, WritesWithEachAllocationFailingInTurn)
{
    const std::string path = tempPath("animation.gif").string();
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    int64_t before = testing::allocationCount();
    Animation reference;
    ASSERT_EQ(reference.write(handle), allWritten);
    const int64_t allocations = testing::allocationCount() - before;
    qkGifCloseWriteFile(handle);
    ASSERT_EQ(allocations, 6) << "a row buffer and the encoder's working memory for each image, none for the other blocks";

    for (int64_t failing = 1; failing <= allocations; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing));
        int64_t live = testing::liveAllocations();
        qkGifHandle out = qkGifOpenWriteFile(path.c_str());
        ASSERT_NE(out, nullptr);
        testing::failAllocation(failing);
        Animation animation;
        std::vector<int32_t> results = animation.write(out);
        testing::failAllocation(0);
        qkGifCloseWriteFile(out);
        EXPECT_EQ(testing::liveAllocations(), live);
        // Exactly the image that owned the failing allocation fails.
        std::vector<int32_t> expected = allWritten;
        expected[3 + size_t((failing - 1) / 2)] = 0;
        EXPECT_EQ(results, expected);
    }
}

// A block of each kind on a stream that fails from its n-th piece on, as a
// full disk does, for every n: the block reports 0, and so do the block
// after it and the close; the file holds exactly the bytes before the failed
// piece, and nothing after them that could pass for a complete file.
TEST(FaultInjection, WritesFailingFromEachPieceOfEachKind)
{
    std::vector<qkGifPaletteEntry> palette(8);
    for (size_t i = 0; i < palette.size(); ++i)
        palette[i] = {uint8_t(i * 30), uint8_t(255 - i), uint8_t(i), 0};
    std::vector<uint8_t> payload(300);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 7);
    qkGifScreenInfo screen{};
    screen.width = screen.height = 30;
    screen.hasGlobalPalette = 1;
    screen.colorCount = 8;
    screen.palette = palette.data();
    struct Rows {
        int32_t asked = 0;
        static int32_t fill(int32_t, void *record, void *userData)
        {
            auto &row = *static_cast<qkGifRowInfo *>(record);
            for (int32_t x = 0; x < row.count; ++x)
                row.pixels[x] = uint8_t((x * x + row.row * 5) % 8);
            ++static_cast<Rows *>(userData)->asked;
            return 1;
        }
    };
    Rows rows;
    qkGifImageInfo image{};
    image.width = image.height = 30;
    image.hasGraphicControl = 1;
    image.hasLocalPalette = 1;
    image.colorCount = 8;
    image.palette = palette.data();
    image.rowCallback = Rows::fill;
    image.rowUserData = &rows;
    // Its pieces before the data: graphic control (3), separator,
    // descriptor, local table, code size byte.
    constexpr size_t imagePiecesBeforeData = 7;
    qkGifPlainTextInfo text{};
    text.hasGraphicControl = 1;
    text.width = 30;
    text.textLength = int32_t(payload.size());
    text.text = payload.data();
    const qkGifCommentInfo comment{0, int32_t(payload.size()), payload.data()};
    const qkGifAppInfo app{0, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, {'1', '2', '3'}, int32_t(payload.size()),
                           payload.data()};
    const uint8_t note[] = {'n', 'e', 'x', 't'};
    const qkGifCommentInfo after{0, 4, note};

    const struct {
        const char *name;
        int32_t kind;
        const void *record;
        int32_t written;
    } cases[] = {
        {"screen", qkGifKindScreen, &screen, -1},   {"image", qkGifKindImage, &image, 1},
        {"plain text", qkGifKindPlainText, &text, -1}, {"comment", qkGifKindComment, &comment, -1},
        {"application", qkGifKindApplication, &app, -1},
    };
    const std::string path = tempPath("failing.gif").string();
    for (const auto &c : cases) {
        // Writes the screen (unless the block is the screen) and then, on a
        // stream failing from the failFrom-th piece, the block, one more
        // block and the trailer.
        struct Run {
            int32_t block = -2, next = -2, closed = -2;
            size_t blockPieces = 0;
            std::vector<uint8_t> offered; // the pieces that went through
        };
        auto run = [&](int64_t failFrom) {
            Run r;
            rows.asked = 0;
            qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
            EXPECT_NE(handle, nullptr);
            if (c.kind != qkGifKindScreen) {
                EXPECT_EQ(qkGifWriteFile(handle, qkGifKindScreen, &screen), -1);
            }
            WriteFaults faults(handle->stream, {.failFrom = failFrom});
            r.block = qkGifWriteFile(handle, c.kind, c.record);
            r.blockPieces = faults.attempted().size();
            r.next = qkGifWriteFile(handle, qkGifKindComment, &after);
            r.closed = qkGifCloseWriteFile(handle);
            r.offered = faults.bytesOfFirst(failFrom > 0 ? size_t(failFrom - 1) : faults.attempted().size());
            return r;
        };
        const Run clean = run(0);
        const std::vector<uint8_t> whole = readFileBytes(path);
        ASSERT_EQ(clean.block, c.written) << c.name;
        ASSERT_EQ(clean.next, -1);
        ASSERT_EQ(clean.closed, 1);
        const std::vector<uint8_t> screenBytes(whole.begin(), whole.end() - ptrdiff_t(clean.offered.size()));
        for (size_t n = 1; n <= clean.blockPieces; ++n) {
            SCOPED_TRACE(std::string(c.name) + ", failing from piece " + std::to_string(n) + " of " +
                         std::to_string(clean.blockPieces));
            int64_t live = testing::liveAllocations();
            const Run failed = run(int64_t(n));
            EXPECT_EQ(testing::liveAllocations(), live);
            EXPECT_EQ(failed.block, 0);
            EXPECT_EQ(failed.next, 0);
            EXPECT_EQ(failed.closed, 0);
            std::vector<uint8_t> expected = screenBytes;
            expected.insert(expected.end(), failed.offered.begin(), failed.offered.end());
            EXPECT_EQ(readFileBytes(path), expected);
            if (c.kind == qkGifKindImage) {
                // Rows are asked for once the code size byte is written, and
                // the coder goes on to the last of them.
                EXPECT_EQ(rows.asked, n <= imagePiecesBeforeData ? 0 : 30);
            }
        }
    }
}

TEST(FaultInjection, FilesCutAtEveryOffset)
{
    const std::string path = tempPath("animation.gif").string();
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    Animation animation;
    ASSERT_EQ(animation.write(handle), allWritten);
    qkGifCloseWriteFile(handle);
    const Bytes whole = readFileBytes(path);

    GifFile reference;
    ASSERT_TRUE(readWholeFile(path, reference));
    ASSERT_EQ(reference.images.size(), 3u);

    int64_t previousPixels = -1;
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const std::string cutPath = writeTempFile("cut.gif", Bytes(whole.begin(), whole.begin() + ptrdiff_t(cut)));
        int64_t live = testing::liveAllocations();
        qkGifHandle cutHandle = qkGifOpenReadFile(cutPath.c_str());
        if (cut < 13) {
            EXPECT_EQ(cutHandle, nullptr);
            continue;
        }
        ASSERT_NE(cutHandle, nullptr);
        GifFile file = readWholeFile(cutHandle);
        // A further call reads nothing; after a failed image it says that
        // the file ended inside it (-1), not that its data was corrupt (0).
        bool calledBack = false;
        const int32_t later = qkGifReadFile(
            cutHandle, [](int32_t, void *, void *flag) { return int32_t(*static_cast<bool *>(flag) = true); },
            &calledBack);
        qkGifCloseReadFile(cutHandle);
        EXPECT_EQ(testing::liveAllocations(), live);
        EXPECT_FALSE(file.badBuffer);
        EXPECT_EQ(later, -1) << "a cut never corrupts the data before it";
        EXPECT_FALSE(calledBack);
        // What was delivered is what the whole file delivers, up to the cut.
        ASSERT_LE(file.kinds.size(), reference.kinds.size());
        EXPECT_TRUE(std::equal(file.kinds.begin(), file.kinds.end(), reference.kinds.begin()));
        EXPECT_LE(file.images.size(), reference.images.size());
        int64_t pixels = 0;
        bool lastImageWhole = true;
        for (size_t i = 0; i < file.images.size(); ++i) {
            const GifImage &got = file.images[i], &want = reference.images[i];
            EXPECT_TRUE(got.rowsInRange);
            EXPECT_EQ(got.rowOrder, std::vector<int32_t>(want.rowOrder.begin(),
                                                         want.rowOrder.begin() + ptrdiff_t(got.rowOrder.size())));
            pixels += got.pixelsDelivered;
            // Every pixel delivered is the one the whole file gives; the
            // last row may be short.
            if (i + 1 < file.images.size()) {
                EXPECT_EQ(got.pixels, want.pixels);
            }
            lastImageWhole = got.pixelsDelivered == want.pixelsDelivered;
        }
        // The further the cut, the more pixels arrive.
        EXPECT_GE(pixels, previousPixels);
        previousPixels = pixels;
        // An image the cut leaves short fails; one that is whole succeeds
        // unless the cut comes before its terminator.
        ASSERT_EQ(file.results.size(), 1u);
        const int32_t result = file.results[0];
        if (file.images.empty())
            EXPECT_EQ(result, -1);
        else if (!lastImageWhole)
            EXPECT_EQ(result, 0);
        else
            EXPECT_TRUE(result == 0 || result == 1);
    }
    EXPECT_EQ(previousPixels, 40 * 30 + 33 * 21 + 26 * 12);
}

} // namespace
} // namespace qk::test
