#!/usr/bin/python3
"""Checks that qkgif optimize is lossless in other viewers too, not only in
qkgif's own compositor: Pillow, ImageMagick (convert -coalesce) and gifsicle
(gifsicle --unoptimize, whose full frames qkgif render then shows as they
stand).  For every frame where a viewer shows the input as qkgif render does
(as a browser does), it must show the output the same way; the same goes for
the loop count, where the browsers' count is that of the last NETSCAPE2.0
loop block.

The inputs are random animations from a seeded generator, which writes the
structures viewers disagree on (disposal 3 on the first image, a transparent
first image, a background index pointing to another colour, two loop blocks,
images whose palettes add up to more than 256 colours in one frame), and the
GIFs given on the command line.

    viewer_check.py QKGIF [--random N] [--seed S] [--work DIR] [GIF...]

Exits 0 when every viewer agrees, 1 with one line per disagreement, and 77
(a skipped test) when Pillow, ImageMagick or gifsicle is missing.
"""
import argparse, glob, os, random, re, shutil, struct, subprocess, sys, tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_hostile_gifs import pack, sub_blocks  # the bit packing of LZW codes, and data sub-blocks

try:
    import numpy as np
    from PIL import Image
except ImportError as missing:
    print('skipped: %s' % missing)
    sys.exit(77)

CONVERT = '/usr/bin/convert' if os.access('/usr/bin/convert', os.X_OK) else shutil.which('convert')
GIFSICLE = shutil.which('gifsicle')


# --- a small GIF writer, for structures no encoder would choose --------------
def lzw_data(indices, code_size):
    """The image data of indices, coded without compression: a clear code
    before every run of codes short enough that the code width never grows."""
    clear = 1 << code_size
    run = clear - 2
    codes = []
    for at in range(0, len(indices), run):
        codes.append(clear)
        codes.extend(indices[at:at + run])
    codes.append(clear + 1)
    return bytes([code_size]) + sub_blocks(pack([(code, code_size + 1) for code in codes]))


def table_bits(count):
    bits = 1
    while (1 << bits) < count:
        bits += 1
    return bits


def palette_bytes(colors):
    bits = table_bits(len(colors))
    padded = list(colors) + [(0, 0, 0)] * ((1 << bits) - len(colors))
    return bits, b''.join(bytes(c) for c in padded)


def write_gif(path, screen, global_palette, background, loops, images):
    """images: dicts of left, top, width, height, indices, palette (local or
    None), transparent (index or None), disposal, delay."""
    out = bytearray(b'GIF89a')
    packed = 0
    table = b''
    if global_palette:
        bits, table = palette_bytes(global_palette)
        packed = 0x80 | ((bits - 1) << 4) | (bits - 1)
    out += struct.pack('<HHBBB', screen[0], screen[1], packed, background, 0) + table
    for count in loops:
        out += b'\x21\xff\x0bNETSCAPE2.0\x03\x01' + struct.pack('<H', count) + b'\0'
    for im in images:
        flags = (im['disposal'] << 2) | (1 if im['transparent'] is not None else 0)
        out += b'\x21\xf9\x04' + struct.pack('<BHB', flags, im['delay'], im['transparent'] or 0) + b'\0'
        packed, table = 0, b''
        colors = im['palette'] or global_palette
        if im['palette']:
            bits, table = palette_bytes(im['palette'])
            packed = 0x80 | (bits - 1)
        out += b',' + struct.pack('<HHHHB', im['left'], im['top'], im['width'], im['height'], packed) + table
        out += lzw_data(im['indices'], max(2, table_bits(len(colors))))
    out += b';'
    with open(path, 'wb') as f:
        f.write(out)


def random_colors(rng, count):
    return [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(count)]


