#include "reference_encoder.h"

#include <qx/comlib.h>

#include <vector>

namespace {

// Every slot empty.
void ClearHashTable(GifEncodeWork* work) {
    int32_t* entry = work->hashTable + kHashSlots;
    int left = kHashSlots;
    for (; left >= 16; left -= 16) {
        entry -= 16;
        for (int k = 0; k < 16; ++k) entry[k] = -1;
    }
    while (left-- > 0) *--entry = -1;
}

// The table emptied and the clear code sent; the code width falls back after
// it, once the clear code has gone out at the old width.
void ClearBlock(GifEncodeWork* work) {
    ClearHashTable(work);
    work->freeCode = work->clearCode + 2;
    GifOutputCode(work->clearCode, work);
    work->codeBits = work->initBits;
    work->maxCode = (1 << work->initBits) - 1;
}

// The compression loop over ReferenceNextPixel, from the first pixel on.
int CompressPixels(int interlaced, int32_t progressTotal, ReferenceEncodeWork* work,
                   uint32_t progressParam) {
    uint16_t rowsReported = 0;
    int32_t current = ReferenceNextPixel(interlaced, work);
    ClearHashTable(work);
    GifOutputCode(work->clearCode, work);

    int32_t* const hashTable = work->hashTable;
    // Read only where hashTable holds a key, so it needs no clearing.
    std::vector<uint16_t> codes(kHashSlots);
    uint16_t* const codeTable = codes.data();
    while (work->pixelsLeft > 0) {
        if (work->rowsDone != rowsReported) {
            rowsReported = work->rowsDone;
            ++work->progressCount;
            if (!PercentProgress(work->progressCount, progressTotal, 0, 100, progressParam)) {
                SetErrorStatus(1);  // the user cancelled; the frame writer only unwinds
                return 0;
            }
        }
        const int32_t pixel = ReferenceNextPixel(interlaced, work);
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
            ClearBlock(work);
        }
    }
    GifOutputCode(current, work);
    GifOutputCode(work->endCode, work);
    return 1;
}

}  // namespace

int ReferenceCompressImage(int interlaced, int32_t progressTotal, ReferenceEncodeWork* work,
                           uint32_t progressParam) {
    GifStartCodeStream(work);
    work->pass = 0;
    work->rowsDone = 0;
    return CompressPixels(interlaced, progressTotal, work, progressParam);
}
