#include "io/handle.h"
#include "qkgif.h"

extern "C" QKGIF_API int32_t qkGifReadFile(qkGifHandle handle, qkGifCallback callback, void *userData)
{
    (void)handle;
    (void)callback;
    (void)userData;
    return -1;
}
