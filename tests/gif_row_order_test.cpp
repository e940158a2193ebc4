/*
 * Walks a row cursor from start to exhaustion and checks the order of rows it yields, interlaced
 * or top to bottom. Small heights are compared with full lists, larger ones for visiting each row
 * once.
 */
#include "gif/row_order.h"

#include <gtest/gtest.h>

#include <vector>

namespace qk {
namespace {

std::vector<int> visit(int32_t height, bool interlaced)
{
    std::vector<int> rows;
    RowCursor cursor = startRowCursor();
    while (!rowCursorExhausted(cursor, height)) {
        rows.push_back(cursor.row);
        advanceRowCursor(cursor, height, interlaced);
        // Stops a cursor that never exhausts: heights end at 65535, so the 70001 rows returned
        // fail the caller's comparison.
        if (rows.size() > 70000)
            break;
    }
    return rows;
}

TEST(RowOrder, SmallHeights)
{
    struct Case {
        int32_t height;
        bool interlaced;
        std::vector<int> rows;
    };
    // Ten interlaced rows run 0, 8, then 4, then 2, 6, then the odd ones; at height 2 the passes
    // starting at 4 and 2 are empty.
    for (const Case &c : {Case{0, true, {}}, Case{0, false, {}}, Case{1, true, {0}}, Case{2, true, {0, 1}},
                          Case{5, true, {0, 4, 2, 1, 3}}, Case{10, true, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
                          Case{3, false, {0, 1, 2}}, Case{10, false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}}) {
        EXPECT_EQ(visit(c.height, c.interlaced), c.rows) << "height " << c.height << " interlaced " << c.interlaced;
    }
}

TEST(RowOrder, EveryRowExactlyOnceUpToTheSixteenBitLimit)
{
    // Stepping by 8 from row 65528 gives 65536, which no longer fits 16 bits.
    for (int32_t height : {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 1000, 65528, 65529, 65533, 65534, 65535}) {
        for (bool interlaced : {false, true}) {
            std::vector<int> rows = visit(height, interlaced);
            ASSERT_EQ(rows.size(), size_t(height)) << height;
            std::vector<bool> seen(static_cast<size_t>(height), false);
            for (int row : rows) {
                // With the count already equal to height, no repeats means no row is missed.
                ASSERT_FALSE(seen[size_t(row)]);
                seen[size_t(row)] = true;
            }
            RowCursor cursor = startRowCursor();
            for (int i = 0; i < height; ++i)
                advanceRowCursor(cursor, height, interlaced);
            EXPECT_TRUE(rowCursorExhausted(cursor, height));
        }
    }
}

} // namespace
} // namespace qk
