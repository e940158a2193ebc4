#include "kinds.h"
#include "pictures.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

namespace qktool {
namespace {

// The most bytes of pictures decoded at once, unless one picture alone
// takes more.
constexpr uint64_t aheadBytes = uint64_t(256) << 20;

// A picture as a frame of its own, without timing.
SourceFrame frameOf(std::string_view name, const Picture &picture)
{
    SourceFrame frame;
    frame.name = name;
    frame.width = picture.width;
    frame.height = picture.height;
    frame.rgba = picture.rgba;
    return frame;
}

// Picture files in a row, read as often as they are asked for.  Up to
// `decoders` of them (and at most aheadBytes of them decoded) are read at
// once, each on a thread of its own into a picture of its own, and handed
// over in order.
class PictureFiles : public Source {
public:
    explicit PictureFiles(const SourceOptions &options)
        : maxPixels_(options.limits.maxPixels), decoders_(std::clamp(options.decoders, 1, 8)), orient_(options.orient)
    {
    }

    void add(const std::string &name) { files_.push_back({name, std::nullopt}); }

    bool rereadable() const override { return true; }
    std::optional<uint64_t> count() const override { return files_.size(); }
    std::string read(const TakeFrame &take) override;

private:
    struct File {
        std::string name;
        std::optional<uint64_t> decodedBytes; // its RGBA bytes, once its header was read
    };

    // What the picture file takes decoded, as its header says; as much as
    // the pixel limit lets through when the header cannot be read.
    uint64_t decodedBytes(File &file);
    // How many files from at on are decoded at once.
    size_t batch(size_t at);

    uint64_t maxPixels_;
    int32_t decoders_;
    Orient orient_;
    std::vector<File> files_;
    std::vector<Picture> ahead_;             // the pictures of a batch
    std::vector<std::string> aheadProblems_; // and what went wrong with each
};

uint64_t PictureFiles::decodedBytes(File &file)
{
    if (!file.decodedBytes) {
        uint32_t width = 0, height = 0;
        const uint64_t pixels = readPictureSize(file.name, width, height) ? uint64_t(width) * height : UINT64_MAX;
        file.decodedBytes = std::min(pixels, maxPixels_) * 4;
    }
    return *file.decodedBytes;
}

size_t PictureFiles::batch(size_t at)
{
    if (decoders_ == 1)
        return 1;
    size_t end = at;
    uint64_t bytes = 0;
    while (end < files_.size() && end - at < size_t(decoders_)) {
        bytes += decodedBytes(files_[end]);
        if (end > at && bytes > aheadBytes)
            break;
        ++end;
    }
    return end - at;
}

std::string PictureFiles::read(const TakeFrame &take)
{
    for (size_t at = 0; at < files_.size();) {
        const size_t count = batch(at);
        if (ahead_.size() < count) {
            ahead_.resize(count);
            aheadProblems_.resize(count);
        }
        const auto decode = [&](size_t i) {
            try {
                aheadProblems_[i] = readPicture(files_[at + i].name, maxPixels_, ahead_[i], PictureRead::rgba, orient_);
            } catch (const std::bad_alloc &) {
                aheadProblems_[i] = files_[at + i].name + ": out of memory";
            }
        };
        {
            // A picture whose thread does not start is read here, after the
            // others have started.
            std::vector<std::thread> threads;
            threads.reserve(count - 1);
            size_t started = 1;
            try {
                for (; started < count; ++started)
                    threads.emplace_back(decode, started);
            } catch (const std::system_error &) {
            }
            decode(0);
            for (size_t i = started; i < count; ++i)
                decode(i);
            for (std::thread &thread : threads)
                thread.join();
        }
        for (size_t i = 0; i < count; ++i) {
            if (!aheadProblems_[i].empty())
                return aheadProblems_[i];
            if (!take(frameOf(files_[at + i].name, ahead_[i])))
                return {};
        }
        at += count;
    }
    return {};
}

// A picture read once, from a stream, and held.
class HeldPicture : public Source {
public:
    explicit HeldPicture(const std::string &name) : name_(name) {}
    Picture &picture() { return picture_; }

    bool rereadable() const override { return true; }
    std::optional<uint64_t> count() const override { return 1; }
    std::string read(const TakeFrame &take) override
    {
        (void)take(frameOf(name_, picture_));
        return {};
    }

private:
    std::string name_;
    Picture picture_;
};

} // namespace

void addPictureFile(std::vector<std::unique_ptr<Source>> &sources, const std::string &name,
                    const SourceOptions &options)
{
    auto *run = sources.empty() ? nullptr : dynamic_cast<PictureFiles *>(sources.back().get());
    if (!run) {
        auto files = std::make_unique<PictureFiles>(options);
        run = files.get();
        sources.push_back(std::move(files));
    }
    run->add(name);
}

std::string openHeldPicture(std::FILE *in, const std::string &name, std::span<const uint8_t> head,
                            const SourceOptions &options, std::unique_ptr<Source> &source)
{
    auto held = std::make_unique<HeldPicture>(name);
    std::string problem =
        readPicture(in, name, options.limits.maxPixels, held->picture(), PictureRead::rgba, head, options.orient);
    if (problem.empty())
        source = std::move(held);
    return problem;
}

} // namespace qktool
