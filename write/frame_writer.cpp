// The frame writer: one DIB becomes one GIF image with the blocks that its
// write mode asks for around it. kWriteSingleImage writes a whole GIF of one
// image; kWriteFirstFrame starts an animation; kWriteNextFrame and
// kWriteLastFrame append a frame to an output that earlier calls wrote,
// replacing its trailer and enlarging its logical screen.
// Every byte goes out through GifWrite, whose write-failure exception is
// caught here and nowhere else: the output is then closed and deleted. Relies
// on the common library's data files (a memory block when the name is empty)
// and on GifAllocEncodeWork having checked the DIB against its block.
#include <cstring>

#include "write/gif_write.h"

namespace {

constexpr int kCommentPieceBytes = 255;
constexpr int kMaxTableEntries = 256;

void WriteByte(HDATAFILE output, uint8_t value) { GifWrite(output, &value, 1); }

// Grows the logical screen at offset 6 to cover right x bottom.
// Returns 0 when the stored size cannot be read back: the frame then fails
// like a failed write, since a guess at the size would go into the header of
// a GIF reported as written.
int EnlargeScreen(HDATAFILE output, uint32_t right, uint32_t bottom) {
    // Zeroed first, so that no stray bytes can reach the header.
    uint8_t storedWidth[2] = {0, 0};
    uint8_t storedHeight[2] = {0, 0};
    if (__llseekEx(output, 6, 0) != 6) return 0;
    if (__hreadEx(output, storedWidth, 2) != 2) return 0;
    if (__hreadEx(output, storedHeight, 2) != 2) return 0;
    const uint32_t oldWidth = storedWidth[0] | uint32_t{storedWidth[1]} << 8;
    const uint32_t oldHeight = storedHeight[0] | uint32_t{storedHeight[1]} << 8;
    uint8_t newWidth[2];
    uint8_t newHeight[2];
    GifPutLittle16(newWidth, right > oldWidth ? right : oldWidth);
    GifPutLittle16(newHeight, bottom > oldHeight ? bottom : oldHeight);
    if (__llseekEx(output, 6, 0) != 6) return 0;
    GifWrite(output, newWidth, 2);
    GifWrite(output, newHeight, 2);
    return 1;
}

// The far edge of a frame on the screen, held to the 16 bits of the field.
uint32_t FrameEdge(uint16_t offset, uint16_t size) {
    const uint32_t edge = uint32_t{offset} + size;
    return edge < 0xFFFF ? edge : 0xFFFF;
}

uint32_t GifLarger(uint32_t a, uint32_t b) { return a > b ? a : b; }

// The copied LZW data goes out in the sub-blocks that the encoder would have
// written before each of its row reports, and the reports are the encoder's:
// one per row after the first, counted on from the workspace's count, so a
// cancel or a failed write comes at the same report as when encoding.
int CopyCodes(const GifCodeCopy* copy, int32_t progressTotal, uint32_t progressParam,
              GifEncodeWork* work) {
    constexpr uint32_t kStride = 255;  // a full sub-block with its length byte
    uint32_t written = 0;
    for (uint32_t row = 0; row < work->height; ++row) {
        if (row > 0) {
            ++work->progressCount;
            if (!PercentProgress(work->progressCount, progressTotal, 0, 100, progressParam)) {
                SetErrorStatus(1);  // the user cancelled; the frame writer only unwinds
                return 0;
            }
        }
        const uint32_t target = row + 1 == work->height ? copy->blockCount : copy->blocksByRow[row];
        if (target <= written) continue;
        uint64_t bytes = uint64_t{kStride} * (target - written);
        if (target == copy->blockCount) bytes -= 254 - copy->lastBlockBytes;
        // The source holds the data, so it is smaller than a block.
        GifWrite(work->output, copy->blocks + uint64_t{kStride} * written,
                 static_cast<int32_t>(bytes));
        written = target;
    }
    return 1;
}

}  // namespace

void GifWriteComment(HDATAFILE output, const char* comment, int length) {
    const uint8_t introducer[2] = {kGifExtensionIntroducer, kGifCommentLabel};
    GifWrite(output, introducer, 2);
    GifWriteCommentPieces(output, comment, length);
}

void GifWriteCommentPieces(HDATAFILE output, const char* comment, int length) {
    const char* piece = comment;
    int left = length;
    for (; left >= kCommentPieceBytes; left -= kCommentPieceBytes) {
        WriteByte(output, kCommentPieceBytes);
        GifWrite(output, piece, kCommentPieceBytes);
        piece += kCommentPieceBytes;
    }
    if (left > 0) {
        WriteByte(output, static_cast<uint8_t>(left));
        GifWrite(output, piece, left);
    }
    WriteByte(output, 0x00);
}

