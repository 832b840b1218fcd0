// Appending one frame to animations that this plug-in wrote, 10, 50 and 300
// frames of 640x480 (a sixteenth of the pixels with QXGIF_BENCH_QUICK set),
// in memory mode: the copying path, which copies every frame that the
// encoder would write unchanged, beside the plain path, which decodes and
// encodes every frame again. Rates are megapixels of the result per second of
// wall time; "copied" counts the frames the copy took per append.
#include <benchmark/benchmark.h>
#include <qx/gif_plugin.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocks.h"
#include "dib.h"
#include "write/gif_write.h"

namespace {

constexpr uint32_t kDelay = 10;
constexpr size_t kFrameCounts[] = {10, 50, 300};

int frameWidth = 640;
int frameHeight = 480;

int32_t KeepGoing(void*, int32_t, int32_t, int32_t, int32_t) { return 1; }
uint32_t quietProgress = 0;

// A frame of a moving scene: soft bands that drift from frame to frame, a
// moving square and some grain, in 256 colours; it compresses about as an
// animation of rendered graphics does.
HGLOBAL MakeFrame(size_t index) {
    TestImage frame;
    frame.width = frameWidth;
    frame.height = frameHeight;
    for (int i = 0; i < 256; ++i) {
        frame.palette.push_back(Rgb(static_cast<uint8_t>(i), static_cast<uint8_t>((i * 3) & 0xFF),
                                    static_cast<uint8_t>(255 - i)));
    }
    frame.pixels.resize(size_t(frameWidth) * size_t(frameHeight));
    uint32_t grain = 12345u + static_cast<uint32_t>(index) * 7919u;
    const int square = static_cast<int>(index * 5) % frameWidth;
    for (int y = 0; y < frameHeight; ++y) {
        uint8_t* line = &frame.pixels[size_t(y) * size_t(frameWidth)];
        for (int x = 0; x < frameWidth; ++x) {
            grain = grain * 1103515245u + 12345u;
            int value = ((x + static_cast<int>(index) * 3) / 12 + y / 10) % 64 * 4;
            if ((grain >> 28) == 0) value += 1;
            if (x >= square && x < square + frameWidth / 8 && y > frameHeight / 3 &&
                y < frameHeight / 2) {
                value = 250;
            }
            line[x] = static_cast<uint8_t>(value);
        }
    }
    HGLOBAL dib = DibFromImage(frame);
    if (dib == 0) std::abort();
    return dib;
}

// The animation that appending the frames one by one builds: the frame
// writer's first, next and last frames into one block.
std::vector<uint8_t> MakeAnimation(size_t frames) {
    GifSaveSettings save = {};
    save.delay = kDelay;
    save.progressParam = quietProgress;
    HGLOBAL block = 0;
    for (size_t i = 0; i < frames; ++i) {
        HGLOBAL dib = MakeFrame(i);
        const GifWriteMode mode = i == 0 ? kWriteFirstFrame : kWriteNextFrame;
        if (GifWriteFrame("", dib, &block, save, mode, 0) != 1) std::abort();
        GlobalFree(dib);
    }
    std::vector<uint8_t> bytes = BytesOfBlock(block);
    GlobalFree(block);
    return bytes;
}

std::vector<std::vector<uint8_t>> animations;
HGLOBAL newFrame = 0;

void AppendFrame(benchmark::State& state, size_t which, bool copying) {
    const std::vector<uint8_t>& existing = animations[which];
    gGifCopyUnchangedFrames = copying;
    const uint32_t copiedBefore = gGifFramesCopied.load();
    size_t bytes = 0;
    for (auto _ : state) {
        // The plug-in releases the block it is given, so each round gets a
        // fresh copy, made off the clock.
        state.PauseTiming();
        HGLOBAL gif = BlockFromBytes(existing);
        state.ResumeTiming();
        const int ok = _QXGifFileSave(nullptr, newFrame, &gif, 0, 0, 0, 0, 0, 1, kDelay, nullptr,
                                      quietProgress, 0, 0, 0);
        state.PauseTiming();
        bytes = GlobalSize(gif);
        GlobalFree(gif);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the append failed");
            break;
        }
    }
    gGifCopyUnchangedFrames = true;
    const double frames = static_cast<double>(kFrameCounts[which] + 1);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["MP/s"] = benchmark::Counter(
        frames * frameWidth * frameHeight * static_cast<double>(state.iterations()) / 1e6,
        benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["copied"] = static_cast<double>(gGifFramesCopied.load() - copiedBefore) /
                               static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QXGIF_BENCH_QUICK") != nullptr) {
        frameWidth = 160;
        frameHeight = 120;
    }
    quietProgress = QXRegisterProgressReceiver(KeepGoing, nullptr);
    for (size_t frames : kFrameCounts) animations.push_back(MakeAnimation(frames));
    newFrame = MakeFrame(kFrameCounts[2]);
    for (size_t i = 0; i < animations.size(); ++i) {
        const std::string name = "Append/" + std::to_string(kFrameCounts[i]) + "x" +
                                 std::to_string(frameWidth) + "x" + std::to_string(frameHeight);
        benchmark::RegisterBenchmark((name + "/copy").c_str(), AppendFrame, i, true)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((name + "/reencode").c_str(), AppendFrame, i, false)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    GlobalFree(newFrame);
    QXUnregisterProgressReceiver(quietProgress);
    return 0;
}
