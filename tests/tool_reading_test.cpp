// How the tool reads, against the test build of the library: an exception
// from a record handler comes out of qkgif::Reader::read after the
// library's call returned, with nothing of the library's left allocated;
// and an image held row by row (tools/qkgif/held_image.h) gives back every
// row where the library delivered it, interlaced or not, whole or cut.
#include "held_image.h"

#include "io/alloc_testing.h"
#include "support/gif_file.h"
#include "support/temp_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace qk::test {
namespace {

std::string sample() { return std::string(QKGIF_TEST_DATA_DIR) + "/../samples/sample.gif"; }

// The kind of a record the reader delivers.
int32_t kindOf(const qkgif::Record &record)
{
    constexpr int32_t kinds[] = {qkGifKindScreen, qkGifKindImage, qkGifKindRow, qkGifKindPlainText,
                                 qkGifKindComment, qkGifKindApplication};
    return kinds[record.index()];
}

// Throws std::bad_alloc at the n-th record of the given kind, and counts the
// records it is handed.
struct Thrower {
    int32_t kind;
    int n;
    int seen = 0;
    int records = 0;
    int after = 0; // records handed over after the throw

    bool operator()(const qkgif::Record &record)
    {
        ++records;
        if (seen >= n)
            ++after;
        if (kindOf(record) == kind && ++seen == n)
            throw std::bad_alloc();
        return true;
    }
};

TEST(ToolReading, AnExceptionFromTheHandlerLeavesTheLibraryFirst)
{
    struct Case {
        int32_t kind;
        int n;
    };
    // The sample holds a screen, an application extension, a comment and
    // three images of 16, 9 and 9 rows.
    for (const Case c : {Case{qkGifKindScreen, 1}, Case{qkGifKindApplication, 1}, Case{qkGifKindComment, 1},
                         Case{qkGifKindImage, 2}, Case{qkGifKindRow, 20}}) {
        const int64_t live = testing::liveAllocations();
        qkgif::Reader reader(sample());
        ASSERT_TRUE(reader);
        Thrower thrower{c.kind, c.n};
        EXPECT_THROW((void)reader.read(thrower), std::bad_alloc) << c.kind;
        EXPECT_EQ(thrower.after, 0) << c.kind << ": records handed over after the throw";
        reader.close();
        EXPECT_EQ(testing::liveAllocations(), live) << c.kind << ": the library's memory is not all released";
    }
}

// Writes one image of width x height whose row r holds r + 1 in every pixel.
std::vector<uint8_t> rowNumbered(int32_t width, int32_t height, bool interlaced)
{
    std::mt19937 rng(1);
    GifFile file = screenFile(width, height, 256, rng);
    GifImage image;
    image.info.width = width;
    image.info.height = height;
    image.info.interlaced = interlaced;
    for (int32_t r = 0; r < height; ++r)
        image.pixels.insert(image.pixels.end(), size_t(width), uint8_t(r + 1));
    file.add(image);
    const std::string path = tempPath("numbered.gif").string();
    EXPECT_EQ(writeGifFile(file, path).results, (std::vector<int32_t>{-1, 1}));
    return readFileBytes(path);
}

struct Holder {
    qktool::HeldImage image;
    std::vector<int32_t> delivered; // row numbers, in the order they came

    void operator()(const qkgif::Image &info) { image.start(info); }
    void operator()(const qkgif::Row &row)
    {
        delivered.push_back(row.index);
        image.add(row);
    }
};

Holder hold(const std::vector<uint8_t> &bytes)
{
    Holder holder;
    const std::string path = writeTempFile("held.gif", bytes);
    qkgif::Reader reader(path);
    EXPECT_TRUE(reader);
    (void)reader.read(holder);
    return holder;
}

TEST(ToolReading, AHeldImageGivesEveryRowBackWhereItWasDelivered)
{
    for (const bool interlaced : {false, true}) {
        for (int32_t height = 1; height <= 41; ++height) {
            const std::vector<uint8_t> bytes = rowNumbered(3, height, interlaced);
            const Holder whole = hold(bytes);
            const qktool::HeldImage &image = whole.image;
            ASSERT_EQ(image.rowsComplete(), height) << interlaced << " " << height;
            EXPECT_TRUE(image.complete());
            EXPECT_EQ(image.heightHeld(), height);
            EXPECT_EQ(image.maxIndex(), uint8_t(height));
            for (int32_t r = 0; r < height; ++r) {
                ASSERT_NE(image.row(r), nullptr);
                EXPECT_EQ(image.row(r)[0], r + 1) << interlaced << " " << height << " row " << r;
                EXPECT_EQ(qktool::storedPosition(r, height, interlaced),
                          std::find(whole.delivered.begin(), whole.delivered.end(), r) - whole.delivered.begin());
            }
            // Cut inside the image data: the rows that came, and no others.
            const Holder cut = hold(std::vector<uint8_t>(bytes.begin(), bytes.end() - 6));
            int32_t lowest = 0;
            for (const int32_t r : cut.delivered)
                lowest = std::max(lowest, r + 1);
            EXPECT_EQ(cut.image.heightHeld(), lowest) << interlaced << " " << height;
            for (int32_t r = 0; r < height; ++r) {
                const bool came = std::find(cut.delivered.begin(), cut.delivered.end(), r) != cut.delivered.end();
                EXPECT_EQ(cut.image.row(r) != nullptr, came) << interlaced << " " << height << " row " << r;
                if (came && cut.image.row(r) && r != cut.delivered.back()) {
                    EXPECT_EQ(cut.image.row(r)[0], r + 1);
                }
            }
        }
    }
}

} // namespace
} // namespace qk::test
