// The plug-in's exported entry points. Each clears the failure note of its
// thread, sets status 6 first and 0 only on success, and none lets a C++
// exception out: a host written in C could not catch it. The causes of a
// failure are noted where they are found, below; only a bad argument is
// found here. Everything else is done by the reader and the writer.
#include <qx/gif_plugin.h>

#include <cstring>

#include "common/gif_imports.h"
#include "entry/call_protocol.h"
#include "entry/handle_table.h"
#include "read/gif_read.h"
#include "read/gif_reader.h"
#include "write/gif_write.h"
#include "write/gif_writer.h"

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

// A call that makes a DIB (a load, a compose), inside the load's protocol:
// the progress display open around the work, status 0 only with a DIB.
template <typename Work>
HGLOBAL GifDibCall(uint32_t progressParam, uint32_t dialogArg1, uint32_t dialogArg2,
                   uint32_t dialogArg3, Work work) {
    if (!GifOpenProgress(progressParam, dialogArg1, dialogArg2, dialogArg3)) return 0;
    HGLOBAL dib = 0;
    try {
        dib = work();
    } catch (...) {
        SetErrorStatus(6);  // the walker releases its workspace before anything escapes it
        dib = 0;
    }
    GifCloseProgress(progressParam);
    if (dib != 0) SetErrorStatus(0);
    return dib;
}

// The same for the reader's calls, once the handle is taken.
template <typename Work>
HGLOBAL GifReaderCall(HGIFREADER handle, uint32_t progressParam, uint32_t dialogArg1,
                      uint32_t dialogArg2, uint32_t dialogArg3, Work work) {
    QxClearFailure();
    SetErrorStatus(6);
    const GifHandleUse use(handle, GifHandleKind::kReader);
    auto* reader = use.Get<GifReader>();
    if (reader == nullptr) return static_cast<HGLOBAL>(GifRefuseArgument());
    return GifDibCall(progressParam, dialogArg1, dialogArg2, dialogArg3,
                      [&] { return work(reader); });
}

// A record as the caller knows it: the fields its structSize covers, the
// defaults past them.
template <typename Record>
Record GifRecordOf(const Record* given, const Record& defaults) {
    Record record = defaults;
    if (given != nullptr) {
        const size_t known =
            given->structSize < sizeof(Record) ? given->structSize : sizeof(Record);
        std::memcpy(&record, given, known);
    }
    record.structSize = sizeof(Record);
    return record;
}

// What a writer keeps of its open call for the calls after it: the progress
// display they open is the open's.
struct GifWriterEntry {
    HGLOBAL self;
    GifWriter* writer;
    uint32_t progressParam;
    uint32_t dialogArgs[3];
};

int32_t GifRefuseHandle() { return GifRefuseArgument(); }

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
    return GifDibCall(progressParam, dialogArg1, dialogArg2, dialogArg3, [&] {
        return GifLoadImage(fileName, memoryBlock, imageIndex, progressParam);
    });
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

QX_EXPORT HGIFREADER QXAPI _QXGifOpenReader(const char* fileName, HGLOBAL memoryBlock,
                                            uint32_t progressParam, uint32_t dialogArg1,
                                            uint32_t dialogArg2, uint32_t dialogArg3) {
    QxClearFailure();
    SetErrorStatus(6);
    if (!GifOpenProgress(progressParam, dialogArg1, dialogArg2, dialogArg3)) return 0;
    HGIFREADER handle = 0;
    try {
        GifReader* reader = GifOpenReader(fileName, memoryBlock, progressParam);
        if (reader != nullptr) {
            handle = GifHandleAdd(GifHandleKind::kReader, reader);
            if (handle == 0) {
                GifCloseReader(reader);
                QxNoteFailure(QX_REASON_NO_MEMORY);  // every slot of the table is taken
            }
        }
    } catch (...) {
        SetErrorStatus(6);  // the reader releases what it took before anything escapes it
        handle = 0;
    }
    GifCloseProgress(progressParam);
    if (handle != 0) SetErrorStatus(0);
    return handle;
}

QX_EXPORT int32_t QXAPI _QXGifReaderFrameInfo(HGIFREADER reader, int32_t imageIndex,
                                              GifFrameInfo* frame) {
    QxClearFailure();
    if (frame == nullptr) return GifRefuseArgument();
    const GifHandleUse use(reader, GifHandleKind::kReader);
    if (use.Get<GifReader>() == nullptr) return GifRefuseArgument();
    return GifReaderFrame(use.Get<GifReader>(), imageIndex, frame);
}

QX_EXPORT HGLOBAL QXAPI _QXGifReaderLoad(HGIFREADER reader, int32_t imageIndex,
                                         uint32_t progressParam, uint32_t dialogArg1,
                                         uint32_t dialogArg2, uint32_t dialogArg3) {
    return GifReaderCall(
        reader, progressParam, dialogArg1, dialogArg2, dialogArg3,
        [&](GifReader* open) { return GifReaderLoad(open, imageIndex, progressParam); });
}

