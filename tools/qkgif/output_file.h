// Safe writes for the tool's output files.  A command writes into a
// temporary file beside the target and renames it over the target only once
// every write and the close succeeded, so a failure (a full disk, a refused
// block) leaves an existing file as it was, and `qkgif copy a.gif a.gif`
// reads the whole input before anything replaces it.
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
    std::string path_;      // what the command opens
    std::string renameTo_;  // where commit() puts a temporary file: the target, or the file a symlink names
    bool temporary_ = false; // path_ is a temporary file of ours
    bool ok_ = true;
    std::string error_;
};

} // namespace qktool

#endif
