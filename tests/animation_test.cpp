// qkgif::Animation on small byte fixtures: the compositing rules (palettes,
// transparency, disposal, clipping, interlace), the loop count and the
// background, damaged data, the canvas limit, and how reading ends.
#include "qkgif/animation.hpp"
#include "io/alloc_testing.h"
#include "support/gif_reader_bytes.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qk::test {
namespace {

using qkgif::Animation;
using qkgif::AnimationStatus;
using qkgif::Rgba;

constexpr Rgba red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255}, white{255, 255, 255, 255};
constexpr Rgba black{0, 0, 0, 255}, clear{0, 0, 0, 0};

struct Seen {
    qkgif::Frame frame; // rgba emptied: it is valid only during the call
    std::vector<Rgba> pixels;
};

struct Rendered {
    AnimationStatus status = AnimationStatus::ok;
    Animation animation;
    std::vector<Seen> frames;
};

// Reads gif with animation, which may have read other files before.
AnimationStatus readFrames(Animation &animation, const GifBuilder &gif, std::vector<Seen> &frames)
{
    static int serial = 0;
    const std::string path = writeTempFile("animation-" + std::to_string(++serial) + ".gif", gif.bytes());
    return animation.read(path.c_str(), [&](const qkgif::Frame &frame) {
        Seen seen{frame, {}};
        seen.frame.rgba = {};
        for (size_t at = 0; at + 4 <= frame.rgba.size(); at += 4)
            seen.pixels.push_back({frame.rgba[at], frame.rgba[at + 1], frame.rgba[at + 2], frame.rgba[at + 3]});
        frames.push_back(seen);
        return true;
    });
}

Rendered render(const GifBuilder &gif, int64_t limit = Animation::defaultCanvasLimit)
{
    Rendered out;
    out.animation.setCanvasLimit(limit);
    out.status = readFrames(out.animation, gif, out.frames);
    return out;
}

