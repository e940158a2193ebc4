// qkgif::Encoder (include/qkgif/encoder.hpp), checked as a host sees it:
// the files it writes are read back through qkgif::Animation, which
// composites them as a viewer does, and their blocks through qkgif::Reader.
// Frames of at most 256 colours come back exactly; animations that need
// disposal 2 and 3 and transparency come back frame for frame; every corpus
// animation re-encodes losslessly; the quantizer's error stays within
// stated bounds.
#include "qkgif.hpp"
#include "qkgif/animation.hpp"
#include "qkgif/encoder.hpp"
#include "support/corpus.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace qk::test {
namespace {

namespace fs = std::filesystem;

struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgba;
    int32_t delay = 0;
};

struct Decoded {
    qkgif::AnimationStatus status = qkgif::AnimationStatus::ok;
    int32_t loopCount = 0;
    std::vector<Picture> frames;
};

Decoded decode(const std::string &path)
{
    Decoded out;
    qkgif::Animation animation;
    out.status = animation.read(path.c_str(), [&](const qkgif::Frame &frame) {
        out.frames.push_back({animation.width(), animation.height(), {frame.rgba.begin(), frame.rgba.end()}, frame.delay});
        return true;
    });
    out.loopCount = animation.loopCount();
    return out;
}

// Deterministic pseudo-random numbers (a 32-bit LCG), so failures repeat.
struct Lcg {
    uint32_t state;
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    uint8_t byte() { return uint8_t(next() >> 24); }
};

// What a viewer shows for a source pixel: transparent below the alpha
// threshold (128), else the colour, opaque.
void expectShows(const Picture &source, const Picture &shown, const std::string &what)
{
    ASSERT_EQ(shown.rgba.size(), source.rgba.size()) << what;
    for (size_t at = 0; at < source.rgba.size(); at += 4) {
        const bool transparent = source.rgba[at + 3] < 128;
        const size_t pixel = at / 4;
        if (transparent) {
            ASSERT_EQ(shown.rgba[at + 3], 0) << what << ": pixel " << pixel << " should be transparent";
        } else {
            ASSERT_EQ(shown.rgba[at + 3], 255) << what << ": pixel " << pixel;
            ASSERT_TRUE(shown.rgba[at] == source.rgba[at] && shown.rgba[at + 1] == source.rgba[at + 1] &&
                        shown.rgba[at + 2] == source.rgba[at + 2])
                << what << ": pixel " << pixel << " changed colour";
        }
    }
}

std::string encode(const std::string &name, const std::vector<Picture> &frames, qkgif::EncoderOptions options = {},
                   bool learnFirst = false, qkgif::Encoder *keep = nullptr)
{
    const std::string path = tempPath(name).string();
    qkgif::Encoder local;
    qkgif::Encoder &encoder = keep ? *keep : local;
    EXPECT_EQ(encoder.open(path.c_str(), frames[0].width, frames[0].height, options), qkgif::EncodeStatus::ok);
    if (learnFirst)
        for (const Picture &frame : frames)
            encoder.learn(frame.rgba);
    for (const Picture &frame : frames)
        EXPECT_EQ(encoder.add(frame.rgba, frame.delay), qkgif::EncodeStatus::ok);
    EXPECT_EQ(encoder.close(), qkgif::EncodeStatus::ok);
    return path;
}

// A picture of exactly `colours` distinct opaque colours (and transparent
// pixels where transparentEvery divides the pixel number).
Picture fewColours(int32_t width, int32_t height, int32_t colours, uint32_t seed, int32_t transparentEvery = 0)
{
    Lcg random{seed};
    std::vector<std::array<uint8_t, 3>> palette;
    for (int32_t i = 0; i < colours; ++i)
        palette.push_back({uint8_t(i), random.byte(), random.byte()}); // distinct by the red byte
    Picture picture{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4), 0};
    for (int32_t i = 0; i < width * height; ++i) {
        const auto &c = palette[size_t(i < colours ? i : random.next() % uint32_t(colours))];
        uint8_t *p = &picture.rgba[size_t(i) * 4];
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
        p[3] = transparentEvery && i % transparentEvery == transparentEvery - 1 ? uint8_t(random.byte() & 127) : 255;
    }
    return picture;
}

TEST(EncoderExact, PicturesOfAtMost256ColoursComeBackExactly)
{
    struct Case {
        const char *name;
        int32_t width, height, colours, transparentEvery, paletteSize;
    };
    const Case cases[] = {
        {"two", 9, 7, 2, 0, 256},
        {"sixteen", 31, 17, 16, 0, 256},
        {"full", 64, 48, 256, 0, 256},
        {"transparent", 40, 30, 255, 7, 256},
        {"one-pixel", 1, 1, 1, 0, 256},
        {"limit-of-colors", 20, 20, 16, 5, 17}, // 16 colours and transparency fill 17 entries
    };
    for (const Case &c : cases) {
        qkgif::EncoderOptions options;
        options.colors = c.paletteSize;
        const Picture source = fewColours(c.width, c.height, c.colours, 7, c.transparentEvery);
        qkgif::Encoder encoder;
        const Decoded back = decode(encode(std::string(c.name) + ".gif", {source}, options, false, &encoder));
        ASSERT_EQ(back.status, qkgif::AnimationStatus::ok) << c.name;
        ASSERT_EQ(back.frames.size(), 1u) << c.name;
        EXPECT_TRUE(encoder.exact()) << c.name;
        expectShows(source, back.frames[0], c.name);
    }
}

