// qkgif.hpp in a host built without exceptions and RTTI: reads the sample
// animation and writes its first image again.  Exits with 0 when both work.
#include "qkgif.hpp"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    qkgif::Reader in(argv[1]);
    qkgif::Image first{};
    std::vector<uint8_t> pixels;
    int images = 0;
    qkgif::ReadResult result = in.read(qkgif::overloaded{
        [&](const qkgif::Image &image) {
            if (++images == 1) {
                first = image;
                first.palette = {};
                first.control.reset();
                pixels.resize(size_t(image.width) * size_t(image.height));
            }
        },
        [&](const qkgif::Row &row) {
            if (images == 1)
                std::copy(row.pixels.begin(), row.pixels.end(), pixels.begin() + row.index * first.width);
        },
    });
    qkgif::Writer out(argv[2]);
    bool written = out.screen({.width = first.width, .height = first.height}) && out.image(first, pixels);
    std::printf("%d images, read %s, written %s\n", images, result == qkgif::ReadResult::complete ? "ok" : "failed",
                written ? "ok" : "failed");
    return result == qkgif::ReadResult::complete && images == 3 && written ? 0 : 1;
}