// A screen of width x height with the global palette red, green, blue, white.
GifBuilder screen(int width, int height)
{
    GifBuilder gif;
    gif.header(width, height, 0x81, 3).raw({255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
    return gif;
}

GifBuilder &frame(GifBuilder &gif, int disposal, int transparentIndex, int left, int top, int width, int height,
                  const Bytes &pixels, int delay = 10)
{
    gif.graphicControl(disposal << 2 | (transparentIndex >= 0), delay, transparentIndex < 0 ? 0 : transparentIndex);
    gif.descriptor(left, top, width, height);
    return gif.imageData(2, rootCodeStream(2, pixels));
}

TEST(Animation, DisposalMethodsAndTransparencyComposeLikeABrowser)
{
    GifBuilder gif = screen(3, 1);
    frame(gif, 1, -1, 0, 0, 3, 1, {0, 1, 2});        // keep: R G B
    frame(gif, 2, -1, 1, 0, 1, 1, {3});              // R W B, then its pixel is cleared
    frame(gif, 3, 0, 0, 0, 3, 1, {3, 0, 3});         // over R _ B: W _ W, then put back R _ B
    frame(gif, 0, -1, 2, 0, 1, 1, {1}, 7);           // R _ G
    frame(gif, 3, -1, 0, 0, 1, 1, {1});              // G _ G, then only its pixel is put back
    frame(gif, 0, -1, 1, 0, 1, 1, {2});              // R B G
    gif.trailer();
    const Rendered r = render(gif);
    ASSERT_EQ(r.status, AnimationStatus::ok);
    const std::vector<std::vector<Rgba>> expected = {
        {red, green, blue}, {red, white, blue}, {white, clear, white}, {red, clear, green}, {green, clear, green},
        {red, blue, green}};
    ASSERT_EQ(r.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(r.frames[i].pixels, expected[i]) << "frame " << i;
        EXPECT_EQ(r.frames[i].frame.index, int(i));
        EXPECT_TRUE(r.frames[i].frame.complete);
    }
    EXPECT_EQ(r.frames[1].frame.disposal, 2);
    EXPECT_EQ(r.frames[1].frame.left, 1);
    EXPECT_EQ(r.frames[3].frame.delay, 7);
    EXPECT_EQ(r.animation.frameCount(), 6);
    EXPECT_EQ(r.animation.duration(), 57);
}

// Restoring rectangles of several rows, of growing size, one clipped at the
// canvas edge and one with transparent pixels: each is put back exactly.
TEST(Animation, RestoreToPreviousPutsBackRectanglesOfManyRows)
{
    GifBuilder gif = screen(4, 3);
    frame(gif, 1, -1, 0, 0, 4, 3, {0, 1, 2, 3, 1, 2, 3, 0, 2, 3, 0, 1});
    frame(gif, 3, -1, 1, 1, 2, 2, Bytes(4, 3));
    frame(gif, 3, -1, 2, 0, 3, 3, Bytes(9, 0)); // its right column lies outside
    frame(gif, 3, 3, 0, 0, 4, 3, {3, 3, 1, 1, 0, 3, 3, 3, 3, 2, 3, 0});
    frame(gif, 1, -1, 0, 0, 1, 1, {1});
    gif.trailer();
    const Rendered r = render(gif);
    ASSERT_EQ(r.status, AnimationStatus::ok);
    const std::vector<std::vector<Rgba>> expected = {
        {red, green, blue, white, green, blue, white, red, blue, white, red, green},
        {red, green, blue, white, green, white, white, red, blue, white, white, green},
        {red, green, red, red, green, blue, red, red, blue, white, red, red},
        {red, green, green, green, red, blue, white, red, blue, blue, red, red},
        {green, green, blue, white, green, blue, white, red, blue, white, red, green}};
    ASSERT_EQ(r.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(r.frames[i].pixels, expected[i]) << "frame " << i;
}

TEST(Animation, FramesReachingOutsideTheCanvasAreClipped)
{
    GifBuilder gif = screen(2, 2);
    frame(gif, 2, -1, 1, 1, 2, 2, {0, 1, 2, 3});     // only its top-left pixel lands, at (1, 1)
    frame(gif, 1, -1, 0, 0, 2, 1, {1, 1});           // after the clipped clear
    frame(gif, 1, -1, 40, 0, 1, 1, {2});             // wholly outside
    gif.trailer();
    const Rendered r = render(gif);
    ASSERT_EQ(r.status, AnimationStatus::ok);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0].pixels, (std::vector<Rgba>{clear, clear, clear, red}));
    EXPECT_EQ(r.frames[1].pixels, (std::vector<Rgba>{green, green, clear, clear}));
    EXPECT_EQ(r.frames[2].pixels, r.frames[1].pixels);
}

TEST(Animation, PaletteRulesLocalOutOfRangeMissingAndTransparent)
{
    // A 2-colour global palette (red, green): index 3 is outside it.
    GifBuilder gif;
    gif.header(4, 1, 0x80, 0).raw({255, 0, 0, 0, 255, 0});
    gif.descriptor(0, 0, 4, 1).imageData(2, rootCodeStream(2, {0, 1, 2, 3}));
    // A local palette of 2 (blue, white) replaces the global one.
    gif.descriptor(0, 0, 2, 1, 0x80).raw({0, 0, 255, 255, 255, 255}).imageData(2, rootCodeStream(2, {1, 0}));
    // A transparent index outside the palette still means transparent.
    gif.graphicControl(0x01, 0, 3).descriptor(0, 0, 4, 1).imageData(2, rootCodeStream(2, {3, 3, 1, 3}));
    gif.trailer();
    const Rendered r = render(gif);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[0].pixels, (std::vector<Rgba>{red, green, black, black}));
    EXPECT_EQ(r.frames[1].pixels, (std::vector<Rgba>{white, blue, black, black}));
    EXPECT_EQ(r.frames[2].pixels, (std::vector<Rgba>{white, blue, green, black}));

    GifBuilder none; // no palette anywhere: every index is outside it
    none.header(2, 1).graphicControl(0x01, 0, 1).image(2, 1, {0, 1}).trailer();
    const Rendered n = render(none);
    ASSERT_EQ(n.frames.size(), 1u);
    EXPECT_EQ(n.frames[0].pixels, (std::vector<Rgba>{black, clear}));
    EXPECT_FALSE(n.animation.hasBackground());
}

