// A fixed set of threads that share the items of one job at a time.
#ifndef QKGIF_ENCODER_WORKERS_H
#define QKGIF_ENCODER_WORKERS_H

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qk::encoder {

// Passes over one frame's pixels share them in bands of at least this many
// pixels (waking the workers for fewer costs more than it saves), and in
// at most bandLimit bands.
constexpr size_t bandMinimum = 16384;
constexpr int32_t bandLimit = 16;

// forEach() runs a function over items 0 to count - 1 on the calling
// thread and the workers together, and returns when all are done.  Each
// item is run exactly once, by whichever thread takes it next, and the
// function learns which thread runs it (0 is the caller, 1 to size() - 1
// the workers), so that each thread can keep scratch memory of its own.
// Results that depend on nothing but the item (and are combined in item
// order afterwards) are therefore the same whatever the number of threads.
class Workers {
public:
    using Job = std::function<void(int32_t item, int32_t thread)>;

    Workers() = default;
    ~Workers() { stop(); }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // Starts threads - 1 workers (fewer when the system refuses more).
    void start(int32_t threads);
    void stop();
    [[nodiscard]] int32_t size() const { return int32_t(threads_.size()) + 1; }

    // Throws std::bad_alloc on the calling thread when an item ran out of
    // memory on any thread (the other items still ran).
    void forEach(int32_t count, const Job &job);

private:
    void work(int32_t thread);
    void runItems(int32_t thread);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const Job *job_ = nullptr;
    int32_t count_ = 0, next_ = 0, unfinished_ = 0;
    uint64_t generation_ = 0;
    bool stopping_ = false, failed_ = false;
};

// Runs job(band, begin, end) over the bands of count items (bandSize
// each, the last shorter), on the workers when there are any.
template <typename Job>
void forBands(Workers *workers, int32_t bands, size_t bandSize, size_t count, const Job &job)
{
    // One pointer, which std::function holds without allocating.
    const struct {
        const Job &job;
        size_t bandSize, count;
    } bandJob{job, bandSize, count};
    auto band = [at = &bandJob](int32_t b, int32_t) {
        const size_t begin = size_t(b) * at->bandSize;
        at->job(b, begin, std::min(at->count, begin + at->bandSize));
    };
    if (bands == 1 || !workers)
        for (int32_t b = 0; b < bands; ++b)
            band(b, 0);
    else
        workers->forEach(bands, band);
}

} // namespace qk::encoder

#endif
