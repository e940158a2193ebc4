// The four open and close functions of qkGifHandle.
#include "gif/handle.h"

#include "gif/block_codes.h"
#include "io/alloc.h"
#include "qkgif.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace qk {
namespace {

// A read handle is released through the address of its qkGifFile, which
// must therefore be the address of the whole block.
static_assert(std::is_standard_layout_v<ReadHandle> && offsetof(ReadHandle, file) == 0);

[[nodiscard]] bool hasSignature(const uint8_t *header) noexcept
{
    // Only "GIF" is checked: every version that follows it is read alike.
    return std::memcmp(header, "GIF", 3) == 0;
}

[[nodiscard]] qkGifFile &fileOf(qkGifFile &handle) noexcept { return handle; }
[[nodiscard]] qkGifFile &fileOf(ReadHandle &handle) noexcept { return handle.file; }

// A zero-filled handle block whose stream is open on path; null when path is
// null, memory runs out or the file cannot be opened.
template <class Block>
[[nodiscard]] Owned<Block> openHandle(const char *path, const char *mode) noexcept
{
    if (!path)
        return nullptr;
    Owned<Block> block = allocateObject<Block>();
    if (!block)
        return nullptr;
    fileOf(*block).stream = streamOpen(path, mode);
    if (!fileOf(*block).stream)
        return nullptr;
    return block;
}

} // namespace
} // namespace qk

using qk::Owned;

extern "C" {

QKGIF_API qkGifHandle qkGifOpenReadFile(const char *path)
{
    Owned<qk::ReadHandle> owner = qk::openHandle<qk::ReadHandle>(path, "rb");
    if (!owner)
        return nullptr;
    qkGifFile &handle = owner->file;
    qk::streamSetBuffer(handle.stream, owner->buffer, sizeof owner->buffer);
    (void)qk::streamSeek(handle.stream, 0, qk::SeekOrigin::start);
    if (!qk::streamRead(handle.stream, handle.header, qk::headerSize) || !qk::hasSignature(handle.header)) {
        qk::streamClose(handle.stream);
        return nullptr;
    }
    return &owner.release()->file;
}

QKGIF_API void qkGifCloseReadFile(qkGifHandle handle)
{
    if (!handle)
        return;
    if (handle->stream)
        qk::streamClose(handle->stream);
    qk::release(handle); // the whole ReadHandle, which starts at handle
}

QKGIF_API qkGifHandle qkGifOpenWriteFile(const char *path)
{
    return qk::openHandle<qkGifFile>(path, "wb").release();
}

QKGIF_API int32_t qkGifCloseWriteFile(qkGifHandle handle)
{
    if (!handle)
        return 0;
    // From inside an image's row callback: the image goes on using the
    // handle, so it is neither written to nor released.
    if (handle->writingImage) {
        handle->callDuringImage = 1;
        return 0;
    }
    int32_t ok = 0;
    if (handle->stream) {
        ok = qk::streamWrite(handle->stream, &qk::trailer, 1);
        ok = qk::streamClose(handle->stream) && ok;
    }
    qk::release(handle);
    return ok;
}

} // extern "C"
