// The information query on arbitrary bytes in memory mode: the last input
// byte picks the image (as a signed index, so negative ones come too), the
// rest is the GIF. The query must end in a result and a status that agree,
// keep its comment terminated, and leave no block or data file behind.
#include <qx/comlib.h>
#include <qx/gif_plugin.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    int32_t imageIndex = static_cast<int8_t>(data[size - 1]);
    HGLOBAL gif = BlockFromBytes(data, size - 1);
    GifFileInfo info;
    std::memset(&info, 0, sizeof info);
    int32_t result = _QXGifFileInfo(nullptr, gif, imageIndex, &info);
    int status = QXGetErrorStatus();
    if (result != 0 && result != 1) std::abort();
    if (result == 1 && status != 0) std::abort();
    if (status != 0 && status != 6) std::abort();
    if (info.commentText[sizeof info.commentText - 1] != '\0') std::abort();
    if (info.colorDepth < 0 || info.colorDepth > 8 || info.imageBytes < 0) std::abort();
    GlobalFree(gif);
    if (QxPlatformLiveBlocks() != 0) std::abort();  // a leak is a finding too
    if (QXOpenDataFiles() != 0) std::abort();
    return 0;
}