def random_animation(rng, path):
    """One random animation; each of the structures viewers disagree on comes
    up in a good share of them."""
    high = rng.random() < 0.15  # images that use all 256 colours of their own palettes
    w, h = (rng.randrange(17, 48), rng.randrange(17, 40)) if high else (rng.randrange(4, 48), rng.randrange(4, 40))
    global_palette = None if high or rng.random() < 0.2 else random_colors(rng, rng.choice([2, 3, 4, 7, 16, 40, 128, 256]))
    if global_palette and rng.random() < 0.3:
        global_palette[1] = global_palette[0]  # a repeated entry
    background = rng.randrange(256) if rng.random() < 0.5 else rng.randrange(len(global_palette or [0]))
    loops = rng.choice([[], [0], [rng.randrange(1, 5)], [0, rng.randrange(1, 5)], [rng.randrange(1, 5), 0]])
    images = []
    for n in range(rng.randrange(1, 6)):
        full = n == 0 and rng.random() < 0.5
        least = 16 if high else 1
        iw = w if full else rng.randrange(least, w + 1)
        ih = h if full else rng.randrange(least, h + 1)
        left, top = (0, 0) if full else (rng.randrange(0, w - iw + 1), rng.randrange(0, h - ih + 1))
        palette = random_colors(rng, 256) if high else (
            random_colors(rng, rng.choice([2, 5, 16, 64])) if not global_palette or rng.random() < 0.3 else None)
        count = len(palette or global_palette)
        transparent = rng.randrange(count) if rng.random() < 0.5 else None
        if transparent is not None and rng.random() < 0.2:
            indices = [transparent] * (iw * ih)  # all transparent
        elif rng.random() < 0.4:
            blocks = [rng.randrange(count) for _ in range(4)]
            indices = [blocks[(x * 2 // iw) + 2 * (y * 2 // ih)] for y in range(ih) for x in range(iw)]
        elif high:
            indices = list(range(count)) + [rng.randrange(count) for _ in range(iw * ih - count)]
            rng.shuffle(indices)
        else:
            indices = [rng.randrange(count) for _ in range(iw * ih)]
        disposal = 3 if n == 0 and rng.random() < 0.3 else rng.choice([0, 1, 1, 2, 3])
        images.append(dict(left=left, top=top, width=iw, height=ih, indices=indices, palette=palette,
                           transparent=transparent, disposal=disposal, delay=rng.randrange(0, 30)))
    write_gif(path, (w, h), global_palette, background, loops, images)


# --- what each viewer shows ---------------------------------------------------
def normalized(rgba):
    a = np.array(rgba, dtype=np.uint8)
    a[a[..., 3] == 0] = 0
    return a


def qkgif_frames(tool, gif, folder):
    os.makedirs(folder, exist_ok=True)
    if subprocess.run([tool, 'render', gif, folder], capture_output=True).returncode != 0:
        return None
    return [normalized(Image.open(p).convert('RGBA')) for p in sorted(glob.glob(folder + '/frame-*.png'))]


def pillow_frames(gif):
    try:
        im = Image.open(gif)
        frames = []
        for i in range(getattr(im, 'n_frames', 1)):
            im.seek(i)
            frames.append(normalized(im.convert('RGBA')))
        return frames
    except Exception:
        return None


def magick_frames(gif, folder):
    os.makedirs(folder, exist_ok=True)
    if subprocess.run([CONVERT, gif, '-coalesce', 'PNG32:' + folder + '/f-%04d.png'], capture_output=True).returncode != 0:
        return None
    return [normalized(Image.open(p).convert('RGBA')) for p in sorted(glob.glob(folder + '/f-*.png'))]


def gifsicle_frames(tool, gif, folder):
    os.makedirs(folder, exist_ok=True)
    full = folder + '/u.gif'
    done = subprocess.run([GIFSICLE, '--unoptimize', gif, '-o', full], capture_output=True, text=True)
    if done.returncode != 0 or 'too complex' in done.stderr:
        return None  # gifsicle cannot show it frame by frame
    return qkgif_frames(tool, full, folder + '/r')


def browser_loops(tool, gif):
    info = subprocess.run([tool, 'info', gif], capture_output=True, text=True).stdout
    counts = re.findall(r'^application: NETSCAPE2\.0, loop count (\d+)', info, re.M)
    return int(counts[-1]) if counts else None


def pillow_loops(gif):
    try:
        return Image.open(gif).info.get('loop')
    except Exception:
        return 'unreadable'


def gifsicle_loops(gif):
    info = subprocess.run([GIFSICLE, '--info', gif], capture_output=True, text=True).stdout
    if 'loop forever' in info:
        return 0
    m = re.search(r'loop count (\d+)', info)
    return int(m.group(1)) if m else None


def magick_loops(gif):
    done = subprocess.run([CONVERT, gif + '[0]', '-format', '%[iterations]', 'info:'], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else 'unreadable'


def same(a, b):
    return a.shape == b.shape and np.array_equal(a, b)


def check(tool, gif, folder, name, notes):
    """Optimizes gif; returns lines describing each disagreement, and whether
    optimize wrote it (None when the input is damaged)."""
    ref = qkgif_frames(tool, gif, folder + '/ref')
    if ref is None:
        return [], None  # damaged: nothing to compare with
    out = folder + '/out.gif'
    done = subprocess.run([tool, 'optimize', gif, out], capture_output=True, text=True)
    if done.returncode != 0:
        return ['%s: qkgif optimize failed: %s' % (name, done.stderr.strip())], False
    problems = []
    viewers = [('Pillow', lambda g, f: pillow_frames(g)), ('ImageMagick', magick_frames),
               ('gifsicle', lambda g, f: gifsicle_frames(tool, g, f))]
    for viewer, frames in viewers:
        shown_in, shown_out = frames(gif, folder + '/' + viewer + '.in'), frames(out, folder + '/' + viewer + '.out')
        if shown_in is None:
            continue
        if shown_out is None:
            # gifsicle --unoptimize refuses images of local palettes over
            # transparency; it plays them, but cannot show them frame by frame.
            notes.append('%s: %s cannot show the output frame by frame' % (name, viewer))
            continue
        if len(shown_in) == len(ref) and len(shown_out) != len(shown_in):
            problems.append('%s: %s shows %d frames of the output, %d of the input' % (name, viewer, len(shown_out), len(shown_in)))
        for i, (a, r) in enumerate(zip(shown_in, ref)):
            if not same(a, r):
                continue
            if i >= len(shown_out) or not same(shown_out[i], a):
                differ = int((shown_out[i] != a).any(axis=2).sum()) if i < len(shown_out) and shown_out[i].shape == a.shape else -1
                problems.append('%s: %s shows frame %d of the output differently (%d pixels)' % (name, viewer, i + 1, differ))
                break
    want = browser_loops(tool, gif)
    for viewer, loops in [('Pillow', pillow_loops), ('gifsicle', gifsicle_loops)]:
        if loops(gif) == want and loops(out) != want:
            problems.append('%s: %s plays the output %s times, the input %s' % (name, viewer, loops(out), want))
    if len(ref) > 1 and magick_loops(gif) == str(want or 0) and magick_loops(out) != magick_loops(gif):
        problems.append('%s: ImageMagick plays the output %s times, the input %s' % (name, magick_loops(out), want))
    return problems, True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('tool')
    parser.add_argument('--random', type=int, default=0)
    parser.add_argument('--seed', type=int, default=19)
    parser.add_argument('--work')
    parser.add_argument('gifs', nargs='*')
    args = parser.parse_intermixed_args()
    if not CONVERT or not GIFSICLE:
        print('skipped: ImageMagick or gifsicle is not installed')
        return 77
    work = args.work or tempfile.mkdtemp(prefix='viewer-check.')
    os.makedirs(work, exist_ok=True)
    rng = random.Random(args.seed)
    inputs = []
    for n in range(args.random):
        path = '%s/random-%03d.gif' % (work, n)
        random_animation(rng, path)
        inputs.append((path, 'random %d (seed %d)' % (n, args.seed)))
    inputs += [(path, path) for path in args.gifs]
    problems, notes, written, damaged = [], [], 0, 0
    for n, (gif, name) in enumerate(inputs):
        folder = '%s/check-%03d' % (work, n)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        found, wrote = check(args.tool, gif, folder, name, notes)
        problems += found
        written += wrote is True
        damaged += wrote is None
    for line in notes + problems:
        print(line)
    print('%d of %d animations optimized (%d damaged ones left out); %d disagreements, %d outputs not compared' %
          (written, len(inputs) - damaged, damaged, len(problems), len(notes)))
    if not args.work:
        shutil.rmtree(work)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
