// The animation reader: opens a source once, lists every image in a table by
// one walk of the block walker, and then answers the frame query and loads
// any image from the table, starting at the image itself. What it gives is
// what the one-image calls give on the same source: the table holds what the
// frame query's walk sees of each image, and a load starts the loader at the
// image's local table, where the one-image load's walk would have stood. A
// memory block stays locked and is read in place; a file is read once.
#include "read/gif_reader.h"

#include <cstring>

#include "common/gif_format.h"

namespace {

constexpr uint32_t kFirstTableEntries = 64;

// The table doubles as it fills; entries are copied into the larger block.
int GrowTable(GifReader* reader) {
    const uint64_t entries =
        reader->tableCapacity == 0 ? kFirstTableEntries : uint64_t{reader->tableCapacity} * 2;
    // At most 2^32 entries of 24 bytes: the product cannot overflow.
    const uint64_t bytes = entries * sizeof(GifReaderImage);
    if (bytes >= QX_BLOCK_LIMIT) {
        QxNoteFailure(QX_REASON_TOO_LARGE);
        return 0;
    }
    HGLOBAL handle = 0;
    GifReaderImage* table = nullptr;
    if (!GifTakeLockedBlock(static_cast<size_t>(bytes), &handle, &table, GMEM_MOVEABLE)) return 0;
    if (reader->imageCount > 0) {
        std::memcpy(table, reader->table, size_t{reader->imageCount} * sizeof *table);
    }
    GifReleaseBlock(&reader->tableHandle);
    reader->tableHandle = handle;
    reader->table = table;
    reader->tableCapacity = static_cast<uint32_t>(entries);
    return 1;
}

struct OpenWalk {
    GifReader* reader;
    uint32_t progressParam;
    uint64_t sourceBytes;
    int64_t lastShare;  // the last share of the source reported, in percent
    int stopped;        // cancelled, or the table could not grow
};

void OpenHeader(void* context, const GifStreamHead& head) {
    GifReader* reader = static_cast<OpenWalk*>(context)->reader;
    GifFillFrameStream(head, &reader->stream);
    reader->colorResolution = head.colorResolution;
    reader->globalBits = head.globalBits;
}

int OpenImage(void* context, uint32_t number, const GifImageHead& image, const GifWalkNotes& notes,
              const GifDecodeWork* /*work*/) {
    auto* walk = static_cast<OpenWalk*>(context);
    GifReader* reader = walk->reader;
    if (number == reader->tableCapacity && !GrowTable(reader)) {
        walk->stopped = 1;
        return 0;
    }
    GifReaderImage& entry = reader->table[number];
    std::memset(&entry, 0, sizeof entry);
    entry.dataOffset = static_cast<uint32_t>(image.dataOffset);
    entry.skippedBytes = notes.skippedBytes;
    std::memcpy(entry.descriptor, image.descriptor, sizeof entry.descriptor);
    if (notes.controlSeen) {
        entry.flags = kGifImageHasControl;
        entry.controlPacked = notes.controlPacked;
        entry.controlTransparent = notes.controlTransparent;
        entry.controlDelay = notes.controlDelay;
    }
    reader->imageCount = number + 1;
    // A long animation shows how far the walk has come, once per percent.
    const int64_t share = walk->sourceBytes == 0
                              ? 100
                              : image.dataOffset * 100 / static_cast<int64_t>(walk->sourceBytes);
    if (share != walk->lastShare) {
        walk->lastShare = share;
        if (!PercentProgress(static_cast<int32_t>(share), 100, 0, 100, walk->progressParam)) {
            SetErrorStatus(1);  // the user cancelled; callers only unwind
            walk->stopped = 1;
            return 0;
        }
    }
    return 1;
}

void OpenImageData(void* context, uint32_t number, int complete) {
    GifReader* reader = static_cast<OpenWalk*>(context)->reader;
    if (complete) reader->table[number].flags |= kGifImageComplete;
}

void ReleaseReaderBlocks(GifReader* reader) {
    GifFreeDecodeWork(&reader->work);
    GifReleaseBlock(&reader->tableHandle);
    GifReleaseBlock(&reader->canvasHandle);
    GifReleaseBlock(&reader->savedHandle);
}

}  // namespace

void GifImageHeadOf(const GifReaderImage& entry, GifImageHead* image, GifWalkNotes* notes) {
    std::memset(image, 0, sizeof *image);
    std::memset(notes, 0, sizeof *notes);
    GifDescribeImage(entry.descriptor, image);
    image->dataOffset = entry.dataOffset;
    notes->controlSeen = (entry.flags & kGifImageHasControl) != 0;
    notes->controlPacked = entry.controlPacked;
    notes->controlTransparent = entry.controlTransparent;
    notes->controlDelay = entry.controlDelay;
    notes->skippedBytes = entry.skippedBytes;
}

