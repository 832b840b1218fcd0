// The LZW encoder: pixels from the pixel source become the variable-width
// code stream of GIF, cut into data sub-blocks of 254 bytes. Strings are
// found in a 5003-slot open-addressing table keyed by (pixel, prefix code);
// the table is reset with a clear code once all 4096 codes are in use. The
// probe rule and the moment the code width grows decide the output bytes, so
// they stay exactly as they are. Relies on the workspace that the frame writer
// set up, and on GifWrite raising the write-failure exception when a write
// fails, which passes through here to the frame writer.
//
// The row loop serves every workspace that the frame writer sets up: it reads the DIB
// rows in place in GIF order, keeps the encoder's state in registers within a
// row and in the workspace around every call that reads it there, keeps key
// and code of a pair in one entry of the hash table block, and looks strings
// up in exact copies of what that table finds: a memo of recent strings, and
// a dictionary of every string (1-bit images: the memo is one), so that only
// a new string probes the table, and only once key 0 has come since the last
// clear. It was derived from the plain pixel-by-pixel loop on two tables,
// which the tests keep as the reference it must match byte for byte
// (tests/support/reference_encoder.cpp).
#include <bit>
#include <cstring>

#include "write/gif_write.h"

namespace {

constexpr int kSubBlockBytes = 254;

// Entry n keeps the n waiting bits of the accumulator.
constexpr uint32_t kBitMasks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                    0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                    0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// ---- The row loop ----

// The row loop's hash table entry (kKeyBits) lies in the hash table block.
// One load finds key and code, and the table takes a third less cache than
// the two tables. Assigned codes are never 0, so no pair reads as empty, and
// the probe rules apply to the key field unchanged: a key field of 0 is an
// empty slot or key 0.

// A code's 32-bit store begins at most at byte 253 of the packet.
static_assert(kPacketBytes >= kSubBlockBytes - 1 + 4);

// Stores value at at, least significant byte first.
inline void PutLittleEndian32(uint8_t* at, uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(at, &value, 4);
    } else {
        for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(value >> (8 * k));
    }
}

// What the row loop remembers of the string table, so that most pixels that
// extend a known string need no probe. A 1-bit image keeps both extensions of
// every code; deeper images keep per code the last extension looked up or
// added, its pixel and its code. Code 0 means none. An entry is only ever a
// pair that the hash table holds and finds under that code: a pair stays
// findable until the next clear, because a probe only ends on, and a new pair
// only goes into, a slot that is empty or holds key 0. The one pair that can
// be dropped is key 0 (code 0 followed by pixel 0), whose entry is dropped
// with it. An entry that is not refreshed stays true, so the memo may be left
// unasked for a while. The code of a string is read straight by its prefix's
// code, so that a run of known strings costs one load per pixel.
template <int kBitCount>
struct StringMemo {
    uint16_t codes[kBitCount == 1 ? 2 : 1][kMaxCodes];
    uint8_t pixels[kBitCount == 1 ? 1 : kMaxCodes];
};

template <int kBitCount>
inline void MemoForget(StringMemo<kBitCount>* memo) {
    std::memset(memo->codes, 0, sizeof memo->codes);
}

// The code of the string current + pixel, or 0 when the memo does not know it.
template <int kBitCount>
inline uint32_t MemoFind(const StringMemo<kBitCount>* memo, uint32_t current, uint32_t pixel) {
    if constexpr (kBitCount == 1) {
        return memo->codes[pixel][current];
    } else {
        const uint32_t code = memo->codes[0][current];
        return memo->pixels[current] == pixel ? code : 0;
    }
}

template <int kBitCount>
inline void MemoKeep(StringMemo<kBitCount>* memo, uint32_t current, uint32_t pixel, uint32_t code) {
    if constexpr (kBitCount == 1) {
        memo->codes[pixel][current] = static_cast<uint16_t>(code);
    } else {
        memo->codes[0][current] = static_cast<uint16_t>(code);
        memo->pixels[current] = static_cast<uint8_t>(pixel);
    }
}

