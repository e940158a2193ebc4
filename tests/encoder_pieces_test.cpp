// The encoder's pieces (src/encoder) on their own, where a piece makes a
// claim: the nearest-colour search finds what a search of every entry
// finds; the image chooser's indices show the frame, its measured size is
// what the library's coder makes of them, and no simple other way codes
// smaller; the lossy LZW choice keeps every pixel within its bound and
// measures what the coder makes; the quantizers keep a picture of at most
// 256 colours exactly; the changed rectangles and the disposal choice, on
// canvases small enough to work out by hand; dithering; the tuning table's
// trade of quality against bytes.
#include "encoder/color_map.h"
#include "encoder/dither.h"
#include "encoder/exact_colors.h"
#include "encoder/frame_changes.h"
#include "encoder/image_choice.h"
#include "encoder/kmeans.h"
#include "encoder/lossy_lzw.h"
#include "encoder/nearest_color.h"
#include "encoder/pixels.h"
#include "encoder/quantizer.h"
#include "encoder/stage.h"
#include "gif_tables.h"
#include "encoder/tuning.h"
#include "encoder/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qk::test {
namespace {

using encoder::Pixel;

struct Lcg {
    uint32_t state;
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    uint8_t byte() { return uint8_t(next() >> 24); }
    uint32_t below(uint32_t n) { return (next() >> 8) % n; }
};

Pixel randomColour(Lcg &random) { return encoder::pack(random.byte(), random.byte(), random.byte()); }

// Palettes that stress the search: random ones, colours on the grey axis
// (the axis the search sorts by), colours one level apart, and the
// smallest.
std::vector<Pixel> palette(const std::string &kind, Lcg &random)
{
    std::vector<Pixel> colours;
    if (kind == "random256" || kind == "random16") {
        const size_t count = kind == "random256" ? 256 : 16;
        while (colours.size() < count)
            colours.push_back(randomColour(random));
    } else if (kind == "grey") {
        for (int v = 0; v < 256; v += 4)
            colours.push_back(encoder::pack(uint8_t(v), uint8_t(v), uint8_t(v)));
    } else if (kind == "close") {
        for (int i = 0; i < 200; ++i)
            colours.push_back(encoder::pack(uint8_t(100 + i % 6), uint8_t(90 + i / 6 % 6), uint8_t(80 + i / 36)));
    } else {
        colours.push_back(randomColour(random));
    }
    return colours;
}

float bruteForce(const std::vector<Pixel> &colours, float x, float y, float z)
{
    float best = std::numeric_limits<float>::max();
    for (Pixel p : colours) {
        const float dx = encoder::red(p) * encoder::axisScale[0] - x, dy = encoder::green(p) * encoder::axisScale[1] - y,
                    dz = encoder::blue(p) * encoder::axisScale[2] - z;
        best = std::min(best, dx * dx + dy * dy + dz * dz);
    }
    return best;
}

TEST(EncoderNearestColor, FindsWhatASearchOfEveryEntryFinds)
{
    for (const char *kind : {"random256", "random16", "grey", "close", "one"}) {
        Lcg random{17};
        const std::vector<Pixel> colours = palette(kind, random);
        encoder::NearestColor nearest;
        nearest.build(colours);
        encoder::PaletteLookup lookup;
        lookup.build(colours);
        std::vector<Pixel> queries = colours; // each entry finds itself, at distance 0
        for (int i = 0; i < 3000; ++i)
            queries.push_back(i % 3 ? randomColour(random) : colours[random.below(uint32_t(colours.size()))] + 0x010101u * (i % 5));
        for (Pixel q : queries) {
            const float x = encoder::red(q) * encoder::axisScale[0], y = encoder::green(q) * encoder::axisScale[1],
                        z = encoder::blue(q) * encoder::axisScale[2];
            const float want = bruteForce(colours, x, y, z);
            float distance = -1;
            const int32_t index = nearest.find(x, y, z, distance);
            // Equal up to rounding: x87 arithmetic (32-bit x86) keeps more
            // precision in the search than in the brute force.
            const float tolerance = 1e-4f * std::max(1.0f, want);
            ASSERT_NEAR(distance, want, tolerance) << kind << " query " << std::hex << q;
            ASSERT_NEAR(bruteForce({colours[size_t(index)]}, x, y, z), want, tolerance) << kind << " query " << std::hex << q;
            // Twice through the cache: a miss, then a hit.
            for (int pass = 0; pass < 2; ++pass)
                ASSERT_NEAR(bruteForce({colours[size_t(lookup.find(q))]}, x, y, z), want, tolerance)
                    << kind << " cached " << std::hex << q;
        }
    }
}

// The cells' lists are made by the first search that lands in each, here
// by several threads at once that land in the same cells: every thread
// finds what a search on one thread finds, and so does a copy of the
// search made after some lists were (it makes them again).
TEST(EncoderThreads, NearestColourCellsMadeByRacingSearchesFindTheSame)
{
    Lcg random{29};
    const std::vector<Pixel> colours = palette("random256", random);
    std::vector<Pixel> queries;
    for (int i = 0; i < 4000; ++i)
        queries.push_back(randomColour(random));
    auto search = [&](const encoder::CellNearestColor &nearest, std::vector<int32_t> &found) {
        found.clear();
        for (Pixel q : queries) {
            float distance = 0;
            found.push_back(nearest.find(encoder::red(q) * encoder::axisScale[0], encoder::green(q) * encoder::axisScale[1],
                                         encoder::blue(q) * encoder::axisScale[2], distance));
        }
    };
    encoder::CellNearestColor alone;
    alone.build(colours);
    std::vector<int32_t> want;
    search(alone, want);

    encoder::CellNearestColor shared;
    shared.build(colours);
    std::array<std::vector<int32_t>, 4> found;
    {
        std::vector<std::thread> threads;
        for (std::vector<int32_t> &f : found)
            threads.emplace_back([&] { search(shared, f); });
        for (std::thread &t : threads)
            t.join();
    }
    for (const std::vector<int32_t> &f : found)
        EXPECT_EQ(f, want);

    encoder::CellNearestColor copy = shared;
    std::vector<int32_t> again;
    search(copy, again);
    EXPECT_EQ(again, want);
}

// A frame to code over what the viewer shows: pixels drawn from `colours`
// colours, a share of them unchanged (the same below), a share transparent
// (transparent below too, as the disposal choice leaves them).
struct Scene {
    int32_t width = 0, height = 0;
    std::vector<Pixel> held, below;
    std::vector<Pixel> colours;
};

Scene scene(int32_t width, int32_t height, int32_t colours, int unchangedPercent, int transparentPercent, bool runs,
            uint32_t seed)
{
    Lcg random{seed};
    Scene s{width, height, {}, {}, {}};
    std::set<Pixel> distinct;
    while (int32_t(distinct.size()) < colours)
        distinct.insert(randomColour(random));
    s.colours.assign(distinct.begin(), distinct.end());
    const size_t pixels = size_t(width) * size_t(height);
    s.held.resize(pixels);
    s.below.resize(pixels);
    Pixel last = s.colours[0];
    for (size_t i = 0; i < pixels; ++i) {
        if (!runs || random.below(8) == 0)
            last = s.colours[random.below(uint32_t(colours))];
        s.held[i] = last;
        const uint32_t roll = random.below(100);
        if (roll < uint32_t(transparentPercent))
            s.held[i] = s.below[i] = 0;
        else if (roll < uint32_t(transparentPercent + unchangedPercent))
            s.below[i] = s.held[i];
        else
            s.below[i] = randomColour(random);
    }
    return s;
}

// What a viewer shows of the chosen image over below.
void expectShowsHeld(const Scene &s, const encoder::Rect &rect, const encoder::ImageChoice &choice,
                     std::span<const uint8_t> indices, const encoder::ColorMap &colours, const std::string &what)
{
    size_t at = 0;
    for (int32_t y = rect.y0; y < rect.y1; ++y)
        for (int32_t x = rect.x0; x < rect.x1; ++x, ++at) {
            const size_t pixel = size_t(y) * size_t(s.width) + size_t(x);
            const uint8_t index = indices[at];
            const Pixel shown = choice.transparent && index == choice.transparentIndex ? s.below[pixel]
                                                                                        : colours.color(index);
            ASSERT_LT(int32_t(index), choice.transparent && index == choice.transparentIndex ? 256 : colours.size())
                << what << " pixel " << pixel;
            ASSERT_EQ(shown, s.held[pixel]) << what << " pixel " << pixel;
        }
}

TEST(EncoderImageChoice, ChoiceShowsTheFrameAndIsTheSmallestOfTheCodedSizes)
{
    struct Case {
        const char *name;
        int32_t width, height, colours, unchangedPercent, transparentPercent;
        bool runs, globalHoldsAll;
    };
    const Case cases[] = {
        {"still-background", 120, 80, 40, 70, 0, true, true},
        {"with-holes", 120, 80, 40, 30, 20, true, true},
        {"noisy-full-table", 320, 240, 200, 10, 5, false, true}, // the LZW table fills and clears
        {"few-colours-local", 90, 60, 5, 40, 10, true, false},
        {"all-changed", 64, 64, 120, 0, 0, true, true},
        {"full-palette", 200, 150, 256, 0, 0, false, false},
        {"full-palette-unchanged", 200, 150, 255, 30, 0, true, false},
        {"one-pixel", 1, 1, 1, 0, 0, false, true},
    };
    for (const Case &c : cases) {
        const Scene s = scene(c.width, c.height, c.colours, c.unchangedPercent, c.transparentPercent, c.runs, 5);
        encoder::ColorMap global;
        Lcg random{9};
        if (c.globalHoldsAll)
            global.assign(s.colours);
        else
            for (int i = 0; i < 200; ++i)
                (void)global.insert(randomColour(random));
        encoder::ImageChooser chooser;
        chooser.allocate(s.held.size());
        encoder::ImageRequest request;
        request.held = s.held;
        request.reference = encoder::ReferenceColors{s.held.data(), nullptr};
        request.below = s.below;
        request.width = s.width;
        request.rect = encoder::Rect{0, 0, c.width, c.height};
        request.global = &global;
        request.globalCount = std::max(global.size() + 1, 3);
        encoder::ImageChoice choice;
        ASSERT_TRUE(chooser.choose(request, choice)) << c.name;
        const std::span<const uint8_t> indices = chooser.indices();
        ASSERT_EQ(indices.size(), size_t(c.width) * size_t(c.height)) << c.name;
        expectShowsHeld(s, request.rect, choice, indices, choice.global ? global : chooser.localColors(), c.name);

        const uint64_t table = choice.global ? 0 : uint64_t(tableEntries(choice.localCount)) * 3;
        const uint64_t size = encoder::codedSize(indices, choice.codeSize) + table;
        if (choice.cost != 0) {
            EXPECT_EQ(choice.cost, size) << c.name << ": the size measured is not what the coder makes";
        }

        // Simple other ways: every opaque pixel painted, with a local table
        // of the colours, and with the global table when it holds them.
        std::vector<Pixel> used;
        for (Pixel p : s.held)
            if (p)
                used.push_back(p);
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        const bool anyTransparent = std::find(s.held.begin(), s.held.end(), Pixel(0)) != s.held.end();
        const int32_t entries = std::max(int32_t(used.size()) + (anyTransparent ? 1 : 0), 3);
        if (entries <= 256) {
            encoder::ColorMap local;
            local.assign(used);
            std::vector<uint8_t> painted;
            for (Pixel p : s.held)
                painted.push_back(uint8_t(p ? local.find(p) : int32_t(used.size())));
            const int32_t codeSize = lzwCodeSize(tableSizeField(entries));
            const uint64_t other = encoder::codedSize(painted, codeSize) + uint64_t(tableEntries(entries)) * 3;
            EXPECT_LE(size, other) << c.name << ": painting with a local table codes smaller";
        }
        if (c.globalHoldsAll && !anyTransparent) {
            std::vector<uint8_t> painted;
            for (Pixel p : s.held)
                painted.push_back(uint8_t(global.find(p)));
            const int32_t codeSize = lzwCodeSize(tableSizeField(request.globalCount));
            EXPECT_LE(size, encoder::codedSize(painted, codeSize)) << c.name << ": painting with the global table codes smaller";
        }
    }
}

// With workers, a large rectangle's census and indices are made in bands:
// the choice, its indices and its local table are those of one pass, for a
// rectangle whose rows do not start on a band's word, for unchanged
// colours beyond a table's (the first 256 of them count, in pixel order),
// and for more than 256 painted colours.
TEST(EncoderImageChoice, BandsOnWorkersChooseAsOnePass)
{
    struct Case {
        const char *name;
        int32_t colours;
        encoder::Rect rect;
        int32_t globalColours; // the first of the scene's: fewer than it paints asks for a local table
        uint32_t lossBound;
        bool keptDrift; // held pixels beside a colour a level away, of many colours
    };
    const Case cases[] = {
        {"inner-rect-local", 120, {7, 3, 293, 197}, 60, 0, false},
        {"inner-rect-global", 120, {7, 3, 293, 197}, 120, 0, false},
        {"lossy-held-overflow", 120, {0, 0, 300, 200}, 60, 60, true},
        {"painted-overflow", 300, {1, 1, 299, 200}, 200, 0, false},
    };
    encoder::Workers workers;
    workers.start(4);
    for (const Case &c : cases) {
        Scene s = scene(300, 200, c.colours, 40, 5, true, 23);
        encoder::PixelMask kept;
        kept.allocate(s.width, s.height);
        Lcg random{29};
        if (c.keptDrift)
            for (size_t i = 0; i < s.held.size(); ++i)
                if (s.held[i] && s.held[i] == s.below[i]) {
                    s.below[i] = s.held[i] ^ (Pixel(random.below(4)) << 8);
                    encoder::setBit(kept.row(int32_t(i / size_t(s.width))), i % size_t(s.width));
                }
        encoder::ColorMap global;
        for (int32_t i = 0; i < c.globalColours; ++i)
            (void)global.insert(s.colours[size_t(i)]);
        encoder::ImageRequest request;
        request.held = s.held;
        request.reference = encoder::ReferenceColors{s.held.data(), nullptr};
        request.below = s.below;
        request.width = s.width;
        request.rect = c.rect;
        request.global = &global;
        request.globalCount = global.size() + 1;
        request.lossBound = c.lossBound;
        request.unchangedError = c.keptDrift ? 50 : 0;
        request.kept = c.keptDrift ? &kept : nullptr;
        encoder::ImageChooser alone, banded;
        alone.allocate(s.held.size());
        banded.allocate(s.held.size(), &workers);
        encoder::ImageChoice one, many;
        const bool chosen = alone.choose(request, one);
        ASSERT_EQ(banded.choose(request, many), chosen) << c.name;
        if (!chosen)
            continue;
        EXPECT_EQ(many.global, one.global) << c.name;
        EXPECT_EQ(many.unchanged, one.unchanged) << c.name;
        EXPECT_EQ(many.cost, one.cost) << c.name;
        EXPECT_EQ(many.localCount, one.localCount) << c.name;
        EXPECT_EQ(many.transparentIndex, one.transparentIndex) << c.name;
        EXPECT_TRUE(std::ranges::equal(banded.indices(), alone.indices())) << c.name;
        EXPECT_TRUE(std::ranges::equal(banded.localColors().colors(), alone.localColors().colors())) << c.name;
    }
}

// A frame of 256 colours whose held pixels keep the viewer's colours, which
// are none of them: no table holds both, and the global one lacks some.
// The image paints every pixel its frame's colour then (a file made
// without learn() could not be written before: its first frame's palette,
// which became the global one, took all 256 entries).
TEST(EncoderImageChoice, HeldColoursThatDoNotFitArePaintedAsTheFrame)
{
    constexpr int32_t width = 64, height = 64;
    Lcg random{17};
    std::set<Pixel> distinct;
    while (distinct.size() < 256)
        distinct.insert(encoder::pack(random.byte(), uint8_t(random.byte() & 0xFE), random.byte()));
    const std::vector<Pixel> colours(distinct.begin(), distinct.end());
    std::vector<Pixel> held(size_t(width) * height), below(held.size());
    encoder::PixelMask kept;
    kept.allocate(width, height);
    for (size_t i = 0; i < held.size(); ++i) {
        held[i] = colours[i < 256 ? i : random.below(256)];
        below[i] = randomColour(random);
        if (i >= 256 && random.below(3) == 0) {
            below[i] = held[i] + (Pixel(1) << 8); // a level more green: unchanged within the bound
            encoder::setBit(kept.row(int32_t(i / width)), i % width);
        }
    }
    encoder::ColorMap global;
    for (size_t i = 0; i < 256; ++i)
        (void)global.insert(i % 2 ? colours[i] : randomColour(random));
    encoder::ImageRequest request;
    request.held = held;
    request.reference = encoder::ReferenceColors{held.data(), nullptr};
    request.below = below;
    request.width = width;
    request.rect = encoder::Rect{0, 0, width, height};
    request.global = &global;
    request.globalCount = global.size();
    request.unchangedError = 50;
    request.kept = &kept;
    for (const uint32_t lossBound : {0u, 60u}) {
        request.lossBound = lossBound;
        encoder::ImageChooser chooser;
        chooser.allocate(held.size());
        encoder::ImageChoice choice;
        ASSERT_TRUE(chooser.choose(request, choice)) << lossBound;
        const encoder::ColorMap &table = choice.global ? global : chooser.localColors();
        const std::span<const uint8_t> indices = chooser.indices();
        for (size_t i = 0; i < held.size(); ++i) {
            ASSERT_LT(int32_t(indices[i]), table.size()) << i;
            EXPECT_LE(encoder::colorError(table.color(indices[i]), held[i]), lossBound) << i;
        }
    }
}

// The lossy choice on its own: every pixel shows its own colour or one
// within the bound of its reference (the transparent index showing what
// lies below), transparent pixels stay transparent, the size it returns is
// what the coder makes of the indices chosen, and a wider bound never
// codes larger here.
TEST(EncoderLossyLzw, PixelsStayWithinTheBoundAndTheSizeIsTheCoders)
{
    struct Case {
        const char *name;
        int32_t width, height, colours, codeSize;
        bool runs, withSlot;
    };
    const Case cases[] = {
        {"noise", 160, 120, 256, 8, false, false},
        {"noise-with-slot", 160, 120, 200, 8, false, true},
        {"runs", 200, 150, 63, 6, true, true},
        {"few-colours", 96, 64, 4, 2, false, false},
        {"full-table-clears", 400, 300, 255, 8, false, true},
    };
    for (const Case &c : cases) {
        Lcg random{uint32_t(c.colours * 7 + c.width)};
        std::vector<Pixel> colors;
        for (int32_t i = 0; i < c.colours; ++i)
            colors.push_back(encoder::pack(uint8_t(i * 255 / std::max(1, c.colours - 1)), uint8_t((i * 37) & 255),
                                           uint8_t(128 + (i & 15))));
        const int32_t slot = c.withSlot ? c.colours : -1;
        const size_t count = size_t(c.width) * size_t(c.height);
        std::vector<uint8_t> own(count);
        std::vector<Pixel> reference(count), below(count);
        uint8_t colour = 0;
        for (size_t i = 0; i < count; ++i) {
            if (!c.runs || random.below(4) == 0)
                colour = uint8_t(random.below(uint32_t(c.colours)));
            const bool transparent = c.withSlot && random.below(20) == 0;
            own[i] = transparent ? uint8_t(slot) : colour;
            reference[i] = transparent ? 0 : colors[colour];
            below[i] = random.below(3) == 0 ? 0 : colors[random.below(uint32_t(c.colours))];
        }
        const std::vector<uint64_t> none((count + 63) / 64, 0);
        uint64_t previous = std::numeric_limits<uint64_t>::max();
        for (const uint32_t bound : {0u, 28u * 4u, 28u * 100u, 28u * 900u}) {
            std::vector<uint8_t> indices = own;
            encoder::LzwModel model;
            model.allocate();
            encoder::StringChoice choice;
            choice.indices = indices;
            choice.wildcards = none;
            choice.slot = slot;
            choice.codeSize = c.codeSize;
            choice.bound = bound;
            choice.reference = encoder::ReferenceColors{reference.data(), nullptr};
            choice.below = below;
            choice.width = c.width;
            choice.rect = encoder::Rect{0, 0, c.width, c.height};
            choice.colors = colors;
            const uint64_t size = model.choose(choice);
            const std::string what = std::string(c.name) + " bound " + std::to_string(bound);
            EXPECT_EQ(size, encoder::codedSize(indices, c.codeSize)) << what << ": the size is not what the coder makes";
            for (size_t i = 0; i < count; ++i) {
                if (indices[i] == own[i])
                    continue;
                ASSERT_NE(reference[i], 0u) << what << ": transparent pixel " << i << " took another index";
                const Pixel shown = int32_t(indices[i]) == slot ? below[i] : colors[indices[i]];
                ASSERT_NE(shown, 0u) << what << ": pixel " << i << " became transparent";
                ASSERT_LE(encoder::colorError(shown, reference[i]), bound) << what << ": pixel " << i;
            }
            EXPECT_LE(size, previous) << what << ": a wider bound coded larger";
            previous = size;
        }
    }
}

// Pictures of at most 256 colours, of random counts each.
std::vector<Pixel> picture(const std::vector<Pixel> &colours, size_t pixels, Lcg &random)
{
    std::vector<Pixel> canvas(colours); // each at least once
    while (canvas.size() < pixels)
        canvas.push_back(colours[random.below(uint32_t(colours.size())) % (1 + random.below(uint32_t(colours.size())))]);
    return canvas;
}

TEST(EncoderQuantizerPieces, PicturesOfAtMost256ColoursKeepThemExactly)
{
    for (const int32_t count : {1, 2, 37, 255, 256}) {
        Lcg random{uint32_t(count)};
        // Exact colours: any colours, some one level apart.
        std::set<Pixel> distinct;
        while (int32_t(distinct.size()) < count) {
            const Pixel p = randomColour(random);
            distinct.insert(p);
            if (int32_t(distinct.size()) < count && encoder::red(p) < 255)
                distinct.insert(p + 1);
        }
        const std::vector<Pixel> colours(distinct.begin(), distinct.end());
        const std::vector<Pixel> canvas = picture(colours, 5000, random);
        std::vector<Pixel> made;
        encoder::ExactColors exact;
        ASSERT_TRUE(exact.collect(canvas));
        (void)exact.makePalette(count, made);
        EXPECT_EQ(made, colours) << count << " exact colours";
        // k-means over the pixels keeps them, and so does filling a palette
        // that has room to spare.
        encoder::PaletteLookup lookup;
        encoder::fillPalette(canvas, made, 256, lookup);
        encoder::Workers workers;
        encoder::KmeansScratch scratch;
        encoder::refineOnPixels(canvas, made, 3, workers, scratch);
        EXPECT_EQ(made, colours) << count << " exact colours, refined";

        // Wu's quantizer, on colours that lie in cells of their own.
        std::set<Pixel> cells;
        std::set<Pixel> spread;
        while (int32_t(spread.size()) < count) {
            const Pixel p = randomColour(random);
            if (cells.insert(p & 0xF8F8F8u).second)
                spread.insert(p);
        }
        const std::vector<Pixel> spreadColours(spread.begin(), spread.end());
        encoder::Quantizer quantizer;
        quantizer.reset();
        quantizer.add(picture(spreadColours, 5000, random));
        (void)quantizer.makePalette(256, made);
        EXPECT_EQ(made, spreadColours) << count << " colours in cells of their own";
    }
}


// The pipeline's stage: jobs run in order on one consumer (or on the
// caller's thread with none), each once on several; the first failure
// stops the jobs after it and reaches the caller with its error code.
struct RecordingWork {
    std::mutex mutex;
    std::vector<int32_t> ran;
    int32_t failAt = -1;       // the job that fails, with ENOSPC
    int32_t throwAt = -1;      // the job that runs out of memory
    std::atomic<int32_t> failures{0};

