// qkgif make OUT.gif FRAME...: an animation from pictures (PNG, JPEG), the
// composited frames of GIF files, or a yuv4mpeg2 stream, through
// qkgif::Encoder (palettes, dithering, frame optimization).
#include "commands.h"
#include "cost_limits.h"
#include "input.h"
#include "pictures.h"
#include "truecolor.h"
#include "y4m.h"

#include "qkgif.hpp"
#include "qkgif/animation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace qktool {
namespace {

constexpr CommandInfo makeInfo{
    "make", "OUT.gif FRAME.png... [OPTIONS]", "OUT.gif and at least one FRAME.png", 1, SIZE_MAX, OutputAt::first,
    "OUT.gif",
    "Writes the frames, in the order given, as a GIF animation.  A FRAME.png\n"
    "is a PNG (any colour type) or a JPEG, one frame; a GIF file, each of its frames\n"
    "as a viewer composites it, with its own delay; or a yuv4mpeg2 stream, each\n"
    "of its frames at its frame rate (4:2:0, 4:2:2, 4:4:4 or mono, 8 bits,\n"
    "BT.601 limited range unless the stream says full).  A FRAME of - reads\n"
    "standard input, as from\n"
    "    ffmpeg -i clip.mp4 -f yuv4mpegpipe - | qkgif make clip.gif -\n"
    "Formats are told by their first bytes.  Every frame must have the size\n"
    "of the first.  A frame of at most N colours keeps them exactly; one of\n"
    "more gets a palette of N colours, the global one when it serves the frame\n"
    "well, else its own.  Pixels with alpha below 128 are transparent.  Each\n"
    "image holds only what changed since the frame before; identical frames in\n"
    "a row become one, with their delays added.  Nothing is written when a\n"
    "frame cannot be read.\n",
    true};

// How long each frame shows: --delays, else --fps, else --delay, else the
// frame's own (a GIF frame's delay, a stream's frame rate), else 10.
struct Timing {
    std::vector<int32_t> list;
    double fps = 0;
    std::optional<int32_t> delay;

    // The delay of frame `index` (from 0, over the whole animation), which
    // is frame `own` of a source that times itself: a stream at rate
    // numerator / denominator frames a second, or a fixed delay.
    int32_t of(uint64_t index, uint64_t own, std::optional<int32_t> fixed, uint32_t numerator = 0,
               uint32_t denominator = 0) const
    {
        if (!list.empty())
            return index < list.size() ? list[index] : 0;
        if (fps > 0)
            return at(index + 1, 1.0 / fps) - at(index, 1.0 / fps);
        if (delay)
            return *delay;
        if (fixed)
            return *fixed;
        if (numerator > 0 && denominator > 0) {
            // Rounded where each frame starts, so that the delays add up to
            // the stream's duration.
            auto start = [&](uint64_t k) {
                return int64_t((200 * k * denominator + numerator) / (2 * uint64_t(numerator)));
            };
            return int32_t(std::min<int64_t>(start(own + 1) - start(own), 65535));
        }
        return 10;
    }
    static int32_t at(uint64_t frame, double seconds)
    {
        return int32_t(std::min<double>(std::llround(double(frame) * seconds * 100.0), 65535.0 * 1e6));
    }
};

enum class Kind { picture, gif, y4m };

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

struct Item {
    std::string name; // as given
    Kind kind = Kind::picture;
    std::unique_ptr<GifInput> gif;                 // a GIF's file, or the copy of a GIF stream
    std::unique_ptr<std::FILE, FileCloser> file;   // a stream other than standard input
    std::unique_ptr<Y4mReader> stream;             // a yuv4mpeg2 stream, read once
    std::unique_ptr<Picture> held;                 // a picture read from a stream
    std::optional<uint64_t> decodedBytes;          // a picture file's RGBA bytes, once its header was read
};

// The most bytes of pictures that make decodes at once, unless one picture
// alone takes more.
constexpr uint64_t aheadBytes = uint64_t(256) << 20;

// The frames of every FRAME argument, read as often as the encoder asks:
// one picture at a time, a GIF's frames through qkgif::Animation, a stream
// frame by frame.  Standard input is read once (a picture on it is held).
class MakeFrames : public FrameSource {
public:
    MakeFrames(const Timing &timing, const Limits &limits) : timing_(timing), limits_(limits) {}

