// The handle table of entry/handle_table.h: a fixed array of slots behind one
// mutex. Fixed, so that opening a handle never allocates and the table never
// moves under a call that holds a slot; 16384 slots bound what a host can
// hold open at once.
#include "entry/handle_table.h"

#include <mutex>

namespace {

constexpr uint32_t kSlotBits = 14;
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr uint32_t kSlotMask = kSlots - 1;
constexpr uint32_t kGenerations = 1u << (32 - kSlotBits);

struct Slot {
    void* object;
    GifHandleKind kind;
    uint32_t generation;  // 1 to kGenerations - 1, so that no handle is 0
    bool busy;
};

std::mutex tableMutex;
Slot slots[kSlots];

// The slot a live handle of this kind names, or null.
Slot* LiveSlot(uint32_t handle, GifHandleKind kind) {
    Slot& slot = slots[handle & kSlotMask];
    if (handle == 0 || slot.object == nullptr || slot.kind != kind ||
        slot.generation != handle >> kSlotBits) {
        return nullptr;
    }
    return &slot;
}

}  // namespace

uint32_t GifHandleAdd(GifHandleKind kind, void* object) {
    if (object == nullptr) return 0;
    const std::lock_guard<std::mutex> hold(tableMutex);
    for (uint32_t i = 0; i < kSlots; ++i) {
        Slot& slot = slots[i];
        if (slot.object != nullptr) continue;
        if (slot.generation == 0) slot.generation = 1;
        slot.object = object;
        slot.kind = kind;
        slot.busy = false;
        return slot.generation << kSlotBits | i;
    }
    return 0;
}

void* GifHandleTake(uint32_t handle, GifHandleKind kind) {
    const std::lock_guard<std::mutex> hold(tableMutex);
    Slot* slot = LiveSlot(handle, kind);
    if (slot == nullptr || slot->busy) return nullptr;
    slot->busy = true;
    return slot->object;
}

void GifHandleGiveBack(uint32_t handle) {
    const std::lock_guard<std::mutex> hold(tableMutex);
    slots[handle & kSlotMask].busy = false;
}

void* GifHandleRemove(uint32_t handle, GifHandleKind kind) {
    const std::lock_guard<std::mutex> hold(tableMutex);
    Slot* slot = LiveSlot(handle, kind);
    if (slot == nullptr || slot->busy) return nullptr;
    void* object = slot->object;
    slot->object = nullptr;
    // Skips 0 on the wrap, so that a handle is never 0 and an old handle
    // comes back only after 2^18 closes of the same slot.
    slot->generation = slot->generation + 1 == kGenerations ? 1 : slot->generation + 1;
    return object;
}
