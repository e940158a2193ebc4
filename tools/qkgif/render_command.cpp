// qkgif render FILE DIR [--sheet]: the composited frames of a GIF animation
// as RGBA PNGs, or all of them tiled on one contact sheet.
#include "commands.h"
#include "cost_limits.h"
#include "feedback.h"
#include "sources/gif_input.h"
#include "output_file.h"
#include "png_support.h"
#include "status_messages.h"

#include "qkgif/animation.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qktool {
namespace {

// Reads a GIF twice: renderFile surveys it to count the frames and test the limits, then runs
// Animation::read, which hands the composited frames to Render::onFrame. The first frame goes
// through startFrames, which tests the limits again and, for a sheet, lays out and allocates the
// pixel buffer; the frames after it rely on that. Without a sheet, a frame with pixels goes
// straight to its own PNG; with one, frames are drawn into a shared buffer that renderFile writes
// after the read. A failure in the callback travels through Render::problem, which renderFile
// tests before the read status.
constexpr CommandInfo renderInfo{
    "render", "FILE DIR [OPTIONS]", "FILE and DIR", 1, 1, OutputAt::last, "DIR",
    "Composites the frames of the GIF file FILE as a viewer shows them (local\n"
    "or global palette, transparency, disposal methods, clipping to the\n"
    "canvas) and writes each one as an RGBA PNG DIR/frame-NNN.png (NNN from\n"
    "001) of the canvas size.  With --sheet it writes one PNG, DIR/sheet.png,\n"
    "instead: every frame tiled in a grid, enlarged when small, over a\n"
    "checkerboard where it is transparent, and labelled with its number and\n"
    "delay.  Then prints the loop count and the total duration.  FILE is read\n"
    "twice: a first pass counts the frames.  For a damaged file, the frames\n"
    "read before the damage are written, then an error names what failed.\n"
    "FILE may be - for standard input.  Each PNG replaces an existing file\n"
    "only once it was written completely.  A sheet of more than --max-pixels\n"
    "is refused too.  Prints how many PNGs it wrote; -v a line for each frame.\n"};

// Borrows its pixels: the frame or sheet they belong to must stay alive and unresized until
// writeRgbaPng has returned.
struct RgbaPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t *pixels = nullptr; // width * height * 4 bytes, row by row
};

// Writes one RGBA PNG; returns an error message, or an empty string.
std::string writeRgbaPng(const std::string &path, const RgbaPicture &picture)
{
    // The row pointers live out here because an error in libpng long-jumps into encodePng,
    // skipping destructors on the way; this vector is outside the jump and is freed normally.
    std::vector<png_bytep> rows(picture.height);
    for (uint32_t y = 0; y < picture.height; ++y)
        rows[y] = const_cast<png_bytep>(picture.pixels + size_t(y) * picture.width * 4);
    return writePngFile(path, [&](std::FILE *out, PngErrors &errors) {
        // RGBA samples carry their own transparency and need no palette, so there is nothing to
        // add between the header and the rows.
        return encodePng(out, picture.width, picture.height, PNG_COLOR_TYPE_RGB_ALPHA, rows.data(), errors,
                         [](png_structp, png_infop) {});
    });
}

// A 3x5 pixel font for the labels: one row of three bits per entry, the
// leftmost pixel in the highest bit.
struct Glyph {
    char c;
    std::array<uint8_t, 5> rows;
};
// For example '1' is {2, 6, 2, 2, 7}, in bits 010, 110, 010, 010, 111: a stem with a flag on the
// left and a foot. The table covers the characters of the label format in Sheet::draw; a new
// character in that format needs an entry here, or text() leaves a blank for it.
constexpr Glyph font[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 3, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 2, 2, 2}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'.', {0, 0, 0, 0, 2}}, {'s', {0, 3, 4, 1, 6}},
    {':', {0, 2, 0, 2, 0}}, {' ', {0, 0, 0, 0, 0}},
};
constexpr int glyphScale = 2;
// Three glyph columns and one blank column, each doubled: 8 pixels per character.
constexpr int glyphAdvance = 4 * glyphScale;
// Ten pixels of glyph and six of padding; draw() starts the text 3 pixels down, which leaves 3
// below it.
constexpr int labelHeight = 5 * glyphScale + 6;
constexpr int gap = 6;

