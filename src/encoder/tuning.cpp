#include "encoder/tuning.h"

#include <algorithm>
#include <cmath>

namespace qk::encoder {

// Quality runs from 100 (every choice exact, as fine as the palette allows)
// down to 1 (smallest files).  Each parameter moves with it, never back,
// so that a lower quality never makes a larger file:
//
// - the margin by which the global palette may be worse than a frame's own
//   before the frame gets a local one widens;
// - dithering weakens: its grain is what LZW codes worst;
// - the lossy LZW bound opens;
// - the threshold below which a pixel counts as unchanged rises.
//
// Distances are in colorError units, in which a difference of d on every
// channel counts 28 d^2.
Tuning tuningFor(const qkgif::EncoderOptions &options)
{
    Tuning tuning;
    const double loss = double(100 - std::clamp(options.quality, 1, 100)) / 99.0; // 0 at 100, 1 at 1
    tuning.ditherStrength = float(options.dither * std::max(0.0, 1.0 - 2.5 * loss));
    tuning.globalErrorRatio = 1.04 + 1.5 * loss;
    tuning.globalErrorSlack = 0.3 + 20.0 * loss;
    // Down to 90 (a little below the default, 92) a first frame looks as
    // it would alone, and frames of few colours stay exact; below it they
    // trade too.
    const double below90 = std::max(0.0, double(90 - std::clamp(options.quality, 1, 100)) / 89.0);
    tuning.firstErrorRatio = 1.04 + 1.0 * below90;
    tuning.firstErrorSlack = 0.3 + 10.0 * below90;
    const auto distance = [](double d) { return uint32_t(std::lround(28.0 * d * d)); };
    tuning.lossBound = distance(41.0 * loss);
    tuning.changeThreshold = distance(4.0 * loss);
    // A frame kept exactly shows its pixels as they are, so one that lossy
    // LZW moved stays within the bound of them; counting it unchanged in
    // the next frame as far as that spares repainting it there.
    tuning.exactLossBound = distance(40.0 * below90);
    tuning.exactChangeThreshold = tuning.exactLossBound;
    return tuning;
}

} // namespace qk::encoder
