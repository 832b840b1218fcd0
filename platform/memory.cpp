// Movable memory blocks behind 32-bit handles. A handle is a slot index in its
// low 20 bits and the slot's generation in its high 12 bits; freeing a block
// bumps the generation, so a stale or forged handle names no live block and
// is refused. One mutex guards the table, so any thread may use any handle.
// A block that GlobalReAlloc grows gets spare room behind it, so growing by
// small steps stays cheap; GlobalSize is always the size asked for.
// Large blocks (a DIB, a source copy) are mappings of their own: new ones
// come zeroed from the kernel with no fill here, on huge pages where the
// kernel offers them, and populated at once, which costs a fraction of faulting
// them in page by page as the rows are first written. A mapping whose last
// huge page would be mostly used is made a whole one, so that no part of it
// is left to small pages (each of which costs a fault's worth of the kernel's
// time even when populated in one go).
#include <pthread.h>
#include <qx/platform.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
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
    bool mapped = false;  // data is a mapping of capacity bytes, not malloc's
};

// From this size a block is a mapping of its own; not under AddressSanitizer,
// whose guard zones around heap blocks catch reads past a block's end.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMappedBlockBytes = SIZE_MAX;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kMappedBlockBytes = SIZE_MAX;
#else
constexpr size_t kMappedBlockBytes = size_t{2} << 20;
#endif
#else
constexpr size_t kMappedBlockBytes = size_t{2} << 20;
#endif
constexpr size_t kHugePageBytes = size_t{2} << 20;
// The most that rounding a mapping up to whole huge pages may add, as a
// share of its size: 1/8.
constexpr size_t kHugeRoundingShare = 8;

size_t PageBytes() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t RoundToPages(size_t bytes) { return (bytes + PageBytes() - 1) / PageBytes() * PageBytes(); }

