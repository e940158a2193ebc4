// Small GIF byte fixtures for the reader tests: a builder that appends the
// blocks of a GIF stream one by one, and two ways to make LZW image data,
// hand-packed codes (support/code_stream.h: every code, and its width when the
// test wants, under its control) and qkLZWCompress (for larger pictures).
#ifndef QKGIF_TESTS_SUPPORT_GIF_READER_BYTES_H
#define QKGIF_TESTS_SUPPORT_GIF_READER_BYTES_H

#include "qkgif.h"
#include "support/code_stream.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qk::test {

using Bytes = std::vector<uint8_t>;

// A code stream of one clear code followed by every pixel as a root code and,
// when endCode is set, the end code, each at the width a reader expects.  A
// clear code is repeated before the table fills, so streams of any length
// stay valid.  codeSize is 2 to 11.
inline Bytes rootCodeStream(int codeSize, const Bytes &pixels, bool endCode = true)
{
    CodeStreamWriter stream(codeSize);
    stream.clear();
    for (uint8_t pixel : pixels) {
        if (stream.table().nextEntry() >= 4000)
            stream.clear();
        stream.code(pixel);
    }
    if (endCode)
        stream.end();
    return stream.bytes();
}

// The code stream qkLZWCompress makes for pixels (code sizes 2 to 11).
inline Bytes compressedStream(int codeSize, const Bytes &pixels)
{
    struct Io {
        const Bytes *in;
        bool given;
        Bytes out;
    } io{&pixels, false, {}};
    qkLZWCallbacks callbacks{};
    callbacks.read = [](int32_t *count, const uint8_t **data, void *user) -> int32_t {
        auto *state = static_cast<Io *>(user);
        if (state->given || state->in->empty())
            return qkLZWInputEnd;
        state->given = true;
        *count = static_cast<int32_t>(state->in->size());
        *data = state->in->data();
        return qkLZWInputData;
    };
    callbacks.write = [](int32_t count, const uint8_t *data, void *user) -> int32_t {
        auto *state = static_cast<Io *>(user);
        state->out.insert(state->out.end(), data, data + count);
        return 1;
    };
    callbacks.userData = &io;
    callbacks.bufferSize = 255;
    qkLZWParams params{};
    params.maxCodeBits = 12;
    params.initialCodeSize = static_cast<uint8_t>(codeSize);
    if (qkLZWCompress(&callbacks, &params) != qkLZWResultOk)
        return {};
    return io.out;
}

class GifBuilder {
public:
    // Signature, version and logical screen descriptor (13 bytes).
    GifBuilder &header(int width, int height, int packed = 0, int background = 0,
                       std::string_view signature = "GIF89a")
    {
        text(signature.substr(0, 6));
        return u16(width).u16(height).u8(packed).u8(background).u8(0);
    }

    GifBuilder &u8(int value)
    {
        bytes_.push_back(static_cast<uint8_t>(value));
        return *this;
    }
    GifBuilder &u16(int value) { return u8(value & 0xFF).u8((value >> 8) & 0xFF); }
    GifBuilder &raw(std::initializer_list<int> values)
    {
        for (int value : values)
            u8(value);
        return *this;
    }
    GifBuilder &raw(const Bytes &values)
    {
        bytes_.insert(bytes_.end(), values.begin(), values.end());
        return *this;
    }
    GifBuilder &text(std::string_view chars)
    {
        bytes_.insert(bytes_.end(), chars.begin(), chars.end());
        return *this;
    }

    // count colour triplets, entry i being colourOf(i, seed).
    GifBuilder &colors(int count, int seed = 0)
    {
        for (int i = 0; i < count; ++i)
            raw(colourOf(i, seed));
        return *this;
    }
    static Bytes colourOf(int index, int seed = 0)
    {
        return {static_cast<uint8_t>(index + seed), static_cast<uint8_t>(255 - index),
                static_cast<uint8_t>(index * 7 + 3 + seed)};
    }

    // A data sub-block chain: sub-blocks of at most maxBlock bytes, then the
    // terminator unless terminate is false.
    GifBuilder &subBlocks(const Bytes &data, size_t maxBlock = 255, bool terminate = true)
    {
        for (size_t at = 0; at < data.size(); at += maxBlock) {
            size_t n = std::min(maxBlock, data.size() - at);
            u8(static_cast<int>(n));
            bytes_.insert(bytes_.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        if (terminate)
            u8(0);
        return *this;
    }

    GifBuilder &graphicControl(int packed, int delay, int transparentIndex)
    {
        return raw({0x21, 0xF9, 0x04}).u8(packed).u16(delay).u8(transparentIndex).u8(0);
    }
    GifBuilder &comment(std::string_view chars)
    {
        raw({0x21, 0xFE});
        return subBlocks(Bytes(chars.begin(), chars.end()));
    }
    GifBuilder &application(std::string_view identifier, std::string_view authCode, const Bytes &data)
    {
        raw({0x21, 0xFF, 0x0B});
        text(identifier.substr(0, 8));
        text(authCode.substr(0, 3));
        return subBlocks(data);
    }
    GifBuilder &plainText(int left, int top, int width, int height, int cellWidth, int cellHeight,
                          int foreground, int background, std::string_view chars)
    {
        raw({0x21, 0x01, 0x0C}).u16(left).u16(top).u16(width).u16(height);
        u8(cellWidth).u8(cellHeight).u8(foreground).u8(background);
        return subBlocks(Bytes(chars.begin(), chars.end()));
    }

    // Image separator and the 9 bytes of the image descriptor.
    GifBuilder &descriptor(int left, int top, int width, int height, int packed = 0)
    {
        return u8(0x2C).u16(left).u16(top).u16(width).u16(height).u8(packed);
    }
    // Code size byte, the code stream in sub-blocks and the terminator.
    GifBuilder &imageData(int codeSize, const Bytes &stream, size_t maxBlock = 255)
    {
        u8(codeSize);
        return subBlocks(stream, maxBlock);
    }
    // A whole image without a local palette, its pixels as root codes.
    GifBuilder &image(int width, int height, const Bytes &pixels, int codeSize = 2, int packed = 0)
    {
        descriptor(0, 0, width, height, packed);
        return imageData(codeSize, rootCodeStream(codeSize, pixels));
    }

    GifBuilder &trailer() { return u8(0x3B); }

    [[nodiscard]] const Bytes &bytes() const { return bytes_; }
    [[nodiscard]] size_t size() const { return bytes_.size(); }

private:
    Bytes bytes_;
};

} // namespace qk::test

#endif
