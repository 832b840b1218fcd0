// The writing half of the plug-in: the encoder workspace, the write function,
// the LZW encoder, the frame writer and the animation assembly.
#pragma once

#include <qx/gif_plugin.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common/gif_format.h"
#include "common/gif_imports.h"
#include "read/gif_read.h"

// The code that GifWrite raises when a write fails; only the frame writer
// catches it.
inline constexpr uint32_t kWriteFailureCode = 0xE0000001u;

// The encoder's string table: strings of (pixel, prefix code) found by the
// hash (pixel << kHashShift) ^ prefix in a table of a prime number of slots
// a little over 4096 codes, probed by the step kHashSlots - slot.
inline constexpr int kMaxCodeBits = kGifMaxCodeBits;
inline constexpr int kMaxCodes = kGifMaxCodes;
inline constexpr int kHashSlots = 5003;
inline constexpr int kHashShift = 4;
// The row loop's entry of that table: key | code << kKeyBits, or 0 for an
// empty slot.
inline constexpr int kKeyBits = 20;
inline constexpr uint32_t kKeyMask = (1u << kKeyBits) - 1;

// The encoder's probe rule, which its output bytes depend on; the frame
// copy's check follows the same path. A key's path starts at its primary
// slot, (pixel << kHashShift) ^ prefix, and steps back by kHashSlots - slot
// (1 from slot 0), wrapping. It ends on the first slot whose key field is 0
// (an empty slot, or key 0's, which a new pair then takes over), except that
// a primary slot holding key 0 is passed over; a lookup (kLookup) also ends
// on the slot that holds key.
struct GifProbeEnd {
    uint32_t slot;   // where the path ends
    uint32_t entry;  // what that slot holds
};
template <bool kLookup>
inline GifProbeEnd GifProbe(const uint32_t* table, uint32_t key) {
    const uint32_t pixel = key >> kMaxCodeBits;
    uint32_t slot = (pixel << kHashShift) ^ (key & (kMaxCodes - 1));
    uint32_t entry = table[slot];
    if (entry != 0 && !(kLookup && (entry & kKeyMask) == key)) {
        int32_t at = static_cast<int32_t>(slot);
        const int32_t step = at == 0 ? 1 : kHashSlots - at;
        do {
            at -= step;
            if (at < 0) at += kHashSlots;
            entry = table[at];
        } while ((entry & kKeyMask) != 0 && !(kLookup && (entry & kKeyMask) == key));
        slot = static_cast<uint32_t>(at);
    }
    return {slot, entry};
}
inline constexpr int kHashTableBytes = kHashSlots * 4;  // 20012
inline constexpr int kPacketBytes = 257;
// The encoder's row loop keeps its other tables after the hash table, in
// the same zero-filled block, so that no table lives on the caller's stack:
// its memo of recent strings (at most two 16-bit codes per code, and a little
// room), then the key of every code given out since the last clear, so that
// the hash table need only be filled once key 0 comes (lzw_encoder.cpp).
inline constexpr int kRowTablesOffset = (kHashTableBytes + 15) / 16 * 16;
inline constexpr int kRowMemoBytes = 2 * kMaxCodes * 2 + 16;
inline constexpr int kRowKeysBytes = kMaxCodes * 4;
inline constexpr int kHashTableBlockBytes = kRowTablesOffset + kRowMemoBytes + kRowKeysBytes;
// For a 4-bit DIB the block also holds, after the keys, the row loop's
// dictionary of every string: sixteen 16-bit codes per code.
inline constexpr int kRowDictionaryBytes = 16 * kMaxCodes * 2;
inline constexpr int kHashTableBlock4Bytes = kHashTableBlockBytes + kRowDictionaryBytes;
// For an 8-bit DIB it holds instead one bit per string (prefix code, pixel),
// set while the string is known; the code table block, taken for 8-bit DIBs
// only, holds the code of every string whose prefix can be extended (every
// code but the last), read only where the bit is set,
// so it is neither zeroed nor cleared. An image touches the part of it that
// its strings use; kept under 2 MiB, it comes from the heap like the other
// blocks, where a larger block would be mapped and populated for each save.
inline constexpr int kRowKnownBytes = kMaxCodes * 256 / 8;
inline constexpr int kHashTableBlock8Bytes = kHashTableBlockBytes + kRowKnownBytes;
inline constexpr int kRowCodesBytes = (kMaxCodes - 1) * 256 * 2;
static_assert(kRowCodesBytes < (2 << 20));

