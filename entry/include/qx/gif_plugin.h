/* The GIF plug-in libQx9GifD.so, as a host sees it: the information records,
 * the three entry points of the 32-bit Windows module this plug-in was
 * written as, and the frame query. A host either links the library or loads
 * it with dlopen and looks the names up with dlsym (the typedefs below give
 * the pointer types).
 *
 * Every call sets a status code that the host reads with QXGetErrorStatus()
 * of the common library: 0 success, 1 cancelled, 2 progress display did not
 * open, 4 image kind cannot be saved as GIF, 6 failure; and with it a reason
 * (QXGetErrorReason, QXErrorReasonText) that says which cause it was.
 *
 * Threads: every function here and in qx/comlib.h may be called from several
 * threads at once, each call on its own thread; the status and the reason
 * are per thread. A data-file handle and a memory block take one call at a
 * time: two calls that run together must not share a block (a GIF, a dib or
 * a *memoryBlock) when either may write or free it. With progressParam 0
 * each thread's call opens that thread's own progress display (qx/comlib.h
 * says how the displays share the terminal and Ctrl-C); a registered
 * receiver runs on the thread of the call that reports.
 *
 * fork(): a process may fork while a call runs (from a progress receiver,
 * say). The parent's call goes on unharmed. The child has none of the
 * call's locks (its copies of them are closed at the fork) and none of its
 * worker threads, whose work it does on its own thread: a call that it goes
 * on with ends without waiting for them, in memory with the parent's
 * result, and in a file with failure (status 6, QX_REASON_NO_TEMP_FILE),
 * since the temporary file it would write is its parent's and is left
 * alone. A child should exit or exec rather than go on with a call.
 *
 * The headers compile as C89 and later and as C++11 and later.
 */
#ifndef QX_GIF_PLUGIN_H
#define QX_GIF_PLUGIN_H

#include <qx/comlib.h>
#include <qx/platform.h>
#include <qx/version.h>

