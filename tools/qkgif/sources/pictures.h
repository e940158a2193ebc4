// The pictures the tool makes GIFs from: a PNG or a JPEG, told apart by the
// file's first bytes (never by its name), read as 8-bit RGBA from a path or
// from an open stream (a pipe or standard input works: nothing is read
// twice and nothing seeks).
//
// - PNG: any colour type and bit depth, through libpng's transforms:
//   palettes and grey expanded, 16-bit samples cut to 8 bits, the
//   transparency chunk turned into alpha, missing alpha opaque.  Gamma and
//   colour profiles are not applied, and the ancillary chunks other than
//   transparency and EXIF are skipped unread (none of them is inflated;
//   while the EXIF chunk is looked for, one of a kind libpng does not know
//   is held up to 8 MiB, then dropped); an animated PNG gives its default
//   image.  Nothing after the image data is read, so a file that lacks only
//   its end chunk reads whole.
// - JPEG: baseline, progressive or arithmetic-coded, through libjpeg-turbo:
//   grey and YCbCr as RGB, CMYK and YCCK converted to RGB without a colour
//   profile (Adobe's inverted CMYK recognised by its APP14 marker); alpha
//   opaque.  More than 100 scans are refused, as each costs a pass over the
//   image.
// - Orientation: the picture comes upright, as browsers and image viewers
//   show it, turned or mirrored as the EXIF orientation says (exif.h): a
//   JPEG's first APP1 marker that starts "Exif\0\0", a PNG's first eXIf
//   chunk before the image data (one after it is not read, as nothing after
//   the image data is; one of more than 8 MiB is skipped unread).  Width
//   and height then swap for orientations 5 to 8.  Orient::asStored keeps
//   the picture as stored.  A JPEG is turned row by row as it is decoded; a
//   PNG, whose interlaced rows come in seven passes, once it is whole,
//   through a second buffer of its size, kept in the Picture for the next.
//
// Costs are bounded before any row is allocated: the size the file
// declares (PNG: its header chunk; JPEG: its frame header) is checked
// against the caller's pixel limit and against the 65535 by 65535 pixels a
// GIF can hold, so a 69-byte PNG that declares 40000x40000 is refused after
// 33 bytes.  libpng's own limits are set as well: the same sides, and 8 MiB
// for any chunk it would hold in memory.
//
// Every failure is one message, "NAME: REASON", with one reason for each
// condition:
//   "empty"                     there are no bytes at all
//   "not a PNG or JPEG file"    the first bytes are neither signature
//   the system's reason         the stream could not be read ("Is a directory")
//   "cut off after N bytes"     the file ends before the picture does
//   "corrupt PNG: WHY", "corrupt JPEG: WHY"   the library's reason
//   "corrupt JPEG data: WHY"    libjpeg warns of damaged image data (a bad
//                               Huffman or arithmetic code, a marker where
//                               data should be, a lost restart, a bogus
//                               progression); decoding stops at once
//   "WxH (P pixels) is over the limit of L pixels (see --max-pixels)"
//   "WxH is larger than the 65535 by 65535 pixels a GIF can hold"
//   "out of memory"
// A failed allocation of the pixels is the "out of memory" message, not an
// exception, and nothing throws inside a libpng or libjpeg call: both
// libraries report errors by a long jump.
#ifndef QKGIF_TOOLS_SOURCES_PICTURES_H
#define QKGIF_TOOLS_SOURCES_PICTURES_H

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace qktool {

// What the first bytes of a file (up to 8 of them; fewer only when they are
// all the file holds) say it is.  GIF (any
// file that starts with "GIF", whatever its version) and yuv4mpeg2 are
// recognised so that a command can send them elsewhere.
enum class PictureFormat { unknown, png, jpeg, gif, y4m };
[[nodiscard]] PictureFormat pictureFormat(std::span<const uint8_t> head);

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;    // width * height * 4 bytes, row by row; empty when indices are given
    std::vector<uint8_t> palette; // PictureRead::paletteWhenIndexed of an indexed PNG: 4 bytes (RGBA) an entry,
                                  // alpha from the transparency chunk (255 where it has none)
    std::vector<uint8_t> indices; // then width * height palette indices, row by row; an index may exceed
                                  // the palette, which the caller checks
    std::vector<uint8_t> spare;   // room the reader turns a picture in, kept for the next one
};

enum class PictureRead {
    rgba,               // every picture as RGBA
    paletteWhenIndexed, // an indexed PNG as palette and indices, any other picture as RGBA
};

enum class Orient {
    upright,  // turned as its EXIF orientation says
    asStored, // as its rows are stored
};

// Reads the picture at path into picture (whose buffers are reused: a
// picture read again into the same object allocates only when it grows).
// Refuses one of more than maxPixels pixels before allocating its rows.
// Returns an error message (see above), or an empty string.  On failure
// picture's contents are unspecified.
[[nodiscard]] std::string readPicture(const std::string &path, uint64_t maxPixels, Picture &picture,
                                      PictureRead read = PictureRead::rgba, Orient orient = Orient::upright);

// The same from in, from its current position, which is left open and
// somewhere after the picture; name is for the messages.  head holds bytes
// the caller has already taken from in (to learn its format, say), which
// are read first; at most 64 of them.
[[nodiscard]] std::string readPicture(std::FILE *in, const std::string &name, uint64_t maxPixels, Picture &picture,
                                      PictureRead read = PictureRead::rgba, std::span<const uint8_t> head = {},
                                      Orient orient = Orient::upright);

// The size the picture at path declares (PNG: its header chunk; JPEG: its
// frame header), as stored, read without decoding the picture; false when the file
// cannot be read, is neither format or declares no size (readPicture then
// says why).  Reads at most the markers before a JPEG's first scan.
[[nodiscard]] bool readPictureSize(const std::string &path, uint32_t &width, uint32_t &height);

} // namespace qktool

#endif
