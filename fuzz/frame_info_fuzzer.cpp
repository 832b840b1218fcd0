// The frame information query on arbitrary bytes in memory mode, checked
// against the information query on the same bytes: the last input byte picks
// the image (as a signed index, so negative ones come too), the rest is the
// GIF. The two walk the stream with one walker, so they must agree on whether
// it could be read, on the image count and on the chosen image's size, and the
// frame query must keep to its record and leave no block or data file behind.
#include <qx/comlib.h>
#include <qx/gif_plugin.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

// The fields that a failed query must leave 0, from left to the end.
int ImageFieldsAreZero(const GifFrameInfo& frame) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&frame);
    for (size_t at = offsetof(GifFrameInfo, left); at < sizeof frame; ++at) {
        if (bytes[at] != 0) return 0;
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    int32_t imageIndex = static_cast<int8_t>(data[size - 1]);
    HGLOBAL gif = BlockFromBytes(data, size - 1);

    GifFrameInfo frame;
    std::memset(&frame, 0xA5, sizeof frame);
    frame.structSize = sizeof frame;
    const int32_t result = _QXGifFrameInfo(nullptr, gif, imageIndex, &frame);
    const int status = QXGetErrorStatus();
    const int reason = QXGetErrorReason();

    GifFileInfo info;
    std::memset(&info, 0, sizeof info);
    (void)_QXGifFileInfo(nullptr, gif, imageIndex, &info);
    const int infoStatus = QXGetErrorStatus();

    if (result != 0 && result != 1) std::abort();
    if (frame.structSize != sizeof frame) std::abort();
    if (result == 1) {
        if (status != 0 || reason != 0) std::abort();
        if (frame.complete != 0 && frame.complete != 1) std::abort();
        if (frame.transparentIndex < -1 || frame.transparentIndex > 255) std::abort();
        if (frame.disposal < 0 || frame.disposal > 7 || frame.interlaced > 1) std::abort();
    } else if (status != 6 || !ImageFieldsAreZero(frame)) {
        std::abort();
    }
    // The two walk the stream with the same walker: the information query
    // completes exactly when the frame query's walk does, and then the two
    // met the same images.
    if ((infoStatus == 0) != (result == 1 || reason == QX_REASON_NO_SUCH_IMAGE)) std::abort();
    if (infoStatus == 0) {
        if (info.imageCount != static_cast<uint16_t>(frame.imageCount)) std::abort();
        if (result == 0 && reason != QX_REASON_NO_SUCH_IMAGE) std::abort();
        if (result == 1 && (info.imageWidth != frame.width || info.imageHeight != frame.height ||
                            info.interlaceFlag != frame.interlaced)) {
            std::abort();
        }
    }
    if (frame.loopCount < -1 || frame.loopCount > 65535) std::abort();

    GlobalFree(gif);
    if (QxPlatformLiveBlocks() != 0) std::abort();  // a leak is a finding too
    if (QXOpenDataFiles() != 0) std::abort();
    return 0;
}
