// Whole reads and writes under faults: each allocation failing in turn, each
// write failing in turn, files cut at every byte offset.  Every run must give
// its documented result, deliver what came before the fault, and leak
// nothing.
#include "io/alloc_testing.h"
#include "io/stream_testing.h"
#include "support/gif_file.h"
#include "support/temp_file.h"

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

// Counts the library's writes while installed, and fails the failAt-th.
struct WriteFaults {
    int64_t writes = 0;
    int64_t failAt = 0;
};
WriteFaults writeFaults;

bool countedWrite(Stream *, const void *, size_t, void *)
{
    return ++writeFaults.writes != writeFaults.failAt;
}

// A small animation written by the library: screen, comment, application
// extension, three images (one interlaced, one with a local palette) with
// graphic controls, and a plain text extension.
struct Animation {
    std::vector<qkGifPaletteEntry> palette = std::vector<qkGifPaletteEntry>(16);
    int rowsFilled = 0;
    std::vector<int64_t> writesAfter; // writeFaults.writes after each block

    void record(std::vector<int32_t> &results, int32_t result)
    {
        results.push_back(result);
        writesAfter.push_back(writeFaults.writes);
    }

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
    ASSERT_EQ(allocations, 6) << "a row buffer and the encoder's working memory for each image";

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

// One lost piece at each write in turn: exactly the block that owned it
// reports 0, the blocks after it are written as usual, nothing leaks, and a
// reader still finds every block before it as it was.
TEST(FaultInjection, WritesWithEachStreamWriteFailingInTurn)
{
    const std::string path = tempPath("animation.gif").string();
    testing::setStreamWriteHook(countedWrite, nullptr);
    writeFaults = WriteFaults{};
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    Animation reference;
    ASSERT_EQ(reference.write(handle), allWritten);
    EXPECT_EQ(qkGifCloseWriteFile(handle), 1);
    const int64_t writes = writeFaults.writes;
    ASSERT_EQ(writes, reference.writesAfter.back() + 1) << "the trailer is the last write";
    GifFile whole;
    ASSERT_TRUE(readWholeFile(path, whole));

    for (int64_t failing = 1; failing <= writes; ++failing) {
        SCOPED_TRACE("write " + std::to_string(failing) + " of " + std::to_string(writes));
        int64_t live = testing::liveAllocations();
        writeFaults = WriteFaults{0, failing};
        qkGifHandle out = qkGifOpenWriteFile(path.c_str());
        ASSERT_NE(out, nullptr);
        Animation animation;
        std::vector<int32_t> results = animation.write(out);
        int32_t closed = qkGifCloseWriteFile(out);
        EXPECT_EQ(testing::liveAllocations(), live);

        size_t block = 0;
        while (block < reference.writesAfter.size() && reference.writesAfter[block] < failing)
            ++block;
        std::vector<int32_t> expected = allWritten;
        if (block < expected.size()) {
            expected[block] = 0;
        } else {
            EXPECT_EQ(closed, 0) << "the trailer was lost";
        }
        EXPECT_EQ(results, expected);

        if (block == 0)
            continue; // no screen, no GIF
        GifFile file;
        ASSERT_TRUE(readWholeFile(path, file));
        ASSERT_GE(file.kinds.size(), block);
        EXPECT_TRUE(std::equal(file.kinds.begin(), file.kinds.begin() + ptrdiff_t(block), whole.kinds.begin()));
        size_t imagesBefore = block <= 3 ? 0 : std::min<size_t>(block - 3, 3);
        ASSERT_GE(file.images.size(), imagesBefore);
        for (size_t i = 0; i < imagesBefore; ++i) {
            EXPECT_EQ(file.images[i].pixels, whole.images[i].pixels) << "image " << i;
        }
    }
    testing::setStreamWriteHook(nullptr, nullptr);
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
