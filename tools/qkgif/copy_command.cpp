#include "commands.h"

namespace qktool {

int runCopy(std::span<const std::string_view>)
{
    return fail("copy: not available yet");
}

} // namespace qktool
