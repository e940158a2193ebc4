// Files the writer makes, decoded by other GIF software: giflib (through the
// test oracle) and Pillow (run as a Python subprocess) must see the same
// screens, palettes, graphic controls, comments and colour indices.
#include "qkgif.h"
#include "support/corpus.h"
#include "support/gif_file.h"
#include "support/giflib_oracle.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qk::test {
namespace {

Bytes triplets(const Palette &palette)
{
    Bytes out;
    for (const qkGifPaletteEntry &entry : palette)
        out.insert(out.end(), {entry.red, entry.green, entry.blue});
    return out;
}

// The palette a decoder sees: the host's colours, then zero entries up to
// the power of two the table is declared with.
Bytes declaredTriplets(const Palette &palette)
{
    Bytes out = triplets(palette);
    size_t entries = 2;
    while (entries < palette.size())
        entries *= 2;
    out.resize(entries * 3, 0);
    return out;
}

// What Pillow makes of a file: per frame its mode, size and duration; the
// palette and indices of frames it keeps in mode "P"; the colours of every
// frame after compositing.
struct PillowFrame {
    std::string mode;
    int width = 0, height = 0, duration = -1, transparency = -1;
    Bytes palette, indices, rgb;
};

struct PillowFile {
    int frames = 0;
    int loop = -1;
    Bytes comment;
    std::vector<PillowFrame> frameList;
};

constexpr const char *pillowScript = R"(import sys
from PIL import Image
im = Image.open(sys.argv[1])
out = open(sys.argv[2], 'w')
out.write('frames %d\n' % im.n_frames)
out.write('loop %d\n' % im.info.get('loop', -1))
out.write('comment %s\n' % im.info.get('comment', b'').hex())
for i in range(im.n_frames):
    im.seek(i)
    im.load()
    out.write('frame %s %d %d %d %d\n' % (im.mode, im.size[0], im.size[1], im.info.get('duration', -1),
                                          im.info.get('transparency', -1) if im.mode == 'P' else -1))
    if im.mode == 'P':
        out.write('palette %s\n' % bytes(im.getpalette()).hex())
        out.write('indices %s\n' % bytes(list(im.getdata())).hex())
    out.write('rgb %s\n' % im.convert('RGB').tobytes().hex())
)";

Bytes fromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Runs Pillow on path; false when Python or Pillow failed.
bool decodeWithPillow(const std::string &path, PillowFile &file)
{
    std::string script = tempPath("pillow.py").string();
    std::string listing = tempPath("pillow.txt").string();
    std::ofstream(script) << pillowScript;
    std::string command = "/usr/bin/python3 '" + script + "' '" + path + "' '" + listing + "'";
    if (std::system(command.c_str()) != 0)
        return false;
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        words >> key;
        if (key == "frames") {
            words >> file.frames;
        } else if (key == "loop") {
            words >> file.loop;
        } else if (key == "comment") {
            words >> value;
            file.comment = fromHex(value);
        } else if (key == "frame") {
            PillowFrame frame;
            words >> frame.mode >> frame.width >> frame.height >> frame.duration >> frame.transparency;
            file.frameList.push_back(frame);
        } else if (!file.frameList.empty()) {
            words >> value;
            PillowFrame &frame = file.frameList.back();
            (key == "palette" ? frame.palette : key == "indices" ? frame.indices : frame.rgb) = fromHex(value);
        }
    }
    return file.frames > 0 && size_t(file.frames) == file.frameList.size();
}

// The colours of an image's pixels through its palette.
Bytes colours(const Bytes &pixels, const Palette &palette)
{
    Bytes out;
    for (uint8_t index : pixels)
        out.insert(out.end(), {palette[index].red, palette[index].green, palette[index].blue});
    return out;
}

std::string writeFile(const GifFile &file, const std::string &name)
{
    std::string path = tempPath(name).string();
    WriteOutcome outcome = writeGifFile(file, path);
    EXPECT_EQ(outcome.results.size(), file.kinds.size());
    for (size_t i = 1; i < outcome.results.size() && i < file.kinds.size(); ++i)
        EXPECT_EQ(outcome.results[i], file.kinds[i] == qkGifKindImage ? 1 : -1) << name << " block " << i;
    return path;
}