// Rows long enough for every kind of run: only transparent pixels, none,
// both mixed, with values one bit away from the transparent index, and a
// short end, over a known canvas and clipped at its right edge.
TEST(Animation, TransparentPixelsInLongRowsLeaveTheCanvas)
{
    constexpr int canvasWidth = 48, rows = 2, background = 0x42;
    auto colour = [](int index) { return Rgba{uint8_t(index), uint8_t(255 - index), uint8_t(index * 7), 255}; };
    Bytes palette;
    for (int i = 0; i < 256; ++i)
        palette.insert(palette.end(), {colour(i).red, colour(i).green, colour(i).blue});
    struct Case {
        int transparentIndex, left;
    };
    for (const Case c : {Case{0, 0}, Case{1, 3}, Case{0x80, 5}, Case{0xFF, 9}, Case{0x7F, 30}}) {
        SCOPED_TRACE("transparent " + std::to_string(c.transparentIndex) + " at " + std::to_string(c.left));
        const int t = c.transparentIndex, near = t ^ 1, far = t ^ 0x80;
        Bytes row(8, uint8_t(t)); // all transparent, then none, then three mixed and 3 more
        for (int v : {near, far, near, (t + 1) & 255, 5, far, near, 200, t, near, t, far, 9, t, t, 17})
            row.push_back(uint8_t(v));
        for (int v : {near, near, near, near, near, near, near, t, 200, t, t, t, t, t, t, t, t, near, t})
            row.push_back(uint8_t(v));
        Bytes pixels = row;
        pixels.insert(pixels.end(), row.rbegin(), row.rend()); // the second row backwards
        const int width = int(row.size());

        GifBuilder gif;
        gif.header(canvasWidth, rows, 0x87, 0).raw(palette);
        gif.descriptor(0, 0, canvasWidth, rows).imageData(8, rootCodeStream(8, Bytes(canvasWidth * rows, background)));
        gif.graphicControl(0x05, 0, t).descriptor(c.left, 0, width, rows);
        gif.imageData(8, rootCodeStream(8, pixels)).trailer();
        const Rendered r = render(gif);
        ASSERT_EQ(r.status, AnimationStatus::ok);
        ASSERT_EQ(r.frames.size(), 2u);
        std::vector<Rgba> expected(canvasWidth * rows, colour(background));
        for (int y = 0; y < rows; ++y)
            for (int x = c.left; x < std::min(canvasWidth, c.left + width); ++x)
                if (const int index = pixels[size_t(y * width + x - c.left)]; index != t)
                    expected[size_t(y * canvasWidth + x)] = colour(index);
        EXPECT_EQ(r.frames[1].pixels, expected);
    }
}

TEST(Animation, InterlacedRowsLandInPlace)
{
    GifBuilder gif = screen(1, 4);
    gif.descriptor(0, 0, 1, 4, 0x40).imageData(2, rootCodeStream(2, {0, 2, 1, 3})); // stored rows 0, 2, 1, 3
    gif.trailer();
    const Rendered r = render(gif);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_TRUE(r.frames[0].frame.interlaced);
    EXPECT_EQ(r.frames[0].pixels, (std::vector<Rgba>{red, green, blue, white}));
}

