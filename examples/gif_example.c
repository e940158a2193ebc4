/*
 * gif_example.c - qkgif from C: write a small looping animation, and read a
 * GIF file into a frame buffer.
 *
 *     qkgif_example_c animate OUT.gif       eight frames of a square crossing a 16x16 screen
 *     qkgif_example_c frames IN.gif [OUT.ppm]
 *
 * "frames" composes every image onto an RGB frame buffer of the screen's size
 * (honouring transparency and the disposal methods), prints the number of
 * frames, the loop count and a checksum of the last frame, and writes that
 * frame as a binary PPM when asked.  gif_example.cpp does the same in C++
 * through qkgif::Animation and prints the same lines for well-formed files.
 */
#include "qkgif.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ------------------------------------------------------------------------ */
/* Writing                                                                  */
/* ------------------------------------------------------------------------ */

enum { Side = 16, Square = 4, Frames = 8 };

/* The colour index of pixel x, y in a frame: a red square on white, with a blue frame line. */
static uint8_t animationPixel(int frame, int x, int y)
{
    int at = frame * (Side - Square) / (Frames - 1);
    if (x >= at && x < at + Square && y >= at && y < at + Square)
        return 2;
    if (x == 0 || y == 0 || x == Side - 1 || y == Side - 1)
        return 3;
    return 1;
}

typedef struct {
    int frame;
} FrameSource;

/* The writer asks for each row; the host fills row->count pixels and returns 1. */
static int32_t fillRow(int32_t kind, void *record, void *userData)
{
    const FrameSource *source = (const FrameSource *)userData;
    qkGifRowInfo *row = (qkGifRowInfo *)record;
    int x;
    if (kind != qkGifKindRow)
        return 0;
    for (x = 0; x < row->count; ++x)
        row->pixels[x] = animationPixel(source->frame, x, row->row);
    return 1;
}

static int animate(const char *path)
{
    static const qkGifPaletteEntry palette[4] = {{0, 0, 0, 0}, {255, 255, 255, 0}, {220, 30, 30, 0}, {40, 60, 200, 0}};
    static const uint8_t loopForever[3] = {1, 0, 0}; /* NETSCAPE2.0 sub-block 1: loop count 0 */
    qkGifScreenInfo screen;
    qkGifAppInfo loop;
    qkGifImageInfo image;
    FrameSource source;
    int ok = 1;
    qkGifHandle gif = qkGifOpenWriteFile(path);
    if (!gif) {
        fprintf(stderr, "cannot create %s\n", path);
        return 1;
    }

    memset(&screen, 0, sizeof screen);
    screen.width = Side;
    screen.height = Side;
    screen.backgroundIndex = 1;
    screen.hasGlobalPalette = 1;
    screen.colorCount = 4;
    screen.palette = palette;
    /* The screen and extensions give -1 when written, 0 when refused or a
     * write failed. */
    ok = qkGifWriteFile(gif, qkGifKindScreen, &screen) != 0;

    memset(&loop, 0, sizeof loop);
    memcpy(loop.identifier, "NETSCAPE", 8);
    memcpy(loop.authCode, "2.0", 3);
    loop.dataLength = 3;
    loop.data = loopForever;
    ok = ok && qkGifWriteFile(gif, qkGifKindApplication, &loop) != 0;

    for (source.frame = 0; source.frame < Frames && ok; ++source.frame) {
        memset(&image, 0, sizeof image);
        image.size = sizeof image;
        image.width = Side;
        image.height = Side;
        image.hasGraphicControl = 1;
        image.delay = 10;
        image.disposal = 1;
        image.rowCallback = fillRow;
        image.rowUserData = &source;
        /* An image gives 1 when written, 0 or -1 when not. */
        ok = qkGifWriteFile(gif, qkGifKindImage, &image) == 1;
    }
    /* The close writes the trailer and flushes: a full disk may show only here. */
    if (qkGifCloseWriteFile(gif) != 1)
        ok = 0;
    if (!ok)
        fprintf(stderr, "writing %s failed\n", path);
    return ok ? 0 : 1;
}

/* ------------------------------------------------------------------------ */
/* Reading into a frame buffer                                              */
/* ------------------------------------------------------------------------ */

