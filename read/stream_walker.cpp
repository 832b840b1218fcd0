// The stream walker: reads the header and walks the blocks to the image
// descriptor that was asked for, with the block walker, builds a DIB of the
// right size, depth and colour table, and has the LZW decoder fill it. A load
// walks to one image; the frame walk steps through every image of a source
// read once, noting each image's position and graphic control extension on
// the way, for the animation assembly; the reader starts the same load at an
// image its table found. Relies on the block walker, and on the source
// buffer for the workspace, the skips and the bounded direct reads at the
// cursor.
#include <algorithm>
#include <cstring>

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

// Notes why the decoder failed, once it has: a chain that ran to the end of
// the data was cut short; one that ended inside it held damaged codes. (A
// cancel has set status 1, and memory the platform has noted already.)
void GifNoteDecodeFailure(const GifDecodeWork* work) {
    QxNoteFailure(work->cursor >= work->sourceEnd ? QX_REASON_TRUNCATED : QX_REASON_DAMAGED);
}

// 1 when an image of width x height pixels, needing total bytes for its DIB,
// may not be loaded: over the block limit or the host's pixel limit. Notes
// the reason, so a refusal needs no more than this test at the caller.
int GifImageTooLarge(uint32_t width, uint32_t height, uint64_t total) {
    const uint64_t limit = QXGetPixelLimit();
    // Two 32-bit factors: the product cannot overflow 64 bits.
    if (total < QX_BLOCK_LIMIT && (limit == 0 || uint64_t{width} * height <= limit)) return 0;
    QxNoteFailure(QX_REASON_TOO_LARGE);
    return 1;
}

constexpr uint32_t kHeaderBytes = 40;

// The shape of the DIB that an image gets.
struct DibLayout {
    uint32_t entries;
    uint16_t bitCount;
    uint64_t stride;
    uint64_t pixelBytes;
    uint64_t total;
};

DibLayout LayoutOf(const GifFrameFacts& image, int colorResolution, int globalBits) {
    DibLayout layout;
    int tableBits = image.localTable ? image.localBits : globalBits;
    layout.entries = 1u << tableBits;
    int depth = colorResolution > tableBits ? colorResolution : tableBits;
    layout.bitCount = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
    layout.stride = DibRowBytes(image.width, layout.bitCount);
    layout.pixelBytes = layout.stride * image.height;
    layout.total = kHeaderBytes + uint64_t{layout.entries} * 4 + layout.pixelBytes;
    return layout;
}

// The header and colour table, into zero-filled memory.
void FillDibHeader(const GifFrameFacts& image, const DibLayout& layout, const GifDecodeWork* work,
                   BITMAPINFOHEADER* header) {
    header->biSize = kHeaderBytes;
    header->biWidth = image.width;
    header->biHeight = image.height;  // positive: rows stored bottom-up
    header->biPlanes = 1;
    header->biBitCount = layout.bitCount;
    header->biCompression = BI_RGB;
    header->biSizeImage = static_cast<uint32_t>(layout.pixelBytes);
    header->biClrUsed = layout.entries == (1u << layout.bitCount) ? 0 : layout.entries;
    // With neither table flag set this copies a global table that was never
    // filled: black entries.
    const RGBQUAD* table = image.localTable ? work->localPalette : work->globalPalette;
    auto* colors = reinterpret_cast<RGBQUAD*>(header + 1);
    for (uint32_t i = 0; i < layout.entries; ++i) colors[i] = table[i];
}

// The DIB's pixel rows start out as whatever the allocator left; the decoder
// writes every row it reaches. What it never writes is cleared here, so the
// DIB reads as if it had been zero-filled first: the padding at the end of
// every row before the decode (it lies in each row's last four bytes), and
// after it the rest of a row that got only part of its pixels and the rows
// the stream never reached, which are the ones the row emitter would have
// gone to next.
void ClearRowPadding(const DibLayout& layout, uint32_t width, uint32_t height, uint8_t* bits) {
    if (layout.stride * 8 == uint64_t{width} * layout.bitCount) return;
    for (uint32_t row = 0; row < height; ++row) {
        std::memset(bits + (row + 1) * layout.stride - 4, 0, 4);
    }
}

void ClearRow(uint32_t row, const GifDecodeWork* work) {
    std::memset(work->bits + static_cast<size_t>(work->height - 1 - row) * work->stride, 0,
                static_cast<size_t>(work->stride));
}