// One image's encoder state; zero-filled by the frame writer.
struct GifEncodeWork {
    BITMAPINFOHEADER* header;  // the locked DIB
    uint8_t* bits;             // first byte of its pixel array
    int32_t stride;
    uint16_t width;
    uint16_t height;
    int32_t codeBits;
    int32_t maxCode;
    HGLOBAL hashTableHandle;
    // The row loop's entries, key and code together (lzw_encoder.cpp), with
    // its memo, keys and dictionaries after them.
    int32_t* hashTable;
    HGLOBAL codeTableHandle;  // 8-bit DIBs only; else 0
    uint16_t* codeTable;
    int32_t freeCode;
    int32_t initBits;
    int32_t clearCode;
    int32_t endCode;
    uint8_t packetCount;
    HGLOBAL packetHandle;
    uint8_t* packet;
    uint32_t accum;
    int32_t accumBits;
    int32_t progressCount;
    HDATAFILE output;
    // Nonzero: the code stream is built by the lossy coder with this allowed
    // error, through the lossyColors entries of lossyTable (an index past
    // them or lossyTransparent, -1 for none, is only ever coded as itself).
    uint32_t lossy;
    const RGBQUAD* lossyTable;
    int32_t lossyColors;
    int32_t lossyTransparent;
};

// ---- Workspace, pixel source, write function ----
[[nodiscard]] int GifAllocEncodeWork(HGLOBAL dib, GifEncodeWork* work);
void GifFreeEncodeWork(HGLOBAL dib, GifEncodeWork* work);

// Raises kWriteFailureCode when the write fails; returns the count written.
int GifWrite(HDATAFILE output, const void* data, int32_t count);

// ---- LZW encoder ----
// The image row the code stream takes after row: the next one down, or
// through the four interlace passes, skipping a pass with no row inside a
// short image (*pass: the pass of row, updated).
inline uint32_t GifNextCodedRow(int interlaced, uint32_t row, uint32_t height, uint32_t* pass) {
    if (interlaced == 0) return row + 1;
    uint32_t after = row + kGifPassStep[*pass];
    while (after >= height && *pass < kGifInterlacePasses - 1) {
        ++*pass;
        after = kGifPassFirstRow[*pass];
    }
    return after;
}
// Pixel x of a DIB row of kBitCount bits per pixel.
template <int kBitCount>
inline uint32_t GifPixelOfRow(const uint8_t* line, uint32_t x) {
    if constexpr (kBitCount == 1) {
        return (line[x >> 3] >> (7 - (x & 7))) & 1u;
    } else if constexpr (kBitCount == 4) {
        // The even pixel of a byte is its high nibble.
        return (line[x >> 1] >> ((~x & 1) << 2)) & 0x0Fu;
    } else {
        return line[x];
    }
}
// Sets the code widths and codes for a new stream from work->initBits.
void GifStartCodeStream(GifEncodeWork* work);
// Writes the image's code stream in sub-blocks (without the terminator),
// reporting each row after the first; 0 when the user cancelled. The
// workspace is as the frame writer sets it up: width and height those of the
// DIB that GifAllocEncodeWork locked, initBits the stream's first code width.
[[nodiscard]] int GifCompressImage(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                                   uint32_t progressParam);
// The same for work->lossy nonzero: each string the longest that the string
// table holds within the allowed error of the pixels (lzw_lossy.cpp).
[[nodiscard]] int GifCompressImageLossy(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                                        uint32_t progressParam);
void GifOutputCode(int code, GifEncodeWork* work);
void GifPacketAddByte(uint8_t value, GifEncodeWork* work);
void GifPacketFlush(GifEncodeWork* work);

