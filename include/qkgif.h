/*
 * qkgif.h - the public interface of qkgif, a small library that reads and
 * writes GIF files and offers the GIF flavour of LZW coding on its own.
 *
 * Reading is push-style: qkGifReadFile() parses a file and hands every block
 * to one host callback as a plain record.  Writing is block by block: the host
 * passes one record per qkGifWriteFile() call and supplies an image's rows
 * when the library asks for them.  qkLZWCompress() and qkLZWDecompress() code
 * raw GIF LZW streams through read and write procedures.
 *
 * The header is plain C99.  Records are fixed-layout structs of int32_t and
 * uint8_t fields; record kinds and results are named constants.  Nothing the
 * library returns needs to be freed by the host except the handles, which go
 * back to their close function.
 *
 * Thread safety: the library keeps no global mutable state.  Different
 * handles and different coder calls may be used on different threads at the
 * same time; one handle must be used by one thread at a time.  Callbacks are
 * always called synchronously, on the calling thread, inside the call.
 */
#ifndef QKGIF_H
#define QKGIF_H

#include <stdint.h>

/*
 * The library's version, defined here only: the build reads these three
 * numbers for the shared library's name (libqkgif.so.MAJOR), the CMake
 * package and qkgif.pc.  The major number changes with the binary interface.
 */
#define QKGIF_VERSION_MAJOR 1
#define QKGIF_VERSION_MINOR 1
#define QKGIF_VERSION_PATCH 0
#define QKGIF_VERSION_TEXT_(n) #n
#define QKGIF_VERSION_TEXT(n) QKGIF_VERSION_TEXT_(n)
#define QKGIF_VERSION_STRING                                                     \
    QKGIF_VERSION_TEXT(QKGIF_VERSION_MAJOR) "." QKGIF_VERSION_TEXT(QKGIF_VERSION_MINOR) "." \
    QKGIF_VERSION_TEXT(QKGIF_VERSION_PATCH)

/*
 * QKGIF_API marks the eight exported functions.  On Windows a host that links
 * qkgif.dll sees them as imported from it; a host that links a static build
 * of the library defines QKGIF_STATIC first.  The functions use the C
 * compiler's default calling convention (cdecl on 32-bit Windows), and
 * qkgif.dll exports them under their plain names.
 */
#if defined(_WIN32)
#if defined(QKGIF_STATIC)
#define QKGIF_API
#elif defined(QKGIF_BUILDING_LIBRARY)
#define QKGIF_API __declspec(dllexport)
#else
#define QKGIF_API __declspec(dllimport)
#endif
#elif defined(QKGIF_BUILDING_LIBRARY) && defined(__GNUC__)
#define QKGIF_API __attribute__((visibility("default")))
#else
#define QKGIF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Record kinds                                                             */
/* ------------------------------------------------------------------------ */

/*
 * Every record is identified by a kind number passed beside it.  The reader
 * delivers kinds 1 to 5 and 10; the writer accepts kinds 1 to 5 and asks the
 * host for kind-10 rows while it writes an image.
 */
enum {
    qkGifKindScreen = 1,      /* qkGifScreenInfo: logical screen and global palette */
    qkGifKindImage = 2,       /* qkGifImageInfo: image descriptor with its graphic control */
    qkGifKindPlainText = 3,   /* qkGifPlainTextInfo: plain text extension */
    qkGifKindComment = 4,     /* qkGifCommentInfo: comment extension */
    qkGifKindApplication = 5, /* qkGifAppInfo: application extension */
    qkGifKindRow = 10         /* qkGifRowInfo: one row of an image's pixel indices */
};

/* ------------------------------------------------------------------------ */
/* Records                                                                  */
/* ------------------------------------------------------------------------ */

/*
 * One colour, in the red, green, blue order of the file.  The reader sets
 * reserved to 0; the writer ignores it.
 */
typedef struct qkGifPaletteEntry {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
    uint8_t reserved;
} qkGifPaletteEntry;

/*
 * The host callback.  One callback receives every kind; it tells them apart
 * by kind and casts record to the matching struct.  The reader ignores the
 * return value.  As an image's row callback on the writing side, the return
 * value is the row's status: 1 the row was filled, 2 there are no more rows,
 * 0 or any other value a failure that ends the image.
 */
typedef int32_t (*qkGifCallback)(int32_t kind, void *record, void *userData);

