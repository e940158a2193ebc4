// Files in a per-test temporary folder, removed when the test ends.
//
// A test program keeps its files in one folder of its own in the system's
// temporary folder (TMPDIR, else /tmp), qkgif-PID, with one folder per test
// inside.  A TempFolder owns each: the test's folder goes when the test ends,
// passed or failed, and the program's when the program exits.
#ifndef QKGIF_TESTS_SUPPORT_TEMP_FILE_H
#define QKGIF_TESTS_SUPPORT_TEMP_FILE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace qk::test {

// A folder that is created by the constructor and removed, with everything
// in it, by the destructor.
class TempFolder {
public:
    explicit TempFolder(std::filesystem::path path) : path_(std::move(path))
    {
        std::filesystem::create_directories(path_);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    [[nodiscard]] const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

namespace detail {

// The program's folder, made at its first use and removed at exit.
inline const TempFolder &programFolder()
{
    static const TempFolder folder(std::filesystem::temp_directory_path() / ("qkgif-" + std::to_string(::getpid())));
    return folder;
}

// The folder of the test that runs now, if it has made one.
inline std::unique_ptr<TempFolder> &testFolder()
{
    static std::unique_ptr<TempFolder> folder;
    return folder;
}

// Removes the test's folder when the test ends, whatever its outcome.
class TestFolderRemover : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override { testFolder().reset(); }
};

inline const bool testFolderRemoverInstalled =
    (::testing::UnitTest::GetInstance()->listeners().Append(new TestFolderRemover), true);

} // namespace detail

// A file name in the folder of the test that runs now.
inline std::filesystem::path tempPath(const std::string &name)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized tests have names like "Suite/Test/3".
    auto flat = [](std::string text) {
        std::replace(text.begin(), text.end(), '/', '_');
        return text;
    };
    std::unique_ptr<TempFolder> &folder = detail::testFolder();
    if (!folder)
        folder = std::make_unique<TempFolder>(detail::programFolder().path() /
                                              (flat(info->test_suite_name()) + "." + flat(info->name())));
    return folder->path() / name;
}

inline std::string writeTempFile(const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::filesystem::path path = tempPath(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

inline std::vector<uint8_t> readFileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace qk::test

#endif
