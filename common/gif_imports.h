// What the plug-in takes from outside itself: the common library's data files,
// progress display, status code and DIB queries, and the platform's movable
// memory, strings, temporary files and raised exceptions. Both come as shared
// libraries; this header is the plug-in's single door to them, plus the few
// helpers that every part of the plug-in uses on top of them.
#pragma once

#include <qx/comlib.h>
#include <qx/platform.h>

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kMovableZeroed = GMEM_MOVEABLE | GMEM_ZEROINIT;

// Allocates a block of the given size (zeroed unless told otherwise) and
// locks it. On a failed lock the block is freed and its handle cleared, so
// only a null handle or a locked block is ever left for GifReleaseBlock.
template <typename T>
[[nodiscard]] int GifTakeLockedBlock(size_t bytes, HGLOBAL* handle, T** address,
                                     uint32_t flags = kMovableZeroed) {
    *handle = GlobalAlloc(flags, bytes);
    if (*handle == 0) return 0;
    void* locked = GlobalLock(*handle);
    if (locked == nullptr) {
        GlobalFree(*handle);
        *handle = 0;
        return 0;
    }
    *address = static_cast<T*>(locked);
    return 1;
}

// Unlocks and frees the block whose handle is set, and clears the handle, so
// that a release path can run after a half-finished allocation or twice.
inline void GifReleaseBlock(HGLOBAL* handle) {
    if (*handle != 0) {
        GlobalUnlock(*handle);
        GlobalFree(*handle);
        *handle = 0;
    }
}