// The contact sheet: a grid of tiles, each a frame enlarged by `scale` above
// its label.
class Sheet {
public:
    // Ten frames of 50x30 give scale 160 / 50 = 3, so a tile is 150 wide and 90 + 16 = 106 high.
    // The square root of 10 rounds up to 4 columns, hence 3 rows, and the sheet measures 6 + 4 *
    // 156 = 630 by 6 + 3 * 112 = 342. Only the layout is computed here, so that pixels() can be
    // tested against the limit before allocate() takes the memory.
    Sheet(int32_t frameWidth, int32_t frameHeight, int32_t frames)
        : frameWidth_(frameWidth), frameHeight_(frameHeight), frames_(frames)
    {
        const int32_t longer = std::max({frameWidth, frameHeight, int32_t(1)});
        scale_ = std::clamp(160 / longer, 1, 8);
        // Room for at least 12 label characters, however narrow the frame is.
        tileWidth_ = std::max(frameWidth * scale_, 12 * glyphAdvance);
        tileHeight_ = frameHeight * scale_ + labelHeight;
        columns_ = std::max(1, int(std::ceil(std::sqrt(double(frames)))));
        // Keeps the sheet near 4096 pixels wide by adding rows instead; a single tile wider than
        // that still gets its one column.
        columns_ = std::min(columns_, std::max(1, 4096 / (tileWidth_ + gap)));
        const int32_t rows = (std::max(frames, 1) + columns_ - 1) / columns_;
        width_ = gap + int64_t(columns_) * (tileWidth_ + gap);
        height_ = gap + int64_t(rows) * (tileHeight_ + gap);
    }

    [[nodiscard]] uint64_t pixels() const { return uint64_t(width_) * uint64_t(height_); }

    // Must run before draw() and picture(), which use the buffer. It fills the sheet with opaque
    // dark grey, which stays visible in the gaps, behind the labels and in unused tiles.
    void allocate()
    {
        pixels_.resize(size_t(width_ * height_ * 4));
        for (size_t at = 0; at < pixels_.size(); at += 4) {
            pixels_[at] = pixels_[at + 1] = pixels_[at + 2] = 0x40;
            pixels_[at + 3] = 255;
        }
    }

    // Frames beyond the count the layout was made for (the file changed
    // between the two passes) have no tile.
    void draw(const qkgif::Frame &frame)
    {
        // The size test also turns away a frame without pixels, and keeps the loops below from
        // reading past the end of frame.rgba.
        if (frame.index >= frames_ || frame.rgba.size() != size_t(frameWidth_) * size_t(frameHeight_) * 4)
            return;
        // Tiles fill row by row: with 4 columns and tiles of 150x106, index 5 is column 1 of row
        // 1, at x 6 + 156 = 162 and y 6 + 112 = 118.
        const int64_t x0 = gap + int64_t(frame.index % columns_) * (tileWidth_ + gap);
        const int64_t y0 = gap + int64_t(frame.index / columns_) * (tileHeight_ + gap);
        for (int64_t y = 0; y < int64_t(frameHeight_) * scale_; ++y) {
            for (int64_t x = 0; x < int64_t(frameWidth_) * scale_; ++x) {
                // Dividing by the scale repeats each source pixel as a square block, without
                // smoothing.
                const uint8_t *in = frame.rgba.data() + size_t(((y / scale_) * frameWidth_ + x / scale_) * 4);
                // The squares are 4 sheet pixels wide whatever the scale, counted from the tile's
                // own corner.
                const uint8_t checker = ((x / 4 + y / 4) % 2) ? 0xCC : 0xFF;
                uint8_t *out = at(x0 + x, y0 + y);
                // Blends by alpha over the checkerboard; adding 127 rounds to the nearest value. A
                // sample of 200 with alpha 128 over 0xCC gives (25600 + 25908 + 127) / 255 = 202.
                for (int c = 0; c < 3; ++c)
                    out[c] = uint8_t((in[c] * in[3] + checker * (255 - in[3]) + 127) / 255);
                out[3] = 255;
            }
        }
        char label[48];
        // Delays are in hundredths of a second: index 2 with a delay of 7 reads "3: 0.07s".
        std::snprintf(label, sizeof label, "%d: %d.%02ds", int(frame.index + 1), int(frame.delay / 100),
                      int(frame.delay % 100));
        text(x0 + 2, y0 + int64_t(frameHeight_) * scale_ + 3, label);
    }

    [[nodiscard]] RgbaPicture picture() const { return {uint32_t(width_), uint32_t(height_), pixels_.data()}; }

private:
    uint8_t *at(int64_t x, int64_t y) { return pixels_.data() + size_t((y * width_ + x) * 4); }

