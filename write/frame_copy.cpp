// The code stream check that lets an append copy an existing frame's LZW data
// instead of encoding its pixels again. The encoder's output is a function of
// the pixels, so data that this encoder wrote is recognised by properties of
// the code stream alone, without the pixels: it starts with a clear code;
// each code is the longest string the encoder's table finds at that point, so
// the string of a code followed by the first pixel of the next one is never
// in the table; a clear code comes exactly when all 4096 codes are taken and
// nowhere else; code widths grow one code after the free code passes the
// largest code of the width; the pixels count exactly width x height and fit
// the DIB; and the data sits in sub-blocks of 254 bytes with zero bits after
// the end code. The check runs the encoder's own hash table, one probe per
// code where the encoder probes once per pixel: its probe rule can lose the
// one pair with key 0 (code 0 followed by pixel 0) when a later pair's probe
// ends on its slot, so the encoder may define that pair again and can no
// longer reach the strings that continued the lost one. Every other pair stays
// findable once stored, until the next clear. Data that fails any part of the
// check is encoded from its pixels; the plain re-encode path is kept beside
// this one, and tests and a fuzz target compare the two byte for byte. The
// check has three parts: the sub-block chain, the walk over the codes, and
// the map of where the row reports fall, which the walk fills.
#include <cstring>

#include "write/gif_write.h"

namespace {

constexpr uint32_t kSubBlockBytes = 254;
constexpr uint32_t kMaxRows = 65536;

// The table entries are the encoder's row loop's (kKeyBits): a full entry
// whose key field is 0 holds key 0.

// What the check knows of each code of the current stretch.
struct CodeEntry {
    uint16_t length;  // pixels of its string
    uint16_t second;  // the code of its first two pixels (itself at length 2)
    uint8_t first;    // its first pixel
    uint8_t keyZero;  // its pair is key 0: code 0 followed by pixel 0
};

struct CopyTables {
    uint32_t hash[kHashSlots];
    CodeEntry codes[kMaxCodes];
    uint32_t blocksByRow[kMaxRows];
    uint16_t loadReports[kMaxRows];
};

// Codes read at the encoder's widths from a sub-block chain that has been
// checked already.
struct CodeReader {
    const uint8_t* next;  // the next byte of the chain (a length byte between blocks)
    uint32_t blockLeft;
    uint32_t blocksLeft;
    uint64_t bits;
    uint32_t bitCount;

    int Read(uint32_t width) {
        while (bitCount < width) {
            if (blockLeft == 0) {
                if (blocksLeft == 0) return -1;
                blockLeft = *next++;
                --blocksLeft;
            }
            bits |= uint64_t{*next++} << bitCount;
            bitCount += 8;
            --blockLeft;
        }
        const int code = static_cast<int>(bits & ((1u << width) - 1));
        bits >>= width;
        bitCount -= width;
        return code;
    }
};

// The sub-block chain from at (the first length byte) on: sub-blocks of 254
// bytes but the last, which holds 1 to 254 (a length byte allows 255, which
// the encoder never writes), then the terminator, all before sourceEnd.
// Gives the count of sub-blocks and the bytes of the last one.
int CheckBlockChain(const uint8_t* at, const uint8_t* sourceEnd, uint32_t* blockCount,
                    uint32_t* lastBlockBytes) {
    uint32_t blocks = 0;
    uint32_t lastLength = 0;
    for (;;) {
        if (at >= sourceEnd) return 0;
        const uint32_t length = *at;
        if (length == 0) break;
        if (length > kSubBlockBytes) return 0;
        if (blocks > 0 && lastLength != kSubBlockBytes) return 0;
        if (static_cast<uint64_t>(sourceEnd - at) <= length) return 0;
        lastLength = length;
        ++blocks;
        at += 1 + length;
    }
    if (blocks == 0) return 0;
    *blockCount = blocks;
    *lastBlockBytes = lastLength;
    return 1;
}

// Where the reports of a copy fall: the sub-blocks that the encoder has
// written before each of its row reports, and the rows that the decoder
// reports while it loads the image, which a copy must send as well.
struct RowReportMap {
    uint32_t* blocksByRow;  // [row]: sub-blocks written when the code after it went out
    uint16_t* loadReports;
    uint32_t height;
    uint32_t loadReportCount = 0;
    uint64_t lastReportedRow = 0;

