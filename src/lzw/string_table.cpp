#include "lzw/string_table.h"

#include "io/alloc.h"

#include <cstring>

namespace qk {

namespace {
// The table header and all its entries live in one block.
struct StringTableBlock {
    StringTable table;
    StringEntry entries[tableCodes];
};
} // namespace

int createStringTable(StringTable *&out, uint8_t rootBits, bool withHash) noexcept
{
    Owned<StringTableBlock> block = allocateObject<StringTableBlock>();
    if (!block)
        return 0;
    StringTable &table = block->table;
    table.rootBits = rootBits;
    table.entries = block->entries;
    unsigned roots = 1u << rootBits;
    for (unsigned i = 0; i < roots && i < tableCodes; ++i) {
        table.entries[i].prefix = NoCode;
        table.entries[i].codeOrSuffix = static_cast<uint16_t>(i);
    }
    if (withHash) {
        Owned<StringEntry *[]> buckets = allocateArray<StringEntry *>(bucketCount);
        if (!buckets)
            return 0;
        table.buckets = buckets.release();
    }
    out = &block.release()->table;
    return 1;
}

uint16_t resetStringTable(StringTable &table) noexcept
{
    if (table.buckets)
        std::memset(table.buckets, 0, bucketCount * sizeof(StringEntry *));
    uint16_t clearCode = static_cast<uint16_t>(1u << table.rootBits);
    table.nextCode = static_cast<uint16_t>(clearCode + 2);
    return clearCode;
}

void freeStringTable(StringTable *table) noexcept
{
    if (!table)
        return;
    release(table->buckets);
    // The table is the first member of its block, so its address is the block's.
    release(table);
}

} // namespace qk
