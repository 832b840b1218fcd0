// The ANSI string functions. As in the Windows API, a null pointer counts as the
// empty string, so callers can pass an absent name or comment unchecked.
#include <qx/platform.h>

#include <cstring>

extern "C" {

QX_EXPORT int QXAPI lstrlenA(const char* text) {
    if (text == nullptr) return 0;
    size_t length = std::strlen(text);
    return length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(length);
}

QX_EXPORT char* QXAPI lstrcpyA(char* destination, const char* source) {
    if (destination == nullptr) return nullptr;
    const char* from = source == nullptr ? "" : source;
    std::memmove(destination, from, std::strlen(from) + 1);
    return destination;
}

QX_EXPORT int QXAPI lstrcmpA(const char* first, const char* second) {
    int order = std::strcmp(first == nullptr ? "" : first, second == nullptr ? "" : second);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // extern "C"
