// The encoder's pair hash counts table resets as generations and clears its
// slots only when the generation count runs out, after 511 resets.  Streams
// with several times that many resets must still decode to their input.
#include "support/lzw_harness.h"

#include <gtest/gtest.h>

namespace qk::test {
namespace {

TEST(EncoderHash, ManyTableResetsRoundTrip)
{
    struct Case {
        int bits;
        size_t size;
    };
    // 8-bit noise fills the table about every 4000 bytes: 7 MB give about
    // 1700 resets, three times round the generations.
    for (const Case &c : {Case{8, 7000000}, Case{5, 6000000}}) {
        SCOPED_TRACE(c.bits);
        Bytes input = randomBytes(c.size, c.bits, uint32_t(c.size));
        RunOptions encode;
        encode.codeSize = uint8_t(c.bits);
        CoderRun encoded = runEncoder(input, encode);
        ASSERT_EQ(encoded.result, qkLZWResultOk);
        RunOptions decode;
        decode.codeSize = uint8_t(c.bits);
        decode.bufferSize = 65536;
        decode.endStatus = 0;
        CoderRun decoded = runDecoder(encoded.joined(), decode);
        ASSERT_EQ(decoded.result, qkLZWResultOk);
        EXPECT_TRUE(decoded.joined() == input);
    }
}

} // namespace
} // namespace qk::test
