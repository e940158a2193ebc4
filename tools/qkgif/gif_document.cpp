#include "gif_document.h"

#include <cstring>

namespace qktool {
namespace {

struct Counting {
    qkGifCallback callback;
    void *userData;
    int64_t delivered;
};

int32_t countDelivery(int32_t kind, void *record, void *userData)
{
    auto &counting = *static_cast<Counting *>(userData);
    ++counting.delivered;
    // The image record's row callback is the one given to qkGifReadFile,
    // which here is this one; hand the host's own to the host.
    if (kind == qkGifKindImage) {
        qkGifImageInfo image = *static_cast<const qkGifImageInfo *>(record);
        image.rowCallback = counting.callback;
        image.rowUserData = counting.userData;
        return counting.callback(kind, &image, counting.userData);
    }
    return counting.callback(kind, record, counting.userData);
}

// Copies every record, with the buffers it points to, which are the
// reader's only until the callback returns.
int32_t collect(int32_t kind, void *record, void *userData)
{
    auto &file = *static_cast<GifFile *>(userData);
    switch (kind) {
    case qkGifKindScreen: {
        const auto &screen = *static_cast<const qkGifScreenInfo *>(record);
        file.sawScreen = true;
        file.screen = screen;
        if (screen.palette && screen.colorCount > 0)
            file.palette.assign(screen.palette, screen.palette + screen.colorCount);
        break;
    }
    case qkGifKindImage: {
        const auto &info = *static_cast<const qkGifImageInfo *>(record);
        Block block;
        block.kind = kind;
        block.image.info = info;
        if (info.palette && info.colorCount > 0)
            block.image.palette.assign(info.palette, info.palette + info.colorCount);
        block.image.rows.resize(size_t(info.height));
        file.blocks.push_back(std::move(block));
        break;
    }
    case qkGifKindRow: {
        const auto &row = *static_cast<const qkGifRowInfo *>(record);
        if (file.blocks.empty() || file.blocks.back().kind != qkGifKindImage)
            break;
        Image &image = file.blocks.back().image;
        size_t width = size_t(image.info.width);
        if (row.row < 0 || row.row >= image.info.height || row.count < 0 || size_t(row.count) > width)
            break;
        std::vector<uint8_t> &pixels = image.rows[size_t(row.row)];
        pixels.assign(width, 0);
        std::memcpy(pixels.data(), row.pixels, size_t(row.count));
        if (size_t(row.count) == width)
            ++image.rowsDelivered;
        break;
    }
    case qkGifKindPlainText: {
        const auto &text = *static_cast<const qkGifPlainTextInfo *>(record);
        Block block;
        block.kind = kind;
        block.text = text;
        block.data.assign(text.text, text.text + text.textLength);
        file.blocks.push_back(std::move(block));
        break;
    }
    case qkGifKindComment: {
        const auto &comment = *static_cast<const qkGifCommentInfo *>(record);
        Block block;
        block.kind = kind;
        block.data.assign(comment.data, comment.data + comment.length);
        file.blocks.push_back(std::move(block));
        break;
    }
    case qkGifKindApplication: {
        const auto &app = *static_cast<const qkGifAppInfo *>(record);
        Block block;
        block.kind = kind;
        block.app = app;
        block.data.assign(app.data, app.data + app.dataLength);
        file.blocks.push_back(std::move(block));
        break;
    }
    default: break;
    }
    return 1;
}

} // namespace

bool readAllBlocks(qkGifHandle handle, qkGifCallback callback, void *userData)
{
    // One call reads the file to its trailer; what follows it is not read.
    Counting counting{callback, userData, 0};
    return qkGifReadFile(handle, countDelivery, &counting) != 0;
}

bool readGif(const std::string &path, GifFile &file, int &failedImage)
{
    qkGifHandle handle = qkGifOpenReadFile(path.c_str());
    if (!handle)
        return false;
    failedImage = 0;
    if (!readAllBlocks(handle, collect, &file)) {
        for (const Block &block : file.blocks)
            failedImage += block.kind == qkGifKindImage;
    }
    qkGifCloseReadFile(handle);
    return file.sawScreen;
}

} // namespace qktool
