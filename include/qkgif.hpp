/*
 * qkgif.hpp - a header-only C++20 layer over the C interface of qkgif.h.
 *
 * qkgif::Reader and qkgif::Writer own a read or write handle and close it
 * when they are destroyed; they can be moved, not copied.  Both open a
 * std::filesystem::path or a NUL-terminated name.  Reader::read() reads the
 * whole file, from its screen to its trailer, with one call of qkGifReadFile,
 * and hands every block to any callable as a typed record view (Screen,
 * Image, Row, PlainText, Comment, Application), with rows, palettes and
 * payloads as std::span.  Views point into the library's
 * buffers and are valid only during the call of the callable; nothing is
 * allocated per record.  Writer takes the same record types, and an image's
 * rows from a callable or from one pixel buffer.  loopCount() and
 * Writer::loopCount() read and write the NETSCAPE2.0 loop count.
 *
 *     qkgif::Reader reader("in.gif");
 *     auto result = reader.read(qkgif::overloaded{
 *         [&](const qkgif::Image &image) { ... },
 *         [&](const qkgif::Row &row) { ... },   // row.index, row.pixels
 *     });
 *
 * Results, not exceptions: the layer itself never throws.  Opening fails into
 * an empty object (operator bool is false), Reader::read() returns a
 * ReadResult and the Writer's functions return false when a record was
 * refused or out of order, or a write failed.  Exceptions thrown by the host's own callables
 * never pass through the library's C frames: the layer catches them where
 * the library calls back, stops (the reader delivers no further records, the
 * image being written fails), and throws the same exception again once the C
 * call has returned.  With exceptions disabled the header compiles as well.
 *
 * The layer adds no thread safety of its own: an object is used by one
 * thread at a time, as a handle is.
 */
#ifndef QKGIF_HPP
#define QKGIF_HPP

#include "qkgif/detail/cxx20.hpp"
#if QKGIF_DETAIL_CXX20

#include "qkgif.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qkgif {

/* One palette colour: red, green, blue (reserved is 0 when read, ignored when written). */
using Color = qkGifPaletteEntry;

/* The combinator for std::visit and Reader::read(): overloaded{lambda...}. */
template <class... Fs> struct overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs> overloaded(Fs...) -> overloaded<Fs...>;

/* The graphic control extension values of an image or a plain text block. */
struct GraphicControl {
    int32_t delay = 0;        /* hundredths of a second, 0 to 65535 */
    uint8_t disposal = 0;     /* 0 none, 1 keep, 2 restore background, 3 restore previous */
    bool userInput = false;
    std::optional<uint8_t> transparentIndex{}; /* the transparent colour, if any */
};

/*
 * The logical screen.  An empty palette means there is no global palette.
 * declaredColors is what the writer declares in the colour resolution of a
 * screen without a palette (0 the fewest): it sets the code size of the
 * images that have no local palette of more than 2 colours.  With a palette
 * the palette's size is declared; the reader gives the palette's size, and
 * 0 without one.
 */
struct Screen {
    int32_t width = 0;
    int32_t height = 0;
    std::span<const Color> palette{};
    int32_t backgroundIndex = 0;
    bool sorted = false;
    int32_t declaredColors = 0;
};

/*
 * An image descriptor.  An empty palette means there is no local palette
 * (the global one applies).  When read, the rows follow as Row records.
 */
struct Image {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool interlaced = false;
    std::span<const Color> palette{};
    bool sorted = false;
    std::optional<GraphicControl> control{};
};

/*
 * One row of the image read last: index counts from the image's top edge
 * (the reader delivers interlaced images in their stored order, with the
 * right index).  pixels holds width indices, or fewer for a last, short row
 * of an image that is cut off.
 */
struct Row {
    int32_t index = 0;
    int32_t width = 0;
    std::span<const uint8_t> pixels;
};

/* A plain text extension; text is not terminated. */
struct PlainText {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t cellWidth = 0;
    int32_t cellHeight = 0;
    int32_t foregroundIndex = 0;
    int32_t backgroundIndex = 0;
    std::optional<GraphicControl> control{};
    std::span<const uint8_t> text{};
};

/* A comment extension. */
struct Comment {
    std::span<const uint8_t> data{};
    std::string_view text() const { return {reinterpret_cast<const char *>(data.data()), data.size()}; }
};