    // Sorts the arguments by their first bytes and checks what can be
    // checked before the first frame: a GIF's canvas and images, frames x
    // canvas over all GIFs.  Returns an error message, or an empty string.
    std::string prepare(std::span<const std::string> names);

    // Up to this many picture files in a row (at most 8, which keep the
    // encoder fed, and at most aheadBytes of them decoded) are read at
    // once, each on a thread of its own into a picture of its own, and
    // handed over in order.
    void setDecoders(int32_t decoders) { decoders_ = std::clamp(decoders, 1, 8); }

    bool rereadable() const override { return !stream_; }
    uint64_t count() const override { return count_; }
    std::string read(const std::function<bool(const RgbaFrame &)> &take) override;

private:
    // A FRAME that is a stream, read here once; a GIF is copied.
    std::string takeStream(Item &item, uint64_t &composited);
    // Checks a GIF's canvas and images, and frames x canvas so far.
    std::string surveyGif(const Item &item, uint64_t &composited);
    std::string readGif(const Item &item, const std::function<bool(const RgbaFrame &)> &take, bool &go);
    std::string readY4m(const Item &item, const std::function<bool(const RgbaFrame &)> &take, bool &go);
    // The picture files from items_[at] on, up to decoders_ of them and
    // aheadBytes decoded, read at once; at is left on the last one read.
    std::string readPictures(size_t &at, const std::function<bool(const RgbaFrame &)> &take, bool &go);
    // What the picture file of item takes decoded, as its header says; as
    // much as the pixel limit lets through when the header cannot be read.
    uint64_t decodedBytes(Item &item);
    // The delay of the next frame, and whether the list of delays has one.
    bool next(int32_t &delay, uint64_t own, std::optional<int32_t> fixed, uint32_t numerator = 0,
              uint32_t denominator = 0);

    std::string tooFewDelays() const
    {
        return "--delays gives " + std::to_string(timing_.list.size()) + " delays, for more frames";
    }

    const Timing &timing_;
    const Limits &limits_;
    std::vector<Item> items_;
    bool stream_ = false;     // a yuv4mpeg2 stream, which cannot be read twice
    Picture picture_;
    int32_t decoders_ = 1;
    std::vector<Picture> ahead_;             // the pictures of readPictures
    std::vector<std::string> aheadProblems_; // and what went wrong with each
    uint64_t count_ = 0;      // frames, when known before the read
    uint64_t index_ = 0;      // the frame being read
};

// The format of the file at name by its first bytes; unknown when it cannot
// be read, which the picture reader then says why.
PictureFormat sniff(const std::string &name)
{
    std::FILE *file = std::fopen(name.c_str(), "rb");
    if (!file)
        return PictureFormat::unknown;
    uint8_t head[8] = {};
    const size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    return pictureFormat(std::span<const uint8_t>(head, got));
}

// Counts a GIF's frames and refuses a canvas or image over the pixel limit.
struct GifSurvey {
    std::string in;
    uint64_t maxPixels = 0;
    int64_t frames = 0;
    int32_t width = 0, height = 0;
    std::string problem;

    bool operator()(const qkgif::Screen &screen)
    {
        width = screen.width;
        height = screen.height;
        if (uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) > maxPixels)
            problem = in + ": the canvas of " + overLimit(width, height, maxPixels);
        return problem.empty();
    }
    bool operator()(const qkgif::Image &image)
    {
        ++frames;
        if (width <= 0 || height <= 0) { // the compositor takes the first image's size
            width = std::max(width, image.width);
            height = std::max(height, image.height);
        }
        if (uint64_t(std::max(image.width, 0)) * uint64_t(std::max(image.height, 0)) > maxPixels)
            problem = in + ": image " + std::to_string(frames) + ": " + overLimit(image.width, image.height, maxPixels);
        return problem.empty();
    }
};

