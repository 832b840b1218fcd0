// The LZW decoder's reference, shared by the read tests and the LZW fuzz
// target. The decoder cuts codes from a bit window and copies strings from
// where they were last written; the plain decoder here follows the algorithm
// step by step instead: bytes one at a time through a byte reader of its own,
// strings pushed onto the stack and popped pixel by pixel, rows placed by its
// own emitter. On any code stream, sound or damaged, the two must agree on
// everything that shows: the result, the DIB, the progress reports, the
// status, and the workspace fields and tables left behind. Relies on the
// plug-in's reading half (read/gif_read.h), so whoever includes it links the
// plug-in's static library.
#pragma once

#include <qx/comlib.h>
#include <qx/platform.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "blocks.h"
#include "progress_log.h"
#include "read/gif_read.h"

// A workspace reading these bytes from a memory block. A block larger than
// the tail is read in place, so it lives as long as the workspace.
struct SourceWork {
    explicit SourceWork(const Bytes& bytes) {
        block = BlockFromBytes(bytes);
        loaded = GifReadSource(nullptr, block, &work);
        if (work.placeBlock == 0) {
            GlobalFree(block);
            block = 0;
        }
        start = work.cursor;
    }
    ~SourceWork() {
        GifFreeDecodeWork(&work);
        if (block != 0) GlobalFree(block);
    }
    SourceWork(const SourceWork&) = delete;
    SourceWork& operator=(const SourceWork&) = delete;
    ptrdiff_t Offset() const { return static_cast<ptrdiff_t>(GifSourceOffset(&work)); }

    GifDecodeWork work{};
    int loaded = 0;
    HGLOBAL block = 0;
    uint8_t* start = nullptr;
};

// The algorithm as it reads: its own byte reader over the data and the zero
// bytes after it, every string walked onto the stack and put out pixel by
// pixel, rows packed and placed by its own emitter.
struct PlainDecoder {
    // The source: the data, then 10 zero bytes.
    Bytes source;
    size_t cursor = 0;
    size_t end = 0;
    int32_t dataRead = 0;
    int32_t dataLimit = 0;
    // The table and the code reader.
    int codeSize = 0, clearCode = 0, endCode = 0, firstFree = 0, topSlot = 0, nextSlot = 0;
    int blockLeft = 0, bitsLeft = 0;
    uint8_t curByte = 0;
    int blockPtr = -1;  // index in blockBuf; -1 before the first sub-block
    uint8_t blockBuf[kBlockBufBytes] = {};
    uint8_t stack[kDecodeStackBytes] = {};
    uint8_t suffix[4096] = {};
    uint16_t prefix[4096] = {};
    // The row emitter and the DIB's pixel array.
    Bytes* bits = nullptr;
    int bitCount = 8;
    int stride = 0;
    int height = 0;
    int row = 0, pass = 0, rowsDone = 0;
    // Progress.
    std::vector<ProgressLog::Report> reports;
    size_t cancelAt = 0;
    bool cancelled = false;

    explicit PlainDecoder(const Bytes& data) : source(data), end(data.size()) {
        source.resize(data.size() + kSourcePadBytes, 0);
    }

    int NextByte() {
        if (cursor > end) return -1;
        ++dataRead;
        return source[cursor++];
    }

    int TakeCodeByte() {
        if (blockLeft <= 0) {
            blockPtr = 0;
            int length = NextByte();
            if (length < 0) return -1;
            blockLeft = length;
            for (int i = 0; i < length; ++i) {
                int byte = NextByte();
                if (byte < 0) return -1;
                blockBuf[i] = static_cast<uint8_t>(byte);
            }
        }
        --blockLeft;
        return blockBuf[blockPtr++];
    }

    bool AtEnd() const { return blockLeft < 0 || dataRead >= dataLimit; }

    int ReadCode() {
        if (bitsLeft == 0) {
            int byte = TakeCodeByte();
            if (byte < 0) return -1;
            curByte = static_cast<uint8_t>(byte);
            bitsLeft = 8;
        }
        if (AtEnd()) return endCode;
        uint32_t result = uint32_t{curByte} >> (8 - bitsLeft);
        while (codeSize > bitsLeft) {
            int byte = TakeCodeByte();
            if (byte < 0) return -1;
            curByte = static_cast<uint8_t>(byte);
            result |= uint32_t{curByte} << bitsLeft;
            bitsLeft += 8;
        }
        bitsLeft -= codeSize;
        if (AtEnd()) return endCode;
        return static_cast<int>(result & ((1u << codeSize) - 1));
    }

