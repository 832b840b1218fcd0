// Waiting for the save lock of a destination file. The platform's lock is
// tried without blocking and the wait is a loop of short sleeps, so that the
// progress receiver (or the display, for a Ctrl-C) is asked between tries
// and a cancel ends the wait with nothing written. Relies on the platform's
// QxTryLockFileExclusive for the lock itself, and on its telling a name with
// no file apart from one that cannot be locked.
#include <chrono>
#include <thread>

#include "write/gif_write.h"

namespace {

constexpr int kFirstWaitMilliseconds = 1;
constexpr int kLongestWaitMilliseconds = 20;
constexpr int32_t kNoFileToLock = -2;

}  // namespace

int GifLockDestination(const char* fileName, uint32_t progressParam, int32_t* lock) {
    int waitMilliseconds = kFirstWaitMilliseconds;
    for (;;) {
        const int32_t taken = QxTryLockFileExclusive(fileName, lock);
        if (taken == 1) return 1;
        if (taken == kNoFileToLock) return kGifDestinationAbsent;
        // Where no lock can be taken at all, the save goes on as it always
        // did; whatever stops the lock is likely to stop the save too, and
        // it is the save that reports why.
        if (taken < 0) {
            *lock = 0;
            return 1;
        }
        if (!PercentProgress(0, 0, 0, 100, progressParam)) {
            SetErrorStatus(1);  // the user gave up waiting; nothing was written
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMilliseconds));
        if (waitMilliseconds < kLongestWaitMilliseconds) waitMilliseconds *= 2;
    }
}

void GifUnlockDestination(int32_t lock) { QxUnlockFile(lock); }
