// The handles of the animation reader and writer: 32-bit values that name an
// object of the plug-in without being its address, so a host that passes a
// stale, closed or forged one is refused instead of crashing. A handle holds
// a slot number and the slot's generation, which changes at every close, so
// a closed handle never names the slot's next object.
//
// A handle takes one call at a time. Taking it marks it busy until the call
// gives it back; a second call meanwhile (another thread, or a progress
// receiver calling back in) is refused as a bad handle, and a close of a busy
// handle is refused the same way, so no call ever works on an object that
// another frees under it.
#pragma once

#include <cstdint>

enum class GifHandleKind : uint32_t { kReader = 1, kWriter = 2 };

// A new handle for object, or 0 when every slot is in use.
[[nodiscard]] uint32_t GifHandleAdd(GifHandleKind kind, void* object);
// The object of a live handle of this kind, busy until GifHandleGiveBack;
// null when the handle is 0, stale, closed, forged, of the other kind or busy.
[[nodiscard]] void* GifHandleTake(uint32_t handle, GifHandleKind kind);
void GifHandleGiveBack(uint32_t handle);
// Ends a live handle that is not busy and returns its object, for the caller
// to free; null, and the handle untouched, as GifHandleTake refuses.
[[nodiscard]] void* GifHandleRemove(uint32_t handle, GifHandleKind kind);

// Takes a handle for the length of a scope.
class GifHandleUse {
   public:
    GifHandleUse(uint32_t handle, GifHandleKind kind)
        : handle_(handle), object_(GifHandleTake(handle, kind)) {}
    ~GifHandleUse() {
        if (object_ != nullptr) GifHandleGiveBack(handle_);
    }
    GifHandleUse(const GifHandleUse&) = delete;
    GifHandleUse& operator=(const GifHandleUse&) = delete;
    template <typename T>
    T* Get() const {
        return static_cast<T*>(object_);
    }

   private:
    uint32_t handle_;
    void* object_;
};