// ---- Save settings ----
// The frame writer's write modes: which blocks go around one image.
enum GifWriteMode : int {
    kWriteSingleImage,  // a whole GIF of one image, with a global colour table
    kWriteFirstFrame,   // the header, the looping extension and the first frame
    kWriteNextFrame,    // one more frame over the trailer; the screen grows to hold it
    kWriteLastFrame,    // as kWriteNextFrame, followed by the comment
};

// What a save was asked for. The entry point fills it once; the animation
// assembly and the frame writer take it as it is, so a new setting is one
// field here and one use where it matters.
struct GifSaveSettings {
    int interlaced;             // rows in the four-pass order, in every frame
    int transparent;            // nonzero: the colour below is transparent where a table has it
    uint32_t transparentRed;    // low 8 bits used
    uint32_t transparentGreen;  // low 8 bits used
    uint32_t transparentBlue;   // low 8 bits used
    uint32_t delay;             // hundredths of a second, frames of an animation; low 16 bits
    const char* comment;        // null or empty for none
    uint32_t progressParam;     // handed to every progress report
};

// How one frame sits and shows beyond the save's settings. Zero-filled it is
// a frame as the save's settings make it; a frame that an append writes again
// keeps its own values here.
struct GifFramePlacement {
    uint16_t left;  // position on the logical screen
    uint16_t top;
    uint16_t screenWidth;  // the least logical screen, for the first frame of an animation
    uint16_t screenHeight;
    uint8_t disposal;    // 1 to 7 as the graphic control extension has it; 0 writes 1
    int userInput;       // the graphic control extension's user-input flag
    int ownTransparent;  // nonzero: transparentIndex, not the save's colour
    uint8_t transparentIndex;
    uint16_t delay;  // nonzero: this delay instead of the save's
};

// An image's LZW data exactly as the encoder would write it, found in an
// existing GIF, to be copied instead of encoded. The sub-blocks lie one after
// another from blocks: every one but the last holds 254 bytes.
struct GifCodeCopy {
    const uint8_t* blocks;        // the length byte of the first sub-block
    uint32_t blockCount;          // sub-blocks before the terminator, 1 or more
    uint32_t lastBlockBytes;      // data bytes of the last one, 1 to 254
    const uint32_t* blocksByRow;  // [k]: sub-blocks the encoder has written before row k + 1 is
                                  // reported, for k below the height
    // The rows that the decoder reports (with progress parameter 0) while it
    // loads the image, which a copy does not do; each against the height.
    const uint16_t* loadReports;
    uint32_t loadReportCount;
};

// ---- Frame writer ----
// placement null: the frame as the save's settings make it, at 0, 0.
[[nodiscard]] int GifWriteFrame(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                                const GifSaveSettings& save, GifWriteMode writeMode,
                                int32_t progressTotal,
                                const GifFramePlacement* placement = nullptr);
// As GifWriteFrame for the image that header (and its colour table) describes,
// whose LZW data is copied: the same bytes, progress reports and cancel as if
// the encoder had written it from the image's pixels.
[[nodiscard]] int GifWriteCopiedFrame(const char* fileName, const BITMAPINFOHEADER* header,
                                      HGLOBAL* memoryBlock, const GifSaveSettings& save,
                                      GifWriteMode writeMode, int32_t progressTotal,
                                      const GifFramePlacement* placement, const GifCodeCopy* copy);
void GifWriteColorTable(HDATAFILE output, const RGBQUAD* colorTable, int colorCount, int tableSize);
// A frame's graphic control extension, whole, and its image descriptor with
// the introducer, as the save and the animation writer both lay them out.
// transparentIndex -1 sets no transparent index; packed is the descriptor's
// flags and table size.
inline constexpr int kGifControlExtensionBytes = 8;
inline constexpr int kGifImageDescriptorBytes = 10;
void GifFillControlExtension(uint32_t disposal, int32_t userInput, int32_t transparentIndex,
                             uint32_t delay, uint8_t* block);
// The looping application extension (NETSCAPE2.0) with its loop count, 0
// for ever.
inline constexpr int kGifLoopingExtensionBytes = 19;
void GifFillLoopingExtension(uint32_t loopCount, uint8_t* block);
void GifFillImageDescriptor(uint32_t left, uint32_t top, uint32_t width, uint32_t height,
                            uint32_t packed, uint8_t* block);
