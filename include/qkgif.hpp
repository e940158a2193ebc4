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

/*
 * The header needs C++20, and says so at once rather than with a page of
 * errors from inside it.  MSVC keeps __cplusplus at 199711L unless
 * /Zc:__cplusplus is given; _MSVC_LANG holds its real standard.
 */
#if defined(_MSVC_LANG)
#define QKGIF_HPP_STANDARD _MSVC_LANG
#elif defined(__cplusplus)
#define QKGIF_HPP_STANDARD __cplusplus
#else
#define QKGIF_HPP_STANDARD 0L
#endif
#if QKGIF_HPP_STANDARD < 202002L
#undef QKGIF_HPP_STANDARD
#error "qkgif.hpp needs C++20 or later (-std=c++20, or /std:c++20 with MSVC)"
#else
#undef QKGIF_HPP_STANDARD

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

namespace detail {
/* A buffer the library hands over as a view; empty when it has none. */
inline std::span<const uint8_t> bytes(const uint8_t *data, int32_t length)
{
    if (!data || length <= 0)
        return {};
    return {data, static_cast<std::size_t>(length)};
}
} // namespace detail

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
                            std::span<const uint8_t> data = {})
    {
        Application app;
        for (std::size_t i = 0; i < app.identifier.size() && i < identifier.size(); ++i)
            app.identifier[i] = static_cast<uint8_t>(identifier[i]);
        for (std::size_t i = 0; i < app.authCode.size() && i < authCode.size(); ++i)
            app.authCode[i] = static_cast<uint8_t>(authCode[i]);
        app.data = data;
        return app;
    }
    /* A view of a record the library delivers; data points into its buffer (empty when it has none). */
    static Application of(const qkGifAppInfo &record)
    {
        Application app;
        std::copy(std::begin(record.identifier), std::end(record.identifier), app.identifier.begin());
        std::copy(std::begin(record.authCode), std::end(record.authCode), app.authCode.begin());
        app.data = detail::bytes(record.data, record.dataLength);
        return app;
    }
    /* True when identifier and code are exactly these 8 and 3 characters. */
    bool is(std::string_view id, std::string_view code) const
    {
        return id.size() == identifier.size() && code.size() == authCode.size() &&
               std::equal(id.begin(), id.end(), identifier.begin(),
                          [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; }) &&
               std::equal(code.begin(), code.end(), authCode.begin(),
                          [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
    }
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
inline std::optional<uint16_t> loopCount(const Application &app)
{
    if (!app.is("NETSCAPE", "2.0") && !app.is("ANIMEXTS", "1.0"))
        return std::nullopt;
    const std::span<const uint8_t> data = app.data;
    for (std::size_t at = 0; at < data.size(); at += 5) {
        if (data[at] == 1 && data.size() - at >= 3)
            return static_cast<uint16_t>(data[at + 1] | (data[at + 2] << 8));
        if (data[at] != 2)
            return std::nullopt;
    }
    return std::nullopt;
}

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

namespace detail {

/*
 * Opens path with Open.  On Windows the name is converted to 8-bit
 * characters first (path is a template parameter so that only the branch of
 * the platform is compiled).
 */
template <qkGifHandle (*Open)(const char *), class Path> qkGifHandle openPath(const Path &path) noexcept
{
    if constexpr (std::is_same_v<typename Path::value_type, char>) {
        return Open(path.c_str());
    } else {
#if defined(__cpp_exceptions)
        try {
            return Open(path.string().c_str());
        } catch (...) {
            return nullptr;
        }
#else
        return Open(path.string().c_str());
#endif
    }
}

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

template <class F, class T> constexpr bool takes = std::is_invocable_v<F &, const T &>;

template <class F> constexpr bool takesAnyRecord =
    takes<F, Record> || takes<F, Screen> || takes<F, Image> || takes<F, Row> || takes<F, PlainText> ||
    takes<F, Comment> || takes<F, Application>;

/* Calls f with the view, or with the view as a Record, or not at all; false means stop. */
template <class F, class T> bool deliver(F &f, const T &view)
{
    if constexpr (takes<F, T>) {
        if constexpr (std::is_convertible_v<std::invoke_result_t<F &, const T &>, bool>)
            return static_cast<bool>(f(view));
        else {
            f(view);
            return true;
        }
    } else if constexpr (takes<F, Record>) {
        const Record record(view);
        if constexpr (std::is_convertible_v<std::invoke_result_t<F &, const Record &>, bool>)
            return static_cast<bool>(f(record));
        else {
            f(record);
            return true;
        }
    } else {
        (void)f;
        (void)view;
        return true;
    }
}

inline std::optional<GraphicControl> control(uint8_t has, uint8_t transparent, uint8_t index, int32_t delay,
                                             uint8_t userInput, uint8_t disposal)
{
    if (!has)
        return std::nullopt;
    GraphicControl gc;
    gc.delay = delay;
    gc.disposal = static_cast<uint8_t>(disposal & 7);
    gc.userInput = (userInput & 1) != 0;
    if (transparent & 1)
        gc.transparentIndex = index;
    return gc;
}

inline std::span<const Color> palette(int32_t present, const Color *entries, int32_t count)
{
    if (!present || !entries || count <= 0)
        return {};
    return {entries, static_cast<std::size_t>(count)};
}

template <class F> struct ReadState {
    explicit ReadState(F &fn) : f(fn) {}
    F &f;
    bool sawScreen = false;
    bool stopped = false;
#if defined(__cpp_exceptions)
    std::exception_ptr error;
#endif
};

template <class F> bool dispatch(F &f, int32_t kind, const void *record)
{
    switch (kind) {
    case qkGifKindScreen: {
        const auto &r = *static_cast<const qkGifScreenInfo *>(record);
        return deliver(f, Screen{r.width, r.height, palette(r.hasGlobalPalette, r.palette, r.colorCount),
                                 r.backgroundIndex, (r.sorted & 1) != 0, r.colorCount});
    }
    case qkGifKindImage: {
        const auto &r = *static_cast<const qkGifImageInfo *>(record);
        return deliver(f, Image{r.left, r.top, r.width, r.height, r.interlaced != 0,
                                palette(r.hasLocalPalette, r.palette, r.colorCount), (r.sorted & 1) != 0,
                                control(r.hasGraphicControl, r.transparent, r.transparentIndex, r.delay,
                                        r.userInput, r.disposal)});
    }
    case qkGifKindRow: {
        const auto &r = *static_cast<const qkGifRowInfo *>(record);
        return deliver(f, Row{r.row, r.width, bytes(r.pixels, r.count)});
    }
    case qkGifKindPlainText: {
        const auto &r = *static_cast<const qkGifPlainTextInfo *>(record);
        return deliver(f, PlainText{r.left, r.top, r.width, r.height, r.cellWidth, r.cellHeight,
                                    r.foregroundIndex, r.backgroundIndex,
                                    control(r.hasGraphicControl, r.transparent, r.transparentIndex, r.delay,
                                            r.userInput, r.disposal),
                                    bytes(r.text, r.textLength)});
    }
    case qkGifKindComment: {
        const auto &r = *static_cast<const qkGifCommentInfo *>(record);
        return deliver(f, Comment{bytes(r.data, r.length)});
    }
    case qkGifKindApplication: {
        return deliver(f, Application::of(*static_cast<const qkGifAppInfo *>(record)));
    }
    default: return true;
    }
}

/* Called by the library for every record; never lets an exception out into the C frames. */
template <class F> int32_t readTrampoline(int32_t kind, void *record, void *userData) noexcept
{
    auto &state = *static_cast<ReadState<F> *>(userData);
    state.sawScreen = state.sawScreen || kind == qkGifKindScreen;
    if (state.stopped || !record)
        return 1;
#if defined(__cpp_exceptions)
    try {
        state.stopped = !dispatch(state.f, kind, record);
    } catch (...) {
        state.error = std::current_exception();
        state.stopped = true;
    }
#else
    state.stopped = !dispatch(state.f, kind, record);
#endif
    return 1;
}

template <class F> struct RowState {
    explicit RowState(F &fn) : f(fn) {}
    F &f;
    bool failed = false;
#if defined(__cpp_exceptions)
    std::exception_ptr error;
#endif
};

/* Asks the host's row source for one row: 1 filled, 2 no more rows, 0 failed (the image ends). */
template <class F> int32_t rowTrampoline(int32_t kind, void *record, void *userData) noexcept
{
    auto &state = *static_cast<RowState<F> *>(userData);
    if (kind != qkGifKindRow || !record || state.failed)
        return 0;
    auto &row = *static_cast<qkGifRowInfo *>(record);
    std::span<uint8_t> pixels(row.pixels, static_cast<std::size_t>(row.count > 0 ? row.count : 0));
    auto fill = [&]() -> RowStatus {
        using Result = std::invoke_result_t<F &, int32_t, std::span<uint8_t>>;
        if constexpr (std::is_same_v<Result, RowStatus>)
            return state.f(row.row, pixels);
        else if constexpr (std::is_convertible_v<Result, bool>)
            return static_cast<bool>(state.f(row.row, pixels)) ? RowStatus::filled : RowStatus::failed;
        else {
            state.f(row.row, pixels);
            return RowStatus::filled;
        }
    };
    RowStatus status = RowStatus::failed;
#if defined(__cpp_exceptions)
    try {
        status = fill();
    } catch (...) {
        state.error = std::current_exception();
    }
#else
    status = fill();
#endif
    state.failed = status != RowStatus::filled && status != RowStatus::end;
    return state.failed ? 0 : static_cast<int32_t>(status);
}

constexpr bool dimensionFits(int32_t value) { return value >= 0 && value <= 65535; }
constexpr bool paletteFits(std::span<const Color> palette) { return palette.size() <= 256; }
constexpr bool lengthFits(std::size_t length) { return length <= static_cast<std::size_t>(INT32_MAX); }

inline void setControl(const std::optional<GraphicControl> &gc, uint8_t &has, uint8_t &transparent,
                       uint8_t &index, int32_t &delay, uint8_t &userInput, uint8_t &disposal)
{
    if (!gc)
        return;
    has = 1;
    transparent = gc->transparentIndex ? 1 : 0;
    index = gc->transparentIndex.value_or(0);
    delay = gc->delay;
    userInput = gc->userInput ? 1 : 0;
    disposal = gc->disposal;
}

} // namespace detail

/* A GIF file open for reading. */
class Reader : public detail::File<Reader, qkGifOpenReadFile, qkGifCloseReadFile> {
public:
    using File::File;

    /*
     * Reads the file, from its screen to its trailer, with one call of
     * qkGifReadFile (and after a failed image one more, which reads nothing
     * and tells a cut from corrupt data), and calls f for every record in
     * file order.  f is
     * called with the record view when it takes that type, else with a
     * Record when it takes one, and is not called for a record it takes in
     * neither form.  When f returns something convertible to bool, false
     * stops the read: f is called no more (the library finishes its call,
     * whose later records are dropped).  The read ends at the trailer, at
     * the end of the file, at a byte where no block starts, or after an
     * image that fails to decode or that the end of the file cuts (the
     * results imageFailed and imageCut).  Nothing after the trailer is read: a
     * file is read once, and a further read() delivers nothing and returns
     * the first read's result.
     */
    template <class F> [[nodiscard]] ReadResult read(F &&f)
    {
        static_assert(detail::takesAnyRecord<std::remove_reference_t<F>>,
                      "the callable must take a Record or at least one record view");
        if (!handle_)
            return ReadResult::noFile;
        if (done_)
            return result_;
        using Fn = std::remove_reference_t<F>;
        detail::ReadState<Fn> state(f);
        const int32_t status = qkGifReadFile(handle_.get(), detail::readTrampoline<Fn>, &state);
        done_ = true;
        if (state.stopped)
            result_ = ReadResult::stopped;
        else if (!state.sawScreen)
            result_ = ReadResult::noScreen;
        else if (status == 0)
            // A further call reads nothing: -1 says the file ended inside
            // the image, 0 that its data was corrupt.
            result_ = qkGifReadFile(handle_.get(), detail::readTrampoline<Fn>, &state) == -1 ? ReadResult::imageCut
                                                                                               : ReadResult::imageFailed;
        else
            result_ = ReadResult::complete;
#if defined(__cpp_exceptions)
        if (state.error)
            std::rethrow_exception(state.error);
#endif
        return result_;
    }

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
    [[nodiscard]] bool screen(const Screen &screen)
    {
        if (!handle_ || screenWritten_ || !detail::dimensionFits(screen.width) ||
            !detail::dimensionFits(screen.height) || !detail::paletteFits(screen.palette) ||
            screen.declaredColors > 256)
            return false;
        screenWritten_ = true;
        qkGifScreenInfo info{};
        info.width = screen.width;
        info.height = screen.height;
        info.backgroundIndex = screen.backgroundIndex;
        info.hasGlobalPalette = screen.palette.empty() ? 0 : 1;
        info.colorCount = screen.palette.empty() ? std::max(screen.declaredColors, 0)
                                                 : static_cast<int32_t>(screen.palette.size());
        info.palette = screen.palette.empty() ? nullptr : screen.palette.data();
        info.sorted = screen.sorted ? 1 : 0;
        return qkGifWriteFile(handle_.get(), qkGifKindScreen, &info) == -1;
    }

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
    [[nodiscard]] bool image(const Image &image, Fill &&fill)
    {
        using Fn = std::remove_reference_t<Fill>;
        if (!blockAllowed() || !detail::dimensionFits(image.width) || !detail::dimensionFits(image.height) ||
            !detail::paletteFits(image.palette))
            return false;
        detail::RowState<Fn> state(fill);
        qkGifImageInfo info{};
        info.size = sizeof info;
        info.left = image.left;
        info.top = image.top;
        info.width = image.width;
        info.height = image.height;
        info.interlaced = image.interlaced ? 1 : 0;
        info.hasLocalPalette = image.palette.empty() ? 0 : 1;
        info.colorCount = static_cast<int32_t>(image.palette.size());
        info.palette = image.palette.empty() ? nullptr : image.palette.data();
        info.sorted = image.sorted ? 1 : 0;
        detail::setControl(image.control, info.hasGraphicControl, info.transparent, info.transparentIndex,
                           info.delay, info.userInput, info.disposal);
        info.rowCallback = detail::rowTrampoline<Fn>;
        info.rowUserData = &state;
        int32_t status = qkGifWriteFile(handle_.get(), qkGifKindImage, &info);
#if defined(__cpp_exceptions)
        if (state.error)
            std::rethrow_exception(state.error);
#endif
        return status == 1;
    }

    /* An image whose pixels are width * height indices, row after row from the top. */
    [[nodiscard]] bool image(const Image &image, std::span<const uint8_t> pixels)
    {
        std::size_t width = image.width > 0 ? static_cast<std::size_t>(image.width) : 0;
        std::size_t height = image.height > 0 ? static_cast<std::size_t>(image.height) : 0;
        if (pixels.size() / (width ? width : 1) < height)
            return false;
        return this->image(image, [&](int32_t index, std::span<uint8_t> row) {
            std::size_t at = static_cast<std::size_t>(index) * width;
            if (index < 0 || at > pixels.size() || pixels.size() - at < row.size())
                return false;
            std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(at), row.size(), row.begin());
            return true;
        });
    }

    [[nodiscard]] bool plainText(const PlainText &text)
    {
        if (!blockAllowed() || !detail::dimensionFits(text.width) || !detail::dimensionFits(text.height) ||
            !detail::lengthFits(text.text.size()))
            return false;
        qkGifPlainTextInfo info{};
        info.left = text.left;
        info.top = text.top;
        info.width = text.width;
        info.height = text.height;
        info.cellWidth = text.cellWidth;
        info.cellHeight = text.cellHeight;
        info.foregroundIndex = text.foregroundIndex;
        info.backgroundIndex = text.backgroundIndex;
        detail::setControl(text.control, info.hasGraphicControl, info.transparent, info.transparentIndex,
                           info.delay, info.userInput, info.disposal);
        info.textLength = static_cast<int32_t>(text.text.size());
        info.text = text.text.data();
        return qkGifWriteFile(handle_.get(), qkGifKindPlainText, &info) == -1;
    }

    [[nodiscard]] bool comment(std::span<const uint8_t> data)
    {
        if (!blockAllowed() || !detail::lengthFits(data.size()))
            return false;
        qkGifCommentInfo info{};
        info.length = static_cast<int32_t>(data.size());
        info.data = data.data();
        return qkGifWriteFile(handle_.get(), qkGifKindComment, &info) == -1;
    }
    [[nodiscard]] bool comment(std::string_view text)
    {
        return comment(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    }
    [[nodiscard]] bool comment(const Comment &comment) { return this->comment(comment.data); }

    [[nodiscard]] bool application(const Application &app)
    {
        if (!blockAllowed() || !detail::lengthFits(app.data.size()))
            return false;
        qkGifAppInfo info{};
        std::copy(app.identifier.begin(), app.identifier.end(), info.identifier);
        std::copy(app.authCode.begin(), app.authCode.end(), info.authCode);
        info.dataLength = static_cast<int32_t>(app.data.size());
        info.data = app.data.data();
        return qkGifWriteFile(handle_.get(), qkGifKindApplication, &info) == -1;
    }

    /* A NETSCAPE2.0 application extension: repeat count times, 0 for forever.  Belongs before the first image. */
    [[nodiscard]] bool loopCount(uint16_t count)
    {
        const std::array<uint8_t, 3> data{1, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)};
        return application(Application::make("NETSCAPE", "2.0", data));
    }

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

#endif /* C++20 */
#endif /* QKGIF_HPP */