    // Draws white glyphs from the top left corner (x, y). Clipping is against the right edge of
    // the whole sheet, not of the tile, so a label longer than its tile runs on into the next one.
    void text(int64_t x, int64_t y, const char *chars)
    {
        for (; *chars; ++chars, x += glyphAdvance) {
            const Glyph *glyph =
                std::find_if(std::begin(font), std::end(font), [&](const Glyph &g) { return g.c == *chars; });
            // The loop still advances x here, so a skipped character keeps its space.
            if (glyph == std::end(font) || x + 3 * glyphScale > width_)
                continue;
            // Walks the enlarged glyph pixel by pixel; dividing by glyphScale finds the font cell,
            // and the shift by 2, 1 or 0 picks its bit from left to right.
            for (int row = 0; row < 5 * glyphScale; ++row)
                for (int column = 0; column < 3 * glyphScale; ++column)
                    if ((glyph->rows[size_t(row / glyphScale)] >> (2 - column / glyphScale)) & 1) {
                        uint8_t *out = at(x + column, y + row);
                        out[0] = out[1] = out[2] = out[3] = 255;
                    }
        }
    }

    int32_t frameWidth_, frameHeight_, frames_;
    int scale_ = 1;
    int32_t tileWidth_ = 0, tileHeight_ = 0;
    int columns_ = 1;
    int64_t width_ = 0, height_ = 0;
    std::vector<uint8_t> pixels_;
};

std::string seconds(int64_t hundredths)
{
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%02d s", static_cast<long long>(hundredths / 100), int(hundredths % 100));
    return text;
}

// noLoopCount means the file gives no count, which differs from a count of 0, looping forever.
std::string loopText(int32_t loopCount)
{
    if (loopCount == qkgif::Animation::noLoopCount)
        return "none (plays once)";
    if (loopCount == 0)
        return "0 (forever)";
    return std::to_string(loopCount) + " (" + std::to_string(loopCount) + " repeats)";
}

// The second pass: each frame written, or drawn on the sheet.
struct Render {
    std::string in;
    bool sheet = false;
    Limits limits;
    int32_t frames = 0; // counted by the first pass
    // Not owned; it points at the Animation in renderFile that is being read, whose canvas size is
    // asked for as the frames arrive.
    const qkgif::Animation *animation = nullptr;
    // Empty until startFrames runs for a sheet, so it also tells renderFile whether there is a
    // sheet to write.
    std::optional<Sheet> tiles;
    OutputFolder folder;
    std::optional<Progress> progress;
    int32_t written = 0; // PNGs
    // Numbered from 1, so that 0 can mean that no frame was incomplete.
    int32_t firstIncomplete = 0;
    std::string problem;

    explicit Render(const std::string &dir) : folder(dir) {}
    bool onFrame(const qkgif::Frame &frame);
};

// At the first frame the canvas is known (a screen of zero area takes the
// first frame's), and nothing is written yet: the last moment to refuse.
bool startFrames(Render &r)
{
    const int32_t width = r.animation->width(), height = r.animation->height();
    // renderFile made the same test with the survey's canvas size; this one uses the size found by
    // the read that produces the pixels.
    r.problem = totalProblem(r.frames, width, height, r.limits, "a render");
    if (!r.problem.empty()) {
        r.problem = r.in + ": " + r.problem;
        return false;
    }
    r.progress.emplace("frames", uint64_t(r.frames));
    if (!r.sheet)
        return true;
    r.tiles.emplace(width, height, r.frames);
    // Tested before allocate(), which takes four bytes for each of these pixels.
    if (r.tiles->pixels() > r.limits.maxPixels) {
        r.problem = r.in + ": " + std::to_string(r.frames) + " frames of " + std::to_string(width) + "x" +
                    std::to_string(height) + " are too many for one sheet: it would be " +
                    std::to_string(r.tiles->pixels()) + " pixels, over the limit of " +
                    std::to_string(r.limits.maxPixels) + " (see --max-pixels)";
        return false;
    }
    r.tiles->allocate();
    return true;
}