typedef struct {
    int width, height;             /* the screen */
    unsigned char *canvas;         /* width * height RGB triplets */
    unsigned char *saved;          /* the canvas before an image with disposal 3 */
    qkGifPaletteEntry global[256];
    int globalCount;
    int background;
    /* The image being drawn. */
    qkGifPaletteEntry palette[256];
    int colorCount;
    int left, top, imageWidth, imageHeight;
    int transparent;               /* -1 for none */
    int disposal;
    int frames;
    long loopCount;                /* -1 when the file has none */
    int failed;                    /* out of memory */
} FrameBuffer;

static void paint(FrameBuffer *fb, int x, int y, const qkGifPaletteEntry *colour)
{
    unsigned char *at = fb->canvas + 3 * ((size_t)y * (size_t)fb->width + (size_t)x);
    at[0] = colour->red;
    at[1] = colour->green;
    at[2] = colour->blue;
}

/* What the previous image's disposal asks for before the next image is drawn. */
static void dispose(FrameBuffer *fb)
{
    static const qkGifPaletteEntry black = {0, 0, 0, 0};
    int x, y;
    if (fb->frames == 0)
        return;
    if (fb->disposal == 2) {
        /* Restore to background.  This frame buffer is RGB: with no alpha to
         * clear, it paints the background colour, the colour it started with.
         * qkgif::Animation and browsers clear the rectangle to transparent
         * instead; shown over the background, the two look the same. */
        const qkGifPaletteEntry *colour = fb->background < fb->globalCount ? &fb->global[fb->background] : &black;
        for (y = fb->top; y < fb->top + fb->imageHeight && y < fb->height; ++y)
            for (x = fb->left; x < fb->left + fb->imageWidth && x < fb->width; ++x)
                paint(fb, x, y, colour);
    } else if (fb->disposal == 3 && fb->saved) {
        memcpy(fb->canvas, fb->saved, 3 * (size_t)fb->width * (size_t)fb->height);
    }
}

/* Copies a palette the reader handed over, which is valid only during the callback. */
static int copyPalette(qkGifPaletteEntry *to, const qkGifPaletteEntry *from, int count)
{
    if (!from || count <= 0)
        return 0;
    if (count > 256)
        count = 256;
    memcpy(to, from, sizeof(qkGifPaletteEntry) * (size_t)count);
    return count;
}

static void startImage(FrameBuffer *fb, const qkGifImageInfo *image)
{
    dispose(fb);
    ++fb->frames;
    fb->left = image->left;
    fb->top = image->top;
    fb->imageWidth = image->width;
    fb->imageHeight = image->height;
    /* Without a local palette the record's palette is empty: use the global one. */
    if (image->hasLocalPalette)
        fb->colorCount = copyPalette(fb->palette, image->palette, image->colorCount);
    else
        fb->colorCount = copyPalette(fb->palette, fb->global, fb->globalCount);
    fb->transparent = image->hasGraphicControl && (image->transparent & 1) ? image->transparentIndex : -1;
    fb->disposal = image->hasGraphicControl ? (image->disposal & 7) : 0;
    if (fb->disposal == 3 && fb->canvas) {
        if (!fb->saved)
            fb->saved = (unsigned char *)malloc(3 * (size_t)fb->width * (size_t)fb->height);
        if (fb->saved)
            memcpy(fb->saved, fb->canvas, 3 * (size_t)fb->width * (size_t)fb->height);
    }
}

static void drawRow(FrameBuffer *fb, const qkGifRowInfo *row)
{
    int i, y = fb->top + row->row;
    if (!fb->canvas || y < 0 || y >= fb->height)
        return;
    for (i = 0; i < row->count; ++i) {
        int x = fb->left + i;
        int index = row->pixels[i];
        if (x >= fb->width)
            break;
        if (index != fb->transparent && index < fb->colorCount)
            paint(fb, x, y, &fb->palette[index]);
    }
}