// The length of a mapping for bytes: whole pages, and whole huge pages when
// that adds little.
size_t MappingLength(size_t bytes) {
    const size_t pages = RoundToPages(bytes);
    if (pages < kHugePageBytes) return pages;
    const size_t huge = (pages + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    return huge - pages <= pages / kHugeRoundingShare ? huge : pages;
}

// Asks for huge pages and has the pages made now, in one go. Either may be
// refused (an older kernel, huge pages off); the pages then fault in on use.
void PrepareMapping(void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (bytes >= kHugePageBytes) madvise(data, bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    madvise(data, bytes, MADV_POPULATE_WRITE);
#endif
}

// A zeroed mapping of at least bytes, aligned to a huge page when it is at
// least one; *length gets its length. Null when none can be made.
void* MapBlock(size_t bytes, size_t* length) {
    *length = MappingLength(bytes);
    const size_t slack = *length >= kHugePageBytes ? kHugePageBytes : 0;
    void* raw =
        mmap(nullptr, *length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    auto* start = static_cast<char*>(raw);
    if (slack != 0) {
        const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
        const size_t head = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
        if (head != 0) munmap(start, head);
        if (slack - head != 0) munmap(start + head + *length, slack - head);
        start += head;
    }
    PrepareMapping(start, *length);
    return start;
}

std::mutex tableMutex;

// A child forked while another thread is inside a block call would find the
// table locked for ever; taking it across the fork hands the child a whole,
// unlocked table.
const int tableForkHandlers = ::pthread_atfork(
    [] { tableMutex.lock(); }, [] { tableMutex.unlock(); }, [] { tableMutex.unlock(); });

// The last large mapping freed, kept for the next large block that fits it,
// as malloc keeps freed memory for reuse: a host that loads or saves one
// large image after another (a batch, the frames of an animation) then pays
// the kernel's zeroing and the page set-up once rather than per image. At
// most one is kept, of at most kSpareMappingBytes (the size up to which
// glibc's malloc keeps large blocks for reuse too). Guarded by tableMutex.
constexpr size_t kSpareMappingBytes = size_t{32} << 20;
struct SpareMapping {
    void* data = nullptr;
    size_t length = 0;
};
SpareMapping spare;

// Takes the spare mapping when it has room for length bytes and is not
// bigger by more than a mapping's own rounding could make it.
void* TakeSpareMapping(size_t length, size_t* taken) {
    std::lock_guard<std::mutex> guard(tableMutex);
    if (spare.data == nullptr || spare.length < length ||
        spare.length - length > length / kHugeRoundingShare) {
        return nullptr;
    }
    void* data = spare.data;
    *taken = spare.length;
    spare = {};
    return data;
}

// Call with tableMutex held.
void FreeBlockData(const Slot& slot) {
    if (!slot.mapped) {
        std::free(slot.data);
    } else if (slot.capacity <= kSpareMappingBytes) {
        // The newest is kept: the next image is likelier to be of its size.
        if (spare.data != nullptr) munmap(spare.data, spare.length);
        spare = {slot.data, slot.capacity};
    } else {
        munmap(slot.data, slot.capacity);
    }
}
std::vector<Slot> slots(1);  // slot 0 is never used
std::vector<uint32_t> freeSlots;
uint32_t liveBlocks = 0;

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

extern "C" {

QX_EXPORT HGLOBAL QXAPI GlobalAlloc(uint32_t flags, size_t bytes) {
    if (QxPlatformShouldFail(QX_FAIL_ALLOC)) return 0;
    if (bytes >= QX_BLOCK_LIMIT) QxNoteFailure(QX_REASON_TOO_LARGE);
    if (bytes >= QX_BLOCK_LIMIT) return 0;
    // As in the Windows API, only GMEM_ZEROINIT promises zeros: a caller that
    // overwrites the whole block at once (a source read whole) need not pay
    // for clearing it first.
    size_t allocated = bytes == 0 ? 1 : bytes;
    const bool mapped = bytes >= kMappedBlockBytes;
    void* data;
    if (mapped) {
        data = TakeSpareMapping(MappingLength(bytes), &allocated);
        // A reused mapping holds what its last block left; only the
        // kernel's fresh pages come zeroed.
        if (data != nullptr && (flags & GMEM_ZEROINIT) != 0) std::memset(data, 0, bytes);
        if (data == nullptr) data = MapBlock(bytes, &allocated);
    } else {
        data = (flags & GMEM_ZEROINIT) != 0 ? std::calloc(allocated, 1) : std::malloc(allocated);
    }
    if (data == nullptr) QxNoteFailure(QX_REASON_NO_MEMORY);
    if (data == nullptr) return 0;
    const Slot unplaced{data, bytes, allocated, 1, 0, false, mapped};
    std::lock_guard<std::mutex> guard(tableMutex);
    uint32_t index;
    if (!freeSlots.empty()) {
        index = freeSlots.back();
        freeSlots.pop_back();
    } else {
        if (slots.size() > kSlotMask) {
            FreeBlockData(unplaced);
            return 0;
        }
        index = static_cast<uint32_t>(slots.size());
        slots.emplace_back();
    }
    Slot& slot = slots[index];
    slot.data = data;
    slot.size = bytes;
    slot.capacity = allocated;
    slot.locks = 0;
    slot.live = true;
    slot.mapped = mapped;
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
    FreeBlockData(*slot);
    slot->data = nullptr;
    slot->mapped = false;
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
    if (slot->mapped) {
        // A mapping grows and shrinks in place where it can, and is moved
        // by the kernel without a copy where it cannot.
        size_t room = slot->capacity;
        if (bytes > slot->capacity) {
            room =
                RoundToPages(std::max(bytes, std::min<size_t>(slot->capacity * 2, QX_BLOCK_LIMIT)));
        } else if (bytes < slot->capacity / 2) {
            room = RoundToPages(bytes == 0 ? 1 : bytes);
        }
        if (room != slot->capacity) {
            void* data = mremap(slot->data, slot->capacity, room, MREMAP_MAYMOVE);
            if (data == MAP_FAILED && bytes > slot->capacity && room > RoundToPages(bytes)) {
                room = RoundToPages(bytes);
                data = mremap(slot->data, slot->capacity, room, MREMAP_MAYMOVE);
            }
            if (data == MAP_FAILED) {
                if (bytes > slot->capacity) {
                    QxNoteFailure(QX_REASON_NO_MEMORY);
                    return 0;
                }
            } else {
                slot->data = data;
                slot->capacity = room;
            }
        }
    } else if (bytes > slot->capacity) {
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
