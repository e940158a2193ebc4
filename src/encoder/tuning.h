// The parameters by which the encoder trades quality against bytes and
// time, in one place: every piece takes its values from a Tuning.
#ifndef QKGIF_ENCODER_TUNING_H
#define QKGIF_ENCODER_TUNING_H

#include "qkgif/encoder.hpp"

#include <cstdint>

namespace qk::encoder {

struct Tuning {
    // Floyd-Steinberg strength, 0 (off) to 1 (all of each error passed on).
    float ditherStrength = 0.5f;
    // A quantized frame keeps the global palette when its error there is at
    // most globalErrorRatio times, plus globalErrorSlack, that of a palette
    // made for the frame alone; otherwise it gets a local palette.
    double globalErrorRatio = 1.25;
    double globalErrorSlack = 4.0;
    // How far (the largest difference of a channel) a pixel may be from what
    // the viewer shows and still count as unchanged.  0: only the same
    // colour is unchanged, which is how frames are compared now.
    int32_t changeThreshold = 0;
    // k-means steps over a quantized frame's own pixels, after those over
    // the histogram's cells, which see each cell's mean only.
    int32_t pixelRefinements = 3;
};

// The tuning for a set of options (options already clamped to their ranges).
[[nodiscard]] Tuning tuningFor(const qkgif::EncoderOptions &options);

} // namespace qk::encoder

#endif