    void EmitRow(const Bytes& pixels, int count, bool interlaced) {
        if (row < height && count > 0) {
            uint8_t* out = bits->data() + static_cast<size_t>(height - 1 - row) * stride;
            if (bitCount == 8) {
                for (int i = 0; i < count; ++i) out[i] = pixels[i];
            } else {
                int perByte = 8 / bitCount;
                for (int i = 0; i < count; i += perByte) {
                    unsigned byte = 0;
                    for (int k = 0; k < perByte; ++k) {
                        unsigned value = i + k < count ? pixels[i + k] & ((1u << bitCount) - 1) : 0;
                        byte |= value << (8 - bitCount * (k + 1));
                    }
                    out[i / perByte] = static_cast<uint8_t>(byte);
                }
            }
        }
        static const int kFirst[4] = {0, 4, 2, 1};
        static const int kStep[4] = {8, 8, 4, 2};
        if (!interlaced) {
            if (row < height) ++row;
        } else if (pass < 4) {
            if (row + kStep[pass] < height) {
                row += kStep[pass];
            } else {
                do {
                    ++pass;
                    row = pass == 4 ? height : kFirst[pass];
                } while (pass < 4 && row >= height);
            }
        }
        rowsDone = (rowsDone + 1) & 0xFFFF;
    }

    int Decode(int width, bool interlaced) {
        row = rowsDone = pass = 0;
        blockLeft = bitsLeft = 0;
        int minCodeSize = NextByte();
        if (minCodeSize < 2 || minCodeSize > 9) return 0;
        // Measure the chain.
        size_t start = cursor;
        dataLimit = 1;
        int length = NextByte();
        while (length > 0) {
            dataLimit += length + 1;
            for (int i = 0; i < length; ++i) (void)NextByte();
            length = NextByte();
        }
        cursor = start;
        dataRead = 0;
        clearCode = 1 << minCodeSize;
        endCode = clearCode + 1;
        firstFree = nextSlot = clearCode + 2;
        codeSize = minCodeSize + 1;
        topSlot = 1 << codeSize;

        bool output = width != 0 && height != 0;
        Bytes rowPixels;
        int lastReported = 0;
        int previous = 0, first = 0;
        auto store = [&](int pixel) {
            if (!output) return;
            rowPixels.push_back(static_cast<uint8_t>(pixel));
            if (static_cast<int>(rowPixels.size()) == width) {
                EmitRow(rowPixels, width, interlaced);
                rowPixels.clear();
            }
        };
        // 1 to go on, 0 at the end, -1 on a failure.
        auto firstCode = [&]() {
            int code;
            do {
                code = ReadCode();
            } while (code == clearCode);
            if (code == endCode) return 0;
            if (code < 0) return -1;
            if (code >= nextSlot) code = 0;
            previous = first = code;
            store(code);
            return 1;
        };
        int step = firstCode();
        while (step == 1) {
            int code = ReadCode();
            if (code == endCode) break;
            if (rowsDone != lastReported) {
                lastReported = rowsDone;
                reports.push_back({rowsDone + 1, height});
                if (reports.size() == cancelAt) {
                    cancelled = true;
                    return 0;
                }
            }
            if (code < 0) return 0;
            if (code == clearCode) {
                nextSlot = firstFree;
                codeSize = minCodeSize + 1;
                topSlot = 1 << codeSize;
                step = firstCode();
                continue;
            }
            int depth = 0;
            int walk = code;
            if (code >= nextSlot) {
                stack[depth++] = static_cast<uint8_t>(first);
                walk = previous;
            }
            while (walk >= firstFree) {
                if (depth == kDecodeStackBytes) return 0;
                stack[depth++] = suffix[walk];
                walk = prefix[walk];
            }
            if (depth == kDecodeStackBytes) return 0;
            stack[depth++] = static_cast<uint8_t>(walk);
            if (nextSlot < topSlot) {
                suffix[nextSlot] = static_cast<uint8_t>(walk);
                prefix[nextSlot] = static_cast<uint16_t>(previous);
                ++nextSlot;
                first = walk;
                previous = code;
            }
            if (nextSlot >= topSlot && codeSize < 12) {
                topSlot *= 2;
                ++codeSize;
            }
            while (depth > 0) store(stack[--depth]);
        }
        if (step < 0) return 0;
        if (!rowPixels.empty()) EmitRow(rowPixels, static_cast<int>(rowPixels.size()), interlaced);
        return 1;
    }
};

