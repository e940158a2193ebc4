// The dictionary of the GIF LZW coder and the constants of its codes.
//
// Codes 0 to 2^n - 1 are the roots (one-byte strings, n the root bits), 2^n
// is the clear code, 2^n + 1 the end code, and strings added while coding
// take the codes from 2^n + 2 up to 4095.  Each string is stored as the code
// of its prefix plus its last byte.
//
// The encoder and the decoder keep the same strings in layouts of their own,
// tuned for their lookups (a generation-tagged open-addressing hash in
// encoder.cpp; lengths, tails and window positions in decoder.cpp); they
// take the constants below from here.  This table is the plain form of the
// dictionary.
//
// In hash mode 8192 buckets find the code of a pair (prefix,
// byte).  The bucket index keeps the byte in its low n bits, so all entries
// reachable from one bucket end in the same byte: entries need not store the
// byte, and a lookup compares prefixes only.  Such entries store their own
// code instead.  In plain mode there are no buckets; entries
// store their last byte and are reached directly by code.
#ifndef QKGIF_SRC_LZW_STRING_TABLE_H
#define QKGIF_SRC_LZW_STRING_TABLE_H

#include <cstdint>

namespace qk {

inline constexpr uint16_t NoCode = 0xFFFF;
inline constexpr int tableCodes = 4096;
inline constexpr int bucketCount = 8192;
inline constexpr int maxRootBits = 11;

struct StringEntry {
    uint16_t prefix;       // code of the string without its last byte; NoCode for a root
    uint16_t codeOrSuffix; // hash mode: own code; plain mode: last byte (roots: own index)
    StringEntry *chain;    // hash mode: next entry of the same bucket
};

struct StringTable {
    uint8_t rootBits;
    uint16_t nextCode;     // code of the next added string; 0 until the first reset
    StringEntry *entries;  // tableCodes entries, in the same block as the table
    StringEntry **buckets; // hash mode: bucketCount heads; plain mode: null
};

// Creates a table for roots of rootBits bits (at most maxRootBits; the table
// does not check).  Returns 1, or 0 when memory ran out (out is left as it was).
[[nodiscard]] int createStringTable(StringTable *&out, uint8_t rootBits, bool withHash) noexcept;

// The bucket of a pair: the byte in the low rootBits bits, the prefix above.
[[nodiscard]] inline unsigned bucketIndex(const StringTable &table, uint16_t prefix, uint8_t byte) noexcept
{
    return ((static_cast<unsigned>(prefix) << table.rootBits) | byte) & (bucketCount - 1);
}

// Forgets every added string and returns the clear code.
uint16_t resetStringTable(StringTable &table) noexcept;

// Assigns nextCode to (prefix, byte) and returns the new nextCode, or NoCode
// when the table is full.  The byte must be below 2^rootBits.  Both coders
// call it once per code, so it is inline.
inline uint16_t addString(StringTable &table, uint16_t prefix, uint8_t byte) noexcept
{
    if (table.nextCode >= tableCodes)
        return NoCode;
    StringEntry &entry = table.entries[table.nextCode];
    entry.prefix = prefix;
    if (table.buckets) {
        entry.codeOrSuffix = table.nextCode;
        unsigned index = bucketIndex(table, prefix, byte);
        entry.chain = table.buckets[index];
        table.buckets[index] = &entry;
    } else {
        // Added strings lie above the roots, so only their last byte is stored.
        entry.codeOrSuffix = byte;
    }
    return ++table.nextCode;
}

// Hash mode: the code of (prefix, byte), or NoCode.  A NoCode prefix gives
// the root code of the byte.
[[nodiscard]] inline uint16_t findString(const StringTable &table, uint16_t prefix, uint8_t byte) noexcept
{
    if (prefix == NoCode)
        return byte;
    for (const StringEntry *entry = table.buckets[bucketIndex(table, prefix, byte)]; entry; entry = entry->chain) {
        if (entry->prefix == prefix)
            return entry->codeOrSuffix;
    }
    return NoCode;
}

void freeStringTable(StringTable *table) noexcept;

struct StringTableReleaser {
    void operator()(StringTable *table) const noexcept { freeStringTable(table); }
};

} // namespace qk

#endif
