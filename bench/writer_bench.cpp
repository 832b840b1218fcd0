// writer_bench: the animation writer timed in-process on frames read from
// BMP files beforehand, so that only the writer's work is timed (the frames'
// decoding and quantising are the host's). bench/writer_vs_tools.py runs it
// beside ImageMagick and gifsicle on the same frames.
//   writer_bench build OUT.gif [o][g] BMP...   frames into a new GIF; o: the
//       optimise flag; g: the first BMP's table as the global table (that
//       BMP is not a frame then)
//   writer_bench append GIF BMP                one frame appended in place
//   writer_bench single OUT.gif BMP            that frame alone, a new GIF
// Prints one line: seconds=... bytes=... peakBlockBytes=... peakHeapBytes=...
// (the peaks are the rise over the frames already loaded).
#include <qx/gif_plugin.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/memory_meter.h"
#include "blocks.h"

namespace {

// A BMP file is a packed DIB behind a 14-byte file header.
HGLOBAL ReadBmp(const std::string& path) {
    const Bytes bytes = ReadFileBytes(path);
    if (bytes.size() <= 14) return 0;
    return BlockFromBytes(bytes.data() + 14, bytes.size() - 14);
}

int Usage() {
    std::fprintf(stderr, "usage: writer_bench build|append|single OUT [o][m][g] BMP...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return Usage();
    const std::string mode = argv[1];
    const std::string out = argv[2];
    int first = 3;
    std::string options;
    if (mode == "build") {
        if (argc < 5) return Usage();
        options = argv[3];
        first = 4;
    }
    std::vector<HGLOBAL> dibs;
    for (int i = first; i < argc; ++i) {
        dibs.push_back(ReadBmp(argv[i]));
        if (dibs.back() == 0) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
    }
    GifWriterSettings settings = {};
    settings.structSize = sizeof settings;
    if (options.find('o') != std::string::npos) settings.flags |= QX_GIF_WRITE_OPTIMIZE;
    if (options.find('m') != std::string::npos) settings.flags |= QX_GIF_WRITE_MERGE_REPEATS;
    HGLOBAL global = 0;
    if (options.find('g') != std::string::npos) {
        global = dibs[0];
        dibs.erase(dibs.begin());
        settings.globalTable = global;
    }
    if (mode == "append") settings.flags |= QX_GIF_WRITE_APPEND;
    if (mode == "single") std::remove(out.c_str());
    // A receiver that never cancels, so no progress display opens.
    const uint32_t quiet = QXRegisterProgressReceiver(
        [](void*, int32_t, int32_t, int32_t, int32_t) { return 1; }, nullptr);
    bench::MeterStart();
    const auto start = std::chrono::steady_clock::now();
    const HGIFWRITER writer =
        _QXGifOpenWriter(out.c_str(), nullptr, &settings, nullptr, quiet, 0, 0, 1);
    bool ok = writer != 0;
    for (HGLOBAL dib : dibs) {
        GifFrameSettings frame = {};
        frame.structSize = sizeof frame;
        frame.delay = 4;
        frame.disposal = -1;
        frame.transparentIndex = -1;
        ok = ok && _QXGifWriterAddFrame(writer, dib, &frame) == 1;
    }
    ok = writer != 0 && _QXGifCloseWriter(writer, ok ? 1 : 0) == 1 && ok;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bench::MeterReading reading = bench::MeterStop();
    if (!ok) {
        std::fprintf(stderr, "the writer failed: status %d, reason %d, system error %d\n",
                     QXGetErrorStatus(), QXGetErrorReason(), QXGetErrorSystemCode());
        return 1;
    }
    std::printf("seconds=%.6f bytes=%zu peakBlockBytes=%lld peakHeapBytes=%lld\n", seconds,
                ReadFileBytes(out).size(), static_cast<long long>(reading.peakBlockBytes),
                static_cast<long long>(reading.peakHeapBytes));
    for (HGLOBAL dib : dibs) GlobalFree(dib);
    GlobalFree(global);
    return 0;
}
