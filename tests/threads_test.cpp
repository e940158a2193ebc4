// Decoding and encoding different files on eight threads at once gives what
// single-threaded runs give: the library shares no mutable state between
// handles or coder calls, and neither does qkgif::Animation between objects.
#include "support/gif_file.h"
#include "support/lzw_harness.h"
#include "support/temp_file.h"

#include "qkgif/animation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace qk::test {
namespace {

// Everything a host sees of a file, as bytes, for comparing runs.
Bytes digest(const GifFile &file)
{
    Bytes out;
    auto put = [&out](const void *data, size_t size) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        out.insert(out.end(), bytes, bytes + size);
    };
    // The parts are joined as raw memory with no lengths between them. That is enough to compare
    // two runs within one process; the digest is not meant to be taken apart again or stored.
    put(file.kinds.data(), file.kinds.size() * sizeof(int32_t));
    put(file.results.data(), file.results.size() * sizeof(int32_t));
    for (const GifImage &image : file.images) {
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
    GifFile file;
    EXPECT_TRUE(readWholeFile(path, file)) << path;
    return digest(file);
}

// One image of random pixels, interlaced for odd seeds, written through the
// one model of a file.
Bytes encodeFile(const std::string &path, uint32_t seed)
{
    // The generator is local and seeded here, so equal seeds give equal files on whichever thread
    // this runs. Both calls below take it, so their order is part of what a seed means.
    std::mt19937 rng(seed);
    GifFile file = screenFile(120, 90, 256, rng);
    file.add(randomImage(120, 90, 256, seed % 2 != 0, rng));
    EXPECT_EQ(writeGifFile(file, path).results, (std::vector<int32_t>{-1, 1}));
    return readFileBytes(path);
}

std::vector<std::string> fixtureFiles()
{
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(std::string(QKGIF_TEST_DATA_DIR) + "/fixtures/gif"))
        files.push_back(entry.path().string());
    // directory_iterator promises no order. Sorting ties a job number, and the seed that goes with
    // it, to the same fixture from run to run.
    std::sort(files.begin(), files.end());
    return files;
}

constexpr int threadCount = 8;
constexpr int rounds = 3;

// Runs job(i) for every i below jobCount, once on this thread and then
// `rounds` times spread over eight threads, and expects every parallel result
// to equal the single-threaded one.
void expectParallelRunsMatch(size_t jobCount, const std::function<Bytes(size_t)> &job)
{
    std::vector<Bytes> single;
    for (size_t i = 0; i < jobCount; ++i)
        single.push_back(job(i));

    // Sized before a thread starts and not resized afterwards. Thread t appends only to
    // results[t], so the threads need no lock, and this thread reads the results after the joins.
    std::vector<std::vector<Bytes>> results(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below. Thread t takes jobs t, t +
        // 8, t + 16 and so on: of 24 jobs, thread 3 runs 3, 11 and 19 in each round.
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round)
                for (size_t i = size_t(t); i < jobCount; i += threadCount)
                    results[size_t(t)].push_back(job(i));
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    for (int t = 0; t < threadCount; ++t) {
        // k follows the order in which the thread pushed its results, so these loops must stay the
        // same as the thread's own. For thread 3 and 24 jobs, k = 4 is job 11 in round 1.
        size_t k = 0;
        for (int round = 0; round < rounds; ++round)
            for (size_t i = size_t(t); i < jobCount; i += threadCount, ++k)
                EXPECT_EQ(results[size_t(t)][k], single[i]) << "job " << i;
    }
}

// Pseudo-random bytes below 2^codeSize, with runs, so that the coders' tables
// fill and reset.
Bytes lzwInput(uint32_t seed, uint8_t codeSize, size_t size)
{
    Bytes bytes(size);
    uint32_t state = seed;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top four bits decide: 0 to 5 of 16 repeat the byte before, which makes the runs.
        // Otherwise the byte comes from bit 16 upwards, because the low bits of such a generator
        // repeat after short periods.
        bytes[i] = (state >> 28) < 6 && i > 0 ? bytes[i - 1] : static_cast<uint8_t>((state >> 16) & ((1u << codeSize) - 1));
    }
    return bytes;
}

TEST(Threads, LzwCodersOnEightThreadsMatchSingleThreadedRuns)
{
    constexpr size_t jobCount = 24;
    expectParallelRunsMatch(jobCount, [](size_t i) {
        // The code sizes go from 2 to 8 and round again, so 24 jobs use each at least three times,
        // on inputs of 20000 to 89000 bytes.
        uint8_t codeSize = static_cast<uint8_t>(2 + i % 7);
        Bytes input = lzwInput(uint32_t(i) + 1, codeSize, 20000 + 3000 * i);
        RunOptions options;
        options.codeSize = codeSize;
        options.chunks = {1 + i % 5, 255, 4096};
        CoderRun encoded = runEncoder(input, options);
        EXPECT_EQ(encoded.result, qkLZWResultOk);
        Bytes stream = encoded.joined();
        // The encoder ran with the default of 255. The decoder gets a size from 1 (job 0) to 593
        // (job 16), while the chunk pattern stays the same.
        options.bufferSize = int32_t(1 + i * 37 % 600);
        CoderRun decoded = runDecoder(stream, options);
        EXPECT_EQ(decoded.result, qkLZWResultOk);
        EXPECT_EQ(decoded.joined(), input) << "code size " << int(codeSize);
        stream.insert(stream.end(), input.begin(), input.end());
        return stream;
    });
}

TEST(Threads, AnimationsOnEightThreadsMatchSingleThreadedReads)
{
    std::vector<std::string> files = fixtureFiles();
    ASSERT_GE(files.size(), 8u);
    expectParallelRunsMatch(files.size(), [&files](size_t i) {
        Bytes frames;
        qkgif::Animation animation;
        // Each job has an Animation of its own. The checks on it run on the threads too, and are
        // EXPECTs because an ASSERT needs a function that returns void.
        qkgif::AnimationStatus status = animation.read(files[i].c_str(), [&frames](const qkgif::Frame &frame) {
            frames.insert(frames.end(), frame.rgba.begin(), frame.rgba.end());
            frames.push_back(static_cast<uint8_t>(frame.delay));
            frames.push_back(static_cast<uint8_t>(frame.disposal));
            return true;
        });
        EXPECT_EQ(status, qkgif::AnimationStatus::ok) << files[i];
        EXPECT_GT(animation.frameCount(), 0) << files[i];
        return frames;
    });
}

TEST(Threads, ParallelRunsMatchSingleThreadedOnes)
{
    std::vector<Job> jobs;
    uint32_t seed = 1;
    for (const std::string &file : fixtureFiles())
        jobs.push_back({file, seed++});
    ASSERT_GE(jobs.size(), 8u);

    // These runs have to come before the threads. tempPath makes the test's folder at its first
    // call, without a lock; once it has been called here, the threads only look the folder up.
    std::vector<Bytes> decoded, encoded;
    for (size_t i = 0; i < jobs.size(); ++i) {
        decoded.push_back(decodeFile(jobs[i].input));
        encoded.push_back(encodeFile(tempPath("single-" + std::to_string(i) + ".gif").string(), jobs[i].seed));
    }

    std::vector<std::vector<Bytes>> decodedBy(threadCount), encodedBy(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                for (size_t i = size_t(t); i < jobs.size(); i += threadCount) {
                    // The name holds thread and job, so no two threads write the same file. A
                    // later round overwrites the thread's own file from the round before.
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
