// The encoder's pieces (src/encoder) on their own, where a piece makes a
// claim: the nearest-colour search finds what a search of every entry
// finds; the image chooser's indices show the frame, its measured size is
// what the library's coder makes of them, and no simple other way codes
// smaller; the lossy LZW choice keeps every pixel within its bound and
// measures what the coder makes; the quantizers keep a picture of at most
// 256 colours exactly.
#include "encoder/color_map.h"
#include "encoder/exact_colors.h"
#include "encoder/image_choice.h"
#include "encoder/kmeans.h"
#include "encoder/lossy_lzw.h"
#include "encoder/nearest_color.h"
#include "encoder/pixels.h"
#include "encoder/quantizer.h"
#include "encoder/stage.h"
#include "gif_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <numeric>
#include <limits>
#include <set>
#include <string>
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
        const std::vector<uint8_t> none(count, 0);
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
        stage.reserve(jobs);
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

} // namespace
} // namespace qk::test
