// A whole GIF file read into memory through the public interface, as the
// tool's commands need it: the screen, and every image (with its rows) and
// extension in file order.
#ifndef QKGIF_TOOLS_GIF_DOCUMENT_H
#define QKGIF_TOOLS_GIF_DOCUMENT_H

#include "output_file.h"

#include "qkgif.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace qktool {

// The name to open for an input path: "-" stands for standard input.
std::string inputPath(const std::string &path);

// Why path could not be opened as a file of its kind, after its open
// function refused it: the system's reason when the file cannot be opened
// for reading or is a directory, else notThatKind ("not a GIF file").
std::string openProblem(const std::string &path, const char *notThatKind);

// Opens path ("-" for standard input) for reading as a GIF file; null on
// failure, with why set to the reason.
qkGifHandle openGif(const std::string &path, std::string &why);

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

// Reads the whole file at path ("-" for standard input) with one call of
// qkGifReadFile, from the screen to the trailer.  failedImage becomes the
// 1-based number of an image whose data could not be decoded (the file is
// read up to it), or 0.  Returns false when the file does not open or its
// screen could not be read, with *why (when given) set to the reason.
bool readGif(const std::string &path, GifFile &file, int &failedImage, std::string *why = nullptr);

// Writes one GIF file through an OutputFile: write(qkGifHandle) writes the
// blocks and returns what failed, or an empty string.  Returns an error
// message naming target and the system's reason, or an empty string once the
// file is in place.
template <class Write> std::string writeGifFile(const std::string &target, Write &&write)
{
    OutputFile output(target);
    if (!output.ok())
        return target + ": " + output.error();
    auto reason = [] { return errno ? std::string(": ") + std::strerror(errno) : std::string(); };
    errno = 0;
    qkGifHandle handle = qkGifOpenWriteFile(output.path().c_str());
    if (!handle)
        return target + ": cannot create the file" + reason();
    std::string problem = write(handle);
    if (!problem.empty()) {
        problem += reason(); // before the close can change errno
        (void)qkGifCloseWriteFile(handle);
        return target + ": " + problem;
    }
    if (qkGifCloseWriteFile(handle) != 1)
        return target + ": writing the file failed" + reason();
    if (!output.commit())
        return target + ": " + output.error();
    return {};
}

} // namespace qktool

#endif
