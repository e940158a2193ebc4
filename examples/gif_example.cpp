// gif_example.cpp - qkgif from C++ through qkgif.hpp: write a small looping
// animation, and read a GIF file into a frame buffer.
//
//     qkgif_example_cpp animate OUT.gif       eight frames of a square crossing a 16x16 screen
//     qkgif_example_cpp frames IN.gif [OUT.ppm]
//
// It writes the same file and prints the same lines as gif_example.c.
#include "qkgif.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

namespace {

constexpr int side = 16, square = 4, frameCount = 8;

uint8_t animationPixel(int frame, int x, int y)
{
    int at = frame * (side - square) / (frameCount - 1);
    if (x >= at && x < at + square && y >= at && y < at + square)
        return 2;
    if (x == 0 || y == 0 || x == side - 1 || y == side - 1)
        return 3;
    return 1;
}

int animate(const char *path)
{
    static constexpr std::array<qkgif::Color, 4> palette{
        {{0, 0, 0, 0}, {255, 255, 255, 0}, {220, 30, 30, 0}, {40, 60, 200, 0}}};
    qkgif::Writer gif(path);
    if (!gif) {
        std::fprintf(stderr, "cannot create %s\n", path);
        return 1;
    }
    bool ok = gif.screen({.width = side, .height = side, .palette = palette, .backgroundIndex = 1}) &&
              gif.loopCount(0);
    for (int frame = 0; frame < frameCount && ok; ++frame) {
        qkgif::Image image{.width = side, .height = side, .control = qkgif::GraphicControl{.delay = 10, .disposal = 1}};
        ok = gif.image(image, [frame](int32_t y, std::span<uint8_t> row) {
            for (size_t x = 0; x < row.size(); ++x)
                row[x] = animationPixel(frame, int(x), y);
        });
    }
    gif.close();
    if (!ok)
        std::fprintf(stderr, "writing %s failed\n", path);
    return ok ? 0 : 1;
}

// An RGB frame buffer of the screen's size that images are composed onto.
struct FrameBuffer {
    int width = 0, height = 0;
    std::vector<uint8_t> canvas, saved;
    std::vector<qkgif::Color> global;
    int background = 0;
    std::vector<qkgif::Color> palette; // of the image being drawn
    qkgif::Image image;                // its descriptor (palette and control copied out)
    int transparent = -1;
    int disposal = 0;
    int frames = 0;
    std::optional<uint16_t> loopCount;

    void paint(int x, int y, const qkgif::Color &colour)
    {
        uint8_t *at = &canvas[3 * (size_t(y) * size_t(width) + size_t(x))];
        at[0] = colour.red;
        at[1] = colour.green;
        at[2] = colour.blue;
    }
    qkgif::Color backgroundColour() const
    {
        return size_t(background) < global.size() ? global[size_t(background)] : qkgif::Color{};
    }

    void start(const qkgif::Screen &screen)
    {
        width = screen.width;
        height = screen.height;
        background = screen.backgroundIndex;
        global.assign(screen.palette.begin(), screen.palette.end());
        canvas.assign(3 * size_t(width) * size_t(height), 0);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                paint(x, y, backgroundColour());
    }

    // What the previous image's disposal asks for before the next is drawn.
    void dispose()
    {
        if (frames == 0)
            return;
        if (disposal == 2) {
            for (int y = image.top; y < image.top + image.height && y < height; ++y)
                for (int x = image.left; x < image.left + image.width && x < width; ++x)
                    paint(x, y, backgroundColour());
        } else if (disposal == 3 && !saved.empty()) {
            canvas = saved;
        }
    }

    void start(const qkgif::Image &next)
    {
        dispose();
        ++frames;
        image = next;
        // Without a local palette the view's palette is empty: use the global one.
        if (next.palette.empty())
            palette = global;
        else
            palette.assign(next.palette.begin(), next.palette.end());
        transparent = next.control && next.control->transparentIndex ? *next.control->transparentIndex : -1;
        disposal = next.control ? next.control->disposal : 0;
        if (disposal == 3)
            saved = canvas;
    }

    void draw(const qkgif::Row &row)
    {
        int y = image.top + row.index;
        if (y >= height)
            return;
        for (size_t i = 0; i < row.pixels.size() && image.left + int(i) < width; ++i) {
            int index = row.pixels[i];
            if (index != transparent && size_t(index) < palette.size())
                paint(image.left + int(i), y, palette[size_t(index)]);
        }
    }
};

uint32_t checksum(const std::vector<uint8_t> &bytes)
{
    uint32_t hash = 2166136261u;
    for (uint8_t byte : bytes)
        hash = (hash ^ byte) * 16777619u;
    return hash;
}

int frames(const char *path, const char *ppmPath)
{
    qkgif::Reader gif(path);
    if (!gif) {
        std::fprintf(stderr, "cannot read %s as GIF\n", path);
        return 1;
    }
    FrameBuffer fb;
    bool sawScreen = false;
    qkgif::ReadResult result = gif.read(qkgif::overloaded{
        [&](const qkgif::Screen &screen) {
            sawScreen = true;
            fb.start(screen);
        },
        [&](const qkgif::Image &image) { fb.start(image); },
        [&](const qkgif::Row &row) { fb.draw(row); },
        [&](const qkgif::Application &app) {
            if (auto loops = qkgif::loopCount(app))
                fb.loopCount = loops;
        },
    });
    if (!sawScreen) {
        std::fprintf(stderr, "%s: no frame buffer\n", path);
        return 1;
    }
    std::printf("screen %dx%d, %d frames, ", fb.width, fb.height, fb.frames);
    if (fb.loopCount)
        std::printf("loop count %u", unsigned(*fb.loopCount));
    else
        std::printf("no loop count");
    std::printf(", last frame %08lx%s\n", static_cast<unsigned long>(checksum(fb.canvas)),
                result == qkgif::ReadResult::imageFailed ? " (damaged image)" : "");
    if (ppmPath) {
        std::ofstream out(ppmPath, std::ios::binary);
        out << "P6\n" << fb.width << ' ' << fb.height << "\n255\n";
        out.write(reinterpret_cast<const char *>(fb.canvas.data()), std::streamsize(fb.canvas.size()));
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", ppmPath);
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 3 && command == "animate")
        return animate(argv[2]);
    if ((argc == 3 || argc == 4) && command == "frames")
        return frames(argv[2], argc == 4 ? argv[3] : nullptr);
    std::fprintf(stderr, "usage: %s animate OUT.gif | frames IN.gif [OUT.ppm]\n", argv[0]);
    return 2;
}
