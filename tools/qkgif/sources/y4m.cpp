/*
 * Turns a yuv4mpeg2 byte stream into RGBA frames in two stages. open() parses and checks the
 * stream header, sizes the plane and pixel buffers and fills the colour tables from the range the
 * header gave; it has to succeed before next() is called. Each next() takes one FRAME line and its
 * planes, then convert() rewrites the shared pixel buffer through those tables. Bytes come first
 * from the copied head and then from the stream, and both stages advance the same head position,
 * so no byte is lost or read twice where the two meet.
 */
#include "y4m.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

namespace qktool {
namespace {

constexpr uint32_t maxSide = 65535;
constexpr size_t maxLine = 4096;

// Accepts text only if all of it is an unsigned decimal number: "12x", "-3", an empty text and a
// number too large for 32 bits all fail. value may have been changed even then ("12x" leaves 12),
// so callers must heed the result.
bool parseWhole(std::string_view text, uint32_t &value)
{
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    return !text.empty() && error == std::errc() && at == end;
}

// N:D with both above 0.
bool parseRatio(std::string_view text, uint32_t &numerator, uint32_t &denominator)
{
    // "30000:1001" gives 30000 and 1001. "25", "25:" and "30:1:2" fail, the last because "1:2" is
    // not a whole number.
    const size_t colon = text.find(':');
    return colon != std::string_view::npos && parseWhole(text.substr(0, colon), numerator) &&
           parseWhole(text.substr(colon + 1), denominator) && numerator > 0 && denominator > 0;
}

std::string sizeText(uint64_t width, uint64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

} // namespace

int Y4mReader::readByte()
{
    // Head bytes come back as 0 to 255, so none of them can be mistaken for EOF.
    if (headUsed_ < headSize_)
        return head_[headUsed_++];
    return std::getc(in_);
}

// Reads up to a newline (taken, not stored).  False at the end of the
// stream or on a failure: cutOff when some of the line came first.
bool Y4mReader::readLine(std::string &line, bool &cutOff)
{
    line.clear();
    cutOff = false;
    for (;;) {
        const int c = readByte();
        if (c == '\n')
            return true;
        if (c == EOF) {
            cutOff = !line.empty();
            return false;
        }
        // Bounds the memory a stream without newlines can take. Callers recognise this case by a
        // line of exactly maxLine bytes.
        if (line.size() == maxLine)
            return false;
        line.push_back(char(c));
    }
}

std::string Y4mReader::open(std::FILE *in, std::string name, uint64_t maxPixels, std::span<const uint8_t> head)
{
    in_ = in;
    name_ = std::move(name);
    // Bytes of head beyond the 64 that head_ holds would be dropped here, hence the limit on the
    // caller.
    headSize_ = std::min(head.size(), head_.size());
    headUsed_ = 0;
    std::copy_n(head.begin(), headSize_, head_.begin());
    frames_ = 0;
    std::string line;
    bool cutOff = false;
    // Cleared so that an old error is not reported as the reason; if the failed read sets none,
    // EIO stands in.
    errno = 0;
    const bool whole = readLine(line, cutOff);
    if (!whole && std::ferror(in_))
        return name_ + ": " + std::strerror(errno ? errno : EIO);
    const std::string_view magic = "YUV4MPEG2";
    // At most the first nine bytes. "YUV4" at the end of the stream passes the test below and is
    // reported as cut off, while "YUV4" with a newline is not a yuv4mpeg2 stream.
    const std::string_view start = std::string_view(line).substr(0, magic.size());
    // A line cut off may still be the start of the magic; a whole one must hold it.
    if (start.empty() || !magic.starts_with(start) || (whole && start.size() < magic.size()) ||
        (line.size() > magic.size() && line[magic.size()] != ' '))
        return name_ + ": not a yuv4mpeg2 stream";
    if (!whole)
        return name_ + (line.size() == maxLine ? ": a header line longer than 4096 bytes" : ": cut off in the stream header");
    if (std::string problem = parseHeader(line); !problem.empty())
        return name_ + ": " + problem;
    if (width_ > maxSide || height_ > maxSide)
        return name_ + ": " + sizeText(width_, height_) + " is larger than the 65535 by 65535 pixels a GIF can hold";
    // The sides are at most 65535 by now, so neither this product nor the later multiplication by
    // 4 can overflow 64 bits.
    const uint64_t pixels = uint64_t(width_) * height_;
    if (pixels > maxPixels)
        return name_ + ": " + sizeText(width_, height_) + " (" + std::to_string(pixels) +
               " pixels) is over the limit of " + std::to_string(maxPixels) + " pixels (see --max-pixels)";
    uint64_t planeBytes = pixels;
    if (layout_ == Layout::subsampled) {
        // Rounded up, so that an odd last column or row has a chroma sample too. A 5x3 picture in
        // 4:2:0 has 3x2 samples in each chroma plane: 15 + 2 * 6 = 27 bytes a frame. convert()
        // repeats this rounding and must agree with it, or it would read past planes_.
        const uint64_t chromaWidth = (uint64_t(width_) + (1u << shiftX_) - 1) >> shiftX_;
        const uint64_t chromaHeight = (uint64_t(height_) + (1u << shiftY_) - 1) >> shiftY_;
        planeBytes += 2 * chromaWidth * chromaHeight;
    }
    // On a 32-bit system a frame's bytes may not fit in size_t.
    if (pixels * 4 > uint64_t(PTRDIFF_MAX) || planeBytes > uint64_t(PTRDIFF_MAX))
        return name_ + ": out of memory";
    try {
        planes_.resize(size_t(planeBytes));
        // Sets every alpha byte once; convert() writes only the three colour bytes and relies on
        // this.
        rgba_.assign(size_t(pixels) * 4, 255);
        // Room for the longest line readLine() stores, so reading frame headers in next() needs no
        // further allocation.
        line_.reserve(maxLine);
    } catch (const std::bad_alloc &) {
        return name_ + ": out of memory";
    }

    // BT.601: limited range stretches luma 16 to 235 and chroma 16 to 240
    // over 0 to 255.
    const double lumaScale = fullRange_ ? 1.0 : 255.0 / 219.0;
    const double chromaScale = fullRange_ ? 1.0 : 255.0 / 224.0;
    const double lumaOffset = fullRange_ ? 0.0 : 16.0;
    constexpr double one = 65536.0;
    for (int v = 0; v < 256; ++v) {
        const double c = (v - 128) * chromaScale;
        // The added half makes the later shift by 16 round to nearest. It is in the luma table
        // alone, as each channel adds exactly one luma entry and must be rounded once. In limited
        // range 16 gives 0 and 235 gives 255; values outside go below 0 or above 255 and are
        // clamped in convert().
        luma_[size_t(v)] = int32_t(std::lround((v - lumaOffset) * lumaScale * one)) + int32_t(one / 2);
        redFromCr_[size_t(v)] = int32_t(std::lround(1.402 * c * one));
        greenFromCb_[size_t(v)] = int32_t(std::lround(-0.344136 * c * one));
        greenFromCr_[size_t(v)] = int32_t(std::lround(-0.714136 * c * one));
        blueFromCb_[size_t(v)] = int32_t(std::lround(1.772 * c * one));
    }
    return {};
}

std::string Y4mReader::parseHeader(const std::string &line)
{
    std::string_view rest(line);
    rest.remove_prefix(9); // "YUV4MPEG2", which the caller checked
    // Zero stands for a tag not seen. W0 and H0 are refused as bad tags, so a zero after the loop
    // can only mean that the tag is missing.
    width_ = height_ = 0;
    rateNumerator_ = 25;
    rateDenominator_ = 1;
    fullRange_ = false;
    layout_ = Layout::subsampled;
    shiftX_ = shiftY_ = 1;
    while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        // Never empty, as rest starts with a non-space here, so tag[0] and substr(1) are valid. A
        // lone "W" has an empty value and fails as a bad tag.
        const std::string_view tag = rest.substr(0, rest.find(' '));
        rest.remove_prefix(tag.size());
        const std::string_view value = tag.substr(1);
        bool good = true;
        switch (tag[0]) {
        case 'W': good = parseWhole(value, width_) && width_ > 0; break;
        case 'H': good = parseWhole(value, height_) && height_ > 0; break;
        case 'F': good = parseRatio(value, rateNumerator_, rateDenominator_); break;
        case 'C':
            if (value == "420jpeg" || value == "420paldv" || value == "420mpeg2" || value == "420") {
                shiftX_ = shiftY_ = 1;
            } else if (value == "422") {
                shiftX_ = 1;
                shiftY_ = 0;
            } else if (value == "411") {
                shiftX_ = 2;
                shiftY_ = 0;
            } else if (value == "444") {
                shiftX_ = shiftY_ = 0;
            } else if (value == "mono") {
                // The shifts are not used for this layout: open() adds no chroma bytes and
                // convert() returns before reading them.
                layout_ = Layout::mono;
            } else {
                return "unsupported colour space " + std::string(value);
            }
            break;
        case 'X':
            if (value == "COLORRANGE=FULL")
                fullRange_ = true;
            else if (value == "COLORRANGE=LIMITED")
                fullRange_ = false;
            break;
        default: break; // I, A and tags of later versions
        }
        if (!good)
            return "bad tag '" + std::string(tag) + "' in the stream header";
    }
    if (width_ == 0)
        return "the stream header has no W tag";
    if (height_ == 0)
        return "the stream header has no H tag";
    return {};
}

Y4mReader::Next Y4mReader::next(std::string &error)
{
    // frames_ counts finished frames, so the one being read is one more.
    auto frame = [&] { return std::to_string(frames_ + 1); };
    bool cutOff = false;
    errno = 0;
    if (!readLine(line_, cutOff)) {
        if (std::ferror(in_)) {
            error = name_ + ": " + std::strerror(errno ? errno : EIO);
            return Next::failed;
        }
        // Only a stream that stops exactly where a frame header would begin ends cleanly. A blank
        // line there is a whole line and fails the FRAME test below.
        if (line_.empty() && !cutOff)
            return Next::end;
        error = name_ + (line_.size() == maxLine ? ": a header line longer than 4096 bytes" : ": cut off in frame " + frame());
        return Next::failed;
    }
    if (!std::string_view(line_).starts_with("FRAME") || (line_.size() > 5 && line_[5] != ' ')) {
        error = name_ + ": frame " + frame() + " does not start with FRAME";
        return Next::failed;
    }
    // The planes: what the caller's head still holds, then the stream.
    size_t done = std::min(planes_.size(), headSize_ - headUsed_);
    // The head may reach into the first frame or hold several tiny ones. What is left of it must
    // go first to keep the bytes in order; if it fills the planes, fread is asked for 0 bytes.
    std::copy_n(head_.begin() + long(headUsed_), done, planes_.begin());
    headUsed_ += done;
    errno = 0;
    done += std::fread(planes_.data() + done, 1, planes_.size() - done, in_);
    if (done < planes_.size()) {
        error = name_ + ": " + (std::ferror(in_) ? std::strerror(errno ? errno : EIO) : "cut off in frame " + frame());
        return Next::failed;
    }
    // Reached only with all planes read, so a frame that is cut off leaves the previous pixels in
    // rgba_.
    convert();
    ++frames_;
    return Next::frame;
}

// Each chroma sample serves the pixels it covers (nearest, no filter).
void Y4mReader::convert()
{
    const size_t width = width_;
    const uint8_t *luma = planes_.data();
    uint8_t *out = rgba_.data();
    // Drops the 16 fractional bits before limiting, as sums can leave 0 to 255 on either side. In
    // limited range Y 81, Cb 90, Cr 240 gives red 254 and green 0, and a blue just below zero
    // becomes 0.
    auto clamp = [](int32_t fixed) { return uint8_t(std::clamp(fixed >> 16, 0, 255)); };
    if (layout_ == Layout::mono) {
        for (size_t i = 0, n = size_t(width_) * height_; i < n; ++i, out += 4)
            out[0] = out[1] = out[2] = clamp(luma_[luma[i]]);
        return;
    }
    const size_t chromaWidth = (width + (size_t(1) << shiftX_) - 1) >> shiftX_;
    const size_t chromaHeight = (size_t(height_) + (size_t(1) << shiftY_) - 1) >> shiftY_;
    const uint8_t *cbPlane = luma + width * height_;
    const uint8_t *crPlane = cbPlane + chromaWidth * chromaHeight;
    const size_t step = size_t(1) << shiftX_;
    for (size_t y = 0; y < height_; ++y) {
        const uint8_t *yRow = luma + y * width;
        // With shiftY_ 1, rows 0 and 1 both use chroma row 0; with 0, each row has its own.
        const uint8_t *cbRow = cbPlane + (y >> shiftY_) * chromaWidth;
        const uint8_t *crRow = crPlane + (y >> shiftY_) * chromaWidth;
        for (size_t cx = 0, x = 0; cx < chromaWidth; ++cx) {
            const int32_t red = redFromCr_[crRow[cx]];
            const int32_t green = greenFromCb_[cbRow[cx]] + greenFromCr_[crRow[cx]];
            const int32_t blue = blueFromCb_[cbRow[cx]];
            // The last sample may cover fewer pixels: at width 5 and step 2 the runs are 0-1, 2-3
            // and 4. x carries on from one sample to the next.
            for (const size_t end = std::min(x + step, width); x < end; ++x, out += 4) {
                const int32_t l = luma_[yRow[x]];
                out[0] = clamp(l + red);
                out[1] = clamp(l + green);
                out[2] = clamp(l + blue);
            }
        }
    }
}

} // namespace qktool