    void Start() const { std::memset(blocksByRow, 0, sizeof(uint32_t) * height); }
    // The decoder reports at every code but the end code and the first of a
    // stretch, when rows were completed since its last report.
    void DecoderReport(uint64_t rowsDone) {
        if (rowsDone == lastReportedRow) return;
        lastReportedRow = rowsDone;
        loadReports[loadReportCount++] = static_cast<uint16_t>(rowsDone + 1);
    }
    // A code went out while the pixel after its string was taken, so the
    // rows that the pixels so far completed had been reported.
    void CodeWentOut(uint64_t bitsOut, uint64_t rowsDone) const {
        const uint64_t row = rowsDone < height ? rowsDone : height - 1;
        blocksByRow[row] = static_cast<uint32_t>(bitsOut / 8 / kSubBlockBytes);
    }
    // Rows that no code ended on have the sub-blocks of the row before.
    void Finish() const {
        for (uint32_t row = 1; row < height; ++row) {
            if (blocksByRow[row] < blocksByRow[row - 1]) blocksByRow[row] = blocksByRow[row - 1];
        }
    }
};

// The code walk: 1 when every code of the stream is the one the encoder
// would write for the pixels it decodes to, at the encoder's widths, with
// width x height pixels in all and nothing after the end code but zero bits;
// the map meanwhile learns where the reports fall.
int WalkCodes(CodeReader reader, int minCodeSize, uint32_t bitCount, uint32_t width,
              uint32_t height, CopyTables* tables, RowReportMap* map) {
    // Wide enough for 65535 x 65535 pixels.
    const uint64_t totalPixels = uint64_t{width} * height;
    const int clearCode = 1 << minCodeSize;
    const int endCode = clearCode + 1;
    const int rootLimit = 1 << bitCount;  // a 1-bit DIB holds pixels 0 and 1 only
    const uint32_t initBits = static_cast<uint32_t>(minCodeSize) + 1;
    CodeEntry* const codes = tables->codes;
    uint32_t* const hash = tables->hash;
    for (int root = 0; root < clearCode; ++root) {
        codes[root] = {1, 0, static_cast<uint8_t>(root), 0};
    }
    // Rows completed by the pixels so far, kept up as they grow: a division
    // per code would cost as much as the rest of the check.
    uint64_t rowsDone = 0;
    uint64_t nextRowAt = width;

    uint32_t codeBits = initBits;
    int32_t maxCode = (1 << initBits) - 1;
    int32_t freeCode = clearCode + 2;
    bool resetWidth = false;
    uint64_t bitsOut = 0;
    // After a code goes out, the encoder's width rule, and the sub-blocks it
    // has filled by then.
    auto emitted = [&] {
        bitsOut += codeBits;
        map->CodeWentOut(bitsOut, rowsDone);
        if (resetWidth) {
            codeBits = initBits;
            maxCode = (1 << initBits) - 1;
            resetWidth = false;
        } else if (freeCode > maxCode) {
            ++codeBits;
            maxCode = codeBits == kMaxCodeBits ? kMaxCodes : (1 << codeBits) - 1;
        }
    };
    // The encoder's lookup of pixel after prefix: the slot where it stops,
    // and whether it found the pair there.
    auto probe = [&](uint32_t pixel, uint32_t prefix, uint32_t* slotOut) {
        const uint32_t key = (pixel << kMaxCodeBits) + prefix;
        const GifProbeEnd end = GifProbe<true>(hash, key);
        *slotOut = end.slot;
        return (end.entry & kKeyMask) == key && end.entry != 0;
    };

    if (reader.Read(codeBits) != clearCode) return 0;
    emitted();
    std::memset(hash, 0, sizeof tables->hash);
    int32_t liveKeyZero = 0;   // the code that key 0 finds, 0 for none
    int32_t previous = -1;     // the last code of this stretch, -1 right after a clear
    int32_t beforeClear = -1;  // the last code before a clear, whose extension was looked up
    uint64_t pixels = 0;
    for (;;) {
        if (previous >= 0 && pixels == totalPixels) {
            if (reader.Read(codeBits) != endCode) return 0;
            emitted();
            break;
        }
        if (previous >= 0 && freeCode == kMaxCodes) {
            // The table is full: the clear code goes out at the old width.
            if (reader.Read(codeBits) != clearCode) return 0;
            map->DecoderReport(rowsDone);
            freeCode = clearCode + 2;
            resetWidth = true;
            emitted();
            beforeClear = previous;
            previous = -1;
            continue;
        }
        const int code = reader.Read(codeBits);
        if (code < 0) return 0;
        uint32_t length;
        if (previous < 0) {
            // A stretch starts with a string of one pixel, of the DIB's range.
            if (code >= rootLimit) return 0;
            if (beforeClear >= 0) {
                // The full table did not know the last string and this pixel.
                uint32_t slot;
                if (probe(static_cast<uint32_t>(code), static_cast<uint32_t>(beforeClear), &slot)) {
                    return 0;
                }
                std::memset(hash, 0, sizeof tables->hash);
                liveKeyZero = 0;
                beforeClear = -1;
            }
            length = 1;
        } else {
            if (code > freeCode || code == clearCode || code == endCode) return 0;
            map->DecoderReport(rowsDone);
            if (code < clearCode && code >= rootLimit) return 0;
            const uint32_t pixel = code < freeCode ? codes[code].first : codes[previous].first;
            uint32_t slot;
            // Found, the encoder would have gone on with a longer string.
            if (probe(pixel, static_cast<uint32_t>(previous), &slot)) return 0;
            // The probe ended on a full entry: key 0, which the pair takes over.
            if (hash[slot] != 0) liveKeyZero = 0;
            const uint32_t key = (pixel << kMaxCodeBits) + static_cast<uint32_t>(previous);
            hash[slot] = key | static_cast<uint32_t>(freeCode) << kKeyBits;
            const CodeEntry& prefix = codes[previous];
            CodeEntry& entry = codes[freeCode];
            entry.length = static_cast<uint16_t>(prefix.length + 1);
            entry.second = prefix.length == 1 ? static_cast<uint16_t>(freeCode) : prefix.second;
            entry.first = prefix.first;
            entry.keyZero = key == 0 ? 1 : 0;
            if (key == 0) liveKeyZero = freeCode;
            ++freeCode;
            // The encoder reaches the string only through the pair of its first
            // two pixels, which is lost when it was a key 0 dropped since.
            const CodeEntry& string = codes[code];
            if (string.length >= 2 && codes[string.second].keyZero != 0 &&
                string.second != liveKeyZero) {
                return 0;
            }
            length = string.length;
        }
        pixels += length;
        if (pixels > totalPixels) return 0;
        while (pixels >= nextRowAt) {
            ++rowsDone;
            nextRowAt += width;
        }
        previous = code;
        emitted();
    }
    // Every byte of the chain was taken, and the bits after the end code are 0.
    return reader.blocksLeft == 0 && reader.blockLeft == 0 && reader.bits == 0 ? 1 : 0;
}

}  // namespace