/*
 * Kind 1: the logical screen and the global palette.  The reader delivers it
 * once per handle, before anything else.  The writer writes "GIF89a", the
 * logical screen descriptor and, when hasGlobalPalette is non-zero and
 * palette is not null, the global colour table.
 */
typedef struct qkGifScreenInfo {
    int32_t reserved;        /* reader: 0; writer: ignored */
    int32_t width;           /* logical screen width (16 bits in the file) */
    int32_t height;          /* logical screen height */
    int32_t backgroundIndex; /* background colour index; the writer uses the low 8 bits */
    int32_t hasGlobalPalette;/* 1 when a global palette is present */
    int32_t colorCount;      /* entries at palette (2 to 256 when read) */
    const qkGifPaletteEntry *palette; /* colorCount entries, or null */
    int32_t sorted;          /* the palette's sort flag; the writer uses the lowest bit */
} qkGifScreenInfo;

/*
 * Kind 2: an image descriptor with the values of the graphic control
 * extension that preceded it, and the row source for writing.  A delivered
 * record without a local palette has hasLocalPalette, colorCount, palette and
 * sorted all zero: it does not point to the global palette.
 */
typedef struct qkGifImageInfo {
    int32_t size;            /* reader: sizeof(qkGifImageInfo); writer: ignored */
    int32_t left;            /* image position and size (16 bits in the file) */
    int32_t top;
    int32_t width;
    int32_t height;
    int32_t interlaced;      /* 1 when the rows are stored in interlaced order */
    int32_t hasLocalPalette; /* 1 when a local palette is present */
    int32_t colorCount;      /* entries at palette */
    const qkGifPaletteEntry *palette;
    int32_t sorted;          /* the local palette's sort flag */
    uint8_t hasGraphicControl; /* non-zero when a graphic control belongs to the image */
    uint8_t transparent;     /* transparency flag (lowest bit) */
    uint8_t transparentIndex;
    int32_t delay;           /* hundredths of a second (16 bits in the file) */
    uint8_t userInput;       /* user-input flag (lowest bit) */
    uint8_t disposal;        /* disposal method (low 3 bits) */
    qkGifCallback rowCallback; /* reader: the callback of qkGifReadFile; writer: required row source */
    void *rowUserData;       /* passed to rowCallback */
} qkGifImageInfo;

/*
 * Kind 3: a plain text extension with its graphic control.  Note that here
 * the delay comes after the disposal method, unlike in qkGifImageInfo.
 */
typedef struct qkGifPlainTextInfo {
    int32_t reserved;        /* reader: 0; writer: ignored */
    int32_t left;            /* text grid position and size in pixels (16 bits) */
    int32_t top;
    int32_t width;
    int32_t height;
    int32_t cellWidth;       /* character cell size (8 bits) */
    int32_t cellHeight;
    int32_t foregroundIndex; /* text colours (8 bits) */
    int32_t backgroundIndex;
    uint8_t hasGraphicControl;
    uint8_t transparent;
    uint8_t transparentIndex;
    uint8_t userInput;
    uint8_t disposal;
    int32_t delay;           /* hundredths of a second */
    int32_t textLength;      /* bytes at text */
    const uint8_t *text;     /* not terminated */
} qkGifPlainTextInfo;

/* Kind 4: a comment extension. */
typedef struct qkGifCommentInfo {
    int32_t reserved;        /* reader: 0; writer: ignored */
    int32_t length;          /* bytes at data */
    const uint8_t *data;     /* not terminated */
} qkGifCommentInfo;

/* Kind 5: an application extension. */
typedef struct qkGifAppInfo {
    int32_t reserved;        /* reader: 0; writer: ignored */
    uint8_t identifier[8];   /* exactly as in the file, not terminated */
    uint8_t authCode[3];     /* authentication code */
    int32_t dataLength;      /* bytes at data */
    const uint8_t *data;     /* the data sub-blocks joined */
} qkGifAppInfo;

/*
 * Kind 10: one row of pixel indices, one byte per pixel.  When reading, the
 * host reads count bytes at pixels; count is the image width except possibly
 * for a last, short row of a cut-off image.  When writing, the host fills
 * count (= width) bytes at pixels; bytes it leaves untouched keep the values
 * of the previous row (zeros for the first).
 */
typedef struct qkGifRowInfo {
    int32_t reserved;        /* always 0 */
    int32_t row;             /* row number from the image's top edge */
    int32_t count;           /* bytes at pixels */
    int32_t one;             /* always 1 */
    uint8_t *pixels;
    int32_t width;           /* the image width */
} qkGifRowInfo;

