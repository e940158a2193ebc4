// qkgif info FILE...: one line for each block of each GIF file, in file order,
// then a summary.  It reads files through the public interface only, as any
// host would: one call of qkGifReadFile reads a file from its screen to its
// trailer.
#include "commands.h"
#include "gif_document.h"

#include "qkgif.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qktool {
namespace {

constexpr const char *infoUsage =
    "usage: qkgif info [--json] FILE...\n"
    "\n"
    "Prints one line for each block of each GIF file, in file order: the\n"
    "logical screen, every image with its graphic control, comments (bytes\n"
    "outside printable ASCII as \\xNN), application extensions (with the loop\n"
    "count of NETSCAPE2.0) and plain text extensions; then a summary of the\n"
    "images and their total delay.  With several files every line starts with\n"
    "the file name.  --json prints the same as a JSON array, one object per\n"
    "file.  A FILE of - reads standard input.  Exits 1 when a file cannot be\n"
    "read or is damaged.\n";

std::string hex2(unsigned value)
{
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[(value >> 4) & 15], digits[value & 15]};
}

// Printable ASCII as it is, backslash and quote escaped, every other byte as
// byteEscape followed by two hex digits.
std::string escapeBytes(const uint8_t *bytes, size_t length, const char *byteEscape)
{
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += byteEscape + hex2(c);
        }
    }
    return out;
}

// Text for a terminal: other bytes as \xNN.
std::string escapeText(const uint8_t *bytes, size_t length) { return escapeBytes(bytes, length, "\\x"); }

// A JSON string of the bytes, each byte standing for the code point of the
// same value, so that any bytes give valid JSON and can be told apart.
std::string jsonString(const uint8_t *bytes, size_t length)
{
    // Appended rather than built as "\"" + ... + "\"": GCC 12 warns about
    // that form (-Wrestrict) at -O2, wrongly.
    std::string out(1, '"');
    out += escapeBytes(bytes, length, "\\u00");
    out += '"';
    return out;
}

