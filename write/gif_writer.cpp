// The animation writer: a GIF built frame by frame in one pass. The header,
// the global table, the looping extension and the comment go out at the
// open; each frame is encoded once by the save's encoder (frame_writer.cpp
// gives the image data) straight into the output and never read again; the
// close writes the trailer and patches the screen, which only then is known.
//
// Where the bytes go until the close commits:
//   - memory mode: a new block of the common library's, handed to the caller
//     at the commit (an append's old block is released then, as the save's);
//   - a file: a temporary file, moved over the destination at the commit the
//     way a save delivers, under the save lock taken at the open;
//   - an append to a file whose trailer is its last byte and whose screen
//     need not grow: the file itself, past its trailer. Everything after the
//     first new byte is written and synced first; the commit then writes that
//     byte over the old trailer, one write. Until then the
//     file reads as the old GIF with bytes after its trailer, which a kill
//     leaves and a failure or a commit 0 cuts off again. A frame that needs a
//     larger screen changes the header, so the writer leaves the file for a
//     temporary copy of it at that frame.
// Relies on the common library's data files (unbuffered: a write that
// returned is with the system), on the platform's temporary files, atomic
// move and save lock, and on a single write of one byte landing whole.
#include "write/gif_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "write/gif_write.h"

namespace {

constexpr int kMaxEntries = 256;
constexpr uint32_t kMaxSide = 0xFFFF;
constexpr int32_t kMaxLoopCount = 0xFFFF;
constexpr int32_t kCopyBytes = 1 << 16;
constexpr uint32_t kKnownFlags =
    QX_GIF_WRITE_OPTIMIZE | QX_GIF_WRITE_APPEND | QX_GIF_WRITE_MERGE_REPEATS;
// Bytes 6 to 10: the screen's width and height and the packed byte.
constexpr int32_t kScreenAt = 6;

enum class Destination { kMemory, kFile, kFileInPlace };

uint32_t GifLarger(uint32_t a, uint32_t b) { return a > b ? a : b; }

// The far edge of a frame on the screen, held to the 16 bits of the field.
uint32_t FrameEnd(uint32_t offset, uint32_t size) {
    return offset + size < kMaxSide ? offset + size : kMaxSide;
}

}  // namespace

struct GifWriter {
    HGLOBAL self;
    HGLOBAL nameHandle;
    char* fileName;  // "" in memory mode
    HGLOBAL* memoryBlock;
    uint32_t progressParam;
    bool append;
    Destination destination;
    int32_t lock;
    bool absentAtOpen;  // file mode: no file had the name at the open
    char tempName[kTempNameBytes];
    HDATAFILE output;
    HGLOBAL bufferHandle;  // kCopyBytes, for reading an existing GIF
    uint8_t* buffer;
    int failure;  // the reason the writer failed with; 0 while it works
    // In place: the first new byte waits for the commit, which writes it
    // over the old trailer at trailerAt.
    bool holdFirst;
    bool firstHeld;
    uint8_t heldByte;
    uint32_t trailerAt;
    uint32_t fixedWidth;  // 0: the screen grows to cover every frame
    uint32_t fixedHeight;
    uint32_t screenWidth;
    uint32_t screenHeight;
    bool patchPacked;  // a new GIF without a global table: the first frame decides it
    bool packedSet;
    uint8_t packed;
    int globalColors;  // 0: no global table
    int globalTableSize;
    RGBQUAD global[kMaxEntries];
    GifOptimizer* optimizer;
};

