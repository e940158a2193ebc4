#include "exif.h"

#include <cstring>

namespace qktool {
namespace {

constexpr uint16_t orientationTag = 0x0112;
constexpr uint16_t shortType = 3;
constexpr size_t entrySize = 12; // tag, type, count, value or offset

struct Tiff {
    std::span<const uint8_t> bytes;
    bool little = false;

    [[nodiscard]] uint16_t u16(size_t at) const
    {
        return little ? uint16_t(bytes[at] | bytes[at + 1] << 8) : uint16_t(bytes[at] << 8 | bytes[at + 1]);
    }
    [[nodiscard]] uint32_t u32(size_t at) const
    {
        return little ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16
                      : uint32_t(u16(at)) << 16 | uint32_t(u16(at + 2));
    }
};

} // namespace

Orientation exifOrientation(std::span<const uint8_t> block)
{
    if (block.size() >= 6 && std::memcmp(block.data(), "Exif\0\0", 6) == 0)
        block = block.subspan(6);
    if (block.size() < 8)
        return Orientation::stored;
    Tiff tiff{block, false};
    if (std::memcmp(block.data(), "II", 2) == 0)
        tiff.little = true;
    else if (std::memcmp(block.data(), "MM", 2) != 0)
        return Orientation::stored;
    if (tiff.u16(2) != 42)
        return Orientation::stored;
    // Offsets count from the byte-order mark; each bound is checked in 64
    // bits, as an offset may be anything up to 4 GiB.
    const uint64_t directory = tiff.u32(4);
    if (directory + 2 > block.size())
        return Orientation::stored;
    const uint16_t entries = tiff.u16(size_t(directory));
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t entry = directory + 2 + i * entrySize;
        if (entry + entrySize > block.size())
            break;
        const auto at = size_t(entry);
        if (tiff.u16(at) != orientationTag)
            continue;
        // A SHORT of count 1 sits at the start of the value field.
        if (tiff.u16(at + 2) != shortType || tiff.u32(at + 4) != 1)
            return Orientation::stored;
        const uint16_t value = tiff.u16(at + 8);
        return value >= 1 && value <= 8 ? Orientation(value) : Orientation::stored;
    }
    return Orientation::stored;
}

} // namespace qktool
