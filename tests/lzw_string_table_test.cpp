/*
 * Checks the LZW string table through its free functions: creation fills the root entries, a reset
 * makes the table ready for new strings, and adding and finding then work on that state. Tables
 * are made with or without hash buckets, and the two modes store different things in an added
 * entry. An owning pointer releases each table, which lets the last test compare allocation
 * counts.
 */
#include "io/alloc_testing.h"
#include "lzw/string_table.h"

#include <gtest/gtest.h>

#include <memory>

namespace qk {
namespace {

using TablePtr = std::unique_ptr<StringTable, StringTableReleaser>;

// A failed creation is recorded without stopping the test, so the returned pointer may then be
// null.
TablePtr makeTable(uint8_t rootBits, bool withHash)
{
    StringTable *table = nullptr;
    EXPECT_EQ(createStringTable(table, rootBits, withHash), 1);
    return TablePtr(table);
}

TEST(StringTable, CreatesRootsAndResets)
{
    for (bool withHash : {false, true}) {
        TablePtr table = makeTable(8, withHash);
        // Creation leaves nextCode at 0; only the reset moves it past the roots and two reserved
        // codes, to 256 + 2 = 258.
        EXPECT_EQ(table->nextCode, 0);
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(table->entries[i].prefix, NoCode);
            EXPECT_EQ(table->entries[i].codeOrSuffix, i);
        }
        for (int i : {256, 257}) {
            EXPECT_EQ(table->entries[i].prefix, 0);
            EXPECT_EQ(table->entries[i].codeOrSuffix, 0);
        }
        EXPECT_EQ(table->buckets != nullptr, withHash);
        EXPECT_EQ(resetStringTable(*table), 256);
        EXPECT_EQ(table->nextCode, 258);
        // The result is the next free code, not the new string's: the pair takes 258 and 259 is
        // returned.
        EXPECT_EQ(addString(*table, 65, 66), 259);
    }
    TablePtr wide = makeTable(11, false);
    EXPECT_EQ(wide->entries[2047].codeOrSuffix, 2047);
    EXPECT_EQ(resetStringTable(*wide), 2048);
}

TEST(StringTable, HashModeFindsPairsByPrefixWithinTheBucket)
{
    TablePtr table = makeTable(8, true);
    resetStringTable(*table);
    addString(*table, 65, 66);
    addString(*table, 97, 66);
    // Both pairs share bucket ((prefix << 8) | 66) & 0x1FFF = 322, newest first.
    ASSERT_NE(table->buckets[322], nullptr);
    EXPECT_EQ(table->buckets[322]->codeOrSuffix, 259);
    EXPECT_EQ(table->buckets[322]->chain->codeOrSuffix, 258);
    EXPECT_EQ(findString(*table, 65, 66), 258);
    EXPECT_EQ(findString(*table, 97, 66), 259);
    // Prefix 1 also hashes to 322, so this miss depends on comparing prefixes along the chain.
    EXPECT_EQ(findString(*table, 1, 66), NoCode);
    EXPECT_EQ(findString(*table, 65, 67), NoCode);
    // With no prefix the string is a single root, whose code is its own value.
    EXPECT_EQ(findString(*table, NoCode, 200), 200);

    resetStringTable(*table);
    EXPECT_EQ(findString(*table, 65, 66), NoCode) << "a reset forgets every string";
}

TEST(StringTable, PlainModeStoresTheLastByte)
{
    TablePtr table = makeTable(8, false);
    resetStringTable(*table);
    addString(*table, 65, 66);
    EXPECT_EQ(table->entries[258].prefix, 65);
    EXPECT_EQ(table->entries[258].codeOrSuffix, 66);
    EXPECT_EQ(table->entries[258].chain, nullptr);
}

TEST(StringTable, FillsUpAtCode4095)
{
    TablePtr table = makeTable(2, true);
    resetStringTable(*table);
    uint16_t last = 0;
    // Two root bits make 6 the first free code. Adding the same pair repeatedly still uses a new
    // entry each time, filling 6 to 4094.
    while (table->nextCode < 4095)
        last = addString(*table, 0, 1);
    EXPECT_EQ(last, 4095);
    EXPECT_EQ(addString(*table, 1, 2), 4096);
    EXPECT_EQ(findString(*table, 1, 2), 4095);
    EXPECT_EQ(addString(*table, 2, 2), NoCode);
    EXPECT_EQ(table->nextCode, 4096);
    EXPECT_EQ(findString(*table, 2, 2), NoCode);
}

TEST(StringTable, FailedAllocationsLeaveNothing)
{
    int64_t live = testing::liveAllocations();
    // Failing the second allocation shows that the block already obtained is given back.
    for (int failing : {1, 2}) {
        StringTable *table = nullptr;
        testing::failAllocation(failing);
        EXPECT_EQ(createStringTable(table, 8, true), 0);
        testing::failAllocation(0);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(testing::liveAllocations(), live);
    }
    // A plain table is one block; freeing it releases exactly that.
    int64_t before = testing::allocationCount();
    TablePtr plain = makeTable(8, false);
    EXPECT_EQ(testing::allocationCount() - before, 1);
    plain.reset();
    EXPECT_EQ(testing::liveAllocations(), live);
}

} // namespace
} // namespace qk
