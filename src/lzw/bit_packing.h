// The coders' unaligned little-endian access comes from io/byte_order.h.
#ifndef QKGIF_SRC_LZW_BIT_PACKING_H
#define QKGIF_SRC_LZW_BIT_PACKING_H

#include "io/byte_order.h"

#endif