GifReader* GifOpenReader(const char* fileName, HGLOBAL memoryBlock, uint32_t progressParam) {
    HGLOBAL self = 0;
    GifReader* reader = nullptr;
    if (!GifTakeLockedBlock(sizeof(GifReader), &self, &reader)) return nullptr;
    reader->selfHandle = self;
    reader->composed = -1;
    GifDecodeWork* work = &reader->work;
    try {
        if (!GifReadSource(fileName, memoryBlock, work) || !GifAllocDecodeWork(work)) {
            GifCloseReader(reader);
            return nullptr;
        }
        OpenWalk walk{reader, progressParam, 0, -1, 0};
        walk.sourceBytes = uint64_t{work->bufferOffset} + work->bufferBytes;
        const GifQueryVisitor visitor{&walk, OpenHeader, OpenImage, OpenImageData};
        uint32_t imageCount = 0;
        GifWalkNotes notes{};
        notes.loopCount = -1;
        GifStep end = kGifStepFault;
        const GifWalkEnd walkEnd = GifWalkStream(visitor, 1, &imageCount, &notes, &end, work);
        if (walkEnd == kGifWalkRefused) QxNoteFailure(QX_REASON_NOT_GIF);
        if (walkEnd == kGifWalkRefused || walkEnd == kGifWalkStopped) {
            GifCloseReader(reader);
            return nullptr;
        }
        // A stream cut short opens with what it holds; its frame records
        // then fail as the frame query fails on it.
        reader->stream.imageCount = imageCount;
        reader->stream.loopCount = notes.loopCount;
        reader->walkCompleted = walkEnd == kGifWalkCompleted;
        reader->loadEndReason = GifWalkEndReason(end, notes);
    } catch (...) {
        // Only a C++ exception from below (a progress receiver) lands here.
        GifCloseReader(reader);
        return nullptr;
    }
    return reader;
}

void GifCloseReader(GifReader* reader) {
    ReleaseReaderBlocks(reader);
    HGLOBAL self = reader->selfHandle;
    GifReleaseBlock(&self);
}

int32_t GifReaderFrame(const GifReader* reader, int32_t imageIndex, GifFrameInfo* frame) {
    SetErrorStatus(6);
    GifFrameInfo record = reader->stream;
    const int64_t index = imageIndex < 0 ? 0 : imageIndex;
    const int exists = reader->walkCompleted && index < int64_t{reader->imageCount};
    if (exists) {
        const GifReaderImage& entry = reader->table[index];
        GifImageHead image;
        GifWalkNotes notes;
        GifImageHeadOf(entry, &image, &notes);
        GifFillFrameImage(image, notes, &record);
        record.complete = (entry.flags & kGifImageComplete) != 0 ? 1 : 0;
    } else {
        GifClearFrameImage(&record);
        QxNoteFailure(reader->walkCompleted ? QX_REASON_NO_SUCH_IMAGE : QX_REASON_TRUNCATED);
    }
    GifCopyFrameRecord(record, frame);
    if (exists) SetErrorStatus(0);
    return exists;
}

HGLOBAL GifReaderLoad(GifReader* reader, int32_t imageIndex, uint32_t progressParam) {
    if (imageIndex < 0 || static_cast<uint32_t>(imageIndex) >= reader->imageCount) {
        QxNoteFailure(reader->loadEndReason);
        return 0;
    }
    const GifReaderImage& entry = reader->table[imageIndex];
    GifImageHead image;
    GifWalkNotes notes;
    GifImageHeadOf(entry, &image, &notes);
    GifFrameFacts facts;
    GifFactsOf(image, notes, &facts);
    GifDecodeWork* work = &reader->work;
    const int64_t tableBytes = facts.localTable ? 3 << facts.localBits : 0;
    GifSeekSource(int64_t{entry.dataOffset} - tableBytes, work);
    // The walk at open stepped over the table, so it is there.
    if (facts.localTable && !GifTakeColorTable(facts.localBits, work->localPalette, work)) {
        QxNoteFailure(QX_REASON_TRUNCATED);
        return 0;
    }
    facts.data = work->cursor;
    HGLOBAL dib = 0;
    try {
        if (!GifLoadAtCursor(facts, reader->colorResolution, reader->globalBits, progressParam,
                             &dib, work)) {
            // As the one-image load notes a walk that ended without a DIB.
            QxNoteFailure(QX_REASON_TRUNCATED);
        }
    } catch (...) {
        GifReleaseBlock(&dib);
    }
    return dib;
}
