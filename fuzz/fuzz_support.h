// What the fuzz targets share: a block holding the input's bytes and a
// progress receiver that never cancels, so no progress display opens.
#pragma once

#include <qx/comlib.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstring>

inline HGLOBAL CopyToBlock(const uint8_t* data, size_t size) {
    HGLOBAL block = GlobalAlloc(GHND, size);
    if (block == 0) return 0;
    void* target = GlobalLock(block);
    if (size > 0) std::memcpy(target, data, size);
    GlobalUnlock(block);
    return block;
}

inline int32_t KeepGoing(void*, int32_t, int32_t, int32_t, int32_t) { return 1; }

inline uint32_t QuietProgress() {
    static const uint32_t param = QXRegisterProgressReceiver(KeepGoing, nullptr);
    return param;
}
