#include "io/alloc_testing.h"
#include "io/handle.h"
#include "qkgif.h"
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

TEST(Handles, OpenForReadingChecksTheSignatureOnly)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool opens;
    };
    for (const Case &c : {Case{"gif87a", bytesOf("GIF87a", 13), true}, Case{"gif89a", bytesOf("GIF89a", 16), true},
                          Case{"odd-version", bytesOf("GIFxyz", 13), true},
                          Case{"lower-case", bytesOf("gif89a", 13), false},
                          Case{"twelve-bytes", bytesOf("GIF89a", 12), false}, Case{"empty", {}, false},
                          Case{"png", bytesOf("\x89PNG\r\n\x1a\n", 13), false}}) {
        std::string path = writeTempFile(c.name, c.bytes);
        qkGifHandle handle = qkGifOpenReadFile(path.c_str());
        EXPECT_EQ(handle != nullptr, c.opens) << c.name;
        if (handle) {
            EXPECT_EQ(std::memcmp(handle->header, c.bytes.data(), headerSize), 0);
            EXPECT_EQ(handle->headerDelivered, 0);
            EXPECT_EQ(streamTell(handle->stream), 13) << "the stream stands at the global colour table";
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
    EXPECT_EQ(handle->globalBitDepth, 0);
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

} // namespace
} // namespace qk::test