// One image over the whole screen, with its colours in the global table or
// in a local one.
TEST(WriterInterop, SingleImagesDecodeAlikeEverywhere)
{
    struct Case {
        int32_t width, height, colors;
        bool interlaced, local;
    };
    uint32_t seed = 7;
    for (const Case &c : {Case{1, 1, 2, false, false}, Case{7, 5, 4, false, false}, Case{5, 9, 3, true, false},
                          Case{64, 40, 16, true, false}, Case{255, 3, 256, false, false},
                          Case{3, 255, 128, true, false}, Case{300, 200, 256, false, true},
                          Case{17, 33, 5, true, true}, Case{640, 480, 64, true, false}}) {
        std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "-" + std::to_string(c.colors);
        SCOPED_TRACE(name);
        std::mt19937 rng(seed++);
        GifFile file = screenFile(c.width, c.height, c.local ? 0 : c.colors, rng);
        GifImage image = randomImage(c.width, c.height, c.colors, c.interlaced, rng);
        image.pixels.back() = uint8_t(c.colors - 1);
        if (c.local) {
            image.info.hasLocalPalette = 1;
            image.info.colorCount = c.colors;
            image.palette = randomPalette(c.colors, rng);
        }
        file.add(image);
        const Palette &palette = c.local ? image.palette : file.globalPalette;
        std::string path = writeFile(file, name + ".gif");

        OracleFile giflib;
        ASSERT_TRUE(decodeWithGiflib(path, giflib));
        EXPECT_EQ(giflib.screenWidth, c.width);
        EXPECT_EQ(giflib.screenHeight, c.height);
        EXPECT_EQ(giflib.globalPalette, c.local ? Bytes{} : declaredTriplets(palette));
        ASSERT_EQ(giflib.images.size(), 1u);
        const OracleImage &decoded = giflib.images[0];
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, c.height);
        EXPECT_EQ(decoded.interlaced, c.interlaced);
        EXPECT_EQ(decoded.palette, c.local ? declaredTriplets(palette) : Bytes{});
        EXPECT_EQ(decoded.pixels, image.pixels);
        EXPECT_FALSE(decoded.hasGraphicControl);

        PillowFile pillow;
        ASSERT_TRUE(decodeWithPillow(path, pillow));
        ASSERT_EQ(pillow.frames, 1);
        const PillowFrame &frame = pillow.frameList[0];
        EXPECT_EQ(frame.mode, "P");
        EXPECT_EQ(frame.width, c.width);
        EXPECT_EQ(frame.height, c.height);
        EXPECT_EQ(frame.indices, image.pixels);
        EXPECT_EQ(frame.palette, declaredTriplets(palette));
        EXPECT_EQ(frame.rgb, colours(image.pixels, palette));
    }
}

// An animation in the form browsers play: a loop extension, a comment, and
// frames with graphic controls and palettes of their own.
GifFile animation(std::mt19937 &rng)
{
    GifFile file = screenFile(40, 30, 8, rng);
    file.addApplication("NETSCAPE", "2.0", {1, 3, 0}); // three loops
    Bytes comment;
    for (int i = 0; i < 300; ++i)
        comment.push_back(uint8_t('a' + i % 26));
    file.addComment(comment);
    struct Frame {
        int32_t colors; // 0: the global palette
        bool interlaced;
        int32_t delay;
        uint8_t disposal;
        bool transparent;
    };
    for (const Frame &f : {Frame{0, false, 10, 1, true}, Frame{16, true, 25, 2, false}, Frame{256, false, 500, 1, false},
                           Frame{0, true, 7, 0, false}}) {
        GifImage image = randomImage(40, 30, f.colors ? f.colors : 8, f.interlaced, rng);
        qkGifImageInfo &info = image.info;
        info.hasGraphicControl = 1;
        info.delay = f.delay;
        info.disposal = f.disposal;
        info.transparent = f.transparent;
        info.transparentIndex = f.transparent ? 5 : 0;
        if (f.colors) {
            info.hasLocalPalette = 1;
            info.colorCount = f.colors;
            image.palette = randomPalette(f.colors, rng);
        }
        file.add(image);
    }
    return file;
}

