/* The GIF LZW coder on its own: 8-bit symbols compressed into a code
 * stream, which is decompressed and compared with the input. */
#include <qkgif.h>
#include <stdio.h>
#include <string.h>

/* Input handed over in one chunk; output gathered in a fixed buffer. */
typedef struct Pipe {
    const uint8_t *input;
    int32_t inputLength;
    uint8_t output[1024];
    int32_t outputLength;
} Pipe;

/* The encoder's read procedure: all the input, then its end. */
static int32_t readForEncoder(int32_t *count, const uint8_t **data, void *userData)
{
    Pipe *p = (Pipe *)userData;
    if (p->inputLength == 0)
        return qkLZWInputEnd;
    *count = p->inputLength;
    *data = p->input;
    p->inputLength = 0;
    return qkLZWInputData;
}

/* The decoder's: all the code stream, then 0, the end of its input. */
static int32_t readForDecoder(int32_t *count, const uint8_t **data, void *userData)
{
    return readForEncoder(count, data, userData) == qkLZWInputData ? 1 : 0;
}

/* Both coders write here; a return of 0 would stop the decoder. */
static int32_t append(int32_t count, const uint8_t *data, void *userData)
{
    Pipe *p = (Pipe *)userData;
    if (count > (int32_t)sizeof p->output - p->outputLength)
        return 0;
    memcpy(p->output + p->outputLength, data, (size_t)count);
    p->outputLength += count;
    return 1;
}

int main(void)
{
    static const uint8_t text[] = "TOBEORNOTTOBEORTOBEORNOT";
    const int32_t length = (int32_t)sizeof text - 1;
    Pipe coded = {text, length, {0}, 0};
    Pipe decoded = {coded.output, 0, {0}, 0};
    qkLZWCallbacks callbacks = {readForEncoder, append, &coded, 255};
    qkLZWParams params = {12, 8}; /* 8-bit symbols */

    if (qkLZWCompress(&callbacks, &params) != qkLZWResultOk)
        return 1;
    decoded.inputLength = coded.outputLength;
    callbacks.read = readForDecoder;
    callbacks.userData = &decoded;
    if (qkLZWDecompress(&callbacks, &params) != qkLZWResultOk || decoded.outputLength != length ||
        memcmp(decoded.output, text, (size_t)length) != 0) {
        fprintf(stderr, "round trip failed\n");
        return 1;
    }
    printf("%d bytes coded in %d and decoded again\n", (int)length, (int)coded.outputLength);
    return 0;
}
