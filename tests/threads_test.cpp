// Decoding and encoding different files on eight threads at once gives what
// single-threaded runs give: the library shares no mutable state between
// handles or coder calls.
#include "support/gif_reader_capture.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace qk::test {
namespace {

// Everything a host sees of a file, as bytes, for comparing runs.
Bytes digest(const DecodedFile &file)
{
    Bytes out;
    auto put = [&out](const void *data, size_t size) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        out.insert(out.end(), bytes, bytes + size);
    };
    put(file.kinds.data(), file.kinds.size() * sizeof(int32_t));
    put(file.results.data(), file.results.size() * sizeof(int32_t));
    for (const DecodedImage &image : file.images) {
        put(image.pixels.data(), image.pixels.size());
        put(image.rowOrder.data(), image.rowOrder.size() * sizeof(int32_t));
        put(image.palette.data(), image.palette.size() * sizeof(qkGifPaletteEntry));
    }
    for (const Bytes &comment : file.comments)
        put(comment.data(), comment.size());
    return out;
}

struct Job {
    std::string input;  // a fixture to decode
    uint32_t seed;      // the image to encode
};

Bytes decodeFile(const std::string &path)
{
    DecodedFile file;
    EXPECT_TRUE(readWholeFile(path, file)) << path;
    return digest(file);
}

int32_t randomRow(int32_t, void *record, void *userData)
{
    auto &row = *static_cast<qkGifRowInfo *>(record);
    auto &state = *static_cast<uint32_t *>(userData);
    for (int32_t i = 0; i < row.count; ++i) {
        state = state * 1664525u + 1013904223u;
        row.pixels[i] = static_cast<uint8_t>(state >> 24);
    }
    return 1;
}

Bytes encodeFile(const std::string &path, uint32_t seed)
{
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    EXPECT_NE(handle, nullptr);
    if (!handle)
        return {};
    std::vector<qkGifPaletteEntry> palette(256);
    qkGifScreenInfo screen{0, 120, 90, 0, 1, 256, palette.data(), 0};
    qkGifWriteFile(handle, qkGifKindScreen, &screen);
    qkGifImageInfo image{};
    image.width = 120;
    image.height = 90;
    image.interlaced = seed % 2;
    uint32_t state = seed;
    image.rowCallback = randomRow;
    image.rowUserData = &state;
    EXPECT_EQ(qkGifWriteFile(handle, qkGifKindImage, &image), 1);
    qkGifCloseWriteFile(handle);
    return readFileBytes(path);
}

TEST(Threads, ParallelRunsMatchSingleThreadedOnes)
{
    std::vector<Job> jobs;
    uint32_t seed = 1;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(QKGIF_TEST_DATA_DIR) + "/fixtures/gif"))
        jobs.push_back({entry.path().string(), seed++});
    ASSERT_GE(jobs.size(), 8u);

    std::vector<Bytes> decoded, encoded;
    for (size_t i = 0; i < jobs.size(); ++i) {
        decoded.push_back(decodeFile(jobs[i].input));
        encoded.push_back(encodeFile(tempPath("single-" + std::to_string(i) + ".gif").string(), jobs[i].seed));
    }

    constexpr int threadCount = 8;
    constexpr int rounds = 3;
    std::vector<std::vector<Bytes>> decodedBy(threadCount), encodedBy(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                for (size_t i = size_t(t); i < jobs.size(); i += threadCount) {
                    std::string out = tempPath("thread-" + std::to_string(t) + "-" + std::to_string(i) + ".gif").string();
                    decodedBy[size_t(t)].push_back(decodeFile(jobs[i].input));
                    encodedBy[size_t(t)].push_back(encodeFile(out, jobs[i].seed));
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (int t = 0; t < threadCount; ++t) {
        size_t k = 0;
        for (int round = 0; round < rounds; ++round) {
            for (size_t i = size_t(t); i < jobs.size(); i += threadCount, ++k) {
                EXPECT_EQ(decodedBy[size_t(t)][k], decoded[i]) << jobs[i].input;
                EXPECT_EQ(encodedBy[size_t(t)][k], encoded[i]) << "seed " << jobs[i].seed;
            }
        }
    }
}

} // namespace
} // namespace qk::test