/* ------------------------------------------------------------------------ */
/* LZW coder records and constants                                          */
/* ------------------------------------------------------------------------ */

/*
 * Supplies the next chunk of input: the procedure stores a byte count in
 * *count and the address of the bytes in *data, and returns a status.  For
 * qkLZWCompress the status is one of the qkLZWInput values; for
 * qkLZWDecompress a status above 0 means a chunk was supplied (any count from
 * 0 up) and 0 or less means the input has ended.  A chunk must stay valid and
 * unchanged until the next call.
 */
typedef int32_t (*qkLZWReadProc)(int32_t *count, const uint8_t **data, void *userData);

/*
 * Consumes the next chunk of output: count bytes (at least 1) at data, valid
 * only during the call.  qkLZWCompress ignores the return value;
 * qkLZWDecompress goes on only after a return of 1.
 */
typedef int32_t (*qkLZWWriteProc)(int32_t count, const uint8_t *data, void *userData);

typedef struct qkLZWCallbacks {
    qkLZWReadProc read;
    qkLZWWriteProc write;
    void *userData;          /* passed to both procedures */
    int32_t bufferSize;      /* output chunk size; only the last chunk may be shorter */
} qkLZWCallbacks;

typedef struct qkLZWParams {
    int32_t maxCodeBits;     /* not read: codes are at most 12 bits wide */
    uint8_t initialCodeSize; /* LZW minimum code size: bits of a root symbol */
} qkLZWParams;

/* Input statuses of the read procedure given to qkLZWCompress. */
enum {
    qkLZWInputFailed = 0,    /* the input failed: the encoder stops with qkLZWResultReadFailed */
    qkLZWInputData = 1,      /* *count (at least 1) bytes are at *data */
    qkLZWInputEnd = 2        /* no more input: the encoder finishes the stream */
};

/* Results of qkLZWCompress and qkLZWDecompress: one numbering for both. */
enum {
    qkLZWResultOk = 0,             /* the stream was coded completely */
    qkLZWResultReadFailed = 1,     /* encoder: the read procedure returned qkLZWInputFailed */
    qkLZWResultNoMemory = 2,       /* working memory could not be allocated; nothing was read or written */
    qkLZWResultBadReadStatus = 3,  /* encoder: the read procedure returned a status other than 0, 1, 2 */
    qkLZWResultDecodeFailed = 4,   /* decoder: invalid code, unusable code size, or a write returned other than 1 */
    qkLZWResultBadInput = 5        /* encoder: arguments or input outside the limits (see below); decoder: null arguments, a chunk of negative count or null data */
};

/* ------------------------------------------------------------------------ */
/* File handles                                                             */
/* ------------------------------------------------------------------------ */

/* An open GIF file.  Opaque; obtained from an open function, given back to
 * the matching close function. */
typedef struct qkGifFile *qkGifHandle;

/*
 * qkGifOpenReadFile() opens the file named by path (a NUL-terminated 8-bit
 * name, opened as fopen() would: on Windows in the ANSI code page) in binary
 * mode for reading, reads its first 13 bytes (signature, version and logical
 * screen descriptor) and checks that they start with "GIF".  Any version is
 * accepted.  Returns a new read handle, or null when path is null, memory
 * runs out, the file cannot be opened, is shorter than 13 bytes or does not
 * start with "GIF"; nothing stays open after a failure.
 */
QKGIF_API qkGifHandle qkGifOpenReadFile(const char *path);

/* qkGifCloseReadFile() closes the file and releases the handle.  A null
 * handle does nothing. */
QKGIF_API void qkGifCloseReadFile(qkGifHandle handle);

/*
 * qkGifOpenWriteFile() creates the file named by path (an 8-bit name, as
 * for qkGifOpenReadFile) in binary mode, truncating an existing one, and
 * returns a new write handle; null when path is null, memory runs out or the
 * file cannot be created.  Nothing is written until the first
 * qkGifWriteFile() call.
 */
QKGIF_API qkGifHandle qkGifOpenWriteFile(const char *path);

