// qkgif::Animation on arbitrary bytes: every frame is the whole canvas, the
// canvas limit holds (a canvas over it gives no frame), a failed image is
// the last frame and an incomplete one, a loop count comes only from an
// application extension, and nothing leaks from the library.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif/animation.hpp"

#include <algorithm>

namespace {

// Small enough that a file of many frames, each touching the whole canvas
// for disposal, stays fast.
constexpr int64_t canvasLimit = int64_t(1) << 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int64_t live = qk::testing::liveAllocations();
    {
        qkfuzz::MemoryFile file(data, size);
        qkgif::Animation animation;
        animation.setCanvasLimit(canvasLimit);
        int32_t frames = 0;
        bool lastComplete = true;
        uint32_t sum = 0;
        const qkgif::AnimationStatus status = animation.read(file.path(), [&](const qkgif::Frame &frame) {
            const int64_t pixels = int64_t(animation.width()) * animation.height();
            QKFUZZ_CHECK(pixels <= canvasLimit);
            QKFUZZ_CHECK(frame.rgba.size() == size_t(pixels) * 4);
            QKFUZZ_CHECK(frame.index == frames++);
            lastComplete = frame.complete;
            if (!frame.rgba.empty())
                sum += frame.rgba.front() + frame.rgba.back();
            return true;
        });
        QKFUZZ_CHECK(animation.frameCount() == frames);
        if (status == qkgif::AnimationStatus::imageFailed)
            QKFUZZ_CHECK(frames > 0 && !lastComplete);
        const uint8_t applicationStart[] = {0x21, 0xFF};
        if (std::search(data, data + size, applicationStart, applicationStart + 2) == data + size)
            QKFUZZ_CHECK(animation.loopCount() == qkgif::Animation::noLoopCount);
        if (status == qkgif::AnimationStatus::canvasTooLarge)
            QKFUZZ_CHECK(frames == 0 && int64_t(animation.width()) * animation.height() > canvasLimit);
        QKFUZZ_CHECK(status != qkgif::AnimationStatus::stopped && status != qkgif::AnimationStatus::outOfMemory);
        (void)sum;
    }
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