// The image the decoded rows go to.
struct Geometry {
    int width, height, bitCount;
    bool interlaced;
};

// Decodes data both ways, into DIBs of the same random content (from seed),
// cancelling at report cancelAt (0: never), and names the first thing in
// which they differ; empty when they agree on everything.
inline std::string DecodeDifference(const Bytes& data, const Geometry& g, size_t cancelAt,
                                    uint32_t seed) {
    int stride = (g.width * g.bitCount + 31) / 32 * 4;
    std::mt19937 fill(seed);
    Bytes dib(sizeof(BITMAPINFOHEADER) + static_cast<size_t>(stride) * g.height);
    for (auto& b : dib) b = static_cast<uint8_t>(fill());
    Bytes plainBits(dib.begin() + sizeof(BITMAPINFOHEADER), dib.end());

    PlainDecoder plain(data);
    plain.bits = &plainBits;
    plain.bitCount = g.bitCount;
    plain.stride = stride;
    plain.height = g.height;
    plain.cancelAt = cancelAt;
    int plainResult = plain.Decode(g.width, g.interlaced);

    SourceWork source(data);
    if (source.loaded != 1) return "the source did not load";
    if (GifAllocDecodeWork(&source.work) != 1) return "no workspace";
    GifDecodeWork& work = source.work;
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
    header->biBitCount = static_cast<uint16_t>(g.bitCount);
    work.header = header;
    work.bits = dib.data() + sizeof(BITMAPINFOHEADER);
    work.stride = stride;
    work.width = static_cast<uint16_t>(g.width);
    work.height = static_cast<uint16_t>(g.height);
    ProgressLog log;
    log.cancelAt = cancelAt;
    SetErrorStatus(6);
    int result = GifDecodeImage(static_cast<uint32_t>(g.width), g.interlaced, &work, log.param);

    auto differs = [](const char* what, auto ours, auto theirs) {
        return what + std::string(": ") + std::to_string(ours) + ", plainly " +
               std::to_string(theirs);
    };
    if (result != plainResult) return differs("result", result, plainResult);
    if (QXGetErrorStatus() != (plain.cancelled ? 1 : 6)) {
        return differs("status", QXGetErrorStatus(), plain.cancelled ? 1 : 6);
    }
    if (log.reports.size() != plain.reports.size()) {
        return differs("reports", log.reports.size(), plain.reports.size());
    }
    for (size_t i = 0; i < log.reports.size(); ++i) {
        if (log.reports[i].count != plain.reports[i].count ||
            log.reports[i].total != plain.reports[i].total) {
            return "report " + std::to_string(i);
        }
    }
    if (!std::equal(plainBits.begin(), plainBits.end(), work.bits)) return "the DIB";
    if (work.row != plain.row) return differs("row", work.row, plain.row);
    if (work.pass != static_cast<uint32_t>(plain.pass))
        return differs("pass", work.pass, plain.pass);
    if (work.rowsDone != plain.rowsDone) return differs("rowsDone", work.rowsDone, plain.rowsDone);
    if (data.empty() || data[0] < 2 || data[0] > 9) return "";  // refused before any table
    const struct {
        const char* name;
        long long ours, theirs;
    } fields[] = {
        {"codeSize", work.codeSize, plain.codeSize},
        {"topSlot", work.topSlot, plain.topSlot},
        {"nextSlot", work.nextSlot, plain.nextSlot},
        {"bitsLeft", work.bitsLeft, plain.bitsLeft},
        {"blockLeft", work.blockLeft, plain.blockLeft},
        {"curByte", work.curByte, plain.curByte},
        {"blockPtr", work.blockPtr == nullptr ? -1 : work.blockPtr - work.blockBuf, plain.blockPtr},
        {"source offset", source.Offset(), static_cast<long long>(plain.cursor)},
        {"dataRead", work.dataRead, plain.dataRead},
        {"dataLimit", work.dataLimit, plain.dataLimit},
    };
    for (const auto& field : fields) {
        if (field.ours != field.theirs) return differs(field.name, field.ours, field.theirs);
    }
    if (!std::equal(plain.suffix, plain.suffix + 4096, work.suffix)) return "suffix";
    if (!std::equal(plain.prefix, plain.prefix + 4096, work.prefix)) return "prefix";
    if (!std::equal(plain.blockBuf, plain.blockBuf + kBlockBufBytes, work.blockBuf)) {
        return "blockBuf";
    }
    return "";
}
