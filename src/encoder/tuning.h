// The parameters by which the encoder trades quality against bytes and
// time, in one place: every piece takes its values from a Tuning.
#ifndef QKGIF_ENCODER_TUNING_H
#define QKGIF_ENCODER_TUNING_H

#include "qkgif/encoder.hpp"

#include <cstddef>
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
    // The first frame, whose own palette then becomes the global one, is
    // held to a narrower margin, so that it looks as it would alone.
    double firstErrorRatio = 1.04;
    double firstErrorSlack = 0.3;
    // ... and, after the first frame, stillErrorRatio times the share of
    // pixels that keep their colour more.
    double stillErrorRatio = 3.0;
    // The errors are measured on every errorSampleStep-th pixel (a prime,
    // so that the sample does not follow the rows).
    size_t errorSampleStep = 23;
    // The hold: how far (colorError) a pixel's colour may move from the one
    // it was last compared with and still count as unchanged, keeping the
    // colour shown before, where the 5x5 pixels about it moved by at most
    // holdMean levels on each channel, on average; where they are not flat,
    // both bounds shrink to holdTextured of themselves.  0: only the same
    // colour is unchanged.
    uint32_t changeThreshold = 0;
    float holdMean = 0;
    float holdTextured = 1;
    // A frame that moved on average by more than this many levels on some
    // channel from what its pixels are compared with holds only the pixels
    // of the same colour: a drift of exposure cannot pile up.
    float holdDrift = 0;
    // How far (colorError) what the viewer shows may lie from the source of
    // a pixel held so, where lossy LZW showed another colour than the one
    // held: the loss bound and the threshold, added as distances.
    uint32_t heldError = 0;
    // A frame's own palette keeps each colour of the frame before's that
    // one of its colours lies within this colorError of (see the maker).
    uint32_t keepColorError = 0;
    // Lossy LZW: how far (colorError) a pixel's colour may be from the
    // frame's own where another index lets the LZW string go on.  0 keeps
    // every index.
    uint32_t lossBound = 0;
    // The two for frames written exactly (of few colours), which keep
    // their colours down to a lower quality.
    uint32_t exactChangeThreshold = 0;
    uint32_t exactLossBound = 0;
    // The most colours a quantized frame's palette takes, up to the
    // option's; frames that keep their colours exactly may have all of
    // the option's.
    int32_t paletteColors = 256;
    // k-means steps over a quantized frame's own pixels, after those over
    // the histogram's cells, which see each cell's mean only.
    int32_t pixelRefinements = 3;
    // The same for a local palette after the first frame, on a sample of
    // at most about laterRefineSample pixels (0: no bound).
    int32_t laterRefinements = 2;
    size_t laterRefineSample = 16384;
};

// The tuning for a set of options (options already clamped to their ranges).
[[nodiscard]] Tuning tuningFor(const qkgif::EncoderOptions &options);

} // namespace qk::encoder

#endif