void GifSetEncodeImage(GifEncodeWork* work) {
    const BITMAPINFOHEADER* header = work->header;
    work->bits = reinterpret_cast<uint8_t*>(work->header) + sizeof(BITMAPINFOHEADER) +
                 sizeof(RGBQUAD) * static_cast<uint32_t>(DibNumColors(header));
    work->stride = static_cast<int32_t>(
        DibRowBytes(static_cast<uint32_t>(header->biWidth), header->biBitCount));
    work->width = static_cast<uint16_t>(header->biWidth & 0xFFFF);
    work->height = static_cast<uint16_t>(header->biHeight & 0xFFFF);
}

int GifWriteImageData(int interlaced, int32_t progressTotal, uint32_t progressParam,
                      const GifCodeCopy* copy, GifEncodeWork* work, int leastCodeSize) {
    const uint32_t bitCount = work->header->biBitCount;
    const uint8_t minCodeSize = static_cast<uint8_t>(leastCodeSize != 0 ? leastCodeSize
                                                     : bitCount == 1    ? 2
                                                                        : bitCount);
    WriteByte(work->output, minCodeSize);
    if (copy != nullptr) {
        if (!CopyCodes(copy, progressTotal, progressParam, work)) return 0;
    } else {
        work->initBits = minCodeSize + 1;
        work->freeCode = 0;
        work->accum = 0;
        work->accumBits = 0;
        if (!GifCompressImage(interlaced, progressTotal, work, progressParam)) return 0;
    }
    WriteByte(work->output, 0x00);
    return 1;
}

