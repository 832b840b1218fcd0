// The lossy LZW coder: the code stream of GIF for pixels that may come out a
// little different, so that strings run longer. Each code is the longest
// string that the string table holds whose every pixel lies within the
// allowed error of the pixel it stands for; the string table is searched as
// a tree, each code a child of its prefix, from the root of the true first
// pixel and from those of the few colours nearest it. The decoder defines
// each new code as the string before plus the first pixel of the next one,
// so a code is defined once the string after it is found. The error a pixel
// is given is partly carried to the next one of the string, so that a
// smooth gradient is not flattened into one colour: a pixel is accepted
// where its colour lies within the allowed distance of the true colour plus
// the carry, and a quarter of what then remains is the carry for the next.
// With the carry no larger than a quarter of the allowed distance, no pixel
// is ever further from its own colour than 1.25 times that distance. (On a
// video clip a quarter gave the fewest bytes at a given PSNR; three quarters
// cost 7 % more, none 1 %; starting strings from the 8 nearest colours as
// well as the true one saved 15 %, 4 of them 13 %.) Indices past the table
// and the transparent index are only ever coded as themselves. Ties in
// length go to the string of the least squared error. The code widths, the
// clear once all 4096 codes are in use and the progress reports are those
// of the exact encoder (lzw_encoder.cpp), whose code output it shares.
#include <cstring>

#include "write/gif_write.h"

namespace {

// The squared RGB distance allowed per unit of lossiness.
constexpr uint32_t kErrorPerUnit = 10;
// What remains of a pixel's error, divided by this, is carried to the next.
constexpr int32_t kCarryShare = 4;
// A string may start with one of this many nearest colours instead of its
// own first pixel.
constexpr uint32_t kNearRoots = 8;
// Pixels ahead of a string's start are read once into a ring of this many,
// more than the longest string holds.
constexpr uint32_t kTargetSlots = 8192;
static_assert(kTargetSlots > kMaxCodes + 1 && (kTargetSlots & (kTargetSlots - 1)) == 0);

// One string on the search's path: its code, the next child of it still to
// try (0: none, as no code that extends a string is 0), the error carried to
// the pixel after it and the squared error of its pixels.
struct SearchStep {
    uint16_t code;
    uint16_t child;
    int16_t carry[3];
    uint32_t error;
};

// The string table as a tree, the search's path and the pixels ahead.
struct LossyTables {
    uint16_t firstChild[kMaxCodes];
    uint16_t nextSibling[kMaxCodes];
    uint8_t suffix[kMaxCodes];
    uint8_t firstPixel[kMaxCodes];
    uint8_t targets[kTargetSlots];
    SearchStep steps[kMaxCodes + 1];
};

// The colours the pixels are shown with; exactOnly marks the indices that
// stand for no colour the coder may trade.
struct LossyColors {
    int32_t channel[3][256];
    bool exactOnly[256];
    uint32_t allowed;  // squared distance
    // The nearest indices within the allowed distance of each, nearest first.
    uint8_t near[256][kNearRoots];
    uint32_t nearCount[256];
};

// The pixels in GIF order, rows in the four-pass order when interlaced.
template <int kBitCount>
struct PixelCursor {
    const GifEncodeWork* work;
    int interlaced;
    const uint8_t* line;
    uint32_t x;
    uint32_t row;
    uint32_t pass;

    uint32_t Next() {
        if (x == work->width) {
            row = GifNextCodedRow(interlaced, row, work->height, &pass);
            // Row 0 is the top of the image, which a bottom-up DIB stores last.
            line = work->bits + static_cast<ptrdiff_t>(work->height - 1 - row) * work->stride;
            x = 0;
        }
        return GifPixelOfRow<kBitCount>(line, x++);
    }
};

template <int kBitCount>
struct LossySearch {
    LossyTables* tables;
    const LossyColors* colors;
    PixelCursor<kBitCount> cursor;
    uint64_t fetched;  // pixels read into the ring so far
    uint64_t total;