// Key 0 has been overwritten in the hash table.
template <int kBitCount>
inline void MemoDropKeyZero(StringMemo<kBitCount>* memo) {
    if constexpr (kBitCount == 1) {
        memo->codes[0][0] = 0;
    } else {
        if (memo->pixels[0] == 0) memo->codes[0][0] = 0;
    }
}

// The hash table's part in the output is the one pair it can lose: a new
// pair takes the first slot on its probe path whose key field is 0, which is
// an empty slot or the slot of key 0, so key 0 is dropped when a new pair
// reaches its slot first, and every other pair stays findable until the next
// clear. Until key 0 is stored, then, the table changes no output, and the
// row loop leaves it empty: it only keeps the key of every code given out.
// When key 0 comes, those keys go into the table in the order they came,
// which puts each where its own probe would have put it, and from then on to
// the next clear every new pair probes for its slot. Noise-like content
// mostly clears the table before key 0 ever comes.
inline bool TablePlace(uint32_t* __restrict table, uint32_t key, uint32_t code) {
    // The pair is new, so no slot holds its key: the path ends where it goes.
    const GifProbeEnd end = GifProbe<false>(table, key);
    table[end.slot] = key | code << kKeyBits;
    return end.entry != 0;  // it took the slot of key 0
}

// The keys of codes first to end - 1, none of them key 0, into the emptied
// table, as they went in one by one.
[[gnu::noinline]] void TableFill(uint32_t* table, const uint32_t* keys, uint32_t first,
                                 uint32_t end) {
    for (uint32_t code = first; code < end; ++code) (void)TablePlace(table, keys[code], code);
}

// The encoder's state between the rows of the row loop.
template <int kBitCount>
struct RowState {
    GifEncodeWork* work;
    StringMemo<kBitCount>* memo;
    // [code]: the key of each code given out since the last clear.
    uint32_t* keys;
    // 4-bit images: the code of every string current + pixel at
    // [current << 4 | pixel], 0 for none; an exact copy of what the hash
    // table finds, key 0 included, so no lookup probes it.
    uint16_t* dictionary;
    // 8-bit images: bit (current << 8 | pixel) of known is set while the
    // hash table finds the string current + pixel, and then codes holds its
    // code at the same index; also exact, key 0 included. The last code,
    // 4095, is given out when the table is full, so no string extends it
    // and codes has no room for it.
    uint64_t* known;
    uint16_t* codes;
    bool tableLive;  // the hash table holds every pair since the last clear
    bool memoStale;  // a clear came while the memo was not asked
    uint32_t current;
    uint32_t accum;
    uint32_t accumBits;
    uint32_t count;  // packetCount
    int32_t codeBits;
    int32_t maxCode;
    int32_t freeCode;
};

template <int kBitCount>
void StoreCodeState(const RowState<kBitCount>& state, GifEncodeWork* work) {
    work->accum = state.accum;
    work->accumBits = static_cast<int32_t>(state.accumBits);
    work->packetCount = static_cast<uint8_t>(state.count);
    work->codeBits = state.codeBits;
    work->maxCode = state.maxCode;
    work->freeCode = state.freeCode;
}

template <int kBitCount>
void TakeCodeState(RowState<kBitCount>* state, const GifEncodeWork* work) {
    state->accumBits = static_cast<uint32_t>(work->accumBits);
    state->accum = work->accum & kBitMasks[state->accumBits];
    state->count = work->packetCount;
    state->codeBits = work->codeBits;
    state->maxCode = work->maxCode;
    state->freeCode = work->freeCode;
}