namespace {

// Everything a frame writes once its output is open and its workspace set up:
// every block from the header (or the graphic control extension when
// appending) to the trailer, and the screen patch. With copy set the LZW
// data is copied, and nothing but the header and colour table of
// work->header is read.
// Returns 0 when the user cancelled the encoder or the patch could not read
// the stored screen; a failed write leaves by the exception.
int WriteFrameBlocks(const GifSaveSettings& save, GifWriteMode writeMode, int32_t progressTotal,
                     const GifFramePlacement& placement, const GifCodeCopy* copy,
                     GifEncodeWork* work) {
    const HDATAFILE output = work->output;
    const BITMAPINFOHEADER* header = work->header;
    const int32_t dibColors = DibNumColors(header);
    // The pixels follow the whole colour table; only the first 256 colours can
    // be indexed and written.
    const RGBQUAD* colorTable = reinterpret_cast<const RGBQUAD*>(
        reinterpret_cast<const uint8_t*>(header) + sizeof(BITMAPINFOHEADER));
    const int colorCount = dibColors < kMaxTableEntries ? dibColors : kMaxTableEntries;
    const GifTableShape shape = GifShapeForColors(colorCount);
    const uint32_t bitCount = header->biBitCount;
    GifSetEncodeImage(work);
    const bool single = writeMode == kWriteSingleImage;
    const bool appending = !single && writeMode != kWriteFirstFrame;
    const uint32_t right = FrameEdge(placement.left, work->width);
    const uint32_t bottom = FrameEdge(placement.top, work->height);

    if (single) progressTotal = work->height;

    if (!appending) {
        GifWrite(output, "GIF89a", 6);
        uint8_t screen[7] = {};
        GifPutLittle16(screen, GifLarger(right, placement.screenWidth));
        GifPutLittle16(screen + 2, GifLarger(bottom, placement.screenHeight));
        screen[4] = static_cast<uint8_t>((single ? kGifTableFlag : 0) |
                                         GifColorResolutionField(bitCount) | shape.sizeField);
        GifWrite(output, screen, sizeof screen);
        if (single) {
            GifWriteColorTable(output, colorTable, colorCount, shape.tableSize);
        } else {
            uint8_t looping[kGifLoopingExtensionBytes];
            GifFillLoopingExtension(0, looping);
            GifWrite(output, looping, sizeof looping);
        }
    }

    int transparentIndex = -1;
    if (placement.ownTransparent != 0) {
        transparentIndex = placement.transparentIndex;
    } else if (save.transparent != 0) {
        transparentIndex =
            GifFindColorIndex(colorTable, colorCount, shape.tableSize, save.transparentRed,
                              save.transparentGreen, save.transparentBlue);
    }
    const bool found = transparentIndex >= 0;
    // A single image is not a frame: it says nothing of its disposal.
    const uint32_t disposal = single ? 0 : placement.disposal != 0 ? placement.disposal & 7 : 1;
    // A single image shows no delay unless an append made it as the first
    // frame of an animation (placement.delay).
    const uint32_t delay = single                 ? placement.delay
                           : placement.delay != 0 ? placement.delay
                                                  : save.delay & 0xFFFF;
    uint8_t control[kGifControlExtensionBytes];
    GifFillControlExtension(disposal, placement.userInput, found ? transparentIndex : -1, delay,
                            control);
    GifWrite(output, control, sizeof control);

    uint8_t descriptor[kGifImageDescriptorBytes];
    GifFillImageDescriptor(placement.left, placement.top, work->width, work->height,
                           (single ? 0 : kGifTableFlag | shape.sizeField) |
                               (save.interlaced != 0 ? kGifInterlacedFlag : 0),
                           descriptor);
    GifWrite(output, descriptor, sizeof descriptor);
    if (!single) GifWriteColorTable(output, colorTable, colorCount, shape.tableSize);

    if (!GifWriteImageData(save.interlaced, progressTotal, save.progressParam, copy, work)) {
        return 0;
    }

    if (single || writeMode == kWriteLastFrame) {
        const int length = lstrlenA(save.comment);
        if (length > 0) GifWriteComment(output, save.comment, length);
    }
    WriteByte(output, kGifTrailer);
    if (appending) return EnlargeScreen(output, right, bottom);
    return 1;
}

// Opens the output for a frame: a new one for a single image or the first
// frame, else the one that earlier frames were written to, positioned on its
// trailer. 0 when it cannot be opened.
HDATAFILE OpenFrameOutput(const char* fileName, HGLOBAL* memoryBlock, GifWriteMode writeMode) {
    const bool create = writeMode == kWriteSingleImage || writeMode == kWriteFirstFrame;
    // A temporary file is written through the descriptor it was made with:
    // its name, in a folder that others may write, could lead elsewhere.
    if (GifIsTempFile(fileName)) {
        const HDATAFILE output = GifOpenTempFile(fileName, create ? 1 : 0);
        if (output != 0 && !create) __llseekEx(output, -1, 2);
        return output;
    }
    if (create) {
        const HDATAFILE created = DataFileCreateOpenEx(fileName);
        if (created == 0) QxNoteFailure(QX_REASON_CANNOT_WRITE);
        return created;
    }
    // A file-mode caller may pass no handle pointer; the block handle then
    // plays no part.
    const HDATAFILE output = DataFileOpenEx(fileName, memoryBlock != nullptr ? *memoryBlock : 0);
    // The first block of the new frame goes over the trailer.
    if (output != 0) __llseekEx(output, -1, 2);
    if (output == 0) QxNoteFailure(QX_REASON_CANNOT_WRITE);
    return output;
}

// What a frame that something unexpected ended leaves: nothing, as after a
// failed write; the exception goes on to the caller.
void AbandonFrame(const char* fileName, HGLOBAL dib, GifEncodeWork* work) {
    GifFreeEncodeWork(dib, work);
    DataFileCloseEx(work->output, nullptr);
    if (!GifIsTempFile(fileName)) DataFileDeleteEx(fileName);
}

// The frame from its open output on: workspace, blocks, close. dib 0 with
// copy set writes a copied frame of header, which holds no pixels.
int FinishFrame(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                const GifSaveSettings& save, GifWriteMode writeMode, int32_t progressTotal,
                const GifFramePlacement& placement, const GifCodeCopy* copy, GifEncodeWork* work) {
    int written = 0;
    try {
        written = (copy != nullptr || GifAllocEncodeWork(dib, work)) &&
                  WriteFrameBlocks(save, writeMode, progressTotal, placement, copy, work);
    } catch (const QxRaisedException& e) {
        if (e.code != kWriteFailureCode) {
            AbandonFrame(fileName, dib, work);
            throw;
        }
    } catch (...) {
        // A progress receiver is the host's code, and may throw anything.
        AbandonFrame(fileName, dib, work);
        throw;
    }
    // Every way out releases the workspace, whatever of it was taken.
    GifFreeEncodeWork(dib, work);
    // A close that fails has lost the output (a block that could not be
    // handed back whole is released by the common library), so the frame
    // has not been written; an output left unfinished is closed without
    // handing back its block. Either way it is deleted.
    if (written != 0 && DataFileCloseEx(work->output, memoryBlock)) return 1;
    if (written == 0) DataFileCloseEx(work->output, nullptr);
    // A temporary file goes with its delivery, which has its descriptor.
    if (!GifIsTempFile(fileName)) DataFileDeleteEx(fileName);
    return 0;
}

}  // namespace