TEST(EncoderExact, AnimationsOfFewColoursPerFrameComeBackExactly)
{
    // Each frame has its own 200 colours: more than 256 together, so the
    // later frames need palettes of their own.
    std::vector<Picture> frames;
    for (uint32_t i = 0; i < 4; ++i) {
        frames.push_back(fewColours(50, 40, 200, 100 + i, i == 2 ? 9 : 0));
        frames.back().delay = int32_t(5 + i);
    }
    for (const bool learn : {false, true}) {
        qkgif::Encoder encoder;
        const Decoded back = decode(encode(learn ? "learned.gif" : "streamed.gif", frames, {}, learn, &encoder));
        ASSERT_EQ(back.status, qkgif::AnimationStatus::ok);
        ASSERT_EQ(back.frames.size(), frames.size());
        EXPECT_TRUE(encoder.exact());
        for (size_t i = 0; i < frames.size(); ++i) {
            expectShows(frames[i], back.frames[i], "frame " + std::to_string(i));
            EXPECT_EQ(back.frames[i].delay, frames[i].delay);
        }
    }
}

TEST(EncoderExact, LearnedColoursBeyondTheCapacityMakeAPalette)
{
    // 24 colours in all, fewer than one palette holds but more than
    // options.colors: the global palette is quantized from them.
    std::vector<Picture> frames{fewColours(30, 20, 24, 1), fewColours(30, 20, 24, 2)};
    qkgif::EncoderOptions options;
    options.colors = 10;
    qkgif::Encoder encoder;
    const Decoded back = decode(encode("capacity.gif", frames, options, true, &encoder));
    ASSERT_EQ(back.status, qkgif::AnimationStatus::ok);
    EXPECT_EQ(back.frames.size(), 2u);
    EXPECT_FALSE(encoder.exact());
}

// Scenes that need every disposal method: a sprite crossing a background,
// a hole that opens in it (pixels turn transparent again: disposal 2), a
// sprite that leaves the background as it was two frames before (disposal
// 3 pays), and still frames in between.
std::vector<Picture> scene()
{
    constexpr int32_t w = 48, h = 32;
    std::vector<Picture> frames;
    auto background = [&](Picture &p, bool hole) {
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                uint8_t *px = &p.rgba[size_t(y * w + x) * 4];
                const bool inHole = hole && x >= 30 && x < 40 && y >= 4 && y < 20;
                // 64 colours in blocks of 6 x 4, so that the frames stay exact
                px[0] = uint8_t(x / 6 * 32);
                px[1] = uint8_t(y / 4 * 32);
                px[2] = uint8_t((x / 6 ^ y / 4) * 24);
                px[3] = inHole || x < 3 ? 0 : 255;
            }
    };
    auto sprite = [&](Picture &p, int32_t left, int32_t top) {
        for (int32_t y = top; y < top + 6; ++y)
            for (int32_t x = left; x < left + 6; ++x) {
                uint8_t *px = &p.rgba[size_t(y * w + x) * 4];
                px[0] = 250;
                px[1] = 250;
                px[2] = uint8_t(x == left ? 0 : 40);
                px[3] = 255;
            }
    };
    const int32_t positions[][3] = {{-1, 0, 0}, {4, 4, 0}, {10, 6, 0}, {16, 8, 1}, {16, 8, 1}, {22, 10, 1},
                                    {-1, 0, 1}, {-1, 0, 0}, {28, 20, 0}, {34, 24, 1}};
    int32_t delay = 3;
    for (const auto &at : positions) {
        Picture p{w, h, std::vector<uint8_t>(size_t(w * h) * 4), delay++};
        background(p, at[2] != 0);
        if (at[0] >= 0)
            sprite(p, at[0], at[1]);
        frames.push_back(std::move(p));
    }
    return frames;
}

std::vector<int> disposalsOf(const std::string &path)
{
    std::vector<int> disposals;
    qkgif::Reader reader(path);
    (void)reader.read([&](const qkgif::Image &image) { disposals.push_back(image.control ? image.control->disposal : 0); });
    return disposals;
}

