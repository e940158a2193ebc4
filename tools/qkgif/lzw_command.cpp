// qkgif lzw encode|decode: raw GIF LZW code streams, without any GIF framing.
#include "commands.h"

#include "qkgif.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace qktool {
namespace {

constexpr CommandInfo lzwInfo{
    "lzw", "encode|decode [--code-size N] < input > output", "encode or decode", 1, 1, OutputAt::none, "",
    "encode codes the bytes of standard input as a GIF LZW code stream with\n"
    "N-bit root symbols (2 to 11, default 8; every byte must be below 2^N);\n"
    "decode turns such a stream back into bytes (N from 0 to 11).\n"};

// Standard input, handed over one chunk at a time, so that a stream of any
// length costs one chunk.
struct Source {
    uint8_t chunk[65536];
    bool readFailed;
    bool writeFailed;
};

int32_t readChunk(int32_t *count, const uint8_t **data, void *userData) noexcept
{
    auto *source = static_cast<Source *>(userData);
    const size_t got = std::fread(source->chunk, 1, sizeof source->chunk, stdin);
    if (got > 0) {
        *count = static_cast<int32_t>(got);
        *data = source->chunk;
        return qkLZWInputData;
    }
    source->readFailed = std::ferror(stdin) != 0;
    return source->readFailed ? qkLZWInputFailed : qkLZWInputEnd;
}

// The decoder takes any status of 0 or less as the end of the input.
int32_t readChunkForDecoder(int32_t *count, const uint8_t **data, void *userData) noexcept
{
    return readChunk(count, data, userData) == qkLZWInputData ? 1 : 0;
}

int32_t writeOut(int32_t count, const uint8_t *data, void *userData) noexcept
{
    auto *source = static_cast<Source *>(userData);
    if (std::fwrite(data, 1, size_t(count), stdout) != size_t(count)) {
        source->writeFailed = true;
        return 0;
    }
    return 1;
}

const char *resultText(int32_t result)
{
    switch (result) {
    case qkLZWResultReadFailed: return "reading the input failed";
    case qkLZWResultNoMemory: return "out of memory";
    case qkLZWResultBadReadStatus: return "the input source returned an unknown status";
    case qkLZWResultDecodeFailed: return "the code stream is corrupt";
    case qkLZWResultBadInput: return "the input does not fit the code size";
    default: return "unknown failure";
    }
}

// Codes standard input to standard output; returns the exit status.
int code(bool encode, int codeSize)
{
    static Source source; // static: the chunk is 64 KiB
    source.readFailed = source.writeFailed = false;
    qkLZWCallbacks callbacks{};
    callbacks.read = encode ? readChunk : readChunkForDecoder;
    callbacks.write = writeOut;
    callbacks.userData = &source;
    callbacks.bufferSize = 65536;
    qkLZWParams params{};
    params.maxCodeBits = 12;
    params.initialCodeSize = static_cast<uint8_t>(codeSize);

    int32_t result = encode ? qkLZWCompress(&callbacks, &params) : qkLZWDecompress(&callbacks, &params);
    if (source.readFailed)
        return fail("lzw: reading standard input failed");
    if (result != qkLZWResultOk)
        return fail(std::string("lzw ") + (encode ? "encode" : "decode") + ": " + resultText(result));
    // A failed write is named by the command frame, with the system's reason.
    return source.writeFailed ? 1 : 0;
}

} // namespace

int runLzw(Arguments args)
{
    int codeSize = 8;
    Options options;
    options.number("code-size", "N", 0, 11, codeSize, "bits of the root symbols: 2 to 11 to encode, 0 to 11 to decode");
    return runCommand(lzwInfo, options, args, [&](const Invocation &call) {
        const std::string &mode = call.arguments[0];
        if (mode != "encode" && mode != "decode")
            return usageError("lzw needs encode or decode, not '" + mode + "' (see qkgif lzw --help)");
        if (mode == "encode" && codeSize < 2)
            return usageError("lzw: --code-size takes 2 to 11 to encode, not '" + std::to_string(codeSize) + "'");
        return code(mode == "encode", codeSize);
    });
}

} // namespace qktool
