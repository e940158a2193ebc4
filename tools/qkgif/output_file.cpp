#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace qktool {
namespace {

bool standardOutputClosed = false;

// ".NAME.qkgif-XXXXXX" beside the file, or ".qkgif-XXXXXX" when NAME is too
// long for that to be a file name.
std::string temporaryTemplate(const std::string &file)
{
    const std::filesystem::path target(file);
    std::string name = target.filename().string();
    std::string leaf = name.size() + 14 <= NAME_MAX ? "." + name + ".qkgif-XXXXXX" : ".qkgif-XXXXXX";
    const std::filesystem::path dir = target.parent_path();
    return dir.empty() ? leaf : (dir / leaf).string();
}

// The permissions a new file gets from open(..., 0666).
mode_t newFileMode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Copies the file at path to standard output; returns the system's reason
// for a failure, or an empty string.
std::string copyToStandardOutput(const std::string &path)
{
    const int in = ::open(path.c_str(), O_RDONLY);
    if (in < 0)
        return std::strerror(errno);
    std::vector<char> chunk(65536);
    std::string problem;
    for (;;) {
        const ssize_t got = ::read(in, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                problem = std::strerror(errno);
            break;
        }
        for (ssize_t done = 0; done < got && problem.empty();) {
            const ssize_t put = ::write(STDOUT_FILENO, chunk.data() + done, size_t(got - done));
            if (put < 0 && errno != EINTR)
                problem = std::strerror(errno);
            done += put > 0 ? put : 0;
        }
        if (!problem.empty())
            break;
    }
    ::close(in);
    return problem;
}

} // namespace

void guardStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        if (fd == STDOUT_FILENO)
            standardOutputClosed = true;
        // open() takes the lowest free descriptor, which is fd.
        (void)::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    }
}

namespace {

int firstWriteError = 0;

ssize_t writeStandardOutput(void *, const char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(STDOUT_FILENO, data + done, size - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            if (!firstWriteError)
                firstWriteError = errno;
            return done ? ssize_t(done) : -1;
        }
        done += size_t(put);
    }
    return ssize_t(done);
}

} // namespace

void keepStandardOutputErrors()
{
    cookie_io_functions_t io{};
    io.write = writeStandardOutput;
    std::FILE *stream = ::fopencookie(nullptr, "w", io);
    if (!stream)
        return;
    // Lines reach a terminal as they are printed; anything else is buffered.
    (void)std::setvbuf(stream, nullptr, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, 65536);
    std::fflush(stdout);
    stdout = stream;
}

int standardOutputError() { return firstWriteError; }

std::string standardOutputProblem(std::span<const std::string> inputs)
{
    if (standardOutputClosed)
        return "standard output is closed";
    if (::isatty(STDOUT_FILENO))
        return "standard output is a terminal; name an output file, or redirect standard output";
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0)
        return std::string("standard output: ") + std::strerror(errno);
    if (!S_ISREG(out.st_mode))
        return {};
    for (const std::string &input : inputs) {
        struct stat in {};
        const bool known = input == "-" ? ::fstat(STDIN_FILENO, &in) == 0 : ::stat(input.c_str(), &in) == 0;
        if (known && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return "standard output is the input " + (input == "-" ? std::string("(standard input)") : input) +
                   "; name another output";
    }
    // The output goes where descriptor 1 stands: after other data in the
    // file it would not be a GIF file, and over it (1<>file) the old bytes
    // past its end would stay.  Such a file is refused and left as it was.
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if ((flags != -1 && (flags & O_APPEND)) || ::lseek(STDOUT_FILENO, 0, SEEK_CUR) > 0 || out.st_size > 0)
        return "standard output is a file that holds data already; name the file instead";
    return {};
}

std::string OutputFolder::file(const std::string &name)
{
    if (!made_) {
        made_ = true;
        std::error_code error;
        std::filesystem::create_directories(path_, error);
        if (error)
            error_ = path_ + ": cannot create the folder (" + error.message() + ")";
    }
    return error_.empty() ? (std::filesystem::path(path_) / name).string() : std::string();
}

std::string outputName(const std::string &target) { return target == "-" ? "standard output" : target; }

OutputFile::OutputFile(std::string target) : target_(std::move(target))
{
    std::string pattern;
    struct stat status {};
    bool exists = false;
    if (target_ == "-") {
        toStandardOutput_ = true;
        pattern = temporaryFolder() + "/qkgif-output-XXXXXX";
    } else {
        exists = ::stat(target_.c_str(), &status) == 0;
        if (!exists && errno != ENOENT) {
            ok_ = false;
            error_ = std::strerror(errno);
            return;
        }
        struct stat link {};
        const bool dangling = !exists && ::lstat(target_.c_str(), &link) == 0;
        if ((exists && !S_ISREG(status.st_mode)) || dangling) {
            path_ = target_; // a device, a FIFO, a symlink to nowhere: written as it stands
            return;
        }
        // Renaming would replace a file the user may not write; the file says no
        // as writing it in place would.
        if (exists && ::access(target_.c_str(), W_OK) != 0) {
            ok_ = false;
            error_ = std::strerror(errno);
            return;
        }
        // A symlink to a regular file stays a symlink: the file it names is replaced.
        renameTo_ = target_;
        if (exists && ::lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            char *real = ::realpath(target_.c_str(), nullptr);
            if (!real) {
                ok_ = false;
                error_ = std::strerror(errno);
                return;
            }
            renameTo_ = real;
            std::free(real);
        }
        pattern = temporaryTemplate(renameTo_);
    }
    const int fd = temporary_.create(pattern);
    if (fd < 0) {
        ok_ = false;
        error_ = std::strerror(errno);
        return;
    }
    // mkstemp makes the file private; the result should look like any file
    // the user writes, or keep the permissions of the file it replaces.
    (void)::fchmod(fd, exists ? status.st_mode & 07777 : newFileMode());
    ::close(fd);
    path_ = temporary_.path();
}

OutputFile::~OutputFile() = default;

bool OutputFile::ok() const { return ok_; }

const std::string &OutputFile::path() const { return path_; }

const std::string &OutputFile::target() const { return target_; }

bool OutputFile::replaces() const { return bool(temporary_); }

bool OutputFile::commit()
{
    if (!ok_)
        return false;
    if (!temporary_)
        return true;
    if (toStandardOutput_) {
        error_ = copyToStandardOutput(path_);
        temporary_.remove();
        return error_.empty();
    }
    if (::rename(path_.c_str(), renameTo_.c_str()) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    temporary_.release();
    return true;
}

const std::string &OutputFile::error() const { return error_; }

} // namespace qktool
