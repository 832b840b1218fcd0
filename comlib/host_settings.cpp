// Settings that a host makes for the whole process, and the version of the
// libraries. The pixel limit is read by every load on any thread, so it is
// one atomic value. The version numbers are written once, in qx/version.h,
// which hosts compile against and the build reads.
#include <qx/comlib.h>
#include <qx/version.h>

#include <atomic>

namespace {

std::atomic<uint64_t> pixelLimit{0};

}  // namespace

extern "C" {

QX_EXPORT void QXAPI QXSetPixelLimit(uint64_t pixels) { pixelLimit.store(pixels); }

QX_EXPORT uint64_t QXAPI QXGetPixelLimit(void) { return pixelLimit.load(); }

QX_EXPORT uint32_t QXAPI QXLibraryVersion(void) {
    return (uint32_t{QX9GIF_VERSION_MAJOR} << 16) | (uint32_t{QX9GIF_VERSION_MINOR} << 8) |
           uint32_t{QX9GIF_VERSION_PATCH};
}

}  // extern "C"
