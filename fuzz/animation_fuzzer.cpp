// qkgif::Animation on arbitrary bytes: every frame is the whole canvas, the
// canvas limit holds (a canvas over it gives no frame), the loop count and
// delays stay in their 16-bit ranges, and nothing leaks from the library.
#include "fuzz_support.h"
#include "io/alloc_testing.h"
#include "qkgif/animation.hpp"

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
        uint32_t sum = 0;
        const qkgif::AnimationStatus status = animation.read(file.path(), [&](const qkgif::Frame &frame) {
            const int64_t pixels = int64_t(animation.width()) * animation.height();
            QKFUZZ_CHECK(pixels <= canvasLimit);
            QKFUZZ_CHECK(frame.rgba.size() == size_t(pixels) * 4);
            QKFUZZ_CHECK(frame.index == frames++);
            QKFUZZ_CHECK(frame.delay >= 0 && frame.delay <= 0xFFFF && frame.disposal >= 0 && frame.disposal <= 7);
            if (!frame.rgba.empty())
                sum += frame.rgba.front() + frame.rgba.back();
            return true;
        });
        QKFUZZ_CHECK(animation.frameCount() == frames);
        QKFUZZ_CHECK(animation.loopCount() >= qkgif::Animation::noLoopCount && animation.loopCount() <= 0xFFFF);
        if (status == qkgif::AnimationStatus::canvasTooLarge)
            QKFUZZ_CHECK(frames == 0 && int64_t(animation.width()) * animation.height() > canvasLimit);
        QKFUZZ_CHECK(status != qkgif::AnimationStatus::stopped && status != qkgif::AnimationStatus::outOfMemory);
        (void)sum;
    }
    QKFUZZ_CHECK(qk::testing::liveAllocations() == live);
    return 0;
}
