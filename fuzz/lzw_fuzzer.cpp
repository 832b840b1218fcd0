// The LZW decoder against the plain decoder of tests/support/lzw_reference.h
// on arbitrary code streams: the first three input bytes give the image that
// the rows go to and when the progress receiver cancels, the rest is the
// image data (the minimum code size byte and sub-blocks). Any difference in
// what shows (result, status, reports, DIB, workspace) aborts, as does a
// block left behind.
#include <qx/platform.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lzw_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int kBitCounts[3] = {1, 4, 8};
    Geometry geometry{};
    geometry.width = 1 + data[0];
    geometry.height = 1 + (data[1] & 0x3F);
    geometry.bitCount = kBitCounts[(data[1] >> 6) % 3];
    geometry.interlaced = (data[2] & 1) != 0;
    const size_t cancelAt = (data[2] >> 1) & 7;  // 0: never
    const Bytes stream(data + 3, data + size);

    const uint32_t liveBefore = QxPlatformLiveBlocks();
    const std::string difference = DecodeDifference(stream, geometry, cancelAt, data[2]);
    if (!difference.empty()) {
        std::fprintf(stderr, "the decoder and the plain decoder differ: %s\n", difference.c_str());
        std::abort();
    }
    if (QxPlatformLiveBlocks() != liveBefore) std::abort();
    return 0;
}
