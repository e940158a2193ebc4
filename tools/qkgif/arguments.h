// The command line of every qkgif command: one parser and one frame, so
// that every command spells its options, --help, errors and exit codes the
// same way.
//
// A command describes itself (CommandInfo: its synopsis, what it needs, its
// text) and its options, one table entry each:
//
//     Options options;
//     options.number("delay", "CS", 0, 65535, delay, "hundredths of a second per frame (default 10)");
//     options.flag("interlace", interlace, "store the rows in interlaced order");
//     return runCommand(makeInfo, options, args, [&](const Invocation &call) { ... });
//
// The parser takes --name=value and --name value, -o OUT and -oOUT, flags
// anywhere among the other arguments, and -- to end the options; - alone is
// an argument (standard input or output).  The frame adds -o/--output to a
// command that writes, -q/--quiet, -v/--verbose and -h/--help to all,
// prints the help (exit 0; on standard error with exit 2 for a command
// given no arguments at all), or a usage error that echoes the bad argument
// (exit 2), refuses an output of "-" that standard output cannot take
// (closed, a terminal, one of the inputs), runs the command, turns running out of memory into a message
// (exit 1), and fails (exit 1, with the system's reason) when anything
// written to standard output did not reach it.
#ifndef QKGIF_TOOLS_ARGUMENTS_H
#define QKGIF_TOOLS_ARGUMENTS_H

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qktool {

using Arguments = std::span<const std::string_view>;

enum class Verbosity { quiet, normal, verbose };

// Where a command's output (OUT, or DIR) stands among its arguments when it
// is not given with -o.
enum class OutputAt { none, first, last };

struct CommandInfo {
    std::string_view name;        // "make"
    std::string_view synopsis;    // what follows "usage: qkgif make "
    std::string_view needs;       // "OUT.gif and at least one FRAME.png", for the usage error
    std::size_t minArguments = 0; // the arguments besides the output
    std::size_t maxArguments = 0; // SIZE_MAX: any number
    OutputAt output = OutputAt::none;
    std::string_view outputName;  // "OUT.gif", "DIR": the value -o takes
    std::string_view description; // the help's text, after the usage line
    bool binaryOutput = false;    // the output is a file, which "-" sends to standard output
};

// What the command line gave a command besides its options.
struct Invocation {
    std::vector<std::string> arguments; // in order, the output excepted
    std::string output;                 // the output's name; empty for a command without one
};

// The table of a command's options.  A value's parser returns an empty
// string when it took the value, else what the value must be ("takes 0 to
// 65535"), which the usage error shows with the value given.
class Options {
public:
    using Take = std::function<std::string(std::string_view value)>;

    struct Option {
        std::string name;  // without the dashes
        char letter = 0;   // the one-letter form, or 0
        std::string value; // the value's placeholder; empty for a flag
        std::string help;  // may hold several lines
        Take take;
    };

    // Any option: value is empty for a flag, whose take is called with an empty value.
    void add(std::string_view name, char letter, std::string_view value, std::string_view help, Take take);

    // A flag that sets target.
    void flag(std::string_view name, bool &target, std::string_view help, char letter = 0);

    // A whole number from min to max into target (of any integer type).
    template <class T>
        requires std::is_integral_v<T>
    void number(std::string_view name, std::string_view value, long long min, long long max, T &target,
                std::string_view help)
    {
        add(name, 0, value, help, [min, max, &target](std::string_view text) -> std::string {
            long long parsed = 0;
            if (!parseWhole(text, min, max, parsed))
                return "takes a whole number from " + std::to_string(min) + " to " + std::to_string(max);
            target = static_cast<T>(parsed);
            return {};
        });
    }

    // Text into target; empty text is refused unless allowEmpty.
    void text(std::string_view name, std::string_view value, std::string &target, std::string_view help,
              bool allowEmpty = false);

    // One of the words given into target, as the value paired with it.
    template <class T>
    void choice(std::string_view name, std::string_view value, std::vector<std::pair<std::string, T>> words,
                T &target, std::string_view help)
    {
        add(name, 0, value, help, [words = std::move(words), &target](std::string_view text) -> std::string {
            std::string list;
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (words[i].first == text) {
                    target = words[i].second;
                    return {};
                }
                list += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i].first;
            }
            return "takes " + list;
        });
    }

    [[nodiscard]] const Option *find(std::string_view name) const;
    [[nodiscard]] const Option *find(char letter) const;
    [[nodiscard]] const std::vector<Option> &all() const { return options_; }

    // The one number parser of every option.  parseWhole takes a whole
    // number from min to max: digits, with a leading - only where min is
    // negative.  parseFraction takes as well a . and digits after them.
    // Both refuse +, spaces, hex, exponents, inf and nan, whatever the
    // locale, and leave value as it was when they refuse.
    static bool parseWhole(std::string_view text, long long min, long long max, long long &value);
    static bool parseFraction(std::string_view text, double min, double max, double &value);

private:
    std::vector<Option> options_;
};

// How loud the command that is running is: -q, none, or -v.
[[nodiscard]] Verbosity verbosity();
[[nodiscard]] inline bool quiet() { return verbosity() == Verbosity::quiet; }
[[nodiscard]] inline bool verbose() { return verbosity() == Verbosity::verbose; }

// The text as a message shows it: every byte outside printable ASCII as
// \xHH and the backslash as \\, so that a name or a file's bytes can
// neither cut a message short (a NUL) nor reach the terminal as an escape
// sequence.
[[nodiscard]] std::string printable(std::string_view text);

// Prints "qkgif: <message>" on standard error, the message printable().
void warn(const std::string &message);

// Prints "qkgif: <message>" on standard error and returns 1, the status of
// a failure or of damaged input.
int fail(const std::string &message);

// Prints "qkgif: <message>" on standard error and returns 2, the status of a
// command line the tool cannot use.
int usageError(const std::string &message);

// Parses args with the options of the command and the frame's own, then runs
// body; returns the exit status.
int runCommand(const CommandInfo &info, Options &options, Arguments args,
               const std::function<int(const Invocation &)> &body);

// The help of a command, as --help prints it.
std::string helpText(const CommandInfo &info, const Options &options);

} // namespace qktool

#endif
