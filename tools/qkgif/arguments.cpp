/*
 * Turns the command line of a qkgif command into an exit status: 0 from the help it was asked for,
 * 1 for a failure, 2 for a usage error, otherwise what the command's body returns. A command fills
 * an Options list whose entries each carry a callback that stores a value in the caller's variable
 * and returns an empty string, or returns words saying what it expects. runCommand adds the shared
 * options to that list, feeds the arguments through the callbacks, checks the counts, and then
 * calls the body with the collected Invocation. Messages go through warn, which escapes them, so
 * callers pass raw text.
 */
#include "arguments.h"

#include "output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace qktool {
namespace {

// Set by runCommand once the options are accepted and before the body starts; messages about bad
// options come while it still has its earlier value.
Verbosity currentVerbosity = Verbosity::normal;

std::string dashed(const Options::Option &option) { return "--" + option.name; }

// A usage error of the command: "make: <message> (see qkgif make --help)".
int commandUsageError(const CommandInfo &info, const std::string &message)
{
    return usageError(std::string(info.name) + ": " + message + " (see qkgif " + std::string(info.name) +
                      " --help)");
}

// Gives option its value, or says why it cannot have it.
std::string takeValue(const Options::Option &option, std::string_view shown, std::string_view value)
{
    // A callback that accepts has already stored the value. The words of one that refuses are set
    // between the option and the value, as in "--output takes a name that is not empty, not ''".
    const std::string expected = option.take(value);
    if (expected.empty())
        return {};
    return std::string(shown) + " " + expected + ", not '" + std::string(value) + "'";
}

} // namespace

// Keeps printable ASCII and writes each other byte as \x and two hex digits, so a newline in a
// file name becomes \x0a and cannot break a message into two lines. A backslash is doubled, which
// keeps a name that really contains the characters \x0a distinct from that.
std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and print as ffffffc3.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte >= 0x7F) {
            // Backslash, x, two digits and the terminating null.
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(byte));
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

void warn(const std::string &message)
{
    // What was printed so far comes out ahead of the message when both streams go to the same
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "qkgif: %s\n", printable(message).c_str());
}

// Returns the status so that a caller can report and leave in one statement.
int fail(const std::string &message)
{
    warn(message);
    return 1;
}

int usageError(const std::string &message)
{
    warn(message);
    return 2;
}

Verbosity verbosity() { return currentVerbosity; }

namespace {

// The text of a number as every option spells it: digits; a leading - only
// when negative is set; a . and more digits only when fractions is set.
// No +, spaces, hex, exponents, inf or nan, which strtod and the locale
// would let through.
bool spelledAsNumber(std::string_view text, bool negative, bool fractions)
{
    if (negative && text.starts_with('-'))
        text.remove_prefix(1);
    // Removes the leading digits from text and tells whether there were any. When nothing but
    // digits is left, the search gives npos, which the min turns into the full length.
    const auto digits = [&text] {
        const size_t n = std::min(text.find_first_not_of("0123456789"), text.size());
        text.remove_prefix(n);
        return n > 0;
    };
    if (!digits())
        return false;
    // Digits are needed on both sides of the point: "0.5" passes, ".5" and "5." do not.
    if (fractions && text.starts_with('.')) {
        text.remove_prefix(1);
        if (!digits())
            return false;
    }
    return text.empty();
}

} // namespace

// Both bounds are inclusive, and value is left untouched on failure. A minus sign is admitted only
// if min is negative, so with a min of 0 even "-0" is refused.
bool Options::parseWhole(std::string_view text, long long min, long long max, long long &value)
{
    if (!spelledAsNumber(text, min < 0, false))
        return false;
    long long parsed = 0;
    const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // A number too large for long long passes the spelling check and is caught here by the error
    // code.
    if (error != std::errc() || at != text.data() + text.size() || parsed < min || parsed > max)
        return false;
    value = parsed;
    return true;
}

// Works as parseWhole does, with a fraction allowed. from_chars ignores the locale, so the decimal
// separator is a point everywhere.
bool Options::parseFraction(std::string_view text, double min, double max, double &value)
{
    if (!spelledAsNumber(text, min < 0, true))
        return false;
    double parsed = 0;
    const auto [at, error] =
        std::from_chars(text.data(), text.data() + text.size(), parsed, std::chars_format::fixed);
    if (error != std::errc() || at != text.data() + text.size() || !(parsed >= min && parsed <= max))
        return false;
    value = parsed;
    return true;
}

