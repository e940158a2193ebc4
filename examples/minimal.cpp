/*
 * Prints details of the GIF named on the command line, then, only if that read was complete,
 * writes a two-frame checkerboard animation to blink.gif.
 */
#include <qkgif.hpp>
#include <cstdio>

int main(int argc, char **argv)
{
    // Read: every record of the file, as typed views.
    qkgif::Reader in(argc > 1 ? argv[1] : "");
    int images = 0;
    auto result = in.read(qkgif::overloaded{
        [](const qkgif::Screen &s) { std::printf("screen %dx%d\n", s.width, s.height); },
        [&](const qkgif::Image &i) { std::printf("image %d: %dx%d\n", ++images, i.width, i.height); },
        [](const qkgif::Application &a) {
            if (auto loops = qkgif::loopCount(a))
                std::printf("loop count %u\n", unsigned(*loops));
        },
    });
    if (result != qkgif::ReadResult::complete)
        return 1;

    // Write: two frames, blinking forever.
    qkgif::Writer out("blink.gif");
    const qkgif::Color palette[] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    // ok chains the writes: the first failure skips those that remain and decides the exit status.
    bool ok = out.screen({.width = 8, .height = 8, .palette = palette}) && out.loopCount(0);
    for (int frame = 0; frame < 2 && ok; ++frame)
        ok = out.image({.width = 8, .height = 8, .control = qkgif::GraphicControl{.delay = 50}},
                       [&](int32_t y, std::span<uint8_t> row) {
                           // Adding the frame number flips the checkerboard: pixel (0, 0) has
                           // index 0, black, in frame 0 and index 1, white, in frame 1.
                           for (size_t x = 0; x < row.size(); ++x)
                               row[x] = uint8_t((x + size_t(y) + size_t(frame)) % 2);
                       });
    return ok ? 0 : 1;
}
