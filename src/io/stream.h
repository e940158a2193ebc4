// Stream primitives: every file access of the library goes through these,
// over the C library's buffered FILE streams.
#ifndef QKGIF_SRC_IO_STREAM_H
#define QKGIF_SRC_IO_STREAM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qk {

using Stream = std::FILE;

enum class SeekOrigin { start, current, end };

// 1 when exactly count bytes were read (or written); 0 otherwise, also for a
// count of 0.  Writes are buffered: a write that only fills the buffer
// succeeds, and a device that refuses the bytes makes the write that flushes
// them fail, or the close.
[[nodiscard]] int streamRead(Stream *stream, void *destination, std::size_t count) noexcept;
[[nodiscard]] int streamWrite(Stream *stream, const void *source, std::size_t count) noexcept;

// 1 once a read or write on the stream has failed (the C library's error
// indicator, which stays set until the stream is closed); 0 otherwise.
[[nodiscard]] int streamFailed(Stream *stream) noexcept;

// streamReadUpTo for longer pieces: one read of the C library.
[[nodiscard]] std::size_t streamReadPart(Stream *stream, void *destination, std::size_t count) noexcept;

// Reads one byte; 1, or 0 at the end of the file or on an error.  Inline,
// for the size byte in front of every data sub-block.
[[nodiscard]] inline int streamReadByte(Stream *stream, uint8_t &byte) noexcept
{
#if defined(__GLIBC__)
    int c = getc_unlocked(stream);
#else
    int c = std::getc(stream);
#endif
    if (c == EOF)
        return 0;
    byte = static_cast<uint8_t>(c);
    return 1;
}

// Reads up to count bytes, fewer only at the end of the file or on an error,
// and returns how many were read.  Inline: a GIF data sub-block is often a
// few bytes long, and those are taken one by one from the stream's buffer,
// without a call into the C library per sub-block.
[[nodiscard]] inline std::size_t streamReadUpTo(Stream *stream, uint8_t *destination, std::size_t count) noexcept
{
    constexpr std::size_t byteByByte = 16;
    if (count > byteByByte)
        return streamReadPart(stream, destination, count);
    std::size_t done = 0;
    while (done < count && streamReadByte(stream, destination[done]))
        ++done;
    return done;
}

// 0 on success, non-zero on failure.  Seeking beyond the end of a file
// succeeds; the next read there fails.
[[nodiscard]] int streamSeek(Stream *stream, int64_t offset, SeekOrigin origin) noexcept;

// The current byte position, or -1.
[[nodiscard]] int64_t streamTell(Stream *stream) noexcept;

// 1 when the stream is a regular file, whose bytes can be walked over with
// seeks and read again; 0 for a pipe, a terminal, a socket or a device, whose
// bytes can be read only once.
[[nodiscard]] int streamCanSeek(Stream *stream) noexcept;

// Closes the stream.  1 when it closed cleanly, with every buffered byte
// written and no write failed on it before; 0 otherwise.
int streamClose(Stream *stream) noexcept;

[[nodiscard]] Stream *streamOpen(const char *path, const char *mode) noexcept;

// Gives a freshly opened stream the buffer of size bytes at buffer, which
// must outlive it.  Without it the stream keeps the C library's own buffer.
void streamSetBuffer(Stream *stream, char *buffer, std::size_t size) noexcept;

} // namespace qk

#endif