// An empty value marks an option that takes none, and a letter of 0 one without a short form.
// Names are stored without their dashes. Duplicates are not detected; find returns the first
// match.
void Options::add(std::string_view name, char letter, std::string_view value, std::string_view help, Take take)
{
    options_.push_back({std::string(name), letter, std::string(value), std::string(help), std::move(take)});
}

// The callback keeps a reference, so target must live until the arguments have been parsed.
void Options::flag(std::string_view name, bool &target, std::string_view help, char letter)
{
    add(name, letter, "", help, [&target](std::string_view) {
        target = true;
        return std::string();
    });
}

void Options::text(std::string_view name, std::string_view value, std::string &target, std::string_view help,
                   bool allowEmpty)
{
    // Copied into the callback, since value is only a view and may be gone when the option is
    // parsed.
    const std::string placeholder(value);
    add(name, 0, value, help, [&target, allowEmpty, placeholder](std::string_view text) -> std::string {
        if (text.empty() && !allowEmpty)
            return "takes a " + placeholder + " that is not empty";
        target = std::string(text);
        return {};
    });
}

const Options::Option *Options::find(std::string_view name) const
{
    for (const Option &option : options_)
        if (option.name == name)
            return &option;
    return nullptr;
}

const Options::Option *Options::find(char letter) const
{
    // Options without a short form share the letter 0, which must not match a search.
    for (const Option &option : options_)
        if (letter && option.letter == letter)
            return &option;
    return nullptr;
}

std::string helpText(const CommandInfo &info, const Options &options)
{
    std::string text = "usage: qkgif " + std::string(info.name) + " " + std::string(info.synopsis) + "\n";
    if (!info.description.empty()) {
        text += '\n';
        text += info.description;
    }
    if (!text.ends_with("\n"))
        text += "\n";
    text += "\noptions:\n";
    // The help of each option starts in one column and is wrapped at 80
    // characters.
    constexpr std::size_t column = 22, width = 80 - column;
    for (const Options::Option &option : options.all()) {
        std::string left = "  ";
        left += option.letter ? std::string("-") + option.letter + ", " : std::string();
        left += dashed(option);
        if (!option.value.empty())
            left += " " + option.value;
        // The lines of the help as written are joined, then wrapped.
        std::string joined = option.help;
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        std::vector<std::string> lines;
        std::string_view paragraph = joined;
        while (!paragraph.empty()) {
            std::size_t cut = paragraph.size();
            if (cut > width) {
                // The space may sit just past the last column, so a line can use the full 58
                // characters.
                cut = paragraph.rfind(' ', width);
                if (cut == std::string_view::npos || cut == 0)
                    cut = width;
            }
            lines.emplace_back(paragraph.substr(0, cut));
            paragraph = paragraph.substr(std::min(cut + 1, paragraph.size()));
        }
        // An option without help text still needs one line to carry its name.
        if (lines.empty())
            lines.emplace_back();
        // Two spaces at least separate name and help. "  -q, --quiet" has 13 characters and gets 9
        // spaces; from 21 characters on, the help starts on the next line.
        text += left.size() + 1 < column ? left + std::string(column - left.size(), ' ') : left + "\n" + std::string(column, ' ');
        for (std::size_t i = 0; i < lines.size(); ++i)
            text += (i ? std::string(column, ' ') : std::string()) + lines[i] + "\n";
    }
    return text;
}