// A second read on the same object draws into the canvas of the first, which
// the first left opaque everywhere: whatever the new file leaves undrawn, at
// its first image or later, must come out as from a fresh object.
TEST(Animation, AReusedObjectShowsWhatAFreshOneShows)
{
    GifBuilder painted = screen(6, 6);
    frame(painted, 1, -1, 0, 0, 6, 6, Bytes(36, 3));
    painted.trailer();

    struct Case {
        const char *name;
        GifBuilder gif;
    };
    std::vector<Case> cases;
    cases.reserve(8);
    auto add = [&](const char *name, int width, int height) -> GifBuilder & {
        cases.push_back({name, screen(width, height)});
        return cases.back().gif;
    };
    frame(add("first image covers the canvas", 3, 2), 1, -1, 0, 0, 3, 2, {0, 1, 2, 3, 0, 1}).trailer();
    frame(add("first image larger than the canvas", 2, 2), 1, -1, 0, 0, 3, 3, {0, 1, 2, 3, 0, 1, 2, 3, 0}).trailer();
    frame(add("first image covers part", 3, 3), 1, -1, 1, 1, 2, 2, {0, 1, 2, 3}).trailer();
    frame(add("first image transparent", 2, 2), 1, 2, 0, 0, 2, 2, {0, 2, 2, 1}).trailer();
    {
        GifBuilder &gif = add("first image restored to previous", 2, 2);
        frame(gif, 3, -1, 0, 0, 2, 2, {0, 1, 2, 3});
        frame(gif, 1, -1, 0, 0, 1, 1, {1}).trailer();
    }
    // Four of nine pixels, then the terminator: a whole row, a short one.
    add("first image short", 3, 3).descriptor(0, 0, 3, 3).imageData(2, rootCodeStream(2, {0, 1, 2, 3}, false)).trailer();
    // Interlaced rows 0 and 4 of five arrive, the others never do.
    add("first image interlaced and short", 2, 5)
        .descriptor(0, 0, 2, 5, 0x40)
        .imageData(2, rootCodeStream(2, {0, 1, 2, 3}, false))
        .trailer();
    frame(add("canvas larger than before", 7, 7), 1, -1, 0, 0, 7, 7, Bytes(49, 1)).trailer();

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Rendered fresh = render(c.gif);
        Animation reused;
        std::vector<Seen> before, frames;
        ASSERT_EQ(readFrames(reused, painted, before), AnimationStatus::ok);
        EXPECT_EQ(readFrames(reused, c.gif, frames), fresh.status);
        ASSERT_EQ(frames.size(), fresh.frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].pixels, fresh.frames[i].pixels) << "frame " << i;
            EXPECT_EQ(frames[i].frame.complete, fresh.frames[i].frame.complete) << "frame " << i;
        }
        EXPECT_EQ(reused.width(), fresh.animation.width());
        EXPECT_EQ(reused.frameCount(), fresh.animation.frameCount());
    }
    // What a fresh object shows where nothing was drawn: transparent.
    const Rendered shortImage = render(cases[5].gif);
    ASSERT_EQ(shortImage.frames.size(), 1u);
    EXPECT_EQ(shortImage.frames[0].pixels, (std::vector<Rgba>{red, green, blue, white, clear, clear, clear, clear, clear}));
    const Rendered interlaced = render(cases[6].gif);
    ASSERT_EQ(interlaced.frames.size(), 1u);
    EXPECT_EQ(interlaced.frames[0].pixels,
              (std::vector<Rgba>{red, green, clear, clear, clear, clear, clear, clear, blue, white}));
}

TEST(Animation, ASecondReadDrawsIntoTheSameCanvasWhenItFits)
{
    GifBuilder large = screen(4, 4), small = screen(2, 3), larger = screen(5, 5);
    frame(large, 1, -1, 0, 0, 4, 4, Bytes(16, 0)).trailer();
    frame(small, 1, -1, 0, 0, 2, 3, Bytes(6, 1)).trailer();
    frame(larger, 1, -1, 0, 0, 5, 5, Bytes(25, 2)).trailer();
    Animation animation;
    std::vector<const uint8_t *> canvases;
    auto read = [&](const GifBuilder &gif) {
        static int serial = 0;
        const std::string path = writeTempFile("animation-reuse-" + std::to_string(++serial) + ".gif", gif.bytes());
        return animation.read(path.c_str(), [&](const qkgif::Frame &frame) {
            canvases.push_back(frame.rgba.data());
            return true;
        });
    };
    ASSERT_EQ(read(large), AnimationStatus::ok);
    ASSERT_EQ(read(small), AnimationStatus::ok);
    ASSERT_EQ(canvases.size(), 2u);
    EXPECT_EQ(canvases[1], canvases[0]) << "a smaller canvas fits in the first";
    ASSERT_EQ(read(larger), AnimationStatus::ok);
    ASSERT_EQ(read(large), AnimationStatus::ok);
    ASSERT_EQ(canvases.size(), 4u);
    EXPECT_EQ(canvases[3], canvases[2]);
    animation.releaseMemory();
    std::vector<Seen> frames;
    ASSERT_EQ(readFrames(animation, small, frames), AnimationStatus::ok);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].pixels, std::vector<Rgba>(6, green));
}

