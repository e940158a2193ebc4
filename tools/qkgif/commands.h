// Subcommands of the qkgif tool.  Each takes the arguments after its own
// name and returns the process exit status.
#ifndef QKGIF_TOOLS_COMMANDS_H
#define QKGIF_TOOLS_COMMANDS_H

#include <span>
#include <string>
#include <string_view>

namespace qktool {

struct Command {
    std::string_view name;
    std::string_view summary;
    int (*run)(std::span<const std::string_view> args);
};

int runLzw(std::span<const std::string_view> args);
int runInfo(std::span<const std::string_view> args);
int runCopy(std::span<const std::string_view> args);
int runEncode(std::span<const std::string_view> args);
int runExtract(std::span<const std::string_view> args);
int runRender(std::span<const std::string_view> args);
int runMake(std::span<const std::string_view> args);
int runOptimize(std::span<const std::string_view> args);

// Prints "qkgif: <message>" on standard error and returns 1, the status of
// a failure or of damaged input.
int fail(const std::string &message);

// Prints "qkgif: <message>" on standard error and returns 2, the status of a
// command line the tool cannot use.
int usageError(const std::string &message);

} // namespace qktool

#endif
