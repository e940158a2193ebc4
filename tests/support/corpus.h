// Where the tests find the shared corpus of GIF files from other projects'
// test suites: the folder named by QKGIF_CORPUS when it is set, else
// ../shared/corpus beside the project.  The corpus is optional; the tests
// that use it say what they skip without it.
#ifndef QKGIF_TESTS_SUPPORT_CORPUS_H
#define QKGIF_TESTS_SUPPORT_CORPUS_H

#include <cstdlib>
#include <filesystem>

namespace qk::test {

inline std::filesystem::path corpusDir()
{
    const char *set = std::getenv("QKGIF_CORPUS");
    return set && *set ? std::filesystem::path(set) : std::filesystem::path(QKGIF_SHARED_CORPUS_DIR);
}

} // namespace qk::test

#endif
