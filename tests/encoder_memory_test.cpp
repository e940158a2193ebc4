// The heap of qkgif::Encoder against what encoder.hpp states: the bytes a
// pixel of its buffers, at any quality and any number of threads, and the
// fixed tables beside them.  The program replaces the global operator new
// to count the bytes in use, and their peak, over each file.
#include "qkgif/encoder.hpp"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

std::atomic<int64_t> inUse{0}, peak{0};

// Each block carries its size in front, so that delete can count it off.
constexpr size_t header = alignof(std::max_align_t);

void *counted(size_t size)
{
    void *block = std::malloc(size + header);
    if (!block)
        throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    const int64_t now = inUse.fetch_add(int64_t(size)) + int64_t(size);
    int64_t high = peak.load();
    while (now > high && !peak.compare_exchange_weak(high, now)) {
    }
    return static_cast<char *>(block) + header;
}

void uncounted(void *p) noexcept
{
    if (!p)
        return;
    void *block = static_cast<char *>(p) - header;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    inUse.fetch_sub(int64_t(size));
    std::free(block);
}

} // namespace

void *operator new(size_t size) { return counted(size); }
void *operator new[](size_t size) { return counted(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    try {
        return counted(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept { uncounted(p); }
void operator delete[](void *p) noexcept { uncounted(p); }
void operator delete(void *p, size_t) noexcept { uncounted(p); }
void operator delete[](void *p, size_t) noexcept { uncounted(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { uncounted(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { uncounted(p); }

namespace qk::test {
namespace {

// Frames of noise over a gradient that drifts: every frame needs
// quantizing, and every pixel changes.
std::vector<uint8_t> frame(int32_t width, int32_t height, int32_t index)
{
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    uint32_t seed = 12345u + uint32_t(index);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            uint8_t *p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = uint8_t(x + index * 3 + (seed >> 28));
            p[1] = uint8_t(y * 2 + (seed >> 26));
            p[2] = uint8_t(x + y + index * 7);
            p[3] = 255;
        }
    return rgba;
}

// The peak of the encoder's heap over a file of frames of width x height.
int64_t peakOver(int32_t width, int32_t height, int32_t quality, int32_t threads)
{
    std::vector<std::vector<uint8_t>> frames; // one for each of the encoder's slots
    for (int32_t i = 0; i < 4; ++i)
        frames.push_back(frame(width, height, i));
    const std::string path = tempPath("memory.gif").string();
    qkgif::EncoderOptions options;
    options.quality = quality;
    options.threads = threads;
    const int64_t before = inUse.load();
    peak.store(before);
    {
        qkgif::Encoder encoder;
        EXPECT_EQ(encoder.open(path.c_str(), width, height, options), qkgif::EncodeStatus::ok);
        for (const std::vector<uint8_t> &rgba : frames)
            EXPECT_EQ(encoder.add(rgba, 5), qkgif::EncodeStatus::ok);
        EXPECT_EQ(encoder.close(), qkgif::EncodeStatus::ok);
        EXPECT_FALSE(encoder.exact());
    }
    return peak.load() - before;
}

TEST(EncoderMemory, BytesAPixelAndFixedTablesAreAsStated)
{
    struct Case {
        int32_t quality;
        double bytesAPixel; // as encoder.hpp states them
    };
    constexpr int64_t fixedTables = int64_t(17) << 19;    // 8.5 MiB: the quantizers, the colour maps, the LZW model
    constexpr int64_t tablesPerThread = int64_t(3) << 18; // each thread's colour caches and tallies
    for (const Case c : {Case{100, 27.25}, Case{92, 39.75}, Case{1, 39.75}}) {
        for (const int32_t threads : {1, 4}) {
            // Both large enough for the refinement's tallies to take their
            // most.
            const int64_t small = peakOver(1024, 1024, c.quality, threads);
            const int64_t large = peakOver(1536, 1024, c.quality, threads);
            const double perPixel = double(large - small) / double(1536 * 1024 - 1024 * 1024);
            const std::string what = "quality " + std::to_string(c.quality) + ", " + std::to_string(threads) + " threads";
            // Each thread's two rows of dithering errors grow with the
            // width: a tenth of a byte a pixel a thread here.
            EXPECT_LE(perPixel, c.bytesAPixel + 0.1 * threads) << what;
            EXPECT_GE(perPixel, c.bytesAPixel - 0.25) << what << ": the statement is out of date";
            const int64_t fixed = large - int64_t(c.bytesAPixel * 1536 * 1024);
            EXPECT_LE(fixed, fixedTables + tablesPerThread * (threads - 1)) << what;
        }
    }
}

// Threads beyond the cores (or 8, on a machine of fewer) start no more,
// so they take no more memory: a host that asks for 64 peaks as it does
// with as many as start.
TEST(EncoderMemory, ThreadsBeyondTheCoresTakeNoMoreMemory)
{
    int32_t cores = int32_t(std::max(1u, std::thread::hardware_concurrency()));
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        cores = CPU_COUNT(&set);
#endif
    const int32_t started = std::max(cores, 8);
    if (started >= 64)
        GTEST_SKIP() << "64 threads would all start on " << cores << " cores";
    const int64_t many = peakOver(512, 512, 92, 64);
    const int64_t asStarted = peakOver(512, 512, 92, started);
    EXPECT_LE(many, asStarted + (int64_t(1) << 16)) << started << " threads start on " << cores << " cores";
}

} // namespace
} // namespace qk::test
