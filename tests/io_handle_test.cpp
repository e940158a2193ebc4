#include "io/alloc_testing.h"
#include "io/byte_order.h"
#include "io/stream.h"
#include "qkgif.h"
#include "support/gif_reader_capture.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qk::test {
namespace {

std::vector<uint8_t> bytesOf(const char *text, size_t padTo = 0)
{
    std::vector<uint8_t> bytes(text, text + std::strlen(text));
    if (bytes.size() < padTo)
        bytes.resize(padTo, 0);
    return bytes;
}

// What opening keeps shows in the first read: the screen record comes from
// the 13 bytes read at the open, and the comment right behind them shows
// the stream stood at the global colour table's place.
TEST(Handles, OpenForReadingChecksTheSignatureOnly)
{
    struct Case {
        const char *name;
        const char *signature;
        size_t length; // the file is cut to this many bytes
        bool opens;
    };
    const Bytes screenAndComment = {3, 0, 5, 0, 0x00, 7, 0, 0x21, 0xFE, 1, 'x', 0, 0x3B};
    for (const Case &c : {Case{"gif87a", "GIF87a", 19, true}, Case{"gif89a", "GIF89a", 19, true},
                          Case{"odd-version", "GIFxyz", 19, true}, Case{"lower-case", "gif89a", 19, false},
                          Case{"twelve-bytes", "GIF89a", 12, false}, Case{"empty", "GIF89a", 0, false},
                          Case{"png", "\x89PNG\r\n", 19, false}}) {
        SCOPED_TRACE(c.name);
        Bytes bytes = bytesOf(c.signature);
        bytes.insert(bytes.end(), screenAndComment.begin(), screenAndComment.end());
        bytes.resize(c.length);
        std::string path = writeTempFile(c.name, bytes);
        qkGifHandle handle = qkGifOpenReadFile(path.c_str());
        EXPECT_EQ(handle != nullptr, c.opens);
        if (handle) {
            Capture capture;
            EXPECT_EQ(qkGifReadFile(handle, captureCallback, &capture), -1);
            ASSERT_EQ(capture.kinds(), (std::vector<int32_t>{qkGifKindScreen, qkGifKindComment}));
            const qkGifScreenInfo &screen = capture.deliveries[0].screen;
            EXPECT_EQ(screen.width, 3);
            EXPECT_EQ(screen.height, 5);
            EXPECT_EQ(screen.backgroundIndex, 7);
            EXPECT_EQ(capture.deliveries[1].data, bytesOf("x"));
        }
        qkGifCloseReadFile(handle);
    }
    EXPECT_EQ(qkGifOpenReadFile(tempPath("missing").string().c_str()), nullptr);
    EXPECT_EQ(qkGifOpenReadFile(nullptr), nullptr);
    EXPECT_EQ(qkGifOpenReadFile(std::filesystem::temp_directory_path().string().c_str()), nullptr) << "a folder";
}

TEST(Handles, WriteHandleLeavesTheTrailer)
{
    std::string path = tempPath("empty.gif").string();
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(qkGifCloseWriteFile(handle), 1);
    EXPECT_EQ(readFileBytes(path), (std::vector<uint8_t>{0x3B}));
    EXPECT_EQ(qkGifOpenWriteFile(nullptr), nullptr);
    EXPECT_EQ(qkGifOpenWriteFile("/nonexistent-folder/x.gif"), nullptr);
}

// Names are 8-bit strings handed to the C library as they are: UTF-8 bytes
// and a single Latin-1 byte each name their own file, which the reader then
// finds under the same bytes.  (On Windows the bytes are read in the ANSI
// code page, so both are names of ordinary, distinct files there too.)
TEST(Handles, EightBitNamesReachTheSameFile)
{
    std::filesystem::path folder = tempPath("names");
    std::filesystem::create_directories(folder);
    const std::string names[] = {"plain.gif", "caf\xC3\xA9.gif", "caf\xE9.gif"};
    for (const std::string &name : names) {
        std::string path = folder.string() + "/" + name;
        qkGifHandle out = qkGifOpenWriteFile(path.c_str());
        ASSERT_NE(out, nullptr) << name;
        qkGifScreenInfo screen{};
        screen.width = screen.height = 1;
        (void)qkGifWriteFile(out, qkGifKindScreen, &screen);
        qkGifCloseWriteFile(out);
        qkGifHandle in = qkGifOpenReadFile(path.c_str());
        EXPECT_NE(in, nullptr) << name;
        qkGifCloseReadFile(in);
    }
    auto entries = std::filesystem::directory_iterator(folder);
    EXPECT_EQ(std::distance(begin(entries), end(entries)), std::ssize(names)) << "one file per name";
}

// A read handle holds the 32 KiB buffer of its stream; a write handle keeps
// the C library's and holds only its own few bytes.
TEST(Handles, OnlyReadHandlesHoldAStreamBuffer)
{
    std::string path = writeTempFile("small.gif", bytesOf("GIF89a", 13));
    testing::resetPeakLiveBytes();
    const int64_t before = testing::peakLiveBytes();
    qkGifHandle reader = qkGifOpenReadFile(path.c_str());
    ASSERT_NE(reader, nullptr);
    const int64_t readHandleBytes = testing::peakLiveBytes() - before;
    qkGifCloseReadFile(reader);

    testing::resetPeakLiveBytes();
    qkGifHandle writer = qkGifOpenWriteFile(tempPath("small-out.gif").string().c_str());
    ASSERT_NE(writer, nullptr);
    const int64_t writeHandleBytes = testing::peakLiveBytes() - before;
    EXPECT_EQ(qkGifCloseWriteFile(writer), 1);

    EXPECT_GE(readHandleBytes, 32 * 1024);
    EXPECT_LT(writeHandleBytes, 1024);
}

TEST(Handles, ClosingNullDoesNothing)
{
    qkGifCloseReadFile(nullptr);
    EXPECT_EQ(qkGifCloseWriteFile(nullptr), 0);
}

// The trailer waits in the stream's buffer; a device that refuses it fails
// the flush at the close, and only the close can say so.
TEST(Handles, CloseReportsABufferTheDeviceRefused)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no device like /dev/full that fails every write";
#endif
    int64_t live = testing::liveAllocations();
    qkGifHandle handle = qkGifOpenWriteFile("/dev/full");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(qkGifCloseWriteFile(handle), 0);
    EXPECT_EQ(testing::liveAllocations(), live) << "the handle is released all the same";
}