// Relies on index 0 arriving first, since startFrames creates progress and tiles, which are used
// below without a test. Each false return leaves the reason in problem.
bool Render::onFrame(const qkgif::Frame &frame)
{
    if (frame.index == 0 && !startFrames(*this))
        return false;
    progress->update(uint64_t(frame.index) + 1);
    if (!frame.complete && !firstIncomplete)
        firstIncomplete = frame.index + 1;
    if (sheet) {
        tiles->draw(frame);
        return true;
    }
    const std::string number = "frame " + std::to_string(frame.index + 1);
    // Without pixels there is nothing to encode; the frame is reported but not added to written,
    // so the final summary can name fewer PNGs than frames.
    if (frame.rgba.empty()) {
        detail(number + ": " + std::to_string(animation->width()) + "x" + std::to_string(animation->height()) +
               " canvas, no PNG");
        return true;
    }
    char name[32];
    std::snprintf(name, sizeof name, "frame-%03d.png", int(frame.index + 1));
    // The folder is made by the first such call, so a render refused in startFrames creates none.
    const std::string path = folder.file(name);
    if (path.empty()) {
        problem = folder.error();
        return false;
    }
    problem = writeRgbaPng(path, {uint32_t(animation->width()), uint32_t(animation->height()), frame.rgba.data()});
    if (!problem.empty())
        return false;
    // Reached only once the PNG has been renamed into place.
    ++written;
    detail(number + ": " + path + ", delay " + seconds(frame.delay) + (frame.complete ? "" : ", incomplete image data"));
    return true;
}

int renderFile(const std::string &in, const std::string &dir, bool sheet, const Limits &limits)
{
    const GifInput input(in, limits.maxInput);
    if (!input.error().empty())
        return fail(in + ": " + input.error());

    // A first pass counts the frames, so that a render too large is refused
    // before anything is written, and the sheet can be laid out.
    GifSurvey count;
    if (std::string problem = surveyGif(input, limits, count); !problem.empty())
        return fail(problem);
    if (std::string problem = totalProblem(count.frames, count.width, count.height, limits, "a render");
        !problem.empty())
        return fail(in + ": " + problem);

    qkgif::Animation animation;
    // The limit is unsigned and the setter is given a signed value; capping at INT64_MAX keeps a
    // huge limit from turning negative.
    animation.setCanvasLimit(int64_t(std::min<uint64_t>(limits.maxPixels, INT64_MAX)));
    Render render(dir);
    render.in = in;
    render.sheet = sheet;
    render.limits = limits;
    render.frames = int32_t(count.frames);
    render.animation = &animation;
    const std::filesystem::path source = input.path();
    const qkgif::AnimationStatus status =
        animation.read(source, [&render](const qkgif::Frame &frame) { return render.onFrame(frame); });
    // Ends the progress object before any of the results or errors below are reported.
    render.progress.reset();
    // Comes before the status, so the callback's own reason is the one reported.
    if (!render.problem.empty())
        return fail(render.problem);
    // Only these two statuses end the command here. Any other problem is held back until the end,
    // so that a damaged file still gets its sheet and its summary.
    if (status == qkgif::AnimationStatus::openFailed || status == qkgif::AnimationStatus::canvasTooLarge)
        return fail(animationProblem(status, animation, input));
    if (sheet && animation.frameCount() == 0)
        say("sheet: no frames, no PNG");
    if (sheet && animation.frameCount() > 0 && render.tiles) {
        const std::string path = render.folder.file("sheet.png");
        if (path.empty())
            return fail(render.folder.error());
        const std::string problem = writeRgbaPng(path, render.tiles->picture());
        if (!problem.empty())
            return fail(problem);
        say("sheet: " + path + ", " + counted(animation.frameCount(), "frame"));
    } else if (!sheet) {
        // Joining an empty name adds the trailing separator: "out" is shown as "out/".
        say(counted(render.written, "PNG") + " of " + counted(animation.frameCount(), "frame") + " in " +
            (std::filesystem::path(dir) / "").string());
    }
    say("loop count: " + loopText(animation.loopCount()));
    say("duration: " + seconds(animation.duration()) + " in " + counted(animation.frameCount(), "frame"));
    // A problem with the read as a whole takes precedence; an incomplete frame is reported only
    // when there is none. Either one makes the command fail although its PNGs stay in place.
    std::string problem = animationProblem(status, animation, input);
    if (problem.empty() && render.firstIncomplete)
        problem = endsEarly(input, render.firstIncomplete);
    return problem.empty() ? 0 : fail(problem);
}

} // namespace

int runRender(Arguments args)
{
    Limits limits;
    bool sheet = false;
    Options options;
    options.flag("sheet", sheet, "write one contact sheet, DIR/sheet.png, instead of a PNG per frame");
    addPixelLimit(options, limits);
    addInputLimit(options, limits);
    // The lambda captures by reference, so it sees sheet and limits as the parsed options left
    // them; copies taken here would hold the defaults.
    return runCommand(renderInfo, options, args,
                      [&](const Invocation &call) { return renderFile(call.arguments[0], call.output, sheet, limits); });
}

} // namespace qktool
