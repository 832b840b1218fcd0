// Placeholder until the optimiser lands: frames are written as given.
#include "write/gif_writer.h"

struct GifOptimizer {
    int unused;
};

GifOptimizer* GifOptimizerStart(bool) {
    static GifOptimizer none;
    return &none;
}
int GifOptimizerAdd(GifOptimizer*, HGLOBAL dib, const GifFrameLook& look, uint32_t, uint32_t,
                    GifWriter* writer) {
    return GifWriterPutFrame(writer, dib, look);
}
int GifOptimizerFlush(GifOptimizer*, GifWriter*) { return 1; }
void GifOptimizerFree(GifOptimizer*) {}