TEST(EncoderOptimization, DisposalsAndTransparencyKeepEveryFrame)
{
    const std::vector<Picture> frames = scene();
    qkgif::EncoderOptions options;
    options.mergeIdentical = false;
    const std::string path = encode("scene.gif", frames, options);
    const Decoded back = decode(path);
    ASSERT_EQ(back.status, qkgif::AnimationStatus::ok);
    ASSERT_EQ(back.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        expectShows(frames[i], back.frames[i], "frame " + std::to_string(i));
        EXPECT_EQ(back.frames[i].delay, frames[i].delay);
    }
    const std::vector<int> disposals = disposalsOf(path);
    EXPECT_NE(std::find(disposals.begin(), disposals.end(), 2), disposals.end()) << "the hole needs clearing";
    EXPECT_NE(std::find(disposals.begin(), disposals.end(), 3), disposals.end()) << "the sprite's trail is restored";

    // The images are cropped: the file is far smaller than whole frames.
    options.optimize = false;
    const std::string whole = encode("whole.gif", frames, options);
    const Decoded wholeBack = decode(whole);
    ASSERT_EQ(wholeBack.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        expectShows(frames[i], wholeBack.frames[i], "whole frame " + std::to_string(i));
    EXPECT_LT(fs::file_size(path) * 2, fs::file_size(whole));
}

TEST(EncoderOptimization, IdenticalFramesMergeWithTheirDelaysAdded)
{
    const std::vector<Picture> frames = scene(); // frames 3 and 4 are the same
    qkgif::Encoder encoder;
    const Decoded back = decode(encode("merged.gif", frames, {}, false, &encoder));
    ASSERT_EQ(back.frames.size(), frames.size() - 1);
    EXPECT_EQ(encoder.framesMerged(), 1);
    expectShows(frames[3], back.frames[3], "merged frame");
    EXPECT_EQ(back.frames[3].delay, frames[3].delay + frames[4].delay);
    expectShows(frames[5], back.frames[4], "the frame after");
}

TEST(EncoderFile, LoopCountCommentAndAnEmptyFile)
{
    qkgif::EncoderOptions options;
    options.loopCount = 3;
    options.comment = "made by qkgif";
    const std::string path = encode("loop.gif", {fewColours(4, 4, 3, 1)}, options);
    EXPECT_EQ(decode(path).loopCount, 3);
    std::string comment;
    qkgif::Reader reader(path);
    (void)reader.read([&](const qkgif::Comment &c) { comment = std::string(c.text()); });
    EXPECT_EQ(comment, "made by qkgif");

    // No frame at all: still a GIF, of one transparent image.
    const std::string empty = tempPath("empty.gif").string();
    qkgif::Encoder encoder;
    ASSERT_EQ(encoder.open(empty.c_str(), 5, 3), qkgif::EncodeStatus::ok);
    ASSERT_EQ(encoder.close(), qkgif::EncodeStatus::ok);
    const Decoded back = decode(empty);
    ASSERT_EQ(back.frames.size(), 1u);
    EXPECT_EQ(back.frames[0].rgba, std::vector<uint8_t>(5 * 3 * 4, 0));
}

TEST(EncoderFile, RefusesWhatAGifCannotHold)
{
    const std::string path = tempPath("refused.gif").string();
    qkgif::Encoder encoder;
    EXPECT_EQ(encoder.open(path.c_str(), 0, 5), qkgif::EncodeStatus::badArgument);
    EXPECT_EQ(encoder.open(path.c_str(), 65536, 1), qkgif::EncodeStatus::badArgument);
    EXPECT_EQ(encoder.open(nullptr, 5, 5), qkgif::EncodeStatus::badArgument);
    EXPECT_EQ(encoder.open((tempPath("no") / "such" / "x.gif").string().c_str(), 5, 5), qkgif::EncodeStatus::openFailed);
    ASSERT_EQ(encoder.open(path.c_str(), 2, 2), qkgif::EncodeStatus::ok);
    const std::vector<uint8_t> small(15), right(16, 255);
    EXPECT_EQ(encoder.add(small, 0), qkgif::EncodeStatus::badFrame);
    EXPECT_EQ(encoder.add(right, -1), qkgif::EncodeStatus::badArgument);
    EXPECT_EQ(encoder.add(right, 65536), qkgif::EncodeStatus::badArgument);
    EXPECT_EQ(encoder.add(right, 7), qkgif::EncodeStatus::ok);
    EXPECT_EQ(encoder.close(), qkgif::EncodeStatus::ok);
    EXPECT_EQ(encoder.close(), qkgif::EncodeStatus::badArgument);
    const Decoded back = decode(path);
    ASSERT_EQ(back.frames.size(), 1u);
    EXPECT_EQ(back.frames[0].delay, 7);
}

TEST(EncoderFile, AnEncoderLeftOpenWritesItsLastFrame)
{
    const std::string path = tempPath("left-open.gif").string();
    const Picture picture = fewColours(6, 4, 5, 9);
    {
        qkgif::Encoder encoder;
        ASSERT_EQ(encoder.open(path.c_str(), 6, 4), qkgif::EncodeStatus::ok);
        ASSERT_EQ(encoder.add(picture.rgba, 12), qkgif::EncodeStatus::ok);
    }
    const Decoded back = decode(path);
    ASSERT_EQ(back.frames.size(), 1u);
    expectShows(picture, back.frames[0], "the frame held back");
}

// The quantizer on pictures of many colours, made from fixed formulas: the
// mean error of what a viewer shows, as PSNR over red, green and blue,
// stays above a bound a few tenths of a dB below what the encoder reaches
// now.  A change that makes palettes or dithering worse fails here.
double psnr(const Picture &a, const Picture &b)
{
    double sum = 0;
    size_t count = 0;
    for (size_t at = 0; at < a.rgba.size(); at += 4)
        for (size_t c = 0; c < 3; ++c, ++count)
            sum += std::pow(double(a.rgba[at + c]) - double(b.rgba[at + c]), 2);
    return 10 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

Picture manyColours(const char *kind, int32_t width, int32_t height)
{
    Picture p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4), 0};
    Lcg random{99};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t *px = &p.rgba[size_t(y * width + x) * 4];
            const double u = double(x) / width, v = double(y) / height;
            if (std::string(kind) == "gradient") {
                px[0] = uint8_t(255 * u);
                px[1] = uint8_t(255 * v);
                px[2] = uint8_t(255 * (1 - u) * v);
            } else if (std::string(kind) == "waves") {
                px[0] = uint8_t(127.5 + 127.5 * std::sin(u * 17 + v * 3));
                px[1] = uint8_t(127.5 + 127.5 * std::sin(v * 11 - u * 5));
                px[2] = uint8_t(127.5 + 127.5 * std::cos((u + v) * 7));
            } else if (std::string(kind) == "shades") { // 1280 colours one level apart, as in a drawing
                px[0] = uint8_t(x / 4);
                px[1] = uint8_t(100 + y / 8);
                px[2] = uint8_t(60 + (x / 4 + y / 8) % 2);
            } else { // noisy: a gradient with grain, like a photograph
                px[0] = uint8_t(std::clamp(200 * u + 40 * v + (random.byte() & 15), 0.0, 255.0));
                px[1] = uint8_t(std::clamp(120 + 100 * std::sin(v * 6) + (random.byte() & 15), 0.0, 255.0));
                px[2] = uint8_t(std::clamp(60 + 150 * v * u + (random.byte() & 15), 0.0, 255.0));
            }
            px[3] = 255;
        }
    return p;
}

