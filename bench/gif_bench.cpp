// qkgif against its peers, in one Google Benchmark run on the same inputs:
//
// - decode: whole files into palette indices: qkgif (qkGifReadFile with rows
//   copied into a frame buffer), giflib (DGifSlurp) and Wuffs (its GIF
//   decoder into an indexed pixel buffer);
// - composite: every frame of an animation as the whole canvas in 32-bit
//   colour: qkgif::Animation, Wuffs with BGRA output, and giflib with a plain
//   compositing loop over a 256-entry colour table;
// - encode: the same images written to a file: qkgif, giflib (EGifPutLine)
//   and cgif (only for images that cover the whole canvas, the only kind it
//   writes);
// - raw LZW: qkgif's coder against memcpy of the same bytes.
//
// Throughput counts the pixels of the images (one byte each) per second.
// The table at the end gives, for each operation, giflib's median throughput
// and every contender's median as a ratio to it (above 1: faster).  Wuffs
// takes part when its release was found at build time; cgif and giflib are
// Debian packages.  Real files from ../shared/corpus join the generated
// workloads when they are there.
//
// Every contender allocates what a host of it allocates, for every file: its
// decoder or Animation, the file's bytes where it reads them into memory, the
// canvas or frame buffer (cleared through calloc where it must start
// transparent).  "qkgif-reused" composites with one Animation kept from file
// to file, as a viewer showing many files can; "wuffs-kept" reads each file
// into a buffer kept from file to file, as a viewer or a server that keeps
// its buffer does, and still allocates its decoder and canvas per file.  The
// last column sets qkgif against that stricter Wuffs directly.  With --rounds=N the
// benchmark runs itself N times with the allocator a host gets (glibc's
// defaults) and N times with a warm heap (glibc tuned never to give memory
// back to the system, GLIBC_TUNABLES below), alternating, and sets both
// medians side by side: the difference is what allocation and page faults
// cost each contender.
#include "workloads.h"

#include "qkgif.h"
#include "qkgif/animation.hpp"

#include <benchmark/benchmark.h>
#include <cgif.h>
#include <gif_lib.h>

#if QKGIF_BENCH_WUFFS
#include "wuffs_modules.h"
#include <wuffs-v0.4.c>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// A block a host takes from malloc, or from calloc when it must start
// cleared: calloc hands a fresh block from the system over without a pass.
struct FreeBlock {
    void operator()(void *block) const noexcept { std::free(block); }
};
using HostBlock = std::unique_ptr<uint8_t[], FreeBlock>;

HostBlock hostBlock(size_t bytes, bool cleared)
{
    void *block = cleared ? std::calloc(std::max<size_t>(bytes, 1), 1) : std::malloc(std::max<size_t>(bytes, 1));
    if (!block)
        std::abort();
    return HostBlock(static_cast<uint8_t *>(block));
}

using bench::Frame;
using bench::Workload;

const std::vector<Workload> &workloads()
{
    static const std::vector<Workload> all = {
        bench::photo(1920, 1080),
        bench::flat(1920, 1080),
        bench::animation(480, 270, 100),
        bench::icons(1000),
        bench::photo(1920, 1080, true),
        bench::sprites(400, false),
        bench::sprites(400, true),
    };
    return all;
}

std::string benchPath(const std::string &name)
{
    return (std::filesystem::temp_directory_path() / ("qkgif-bench-" + name + ".gif")).string();
}

int bitsFor(size_t colors)
{
    int bits = 1;
    while ((size_t{1} << bits) < colors)
        ++bits;
    return bits;
}

// ---- qkgif ----------------------------------------------------------------

std::vector<qkGifPaletteEntry> toEntries(const std::vector<bench::Color> &colors)
{
    std::vector<qkGifPaletteEntry> entries;
    for (const bench::Color &c : colors)
        entries.push_back({c.red, c.green, c.blue, 0});
    return entries;
}

int32_t fillRow(int32_t, void *record, void *userData)
{
    auto &row = *static_cast<qkGifRowInfo *>(record);
    const auto &frame = *static_cast<const Frame *>(userData);
    std::memcpy(row.pixels, frame.pixels.data() + size_t(row.row) * size_t(frame.width), size_t(row.count));
    return 1;
}

void encodeQkgif(const Workload &w, const std::string &path)
{
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    std::vector<qkGifPaletteEntry> global = toEntries(w.colors);
    qkGifScreenInfo screen{0, w.width, w.height, 0, !global.empty(), int32_t(global.size()), global.data(), 0};
    qkGifWriteFile(handle, qkGifKindScreen, &screen); // -1 written; this screen is never refused
    std::vector<qkGifPaletteEntry> local;
    for (const Frame &frame : w.frames) {
        qkGifImageInfo image{};
        image.left = frame.left;
        image.top = frame.top;
        image.width = frame.width;
        image.height = frame.height;
        image.interlaced = frame.interlaced;
        if (!frame.localColors.empty()) {
            local = toEntries(frame.localColors);
            image.hasLocalPalette = 1;
            image.colorCount = int32_t(local.size());
            image.palette = local.data();
        }
        if (frame.transparentIndex >= 0 || frame.disposal || frame.delay) {
            image.hasGraphicControl = 1;
            image.transparent = frame.transparentIndex >= 0;
            image.transparentIndex = uint8_t(std::max(frame.transparentIndex, 0));
            image.disposal = uint8_t(frame.disposal);
            image.delay = frame.delay;
        }
        image.rowCallback = fillRow;
        image.rowUserData = const_cast<Frame *>(&frame);
        if (qkGifWriteFile(handle, qkGifKindImage, &image) != 1)
            std::abort();
    }
    qkGifCloseWriteFile(handle);
}

