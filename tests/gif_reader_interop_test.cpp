// GIF files written by other encoders (Pillow, ImageMagick, gifsicle; see
// tests/fixtures/README.md) read by qkgif exactly as giflib decodes them:
// screen, palettes, image layout, graphic controls, comments and every pixel
// index, image by image.
#include "qkgif.h"
#include "io/alloc_testing.h"
#include "support/gif_file.h"
#include "support/gif_reader_compare.h"
#include "support/giflib_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace qk::test {
namespace {

std::vector<std::filesystem::path> fixtureFiles()
{
    std::vector<std::filesystem::path> files;
    const std::filesystem::path dir = std::filesystem::path(QKGIF_TEST_DATA_DIR) / "fixtures" / "gif";
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error))
        if (entry.path().extension() == ".gif")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ReaderInterop, FixturesDecodeLikeGiflib)
{
    const std::vector<std::filesystem::path> files = fixtureFiles();
    ASSERT_GE(files.size(), 20u) << "the fixtures are missing";
    for (const std::filesystem::path &path : files) {
        SCOPED_TRACE(path.filename().string());
        OracleFile theirs;
        ASSERT_TRUE(decodeWithGiflib(path.string(), theirs)) << "giflib cannot decode the fixture";
        GifFile ours;
        const int64_t live = qk::testing::liveAllocations();
        ASSERT_TRUE(readWholeFile(path.string(), ours)) << "does not open";
        EXPECT_EQ(qk::testing::liveAllocations(), live);

        EXPECT_EQ(compareWithGiflib(ours, theirs).all(), std::vector<std::string>{});
        EXPECT_FALSE(ours.imageFailed);
        EXPECT_FALSE(ours.images.empty());
        // A well-formed file is read whole by the first call: it ends at the
        // trailer with the result of its last image.
        ASSERT_FALSE(ours.results.empty());
        EXPECT_EQ(ours.results.front(), 1);
        EXPECT_TRUE(std::all_of(ours.results.begin() + 1, ours.results.end(), [](int32_t r) { return r == -1; }));
        EXPECT_EQ(ours.kinds.front(), qkGifKindScreen);
    }
}

// What the fixtures' README promises beyond what giflib reports: the
// application extensions and the graphic controls of the animations.
TEST(ReaderInterop, ApplicationExtensionsOfTheFixtures)
{
    struct Case {
        const char *file;
        std::vector<std::string> applications; // identifier and auth code
        int loopCount;                         // of NETSCAPE2.0, -1 when none
    };
    const Case cases[] = {
        {"pillow-anim-disposal-transparency.gif", {"NETSCAPE2.0"}, 0},
        {"magick-anim-offset-dispose.gif", {"NETSCAPE2.0"}, 2},
        {"gifsicle-app-extension.gif", {"NETSCAPE2.0", "QKGIFTST1.0"}, 2},
        {"gifsicle-anim-local-palettes.gif", {}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::filesystem::path path = std::filesystem::path(QKGIF_TEST_DATA_DIR) / "fixtures" / "gif" / c.file;
        if (!std::filesystem::exists(path)) {
            ADD_FAILURE() << "missing fixture";
            continue;
        }
        GifFile ours;
        ASSERT_TRUE(readWholeFile(path.string(), ours));
        std::vector<std::string> names;
        int loopCount = -1;
        for (const GifApplication &app : ours.applications) {
            std::string name(reinterpret_cast<const char *>(app.app.identifier), 8);
            name.append(reinterpret_cast<const char *>(app.app.authCode), 3);
            names.push_back(name);
            if (name == "NETSCAPE2.0" && app.data.size() >= 3 && app.data[0] == 1)
                loopCount = app.data[1] | app.data[2] << 8;
        }
        EXPECT_EQ(names, c.applications);
        EXPECT_EQ(loopCount, c.loopCount);
    }
}

} // namespace
} // namespace qk::test
