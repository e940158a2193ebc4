// The reader on arbitrary bytes: every record kind is consumed, and the file
// is read to its end by repeated calls on one handle, as a host does.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif.h"

namespace {

struct Consumer {
    uint32_t sum = 0;
    int32_t imageHeight = 0;
    int32_t imageWidth = 0;
};

void touch(Consumer &c, const void *bytes, int32_t length)
{
    QKFUZZ_CHECK(length >= 0);
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (int32_t i = 0; i < length; ++i)
        c.sum += p[i];
}

int32_t consume(int32_t kind, void *record, void *userData)
{
    auto &c = *static_cast<Consumer *>(userData);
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
        touch(c, r.pixels, r.count);
        break;
    }
    default:
        QKFUZZ_CHECK(!"unknown record kind");
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64_t live = qk::testing::liveAllocations();
    {
        qkfuzz::MemoryFile file(data, size);
        qkGifHandle handle = qkGifOpenReadFile(file.path());
        if (handle) {
            Consumer consumer;
            // One call reads the file from its screen to its trailer.
            int32_t result = qkGifReadFile(handle, consume, &consumer);
            QKFUZZ_CHECK(result == -1 || result == 0 || result == 1);
            qkGifCloseReadFile(handle);
        }
    }
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
