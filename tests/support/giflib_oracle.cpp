/*
 * Decodes a GIF with giflib into plain OracleFile values, as an independent result to check
 * another reader against. Both decodeWithGiflib overloads open a handle, from a path or from
 * memory, and pass it to convert, which slurps the file and copies out screen, images, controls
 * and comments. convert relies on a probe, run once per process, to learn how this giflib orders
 * interlaced rows. giflibDeclaredPixels instead walks the records without decompressing them and
 * sums the declared image sizes. Handles sit in a GifHolder, so early returns close them too.
 */
#include "giflib_oracle.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace qk::test {
namespace {

// Lets unique_ptr close the handle. The error code is required by the call but dropped, since the
// decoding result is settled by then.
struct GifCloser {
    void operator()(GifFileType *gif) const
    {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifHolder = std::unique_ptr<GifFileType, GifCloser>;

// Borrows the bytes. giflib keeps the address of this struct as UserData, so it must stay in place
// until the handle is closed. pos never exceeds size.
struct MemorySource {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

int readMemory(GifFileType *gif, GifByteType *buffer, int length)
{
    auto *source = static_cast<MemorySource *>(gif->UserData);
    if (length <= 0)
        return 0;
    // Because pos stays at or below size, the subtraction cannot wrap. With size 10, pos 8 and
    // length 5 this yields 2, and the next call 0, which giflib sees as the end of the data.
    const size_t n = std::min(static_cast<size_t>(length), source->size - source->pos);
    if (n > 0)
        std::memcpy(buffer, source->data + source->pos, n);
    source->pos += n;
    return static_cast<int>(n);
}

// The header is read during this call, so source must be filled in first. On failure the holder is
// empty. Callers declare the source before the holder, so that it is destroyed after it.
GifHolder openMemory(MemorySource &source)
{
    int error = 0;
    return GifHolder(DGifOpen(&source, readMemory, &error));
}

// A missing map gives an empty vector, which is how an image without a local palette is
// represented.
std::vector<uint8_t> paletteBytes(const ColorMapObject *map)
{
    std::vector<uint8_t> out;
    if (map == nullptr || map->Colors == nullptr || map->ColorCount <= 0)
        return out;
    out.reserve(static_cast<size_t>(map->ColorCount) * 3);
    for (int i = 0; i < map->ColorCount; ++i) {
        out.push_back(map->Colors[i].Red);
        out.push_back(map->Colors[i].Green);
        out.push_back(map->Colors[i].Blue);
    }
    return out;
}

// Source row of each output row when a raster is still in file order: the
// four interlace passes take every 8th row from 0, every 8th from 4, every
// 4th from 2 and every 2nd from 1.
std::vector<uint8_t> deinterlace(const uint8_t *raster, size_t width, size_t height)
{
    // fileRow runs on across the passes while row jumps. For height 5, file rows 0 to 4 land in
    // rows 0, 4, 2, 1, 3. A pass that starts beyond the height copies nothing.
    std::vector<uint8_t> out(width * height);
    static constexpr size_t start[4] = {0, 4, 2, 1};
    static constexpr size_t step[4] = {8, 8, 4, 2};
    size_t fileRow = 0;
    for (int pass = 0; pass < 4; ++pass)
        for (size_t row = start[pass]; row < height; row += step[pass], ++fileRow)
            std::memcpy(out.data() + row * width, raster + fileRow * width, width);
    return out;
}

// A 1x4 interlaced image whose pixel in row r is r, so stored in the file as
// 0, 2, 1, 3. What DGifSlurp gives back for it tells whether this giflib
// hands out interlaced rasters already in display order (Debian's 5.2 does,
// and keeps the interlace flag set) or in file order, so the oracle holds
// for either. A giflib that gives neither makes every decode fail.
constexpr uint8_t interlaceProbe[] = {
    'G', 'I', 'F', '8', '9', 'a', 1, 0, 4, 0, 0x81, 0, 0,
    0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3,
    ',', 0, 0, 0, 0, 1, 0, 4, 0, 0x40,
    2, 3, 0x84, 0x32, 0x05, 0,
    ';'};

enum class SlurpOrder { Display, File, Unknown };

SlurpOrder probeSlurpOrder()
{
    MemorySource source{interlaceProbe, sizeof interlaceProbe, 0};
    GifHolder gif = openMemory(source);
    if (!gif || DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount != 1 ||
        gif->SavedImages[0].RasterBits == nullptr)
        return SlurpOrder::Unknown;
    // The probe image is one pixel wide, so these four bytes are its four rows.
    const uint8_t *rows = gif->SavedImages[0].RasterBits;
    static constexpr uint8_t display[4] = {0, 1, 2, 3};
    static constexpr uint8_t file[4] = {0, 2, 1, 3};
    if (std::memcmp(rows, display, 4) == 0)
        return SlurpOrder::Display;
    if (std::memcmp(rows, file, 4) == 0)
        return SlurpOrder::File;
    return SlurpOrder::Unknown;
}

SlurpOrder slurpOrder()
{
    // A function-local static is initialised once, even with several threads, so the probe is not
    // repeated for each file.
    static const SlurpOrder order = probeSlurpOrder();
    return order;
}

// Joins the data of every comment extension in a list: giflib keeps the
// first sub-block under the extension's code and each later one as a
// continuation block.
void collectComments(const ExtensionBlock *blocks, int count,
                     std::vector<std::vector<uint8_t>> &comments)
{
    // Remembers whether a continuation block belongs to a comment; those of other extensions are
    // skipped. A 300-byte comment stored as sub-blocks of 255 and 45 bytes becomes one entry of
    // 300.
    bool inComment = false;
    for (int i = 0; i < count; ++i) {
        const ExtensionBlock &block = blocks[i];
        if (block.Function == COMMENT_EXT_FUNC_CODE) {
            // Added before the byte check, so a comment whose first block is empty still counts as
            // one.
            comments.emplace_back();
            inComment = true;
        } else if (block.Function != CONTINUE_EXT_FUNC_CODE) {
            inComment = false;
            continue;
        }
        if (inComment && block.Bytes != nullptr && block.ByteCount > 0)
            comments.back().insert(comments.back().end(), block.Bytes, block.Bytes + block.ByteCount);
    }
}

int extensionsOf(const SavedImage &image, int function)
{
    int count = 0;
    for (int i = 0; i < image.ExtensionBlockCount; ++i)
        count += image.ExtensionBlocks[i].Function == function;
    return count;
}

// out is assigned only at the very end, so a failure leaves the caller's value unchanged.
// lenientControls decides whether a graphic control that giflib refuses fails the decode or is
// only marked on its image.
bool convert(GifFileType *gif, OracleFile &out, bool lenientControls = false)
{
    if (DGifSlurp(gif) != GIF_OK)
        return false;
    const SlurpOrder order = slurpOrder();
    if (order == SlurpOrder::Unknown)
        return false;

    OracleFile file;
    file.screenWidth = gif->SWidth;
    file.screenHeight = gif->SHeight;
    file.background = gif->SBackGroundColor;
    file.globalPalette = paletteBytes(gif->SColorMap);
    if (gif->ImageCount < 0 || (gif->ImageCount > 0 && gif->SavedImages == nullptr))
        return false;

    for (int index = 0; index < gif->ImageCount; ++index) {
        const SavedImage &saved = gif->SavedImages[index];
        const GifImageDesc &desc = saved.ImageDesc;
        if (desc.Width < 0 || desc.Height < 0)
            return false;
        OracleImage image;
        image.left = desc.Left;
        image.top = desc.Top;
        image.width = desc.Width;
        image.height = desc.Height;
        image.interlaced = desc.Interlace;
        image.palette = paletteBytes(desc.ColorMap);

        const size_t width = static_cast<size_t>(desc.Width);
        const size_t height = static_cast<size_t>(desc.Height);
        // An image without area keeps empty pixels and needs no raster.
        if (width * height > 0) {
            if (saved.RasterBits == nullptr)
                return false;
            // Both conditions matter: the interlace flag can stay set on a raster already in
            // display order, and reordering that would scramble it.
            if (desc.Interlace && order == SlurpOrder::File)
                image.pixels = deinterlace(saved.RasterBits, width, height);
            else
                image.pixels.assign(saved.RasterBits, saved.RasterBits + width * height);
        }

        // giflib attaches extensions to the image that follows them, so collecting them image by
        // image keeps the comments in file order.
        collectComments(saved.ExtensionBlocks, saved.ExtensionBlockCount, file.comments);
        image.graphicControls = extensionsOf(saved, GRAPHICS_EXT_FUNC_CODE);
        image.plainTexts = extensionsOf(saved, PLAINTEXT_EXT_FUNC_CODE);
        GraphicsControlBlock gcb{};
        if (image.graphicControls > 0 && DGifSavedExtensionToGCB(gif, index, &gcb) != GIF_OK) {
            // giflib refuses a graphic control whose data is not 4 bytes.
            if (!lenientControls)
                return false;
            image.graphicControlRefused = true;
        } else if (image.graphicControls > 0) {
            image.hasGraphicControl = true;
            image.delay = gcb.DelayTime;
            image.disposal = gcb.DisposalMode;
            // giflib reports no transparency as a special index, -1, which is then also what
            // transparentIndex holds.
            image.transparent = gcb.TransparentColor != NO_TRANSPARENT_COLOR;
            image.transparentIndex = gcb.TransparentColor;
            image.userInput = gcb.UserInputFlag;
        }
        file.images.push_back(std::move(image));
    }
    // Extensions after the last image are kept on the file itself, so they are appended last.
    collectComments(gif->ExtensionBlocks, gif->ExtensionBlockCount, file.comments);
    out = std::move(file);
    return true;
}

}  // namespace

bool decodeWithGiflib(const std::string &path, OracleFile &out)
{
    int error = 0;
    GifHolder gif(DGifOpenFileName(path.c_str(), &error));
    return gif && convert(gif.get(), out);
}

bool decodeWithGiflib(const std::vector<uint8_t> &bytes, OracleFile &out, bool lenientControls)
{
    MemorySource source{bytes.data(), bytes.size(), 0};
    GifHolder gif = openMemory(source);
    return gif && convert(gif.get(), out, lenientControls);
}

// Returns -1 if the data cannot be opened. A sum above limit means only that the limit was passed,
// since the walk stops there: with limit 1000, two 30x30 images give 900, then 1800, and later
// ones are not counted.
int64_t giflibDeclaredPixels(const uint8_t *data, size_t size, int64_t limit)
{
    MemorySource source{data, size, 0};
    GifHolder gif = openMemory(source);
    if (!gif)
        return -1;
    int64_t total = 0;
    bool ok = true;
    for (GifRecordType type = UNDEFINED_RECORD_TYPE; ok && type != TERMINATE_RECORD_TYPE;) {
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR)
            break;
        GifByteType *block = nullptr;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            int codeSize = 0;
            ok = DGifGetImageDesc(gif.get()) == GIF_OK && DGifGetCode(gif.get(), &codeSize, &block) == GIF_OK;
            // Widened before multiplying, because 65535 x 65535 is 4294836225, more than a 32-bit
            // int holds.
            total += int64_t(gif->Image.Width) * gif->Image.Height;
            // Steps over the compressed sub-blocks without decoding them; a null block marks the
            // end of the image data. The walk has to get past them to reach the next record.
            while (ok && block && total <= limit)
                ok = DGifGetCodeNext(gif.get(), &block) == GIF_OK;
        } else if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            ok = DGifGetExtension(gif.get(), &code, &block) == GIF_OK;
            while (ok && block)
                ok = DGifGetExtensionNext(gif.get(), &block) == GIF_OK;
        }
        if (total > limit)
            break;
    }
    return total;
}

}  // namespace qk::test
