#!/usr/bin/env python3
"""Writes a hostile PNG or JPEG for tests/hostile_costs.sh.

    make_hostile_pictures.py KIND OUT [WIDTH HEIGHT]

KIND is one of:
  png-declared   69 bytes: a PNG header declaring 40000x40000, a few bytes of data
  png-valid      a valid 1-bit grey PNG, black, of 16384x16384 (32 KB) or WIDTH x HEIGHT
  png-text       a 16x16 PNG with a compressed text chunk that inflates to 1 GiB
  jpeg-declared  a small JPEG whose frame header declares 65000x65000
  jpeg-scans     a progressive JPEG of 4096x4096 whose last scan repeats to 2000 scans
"""
import io
import struct
import sys
import zlib

from PIL import Image


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, depth, colour, idat, extra=b""):
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra + chunk(b"IDAT", idat) +
            chunk(b"IEND", b""))


def deflate_zeros(count, step=1 << 20):
    """zlib data of count zero bytes, made a mebibyte at a time."""
    packer = zlib.compressobj(9)
    parts = []
    zeros = bytes(step)
    while count > 0:
        parts.append(packer.compress(zeros[:min(step, count)]))
        count -= step
    parts.append(packer.flush())
    return b"".join(parts)


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "png-declared":
        data = png(40000, 40000, 8, 2, zlib.compress(bytes(100)))
    elif kind == "png-valid":
        width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) > 4 else (16384, 16384)
        data = png(width, height, 1, 0, deflate_zeros(height * (1 + (width + 7) // 8)))
    elif kind == "png-text":
        text = chunk(b"zTXt", b"Comment\x00\x00" + deflate_zeros(1 << 30))
        data = png(16, 16, 8, 0, zlib.compress(bytes(16 * 17)), text)
    elif kind == "jpeg-declared":
        buffer = io.BytesIO()
        Image.new("RGB", (16, 16), (200, 30, 60)).save(buffer, "JPEG")
        data = bytearray(buffer.getvalue())
        frame = data.index(b"\xff\xc0")
        data[frame + 5:frame + 9] = struct.pack(">HH", 65000, 65000)
    elif kind == "jpeg-scans":
        buffer = io.BytesIO()
        Image.new("RGB", (4096, 4096), (90, 90, 90)).save(buffer, "JPEG", progressive=True)
        data = buffer.getvalue()
        last = data.rindex(b"\xff\xda")
        scan = data[last:-2]
        data = data[:-2] + scan * (2000 - data.count(b"\xff\xda")) + b"\xff\xd9"
    else:
        sys.exit("unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