/* One callback takes every record; the kind tells which struct it is. */
static int32_t onRecord(int32_t kind, void *record, void *userData)
{
    FrameBuffer *fb = (FrameBuffer *)userData;
    switch (kind) {
    case qkGifKindScreen: {
        const qkGifScreenInfo *screen = (const qkGifScreenInfo *)record;
        size_t x, pixels;
        fb->width = screen->width;
        fb->height = screen->height;
        fb->background = screen->backgroundIndex;
        if (screen->hasGlobalPalette)
            fb->globalCount = copyPalette(fb->global, screen->palette, screen->colorCount);
        pixels = (size_t)fb->width * (size_t)fb->height;
        fb->canvas = (unsigned char *)malloc(pixels ? 3 * pixels : 1);
        if (!fb->canvas) {
            fb->failed = 1;
            break;
        }
        /* The frame buffer starts as the background colour (black without a global palette). */
        memset(fb->canvas, 0, 3 * pixels);
        for (x = 0; x < pixels && fb->background < fb->globalCount; ++x)
            paint(fb, (int)(x % (size_t)fb->width), (int)(x / (size_t)fb->width), &fb->global[fb->background]);
        break;
    }
    case qkGifKindImage: startImage(fb, (const qkGifImageInfo *)record); break;
    case qkGifKindRow: drawRow(fb, (const qkGifRowInfo *)record); break;
    case qkGifKindApplication: {
        const qkGifAppInfo *app = (const qkGifAppInfo *)record;
        /* The loop count: sub-block 1 of a NETSCAPE2.0 (or ANIMEXTS1.0) extension. */
        int named = (memcmp(app->identifier, "NETSCAPE", 8) == 0 && memcmp(app->authCode, "2.0", 3) == 0) ||
                    (memcmp(app->identifier, "ANIMEXTS", 8) == 0 && memcmp(app->authCode, "1.0", 3) == 0);
        if (named && app->dataLength >= 3 && app->data[0] == 1)
            fb->loopCount = app->data[1] | (app->data[2] << 8);
        break;
    }
    default: break;
    }
    return 1;
}

/* FNV-1a over the frame buffer. */
static unsigned long checksum(const unsigned char *bytes, size_t count)
{
    unsigned long hash = 2166136261UL;
    size_t i;
    for (i = 0; i < count; ++i)
        hash = ((hash ^ bytes[i]) * 16777619UL) & 0xFFFFFFFFUL;
    return hash;
}

static int frames(const char *path, const char *ppmPath)
{
    FrameBuffer fb;
    int damaged, status = 0;
    qkGifHandle gif = qkGifOpenReadFile(path);
    if (!gif) {
        fprintf(stderr, "cannot read %s as GIF\n", path);
        return 1;
    }
    memset(&fb, 0, sizeof fb);
    fb.loopCount = -1;
    /* One call reads the file from its screen to its trailer.  A result of 0
     * means an image failed, its data corrupt or cut by the end of the file:
     * the parse ended behind it, and the frame shows its pixels up to there. */
    damaged = qkGifReadFile(gif, onRecord, &fb) == 0;
    qkGifCloseReadFile(gif);

    if (fb.failed || !fb.canvas) {
        fprintf(stderr, "%s: no frame buffer\n", path);
        status = 1;
    } else {
        size_t bytes = 3 * (size_t)fb.width * (size_t)fb.height;
        printf("screen %dx%d, %d frames, ", fb.width, fb.height, fb.frames);
        if (fb.loopCount < 0)
            printf("no loop count");
        else
            printf("loop count %ld", fb.loopCount);
        printf(", last frame %08lx%s\n", checksum(fb.canvas, bytes), damaged ? " (damaged image)" : "");
        if (ppmPath) {
            FILE *out = fopen(ppmPath, "wb");
            if (!out || fprintf(out, "P6\n%d %d\n255\n", fb.width, fb.height) < 0 ||
                fwrite(fb.canvas, 1, bytes, out) != bytes) {
                fprintf(stderr, "cannot write %s\n", ppmPath);
                status = 1;
            }
            if (out && fclose(out) != 0)
                status = 1;
        }
    }
    free(fb.canvas);
    free(fb.saved);
    return status;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "animate") == 0)
        return animate(argv[2]);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "frames") == 0)
        return frames(argv[2], argc == 4 ? argv[3] : NULL);
    fprintf(stderr, "usage: %s animate OUT.gif | frames IN.gif [OUT.ppm]\n", argv[0]);
    return 2;
}
