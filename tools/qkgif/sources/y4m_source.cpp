/*
 * Offers yuv4mpeg2 input as a Source in one of two modes, told apart by whether stream_ is set.
 * y4mFile() only stores the name, and each read() then opens the file and parses its header
 * afresh; openY4mStream() parses the header at once, and read() goes on from there with the same
 * reader. Either way, frames are handed over as views into the reader's buffer.
 */
#include "kinds.h"
#include "y4m.h"

#include <cerrno>
#include <cstring>

namespace qktool {
namespace {

// A yuv4mpeg2 stream, each frame at the stream's frame rate.  A file is
// opened again at each read; a stream (stdin, a pipe) is read once, its
// header at open.
class Y4mFrames : public Source {
public:
    Y4mFrames(const std::string &name, uint64_t maxPixels) : name_(name), maxPixels_(maxPixels) {}
    // The stream on in, whose header is read now.
    std::string open(std::FILE *in, OwnedFile owned, std::span<const uint8_t> head)
    {
        owned_ = std::move(owned);
        stream_ = std::make_unique<Y4mReader>();
        return stream_->open(in, name_, maxPixels_, head);
    }

    bool rereadable() const override { return !stream_; }
    std::optional<uint64_t> count() const override { return std::nullopt; }
    std::string read(const TakeFrame &take) override;

private:
    std::string name_;
    uint64_t maxPixels_;
    // Held as long as the source, because the reader keeps only the raw pointer and never closes
    // it.
    OwnedFile owned_;
    std::unique_ptr<Y4mReader> stream_;
};

std::string Y4mFrames::read(const TakeFrame &take)
{
    OwnedFile file;
    Y4mReader local;
    Y4mReader *reader = stream_.get();
    if (!reader) {
        file.reset(std::fopen(name_.c_str(), "rb"));
        if (!file)
            return name_ + ": " + std::strerror(errno);
        reader = &local;
        if (std::string problem = local.open(file.get(), name_, maxPixels_); !problem.empty())
            return problem;
    }
    std::string problem;
    for (uint64_t own = 0;; ++own) {
        // next() sets problem only on failure, so the end of the stream and a refusal by take both
        // return an empty string.
        if (reader->next(problem) != Y4mReader::Next::frame)
            break;
        SourceFrame frame;
        frame.name = name_;
        frame.width = reader->width();
        frame.height = reader->height();
        // Overwritten by the next frame: take must copy any pixels it wants to keep.
        frame.rgba = reader->rgba();
        frame.own = own;
        frame.rateNumerator = reader->rateNumerator();
        frame.rateDenominator = reader->rateDenominator();
        if (!take(frame))
            break;
    }
    return problem;
}

} // namespace

std::unique_ptr<Source> y4mFile(const std::string &name, const SourceOptions &options)
{
    // Touches no file yet, so a missing file or a bad header shows up only in read().
    return std::make_unique<Y4mFrames>(name, options.limits.maxPixels);
}

std::string openY4mStream(std::FILE *in, OwnedFile owned, const std::string &name, std::span<const uint8_t> head,
                          const SourceOptions &options, std::unique_ptr<Source> &source)
{
    auto stream = std::make_unique<Y4mFrames>(name, options.limits.maxPixels);
    std::string problem = stream->open(in, std::move(owned), head);
    // Set even when the header was refused; the returned message, not source, tells whether
    // opening worked.
    source = std::move(stream);
    return problem;
}

} // namespace qktool