/*
 * qkGifCloseWriteFile() writes the GIF trailer (0x3B), flushes and closes
 * the file and releases the handle.  Returns 1 when the trailer was written
 * and the flush and the close succeeded, with no failed write on the handle
 * before; 0 otherwise, and for a null handle, which does nothing else.  The
 * handle is released in every case but one: called from the row callback of
 * an image being written on the same handle, it returns 0 and does nothing,
 * and that image fails (see qkGifWriteFile()).  Writes are buffered: the bytes still
 * held in the stream's buffer reach the file only here, so a failure with
 * them (a full disk, say) shows in this result alone, after every
 * qkGifWriteFile() call reported success.  A file is complete only when this
 * returns 1.
 */
QKGIF_API int32_t qkGifCloseWriteFile(qkGifHandle handle);

/* ------------------------------------------------------------------------ */
/* Reading and writing                                                      */
/* ------------------------------------------------------------------------ */

/*
 * qkGifReadFile() parses the file from where the handle stands to the
 * trailer, the end of the file, or the first block at which it stops, and
 * calls callback(kind, record, userData) for every block in file order: the
 * screen (kind 1, on the first call for a handle only), then images (kind 2,
 * each followed by its rows, kind 10), plain text (3), comment (4) and
 * application (5) extensions.  Graphic control extensions are folded into the
 * image or plain text record that follows them.
 *
 * One call reads a well-formed file from its screen to its trailer, and
 * reads nothing after the trailer: a host calls it once per file.  The path
 * may name a pipe (a FIFO, /dev/stdin), which reads like a file.
 *
 * Records and every buffer they point to belong to the library and are valid
 * only until the callback returns.
 *
 * Returns -1 when no image was decoded in this call (also for a null handle
 * or a null callback, which make no call back); 1 when the last image decoded
 * in this call was decoded completely; 0 when an image failed: its data was
 * corrupt, or the file ended inside it (a cut file).  The parse ended right
 * after the failed image, whose rows up to the fault or the cut were all
 * delivered.  After a 0 a further call on the same handle reads nothing and
 * makes no call back: it returns -1 when the file ended inside the image, 0
 * when the image failed otherwise (corrupt data, a code size above 11, no
 * memory), so a host can tell a cut file from a damaged one.  The limits
 * section below says what ends a parse and what a further call on the same
 * handle reads.
 */
QKGIF_API int32_t qkGifReadFile(qkGifHandle handle, qkGifCallback callback, void *userData);

/*
 * qkGifWriteFile() appends the block for one record to the file: kind 1
 * (qkGifScreenInfo) the header, logical screen descriptor and global colour
 * table; kind 2 (qkGifImageInfo) the graphic control extension when
 * hasGraphicControl is non-zero, the image descriptor, the local colour table
 * and the image data, whose rows it requests from record->rowCallback;
 * kinds 3, 4, 5 the plain text, comment and application extensions.  The
 * record is only read, and only during the call.  The host writes one screen
 * first, then the other blocks in file order, and closes the handle; the
 * library checks no order of calls (see the limits below).
 *
 * Returns, for kinds 1, 3, 4 and 5: -1 when the block was written; 0 when
 * the record was refused (see the limits below; nothing is written then) or
 * a write of the block failed.  For kind 2: 1 when the image was written
 * completely; 0 when a write of it failed, the image failed (no memory, a
 * failure status from rowCallback, a pixel too large for the code size), or
 * a failed write on the handle has been reported by the end of the image,
 * also one from an earlier block; -1 when the record was refused before
 * anything was written, a null record included.  0 for a null handle, a
 * null record of another kind and a kind other than 1 to 5, which write
 * nothing.  After a 0 from a write failure the file is not a valid GIF; the
 * bytes written so far stay in it.
 *
 * A handle is busy while it writes an image: a call of qkGifWriteFile() or
 * qkGifCloseWriteFile() on it from inside that image's rowCallback returns
 * 0 and writes nothing, and the image being written fails (0) at the row
 * whose callback made the call, without a block terminator.  The handle
 * then serves the next call as before.  Writes are
 * buffered, so a block whose bytes are still in the buffer counts as
 * written: a failure there shows in a later call or at qkGifCloseWriteFile().
 */
QKGIF_API int32_t qkGifWriteFile(qkGifHandle handle, int32_t kind, const void *record);

/* ------------------------------------------------------------------------ */
/* LZW coding                                                               */
/* ------------------------------------------------------------------------ */