TEST(Animation, LoopCountFromNetscapeOrAnimexts)
{
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, Bytes>> extensions; // identifier + auth code, data
        int32_t loopCount;
    };
    const std::vector<Case> cases = {
        {"none: plays once", {}, Animation::noLoopCount},
        {"NETSCAPE2.0 0: forever", {{"NETSCAPE2.0", {1, 0, 0}}}, 0},
        {"NETSCAPE2.0 5", {{"NETSCAPE2.0", {1, 5, 0}}}, 5},
        {"16-bit count", {{"NETSCAPE2.0", {1, 0xFF, 0xFF}}}, 65535},
        {"ANIMEXTS1.0", {{"ANIMEXTS1.0", {1, 3, 0}}}, 3},
        {"buffering sub-block first", {{"NETSCAPE2.0", {2, 0, 4, 0, 0, 1, 9, 0}}}, 9},
        {"the first loop extension counts", {{"NETSCAPE2.0", {1, 2, 0}}, {"NETSCAPE2.0", {1, 8, 0}}}, 2},
        {"other auth code", {{"NETSCAPE3.0", {1, 4, 0}}}, Animation::noLoopCount},
        {"other application", {{"XMP DataXMP", {1, 4, 0}}}, Animation::noLoopCount},
        {"too short", {{"NETSCAPE2.0", {1, 4}}}, Animation::noLoopCount},
        {"unknown sub-block", {{"NETSCAPE2.0", {7, 1, 4, 0}}}, Animation::noLoopCount},
    };
    for (const Case &c : cases) {
        GifBuilder gif = screen(1, 1);
        for (const auto &[name, data] : c.extensions)
            gif.application(name.substr(0, 8), name.substr(8), data);
        gif.image(1, 1, {0}).trailer();
        const Rendered r = render(gif);
        EXPECT_EQ(r.status, AnimationStatus::ok) << c.what;
        EXPECT_EQ(r.animation.loopCount(), c.loopCount) << c.what;
    }
}

TEST(Animation, BackgroundIsTheGlobalEntryWhenThere)
{
    struct Case {
        int packed, background, colours;
        bool has;
        Rgba colour;
    };
    const std::vector<Case> cases = {
        {0x81, 2, 4, true, blue},  {0x81, 3, 4, true, white}, {0x81, 4, 4, false, {}},
        {0x00, 0, 0, false, {}},  {0x80, 1, 2, true, green},
    };
    for (const Case &c : cases) {
        GifBuilder gif;
        gif.header(1, 1, c.packed, c.background);
        const Bytes palette = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
        gif.raw(Bytes(palette.begin(), palette.begin() + 3 * c.colours)).image(1, 1, {0}).trailer();
        const Rendered r = render(gif);
        EXPECT_EQ(r.animation.hasBackground(), c.has) << c.background;
        if (c.has) {
            EXPECT_EQ(r.animation.background(), c.colour) << c.background;
        }
        EXPECT_EQ(r.frames.at(0).pixels[0], c.colours ? red : black) << "the canvas is not painted with it";
    }
}

