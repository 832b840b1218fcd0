// What the fuzz targets share: a block holding the input's bytes (from the
// test-support library) and a progress receiver that never cancels, so no
// progress display opens.
#pragma once

#include <qx/comlib.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstring>

#include "blocks.h"

inline int32_t KeepGoing(void*, int32_t, int32_t, int32_t, int32_t) { return 1; }

inline uint32_t QuietProgress() {
    static const uint32_t param = QXRegisterProgressReceiver(KeepGoing, nullptr);
    return param;
}