/*
 * qkLZWCompress() turns the bytes supplied by callbacks->read into a GIF LZW
 * code stream with root symbols of params->initialCodeSize bits, and hands it
 * to callbacks->write in blocks of exactly callbacks->bufferSize bytes, the
 * last holding the remaining 1 to bufferSize bytes.  The stream starts with a
 * clear code and ends with the end code; after code 4095 has been assigned,
 * the encoder writes a clear code and starts again.
 *
 * Returns qkLZWResultOk after the read procedure returned qkLZWInputEnd and
 * the whole stream was written; qkLZWResultReadFailed or
 * qkLZWResultBadReadStatus when the read procedure failed or returned an
 * unknown status; qkLZWResultNoMemory; qkLZWResultBadInput (see the limits
 * below).  On a failure after coding began, the bits not yet written are
 * dropped and no end code follows.  Write results are ignored.
 */
QKGIF_API int32_t qkLZWCompress(const qkLZWCallbacks *callbacks, const qkLZWParams *params);

/*
 * qkLZWDecompress() decodes the GIF LZW code stream supplied in chunks of
 * any length by callbacks->read and hands the decoded bytes to
 * callbacks->write in chunks of exactly callbacks->bufferSize bytes, with one
 * shorter last chunk; it never writes an empty chunk and never calls read
 * before it needs the bits, nor after the end code.
 *
 * Returns qkLZWResultOk when the end code was read or the input ended (a
 * partly read code is dropped; decoded bytes are all written);
 * qkLZWResultNoMemory; qkLZWResultDecodeFailed for an invalid code (the
 * bytes decoded before it are all written, the last of them as a shorter
 * chunk), an unusable code size (see below), or a write that returned other
 * than 1 (nothing more is written then; the status of the final, partly
 * filled chunk is not examined); qkLZWResultBadInput when callbacks, params
 * or a procedure is null, or when read supplies a chunk with a negative
 * count, or a positive count at a null pointer (see below).
 */
QKGIF_API int32_t qkLZWDecompress(const qkLZWCallbacks *callbacks, const qkLZWParams *params);

/* ------------------------------------------------------------------------ */
/* Limits and the choices the library makes for input it does not accept   */
/* ------------------------------------------------------------------------ */

