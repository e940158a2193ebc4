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
#include <utility>
#include <vector>

namespace qktool {
namespace {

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

} // namespace

OutputFile::OutputFile(std::string target) : target_(std::move(target))
{
    if (target_ == "-") {
        // The library opens a name, so standard output is opened anew, which
        // truncates a regular file behind it: refuse when that would lose
        // what it holds (>> redirection, or output written before ours).
        path_ = "/dev/stdout";
        struct stat out {};
        if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)) {
            const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
            if ((flags != -1 && (flags & O_APPEND)) || ::lseek(STDOUT_FILENO, 0, SEEK_CUR) > 0) {
                ok_ = false;
                error_ = "standard output is a file that holds data already; name the file instead";
            }
        }
        return;
    }
    struct stat status {};
    const bool exists = ::stat(target_.c_str(), &status) == 0;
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
    std::string name = temporaryTemplate(renameTo_);
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        ok_ = false;
        error_ = std::strerror(errno);
        return;
    }
    // mkstemp makes the file private; the result should look like any file
    // the user writes, or keep the permissions of the file it replaces.
    (void)::fchmod(fd, exists ? status.st_mode & 07777 : newFileMode());
    ::close(fd);
    path_ = buffer.data();
    temporary_ = true;
}

OutputFile::~OutputFile()
{
    if (temporary_)
        (void)::unlink(path_.c_str());
}

bool OutputFile::ok() const { return ok_; }

const std::string &OutputFile::path() const { return path_; }

const std::string &OutputFile::target() const { return target_; }

bool OutputFile::commit()
{
    if (!ok_)
        return false;
    if (!temporary_)
        return true;
    if (::rename(path_.c_str(), renameTo_.c_str()) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    temporary_ = false;
    return true;
}

const std::string &OutputFile::error() const { return error_; }

} // namespace qktool
