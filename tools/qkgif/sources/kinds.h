// The kinds of source behind source.h, each opened by openSources().
#ifndef QKGIF_TOOLS_SOURCES_KINDS_H
#define QKGIF_TOOLS_SOURCES_KINDS_H

#include "gif_input.h"
#include "source.h"

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qktool {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

// picture_source.cpp: the picture file name, read when its frame is asked
// for; it joins the run of picture files that sources ends with, if any.
void addPictureFile(std::vector<std::unique_ptr<Source>> &sources, const std::string &name,
                    const SourceOptions &options);
// A picture read now from in (from its current position), whose first
// bytes, head, the caller has taken.
[[nodiscard]] std::string openHeldPicture(std::FILE *in, const std::string &name, std::span<const uint8_t> head,
                                          const SourceOptions &options, std::unique_ptr<Source> &source);

// gif_source.cpp: a GIF, its canvas and images checked against the pixel
// limit, and frames x canvas added to composited and checked.
[[nodiscard]] std::string openGif(std::unique_ptr<GifInput> input, const SourceOptions &options,
                                  uint64_t &composited, std::unique_ptr<Source> &source);

// y4m_source.cpp: a yuv4mpeg2 file, its header read at each read; or a
// stream on in (owned unless it is stdin), its header read now.
[[nodiscard]] std::unique_ptr<Source> y4mFile(const std::string &name, const SourceOptions &options);
[[nodiscard]] std::string openY4mStream(std::FILE *in, OwnedFile owned, const std::string &name,
                                        std::span<const uint8_t> head, const SourceOptions &options,
                                        std::unique_ptr<Source> &source);

} // namespace qktool

#endif