    encoder::Failure operator()(const int32_t &job)
    {
        if (job == throwAt)
            throw std::bad_alloc();
        {
            std::lock_guard lock(mutex);
            ran.push_back(job);
        }
        return job == failAt ? encoder::Failure::write(ENOSPC) : encoder::Failure{};
    }
    void failed() { ++failures; }
};

TEST(EncoderStage, RunsJobsInOrderOnceEachAndStopsAtTheFirstFailure)
{
    constexpr int32_t jobs = 200;
    for (const int32_t consumers : {0, 1, 3}) {
        const std::string what = std::to_string(consumers) + " consumers";
        RecordingWork work;
        encoder::Stage<int32_t, RecordingWork> stage(work);
        stage.reserve(4); // push() waits for room
        ASSERT_EQ(stage.start(consumers), consumers) << what;
        for (int32_t job = 0; job < jobs; ++job) {
            ASSERT_FALSE(stage.push(job).failed()) << what;
            if (consumers == 0) {
                ASSERT_EQ(work.ran.size(), size_t(job + 1)) << what << ": no consumer runs the job in push()";
            }
        }
        ASSERT_FALSE(stage.drain().failed()) << what;
        ASSERT_EQ(work.ran.size(), size_t(jobs)) << what << ": drain() returned before every job ran";
        std::vector<int32_t> expected(jobs);
        std::iota(expected.begin(), expected.end(), 0);
        if (consumers > 1)
            std::sort(work.ran.begin(), work.ran.end());
        EXPECT_EQ(work.ran, expected) << what;
    }

    struct Fault {
        int32_t failAt, throwAt;
        qkgif::EncodeStatus status;
        std::error_code code;
    };
    for (const Fault fault : {Fault{5, -1, qkgif::EncodeStatus::writeFailed, std::make_error_code(std::errc::no_space_on_device)},
                              Fault{-1, 5, qkgif::EncodeStatus::outOfMemory, {}}}) {
        for (const int32_t consumers : {0, 1}) {
            const std::string what = std::to_string(consumers) + " consumers, " + (fault.failAt >= 0 ? "ENOSPC" : "bad_alloc");
            RecordingWork work;
            work.failAt = fault.failAt;
            work.throwAt = fault.throwAt;
            encoder::Stage<int32_t, RecordingWork> stage(work);
            stage.reserve(jobs);
            ASSERT_EQ(stage.start(consumers), consumers);
            encoder::Failure pushed;
            for (int32_t job = 0; job < 20 && !pushed.failed(); ++job)
                pushed = stage.push(job);
            const encoder::Failure drained = stage.drain();
            EXPECT_EQ(drained.status, fault.status) << what;
            EXPECT_EQ(drained.code, fault.code) << what;
            EXPECT_EQ(stage.push(99).status, fault.status) << what << ": a job was taken after the failure";
            EXPECT_EQ(work.failures.load(), 1) << what;
            ASSERT_FALSE(work.ran.empty()) << what;
            EXPECT_LE(work.ran.back(), 5) << what << ": a job after the failure ran";
            EXPECT_EQ(std::count(work.ran.begin(), work.ran.end(), 99), 0) << what;
        }
    }
}


// Small canvases written as letters, one per pixel ('.' transparent), rows
// apart by spaces.  b lies one red level from a, c two green levels.
constexpr std::string_view letters = ".abcdgklprw";

Pixel colour(char letter)
{
    switch (letter) {
    case 'a': return encoder::pack(100, 100, 100);
    case 'b': return encoder::pack(101, 100, 100);
    case 'c': return encoder::pack(100, 102, 100);
    case 'd': return encoder::pack(30, 30, 30);
    case 'g': return encoder::pack(128, 128, 128);
    case 'k': return encoder::pack(0, 0, 0);
    case 'l': return encoder::pack(220, 220, 220);
    case 'p': return encoder::pack(230, 40, 40);
    case 'r': return encoder::pack(255, 0, 0);
    case 'w': return encoder::pack(255, 255, 255);
    case '.': return 0;
    default: ADD_FAILURE() << "no colour for '" << letter << "'"; return 0;
    }
}

std::vector<Pixel> canvas(std::string_view rows)
{
    std::vector<Pixel> pixels;
    for (char letter : rows)
        if (letter != ' ')
            pixels.push_back(colour(letter));
    return pixels;
}

// The letters of a canvas, rows apart by spaces ('?' for a colour without one).
std::string lettersOf(std::span<const Pixel> pixels, int32_t width)
{
    std::string rows;
    for (size_t i = 0; i < pixels.size(); ++i) {
        if (i && i % size_t(width) == 0)
            rows += ' ';
        const auto letter = std::find_if(letters.begin(), letters.end(), [&](char l) { return colour(l) == pixels[i]; });
        rows += letter == letters.end() ? '?' : *letter;
    }
    return rows;
}

std::string show(const encoder::Rect &r)
{
    if (r.empty())
        return "empty";
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) inside the
    // standard library on "literal" + std::string.
    std::string text = "[";
    for (const auto &piece : {std::to_string(r.x0), std::string(","), std::to_string(r.x1), std::string(")x["),
                              std::to_string(r.y0), std::string(","), std::to_string(r.y1), std::string(")")})
        text += piece;
    return text;
}

