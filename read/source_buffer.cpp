// The source buffer and the decoder workspace: the whole GIF copied into one
// locked block with zero bytes after it, the fixed work buffers of the LZW
// decoder, their release, and the skipping of extensions and sub-block chains
// through the byte reader. Relies on the common library's data files for the
// source and on the platform's movable memory for every block.
#include <cstring>

#include "read/gif_read.h"

namespace {

// The original read in chunks one short of 32 KiB, the largest count its
// 16-bit read could take; the chunking is kept so short reads stay visible.
constexpr int32_t kReadChunkBytes = 0x7FFF;

// Allocates a block of the given size (zeroed unless told otherwise) and
// locks it. On a failed lock the block is freed and its handle cleared, so
// only a null handle or a locked block is ever left in the record.
template <typename T>
int AllocLocked(size_t bytes, HGLOBAL* handle, T** address, uint32_t flags = kMovableZeroed) {
    *handle = GlobalAlloc(flags, bytes);
    if (*handle == 0) return 0;
    void* locked = GlobalLock(*handle);
    if (locked == nullptr) {
        GlobalFree(*handle);
        *handle = 0;
        return 0;
    }
    *address = static_cast<T*>(locked);
    return 1;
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
    // The reads below fill every data byte or the buffer is released, so only
    // the pad after the data needs clearing; zero-filling the whole source
    // first was a third of the information query's time on large files.
    if (!AllocLocked(size_t{size} + kSourcePadBytes, &work->sourceHandle, &work->cursor,
                     GMEM_MOVEABLE)) {
        DataFileCloseEx(file, nullptr);
        return 0;
    }
    work->sourceEnd = work->cursor + size;
    std::memset(work->sourceEnd, 0, kSourcePadBytes);
    uint8_t* destination = work->cursor;
    uint32_t fullChunks = size / kReadChunkBytes;
    int32_t lastChunk = static_cast<int32_t>(size % kReadChunkBytes);
    int ok = 1;
    for (uint32_t chunk = 0; ok && chunk < fullChunks; ++chunk) {
        ok = __hreadEx(file, destination, kReadChunkBytes) == kReadChunkBytes;
        destination += kReadChunkBytes;
    }
    if (ok && lastChunk > 0) ok = __hreadEx(file, destination, lastChunk) == lastChunk;
    DataFileCloseEx(file, nullptr);
    if (!ok) QxNoteFailure(QX_REASON_CANNOT_READ);  // a read failed or came up short
    if (!ok) {
        GifReleaseBlock(&work->sourceHandle);
        return 0;
    }
    return 1;
}

int GifAllocDecodeWork(GifDecodeWork* work) {
    // A failed allocation leaves the earlier blocks in the record for
    // GifFreeDecodeWork, which the caller runs on every way out.
    return AllocLocked(kDecodeStackBytes, &work->stackHandle, &work->stack) &&
           AllocLocked(kSuffixBytes, &work->suffixHandle, &work->suffix) &&
           AllocLocked(kPrefixBytes, &work->prefixHandle, &work->prefix) &&
           AllocLocked(kBlockBufBytes, &work->blockBufHandle, &work->blockBuf) &&
           AllocLocked(kPaletteBytes, &work->globalPaletteHandle, &work->globalPalette) &&
           AllocLocked(kPaletteBytes, &work->localPaletteHandle, &work->localPalette);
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
}

void GifSkipExtension(int label, GifDecodeWork* work) {
    switch (label) {
        case 0x01:  // plain text
        case 0xF9:  // graphic control
        case 0xFF:  // application
            // A fixed-size first block, then ordinary sub-blocks.
            GifSkipBytes(GifNextByte(work), work);
            GifSkipSubBlocks(work);
            break;
        case 0xFE:  // comment
            GifSkipSubBlocks(work);
            break;
        default:
            // An unknown label says nothing about its length; the block loop
            // takes the bytes that follow one by one as possible introducers.
            break;
    }
}

void GifSkipSubBlocks(GifDecodeWork* work) {
    // Stops at the terminator or at the first -1: once the source is used up
    // the reader keeps answering -1 without moving.
    for (int length = GifNextByte(work); length > 0; length = GifNextByte(work)) {
        GifSkipBytes(length, work);
    }
}
