// A yuv4mpeg2 stream, as `ffmpeg -f yuv4mpegpipe` writes it, read one frame
// at a time as 8-bit RGBA.
//
// The stream header is "YUV4MPEG2" and space-separated tags up to a newline:
// W (width) and H (height) are required; F is the frame rate as N:D (25:1
// when absent); C the colour space; X tags are extensions, of which
// XCOLORRANGE=FULL or LIMITED is used; I (interlacing), A (pixel aspect)
// and unknown tags are accepted and ignored (an interlaced frame is
// converted as the whole picture it is stored as).  Each frame is "FRAME",
// optional tags (ignored) and a newline, then the planes Y, Cb, Cr.
//
// Colour spaces: 420jpeg (the default), 420paldv, 420mpeg2 and 420 are
// 4:2:0, 422 and 411 have chroma subsampled only across, 444 has none, mono
// only luma.  Each chroma sample serves every pixel it covers, whatever the
// chroma siting: what ffmpeg's own conversion of 4:2:0 and 4:2:2 to RGB
// does by default, at even sizes.  More
// than 8 bits a sample (mono16, 420p10...) and an alpha plane (444alpha)
// are refused.  YCbCr is BT.601, limited range (luma 16 to 235) unless the
// stream says XCOLORRANGE=FULL.
//
// Costs: the pixel limit and the 65535 by 65535 pixels a GIF can hold are
// checked on the header, before anything is allocated; a header line may
// hold at most 4096 bytes; the buffers are made once, in open(), and reused
// for every frame.
//
// Messages are "NAME: REASON":
//   "not a yuv4mpeg2 stream", "cut off in the stream header",
//   "the stream header has no W tag" (or H), "bad tag 'T' in the stream header",
//   "unsupported colour space X", "a header line longer than 4096 bytes",
//   "WxH (P pixels) is over the limit of L pixels (see --max-pixels)",
//   "WxH is larger than the 65535 by 65535 pixels a GIF can hold",
//   "frame N does not start with FRAME", "cut off in frame N",
//   the system's reason for a failed read; frames count from 1.
#ifndef QKGIF_TOOLS_SOURCES_Y4M_H
#define QKGIF_TOOLS_SOURCES_Y4M_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace qktool {

class Y4mReader {
public:
    // Reads the stream header from in, which stays open and the caller's.
    // name is for the messages; head holds bytes the caller has already
    // taken from in (at most 64), read first.  Returns an error message, or
    // an empty string.
    [[nodiscard]] std::string open(std::FILE *in, std::string name, uint64_t maxPixels,
                                   std::span<const uint8_t> head = {});

    [[nodiscard]] uint32_t width() const { return width_; }
    [[nodiscard]] uint32_t height() const { return height_; }
    // Frames a second: rateNumerator() / rateDenominator(), both above 0.
    [[nodiscard]] uint32_t rateNumerator() const { return rateNumerator_; }
    [[nodiscard]] uint32_t rateDenominator() const { return rateDenominator_; }
    [[nodiscard]] bool fullRange() const { return fullRange_; }

    enum class Next { frame, end, failed };
    // Reads the next frame into rgba(): frame; end at the end of the stream
    // (where a frame header would start); failed with error set.
    [[nodiscard]] Next next(std::string &error);

    // The last frame read: width() * height() * 4 bytes, row by row, alpha 255.
    [[nodiscard]] std::span<const uint8_t> rgba() const { return rgba_; }
    [[nodiscard]] uint64_t framesRead() const { return frames_; }

private:
    enum class Layout { mono, subsampled };
    int readByte();
    bool readLine(std::string &line, bool &cutOff);
    std::string parseHeader(const std::string &line);
    void convert();

    std::FILE *in_ = nullptr;
    std::string name_;
    std::array<uint8_t, 64> head_{};
    size_t headSize_ = 0;
    size_t headUsed_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t rateNumerator_ = 25;
    uint32_t rateDenominator_ = 1;
    bool fullRange_ = false;
    Layout layout_ = Layout::subsampled;
    unsigned shiftX_ = 1; // chroma is subsampled by 1 << shiftX_ across, 1 << shiftY_ down
    unsigned shiftY_ = 1;
    uint64_t frames_ = 0;
    std::string line_;             // the frame header being read
    std::vector<uint8_t> planes_;  // Y, then Cb and Cr, of one frame
    std::vector<uint8_t> rgba_;
    // Fixed-point (16 fractional bits) contributions of each sample value.
    std::array<int32_t, 256> luma_{};
    std::array<int32_t, 256> redFromCr_{};
    std::array<int32_t, 256> greenFromCb_{};
    std::array<int32_t, 256> greenFromCr_{};
    std::array<int32_t, 256> blueFromCb_{};
};

} // namespace qktool

#endif
