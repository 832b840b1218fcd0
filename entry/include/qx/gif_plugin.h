/* The GIF plug-in libQx9GifD.so, as a host sees it: the information record
 * and the three exported entry points. A host either links the library or
 * loads it with dlopen and looks the names up with dlsym (the typedefs below
 * give the pointer types).
 *
 * Every call sets a status code that the host reads with QXGetErrorStatus()
 * of the common library: 0 success, 1 cancelled, 2 progress display did not
 * open, 4 image kind cannot be saved as GIF, 6 failure.
 */
#ifndef QX_GIF_PLUGIN_H
#define QX_GIF_PLUGIN_H

#include <qx/comlib.h>
#include <qx/platform.h>

#ifdef __cplusplus
#include <cstddef>
extern "C" {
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

/* Fills info about image imageIndex of the GIF (a negative index counts as
 * 0). Returns 1 when the GIF holds image rows, else 0. A null or empty
 * fileName reads memoryBlock instead. */
QX_EXPORT int32_t QXAPI _QXGifFileInfo(const char* fileName, HGLOBAL memoryBlock,
                                       int32_t imageIndex, GifFileInfo* info);

/* Reads image imageIndex into a new unlocked 1-, 4- or 8-bit DIB that the
 * caller owns; null on failure. progressParam 0 opens the common library's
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
 * GIF that gave no image makes a plain one-image GIF (no looping extension,
 * delay 0); appending to a one-image GIF gives its frame this call's delay.
 *
 * Saves to a file (append or not) hold an exclusive lock on it, from before
 * the existing GIF is read until the result has replaced it, so saves to one
 * file from several processes or threads follow each other. While another
 * save holds it, each try reports progress 0 of 0; a cancel there returns 0
 * with status 1 and writes nothing. In memory mode the caller owns the block
 * and orders its own calls. */
QX_EXPORT int32_t QXAPI _QXGifFileSave(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                                       int32_t interlaced, int32_t transparent,
                                       uint32_t transparentRed, uint32_t transparentGreen,
                                       uint32_t transparentBlue, int32_t append, uint32_t delay,
                                       const char* comment, uint32_t progressParam,
                                       uint32_t dialogArg1, uint32_t dialogArg2,
                                       uint32_t dialogArg3);

/* The module entry of the original loader protocol; returns 1. */
QX_EXPORT int32_t QXAPI DllMain(void* instance, uint32_t reason, void* reserved);

typedef int32_t(QXAPI* QXGifFileInfoProc)(const char*, HGLOBAL, int32_t, GifFileInfo*);
typedef HGLOBAL(QXAPI* QXGifFileLoadProc)(const char*, HGLOBAL, int32_t, uint32_t, uint32_t,
                                          uint32_t, uint32_t);
typedef int32_t(QXAPI* QXGifFileSaveProc)(const char*, HGLOBAL, HGLOBAL*, int32_t, int32_t,
                                          uint32_t, uint32_t, uint32_t, int32_t, uint32_t,
                                          const char*, uint32_t, uint32_t, uint32_t, uint32_t);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(GifFileInfo) == 2128, "GifFileInfo is 2128 bytes");
static_assert(offsetof(GifFileInfo, colorDepth) == 0);
static_assert(offsetof(GifFileInfo, imageWidth) == 12);
static_assert(offsetof(GifFileInfo, imageHeight) == 16);
static_assert(offsetof(GifFileInfo, rowBytes) == 20);
static_assert(offsetof(GifFileInfo, imageBytes) == 24);
static_assert(offsetof(GifFileInfo, gifVersion) == 28);
static_assert(offsetof(GifFileInfo, interlaceFlag) == 30);
static_assert(offsetof(GifFileInfo, imageCount) == 32);
static_assert(offsetof(GifFileInfo, commentText) == 40);
#endif

#endif /* QX_GIF_PLUGIN_H */
