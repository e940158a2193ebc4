// The tool's temporary files (an output being written, a copy of an input
// read from a pipe) are removed however the process ends: by their owner's
// destructor, and by a handler of SIGINT, SIGTERM, SIGHUP and SIGPIPE,
// which unlinks every file still listed and then dies of the signal as it
// would have without the handler.
//
// The list is a fixed array of names, which the handler reads with atomic
// loads and unlink(), both safe in a signal handler; a file is listed from
// the moment it is created (signals are blocked in between) until it is
// renamed or removed.
#ifndef QKGIF_TOOLS_TEMPORARY_FILES_H
#define QKGIF_TOOLS_TEMPORARY_FILES_H

#include <string>

namespace qktool {

// Installs the handlers, once, at the start of the process.  A signal the
// process inherited as ignored stays ignored.
void removeTemporaryFilesOnSignals();

// A file made by mkstemp from a template ending in XXXXXX, listed for
// removal.  The destructor removes it unless release() was called (after
// the file was renamed away).
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile &) = delete;
    TemporaryFile &operator=(const TemporaryFile &) = delete;

    // Creates the file; returns its descriptor (open for reading and
    // writing), or -1 with errno set.
    int create(const std::string &pattern);
    // Removes the file now.
    void remove();
    // The file is no longer ours to remove (it was renamed).
    void release();

    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] explicit operator bool() const { return slot_ >= 0; }

private:
    std::string path_;
    int slot_ = -1;
};

// The folder for temporary files that do not belong beside an output:
// $TMPDIR, else /tmp.
std::string temporaryFolder();

} // namespace qktool

#endif
