#include "commands.h"

namespace qktool {

int runEncode(std::span<const std::string_view>)
{
    return fail("encode: not available yet");
}

} // namespace qktool