std::atomic<bool> gGifCopyUnchangedFrames{true};

int GifAllocCopyWork(GifCopyWork* work) {
    return GifTakeLockedBlock(sizeof(CopyTables), &work->handle, &work->tables, GMEM_MOVEABLE);
}

void GifFreeCopyWork(GifCopyWork* work) {
    GifReleaseBlock(&work->handle);
    work->tables = nullptr;
}

int GifCheckCodeStream(const uint8_t* data, const uint8_t* sourceEnd,
                       const BITMAPINFOHEADER* header, GifCopyWork* work, GifCodeCopy* copy) {
    if (work->tables == nullptr) return 0;
    auto* tables = static_cast<CopyTables*>(work->tables);
    const uint32_t bitCount = header->biBitCount;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8) return 0;
    if (header->biWidth <= 0 || header->biHeight <= 0) return 0;
    if (header->biWidth > 0xFFFF || header->biHeight > 0xFFFF) return 0;
    const uint32_t width = static_cast<uint32_t>(header->biWidth);
    const uint32_t height = static_cast<uint32_t>(header->biHeight);
    const int minCodeSize = bitCount == 1 ? 2 : static_cast<int>(bitCount);
    if (data >= sourceEnd || *data != minCodeSize) return 0;

    const uint8_t* const blocks = data + 1;
    uint32_t blockCount = 0;
    uint32_t lastBlockBytes = 0;
    if (!CheckBlockChain(blocks, sourceEnd, &blockCount, &lastBlockBytes)) return 0;
    RowReportMap map{tables->blocksByRow, tables->loadReports, height};
    map.Start();
    if (!WalkCodes(CodeReader{blocks, 0, blockCount, 0, 0}, minCodeSize, bitCount, width, height,
                   tables, &map)) {
        return 0;
    }
    map.Finish();
    copy->blocks = blocks;
    copy->blockCount = blockCount;
    copy->lastBlockBytes = lastBlockBytes;
    copy->blocksByRow = map.blocksByRow;
    copy->loadReports = map.loadReports;
    copy->loadReportCount = map.loadReportCount;
    return 1;
}
