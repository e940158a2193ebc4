// A whole GIF file read into memory through the public interface, as the
// tool's commands need it: the screen, and every image (with its rows) and
// extension in file order.
#ifndef QKGIF_TOOLS_GIF_DOCUMENT_H
#define QKGIF_TOOLS_GIF_DOCUMENT_H

#include "qkgif.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qktool {

// Calls qkGifReadFile until several calls in a row deliver nothing: a call
// also stops at an extension whose data chain is empty, and the next call
// goes on past it.  Stops early at a call that reports a failed image
// (result 0): the stream then stands inside that image's data, where no
// block starts.  Returns false in that case.
bool readAllBlocks(qkGifHandle handle, qkGifCallback callback, void *userData);

struct Image {
    qkGifImageInfo info{};
    std::vector<qkGifPaletteEntry> palette;
    // Row r once delivered; rows never delivered stay empty.  Rows are kept
    // apart so that a damaged file that declares a huge image costs only the
    // rows it has.
    std::vector<std::vector<uint8_t>> rows;
    int32_t rowsDelivered = 0; // complete rows
};

struct Block {
    int32_t kind = 0;
    Image image;
    qkGifPlainTextInfo text{};
    qkGifAppInfo app{};
    std::vector<uint8_t> data; // text, comment or application data
};

struct GifFile {
    bool sawScreen = false;
    qkGifScreenInfo screen{};
    std::vector<qkGifPaletteEntry> palette;
    std::vector<Block> blocks;
};

// Reads the whole file at path.  failedImage becomes the 1-based number of
// an image whose data could not be decoded (the file is read up to it), or
// 0.  Returns false when the file does not open or its screen could not be
// read.
bool readGif(const std::string &path, GifFile &file, int &failedImage);

} // namespace qktool

#endif
