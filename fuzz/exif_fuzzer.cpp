// The tool's EXIF reader on arbitrary bytes: it must stay inside the block,
// give one of the eight orientations, and read the same block the same
// with the "Exif\0\0" a JPEG's APP1 marker puts before it.
#include "fuzz_support.h"
#include "sources/exif.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const uint8_t> block(data, size);
    const qktool::Orientation orientation = qktool::exifOrientation(block);
    QKFUZZ_CHECK(uint8_t(orientation) >= 1 && uint8_t(orientation) <= 8);
    std::vector<uint8_t> named = {'E', 'x', 'i', 'f', 0, 0};
    named.insert(named.end(), block.begin(), block.end());
    if (!(size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0))
        QKFUZZ_CHECK(qktool::exifOrientation(named) == orientation);
    return 0;
}
