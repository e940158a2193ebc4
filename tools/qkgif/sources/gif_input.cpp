/*
 * Settles on a path that can be opened again and again: a regular file keeps its own, while any
 * other input is drained into a temporary copy whose path takes its place. Either constructor
 * leaves a reason in error_ on failure, so callers look there before using the path. The later
 * checks reopen that path to explain a refusal by the library or to look at the last byte, and
 * rely on the size recorded at construction.
 */
#include "gif_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qktool {
namespace {

// The header (6 bytes) and the logical screen descriptor (7): what the
// library reads before it says whether a file is a GIF.
constexpr size_t headerBytes = 13;

std::string cutOffAfter(uint64_t bytes) { return "cut off after " + std::to_string(bytes) + " bytes"; }

bool writeFully(int fd, const uint8_t *data, size_t length)
{
    // write() may take only part of the data, so the rest is offered again until nothing is left.
    while (length > 0) {
        const ssize_t put = ::write(fd, data, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        data += put;
        length -= size_t(put);
    }
    return true;
}

} // namespace

long readFully(int fd, std::span<uint8_t> buffer)
{
    size_t done = 0;
    // Only end of input ends the loop early, so a count below the buffer's size tells callers that
    // the input is over; copyFrom() relies on this.
    while (done < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += size_t(got);
    }
    return long(done);
}

std::optional<std::string> gifHeadProblem(std::span<const uint8_t> head, bool ended)
{
    // The library reads any file that starts with "GIF"; one that ends
    // before its screen is cut off only if it started as a GIF does.
    if (ended && head.empty())
        return "empty";
    const bool gif = head.size() >= 3 && std::memcmp(head.data(), "GIF", 3) == 0;
    // Fewer than three bytes settle nothing while more may come: "GI" passes if not ended, and is
    // "not a GIF file" if ended. "GIF89a" alone, when ended, is "cut off after 6 bytes".
    if (!gif && (head.size() >= 3 || ended))
        return "not a GIF file";
    if (ended && head.size() < headerBytes)
        return cutOffAfter(head.size());
    return std::nullopt;
}

GifInput::GifInput(const std::string &name, uint64_t maxInput) : name_(name)
{
    const bool standardInput = name == "-";
    struct stat status {};
    if (standardInput ? ::fstat(STDIN_FILENO, &status) != 0 : ::stat(name.c_str(), &status) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        error_ = std::strerror(EISDIR);
        return;
    }
    if (S_ISREG(status.st_mode) && !standardInput) {
        // Opened here once, so that a file that cannot be read says why.
        const int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) {
            error_ = std::strerror(errno);
            return;
        }
        ::close(fd);
        path_ = name;
        size_ = uint64_t(status.st_size);
        return;
    }
    if (standardInput && ::isatty(STDIN_FILENO)) {
        error_ = "standard input is a terminal; name a file, or redirect standard input";
        return;
    }
    // Standard input (even when it is a regular file, whose position may be
    // anywhere), a pipe, a FIFO, a device: copied, from where it stands.
    const int in = standardInput ? STDIN_FILENO : ::open(name.c_str(), O_RDONLY);
    if (in < 0) {
        error_ = std::strerror(errno);
        return;
    }
    error_ = copyFrom(in, maxInput);
    if (!standardInput)
        ::close(in);
    // A copy that failed partway is of no use, so it goes at once rather than with this object.
    if (!error_.empty())
        copy_.remove();
}

GifInput::GifInput(int in, std::span<const uint8_t> head, const std::string &name, uint64_t maxInput) : name_(name)
{
    error_ = copyFrom(in, maxInput, head);
    if (!error_.empty())
        copy_.remove();
}

std::string GifInput::copyFrom(int in, uint64_t maxInput, std::span<const uint8_t> head)
{
    std::vector<uint8_t> chunk(65536);
    // Bytes the caller already took cannot be read again from a pipe, so they go first in the
    // chunk. With 8 given, 5 more are read to make up the 13 that the check needs.
    const size_t given = std::min(head.size(), headerBytes);
    std::copy_n(head.begin(), given, chunk.begin());
    ssize_t got = readFully(in, std::span<uint8_t>(chunk).subspan(given, headerBytes - given));
    if (got < 0)
        return std::strerror(errno);
    got += ssize_t(given);
    if (auto problem = gifHeadProblem(std::span<const uint8_t>(chunk).first(size_t(got)), size_t(got) < headerBytes))
        return *problem;
    const int out = copy_.create(temporaryFolder() + "/qkgif-input-XXXXXX");
    if (out < 0)
        return std::string("cannot make a temporary copy: ") + std::strerror(errno);
    path_ = copy_.path();
    std::string problem;
    while (got > 0) {
        // Tested before writing, so the copy never grows past maxInput; an input of exactly
        // maxInput bytes still passes.
        if (size_ + uint64_t(got) > maxInput) {
            problem = "more than " + std::to_string(maxInput) + " bytes (see --max-input)";
            break;
        }
        if (!writeFully(out, chunk.data(), size_t(got))) {
            problem = std::string("cannot make a temporary copy: ") + std::strerror(errno);
            break;
        }
        size_ += uint64_t(got);
        // A failed read leaves got negative, which ends the loop with the problem set; 0 ends it
        // as a complete copy.
        got = readFully(in, chunk);
        if (got < 0)
            problem = std::strerror(errno);
    }
    // Closing can report a write error that was held back until now. It runs in every case, but an
    // earlier problem keeps its message.
    if (::close(out) != 0 && problem.empty())
        problem = std::string("cannot make a temporary copy: ") + std::strerror(errno);
    return problem;
}

std::string GifInput::cutOff() const { return cutOffAfter(size_); }

std::string GifInput::openProblem() const
{
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0)
        return std::strerror(errno);
    uint8_t head[headerBytes];
    const ssize_t got = readFully(fd, head);
    // Kept because close() may change errno before the message is made.
    const int readErrno = errno;
    ::close(fd);
    if (got < 0)
        return std::strerror(readErrno);
    // Passing true is right for a short head, as fewer than 13 bytes means the file ended there;
    // with all 13 read it changes nothing.
    return gifHeadProblem(std::span<const uint8_t>(head, size_t(got)), true).value_or("not a GIF file");
}

bool GifInput::endsWithTrailer() const
{
    const int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    uint8_t last = 0;
    // Without the test for an empty file, size_ - 1 would wrap round to a huge offset.
    const bool read = size_ > 0 && ::pread(fd, &last, 1, off_t(size_ - 1)) == 1;
    ::close(fd);
    return read && last == 0x3B;
}

std::string GifInput::cutNote() const { return endsWithTrailer() ? std::string() : ": " + cutOff(); }

} // namespace qktool