void ClearUnreachedRows(int interlaced, const GifDecodeWork* work) {
    if (work->lastCount < work->width) {
        const size_t written = (size_t{work->lastCount} * work->header->biBitCount + 7) / 8;
        std::memset(work->bits +
                        static_cast<size_t>(work->height - 1 - work->lastRow) * work->stride +
                        written,
                    0, static_cast<size_t>(work->stride) - written);
    }
    if (interlaced == 0) {
        // Bottom-up, rows row to height - 1 are the first bytes of the array.
        const size_t rows = work->height - std::min<uint32_t>(work->row, work->height);
        std::memset(work->bits, 0, rows * static_cast<size_t>(work->stride));
        return;
    }
    for (uint32_t pass = work->pass; pass < kGifInterlacePasses; ++pass) {
        uint32_t row = pass == work->pass ? work->row : kGifPassFirstRow[pass];
        for (; row < work->height; row += kGifPassStep[pass]) ClearRow(row, work);
    }
}

// Builds the DIB for the selected image and decodes into it. On 1 *dib is the
// unlocked result; on 0 it is freed and cleared. While the decoder runs *dib
// is set and locked, so the walker's guard can release it.
int LoadSelectedImage(const GifFrameFacts& image, int colorResolution, int globalBits,
                      uint32_t progressParam, HGLOBAL* dib, GifDecodeWork* work) {
    const DibLayout layout = LayoutOf(image, colorResolution, globalBits);
    if (GifImageTooLarge(image.width, image.height, layout.total)) return 0;

    *dib = GlobalAlloc(GMEM_MOVEABLE, layout.total);
    if (*dib == 0) return 0;
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(*dib));
    if (header == nullptr) {
        GlobalFree(*dib);
        *dib = 0;
        return 0;
    }
    std::memset(header, 0, kHeaderBytes + 4 * size_t{layout.entries});
    FillDibHeader(image, layout, work, header);
    work->header = header;
    work->bits = reinterpret_cast<uint8_t*>(header + 1) + 4 * size_t{layout.entries};
    work->stride = static_cast<int32_t>(layout.stride);
    ClearRowPadding(layout, image.width, image.height, work->bits);
    work->lastCount = image.width;
    int decoded = GifDecodeImage(image.width, image.interlaced, work, progressParam);
    if (decoded) ClearUnreachedRows(image.interlaced, work);
    if (!decoded) GifNoteDecodeFailure(work);
    GlobalUnlock(*dib);
    if (!decoded) {
        GlobalFree(*dib);
        *dib = 0;
        return 0;
    }
    return 1;
}

// copySource 0 reads a block in place; only a walk whose frame facts are
// used at once (a load) may, since facts hold pointers into the source.
int OpenFrameWalk(const char* fileName, HGLOBAL memoryBlock, int copySource, GifFrameWalk* walk) {
    std::memset(walk, 0, sizeof *walk);
    walk->notes.loopCount = -1;
    GifDecodeWork* work = &walk->work;
    work->copySource = copySource;
    if (!GifReadSource(fileName, memoryBlock, work)) return 0;
    if (!GifAllocDecodeWork(work)) return 0;
    // The screen size is kept for the animation assembly; a load has no use
    // for it, nor for the background colour and aspect ratio.
    GifStreamHead head;
    const GifHeadEnd end = GifWalkHeader(1, &head, work);
    if (end == kGifHeadRefused) QxNoteFailure(QX_REASON_NOT_GIF);
    if (end != kGifHeadRead) return 0;
    walk->screenWidth = head.screenWidth;
    walk->screenHeight = head.screenHeight;
    walk->colorResolution = head.colorResolution;
    walk->globalBits = head.globalBits;
    return 1;
}

}  // namespace

int GifOpenFrameWalk(const char* fileName, HGLOBAL memoryBlock, GifFrameWalk* walk) {
    return OpenFrameWalk(fileName, memoryBlock, 1, walk);
}

void GifFactsOf(const GifImageHead& image, const GifWalkNotes& notes, GifFrameFacts* facts) {
    std::memset(facts, 0, sizeof *facts);
    facts->left = image.left;
    facts->top = image.top;
    facts->width = image.width;
    facts->height = image.height;
    facts->localTable = image.localTable;
    facts->interlaced = image.interlaced;
    facts->localBits = image.localBits;
    facts->transparentIndex = -1;
    if (notes.controlSeen) {
        const uint8_t packed = notes.controlPacked;
        facts->hasControl = 1;
        facts->disposal = static_cast<uint8_t>(GifControlDisposal(packed));
        facts->userInput = GifControlUserInput(packed);
        if (GifControlHasTransparent(packed)) facts->transparentIndex = notes.controlTransparent;
        facts->delay = notes.controlDelay;
    }
}

