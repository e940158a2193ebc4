// qkgif against giflib, in one run: decoding and encoding the same images,
// reported as time ratios (below 1 means qkgif is faster).
#include "qkgif.h"

#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

struct Picture {
    std::string name;
    int width, height;
    std::vector<uint8_t> pixels;
    std::vector<GifColorType> colors = std::vector<GifColorType>(256);
};

// A photograph-like picture: smooth gradients with noise, 256 colours.
Picture photo(int width, int height)
{
    Picture p{"photo", width, height, std::vector<uint8_t>(size_t(width) * size_t(height))};
    uint32_t state = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            double v = 128 + 60 * std::sin(x / 37.0) * std::cos(y / 23.0) + 40 * std::sin((x + y) / 91.0);
            int noise = int(state >> 29) - 4;
            p.pixels[size_t(y) * size_t(width) + size_t(x)] = uint8_t(std::clamp(int(v) + noise, 0, 255));
        }
    }
    for (int i = 0; i < 256; ++i)
        p.colors[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
    return p;
}

// A drawing-like picture: flat areas of 16 colours, which LZW compresses well.
Picture drawing(int width, int height)
{
    Picture p{"drawing", width, height, std::vector<uint8_t>(size_t(width) * size_t(height))};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.pixels[size_t(y) * size_t(width) + size_t(x)] = uint8_t(((x / 40) ^ (y / 30)) & 15);
    for (int i = 0; i < 256; ++i)
        p.colors[size_t(i)] = {uint8_t(i * 16), uint8_t(i * 8), uint8_t(i * 4)};
    return p;
}

std::string benchPath(const std::string &name)
{
    return (std::filesystem::temp_directory_path() / ("qkgif-bench-" + name + ".gif")).string();
}

int32_t fillRow(int32_t, void *record, void *userData)
{
    auto &row = *static_cast<qkGifRowInfo *>(record);
    const auto &p = *static_cast<const Picture *>(userData);
    std::copy_n(p.pixels.begin() + ptrdiff_t(row.row) * p.width, row.count, row.pixels);
    return 1;
}

void encodeQkgif(const Picture &p, const std::string &path)
{
    qkGifHandle handle = qkGifOpenWriteFile(path.c_str());
    std::vector<qkGifPaletteEntry> palette(256);
    for (size_t i = 0; i < 256; ++i)
        palette[i] = {p.colors[i].Red, p.colors[i].Green, p.colors[i].Blue, 0};
    qkGifScreenInfo screen{0, p.width, p.height, 0, 1, 256, palette.data(), 0};
    qkGifWriteFile(handle, qkGifKindScreen, &screen);
    qkGifImageInfo image{};
    image.width = p.width;
    image.height = p.height;
    image.rowCallback = fillRow;
    image.rowUserData = const_cast<Picture *>(&p);
    if (qkGifWriteFile(handle, qkGifKindImage, &image) != 1)
        std::abort();
    qkGifCloseWriteFile(handle);
}

void encodeGiflib(const Picture &p, const std::string &path)
{
    int error = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
    ColorMapObject *map = GifMakeMapObject(256, p.colors.data());
    EGifPutScreenDesc(gif, p.width, p.height, 8, 0, map);
    EGifPutImageDesc(gif, 0, 0, p.width, p.height, false, nullptr);
    for (int y = 0; y < p.height; ++y)
        EGifPutLine(gif, const_cast<GifPixelType *>(p.pixels.data() + size_t(y) * size_t(p.width)), p.width);
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
}

// Decodes into one raster, as giflib's DGifSlurp does.
struct Raster {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
};

int32_t keep(int32_t kind, void *record, void *userData)
{
    auto &raster = *static_cast<Raster *>(userData);
    if (kind == qkGifKindImage) {
        auto &image = *static_cast<qkGifImageInfo *>(record);
        raster.width = image.width;
        raster.pixels.resize(size_t(image.width) * size_t(image.height));
    } else if (kind == qkGifKindRow) {
        auto &row = *static_cast<qkGifRowInfo *>(record);
        std::copy_n(row.pixels, row.count, raster.pixels.begin() + ptrdiff_t(row.row) * raster.width);
    }
    return 1;
}

