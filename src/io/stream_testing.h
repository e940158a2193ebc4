// Test seam of the stream layer.  It exists only in the test build of the
// library (QKGIF_TEST_SEAMS); the shared library has neither the seam nor any
// of its state.
#ifndef QKGIF_SRC_IO_STREAM_TESTING_H
#define QKGIF_SRC_IO_STREAM_TESTING_H

#include "io/stream.h"

#include <cstddef>

namespace qk::testing {

// Sees every piece that streamWrite() is about to write, before the C
// library does.  Returning false makes that write fail with none of its bytes
// reaching the stream, as a full disk refuses them.  The C library knows
// nothing of it, so the stream's error indicator stays as it was: such a
// failure shows in the result of the call that made the write, not in
// streamFailed() or at the close.
using StreamWriteHook = bool (*)(Stream *stream, const void *data, std::size_t count, void *context);

// Installs hook with its context for every stream; null removes it.
void setStreamWriteHook(StreamWriteHook hook, void *context) noexcept;

} // namespace qk::testing

#endif