// A host's frame buffer: every row lands at its place on the canvas.
struct Canvas {
    HostBlock pixels;
    int32_t width = 0, height = 0;
    int32_t left = 0, top = 0;
    size_t imagePixels = 0;
};

int32_t keepRows(int32_t kind, void *record, void *userData)
{
    auto &canvas = *static_cast<Canvas *>(userData);
    if (kind == qkGifKindScreen) {
        auto &screen = *static_cast<qkGifScreenInfo *>(record);
        canvas.width = screen.width;
        canvas.height = screen.height;
        canvas.pixels = hostBlock(size_t(screen.width) * size_t(screen.height), true);
    } else if (kind == qkGifKindImage) {
        auto &image = *static_cast<qkGifImageInfo *>(record);
        canvas.left = image.left;
        canvas.top = image.top;
        canvas.imagePixels += size_t(image.width) * size_t(image.height);
    } else if (kind == qkGifKindRow) {
        // Rows outside the screen (real files have some) are dropped.
        auto &row = *static_cast<qkGifRowInfo *>(record);
        const int32_t y = canvas.top + row.row;
        const int32_t count = std::min(row.count, canvas.width - canvas.left);
        if (y < canvas.height && count > 0)
            std::memcpy(canvas.pixels.get() + size_t(y) * size_t(canvas.width) + size_t(canvas.left), row.pixels,
                        size_t(count));
    }
    return 1;
}

size_t decodeQkgif(const std::string &path)
{
    Canvas canvas;
    qkGifHandle handle = qkGifOpenReadFile(path.c_str());
    if (!handle || qkGifReadFile(handle, keepRows, &canvas) != 1)
        std::abort();
    qkGifCloseReadFile(handle);
    benchmark::DoNotOptimize(canvas.pixels.get());
    return canvas.imagePixels;
}

bool takeFrame(const qkgif::Frame &frame)
{
    benchmark::DoNotOptimize(frame.rgba.data());
    return true;
}

void compositeQkgif(const std::string &path)
{
    qkgif::Animation animation;
    if (animation.read(path.c_str(), takeFrame) != qkgif::AnimationStatus::ok)
        std::abort();
}

// One Animation for every file, as a viewer that shows many files keeps it.
void compositeQkgifReused(qkgif::Animation &animation, const std::string &path)
{
    if (animation.read(path.c_str(), takeFrame) != qkgif::AnimationStatus::ok)
        std::abort();
}

// ---- giflib ---------------------------------------------------------------

ColorMapObject *giflibMap(const std::vector<bench::Color> &colors)
{
    std::vector<GifColorType> entries;
    for (const bench::Color &c : colors)
        entries.push_back({c.red, c.green, c.blue});
    return GifMakeMapObject(int(entries.size()), entries.data());
}

// Rows in the order the image stores them, which is what EGifPutLine takes.
std::vector<int> storedRowOrder(const Frame &frame)
{
    std::vector<int> rows;
    if (!frame.interlaced) {
        for (int y = 0; y < frame.height; ++y)
            rows.push_back(y);
        return rows;
    }
    for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
        for (int y = start; y < frame.height; y += step)
            rows.push_back(y);
    return rows;
}

void encodeGiflib(const Workload &w, const std::string &path)
{
    int error = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
    ColorMapObject *global = w.colors.empty() ? nullptr : giflibMap(w.colors);
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, w.width, w.height, global ? bitsFor(w.colors.size()) : 8, 0, global);
    for (const Frame &frame : w.frames) {
        if (frame.transparentIndex >= 0 || frame.disposal || frame.delay) {
            GraphicsControlBlock control{frame.disposal, false, frame.delay,
                                         frame.transparentIndex >= 0 ? frame.transparentIndex : NO_TRANSPARENT_COLOR};
            GifByteType bytes[4];
            size_t length = EGifGCBToExtension(&control, bytes);
            EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), bytes);
        }
        ColorMapObject *local = frame.localColors.empty() ? nullptr : giflibMap(frame.localColors);
        EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlaced, local);
        for (int y : storedRowOrder(frame))
            EGifPutLine(gif, const_cast<GifPixelType *>(frame.pixels.data() + size_t(y) * size_t(frame.width)),
                        frame.width);
        if (local)
            GifFreeMapObject(local);
    }
    EGifCloseFile(gif, &error);
    if (global)
        GifFreeMapObject(global);
}

void decodeGiflib(const std::string &path)
{
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif || DGifSlurp(gif) != GIF_OK)
        std::abort();
    benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits);
    DGifCloseFile(gif, &error);
}

// The part [begin, end) of a span of length at start that lies in [0, limit).
void clipSpan(int start, int length, int limit, int &begin, int &end)
{
    begin = std::clamp(start, 0, limit);
    end = std::clamp(start + length, 0, limit);
}