void decodeQkgif(const std::string &path)
{
    Raster raster;
    qkGifHandle handle = qkGifOpenReadFile(path.c_str());
    if (qkGifReadFile(handle, keep, &raster) != 1)
        std::abort();
    qkGifCloseReadFile(handle);
    benchmark::DoNotOptimize(raster.pixels.data());
}

void decodeGiflib(const std::string &path)
{
    int error = 0;
    GifFileType *gif = DGifOpenFileName(path.c_str(), &error);
    if (DGifSlurp(gif) != GIF_OK)
        std::abort();
    benchmark::DoNotOptimize(gif->SavedImages[0].RasterBits);
    DGifCloseFile(gif, &error);
}

const std::vector<Picture> &pictures()
{
    static const std::vector<Picture> all = {photo(1024, 768), drawing(1024, 768)};
    return all;
}

void registerAll()
{
    for (const Picture &p : pictures()) {
        std::string file = benchPath(p.name);
        encodeQkgif(p, file);
        std::string giflibFile = benchPath(p.name + "-giflib");
        encodeGiflib(p, giflibFile);
        using Decode = void (*)(const std::string &);
        for (auto [library, decode] : {std::pair<const char *, Decode>{"qkgif", decodeQkgif},
                                       std::pair<const char *, Decode>{"giflib", decodeGiflib}}) {
            benchmark::RegisterBenchmark(("decode/" + p.name + "/" + library).c_str(),
                                         [file, decode](benchmark::State &state) {
                                             for (auto _ : state)
                                                 decode(file);
                                         })->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark(("encode/" + p.name + "/qkgif").c_str(), [&p](benchmark::State &state) {
            std::string out = benchPath(p.name + "-out-qkgif");
            for (auto _ : state)
                encodeQkgif(p, out);
            state.counters["bytes"] = double(std::filesystem::file_size(out));
        })->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("encode/" + p.name + "/giflib").c_str(), [&p](benchmark::State &state) {
            std::string out = benchPath(p.name + "-out-giflib");
            for (auto _ : state)
                encodeGiflib(p, out);
            state.counters["bytes"] = double(std::filesystem::file_size(out));
        })->Unit(benchmark::kMillisecond);
    }
}

// Collects the runs so that each qkgif result can be set against giflib's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Iteration)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nqkgif time / giflib time (below 1: qkgif is faster)\n");
        for (const auto &[name, time] : times_) {
            auto slash = name.rfind("/qkgif");
            if (slash == std::string::npos)
                continue;
            std::string base = name.substr(0, slash);
            auto other = times_.find(base + "/giflib");
            if (other != times_.end())
                std::printf("  %-20s %.2f\n", base.c_str(), time / other->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

} // namespace

// The one operation of benchmark NAME (for example decode/photo/qkgif) on
// files prepared beforehand; 2 when there is no such benchmark.
int measuredOperation(const std::string &name)
{
    for (const Picture &p : pictures()) {
        if (name == "decode/" + p.name + "/qkgif")
            return decodeQkgif(benchPath(p.name)), 0;
        if (name == "decode/" + p.name + "/giflib")
            return decodeGiflib(benchPath(p.name)), 0;
        if (name == "encode/" + p.name + "/qkgif")
            return encodeQkgif(p, benchPath(p.name + "-out-qkgif")), 0;
        if (name == "encode/" + p.name + "/giflib")
            return encodeGiflib(p, benchPath(p.name + "-out-giflib")), 0;
    }
    std::fprintf(stderr, "no benchmark %s\n", name.c_str());
    return 2;
}

// `gif_bench --once NAME` runs that operation once and exits, so that
// valgrind's callgrind can count the instructions of measuredOperation,
// which unlike times do not depend on the machine's load.
int runOnce(const std::string &name)
{
    for (const Picture &p : pictures())
        encodeQkgif(p, benchPath(p.name));
    return measuredOperation(name);
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--once")
        return runOnce(argv[2]);
    benchmark::Initialize(&argc, argv);
    registerAll();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
