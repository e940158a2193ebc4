// Files in a per-test temporary folder.
#ifndef QKGIF_TESTS_SUPPORT_TEMP_FILE_H
#define QKGIF_TESTS_SUPPORT_TEMP_FILE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qk::test {

inline std::filesystem::path tempPath(const std::string &name)
{
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized tests have names like "Suite/Test/3".
    auto flat = [](std::string text) {
        std::replace(text.begin(), text.end(), '/', '_');
        return text;
    };
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("qkgif-" + std::to_string(::getpid())) / flat(info->test_suite_name());
    std::filesystem::create_directories(dir);
    return dir / (flat(info->name()) + "-" + name);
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