constexpr int32_t smallWidth = 4, smallHeight = 3;
constexpr encoder::Rect smallWhole{0, 0, smallWidth, smallHeight};
constexpr encoder::Rect nothing{};

TEST(EncoderFrameChanges, DifferenceIsTheRectangleOfThePixelsThatDifferInScope)
{
    struct Case {
        const char *name, *a, *b;
        encoder::Rect scope, want;
    };
    const Case cases[] = {
        {"equal", "abca abca abca", "abca abca abca", smallWhole, nothing},
        {"one pixel", "aaaa aaaa aaaa", "aaaa aaca aaaa", smallWhole, {2, 1, 3, 2}},
        {"opaque against transparent", "aaaa aaaa aaaa", "a.aa aaaa aaaa", smallWhole, {1, 0, 2, 1}},
        {"both ends of a row, the row", "aaaa aaaa aaaa", "aaaa caac aaaa", smallWhole, {0, 1, 4, 2}},
        {"opposite corners, all", "aaaa aaaa aaaa", "caaa aaaa aaac", smallWhole, {0, 0, 4, 3}},
        {"outside scope", "aaaa aaaa aaaa", "caaa aaaa aaaa", {1, 0, 4, 3}, nothing},
        {"cut to scope", "aaaa aaaa aaaa", "cccc cccc cccc", {1, 1, 3, 2}, {1, 1, 3, 2}},
        {"in scope only", "aaaa aaaa aaaa", "caaa aaaa aaca", {1, 1, 4, 3}, {2, 2, 3, 3}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(show(encoder::difference(canvas(c.a), canvas(c.b), smallWidth, c.scope)), show(c.want)) << c.name;
}

// A pixel differs from below beyond the threshold by its reference colour,
// not by the colour held for it; transparent pixels differ at any threshold.
TEST(EncoderFrameChanges, DifferenceBeyondMeasuresTheReferenceAgainstTheThreshold)
{
    const uint32_t ab = encoder::colorError(colour('a'), colour('b'));
    ASSERT_LT(ab, encoder::colorError(colour('a'), colour('c')));
    const uint32_t any = std::numeric_limits<uint32_t>::max();
    struct Case {
        const char *name, *held, *reference, *below;
        encoder::Rect scope;
        uint32_t threshold;
        encoder::Rect want;
    };
    const Case cases[] = {
        {"equal", "abca abca abca", "abca abca abca", "abca abca abca", smallWhole, 0, nothing},
        {"threshold 0: every difference", "aaaa aaba aaaa", "aaaa aaba aaaa", "aaaa aaaa aaaa", smallWhole, 0, {2, 1, 3, 2}},
        {"at the threshold", "aaaa aaba aaaa", "aaaa aaba aaaa", "aaaa aaaa aaaa", smallWhole, ab, nothing},
        {"just beyond it", "aaaa aaba aaaa", "aaaa aaba aaaa", "aaaa aaaa aaaa", smallWhole, ab - 1, {2, 1, 3, 2}},
        {"held far, reference near", "aaaa aaca aaaa", "aaaa aaba aaaa", "aaaa aaaa aaaa", smallWhole, ab, nothing},
        {"held near, reference far", "aaaa aaba aaaa", "aaaa aaca aaaa", "aaaa aaaa aaaa", smallWhole, ab, {2, 1, 3, 2}},
        {"held equal to below", "aaaa aaaa aaaa", "cccc cccc cccc", "aaaa aaaa aaaa", smallWhole, 0, nothing},
        {"held transparent", "a.aa aaaa aaaa", "a.aa aaaa aaaa", "aaaa aaaa aaaa", smallWhole, any, {1, 0, 2, 1}},
        {"below transparent", "aaaa aaaa aaaa", "aaaa aaaa aaaa", "aaaa aaaa aaa.", smallWhole, any, {3, 2, 4, 3}},
        {"both transparent", "a.aa aaaa aaaa", "a.aa aaaa aaaa", "a.aa aaaa aaaa", smallWhole, 0, nothing},
        {"both ends of a row, the row", "aaaa caac aaaa", "aaaa caac aaaa", "aaaa aaaa aaaa", smallWhole, 0, {0, 1, 4, 2}},
        {"outside scope", "caaa aaaa aaaa", "caaa aaaa aaaa", "aaaa aaaa aaaa", {1, 0, 4, 3}, 0, nothing},
        {"cut to scope", ".... .... ....", ".... .... ....", "aaaa aaaa aaaa", {1, 1, 3, 2}, 0, {1, 1, 3, 2}},
    };
    for (const Case &c : cases) {
        const std::vector<Pixel> reference = canvas(c.reference);
        EXPECT_EQ(show(encoder::differenceBeyond(canvas(c.held), encoder::ReferenceColors{reference.data(), nullptr},
                                                 canvas(c.below), smallWidth, c.scope, c.threshold)),
                  show(c.want))
            << c.name;
    }
}

// On workers, a large scope is looked through in bands of rows: the same
// rectangle as one pass, whether the differences lie in one band, at the
// scope's corners, or nowhere.
TEST(EncoderFrameChanges, BandsOnWorkersFindTheSameDifference)
{
    constexpr int32_t width = 300, height = 200;
    encoder::Workers workers;
    workers.start(4);
    Lcg random{31};
    std::vector<Pixel> held(size_t(width) * height), below(held.size());
    for (size_t i = 0; i < held.size(); ++i)
        held[i] = below[i] = randomColour(random);
    const encoder::ReferenceColors reference{held.data(), nullptr};
    const encoder::Rect scope{5, 3, 297, 199};
    const std::vector<std::vector<std::pair<int32_t, int32_t>>> changes{
        {}, {{100, 120}, {140, 125}}, {{5, 3}, {296, 198}}, {{200, 4}, {6, 150}}};
    for (const auto &changed : changes) {
        std::vector<Pixel> shown = below;
        for (const auto &[x, y] : changed)
            shown[size_t(y) * width + size_t(x)] ^= 0x404040;
        const encoder::Rect one = encoder::differenceBeyond(held, reference, shown, width, scope, 10);
        const encoder::Rect banded =
            encoder::differenceBeyond(held, reference, shown, width, scope, 10, nullptr, &workers);
        EXPECT_EQ(show(banded), show(one)) << changed.size() << " changes";
        EXPECT_EQ(one.area() == 0, changed.empty());
    }
}

// held is drawn in rect over below; next follows it.  Each case is worked
// out from the areas: keeping costs the rectangle in which next differs
// from held, restoring the one in which it differs from below inside rect
// (and from held outside), clearing the one in which it differs from
// transparent inside the cleared rectangle plus what that rectangle grows
// by; and none serves that leaves opaque a pixel next shows transparent.
TEST(EncoderFrameChanges, DisposalIsTheCheapestThatLetsTheNextFrameShow)
{
    struct Case {
        const char *name, *below, *held;
        encoder::Rect rect;
        const char *next;
        bool keepBefore;
        int32_t disposal;
        encoder::Rect rectAfter;
    };
    const Case cases[] = {
        {"next equal to held", "aaaa aaaa aaaa", "aaaa abba aaaa", {1, 1, 3, 2}, "aaaa abba aaaa", false, 1, {1, 1, 3, 2}},
        {"next drawn over held", "aaaa aaaa aaaa", "aaaa abba aaaa", {1, 1, 3, 2}, "aaaa abca aaaa", false, 1, {1, 1, 3, 2}},
        {"restoring leaves next one pixel", "aaaa aaaa aaaa", "abba abba aaaa", {1, 0, 3, 2}, "aaaa aaaa aaac", false, 3,
         {1, 0, 3, 2}},
        {"keepBefore keeps, smaller or not", "aaaa aaaa aaaa", "abba abba aaaa", {1, 0, 3, 2}, "aaaa aaaa aaac", true, 1,
         {1, 0, 3, 2}},
        {"next transparent where below is too", "aaaa a..a aaaa", "abba abba aaaa", {1, 0, 3, 2}, "aaaa a..a aaaa", false,
         3, {1, 0, 3, 2}},
        {"next transparent where below is opaque", "aaaa aaaa aaaa", "abba abba aaaa", {1, 0, 3, 2}, "aaaa a.aa aaaa",
         false, 2, {1, 0, 3, 2}},
        {"keepBefore cannot make pixels transparent", "aaaa aaaa aaaa", "abba abba aaaa", {1, 0, 3, 2},
         "aaaa a.aa aaaa", true, 2, {1, 0, 3, 2}},
        {"cleared rectangle grows to a pixel outside it", "a... .... ....", "abb. .bb. ....", {1, 0, 3, 2},
         ".... .bb. ....", false, 2, {0, 0, 3, 2}},
        {"a pixel to clear above the rectangle", "a... .... ....", "a... .bb. ....", {1, 1, 3, 2}, ".... .... ....",
         false, 2, {0, 0, 3, 2}},
        {"restoring would repaint what next keeps", "aaaa aaaa aaaa", "aaaa aaaa aaab", {2, 0, 4, 3}, "ccaa aaaa aaab",
         false, 1, {2, 0, 4, 3}},
        {"the same, mirrored", "aaaa aaaa aaaa", "aaaa aaaa baaa", {0, 0, 2, 3}, "aacc aaaa baaa", false, 1, {0, 0, 2, 3}},
        {"nothing drawn, next clears a pixel", "aaaa aaaa aaaa", "aaaa aaaa aaaa", nothing, "aaaa a.aa aaaa", false, 2,
         {1, 1, 2, 2}},
    };
    encoder::DisposalChoice choice;
    choice.allocate(smallWidth, smallHeight);
    for (const Case &c : cases) {
        const std::vector<Pixel> below = canvas(c.below), held = canvas(c.held), next = canvas(c.next);
        // The rectangle in which next differs from held, tight or loose.
        for (const encoder::Rect &nextChange : {encoder::difference(held, next, smallWidth, smallWhole), smallWhole}) {
            encoder::Rect rect = c.rect;
            EXPECT_EQ(choice.choose(rect, held, below, next, nextChange, c.keepBefore), c.disposal)
                << c.name << ", next changed in " << show(nextChange);
            EXPECT_EQ(show(rect), show(c.rectAfter)) << c.name << ", next changed in " << show(nextChange);
        }
    }
}

// A frame to dither, and where its recorded colours go: to a buffer of
// their own, or over previousSource, as the encoder passes them.
struct DitherRun {
    std::vector<Pixel> shown, recorded;
};

DitherRun ditherFrame(encoder::DitherFrame frame, std::vector<Pixel> pixels, std::vector<Pixel> previousSource,
                      std::span<const Pixel> previousShown, bool recordOverPrevious, const encoder::ColorMap &palette,
                      encoder::Workers &workers)
{
    std::vector<Pixel> own(pixels.size(), colour('r'));
    encoder::PixelMask held;
    if (frame.changeThreshold > 0) {
        held.allocate(frame.width, frame.height);
        frame.held = &held;
    }
    frame.canvas = pixels;
    frame.previousSource = previousSource;
    frame.stillSource = recordOverPrevious ? std::span<Pixel>(previousSource) : std::span<Pixel>(own);
    frame.previousShown = previousShown;
    encoder::DitherScratch scratch;
    if (frame.held)
        encoder::holdStill(frame, workers, scratch);
    encoder::dither(frame, palette, workers, scratch);
    return {pixels, recordOverPrevious ? previousSource : own};
}

encoder::ColorMap paletteOf(std::string_view entries)
{
    encoder::ColorMap palette;
    palette.assign(canvas(entries));
    return palette;
}

TEST(EncoderDither, PixelsTakeTheNearestColourOrKeepWhatWasShown)
{
    const uint32_t ab = encoder::colorError(colour('a'), colour('b'));
    struct Case {
        const char *name, *palette, *source, *previousSource, *previousShown;
        float strength;
        bool temporal;
        uint32_t changeThreshold;
        const char *shown, *recorded;
        float holdMean = 255; // the neighbourhood's test passes
    };
    const Case cases[] = {
        {"strength 0: the nearest colour", "kwr", "dlp.", "....", "....", 0, false, 0, "kwr.", "dlp."},
        // As black, the transparent pixel would pass (-128 * 7/16) on to l,
        // which g would then show.
        {"transparent: no error passed", "gw", ".l", "..", "..", 1, false, 0, ".w", ".l"},
        {"first frame: nothing kept", "kwg", "llll", "llll", "gggg", 0, false, 0, "wwww", "llll"},
        // Kept: the first; the others show a colour the palette lacks,
        // show nothing, have moved; the transparent one stays so.
        {"still pixels keep what was shown", "kwg", "llll.", "lllk.", "gr.gg", 0, true, 0, "gwww.", "llll."},
        // Within it, the first two keep k; the last holds too (it keeps
        // the colour it is compared with), but the palette lacks what was
        // shown: it takes the nearest colour, and the writer may leave the
        // viewer's.
        {"within the threshold", "kwg", "bbb", "aba", "kkr", 0, true, ab, "kkg", "aba"},
        {"beyond the threshold", "kwg", "bbb", "aba", "kkr", 0, true, ab - 1, "gkg", "bbb"},
        // Each pixel lies within the threshold, but all moved the same way:
        // a fade, not noise.  Only the one that did not move holds.
        {"the neighbourhood moved", "kwg", "bbbb", "aaab", "kkkk", 0, true, ab, "gggk", "bbbb", 0.2f},
    };
    encoder::Workers workers;
    for (const Case &c : cases) {
        const int32_t width = int32_t(std::string_view(c.source).size());
        encoder::DitherFrame frame;
        frame.width = width;
        frame.height = 1;
        frame.strength = c.strength;
        frame.temporal = c.temporal;
        frame.changeThreshold = c.changeThreshold;
        frame.holdMean = c.holdMean;
        for (const bool overPrevious : {false, true}) {
            const DitherRun run = ditherFrame(frame, canvas(c.source), canvas(c.previousSource),
                                              canvas(c.previousShown), overPrevious, paletteOf(c.palette), workers);
            const char *where = overPrevious ? " (recorded over the previous source)" : "";
            EXPECT_EQ(lettersOf(run.shown, width), c.shown) << c.name << where;
            EXPECT_EQ(lettersOf(run.recorded, width), c.recorded) << c.name << where;
        }
    }
}

TEST(EncoderDither, FullStrengthMixesTheTwoColoursAroundAFlatOne)
{
    const int32_t side = 32;
    const size_t pixels = size_t(side) * side;
    const std::vector<Pixel> flat(pixels, colour('g')), none(pixels, 0);
    encoder::DitherFrame frame;
    frame.width = frame.height = side;
    frame.strength = 1;
    encoder::Workers workers;
    const DitherRun run = ditherFrame(frame, flat, none, none, false, paletteOf("kw"), workers);
    const auto whites = std::count(run.shown.begin(), run.shown.end(), colour('w'));
    EXPECT_EQ(size_t(whites) + size_t(std::count(run.shown.begin(), run.shown.end(), colour('k'))), pixels);
    // g lies 128/255 of the way from k to w; the error spread keeps the mean.
    EXPECT_NEAR(double(whites) / double(pixels), 128.0 / 255.0, 0.02);
}

TEST(EncoderDither, TheSameWhateverTheNumberOfThreads)
{
    // Bands of ditherBandRows rows, the last one short; a frame after the
    // first, some pixels still, some within the threshold, some moved.
    const int32_t width = 45, height = 3 * encoder::ditherBandRows + 7;
    const size_t pixels = size_t(width) * size_t(height);
    Lcg random{3};
    encoder::ColorMap palette;
    for (int i = 0; i < 40; ++i)
        (void)palette.insert(randomColour(random));
    std::vector<Pixel> source(pixels), previousSource(pixels), previousShown(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t x = uint8_t(i % size_t(width) * 5), y = uint8_t(i / size_t(width) * 2);
        source[i] = random.below(30) ? encoder::pack(x, y, uint8_t(x + y + random.below(9))) : 0;
        const uint32_t roll = random.below(4);
        previousSource[i] = roll == 0 ? source[i] : roll == 1 && source[i] ? source[i] + 1 : randomColour(random);
        previousShown[i] = random.below(5) ? palette.color(int32_t(random.below(uint32_t(palette.size()))))
                                           : randomColour(random);
    }
    encoder::DitherFrame frame;
    frame.width = width;
    frame.height = height;
    frame.strength = 0.75f;
    frame.temporal = true;
    frame.changeThreshold = encoder::colorError(encoder::pack(0, 0, 0), encoder::pack(2, 0, 0));
    encoder::Workers one, four;
    one.start(1);
    four.start(4);
    for (const bool overPrevious : {false, true}) {
        const DitherRun alone = ditherFrame(frame, source, previousSource, previousShown, overPrevious, palette, one);
        const DitherRun shared = ditherFrame(frame, source, previousSource, previousShown, overPrevious, palette, four);
        EXPECT_EQ(alone.shown, shared.shown) << "recorded over the previous source: " << overPrevious;
        EXPECT_EQ(alone.recorded, shared.recorded) << "recorded over the previous source: " << overPrevious;
    }
}

encoder::Tuning tuningAt(int32_t quality, float dither = 1.0f)
{
    qkgif::EncoderOptions options;
    options.quality = quality;
    options.dither = dither;
    return encoder::tuningFor(options);
}

// What each parameter does to the bytes as it grows: dithering adds grain,
// which LZW codes worst; a wider margin keeps the global palette; a wider
// bound or threshold lets more pixels take a colour that codes shorter or
// stay out of the changed rectangle.
struct TunedParameter {
    const char *name;
    double (*value)(const encoder::Tuning &);
    bool growsToFewerBytes;
};
const TunedParameter tunedParameters[] = {
    {"ditherStrength", [](const encoder::Tuning &t) { return double(t.ditherStrength); }, false},
    {"globalErrorRatio", [](const encoder::Tuning &t) { return t.globalErrorRatio; }, true},
    {"globalErrorSlack", [](const encoder::Tuning &t) { return t.globalErrorSlack; }, true},
    {"firstErrorRatio", [](const encoder::Tuning &t) { return t.firstErrorRatio; }, true},
    {"firstErrorSlack", [](const encoder::Tuning &t) { return t.firstErrorSlack; }, true},
    {"stillErrorRatio", [](const encoder::Tuning &t) { return t.stillErrorRatio; }, true},
    {"changeThreshold", [](const encoder::Tuning &t) { return double(t.changeThreshold); }, true},
    {"holdMean", [](const encoder::Tuning &t) { return double(t.holdMean); }, true},
    {"holdTextured", [](const encoder::Tuning &t) { return double(t.holdTextured); }, true},
    {"paletteColors", [](const encoder::Tuning &t) { return double(t.paletteColors); }, false},
    {"lossBound", [](const encoder::Tuning &t) { return double(t.lossBound); }, true},
    {"exactChangeThreshold", [](const encoder::Tuning &t) { return double(t.exactChangeThreshold); }, true},
    {"exactLossBound", [](const encoder::Tuning &t) { return double(t.exactLossBound); }, true},
};

TEST(EncoderTuning, QualityHundredLosesNothing)
{
    for (const float dither : {0.0f, 0.5f, 1.0f}) {
        const encoder::Tuning t = tuningAt(100, dither);
        EXPECT_FLOAT_EQ(t.ditherStrength, 0.6f * dither);
        EXPECT_EQ(t.changeThreshold, 0u);
        EXPECT_EQ(t.lossBound, 0u);
        EXPECT_EQ(t.exactChangeThreshold, 0u);
        EXPECT_EQ(t.exactLossBound, 0u);
    }
}

// Never back, from one quality to the next (so at 100 the margins are at
// their tightest), and somewhere between 100 and 1.
TEST(EncoderTuning, EveryParameterMovesTowardsFewerBytesAsQualityFalls)
{
    const auto towardsFewerBytes = [](const TunedParameter &p, double from, double to) {
        return p.growsToFewerBytes ? to >= from : to <= from;
    };
    for (const TunedParameter &p : tunedParameters) {
        for (int32_t quality = 100; quality > 1; --quality) {
            const double higher = p.value(tuningAt(quality)), lower = p.value(tuningAt(quality - 1));
            EXPECT_TRUE(towardsFewerBytes(p, higher, lower))
                << p.name << " from " << quality << " (" << higher << ") to " << quality - 1 << " (" << lower << ")";
        }
        const double best = p.value(tuningAt(100)), smallest = p.value(tuningAt(1));
        EXPECT_TRUE(best != smallest && towardsFewerBytes(p, best, smallest)) << p.name << " does not move";
    }
}

TEST(EncoderTuning, TheHoldOpensBelow100ColoursDropBelow50AndFewColourFramesStayExactDownTo90)
{
    for (int32_t quality = 1; quality <= 100; ++quality) {
        const encoder::Tuning t = tuningAt(quality);
        EXPECT_EQ(t.ditherStrength > 0, quality > 1) << quality;
        EXPECT_EQ(t.changeThreshold > 0, quality < 100) << quality;
        EXPECT_EQ(t.lossBound > 0, quality < 100) << quality;
        EXPECT_EQ(t.paletteColors < 256, quality < 50) << quality;
        EXPECT_EQ(t.exactLossBound > 0, quality < 90) << quality;
        EXPECT_EQ(t.exactChangeThreshold > 0, quality < 90) << quality;
    }
}

} // namespace
} // namespace qk::test
