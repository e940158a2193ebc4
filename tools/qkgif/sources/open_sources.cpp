#include "kinds.h"
#include "pictures.h"
#include "source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qktool {
namespace {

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

// Standard input, or a readable FRAME that is neither a regular file nor a
// folder: a pipe, a FIFO, <(...).
bool isStream(const std::string &name)
{
    if (name == "-")
        return true;
    struct stat status {};
    const bool fileOrFolder =
        ::stat(name.c_str(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode));
    return !fileOrFolder && ::access(name.c_str(), R_OK) == 0;
}

// A FRAME that is a stream, read here once, from where it stands.
std::string openStream(const std::string &name, const SourceOptions &options, uint64_t &composited,
                       std::unique_ptr<Source> &source)
{
    const bool standardInput = name == "-";
    if (standardInput && ::isatty(STDIN_FILENO))
        return "-: standard input is a terminal; name a file, or redirect standard input";
    const int fd = standardInput ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY);
    if (fd < 0)
        return name + ": " + std::strerror(errno);
    std::FILE *file = standardInput ? stdin : ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        return name + ": " + std::strerror(errno);
    }
    OwnedFile owned(standardInput ? nullptr : file);
    uint8_t head[8] = {};
    const long got = readFully(fd, head);
    if (got < 0)
        return name + ": " + std::strerror(errno);
    const std::span<const uint8_t> bytes(head, size_t(got));
    switch (pictureFormat(bytes)) {
    case PictureFormat::y4m:
        // The header is read here, where a bad one is refused before
        // anything is written; the frames are read once, as they come.
        return openY4mStream(file, std::move(owned), name, bytes, options, source);
    case PictureFormat::gif:
        return openGif(std::make_unique<GifInput>(fd, bytes, name, options.limits.maxInput), options, composited,
                       source);
    default: return openHeldPicture(file, name, bytes, options, source);
    }
}

} // namespace

void addOrientOption(Options &options, Orient &orient)
{
    options.add("no-orient", 0, "",
                "keep a photo as stored, not turned upright as its EXIF\n"
                "orientation says (as browsers turn it)",
                [&orient](std::string_view) -> std::string {
                    orient = Orient::asStored;
                    return {};
                });
}

std::string openSources(std::span<const std::string> names, const SourceOptions &options,
                        std::vector<std::unique_ptr<Source>> &sources)
{
    uint64_t composited = 0;
    for (const std::string &name : names) {
        if (name == "-" && names.size() > 1)
            return "-: standard input must be the only FRAME";
        std::unique_ptr<Source> source;
        std::string problem;
        if (isStream(name)) {
            problem = openStream(name, options, composited, source);
        } else {
            switch (sniff(name)) {
            case PictureFormat::gif:
                problem = openGif(std::make_unique<GifInput>(name, options.limits.maxInput), options, composited,
                                  source);
                break;
            case PictureFormat::y4m: source = y4mFile(name, options); break;
            default: addPictureFile(sources, name, options);
            }
        }
        if (!problem.empty())
            return problem;
        if (source)
            sources.push_back(std::move(source));
    }
    return {};
}

} // namespace qktool