// The options added here write into local variables of this call, so the list must not be used for
// parsing again after it returns.
int runCommand(const CommandInfo &info, Options &options, Arguments args,
               const std::function<int(const Invocation &)> &body)
{
    bool help = false, quietFlag = false, verboseFlag = false, outputGiven = false;
    Invocation call;
    // A command that needs arguments and is given none shows its help on
    // standard error, as a usage error.
    const bool nothingGiven = args.empty() && (info.minArguments > 0 || info.output != OutputAt::none);
    if (info.output != OutputAt::none)
        options.add("output", 'o', info.outputName,
                    "write " + std::string(info.outputName) + " here (instead of naming it among the arguments)",
                    [&](std::string_view value) -> std::string {
                        if (value.empty())
                            return "takes a name that is not empty";
                        call.output = std::string(value);
                        outputGiven = true;
                        return {};
                    });
    options.flag("quiet", quietFlag, "print nothing but errors", 'q');
    options.flag("verbose", verboseFlag, "print more detail, such as a line for each frame", 'v');
    options.flag("help", help, "print this help and exit", 'h');

    std::vector<std::string> positional;
    bool optionsEnd = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" counts as an argument, not an option, and so does an empty string.
        if (optionsEnd || arg == "-" || !arg.starts_with("-")) {
            positional.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnd = true;
            continue;
        }
        const Options::Option *option = nullptr;
        std::string_view shown = arg, value;
        bool hasValue = false;
        // "--output=x.gif" splits into "--output" and "x.gif". "--output=" has a value, an empty
        // one, which differs from having none.
        if (arg.starts_with("--")) {
            const std::size_t equals = arg.find('=');
            shown = arg.substr(0, equals);
            option = options.find(shown.substr(2));
            if (equals != std::string_view::npos) {
                value = arg.substr(equals + 1);
                hasValue = true;
            }
        } else {
            // The rest of the argument is the value: "-ox.gif" gives "x.gif". Short flags
            // therefore cannot be bundled; "-qv" is refused because -q takes no value.
            shown = arg.substr(0, 2);
            option = options.find(arg[1]);
            if (arg.size() > 2) {
                value = arg.substr(2);
                hasValue = true;
            }
        }
        if (!option)
            return commandUsageError(info, "unknown option '" + std::string(arg) + "'");
        if (option->value.empty()) {
            if (hasValue)
                return commandUsageError(info, std::string(shown) + " takes no value, not '" + std::string(value) +
                                                   "'");
        } else if (!hasValue) {
            if (i + 1 == args.size()) {
                // What the option takes, as its parser says it of no value.
                const std::string expected = option->take("");
                return commandUsageError(info, std::string(shown) + " " +
                                                   (expected.empty() ? "needs a " + option->value : expected));
            }
            // The next argument is taken whatever it looks like, so "-o -q" names the output "-q".
            value = args[++i];
        }
        if (std::string problem = takeValue(*option, shown, value); !problem.empty())
            return commandUsageError(info, problem);
    }
    // Checked after the shared options were added, so that the help lists them too.
    if (nothingGiven) {
        std::fputs(helpText(info, options).c_str(), stderr);
        return 2;
    }
    // Comes before the checks of argument counts, so --help works without arguments. A bad option
    // anywhere on the line is still reported first.
    if (help) {
        std::fputs(helpText(info, options).c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : fail(std::string("standard output: ") + std::strerror(errno));
    }
    if (quietFlag && verboseFlag)
        return commandUsageError(info, "-q and -v cannot go together");
    currentVerbosity = quietFlag ? Verbosity::quiet : verboseFlag ? Verbosity::verbose : Verbosity::normal;

    // Must precede the count check, as the minimum and maximum do not include the output. With the
    // output last, "a b c" leaves a and b as arguments and c as output; if -o was given, all three
    // stay arguments.
    if (info.output != OutputAt::none && !outputGiven && !positional.empty()) {
        const bool first = info.output == OutputAt::first;
        call.output = first ? positional.front() : positional.back();
        positional.erase(first ? positional.begin() : positional.end() - 1);
        outputGiven = true;
    }
    const bool missingOutput = info.output != OutputAt::none && !outputGiven;
    if (missingOutput || positional.size() < info.minArguments || positional.size() > info.maxArguments)
        return usageError(std::string(info.name) + " needs " + std::string(info.needs) + " (see qkgif " +
                          std::string(info.name) + " --help)");
    call.arguments = std::move(positional);
    // Asked before the body runs, so a refusal ends the command before it has started its work.
    if (info.binaryOutput && call.output == "-")
        if (std::string problem = standardOutputProblem(call.arguments); !problem.empty())
            return fail(problem);

    int status;
    // bad_alloc derives from std::exception and has to be caught first to get its own wording. The
    // first argument, if there is one, leads the message.
    try {
        status = body(call);
    } catch (const std::bad_alloc &) {
        status = fail((call.arguments.empty() ? std::string() : call.arguments.front() + ": ") + "out of memory");
    } catch (const std::exception &error) {
        status = fail((call.arguments.empty() ? std::string() : call.arguments.front() + ": ") + error.what());
    }
    // What was printed must have reached standard output: a full disk or a
    // closed pipe behind it is a failure, not a success.
    errno = 0;
    // A final flush can succeed although an earlier write failed, hence the look at the stream's
    // error flag as well. errno was cleared so that a stale value is not reported as the reason;
    // EIO stands in when none is known.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || standardOutputError()) {
        const int reason = standardOutputError() ? standardOutputError() : errno ? errno : EIO;
        std::clearerr(stdout);
        const int written = fail(std::string("standard output: ") + std::strerror(reason));
        // A failure status from the body takes precedence; only a success is turned into 1.
        return status ? status : written;
    }
    return status;
}

} // namespace qktool
