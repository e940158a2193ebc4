// Shared pieces of the fuzz targets: an in-memory file the library can open
// by path, and a check that aborts so the fuzzer records the input.
#ifndef QKGIF_FUZZ_FUZZ_SUPPORT_H
#define QKGIF_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <process.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qkfuzz {

[[noreturn]] inline void failure(const char *what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}

#define QKFUZZ_CHECK(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::qkfuzz::failure(#condition);                                                                             \
    } while (0)

#ifdef _WIN32
// Windows has no memory file the C library can open by name: a temporary file
// of this process stands in, removed again by the destructor.
class MemoryFile {
public:
    MemoryFile()
    {
        static std::atomic<unsigned> serial{0};
        path_ = (std::filesystem::temp_directory_path() /
                 ("qkgif-fuzz-" + std::to_string(_getpid()) + "-" + std::to_string(serial++)))
                    .string();
        if (!std::ofstream(path_, std::ios::binary))
            failure("creating the temporary file");
    }
    MemoryFile(const uint8_t *data, size_t size) : MemoryFile()
    {
        std::ofstream out(path_, std::ios::binary);
        if (!out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size)))
            failure("writing the temporary file");
    }
    ~MemoryFile()
    {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    [[nodiscard]] const char *path() const { return path_.c_str(); }

    [[nodiscard]] std::vector<uint8_t> contents() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};
#else
// A file in memory (memfd), reachable through /proc/self/fd.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("qkgif-fuzz", 0))
    {
        if (fd_ < 0)
            failure("memfd_create");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const uint8_t *data, size_t size) : MemoryFile()
    {
        if (size && write(fd_, data, size) != static_cast<ssize_t>(size))
            failure("writing the memory file");
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    [[nodiscard]] const char *path() const { return path_.c_str(); }

    [[nodiscard]] std::vector<uint8_t> contents() const
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
        if (!bytes.empty() && pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            failure("reading the memory file");
        return bytes;
    }

private:
    int fd_;
    std::string path_;
};
#endif

// Reads bytes off the front of a fuzz input; zeros once it is used up.
class ByteSource {
public:
    ByteSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    int32_t i32()
    {
        uint32_t value = u16();
        return static_cast<int32_t>(value | uint32_t(u16()) << 16);
    }
    [[nodiscard]] bool empty() const { return pos_ >= size_; }
    [[nodiscard]] size_t remaining() const { return size_ - pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace qkfuzz

#endif
