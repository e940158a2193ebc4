/*
 * qkgif/detail/qkgif.hpp - the definitions behind qkgif.hpp.
 *
 * Not part of the interface: qkgif.hpp includes it at its end, and its
 * declarations are the ones to read.  Here the library's records become
 * views and views become records, and the trampolines the library calls
 * back keep every exception of the host's callables out of its C frames.
 */
#ifndef QKGIF_DETAIL_QKGIF_HPP
#define QKGIF_DETAIL_QKGIF_HPP

#include "../../qkgif.hpp"
#if QKGIF_DETAIL_CXX20

namespace qkgif {

namespace detail {

/* A buffer the library hands over as a view; empty when it has none. */
inline std::span<const uint8_t> bytes(const uint8_t *data, int32_t length)
{
    // The sign is tested before the cast below: a length of -1 would otherwise become a span of
    // almost SIZE_MAX bytes.
    if (!data || length <= 0)
        return {};
    // The span borrows the library's buffer and copies nothing, so a view built on it is good only
    // as long as that buffer is.
    return {data, static_cast<std::size_t>(length)};
}

/*
 * Opens path with Open.  On Windows the name is converted to 8-bit
 * characters first (path is a template parameter so that only the branch of
 * the platform is compiled).
 */
template <qkGifHandle (*Open)(const char *), class Path> qkGifHandle openPath(const Path &path) noexcept
{
    // A path whose native characters are char goes to Open as it stands; any other, such as
    // wchar_t, takes the converting branch.
    if constexpr (std::is_same_v<typename Path::value_type, char>) {
        return Open(path.c_str());
    } else {
#if defined(__cpp_exceptions)
        // string() may throw, on a name that does not convert or for want of memory. openPath is
        // noexcept, so a throw let out would end the program; it becomes a null handle, just as a
        // file that cannot be opened does.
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

// Tests the call as deliver makes it, on an lvalue callable with a const view. A callable that
// wants a non-const reference to a view therefore does not take it, while a generic lambda with a
// const auto & parameter takes every view.
template <class F, class T> constexpr bool takes = std::is_invocable_v<F &, const T &>;

// Reader::read asserts this at compile time. Without it, a callable with a mistyped parameter
// would compile and fall through to the last branch of deliver for each record, doing nothing.
template <class F> constexpr bool takesAnyRecord =
    takes<F, Record> || takes<F, Screen> || takes<F, Image> || takes<F, Row> || takes<F, PlainText> ||
    takes<F, Comment> || takes<F, Application>;

/* Calls f with the view, or with the view as a Record, or not at all; false means stop. */
template <class F, class T> bool deliver(F &f, const T &view)
{
    // The exact view is tried before Record, so a callable with overloads for both gets a record
    // once, in its more specific form.
    if constexpr (takes<F, T>) {
        // Whatever converts to bool decides whether reading goes on, not bool alone: a callable
        // that returns an int stops at 0, and one that returns void goes on.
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
        // A record the callable does not take is skipped and does not count as a wish to stop.
        return true;
    }
}

// Builds the optional control from the flat fields that image and plain text records share. No
// control at all gives nullopt, which stays distinct from a control whose fields are all zero;
// setControl is the way back.
inline std::optional<GraphicControl> control(uint8_t has, uint8_t transparent, uint8_t index, int32_t delay,
                                             uint8_t userInput, uint8_t disposal)
{
    if (!has)
        return std::nullopt;
    GraphicControl gc;
    gc.delay = delay;
    // Only the low three bits are kept, so the result lies in 0 to 7; a stored 9 becomes 1.
    gc.disposal = static_cast<uint8_t>(disposal & 7);
    gc.userInput = (userInput & 1) != 0;
    // The index is set only when the flag's low bit is, so that transparent index 0 can be told
    // from no transparency.
    if (transparent & 1)
        gc.transparentIndex = index;
    return gc;
}

// The present flag, the pointer and the count must all agree before a span is made; otherwise the
// view shows an empty palette, which Writer in turn takes to mean none.
inline std::span<const Color> palette(int32_t present, const Color *entries, int32_t count)
{
    if (!present || !entries || count <= 0)
        return {};
    return {entries, static_cast<std::size_t>(count)};
}

// Lives on the stack of Reader::read and reaches readTrampoline as the user data pointer. It
// refers to the host's callable rather than copying it, so state the callable gathers is still
// there for the host afterwards.
template <class F> struct ReadState {
    explicit ReadState(F &fn) : f(fn) {}
    F &f;
    bool sawScreen = false;
    bool stopped = false;
#if defined(__cpp_exceptions)
    // Holds what the callable threw until the library has returned and Reader::read can throw it
    // again.
    std::exception_ptr error;
#endif
};

// The kind alone decides which struct the untyped record is cast to, so each case must pair its
// constant with the matching type. The views are filled by position, and their initialisers must
// follow the order of the members.
template <class F> bool dispatch(F &f, int32_t kind, const void *record)
{
    switch (kind) {
    case qkGifKindScreen: {
        const auto &r = *static_cast<const qkGifScreenInfo *>(record);
        // The count is passed beside the palette because palette() gives an empty span for an
        // absent table, and the number the file declares would be lost with it.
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
        // The span's length comes from count, not from width, so a host must not assume that the
        // two are equal.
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
    // An unknown kind is passed over and reading goes on.
    default: return true;
    }
}

/* Called by the library for every record; never lets an exception out into the C frames. */
template <class F> int32_t readTrampoline(int32_t kind, void *record, void *userData) noexcept
{
    // The cast holds only because Reader::read passes a ReadState of the same F with which it
    // instantiates this function.
    auto &state = *static_cast<ReadState<F> *>(userData);
    // Noted before the early return, so a screen counts even when its record is not delivered.
    state.sawScreen = state.sawScreen || kind == qkGifKindScreen;
    if (state.stopped || !record)
        return 1;
#if defined(__cpp_exceptions)
    try {
        state.stopped = !dispatch(state.f, kind, record);
    } catch (...) {
        // An exception counts as a stop as well: records that still arrive are dropped, and the
        // callable is not entered again after it threw.
        state.error = std::current_exception();
        state.stopped = true;
    }
#else
    state.stopped = !dispatch(state.f, kind, record);
#endif
    // The result is 1 after a stop too; the wish to stop stays in state.stopped, which
    // Reader::read looks at later.
    return 1;
}

// The counterpart of ReadState for writing: Writer::image keeps it on its stack while the library
// asks for rows. Once failed is set, rowTrampoline refuses every further row without calling the
// host.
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
    // The span writes straight into the library's row buffer. A negative count gives an empty span
    // instead of a huge one.
    std::span<uint8_t> pixels(row.pixels, static_cast<std::size_t>(row.count > 0 ? row.count : 0));
    // Brings the three kinds of row source to one RowStatus: a RowStatus is passed on, a value
    // that converts to bool means filled or failed, and any other result, void included, counts as
    // filled. Only the first kind can report the end of the rows.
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
    // Starts as failed so that a throw, which skips the assignment, ends the image.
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
    // A value that is neither filled nor end, such as a stray number cast to RowStatus, is treated
    // as a failure and does not reach the library.
    state.failed = status != RowStatus::filled && status != RowStatus::end;
    // The enumerators go out as plain numbers, so filled must stay 1 and end must stay 2.
    return state.failed ? 0 : static_cast<int32_t>(status);
}

// GIF stores sizes in 16 bits: 65535 passes and 65536 does not. Zero passes here.
constexpr bool dimensionFits(int32_t value) { return value >= 0 && value <= 65535; }
// A GIF colour table has at most 256 entries, as many as an 8-bit index can reach.
constexpr bool paletteFits(std::span<const Color> palette) { return palette.size() <= 256; }
// Must be checked before a size is cast to the int32_t length of a library record, where a larger
// one would not fit.
constexpr bool lengthFits(std::size_t length) { return length <= static_cast<std::size_t>(INT32_MAX); }

// The reverse of control(). Without a control it leaves the outputs untouched, so callers must
// hand in fields of a zeroed record.
inline void setControl(const std::optional<GraphicControl> &gc, uint8_t &has, uint8_t &transparent,
                       uint8_t &index, int32_t &delay, uint8_t &userInput, uint8_t &disposal)
{
    if (!gc)
        return;
    has = 1;
    transparent = gc->transparentIndex ? 1 : 0;
    // With no transparent index this writes 0, which means nothing by itself; the flag set just
    // before tells it from a real index 0.
    index = gc->transparentIndex.value_or(0);
    delay = gc->delay;
    userInput = gc->userInput ? 1 : 0;
    disposal = gc->disposal;
}

} // namespace detail

// Names longer than the arrays are cut, and shorter ones leave the remaining bytes as a default
// Application has them. The data is only borrowed and must outlive the result.
inline Application Application::make(std::string_view identifier, std::string_view authCode,
                                     std::span<const uint8_t> data)
{
    Application app;
    for (std::size_t i = 0; i < app.identifier.size() && i < identifier.size(); ++i)
        app.identifier[i] = static_cast<uint8_t>(identifier[i]);
    for (std::size_t i = 0; i < app.authCode.size() && i < authCode.size(); ++i)
        app.authCode[i] = static_cast<uint8_t>(authCode[i]);
    app.data = data;
    return app;
}

// The names are copied, but data still points into the library's record; a host that keeps the
// Application must copy those bytes.
inline Application Application::of(const qkGifAppInfo &record)
{
    Application app;
    std::copy(std::begin(record.identifier), std::end(record.identifier), app.identifier.begin());
    std::copy(std::begin(record.authCode), std::end(record.authCode), app.authCode.begin());
    app.data = detail::bytes(record.data, record.dataLength);
    return app;
}

inline bool Application::is(std::string_view id, std::string_view code) const
{
    // The lengths come first because std::equal reads as many array bytes as the string has
    // characters. The casts matter for bytes from 0x80 up, which are negative where char is signed
    // and would not match.
    return id.size() == identifier.size() && code.size() == authCode.size() &&
           std::equal(id.begin(), id.end(), identifier.begin(),
                      [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; }) &&
           std::equal(code.begin(), code.end(), authCode.begin(),
                      [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

inline std::optional<uint16_t> loopCount(const Application &app)
{
    if (!app.is("NETSCAPE", "2.0") && !app.is("ANIMEXTS", "1.0"))
        return std::nullopt;
    const std::span<const uint8_t> data = app.data;
    // Steps over the sub-blocks: id 1 is followed by a 16-bit count, low byte first, and id 2 by
    // four bytes, hence the stride of 5. For {2, a, b, c, d, 1, 0x2C, 0x01} the walk goes from 0
    // to 5, finds three bytes left and returns 0x012C, which is 300. An id 1 cut short, or any
    // other id, ends the search with nullopt.
    for (std::size_t at = 0; at < data.size(); at += 5) {
        if (data[at] == 1 && data.size() - at >= 3)
            return static_cast<uint16_t>(data[at + 1] | (data[at + 2] << 8));
        if (data[at] != 2)
            return std::nullopt;
    }
    return std::nullopt;
}

template <class F>
ReadResult Reader::read(F &&f)
{
    static_assert(detail::takesAnyRecord<std::remove_reference_t<F>>,
                  "the callable must take a Record or at least one record view");
    if (!handle_)
        return ReadResult::noFile;
    // A Reader reads its file once. Later calls return the first result without calling f.
    if (done_)
        return result_;
    using Fn = std::remove_reference_t<F>;
    detail::ReadState<Fn> state(f);
    const int32_t status = qkGifReadFile(handle_.get(), detail::readTrampoline<Fn>, &state);
    done_ = true;
    // A stop outranks the other outcomes, since the library's status says nothing of it. An
    // exception lands here too, so the second library call below is not made after one.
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
    // Thrown only now, with the library's frames gone and result_ set; a later read() returns
    // stopped and does not throw again.
    if (state.error)
        std::rethrow_exception(state.error);
#endif
    return result_;
}

inline bool Writer::screen(const Screen &screen)
{
    if (!handle_ || screenWritten_ || !detail::dimensionFits(screen.width) ||
        !detail::dimensionFits(screen.height) || !detail::paletteFits(screen.palette) ||
        screen.declaredColors > 256)
        return false;
    // Set once the arguments have passed but before the write: a refused screen can be corrected
    // and tried again, while one whose write failed cannot.
    screenWritten_ = true;
    qkGifScreenInfo info{};
    info.width = screen.width;
    info.height = screen.height;
    info.backgroundIndex = screen.backgroundIndex;
    info.hasGlobalPalette = screen.palette.empty() ? 0 : 1;
    // Without a palette the declared count is still written, a negative one as 0; with a palette
    // its own size wins.
    info.colorCount = screen.palette.empty() ? std::max(screen.declaredColors, 0)
                                             : static_cast<int32_t>(screen.palette.size());
    info.palette = screen.palette.empty() ? nullptr : screen.palette.data();
    info.sorted = screen.sorted ? 1 : 0;
    // The library reports success as -1 for this block, as for comments, plain text and
    // applications, but as 1 for an image.
    return qkGifWriteFile(handle_.get(), qkGifKindScreen, &info) == -1;
}

template <class Fill>
    requires std::is_invocable_v<std::remove_reference_t<Fill> &, int32_t, std::span<uint8_t>>
bool Writer::image(const Image &image, Fill &&fill)
{
    using Fn = std::remove_reference_t<Fill>;
    if (!blockAllowed() || !detail::dimensionFits(image.width) || !detail::dimensionFits(image.height) ||
        !detail::paletteFits(image.palette))
        return false;
    // fill is used as an lvalue and state refers to it, which is enough because the library asks
    // for the rows within the qkGifWriteFile call below.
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
    // The host's own exception takes precedence over the status, which would only say that the
    // image failed.
    if (state.error)
        std::rethrow_exception(state.error);
#endif
    return status == 1;
}

inline bool Writer::image(const Image &image, std::span<const uint8_t> pixels)
{
    std::size_t width = image.width > 0 ? static_cast<std::size_t>(image.width) : 0;
    std::size_t height = image.height > 0 ? static_cast<std::size_t>(image.height) : 0;
    // Divides rather than multiplying width by height, which could overflow where size_t has 32
    // bits. For 4 x 3, 11 pixels give 11 / 4 = 2 rows and are refused, while 12 give 3 and pass. A
    // width of 0 divides by 1 instead.
    if (pixels.size() / (width ? width : 1) < height)
        return false;
    // The parameter named image hides the member functions, so this-> is needed; the lambda then
    // selects the overload that takes a row source. Rows are found by their index, so the order in
    // which they are asked for does not matter.
    return this->image(image, [&](int32_t index, std::span<uint8_t> row) {
        std::size_t at = static_cast<std::size_t>(index) * width;
        // Each row is checked again, because the library sets its length. Comparing at first keeps
        // the subtraction from wrapping round.
        if (index < 0 || at > pixels.size() || pixels.size() - at < row.size())
            return false;
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(at), row.size(), row.begin());
        return true;
    });
}

inline bool Writer::plainText(const PlainText &text)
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
    // The cast cannot lose anything, as lengthFits has been checked above.
    info.textLength = static_cast<int32_t>(text.text.size());
    info.text = text.text.data();
    return qkGifWriteFile(handle_.get(), qkGifKindPlainText, &info) == -1;
}

inline bool Writer::comment(std::span<const uint8_t> data)
{
    if (!blockAllowed() || !detail::lengthFits(data.size()))
        return false;
    qkGifCommentInfo info{};
    info.length = static_cast<int32_t>(data.size());
    info.data = data.data();
    return qkGifWriteFile(handle_.get(), qkGifKindComment, &info) == -1;
}

inline bool Writer::comment(std::string_view text)
{
    // The explicit span selects the byte overload, which does the checks. The length is that of
    // the view, so no terminator is needed and embedded zeros are kept.
    return comment(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}

inline bool Writer::application(const Application &app)
{
    if (!blockAllowed() || !detail::lengthFits(app.data.size()))
        return false;
    qkGifAppInfo info{};
    // Both names are copied at their full fixed length, with no terminator.
    std::copy(app.identifier.begin(), app.identifier.end(), info.identifier);
    std::copy(app.authCode.begin(), app.authCode.end(), info.authCode);
    info.dataLength = static_cast<int32_t>(app.data.size());
    info.data = app.data.data();
    return qkGifWriteFile(handle_.get(), qkGifKindApplication, &info) == -1;
}

inline bool Writer::loopCount(uint16_t count)
{
    // The layout the free function loopCount reads back: id 1, then the count with its low byte
    // first, so 300 becomes {1, 44, 1}. The Application only borrows this array, which lives until
    // application() has returned.
    const std::array<uint8_t, 3> data{1, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)};
    return application(Application::make("NETSCAPE", "2.0", data));
}

} // namespace qkgif

#endif // C++20
#endif