#ifdef __cplusplus
#include <cstddef>
extern "C" {
#else
#include <stddef.h>
#endif

/* The host's information record, 2128 bytes with fixed offsets. Fields that
 * a query does not reach keep what the caller put there. */
typedef struct GifFileInfo {
    int16_t colorDepth;       /* 0: bits of the chosen image, 1 to 8 */
    uint8_t reserved2[10];    /* 2 */
    uint32_t imageWidth;      /* 12 */
    uint32_t imageHeight;     /* 16 */
    int32_t rowBytes;         /* 20: rows of colorDepth bits padded to 4 bytes */
    int32_t imageBytes;       /* 24: imageHeight x rowBytes */
    uint16_t gifVersion;      /* 28: 6 for GIF87a, 7 for GIF89a */
    uint16_t interlaceFlag;   /* 30 */
    uint16_t imageCount;      /* 32: images in the file (low 16 bits) */
    uint8_t reserved34[6];    /* 34 */
    char commentText[2048];   /* 40: the last comment, zero-terminated */
    uint8_t reserved2088[40]; /* 2088 */
} GifFileInfo;

/* What a host needs to show one image of an animation, 76 bytes (72 before
 * skippedBytes), all fields 32-bit. The caller sets structSize to the size of the record it knows;
 * nothing past it is written, so the record can grow. */
typedef struct GifFrameInfo {
    uint32_t structSize;      /* 0: set by the caller */
    uint32_t imageCount;      /* 4: every image of the stream, all 32 bits */
    uint32_t screenWidth;     /* 8: the logical screen */
    uint32_t screenHeight;    /* 12 */
    int32_t backgroundIndex;  /* 16: -1 without a global table */
    uint32_t globalColors;    /* 20: 0 without a global table */
    int32_t loopCount;        /* 24: -1 without a looping extension, 0 for ever */
    int32_t left;             /* 28: image imageIndex on the screen */
    int32_t top;              /* 32 */
    uint32_t width;           /* 36 */
    uint32_t height;          /* 40 */
    uint32_t localColors;     /* 44: 0 when it uses the global table */
    int32_t interlaced;       /* 48: 1 when its rows are interlaced */
    int32_t disposal;         /* 52: from its graphic control extension, 0 without */
    uint32_t delay;           /* 56: hundredths of a second, 0 without */
    int32_t transparentIndex; /* 60: -1 for none */
    int32_t userInput;        /* 64: 1 when it waits for user input */
    int32_t complete;         /* 68: 1 when its sub-blocks end inside the data */
    uint32_t skippedBytes;    /* 72: bytes ignored since the previous image (or
                               * the header) before its descriptor: 0 in a
                               * well-formed stream */
} GifFrameInfo;

/* Fills info about image imageIndex of the GIF (a negative index counts as
 * 0). Returns 1 when the GIF holds image rows, else 0. A null or empty
 * fileName reads memoryBlock instead. A null info: 0, status 6, reason
 * QX_REASON_BAD_ARGUMENT. */
QX_EXPORT int32_t QXAPI _QXGifFileInfo(const char* fileName, HGLOBAL memoryBlock,
                                       int32_t imageIndex, GifFileInfo* info);

/* Fills frame with the stream's fields and those of image imageIndex (a
 * negative index counts as 0) without decoding anything; the same source
 * rule as _QXGifFileInfo. The graphic control fields are those of the last
 * graphic control extension before the image (after the image before it),
 * none when that one is malformed; the loop count is
 * that of the first looping application extension (NETSCAPE2.0 or
 * ANIMEXTS1.0). Returns 1 with status 0 when the image exists; otherwise 0
 * with status 6, the stream fields filled when the header was readable and
 * the image fields 0. A null frame: 0, status 6, QX_REASON_BAD_ARGUMENT. */
QX_EXPORT int32_t QXAPI _QXGifFrameInfo(const char* fileName, HGLOBAL memoryBlock,
                                        int32_t imageIndex, GifFrameInfo* frame);

/* Reads image imageIndex into a new unlocked 1-, 4- or 8-bit DIB that the
 * caller owns; null on failure. An image of more pixels than QXSetPixelLimit
 * allows is refused before its DIB is allocated. progressParam 0 opens the common library's
 * progress display with the three dialog arguments; any other value is
 * passed to every progress report (see QXRegisterProgressReceiver). */
QX_EXPORT HGLOBAL QXAPI _QXGifFileLoad(const char* fileName, HGLOBAL memoryBlock,
                                       int32_t imageIndex, uint32_t progressParam,
                                       uint32_t dialogArg1, uint32_t dialogArg2,
                                       uint32_t dialogArg3);

/* Writes a 1-, 4- or 8-bit DIB as a GIF89a. append 0: a GIF of this one image;
 * nonzero: the image becomes the last frame of the existing GIF, an animation.
 * With no fileName the GIF lives in a memory block: *memoryBlock names the
 * existing GIF on input (when appending) and receives the new one on success.
 * Returns 1 on success; a failure or a cancel leaves the old GIF as it was.
 *
 * An append writes the existing GIF again with the new image behind it.
 * Each existing frame keeps:
 *   - its position (left and top of its image descriptor);
 *   - from the graphic control extension before it: its disposal method when
 *     that is not 0 (0 or no extension: 1, do not dispose), its user-input
 *     flag, its transparent index when it has one, and its delay when that is
 *     not 0;
 *   - its pixels and colour table (as a local table of 2, 16 or 256 entries).
 * It takes this call's interlacing, and, where it had none of its own, this
 * call's transparent colour (looked up in its table) and delay. The logical
 * screen is at least the existing one and holds every frame. The result has
 * the looping extension and one comment, this call's, after the new image;
 * other comments and extensions of the existing GIF are not kept. The new
 * image sits at 0, 0 with disposal 1 and this call's settings. An existing
 * GIF that gave no image makes a one-image GIF as append 0 does (no looping
 * extension), except that its graphic control extension holds this call's
 * delay, which the next append keeps as that frame's own; a one-image GIF
 * saved with append 0 has delay 0, so its frame takes the appending call's.
 *
 * With a pixel limit set (QXSetPixelLimit), an append also has a budget for
 * the whole call: the existing images and the new one together may hold at
 * most 16 times the limit in pixels. A GIF over it is refused before any of
 * it is decoded (0, status 6, QX_REASON_TOO_LARGE), as is any one image over
 * the limit.
 *
 * Saves to a file (append or not) hold an exclusive lock on it, from before
 * the existing GIF is read until the result has replaced it, so saves to one
 * file from several processes or threads follow each other. The lock is on
 * the file itself; an append to a name with no file yet creates it only where
 * no other save has meanwhile, else starts again on it. While another save
 * holds it, each try reports progress 0 of 0; a cancel there returns 0 with
 * status 1 and writes nothing.
 * In memory mode the caller owns the block and orders its own calls. */
QX_EXPORT int32_t QXAPI _QXGifFileSave(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                                       int32_t interlaced, int32_t transparent,
                                       uint32_t transparentRed, uint32_t transparentGreen,
                                       uint32_t transparentBlue, int32_t append, uint32_t delay,
                                       const char* comment, uint32_t progressParam,
                                       uint32_t dialogArg1, uint32_t dialogArg2,
                                       uint32_t dialogArg3);

/* ---- The animation reader ----
 * A handle on a GIF opened once, for hosts that play or convert animations:
 * every image is reached at the cost of that image alone. 0 is no reader; a
 * stale, closed or forged handle is refused (0, status 6,
 * QX_REASON_BAD_ARGUMENT), as is a handle already in a call on another
 * thread: a handle takes one call at a time, and handles on different
 * threads are independent. */
typedef uint32_t HGIFREADER;

/* Opens the GIF by the source rule of _QXGifFileInfo. A file is read once; a
 * memory block is read where it is and stays locked until the close (leave
 * it unchanged until then). One walk lists every image without decoding
 * any; progress reports the share of the source walked. A stream cut short
 * opens with what it holds. Not a GIF, unreadable, or cancelled: 0 with the
 * status and reason. */
QX_EXPORT HGIFREADER QXAPI _QXGifOpenReader(const char* fileName, HGLOBAL memoryBlock,
                                            uint32_t progressParam, uint32_t dialogArg1,
                                            uint32_t dialogArg2, uint32_t dialogArg3);
/* Exactly what _QXGifFrameInfo gives on the same source and index. */
QX_EXPORT int32_t QXAPI _QXGifReaderFrameInfo(HGIFREADER reader, int32_t imageIndex,
                                              GifFrameInfo* frame);
/* Exactly the DIB, progress reports, status and reason of _QXGifFileLoad on
 * the same source and index, at the cost of that image alone. */
QX_EXPORT HGLOBAL QXAPI _QXGifReaderLoad(HGIFREADER reader, int32_t imageIndex,
                                         uint32_t progressParam, uint32_t dialogArg1,
                                         uint32_t dialogArg2, uint32_t dialogArg3);
/* A new unlocked 32-bit DIB (BITMAPINFOHEADER, BI_RGB, bottom-up, each pixel
 * blue, green, red, alpha) of the logical screen as a viewer shows image
 * imageIndex: the screen starts fully transparent (the background colour is
 * not painted); each image is drawn over it, its transparent pixels leaving
 * the screen as it was, clipped to the screen; before the next image,
 * disposal 2 clears its rectangle to transparent and 3 restores what was
 * under it. In ascending order each call draws one image. A screen of more
 * pixels than QXSetPixelLimit allows is refused (QX_REASON_TOO_LARGE); an
 * image that does not load fails the call as _QXGifReaderLoad would. */
QX_EXPORT HGLOBAL QXAPI _QXGifReaderCompose(HGIFREADER reader, int32_t imageIndex,
                                            uint32_t progressParam, uint32_t dialogArg1,
                                            uint32_t dialogArg2, uint32_t dialogArg3);
/* Releases the reader: every block and lock it holds. 1, or 0 for a bad
 * handle. */
QX_EXPORT int32_t QXAPI _QXGifCloseReader(HGIFREADER reader);
/* ---- The animation writer ---------------------------------------------
 * A GIF built frame by frame in one pass: each frame is encoded once and
 * written once. The handle is a 32-bit value from a table with a generation
 * count: 0 is none, and a stale, closed or forged handle is refused (status
 * 6, QX_REASON_BAD_ARGUMENT). A handle takes one call at a time. Records
 * start with structSize, set by the caller; fields past it take their
 * defaults. */
typedef uint32_t HGIFWRITER;

#define QX_GIF_WRITE_OPTIMIZE 1u /* lossless: each frame as the least that changes the screen */
#define QX_GIF_WRITE_APPEND 2u   /* the frames follow the GIF at the destination */
/* With QX_GIF_WRITE_OPTIMIZE only: a frame that changes nothing on the
 * screen is not written and its delay is added to the frame before, where
 * both have a delay, neither waits for user input, both keep what they draw
 * (disposal -1, 0 or 1) and the sum fits. The GIF then has fewer images than
 * frames were added, and shows the same thing for the same time. */
#define QX_GIF_WRITE_MERGE_REPEATS 4u

typedef struct GifWriterSettings {
    uint32_t structSize;   /* 0 */
    uint32_t screenWidth;  /* 4: 0 (the default): grown to cover every frame */
    uint32_t screenHeight; /* 8: the same */
    int32_t loopCount;   /* 12: -1 no looping extension, 0 for ever (the default), else the count */
    uint32_t flags;      /* 16: the QX_GIF_WRITE_ flags above; default 0 */
    HGLOBAL globalTable; /* 20: a DIB whose colour table becomes the global table; 0 for none */
} GifWriterSettings;

typedef struct GifFrameSettings {
    uint32_t structSize; /* 0 */
    int32_t left;        /* 4: 0 to 65535, default 0 */
    int32_t top;         /* 8 */
    uint32_t delay;      /* 12: hundredths of a second, 0 to 65535, default 0 */
    int32_t disposal;    /* 16: 0 to 3; -1 (the default): 1, or what an optimised frame needs */
    int32_t userInput;   /* 20: default 0 */
    int32_t transparentIndex; /* 24: an index of the DIB's table, -1 (the default) for none */
    int32_t interlaced;       /* 28: default 0 */
    /* 32: 0 (the default) codes every pixel exactly; 1 to 200 lets the LZW
     * coder take, for a pixel, another index of the frame's table whose
     * colour lies near its own (roughly the allowed colour distance; its
     * error is carried on to the pixels after it), so that strings run
     * longer; the transparent index is always kept exact */
    uint32_t lossy;
} GifFrameSettings;

/* Opens a writer: a non-empty fileName writes that file, else *memoryBlock
 * gets the GIF at the close (the pointer must stay valid until then). In
 * file mode the destination's save lock is held from the open to the close.
 * settings null: every default. The comment, if any, is written once, before
 * the first image this writer writes. With QX_GIF_WRITE_APPEND the GIF at
 * the destination (a missing file or *memoryBlock 0: none) comes first,
 * every byte of it up to its trailer kept; its screen, global table and
 * looping extension stay (the settings' are not used) and the screen grows
 * only where a new frame needs it. A file is extended in place where its
 * trailer is its last byte and its screen need not grow: until the close
 * commits, the file holds the old GIF with bytes after its trailer, and the
 * commit is one byte written over the old trailer. In memory mode with
 * append, the committed close releases the old block, as an append of
 * _QXGifFileSave does. Returns 0 on failure. */
QX_EXPORT HGIFWRITER QXAPI _QXGifOpenWriter(const char* fileName, HGLOBAL* memoryBlock,
                                            const GifWriterSettings* settings, const char* comment,
                                            uint32_t progressParam, uint32_t dialogArg1,
                                            uint32_t dialogArg2, uint32_t dialogArg3);
/* Adds a 1-, 4- or 8-bit DIB as the next frame (frame null: every default).
 * A frame whose colour table matches the global table in every entry its
 * pixels use has no local table. Progress is reported per frame, row by
 * row against its height. A frame refused for its arguments (status 4 or 6,
 * QX_REASON_KIND or QX_REASON_BAD_ARGUMENT) leaves the writer as it was;
 * any other failure or a cancel fails the writer: every later call but the
 * close fails, and the close leaves the destination as it was. */
QX_EXPORT int32_t QXAPI _QXGifWriterAddFrame(HGIFWRITER writer, HGLOBAL dib,
                                             const GifFrameSettings* frame);
/* commit 1: the GIF is finished and takes the destination's place (returns
 * 1); commit 0: nothing is written and the destination and *memoryBlock stay
 * as they were (returns 1). Either way the handle ends and every block, file
 * and lock of the writer is released. */
QX_EXPORT int32_t QXAPI _QXGifCloseWriter(HGIFWRITER writer, int32_t commit);

typedef HGIFWRITER(QXAPI* QXGifOpenWriterProc)(const char*, HGLOBAL*, const GifWriterSettings*,
                                               const char*, uint32_t, uint32_t, uint32_t, uint32_t);
typedef int32_t(QXAPI* QXGifWriterAddFrameProc)(HGIFWRITER, HGLOBAL, const GifFrameSettings*);
typedef int32_t(QXAPI* QXGifCloseWriterProc)(HGIFWRITER, int32_t);

/* The module entry of the Windows loader protocol (DllMain); returns 1. */
QX_EXPORT int32_t QXAPI DllMain(void* instance, uint32_t reason, void* reserved);

typedef int32_t(QXAPI* QXGifFileInfoProc)(const char*, HGLOBAL, int32_t, GifFileInfo*);
typedef int32_t(QXAPI* QXGifFrameInfoProc)(const char*, HGLOBAL, int32_t, GifFrameInfo*);
typedef HGLOBAL(QXAPI* QXGifFileLoadProc)(const char*, HGLOBAL, int32_t, uint32_t, uint32_t,
                                          uint32_t, uint32_t);
typedef HGIFREADER(QXAPI* QXGifOpenReaderProc)(const char*, HGLOBAL, uint32_t, uint32_t, uint32_t,
                                               uint32_t);
typedef int32_t(QXAPI* QXGifReaderFrameInfoProc)(HGIFREADER, int32_t, GifFrameInfo*);
typedef HGLOBAL(QXAPI* QXGifReaderLoadProc)(HGIFREADER, int32_t, uint32_t, uint32_t, uint32_t,
                                            uint32_t);
typedef HGLOBAL(QXAPI* QXGifReaderComposeProc)(HGIFREADER, int32_t, uint32_t, uint32_t, uint32_t,
                                               uint32_t);
typedef int32_t(QXAPI* QXGifCloseReaderProc)(HGIFREADER);
typedef int32_t(QXAPI* QXGifFileSaveProc)(const char*, HGLOBAL, HGLOBAL*, int32_t, int32_t,
                                          uint32_t, uint32_t, uint32_t, int32_t, uint32_t,
                                          const char*, uint32_t, uint32_t, uint32_t, uint32_t);

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layouts are fixed: hosts built elsewhere rely on every offset. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define QX_GIF_LAYOUT_CHECK(name, condition) static_assert(condition, #name)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QX_GIF_LAYOUT_CHECK(name, condition) _Static_assert(condition, #name)
#else
#define QX_GIF_LAYOUT_CHECK(name, condition) \
    typedef char qx_gif_layout_check_##name[(condition) ? 1 : -1]
#endif

QX_GIF_LAYOUT_CHECK(info_size, sizeof(GifFileInfo) == 2128);
QX_GIF_LAYOUT_CHECK(info_colorDepth, offsetof(GifFileInfo, colorDepth) == 0);
QX_GIF_LAYOUT_CHECK(info_imageWidth, offsetof(GifFileInfo, imageWidth) == 12);
QX_GIF_LAYOUT_CHECK(info_imageHeight, offsetof(GifFileInfo, imageHeight) == 16);
QX_GIF_LAYOUT_CHECK(info_rowBytes, offsetof(GifFileInfo, rowBytes) == 20);
QX_GIF_LAYOUT_CHECK(info_imageBytes, offsetof(GifFileInfo, imageBytes) == 24);
QX_GIF_LAYOUT_CHECK(info_gifVersion, offsetof(GifFileInfo, gifVersion) == 28);
QX_GIF_LAYOUT_CHECK(info_interlaceFlag, offsetof(GifFileInfo, interlaceFlag) == 30);
QX_GIF_LAYOUT_CHECK(info_imageCount, offsetof(GifFileInfo, imageCount) == 32);
QX_GIF_LAYOUT_CHECK(info_commentText, offsetof(GifFileInfo, commentText) == 40);
QX_GIF_LAYOUT_CHECK(frame_size, sizeof(GifFrameInfo) == 76);
QX_GIF_LAYOUT_CHECK(frame_imageCount, offsetof(GifFrameInfo, imageCount) == 4);
QX_GIF_LAYOUT_CHECK(frame_screenWidth, offsetof(GifFrameInfo, screenWidth) == 8);
QX_GIF_LAYOUT_CHECK(frame_screenHeight, offsetof(GifFrameInfo, screenHeight) == 12);
QX_GIF_LAYOUT_CHECK(frame_backgroundIndex, offsetof(GifFrameInfo, backgroundIndex) == 16);
QX_GIF_LAYOUT_CHECK(frame_globalColors, offsetof(GifFrameInfo, globalColors) == 20);
QX_GIF_LAYOUT_CHECK(frame_loopCount, offsetof(GifFrameInfo, loopCount) == 24);
QX_GIF_LAYOUT_CHECK(frame_left, offsetof(GifFrameInfo, left) == 28);
QX_GIF_LAYOUT_CHECK(frame_top, offsetof(GifFrameInfo, top) == 32);
QX_GIF_LAYOUT_CHECK(frame_width, offsetof(GifFrameInfo, width) == 36);
QX_GIF_LAYOUT_CHECK(frame_height, offsetof(GifFrameInfo, height) == 40);
QX_GIF_LAYOUT_CHECK(frame_localColors, offsetof(GifFrameInfo, localColors) == 44);
QX_GIF_LAYOUT_CHECK(frame_interlaced, offsetof(GifFrameInfo, interlaced) == 48);
QX_GIF_LAYOUT_CHECK(frame_disposal, offsetof(GifFrameInfo, disposal) == 52);
QX_GIF_LAYOUT_CHECK(frame_delay, offsetof(GifFrameInfo, delay) == 56);
QX_GIF_LAYOUT_CHECK(frame_transparentIndex, offsetof(GifFrameInfo, transparentIndex) == 60);
QX_GIF_LAYOUT_CHECK(frame_userInput, offsetof(GifFrameInfo, userInput) == 64);
QX_GIF_LAYOUT_CHECK(frame_complete, offsetof(GifFrameInfo, complete) == 68);
QX_GIF_LAYOUT_CHECK(frame_skippedBytes, offsetof(GifFrameInfo, skippedBytes) == 72);

QX_GIF_LAYOUT_CHECK(writer_size, sizeof(GifWriterSettings) == 24);
QX_GIF_LAYOUT_CHECK(writer_screenWidth, offsetof(GifWriterSettings, screenWidth) == 4);
QX_GIF_LAYOUT_CHECK(writer_screenHeight, offsetof(GifWriterSettings, screenHeight) == 8);
QX_GIF_LAYOUT_CHECK(writer_loopCount, offsetof(GifWriterSettings, loopCount) == 12);
QX_GIF_LAYOUT_CHECK(writer_flags, offsetof(GifWriterSettings, flags) == 16);
QX_GIF_LAYOUT_CHECK(writer_globalTable, offsetof(GifWriterSettings, globalTable) == 20);
QX_GIF_LAYOUT_CHECK(wframe_size, sizeof(GifFrameSettings) == 36);
QX_GIF_LAYOUT_CHECK(wframe_left, offsetof(GifFrameSettings, left) == 4);
QX_GIF_LAYOUT_CHECK(wframe_top, offsetof(GifFrameSettings, top) == 8);
QX_GIF_LAYOUT_CHECK(wframe_delay, offsetof(GifFrameSettings, delay) == 12);
QX_GIF_LAYOUT_CHECK(wframe_disposal, offsetof(GifFrameSettings, disposal) == 16);
QX_GIF_LAYOUT_CHECK(wframe_userInput, offsetof(GifFrameSettings, userInput) == 20);
QX_GIF_LAYOUT_CHECK(wframe_transparentIndex, offsetof(GifFrameSettings, transparentIndex) == 24);
QX_GIF_LAYOUT_CHECK(wframe_interlaced, offsetof(GifFrameSettings, interlaced) == 28);
QX_GIF_LAYOUT_CHECK(wframe_lossy, offsetof(GifFrameSettings, lossy) == 32);

#endif /* QX_GIF_PLUGIN_H */
