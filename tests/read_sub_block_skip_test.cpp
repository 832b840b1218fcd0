// Stepping over a sub-block chain takes runs of full sub-blocks several at a
// time. Wherever the data ends (inside a run, on a length byte, in the
// terminator, or not at all) the skip must leave the reader where taking
// the chain byte by byte leaves it: the same offset and the same count of
// bytes read, from a block read in place and from a file.
#include "gif_bytes.h"
#include "read/gif_read.h"
#include "test_support.h"

namespace {

class ReadSubBlockSkip : public LeakCheckedTest {};

struct ReaderPlace {
    int64_t offset;
    int32_t dataRead;
    bool operator==(const ReaderPlace&) const = default;
};

// The byte reader over size bytes of data followed by zero bytes, as it
// takes a chain: each length byte, then that many bytes, up to the
// terminator or the end of the data (the first byte after the data still
// comes through, as a zero).
ReaderPlace PlainSkip(const Bytes& data, size_t size) {
    int64_t at = 0;
    int32_t read = 0;
    const auto size64 = static_cast<int64_t>(size);
    auto next = [&]() -> int {
        if (at > size64) return -1;
        ++read;
        const int byte = at < size64 ? data[static_cast<size_t>(at)] : 0;
        ++at;
        return byte;
    };
    for (int length = next(); length > 0; length = next()) {
        if (at > size64) break;
        const int64_t taken = std::min<int64_t>(length, size64 + 1 - at);
        at += taken;
        read += static_cast<int32_t>(taken);
    }
    return {at, read};
}

ReaderPlace SkipFrom(const char* fileName, HGLOBAL block) {
    GifDecodeWork work{};
    ReaderPlace place{-1, -1};
    if (GifReadSource(fileName, block, &work)) {
        GifSkipSubBlocks(&work);
        place = {GifSourceOffset(&work), work.dataRead};
    }
    GifFreeDecodeWork(&work);
    return place;
}

// A chain of runs of full sub-blocks of every length from none to twenty,
// each ended by a shorter one, then its terminator and bytes after it.
Bytes RunsOfFullBlocks(uint32_t seed) {
    Bytes chain;
    for (int run = 0; run <= 20; ++run) {
        for (int k = 0; k < run; ++k) {
            chain.push_back(255);
            for (int i = 0; i < 255; ++i) chain.push_back(static_cast<uint8_t>(seed + i));
        }
        const int shorter = 1 + static_cast<int>((seed + 37u * static_cast<uint32_t>(run)) % 254);
        chain.push_back(static_cast<uint8_t>(shorter));
        for (int i = 0; i < shorter; ++i) chain.push_back(static_cast<uint8_t>(i));
    }
    chain.push_back(0);
    for (int i = 0; i < 40; ++i) chain.push_back(static_cast<uint8_t>(255 - i));
    return chain;
}

TEST_F(ReadSubBlockSkip, EndsWhereTheByteReaderEnds) {
    ScratchDir dir;
    const std::string path = dir.File("chain.gif");
    for (uint32_t seed : {1u, 200u}) {
        const Bytes chain = RunsOfFullBlocks(seed);
        for (size_t size = 0; size <= chain.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << size << " bytes");
            const Bytes cut(chain.begin(), chain.begin() + static_cast<ptrdiff_t>(size));
            const ReaderPlace expected = PlainSkip(chain, size);
            HGLOBAL block = BlockFromBytes(cut);
            EXPECT_EQ(SkipFrom(nullptr, block), expected) << "block";
            GlobalFree(block);
            // The file's copy is the same reader; every few lengths suffice.
            if (size % 61 == 0 || size + 3 > chain.size()) {
                WriteFileBytes(path, cut);
                EXPECT_EQ(SkipFrom(path.c_str(), 0), expected) << "file";
            }
        }
    }
}

}  // namespace