TEST(WriterInterop, AnimationDecodesAlikeEverywhere)
{
    std::mt19937 rng(2024);
    const GifFile file = animation(rng);
    std::string path = writeFile(file, "animation.gif");
    std::vector<const GifImage *> images;
    for (const GifImage &image : file.images)
        images.push_back(&image);

    OracleFile giflib;
    ASSERT_TRUE(decodeWithGiflib(path, giflib));
    EXPECT_EQ(giflib.globalPalette, triplets(file.globalPalette));
    ASSERT_EQ(giflib.comments.size(), 1u);
    EXPECT_EQ(giflib.comments[0], file.comments[0]);
    ASSERT_EQ(giflib.images.size(), images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const qkGifImageInfo &info = images[i]->info;
        const OracleImage &decoded = giflib.images[i];
        EXPECT_EQ(decoded.interlaced, info.interlaced != 0);
        EXPECT_EQ(decoded.palette, triplets(images[i]->palette));
        EXPECT_EQ(decoded.pixels, images[i]->pixels);
        EXPECT_TRUE(decoded.hasGraphicControl);
        EXPECT_EQ(decoded.delay, info.delay);
        EXPECT_EQ(decoded.disposal, info.disposal);
        EXPECT_EQ(decoded.transparent, info.transparent != 0);
        EXPECT_EQ(decoded.transparentIndex, info.transparent ? info.transparentIndex : -1);
    }

    PillowFile pillow;
    ASSERT_TRUE(decodeWithPillow(path, pillow));
    ASSERT_EQ(pillow.frames, int(images.size()));
    EXPECT_EQ(pillow.loop, 3);
    EXPECT_EQ(pillow.comment, file.comments[0]);
    const PillowFrame &first = pillow.frameList[0];
    EXPECT_EQ(first.mode, "P");
    EXPECT_EQ(first.indices, images[0]->pixels);
    EXPECT_EQ(first.palette, triplets(file.globalPalette));
    EXPECT_EQ(first.transparency, 5);
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const PillowFrame &frame = pillow.frameList[i];
        EXPECT_EQ(frame.duration, images[i]->info.delay * 10);
        // Every frame covers the screen and only the first has a transparent
        // colour, so compositing leaves each frame's own colours.
        if (i > 0) {
            const Palette &palette = images[i]->palette.empty() ? file.globalPalette : images[i]->palette;
            EXPECT_EQ(frame.rgb, colours(images[i]->pixels, palette));
        }
    }
}

// Images placed inside the screen, and blocks Pillow and giflib pass over:
// giflib still finds every image where it was put.
TEST(WriterInterop, PlacedImagesAndPlainTextDecodeWithGiflib)
{
    std::mt19937 rng(77);
    GifFile file = screenFile(100, 80, 32, rng);
    struct Place {
        int32_t left, top, width, height;
    };
    for (const Place &p : {Place{0, 0, 100, 80}, Place{10, 20, 30, 5}, Place{99, 79, 1, 1}, Place{50, 0, 50, 80}}) {
        GifImage image = randomImage(p.width, p.height, 32, p.top == 0, rng);
        image.info.left = p.left;
        image.info.top = p.top;
        file.add(image);
        qkGifPlainTextInfo text{};
        text.width = 40;
        text.height = 8;
        text.cellWidth = text.cellHeight = 8;
        text.foregroundIndex = 1;
        file.addPlainText(text, {'q', 'k', 'g', 'i', 'f'});
    }
    std::string path = writeFile(file, "placed.gif");
    OracleFile giflib;
    ASSERT_TRUE(decodeWithGiflib(path, giflib));
    ASSERT_EQ(giflib.images.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const qkGifImageInfo &info = file.images[i].info;
        const OracleImage &decoded = giflib.images[i];
        EXPECT_EQ(decoded.left, info.left);
        EXPECT_EQ(decoded.top, info.top);
        EXPECT_EQ(decoded.width, info.width);
        EXPECT_EQ(decoded.height, info.height);
        EXPECT_EQ(decoded.pixels, file.images[i].pixels);
    }
    PillowFile pillow;
    ASSERT_TRUE(decodeWithPillow(path, pillow));
    EXPECT_EQ(pillow.frames, 4);
}

#ifdef QKGIF_TOOL_PATH
// `qkgif copy` of every fixture and corpus file that giflib reads gives a
// file that giflib reads to the same images.  Palettes may have grown by
// black entries where the original used indices beyond its table.
void expectPaletteKept(const Bytes &original, const Bytes &copy, const std::string &what)
{
    if (copy.size() < original.size() || !std::equal(original.begin(), original.end(), copy.begin()) ||
        std::any_of(copy.begin() + long(original.size()), copy.end(), [](uint8_t b) { return b != 0; }))
        ADD_FAILURE() << what << ": palette of " << original.size() / 3 << " entries became " << copy.size() / 3;
}

