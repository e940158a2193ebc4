#include "io/handle.h"
#include "qkgif.h"

extern "C" QKGIF_API int32_t qkGifWriteFile(qkGifHandle handle, int32_t kind, const void *record)
{
    (void)handle;
    (void)kind;
    (void)record;
    return -1;
}
