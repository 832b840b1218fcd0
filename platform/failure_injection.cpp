// The failure-injection counters, which every fallible call of the platform
// (memory and files alike) consults: a test arms the nth next call of a kind
// to fail, and reads how many calls of each kind a clean run made.
#include <qx/platform.h>

#include <atomic>

#include "platform/injection.h"

namespace {

std::atomic<uint32_t> callCounts[QX_FAIL_POINT_COUNT];
std::atomic<uint32_t> failAtCall[QX_FAIL_POINT_COUNT];  // absolute call number, 0 none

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

}  // extern "C"
