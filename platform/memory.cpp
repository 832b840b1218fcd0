// Movable memory blocks behind 32-bit handles. A handle is a slot index in its
// low 20 bits and the slot's generation in its high 12 bits; freeing a block
// bumps the generation, so a stale or forged handle names no live block and
// is refused. One mutex guards the table, so any thread may use any handle.
// A block that GlobalReAlloc grows gets spare room behind it, so growing by
// small steps stays cheap; GlobalSize is always the size asked for.
// Also the failure-injection counters, which every fallible call consults.
#include <qx/platform.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/injection.h"

namespace {

constexpr uint32_t kSlotBits = 20;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = 0xFFFu;
constexpr uint32_t kMaxLocks = 0xFFFFu;

struct Slot {
    void* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;      // bytes allocated behind data, at least size
    uint32_t generation = 1;  // never 0, so no live handle is 0
    uint32_t locks = 0;
    bool live = false;
};

std::mutex tableMutex;
std::vector<Slot> slots(1);  // slot 0 is never used
std::vector<uint32_t> freeSlots;
uint32_t liveBlocks = 0;

std::atomic<uint32_t> callCounts[QX_FAIL_POINT_COUNT];
std::atomic<uint32_t> failAtCall[QX_FAIL_POINT_COUNT];  // absolute call number, 0 none

HGLOBAL MakeHandle(uint32_t index, uint32_t generation) {
    return (generation << kSlotBits) | index;
}

// The live slot a handle names, or null. Call with tableMutex held.
Slot* FindSlot(HGLOBAL handle) {
    uint32_t index = handle & kSlotMask;
    uint32_t generation = handle >> kSlotBits;
    if (index == 0 || index >= slots.size()) return nullptr;
    Slot& slot = slots[index];
    if (!slot.live || slot.generation != generation) return nullptr;
    return &slot;
}

}  // namespace

bool QxPlatformShouldFail(int point) {
    uint32_t call = callCounts[point].fetch_add(1) + 1;
    uint32_t target = failAtCall[point].load();
    if (target != 0 && call == target) {
        if (point == QX_FAIL_ALLOC || point == QX_FAIL_LOCK) QxNoteFailure(QX_REASON_NO_MEMORY);
        failAtCall[point].store(0);
        return true;
    }
    return false;
}

extern "C" {

QX_EXPORT void QxPlatformFailAt(int point, uint32_t nth) {
    if (point < 0 || point >= QX_FAIL_POINT_COUNT) return;
    failAtCall[point].store(nth == 0 ? 0 : callCounts[point].load() + nth);
}

QX_EXPORT uint32_t QxPlatformCallCount(int point) {
    if (point < 0 || point >= QX_FAIL_POINT_COUNT) return 0;
    return callCounts[point].load();
}

QX_EXPORT void QxPlatformResetFailures(void) {
    for (auto& target : failAtCall) target.store(0);
}

QX_EXPORT HGLOBAL QXAPI GlobalAlloc(uint32_t flags, size_t bytes) {
    if (QxPlatformShouldFail(QX_FAIL_ALLOC)) return 0;
    if (bytes >= QX_BLOCK_LIMIT) QxNoteFailure(QX_REASON_TOO_LARGE);
    if (bytes >= QX_BLOCK_LIMIT) return 0;
    // As on the original, only GMEM_ZEROINIT promises zeros: a caller that
    // overwrites the whole block at once (a source read whole) need not pay
    // for clearing it first.
    size_t allocated = bytes == 0 ? 1 : bytes;
    void* data = (flags & GMEM_ZEROINIT) != 0 ? std::calloc(allocated, 1) : std::malloc(allocated);
    if (data == nullptr) QxNoteFailure(QX_REASON_NO_MEMORY);
    if (data == nullptr) return 0;
    std::lock_guard<std::mutex> guard(tableMutex);
    uint32_t index;
    if (!freeSlots.empty()) {
        index = freeSlots.back();
        freeSlots.pop_back();
    } else {
        if (slots.size() > kSlotMask) {
            std::free(data);
            return 0;
        }
        index = static_cast<uint32_t>(slots.size());
        slots.emplace_back();
    }
    Slot& slot = slots[index];
    slot.data = data;
    slot.size = bytes;
    slot.capacity = bytes == 0 ? 1 : bytes;
    slot.locks = 0;
    slot.live = true;
    ++liveBlocks;
    return MakeHandle(index, slot.generation);
}

QX_EXPORT void* QXAPI GlobalLock(HGLOBAL block) {
    if (QxPlatformShouldFail(QX_FAIL_LOCK)) return nullptr;
    std::lock_guard<std::mutex> guard(tableMutex);
    Slot* slot = FindSlot(block);
    if (slot == nullptr || slot->locks == kMaxLocks) return nullptr;
    ++slot->locks;
    return slot->data;
}

QX_EXPORT int QXAPI GlobalUnlock(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableMutex);
    Slot* slot = FindSlot(block);
    if (slot == nullptr || slot->locks == 0) return 0;
    --slot->locks;
    return slot->locks != 0 ? 1 : 0;
}