// Copies (or, without from, clears) a rectangle of a canvas of 32-bit pixels.
void restoreRect(std::span<uint32_t> to, const uint32_t *from, int canvasWidth, int canvasHeight,
                 const GifImageDesc &rect)
{
    int x0, x1, y0, y1;
    clipSpan(rect.Left, rect.Width, canvasWidth, x0, x1);
    clipSpan(rect.Top, rect.Height, canvasHeight, y0, y1);
    for (int y = y0; y < y1 && x0 < x1; ++y) {
        uint32_t *row = to.data() + size_t(y) * size_t(canvasWidth);
        if (from)
            std::memcpy(row + x0, from + (row + x0 - to.data()), size_t(x1 - x0) * 4);
        else
            std::memset(row + x0, 0, size_t(x1 - x0) * 4);
    }
}

// giflib reads the whole file, then a plain loop draws each frame over the
// canvas through a table of 256 ready RGBA words, as a host of giflib writes
// it.  The disposal of a frame applies after it was shown.
void compositeGiflib(const std::string &path)
{
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif || DGifSlurp(gif) != GIF_OK)
        std::abort();
    const int width = gif->SWidth, height = gif->SHeight;
    std::vector<uint32_t> saved;
    HostBlock block = hostBlock(size_t(width) * size_t(height) * 4, true);
    const std::span<uint32_t> canvas(reinterpret_cast<uint32_t *>(block.get()), size_t(width) * size_t(height));
    uint32_t table[256];
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage &image = gif->SavedImages[i];
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
        DGifSavedExtensionToGCB(gif, i, &control);
        const ColorMapObject *map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        const int colors = map ? map->ColorCount : 0;
        for (int c = 0; c < 256; ++c) {
            const GifColorType rgb = c < colors ? map->Colors[c] : GifColorType{0, 0, 0};
            table[c] = uint32_t(rgb.Red) | uint32_t(rgb.Green) << 8 | uint32_t(rgb.Blue) << 16 | 0xFF000000u;
        }
        const GifImageDesc &rect = image.ImageDesc;
        if (control.DisposalMode == DISPOSE_PREVIOUS) {
            saved.resize(canvas.size());
            restoreRect(saved, canvas.data(), width, height, rect);
        }
        int x0, x1, y0, y1;
        clipSpan(rect.Left, rect.Width, width, x0, x1);
        clipSpan(rect.Top, rect.Height, height, y0, y1);
        const int transparent = control.TransparentColor;
        for (int y = y0; y < y1 && x0 < x1; ++y) {
            const uint8_t *in = image.RasterBits + size_t(y - rect.Top) * size_t(rect.Width) + (x0 - rect.Left);
            uint32_t *out = canvas.data() + size_t(y) * size_t(width);
            for (int x = x0; x < x1; ++x, ++in)
                if (*in != transparent)
                    out[x] = table[*in];
        }
        benchmark::DoNotOptimize(canvas.data()); // the frame is shown
        if (control.DisposalMode == DISPOSE_BACKGROUND)
            restoreRect(canvas, nullptr, width, height, rect);
        else if (control.DisposalMode == DISPOSE_PREVIOUS)
            restoreRect(canvas, saved.data(), width, height, rect);
    }
    DGifCloseFile(gif, &error);
}

// ---- cgif -----------------------------------------------------------------

std::vector<uint8_t> rgbBytes(const std::vector<bench::Color> &colors)
{
    std::vector<uint8_t> bytes;
    for (const bench::Color &c : colors)
        bytes.insert(bytes.end(), {c.red, c.green, c.blue});
    return bytes;
}

// cgif writes frames that cover the whole canvas, without disposal methods.
void encodeCgif(const Workload &w, const std::string &path)
{
    std::vector<uint8_t> global = rgbBytes(w.colors);
    CGIF_Config config{};
    config.pGlobalPalette = global.empty() ? nullptr : global.data();
    config.path = path.c_str();
    config.attrFlags = (w.frames.size() > 1 ? CGIF_ATTR_IS_ANIMATED : 0) | (global.empty() ? CGIF_ATTR_NO_GLOBAL_TABLE : 0);
    config.width = uint16_t(w.width);
    config.height = uint16_t(w.height);
    config.numGlobalPaletteEntries = uint16_t(w.colors.size());
    CGIF *gif = cgif_newgif(&config);
    if (!gif)
        std::abort();
    std::vector<uint8_t> local;
    for (const Frame &frame : w.frames) {
        CGIF_FrameConfig frameConfig{};
        frameConfig.pImageData = const_cast<uint8_t *>(frame.pixels.data());
        if (frame.interlaced)
            frameConfig.attrFlags |= CGIF_FRAME_ATTR_INTERLACED;
        if (!frame.localColors.empty()) {
            local = rgbBytes(frame.localColors);
            frameConfig.attrFlags |= CGIF_FRAME_ATTR_USE_LOCAL_TABLE;
            frameConfig.pLocalPalette = local.data();
            frameConfig.numLocalPaletteEntries = uint16_t(frame.localColors.size());
        }
        if (cgif_addframe(gif, &frameConfig) != CGIF_OK)
            std::abort();
    }
    if (cgif_close(gif) != CGIF_OK)
        std::abort();
}

// ---- Wuffs ----------------------------------------------------------------

#if QKGIF_BENCH_WUFFS
// Reads the whole file into the block that place(size) gives.
template <class Place> void readWholeFile(const std::string &path, size_t &size, Place &&place)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        std::abort();
    std::fseek(file, 0, SEEK_END);
    size = size_t(std::ftell(file));
    std::fseek(file, 0, SEEK_SET);
    if (std::fread(place(size), 1, size, file) != size)
        std::abort();
    std::fclose(file);
}