bool isRegularFile(const std::string &name)
{
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isFolder(const std::string &name)
{
    struct stat status {};
    return ::stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string MakeFrames::surveyGif(const Item &item, uint64_t &composited)
{
    if (!item.gif->error().empty())
        return item.name + ": " + item.gif->error();
    qkgif::Reader reader(item.gif->path());
    if (!reader)
        return item.name + ": " + item.gif->openProblem();
    GifSurvey survey;
    survey.in = item.name;
    survey.maxPixels = limits_.maxPixels;
    if (reader.read(survey) == qkgif::ReadResult::noScreen)
        return item.name + ": " + item.gif->cutOff() + ", in the global colour table";
    if (!survey.problem.empty())
        return survey.problem;
    composited += uint64_t(survey.frames) * uint64_t(std::max(survey.width, 0)) * uint64_t(std::max(survey.height, 0));
    if (composited > limits_.maxTotal())
        return item.name + ": the GIF frames come to " + std::to_string(composited) + " pixels, over the limit of " +
               std::to_string(limits_.maxTotal()) + " pixels for make (" + std::to_string(totalFactor) +
               " times --max-pixels)";
    count_ += uint64_t(survey.frames);
    return {};
}

std::string MakeFrames::takeStream(Item &item, uint64_t &composited)
{
    const bool standardInput = item.name == "-";
    if (standardInput && ::isatty(STDIN_FILENO))
        return "-: standard input is a terminal; name a file, or redirect standard input";
    const int fd = standardInput ? STDIN_FILENO : ::open(item.name.c_str(), O_RDONLY);
    if (fd < 0)
        return item.name + ": " + std::strerror(errno);
    std::FILE *file = standardInput ? stdin : ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return item.name + ": " + std::strerror(errno);
    }
    if (!standardInput)
        item.file.reset(file);
    uint8_t head[8] = {};
    const long got = readFully(fd, head);
    if (got < 0)
        return item.name + ": " + std::strerror(errno);
    const std::span<const uint8_t> bytes(head, size_t(got));
    switch (pictureFormat(bytes)) {
    case PictureFormat::y4m:
        // The header is read here, where a bad one is refused before
        // anything is written; the frames are read once, as they come.
        item.kind = Kind::y4m;
        item.stream = std::make_unique<Y4mReader>();
        stream_ = true;
        return item.stream->open(file, item.name, limits_.maxPixels, bytes);
    case PictureFormat::gif:
        item.kind = Kind::gif;
        item.gif = std::make_unique<GifInput>(fd, bytes, item.name, limits_.maxInput);
        return surveyGif(item, composited);
    default:
        item.held = std::make_unique<Picture>();
        ++count_;
        return readPicture(file, item.name, limits_.maxPixels, *item.held, PictureRead::rgba, bytes);
    }
}

std::string MakeFrames::prepare(std::span<const std::string> names)
{
    uint64_t composited = 0;
    for (const std::string &name : names) {
        Item item;
        item.name = name;
        if (name == "-" && names.size() > 1)
            return "-: standard input must be the only FRAME";
        std::string problem;
        if (name == "-" || (!isRegularFile(name) && ::access(name.c_str(), R_OK) == 0 && !isFolder(name))) {
            // Standard input, a pipe, a FIFO, <(...): read once, from where it stands.
            problem = takeStream(item, composited);
        } else {
            switch (sniff(name)) {
            case PictureFormat::gif:
                item.kind = Kind::gif;
                item.gif = std::make_unique<GifInput>(name, limits_.maxInput);
                problem = surveyGif(item, composited);
                break;
            case PictureFormat::y4m: item.kind = Kind::y4m; break;
            default: ++count_;
            }
        }
        if (!problem.empty())
            return problem;
        items_.push_back(std::move(item));
    }
    // A stream's length is known only at its end.
    for (const Item &item : items_)
        if (item.kind == Kind::y4m)
            count_ = 0;
    return {};
}

bool MakeFrames::next(int32_t &delay, uint64_t own, std::optional<int32_t> fixed, uint32_t numerator,
                      uint32_t denominator)
{
    delay = timing_.of(index_, own, fixed, numerator, denominator);
    return timing_.list.empty() || index_ < timing_.list.size();
}

std::string MakeFrames::readGif(const Item &item, const std::function<bool(const RgbaFrame &)> &take, bool &go)
{
    qkgif::Animation animation;
    animation.setCanvasLimit(int64_t(std::min<uint64_t>(limits_.maxPixels, INT64_MAX)));
    std::string problem;
    const qkgif::AnimationStatus status = animation.read(item.gif->path().c_str(), [&](const qkgif::Frame &frame) {
        if (!frame.complete) {
            problem = item.name + ": frame " + std::to_string(frame.index + 1) + ": the data ends early" +
                      item.gif->cutNote();
            return false;
        }
        int32_t delay = 0;
        if (!next(delay, uint64_t(frame.index), frame.delay)) {
            problem = tooFewDelays();
            return false;
        }
        go = take({item.name, uint32_t(animation.width()), uint32_t(animation.height()), frame.rgba, delay});
        ++index_;
        return go;
    });
    if (!problem.empty())
        return problem;
    switch (status) {
    case qkgif::AnimationStatus::ok:
    case qkgif::AnimationStatus::stopped: return {};
    case qkgif::AnimationStatus::openFailed: return item.name + ": " + item.gif->openProblem();
    case qkgif::AnimationStatus::canvasTooLarge:
        return item.name + ": the canvas of " + overLimit(animation.width(), animation.height(), animation.canvasLimit());
    case qkgif::AnimationStatus::outOfMemory: return item.name + ": out of memory";
    case qkgif::AnimationStatus::imageFailed:
        return item.name + ": frame " + std::to_string(animation.frameCount()) + ": corrupt LZW data";
    }
    return {};
}

std::string MakeFrames::readY4m(const Item &item, const std::function<bool(const RgbaFrame &)> &take, bool &go)
{
    std::FILE *file = nullptr;
    Y4mReader local;
    Y4mReader *reader = item.stream.get();
    if (!reader) {
        file = std::fopen(item.name.c_str(), "rb");
        if (!file)
            return item.name + ": " + std::strerror(errno);
        reader = &local;
        if (std::string problem = local.open(file, item.name, limits_.maxPixels); !problem.empty()) {
            std::fclose(file);
            return problem;
        }
    }
    std::string problem;
    for (uint64_t own = 0; go; ++own) {
        const Y4mReader::Next step = reader->next(problem);
        if (step != Y4mReader::Next::frame)
            break;
        int32_t delay = 0;
        if (!next(delay, own, std::nullopt, reader->rateNumerator(), reader->rateDenominator())) {
            problem = tooFewDelays();
            break;
        }
        go = take({item.name, reader->width(), reader->height(), reader->rgba(), delay});
        ++index_;
    }
    if (file)
        std::fclose(file);
    return problem;
}

uint64_t MakeFrames::decodedBytes(Item &item)
{
    if (!item.decodedBytes) {
        uint32_t width = 0, height = 0;
        const uint64_t pixels = readPictureSize(item.name, width, height) ? uint64_t(width) * height : UINT64_MAX;
        item.decodedBytes = std::min(pixels, limits_.maxPixels) * 4;
    }
    return *item.decodedBytes;
}

std::string MakeFrames::readPictures(size_t &at, const std::function<bool(const RgbaFrame &)> &take, bool &go)
{
    size_t end = at;
    uint64_t bytes = 0;
    while (end < items_.size() && end - at < size_t(decoders_) && items_[end].kind == Kind::picture &&
           !items_[end].held) {
        bytes += decodedBytes(items_[end]);
        if (end > at && bytes > aheadBytes)
            break;
        ++end;
    }
    const size_t count = end - at;
    if (ahead_.size() < count) {
        ahead_.resize(count);
        aheadProblems_.resize(count);
    }
    const size_t first = at;
    const auto decode = [&](size_t i) {
        try {
            aheadProblems_[i] = readPicture(items_[first + i].name, limits_.maxPixels, ahead_[i]);
        } catch (const std::bad_alloc &) {
            aheadProblems_[i] = items_[first + i].name + ": out of memory";
        }
    };
    {
        // A picture whose thread does not start is read here, after the
        // others have started.
        std::vector<std::thread> threads;
        threads.reserve(count);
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
    for (size_t i = 0; i < count && go; ++i) {
        at = first + i;
        if (!aheadProblems_[i].empty())
            return aheadProblems_[i];
        int32_t delay = 0;
        if (!next(delay, 0, std::nullopt))
            return tooFewDelays();
        const Picture &picture = ahead_[i];
        go = take({items_[at].name, picture.width, picture.height, picture.rgba, delay});
        ++index_;
    }
    return {};
}

std::string MakeFrames::read(const std::function<bool(const RgbaFrame &)> &take)
{
    index_ = 0;
    bool go = true;
    for (size_t at = 0; at < items_.size(); ++at) {
        const Item &item = items_[at];
        if (!go)
            break;
        std::string problem;
        int32_t delay = 0;
        switch (item.kind) {
        case Kind::gif: problem = readGif(item, take, go); break;
        case Kind::y4m: problem = readY4m(item, take, go); break;
        case Kind::picture: {
            if (!item.held && decoders_ > 1) {
                problem = readPictures(at, take, go);
                break;
            }
            const Picture &picture = item.held ? *item.held : picture_;
            if (!item.held)
                problem = readPicture(item.name, limits_.maxPixels, picture_);
            if (problem.empty() && !next(delay, 0, std::nullopt))
                problem = tooFewDelays();
            if (problem.empty()) {
                go = take({item.name, picture.width, picture.height, picture.rgba, delay});
                ++index_;
            }
            break;
        }
        }
        if (!problem.empty())
            return problem;
    }
    if (go && !timing_.list.empty() && index_ != timing_.list.size())
        return "--delays gives " + std::to_string(timing_.list.size()) + " delays for " + std::to_string(index_) +
               " frames";
    return {};
}

// "--delays LIST": whole numbers from 0 to 65535, separated by commas.
std::string takeDelays(std::string_view text, std::vector<int32_t> &list)
{
    list.clear();
    while (true) {
        const size_t comma = std::min(text.find(','), text.size());
        long long value = 0;
        if (!Options::parseWhole(text.substr(0, comma), 0, 65535, value)) {
            list.clear();
            return "takes whole numbers from 0 to 65535, separated by commas";
        }
        list.push_back(int32_t(value));
        if (comma == text.size())
            return {};
        text.remove_prefix(comma + 1);
    }
}

} // namespace

int runMake(Arguments args)
{
    qkgif::EncoderOptions encoderOptions;
    encoderOptions.loopCount = 0;
    Timing timing;
    int32_t delay = 10;
    bool delayGiven = false;
    Limits limits;
    Options options;
    options.add("delay", 0, "CS",
                "hundredths of a second per frame, 0 to 65535 (default: a GIF\n"
                "frame's own, a stream's frame rate, else 10)",
                [&](std::string_view value) -> std::string {
                    long long parsed = 0;
                    if (!Options::parseWhole(value, 0, 65535, parsed))
                        return "takes a whole number from 0 to 65535";
                    delay = int32_t(parsed);
                    delayGiven = true;
                    return {};
                });
    options.add("fps", 0, "N", "frames a second, in place of --delay: 0.01 to 100, such as 12.5",
                [&](std::string_view value) -> std::string {
                    char *end = nullptr;
                    const std::string text(value);
                    const double parsed = std::strtod(text.c_str(), &end);
                    if (text.empty() || *end || !(parsed >= 0.01 && parsed <= 100))
                        return "takes a number of frames a second from 0.01 to 100";
                    timing.fps = parsed;
                    return {};
                });
    options.add("delays", 0, "LIST", "the delay of each frame in turn, in hundredths: 10,10,50",
                [&](std::string_view value) { return takeDelays(value, timing.list); });
    options.number("loop", "N", -1, 65535, encoderOptions.loopCount,
                   "repeat N times after the first showing, 0 forever (the\n"
                   "default), -1 plays once (no loop extension)");
    addColourOptions(options, encoderOptions);
    addPixelLimit(options, limits);
    addInputLimit(options, limits);
    addThreadsOption(options, encoderOptions);
    return runCommand(makeInfo, options, args, [&](const Invocation &call) {
        if (delayGiven)
            timing.delay = delay;
        MakeFrames frames(timing, limits);
        frames.setDecoders(encoderOptions.threads > 0 ? encoderOptions.threads : coresAvailable());
        if (std::string problem = frames.prepare(call.arguments); !problem.empty())
            return fail(problem);
        return encodeFrames(frames, call.output, encoderOptions);
    });
}

} // namespace qktool
