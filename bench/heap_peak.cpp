// Prints the most heap the library holds while it decodes and encodes the
// photo workload, counted by the allocator layer.
#include "workloads.h"

#include "io/alloc_testing.h"
#include "qkgif.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int32_t fillRow(int32_t, void *record, void *userData)
{
    // The source offset comes from the row number in the record, not from a running position, so
    // the order in which rows are asked for doesn't matter. With a width of 1920, row 2 is copied
    // from byte 3840.
    auto &row = *static_cast<qkGifRowInfo *>(record);
    const auto &frame = *static_cast<const bench::Frame *>(userData);
    std::memcpy(row.pixels, frame.pixels.data() + size_t(row.row) * size_t(frame.width), size_t(row.count));
    return 1;
}

// Keeps nothing from the records, so the decode figure isn't raised by buffers of the benchmark's
// own.
int32_t ignore(int32_t, void *, void *) { return 1; }

} // namespace

int main()
{
    namespace seam = qk::testing;
    const bench::Workload w = bench::photo(1920, 1080);
    const bench::Frame &frame = w.frames[0];
    std::string path = (std::filesystem::temp_directory_path() / "qkgif-heap-photo.gif").string();

    qkGifHandle out = qkGifOpenWriteFile(path.c_str());
    std::vector<qkGifPaletteEntry> palette;
    for (const bench::Color &c : w.colors)
        palette.push_back({c.red, c.green, c.blue, 0});
    qkGifScreenInfo screen{0, w.width, w.height, 0, 1, int32_t(palette.size()), palette.data(), 0};
    qkGifImageInfo image{};
    image.width = frame.width;
    image.height = frame.height;
    image.rowCallback = fillRow;
    // The cast only fits the pointer to the field's type; fillRow reads the frame as const.
    image.rowUserData = const_cast<bench::Frame *>(&frame);
    if (!out)
        return 1;
    qkGifWriteFile(out, qkGifKindScreen, &screen); // -1 written; this screen is never refused
    // The peak read right after the reset is the baseline, taken once the screen is written, so
    // the difference below covers the image write alone.
    seam::resetPeakLiveBytes();
    long long writeHandleBytes = seam::peakLiveBytes();
    if (qkGifWriteFile(out, qkGifKindImage, &image) != 1)
        return 1;
    long long encodePeak = seam::peakLiveBytes() - writeHandleBytes;
    // Closing writes the trailer and flushes, so this must come before the file is opened for
    // reading.
    qkGifCloseWriteFile(out);

    qkGifHandle in = qkGifOpenReadFile(path.c_str());
    if (!in)
        return 1;
    // Without a second reset, a higher peak from encoding would carry over into the decode figure.
    seam::resetPeakLiveBytes();
    long long handleBytes = seam::peakLiveBytes();
    if (qkGifReadFile(in, ignore, nullptr) != 1)
        return 1;
    // Still includes the handle's bytes, unlike encodePeak; they are subtracted when printing.
    long long decodePeak = seam::peakLiveBytes();
    qkGifCloseReadFile(in);
    std::filesystem::remove(path);

    std::printf("peak heap, 1920x1080 photo (one row: %d bytes)\n", frame.width);
    std::printf("  decode: one qkGifReadFile call holds %lld bytes (%.1f KiB) besides the handle's %lld\n",
                decodePeak - handleBytes, (decodePeak - handleBytes) / 1024.0, handleBytes);
    std::printf("  encode: one image write holds %lld bytes (%.1f KiB) besides the handle's %lld\n", encodePeak,
                encodePeak / 1024.0, writeHandleBytes);
    return 0;
}