// The whole file in a block of its size.
HostBlock readWholeFile(const std::string &path, size_t &size)
{
    HostBlock bytes;
    readWholeFile(path, size, [&](size_t needed) { return (bytes = hostBlock(needed, false)).get(); });
    return bytes;
}

bool wuffsOk(const wuffs_base__status &status)
{
    if (status.repr && std::getenv("QKGIF_BENCH_DEBUG"))
        std::fprintf(stderr, "wuffs: %s\n", status.repr);
    return status.repr == nullptr;
}

// A buffer kept from file to file, as a viewer or a server that reads many
// files keeps it: it grows to the largest file and is never given back.
struct KeptFileBuffer {
    HostBlock bytes;
    size_t capacity = 0;
};

// The whole file in the kept buffer, which grows when the file is larger.
uint8_t *readIntoKept(const std::string &path, KeptFileBuffer &kept, size_t &size)
{
    readWholeFile(path, size, [&](size_t needed) {
        if (kept.capacity < needed) {
            kept.bytes = hostBlock(needed, false);
            kept.capacity = needed;
        }
        return kept.bytes.get();
    });
    return kept.bytes.get();
}

// A Wuffs GIF decoder over a whole file in memory, as a viewer uses it: in
// a block of its own, or in a buffer kept from file to file.
struct WuffsReader {
    size_t size = 0;
    HostBlock bytes;
    std::unique_ptr<wuffs_gif__decoder, decltype(&std::free)> decoder{wuffs_gif__decoder__alloc(), &std::free};
    wuffs_base__io_buffer source{};
    wuffs_base__image_config config{};
    uint32_t width = 0, height = 0;

    explicit WuffsReader(const std::string &path) : bytes(readWholeFile(path, size)) { start(bytes.get()); }
    WuffsReader(const std::string &path, KeptFileBuffer &kept) { start(readIntoKept(path, kept, size)); }

    void start(uint8_t *file)
    {
        source = wuffs_base__ptr_u8__reader(file, size, true);
        if (!decoder || !wuffsOk(wuffs_gif__decoder__decode_image_config(decoder.get(), &config, &source)))
            std::abort();
        width = wuffs_base__pixel_config__width(&config.pixcfg);
        height = wuffs_base__pixel_config__height(&config.pixcfg);
    }

    // Sets the pixel buffer up over memory in the given format.
    void bind(wuffs_base__pixel_buffer &buffer, uint32_t format, std::span<uint8_t> memory)
    {
        wuffs_base__pixel_config__set(&config.pixcfg, format, WUFFS_BASE__PIXEL_SUBSAMPLING__NONE, width, height);
        if (!wuffsOk(wuffs_base__pixel_buffer__set_from_slice(&buffer, &config.pixcfg,
                                                               wuffs_base__make_slice_u8(memory.data(), memory.size()))))
            std::abort();
    }

    // The next frame's configuration; false after the last frame.
    bool nextFrame(wuffs_base__frame_config &frame)
    {
        wuffs_base__status status = wuffs_gif__decoder__decode_frame_config(decoder.get(), &frame, &source);
        if (status.repr == wuffs_base__note__end_of_data)
            return false;
        if (!wuffsOk(status))
            std::abort();
        return true;
    }

    void draw(wuffs_base__pixel_buffer &buffer, wuffs_base__pixel_blend blend)
    {
        if (!wuffsOk(wuffs_gif__decoder__decode_frame(decoder.get(), &buffer, &source, blend,
                                                      wuffs_base__empty_slice_u8(), nullptr)))
            std::abort();
    }
};

void decodeWuffs(WuffsReader &reader)
{
    // Indexed pixels, with room for the 1024-byte palette Wuffs keeps behind them.
    const size_t bytes = size_t(reader.width) * reader.height + 1024;
    HostBlock pixels = hostBlock(bytes, true);
    wuffs_base__pixel_buffer buffer;
    reader.bind(buffer, WUFFS_BASE__PIXEL_FORMAT__INDEXED__BGRA_BINARY, {pixels.get(), bytes});
    wuffs_base__frame_config frame{};
    while (reader.nextFrame(frame))
        reader.draw(buffer, WUFFS_BASE__PIXEL_BLEND__SRC);
    benchmark::DoNotOptimize(pixels.get());
}

// Copies (or, without from, clears) a frame's rectangle of a BGRA canvas.
void restoreWuffsRect(uint8_t *to, const uint8_t *from, uint32_t canvasWidth, const wuffs_base__rect_ie_u32 &rect)
{
    for (uint32_t y = rect.min_incl_y; y < rect.max_excl_y && rect.min_incl_x < rect.max_excl_x; ++y) {
        size_t at = (size_t(y) * canvasWidth + rect.min_incl_x) * 4;
        size_t bytes = size_t(rect.max_excl_x - rect.min_incl_x) * 4;
        if (from)
            std::memcpy(to + at, from + at, bytes);
        else
            std::memset(to + at, 0, bytes);
    }
}

