// The state behind a qkGifHandle: one buffered file stream and the few bytes
// of per-file state the reader and the writer keep between calls.
#ifndef QKGIF_SRC_IO_HANDLE_H
#define QKGIF_SRC_IO_HANDLE_H

#include "io/stream.h"

#include <cstddef>
#include <cstdint>

inline constexpr int headerSize = 13;

// The buffer of a read handle's stream.  The C library's default of a few
// KiB means a system call for every few KiB of a file; 32 KiB cuts those
// eightfold.  Write handles keep the C library's buffer, whose flushes show
// write failures soonest.
inline constexpr std::size_t readBufferSize = 32 * 1024;

struct qkGifFile {
    qk::Stream *stream;
    // Read handles: set once the screen record has been delivered, so that a
    // later qkGifReadFile() call does not deliver it again.
    int32_t headerDelivered;
    // Read handles: signature, version and logical screen descriptor.
    uint8_t header[headerSize];
    // Write handles: the colour resolution of the last screen written plus
    // one; the code size of images without a local colour table size.
    int32_t globalBitDepth;
    // Read handles: the stream's buffer; it lives as long as the handle,
    // which closes the stream before it is released.
    char readBuffer[readBufferSize];
};

#endif