// The fixtures ship with the sources; the shared corpus sits beside the
// project only in a full checkout, and its case skips without it.
struct CopySource {
    const char *name;
    std::filesystem::path dir;
    int giflibReadsMoreThan; // guards against a broken oracle that reads nothing
};

void PrintTo(const CopySource &source, std::ostream *out)
{
    *out << source.dir;
}

class CopyCommand : public ::testing::TestWithParam<CopySource> {};

TEST_P(CopyCommand, EveryFileGiflibReadsCopiesToTheSameImages)
{
    namespace fs = std::filesystem;
    const CopySource &source = GetParam();
    if (!fs::is_directory(source.dir))
        GTEST_SKIP() << source.dir << " is not there";
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(source.dir))
        if (entry.is_regular_file() && entry.path().extension() == ".gif")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string copyPath = tempPath("copy.gif").string();
    int checked = 0;
    for (const fs::path &file : files) {
        OracleFile original;
        if (!decodeWithGiflib(file.string(), original))
            continue;
        ++checked;
        std::string name = file.filename().string();
        fs::remove(copyPath);
        std::string command = std::string("'") + QKGIF_TOOL_PATH + "' copy '" + file.string() + "' '" + copyPath +
                              "' 2>/dev/null";
        // 1 for a file whose damage our reader finds (the copy still holds
        // what could be read, compared below), never a crash or 2.
        const int status = std::system(command.c_str());
        EXPECT_TRUE(status == 0 || status == 1 << 8) << name << ": status " << status;
        OracleFile copy;
        if (!decodeWithGiflib(copyPath, copy)) {
            ADD_FAILURE() << name << ": giflib cannot read the copy";
            continue;
        }
        EXPECT_EQ(copy.screenWidth, original.screenWidth) << name;
        EXPECT_EQ(copy.screenHeight, original.screenHeight) << name;
        EXPECT_EQ(copy.background, original.background) << name;
        expectPaletteKept(original.globalPalette, copy.globalPalette, name + " global");
        EXPECT_EQ(copy.comments, original.comments) << name;
        if (copy.images.size() != original.images.size()) {
            ADD_FAILURE() << name << ": " << original.images.size() << " images became " << copy.images.size();
            continue;
        }
        for (size_t i = 0; i < copy.images.size(); ++i) {
            const OracleImage &a = original.images[i], &b = copy.images[i];
            std::string what = name + " image " + std::to_string(i);
            EXPECT_EQ(b.left, a.left) << what;
            EXPECT_EQ(b.top, a.top) << what;
            EXPECT_EQ(b.width, a.width) << what;
            EXPECT_EQ(b.height, a.height) << what;
            EXPECT_EQ(b.interlaced, a.interlaced) << what;
            EXPECT_TRUE(b.pixels == a.pixels) << what << ": pixels differ";
            expectPaletteKept(a.palette, b.palette, what);
            EXPECT_EQ(b.hasGraphicControl, a.hasGraphicControl) << what;
            // Two graphic controls stand before this file's first image: our
            // reader folds the last into the image, giflib reports the first.
            if (name == "multiple-graphic-controls.gif")
                continue;
            EXPECT_EQ(b.delay, a.delay) << what;
            EXPECT_EQ(b.disposal, a.disposal) << what;
            EXPECT_EQ(b.transparentIndex, a.transparentIndex) << what;
            EXPECT_EQ(b.userInput, a.userInput) << what;
        }
    }
    EXPECT_GT(checked, source.giflibReadsMoreThan) << "files giflib reads";
}

// About 26 fixtures and 154 corpus files are ones giflib reads.
const CopySource copySources[] = {
    {"fixtures", std::filesystem::path(QKGIF_TEST_DATA_DIR) / "fixtures" / "gif", 20},
    {"corpus", qk::test::corpusDir(), 100},
};

std::string copySourceName(const ::testing::TestParamInfo<CopySource> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(, CopyCommand, ::testing::ValuesIn(copySources), copySourceName);
#endif

} // namespace
} // namespace qk::test