TEST(Animation, ShortDataLeavesTheRestAndFailedDataEndsTheAnimation)
{
    // The code stream stops after four of nine pixels, without an end code
    // (its 16 bits end on a byte boundary): one whole row and one short row.
    GifBuilder cut = screen(3, 3);
    frame(cut, 1, -1, 0, 0, 3, 3, Bytes(9, 1));
    cut.descriptor(0, 0, 3, 3).imageData(2, rootCodeStream(2, {0, 1, 2, 3}, false));
    frame(cut, 1, -1, 0, 0, 1, 1, {1});
    cut.trailer();
    const Rendered c = render(cut);
    EXPECT_EQ(c.status, AnimationStatus::ok);
    ASSERT_EQ(c.frames.size(), 3u);
    EXPECT_EQ(c.frames[1].pixels, (std::vector<Rgba>{red, green, blue, white, green, green, green, green, green}));
    EXPECT_FALSE(c.frames[1].frame.complete);
    EXPECT_TRUE(c.frames[2].frame.complete);

    // The file ends inside the last frame's data, before its end code: the
    // frame shows the pixels before the cut, as browsers show such a file,
    // and the file counts as read, although the library fails the image.
    GifBuilder whole = screen(3, 1);
    frame(whole, 1, -1, 0, 0, 3, 1, {3, 3, 3});
    frame(whole, 1, -1, 0, 0, 3, 1, {0, 1, 2});
    Bytes bytes = whole.bytes();
    bytes.resize(bytes.size() - 2); // the terminator and the byte after the first pixel
    GifBuilder cutLast;
    cutLast.raw(bytes);
    const Rendered l = render(cutLast);
    EXPECT_EQ(l.status, AnimationStatus::ok);
    ASSERT_EQ(l.frames.size(), 2u);
    EXPECT_FALSE(l.frames[1].frame.complete);
    EXPECT_EQ(l.frames[1].pixels[0], red);

    // Code 7 is past the next free code: the image fails after its first row.
    GifBuilder bad = screen(1, 2);
    frame(bad, 1, -1, 0, 0, 1, 2, {3, 3});
    bad.descriptor(0, 0, 1, 2).imageData(2, packCodes({{4, 3}, {1, 3}, {7, 3}}));
    frame(bad, 1, -1, 0, 0, 1, 1, {2});
    bad.trailer();
    const Rendered b = render(bad);
    EXPECT_EQ(b.status, AnimationStatus::imageFailed);
    ASSERT_EQ(b.frames.size(), 2u) << "nothing after the failed image";
    EXPECT_EQ(b.frames[1].pixels, (std::vector<Rgba>{green, white}));
    EXPECT_FALSE(b.frames[1].frame.complete);
}

TEST(Animation, EmptyExtensionChainsDoNotEndTheAnimation)
{
    GifBuilder gif = screen(1, 1);
    gif.application("NETSCAPE", "2.0", {1, 0, 0});
    frame(gif, 1, -1, 0, 0, 1, 1, {0});
    gif.raw({0x21, 0xFE, 0x00}); // a comment whose data chain is empty
    frame(gif, 1, -1, 0, 0, 1, 1, {1});
    gif.raw({0x21, 0xFF, 0x0B}).text("XMP DataXMP").u8(0); // an empty application chain
    frame(gif, 1, -1, 0, 0, 1, 1, {2});
    gif.trailer();
    const Rendered r = render(gif);
    EXPECT_EQ(r.status, AnimationStatus::ok);
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.frames[2].pixels[0], blue);
    EXPECT_EQ(r.animation.loopCount(), 0);
}

TEST(Animation, CanvasLimitIsCheckedBeforeAllocating)
{
    GifBuilder small = screen(10, 10);
    small.image(1, 1, {0}).trailer();
    EXPECT_EQ(render(small, 100).status, AnimationStatus::ok);
    const Rendered refused = render(small, 99);
    EXPECT_EQ(refused.status, AnimationStatus::canvasTooLarge);
    EXPECT_TRUE(refused.frames.empty());
    EXPECT_EQ(refused.animation.width(), 10);

    // 65535 x 65535 pixels is far over the default limit of 2^26; a
    // 65535 x 1 strip is well under it.
    EXPECT_EQ(Animation().canvasLimit(), int64_t(1) << 26);
    GifBuilder huge = screen(65535, 65535);
    huge.image(1, 1, {0}).trailer();
    EXPECT_EQ(render(huge).status, AnimationStatus::canvasTooLarge);
    GifBuilder strip = screen(65535, 1);
    strip.image(1, 1, {1}).trailer();
    const Rendered s = render(strip);
    EXPECT_EQ(s.status, AnimationStatus::ok);
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].pixels.size(), 65535u);

    // A screen of no area takes the first image's extent, and the limit
    // holds for that canvas too.
    GifBuilder empty = screen(0, 0);
    empty.image(1, 1, {0}).trailer();
    EXPECT_EQ(render(empty, 1).status, AnimationStatus::ok);
    EXPECT_EQ(render(empty, 0).status, AnimationStatus::canvasTooLarge);
    GifBuilder far = screen(0, 0);
    far.descriptor(60000, 60000, 1, 1).imageData(2, rootCodeStream(2, {0}));
    EXPECT_EQ(render(far).status, AnimationStatus::canvasTooLarge);
    GifBuilder nothing = screen(0, 0); // an image of no area leaves a canvas of none
    nothing.descriptor(0, 0, 0, 0).imageData(2, {}).trailer();
    const Rendered n = render(nothing, 0);
    EXPECT_EQ(n.status, AnimationStatus::ok);
    ASSERT_EQ(n.frames.size(), 1u);
    EXPECT_TRUE(n.frames[0].pixels.empty());
}

