// gif_example.cpp - qkgif from C++: write a small looping animation through
// qkgif.hpp, and read a GIF file's frames through qkgif::Animation.
//
//     qkgif_example_cpp animate OUT.gif       eight frames of a square crossing a 16x16 screen
//     qkgif_example_cpp frames IN.gif [OUT.ppm]
//
// It writes the same file as gif_example.c and, for a file whose pixels all
// lie in their palettes, prints the same lines.  Where files go beyond that,
// qkgif::Animation has rules of its own: an index beyond the palette is drawn
// opaque black, the first of several loop counts holds, a canvas above its
// limit is refused, and a screen of no area takes the first image's extent.
#include "qkgif.hpp"
#include "qkgif/animation.hpp"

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

uint32_t checksum(const std::vector<uint8_t> &bytes)
{
    uint32_t hash = 2166136261u;
    for (uint8_t byte : bytes)
        hash = (hash ^ byte) * 16777619u;
    return hash;
}

// A frame as RGB: qkgif::Animation composes every frame in RGBA, and what is
// left transparent shows the background colour, the colour the frame buffer
// of gif_example.c starts with.
std::vector<uint8_t> overBackground(const std::vector<uint8_t> &rgba, qkgif::Rgba background)
{
    std::vector<uint8_t> out;
    out.reserve(rgba.size() / 4 * 3);
    for (size_t at = 0; at < rgba.size(); at += 4) {
        const bool opaque = rgba[at + 3] != 0;
        out.push_back(opaque ? rgba[at] : background.red);
        out.push_back(opaque ? rgba[at + 1] : background.green);
        out.push_back(opaque ? rgba[at + 2] : background.blue);
    }
    return out;
}

int frames(const char *path, const char *ppmPath)
{
    qkgif::Animation animation;
    std::vector<uint8_t> last; // RGBA
    const qkgif::AnimationStatus status = animation.read(path, [&](const qkgif::Frame &frame) {
        last.assign(frame.rgba.begin(), frame.rgba.end());
        return true;
    });
    if (status == qkgif::AnimationStatus::openFailed) {
        std::fprintf(stderr, "cannot read %s as GIF\n", path);
        return 1;
    }
    if (status == qkgif::AnimationStatus::canvasTooLarge || status == qkgif::AnimationStatus::outOfMemory) {
        std::fprintf(stderr, "%s: no frame buffer\n", path);
        return 1;
    }
    // A file of no images shows a transparent canvas; without a global
    // palette entry for it, the background is black.
    if (last.empty())
        last.assign(4 * size_t(animation.width()) * size_t(animation.height()), 0);
    const std::vector<uint8_t> canvas =
        overBackground(last, animation.hasBackground() ? animation.background() : qkgif::Rgba{});
    std::printf("screen %dx%d, %d frames, ", animation.width(), animation.height(), animation.frameCount());
    if (animation.loopCount() != qkgif::Animation::noLoopCount)
        std::printf("loop count %d", animation.loopCount());
    else
        std::printf("no loop count");
    std::printf(", last frame %08lx%s\n", static_cast<unsigned long>(checksum(canvas)),
                status == qkgif::AnimationStatus::imageFailed ? " (damaged image)" : "");
    if (ppmPath) {
        std::ofstream out(ppmPath, std::ios::binary);
        out << "P6\n" << animation.width() << ' ' << animation.height() << "\n255\n";
        out.write(reinterpret_cast<const char *>(canvas.data()), std::streamsize(canvas.size()));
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