QX_EXPORT HGLOBAL QXAPI _QXGifReaderCompose(HGIFREADER reader, int32_t imageIndex,
                                            uint32_t progressParam, uint32_t dialogArg1,
                                            uint32_t dialogArg2, uint32_t dialogArg3) {
    return GifReaderCall(
        reader, progressParam, dialogArg1, dialogArg2, dialogArg3,
        [&](GifReader* open) { return GifReaderCompose(open, imageIndex, progressParam); });
}

QX_EXPORT int32_t QXAPI _QXGifCloseReader(HGIFREADER reader) {
    QxClearFailure();
    auto* open = static_cast<GifReader*>(GifHandleRemove(reader, GifHandleKind::kReader));
    if (open == nullptr) return GifRefuseArgument();
    GifCloseReader(open);
    SetErrorStatus(0);
    return 1;
}

QX_EXPORT HGIFWRITER QXAPI _QXGifOpenWriter(const char* fileName, HGLOBAL* memoryBlock,
                                            const GifWriterSettings* settings, const char* comment,
                                            uint32_t progressParam, uint32_t dialogArg1,
                                            uint32_t dialogArg2, uint32_t dialogArg3) {
    QxClearFailure();
    SetErrorStatus(6);
    GifWriterSettings defaults = {};
    defaults.loopCount = 0;
    const GifWriterSettings record = GifRecordOf(settings, defaults);
    if (!GifOpenProgress(progressParam, dialogArg1, dialogArg2, dialogArg3)) return 0;
    HGIFWRITER handle = 0;
    // The entry lives in a block of its own, so that the handle table holds
    // one pointer for it and a failed allocation shows like any other.
    HGLOBAL entryBlock = 0;
    GifWriterEntry* entry = nullptr;
    try {
        if (GifTakeLockedBlock(sizeof(GifWriterEntry), &entryBlock, &entry)) {
            entry->self = entryBlock;
            entry->writer = GifWriterOpen(fileName, memoryBlock, record, comment, progressParam);
            entry->progressParam = progressParam;
            entry->dialogArgs[0] = dialogArg1;
            entry->dialogArgs[1] = dialogArg2;
            entry->dialogArgs[2] = dialogArg3;
            if (entry->writer != nullptr) {
                handle = GifHandleAdd(GifHandleKind::kWriter, entry);
                if (handle == 0) {
                    QxNoteFailure(QX_REASON_NO_MEMORY);
                    static_cast<void>(GifWriterClose(entry->writer, 0));
                }
            }
        }
    } catch (...) {
        handle = 0;
    }
    if (handle == 0) GifReleaseBlock(&entryBlock);
    GifCloseProgress(progressParam);
    if (handle != 0) SetErrorStatus(0);
    return handle;
}

QX_EXPORT int32_t QXAPI _QXGifWriterAddFrame(HGIFWRITER writer, HGLOBAL dib,
                                             const GifFrameSettings* frame) {
    QxClearFailure();
    SetErrorStatus(6);
    GifFrameSettings defaults = {};
    defaults.disposal = -1;
    defaults.transparentIndex = -1;
    const GifFrameSettings record = GifRecordOf(frame, defaults);
    const GifHandleUse use(writer, GifHandleKind::kWriter);
    auto* entry = use.Get<GifWriterEntry>();
    if (entry == nullptr) return GifRefuseHandle();
    if (!GifOpenProgress(entry->progressParam, entry->dialogArgs[0], entry->dialogArgs[1],
                         entry->dialogArgs[2])) {
        return 0;
    }
    int result = 0;
    try {
        result = GifWriterAdd(entry->writer, dib, record);
    } catch (...) {
        SetErrorStatus(6);
        result = 0;
    }
    GifCloseProgress(entry->progressParam);
    if (result != 0) SetErrorStatus(0);
    return result;
}

QX_EXPORT int32_t QXAPI _QXGifCloseWriter(HGIFWRITER writer, int32_t commit) {
    QxClearFailure();
    SetErrorStatus(6);
    uint32_t progressParam = 0;
    {
        // Where the display will not open, the writer stays open, so that a
        // commit asked for is not lost to it.
        const GifHandleUse use(writer, GifHandleKind::kWriter);
        const auto* entry = use.Get<GifWriterEntry>();
        if (entry == nullptr) return GifRefuseHandle();
        progressParam = entry->progressParam;
        if (!GifOpenProgress(progressParam, entry->dialogArgs[0], entry->dialogArgs[1],
                             entry->dialogArgs[2])) {
            return 0;
        }
    }
    auto* entry = static_cast<GifWriterEntry*>(GifHandleRemove(writer, GifHandleKind::kWriter));
    if (entry == nullptr) {
        GifCloseProgress(progressParam);
        return GifRefuseHandle();
    }
    int result = 0;
    try {
        result = GifWriterClose(entry->writer, commit);
    } catch (...) {
        SetErrorStatus(6);
        result = 0;
    }
    HGLOBAL entryBlock = entry->self;
    GifReleaseBlock(&entryBlock);
    GifCloseProgress(progressParam);
    if (result != 0) SetErrorStatus(0);
    return result;
}

}  // extern "C"
