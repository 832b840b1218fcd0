// The encoder workspace and the write function. GifAllocEncodeWork locks the
// caller's DIB and allocates the encoder's tables; it is also the one place
// that decides whether a DIB can be read at all, because the encoder's row
// loop reads the rows in place without bounds checks of its own. GifWrite is
// the only path by which bytes reach the output, and turns a failed write
// into the write-failure exception that the frame writer catches. Relies on
// the platform's movable blocks and the common library's DibNumColors and
// __hwriteEx.
#include "write/gif_write.h"

namespace {

constexpr int32_t kMaxSide = 65535;  // GIF sizes are 16-bit

// 1 when the header describes a bottom-up DIB of 1, 4 or 8 bits per pixel
// whose colour table and rows lie inside its block of blockBytes bytes.
int DibFitsBlock(const BITMAPINFOHEADER* header, uint64_t blockBytes) {
    if (header->biBitCount != 1 && header->biBitCount != 4 && header->biBitCount != 8) return 0;
    // The addressing of the rows assumes the plain 40-byte header and rows
    // stored bottom-up.
    if (header->biSize != sizeof(BITMAPINFOHEADER)) return 0;
    if (header->biWidth < 0 || header->biHeight < 0) return 0;
    if (header->biWidth > kMaxSide || header->biHeight > kMaxSide) return 0;
    // A count that does not fit 31 bits comes back negative; as unsigned it
    // is far larger than any block, which refuses it below.
    const uint64_t colors = static_cast<uint32_t>(DibNumColors(header));
    const uint64_t stride = DibRowBytes(uint64_t(header->biWidth), header->biBitCount);
    const uint64_t needed =
        sizeof(BITMAPINFOHEADER) + colors * sizeof(RGBQUAD) + stride * uint64_t(header->biHeight);
    return needed <= blockBytes ? 1 : 0;
}

}  // namespace

int GifAllocEncodeWork(HGLOBAL dib, GifEncodeWork* work) {
    work->header = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
    if (work->header == nullptr) return 0;
    const size_t blockBytes = GlobalSize(dib);
    const bool fits =
        blockBytes >= sizeof(BITMAPINFOHEADER) && DibFitsBlock(work->header, blockBytes) != 0;
    const int bitCount = fits ? work->header->biBitCount : 0;
    const size_t hashTableBytes = bitCount == 4   ? kHashTableBlock4Bytes
                                  : bitCount == 8 ? kHashTableBlock8Bytes
                                                  : kHashTableBlockBytes;
    // A failure leaves what was taken in the record for GifFreeEncodeWork.
    const int taken =
        fits && GifTakeLockedBlock(hashTableBytes, &work->hashTableHandle, &work->hashTable) &&
        // Only the row loop of an 8-bit DIB keeps codes apart from their
        // keys. Nothing in this block is read before it is written, so it is
        // not zeroed.
        (bitCount != 8 || GifTakeLockedBlock(kRowCodesBytes, &work->codeTableHandle,
                                             &work->codeTable, GMEM_MOVEABLE)) &&
        GifTakeLockedBlock(kPacketBytes, &work->packetHandle, &work->packet);
    if (!taken) GifFreeEncodeWork(dib, work);
    return taken;
}

void GifFreeEncodeWork(HGLOBAL dib, GifEncodeWork* work) {
    // A copied frame's header is the caller's, not a lock on a DIB (dib 0).
    if (dib != 0 && work->header != nullptr) GlobalUnlock(dib);
    work->header = nullptr;
    GifReleaseBlock(&work->hashTableHandle);
    GifReleaseBlock(&work->codeTableHandle);
    GifReleaseBlock(&work->packetHandle);
}

int GifWrite(HDATAFILE output, const void* data, int32_t count) {
    const int32_t written = __hwriteEx(output, data, count);
    if (written == 0) RaiseException(kWriteFailureCode, 0, 0, nullptr);
    return written;
}