/* An application extension: an 8-byte identifier, a 3-byte code and the data sub-blocks joined. */
struct Application {
    std::array<uint8_t, 8> identifier{};
    std::array<uint8_t, 3> authCode{};
    std::span<const uint8_t> data{};

    /* Identifier and code from text; longer text is cut, shorter padded with zero bytes. */
    static Application make(std::string_view identifier, std::string_view authCode,
                            std::span<const uint8_t> data = {});
    /* A view of a record the library delivers; data points into its buffer (empty when it has none). */
    static Application of(const qkGifAppInfo &record);
    /* True when identifier and code are exactly these 8 and 3 characters. */
    bool is(std::string_view id, std::string_view code) const;
};

/* Every record the reader delivers, for a callable that takes them all at once. */
using Record = std::variant<Screen, Image, Row, PlainText, Comment, Application>;

/*
 * The loop count of a NETSCAPE2.0 (or the equivalent ANIMEXTS1.0)
 * application extension: how often an animation repeats, 0 for forever.
 * Both carry the same sub-blocks, joined by the reader and so walked by their
 * known lengths: id 1 with the 16-bit count (little-endian), id 2 with a
 * 32-bit buffer size, which is passed over.  Empty for any other application
 * extension, and for one whose data holds no loop sub-block before its end or
 * an unknown id.  qkgif::Animation and the tool take the loop count from here.
 */
inline std::optional<uint16_t> loopCount(const Application &app);

/*
 * What a row source of Writer::image() may return for a row instead of a
 * bool: filled, failed (the image fails), or end: there are no more rows,
 * and the image's data ends here, before its height (as in a copy of an
 * image that was cut short).
 */
enum class RowStatus { failed = 0, filled = 1, end = 2 };

/* The outcome of Reader::read(). */
enum class ReadResult {
    complete,    /* read to the trailer (or the end of the file, or a byte where no block starts); no image failed */
    imageFailed, /* an image could not be decoded: its rows up to the damage were delivered, nothing after it */
    imageCut,    /* the file ends inside an image's data: its rows up to the cut were delivered */
    stopped,     /* the callable returned false or threw */
    noFile,      /* the Reader holds no handle */
    noScreen     /* the screen could not be read (a global palette cut short): nothing was delivered */
};

/*
 * What Reader and Writer share: each owns one handle, opened from a path or
 * adopted, and closes it when it is destroyed.
 */
namespace detail {

/* Opens path with Open, converting the name to 8-bit characters on Windows. */
template <qkGifHandle (*Open)(const char *), class Path> qkGifHandle openPath(const Path &path) noexcept;

template <auto Close> struct Closer {
    void operator()(qkGifHandle handle) const noexcept { (void)Close(handle); }
};

/* The owner of one handle, shared by Reader and Writer. */
template <class Self, qkGifHandle (*Open)(const char *), auto Close> class File {
public:
    File() = default;
    /* Opens path (8-bit characters, as fopen takes them); empty on failure, and for a null path. */
    explicit File(const char *path) : handle_(Open(path)) {}
    /*
     * Opens path; empty on failure.  On Windows the name is converted to
     * the 8-bit characters the library opens files with (the ANSI code
     * page): a name that does not convert gives an empty object.
     */
    explicit File(const std::filesystem::path &path) : handle_(openPath<Open>(path)) {}
    /* Takes over a handle fresh from the matching open function (null gives an empty object). */
    static Self adopt(qkGifHandle handle) noexcept
    {
        Self self;
        self.handle_.reset(handle);
        return self;
    }

    explicit operator bool() const noexcept { return handle_ != nullptr; }
    qkGifHandle handle() const noexcept { return handle_.get(); }
    /* Gives the handle up; the caller closes it. */
    qkGifHandle release() noexcept { return handle_.release(); }
    /* Closes the file now (a Writer writes the trailer first). */
    void close() noexcept { handle_.reset(); }

protected:
    std::unique_ptr<qkGifFile, Closer<Close>> handle_;
};

} // namespace detail

/* A GIF file open for reading. */
class Reader : public detail::File<Reader, qkGifOpenReadFile, qkGifCloseReadFile> {
public:
    using File::File;

