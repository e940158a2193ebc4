// The tool's picture readers on arbitrary bytes: as a PNG or JPEG (the format
// chosen by the first bytes, as the tool chooses it), whole and with some
// bytes taken first as a caller sniffing the format would, upright and as
// stored, and as a yuv4mpeg2 stream read frame by frame.  A small pixel
// limit keeps each run cheap; whatever is read must have the size it
// declares, within the limit.
#include "fuzz_support.h"
#include "sources/pictures.h"
#include "sources/y4m.h"

#include <algorithm>
#include <string>

namespace {

constexpr uint64_t maxPixels = uint64_t(1) << 20;

void checkPicture(const qktool::Picture &picture)
{
    const uint64_t pixels = uint64_t(picture.width) * picture.height;
    QKFUZZ_CHECK(pixels <= maxPixels);
    if (picture.indices.empty())
        QKFUZZ_CHECK(picture.rgba.size() == pixels * 4);
    else
        QKFUZZ_CHECK(picture.indices.size() == pixels && picture.rgba.empty());
}

std::FILE *openMemory(const qkfuzz::MemoryFile &file)
{
    std::FILE *in = std::fopen(file.path(), "rb");
    if (!in)
        qkfuzz::failure("opening the memory file");
    return in;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const qkfuzz::MemoryFile file(data, size);
    qktool::Picture picture;
    if (qktool::readPicture(file.path(), maxPixels, picture).empty()) {
        checkPicture(picture);
        // As stored, the same picture with its sides swapped or not.
        qktool::Picture stored;
        QKFUZZ_CHECK(qktool::readPicture(file.path(), maxPixels, stored, qktool::PictureRead::rgba,
                                         qktool::Orient::asStored)
                         .empty());
        QKFUZZ_CHECK((stored.width == picture.width && stored.height == picture.height) ||
                     (stored.width == picture.height && stored.height == picture.width));
        QKFUZZ_CHECK(stored.rgba.size() == picture.rgba.size());
    }

    std::FILE *in = openMemory(file);
    uint8_t head[64];
    const size_t taken = std::fread(head, 1, std::min<size_t>(size % 65, sizeof head), in);
    if (qktool::readPicture(in, "stream", maxPixels, picture, qktool::PictureRead::paletteWhenIndexed,
                            std::span<const uint8_t>(head, taken))
            .empty())
        checkPicture(picture);
    std::fclose(in);

    in = openMemory(file);
    qktool::Y4mReader reader;
    std::string error = reader.open(in, "stream", maxPixels);
    if (error.empty()) {
        QKFUZZ_CHECK(uint64_t(reader.width()) * reader.height() <= maxPixels);
        QKFUZZ_CHECK(reader.rateNumerator() > 0 && reader.rateDenominator() > 0);
        while (reader.next(error) == qktool::Y4mReader::Next::frame)
            QKFUZZ_CHECK(reader.rgba().size() == size_t(reader.width()) * reader.height() * 4);
    }
    std::fclose(in);
    return 0;
}
