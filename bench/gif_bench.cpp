// qkgif against giflib, in one run: decoding and encoding the same images,
// and qkgif's raw LZW coder against memcpy of the same bytes.  Throughput is
// counted in pixels (one byte each) per second; the table at the end gives
// the median of the repetitions and the ratio qkgif / giflib.
#include "workloads.h"

#include "qkgif.h"

#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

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
        image.rowCallback = fillRow;
        image.rowUserData = const_cast<Frame *>(&frame);
        if (qkGifWriteFile(handle, qkGifKindImage, &image) != 1)
            std::abort();
    }
    qkGifCloseWriteFile(handle);
}

// A host's frame buffer: every row lands at its place on the canvas.
struct Canvas {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t left = 0, top = 0;
};

int32_t keepRows(int32_t kind, void *record, void *userData)
{
    auto &canvas = *static_cast<Canvas *>(userData);
    if (kind == qkGifKindScreen) {
        auto &screen = *static_cast<qkGifScreenInfo *>(record);
        canvas.width = screen.width;
        canvas.pixels.assign(size_t(screen.width) * size_t(screen.height), 0);
    } else if (kind == qkGifKindImage) {
        auto &image = *static_cast<qkGifImageInfo *>(record);
        canvas.left = image.left;
        canvas.top = image.top;
    } else if (kind == qkGifKindRow) {
        auto &row = *static_cast<qkGifRowInfo *>(record);
        std::memcpy(canvas.pixels.data() + size_t(canvas.top + row.row) * size_t(canvas.width) + size_t(canvas.left),
                    row.pixels, size_t(row.count));
    }
    return 1;
}

void decodeQkgif(const std::string &path)
{
    Canvas canvas;
    qkGifHandle handle = qkGifOpenReadFile(path.c_str());
    if (!handle || qkGifReadFile(handle, keepRows, &canvas) != 1)
        std::abort();
    qkGifCloseReadFile(handle);
    benchmark::DoNotOptimize(canvas.pixels.data());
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

// ---- registration -----------------------------------------------------------

void prepareFiles()
{
    for (const Workload &w : workloads())
        encodeQkgif(w, benchPath(w.name));
}

template <class Body>
void add(const std::string &name, size_t bytes, Body body)
{
    benchmark::RegisterBenchmark(name.c_str(), [bytes, body](benchmark::State &state) {
        for (auto _ : state)
            body();
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    })->Unit(benchmark::kMillisecond);
}

void registerAll()
{
    prepareFiles();
    for (const Workload &w : workloads()) {
        std::string file = benchPath(w.name);
        size_t bytes = w.pixelCount();
        add("decode/" + w.name + "/qkgif", bytes, [file] { decodeQkgif(file); });
        add("decode/" + w.name + "/giflib", bytes, [file] { decodeGiflib(file); });
        add("encode/" + w.name + "/qkgif", bytes, [&w] { encodeQkgif(w, benchPath(w.name + "-out-qkgif")); });
        add("encode/" + w.name + "/giflib", bytes, [&w] { encodeGiflib(w, benchPath(w.name + "-out-giflib")); });
    }
    for (const Workload *w : {&workloads()[0], &workloads()[1]}) {
        const std::vector<uint8_t> &pixels = w->frames[0].pixels;
        uint8_t codeSize = uint8_t(std::max(2, bitsFor(w->colors.size())));
        auto stream = std::make_shared<std::vector<uint8_t>>(pixels.size() * 2 + 1024);
        size_t streamSize = compress(pixels, codeSize, *stream);
        auto output = std::make_shared<std::vector<uint8_t>>(pixels.size());
        add("lzw-decode/" + w->name + "/qkgif", pixels.size(),
            [=] { decompress(*stream, streamSize, codeSize, *output); });
        add("lzw-encode/" + w->name + "/qkgif", pixels.size(), [=, &pixels] { compress(pixels, codeSize, *stream); });
        for (const char *op : {"lzw-decode", "lzw-encode"})
            add(std::string(op) + "/" + w->name + "/memcpy", pixels.size(), [=, &pixels] {
                std::memcpy(output->data(), pixels.data(), pixels.size());
                benchmark::ClobberMemory();
            });
    }
}

// Sets each qkgif median against giflib's (or memcpy's, for raw LZW) in one
// table of throughputs.
class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : ConsoleReporter(OO_None) {}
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
        std::printf("\n%-24s %12s %12s %8s\n", "workload", "qkgif MB/s", "other MB/s", "ratio");
        for (const auto &[name, rate] : rates_) {
            auto slash = name.rfind("/qkgif");
            if (slash == std::string::npos)
                continue;
            std::string base = name.substr(0, slash);
            for (const char *other : {"/giflib", "/memcpy"}) {
                auto found = rates_.find(base + other);
                if (found != rates_.end())
                    std::printf("%-24s %12.1f %12.1f %8.2f  (against %s)\n", base.c_str(), rate, found->second,
                                rate / found->second, other + 1);
            }
        }
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

// The one operation of benchmark NAME (for example decode/photo/qkgif) on
// files prepared beforehand; 2 when there is no such benchmark.
int measuredOperation(const std::string &name)
{
    for (const Workload &w : workloads()) {
        if (name == "decode/" + w.name + "/qkgif")
            return decodeQkgif(benchPath(w.name)), 0;
        if (name == "decode/" + w.name + "/giflib")
            return decodeGiflib(benchPath(w.name)), 0;
        if (name == "encode/" + w.name + "/qkgif")
            return encodeQkgif(w, benchPath(w.name + "-out-qkgif")), 0;
        if (name == "encode/" + w.name + "/giflib")
            return encodeGiflib(w, benchPath(w.name + "-out-giflib")), 0;
    }
    std::fprintf(stderr, "no benchmark %s\n", name.c_str());
    return 2;
}

// `gif_bench --once NAME` runs that operation once and exits, so that
// valgrind's callgrind can count the instructions of measuredOperation,
// which unlike times do not depend on the machine's load.  `--pixels NAME`
// prints the pixel count of workload NAME.
int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--once") {
        prepareFiles();
        return measuredOperation(argv[2]);
    }
    if (argc == 3 && std::string(argv[1]) == "--pixels") {
        for (const Workload &w : workloads())
            if (w.name == argv[2])
                return std::printf("%zu\n", w.pixelCount()), 0;
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    registerAll();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
