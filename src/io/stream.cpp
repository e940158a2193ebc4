#include "io/stream.h"

#include <sys/stat.h>
#include <sys/types.h>

#ifdef QKGIF_TEST_SEAMS
#include "io/stream_testing.h"

#include <atomic>

namespace {
std::atomic<qk::testing::StreamWriteHook> writeHook{nullptr};
std::atomic<void *> writeHookContext{nullptr};
} // namespace

namespace qk::testing {
void setStreamWriteHook(StreamWriteHook hook, void *context) noexcept
{
    writeHookContext = context;
    writeHook = hook;
}
} // namespace qk::testing
#endif

namespace qk {

// A handle is used by one thread at a time, so where the C library offers
// reads that skip the stream's lock, the reader takes those: a GIF file is
// read in pieces of at most 256 bytes.
#if defined(__GLIBC__)
#define QKGIF_FREAD fread_unlocked
#else
#define QKGIF_FREAD std::fread
#endif

int streamRead(Stream *stream, void *destination, std::size_t count) noexcept
{
    return count != 0 && QKGIF_FREAD(destination, count, 1, stream) == 1;
}

std::size_t streamReadPart(Stream *stream, void *destination, std::size_t count) noexcept
{
    return QKGIF_FREAD(destination, 1, count, stream);
}

int streamWrite(Stream *stream, const void *source, std::size_t count) noexcept
{
    if (count == 0)
        return 0;
#ifdef QKGIF_TEST_SEAMS
    if (testing::StreamWriteHook hook = writeHook; hook && !hook(stream, source, count, writeHookContext))
        return 0;
#endif
    return std::fwrite(source, count, 1, stream) == 1;
}

int streamFailed(Stream *stream) noexcept
{
    return std::ferror(stream) != 0;
}

int streamSeek(Stream *stream, int64_t offset, SeekOrigin origin) noexcept
{
    int whence = origin == SeekOrigin::start ? SEEK_SET : origin == SeekOrigin::current ? SEEK_CUR : SEEK_END;
    return fseeko(stream, static_cast<off_t>(offset), whence);
}

int64_t streamTell(Stream *stream) noexcept
{
    return static_cast<int64_t>(ftello(stream));
}

int streamCanSeek(Stream *stream) noexcept
{
    // Only a regular file is sure to seek back to where it was: lseek() on a
    // pipe fails, but on some devices it succeeds and moves nothing.
    struct stat info;
    return fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
}

int streamClose(Stream *stream) noexcept
{
    bool failedBefore = std::ferror(stream) != 0;
    return std::fclose(stream) == 0 && !failedBefore;
}

Stream *streamOpen(const char *path, const char *mode) noexcept
{
    return std::fopen(path, mode);
}

void streamSetBuffer(Stream *stream, char *buffer, std::size_t size) noexcept
{
    (void)std::setvbuf(stream, buffer, _IOFBF, size);
}

} // namespace qk