int GifNextFrame(GifFrameWalk* walk, GifFrameFacts* facts) {
    GifDecodeWork* work = &walk->work;
    if (work->sourceHandle == 0 || work->localPalette == nullptr) return 0;
    // Read for every image, wanted or not: localPalette is the table most
    // recently read. A load needs only the one of its own image, and an
    // unread table fails at the same bound.
    const int readTable = walk->loadsOne == 0 || walk->imageCount + 1 == walk->loadedNumber;
    GifImageHead image;
    walk->end = GifWalkToImage(readTable, &walk->notes, &image, work);
    if (walk->end == kGifStepTrailer || walk->end == kGifStepDataEnd) walk->noSuchImage = 1;
    if (walk->end != kGifStepImage) return 0;
    ++walk->imageCount;
    GifFactsOf(image, walk->notes, facts);
    facts->data = work->cursor;
    return 1;
}

int GifFrameDibHeader(const GifFrameWalk* walk, const GifFrameFacts* facts,
                      BITMAPINFOHEADER* header) {
    const DibLayout layout = LayoutOf(*facts, walk->colorResolution, walk->globalBits);
    // The load's refusal, without noting a reason: the load notes it, if the
    // image is ever loaded.
    const uint64_t pixelLimit = QXGetPixelLimit();
    if (layout.total >= QX_BLOCK_LIMIT) return 0;
    if (pixelLimit != 0 && uint64_t{facts->width} * facts->height > pixelLimit) return 0;
    std::memset(header, 0, kHeaderBytes + 4 * size_t{layout.entries});
    FillDibHeader(*facts, layout, &walk->work, header);
    return 1;
}

int GifSkipFrame(GifFrameWalk* walk, const GifFrameFacts* facts) {
    GifDecodeWork* work = &walk->work;
    // An earlier image costs one pass over its bytes, never a decode.
    work->cursor = const_cast<uint8_t*>(facts->data);
    if (GifTakeDirect(1, work) == nullptr) return 0;
    GifSkipSubBlocks(work);
    return 1;
}

int GifLoadAtCursor(const GifFrameFacts& facts, int colorResolution, int globalBits,
                    uint32_t progressParam, HGLOBAL* dib, GifDecodeWork* work) {
    // A load of this image alone would find the decoder's tables as the
    // zero fill left them; a damaged stream can read entries it never made,
    // so each image starts from that state again.
    std::memset(work->prefix, 0, kPrefixBytes);
    std::memset(work->suffix, 0, kSuffixBytes);
    std::memset(work->stack, 0, kDecodeStackBytes);
    std::memset(work->blockBuf, 0, kBlockBufBytes);
    work->cursor = const_cast<uint8_t*>(facts.data);
    work->width = facts.width;
    work->height = facts.height;
    return LoadSelectedImage(facts, colorResolution, globalBits, progressParam, dib, work);
}

HGLOBAL GifLoadFrame(GifFrameWalk* walk, const GifFrameFacts* facts, uint32_t progressParam) {
    HGLOBAL dib = 0;
    try {
        (void)GifLoadAtCursor(*facts, walk->colorResolution, walk->globalBits, progressParam, &dib,
                              &walk->work);
    } catch (...) {
        // Whatever comes out of the decoder (a progress receiver is foreign
        // code) fails this image like a fault; the walk stays usable.
        GifReleaseBlock(&dib);
    }
    if (dib != 0 && !GifSkipFrame(walk, facts)) GifReleaseBlock(&dib);
    return dib;
}

void GifNoteWalkEnd(const GifFrameWalk* walk) {
    if (walk->noSuchImage) QxNoteFailure(GifWalkEndReason(walk->end, walk->notes));
    // Its other ends, once the source was read: reads past the data.
    if (walk->work.sourceHandle != 0) QxNoteFailure(QX_REASON_TRUNCATED);
}

void GifCloseFrameWalk(GifFrameWalk* walk) { GifFreeDecodeWork(&walk->work); }

HGLOBAL GifLoadImage(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                     uint32_t progressParam) {
    GifFrameWalk walk;
    HGLOBAL dib = 0;
    try {
        if (OpenFrameWalk(fileName, memoryBlock, 0, &walk)) {
            walk.loadsOne = 1;
            walk.loadedNumber = static_cast<uint32_t>(imageIndex) + 1;
            GifFrameFacts facts;
            while (GifNextFrame(&walk, &facts)) {
                if (int64_t{walk.imageCount} - 1 == imageIndex) {
                    // On 0 the load has already freed any DIB it made and
                    // cleared dib.
                    (void)LoadSelectedImage(facts, walk.colorResolution, walk.globalBits,
                                            progressParam, &dib, &walk.work);
                    break;
                }
                if (!GifSkipFrame(&walk, &facts)) break;
            }
        }
        if (dib == 0) GifNoteWalkEnd(&walk);
    } catch (...) {
        // Anything thrown from inside the walk ends the load like a fault: the
        // DIB, locked or not, goes with the workspace.
        GifReleaseBlock(&dib);
    }
    GifCloseFrameWalk(&walk);
    return dib;
}