// Composited frames the way Wuffs's own notes describe: the canvas cleared
// at the first frame, a copy of the rectangle kept before a restore-previous
// frame, SRC when the frame overwrites and SRC_OVER otherwise, and the
// frame's disposal applied after it was shown.
void compositeWuffs(WuffsReader &reader)
{
    const size_t bytes = size_t(reader.width) * reader.height * 4;
    HostBlock block = hostBlock(bytes, true);
    uint8_t *const canvas = block.get();
    std::vector<uint8_t> saved;
    wuffs_base__pixel_buffer buffer;
    reader.bind(buffer, WUFFS_BASE__PIXEL_FORMAT__BGRA_PREMUL, {canvas, bytes});
    wuffs_base__frame_config frame{};
    while (reader.nextFrame(frame)) {
        const wuffs_base__rect_ie_u32 rect = wuffs_base__frame_config__bounds(&frame);
        const wuffs_base__animation_disposal disposal = wuffs_base__frame_config__disposal(&frame);
        if (disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_PREVIOUS) {
            saved.resize(bytes);
            restoreWuffsRect(saved.data(), canvas, reader.width, rect);
        }
        reader.draw(buffer, wuffs_base__frame_config__overwrite_instead_of_blend(&frame)
                                ? WUFFS_BASE__PIXEL_BLEND__SRC
                                : WUFFS_BASE__PIXEL_BLEND__SRC_OVER);
        benchmark::DoNotOptimize(canvas); // the frame is shown
        if (disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_BACKGROUND)
            restoreWuffsRect(canvas, nullptr, reader.width, rect);
        else if (disposal == WUFFS_BASE__ANIMATION_DISPOSAL__RESTORE_PREVIOUS)
            restoreWuffsRect(canvas, saved.data(), reader.width, rect);
    }
}

// Runs operation over the file, read into a block of its own or, with a
// buffer, into that buffer.
std::function<void()> wuffsRun(void (*operation)(WuffsReader &), const std::string &path,
                               std::shared_ptr<KeptFileBuffer> buffer)
{
    return [operation, path, buffer] {
        if (buffer) {
            WuffsReader reader(path, *buffer);
            operation(reader);
        } else {
            WuffsReader reader(path);
            operation(reader);
        }
    };
}
#endif

// ---- raw LZW --------------------------------------------------------------

struct LzwSource {
    const uint8_t *data;
    size_t size, offset;
    int32_t chunk;
};

int32_t readSource(int32_t *count, const uint8_t **data, void *userData)
{
    auto &source = *static_cast<LzwSource *>(userData);
    if (source.offset >= source.size)
        return qkLZWInputEnd;
    *count = int32_t(std::min<size_t>(size_t(source.chunk), source.size - source.offset));
    *data = source.data + source.offset;
    source.offset += size_t(*count);
    return qkLZWInputData;
}

struct LzwSink {
    uint8_t *data;
    size_t offset;
};

int32_t writeSink(int32_t count, const uint8_t *data, void *userData)
{
    auto &sink = *static_cast<LzwSink *>(userData);
    std::memcpy(sink.data + sink.offset, data, size_t(count));
    sink.offset += size_t(count);
    return 1;
}

// Codes bytes as a host would stream them: 4096-byte chunks in, 255-byte
// blocks out, as in a GIF file.
size_t compress(const std::vector<uint8_t> &in, uint8_t codeSize, std::vector<uint8_t> &out)
{
    // One user pointer serves both procedures.
    struct Pair {
        LzwSource source;
        LzwSink sink;
    } pair{{in.data(), in.size(), 0, 4096}, {out.data(), 0}};
    qkLZWCallbacks callbacks{nullptr, nullptr, &pair, 255};
    callbacks.read = [](int32_t *count, const uint8_t **data, void *user) {
        return readSource(count, data, &static_cast<Pair *>(user)->source);
    };
    callbacks.write = [](int32_t count, const uint8_t *data, void *user) {
        return writeSink(count, data, &static_cast<Pair *>(user)->sink);
    };
    qkLZWParams params{12, codeSize};
    if (qkLZWCompress(&callbacks, &params) != qkLZWResultOk)
        std::abort();
    return pair.sink.offset;
}

void decompress(const std::vector<uint8_t> &in, size_t size, uint8_t codeSize, std::vector<uint8_t> &out)
{
    struct Pair {
        LzwSource source;
        LzwSink sink;
    } pair{{in.data(), size, 0, 255}, {out.data(), 0}};
    qkLZWCallbacks callbacks{nullptr, nullptr, &pair, 4096};
    callbacks.read = [](int32_t *count, const uint8_t **data, void *user) {
        return readSource(count, data, &static_cast<Pair *>(user)->source) == qkLZWInputData ? 1 : -1;
    };
    callbacks.write = [](int32_t count, const uint8_t *data, void *user) {
        return writeSink(count, data, &static_cast<Pair *>(user)->sink);
    };
    qkLZWParams params{12, codeSize};
    if (qkLZWDecompress(&callbacks, &params) != qkLZWResultOk)
        std::abort();
}

// ---- inputs and operations --------------------------------------------------

// A file to decode: a generated workload, written by qkgif, or a real file.
struct Input {
    std::string name;
    std::string path;
    const Workload *workload; // null for a real file
};

// The corpus of real files: QKGIF_CORPUS when set, else ../shared/corpus.
std::filesystem::path corpusDir()
{
    const char *set = std::getenv("QKGIF_CORPUS");
    return set && *set ? std::filesystem::path(set) : std::filesystem::path(QKGIF_SHARED_CORPUS_DIR);
}

