// Row order shared by the image decoding and encoding bridges.
//
// GIF image data carries the rows of an image either top to bottom or, when
// interlaced, in four passes: every 8th row from row 0, every 8th from row 4,
// every 4th from row 2, and every 2nd from row 1.  A RowCursor walks either
// order.  Passes whose first row lies beyond the image contribute nothing, so
// every row of an image of any height from 0 to 65535 is visited exactly once.
#ifndef QKGIF_SRC_GIF_ROW_ORDER_H
#define QKGIF_SRC_GIF_ROW_ORDER_H

#include <array>
#include <cstdint>

namespace qk {

// What a bridge needs to code one image.
struct ImageCodingParams {
    int32_t width;    // pixels, and bytes per row
    int32_t height;   // rows
    int32_t codeSize; // LZW minimum code size: 2 to 8 when writing, the file's byte when reading
    bool interlaced;  // rows in the four interlaced passes, else top to bottom
};

inline constexpr std::array<uint16_t, 4> interlaceStartTable = {0, 4, 2, 1};
inline constexpr std::array<uint16_t, 4> interlaceStepTable = {8, 8, 4, 2};

struct RowCursor {
    uint16_t row;
    uint16_t step;
    uint16_t pass;
};

[[nodiscard]] constexpr RowCursor startRowCursor() noexcept
{
    return RowCursor{interlaceStartTable[0], interlaceStepTable[0], 0};
}

[[nodiscard]] constexpr bool rowCursorExhausted(const RowCursor &cursor, int32_t height) noexcept
{
    return static_cast<int32_t>(cursor.row) >= height;
}

// Moves the cursor to the next row.  The sum row + step is formed in 32 bits:
// near the 16-bit limit it may exceed 65535, and a wrapped row would restart
// the pass instead of ending it.  An exhausted interlaced cursor keeps a row
// at or beyond the height.
constexpr void advanceRowCursor(RowCursor &cursor, int32_t height, bool interlaced) noexcept
{
    if (!interlaced) {
        // A top-to-bottom cursor is tested before every row, so it never
        // moves past height <= 65535 and its row never wraps.
        cursor.row = static_cast<uint16_t>(cursor.row + 1);
        return;
    }
    int32_t next = static_cast<int32_t>(cursor.row) + cursor.step;
    while (next >= height) {
        ++cursor.pass;
        if (cursor.pass >= interlaceStartTable.size()) {
            // Saturate so the cursor stays exhausted for any height up to 65535.
            cursor.row = next > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(next);
            return;
        }
        next = interlaceStartTable[cursor.pass];
        cursor.step = interlaceStepTable[cursor.pass];
    }
    cursor.row = static_cast<uint16_t>(next);
}

} // namespace qk

#endif
