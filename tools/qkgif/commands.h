// Subcommands of the qkgif tool.  Each takes the arguments after its own
// name and returns the process exit status; each runs through runCommand
// (arguments.h).
#ifndef QKGIF_TOOLS_COMMANDS_H
#define QKGIF_TOOLS_COMMANDS_H

#include "arguments.h"

#include <string_view>

namespace qktool {

struct Command {
    std::string_view name;
    std::string_view summary;
    int (*run)(Arguments args);
};

int runLzw(Arguments args);
int runInfo(Arguments args);
int runCopy(Arguments args);
int runEncode(Arguments args);
int runExtract(Arguments args);
int runRender(Arguments args);
int runMake(Arguments args);
int runOptimize(Arguments args);

} // namespace qktool

#endif
