// Structured exceptions travel as C++ exceptions carrying their code; the
// plug-in's guards catch them by type.
#include <qx/platform.h>

extern "C" {

QX_EXPORT void QXAPI RaiseException(uint32_t code, uint32_t /*flags*/, uint32_t /*argumentCount*/,
                                    const uintptr_t* /*arguments*/) {
    throw QxRaisedException{code};
}

}  // extern "C"