std::string jsonString(const std::string &text)
{
    return jsonString(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

const char *disposalName(unsigned disposal)
{
    switch (disposal) {
    case 0: return "none";
    case 1: return "keep";
    case 2: return "background";
    case 3: return "previous";
    default: return "reserved";
    }
}

struct GraphicControl {
    bool present = false;
    int32_t delay = 0;
    unsigned disposal = 0;
    bool transparent = false;
    unsigned transparentIndex = 0;
    bool userInput = false;
};

template <class Record>
GraphicControl graphicControlOf(const Record &record)
{
    GraphicControl control;
    control.present = record.hasGraphicControl != 0;
    if (control.present) {
        control.delay = record.delay;
        control.disposal = record.disposal & 7u;
        control.transparent = (record.transparent & 1) != 0;
        control.transparentIndex = record.transparentIndex;
        control.userInput = (record.userInput & 1) != 0;
    }
    return control;
}

std::string controlText(const GraphicControl &c)
{
    if (!c.present)
        return "no graphic control";
    std::string text = "delay " + std::to_string(c.delay) + ", disposal " + std::to_string(c.disposal) + " (" +
                       disposalName(c.disposal) + "), ";
    text += c.transparent ? "transparent index " + std::to_string(c.transparentIndex) : "no transparency";
    text += c.userInput ? ", user input" : ", no user input";
    return text;
}

std::string controlJson(const GraphicControl &c)
{
    if (!c.present)
        return "null";
    return "{\"delay\": " + std::to_string(c.delay) + ", \"disposal\": " + std::to_string(c.disposal) +
           ", \"transparentIndex\": " + (c.transparent ? std::to_string(c.transparentIndex) : "null") +
           ", \"userInput\": " + (c.userInput ? "true" : "false") + "}";
}

// One block as a line of text and as a JSON object.
struct Block {
    std::string text;
    std::string json;
};

// An image's line is made once its rows have been counted.
struct ImageSummary {
    size_t block;      // index in FileInfo::blocks
    int number;        // from 1
    int32_t width, height;
    int64_t pixels = 0; // delivered
};

struct FileInfo {
    std::vector<Block> blocks;
    std::vector<ImageSummary> images;
    bool sawScreen = false;
    int64_t totalDelay = 0;
    std::string error;
};

void addScreen(FileInfo &info, const qkGifScreenInfo &screen)
{
    info.sawScreen = true;
    const std::string palette =
        screen.hasGlobalPalette ? std::to_string(screen.colorCount) + " entries" : std::string("none");
    info.blocks.push_back(
        {"screen: " + std::to_string(screen.width) + "x" + std::to_string(screen.height) + ", global palette " +
             palette + ", background " + std::to_string(screen.backgroundIndex),
         "{\"type\": \"screen\", \"width\": " + std::to_string(screen.width) +
             ", \"height\": " + std::to_string(screen.height) +
             ", \"globalPalette\": " + std::to_string(screen.hasGlobalPalette ? screen.colorCount : 0) +
             ", \"background\": " + std::to_string(screen.backgroundIndex) + "}"});
}

void addImage(FileInfo &info, const qkGifImageInfo &image)
{
    const GraphicControl control = graphicControlOf(image);
    const int number = static_cast<int>(info.images.size()) + 1;
    if (control.present)
        info.totalDelay += control.delay;
    const std::string palette =
        image.hasLocalPalette ? "local palette " + std::to_string(image.colorCount) + " entries" : "no local palette";
    info.blocks.push_back(
        {"image " + std::to_string(number) + ": at " + std::to_string(image.left) + "," + std::to_string(image.top) +
             ", " + std::to_string(image.width) + "x" + std::to_string(image.height) + ", " +
             (image.interlaced ? "interlaced" : "not interlaced") + ", " + palette + ", " + controlText(control),
         "{\"type\": \"image\", \"number\": " + std::to_string(number) + ", \"left\": " + std::to_string(image.left) +
             ", \"top\": " + std::to_string(image.top) + ", \"width\": " + std::to_string(image.width) +
             ", \"height\": " + std::to_string(image.height) +
             ", \"interlaced\": " + (image.interlaced ? "true" : "false") +
             ", \"localPalette\": " + std::to_string(image.hasLocalPalette ? image.colorCount : 0) +
             ", \"graphicControl\": " + controlJson(control) + "}"});
    info.images.push_back({info.blocks.size() - 1, number, image.width, image.height, 0});
}

void addComment(FileInfo &info, const qkGifCommentInfo &comment)
{
    const size_t length = comment.length > 0 ? size_t(comment.length) : 0;
    info.blocks.push_back({"comment: \"" + escapeText(comment.data, length) + "\"",
                           "{\"type\": \"comment\", \"text\": " + jsonString(comment.data, length) + "}"});
}

void addApplication(FileInfo &info, const qkGifAppInfo &app)
{
    std::string name(reinterpret_cast<const char *>(app.identifier), sizeof app.identifier);
    name.append(reinterpret_cast<const char *>(app.authCode), sizeof app.authCode);
    const size_t length = app.dataLength > 0 ? size_t(app.dataLength) : 0;
    const auto *id = reinterpret_cast<const uint8_t *>(name.data());
    std::string text = "application: " + escapeText(id, name.size());
    std::string json = "{\"type\": \"application\", \"identifier\": " + jsonString(id, 8) +
                       ", \"authCode\": " + jsonString(id + 8, 3) + ", \"dataLength\": " + std::to_string(length);
    // NETSCAPE2.0 keeps the loop count in a sub-block 01 LL HH; 0 means forever.
    if (name == "NETSCAPE2.0" && length >= 3 && app.data[0] == 1) {
        const int loops = app.data[1] | app.data[2] << 8;
        text += ", loop count " + std::to_string(loops) + (loops == 0 ? " (forever)" : "");
        json += ", \"loopCount\": " + std::to_string(loops);
    } else {
        text += ", " + std::to_string(length) + " data bytes";
    }
    info.blocks.push_back({text, json + "}"});
}

void addPlainText(FileInfo &info, const qkGifPlainTextInfo &t)
{
    const GraphicControl control = graphicControlOf(t);
    const size_t length = t.textLength > 0 ? size_t(t.textLength) : 0;
    info.blocks.push_back(
        {"plain text: at " + std::to_string(t.left) + "," + std::to_string(t.top) + ", grid " +
             std::to_string(t.width) + "x" + std::to_string(t.height) + ", cells " + std::to_string(t.cellWidth) +
             "x" + std::to_string(t.cellHeight) + ", foreground " + std::to_string(t.foregroundIndex) +
             ", background " + std::to_string(t.backgroundIndex) + ", " + controlText(control) + ", text \"" +
             escapeText(t.text, length) + "\"",
         "{\"type\": \"plainText\", \"left\": " + std::to_string(t.left) + ", \"top\": " + std::to_string(t.top) +
             ", \"width\": " + std::to_string(t.width) + ", \"height\": " + std::to_string(t.height) +
             ", \"cellWidth\": " + std::to_string(t.cellWidth) + ", \"cellHeight\": " + std::to_string(t.cellHeight) +
             ", \"foreground\": " + std::to_string(t.foregroundIndex) +
             ", \"background\": " + std::to_string(t.backgroundIndex) +
             ", \"graphicControl\": " + controlJson(control) + ", \"text\": " + jsonString(t.text, length) + "}"});
}

int32_t onRecord(int32_t kind, void *record, void *userData)
{
    auto &info = *static_cast<FileInfo *>(userData);
    switch (kind) {
    case qkGifKindScreen: addScreen(info, *static_cast<const qkGifScreenInfo *>(record)); break;
    case qkGifKindImage: addImage(info, *static_cast<const qkGifImageInfo *>(record)); break;
    case qkGifKindComment: addComment(info, *static_cast<const qkGifCommentInfo *>(record)); break;
    case qkGifKindApplication: addApplication(info, *static_cast<const qkGifAppInfo *>(record)); break;
    case qkGifKindPlainText: addPlainText(info, *static_cast<const qkGifPlainTextInfo *>(record)); break;
    case qkGifKindRow:
        if (!info.images.empty())
            info.images.back().pixels += static_cast<const qkGifRowInfo *>(record)->count;
        break;
    default: break;
    }
    return 1;
}

FileInfo readInfo(const std::string &path)
{
    FileInfo info;
    qkGifHandle handle = openGif(path, info.error);
    if (!handle)
        return info;
    if (qkGifReadFile(handle, onRecord, &info) == 0)
        info.error = "image " + std::to_string(info.images.size()) +
                     ": corrupt image data (bad LZW codes, a code size above 11, or rows beyond its height)";
    qkGifCloseReadFile(handle);

    if (!info.sawScreen && info.error.empty())
        info.error = "the global colour table is cut short";
    for (const ImageSummary &image : info.images) {
        const int64_t expected = int64_t{image.width} * image.height;
        if (info.error.empty() && image.width > 0 && image.pixels < expected)
            info.error = "image " + std::to_string(image.number) + ": the data ends after " +
                         std::to_string(image.pixels) + " of " + std::to_string(expected) + " pixels";
    }
    return info;
}

void printText(const std::string &prefix, const FileInfo &info)
{
    for (const Block &block : info.blocks)
        std::printf("%s%s\n", prefix.c_str(), block.text.c_str());
    if (info.sawScreen) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", double(info.totalDelay) / 100.0);
        std::printf("%ssummary: %zu image%s, total delay %lld (%s s)\n", prefix.c_str(), info.images.size(),
                    info.images.size() == 1 ? "" : "s", static_cast<long long>(info.totalDelay), seconds);
    }
}

void printJson(const std::string &path, const FileInfo &info, bool last)
{
    std::printf("  {\"file\": %s,\n   \"blocks\": [", jsonString(path).c_str());
    for (size_t i = 0; i < info.blocks.size(); ++i)
        std::printf("%s\n     %s", i ? "," : "", info.blocks[i].json.c_str());
    std::printf("%s],\n", info.blocks.empty() ? "" : "\n   ");
    std::printf("   \"summary\": {\"images\": %zu, \"totalDelay\": %lld},\n", info.images.size(),
                static_cast<long long>(info.totalDelay));
    std::printf("   \"error\": %s}%s\n", info.error.empty() ? "null" : jsonString(info.error).c_str(),
                last ? "" : ",");
}

} // namespace

int runInfo(std::span<const std::string_view> args)
{
    bool json = false;
    std::vector<std::string> files;
    for (std::string_view arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(infoUsage, stdout);
            return 0;
        }
        if (arg == "--json")
            json = true;
        else if (arg.size() > 1 && arg[0] == '-')
            return usageError("info: unknown option '" + std::string(arg) + "' (see qkgif info --help)");
        else
            files.emplace_back(arg);
    }
    if (files.empty()) {
        std::fputs(infoUsage, stderr);
        return 2;
    }

    int status = 0;
    if (json)
        std::printf("[\n");
    for (size_t i = 0; i < files.size(); ++i) {
        const FileInfo info = readInfo(files[i]);
        if (json)
            printJson(files[i], info, i + 1 == files.size());
        else
            printText(files.size() > 1 ? files[i] + ": " : std::string(), info);
        std::fflush(stdout);
        if (!info.error.empty())
            status = fail(files[i] + ": " + info.error);
    }
    if (json)
        std::printf("]\n");
    return status;
}

} // namespace qktool