    /*
     * Reads the file, from its screen to its trailer, with one call of
     * qkGifReadFile (and after a failed image one more, which reads nothing
     * and tells a cut from corrupt data), and calls f for every record in file
     * order.  f is called with the record view when it takes that type, else
     * with a Record when it takes one, and is not called for a record it takes
     * in neither form.  When f returns something convertible to bool, false
     * stops the read: f is called no more (the library finishes its call,
     * whose later records are dropped).  The read ends at the trailer, at the
     * end of the file, at a byte where no block starts, or after an image that
     * fails to decode or that the end of the file cuts (the results
     * imageFailed and imageCut).  Nothing after the trailer is read: a file is
     * read once, and a further read() delivers nothing and returns the first
     * read's result.
     */
    template <class F> [[nodiscard]] ReadResult read(F &&f);

private:
    bool done_ = false;
    ReadResult result_ = ReadResult::complete;
};

/*
 * A GIF file open for writing.  Blocks are written in call order: the screen
 * first, then images and extensions; close() (or the destructor) writes the
 * trailer.  The Writer keeps that order: a block before the screen, or a
 * second screen, returns false and writes nothing.  A function also returns
 * false, writing nothing, for a record the library would refuse (a size
 * outside 0 to 65535, a palette of more than 256 colours, a payload above
 * 2^31 - 1 bytes) or when the Writer is empty; and false when a write of the
 * block failed (the file is then not a valid GIF).  Writes are buffered, so
 * true means the block was written or is held in the buffer: a failure there
 * shows in a later call or in close(), which a host that keeps the file
 * should check.
 */
class Writer : public detail::File<Writer, qkGifOpenWriteFile, qkGifCloseWriteFile> {
public:
    /* Opening creates the file, truncating an existing one. */
    using File::File;

    /*
     * The header, the logical screen and the global palette (none when
     * empty); once per file, first.  A screen that reached the library counts
     * even when its write failed, so a later screen() is refused.
     */
    [[nodiscard]] bool screen(const Screen &screen);

    /*
     * An image (with its graphic control and local palette), its rows from
     * fill(int32_t index, std::span<uint8_t> pixels): fill writes the
     * image's width of indices for the row index (counted from the top; an
     * interlaced image is asked in its stored order) and returns nothing, a
     * bool (false for a failure) or a RowStatus (end: the image's data ends
     * before this row).  The span holds the previous row's pixels (zeros for
     * the first).  Returns true when the image was written completely, or up
     * to an end; after a failed image the file is not a valid GIF.
     */
    template <class Fill>
        requires std::is_invocable_v<std::remove_reference_t<Fill> &, int32_t, std::span<uint8_t>>
    [[nodiscard]] bool image(const Image &image, Fill &&fill);

    /* An image whose pixels are width * height indices, row after row from the top. */
    [[nodiscard]] bool image(const Image &image, std::span<const uint8_t> pixels);

    /* The extensions: plain text, comment and application, their payloads cut into sub-blocks. */
    [[nodiscard]] bool plainText(const PlainText &text);

    [[nodiscard]] bool comment(std::span<const uint8_t> data);
    [[nodiscard]] bool comment(std::string_view text);
    [[nodiscard]] bool comment(const Comment &comment) { return this->comment(comment.data); }

    [[nodiscard]] bool application(const Application &app);

    /* A NETSCAPE2.0 application extension: repeat count times, 0 for forever.  Belongs before the first image. */
    [[nodiscard]] bool loopCount(uint16_t count);

    /*
     * Writes the trailer and closes the file; the Writer is empty afterwards.
     * True when the whole file reached it: the trailer was written, the
     * buffered bytes flushed and the file closed, with no write failed
     * before.  False for an empty Writer.  The destructor closes too, but
     * drops this result.
     */
    bool close() noexcept { return handle_ && qkGifCloseWriteFile(handle_.release()) == 1; }

private:
    [[nodiscard]] bool blockAllowed() const noexcept { return handle_ && screenWritten_; }

    bool screenWritten_ = false;
};

} // namespace qkgif

// The definitions, and the views made from the library's records.
#include "qkgif/detail/qkgif.hpp"

#endif // C++20
#endif /* QKGIF_HPP */
