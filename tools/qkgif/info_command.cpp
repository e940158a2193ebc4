#include "commands.h"

namespace qktool {

int runInfo(std::span<const std::string_view>)
{
    return fail("info: not available yet");
}

} // namespace qktool
