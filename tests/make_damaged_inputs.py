#!/usr/bin/env python3
"""Writes damaged forms of each input kind the tool reads into a folder:

  PNG:       cut.png (inside the image data), crc.png (a CRC error in it),
             zlib.png (data that does not inflate), rows.png (half the rows)
  GIF:       cut.gif (inside the second image), lzw.gif (a code past the table)
  yuv4mpeg2: header.y4m (a cut header), frame.y4m (a cut frame),
             tag.y4m (a bad W tag, holding a NUL and an escape)
  JPEG:      declared.jpg (declares 4096x4096 and holds 64x48),
             ended.jpg (cut at three quarters, an end marker appended),
             huffman.jpg (a run of data that is no Huffman code)

and good.jpg, good.png, the pictures the damaged ones come from, and
extra.jpg, good.jpg with extraneous bytes before a marker (as camera files
have), which libjpeg warns of but decodes whole.
"""
import io
import os
import random
import struct
import sys
import zlib

from PIL import Image


def chunk(kind, data, crc=None):
    crc = zlib.crc32(kind + data) if crc is None else crc
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', crc & 0xFFFFFFFF)


def png(width, height, idat, crc=None):
    header = struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', idat, crc) +
            chunk(b'IEND', b''))


def rows(width, height):
    noise = random.Random(1)
    return b''.join(b'\x00' + bytes(noise.randrange(256) for _ in range(width * 3)) for _ in range(height))


def jpeg(width, height):
    noise = random.Random(2)
    picture = Image.new('RGB', (width, height))
    picture.putdata([tuple(noise.randrange(256) for _ in range(3)) for _ in range(width * height)])
    out = io.BytesIO()
    picture.save(out, 'JPEG', quality=90)
    return out.getvalue()


def scan_start(data):
    """Where the entropy-coded data of the first scan starts."""
    sos = data.index(b'\xff\xda')
    return sos + 2 + struct.unpack('>H', data[sos + 2:sos + 4])[0]


def main(folder):
    os.makedirs(folder, exist_ok=True)

    def write(name, data):
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(data)

    data = zlib.compress(rows(32, 32))
    good = png(32, 32, data)
    write('good.png', good)
    write('cut.png', good[:33 + 8 + len(data) // 2])
    write('crc.png', png(32, 32, data, zlib.crc32(b'IDAT' + data) ^ 1))
    write('zlib.png', png(32, 32, b'\x78\x9c' + bytes(range(7, 200))))
    write('rows.png', png(32, 32, zlib.compress(rows(32, 16))))

    # A 4x4 GIF of one image: code size 2, clear (4), then code 7 where the
    # table holds 6 entries.
    screen = b'GIF89a' + struct.pack('<HHBBB', 4, 4, 0x80, 0, 0) + b'\x00\x00\x00\xff\xff\xff'
    image = b',' + struct.pack('<HHHHB', 0, 0, 4, 4, 0)
    write('lzw.gif', screen + image + b'\x02\x02' + bytes([4 | 7 << 3, 0]) + b'\x00;')
    out = io.BytesIO()
    frames = [Image.new('P', (16, 16), i) for i in range(3)]
    for i, picture in enumerate(frames):
        picture.putpalette([0, 0, 0, 255, 0, 0, 0, 255, 0] + [0] * 759)
        picture.putdata([(x * y + i) % 3 for y in range(16) for x in range(16)])
    frames[0].save(out, 'GIF', save_all=True, append_images=frames[1:], duration=100)
    # Cut inside the last image's data: its last bytes, the block end and the trailer.
    write('cut.gif', out.getvalue()[:-6])

    header = b'YUV4MPEG2 W8 H8 F25:1 C444\n'
    write('header.y4m', header[:14])
    write('frame.y4m', header + b'FRAME\n' + bytes(100))
    write('tag.y4m', b'YUV4MPEG2 W8\x00\x1b[31m H8\n')

    good = jpeg(64, 48)
    write('good.jpg', good)
    sof = good.index(b'\xff\xc0')
    write('declared.jpg', good[:sof + 5] + struct.pack('>HH', 4096, 4096) + good[sof + 9:])
    start = scan_start(good)
    write('ended.jpg', good[:start + (len(good) - start) * 3 // 4] + b'\xff\xd9')
    middle = start + (len(good) - start) // 3
    marker = 4 + struct.unpack('>H', good[4:6])[0]  # after the SOI and APP0 markers
    write('extra.jpg', good[:marker] + b'\x00\x01\x02' + good[marker:])
    write('huffman.jpg', good[:middle] + b'\xff\x00' * 64 + good[middle + 128:])


if __name__ == '__main__':
    main(sys.argv[1])