    uint32_t TargetAt(uint64_t at) {
        while (fetched <= at) {
            tables->targets[fetched & (kTargetSlots - 1)] = static_cast<uint8_t>(cursor.Next());
            ++fetched;
        }
        return tables->targets[at & (kTargetSlots - 1)];
    }
};

struct Found {
    uint32_t code;
    uint32_t length;
    uint32_t root;  // its first pixel
    uint32_t error;
};

// The longest string from pixel start on whose first pixel is root that the
// table holds within the allowed error, if longer (or as long and nearer)
// than *best; depth-first through every child whose pixel is accepted, which
// visits each code at most once.
template <int kBitCount>
void SearchFrom(LossySearch<kBitCount>* search, uint64_t start, uint32_t remaining, uint32_t root,
                const int32_t* rootCarry, uint32_t rootError, Found* best) {
    LossyTables* const tables = search->tables;
    const LossyColors& colors = *search->colors;
    if (best->length == 0 || (best->length == 1 && rootError < best->error)) {
        *best = {root, 1, root, rootError};
    }
    SearchStep* const steps = tables->steps;
    steps[0] = {static_cast<uint16_t>(root),
                static_cast<uint16_t>(remaining > 1 ? tables->firstChild[root] : 0),
                {static_cast<int16_t>(rootCarry[0]), static_cast<int16_t>(rootCarry[1]),
                 static_cast<int16_t>(rootCarry[2])},
                rootError};
    uint32_t depth = 0;
    for (;;) {
        SearchStep* const step = &steps[depth];
        uint32_t child = step->child;
        bool pushed = false;
        if (child != 0) {
            const uint32_t length = depth + 1;  // pixels of the step's string
            const uint32_t target = search->TargetAt(start + length);
            while (child != 0) {
                const uint32_t code = child;
                child = tables->nextSibling[code];
                const uint32_t pixel = tables->suffix[code];
                int32_t carry[3] = {0, 0, 0};
                uint32_t error = step->error;
                if (pixel == target) {
                    if (!colors.exactOnly[pixel]) {
                        for (int k = 0; k < 3; ++k) carry[k] = step->carry[k] / kCarryShare;
                    }
                } else {
                    if (colors.exactOnly[pixel] || colors.exactOnly[target]) continue;
                    int32_t rest[3];
                    uint32_t distance = 0;
                    uint32_t own = 0;
                    for (int k = 0; k < 3; ++k) {
                        const int32_t off = colors.channel[k][target] - colors.channel[k][pixel];
                        rest[k] = off + step->carry[k];
                        distance += static_cast<uint32_t>(rest[k] * rest[k]);
                        own += static_cast<uint32_t>(off * off);
                    }
                    if (distance > colors.allowed) continue;
                    for (int k = 0; k < 3; ++k) carry[k] = rest[k] / kCarryShare;
                    error += own;
                }
                step->child = static_cast<uint16_t>(child);
                SearchStep* const next = &steps[depth + 1];
                next->code = static_cast<uint16_t>(code);
                next->child =
                    static_cast<uint16_t>(length + 1 < remaining ? tables->firstChild[code] : 0);
                for (int k = 0; k < 3; ++k) next->carry[k] = static_cast<int16_t>(carry[k]);
                next->error = error;
                if (length + 1 > best->length ||
                    (length + 1 == best->length && error < best->error)) {
                    *best = {code, length + 1, root, error};
                }
                ++depth;
                pushed = true;
                break;
            }
            if (!pushed) step->child = 0;
        }
        if (!pushed) {
            if (depth == 0) break;
            --depth;
        }
    }
}

// The longest string from pixel start on, its first pixel the true one or
// one of the nearest few within the allowed distance of it.
template <int kBitCount>
Found FindString(LossySearch<kBitCount>* search, uint64_t start) {
    const LossyColors& colors = *search->colors;
    const uint64_t left = search->total - start;
    const uint32_t remaining = left > kMaxCodes + 1 ? kMaxCodes + 1 : static_cast<uint32_t>(left);
    const uint32_t target = search->TargetAt(start);
    Found best = {target, 0, target, 0};
    const int32_t none[3] = {0, 0, 0};
    SearchFrom(search, start, remaining, target, none, 0, &best);
    for (uint32_t n = 0; n < colors.nearCount[target]; ++n) {
        const uint32_t root = colors.near[target][n];
        int32_t carry[3];
        uint32_t own = 0;
        for (int k = 0; k < 3; ++k) {
            const int32_t off = colors.channel[k][target] - colors.channel[k][root];
            carry[k] = off / kCarryShare;
            own += static_cast<uint32_t>(off * off);
        }
        SearchFrom(search, start, remaining, root, carry, own, &best);
    }
    return best;
}

void ForgetTree(LossyTables* tables) {
    std::memset(tables->firstChild, 0, sizeof tables->firstChild);
}

template <int kBitCount>
int CompressLossy(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                  uint32_t progressParam, LossyTables* tables) {
    LossyColors colors;
    for (uint32_t i = 0; i < 256; ++i) {
        const bool inTable = i < static_cast<uint32_t>(work->lossyColors);
        const RGBQUAD entry = inTable ? work->lossyTable[i] : RGBQUAD{0, 0, 0, 0};
        colors.channel[0][i] = entry.rgbRed;
        colors.channel[1][i] = entry.rgbGreen;
        colors.channel[2][i] = entry.rgbBlue;
        colors.exactOnly[i] = !inTable || static_cast<int32_t>(i) == work->lossyTransparent;
    }
    colors.allowed = work->lossy * kErrorPerUnit;
    // Only the table's entries have colours to trade.
    const uint32_t entries = static_cast<uint32_t>(work->lossyColors) < (1u << kBitCount)
                                 ? static_cast<uint32_t>(work->lossyColors)
                                 : 1u << kBitCount;
    std::memset(colors.nearCount, 0, sizeof colors.nearCount);
    for (uint32_t i = 0; i < entries; ++i) {
        if (colors.exactOnly[i]) continue;
        uint32_t distances[kNearRoots];
        for (uint32_t j = 0; j < entries; ++j) {
            if (j == i || colors.exactOnly[j]) continue;
            uint32_t distance = 0;
            for (int k = 0; k < 3; ++k) {
                const int32_t off = colors.channel[k][i] - colors.channel[k][j];
                distance += static_cast<uint32_t>(off * off);
            }
            if (distance > colors.allowed) continue;
            // Into the list, nearest first; a full list drops its farthest.
            uint32_t at = colors.nearCount[i] < kNearRoots ? colors.nearCount[i]++ : kNearRoots;
            while (at > 0 && distances[at - 1] > distance) {
                if (at < kNearRoots) {
                    distances[at] = distances[at - 1];
                    colors.near[i][at] = colors.near[i][at - 1];
                }
                --at;
            }
            if (at < kNearRoots) {
                distances[at] = distance;
                colors.near[i][at] = static_cast<uint8_t>(j);
            }
        }
    }

    LossySearch<kBitCount> search{};
    search.tables = tables;
    search.colors = &colors;
    search.cursor.work = work;
    search.cursor.interlaced = interlaced;
    search.cursor.line = work->bits + static_cast<ptrdiff_t>(work->height - 1) * work->stride;
    search.total = uint64_t{work->width} * work->height;
    ForgetTree(tables);

    const uint32_t first = static_cast<uint32_t>(work->clearCode) + 2;
    uint32_t rowsReported = 0;
    // The exact encoder reports each row but the last once it is coded.
    auto reportRows = [&](uint64_t rowsDone) {
        const uint64_t last = work->height - 1u;
        for (; rowsReported < rowsDone && rowsReported < last; ++rowsReported) {
            ++work->progressCount;
            if (!PercentProgress(work->progressCount, progressTotal, 0, 100, progressParam)) {
                SetErrorStatus(1);  // the user cancelled; the frame writer only unwinds
                return false;
            }
        }
        return true;
    };
    GifOutputCode(work->clearCode, work);
    uint64_t at = 0;
    // The decoder's next code is the string before and the first pixel of
    // the next one, known once that is found.
    bool defining = false;
    uint32_t prefix = 0;
    for (uint32_t root = 0; root < static_cast<uint32_t>(work->clearCode); ++root) {
        tables->firstPixel[root] = static_cast<uint8_t>(root);
    }
    for (;;) {
        // The code being defined may already be used, as the decoder takes
        // a code one past its table for the string before plus that string's
        // first pixel: so it stands in the tree as that until the next
        // string shows its first pixel. Runs of one colour are coded so.
        const auto code = static_cast<uint32_t>(work->freeCode);
        if (defining) {
            tables->suffix[code] = tables->firstPixel[prefix];
            tables->firstPixel[code] = tables->firstPixel[prefix];
            tables->firstChild[code] = 0;
            tables->nextSibling[code] = tables->firstChild[prefix];
            tables->firstChild[prefix] = static_cast<uint16_t>(code);
        }
        const Found found = FindString(&search, at);
        at += found.length;
        if (defining) {
            tables->suffix[code] = static_cast<uint8_t>(found.root);
            ++work->freeCode;
        }
        if (at == search.total) {
            if (!reportRows(work->height)) return 0;
            GifOutputCode(static_cast<int>(found.code), work);
            break;
        }
        GifOutputCode(static_cast<int>(found.code), work);
        defining = work->freeCode < kMaxCodes;
        prefix = found.code;
        if (!defining) {
            ForgetTree(tables);
            work->freeCode = static_cast<int32_t>(first);
            GifOutputCode(work->clearCode, work);
            work->codeBits = work->initBits;
            work->maxCode = (1 << work->initBits) - 1;
        }
        if (!reportRows(at / work->width)) return 0;
    }
    GifOutputCode(work->endCode, work);
    return 1;
}

}  // namespace

int GifCompressImageLossy(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                          uint32_t progressParam) {
    HGLOBAL handle = 0;
    LossyTables* tables = nullptr;
    if (!GifTakeLockedBlock(sizeof(LossyTables), &handle, &tables, GMEM_MOVEABLE)) return 0;
    int compressed = 0;
    try {
        switch (work->header->biBitCount) {
            case 1:
                compressed =
                    CompressLossy<1>(interlaced, progressTotal, work, progressParam, tables);
                break;
            case 4:
                compressed =
                    CompressLossy<4>(interlaced, progressTotal, work, progressParam, tables);
                break;
            case 8:
                compressed =
                    CompressLossy<8>(interlaced, progressTotal, work, progressParam, tables);
                break;
            default:
                break;  // GifAllocEncodeWork takes no other depth
        }
    } catch (...) {
        GifReleaseBlock(&handle);
        throw;
    }
    GifReleaseBlock(&handle);
    return compressed;
}
