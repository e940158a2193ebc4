#!/usr/bin/env bash
# qkgif copy and qkgif encode end to end; Pillow decodes what they write.
source "$(dirname "$0")/tool_checks.sh"
python=/usr/bin/python3
fails_with_one_line() { # pattern, command...
    local pattern=$1; shift
    ! "$@" >/dev/null 2>"$work/err" && [ "$(wc -l <"$work/err")" -eq 1 ] && grep -q -- "$pattern" "$work/err"
}

# What Pillow sees in a GIF, frame by frame: size, palette and indices (mode
# P), colours after compositing, durations, loop count, comment, and the
# transparent index; with --interlace-flags also the interlace flag of each
# image descriptor, found by walking the blocks.
cat >"$work/look.py" <<'EOF'
import sys
from PIL import Image

def interlace_flags(data):
    at, flags = 13, []
    if data[10] & 0x80:
        at += 3 << ((data[10] & 7) + 1)
    while at < len(data) and data[at] != 0x3B:
        if data[at] == 0x21:
            at += 2
            while data[at]:
                at += data[at] + 1
            at += 1
        elif data[at] == 0x2C:
            packed = data[at + 9]
            flags.append((packed >> 6) & 1)
            at += 10 + (3 << ((packed & 7) + 1) if packed & 0x80 else 0) + 1
            while data[at]:
                at += data[at] + 1
            at += 1
        else:
            break
    return flags

def look(path, flags):
    im = Image.open(path)
    out = ['frames %d loop %s comment %r' % (im.n_frames, im.info.get('loop'), im.info.get('comment'))]
    for i in range(im.n_frames):
        im.seek(i)
        im.load()
        out.append('frame %d %s %s duration %s transparency %s' % (i, im.mode, im.size, im.info.get('duration'),
                                                                  im.info.get('transparency')))
        if im.mode == 'P':
            out.append('palette %s' % bytes(im.getpalette()).hex())
            out.append('indices %s' % bytes(list(im.getdata())).hex())
        out.append('rgb %s' % im.convert('RGB').tobytes().hex())
    if flags:
        out.append('interlaced %s' % interlace_flags(open(path, 'rb').read()))
    return '\n'.join(out)

flags = '--interlace-flags' in sys.argv
print(look([a for a in sys.argv[1:] if not a.startswith('--')][0], flags))
EOF
look() { "$python" "$work/look.py" "$@"; }
same_to_pillow() { # a b [--interlace-flags]
    look "$1" ${3:-} >"$work/a.txt" && look "$2" ${3:-} >"$work/b.txt" && cmp -s "$work/a.txt" "$work/b.txt"
}

# --- copy -------------------------------------------------------------------
fixtures=$root/tests/fixtures/gif
copies_the_same() { # fixture name
    "$tool" copy "$fixtures/$1.gif" "$work/$1.gif" && same_to_pillow "$fixtures/$1.gif" "$work/$1.gif" --interlace-flags
}
check "copy --help prints usage" bash -c "'$tool' copy --help | grep -q 'usage: qkgif copy IN OUT'"
for name in pillow-anim-local-palettes pillow-anim-disposal-transparency pillow-interlaced-16-tall magick-gif87a \
            magick-comment gifsicle-anim-local-palettes pillow-1x1 pillow-plain-5; do
    check "copy of $name decodes the same in Pillow" copies_the_same "$name"
done
check "a copy of a copy is the same bytes" \
    bash -c "'$tool' copy '$work/pillow-anim-local-palettes.gif' '$work/again.gif' &&
             cmp -s '$work/pillow-anim-local-palettes.gif' '$work/again.gif'"
# Empty comments, five of them in a row, come through the reader as comments
# without data: the copy keeps them and the images behind them.
"$python" - "$work/empty-comments.gif" <<'EOF'
import sys
image = b'\x2c\0\0\0\0\x02\0\x01\0\0' + b'\x02\x02\x44\x0a\0'  # 2x1, pixels 0 1
gif = (b'GIF89a\x02\0\x01\0\x80\0\0' + bytes([0, 0, 0, 255, 255, 255]) + b'\x21\xfe\0' +
       b'\x21\xfe\x01x\0' + b'\x21\xfe\0' * 5 + image + b'\x21\xfe\0' + image + b';')
open(sys.argv[1], 'wb').write(gif)
EOF
cat >"$work/empty-check.py" <<'EOF'
import sys
from PIL import Image
a, b = Image.open(sys.argv[1]), Image.open(sys.argv[2])
assert b.n_frames == 2, (b.n_frames, b.info)
assert list(a.getdata()) == list(b.getdata()) == [0, 1]
data = open(sys.argv[2], 'rb').read()
assert data.count(b'\x21\xfe\0') == 7 and data.count(b'\x21\xfe\x01x\0') == 1, data
EOF
check "copy keeps empty comments and the images behind them" \
    bash -c "'$tool' copy '$work/empty-comments.gif' '$work/empty-copy.gif' &&
             '$python' '$work/empty-check.py' '$work/empty-comments.gif' '$work/empty-copy.gif'"
check "copy of a missing file fails with one line" fails_with_one_line "missing.gif" "$tool" copy "$work/missing.gif" "$work/x.gif"
printf 'not a gif at all' >"$work/text.gif"
check "copy of a file that is no GIF fails with one line" fails_with_one_line "not a GIF file" "$tool" copy "$work/text.gif" "$work/x.gif"
check "copy to a folder that does not exist fails with one line" \
    fails_with_one_line "no/such/x.gif: No such file or directory" "$tool" copy "$fixtures/pillow-1x1.gif" "$work/no/such/x.gif"
check "copy without OUT fails with one line" fails_with_one_line "IN and OUT" "$tool" copy "$fixtures/pillow-1x1.gif"

