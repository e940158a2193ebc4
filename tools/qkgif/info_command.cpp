// qkgif info FILE...: one line for each block of each GIF file, in file order,
// then a summary.  It reads files through the public interface only, as any
// host would: one call of qkGifReadFile reads a file from its screen to its
// trailer.
#include "commands.h"
#include "cost_limits.h"
#include "sources/gif_input.h"

#include "qkgif.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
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
Part controlPart(const std::optional<qkgif::GraphicControl> &control)
{
    if (!control)
        return {"no graphic control", {{"graphicControl", "null"}}};
    const qkgif::GraphicControl &c = *control;
    const std::vector<Part> parts = {
        {"delay " + number(c.delay), {{"delay", number(c.delay)}}},
        {"disposal " + number(c.disposal) + " (" + disposalName(c.disposal) + ")", {{"disposal", number(c.disposal)}}},
        {c.transparentIndex ? "transparent index " + number(*c.transparentIndex) : "no transparency",
         {{"transparentIndex", c.transparentIndex ? number(*c.transparentIndex) : "null"}}},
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
Part textPart(const char *prefix, std::span<const uint8_t> data, const char *lengthName)
{
    const uint8_t *bytes = data.data();
    const size_t whole = data.size();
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
    // The image read last: its size and the full rows its data delivered.
    int32_t width = 0, height = 0;
    int32_t rows = 0;
    std::string shortImage; // the first image whose data ends early
    int shortNumber = 0;    // its number
    std::string error;

    void operator()(const qkgif::Screen &screen);
    void operator()(const qkgif::Image &image);
    void operator()(const qkgif::Row &row)
    {
        if (row.pixels.size() == size_t(std::max(width, 0)))
            ++rows;
    }
    void operator()(const qkgif::Comment &comment);
    void operator()(const qkgif::Application &app);
    void operator()(const qkgif::PlainText &text);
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
    if (report.images > 0 && report.shortImage.empty() && report.width > 0 && report.rows < report.height) {
        report.shortImage = "image " + std::to_string(report.images) + ": the data ends after " +
                            std::to_string(report.rows) + " of " + std::to_string(report.height) + " rows";
        report.shortNumber = report.images;
    }
    report.width = report.height = 0;
    report.rows = 0;
}

Block screenBlock(const qkgif::Screen &screen)
{
    const int32_t colors = int32_t(screen.palette.size());
    return {"screen",
            "screen",
            {{number(screen.width) + "x" + number(screen.height),
              {{"width", number(screen.width)}, {"height", number(screen.height)}}},
             {"global palette " + (colors ? number(colors) + " entries" : std::string("none")),
              {{"globalPalette", number(colors)}}},
             {"background " + number(screen.backgroundIndex), {{"background", number(screen.backgroundIndex)}}}}};
}

Block imageBlock(int imageNumber, const qkgif::Image &image)
{
    const int32_t colors = int32_t(image.palette.size());
    return {"image " + number(imageNumber),
            "image",
            {{"", {{"number", number(imageNumber)}}},
             {"at " + number(image.left) + "," + number(image.top),
              {{"left", number(image.left)}, {"top", number(image.top)}}},
             {number(image.width) + "x" + number(image.height),
              {{"width", number(image.width)}, {"height", number(image.height)}}},
             {image.interlaced ? "interlaced" : "not interlaced", {{"interlaced", boolean(image.interlaced)}}},
             {colors ? "local palette " + number(colors) + " entries" : "no local palette",
              {{"localPalette", number(colors)}}},
             controlPart(image.control)}};
}

Block commentBlock(const qkgif::Comment &comment)
{
    return {"comment", "comment", {textPart("", comment.data, "length")}};
}

Block applicationBlock(const qkgif::Application &app)
{
    std::string name(app.identifier.begin(), app.identifier.end());
    name.append(app.authCode.begin(), app.authCode.end());
    const auto *id = reinterpret_cast<const uint8_t *>(name.data());
    const int64_t length = int64_t(app.data.size());
    Block block{"application",
                "application",
                {{escapeText(id, name.size()), {{"identifier", jsonString(id, 8)}, {"authCode", jsonString(id + 8, 3)}}},
                 {"", {{"dataLength", number(length)}}}}};
    if (const std::optional<uint16_t> loops = qkgif::loopCount(app))
        block.parts.push_back(
            {"loop count " + number(*loops) + (*loops == 0 ? " (forever)" : ""), {{"loopCount", number(*loops)}}});
    else
        block.parts.push_back({number(length) + " data bytes", {}});
    return block;
}

Block plainTextBlock(const qkgif::PlainText &t)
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
             controlPart(t.control),
             textPart("text ", t.text, "textLength")}};
}

void FileReport::operator()(const qkgif::Screen &screen)
{
    sawScreen = true;
    print(*this, screenBlock(screen));
}

void FileReport::operator()(const qkgif::Image &image)
{
    endImage(*this);
    ++images;
    width = image.width;
    height = image.height;
    if (image.control)
        totalDelay += image.control->delay;
    print(*this, imageBlock(images, image));
}

void FileReport::operator()(const qkgif::Comment &comment) { print(*this, commentBlock(comment)); }
void FileReport::operator()(const qkgif::Application &app) { print(*this, applicationBlock(app)); }
void FileReport::operator()(const qkgif::PlainText &text) { print(*this, plainTextBlock(text)); }

// Reads the file and prints its blocks as they arrive; sets report.error.
void readInfo(const std::string &path, FileReport &report, const Limits &limits)
{
    const GifInput input(path, limits.maxInput);
    if (!input.error().empty()) {
        report.error = input.error();
        return;
    }
    qkgif::Reader reader(input.path());
    if (!reader) {
        report.error = input.openProblem();
        return;
    }
    const qkgif::ReadResult result = reader.read(report);
    reader.close();
    endImage(report);
    if (result == qkgif::ReadResult::imageFailed)
        report.error = "image " + std::to_string(report.images) + ": corrupt LZW data";
    else if (result == qkgif::ReadResult::noScreen)
        report.error = input.cutOff() + ", in the global colour table";
    else if (result == qkgif::ReadResult::imageCut && report.shortNumber == report.images)
        report.error = report.shortImage + ": " + input.cutOff();
    else if (!report.shortImage.empty())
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
void reportJson(const std::string &path, FileReport &report, bool last, const Limits &limits)
{
    std::printf("  {\"file\": %s,\n   \"blocks\": [", jsonString(path).c_str());
    readInfo(path, report, limits);
    std::printf("%s],\n", report.blocks ? "\n   " : "");
    std::printf("   \"summary\": {\"images\": %d, \"totalDelay\": %lld},\n", report.images,
                static_cast<long long>(report.totalDelay));
    std::printf("   \"error\": %s}%s\n", report.error.empty() ? "null" : jsonString(report.error).c_str(),
                last ? "" : ",");
}

int infoFiles(const std::vector<std::string> &files, bool json, const Limits &limits)
{
    int status = 0;
    if (json)
        std::printf("[\n");
    for (size_t i = 0; i < files.size(); ++i) {
        FileReport report;
        report.json = json;
        if (json) {
            reportJson(files[i], report, i + 1 == files.size(), limits);
        } else {
            report.prefix = files.size() > 1 ? printable(files[i]) + ": " : std::string();
            readInfo(files[i], report, limits);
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
    Limits limits;
    addInputLimit(options, limits);
    return runCommand(infoInfo, options, args,
                      [&](const Invocation &call) { return infoFiles(call.arguments, json, limits); });
}

} // namespace qktool
