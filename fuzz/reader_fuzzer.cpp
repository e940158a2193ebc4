// The reader on arbitrary bytes: every record kind is consumed and checked,
// with one call from the screen to the trailer, as a host reads.  Each input
// is read twice: from a file, which the reader can seek in, and through a
// pipe, which it reads in one pass into buffers that grow; both must deliver
// the same records and the same result.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif.h"

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#endif

namespace {

// A digest of every record delivered, in order.
struct Consumer {
    uint64_t digest = 0;
    int32_t imageHeight = 0;
    int32_t imageWidth = 0;

    void add(uint64_t value) { digest = (digest ^ value) * 0x100000001B3u; }
};

void touch(Consumer &c, const void *bytes, int32_t length)
{
    QKFUZZ_CHECK(length >= 0);
    c.add(uint64_t(length));
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (int32_t i = 0; i < length; ++i)
        c.add(p[i]);
}

int32_t consume(int32_t kind, void *record, void *userData)
{
    auto &c = *static_cast<Consumer *>(userData);
    c.add(uint64_t(kind));
    switch (kind) {
    case qkGifKindScreen: {
        auto &s = *static_cast<qkGifScreenInfo *>(record);
        QKFUZZ_CHECK(s.colorCount >= 0 && s.colorCount <= 256 && (s.palette != nullptr) == (s.colorCount > 0));
        touch(c, s.palette, s.colorCount * 4);
        break;
    }
    case qkGifKindImage: {
        auto &i = *static_cast<qkGifImageInfo *>(record);
        QKFUZZ_CHECK(i.size == sizeof(qkGifImageInfo) && i.rowCallback == consume && i.rowUserData == userData);
        QKFUZZ_CHECK(i.colorCount >= 0 && i.colorCount <= 256 && (i.palette != nullptr) == (i.colorCount > 0));
        touch(c, i.palette, i.colorCount * 4);
        c.imageWidth = i.width;
        c.imageHeight = i.height;
        c.add(uint64_t(uint32_t(i.width)) << 32 | uint32_t(i.height));
        break;
    }
    case qkGifKindPlainText: {
        auto &t = *static_cast<qkGifPlainTextInfo *>(record);
        QKFUZZ_CHECK(t.textLength >= 0 && t.text != nullptr);
        touch(c, t.text, t.textLength);
        break;
    }
    case qkGifKindComment: {
        auto &m = *static_cast<qkGifCommentInfo *>(record);
        QKFUZZ_CHECK(m.length >= 0 && m.data != nullptr);
        touch(c, m.data, m.length);
        break;
    }
    case qkGifKindApplication: {
        auto &a = *static_cast<qkGifAppInfo *>(record);
        QKFUZZ_CHECK(a.dataLength >= 0 && a.data != nullptr);
        touch(c, a.identifier, 8);
        touch(c, a.data, a.dataLength);
        break;
    }
    case qkGifKindRow: {
        auto &r = *static_cast<qkGifRowInfo *>(record);
        QKFUZZ_CHECK(r.one == 1 && r.reserved == 0 && r.width == c.imageWidth);
        QKFUZZ_CHECK(r.row >= 0 && r.row < c.imageHeight && r.count >= 1 && r.count <= r.width);
        c.add(uint64_t(r.row));
        touch(c, r.pixels, r.count);
        break;
    }
    default:
        QKFUZZ_CHECK(!"unknown record kind");
    }
    return 0;
}

// What one read of a file delivered: its result and the digest of its
// records; opened false when the file did not open.
struct Reading {
    bool opened = false;
    int32_t result = -2;
    uint64_t digest = 0;
};

Reading readPath(const char *path)
{
    Reading reading;
    qkGifHandle handle = qkGifOpenReadFile(path);
    if (!handle)
        return reading;
    reading.opened = true;
    Consumer consumer;
    // One call reads the file from its screen to its trailer.
    reading.result = qkGifReadFile(handle, consume, &consumer);
    QKFUZZ_CHECK(reading.result == -1 || reading.result == 0 || reading.result == 1);
    qkGifCloseReadFile(handle);
    reading.digest = consumer.digest;
    return reading;
}

#ifndef _WIN32
// Reads data through a pipe that a second thread fills.  The reader may stop
// before the end; the rest is drained here, so that the writing thread never
// blocks on a full pipe or writes to one without a reader.
Reading readThroughPipe(const uint8_t *data, size_t size)
{
    int ends[2];
    if (pipe(ends) != 0)
        qkfuzz::failure("pipe");
    std::thread feeder([&] {
        for (size_t done = 0; done < size;) {
            const ssize_t put = write(ends[1], data + done, size - done);
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0)
                qkfuzz::failure("writing the pipe");
            done += size_t(put);
        }
        close(ends[1]);
    });
    // libFuzzer's timer signal would interrupt a read that waits on the
    // pipe, which the stream reports as a failed read, so the reading
    // thread holds it off; the feeder takes it instead.
    sigset_t timer, before;
    sigemptyset(&timer);
    sigaddset(&timer, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &timer, &before);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    Reading reading = readPath(path.c_str());
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    uint8_t rest[4096];
    while (read(ends[0], rest, sizeof rest) > 0) {
    }
    feeder.join();
    close(ends[0]);
    return reading;
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64_t live = qk::testing::liveAllocations();
    {
        qkfuzz::MemoryFile file(data, size);
        [[maybe_unused]] const Reading fromFile = readPath(file.path());
#ifndef _WIN32
        const Reading fromPipe = readThroughPipe(data, size);
        QKFUZZ_CHECK(fromPipe.opened == fromFile.opened);
        QKFUZZ_CHECK(fromPipe.result == fromFile.result);
        QKFUZZ_CHECK(fromPipe.digest == fromFile.digest);
#endif
    }
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
