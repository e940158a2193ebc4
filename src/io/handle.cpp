/*
 * Opens and closes the handles of the C interface. Both open functions get a zeroed handle with
 * its stream from openHandle. Owned frees only the handle's memory, so a path that gives up after
 * the open must close the stream itself.
 */
#include "io/alloc.h"
#include "io/handle.h"
#include "qkgif.h"

#include <cstring>

using qk::Owned;

namespace {

Owned<qkGifFile> openHandle(const char *path, const char *mode)
{
    if (!path)
        return nullptr;
    Owned<qkGifFile> handle = qk::allocateObject<qkGifFile>();
    if (!handle)
        return nullptr;
    handle->stream = qk::streamOpen(path, mode);
    if (!handle->stream)
        return nullptr;
    return handle;
}

} // namespace

extern "C" {

QKGIF_API qkGifHandle qkGifOpenReadFile(const char *path)
{
    Owned<qkGifFile> handle = openHandle(path, "rb");
    if (!handle)
        return nullptr;
    // setvbuf must come before any other operation on the stream, hence before the seek and the
    // read.
    qk::streamSetBuffer(handle->stream, handle->readBuffer, sizeof handle->readBuffer);
    (void)qk::streamSeek(handle->stream, 0, qk::SeekOrigin::start);
    if (!qk::streamRead(handle->stream, handle->header, headerSize) ||
        std::memcmp(handle->header, "GIF", 3) != 0) {
        qk::streamClose(handle->stream);
        return nullptr;
    }
    // Gives up ownership without freeing; qkGifCloseReadFile frees the handle later.
    return handle.release();
}

QKGIF_API void qkGifCloseReadFile(qkGifHandle handle)
{
    if (!handle)
        return;
    if (handle->stream)
        qk::streamClose(handle->stream);
    qk::release(handle);
}

QKGIF_API qkGifHandle qkGifOpenWriteFile(const char *path)
{
    return openHandle(path, "wb").release();
}

QKGIF_API int32_t qkGifCloseWriteFile(qkGifHandle handle)
{
    if (!handle)
        return 0;
    int32_t ok = 0;
    if (handle->stream) {
        static constexpr uint8_t trailer = 0x3B;
        ok = qk::streamWrite(handle->stream, &trailer, 1);
        // The close stands left of && so that it runs even when the trailer write failed.
        ok = qk::streamClose(handle->stream) && ok;
    }
    qk::release(handle);
    return ok;
}

} // extern "C"