const std::vector<Input> &inputs()
{
    static const std::vector<Input> all = [] {
        std::vector<Input> list;
        for (const Workload &w : workloads())
            list.push_back({w.name, benchPath(w.name), &w});
        const std::filesystem::path corpus = corpusDir() / "wuffs";
        const struct {
            const char *name, *file;
        } real[] = {{"harvesters", "harvesters.gif"},
                    {"hibiscus", "hibiscus.regular.gif"},
                    {"muybridge", "gifplayer-muybridge.gif"}};
        for (const auto &file : real)
            if (std::filesystem::exists(corpus / file.file))
                list.push_back({file.name, (corpus / file.file).string(), nullptr});
        return list;
    }();
    return all;
}

// The pixels of all images of an input, as the decoders deliver them.
size_t pixelsOf(const Input &input)
{
    return input.workload ? input.workload->pixelCount() : decodeQkgif(input.path);
}

// The generated files, written by qkgif, which every decoder then reads.
void prepareFiles()
{
    for (const Workload &w : workloads())
        encodeQkgif(w, benchPath(w.name));
}

struct Operation {
    std::string name;              // operation/input/contender
    const Input *input;            // null for raw LZW
    std::function<void()> prepare; // what the timing leaves out
    std::function<void()> run;
};

// State of a raw LZW operation, made by its prepare step.
struct LzwRun {
    const std::vector<uint8_t> *pixels = nullptr;
    uint8_t codeSize = 8;
    std::vector<uint8_t> stream, output;
    size_t streamSize = 0;
};

std::vector<Operation> operations()
{
    std::vector<Operation> list;
    auto nothing = [] {};
    for (const Input &input : inputs()) {
        const std::string file = input.path, name = input.name;
        list.push_back({"decode/" + name + "/qkgif", &input, nothing, [file] { decodeQkgif(file); }});
        list.push_back({"decode/" + name + "/giflib", &input, nothing, [file] { decodeGiflib(file); }});
#if QKGIF_BENCH_WUFFS
        auto fileBuffer = std::make_shared<KeptFileBuffer>();
        list.push_back({"decode/" + name + "/wuffs", &input, nothing, wuffsRun(decodeWuffs, file, nullptr)});
        list.push_back({"decode/" + name + "/wuffs-kept", &input, nothing, wuffsRun(decodeWuffs, file, fileBuffer)});
#endif
        // Every input is composited: a file of one image is a frame too.
        {
            auto kept = std::make_shared<qkgif::Animation>();
            list.push_back({"composite/" + name + "/qkgif", &input, nothing, [file] { compositeQkgif(file); }});
            list.push_back({"composite/" + name + "/qkgif-reused", &input, nothing,
                            [file, kept] { compositeQkgifReused(*kept, file); }});
            list.push_back({"composite/" + name + "/giflib", &input, nothing, [file] { compositeGiflib(file); }});
#if QKGIF_BENCH_WUFFS
            list.push_back({"composite/" + name + "/wuffs", &input, nothing, wuffsRun(compositeWuffs, file, nullptr)});
            list.push_back({"composite/" + name + "/wuffs-kept", &input, nothing,
                            wuffsRun(compositeWuffs, file, fileBuffer)});
#endif
        }
        if (const Workload *w = input.workload) {
            list.push_back({"encode/" + name + "/qkgif", &input, nothing,
                            [w, name] { encodeQkgif(*w, benchPath(name + "-out-qkgif")); }});
            list.push_back({"encode/" + name + "/giflib", &input, nothing,
                            [w, name] { encodeGiflib(*w, benchPath(name + "-out-giflib")); }});
            if (!w->hasPartialFrames())
                list.push_back({"encode/" + name + "/cgif", &input, nothing,
                                [w, name] { encodeCgif(*w, benchPath(name + "-out-cgif")); }});
        }
    }
    for (const Workload *w : {&workloads()[0], &workloads()[1]}) {
        auto state = std::make_shared<LzwRun>();
        auto prepare = [state, w] {
            if (state->pixels)
                return;
            state->pixels = &w->frames[0].pixels;
            state->codeSize = uint8_t(std::max(2, bitsFor(w->colors.size())));
            state->stream.resize(state->pixels->size() * 2 + 1024);
            state->output.resize(state->pixels->size());
            state->streamSize = compress(*state->pixels, state->codeSize, state->stream);
        };
        list.push_back({"lzw-decode/" + w->name + "/qkgif", nullptr, prepare, [state] {
                            decompress(state->stream, state->streamSize, state->codeSize, state->output);
                        }});
        list.push_back({"lzw-encode/" + w->name + "/qkgif", nullptr, prepare,
                        [state] { compress(*state->pixels, state->codeSize, state->stream); }});
        for (const char *op : {"lzw-decode", "lzw-encode"})
            list.push_back({std::string(op) + "/" + w->name + "/memcpy", nullptr, prepare, [state] {
                                std::memcpy(state->output.data(), state->pixels->data(), state->pixels->size());
                                benchmark::ClobberMemory();
                            }});
    }
    return list;
}

void registerAll(const std::vector<Operation> &list)
{
    prepareFiles();
    std::map<const Input *, size_t> pixels;
    for (const Operation &op : list) {
        op.prepare();
        size_t bytes = 0;
        if (op.input) {
            auto known = pixels.find(op.input);
            bytes = known != pixels.end() ? known->second : (pixels[op.input] = pixelsOf(*op.input));
        } else {
            bytes = workloads()[op.name.find("/photo/") != std::string::npos ? 0 : 1].pixelCount();
        }
        benchmark::RegisterBenchmark(op.name.c_str(), [bytes, run = op.run](benchmark::State &state) {
            for (auto _ : state)
                run();
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
        })->Unit(benchmark::kMillisecond);
    }
}

