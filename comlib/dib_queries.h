// The DIB arithmetic that the common library's DIB queries and the plug-in
// above them share; not part of the installed headers.
#pragma once

#include <cstdint>

// Bytes in one row of a DIB, whose rows are padded to whole 32-bit words.
constexpr uint64_t DibRowBytes(uint64_t width, uint64_t bitCount) {
    return (width * bitCount + 31) / 32 * 4;
}
