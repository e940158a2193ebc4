#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace qktool {

OutputFile::OutputFile(std::string target) : target_(std::move(target))
{
    if (target_ == "-") {
        path_ = "/dev/stdout";
        return;
    }
    struct stat status {};
    const bool exists = ::stat(target_.c_str(), &status) == 0;
    if (exists && !S_ISREG(status.st_mode)) {
        path_ = target_;
        return;
    }
    const size_t slash = target_.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string pattern = folder + "." + name + ".tmp-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        error_ = std::strerror(errno);
        ok_ = false;
        return;
    }
    // The file gets the target's permissions, or those a new file would get.
    mode_t mode = status.st_mode & 07777;
    if (!exists) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    (void)::fchmod(fd, mode);
    ::close(fd);
    path_ = buffer.data();
    temporary_ = true;
}

OutputFile::~OutputFile()
{
    if (temporary_ && !committed_)
        (void)::unlink(path_.c_str());
}

bool OutputFile::ok() const { return ok_; }
const std::string &OutputFile::path() const { return path_; }
const std::string &OutputFile::target() const { return target_; }
const std::string &OutputFile::error() const { return error_; }

bool OutputFile::commit()
{
    if (!ok_)
        return false;
    if (temporary_ && !committed_ && std::rename(path_.c_str(), target_.c_str()) != 0) {
        error_ = std::strerror(errno);
        return false;
    }
    committed_ = true;
    return true;
}

} // namespace qktool
