// The benchmark workloads, made deterministically from fixed seeds so that
// every run measures the same pixels.
#ifndef QKGIF_BENCH_WORKLOADS_H
#define QKGIF_BENCH_WORKLOADS_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Color {
    uint8_t red, green, blue;
};

struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    int transparentIndex = -1; // -1: every pixel opaque
    int disposal = 0;
    int delay = 0;
    std::vector<Color> localColors; // empty: the global palette
    std::vector<uint8_t> pixels;    // width * height indices, top row first
};

struct Workload {
    std::string name;
    int width = 0, height = 0;
    std::vector<Color> colors; // the global palette, a power of two in size
    std::vector<Frame> frames;

    // Frames that do not cover the whole canvas, or have a graphic control.
    bool hasPartialFrames() const
    {
        for (const Frame &frame : frames)
            if (frame.width != width || frame.height != height || frame.transparentIndex >= 0 || frame.disposal)
                return true;
        return false;
    }

    size_t pixelCount() const
    {
        size_t total = 0;
        for (const Frame &frame : frames)
            total += frame.pixels.size();
        return total;
    }
};

// A small linear congruential generator, the same on every platform.
struct Random {
    uint32_t state;
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    int below(int n) { return int((uint64_t{next() >> 8} * uint64_t(n)) >> 24); }
};

inline std::vector<Color> rampPalette(int count)
{
    std::vector<Color> colors(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        int v = i * 255 / std::max(1, count - 1);
        colors[size_t(i)] = {uint8_t(v), uint8_t(255 - v), uint8_t((v * 7) & 255)};
    }
    return colors;
}

inline Frame fullFrame(int width, int height)
{
    Frame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(size_t(width) * size_t(height));
    return frame;
}

// A photograph quantised to 256 colours with error-diffusion dithering: a
// smooth picture whose indices change almost every pixel.
inline Workload photo(int width, int height, bool interlaced = false)
{
    Workload w{interlaced ? "interlaced" : "photo", width, height, rampPalette(256), {}};
    Frame frame = fullFrame(width, height);
    frame.interlaced = interlaced;
    Random random{12345};
    std::vector<double> error(size_t(width) + 2, 0.0), nextError(size_t(width) + 2, 0.0);
    for (int y = 0; y < height; ++y) {
        std::fill(nextError.begin(), nextError.end(), 0.0);
        for (int x = 0; x < width; ++x) {
            double v = 128 + 70 * std::sin(x / 57.0) * std::cos(y / 43.0) + 40 * std::sin((x + 2 * y) / 131.0) +
                       (random.below(9) - 4);
            // Quantise to 64 levels spread over the 256 indices, so that the
            // dither has real error to spread.
            double wanted = v + error[size_t(x) + 1];
            int level = std::clamp(int(std::lround(wanted / 4.0)), 0, 63);
            double e = wanted - level * 4.0;
            error[size_t(x) + 2] += e * 7 / 16;
            nextError[size_t(x)] += e * 3 / 16;
            nextError[size_t(x) + 1] += e * 5 / 16;
            nextError[size_t(x) + 2] += e / 16;
            frame.pixels[size_t(y) * size_t(width) + size_t(x)] = uint8_t(level * 4 + random.below(4));
        }
        std::swap(error, nextError);
    }
    w.frames.push_back(std::move(frame));
    return w;
}

// Paints filled rectangles and discs of a few colours, as a drawing, chart or
// screenshot has them.
inline void paintShapes(Frame &frame, Random &random, int shapes, int colorCount, int maxSize)
{
    for (int s = 0; s < shapes; ++s) {
        uint8_t color = uint8_t(random.below(colorCount));
        int cx = random.below(frame.width), cy = random.below(frame.height);
        int rx = 4 + random.below(maxSize), ry = 4 + random.below(maxSize);
        bool disc = random.below(2) == 0;
        for (int y = std::max(0, cy - ry); y < std::min(frame.height, cy + ry); ++y) {
            for (int x = std::max(0, cx - rx); x < std::min(frame.width, cx + rx); ++x) {
                double dx = double(x - cx) / rx, dy = double(y - cy) / ry;
                if (!disc || dx * dx + dy * dy <= 1.0)
                    frame.pixels[size_t(y) * size_t(frame.width) + size_t(x)] = color;
            }
        }
    }
}