// Every string forgotten at a clear, codes first to end - 1 given out: the
// tables that are cleared pair by pair by the keys (a key 0 that was
// dropped and came again is cleared twice), the hash table whole if it was
// filled. Takes the tables one by one, so that the row state, which the row
// loop keeps in registers, never has its address taken.
template <int kBitCount>
[[gnu::noinline]] void ForgetStrings(const uint32_t* keys, uint32_t first, uint32_t end,
                                     uint16_t* dictionary, uint64_t* known,
                                     uint32_t* tableToEmpty) {
    if constexpr (kBitCount == 4) {
        for (uint32_t code = first; code < end; ++code) {
            const uint32_t key = keys[code];
            dictionary[(key & (kMaxCodes - 1)) << 4 | key >> kMaxCodeBits] = 0;
        }
    } else if constexpr (kBitCount == 8) {
        for (uint32_t code = first; code < end; ++code) {
            const uint32_t key = keys[code];
            const uint32_t bit = (key & (kMaxCodes - 1)) << 8 | key >> kMaxCodeBits;
            known[bit >> 6] &= ~(uint64_t{1} << (bit & 63));
        }
    }
    if (tableToEmpty != nullptr) std::memset(tableToEmpty, 0, kHashTableBytes);
}

// Pixels x to width - 1 of one DIB row through the string table, with the
// bytes and the moments of GifOutputCode and of the reference's clear: fewer than 8 bits
// wait between codes, so a code completes at most two bytes, which one 32-bit
// store puts in the packet (its block has room for that past 254 bytes), and
// a full packet is written out at once. Returns the pixels that the memo did
// not answer. Kept out of line, so that each variant gets registers of its
// own: the one that asks the memo is steered towards its hits, the other one
// towards the probes and the output of noise-like content.
template <int kBitCount, bool kAskMemo>
[[gnu::noinline]] uint32_t CompressRowPixels(RowState<kBitCount>* state, const uint8_t* line,
                                             uint32_t x, uint32_t width) {
    GifEncodeWork* const work = state->work;
    StringMemo<kBitCount>* const memo = state->memo;
    uint32_t* __restrict const table = reinterpret_cast<uint32_t*>(work->hashTable);
    uint8_t* __restrict const packet = work->packet;
    RowState<kBitCount> s = *state;
    uint32_t unanswered = 0;
    auto emit = [&](uint32_t code) {
        s.accum |= code << s.accumBits;
        s.accumBits += static_cast<uint32_t>(s.codeBits);
        PutLittleEndian32(packet + s.count, s.accum);
        s.count += s.accumBits >> 3;
        s.accum >>= s.accumBits & ~7u;
        s.accumBits &= 7;
        if (s.count >= kSubBlockBytes) {
            work->packetCount = kSubBlockBytes;
            GifPacketFlush(work);
            packet[0] = packet[kSubBlockBytes];
            s.count -= kSubBlockBytes;
        }
    };
    for (; x < width; ++x) {
        const uint32_t pixel = GifPixelOfRow<kBitCount>(line, x);
        if constexpr (kAskMemo) {
            // The hint is what line art and dithered images do.
            const uint32_t known = MemoFind(memo, s.current, pixel);
            if (__builtin_expect(known != 0, 1)) {
                s.current = known;
                continue;
            }
            ++unanswered;
        }
        const uint32_t key = (pixel << kMaxCodeBits) + s.current;
        // A 1-bit image always asks the memo, which keeps every pair there
        // and so knows every string.
        static_assert(kBitCount != 1 || kAskMemo);
        if constexpr (kBitCount == 4) {
            const uint32_t code = s.dictionary[s.current << 4 | pixel];
            if (code != 0) {
                if constexpr (kAskMemo) MemoKeep(memo, s.current, pixel, code);
                s.current = code;
                continue;
            }
        } else if constexpr (kBitCount == 8) {
            const uint32_t bit = s.current << 8 | pixel;
            if ((s.known[bit >> 6] >> (bit & 63) & 1) != 0) {
                const uint32_t code = s.codes[bit];
                if constexpr (kAskMemo) MemoKeep(memo, s.current, pixel, code);
                s.current = code;
                continue;
            }
        }
        // A new string: its prefix goes out, and it takes the free code.
        emit(s.current);
        if (s.freeCode > s.maxCode) {
            ++s.codeBits;
            s.maxCode = s.codeBits == kMaxCodeBits ? kMaxCodes : (1 << s.codeBits) - 1;
        }
        const uint32_t first = static_cast<uint32_t>(work->clearCode) + 2;
        const auto freeCode = static_cast<uint32_t>(s.freeCode);
        if (freeCode < kMaxCodes) {
            if (__builtin_expect(s.tableLive || key == 0, 0)) {
                if (!s.tableLive) {
                    TableFill(table, s.keys, first, freeCode);
                    s.tableLive = true;
                }
                if (__builtin_expect(TablePlace(table, key, freeCode), 0)) {
                    MemoDropKeyZero(memo);
                    if constexpr (kBitCount == 4) s.dictionary[0] = 0;
                    if constexpr (kBitCount == 8) s.known[0] &= ~uint64_t{1};
                }
            }
            s.keys[freeCode] = key;
            if constexpr (kBitCount == 4) {
                s.dictionary[s.current << 4 | pixel] = static_cast<uint16_t>(freeCode);
            } else if constexpr (kBitCount == 8) {
                const uint32_t bit = s.current << 8 | pixel;
                s.known[bit >> 6] |= uint64_t{1} << (bit & 63);
                s.codes[bit] = static_cast<uint16_t>(freeCode);
            }
            if constexpr (kAskMemo) MemoKeep(memo, s.current, pixel, freeCode);
            ++s.freeCode;
        } else {
            // The reference's clear, on this loop's tables: the clear code
            // goes out at the old width, and the width starts again.
            ForgetStrings<kBitCount>(s.keys, first, freeCode, s.dictionary, s.known,
                                     s.tableLive ? table : nullptr);
            s.tableLive = false;
            s.freeCode = static_cast<int32_t>(first);
            emit(static_cast<uint32_t>(work->clearCode));
            s.codeBits = work->initBits;
            s.maxCode = (1 << work->initBits) - 1;
            if constexpr (kAskMemo) {
                MemoForget(memo);
            } else {
                s.memoStale = true;
            }
        }
        s.current = pixel;
    }
    *state = s;
    return unanswered;
}

