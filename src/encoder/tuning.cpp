#include "encoder/tuning.h"

namespace qk::encoder {

Tuning tuningFor(const qkgif::EncoderOptions &options)
{
    Tuning tuning;
    tuning.ditherStrength = options.dither;
    return tuning;
}

} // namespace qk::encoder