void GifFillControlExtension(uint32_t disposal, int32_t userInput, int32_t transparentIndex,
                             uint32_t delay, uint8_t* block) {
    const bool transparent = transparentIndex >= 0;
    block[0] = kGifExtensionIntroducer;
    block[1] = kGifControlLabel;
    block[2] = kGifControlBlockBytes;
    block[3] = static_cast<uint8_t>(disposal << 2 | (userInput != 0 ? 0x02 : 0x00) |
                                    (transparent ? 0x01 : 0x00));
    GifPutLittle16(block + 4, delay);
    block[6] = static_cast<uint8_t>(transparent ? transparentIndex & 0xFF : 0);
    block[7] = 0x00;  // the block terminator
}

void GifFillLoopingExtension(uint32_t loopCount, uint8_t* block) {
    static const uint8_t kHead[] = {kGifExtensionIntroducer, kGifApplicationLabel,
                                    kGifApplicationIdBytes};
    std::memcpy(block, kHead, sizeof kHead);
    std::memcpy(block + sizeof kHead, kGifLoopingNetscape, kGifApplicationIdBytes);
    uint8_t* data = block + sizeof kHead + kGifApplicationIdBytes;
    data[0] = 0x03;  // a sub-block of three bytes
    data[1] = 0x01;  // the loop count follows
    GifPutLittle16(data + 2, loopCount);
    data[4] = 0x00;  // the terminator
}

void GifFillImageDescriptor(uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                            uint32_t packed, uint8_t* block) {
    block[0] = kGifImageIntroducer;
    GifPutLittle16(block + 1, left);
    GifPutLittle16(block + 3, top);
    GifPutLittle16(block + 5, width);
    GifPutLittle16(block + 7, height);
    block[9] = static_cast<uint8_t>(packed);
}

void GifWriteColorTable(HDATAFILE output, const RGBQUAD* colorTable, int colorCount,
                        int tableSize) {
    // The entries go out a buffer at a time: an animation writes a table per
    // frame, and a write per byte cost as much as a tenth of its time. A
    // failed write fails the frame, however many of the bytes got through.
    uint8_t buffer[3 * kMaxTableEntries];
    int used = 0;
    for (int i = 0; i < tableSize; ++i) {
        const bool known = i < colorCount;
        buffer[used++] = known ? colorTable[i].rgbRed : 0;
        buffer[used++] = known ? colorTable[i].rgbGreen : 0;
        buffer[used++] = known ? colorTable[i].rgbBlue : 0;
        if (used == static_cast<int>(sizeof buffer)) {
            GifWrite(output, buffer, used);
            used = 0;
        }
    }
    if (used > 0) GifWrite(output, buffer, used);
}

int GifFindColorIndex(const RGBQUAD* colorTable, int colorCount, int tableSize, uint32_t red,
                      uint32_t green, uint32_t blue) {
    // The search runs over the table as it is written, padding included, so a
    // black colour missing from a short palette is found in the padding.
    for (int i = 0; i < tableSize; ++i) {
        uint32_t r = 0;
        uint32_t g = 0;
        uint32_t b = 0;
        if (i < colorCount) {
            r = colorTable[i].rgbRed;
            g = colorTable[i].rgbGreen;
            b = colorTable[i].rgbBlue;
        }
        if (r == (red & 0xFF) && g == (green & 0xFF) && b == (blue & 0xFF)) return i;
    }
    return -1;
}

int GifWriteFrame(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                  const GifSaveSettings& save, GifWriteMode writeMode, int32_t progressTotal,
                  const GifFramePlacement* placement) {
    if (dib == 0) return 0;
    GifEncodeWork work;
    std::memset(&work, 0, sizeof work);
    work.output = OpenFrameOutput(fileName, memoryBlock, writeMode);
    if (work.output == 0) return 0;
    const GifFramePlacement atOrigin = {};
    return FinishFrame(fileName, dib, memoryBlock, save, writeMode, progressTotal,
                       placement != nullptr ? *placement : atOrigin, nullptr, &work);
}

int GifWriteCopiedFrame(const char* fileName, const BITMAPINFOHEADER* header, HGLOBAL* memoryBlock,
                        const GifSaveSettings& save, GifWriteMode writeMode, int32_t progressTotal,
                        const GifFramePlacement* placement, const GifCodeCopy* copy) {
    if (header == nullptr || copy == nullptr) return 0;
    GifEncodeWork work;
    std::memset(&work, 0, sizeof work);
    work.output = OpenFrameOutput(fileName, memoryBlock, writeMode);
    if (work.output == 0) return 0;
    // Only the header and the colour table are read; nothing is locked.
    work.header = const_cast<BITMAPINFOHEADER*>(header);
    const GifFramePlacement atOrigin = {};
    return FinishFrame(fileName, 0, memoryBlock, save, writeMode, progressTotal,
                       placement != nullptr ? *placement : atOrigin, copy, &work);
}
