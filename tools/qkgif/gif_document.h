// What the tool's commands share to read GIF files through the public
// interface: opening, reading the records of one call of qkGifReadFile with
// a handler that may throw, an input that can be read twice, one image held
// with the rows it delivered, and the pixel limits.
//
// The commands stream: they hold one image at a time, never a whole file's
// pixels, and an image costs only the rows its data delivered.
#ifndef QKGIF_TOOLS_GIF_DOCUMENT_H
#define QKGIF_TOOLS_GIF_DOCUMENT_H

#include "arguments.h"
#include "cost_limits.h"
#include "output_file.h"

#include "qkgif.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qktool {

// The name to open for an input path: "-" stands for standard input.
std::string inputPath(const std::string &path);

// Why path could not be opened as a file of its kind, after its open
// function refused it: the system's reason when the file cannot be opened
// for reading or is a directory, else notThatKind ("not a GIF file").
std::string openProblem(const std::string &path, const char *notThatKind);

struct ReadHandleCloser {
    void operator()(qkGifHandle handle) const noexcept { qkGifCloseReadFile(handle); }
};
using ReadHandle = std::unique_ptr<qkGifFile, ReadHandleCloser>;

// Opens path ("-" for standard input) for reading as a GIF file; empty on
// failure, with why set to the reason.
ReadHandle openGif(const std::string &path, std::string &why);

// --- reading records -----------------------------------------------------------

struct ReadOutcome {
    bool sawScreen = false; // false: the global colour table is cut short, nothing was delivered
    int32_t result = -1;    // what qkGifReadFile returned: 0 when an image failed to decode
};

namespace detail {

template <class Handler> struct Relay {
    explicit Relay(Handler &h) : handler(h) {}
    Handler &handler;
    bool stopped = false;
    bool sawScreen = false;
    std::exception_ptr error;
};

// The callback the library calls.  Nothing may unwind through the library's
// frames, so whatever the handler throws is kept and thrown again once
// qkGifReadFile has returned; the records after it, and after a handler that
// returned false, are dropped.
template <class Handler> int32_t relayRecord(int32_t kind, void *record, void *userData) noexcept
{
    auto &relay = *static_cast<Relay<Handler> *>(userData);
    relay.sawScreen = relay.sawScreen || kind == qkGifKindScreen;
    if (relay.stopped || !record)
        return 1;
    try {
        relay.stopped = !relay.handler.take(kind, record);
    } catch (...) {
        relay.error = std::current_exception();
        relay.stopped = true;
    }
    return 1;
}

} // namespace detail

// Reads handle with one call of qkGifReadFile, from the screen to the
// trailer, and calls handler.take(kind, record) for each record until it
// returns false.  An exception from take is thrown again from here.
template <class Handler> ReadOutcome readRecords(qkGifHandle handle, Handler &handler)
{
    detail::Relay<Handler> relay(handler);
    ReadOutcome outcome;
    outcome.result = qkGifReadFile(handle, detail::relayRecord<Handler>, &relay);
    outcome.sawScreen = relay.sawScreen;
    if (relay.error)
        std::rethrow_exception(relay.error);
    return outcome;
}

// The file a command reads twice.  A regular file is read where it is.
// Anything else (standard input, a FIFO) is first copied to a temporary
// file, removed again by the destructor.
class RereadableInput {
public:
    explicit RereadableInput(const std::string &name);
    ~RereadableInput();
    RereadableInput(const RereadableInput &) = delete;
    RereadableInput &operator=(const RereadableInput &) = delete;

    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] const std::string &error() const { return error_; } // empty when path() can be read

private:
    std::string path_;
    std::string copy_;
    std::string error_;
};

// Reads the file at path (a RereadableInput's, for the file named in) once
// with handler; returns why it could not be read, or an empty string.
template <class Handler> std::string readPass(const std::string &in, const std::string &path, Handler &handler)
{
    std::string why;
    ReadHandle handle = openGif(path, why);
    if (!handle)
        return in + ": " + why;
    if (!readRecords(handle.get(), handler).sawScreen)
        return in + ": the global colour table is cut short";
    return {};
}

// --- one image -------------------------------------------------------------------

// The position of row `row` among the rows of an image of `height` rows as
// its data stores them: top to bottom, or in the four interlace passes.
[[nodiscard]] int64_t storedPosition(int32_t row, int32_t height, bool interlaced);

// One image and the rows its data delivered.  The reader delivers rows in
// stored order, so they are kept in that order, packed: the buffer grows
// with the rows that arrive and never holds more than the image, and rows
// that never arrived cost nothing.
class HeldImage {
public:
    // Starts a new image; nothing is allocated until its first row.  The
    // caller has checked that width x height is within the pixel limit.
    void start(const qkGifImageInfo &info);
    // Adds the next row in stored order (a short last row is padded with 0).
    void add(const qkGifRowInfo &row);

    [[nodiscard]] const qkGifImageInfo &info() const { return info_; } // palette points into palette()
    [[nodiscard]] std::span<const qkGifPaletteEntry> palette() const { return palette_; }
    [[nodiscard]] int32_t rowsHeld() const { return rowsHeld_; }         // rows with data, in stored order
    [[nodiscard]] int32_t rowsComplete() const { return rowsComplete_; } // of those, the full ones
    [[nodiscard]] bool complete() const { return info_.width <= 0 || rowsComplete_ >= info_.height; }
    [[nodiscard]] uint8_t maxIndex() const { return maxIndex_; }
    // Row `row` (from the top), width bytes, or null when it never arrived.
    [[nodiscard]] const uint8_t *row(int32_t row) const;
    // The k-th row in stored order; k < rowsHeld().
    [[nodiscard]] const uint8_t *storedRow(int32_t k) const;
    // One more than the bottom-most row that arrived; 0 without rows.
    [[nodiscard]] int32_t heightHeld() const;
    // Pads the palette with black entries to count entries.
    void growPalette(size_t count);

private:
    qkGifImageInfo info_{};
    std::vector<qkGifPaletteEntry> palette_;
    std::vector<uint8_t> pixels_;
    int32_t rowsHeld_ = 0;
    int32_t rowsComplete_ = 0;
    uint8_t maxIndex_ = 0;
};

// --- writing ---------------------------------------------------------------------

// Writes one GIF file through an OutputFile: write(qkGifHandle) writes the
// blocks and returns what failed, or an empty string.  Returns an error
// message naming target and the system's reason, or an empty string once the
// file is in place.
struct WriteHandleCloser {
    void operator()(qkGifHandle handle) const noexcept { (void)qkGifCloseWriteFile(handle); }
};

template <class Write> std::string writeGifFile(const std::string &target, Write &&write)
{
    OutputFile output(target);
    if (!output.ok())
        return target + ": " + output.error();
    auto reason = [] { return errno ? std::string(": ") + std::strerror(errno) : std::string(); };
    errno = 0;
    // Owned here, so that an exception from write (no memory) closes it too.
    std::unique_ptr<qkGifFile, WriteHandleCloser> handle(qkGifOpenWriteFile(output.path().c_str()));
    if (!handle)
        return target + ": cannot create the file" + reason();
    std::string problem = write(handle.get());
    if (!problem.empty()) {
        problem += reason(); // before the close can change errno
        handle.reset();
        return target + ": " + problem;
    }
    if (qkGifCloseWriteFile(handle.release()) != 1)
        return target + ": writing the file failed" + reason();
    if (!output.commit())
        return target + ": " + output.error();
    return {};
}

} // namespace qktool

#endif