QX_EXPORT HGLOBAL QXAPI GlobalFree(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableMutex);
    Slot* slot = FindSlot(block);
    if (slot == nullptr) return block;
    std::free(slot->data);
    slot->data = nullptr;
    slot->size = 0;
    slot->capacity = 0;
    slot->locks = 0;
    slot->live = false;
    slot->generation = (slot->generation + 1) & kGenerationMask;
    if (slot->generation == 0) slot->generation = 1;
    freeSlots.push_back(block & kSlotMask);
    --liveBlocks;
    return 0;
}

QX_EXPORT size_t QXAPI GlobalSize(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableMutex);
    Slot* slot = FindSlot(block);
    return slot == nullptr ? 0 : slot->size;
}

QX_EXPORT HGLOBAL QXAPI GlobalReAlloc(HGLOBAL block, size_t bytes, uint32_t /*flags*/) {
    if (QxPlatformShouldFail(QX_FAIL_ALLOC)) return 0;
    if (bytes >= QX_BLOCK_LIMIT) QxNoteFailure(QX_REASON_TOO_LARGE);
    if (bytes >= QX_BLOCK_LIMIT) return 0;
    std::lock_guard<std::mutex> guard(tableMutex);
    Slot* slot = FindSlot(block);
    // A locked block is in use at its address; moving it would leave the
    // holder of the lock pointing at freed memory.
    if (slot == nullptr || slot->locks != 0) return 0;
    if (bytes > slot->capacity) {
        // An output that grows a little at each write would otherwise be
        // copied whole at each write; growing the room geometrically makes
        // the copies add up to a few times the final size.
        size_t room = std::max(bytes, std::min<size_t>(slot->capacity * 2, QX_BLOCK_LIMIT));
        void* data = std::realloc(slot->data, room);
        if (data == nullptr && room > bytes) data = std::realloc(slot->data, room = bytes);
        if (data == nullptr) QxNoteFailure(QX_REASON_NO_MEMORY);
        if (data == nullptr) return 0;
        slot->data = data;
        slot->capacity = room;
    } else if (bytes < slot->capacity / 2) {
        void* data = std::realloc(slot->data, bytes == 0 ? 1 : bytes);
        if (data != nullptr) {
            slot->data = data;
            slot->capacity = bytes == 0 ? 1 : bytes;
        }
    }
    // The room past the size may hold bytes of an earlier, larger size.
    if (bytes > slot->size) {
        std::memset(static_cast<char*>(slot->data) + slot->size, 0, bytes - slot->size);
    }
    slot->size = bytes;
    return block;
}

QX_EXPORT uint32_t QxPlatformLiveBlocks(void) {
    std::lock_guard<std::mutex> guard(tableMutex);
    return liveBlocks;
}

QX_EXPORT uint32_t QxPlatformLockCount(HGLOBAL block) {
    std::lock_guard<std::mutex> guard(tableMutex);
    Slot* slot = FindSlot(block);
    return slot == nullptr ? 0 : slot->locks;
}

}  // extern "C"
