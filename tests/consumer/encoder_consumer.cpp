// Built against an installed qkgif: the encoder library (qkgif::encoder,
// or pkg-config's qkgif-encoder) and the header-only qkgif/animation.hpp.
// Writes a two-frame animation from RGBA pixels with qkgif/encoder.hpp, to
// a std::filesystem::path, and reads it back with qkgif/animation.hpp;
// exits with 0 when the frames come back as they went in.
#include <qkgif/animation.hpp>
#include <qkgif/encoder.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    constexpr int32_t width = 20, height = 10;
    std::vector<std::vector<uint8_t>> frames(2, std::vector<uint8_t>(width * height * 4));
    for (size_t f = 0; f < frames.size(); ++f)
        for (int32_t i = 0; i < width * height; ++i) {
            uint8_t *p = &frames[f][size_t(i) * 4];
            p[0] = uint8_t(i % width * 12);
            p[1] = uint8_t(f ? 200 : 40);
            p[2] = uint8_t(i / width * 25);
            p[3] = 255;
        }
    qkgif::Encoder encoder;
    bool ok = encoder.open(std::filesystem::path(argv[1]), width, height) == qkgif::EncodeStatus::ok;
    for (const auto &frame : frames)
        ok = ok && encoder.add(frame, 10) == qkgif::EncodeStatus::ok;
    ok = encoder.close() == qkgif::EncodeStatus::ok && ok;
    qkgif::Animation animation;
    size_t seen = 0;
    ok = ok && animation.read(argv[1], [&](const qkgif::Frame &frame) {
        const bool same = seen < frames.size() && std::equal(frame.rgba.begin(), frame.rgba.end(), frames[seen].begin());
        ++seen;
        return same;
    }) == qkgif::AnimationStatus::ok && seen == frames.size();
    std::printf("encoder consumer: %s\n", ok ? "frames came back" : "FAILED");
    return ok ? 0 : 1;
}