TEST(Animation, AScreenOfNoAreaTakesTheFirstFramesExtent)
{
    struct Case {
        int screenWidth, screenHeight;
        int32_t width, height; // of the canvas
    };
    // The first image is 2 x 1 at (1, 2), the second 1 x 1 at (3, 0),
    // which reaches past the canvas and is clipped.
    for (const Case c : {Case{0, 0, 3, 3}, Case{0, 5, 3, 5}, Case{4, 0, 4, 3}}) {
        SCOPED_TRACE(std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight));
        GifBuilder gif = screen(c.screenWidth, c.screenHeight);
        frame(gif, 1, -1, 1, 2, 2, 1, {0, 1});
        frame(gif, 1, -1, 3, 0, 1, 1, {2});
        gif.trailer();
        const Rendered r = render(gif);
        EXPECT_EQ(r.status, AnimationStatus::ok);
        EXPECT_EQ(r.animation.width(), c.width);
        EXPECT_EQ(r.animation.height(), c.height);
        ASSERT_EQ(r.frames.size(), 2u);
        for (const Seen &seen : r.frames) {
            ASSERT_EQ(seen.pixels.size(), size_t(c.width * c.height));
            EXPECT_EQ(seen.pixels[size_t(2 * c.width + 1)], red);
            EXPECT_EQ(seen.pixels[size_t(2 * c.width + 2)], green);
        }
        const bool secondShows = c.width > 3;
        EXPECT_EQ(r.frames[1].pixels[3], secondShows ? blue : clear);
    }
}

#ifndef _WIN32
// The peak resident memory of a child process that reads the file, less that
// of one that reads nothing, in bytes; the child's status comes back in
// status.  A child, so that what the test process holds already does not
// hide the peak.
int64_t peakOfReading(const GifBuilder *gif, AnimationStatus &status)
{
    const std::string path = writeTempFile("animation-peak.gif", gif ? gif->bytes() : Bytes{});
    const pid_t child = fork();
    if (child == 0) {
        Animation animation;
        _exit(gif ? int(animation.read(path.c_str(), nullptr)) : 0);
    }
    int exitStatus = 0;
    struct rusage usage {};
    if (child < 0 || wait4(child, &exitStatus, 0, &usage) != child || !WIFEXITED(exitStatus)) {
        ADD_FAILURE() << "the child that reads " << path << " did not exit";
        return -1;
    }
    status = AnimationStatus(WEXITSTATUS(exitStatus));
    return int64_t(usage.ru_maxrss) * 1024;
}

// A file of a few dozen bytes: a screen of width x height and one image as
// large, with disposal 3, which takes a saved copy of the whole canvas
// beside the canvas.  Its data holds one pixel.
GifBuilder restoringFile(int width, int height)
{
    GifBuilder gif = screen(width, height);
    frame(gif, 3, -1, 0, 0, width, height, {0});
    gif.trailer();
    return gif;
}

