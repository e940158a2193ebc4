// Safe writes for the tool's output files.  A command writes into a
// temporary file beside the target and renames it over the target only once
// every write and the close succeeded, so a failure (a full disk, a refused
// block, an interrupt) leaves an existing file as it was, and
// `qkgif copy a.gif a.gif` reads the whole input before anything replaces it.
//
// Standard output ("-") is file descriptor 1 as it stands, never a file
// opened again by name (which would truncate a file behind it, the input
// among them): the output is written to a temporary file first and then
// copied to descriptor 1, every write checked.
#ifndef QKGIF_TOOLS_OUTPUT_FILE_H
#define QKGIF_TOOLS_OUTPUT_FILE_H

#include "temporary_files.h"

#include "qkgif.hpp"

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace qktool {

// Where a command writes one output file.  For a regular file, or a path that does not exist yet, path() is a
// temporary file beside the target, which commit() renames over it; for "-" a temporary file in $TMPDIR, which
// commit() copies to standard output; for anything else (a device such as /dev/full, a FIFO) path() is the target
// itself, written directly and never replaced.
class OutputFile {
public:
    explicit OutputFile(std::string target);
    ~OutputFile();                              // removes the temporary file unless commit() succeeded
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    [[nodiscard]] bool ok() const;              // false when the temporary file could not be made (see error())
    [[nodiscard]] const std::string &path() const;  // the path to open for writing
    [[nodiscard]] const std::string &target() const;
    [[nodiscard]] bool replaces() const;        // path() is a temporary file, not the target
    [[nodiscard]] bool commit();                // puts the file in place; false with error() set
    [[nodiscard]] const std::string &error() const; // the system's reason (strerror) of the last failure

private:
    std::string target_;
    std::string path_;      // what the command opens
    std::string renameTo_;  // where commit() puts a temporary file: the target, or the file a symlink names
    TemporaryFile temporary_;
    bool toStandardOutput_ = false;
    bool ok_ = true;
    std::string error_;
};

// The folder a command writes its files into (extract, render), made
// before the first of them, so that a command that writes none leaves
// nothing behind.
class OutputFolder {
public:
    explicit OutputFolder(std::string path) : path_(std::move(path)) {}
    // The path of the file name in the folder, which is made the first
    // time; empty with error() set when it cannot be made.
    [[nodiscard]] std::string file(const std::string &name);
    [[nodiscard]] const std::string &error() const { return error_; }

private:
    std::string path_;
    bool made_ = false;
    std::string error_;
};

// "standard output" for "-", else the name itself: for messages.
std::string outputName(const std::string &target);

// Run first in main: a descriptor among 0, 1 and 2 that is closed gets
// /dev/null opened the wrong way round on it, so that no file the tool
// opens becomes standard output by chance and a write to it fails.
void guardStandardStreams();

// Run first in main, after guardStandardStreams: stdout becomes a stream
// over descriptor 1 that keeps the system's reason for the first write
// that failed, which standardOutputError() gives.
void keepStandardOutputErrors();
// The reason for the first failed write to stdout (0 when none failed).
int standardOutputError();

// Why standard output cannot take a command's binary output, or an empty
// string: it is closed, a terminal, a regular file that holds data already
// (appended to, positioned past its start, or opened without truncation as
// by 1<>FILE), or one of the inputs (a name, or "-" for standard input).
std::string standardOutputProblem(std::span<const std::string> inputs);

// Writes one GIF file through an OutputFile: write(qkgif::Writer &) writes
// the blocks and returns what failed, or an empty string.  Returns an error
// message naming the output and the system's reason, or an empty string
// once the file is in place.
template <class Write> std::string writeGifFile(const std::string &target, Write &&write)
{
    const std::string name = outputName(target);
    OutputFile output(target);
    if (!output.ok())
        return name + ": " + output.error();
    auto reason = [] { return errno ? std::string(": ") + std::strerror(errno) : std::string(); };
    errno = 0;
    qkgif::Writer writer(output.path());
    if (!writer)
        return name + ": cannot create the file" + reason();
    std::string problem = write(writer);
    if (!problem.empty()) {
        problem += reason(); // before the close can change errno
        writer.close();
        return name + ": " + problem;
    }
    if (!writer.close())
        return name + ": writing the file failed" + reason();
    if (!output.commit())
        return name + ": " + output.error();
    return {};
}

} // namespace qktool

#endif