// A rotating plasma whose frames each use all 256 colours of their own
// palette (one palette cycled), so that colours and pixels recur from frame
// to frame: a later frame paints 256 colours and keeps some pixels, which a
// local table of 256 entries holds only with those pixels painted.
std::vector<Picture> plasma(int32_t frames)
{
    constexpr int32_t w = 320, h = 180;
    std::vector<std::array<uint8_t, 3>> base;
    for (int i = 0; i < 256; ++i)
        base.push_back({uint8_t(127.5 + 127.5 * std::sin(i / 256.0 * 2 * std::numbers::pi)),
                        uint8_t(127.5 + 127.5 * std::sin(i / 256.0 * 4 * std::numbers::pi + 1)), uint8_t(i)});
    std::vector<Picture> out;
    for (int32_t t = 0; t < frames; ++t) {
        Picture p{w, h, std::vector<uint8_t>(size_t(w * h) * 4), 4};
        const double a = t * std::numbers::pi / 24, c = std::cos(a), s = std::sin(a);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const double u = (x - w / 2.0) * c - (y - h / 2.0) * s, v = (x - w / 2.0) * s + (y - h / 2.0) * c;
                const double value = std::sin(u / 16) + std::sin(v / 11) + std::sin((u + v) / 23) + std::sin(std::hypot(u, v) / 9);
                const int32_t i = int32_t((value + 4) / 8 * 256 * 3) % 256;
                const auto &colour = base[size_t((i + 8 * t) % 256)];
                uint8_t *px = &p.rgba[size_t(y * w + x) * 4];
                px[0] = colour[0];
                px[1] = colour[1];
                px[2] = colour[2];
                px[3] = 255;
            }
        out.push_back(std::move(p));
    }
    return out;
}