// The pieces of a frame that the animation writer shares with the save, so
// that its frames are the save's bytes: the table a colour count is written
// as (its size follows the count, not the bit depth), a comment extension,
// the workspace's view of its locked DIB, and the image data (minimum code
// size, the code stream or its copy, the terminator; 0 when cancelled; a
// failed write raises kWriteFailureCode). leastCodeSize 0 takes the minimum
// code size from the DIB's depth; 2 to 8 sets it, for pixels that all lie
// below 2^leastCodeSize.
struct GifTableShape {
    int tableSize;
    uint32_t sizeField;  // the packed field's size of a table of tableSize entries
};
// The fewest bits, at least 1, that number entries values: a table's size
// field, or the code bits of indices below entries.
inline int32_t GifBitsForEntries(uint32_t entries) {
    return entries <= 2 ? 1 : static_cast<int32_t>(std::bit_width(entries - 1));
}
inline GifTableShape GifShapeForColors(int colorCount) {
    const uint32_t bits = colorCount <= 2 ? 1 : colorCount <= 16 ? 4 : 8;
    return {1 << bits, GifTableSizeField(bits)};
}
void GifWriteComment(HDATAFILE output, const char* comment, int length);
// The comment after its introducer: the sub-blocks and the terminator.
void GifWriteCommentPieces(HDATAFILE output, const char* comment, int length);
void GifSetEncodeImage(GifEncodeWork* work);
[[nodiscard]] int GifWriteImageData(int interlaced, int32_t progressTotal, uint32_t progressParam,
                                    const GifCodeCopy* copy, GifEncodeWork* work,
                                    int leastCodeSize = 0);
int GifFindColorIndex(const RGBQUAD* colorTable, int colorCount, int tableSize, uint32_t red,
                      uint32_t green, uint32_t blue);

// ---- Code stream check (frame copy) ----
// The tables of the check, one block for a whole append.
struct GifCopyWork {
    HGLOBAL handle;
    void* tables;
};
[[nodiscard]] int GifAllocCopyWork(GifCopyWork* work);
void GifFreeCopyWork(GifCopyWork* work);
// 1 when the image data at data (its minimum code size byte, in a source whose
// bytes end at sourceEnd) is exactly what the encoder writes for the pixels it
// decodes to, in a DIB as header describes, in the order the data has them;
// then copy describes it (valid while the source and work live).
[[nodiscard]] int GifCheckCodeStream(const uint8_t* data, const uint8_t* sourceEnd,
                                     const BITMAPINFOHEADER* header, GifCopyWork* work,
                                     GifCodeCopy* copy);

// ---- Temporary output (file mode) ----
inline constexpr int kTempNameBytes = 260;
// Removes the temporary files that killed saves of this user left, creates
// an empty temporary file and writes its name (kTempNameBytes) to tempName;
// 0 when none can be made. The file is held open until its delivery: the
// frame writer writes it through GifOpenTempFile, never by its name.
[[nodiscard]] int GifCreateTempFile(char* tempName);
// 1 when fileName is a temporary file that GifCreateTempFile made and no
// delivery has ended yet.
[[nodiscard]] int GifIsTempFile(const char* fileName);
// A data file on the temporary file's descriptor, emptied first when
// truncate is nonzero; 0 (the cause noted) when it cannot be opened, and
// always in a process forked from the one that created the file.
[[nodiscard]] HDATAFILE GifOpenTempFile(const char* tempName, int truncate);
// Moves the temporary file over fileName when written is nonzero, deletes
// it either way, and returns 1 when it took fileName's place.
[[nodiscard]] int GifDeliverTempFile(const char* tempName, const char* fileName, int written);
// The same for a fileName that named no file when the save began: the file
// takes the name only where fileName still names nothing, and -1 (nothing noted)
// says that another save created it meanwhile, so the save must start again
// on that file.
[[nodiscard]] int GifDeliverNewTempFile(const char* tempName, const char* fileName, int written);