// A flat 16-colour graphic: large areas of one colour.
inline Workload flat(int width, int height)
{
    Workload w{"flat", width, height, rampPalette(16), {}};
    Frame frame = fullFrame(width, height);
    Random random{777};
    paintShapes(frame, random, 60, 16, 300);
    w.frames.push_back(std::move(frame));
    return w;
}

// An animation: a flat 64-colour scene in which a few shapes move, each frame
// a whole canvas, as most encoders write them.
inline Workload animation(int width, int height, int frames)
{
    Workload w{"animation", width, height, rampPalette(64), {}};
    Frame background = fullFrame(width, height);
    Random random{4242};
    paintShapes(background, random, 40, 64, 80);
    for (int f = 0; f < frames; ++f) {
        Frame frame = background;
        for (int s = 0; s < 5; ++s) {
            int cx = (s * 97 + f * (3 + s)) % width, cy = (s * 53 + f * (2 + s)) % height;
            for (int y = std::max(0, cy - 20); y < std::min(height, cy + 20); ++y)
                for (int x = std::max(0, cx - 20); x < std::min(width, cx + 20); ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= 400)
                        frame.pixels[size_t(y) * size_t(width) + size_t(x)] = uint8_t(s * 11 + 3);
        }
        w.frames.push_back(std::move(frame));
    }
    return w;
}

// Many small images, each with its own 16-colour palette, as an icon set.
inline Workload icons(int count)
{
    Workload w{"icons", 16, 16, {}, {}};
    Random random{99};
    for (int i = 0; i < count; ++i) {
        Frame frame = fullFrame(16, 16);
        frame.localColors = rampPalette(16);
        std::rotate(frame.localColors.begin(), frame.localColors.begin() + i % 16, frame.localColors.end());
        std::fill(frame.pixels.begin(), frame.pixels.end(), uint8_t(random.below(16)));
        paintShapes(frame, random, 6, 16, 6);
        w.frames.push_back(std::move(frame));
    }
    return w;
}

// A scene drawn once in full, then many small frames with transparent
// surroundings, each redrawing a patch of photograph-like pixels where a
// figure moves, as in gifplayer-muybridge.gif.  Frames keep what they leave
// behind (disposal 1); with restoring, they alternate between clearing their
// rectangle afterwards (disposal 2) and putting back what was under it
// (disposal 3).
inline Workload sprites(int frames, bool restoring)
{
    const int width = 480, height = 300, transparentIndex = 127;
    Workload w{restoring ? "disposal" : "sprites", width, height, rampPalette(128), {}};
    Random random{restoring ? 31u : 17u};
    Frame background = fullFrame(width, height);
    paintShapes(background, random, 50, 127, 90);
    w.frames.push_back(std::move(background));
    for (int f = 0; f < frames; ++f) {
        Frame frame;
        frame.width = 8 + random.below(40);
        frame.height = 8 + random.below(40);
        frame.left = (f * 7) % (width - frame.width);
        frame.top = random.below(height - frame.height);
        frame.transparentIndex = transparentIndex;
        frame.disposal = restoring ? 2 + f % 2 : 1;
        frame.delay = 4;
        frame.pixels.assign(size_t(frame.width) * size_t(frame.height), uint8_t(transparentIndex));
        const double rx = frame.width / 2.0, ry = frame.height / 2.0;
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                const double dx = (x + 0.5 - rx) / rx, dy = (y + 0.5 - ry) / ry;
                if (dx * dx + dy * dy <= 1.0)
                    frame.pixels[size_t(y) * size_t(frame.width) + size_t(x)] =
                        uint8_t((x * 3 + y * 5 + f + random.below(6)) % transparentIndex);
            }
        }
        w.frames.push_back(std::move(frame));
    }
    return w;
}

} // namespace bench

#endif
