// A stage of the encoder's pipeline: jobs handed to it run on threads of
// its own, or at once on the caller's thread when it has none.
#ifndef QKGIF_ENCODER_STAGE_H
#define QKGIF_ENCODER_STAGE_H

#include "qkgif/encoder.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace qk::encoder {

// Why a piece of work failed: the status the host gets, and the system's
// error code where the system gave one (a failed write's errno).
struct Failure {
    qkgif::EncodeStatus status = qkgif::EncodeStatus::ok;
    std::error_code code{};

    [[nodiscard]] bool failed() const { return status != qkgif::EncodeStatus::ok; }
    [[nodiscard]] static Failure outOfMemory() { return {qkgif::EncodeStatus::outOfMemory, {}}; }
    // A failed write, with errno as the write left it (0: no reason given).
    [[nodiscard]] static Failure write(int error)
    {
        return {qkgif::EncodeStatus::writeFailed,
                error ? std::error_code(error, std::generic_category()) : std::make_error_code(std::errc::io_error)};
    }
};

// Jobs run in the order pushed when the stage has one consumer (work that
// must stay in order, such as the images of a file), or in any order on
// any of its consumers when it has more (work whose results do not depend
// on which runs first).  With no consumer started, push() runs each job
// on the caller's thread before it returns, so that a file that never
// needs threads starts none, and the same code serves both.
//
// The stage keeps its first failure: from then on no job runs, push()
// returns that failure at once, and so does drain().  Work that throws
// std::bad_alloc or std::length_error fails with outOfMemory.  Work is
// called as work(job) for each job and returns a Failure; work.failed()
// is called once, on the thread that failed, when the first failure is
// kept (so that whoever waits for the stage's results can stop waiting).
//
// The queue holds at most the capacity given to reserve(), and push()
// waits for room beyond it; the pipeline hands on only the frame slots it
// owns, as many as the capacity, so that it never waits there.
template <class Job, class Work> class Stage {
public:
    explicit Stage(Work &work) : work_(work) {}
    ~Stage() { stop(); }
    Stage(const Stage &) = delete;
    Stage &operator=(const Stage &) = delete;

    // Sets the queue's capacity (std::bad_alloc); before start().
    void reserve(size_t capacity) { queue_.assign(capacity, Job{}); }

    // Starts consumers threads (fewer when the system refuses more; none
    // keeps the stage on the caller's thread).  Returns the number started.
    int32_t start(int32_t consumers)
    {
        stop();
        stopping_ = false;
        if (queue_.empty())
            reserve(1);
        for (int32_t i = 0; i < consumers; ++i) {
            try {
                threads_.emplace_back(&Stage::consume, this);
            } catch (const std::system_error &) {
                break;
            }
        }
        return int32_t(threads_.size());
    }

    // Waits for every job pushed, then stops the consumers.  The first
    // failure stays until reset().
    void stop()
    {
        if (threads_.empty())
            return;
        (void)drain();
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
    }

    // Forgets the first failure, for a new file; only while stopped.
    void reset() { failure_ = {}; }

    [[nodiscard]] bool threaded() const { return !threads_.empty(); }

    // Hands a job on.  Returns the stage's first failure, which with no
    // consumers may be this job's own.
    Failure push(const Job &job)
    {
        if (threads_.empty()) {
            if (!failure_.failed()) {
                failure_ = run(job);
                if (failure_.failed())
                    work_.failed();
            }
            return failure_;
        }
        {
            std::unique_lock lock(mutex_);
            room_.wait(lock, [&] { return count_ < queue_.size() || failure_.failed(); });
            if (failure_.failed())
                return failure_;
            queue_[(head_ + count_) % queue_.size()] = job;
            ++count_;
        }
        wake_.notify_one();
        return {};
    }

    // Waits until every job pushed has run (or been dropped after a
    // failure); the first failure.
    Failure drain()
    {
        if (threads_.empty())
            return failure_;
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return count_ == 0 && running_ == 0; });
        return failure_;
    }

    [[nodiscard]] Failure failure()
    {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    Failure run(const Job &job) noexcept
    {
        try {
            return work_(job);
        } catch (const std::bad_alloc &) {
        } catch (const std::length_error &) {
        }
        return Failure::outOfMemory();
    }

    void consume()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || count_ > 0; });
            if (count_ == 0)
                return;
            const Job job = queue_[head_];
            head_ = (head_ + 1) % queue_.size();
            --count_;
            room_.notify_one();
            if (failure_.failed()) {
                if (count_ == 0 && running_ == 0)
                    idle_.notify_all();
                continue; // dropped: the file is not complete anyway
            }
            ++running_;
            lock.unlock();
            const Failure result = run(job);
            lock.lock();
            if (result.failed() && !failure_.failed()) {
                failure_ = result;
                work_.failed();
                room_.notify_all();
            }
            if (--running_ == 0 && count_ == 0)
                idle_.notify_all();
        }
    }

    Work &work_;
    std::vector<Job> queue_;
    size_t head_ = 0, count_ = 0;
    int32_t running_ = 0;
    Failure failure_{};
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_, room_;
};

} // namespace qk::encoder

#endif
