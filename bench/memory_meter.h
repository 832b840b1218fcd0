// Peak memory of one call, measured two ways while the meter runs:
//  - movable blocks: this binary interposes GlobalAlloc, GlobalReAlloc and
//    GlobalFree (it defines them and forwards to the platform library's own,
//    found with dlsym(RTLD_NEXT)), so every block that the plug-in or the
//    common library allocates is counted at its GlobalSize;
//  - the C heap: this binary also interposes malloc and its relatives
//    (forwarding to glibc's __libc_* entry points) and counts the usable size
//    of every chunk, so memory taken around the blocks, by anybody, shows too.
// Each is the largest rise of the live total above its value at MeterStart.
// The heap half is compiled out under the sanitizers, which own malloc.
#pragma once

#include <cstdint>

namespace bench {

struct MeterReading {
    int64_t peakBlockBytes;  // largest rise in live GlobalSize bytes
    int64_t peakHeapBytes;   // largest rise in live heap bytes; -1 when not metered
};

void MeterStart();
MeterReading MeterStop();

}  // namespace bench