# --- encode -----------------------------------------------------------------
"$python" - "$work" <<'EOF'
import random, sys
from PIL import Image
work = sys.argv[1]
random.seed(4)
def indexed(name, size, colours, bits, transparency=None):
    im = Image.new('P', size)
    im.putpalette([random.randrange(256) for _ in range(3 * colours)])
    im.putdata([random.randrange(colours) for _ in range(size[0] * size[1])])
    extra = {'transparency': transparency} if transparency is not None else {}
    im.save('%s/%s.png' % (work, name), bits=bits, **extra)
indexed('depth1', (33, 7), 2, 1)
indexed('depth2', (5, 40), 4, 2)
indexed('depth4', (64, 48), 16, 4)
indexed('depth8', (300, 200), 256, 8)
indexed('odd-palette', (20, 20), 100, 8)
# entries 3 and 7 fully transparent, 2 half: the first fully transparent one counts
indexed('transparent', (16, 16), 8, 8, bytes([255, 255, 128, 0, 255, 255, 255, 0]))
# Pillow writes no interlaced PNG, so this one is put together by hand: an
# 8-bit palette image stored in the seven passes of Adam7.
import struct, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
w, h = 13, 11
pixels = [[(x * 3 + y * 5) % 7 for x in range(w)] for y in range(h)]
raw = b''
for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]:
    if x0 < w:
        for y in range(y0, h, dy):
            raw += b'\0' + bytes(pixels[y][x0::dx])
with open(work + '/adam7.png', 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 3, 0, 0, 1)) +
            chunk(b'PLTE', bytes(range(21))) + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b''))
Image.new('RGB', (4, 4), (1, 2, 3)).save(work + '/rgb.png')
Image.new('L', (4, 4), 7).save(work + '/grey.png')
Image.new('RGBA', (4, 4)).save(work + '/rgba.png')
EOF
cat >"$work/same_png.py" <<'EOF'
import sys
from PIL import Image
png, gif = Image.open(sys.argv[1]), Image.open(sys.argv[2])
want_transparency = sys.argv[3] if len(sys.argv) > 3 else 'None'
n = len(png.getpalette()) // 3
assert gif.mode == 'P' and gif.size == png.size, (gif.mode, gif.size)
assert list(gif.getdata()) == list(png.getdata()), 'indices differ'
assert gif.getpalette()[:3 * n] == png.getpalette(), 'palette differs'
assert str(gif.info.get('transparency')) == want_transparency, gif.info.get('transparency')
EOF
check "encode --help prints usage" bash -c "'$tool' encode --help | grep -q 'usage: qkgif encode IN.png OUT.gif'"
for name in depth1 depth2 depth4 depth8 odd-palette adam7; do
    check "encode of an indexed PNG ($name) keeps indices and palette" \
        bash -c "'$tool' encode '$work/$name.png' '$work/$name.gif' && '$python' '$work/same_png.py' '$work/$name.png' '$work/$name.gif'"
done
check "encode takes the first fully transparent entry as the transparent colour" \
    bash -c "'$tool' encode '$work/transparent.png' '$work/transparent.gif' &&
             '$python' '$work/same_png.py' '$work/transparent.png' '$work/transparent.gif' 3"
check "encode --interlace writes an interlaced image with the same pixels" \
    bash -c "'$tool' encode --interlace '$work/depth4.png' '$work/interlaced.gif' &&
             '$python' '$work/same_png.py' '$work/depth4.png' '$work/interlaced.gif' &&
             '$python' '$work/look.py' --interlace-flags '$work/interlaced.gif' | grep -qx 'interlaced \[1\]' &&
             '$python' '$work/look.py' --interlace-flags '$work/depth4.gif' | grep -qx 'interlaced \[0\]'"
check "encode --comment adds the comment" \
    bash -c "'$tool' encode '$work/depth2.png' '$work/comment.gif' --comment 'made by qkgif' &&
             '$python' -c \"from PIL import Image; assert Image.open('$work/comment.gif').info['comment'] == b'made by qkgif'\""
check "an encoded file copies to the same pixels" \
    bash -c "'$tool' copy '$work/transparent.gif' '$work/transparent-copy.gif' &&
             '$python' '$work/same_png.py' '$work/transparent.png' '$work/transparent-copy.gif' 3"
# Other colour types are encoded too (tests/tool_make_optimize_test.sh has more).
for name in rgb:1,2,3,255 grey:7,7,7,255 rgba:0,0,0,0; do
    check "encode takes a PNG that is not indexed (${name%%:*})" \
        bash -c "'$tool' encode '$work/${name%%:*}.png' '$work/${name%%:*}.gif' &&
                 '$python' -c \"from PIL import Image; assert Image.open('$work/${name%%:*}.gif').convert('RGBA').getpixel((1, 1)) == (${name#*:})\""
done
check "encode refuses a file that is no PNG" fails_with_one_line "not a PNG" "$tool" encode "$work/text.gif" "$work/x.gif"
check "encode of a missing file fails with one line" fails_with_one_line "none.png: No such file or directory" "$tool" encode "$work/none.png" "$work/x.gif"
head -c 200 "$work/depth8.png" >"$work/cut.png"
check "encode of a cut PNG fails with one line" fails_with_one_line "cut.png: cut off after" "$tool" encode "$work/cut.png" "$work/x.gif"
check "encode with an unknown option fails with one line" fails_with_one_line "unknown option" "$tool" encode --fast "$work/depth1.png" "$work/x.gif"
check "encode --comment without TEXT fails with one line" fails_with_one_line "takes a TEXT that is not empty" "$tool" encode "$work/depth1.png" "$work/x.gif" --comment

finish
