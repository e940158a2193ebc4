// qkgif: a command-line tool over the qkgif library.
#include "commands.h"
#include "output_file.h"
#include "temporary_files.h"

#include "qkgif.h"

#include <cstdio>
#include <vector>

namespace qktool {

namespace {

// Both the usage text and the dispatch in main read this table, so a new row is enough to make a
// command listed and callable. Rows are printed in the order they stand here.
constexpr Command commands[] = {
    {"info", "info FILE...: one line for each block of each GIF file", runInfo},
    {"extract", "extract FILE DIR: every image of a GIF file as an indexed PNG", runExtract},
    {"copy", "copy IN OUT: read every block of IN and write it again to OUT", runCopy},
    {"encode", "encode IN.png OUT.gif: a picture as a GIF", runEncode},
    {"make", "make OUT.gif FRAME...: an animation from pictures", runMake},
    {"optimize", "optimize IN.gif OUT.gif: an animation written again, smaller, showing the same frames", runOptimize},
    {"render", "render FILE DIR: the composited frames of an animation as RGBA PNGs", runRender},
    {"lzw", "lzw encode|decode [--code-size N]: raw GIF LZW code streams on stdin/stdout", runLzw},
};

// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// empty.
void printUsage(std::FILE *to)
{
    std::fprintf(to, "qkgif %s: read and write GIF files\n\nusage: qkgif COMMAND [ARGS...]\n\ncommands:\n",
                 QKGIF_VERSION_STRING);
    // The summaries are string views, so each is printed with an explicit length instead of
    // relying on a terminating zero.
    for (const Command &command : commands)
        std::fprintf(to, "  %.*s\n", int(command.summary.size()), command.summary.data());
    std::fprintf(to, "\nqkgif help COMMAND (or qkgif COMMAND --help) describes a command and its\n"
                     "options; qkgif --version prints the version.  Every command takes\n"
                     "--name=value as well as --name value, -- to end the options, -q (quiet) and\n"
                     "-v (verbose); a command that writes takes -o OUT in place of its OUT.\n"
                     "A FILE or IN of - reads standard input, an OUT of - writes standard output.\n"
                     "Exit status: 0 success, 1 a failure or damaged input, 2 a command line that\n"
                     "cannot be used.\n");
}

// Matches the whole name, case included; null means no such command. The pointer leads into the
// static table, so it stays valid and is not to be freed.
const Command *findCommand(std::string_view name)
{
    for (const Command &command : commands)
        if (command.name == name)
            return &command;
    return nullptr;
}

} // namespace
} // namespace qktool

int main(int argc, char **argv)
{
    // These three calls come before the arguments are looked at, so that they also precede the
    // early returns for usage and version.
    qktool::guardStandardStreams();
    qktool::keepStandardOutputErrors();
    qktool::removeTemporaryFilesOnSignals();
    // The views point into argv and copy no text; the program's own name is left out.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) {
        qktool::printUsage(stderr);
        return 2;
    }
    // With anything after it, --version falls through to the command lookup and is reported as an
    // unknown command.
    if (args[0] == "--version" && args.size() == 1) {
        std::printf("qkgif %s\n", QKGIF_VERSION_STRING);
        return 0;
    }
    // Words after --help or -h are ignored, whereas help with a word after it goes on to the
    // branch below.
    if (args[0] == "--help" || args[0] == "-h" || (args[0] == "help" && args.size() == 1)) {
        qktool::printUsage(stdout);
        return 0;
    }
    if (args[0] == "help") {
        const qktool::Command *command = args.size() == 2 ? qktool::findCommand(args[1]) : nullptr;
        // The count is tested before the null pointer, because a wrong count also leaves command
        // null and would otherwise be reported as an unknown name.
        if (args.size() != 2)
            return qktool::usageError("help takes one command name (see qkgif --help)");
        if (!command)
            return qktool::usageError("help: unknown command '" + std::string(args[1]) +
                                      "' (help takes one command name; see qkgif --help)");
        // "help lzw" runs as "lzw --help", so the command describes itself. The span does not own
        // this array, which must outlive the call.
        const std::string_view help[] = {"--help"};
        return command->run(std::span<const std::string_view>(help));
    }
    // The command gets the arguments without its own name: "lzw encode --code-size 4" passes on
    // encode, --code-size and 4. Its result becomes the exit status.
    if (const qktool::Command *command = qktool::findCommand(args[0]))
        return command->run(std::span<const std::string_view>(args).subspan(1));
    return qktool::usageError("unknown command '" + std::string(args[0]) + "' (see qkgif --help)");
}
