// The source buffer and the decoder workspace: a file copied whole into one
// locked block with zero bytes after it, or a memory block read in place
// with a copy of its tail so followed, the fixed work buffers of the LZW
// decoder, their release, and the skipping of extensions and sub-block chains
// through the byte reader. Relies on the common library's data files for the
// source and on the platform's movable memory for every block.
#include <cstring>

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

// The 32-bit Windows plug-in read in chunks one short of 32 KiB, the largest count its
// 16-bit read could take; the chunking is kept so short reads stay visible.
constexpr int32_t kReadChunkBytes = 0x7FFF;

bool HasName(const char* name) { return name != nullptr && *name != '\0'; }

// Reads count bytes at the data file's position into destination, in the
// chunks the 32-bit Windows plug-in read.
int ReadChunks(HDATAFILE file, uint8_t* destination, uint32_t count) {
    uint32_t fullChunks = count / kReadChunkBytes;
    int32_t lastChunk = static_cast<int32_t>(count % kReadChunkBytes);
    for (uint32_t chunk = 0; chunk < fullChunks; ++chunk) {
        if (__hreadEx(file, destination, kReadChunkBytes) != kReadChunkBytes) return 0;
        destination += kReadChunkBytes;
    }
    return lastChunk == 0 || __hreadEx(file, destination, lastChunk) == lastChunk ? 1 : 0;
}

}  // namespace

int GifReadSource(const char* fileName, HGLOBAL memoryBlock, GifDecodeWork* work) {
    HDATAFILE file = DataFileReadOpenEx(fileName, memoryBlock);
    if (file == 0) QxNoteFailure(QX_REASON_CANNOT_READ);
    if (file == 0) return 0;
    uint32_t size = DataFileSizeEx(file);
    // The block limit is the one a single allocation can hold; a larger source
    // (a file of 4 GiB or more reports one) is refused rather than truncated.
    if (uint64_t{size} + kSourcePadBytes >= QX_BLOCK_LIMIT) QxNoteFailure(QX_REASON_TOO_LARGE);
    if (uint64_t{size} + kSourcePadBytes >= QX_BLOCK_LIMIT) {
        DataFileCloseEx(file, nullptr);
        return 0;
    }
    // A file must be copied: another process may change it while it is read.
    // A block is the caller's, locked for the call, so only its tail is.
    const bool inPlace = !HasName(fileName) && work->copySource == 0 && size > kSourceTailBytes;
    const uint32_t bufferBytes = inPlace ? kSourceTailBytes : size;
    const uint32_t bufferOffset = size - bufferBytes;
    // The reads below fill every data byte or the buffer is released, so only
    // the pad after the data needs clearing; zero-filling the whole source
    // first was a third of the information query's time on large files.
    if (!GifTakeLockedBlock(size_t{bufferBytes} + kSourcePadBytes, &work->sourceHandle,
                            &work->buffer, GMEM_MOVEABLE)) {
        DataFileCloseEx(file, nullptr);
        return 0;
    }
    std::memset(work->buffer + bufferBytes, 0, kSourcePadBytes);
    int ok = 1;
    if (inPlace) {
        auto* place = static_cast<uint8_t*>(GlobalLock(memoryBlock));
        if (place == nullptr) {
            ok = 0;
        } else {
            work->placeBlock = memoryBlock;
            work->place = place;
            ok = GlobalSize(memoryBlock) >= size &&
                 __llseekEx(file, static_cast<int32_t>(bufferOffset), 0) ==
                     static_cast<int32_t>(bufferOffset);
        }
    }
    ok = ok && ReadChunks(file, work->buffer, bufferBytes);
    DataFileCloseEx(file, nullptr);
    if (!ok) QxNoteFailure(QX_REASON_CANNOT_READ);  // a read failed or came up short
    if (!ok) {
        GifReleaseBlock(&work->sourceHandle);
        if (work->placeBlock != 0) GlobalUnlock(work->placeBlock);
        work->placeBlock = 0;
        return 0;
    }
    work->bufferBytes = bufferBytes;
    work->bufferOffset = bufferOffset;
    if (inPlace) {
        work->cursor = work->place;
        work->sourceEnd = work->place + size;
        work->placeEnd = work->sourceEnd;
    } else {
        work->cursor = work->buffer;
        work->sourceEnd = work->buffer + size;
    }
    return 1;
}

void GifMoveToBuffer(GifDecodeWork* work) {
    const uint8_t* tailStart = work->placeEnd - work->bufferBytes;
    work->cursor = work->buffer + (work->cursor - tailStart);
    work->sourceEnd = work->buffer + work->bufferBytes;
    work->placeEnd = nullptr;
}