namespace {

// The writer's own blocks (all but the encoder's image data), through the
// held first byte when extending a file in place.
void WriterPut(GifWriter* writer, const void* data, int32_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (writer->holdFirst && !writer->firstHeld) {
        writer->firstHeld = true;
        writer->heldByte = bytes[0];
        ++bytes;
        --count;
    }
    if (count > 0) GifWrite(writer->output, bytes, count);
}

bool SyncFile(const char* fileName) {
    const int descriptor = ::open(fileName, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

// The bytes from offset of from, count of them, appended to the writer's
// output; 0 when they cannot be read. A failed write raises.
int CopyBytes(GifWriter* writer, HDATAFILE from, uint32_t offset, uint32_t count) {
    if (__llseekEx(from, static_cast<int32_t>(offset), 0) != static_cast<int32_t>(offset)) return 0;
    while (count > 0) {
        const int32_t want =
            count < uint32_t{kCopyBytes} ? static_cast<int32_t>(count) : kCopyBytes;
        if (__hreadEx(from, writer->buffer, want) != want) {
            QxNoteFailure(QX_REASON_CANNOT_READ);
            return 0;
        }
        GifWrite(writer->output, writer->buffer, want);
        count -= static_cast<uint32_t>(want);
    }
    return 1;
}

// ---- The existing GIF of an append ----

// The source read a buffer at a time.
struct ByteSource {
    HDATAFILE file;
    uint8_t* buffer;
    int32_t filled;
    int32_t at;
    uint32_t offset;  // of buffer[0] in the source
    bool failed;
};

int GifNextByte(ByteSource* source) {
    if (source->at == source->filled) {
        source->offset += static_cast<uint32_t>(source->filled);
        source->filled = source->failed ? 0 : __hreadEx(source->file, source->buffer, kCopyBytes);
        source->at = 0;
        if (source->filled <= 0) {
            source->failed = source->failed || source->filled < 0;
            source->filled = 0;
            return -1;
        }
    }
    return source->buffer[source->at++];
}

bool GifSkipBytes(ByteSource* source, uint32_t count) {
    while (count > 0) {
        const auto held = static_cast<uint32_t>(source->filled - source->at);
        if (held == 0) {
            if (GifNextByte(source) < 0) return false;
            --count;
            continue;
        }
        const uint32_t step = held < count ? held : count;
        source->at += static_cast<int32_t>(step);
        count -= step;
    }
    return true;
}

bool SkipSubBlocksOf(ByteSource* source) {
    for (;;) {
        const int length = GifNextByte(source);
        if (length < 0) return false;
        if (length == 0) return true;
        if (!GifSkipBytes(source, static_cast<uint32_t>(length))) return false;
    }
}

// What an append keeps of the GIF it extends.
struct Existing {
    uint32_t trailerAt;
    uint32_t size;
    uint16_t screenWidth;
    uint16_t screenHeight;
    bool gif87;
    int globalColors;
};

// Walks the blocks of the existing GIF to its trailer, reading its screen
// and global table (into the writer) on the way; the reason when it is not a
// GIF that ends with a trailer.
int WalkExisting(HDATAFILE file, GifWriter* writer, Existing* existing) {
    ByteSource source = {file, writer->buffer, 0, 0, 0, false};
    uint8_t head[13];
    for (uint8_t& byte : head) {
        const int value = GifNextByte(&source);
        if (value < 0) return QX_REASON_NOT_GIF;
        byte = static_cast<uint8_t>(value);
    }
    if (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0) {
        return QX_REASON_NOT_GIF;
    }
    existing->gif87 = head[4] == '7';
    existing->screenWidth = GifReadLittle16(head + 6);
    existing->screenHeight = GifReadLittle16(head + 8);
    existing->globalColors = 0;
    if ((head[10] & kGifTableFlag) != 0) {
        const int entries = 1 << GifTableBits(head[10]);
        for (int i = 0; i < entries; ++i) {
            uint8_t rgb[3];
            for (uint8_t& byte : rgb) {
                const int value = GifNextByte(&source);
                if (value < 0) return QX_REASON_TRUNCATED;
                byte = static_cast<uint8_t>(value);
            }
            writer->global[i] = RGBQUAD{rgb[2], rgb[1], rgb[0], 0};
        }
        existing->globalColors = entries;
    }
    for (;;) {
        const uint32_t blockAt = source.offset + static_cast<uint32_t>(source.at);
        const int introducer = GifNextByte(&source);
        bool whole = true;
        if (introducer == kGifTrailer) {
            existing->trailerAt = blockAt;
            existing->size = DataFileSizeEx(file);
            return QX_REASON_NONE;
        } else if (introducer == kGifExtensionIntroducer) {
            whole = GifNextByte(&source) >= 0 && SkipSubBlocksOf(&source);
        } else if (introducer == kGifImageIntroducer) {
            uint8_t descriptor[9];
            for (uint8_t& byte : descriptor) {
                const int value = GifNextByte(&source);
                whole = whole && value >= 0;
                byte = static_cast<uint8_t>(value);
            }
            const uint32_t tableBytes =
                (descriptor[8] & kGifTableFlag) != 0 ? 3u << GifTableBits(descriptor[8]) : 0;
            whole = whole && GifSkipBytes(&source, tableBytes) && GifNextByte(&source) >= 0 &&
                    SkipSubBlocksOf(&source);
        } else if (introducer >= 0) {
            return QX_REASON_DAMAGED;
        } else {
            whole = false;
        }
        if (!whole) return source.failed ? QX_REASON_CANNOT_READ : QX_REASON_TRUNCATED;
    }
}

// The existing GIF's bytes up to its trailer, copied to the output.
int CopyExisting(GifWriter* writer, HDATAFILE source, const Existing& existing) {
    if (!CopyBytes(writer, source, 0, existing.trailerAt)) return 0;
    if (existing.gif87) {
        // Frames with a graphic control extension need the later version.
        if (__llseekEx(writer->output, 4, 0) != 4) return 0;
        GifWrite(writer->output, "9", 1);
        if (__llseekEx(writer->output, 0, 2) < 0) return 0;
    }
    return 1;
}

// The output a new GIF or a copy is written to: the temporary file through
// the descriptor it was made with (its name, in a folder that others may
// write, could lead elsewhere), or a new memory block where tempName is
// empty. 0, with the reason noted, when it cannot be opened.
HDATAFILE CreateOutput(const char* tempName) {
    if (GifIsTempFile(tempName)) return GifOpenTempFile(tempName, 1);
    const HDATAFILE created = DataFileCreateOpenEx(tempName);
    if (created == 0) QxNoteFailure(QX_REASON_CANNOT_WRITE);
    return created;
}

// Opens the output of an append to an existing GIF (source). 0 on failure.
int OpenAppend(GifWriter* writer, HDATAFILE source) {
    Existing existing = {};
    const int reason = WalkExisting(source, writer, &existing);
    if (reason != QX_REASON_NONE) {
        QxNoteFailure(reason);
        return 0;
    }
    writer->trailerAt = existing.trailerAt;
    writer->screenWidth = existing.screenWidth;
    writer->screenHeight = existing.screenHeight;
    writer->globalColors = existing.globalColors;
    writer->globalTableSize = existing.globalColors;
    const bool inPlace = writer->destination == Destination::kFile && !existing.gif87 &&
                         existing.size == existing.trailerAt + 1;
    if (inPlace) {
        writer->output = DataFileOpenEx(writer->fileName, 0);
        if (writer->output == 0) {
            QxNoteFailure(QX_REASON_CANNOT_WRITE);
            return 0;
        }
        writer->destination = Destination::kFileInPlace;
        writer->holdFirst = true;
        const int32_t past = static_cast<int32_t>(existing.trailerAt + 1);
        return __llseekEx(writer->output, past, 0) == past ? 1 : 0;
    }
    if (writer->destination == Destination::kFile && !GifCreateTempFile(writer->tempName)) {
        return 0;
    }
    writer->output = CreateOutput(writer->tempName);
    if (writer->output == 0) return 0;
    return CopyExisting(writer, source, existing);
}

// Leaves a file extended in place for a temporary copy of it, with what was
// written past its trailer so far, and cuts the file back.
int LeavePlace(GifWriter* writer) {
    const HDATAFILE inPlace = writer->output;
    writer->output = 0;
    writer->holdFirst = false;
    writer->destination = Destination::kFile;
    int copied = 0;
    const uint32_t end = DataFileSizeEx(inPlace);
    if (GifCreateTempFile(writer->tempName)) {
        writer->output = CreateOutput(writer->tempName);
    }
    try {
        copied = writer->output != 0 && CopyBytes(writer, inPlace, 0, writer->trailerAt);
        if (copied != 0 && writer->firstHeld) {
            GifWrite(writer->output, &writer->heldByte, 1);
            copied = CopyBytes(writer, inPlace, writer->trailerAt + 1, end - writer->trailerAt - 1);
        }
    } catch (...) {
        DataFileCloseEx(inPlace, nullptr);
        [[maybe_unused]] const int cut = ::truncate(writer->fileName, writer->trailerAt + 1);
        throw;
    }
    DataFileCloseEx(inPlace, nullptr);
    [[maybe_unused]] const int cut = ::truncate(writer->fileName, writer->trailerAt + 1);
    return copied;
}

// ---- A new GIF ----

int OpenNew(GifWriter* writer, const GifWriterSettings& settings, int32_t globalBits) {
    if (writer->destination == Destination::kFile && !GifCreateTempFile(writer->tempName)) {
        return 0;
    }
    writer->output = CreateOutput(writer->tempName);
    if (writer->output == 0) return 0;
    writer->fixedWidth = settings.screenWidth;
    writer->fixedHeight = settings.screenHeight;
    writer->screenWidth = settings.screenWidth;
    writer->screenHeight = settings.screenHeight;
    uint8_t screen[13] = {'G', 'I', 'F', '8', '9', 'a'};
    GifPutLittle16(screen + 6, writer->screenWidth);
    GifPutLittle16(screen + 8, writer->screenHeight);
    // The global table holds the host's colours padded to the next power of
    // two only: a 32-colour slide show carries no 224 unused entries.
    const int32_t tableBits = GifBitsForEntries(static_cast<uint32_t>(writer->globalColors));
    const GifTableShape shape{1 << tableBits, GifTableSizeField(static_cast<uint32_t>(tableBits))};
    if (writer->globalColors > 0) {
        writer->globalTableSize = shape.tableSize;
        writer->packed = static_cast<uint8_t>(
            kGifTableFlag | GifColorResolutionField(static_cast<uint32_t>(globalBits)) |
            shape.sizeField);
        writer->packedSet = true;
    }
    screen[10] = writer->packed;
    writer->patchPacked = true;
    GifWrite(writer->output, screen, sizeof screen);
    if (writer->globalColors > 0) {
        GifWriteColorTable(writer->output, writer->global, writer->globalColors, shape.tableSize);
    }
    if (settings.loopCount >= 0) {
        uint8_t looping[kGifLoopingExtensionBytes];
        GifFillLoopingExtension(static_cast<uint32_t>(settings.loopCount), looping);
        GifWrite(writer->output, looping, sizeof looping);
    }
    return 1;
}

// The colour a frame's pixel index shows: its table's entry, or black past
// the table's end, which is what the written table's padding holds.
RGBQUAD EntryOf(const RGBQUAD* table, int colors, uint32_t index) {
    return index < static_cast<uint32_t>(colors) ? table[index] : RGBQUAD{0, 0, 0, 0};
}

bool SameEntry(const RGBQUAD& a, const RGBQUAD& b) {
    return a.rgbRed == b.rgbRed && a.rgbGreen == b.rgbGreen && a.rgbBlue == b.rgbBlue;
}

// Whether every index the frame's pixels use lies in the global table and
// (its transparent one aside) shows the same colour through it as through
// its own.
bool FrameFitsGlobal(const GifWriter* writer, const GifEncodeWork& work, const RGBQUAD* table,
                     int colors, int32_t transparentIndex) {
    if (writer->globalColors == 0) return false;
    const uint32_t bitCount = work.header->biBitCount;
    bool differs[kMaxEntries] = {};
    bool anyDiffers = false;
    for (uint32_t i = 0; i < (1u << bitCount); ++i) {
        // Every index must lie in the table, the transparent one too (a
        // reader may take one past its end for another); only the
        // transparent index's colour does not matter.
        const bool outside = i >= static_cast<uint32_t>(writer->globalTableSize);
        differs[i] = outside || (static_cast<int32_t>(i) != transparentIndex &&
                                 !SameEntry(EntryOf(table, colors, i),
                                            EntryOf(writer->global, writer->globalColors, i)));
        anyDiffers = anyDiffers || differs[i];
    }
    if (!anyDiffers) return true;
    const uint32_t mask = (1u << bitCount) - 1;
    const uint32_t perByte = 8 / bitCount;
    for (uint32_t y = 0; y < work.height; ++y) {
        const uint8_t* row = work.bits + static_cast<ptrdiff_t>(y) * work.stride;
        for (uint32_t x = 0; x < work.width; ++x) {
            const uint32_t shift = (perByte - 1 - x % perByte) * bitCount;
            if (differs[(row[x / perByte] >> shift) & mask]) return false;
        }
    }
    return true;
}

// A frame's blocks from its graphic control extension to its image data.
int WriteFrameOf(GifWriter* writer, const GifFrameLook& look, GifEncodeWork* work) {
    const BITMAPINFOHEADER* header = work->header;
    const int32_t dibColors = DibNumColors(header);
    const RGBQUAD* table = reinterpret_cast<const RGBQUAD*>(
        reinterpret_cast<const uint8_t*>(header) + sizeof(BITMAPINFOHEADER));
    int colors = dibColors < kMaxEntries ? dibColors : kMaxEntries;
    GifTableShape shape = GifShapeForColors(colors);
    if (look.codeBits != 0) {
        const auto bits = static_cast<uint32_t>(look.codeBits);
        shape = {1 << bits, GifTableSizeField(bits)};
        colors = colors < shape.tableSize ? colors : shape.tableSize;
    }
    if (!writer->packedSet) {
        writer->packed =
            static_cast<uint8_t>(GifColorResolutionField(header->biBitCount) | shape.sizeField);
        writer->packedSet = true;
    }
    const bool local = !FrameFitsGlobal(writer, *work, table, colors, look.transparentIndex);
    uint8_t control[kGifControlExtensionBytes];
    GifFillControlExtension(look.disposal, look.userInput, look.transparentIndex, look.delay,
                            control);
    WriterPut(writer, control, sizeof control);
    uint8_t descriptor[kGifImageDescriptorBytes];
    GifFillImageDescriptor(look.left, look.top, work->width, work->height,
                           (local ? kGifTableFlag | shape.sizeField : 0) |
                               (look.interlaced != 0 ? kGifInterlacedFlag : 0),
                           descriptor);
    WriterPut(writer, descriptor, sizeof descriptor);
    if (local) GifWriteColorTable(writer->output, table, colors, shape.tableSize);
    work->progressCount = 0;
    // Every index the pixels use shows the same colour through the global
    // table as through the DIB's when the frame has none of its own, and the
    // lossy coder only ever writes indices that the pixels use: the DIB's
    // table is the one the frame is seen through either way.
    work->lossy = look.lossy;
    work->lossyTable = table;
    work->lossyColors = colors;
    work->lossyTransparent = look.transparentIndex;
    const int codeSize = look.codeBits == 0 ? 0 : look.codeBits < 2 ? 2 : look.codeBits;
    return GifWriteImageData(look.interlaced, work->height, writer->progressParam, nullptr, work,
                             codeSize);
}

// Marks the writer failed with the reason noted, so that every later call
// gives the same.
int FailWriter(GifWriter* writer) {
    const int noted = QxNotedFailure();
    writer->failure = noted != QX_REASON_NONE ? noted : QX_REASON_INTERNAL;
    return 0;
}

// Writes the trailer and the screen; 0 on failure.
int WriteEnd(GifWriter* writer) {
    if (writer->optimizer != nullptr && !GifOptimizerFlush(writer->optimizer, writer)) return 0;
    const uint8_t trailer = kGifTrailer;
    WriterPut(writer, &trailer, 1);
    if (writer->destination == Destination::kFileInPlace) return 1;
    uint8_t screen[5];
    GifPutLittle16(screen, writer->screenWidth);
    GifPutLittle16(screen + 2, writer->screenHeight);
    screen[4] = writer->packed;
    if (__llseekEx(writer->output, kScreenAt, 0) != kScreenAt) return 0;
    GifWrite(writer->output, screen, writer->patchPacked ? 5 : 4);
    return 1;
}

// The commit of an in-place append: the new bytes on the disk, then the
// held byte over the old trailer.
int CommitInPlace(GifWriter* writer) {
    // A seek writes out what the data file holds back, so the sync covers
    // every new byte.
    if (__llseekEx(writer->output, 0, 1) < 0) return 0;
    if (!SyncFile(writer->fileName)) {
        QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, errno);
        return 0;
    }
    const auto at = static_cast<int32_t>(writer->trailerAt);
    if (__llseekEx(writer->output, at, 0) != at) return 0;
    GifWrite(writer->output, &writer->heldByte, 1);
    // A byte that could not be written leaves the old trailer in place. Once
    // it is written the file holds the new GIF; it is not synced again, since
    // a crash before it reaches the disk leaves the old GIF whole, as a save's
    // rename does.
    return __llseekEx(writer->output, 0, 1) < 0 ? 0 : 1;
}

// Everything a commit does up to the delivery; 0 on failure (the output is
// still open then).
int FinishOutput(GifWriter* writer) {
    try {
        if (!WriteEnd(writer)) return 0;
        if (writer->destination == Destination::kFileInPlace) return CommitInPlace(writer);
    } catch (const QxRaisedException& e) {
        if (e.code != kWriteFailureCode) throw;
        return 0;
    }
    return 1;
}

// The commit: 1 when the GIF took the destination's place.
int Commit(GifWriter* writer) {
    if (!FinishOutput(writer)) return 0;
    const HDATAFILE output = writer->output;
    writer->output = 0;
    if (writer->destination == Destination::kMemory) {
        HGLOBAL block = 0;
        if (!DataFileCloseEx(output, &block)) return 0;
        if (writer->append && *writer->memoryBlock != 0) QXFreeMemory(*writer->memoryBlock);
        *writer->memoryBlock = block;
        return 1;
    }
    const int closed = DataFileCloseEx(output, nullptr);
    // The byte over the old trailer has made the new GIF; nothing may cut it
    // back now.
    if (writer->destination == Destination::kFileInPlace) {
        writer->destination = Destination::kFile;
        return 1;
    }
    // The delivery removes the temporary file either way; its name must not
    // be deleted again, since another file may have it by then.
    char tempName[kTempNameBytes];
    lstrcpyA(tempName, writer->tempName);
    writer->tempName[0] = '\0';
    if (writer->append && writer->absentAtOpen) {
        // A file that another save created since the open would be lost
        // under ours; the frames are refused instead.
        const int delivered = GifDeliverNewTempFile(tempName, writer->fileName, closed);
        if (delivered < 0) QxNoteFailure(QX_REASON_CANNOT_WRITE);
        return delivered > 0 ? 1 : 0;
    }
    return GifDeliverTempFile(tempName, writer->fileName, closed);
}

// Leaves the destination as it was and removes what the writer made.
void Discard(GifWriter* writer) {
    if (writer->output != 0) DataFileCloseEx(writer->output, nullptr);
    writer->output = 0;
    if (writer->destination == Destination::kFileInPlace) {
        [[maybe_unused]] const int cut = ::truncate(writer->fileName, writer->trailerAt + 1);
    }
    if (writer->tempName[0] != '\0') DataFileDelete(writer->tempName);
}

void FreeWriter(GifWriter* writer) {
    if (writer->optimizer != nullptr) GifOptimizerFree(writer->optimizer);
    GifUnlockDestination(writer->lock);
    GifReleaseBlock(&writer->bufferHandle);
    GifReleaseBlock(&writer->nameHandle);
    HGLOBAL self = writer->self;
    GifReleaseBlock(&self);
}

// The global table of the settings, copied; 0 when the DIB cannot give one.
int TakeGlobalTable(GifWriter* writer, HGLOBAL dib, int32_t* bitCount) {
    const QXImageKind kind = GetImageKind(dib);
    if (kind.kind != 1 && kind.kind != 4 && kind.kind != 8) {
        QxNoteFailure(QX_REASON_BAD_ARGUMENT);
        return 0;
    }
    const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
    if (header == nullptr) return 0;
    const int32_t colors = DibNumColors(header);
    writer->globalColors = colors < kMaxEntries ? colors : kMaxEntries;
    std::memcpy(writer->global, reinterpret_cast<const uint8_t*>(header) + sizeof *header,
                sizeof(RGBQUAD) * static_cast<uint32_t>(writer->globalColors));
    *bitCount = header->biBitCount;
    GlobalUnlock(dib);
    return 1;
}

bool SettingsValid(const GifWriterSettings& settings) {
    return settings.screenWidth <= kMaxSide && settings.screenHeight <= kMaxSide &&
           settings.loopCount >= -1 && settings.loopCount <= kMaxLoopCount &&
           (settings.flags & ~kKnownFlags) == 0 &&
           // Only the optimiser's screens can tell that a frame repeats.
           ((settings.flags & QX_GIF_WRITE_MERGE_REPEATS) == 0 ||
            (settings.flags & QX_GIF_WRITE_OPTIMIZE) != 0);
}

// The destination and its first bytes; 0 on failure.
int OpenDestination(GifWriter* writer, const GifWriterSettings& settings, const char* comment) {
    int32_t globalBits = 0;
    if (settings.globalTable != 0 && !writer->append &&
        !TakeGlobalTable(writer, settings.globalTable, &globalBits)) {
        return 0;
    }
    if (!GifTakeLockedBlock(kCopyBytes, &writer->bufferHandle, &writer->buffer, GMEM_MOVEABLE)) {
        return 0;
    }
    if (writer->destination == Destination::kFile) {
        const int found =
            GifLockDestination(writer->fileName, writer->progressParam, &writer->lock);
        if (found == 0) return 0;
        writer->absentAtOpen = found == kGifDestinationAbsent;
    }
    const bool fileMode = writer->destination == Destination::kFile;
    const bool existing =
        writer->append && (fileMode ? !writer->absentAtOpen : *writer->memoryBlock != 0);
    if (existing) {
        const HDATAFILE source =
            DataFileReadOpenEx(writer->fileName, fileMode ? 0 : *writer->memoryBlock);
        if (source == 0) {
            QxNoteFailure(QX_REASON_CANNOT_READ);
            return 0;
        }
        int opened = 0;
        try {
            opened = OpenAppend(writer, source);
        } catch (...) {
            DataFileCloseEx(source, nullptr);
            throw;
        }
        DataFileCloseEx(source, nullptr);
        if (!opened) return 0;
    } else if (!OpenNew(writer, settings, globalBits)) {
        return 0;
    }
    const int length = lstrlenA(comment);
    if (length > 0) {
        const uint8_t introducer[2] = {kGifExtensionIntroducer, kGifCommentLabel};
        WriterPut(writer, introducer, 2);
        GifWriteCommentPieces(writer->output, comment, length);
    }
    return 1;
}

}  // namespace

GifWriter* GifWriterOpen(const char* fileName, HGLOBAL* memoryBlock,
                         const GifWriterSettings& settings, const char* comment,
                         uint32_t progressParam) {
    const bool fileMode = lstrlenA(fileName) > 0;
    if ((!fileMode && memoryBlock == nullptr) || !SettingsValid(settings)) {
        QxNoteFailure(QX_REASON_BAD_ARGUMENT);
        return nullptr;
    }
    HGLOBAL self = 0;
    GifWriter* writer = nullptr;
    if (!GifTakeLockedBlock(sizeof(GifWriter), &self, &writer)) return nullptr;
    writer->self = self;
    const auto nameBytes = static_cast<size_t>(lstrlenA(fileName)) + 1;
    if (!GifTakeLockedBlock(nameBytes, &writer->nameHandle, &writer->fileName)) {
        FreeWriter(writer);
        return nullptr;
    }
    lstrcpyA(writer->fileName, fileName);
    writer->memoryBlock = memoryBlock;
    writer->progressParam = progressParam;
    writer->append = (settings.flags & QX_GIF_WRITE_APPEND) != 0;
    writer->destination = fileMode ? Destination::kFile : Destination::kMemory;
    int opened = 0;
    try {
        opened = OpenDestination(writer, settings, comment);
        if (opened && (settings.flags & QX_GIF_WRITE_OPTIMIZE) != 0) {
            writer->optimizer = GifOptimizerStart(
                writer->append, (settings.flags & QX_GIF_WRITE_MERGE_REPEATS) != 0);
            opened = writer->optimizer != nullptr;
        }
    } catch (const QxRaisedException& e) {
        if (e.code != kWriteFailureCode) {
            Discard(writer);
            FreeWriter(writer);
            throw;
        }
        opened = 0;
    }
    if (!opened) {
        Discard(writer);
        FreeWriter(writer);
        return nullptr;
    }
    return writer;
}

int GifWriterPutFrame(GifWriter* writer, HGLOBAL dib, const GifFrameLook& look) {
    GifEncodeWork work;
    std::memset(&work, 0, sizeof work);
    work.output = writer->output;
    int written = 0;
    try {
        if (GifAllocEncodeWork(dib, &work)) {
            GifSetEncodeImage(&work);
            written = WriteFrameOf(writer, look, &work);
        }
    } catch (const QxRaisedException& e) {
        GifFreeEncodeWork(dib, &work);
        if (e.code != kWriteFailureCode) throw;
        return 0;
    }
    GifFreeEncodeWork(dib, &work);
    return written;
}

int GifWriterAdd(GifWriter* writer, HGLOBAL dib, const GifFrameSettings& frame) {
    if (writer->failure != 0) {
        QxNoteFailure(writer->failure);
        return 0;
    }
    const QXImageKind kind = GetImageKind(dib);
    if (kind.kind >= 16) {
        SetErrorStatus(4);
        QxNoteFailure(QX_REASON_KIND);
        return 0;
    }
    const bool valid = kind.kind != 0 && frame.left >= 0 && frame.left <= int32_t{kMaxSide} &&
                       frame.top >= 0 && frame.top <= int32_t{kMaxSide} &&
                       frame.delay <= kMaxSide && frame.disposal >= -1 && frame.disposal <= 3 &&
                       frame.transparentIndex >= -1 && frame.transparentIndex < kMaxEntries &&
                       frame.lossy <= kGifMaxLossy;
    if (!valid) {
        QxNoteFailure(QX_REASON_BAD_ARGUMENT);
        return 0;
    }
    GifFrameLook look = {};
    look.left = static_cast<uint16_t>(frame.left);
    look.top = static_cast<uint16_t>(frame.top);
    look.delay = static_cast<uint16_t>(frame.delay);
    look.disposal = static_cast<uint8_t>(frame.disposal < 0 ? 1 : frame.disposal);
    look.userInput = frame.userInput != 0 ? 1 : 0;
    look.transparentIndex = frame.transparentIndex;
    look.interlaced = frame.interlaced != 0 ? 1 : 0;
    look.lossy = frame.lossy;
    const uint32_t right = FrameEnd(look.left, static_cast<uint32_t>(kind.width));
    const uint32_t bottom = FrameEnd(look.top, static_cast<uint32_t>(kind.height));
    const uint32_t width =
        writer->fixedWidth != 0 ? writer->fixedWidth : GifLarger(writer->screenWidth, right);
    const uint32_t height =
        writer->fixedHeight != 0 ? writer->fixedHeight : GifLarger(writer->screenHeight, bottom);
    int added = 0;
    try {
        const bool grows = width != writer->screenWidth || height != writer->screenHeight;
        added = !grows || writer->destination != Destination::kFileInPlace || LeavePlace(writer);
        writer->screenWidth = width;
        writer->screenHeight = height;
        if (added) {
            added = writer->optimizer != nullptr
                        ? GifOptimizerAdd(writer->optimizer, dib, look, width, height, writer)
                        : GifWriterPutFrame(writer, dib, look);
        }
    } catch (const QxRaisedException& e) {
        if (e.code != kWriteFailureCode) throw;
        added = 0;
    }
    return added != 0 ? 1 : FailWriter(writer);
}

int GifWriterClose(GifWriter* writer, int commit) {
    int closed = 1;
    if (commit != 0 && writer->failure != 0) {
        QxNoteFailure(writer->failure);
        closed = 0;
    } else if (commit != 0) {
        try {
            closed = Commit(writer);
        } catch (...) {
            Discard(writer);
            FreeWriter(writer);
            throw;
        }
    }
    if (commit == 0 || closed == 0) Discard(writer);
    FreeWriter(writer);
    return closed;
}
