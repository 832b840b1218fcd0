// The status code that the plug-in sets and the host reads, and the reason
// behind it. Each thread has its own, so two calls running on two threads
// never see each other's result. The status is coarse and keeps the values
// of the 32-bit Windows common library; the reason is the cause noted with the platform where the
// failure was found, or the one a specific status already says.
#include <qx/comlib.h>

namespace {

thread_local int32_t threadStatus = 0;

struct ReasonText {
    int reason;
    const char* text;
};

constexpr ReasonText kReasonTexts[] = {
    {QX_REASON_NONE, "success"},
    {QX_REASON_CANCELLED, "cancelled"},
    {QX_REASON_NO_DISPLAY, "the progress display did not open"},
    {QX_REASON_KIND, "this kind of image cannot be saved as GIF"},
    {QX_REASON_NOT_GIF, "not a GIF"},
    {QX_REASON_NO_SUCH_IMAGE, "no image of that number"},
    {QX_REASON_TRUNCATED, "the data ends early"},
    {QX_REASON_DAMAGED, "damaged data"},
    {QX_REASON_TOO_LARGE, "the image is too large"},
    {QX_REASON_NO_MEMORY, "out of memory"},
    {QX_REASON_CANNOT_READ, "cannot open or read the source"},
    {QX_REASON_CANNOT_WRITE, "cannot write the destination"},
    {QX_REASON_NO_TEMP_FILE, "cannot make or write the temporary file"},
    {QX_REASON_BAD_ARGUMENT, "bad argument"},
    {QX_REASON_INTERNAL, "unexpected failure"},
};

}  // namespace

extern "C" {

QX_EXPORT void QXAPI SetErrorStatus(int32_t status) { threadStatus = status; }

QX_EXPORT int32_t QXAPI QXGetErrorStatus(void) { return threadStatus; }

QX_EXPORT int QXAPI QXGetErrorReason(void) {
    switch (threadStatus) {
        case 0:
            return QX_REASON_NONE;
        case 1:
            return QX_REASON_CANCELLED;
        case 2:
            return QX_REASON_NO_DISPLAY;
        case 4:
            return QX_REASON_KIND;
        default: {
            // A failure that nobody explained still gets a reason, and one
            // that says so rather than a guess.
            const int noted = QxNotedFailure();
            return noted != 0 ? noted : QX_REASON_INTERNAL;
        }
    }
}

QX_EXPORT const char* QXAPI QXErrorReasonText(int reason) {
    for (const ReasonText& entry : kReasonTexts) {
        if (entry.reason == reason) return entry.text;
    }
    return "unknown reason";
}

QX_EXPORT int QXAPI QXGetErrorSystemCode(void) {
    const int status = threadStatus;
    return status == 0 || status == 1 || status == 2 || status == 4 ? 0 : QxNotedSystemCode();
}

}  // extern "C"
