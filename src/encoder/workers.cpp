/*
 * Shares out a job's items through a counter, with one mutex guarding the shared state. forEach()
 * publishes the job and raises generation_; workers asleep in work() see the new number and join
 * the caller in runItems(). Whoever finishes the last item wakes the caller. There is one job
 * slot, so calls to forEach() must not overlap or nest.
 */
#include "encoder/workers.h"

#include <new>
#include <stdexcept>
#include <system_error>

namespace qk::encoder {

void Workers::start(int32_t threads)
{
    stop();
    stopping_ = false;
    // The caller counts as thread 0: threads = 4 starts workers 1 to 3, and 1 or less starts none.
    for (int32_t i = 1; i < threads; ++i) {
        try {
            threads_.emplace_back(&Workers::work, this, i);
        } catch (const std::system_error &) {
            break; // no more threads: the ones there share the work
        }
    }
}

void Workers::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    threads_.clear();
}

// Takes and runs items until none is left.  An item that ran out of
// memory marks the job failed, under the lock that counts it done, so the
// caller sees it.
void Workers::runItems(int32_t thread)
{
    for (;;) {
        int32_t item;
        {
            std::lock_guard lock(mutex_);
            if (next_ >= count_)
                return;
            item = next_++;
        }
        bool ok = true;
        // job_ is read without the lock: this item is still unfinished, so forEach() cannot return
        // and clear it.
        try {
            (*job_)(item, thread);
        } catch (const std::bad_alloc &) {
            ok = false;
        } catch (const std::length_error &) {
            ok = false;
        }
        std::lock_guard lock(mutex_);
        failed_ = failed_ || !ok;
        if (--unfinished_ == 0)
            done_.notify_all();
    }
}

void Workers::work(int32_t thread)
{
    // After a restart generation_ may already exceed 0; the worker then passes once through
    // runItems() and finds count_ 0.
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_)
                return;
            seen = generation_;
        }
        runItems(thread);
    }
}

void Workers::forEach(int32_t count, const Job &job)
{
    if (count <= 0)
        return;
    if (threads_.empty() || count == 1) {
        for (int32_t item = 0; item < count; ++item)
            job(item, 0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        count_ = count;
        next_ = 0;
        unfinished_ = count;
        failed_ = false;
        ++generation_;
    }
    wake_.notify_all();
    runItems(0);
    std::unique_lock lock(mutex_);
    // next_ reaching count_ only means every item was taken; some may still be running.
    done_.wait(lock, [&] { return unfinished_ == 0; });
    job_ = nullptr;
    count_ = 0;
    if (failed_)
        throw std::bad_alloc();
}

} // namespace qk::encoder
