// Safe output: a command writes a regular file through a temporary file
// beside it and renames it over the target only once everything was
// written, so a failed run never leaves a half-written file in its place.
#ifndef QKGIF_TOOLS_OUTPUT_FILE_H
#define QKGIF_TOOLS_OUTPUT_FILE_H

#include <string>

namespace qktool {
// Where a command writes one output file.  For a regular file, or a path that does not exist yet, path() is a
// temporary file beside the target, which commit() renames over it; for anything else ("-" meaning standard
// output, a device such as /dev/full, a FIFO) path() is the target itself, written directly and never replaced.
class OutputFile {
public:
    explicit OutputFile(std::string target);
    ~OutputFile();                              // removes the temporary file unless commit() succeeded
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    [[nodiscard]] bool ok() const;              // false when the temporary file could not be made (see error())
    [[nodiscard]] const std::string &path() const;  // the path to open for writing
    [[nodiscard]] const std::string &target() const;
    [[nodiscard]] bool commit();                // renames the temporary file over the target; false with error() set
    [[nodiscard]] const std::string &error() const; // the system's reason (strerror) of the last failure

private:
    std::string target_;
    std::string path_;
    std::string error_;
    bool ok_ = true;
    bool temporary_ = false;
    bool committed_ = false;
};
} // namespace qktool

#endif
