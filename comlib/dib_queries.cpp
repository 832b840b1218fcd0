// The two questions the plug-in asks about a DIB: how many colour-table entries
// precede its rows (DibNumColors), and whether the whole packed DIB is one the
// GIF writer can take (GetImageKind). Relies on the platform's movable blocks;
// the header is copied out before it is read, so no alignment is assumed.
#include "comlib/dib_queries.h"

#include <qx/comlib.h>

#include <cstring>

namespace {

constexpr uint32_t kHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr int32_t kMaxSide = 65535;  // the 16-bit sizes of a GIF image

uint32_t Clamp32(uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

uint32_t ColorCount(const BITMAPINFOHEADER& header) {
    if (header.biClrUsed != 0) return header.biClrUsed;
    if (header.biBitCount >= 1 && header.biBitCount <= 8) return 1u << header.biBitCount;
    return 0;
}

bool KnownBitCount(uint16_t bitCount) {
    switch (bitCount) {
        case 1:
        case 4:
        case 8:
        case 16:
        case 24:
        case 32:
            return true;
        default:
            return false;
    }
}

// Header, colour table and rows as the header describes them, in 64 bits so
// that no field can wrap the sum into a size that seems to fit.
uint64_t NeededBytes(const BITMAPINFOHEADER& header) {
    uint64_t width = static_cast<uint64_t>(header.biWidth < 0 ? -int64_t{header.biWidth}
                                                              : int64_t{header.biWidth});
    uint64_t height = static_cast<uint64_t>(header.biHeight < 0 ? -int64_t{header.biHeight}
                                                                : int64_t{header.biHeight});
    uint64_t stride = DibRowBytes(width, header.biBitCount);
    return uint64_t{header.biSize} + uint64_t{ColorCount(header)} * 4 + stride * height;
}

}  // namespace

extern "C" {

QX_EXPORT int32_t QXAPI DibNumColors(const void* header) {
    if (header == nullptr) return 0;
    BITMAPINFOHEADER copy;
    std::memcpy(&copy, header, sizeof copy);
    uint32_t colors = ColorCount(copy);
    // A count this large cannot fit any block; clamping keeps it positive so
    // that no caller mistakes it for a small table.
    return colors > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(colors);
}

QX_EXPORT QXImageKind QXAPI GetImageKind(HGLOBAL dib) {
    QXImageKind kind;
    std::memset(&kind, 0, sizeof kind);
    if (dib == 0) return kind;

    kind.kind = QX_KIND_INVALID;
    size_t blockBytes = GlobalSize(dib);
    kind.blockBytes = Clamp32(blockBytes);
    const void* data = GlobalLock(dib);
    if (data == nullptr) return kind;
    if (blockBytes < kHeaderBytes) {
        GlobalUnlock(dib);
        kind.neededBytes = kHeaderBytes;
        return kind;
    }
    BITMAPINFOHEADER header;
    std::memcpy(&header, data, sizeof header);
    GlobalUnlock(dib);

    uint64_t needed = NeededBytes(header);
    kind.bitCount = header.biBitCount;
    kind.width = header.biWidth;
    kind.height = header.biHeight;
    kind.colorCount = ColorCount(header);
    kind.compression = header.biCompression;
    kind.headerBytes = header.biSize;
    kind.neededBytes = Clamp32(needed);

    // Only an uncompressed bottom-up DIB of a known depth, within the sizes a
    // GIF can state and wholly inside its block, can be walked by the writer.
    bool writable = header.biSize == kHeaderBytes && header.biCompression == BI_RGB &&
                    KnownBitCount(header.biBitCount) && header.biWidth >= 0 &&
                    header.biWidth <= kMaxSide && header.biHeight >= 0 &&
                    header.biHeight <= kMaxSide && needed <= blockBytes;
    if (writable) kind.kind = static_cast<int16_t>(header.biBitCount);
    return kind;
}

}  // extern "C"