#ifdef __linux__
// The reason comes from the write that failed, on whichever thread it ran:
// frames of many colours start the threads, and the images are written on
// one of their own.
TEST(EncoderFile, AFullDiskIsReportedWithItsReason)
{
    if (!fs::exists("/dev/full"))
        GTEST_SKIP() << "/dev/full is not there";
    for (const int32_t threads : {1, 4}) {
        for (const bool many : {false, true}) {
            const std::string what = std::to_string(threads) + " threads, " + (many ? "many" : "few") + " colours";
            qkgif::EncoderOptions options;
            options.threads = threads;
            qkgif::Encoder encoder;
            ASSERT_EQ(encoder.open("/dev/full", 64, 64, options), qkgif::EncodeStatus::ok) << what;
            const Picture picture = many ? manyColours("noisy", 64, 64) : fewColours(64, 64, 200, 3);
            EXPECT_EQ(encoder.add(picture.rgba, 0), qkgif::EncodeStatus::ok) << what;
            EXPECT_EQ(encoder.add(picture.rgba, 0), qkgif::EncodeStatus::ok) << what; // merged: nothing written yet
            EXPECT_FALSE(encoder.error()) << what;
            qkgif::EncodeStatus status = qkgif::EncodeStatus::ok;
            // Enough images to fill the file's buffer: the first failure
            // shows at an add() or at close().
            for (int32_t i = 0; i < 40 && status == qkgif::EncodeStatus::ok; ++i) {
                const Picture next = many ? manyColours(i % 2 ? "waves" : "noisy", 64, 64) : fewColours(64, 64, 200, uint32_t(i + 4));
                status = encoder.add(next.rgba, 0);
            }
            EXPECT_EQ(encoder.close(), qkgif::EncodeStatus::writeFailed) << what;
            EXPECT_EQ(encoder.error(), std::errc::no_space_on_device) << what << ": " << encoder.error().message();
            EXPECT_EQ(encoder.exact(), !many) << what;
        }
    }
}
#endif

TEST(EncoderNoFailedWrite, FramesOfFullPalettesAreWritten)
{
    const std::vector<Picture> frames = plasma(12);
    for (const bool learn : {true, false}) {
        const std::string name = learn ? "plasma-learned.gif" : "plasma.gif";
        const Decoded back = decode(encode(name, frames, {}, learn));
        ASSERT_EQ(back.status, qkgif::AnimationStatus::ok) << name;
        ASSERT_EQ(back.frames.size(), frames.size()) << name;
        for (size_t i = 0; i < frames.size(); ++i)
            expectShows(frames[i], back.frames[i], name + " frame " + std::to_string(i));
    }

    // Frames of 256 colours each, other ones in every frame, below the
    // quality where exact frames start to trade: the pixels the viewer
    // shows well enough, painted, keep the frame's own colours, so that an
    // image never paints more than 256.
    std::vector<Picture> turning = frames;
    for (size_t f = 0; f < turning.size(); ++f)
        for (size_t at = 0; at < turning[f].rgba.size(); at += 4) {
            // Blue tells the colour's place in the plasma's palette; red
            // runs ahead along it, frame by frame.
            const double place = double((turning[f].rgba[at + 2] + 5 * f) % 256);
            turning[f].rgba[at] = uint8_t(127.5 + 127.5 * std::sin(place / 256.0 * 2 * std::numbers::pi));
        }
    for (const int32_t quality : {60, 40, 1}) {
        qkgif::EncoderOptions options;
        options.quality = quality;
        const std::string name = "plasma-turning-q" + std::to_string(quality) + ".gif";
        const Decoded back = decode(encode(name, turning, options));
        EXPECT_EQ(back.status, qkgif::AnimationStatus::ok) << name;
        EXPECT_EQ(back.frames.size(), turning.size()) << name;
    }

    // A first frame of 256 colours makes a full global palette; a later
    // frame of many colours with a transparent hole cannot take it.
    std::vector<Picture> holes{plasma(1)[0], manyColours("waves", 320, 180), manyColours("noisy", 320, 180)};
    for (size_t at = 0; at < holes[1].rgba.size(); at += 4)
        if (at / 4 % 320 < 40)
            holes[1].rgba[at + 3] = holes[2].rgba[at + 3] = 0;
    qkgif::Encoder encoder;
    const Decoded back = decode(encode("plasma-holes.gif", holes, {}, false, &encoder));
    ASSERT_EQ(back.frames.size(), holes.size());
    for (size_t i = 1; i < holes.size(); ++i)
        for (size_t at = 0; at < holes[i].rgba.size(); at += 4)
            ASSERT_EQ(back.frames[i].rgba[at + 3], holes[i].rgba[at + 3]) << "frame " << i << " pixel " << at / 4;
}

TEST(EncoderQuantizer, ErrorStaysWithinBounds)
{
    struct Case {
        const char *kind;
        int32_t colors;
        float dither;
        double minPsnr;
    };
    const Case cases[] = {
        // Now: 34.2, 35.4, 26.5 (ImageMagick 24.5, pngquant 25.7), 23.0, 34.3, 24.5, 50.5 dB.
        {"gradient", 256, 0.5f, 33.7}, {"gradient", 256, 0.0f, 34.9}, {"waves", 256, 0.5f, 26.0},
        {"waves", 64, 0.0f, 22.5},     {"noisy", 256, 0.5f, 33.8},    {"noisy", 16, 0.5f, 24.0},
        {"shades", 256, 0.5f, 50.0},
    };
    for (const Case &c : cases) {
        const Picture source = manyColours(c.kind, 256, 160);
        qkgif::EncoderOptions options;
        options.colors = c.colors;
        options.dither = c.dither;
        options.quality = 100; // the quantizer's own error, nothing traded for bytes
        qkgif::Encoder encoder;
        const std::string name = std::string(c.kind) + "-" + std::to_string(c.colors) + "-" + std::to_string(c.dither);
        const Decoded back = decode(encode(name + ".gif", {source}, options, false, &encoder));
        ASSERT_EQ(back.frames.size(), 1u) << name;
        EXPECT_FALSE(encoder.exact()) << name;
        EXPECT_GE(psnr(source, back.frames[0]), c.minPsnr) << name;
    }
}