// The row loop: the rows in GIF order, with the row advance and the progress
// reports of the reference pixel loop. 8-bit images ask the memo
// only while it answers for a good share of a row: in noise-like content it
// hardly ever knows a string, and asking costs a load and a compare per pixel.
// Every sixteenth row asks again. Line art always asks: there the memo knows
// every string. 4-bit images never ask: their dictionary knows every string.
template <int kBitCount>
int CompressRows(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                 uint32_t progressParam) {
    const uint32_t width = work->width;
    const uint32_t height = work->height;
    const uint8_t* const bits = work->bits;
    const ptrdiff_t stride = work->stride;
    // The memo, the keys and the dictionary of a 4-bit DIB or the known
    // strings of an 8-bit one follow the hash table in its block; the codes
    // of an 8-bit DIB's strings fill the code table block. The tables are
    // cleared here, so a workspace compresses the same after any use; the
    // memo whole, which keeps every byte it compares defined.
    uint8_t* const tables = reinterpret_cast<uint8_t*>(work->hashTable) + kRowTablesOffset;
    static_assert(sizeof(StringMemo<kBitCount>) <= kRowMemoBytes);
    static_assert(kRowTablesOffset % 8 == 0 && kRowMemoBytes % 8 == 0 && kRowKeysBytes % 8 == 0);
    auto& memo = *reinterpret_cast<StringMemo<kBitCount>*>(tables);
    std::memset(tables, 0, kRowMemoBytes + kRowKeysBytes);
    uint8_t* const afterKeys = tables + kRowMemoBytes + kRowKeysBytes;
    if constexpr (kBitCount == 4) std::memset(afterKeys, 0, kRowDictionaryBytes);
    if constexpr (kBitCount == 8) std::memset(afterKeys, 0, kRowKnownBytes);

    uint32_t row = 0;
    uint32_t pass = 0;
    uint32_t rowsDone = 0;
    // Row 0 is the top of the image, which a bottom-up DIB stores last.
    const uint8_t* line = bits + static_cast<ptrdiff_t>(height - 1) * stride;
    RowState<kBitCount> state{};
    state.work = work;
    state.memo = &memo;
    state.keys = reinterpret_cast<uint32_t*>(tables + kRowMemoBytes);
    if constexpr (kBitCount == 4) state.dictionary = reinterpret_cast<uint16_t*>(afterKeys);
    if constexpr (kBitCount == 8) {
        state.known = reinterpret_cast<uint64_t*>(afterKeys);
        state.codes = work->codeTable;
    }
    state.current = GifPixelOfRow<kBitCount>(line, 0);
    std::memset(work->hashTable, 0, kHashTableBytes);  // the emptied table, in entries
    GifOutputCode(work->clearCode, work);
    TakeCodeState(&state, work);

    bool askMemo = true;
    uint32_t x = 1;  // the first pixel is the first string
    for (;;) {
        // A 4-bit image has its dictionary, which answers every pixel with
        // one load: the memo, a load and a hard-to-predict branch before it,
        // costs more on grainy content than it saves on smooth.
        if (kBitCount == 1 || (kBitCount == 8 && askMemo)) {
            if (state.memoStale) {
                MemoForget(&memo);
                state.memoStale = false;
            }
            const uint32_t unanswered = CompressRowPixels<kBitCount, true>(&state, line, x, width);
            askMemo = unanswered < width - width / 4;
        } else if constexpr (kBitCount != 1) {
            CompressRowPixels<kBitCount, false>(&state, line, x, width);
        }
        ++rowsDone;
        if (rowsDone % 16 == 0) askMemo = true;
        row = GifNextCodedRow(interlaced, row, height, &pass);
        if (rowsDone == height) break;
        line = bits + static_cast<ptrdiff_t>(height - 1 - row) * stride;
        ++work->progressCount;
        if (!PercentProgress(work->progressCount, progressTotal, 0, 100, progressParam)) {
            StoreCodeState(state, work);
            SetErrorStatus(1);  // the user cancelled; the frame writer only unwinds
            return 0;
        }
        x = 0;
    }
    StoreCodeState(state, work);
    GifOutputCode(static_cast<int>(state.current), work);
    GifOutputCode(work->endCode, work);
    return 1;
}

}  // namespace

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
    if (work->freeCode > work->maxCode) {
        ++work->codeBits;
        work->maxCode = work->codeBits == kMaxCodeBits ? kMaxCodes : (1 << work->codeBits) - 1;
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

void GifStartCodeStream(GifEncodeWork* work) {
    work->codeBits = work->initBits;
    work->maxCode = (1 << work->initBits) - 1;
    work->packetCount = 0;
    work->clearCode = 1 << (work->initBits - 1);
    work->endCode = work->clearCode + 1;
    work->freeCode = work->clearCode + 2;
}

int GifCompressImage(int interlaced, int32_t progressTotal, GifEncodeWork* work,
                     uint32_t progressParam) {
    GifStartCodeStream(work);
    // An image without pixels has nothing to fetch: the stream is the clear
    // code and the end code, which every decoder reads as an empty image.
    if (work->width == 0 || work->height == 0) {
        GifOutputCode(work->clearCode, work);
        GifOutputCode(work->endCode, work);
        return 1;
    }
    if (work->lossy != 0)
        return GifCompressImageLossy(interlaced, progressTotal, work, progressParam);
    switch (work->header->biBitCount) {
        case 1:
            return CompressRows<1>(interlaced, progressTotal, work, progressParam);
        case 4:
            return CompressRows<4>(interlaced, progressTotal, work, progressParam);
        case 8:
            return CompressRows<8>(interlaced, progressTotal, work, progressParam);
        default:
            return 0;  // GifAllocEncodeWork takes no other depth
    }
}
