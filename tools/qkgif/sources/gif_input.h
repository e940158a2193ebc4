// A GIF input as the commands read it: a regular file where it is, and
// anything else (standard input as "-", a pipe, a FIFO, a device) copied
// first to a temporary file, so that a command can read it twice and every
// message can say how long it is.  The copy starts only once the first
// bytes look like a GIF, and stops at --max-input bytes, so that
// /dev/zero or an endless pipe costs neither the disk nor the time.
//
// One message for each condition a GIF cannot be read for, the same in
// every command:
//   the system's reason       "No such file or directory", "Is a directory"
//   "empty"                    it holds no bytes at all
//   "not a GIF file"           it does not start with "GIF" (whatever the
//                              version, as the library reads it)
//   "cut off after N bytes"    it does, but ends before its data does
#ifndef QKGIF_TOOLS_SOURCES_GIF_INPUT_H
#define QKGIF_TOOLS_SOURCES_GIF_INPUT_H

#include "temporary_files.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qktool {

class GifInput {
public:
    // Opens name ("-" for standard input); a non-regular file is copied, at
    // most maxInput bytes of it.  error() says why it cannot be read.
    GifInput(const std::string &name, uint64_t maxInput);
    // The same from the stream open on in (left open), whose first bytes,
    // head, the caller has read already.
    GifInput(int in, std::span<const uint8_t> head, const std::string &name, uint64_t maxInput);

    [[nodiscard]] const std::string &name() const { return name_; } // as given, for messages
    [[nodiscard]] const std::string &path() const { return path_; } // a regular file to open
    [[nodiscard]] uint64_t size() const { return size_; }           // of path()
    [[nodiscard]] const std::string &error() const { return error_; } // empty when path() can be read

    // Why the library refused to open path(): "not a GIF file" or "cut off
    // after N bytes", or the system's reason.
    [[nodiscard]] std::string openProblem() const;
    // "cut off after N bytes".
    [[nodiscard]] std::string cutOff() const;
    // Whether the file ends as a whole GIF does, with the trailer; false
    // for one cut off inside its data.
    [[nodiscard]] bool endsWithTrailer() const;
    // ": cut off after N bytes" for a file that does not end with the
    // trailer, else nothing: what follows "image K: the data ends ...".
    [[nodiscard]] std::string cutNote() const;

private:
    // Copies in to a temporary file; returns why it could not, or an empty string.
    std::string copyFrom(int in, uint64_t maxInput, std::span<const uint8_t> head = {});

    std::string name_;
    std::string path_;
    uint64_t size_ = 0;
    std::string error_;
    TemporaryFile copy_;
};

// Reads up to buffer.size() bytes from fd, unbuffered, through short reads
// and interruptions; returns the count, or -1 with errno set.
long readFully(int fd, std::span<uint8_t> buffer);

// What the first bytes of a file say against its being a GIF: "not a GIF
// file" when they do not start with "GIF" (all the library asks), "cut off
// after N bytes" when they do but are all there is (ended), fewer than a
// GIF's header and screen; else nothing.
std::optional<std::string> gifHeadProblem(std::span<const uint8_t> head, bool ended);

} // namespace qktool

#endif
