// The LZW encoder: pixels from the pixel source become the variable-width
// code stream of GIF, cut into data sub-blocks of 254 bytes. Strings are
// found in a 5003-slot open-addressing table keyed by (pixel, prefix code);
// the table is reset with a clear code once all 4096 codes are in use. The
// probe rule and the moment the code width grows decide the output bytes, so
// they stay exactly as they are. Relies on the workspace that the frame writer
// set up, and on GifWrite raising the write-failure exception when a write
// fails, which passes through here to the frame writer.
#include "write/gif_write.h"

namespace {

constexpr int kMaxCodeBits = 12;
constexpr int kSubBlockBytes = 254;

// Entry n keeps the n waiting bits of the accumulator.
constexpr uint32_t kBitMasks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                    0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                    0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// The shift of the primary hash: 8 less the doublings that take the table size
// to 65536 or more.
constexpr int HashShift() {
    int doublings = 0;
    for (int32_t size = kHashSlots; size < 65536; size *= 2) ++doublings;
    return 8 - doublings;
}

}  // namespace

void GifClearHashTable(int count, GifEncodeWork* work) {
    int32_t* entry = work->hashTable + count;
    int left = count;
    for (; left >= 16; left -= 16) {
        entry -= 16;
        for (int k = 0; k < 16; ++k) entry[k] = -1;
    }
    while (left-- > 0) *--entry = -1;
}

void GifPacketFlush(GifEncodeWork* work) {
    if (work->packetCount == 0) return;
    const uint8_t count = work->packetCount;
    GifWrite(work->output, &count, 1);
    GifWrite(work->output, work->packet, count);
    work->packetCount = 0;
}

void GifPacketAddByte(uint8_t value, GifEncodeWork* work) {
    work->packet[work->packetCount++] = value;
    if (work->packetCount >= kSubBlockBytes) GifPacketFlush(work);
}

void GifOutputCode(int code, GifEncodeWork* work) {
    work->accum &= kBitMasks[work->accumBits];
    if (work->accumBits > 0) {
        work->accum |= static_cast<uint32_t>(code) << work->accumBits;
    } else {
        work->accum = static_cast<uint32_t>(code);
    }
    work->accumBits += work->codeBits;
    while (work->accumBits >= 8) {
        GifPacketAddByte(static_cast<uint8_t>(work->accum & 0xFF), work);
        work->accum >>= 8;
        work->accumBits -= 8;
    }
    // The width changes only after a code has gone out at the old width, so it
    // grows one code after freeCode passed maxCode, as decoders expect.
    if (work->freeCode > work->maxCode || work->clearPending != 0) {
        if (work->clearPending != 0) {
            work->codeBits = work->initBits;
            work->maxCode = (1 << work->initBits) - 1;
            work->clearPending = 0;
        } else {
            ++work->codeBits;
            work->maxCode = work->codeBits == kMaxCodeBits ? kMaxCodes : (1 << work->codeBits) - 1;
        }
    }
    if (code == work->endCode) {
        while (work->accumBits > 0) {
            GifPacketAddByte(static_cast<uint8_t>(work->accum & 0xFF), work);
            work->accum >>= 8;
            work->accumBits -= 8;
        }
        GifPacketFlush(work);
    }
}

void GifClearBlock(GifEncodeWork* work) {
    GifClearHashTable(kHashSlots, work);
    work->clearPending = 1;
    work->freeCode = work->clearCode + 2;
    GifOutputCode(work->clearCode, work);
}

int GifCompressImage(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                     uint32_t progressParam) {
    work->codeBits = work->initBits;
    work->maxCode = (1 << work->initBits) - 1;
    work->pass = 0;
    work->rowsDone = 0;
    work->clearPending = 0;
    work->packetCount = 0;
    work->clearCode = 1 << (work->initBits - 1);
    work->endCode = work->clearCode + 1;
    work->freeCode = work->clearCode + 2;
    uint16_t rowsReported = 0;

    // An image without pixels has nothing to fetch: the stream is the clear
    // code and the end code, which every decoder reads as an empty image.
    if (work->pixelsLeft <= 0) {
        GifOutputCode(work->clearCode, work);
        GifOutputCode(work->endCode, work);
        return 1;
    }

    int32_t current = GifNextPixel(interlaced, work);
    constexpr int kHashShift = HashShift();
    GifClearHashTable(kHashSlots, work);
    GifOutputCode(work->clearCode, work);

    int32_t* const hashTable = work->hashTable;
    uint16_t* const codeTable = work->codeTable;
    while (work->pixelsLeft > 0) {
        if (work->rowsDone != rowsReported) {
            rowsReported = work->rowsDone;
            ++work->progressCount;
            if (!PercentProgress(work->progressCount, progressTotal, 0, 100, progressParam)) {
                SetErrorStatus(1);  // the user cancelled; the frame writer only unwinds
                return 0;
            }
        }
        const int32_t pixel = GifNextPixel(interlaced, work);
        int32_t slot = (pixel << kHashShift) ^ current;
        const int32_t key = (pixel << kMaxCodeBits) + current;
        if (hashTable[slot] == key) {
            current = codeTable[slot];
            continue;
        }
        if (hashTable[slot] >= 0) {
            const int32_t step = slot == 0 ? 1 : kHashSlots - slot;
            bool found = false;
            do {
                slot -= step;
                if (slot < 0) slot += kHashSlots;
                if (hashTable[slot] == key) {
                    found = true;
                    break;
                }
                // A slot holding key 0 ends the probe like an empty one and is
                // taken over below: the output bytes depend on this rule.
            } while (hashTable[slot] > 0);
            if (found) {
                current = codeTable[slot];
                continue;
            }
        }
        GifOutputCode(current, work);
        current = pixel;
        if (work->freeCode < kMaxCodes) {
            codeTable[slot] = static_cast<uint16_t>(work->freeCode++);
            hashTable[slot] = key;
        } else {
            GifClearBlock(work);
        }
    }
    GifOutputCode(current, work);
    GifOutputCode(work->endCode, work);
    return 1;
}