// Frames cut from a wider picture, each step pixels further right: a pan.
std::vector<Picture> panOver(const Picture &wide, int32_t width, int32_t frames, int32_t step)
{
    std::vector<Picture> out;
    for (int32_t f = 0; f < frames; ++f) {
        Picture p{width, wide.height, std::vector<uint8_t>(size_t(width) * size_t(wide.height) * 4), 10};
        for (int32_t y = 0; y < wide.height; ++y)
            std::copy_n(&wide.rgba[(size_t(y) * size_t(wide.width) + size_t(f * step)) * 4], size_t(width) * 4,
                        &p.rgba[size_t(y) * size_t(width) * 4]);
        out.push_back(std::move(p));
    }
    return out;
}

// A still picture with a square of another colour moving over it.
std::vector<Picture> movingSquare(const Picture &still, int32_t frames)
{
    std::vector<Picture> out;
    for (int32_t f = 0; f < frames; ++f) {
        Picture p = still;
        p.delay = 10;
        for (int32_t y = 20; y < 44; ++y)
            for (int32_t x = 10 + f * 12; x < 34 + f * 12 && x < p.width; ++x) {
                uint8_t *px = &p.rgba[size_t(y * p.width + x) * 4];
                px[0] = uint8_t(200 + (x + y) % 40);
                px[1] = 40;
                px[2] = uint8_t(30 + y);
            }
        out.push_back(std::move(p));
    }
    return out;
}

// Quality against bytes: a lower setting never writes a larger file, on a
// pan, a still picture with motion, an animation of few colours (written
// exactly down to the default) and frames of 256 colours each; every file
// still shows every frame.
TEST(EncoderQuality, LowerQualityNeverWritesALargerFile)
{
    std::vector<Picture> few;
    for (uint32_t f = 0; f < 6; ++f) {
        few.push_back(fewColours(160, 100, 60, 7)); // the same colours, with a changing middle
        Lcg random{f + 1};
        for (int32_t y = 30; y < 70; ++y)
            for (int32_t x = 40; x < 120; ++x)
                std::copy_n(&few[0].rgba[size_t(random.next() % 16000u) * 4], 3, &few.back().rgba[size_t(y * 160 + x) * 4]);
        few.back().delay = 10;
    }
    struct Case {
        const char *name;
        std::vector<Picture> frames;
    };
    const Case cases[] = {
        {"pan", panOver(manyColours("noisy", 400, 120), 200, 8, 25)},
        {"motion", movingSquare(manyColours("waves", 240, 120), 8)},
        {"few-colours", few},
        {"plasma", plasma(4)},
    };
    for (const Case &c : cases) {
        uint64_t larger = std::numeric_limits<uint64_t>::max();
        int32_t above = 0;
        for (const int32_t quality : {100, 95, 90, 80, 60, 40, 20, 1}) {
            qkgif::EncoderOptions options;
            options.quality = quality;
            const std::string name = std::string(c.name) + "-q" + std::to_string(quality) + ".gif";
            const std::string path = encode(name, c.frames, options, true);
            const uint64_t size = fs::file_size(path);
            EXPECT_LE(size, larger) << c.name << ": quality " << quality << " writes more bytes than " << above;
            EXPECT_EQ(decode(path).frames.size(), c.frames.size()) << name;
            larger = size;
            above = quality;
        }
    }
}

// Camera noise: a normal deviate of standard deviation sigma (Box and
// Muller), from the LCG.
double noise(Lcg &random, double sigma)
{
    const double u = (double(random.next() >> 8) + 0.5) / double(1 << 24);
    const double v = (double(random.next() >> 8) + 0.5) / double(1 << 24);
    return sigma * std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * v);
}

