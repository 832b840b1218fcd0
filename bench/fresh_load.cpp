// One load in a fresh process, the way a host that starts, reads one GIF and
// exits sees it: the DIB lands in memory that the process has never touched.
//   fresh_load ours|giflib FILE.gif
// reads the file into memory (our side: a movable block), then times one
// load of its first image (giflib: DGifOpen over memory, DGifSlurp,
// DGifCloseFile) and prints the microseconds on standard output.
#include <qx/gif_plugin.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "blocks.h"
#include "giflib_codec.h"

namespace {

int32_t IgnoreProgress(void*, int32_t, int32_t, int32_t, int32_t) { return 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "ours") != 0 && std::strcmp(argv[1], "giflib") != 0)) {
        std::fprintf(stderr, "usage: fresh_load ours|giflib FILE.gif\n");
        return 2;
    }
    const Bytes gif = ReadFileBytes(argv[2]);
    if (gif.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    const bool ours = std::strcmp(argv[1], "ours") == 0;
    HGLOBAL block = 0;
    uint32_t progress = 0;
    if (ours) {
        block = BlockFromBytes(gif);
        if (block == 0) return 1;
        progress = QXRegisterProgressReceiver(IgnoreProgress, nullptr);
    }
    const auto start = std::chrono::steady_clock::now();
    bool ok;
    if (ours) {
        HGLOBAL dib = _QXGifFileLoad(nullptr, block, 0, progress, 0, 0, 0);
        ok = dib != 0;
        GlobalFree(dib);
    } else {
        const GiflibSlurp slurp(gif);  // closed within the timing, as a load ends
        ok = slurp.ok();
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    if (!ok) {
        std::fprintf(stderr, "the load failed\n");
        return 1;
    }
    std::printf("%.0f\n", spent.count());
    GlobalFree(block);
    return 0;
}
