// The interposed allocation functions behind the memory meter. The block
// functions keep the platform's exact contract (they only count around the
// real calls); the heap functions forward to glibc's own allocator. Counting
// costs one relaxed load while the meter is off. Relies on glibc and on the
// dynamic linker preferring the executable's definitions.
#include "bench/memory_meter.h"

#include <dlfcn.h>
#include <malloc.h>
#include <qx/platform.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bench {
namespace {

std::atomic<bool> metering{false};
std::atomic<int64_t> liveBlockBytes{0}, peakBlockBytes{0};
std::atomic<int64_t> liveHeapBytes{0}, peakHeapBytes{0};

void Count(std::atomic<int64_t>& live, std::atomic<int64_t>& peak, int64_t change) {
    int64_t now = live.fetch_add(change, std::memory_order_relaxed) + change;
    int64_t seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

bool Metering() { return metering.load(std::memory_order_relaxed); }

template <typename Fn>
Fn Next(const char* name) {
    // The platform library is loaded before main, so the lookup cannot fail
    // in a binary that links it.
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) std::abort();
    return reinterpret_cast<Fn>(symbol);
}

using AllocFn = HGLOBAL(QXAPI*)(uint32_t, size_t);
using ReAllocFn = HGLOBAL(QXAPI*)(HGLOBAL, size_t, uint32_t);
using FreeFn = HGLOBAL(QXAPI*)(HGLOBAL);

}  // namespace

void MeterStart() {
    liveBlockBytes = 0;
    peakBlockBytes = 0;
    liveHeapBytes = 0;
    peakHeapBytes = 0;
    metering = true;
}

MeterReading MeterStop() {
    metering = false;
#ifdef QXGIF_BENCH_HEAP_METER
    return {peakBlockBytes.load(), peakHeapBytes.load()};
#else
    return {peakBlockBytes.load(), -1};
#endif
}

}  // namespace bench

using bench::Metering;

extern "C" {

QX_EXPORT HGLOBAL QXAPI GlobalAlloc(uint32_t flags, size_t bytes) {
    static const auto real = bench::Next<bench::AllocFn>("GlobalAlloc");
    HGLOBAL block = real(flags, bytes);
    if (block != 0 && Metering()) {
        bench::Count(bench::liveBlockBytes, bench::peakBlockBytes, static_cast<int64_t>(bytes));
    }
    return block;
}

QX_EXPORT HGLOBAL QXAPI GlobalReAlloc(HGLOBAL block, size_t bytes, uint32_t flags) {
    static const auto real = bench::Next<bench::ReAllocFn>("GlobalReAlloc");
    size_t before = Metering() ? GlobalSize(block) : 0;
    HGLOBAL result = real(block, bytes, flags);
    if (result != 0 && Metering()) {
        bench::Count(bench::liveBlockBytes, bench::peakBlockBytes,
                     static_cast<int64_t>(bytes) - static_cast<int64_t>(before));
    }
    return result;
}

QX_EXPORT HGLOBAL QXAPI GlobalFree(HGLOBAL block) {
    static const auto real = bench::Next<bench::FreeFn>("GlobalFree");
    size_t before = Metering() ? GlobalSize(block) : 0;
    HGLOBAL result = real(block);
    if (result == 0 && Metering()) {
        bench::Count(bench::liveBlockBytes, bench::peakBlockBytes, -static_cast<int64_t>(before));
    }
    return result;
}

}  // extern "C"

#ifdef QXGIF_BENCH_HEAP_METER

extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* pointer, size_t bytes);
void __libc_free(void* pointer);
void* __libc_memalign(size_t alignment, size_t bytes);
}

namespace {

void CountChunk(void* pointer, bool added) {
    if (pointer == nullptr || !Metering()) return;
    auto bytes = static_cast<int64_t>(malloc_usable_size(pointer));
    bench::Count(bench::liveHeapBytes, bench::peakHeapBytes, added ? bytes : -bytes);
}

}  // namespace

extern "C" {

void* malloc(size_t bytes) noexcept {
    void* pointer = __libc_malloc(bytes);
    CountChunk(pointer, true);
    return pointer;
}

void* calloc(size_t count, size_t bytes) noexcept {
    void* pointer = __libc_calloc(count, bytes);
    CountChunk(pointer, true);
    return pointer;
}

void* realloc(void* pointer, size_t bytes) noexcept {
    int64_t before =
        pointer != nullptr && Metering() ? static_cast<int64_t>(malloc_usable_size(pointer)) : 0;
    void* moved = __libc_realloc(pointer, bytes);
    // glibc frees the chunk and returns null for a size of 0; a null result
    // for any other size leaves the chunk as it was.
    if (Metering() && (moved != nullptr || bytes == 0)) {
        int64_t after = moved != nullptr ? static_cast<int64_t>(malloc_usable_size(moved)) : 0;
        bench::Count(bench::liveHeapBytes, bench::peakHeapBytes, after - before);
    }
    return moved;
}

void free(void* pointer) noexcept {
    CountChunk(pointer, false);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t bytes) noexcept {
    void* pointer = __libc_memalign(alignment, bytes);
    CountChunk(pointer, true);
    return pointer;
}

void* aligned_alloc(size_t alignment, size_t bytes) noexcept { return memalign(alignment, bytes); }

int posix_memalign(void** result, size_t alignment, size_t bytes) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* pointer = memalign(alignment, bytes);
    if (pointer == nullptr) return ENOMEM;
    *result = pointer;
    return 0;
}

}  // extern "C"

#endif  // QXGIF_BENCH_HEAP_METER
