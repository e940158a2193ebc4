/*
 * Draws every frame into one reused RGBA buffer and passes it to an encoder that is opened first
 * and closed last.
 */
#include <qkgif/encoder.hpp>
#include <cmath>
#include <cstdint>
#include <vector>

int main()
{
    // 24 frames of a red ball circling over a sky gradient, as RGBA.
    const int width = 96, height = 64, frames = 24;
    std::vector<uint8_t> rgba(size_t(width) * height * 4);
    qkgif::Encoder encoder;
    qkgif::EncoderOptions options;
    options.loopCount = 0; // forever
    if (encoder.open("circle.gif", width, height, options) != qkgif::EncodeStatus::ok)
        return 1;
    for (int frame = 0; frame < frames; ++frame) {
        // Multiplying first keeps the division in floating point; frame 23 ends at 345 degrees,
        // one step before frame 0 would repeat.
        const double angle = 6.283185307 * frame / frames;
        const double cx = 48 + 24 * std::cos(angle), cy = 32 + 16 * std::sin(angle);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint8_t *p = &rgba[(size_t(y) * width + x) * 4];
                const bool ball = std::hypot(x - cx, y - cy) < 8;
                // y is at most 63, so the gradient stays within 60-123, 120-183 and 187-250 and no
                // cast wraps.
                p[0] = ball ? 220 : uint8_t(60 + y);
                p[1] = ball ? 40 : uint8_t(120 + y);
                p[2] = ball ? 30 : uint8_t(250 - y);
                p[3] = 255;
            }
        if (encoder.add(rgba, 5) != qkgif::EncodeStatus::ok) // 5 hundredths of a second
            return 1;
    }
    // Closing can fail as well, so its status decides the exit code.
    return encoder.close() == qkgif::EncodeStatus::ok ? 0 : 1;
}
