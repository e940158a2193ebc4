#include "encoder/tuning.h"

#include "encoder/pixels.h"

#include <algorithm>
#include <cmath>

namespace qk::encoder {

// Quality runs from 100 (every choice exact, as fine as the palette allows)
// down to 1 (smallest files).  Each parameter moves with it, never back,
// so that a lower quality never makes a larger file:
//
// - the hold opens: a pixel whose source moves by less than its threshold
//   (noise, in a neighbourhood that does not move as a whole) keeps what
//   was shown, so still areas stay still and out of the images;
// - the margin by which the global palette may be worse than a frame's own
//   before the frame gets a local one widens;
// - dithering weakens a little: its grain is what LZW codes worst;
// - the lossy LZW bound opens, up to 12 levels on each channel;
// - below 50 a quantized frame takes fewer colours, half as many for each
//   14 steps down, 23 at quality 1.
//
// Distances are in colorError units, in which a difference of d on every
// channel counts 28 d^2.
Tuning tuningFor(const qkgif::EncoderOptions &options)
{
    Tuning tuning;
    const int32_t quality = std::clamp(options.quality, 1, 100);
    const double loss = double(100 - quality) / 99.0; // 0 at 100, 1 at 1
    // Full error diffusion draws a grain finer than the eye needs, which
    // costs PSNR and bytes alike: six tenths of the option's strength serve,
    // less as quality falls, and faster down to 90, where little else
    // trades yet.
    tuning.ditherStrength = float(options.dither * 0.6 * (1.0 - loss) * (1.0 - std::min(loss, 0.1)));
    tuning.globalErrorRatio = 1.04 + 1.5 * loss;
    tuning.globalErrorSlack = 0.3 + 20.0 * loss;
    tuning.stillErrorRatio = 3.0 * loss;
    // Down to 90 (a little below the default, 92) a first frame looks as
    // it would alone, and frames of few colours stay exact; below it they
    // trade too.
    const double below90 = std::max(0.0, double(90 - quality) / 89.0);
    tuning.firstErrorRatio = 1.04 + 1.0 * below90;
    tuning.firstErrorSlack = 0.3 + 10.0 * below90;
    // The hold opens fast below 100: at the default a pixel may move by 10
    // levels and its neighbourhood by 3 on average, which holds a flat
    // area's camera noise of 2 levels (a standard deviation); then slowly,
    // the pixel to 13 and the neighbourhood to 8 at 60.  The pixel's grows
    // the slower: more would hold moving texture of low contrast, which
    // the neighbourhood's mean does not see.
    const double below92 = std::max(0.0, loss - 0.08);
    tuning.changeThreshold = errorOfLevels(loss < 0.08 ? 125.0 * loss : 10.0 + 10.0 * below92);
    const double neighbourhood = loss < 0.08 ? 125.0 * loss : 10.0 + 18.0 * below92;
    tuning.holdMean = float(std::min(0.5, 0.3 + below92) * neighbourhood);
    // A frame's own palette keeps the colours of the palette before that
    // lie within 2 levels of its own: more would bend it away from the
    // frame's colours, where the hold keeps still pixels anyway.
    tuning.keepColorError = errorOfLevels(2.0);
    // In texture, which hides noise and where motion is likelier, the hold
    // starts at three tenths of that and reaches it by 45.
    tuning.holdTextured = float(std::min(1.0, 0.3 + 1.5 * below92));
    // A frame that drifts as a whole (exposure, a fade) by more than about a
    // level is painted again, which keeps its colours true on average.
    tuning.holdDrift = loss > 0 ? float(0.75 + 1.5 * loss) : 0.0f;
    tuning.lossBound = errorOfLevels(std::min(12.0, 20.0 * loss));
    tuning.paletteColors = quality >= 50 ? 256 : std::max(8, int32_t(std::lround(256.0 * std::exp2(-(50 - quality) / 14.0))));
    // A frame kept exactly shows its pixels as they are, so one that lossy
    // LZW moved stays within the bound of them; counting it unchanged in
    // the next frame as far as that spares repainting it there.
    tuning.exactLossBound = errorOfLevels(40.0 * below90);
    tuning.exactChangeThreshold = tuning.exactLossBound;
    const double sum = std::sqrt(double(tuning.lossBound)) + std::sqrt(double(tuning.changeThreshold));
    tuning.heldError = uint32_t(std::lround(sum * sum));
    return tuning;
}

} // namespace qk::encoder
