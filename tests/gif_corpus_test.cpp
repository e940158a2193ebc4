// The GIF files of the corpus, the folder QKGIF_CORPUS names or else
// ../shared/corpus/ (public test suites of other decoders: valid files from
// many encoders, and damaged, truncated and fuzzer-made ones).  Every file is read whole, as a host reads it; none may crash the
// reader or keep memory, and every record must be well formed.  Where giflib
// decodes a file without error, we must decode it the same, except for the
// differences explained at knownDifference() below.
#include "qkgif.h"
#include "io/alloc_testing.h"
#include "support/corpus.h"
#include "support/gif_file.h"
#include "support/gif_reader_compare.h"
#include "support/giflib_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace qk::test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpusFiles(const fs::path &dir)
{
    std::vector<fs::path> files;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() == ".gif")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Files whose graphic control values legitimately differ: two graphic
// control extensions stand before one image.  We fold the last of them into
// the image (each one replaces the pending values); giflib reports the first.
const std::vector<std::string> severalGraphicControls = {"wuffs/artificial-gif/multiple-graphic-controls.gif"};

// Compares one file that giflib decoded, allowing for the differences that
// follow from how the two decoders are built:
//
// - giflib decodes exactly width * height pixels of an image and passes over
//   the rest of its data; our decoder reads the code stream on to its end
//   code, so data that holds a complete row more than the image (or a bad
//   code after the last row) makes the image fail, with result 0, after all
//   its rows were delivered.  Such an image must still match pixel for pixel,
//   and since a host stops at a failed image, the images after it are not
//   compared.
// - Graphic control values, in the files listed above.
std::vector<std::string> differences(const std::string &name, const GifFile &ours, const OracleFile &theirs)
{
    FileDifferences found = compareWithGiflib(ours, theirs);
    std::vector<std::string> left;
    const bool controlsMayDiffer =
        std::find(severalGraphicControls.begin(), severalGraphicControls.end(), name) != severalGraphicControls.end();
    size_t compared = found.images.size();
    for (size_t i = 0; i < found.images.size(); ++i) {
        ImageDifferences &image = found.images[i];
        const GifImage &decoded = ours.images[i];
        const bool failedPastItsRows = decoded.result == 0 && decoded.rowsInRange &&
                                       decoded.rowOrder == storedRowOrder(decoded.info.height, decoded.info.interlaced);
        if (failedPastItsRows) {
            std::erase(image.layout, "decoding result 0");
            compared = i + 1;
        }
        if (controlsMayDiffer)
            image.control.clear();
        if (failedPastItsRows)
            break;
    }
    found.images.resize(compared);
    if (compared < theirs.images.size() && compared == ours.images.size() && ours.imageFailed)
        found.imageCount.clear();
    return found.all();
}

TEST(ReaderCorpus, EveryFileReadsSafelyAndLikeGiflib)
{
    const fs::path dir = qk::test::corpusDir();
    if (!fs::is_directory(dir))
        GTEST_SKIP() << dir << " is not there";
    const std::vector<fs::path> files = corpusFiles(dir);
    ASSERT_FALSE(files.empty());

    const auto started = std::chrono::steady_clock::now();
    int opened = 0, compared = 0;
    for (const fs::path &path : files) {
        const std::string name = fs::relative(path, dir).generic_string();
        SCOPED_TRACE(name);
        const int64_t live = qk::testing::liveAllocations();
        GifFile ours;
        const bool opens = readWholeFile(path.string(), ours);
        EXPECT_EQ(qk::testing::liveAllocations(), live) << "memory kept";
        if (!opens)
            continue;
        ++opened;
        EXPECT_TRUE(ours.hasScreen || ours.kinds.empty());
        EXPECT_FALSE(ours.badBuffer);
        for (const GifImage &image : ours.images)
            EXPECT_TRUE(image.rowsInRange) << "a row record out of range or twice";

        OracleFile theirs;
        if (!decodeWithGiflib(path.string(), theirs))
            continue;
        ++compared;
        EXPECT_EQ(differences(name, ours, theirs), std::vector<std::string>{});
    }
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The corpus holds about 470 files, 154 of which giflib decodes.
    EXPECT_GT(compared, 100) << "giflib decoded too few files: is the oracle working?";
    std::printf("%zu files, %d opened, %d compared with giflib, %.2f s\n", files.size(), opened, compared, seconds);
}

} // namespace
} // namespace qk::test
