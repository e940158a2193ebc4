/*
 * Prints a GIF's screen size and image sizes: qkGifReadFile calls onRecord with the records it
 * reads, and userData carries main's image counter.
 */
#include <qkgif.h>
#include <stdio.h>

static int32_t onRecord(int32_t kind, void *record, void *userData)
{
    int *images = userData;
    if (kind == qkGifKindScreen) {
        const qkGifScreenInfo *screen = record;
        printf("screen %dx%d\n", (int)screen->width, (int)screen->height);
    } else if (kind == qkGifKindImage) {
        const qkGifImageInfo *image = record;
        printf("image %d: %dx%d\n", ++*images, (int)image->width, (int)image->height);
    }
    return 1; /* the reader ignores it */
}

int main(int argc, char **argv)
{
    int images = 0, result;
    qkGifHandle gif = qkGifOpenReadFile(argc > 1 ? argv[1] : NULL);
    if (!gif)
        return 1;
    result = qkGifReadFile(gif, onRecord, &images); /* 0: an image damaged or cut */
    qkGifCloseReadFile(gif);
    /* The comparison inverts the result: 0 becomes exit status 1, and other values become 0. */
    return result == 0;
}
