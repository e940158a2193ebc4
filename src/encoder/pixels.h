// Pixels and rectangles as every piece of the encoder sees them.
#ifndef QKGIF_ENCODER_PIXELS_H
#define QKGIF_ENCODER_PIXELS_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qk::encoder {

// An RGBA pixel in one word: red in the low byte, alpha in the high byte.
// Transparent pixels are always 0, so two transparent pixels compare equal
// whatever colour they carried.
using Pixel = uint32_t;
constexpr Pixel opaque = 0xFF000000u;

constexpr Pixel pack(uint8_t r, uint8_t g, uint8_t b) { return Pixel(r) | Pixel(g) << 8 | Pixel(b) << 16 | opaque; }
constexpr uint8_t red(Pixel p) { return uint8_t(p); }
constexpr uint8_t green(Pixel p) { return uint8_t(p >> 8); }
constexpr uint8_t blue(Pixel p) { return uint8_t(p >> 16); }

// The weights of the colour space: squared differences of red, green and
// blue count 0.9, 1.2 and 0.7 times (their square roots scale the axes).
constexpr std::array<float, 3> axisScale{1.0f, 1.0723805f, 0.9219544f};

// The weighted squared distance of two colours in integer units: the
// squared differences of red, green and blue count 9, 12 and 7 times (the
// encoder's colour weights, times 10).
[[nodiscard]] constexpr uint32_t colorError(Pixel a, Pixel b)
{
    const int32_t r = int32_t(red(a)) - int32_t(red(b)), g = int32_t(green(a)) - int32_t(green(b)),
                  b2 = int32_t(blue(a)) - int32_t(blue(b));
    return uint32_t(9 * r * r + 12 * g * g + 7 * b2 * b2);
}

// The colorError of a difference of d levels on every channel alike (28
// d^2), and back: the unit in which the encoder's bounds are set.
[[nodiscard]] inline uint32_t errorOfLevels(double d) { return uint32_t(std::lround(28.0 * d * d)); }
[[nodiscard]] inline double levelsOfError(uint32_t error) { return std::sqrt(double(error) / 28.0); }

// Bit i of a run of 64-bit words.
[[nodiscard]] inline bool testBit(const uint64_t *words, size_t i) { return ((words[i / 64] >> (i % 64)) & 1) != 0; }
inline void setBit(uint64_t *words, size_t i) { words[i / 64] |= uint64_t(1) << (i % 64); }
// The colours an image's pixels should show, as its indices are chosen:
// the frame's own shown canvas, or, for a quantized frame, its colours
// before quantizing, kept in three bytes a pixel (red, green, blue).  Their
// transparency is the shown canvas's: quantizing keeps a pixel transparent
// exactly where its colour was.
struct ReferenceColors {
    const Pixel *shown = nullptr;
    const uint8_t *rgb = nullptr; // null: the shown colours are the reference

    [[nodiscard]] Pixel operator[](size_t at) const
    {
        const Pixel p = shown[at];
        if (!rgb || !p)
            return p;
        const uint8_t *c = rgb + 3 * at;
        return Pixel(c[0]) | Pixel(c[1]) << 8 | Pixel(c[2]) << 16 | opaque;
    }
};

// Whether some pixel of the canvas is transparent.
[[nodiscard]] inline bool hasTransparency(std::span<const Pixel> canvas)
{
    return std::find(canvas.begin(), canvas.end(), Pixel(0)) != canvas.end();
}

// One bit a pixel over a canvas, each row starting a new word, so that
// threads that fill bands of whole rows never share a word.
class PixelMask {
public:
    // Allocates the words for a canvas (std::bad_alloc), all clear.
    void allocate(int32_t width, int32_t height)
    {
        stride_ = (size_t(width) + 63) / 64;
        words_.assign(stride_ * size_t(height), 0);
    }
    void release() { words_ = {}; }
    [[nodiscard]] bool empty() const { return words_.empty(); }
    [[nodiscard]] uint64_t *row(int32_t y) { return words_.data() + size_t(y) * stride_; }
    [[nodiscard]] const uint64_t *row(int32_t y) const { return words_.data() + size_t(y) * stride_; }
    [[nodiscard]] bool test(int32_t x, int32_t y) const { return testBit(row(y), size_t(x)); }
    void clearRow(int32_t y) { std::fill_n(row(y), stride_, uint64_t(0)); }
    void clear() { std::fill(words_.begin(), words_.end(), uint64_t(0)); }

private:
    std::vector<uint64_t> words_;
    size_t stride_ = 0;
};

struct Rect {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // [x0, x1) x [y0, y1)
    [[nodiscard]] bool empty() const { return x1 <= x0 || y1 <= y0; }
    [[nodiscard]] int64_t area() const { return empty() ? 0 : int64_t(x1 - x0) * (y1 - y0); }
    void add(int32_t x, int32_t y) { add(Rect{x, y, x + 1, y + 1}); }
    void add(const Rect &r)
    {
        if (r.empty())
            return;
        if (empty()) {
            *this = r;
            return;
        }
        x0 = std::min(x0, r.x0);
        y0 = std::min(y0, r.y0);
        x1 = std::max(x1, r.x1);
        y1 = std::max(y1, r.y1);
    }
    [[nodiscard]] bool contains(int32_t x, int32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

} // namespace qk::encoder

#endif