TEST(Animation, ASmallFileCannotMakeItAllocateGigabytes)
{
    if (std::getenv("QKGIF_UNDER_VALGRIND"))
        GTEST_SKIP() << "allocating 512 MiB under valgrind takes too long";
    // What a read may take beyond its canvases: the reading state, the
    // library's buffers, pages the child touches on its way out, and under
    // AddressSanitizer a shadow of an eighth of all it allocates.
    constexpr int64_t slack = int64_t(128) << 20;
    AnimationStatus status = AnimationStatus::ok;
    const int64_t idle = peakOfReading(nullptr, status);
    const GifBuilder refused = restoringFile(16384, 16384);
    EXPECT_LT(refused.bytes().size(), 64u);
    EXPECT_LT(peakOfReading(&refused, status) - idle, slack);
    EXPECT_EQ(status, AnimationStatus::canvasTooLarge);
    // The largest canvas the default limit admits, 65535 x 1024 pixels, and
    // its saved copy: 512 MiB at most.
    const int64_t canvases = int64_t(65535) * 1024 * 4 * 2;
    const GifBuilder largest = restoringFile(65535, 1024);
    const int64_t peak = peakOfReading(&largest, status) - idle;
    EXPECT_EQ(status, AnimationStatus::ok);
    EXPECT_GT(peak, canvases / 2) << "the canvases are seen";
    EXPECT_LT(peak, canvases + slack);
}
#endif

TEST(Animation, HostStopsOrThrowsAndTheFileIsClosed)
{
    GifBuilder gif = screen(1, 1);
    for (int i = 0; i < 3; ++i)
        frame(gif, 1, -1, 0, 0, 1, 1, {Bytes::value_type(i)});
    gif.trailer();
    const std::string path = writeTempFile("animation-host.gif", gif.bytes());
    const int64_t live = qk::testing::liveAllocations();

    Animation animation;
    int calls = 0;
    EXPECT_EQ(animation.read(path.c_str(), [&](const qkgif::Frame &) { return ++calls < 2; }),
              AnimationStatus::stopped);
    EXPECT_EQ(calls, 2);
    calls = 0;
    EXPECT_THROW((void)animation.read(path.c_str(),
                                      [&](const qkgif::Frame &) -> bool {
                                          if (++calls == 2)
                                              throw std::runtime_error("host");
                                          return true;
                                      }),
                 std::runtime_error);
    EXPECT_EQ(calls, 2);
    // The host's own allocation failure is the host's, not an outOfMemory result.
    EXPECT_THROW((void)animation.read(path.c_str(), [](const qkgif::Frame &) -> bool { throw std::bad_alloc(); }),
                 std::bad_alloc);
    EXPECT_EQ(qk::testing::liveAllocations(), live);

    EXPECT_EQ(animation.read(path.c_str(), nullptr), AnimationStatus::ok);
    EXPECT_EQ(animation.frameCount(), 3);
    EXPECT_EQ(animation.read(nullptr, nullptr), AnimationStatus::openFailed);
    EXPECT_EQ(animation.read("/nonexistent/x.gif", nullptr), AnimationStatus::openFailed);
    EXPECT_EQ(animation.frameCount(), 0);
    GifBuilder cutScreen; // the global palette is cut short: no screen
    cutScreen.header(1, 1, 0x87, 0).raw({1, 2, 3});
    EXPECT_EQ(render(cutScreen).status, AnimationStatus::openFailed);
}

// One read from the screen to the trailer, from a std::filesystem::path:
// an image after the trailer is no frame.
TEST(Animation, ReadsAPathToTheTrailerAndNothingAfterIt)
{
    GifBuilder gif = screen(1, 1);
    frame(gif, 1, -1, 0, 0, 1, 1, {0});
    gif.trailer();
    frame(gif, 1, -1, 0, 0, 1, 1, {1});
    gif.trailer();
    const std::filesystem::path path = writeTempFile("animation-junk.gif", gif.bytes());
    Animation animation;
    std::vector<Rgba> seen;
    EXPECT_EQ(animation.read(path,
                             [&](const qkgif::Frame &f) {
                                 seen.push_back({f.rgba[0], f.rgba[1], f.rgba[2], f.rgba[3]});
                                 return true;
                             }),
              AnimationStatus::ok);
    EXPECT_EQ(seen, std::vector<Rgba>{red});
    EXPECT_EQ(animation.frameCount(), 1);
    EXPECT_EQ(animation.read(std::filesystem::path(tempPath("missing.gif")), nullptr), AnimationStatus::openFailed);
}

} // namespace
} // namespace qk::test
