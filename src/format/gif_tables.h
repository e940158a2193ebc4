// The sizes of a GIF colour table, and the LZW code size the library's
// writer gives the image a table covers.  The writer follows these rules,
// the encoder predicts the writer's bytes by them, and the tool pads
// palettes by them so that every index fits the code size; so they stand
// here, apart from all three, as constexpr functions over <cstdint>.
#ifndef QKGIF_FORMAT_GIF_TABLES_H
#define QKGIF_FORMAT_GIF_TABLES_H

#include <cstdint>

namespace qk {

inline constexpr int32_t maxTableEntries = 256;

// The entries a table of count colours is stored with: the smallest power
// of two that holds them, at least 2.  No table holds more than 256
// entries, which larger counts get too.
[[nodiscard]] constexpr int32_t tableEntries(int32_t count) noexcept
{
    int32_t entries = 2;
    while (entries < count && entries < maxTableEntries)
        entries *= 2;
    return entries;
}

// The 3-bit size field that declares that table: it stands for 2 << field
// entries, so it is 0 for up to 2 colours and 7 from 129 on.
[[nodiscard]] constexpr int32_t tableSizeField(int32_t count) noexcept
{
    int32_t field = 0;
    while (field < 7 && (2 << field) < count)
        ++field;
    return field;
}

// The writer codes an image with the bits of its local table when that
// table is declared with more than 2 entries (a size field above 0);
// otherwise with those of the table the last screen declared in its colour
// resolution, whether or not the screen wrote it, and with 8 bits before
// any screen.
[[nodiscard]] constexpr bool localTableSetsCodeSize(int32_t sizeField) noexcept { return sizeField > 0; }

// The LZW minimum code size for a table of that size field: the table's
// bits (field + 1), and at least 2, the fewest a GIF code stream takes.
[[nodiscard]] constexpr int32_t lzwCodeSize(int32_t sizeField) noexcept
{
    return sizeField + 1 < 2 ? 2 : sizeField + 1;
}

} // namespace qk

#endif