void GifSkipToEnd(int count, GifDecodeWork* work) {
    if (work->placeEnd != nullptr) {
        // Up to the tail in place, the rest in the buffer.
        const int64_t toTail = (work->placeEnd - work->bufferBytes) - work->cursor;
        if (toTail > 0) {
            work->cursor += toTail;
            work->dataRead += static_cast<int32_t>(toTail);
            count -= static_cast<int>(toTail);
        }
        GifMoveToBuffer(work);
    }
    if (count <= 0 || work->cursor > work->sourceEnd) return;
    int64_t deliverable = work->sourceEnd + 1 - work->cursor;
    int32_t taken = count < deliverable ? count : static_cast<int32_t>(deliverable);
    work->cursor += taken;
    work->dataRead += taken;
}

const uint8_t* GifTakeDirectAtEnd(uint32_t count, GifDecodeWork* work) {
    if (work->placeEnd != nullptr) {
        // A field that starts before the tail and reaches the end would be
        // longer than any field a walker takes; it is refused like one that
        // reaches beyond the zero bytes.
        if (work->cursor < work->placeEnd - work->bufferBytes) return nullptr;
        GifMoveToBuffer(work);
    }
    const uint8_t* limit = work->sourceEnd + kSourcePadBytes;
    if (work->cursor > limit || static_cast<uint64_t>(limit - work->cursor) < count) return nullptr;
    const uint8_t* field = work->cursor;
    work->cursor += count;
    return field;
}

int GifAllocDecodeWork(GifDecodeWork* work) {
    // A failed allocation leaves the earlier blocks in the record for
    // GifFreeDecodeWork, which the caller runs on every way out.
    return GifTakeLockedBlock(kDecodeStackBytes, &work->stackHandle, &work->stack) &&
           GifTakeLockedBlock(kSuffixBytes, &work->suffixHandle, &work->suffix) &&
           GifTakeLockedBlock(kPrefixBytes, &work->prefixHandle, &work->prefix) &&
           GifTakeLockedBlock(kBlockBufBytes, &work->blockBufHandle, &work->blockBuf) &&
           GifTakeLockedBlock(kPaletteBytes, &work->globalPaletteHandle, &work->globalPalette) &&
           GifTakeLockedBlock(kPaletteBytes, &work->localPaletteHandle, &work->localPalette);
}

// Frees only the blocks whose handles are set and clears each one, so it is
// safe after a half-finished allocation and safe to call twice.
void GifFreeDecodeWork(GifDecodeWork* work) {
    GifReleaseBlock(&work->stackHandle);
    GifReleaseBlock(&work->suffixHandle);
    GifReleaseBlock(&work->prefixHandle);
    GifReleaseBlock(&work->blockBufHandle);
    GifReleaseBlock(&work->globalPaletteHandle);
    GifReleaseBlock(&work->localPaletteHandle);
    GifReleaseBlock(&work->sourceHandle);
    if (work->placeBlock != 0) {
        GlobalUnlock(work->placeBlock);
        work->placeBlock = 0;
    }
}

void GifSkipExtension(int label, GifDecodeWork* work) {
    switch (label) {
        case kGifPlainTextLabel:
        case kGifControlLabel:
        case kGifApplicationLabel:
            // A fixed-size first block, then ordinary sub-blocks.
            GifSkipBytes(GifNextByte(work), work);
            GifSkipSubBlocks(work);
            break;
        case kGifCommentLabel:
            GifSkipSubBlocks(work);
            break;
        default:
            // An unknown label says nothing about its length; the block loop
            // takes the bytes that follow one by one as possible introducers.
            break;
    }
}

void GifSkipSubBlocks(GifDecodeWork* work) {
    for (;;) {
        work->dataRead += static_cast<int32_t>(GifStepFullSubBlockRuns(work));
        // Stops at the terminator or at the first -1: once the source is used
        // up the reader keeps answering -1 without moving.
        const int length = GifNextByte(work);
        if (length <= 0) return;
        GifSkipBytes(length, work);
    }
}

void GifSeekSource(int64_t offset, GifDecodeWork* work) {
    const int64_t size = int64_t{work->bufferOffset} + work->bufferBytes;
    if (work->placeBlock != 0) {
        // As the reads stood before their first move into the buffer.
        work->cursor = work->place + offset;
        work->sourceEnd = work->place + size;
        work->placeEnd = work->sourceEnd;
        return;
    }
    work->cursor = work->buffer + offset;
    work->sourceEnd = work->buffer + size;
}