/*
 * LZW encoder: callbacks, params, read and write must not be null, bufferSize
 * must be at least 2 and initialCodeSize 2 to 11; otherwise the result is
 * qkLZWResultBadInput and neither procedure is called.  A chunk supplied with
 * qkLZWInputData must hold at least 1 byte at a non-null address, and every
 * byte must be below 2 to the power of initialCodeSize; otherwise coding
 * stops with qkLZWResultBadInput as after a read failure, so no corrupt
 * stream is ever completed.
 *
 * LZW decoder: an initialCodeSize above 11 leaves no room for strings in the
 * 4096-code table; it gives qkLZWResultDecodeFailed before the read procedure
 * is called.  Sizes 0 and 1 are decoded by the general rules.  A bufferSize
 * of 0 or less decodes and checks the stream but discards the bytes: write is
 * never called, and the result is that of the code stream.  A chunk that read
 * supplies with a status above 0 but a negative count, or a count above 0 and
 * a null pointer, stops decoding with qkLZWResultBadInput: read is not called
 * again, and bytes decoded but not yet written in a full chunk are dropped.
 * A count of 0 is an empty chunk, whatever the pointer.
 *
 * Reader: a null handle or callback gives -1 without any call back.  An
 * image of width or height 0 delivers its image record and no row; its data
 * is passed over undecoded, it counts as decoded completely (result 1), and
 * the parse goes on.  An image whose LZW code size byte is above 11 fails
 * (result 0) without any of its data being read.  Rows beyond an image's
 * height are not delivered; a code stream that holds a complete row more
 * than the height makes the image fail (result 0) after all its rows were
 * delivered.  A corrupt code stream fails the image (result 0) after the
 * pixels decoded before the fault were delivered, the last of them as a
 * short row.  A data sub-block cut short by the end of the file hands over
 * the bytes it has, so a cut file delivers every pixel before the cut; the
 * image then fails (result 0), as does one whose file ends anywhere from
 * its code size byte to its block terminator, even after every pixel.  An
 * image whose code stream ends early, or has no end code, but whose data
 * ends with its terminator counts as decoded completely (result 1), and the
 * parse goes on.
 *
 * Every extension is read as a chain of sub-blocks by their size bytes.  A
 * graphic control takes its fields from its first sub-block when that holds
 * at least 4 bytes (a shorter one is ignored: a graphic control pending
 * before it stays pending), and the sub-blocks after it are passed over.
 * The fixed fields of a plain text (12 bytes) and an application extension
 * (11 bytes) come from their first sub-block, however long it is: fields it
 * does not reach are 0, and its bytes beyond the fields start the delivered
 * text or data, followed by the later sub-blocks.
 *
 * A plain text, comment or application extension whose data chain is empty
 * (its first size byte is the terminator) is delivered with a length of 0
 * and a data pointer that is not null, and the parse goes on; a pending
 * graphic control stays pending across an empty comment or application
 * extension, and an empty plain text takes it as any plain text does.  Data
 * sub-blocks that follow the one holding an image's end code are passed
 * over, up to and including the image's block terminator, so the next block
 * is read.  Extension data from a pipe, a terminal or a device is read into
 * a buffer that grows as its sub-blocks arrive; from a regular file it is
 * walked first and read into a buffer of exactly its size.  Either way it
 * costs no system call per sub-block.
 *
 * A parse ends at the trailer, at the end of the file, at a byte where a
 * block should start that starts none (zero bytes between blocks start none
 * but are passed over, as is the terminator some encoders leave after an
 * image's data), after an image that failed to
 * decode (its remaining data is not passed over), and where the fixed bytes
 * of a block, a colour table, a code size byte, the first sub-block of a
 * graphic control, plain text or application extension, or the sub-blocks
 * of an unrecognised extension are cut short.  An extension whose data chain
 * is cut off by the end of the file is delivered with the data it has, also
 * inside a sub-block; a comment cut off before its first size byte is not
 * delivered.  An extension whose data cannot be delivered, because it holds
 * more than 2^31 - 1 bytes or finds no memory, is passed over to its
 * terminator, and the parse ends there, at a block boundary.  A further call
 * on the same handle resumes where the previous one stopped reading, with no
 * graphic control pending: behind the trailer, it parses whatever bytes
 * follow (at the end of the file it returns -1 without any call back).
 * After a failed image it reads nothing, as qkGifReadFile() says.  No
 * file, however damaged, makes the reader read or write outside a buffer,
 * loop forever, or keep memory after the call.
 *
 * Writer: the host writes exactly one screen (kind 1), first, then the other
 * blocks in the order they are to stand in the file, and closes the handle,
 * which writes the trailer.  The library checks no order: it appends every
 * block where the file stands, so a block before the screen or a second
 * screen makes a file that decoders reject (qkgif.hpp's Writer refuses
 * both).
 *
 * Results of qkGifWriteFile per kind: 1, 3, 4 and 5 give -1 written, 0
 * refused or failed; 2 gives 1 written, 0 failed, -1 refused (a null record
 * too); a null handle, a null record of another kind, an unknown kind and a
 * call from inside an image's row callback give 0.  The first write that fails ends the
 * block, except within image data: the coder goes on past a sub-block that
 * could not be written, and the image returns 0 at its end.  Nothing written
 * is sought back or truncated.  A failure still held in the stream's buffer
 * shows only in a later call or at qkGifCloseWriteFile().
 *
 * These records are refused before any byte of their block is written: a
 * width or height (screen, image, plain text grid) below 0 or above 65535; an
 * image of width 0 with a height above 0; an image without rowCallback whose
 * height is above 0; a negative length, or a null payload pointer with a
 * positive length (plain text, comment, application); a colour table to be
 * written (flag non-zero and palette not null) with a colorCount below 1 or
 * above 256.  A colorCount from 1 to 256 that is not a power of two is
 * rounded up to the next power of two (at least 2): the table is declared
 * with that size and filled with zero entries after the host's colours; the
 * screen's colour resolution is derived from the rounded count too, with or
 * without a table.  Left, top and delay are written as their low 16 bits, and
 * colour indices and cell sizes as their low 8 bits.  Any non-zero interlaced
 * value means interlaced, for the descriptor's flag and the row order alike.
 *
 * An image's LZW code size is log2 of the number of entries its local colour
 * table is declared with, when it has a local table of more than 2 entries;
 * otherwise log2 of the number of entries the last screen declared in its
 * colour resolution, with or without a global table, or 8 before any screen;
 * and never less than 2.  A pixel at or above 2 to the power of the image's
 * code size stops the image: qkGifWriteFile returns 0 and no block
 * terminator follows, so no decoder mistakes the data for a complete image.
 */

#ifdef __cplusplus
}
#endif

#endif /* QKGIF_H */