// Throughputs in MB/s by operation/input/contender, of one allocator.
using Rates = std::map<std::string, double>;

// The warm heap: glibc keeps what is freed, so that a block allocated again
// comes without system calls or page faults.
constexpr const char *warmHeapTunables =
    "glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=1073741824";

const char *const contenders[] = {"qkgif", "qkgif-reused", "wuffs", "wuffs-kept", "cgif"};

// Sets each operation's rates against giflib's, one group of columns per
// allocator, and raw LZW beside memcpy.
void printTables(const std::vector<std::pair<std::string, Rates>> &groups)
{
    // Operations in the order of the rates' names, each once.
    std::vector<std::map<std::string, std::map<std::string, double>>> tables;
    std::map<std::string, bool> operations;
    for (const auto &[title, rates] : groups) {
        auto &table = tables.emplace_back();
        for (const auto &[name, rate] : rates) {
            auto slash = name.rfind('/');
            table[name.substr(0, slash)][name.substr(slash + 1)] = rate;
            operations[name.substr(0, slash)] = true;
        }
    }
    std::printf("\nmedian throughput; each contender as a ratio to giflib (above 1: faster)\n");
    std::printf("%-24s", "");
    for (const auto &group : groups)
        std::printf(" | %-70s", group.first.c_str());
    std::printf("\n%-24s", "operation");
    for (size_t g = 0; g < groups.size(); ++g)
        std::printf(" | %11s %8s %8s %8s %8s %8s %9s", "giflib MB/s", "qkgif", "reused", "wuffs", "w-kept", "cgif", "qk/w-kept");
    std::printf("\n");
    for (const auto &[operation, known] : operations) {
        if (operation.starts_with("lzw-"))
            continue;
        std::printf("%-24s", operation.c_str());
        for (const auto &table : tables) {
            auto rates = table.find(operation);
            if (rates == table.end() || !rates->second.count("giflib")) {
                std::printf(" | %11s %8s %8s %8s %8s %8s %9s", "-", "-", "-", "-", "-", "-", "-");
                continue;
            }
            const double giflib = rates->second.at("giflib");
            std::printf(" | %11.1f", giflib);
            for (const char *contender : contenders) {
                auto found = rates->second.find(contender);
                if (found == rates->second.end())
                    std::printf(" %8s", "-");
                else
                    std::printf(" %8.2f", found->second / giflib);
            }
            auto ours = rates->second.find("qkgif"), kept = rates->second.find("wuffs-kept");
            if (ours == rates->second.end() || kept == rates->second.end())
                std::printf(" %9s", "-");
            else
                std::printf(" %9.2f", ours->second / kept->second);
        }
        std::printf("\n");
    }
    std::printf("\n%-24s", "raw LZW");
    for (size_t g = 0; g < groups.size(); ++g)
        std::printf(" | %11s %12s", "qkgif MB/s", "memcpy MB/s");
    std::printf("\n");
    for (const auto &[operation, known] : operations) {
        if (!operation.starts_with("lzw-"))
            continue;
        std::printf("%-24s", operation.c_str());
        for (const auto &table : tables) {
            auto rates = table.find(operation);
            auto ours = rates == table.end() ? nullptr : &rates->second;
            if (ours && ours->count("qkgif") && ours->count("memcpy"))
                std::printf(" | %11.1f %12.1f", ours->at("qkgif"), ours->at("memcpy"));
            else
                std::printf(" | %11s %12s", "-", "-");
        }
        std::printf("\n");
    }
}

// Keeps each benchmark's median (or single) throughput; writes them to a
// file for the run that started this one, or prints the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    explicit TableReporter(std::string ratesFile) : ConsoleReporter(OO_None), ratesFile_(std::move(ratesFile)) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single)
                rates_[run.run_name.function_name] = run.counters.at("bytes_per_second") / 1e6;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (!ratesFile_.empty()) {
            FILE *file = std::fopen(ratesFile_.c_str(), "w");
            if (!file)
                std::abort();
            for (const auto &[name, rate] : rates_)
                std::fprintf(file, "%.6f %s\n", rate, name.c_str());
            std::fclose(file);
            return;
        }
        const char *tunables = std::getenv("GLIBC_TUNABLES");
        printTables({{tunables && *tunables ? std::string("GLIBC_TUNABLES=") + tunables
                                            : std::string("default allocator"),
                      rates_}});
    }

private:
    std::string ratesFile_;
    Rates rates_;
};

