#!/usr/bin/env python3
"""Writes GIF files built to make a reader's cost or view of a file go wrong.

    python3 tests/hostile/make_hostile_gifs.py OUT_DIR [--comment-mb N] [--with-2gib]

one-byte-sub-blocks.gif   a comment of N MB (default 200) in 1-byte sub-blocks:
                          N/2 MB of data, one size byte per data byte, then a
                          1 x 1 image
huge-canvas-restore.gif   37 bytes: a 16384 x 16384 screen and one 1 x 1
                          image with disposal 3 (restore to previous)
extension-over-2gib.gif   with --with-2gib only: a comment of 2^31 + 255 data
                          bytes in 255-byte sub-blocks (zeros), then a 1 x 1
                          image; 2.1 GB on disk
"""
import os
import struct
import sys


def screen(width, height, packed=0x80):
    palette = bytes([0, 0, 0, 255, 255, 255]) if packed & 0x80 else b""
    return b"GIF89a" + struct.pack("<HHBBB", width, height, packed, 0, 0) + palette


# A 1 x 1 image of index 0, code size 2: clear, 0, end in one sub-block.
ONE_PIXEL = b"\x2c" + struct.pack("<HHHHB", 0, 0, 1, 1, 0) + b"\x02\x02\x44\x01\x00"


def one_byte_sub_blocks(path, megabytes):
    data_bytes = megabytes * 1000 * 1000 // 2
    with open(path, "wb") as out:
        out.write(screen(1, 1) + b"\x21\xfe")
        piece = b"\x01\x61" * 65536
        left = data_bytes
        while left:
            n = min(left, 65536)
            out.write(piece[: 2 * n])
            left -= n
        out.write(b"\x00" + ONE_PIXEL + b"\x3b")


def huge_canvas_restore(path):
    control = b"\x21\xf9\x04" + bytes([3 << 2]) + b"\x00\x00\x00\x00"
    with open(path, "wb") as out:
        out.write(screen(16384, 16384, 0) + control + ONE_PIXEL + b"\x3b")


def extension_over_2gib(path):
    blocks = (1 << 31) // 255 + 1
    with open(path, "wb") as out:
        out.write(screen(1, 1) + b"\x21\xfe")
        block = b"\xff" + bytes(255)
        for _ in range(blocks):
            out.write(block)
        out.write(b"\x00" + ONE_PIXEL + b"\x3b")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    megabytes = 200
    if "--comment-mb" in sys.argv:
        megabytes = int(sys.argv[sys.argv.index("--comment-mb") + 1])
    os.makedirs(folder, exist_ok=True)
    one_byte_sub_blocks(os.path.join(folder, "one-byte-sub-blocks.gif"), megabytes)
    huge_canvas_restore(os.path.join(folder, "huge-canvas-restore.gif"))
    if "--with-2gib" in sys.argv:
        extension_over_2gib(os.path.join(folder, "extension-over-2gib.gif"))


if __name__ == "__main__":
    main()
