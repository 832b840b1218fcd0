// The plug-in's exported entry points. Each clears the failure note of its
// thread, sets status 6 first and 0 only on success, and none lets a C++
// exception out: a host written in C could not catch it. The causes of a
// failure are noted where they are found, below; only a bad argument is
// found here. Everything else is done by the reader and the writer.
#include <qx/gif_plugin.h>

#include "common/gif_imports.h"
#include "entry/call_protocol.h"
#include "read/gif_read.h"
#include "write/gif_write.h"

namespace {

// A single image saved to a file is written to a temporary file first and
// copied over fileName only when it is whole. Writing fileName itself would
// empty an existing file at the open and delete it after a failure or a
// cancel, losing the caller's old image with the new one. The save lock on
// an existing file is held throughout, so an append that read the file before
// cannot put its older frames back over this image. Where there is no file
// yet this image replaces whatever another save creates meanwhile, as if it
// came after it.
int GifSaveImageToFile(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                       const GifSaveSettings& save) {
    int32_t lock = 0;
    if (!GifLockDestination(fileName, save.progressParam, &lock)) return 0;
    char tempName[kTempNameBytes] = {};
    int delivered = 0;
    try {
        if (GifCreateTempFile(tempName)) {
            const int written =
                GifWriteFrame(tempName, dib, memoryBlock, save, kWriteSingleImage, 0);
            delivered = GifDeliverTempFile(tempName, fileName, written);
        }
    } catch (...) {
        // The temporary file goes, name and descriptor, and the lock with it.
        if (tempName[0] != '\0') (void)GifDeliverTempFile(tempName, fileName, 0);
        GifUnlockDestination(lock);  // a lock left held would stop every later save
        throw;
    }
    GifUnlockDestination(lock);
    return delivered;
}

// A null record or handle pointer where the call needs one.
int32_t GifRefuseArgument() {
    SetErrorStatus(6);
    QxNoteFailure(QX_REASON_BAD_ARGUMENT);
    return 0;
}

}  // namespace

extern "C" {

QX_EXPORT int32_t QXAPI DllMain(void* /*instance*/, uint32_t /*reason*/, void* /*reserved*/) {
    return 1;
}

QX_EXPORT int32_t QXAPI _QXGifFileInfo(const char* fileName, HGLOBAL memoryBlock,
                                       int32_t imageIndex, GifFileInfo* info) {
    QxClearFailure();
    if (info == nullptr) return GifRefuseArgument();
    try {
        return GifQueryInfo(fileName, memoryBlock, imageIndex, info) > 0 ? 1 : 0;
    } catch (...) {
        SetErrorStatus(6);
        return 0;
    }
}

QX_EXPORT int32_t QXAPI _QXGifFrameInfo(const char* fileName, HGLOBAL memoryBlock,
                                        int32_t imageIndex, GifFrameInfo* frame) {
    QxClearFailure();
    if (frame == nullptr) return GifRefuseArgument();
    try {
        return GifQueryFrame(fileName, memoryBlock, imageIndex, frame);
    } catch (...) {
        SetErrorStatus(6);
        return 0;
    }
}

QX_EXPORT HGLOBAL QXAPI _QXGifFileLoad(const char* fileName, HGLOBAL memoryBlock,
                                       int32_t imageIndex, uint32_t progressParam,
                                       uint32_t dialogArg1, uint32_t dialogArg2,
                                       uint32_t dialogArg3) {
    QxClearFailure();
    SetErrorStatus(6);
    if (!GifOpenProgress(progressParam, dialogArg1, dialogArg2, dialogArg3)) return 0;
    HGLOBAL dib = 0;
    try {
        dib = GifLoadImage(fileName, memoryBlock, imageIndex, progressParam);
    } catch (...) {
        SetErrorStatus(6);  // the walker releases its workspace before anything escapes it
        dib = 0;
    }
    GifCloseProgress(progressParam);
    if (dib != 0) SetErrorStatus(0);
    return dib;
}

QX_EXPORT int32_t QXAPI _QXGifFileSave(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                                       int32_t interlaced, int32_t transparent,
                                       uint32_t transparentRed, uint32_t transparentGreen,
                                       uint32_t transparentBlue, int32_t append, uint32_t delay,
                                       const char* comment, uint32_t progressParam,
                                       uint32_t dialogArg1, uint32_t dialogArg2,
                                       uint32_t dialogArg3) {
    QxClearFailure();
    SetErrorStatus(6);
    if (GetImageKind(dib).kind >= 16) {
        SetErrorStatus(4);
        return 0;
    }
    // With no file name the GIF can only go to the caller's handle; without one
    // it would go nowhere, so fail before any work.
    if (lstrlenA(fileName) == 0 && memoryBlock == nullptr) return GifRefuseArgument();
    if (!GifOpenProgress(progressParam, dialogArg1, dialogArg2, dialogArg3)) return 0;
    // The one record of what this save was asked for, for every layer below.
    GifSaveSettings save = {};
    save.interlaced = interlaced;
    save.transparent = transparent;
    save.transparentRed = transparentRed;
    save.transparentGreen = transparentGreen;
    save.transparentBlue = transparentBlue;
    save.delay = delay;
    save.comment = comment;
    save.progressParam = progressParam;
    int result = 0;
    try {
        if (append == 0 && lstrlenA(fileName) > 0) {
            result = GifSaveImageToFile(fileName, dib, memoryBlock, save);
        } else if (append == 0) {
            result = GifWriteFrame(fileName, dib, memoryBlock, save, kWriteSingleImage, 0);
        } else {
            result = GifAssembleAnimation(fileName, dib, memoryBlock, save);
        }
    } catch (...) {
        SetErrorStatus(6);
        result = 0;
    }
    GifCloseProgress(progressParam);
    if (result != 0) SetErrorStatus(0);
    return result;
}

}  // extern "C"