// Runs this program once as a child with the given arguments, the warm heap
// or the default allocator, its output dropped, and reads back its rates.
Rates runChild(const std::vector<std::string> &arguments, bool warmHeap, const std::string &ratesFile)
{
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        std::abort();
    self[length] = 0;
    std::vector<std::string> args = {self, "--rates-to=" + ratesFile};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char **variable = environ; *variable; ++variable)
        if (!std::string_view(*variable).starts_with("GLIBC_TUNABLES="))
            variables.emplace_back(*variable);
    if (warmHeap)
        variables.push_back(std::string("GLIBC_TUNABLES=") + warmHeapTunables);
    std::vector<char *> envp;
    for (std::string &variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child;
    if (posix_spawn(&child, self, &actions, nullptr, argv.data(), envp.data()) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the benchmark run failed; run it without --rounds to see why\n");
        std::exit(1);
    }
    Rates rates;
    FILE *file = std::fopen(ratesFile.c_str(), "r");
    if (!file)
        std::abort();
    char name[512];
    double rate;
    while (std::fscanf(file, "%lf %511[^\n]", &rate, name) == 2)
        rates[name] = rate;
    std::fclose(file);
    std::remove(ratesFile.c_str());
    return rates;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs every benchmark once per round with each allocator, the two runs of a
// round in turn first, and prints the medians of the rounds side by side.
int runRounds(int rounds, const std::vector<std::string> &arguments)
{
    std::vector<std::string> childArguments = {"--benchmark_repetitions=1", "--benchmark_enable_random_interleaving=true",
                                               "--benchmark_color=false"};
    childArguments.insert(childArguments.end(), arguments.begin(), arguments.end());
    const std::string ratesFile =
        (std::filesystem::temp_directory_path() / ("qkgif-bench-rates-" + std::to_string(getpid()) + ".txt")).string();
    std::map<std::string, std::vector<double>> samples[2];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool warm = (round + turn) % 2 == 1;
            std::fprintf(stderr, "round %d of %d: %s\n", round + 1, rounds, warm ? "warm heap" : "default allocator");
            for (const auto &[name, rate] : runChild(childArguments, warm, ratesFile))
                samples[warm][name].push_back(rate);
        }
    }
    std::vector<std::pair<std::string, Rates>> groups = {{"default allocator (what a host gets)", {}},
                                                         {"warm heap (GLIBC_TUNABLES, nothing given back)", {}}};
    for (int warm = 0; warm < 2; ++warm)
        for (const auto &[name, values] : samples[warm])
            groups[size_t(warm)].second[name] = median(values);
    std::printf("the median of %d rounds, each a run of every benchmark once in random order\n", rounds);
    printTables(groups);
    return 0;
}

} // namespace

// Runs one operation once, on files prepared beforehand.  Its name is what
// callgrind's --toggle-collect looks for.
[[gnu::noinline]] int measuredOperation(const Operation &operation)
{
    operation.run();
    return 0;
}

// `gif_bench --prepare` writes the generated files, `--once NAME` then runs
// operation NAME once, so that valgrind's callgrind can count the
// instructions of measuredOperation, which unlike times do not depend on
// the machine's load.  `--faults NAME` prints the minor page faults of NAME's
// first run in the process and the mean of the 20 runs after it (getrusage).  `--names` lists the operations, `--pixels NAME` prints
// the pixel count of input NAME.  Without these, the Google Benchmark run.
int main(int argc, char **argv)
{
#if !QKGIF_BENCH_WUFFS
    std::fprintf(stderr, "skipping Wuffs: its release was not beside the project at build time\n");
#endif
    if (!std::filesystem::exists(corpusDir()))
        std::fprintf(stderr, "skipping the real files: no %s\n", corpusDir().string().c_str());
    const std::string command = argc >= 2 ? argv[1] : "";
    if (argc == 2 && command == "--prepare")
        return prepareFiles(), 0;
    if (argc == 2 && command == "--names") {
        for (const Operation &op : operations())
            std::printf("%s\n", op.name.c_str());
        return 0;
    }
    if (argc == 3 && command == "--once") {
        for (const Operation &op : operations()) {
            if (op.name == argv[2]) {
                op.prepare();
                // What is kept from file to file is there before the file counted.
                if (op.name.ends_with("-reused") || op.name.ends_with("-kept"))
                    op.run();
                return measuredOperation(op);
            }
        }
        std::fprintf(stderr, "no operation %s\n", argv[2]);
        return 2;
    }
    if (argc == 3 && command == "--faults") {
        for (const Operation &op : operations()) {
            if (op.name == argv[2]) {
                op.prepare();
                constexpr int runs = 20;
                rusage start{}, warm{}, end{};
                getrusage(RUSAGE_SELF, &start);
                op.run();
                getrusage(RUSAGE_SELF, &warm);
                for (int i = 0; i < runs; ++i)
                    op.run();
                getrusage(RUSAGE_SELF, &end);
                return std::printf("%ld/%.0f\n", warm.ru_minflt - start.ru_minflt,
                                   double(end.ru_minflt - warm.ru_minflt) / runs),
                       0;
            }
        }
        std::fprintf(stderr, "no operation %s\n", argv[2]);
        return 2;
    }
    if (argc == 3 && command == "--pixels") {
        for (const Input &input : inputs())
            if (input.name == argv[2])
                return std::printf("%zu\n", pixelsOf(input)), 0;
        return 2;
    }
    // --rounds=N: the two allocators side by side (see the top); the other
    // arguments go to every run.
    if (argc >= 2 && command.starts_with("--rounds=")) {
        const int rounds = std::atoi(command.c_str() + 9);
        if (rounds < 1)
            return std::fprintf(stderr, "--rounds needs a count\n"), 2;
        return runRounds(rounds, std::vector<std::string>(argv + 2, argv + argc));
    }
    std::string ratesFile;
    if (argc >= 2 && command.starts_with("--rates-to=")) {
        ratesFile = command.substr(11);
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    benchmark::Initialize(&argc, argv);
    const std::vector<Operation> list = operations();
    registerAll(list);
    TableReporter reporter(ratesFile);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
