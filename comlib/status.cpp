// The status code that the plug-in sets and the host reads. Each thread has
// its own, so two calls running on two threads never see each other's result.
#include <qx/comlib.h>

namespace {

thread_local int32_t threadStatus = 0;

}  // namespace

extern "C" {

QX_EXPORT void QXAPI SetErrorStatus(int32_t status) { threadStatus = status; }

QX_EXPORT int32_t QXAPI QXGetErrorStatus(void) { return threadStatus; }

}  // extern "C"
