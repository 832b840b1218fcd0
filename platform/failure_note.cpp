// The cause of the first failure on each thread, noted where it is found.
// Every layer notes here (the platform knows memory from the block limit, the
// common library a file that will not open from a disk that is full, the
// plug-in a truncated GIF from a damaged one) because the platform is the
// layer all of them share; the common library reads it back for the host.
// The first note wins: a failure makes others further up (a close, a
// delete, a caller giving up), and those must not hide the cause.
#include <qx/platform.h>

namespace {

struct FailureNote {
    int reason;
    int systemCode;
};

thread_local FailureNote threadNote = {0, 0};

}  // namespace

extern "C" {

QX_EXPORT void QxNoteSystemFailure(int reason, int systemCode) {
    if (threadNote.reason != 0 || reason == 0) return;
    threadNote.reason = reason;
    threadNote.systemCode = systemCode;
}

QX_EXPORT void QxNoteFailure(int reason) { QxNoteSystemFailure(reason, 0); }

QX_EXPORT int QxNotedFailure(void) { return threadNote.reason; }

QX_EXPORT int QxNotedSystemCode(void) { return threadNote.systemCode; }

QX_EXPORT void QxClearFailure(void) { threadNote = FailureNote{0, 0}; }

}  // extern "C"
