// The state behind a qkGifHandle: one buffered file stream and the few bytes
// of per-file state the reader and the writer keep between calls.
//
// Both kinds of handle share one layout, so that a handle given to the wrong
// function still touches only its own bytes.  A read handle is the first
// member of a ReadHandle, which adds its stream's buffer in the same block of
// memory; a write handle is a qkGifFile alone and keeps the C library's
// buffer.
#ifndef QKGIF_SRC_GIF_HANDLE_H
#define QKGIF_SRC_GIF_HANDLE_H

#include "io/stream.h"

#include <cstddef>
#include <cstdint>

namespace qk {

// Signature, version and logical screen descriptor.
inline constexpr int headerSize = 13;

// The values of qkGifFile::failedImage.
inline constexpr int32_t noImageFailed = 0;
inline constexpr int32_t imageCutByEnd = 1;
inline constexpr int32_t imageCorrupt = 2;

} // namespace qk

struct qkGifFile {
    qk::Stream *stream;
    // Read handles: set once the screen record has been delivered, so that a
    // later qkGifReadFile() call does not deliver it again.
    int32_t headerDelivered;
    // Read handles: the first qk::headerSize bytes of the file.
    uint8_t header[qk::headerSize];
    // Read handles: why the last call stopped at a failed image, so that a
    // further call can say so without reading: qk::noImageFailed, or the
    // stream stands at the end of the file (qk::imageCutByEnd) or where the
    // image's decoding stopped (qk::imageCorrupt: corrupt data, a code size
    // above 11, or no memory).
    int32_t failedImage;
    // Write handles: set while qkGifWriteFile() writes an image, whose row
    // callback must not write to or close the same handle.
    int32_t writingImage;
    // Write handles: set when a call was refused during the image being
    // written, which then fails.
    int32_t callDuringImage;
    // Write handles: the LZW code size of an image that takes the screen's
    // bits (the writer's imageCodeSize), set by every screen written; 0
    // before the first.
    int32_t defaultCodeSize;
};

namespace qk {

// The buffer of a read handle's stream.  The C library's default of a few
// KiB means a system call for every few KiB of a file; 32 KiB cuts those
// eightfold.  Write handles keep the C library's buffer, whose flushes show
// write failures soonest.
inline constexpr std::size_t readBufferSize = 32 * 1024;

struct ReadHandle {
    qkGifFile file; // first, so that the handle's address is the block's
    // The stream's buffer; it lives as long as the handle, which closes the
    // stream before it is released.
    char buffer[readBufferSize];
};

} // namespace qk

#endif
