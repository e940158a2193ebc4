// A stream that fails on demand, for the writer's fault tests.
//
// The library writes every piece of a block with one streamWrite, and the
// test build's stream seam shows each piece to a hook before the C library
// gets it.  A WriteFaults object puts that hook in place for its lifetime:
// for the stream it watches it logs every piece offered and fails the ones
// its plan names, before any of their bytes reach the file.  The C library
// knows nothing of such a failure, so the stream's error indicator stays as
// it was; a plan that fails every piece from some point on is what a full
// disk does.  One object at a time.
#ifndef QKGIF_TESTS_SUPPORT_WRITE_FAULTS_H
#define QKGIF_TESTS_SUPPORT_WRITE_FAULTS_H

#include "io/stream.h"
#include "io/stream_testing.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qk::test {

// Which pieces fail.
struct WriteFaultPlan {
    int64_t failFrom = 0; // pieces from this one on fail (1 is the first); 0 none
    int64_t failOnly = 0; // only this piece fails; 0 none
};

class WriteFaults {
public:
    using Plan = WriteFaultPlan;

    // Watches stream, or every stream when it is null.
    explicit WriteFaults(Stream *stream, Plan plan = Plan{}) : stream_(stream), plan_(plan)
    {
        qk::testing::setStreamWriteHook(hook, this);
    }
    ~WriteFaults() { qk::testing::setStreamWriteHook(nullptr, nullptr); }
    WriteFaults(const WriteFaults &) = delete;
    WriteFaults &operator=(const WriteFaults &) = delete;

    // Every piece offered so far, failed or not, in order.
    [[nodiscard]] const std::vector<std::vector<uint8_t>> &attempted() const { return attempted_; }

    // The bytes of the first count pieces offered, joined.
    [[nodiscard]] std::vector<uint8_t> bytesOfFirst(size_t count) const
    {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count && i < attempted_.size(); ++i)
            bytes.insert(bytes.end(), attempted_[i].begin(), attempted_[i].end());
        return bytes;
    }

private:
    static bool hook(Stream *stream, const void *data, size_t count, void *context)
    {
        auto &self = *static_cast<WriteFaults *>(context);
        if (self.stream_ && stream != self.stream_)
            return true;
        const auto *bytes = static_cast<const uint8_t *>(data);
        self.attempted_.emplace_back(bytes, bytes + count);
        const auto piece = static_cast<int64_t>(self.attempted_.size());
        return !((self.plan_.failFrom && piece >= self.plan_.failFrom) || piece == self.plan_.failOnly);
    }

    Stream *stream_;
    Plan plan_;
    std::vector<std::vector<uint8_t>> attempted_;
};

} // namespace qk::test

#endif