// Expects the frames shown (an image merged from frames that came out the
// same counting once for each) to show, in rows [y0, y1), the colours of
// the first frame, every one of them.
void expectStill(const std::vector<Picture> &frames, qkgif::EncoderOptions options, int32_t y0, int32_t y1,
                 const std::string &name)
{
    std::vector<Picture> shownFrames;
    for (const Picture &image : decode(encode(name + ".gif", frames, options, true)).frames)
        for (int32_t steps = 0; steps < std::max(1, image.delay / frames[0].delay); ++steps)
            shownFrames.push_back(image);
    ASSERT_EQ(shownFrames.size(), frames.size()) << name;
    const size_t from = size_t(y0) * size_t(frames[0].width) * 4, to = size_t(y1) * size_t(frames[0].width) * 4;
    const std::vector<uint8_t> &first = shownFrames[0].rgba;
    for (size_t k = 1; k < shownFrames.size(); ++k) {
        const std::vector<uint8_t> &shown = shownFrames[k].rgba;
        const auto changed = std::mismatch(first.begin() + ptrdiff_t(from), first.begin() + ptrdiff_t(to),
                                           shown.begin() + ptrdiff_t(from));
        EXPECT_EQ(changed.first, first.begin() + ptrdiff_t(to))
            << name << ": frame " << k << " changes pixel " << (changed.first - first.begin()) / 4;
    }
}

// A flat area under camera noise (2 levels, a standard deviation, on each
// channel, new in every frame) keeps the colours of its first frame, at 60
// and at the default.
TEST(EncoderVideo, NoiseOverAFlatAreaStaysStill)
{
    Lcg random{17};
    std::vector<Picture> frames;
    for (int f = 0; f < 10; ++f) {
        Picture p{64, 64, std::vector<uint8_t>(64 * 64 * 4), 10};
        for (size_t at = 0; at < p.rgba.size(); at += 4) {
            const double base[3] = {120, 140, 90};
            for (size_t c = 0; c < 3; ++c)
                p.rgba[at + c] = uint8_t(std::clamp(std::lround(base[c] + noise(random, 2.0)), 0l, 255l));
            p.rgba[at + 3] = 255;
        }
        frames.push_back(std::move(p));
    }
    for (const int32_t quality : {60, qkgif::EncoderOptions{}.quality}) {
        qkgif::EncoderOptions options;
        options.quality = quality;
        expectStill(frames, options, 0, 64, "noise-q" + std::to_string(quality));
    }
}

// A camera whose exposure drifts: a textured picture that brightens by a
// level every second frame is painted again before it lags by more than a
// few levels, at 60 and at the default, where it would hold far longer.
TEST(EncoderVideo, AFrameThatDriftsAsAWholeIsPaintedAgain)
{
    std::vector<Picture> frames;
    const Picture base = manyColours("waves", 96, 64);
    for (int f = 0; f < 14; ++f) {
        Picture p = base;
        p.delay = 10;
        for (size_t at = 0; at < p.rgba.size(); at += 4)
            for (size_t c = 0; c < 3; ++c)
                p.rgba[at + c] = uint8_t(std::min(255, p.rgba[at + c] / 2 + 40 + f / 2));
        frames.push_back(std::move(p));
    }
    for (const int32_t quality : {60, qkgif::EncoderOptions{}.quality}) {
        qkgif::EncoderOptions options;
        options.quality = quality;
        const std::string name = "drift-q" + std::to_string(quality) + ".gif";
        const Decoded decoded = decode(encode(name, frames, options, true));
        ASSERT_FALSE(decoded.frames.empty()) << name;
        const Picture &shown = decoded.frames.back();
        double lag = 0;
        for (size_t at = 0; at < shown.rgba.size(); at += 4)
            lag += double(frames.back().rgba[at + 1]) - double(shown.rgba[at + 1]);
        lag /= double(shown.rgba.size() / 4);
        EXPECT_LT(std::abs(lag), 2.5) << name << ": the last frame shows green off by " << lag << " on average";
    }
}

// A zoom into a pattern whose colours turn from frame to frame, under a sky
// of one colour and a haze of colours about it that change too: each frame
// needs a palette of its own (of 16 colours), in which the sky's colour
// shares an entry with the haze's and would move with them.  The sky keeps
// the colour it was first shown with, as a whole, at 100 and below (but for
// its last two rows, whose neighbourhood moves with the zoom).
TEST(EncoderVideo, ASkyKeepsItsColourThroughAZoom)
{
    constexpr int32_t width = 192, height = 128, sky = 48, haze = 88;
    std::vector<Picture> frames;
    for (int f = 0; f < 10; ++f) {
        Picture p{width, height, std::vector<uint8_t>(size_t(width) * height * 4), 10};
        const double scale = 1.0 + 0.05 * f, turn = 0.4 * f;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                uint8_t *px = &p.rgba[size_t(y * width + x) * 4];
                const double u = (x - width / 2) / scale, v = (y - sky) / scale;
                for (int c = 0; c < 3; ++c) {
                    const double base[3] = {110, 160, 220};
                    if (y < sky)
                        px[c] = uint8_t(base[c]);
                    else if (y < haze)
                        px[c] = uint8_t(base[c] + 3 * std::sin(u / 5 + turn + c) + (f % 3) - 1);
                    else
                        px[c] = uint8_t(127.5 + 127 * std::sin(u / 9 + v / 13 + turn + 2.1 * c) * std::cos(v / 7 - c));
                }
                px[3] = 255;
            }
        frames.push_back(std::move(p));
    }
    for (const int32_t quality : {100, qkgif::EncoderOptions{}.quality, 60}) {
        qkgif::EncoderOptions options;
        options.quality = quality;
        options.colors = 16;
        expectStill(frames, options, 0, sky - 2, "sky-q" + std::to_string(quality));
    }
}

