// qkgif::Animation against the gdk-pixbuf GIF conformance suite in the
// corpus (QKGIF_CORPUS, else ../shared/corpus), folder gdk-pixbuf/.  TESTS lists the cases ('#' marks one the
// suite does not expect to pass); X.conf names the file and gives the
// expected screen size, background, loop count and frames, each frame with
// its delay and its pixels as raw 8-bit RGBA.  Every listed case must match
// frame for frame and pixel for pixel, or match the stated expectation below,
// which says where and why our documented rules give another result.  The
// suite carries no licence file, so it is read from the corpus and the test
// reports itself skipped when that is missing.
#include "qkgif/animation.hpp"
#include "support/corpus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qk::test {
namespace {

namespace fs = std::filesystem;
using qkgif::Animation;
using qkgif::AnimationStatus;

// Every name in TESTS and in the .conf files, for a GIF as for a frame's pixels, is resolved
// against this folder.
const fs::path suiteDir = qk::test::corpusDir() / "gdk-pixbuf";

using Section = std::map<std::string, std::string>;
using Ini = std::map<std::string, Section>;

// '\r' is stripped with the blanks, so a file with CRLF line ends gives the same keys and values
// where the stream keeps the '\r'.
std::string trim(const std::string &text)
{
    const size_t begin = text.find_first_not_of(" \t\r");
    // Without this return, text of blanks alone would pass npos to substr as its start, which
    // throws std::out_of_range.
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// A file that cannot be opened gives an empty map, which the caller notices by the absent
// [config]. A repeated section is merged with the earlier one, and a repeated key keeps its last
// value.
Ini readIni(const fs::path &path)
{
    Ini ini;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // One character cannot be both brackets, so the line has at least two here and size() - 2
        // cannot wrap.
        if (line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            // Creates the section even if no key follows, so that a later at() finds it.
            ini[section];
        } else if (size_t equals = line.find('='); equals != std::string::npos) {
            // The split is at the first '=', so a value may itself contain one. A line with
            // neither brackets nor '=' is ignored.
            ini[section][trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
        }
    }
    return ini;
}

// A missing file gives no bytes rather than an error; for a frame's pixels that shows up later as
// a difference in the byte count.
std::vector<uint8_t> readBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Used for both sides of the comparison: the frames a .conf describes and those the animation
// delivered.
struct ExpectedFrame {
    int32_t delay = 0;
    std::vector<uint8_t> rgba;
};

struct Expected {
    int32_t width = 0;
    int32_t height = 0;
    std::optional<qkgif::Rgba> background;
    int32_t loopCount = Animation::noLoopCount;
    std::vector<ExpectedFrame> frames;
    // The .conf reader never sets this, so a case must read with ok unless its stated expectation
    // says otherwise.
    AnimationStatus status = AnimationStatus::ok;
};

// The suite counts repeats: 0 without a loop extension (the animation plays
// once), "infinite" for a stored 0, else the stored count.
int32_t loopCountOf(const std::string &text)
{
    if (text == "infinite")
        return 0;
    const int32_t value = std::stoi(text);
    // In Animation a loop count of 0 means forever, so the suite's 0 must not pass through:
    // "infinite" gives 0, "0" gives noLoopCount, "3" gives 3.
    return value == 0 ? Animation::noLoopCount : value;
}

std::optional<qkgif::Rgba> colourOf(const Section &config)
{
    auto found = config.find("background");
    // Only the form #rrggbb counts, seven characters with the '#'; anything else is treated as no
    // background.
    if (found == config.end() || found->second.size() != 7 || found->second[0] != '#')
        return std::nullopt;
    const unsigned long value = std::stoul(found->second.substr(1), nullptr, 16);
    // The casts keep the low eight bits: "#ff8000" gives 0xff, then 0x80 out of 0xff80, then 0x00.
    return qkgif::Rgba{uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value), 255};
}

// Needs a [config] section, which the caller checks first. Any other required key or frame section
// that is absent makes at() throw, which ends the test as a failure instead of comparing against
// defaults.
Expected expectedOf(const Ini &ini)
{
    const Section &config = ini.at("config");
    Expected expected;
    expected.width = std::stoi(config.at("width"));
    expected.height = std::stoi(config.at("height"));
    expected.background = colourOf(config);
    expected.loopCount = loopCountOf(config.at("loop-count"));
    std::stringstream names(config.at("frames"));
    // The value is a comma-separated list of section names in playing order. Empty items, as after
    // a trailing comma, are skipped, and a name listed twice gives two frames.
    for (std::string name; std::getline(names, name, ',');) {
        name = trim(name);
        if (name.empty())
            continue;
        const Section &section = ini.at(name);
        ExpectedFrame frame;
        if (auto delay = section.find("delay"); delay != section.end())
            frame.delay = std::stoi(delay->second);
        frame.rgba = readBytes(suiteDir / section.at("pixels"));
        expected.frames.push_back(std::move(frame));
    }
    return expected;
}

// Fills the whole canvas, four bytes a pixel: 2 x 3 gives 24 bytes. It takes the size from
// expected, so width and height must be set before it is called.
std::vector<uint8_t> solid(const Expected &expected, qkgif::Rgba colour)
{
    std::vector<uint8_t> rgba;
    for (int32_t i = 0; i < expected.width * expected.height; ++i)
        rgba.insert(rgba.end(), {colour.red, colour.green, colour.blue, colour.alpha});
    return rgba;
}

// Cases where our documented rules give another result than the suite's,
// with the result we expect instead and the reason.
struct StatedExpectation {
    const char *name;
    const char *reason;
    // Edits the expectation already read from the .conf, so whatever it leaves alone must still
    // match the suite: "extra-pixels" changes the status, yet its frames are compared as usual.
    std::function<void(Expected &)> change;
};

const std::vector<StatedExpectation> statedExpectations = {
    {"invalid-colors",
     "an index beyond the 2-colour palette is drawn opaque black, not a reason to reject the file",
     [](Expected &e) { e.frames = {ExpectedFrame{0, solid(e, {0, 0, 0, 255})}}; }},
    {"extra-pixels",
     "code data holding more than the image's rows makes the image fail after all its rows (reader rule)",
     [](Expected &e) { e.status = AnimationStatus::imageFailed; }},
    {"plain-text",
     "the image after the plain text extension is a frame (all black, as Pillow decodes it); text is not drawn",
     [](Expected &e) { e.frames = {ExpectedFrame{0, solid(e, {0, 0, 0, 255})}}; }},
    {"gif87a-animation",
     "without a NETSCAPE2.0 or ANIMEXTS1.0 extension an animation plays once; the suite forces looping here",
     [](Expected &e) { e.loopCount = Animation::noLoopCount; }},
};

struct Outcome {
    AnimationStatus status = AnimationStatus::ok;
    int32_t width = 0;
    int32_t height = 0;
    std::optional<qkgif::Rgba> background;
    int32_t loopCount = 0;
    std::vector<ExpectedFrame> frames;
};

Outcome render(const fs::path &gif)
{
    Animation animation;
    Outcome outcome;
    outcome.status = animation.read(gif.string().c_str(), [&](const qkgif::Frame &frame) {
        // The pixels are copied because frame.rgba is valid only during the call. Returning true
        // lets the reading go on.
        outcome.frames.push_back({frame.delay, std::vector<uint8_t>(frame.rgba.begin(), frame.rgba.end())});
        return true;
    });
    outcome.width = animation.width();
    outcome.height = animation.height();
    // Left empty when the animation has no background, so that it compares equal to a .conf
    // without one.
    if (animation.hasBackground())
        outcome.background = animation.background();
    outcome.loopCount = animation.loopCount();
    return outcome;
}

std::string hex(qkgif::Rgba colour)
{
    char text[16];
    // Eight digits and the terminator take 9 of the 16 characters; opaque red gives "ff0000ff".
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", colour.red, colour.green, colour.blue, colour.alpha);
    return text;
}

// What differs between the outcome and the expectation, one line each.
std::vector<std::string> differences(const Expected &expected, const Outcome &outcome)
{
    std::vector<std::string> found;
    auto differ = [&](const std::string &what, auto want, auto got) {
        if (want != got)
            found.push_back(what + ": expected " + std::to_string(want) + ", got " + std::to_string(got));
    };
    differ("status", int(expected.status), int(outcome.status));
    differ("width", expected.width, outcome.width);
    differ("height", expected.height, outcome.height);
    // Compared apart from differ, since std::to_string takes no optional. Two empty values are
    // equal; an empty one and a colour are not.
    if (expected.background != outcome.background)
        found.push_back("background: expected " + (expected.background ? hex(*expected.background) : "none") +
                        ", got " + (outcome.background ? hex(*outcome.background) : "none"));
    differ("loop count", expected.loopCount, outcome.loopCount);
    differ("frame count", expected.frames.size(), outcome.frames.size());
    // A differing frame count is already noted above, so only the frames both sides have are
    // compared.
    for (size_t i = 0; i < std::min(expected.frames.size(), outcome.frames.size()); ++i) {
        const std::string frame = "frame " + std::to_string(i);
        differ(frame + " delay", expected.frames[i].delay, outcome.frames[i].delay);
        const std::vector<uint8_t> &want = expected.frames[i].rgba, &got = outcome.frames[i].rgba;
        differ(frame + " bytes", want.size(), got.size());
        // Stops at the last whole pixel both sides have, so buffers of unequal size are not read
        // past their end.
        for (size_t at = 0; at + 4 <= std::min(want.size(), got.size()); at += 4) {
            if (std::memcmp(want.data() + at, got.data() + at, 4) != 0) {
                found.push_back(frame + ": first differing pixel " + std::to_string(at / 4) + ": expected " +
                                hex({want[at], want[at + 1], want[at + 2], want[at + 3]}) + ", got " +
                                hex({got[at], got[at + 1], got[at + 2], got[at + 3]}));
                // One pixel a frame is enough; a wholly wrong frame would otherwise add a line for
                // each of its pixels.
                break;
            }
        }
    }
    return found;
}

std::vector<std::string> listedCases()
{
    std::vector<std::string> cases;
    std::ifstream in(suiteDir / "TESTS");
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (!line.empty() && line[0] != '#')
            cases.push_back(line);
    }
    return cases;
}

