// qkgif info FILE...: one line for each block of each GIF file, in file order,
// then a summary.  It reads files through the public interface only, as any
// host would: one call of qkGifReadFile reads a file from its screen to its
// trailer.
#include "commands.h"
#include "gif_document.h"

#include "qkgif.h"
#include "qkgif.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace qktool {
namespace {

constexpr CommandInfo infoInfo{
    "info", "[--json] FILE...", "at least one FILE", 1, SIZE_MAX, OutputAt::none, "",
    "Prints one line for each block of each GIF file, in file order: the\n"
    "logical screen, every image with its graphic control, comments (bytes\n"
    "outside printable ASCII as \\xNN), application extensions (with the loop\n"
    "count of NETSCAPE2.0 or ANIMEXTS1.0) and plain text extensions; then a\n"
    "summary of the images and their total delay.  With several files every\n"
    "line starts with the file name.  Of the text of a comment or a plain text\n"
    "extension at most the first 4096 bytes are shown; a longer one is\n"
    "followed by \"(cut: 4096 of N bytes)\".  Blocks are printed as they are\n"
    "read.  A FILE of - reads standard input.  Exits 1 when a file cannot be\n"
    "read or is damaged, or when standard output cannot be written.\n"};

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

// What info says of a record, described once and printed either way.  A
// part is one piece of the text line (skipped when its text is empty) and
// the JSON members it stands for, in the order of the object.
struct Member {
    std::string name;
    std::string value; // JSON: a number, a literal or a string already quoted
};

struct Part {
    std::string text;
    std::vector<Member> members;
};

// A block is a label and its parts: "label: part, part, ..." as text, and
// {"type": ..., members...} as JSON.
struct Block {
    std::string label;
    std::string type;
    std::vector<Part> parts;
};

std::string number(int64_t value) { return std::to_string(value); }
const char *boolean(bool value) { return value ? "true" : "false"; }

std::string textOf(const std::vector<Part> &parts)
{
    std::string text;
    for (const Part &part : parts) {
        if (part.text.empty())
            continue;
        if (!text.empty())
            text += ", ";
        text += part.text;
    }
    return text;
}

std::string jsonOf(const std::vector<Member> &first, const std::vector<Part> &parts)
{
    std::string json = "{";
    auto add = [&](const Member &member) {
        if (json.size() > 1)
            json += ", ";
        json += jsonString(member.name) + ": " + member.value;
    };
    for (const Member &member : first)
        add(member);
    for (const Part &part : parts)
        for (const Member &member : part.members)
            add(member);
    return json + "}";
}

std::string blockText(const Block &block) { return block.label + ": " + textOf(block.parts); }

std::string blockJson(const Block &block) { return jsonOf({{"type", jsonString(block.type)}}, block.parts); }

// The graphic control as one part: its values in words, and one member
// holding them as an object (null when there is none).
Part controlPart(const GraphicControl &c)
{
    if (!c.present)
        return {"no graphic control", {{"graphicControl", "null"}}};
    const std::vector<Part> parts = {
        {"delay " + number(c.delay), {{"delay", number(c.delay)}}},
        {"disposal " + number(c.disposal) + " (" + disposalName(c.disposal) + ")", {{"disposal", number(c.disposal)}}},
        {c.transparent ? "transparent index " + number(c.transparentIndex) : "no transparency",
         {{"transparentIndex", c.transparent ? number(c.transparentIndex) : "null"}}},
        {c.userInput ? "user input" : "no user input", {{"userInput", boolean(c.userInput)}}},
    };
    return {textOf(parts), {{"graphicControl", jsonOf({}, parts)}}};
}

// At most this many bytes of an extension's text are shown; the line says
// how long the text is.  What a line holds stays small however long the
// text, and the lines are printed as the blocks arrive, so memory is that of
// the largest extension, which the library holds while it is delivered.
constexpr size_t shownText = 4096;

// An extension's text as one part: quoted and escaped, with
// " (cut: 4096 of N bytes)" after a text that is cut; in JSON its whole
// length (named lengthName), the text shown and whether it was cut.
Part textPart(const char *prefix, const uint8_t *bytes, int32_t length, const char *lengthName)
{
    const size_t whole = length > 0 ? size_t(length) : 0;
    const size_t shown = std::min(whole, shownText);
    const bool cut = shown < whole;
    std::string text = prefix;
    text += '"';
    text += escapeText(bytes, shown);
    text += '"';
    if (cut)
        text += " (cut: " + number(int64_t(shown)) + " of " + number(int64_t(whole)) + " bytes)";
    return {text, {{lengthName, number(int64_t(whole))}, {"text", jsonString(bytes, shown)}, {"cut", boolean(cut)}}};
}

// What is known of one file while its blocks arrive; each block is printed
// at once.
struct FileReport {
    std::string prefix; // before each line of text
    bool json = false;
    size_t blocks = 0;   // printed so far
    bool sawScreen = false;
    int images = 0;
    int64_t totalDelay = 0;
    // The image read last: its size and the pixels its rows delivered.
    int32_t width = 0, height = 0;
    int64_t pixels = 0;
    std::string shortImage; // the first image whose data ends early
    std::string error;