// The workers share refinement and dithering in chunks and bands of fixed
// sizes, and with threads the host makes each next frame's own palette
// while the frame before is made: the file is the same whatever their
// number.  Frames large enough for many chunks and bands, and for the
// refinement's sample (640 x 360); after the quantized ones, a frame of
// eight colours (made ahead for nothing: it stays exact), the same again
// (merged), and a quantized one after it, with and without the colours
// kept before quantizing.
TEST(EncoderThreads, TheFileIsTheSameForEveryNumberOfThreads)
{
    std::vector<Picture> frames{manyColours("noisy", 640, 360), manyColours("waves", 640, 360),
                                manyColours("gradient", 640, 360)};
    for (size_t at = 0; at < frames[1].rgba.size(); at += 4 * 13)
        frames[1].rgba[at + 3] = 0; // some transparency
    frames[2].rgba = frames[0].rgba;
    for (size_t at = 0; at < frames[2].rgba.size() / 2; ++at)
        frames[2].rgba[at] = uint8_t(frames[2].rgba[at] ^ 0x20); // half changed
    Picture few = frames[0];
    for (size_t at = 0; at < few.rgba.size(); at += 4)
        for (size_t c = 0; c < 3; ++c)
            few.rgba[at + c] = uint8_t(few.rgba[at + c] & 0x80);
    frames.push_back(few);
    frames.push_back(few);
    frames.push_back(frames[1]);
    for (const int32_t quality : {qkgif::EncoderOptions{}.quality, 100}) {
        std::vector<uint8_t> first;
        for (const int32_t threads : {1, 2, 3, 8}) {
            qkgif::EncoderOptions options;
            options.threads = threads;
            options.quality = quality;
            const std::string name = "threads-" + std::to_string(threads) + "-q" + std::to_string(quality);
            const std::string path = encode(name + ".gif", frames, options);
            std::ifstream in(path, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(bytes.empty());
            if (first.empty())
                first = bytes;
            else
                EXPECT_TRUE(bytes == first) << name << " wrote another file";
        }
    }
}

// Every animation in the shared corpus (and the animated fixtures, with
// disposal 2 and 3 and transparency) that reads without fault: re-encoded
// from its composited frames, it shows the same frames with the same delays.
TEST(EncoderOptimization, CorpusAnimationsReencodeLosslessly)
{
    std::vector<fs::path> files;
    for (const fs::path &dir : {fs::path(QKGIF_TEST_DATA_DIR) / "fixtures" / "gif", qk::test::corpusDir()}) {
        if (!fs::is_directory(dir))
            continue;
        for (const auto &entry : fs::recursive_directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().extension() == ".gif")
                files.push_back(entry.path());
    }
    const bool haveCorpus = fs::is_directory(qk::test::corpusDir());
    int animations = 0, manyColourFrames = 0;
    for (const fs::path &file : files) {
        qkgif::Animation animation;
        animation.setCanvasLimit(int64_t(4096) * 4096);
        std::vector<Picture> frames;
        bool complete = true;
        const auto status = animation.read(file.string().c_str(), [&](const qkgif::Frame &frame) {
            complete = complete && frame.complete;
            frames.push_back({animation.width(), animation.height(), {frame.rgba.begin(), frame.rgba.end()}, frame.delay});
            return true;
        });
        if (status != qkgif::AnimationStatus::ok || !complete || frames.size() < 2 || animation.width() == 0 ||
            animation.height() == 0)
            continue;
        qkgif::EncoderOptions options;
        options.dither = 0;
        options.mergeIdentical = false;
        options.loopCount = animation.loopCount();
        qkgif::Encoder encoder;
        const Decoded back = decode(encode("corpus.gif", frames, options, true, &encoder));
        if (!encoder.exact()) {
            ++manyColourFrames; // a frame paints more colours than one image can hold
            continue;
        }
        ++animations;
        ASSERT_EQ(back.status, qkgif::AnimationStatus::ok) << file;
        ASSERT_EQ(back.frames.size(), frames.size()) << file;
        EXPECT_EQ(back.loopCount, animation.loopCount()) << file;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(back.frames[i].rgba, frames[i].rgba) << file << " frame " << i;
            ASSERT_EQ(back.frames[i].delay, frames[i].delay) << file << " frame " << i;
        }
    }
    EXPECT_GE(animations, 3) << "the animated fixtures";
    if (haveCorpus)
        EXPECT_GE(animations, 50) << "animations of the corpus; " << manyColourFrames << " had too many colours";
    else
        std::printf("%s is not there: only the fixtures were re-encoded\n", qk::test::corpusDir().string().c_str());
}

} // namespace
} // namespace qk::test
