// placeholder: not yet written
#include "write/gif_write.h"
int GifAssembleAnimation(const char*, HGLOBAL, HGLOBAL*, int, int, uint32_t, uint32_t, uint32_t,
                         uint32_t, const char*, uint32_t) {
    return 0;
}
