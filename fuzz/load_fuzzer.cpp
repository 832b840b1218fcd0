// Load in memory mode on arbitrary bytes: the last input byte picks the image,
// the rest is the GIF; images of more than 4 Mpixels are left out. Every result must be null or a
// well-formed, unlocked DIB, and every run must leave no block or data file behind.
#include <qx/comlib.h>
#include <qx/gif_plugin.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

// What every DIB of the loader must be: a header that describes exactly the
// block it sits in.
void CheckDib(HGLOBAL dib) {
    if (QxPlatformLockCount(dib) != 0) std::abort();
    size_t blockBytes = GlobalSize(dib);
    if (blockBytes < sizeof(BITMAPINFOHEADER)) std::abort();
    BITMAPINFOHEADER header;
    std::memcpy(&header, GlobalLock(dib), sizeof header);
    GlobalUnlock(dib);
    if (header.biSize != 40 || header.biPlanes != 1 || header.biCompression != BI_RGB) std::abort();
    if (header.biBitCount != 1 && header.biBitCount != 4 && header.biBitCount != 8) std::abort();
    if (header.biWidth < 0 || header.biWidth > 65535 || header.biHeight < 0 ||
        header.biHeight > 65535) {
        std::abort();
    }
    uint64_t stride = (uint64_t(header.biWidth) * header.biBitCount + 31) / 32 * 4;
    if (header.biSizeImage != stride * uint64_t(header.biHeight)) std::abort();
    uint64_t colors = header.biClrUsed != 0 ? header.biClrUsed : 1u << header.biBitCount;
    if (blockBytes != 40 + 4 * colors + header.biSizeImage) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    int32_t imageIndex = data[size - 1] % 8;  // the last byte picks the image
    HGLOBAL gif = BlockFromBytes(data, size - 1);
    // A descriptor can ask for a DIB of up to 2 GiB; allocating and clearing
    // it teaches the fuzzer nothing and slows it a hundredfold, and the size
    // rules have their own unit tests. The query names the same image.
    GifFileInfo info;
    std::memset(&info, 0, sizeof info);
    (void)_QXGifFileInfo(nullptr, gif, imageIndex, &info);
    if (uint64_t{info.imageWidth} * info.imageHeight > kMaxPixels) {
        GlobalFree(gif);
        return 0;
    }
    HGLOBAL dib = _QXGifFileLoad(nullptr, gif, imageIndex, QuietProgress(), 0, 0, 0);
    int status = QXGetErrorStatus();
    if (dib != 0) {
        if (status != 0) std::abort();
        CheckDib(dib);
        GlobalFree(dib);
    } else if (status != 6) {
        std::abort();
    }
    GlobalFree(gif);
    if (QxPlatformLiveBlocks() != 0) std::abort();  // a leak is a finding too
    if (QXOpenDataFiles() != 0) std::abort();
    return 0;
}