TEST(AnimationConformance, EveryListedCaseMatchesOrMatchesItsStatedExpectation)
{
    if (!fs::is_regular_file(suiteDir / "TESTS"))
        GTEST_SKIP() << suiteDir << " is not there";
    const std::vector<std::string> cases = listedCases();
    // Keeps a cut or misread list from passing with few or no cases compared.
    ASSERT_GT(cases.size(), 50u);

    int passed = 0, stated = 0;
    for (const std::string &name : cases) {
        SCOPED_TRACE(name);
        const Ini ini = readIni(suiteDir / (name + ".conf"));
        // Must precede expectedOf, whose at("config") would throw. Being an ASSERT, it ends the
        // test here and the remaining cases are not run.
        ASSERT_TRUE(ini.count("config")) << "no [config] in " << name << ".conf";
        Expected expected = expectedOf(ini);
        const StatedExpectation *statement = nullptr;
        for (const StatedExpectation &candidate : statedExpectations)
            if (name == candidate.name)
                statement = &candidate;
        if (statement) {
            // Has to come after expectedOf, which fills in the canvas size solid() uses, and
            // before the comparison below.
            statement->change(expected);
            ++stated;
        } else {
            ++passed;
        }
        const Outcome outcome = render(suiteDir / ini.at("config").at("input"));
        // Each difference is a non-fatal failure, so one run reports the differences of all the
        // cases it reaches.
        for (const std::string &difference : differences(expected, outcome))
            ADD_FAILURE() << name << ": " << difference;
    }
    std::printf("%zu listed cases: %d pass as the suite expects, %d with a stated expectation\n", cases.size(),
                passed, stated);
}

// Every stated expectation names a listed case, so none outlives the suite.
TEST(AnimationConformance, StatedExpectationsNameListedCases)
{
    // Without the list every name below would be reported as unlisted, so the test is skipped
    // instead.
    if (!fs::is_regular_file(suiteDir / "TESTS"))
        GTEST_SKIP() << suiteDir << " is not there";
    const std::vector<std::string> cases = listedCases();
    for (const StatedExpectation &statement : statedExpectations)
        EXPECT_NE(std::find(cases.begin(), cases.end(), statement.name), cases.end()) << statement.name;
}

} // namespace
} // namespace qk::test
