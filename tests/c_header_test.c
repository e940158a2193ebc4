/* The public header as a C99 host sees it: the records, kinds and constants,
 * and a round trip through the LZW coder of the shared library. */
#include "qkgif.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

struct pipe {
    const uint8_t *in;
    int32_t inLength;
    int given;
    uint8_t out[64];
    int32_t outLength;
};

/* With 32-bit pointers (i386, Windows i686) the image record is 60 bytes, the
 * value hosts find in its size field; another layout fails to compile. */
typedef char image_record_is_60_bytes_with_32_bit_pointers
    [sizeof(void *) != 4 || sizeof(qkGifImageInfo) == 60 ? 1 : -1];

static int32_t read_all(int32_t *count, const uint8_t **data, void *userData)
{
    struct pipe *p = (struct pipe *)userData;
    if (p->given)
        return 0; /* qkLZWInputFailed for the encoder, the end of input for the decoder */
    p->given = 1;
    *count = p->inLength;
    *data = p->in;
    return qkLZWInputData;
}

static int32_t read_then_end(int32_t *count, const uint8_t **data, void *userData)
{
    struct pipe *p = (struct pipe *)userData;
    return p->given ? qkLZWInputEnd : read_all(count, data, userData);
}

static int32_t append(int32_t count, const uint8_t *data, void *userData)
{
    struct pipe *p = (struct pipe *)userData;
    if (p->outLength + count > (int32_t)sizeof p->out)
        return 0;
    memcpy(p->out + p->outLength, data, (size_t)count);
    p->outLength += count;
    return 1;
}

int main(void)
{
    static const uint8_t plain[] = {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41};
    static const uint8_t coded[] = {0x00, 0x83, 0x08, 0x11, 0x48, 0x30, 0x20};
    struct pipe encode = {plain, 7, 0, {0}, 0};
    struct pipe decode = {coded, 7, 0, {0}, 0};
    qkLZWCallbacks callbacks = {read_then_end, append, &encode, 255};
    qkLZWParams params = {12, 8};
    qkGifAppInfo app;

    if (sizeof(qkGifPaletteEntry) != 4 || sizeof app.identifier != 8 || sizeof app.authCode != 3 ||
        offsetof(qkGifImageInfo, hasGraphicControl) != offsetof(qkGifImageInfo, sorted) + 4 ||
        offsetof(qkGifPlainTextInfo, delay) % 4 != 0 || qkGifKindScreen != 1 || qkGifKindImage != 2 ||
        qkGifKindPlainText != 3 || qkGifKindComment != 4 || qkGifKindApplication != 5 || qkGifKindRow != 10 ||
        qkLZWInputFailed != 0 || qkLZWInputData != 1 || qkLZWInputEnd != 2 || qkLZWResultOk != 0 ||
        qkLZWResultReadFailed != 1 || qkLZWResultNoMemory != 2 || qkLZWResultBadReadStatus != 3 ||
        qkLZWResultDecodeFailed != 4) {
        fprintf(stderr, "unexpected record layout or constants\n");
        return 1;
    }
    if (qkLZWCompress(&callbacks, &params) != qkLZWResultOk || encode.outLength != 7 ||
        memcmp(encode.out, coded, 7) != 0) {
        fprintf(stderr, "unexpected code stream\n");
        return 1;
    }
    callbacks.read = read_all;
    callbacks.userData = &decode;
    if (qkLZWDecompress(&callbacks, &params) != qkLZWResultOk || decode.outLength != 7 ||
        memcmp(decode.out, plain, 7) != 0) {
        fprintf(stderr, "unexpected decoded bytes\n");
        return 1;
    }
    qkGifCloseReadFile(NULL);
    return qkGifReadFile(NULL, NULL, NULL) == -1 && qkGifWriteFile(NULL, qkGifKindScreen, NULL) == 0 &&
                   qkGifCloseWriteFile(NULL) == 0
               ? 0
               : 1;
}