TEST(Handles, NoMemoryOpensNothingAndLeaksNothing)
{
    std::string path = writeTempFile("ok.gif", bytesOf("GIF89a", 13));
    int64_t live = testing::liveAllocations();
    testing::failAllocation(1);
    EXPECT_EQ(qkGifOpenReadFile(path.c_str()), nullptr);
    testing::failAllocation(1);
    EXPECT_EQ(qkGifOpenWriteFile(tempPath("out.gif").string().c_str()), nullptr);
    testing::failAllocation(0);
    EXPECT_EQ(testing::liveAllocations(), live);
    EXPECT_FALSE(std::filesystem::exists(tempPath("out.gif"))) << "the file is not created without a handle";
}

TEST(Streams, PrimitivesReportExactCounts)
{
    std::string path = writeTempFile("data", {1, 2, 3, 4, 5});
    Stream *stream = streamOpen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    uint8_t buffer[8] = {};
    EXPECT_EQ(streamRead(stream, buffer, 0), 0) << "a read of 0 bytes yields 0";
    EXPECT_EQ(streamRead(stream, buffer, 2), 1);
    EXPECT_EQ(streamTell(stream), 2);
    EXPECT_EQ(streamRead(stream, buffer, 4), 0) << "only 3 bytes remain";
    EXPECT_EQ(streamSeek(stream, 1, SeekOrigin::start), 0);
    EXPECT_EQ(streamRead(stream, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 2);
    EXPECT_EQ(streamSeek(stream, 100, SeekOrigin::current), 0) << "seeking past the end succeeds";
    EXPECT_EQ(streamRead(stream, buffer, 1), 0);
    EXPECT_EQ(streamSeek(stream, -1, SeekOrigin::end), 0);
    EXPECT_EQ(streamRead(stream, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 5);
    EXPECT_NE(streamSeek(stream, -100, SeekOrigin::start), 0);
    EXPECT_EQ(streamFailed(stream), 0) << "reads past the end and a failed seek are no failures";
    EXPECT_EQ(streamWrite(stream, buffer, 1), 0) << "a read-only stream";
    EXPECT_EQ(streamFailed(stream), 1);
    EXPECT_EQ(streamClose(stream), 0) << "a write failed on the stream before its close";

    stream = streamOpen(path.c_str(), "rb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(streamClose(stream), 1);
}

// Loads and stores at an odd address, lowest byte first.
TEST(ByteOrder, LittleEndianAtAnyAddress)
{
    const uint8_t bytes[9] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(loadLittle16(bytes + 1), 0x0201u);
    EXPECT_EQ(loadLittle32(bytes + 1), 0x04030201u);
    EXPECT_EQ(loadLittle64(bytes + 1), 0x8807060504030201u);

    uint8_t out[9] = {};
    storeLittle16(out + 1, 0x0201);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0x01, 0x02, 0}));
    storeLittle32(out + 1, 0x04030201u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{0, 0x01, 0x02, 0x03, 0x04, 0}));
    storeLittle64(out + 1, 0x8807060504030201u);
    EXPECT_EQ(std::vector<uint8_t>(out + 1, out + 9), std::vector<uint8_t>(bytes + 1, bytes + 9));
    EXPECT_EQ(out[0], 0) << "nothing before the address is touched";
}

} // namespace
} // namespace qk::test