// ---- Frames checked ahead ----
// The existing frames of an append, walked a few ahead of the one being
// written, with the code stream check of each run on worker threads
// meanwhile. Each frame comes out in order with the same decision that
// checking it on the spot would give; the workers only read the source and
// their own tables, and all of them have ended when GifStopCheckAhead
// returns.
inline constexpr int kAheadFrames = 16;
struct GifAheadFrame {
    GifFrameFacts facts;
    struct {
        BITMAPINFOHEADER header;
        RGBQUAD colors[256];
    } dib;             // the DIB header and colour table its load would give
    int copyable;      // 1: copy holds its data as the encoder writes it
    GifCodeCopy copy;  // valid until the next GifTakeAheadFrame
    GifCopyWork work;
    int done;      // the check has run; guarded by the workers' lock
    int onWorker;  // handed to the workers, whose result a forked child never sees
};
struct GifCheckAhead {
    GifFrameWalk* walk;
    bool checking;    // the copy is wanted and the frames can have it
    int interlaced;   // the save's: only frames stored so can be copied
    uint32_t walked;  // frames found so far
    uint32_t taken;   // frames handed out so far
    bool walkEnded;
    void* workers;  // null: every check runs on the calling thread
    // The process that started the workers. A child forked during the
    // append has none of its threads: it checks in line, and never waits
    // for, wakes or joins them.
    long process;
    GifAheadFrame frames[kAheadFrames];
};
// Starts the checks; walk may be null (then no frame comes). expectedFrames
// (the information query's count) sizes the team of workers: a few frames are
// checked on the calling thread. The record is big (kAheadFrames headers), so
// callers keep it off the stack.
void GifStartCheckAhead(GifFrameWalk* walk, bool copying, int interlaced, uint32_t expectedFrames,
                        GifCheckAhead* ahead);
// The next existing frame, walked and checked; null when the walk found no
// further image.
[[nodiscard]] GifAheadFrame* GifTakeAheadFrame(GifCheckAhead* ahead);
// Decodes a frame that GifTakeAheadFrame handed out, as GifLoadFrame would
// have at its place in the walk.
[[nodiscard]] HGLOBAL GifLoadAheadFrame(GifAheadFrame* frame, GifCheckAhead* ahead);
void GifStopCheckAhead(GifCheckAhead* ahead);

// ---- Save lock (file mode) ----
// Takes the lock on the file fileName names that every save to it holds
// while it reads and replaces the file, waiting while another save holds it.
// Each try that finds it held reports progress (count 0 of 0) first; a
// cancel there ends the wait with status 1 and returns 0. Returns
// kGifDestinationAbsent, with no lock, when no file of that name exists: a
// save that read it must then deliver with GifDeliverNewTempFile. Where no
// lock can be taken (a device, a pipe) the save goes on without one (1,
// *lock 0).
inline constexpr int kGifDestinationAbsent = 2;
[[nodiscard]] int GifLockDestination(const char* fileName, uint32_t progressParam, int32_t* lock);
void GifUnlockDestination(int32_t lock);

// ---- Animation assembly ----
// An append with a pixel limit set (QXSetPixelLimit) refuses, before it
// decodes anything, existing images and a new one of more pixels in all than
// this many times the limit: each image within the limit, a small GIF of
// many frames could still make one call take minutes.
inline constexpr uint64_t kGifAppendPixelBudgetFactor = 16;
// Appends dib as the last frame of the GIF in fileName (or, with no name, in
// the block *memoryBlock names), rewriting the existing frames as they were
// shown. In file mode the destination stays locked against other saves from
// before it is read until the result has replaced it.
[[nodiscard]] int GifAssembleAnimation(const char* fileName, HGLOBAL dib, HGLOBAL* memoryBlock,
                                       const GifSaveSettings& save);
// Frames whose data the encoder would write unchanged are copied, not
// encoded, unless this is cleared (the plain path, which tests compare with).
extern std::atomic<bool> gGifCopyUnchangedFrames;
// Frames copied so far in this process, for tests that make sure the copy
// was taken.
extern std::atomic<uint32_t> gGifFramesCopied;
