/*
 * Opens GIF input, makes piped input readable twice, and keeps the delivered rows of one image. A
 * RereadableInput settles on a path first, which can then be opened as often as needed. A
 * HeldImage is reset by start(), filled by add() in stored order, and then asked for rows by their
 * place in the picture; storedPosition links the two orders, both for accepting a row and for
 * finding it.
 */
#include "gif_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qktool {

std::string inputPath(const std::string &path) { return path == "-" ? "/dev/stdin" : path; }

std::string openProblem(const std::string &path, const char *notThatKind)
{
    const std::string name = inputPath(path);
    // fopen opens a folder for reading; only reading it fails.
    struct stat status {};
    if (::stat(name.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return std::strerror(EISDIR);
    // Cleared so that a failure which sets no reason is not explained by an older one.
    errno = 0;
    std::FILE *file = std::fopen(name.c_str(), "rb");
    if (!file)
        return errno ? std::strerror(errno) : "cannot be opened";
    std::fclose(file);
    // The file opens for reading, so the refusal must have been about its contents.
    return notThatKind;
}

ReadHandle openGif(const std::string &path, std::string &why)
{
    ReadHandle handle(qkGifOpenReadFile(inputPath(path).c_str()));
    if (!handle)
        why = openProblem(path, "not a GIF file");
    return handle;
}

// --- an input read twice ---------------------------------------------------------

namespace {

std::string copyAll(std::FILE *in, int fd)
{
    std::vector<char> chunk(65536);
    size_t got;
    while ((got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0) {
        // write() may take only part of the chunk, so the rest is offered again; a call
        // interrupted by a signal is repeated.
        for (size_t done = 0; done < got;) {
            const ssize_t put = ::write(fd, chunk.data() + done, got - done);
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return std::string("cannot make a temporary copy: ") + std::strerror(errno);
            }
            done += size_t(put);
        }
    }
    if (std::ferror(in))
        return std::string("reading failed: ") + std::strerror(errno);
    return {};
}

} // namespace

RereadableInput::RereadableInput(const std::string &name)
{
    path_ = inputPath(name);
    struct stat status {};
    const bool known = ::stat(path_.c_str(), &status) == 0;
    if (known && S_ISREG(status.st_mode))
        return;
    // A folder is not opened at all, and openProblem then supplies the reason.
    std::FILE *in = known && S_ISDIR(status.st_mode) ? nullptr : std::fopen(path_.c_str(), "rb");
    if (!in) {
        error_ = openProblem(name, "cannot be opened");
        return;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qkgif-input-XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable buffer ending in a null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemp(buffer.data());
    if (fd < 0) {
        error_ = std::string("cannot make a temporary copy: ") + std::strerror(errno);
        std::fclose(in);
        return;
    }
    // Set before copying, so the destructor removes the file even when the copy fails halfway.
    copy_ = path_ = buffer.data();
    error_ = copyAll(in, fd);
    std::fclose(in);
    // Closing can report a write that failed late; an earlier error is kept as the more useful
    // one.
    if (::close(fd) != 0 && error_.empty())
        error_ = std::string("cannot make a temporary copy: ") + std::strerror(errno);
}

RereadableInput::~RereadableInput()
{
    if (!copy_.empty())
        (void)::unlink(copy_.c_str());
}

// --- one image -------------------------------------------------------------------

int64_t storedPosition(int32_t row, int32_t height, bool interlaced)
{
    if (!interlaced)
        return row;
    // The passes hold rows 0, 8, 16...; 4, 12...; 2, 6, 10...; 1, 3, 5...
    const int64_t first = (int64_t(height) + 7) / 8, second = (int64_t(height) + 3) / 8,
                  third = (int64_t(height) + 1) / 4;
    if (row % 8 == 0)
        return row / 8;
    if (row % 8 == 4)
        return first + row / 8;
    if (row % 4 == 2)
        return first + second + row / 4;
    // Each pass starts after the rows of the passes before it. With 10 rows the order is 0, 8, 4,
    // 2, 6, 1, 3, 5, 7, 9: row 6 is at 2 + 1 + 1 = 4 and row 5 at 2 + 1 + 2 + 2 = 7.
    return first + second + third + row / 2;
}

void HeldImage::start(const qkGifImageInfo &info)
{
    info_ = info;
    if (info.hasLocalPalette && info.palette && info.colorCount > 0)
        palette_.assign(info.palette, info.palette + std::min(info.colorCount, 256));
    else
        palette_.clear();
    // The copied info still points to the caller's palette; from here it points to the copy owned
    // by this object.
    info_.palette = palette_.empty() ? nullptr : palette_.data();
    info_.colorCount = int32_t(palette_.size());
    info_.width = std::max(info.width, 0);
    info_.height = std::max(info.height, 0);
    pixels_.clear();
    // clear() keeps the capacity, so a small image after a large one would otherwise hold on to
    // its memory.
    pixels_.shrink_to_fit();
    rowsHeld_ = rowsComplete_ = 0;
    maxIndex_ = 0;
}

void HeldImage::add(const qkGifRowInfo &row)
{
    const size_t width = size_t(info_.width);
    // A row out of stored order, or one after a short row, cannot come from
    // the reader; it is dropped rather than misplaced.
    if (rowsHeld_ >= info_.height || rowsComplete_ < rowsHeld_ || !row.pixels || row.count <= 0 ||
        size_t(row.count) > width || storedPosition(row.row, info_.height, info_.interlaced != 0) != rowsHeld_)
        return;
    // The buffer doubles up to the image's size, so that it stays within
    // twice the rows that arrived.  Sizes are formed in 64 bits: with the
    // limit raised, an image can be larger than a 32-bit process can hold.
    const uint64_t wanted = (uint64_t(rowsHeld_) + 1) * width;
    if (wanted > uint64_t(PTRDIFF_MAX))
        throw std::bad_alloc();
    const size_t needed = size_t(wanted);
    if (needed > pixels_.capacity()) {
        const uint64_t whole = uint64_t(width) * uint64_t(info_.height);
        // For 100x10, reserving exactly what is asked, the capacity goes 100, 200, 400, 800, then
        // 1000 rather than 1600.
        pixels_.reserve(size_t(std::min<uint64_t>(std::max<uint64_t>(needed, 2 * uint64_t(pixels_.capacity())),
                                                  std::min<uint64_t>(whole, PTRDIFF_MAX))));
    }
    pixels_.insert(pixels_.end(), row.pixels, row.pixels + row.count);
    // Pads a short row with 0, so that row k always starts at k * width.
    pixels_.resize(needed, 0);
    maxIndex_ = std::max(maxIndex_, *std::max_element(row.pixels, row.pixels + row.count));
    ++rowsHeld_;
    // A short row leaves this count behind rowsHeld_, which makes the check above drop whatever
    // follows.
    if (size_t(row.count) == width)
        ++rowsComplete_;
}

const uint8_t *HeldImage::storedRow(int32_t k) const { return pixels_.data() + size_t(k) * size_t(info_.width); }

const uint8_t *HeldImage::row(int32_t row) const
{
    if (row < 0 || row >= info_.height)
        return nullptr;
    const int64_t k = storedPosition(row, info_.height, info_.interlaced != 0);
    // A row is present exactly when its stored position is below the number of rows held, since
    // rows arrive without gaps in that order.
    return k < rowsHeld_ ? storedRow(int32_t(k)) : nullptr;
}

int32_t HeldImage::heightHeld() const
{
    if (!info_.interlaced || rowsHeld_ == 0)
        return rowsHeld_;
    // Searched from the bottom, as the last row to arrive need not be the lowest. Row 0 is stored
    // first, so the search succeeds once there is a row.
    for (int32_t r = info_.height - 1; r >= 0; --r)
        if (storedPosition(r, info_.height, true) < rowsHeld_)
            return r + 1;
    return 0;
}

void HeldImage::growPalette(size_t count)
{
    if (palette_.size() >= count)
        return;
    palette_.resize(count, qkGifPaletteEntry{});
    info_.hasLocalPalette = 1;
    // Resizing may move the entries, so the pointer in info_ is set again along with the count.
    info_.palette = palette_.data();
    info_.colorCount = int32_t(palette_.size());
}

} // namespace qktool