    bool take(int32_t kind, const void *record);
};

void print(FileReport &report, const Block &block)
{
    if (report.json)
        std::printf("%s\n     %s", report.blocks ? "," : "", blockJson(block).c_str());
    else
        std::printf("%s%s\n", report.prefix.c_str(), blockText(block).c_str());
    ++report.blocks;
}

// Notes the image read last when its data ended early.
void endImage(FileReport &report)
{
    const int64_t expected = int64_t{report.width} * report.height;
    if (report.images > 0 && report.shortImage.empty() && report.width > 0 && report.pixels < expected)
        report.shortImage = "image " + std::to_string(report.images) + ": the data ends after " +
                            std::to_string(report.pixels) + " of " + std::to_string(expected) + " pixels";
    report.width = report.height = 0;
    report.pixels = 0;
}

Block screenBlock(const qkGifScreenInfo &screen)
{
    const int32_t colors = screen.hasGlobalPalette ? screen.colorCount : 0;
    return {"screen",
            "screen",
            {{number(screen.width) + "x" + number(screen.height),
              {{"width", number(screen.width)}, {"height", number(screen.height)}}},
             {"global palette " + (screen.hasGlobalPalette ? number(colors) + " entries" : std::string("none")),
              {{"globalPalette", number(colors)}}},
             {"background " + number(screen.backgroundIndex), {{"background", number(screen.backgroundIndex)}}}}};
}

Block imageBlock(int imageNumber, const qkGifImageInfo &image)
{
    const int32_t colors = image.hasLocalPalette ? image.colorCount : 0;
    return {"image " + number(imageNumber),
            "image",
            {{"", {{"number", number(imageNumber)}}},
             {"at " + number(image.left) + "," + number(image.top),
              {{"left", number(image.left)}, {"top", number(image.top)}}},
             {number(image.width) + "x" + number(image.height),
              {{"width", number(image.width)}, {"height", number(image.height)}}},
             {image.interlaced ? "interlaced" : "not interlaced", {{"interlaced", boolean(image.interlaced)}}},
             {image.hasLocalPalette ? "local palette " + number(colors) + " entries" : "no local palette",
              {{"localPalette", number(colors)}}},
             controlPart(graphicControlOf(image))}};
}

Block commentBlock(const qkGifCommentInfo &comment)
{
    return {"comment", "comment", {textPart("", comment.data, comment.length, "length")}};
}

Block applicationBlock(const qkGifAppInfo &app)
{
    std::string name(reinterpret_cast<const char *>(app.identifier), sizeof app.identifier);
    name.append(reinterpret_cast<const char *>(app.authCode), sizeof app.authCode);
    const auto *id = reinterpret_cast<const uint8_t *>(name.data());
    const int64_t length = app.dataLength > 0 ? app.dataLength : 0;
    Block block{"application",
                "application",
                {{escapeText(id, name.size()), {{"identifier", jsonString(id, 8)}, {"authCode", jsonString(id + 8, 3)}}},
                 {"", {{"dataLength", number(length)}}}}};
    if (const std::optional<uint16_t> loops = qkgif::loopCount(qkgif::Application::of(app)))
        block.parts.push_back(
            {"loop count " + number(*loops) + (*loops == 0 ? " (forever)" : ""), {{"loopCount", number(*loops)}}});
    else
        block.parts.push_back({number(length) + " data bytes", {}});
    return block;
}

Block plainTextBlock(const qkGifPlainTextInfo &t)
{
    return {"plain text",
            "plainText",
            {{"at " + number(t.left) + "," + number(t.top), {{"left", number(t.left)}, {"top", number(t.top)}}},
             {"grid " + number(t.width) + "x" + number(t.height),
              {{"width", number(t.width)}, {"height", number(t.height)}}},
             {"cells " + number(t.cellWidth) + "x" + number(t.cellHeight),
              {{"cellWidth", number(t.cellWidth)}, {"cellHeight", number(t.cellHeight)}}},
             {"foreground " + number(t.foregroundIndex), {{"foreground", number(t.foregroundIndex)}}},
             {"background " + number(t.backgroundIndex), {{"background", number(t.backgroundIndex)}}},
             controlPart(graphicControlOf(t)),
             textPart("text ", t.text, t.textLength, "textLength")}};
}

bool FileReport::take(int32_t kind, const void *record)
{
    switch (kind) {
    case qkGifKindScreen:
        sawScreen = true;
        print(*this, screenBlock(*static_cast<const qkGifScreenInfo *>(record)));
        break;
    case qkGifKindImage: {
        endImage(*this);
        const auto &image = *static_cast<const qkGifImageInfo *>(record);
        ++images;
        width = image.width;
        height = image.height;
        if (image.hasGraphicControl)
            totalDelay += image.delay;
        print(*this, imageBlock(images, image));
        break;
    }
    case qkGifKindComment: print(*this, commentBlock(*static_cast<const qkGifCommentInfo *>(record))); break;
    case qkGifKindApplication: print(*this, applicationBlock(*static_cast<const qkGifAppInfo *>(record))); break;
    case qkGifKindPlainText: print(*this, plainTextBlock(*static_cast<const qkGifPlainTextInfo *>(record))); break;
    case qkGifKindRow: pixels += static_cast<const qkGifRowInfo *>(record)->count; break;
    default: break;
    }
    return true;
}

// Reads the file and prints its blocks as they arrive; sets report.error.
void readInfo(const std::string &path, FileReport &report)
{
    ReadHandle handle = openGif(path, report.error);
    if (!handle)
        return;
    const ReadOutcome outcome = readRecords(handle.get(), report);
    handle.reset();
    endImage(report);
    if (outcome.result == 0)
        report.error = "image " + std::to_string(report.images) +
                       ": corrupt image data (bad LZW codes, a code size above 11, or rows beyond its height)";
    else if (!report.sawScreen)
        report.error = "the global colour table is cut short";
    else
        report.error = report.shortImage;
}

void printSummary(const FileReport &report)
{
    if (!report.sawScreen)
        return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", double(report.totalDelay) / 100.0);
    std::printf("%ssummary: %d image%s, total delay %lld (%s s)\n", report.prefix.c_str(), report.images,
                report.images == 1 ? "" : "s", static_cast<long long>(report.totalDelay), seconds);
}

// One file: its blocks, summary and error as one object of the JSON array.
void reportJson(const std::string &path, FileReport &report, bool last)
{
    std::printf("  {\"file\": %s,\n   \"blocks\": [", jsonString(path).c_str());
    readInfo(path, report);
    std::printf("%s],\n", report.blocks ? "\n   " : "");
    std::printf("   \"summary\": {\"images\": %d, \"totalDelay\": %lld},\n", report.images,
                static_cast<long long>(report.totalDelay));
    std::printf("   \"error\": %s}%s\n", report.error.empty() ? "null" : jsonString(report.error).c_str(),
                last ? "" : ",");
}

int infoFiles(const std::vector<std::string> &files, bool json)
{
    int status = 0;
    if (json)
        std::printf("[\n");
    for (size_t i = 0; i < files.size(); ++i) {
        FileReport report;
        report.json = json;
        if (json) {
            reportJson(files[i], report, i + 1 == files.size());
        } else {
            report.prefix = files.size() > 1 ? files[i] + ": " : std::string();
            readInfo(files[i], report);
            printSummary(report);
        }
        std::fflush(stdout);
        if (!report.error.empty())
            status = fail(files[i] + ": " + report.error);
    }
    if (json)
        std::printf("]\n");
    return status;
}

} // namespace

int runInfo(Arguments args)
{
    bool json = false;
    Options options;
    options.flag("json", json,
                 "print the same as a JSON array, one object per file; comments and\n"
                 "plain text give their whole length (\"length\", \"textLength\") and\n"
                 "\"cut\": true when the text shown is cut");
    return runCommand(infoInfo, options, args, [&](const Invocation &call) { return infoFiles(call.arguments, json); });
}

} // namespace qktool
