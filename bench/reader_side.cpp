// gif_bench's reader side: the animation reader on the benchmark's animation
// and on long animations of small frames. Times one reader loading every
// frame (against the one call per frame of Load/anim50/ours and against
// wuffs), composing every frame (against wuffs compositing onto 32-bit
// pixels, when it is built in), and listing every frame of 2,000 and 8,000
// frames (open plus one frame query each; beside it the one-image frame query
// per frame, whose cost grows with the square of the count). It also reports
// the reader's table and the peak memory of a compose. Before the timing the
// reader's loads are checked against the one-image loads and its last
// composed screen against wuffs's. Relies on the plug-in's static library
// (for the reader's record, to size its table) and the memory meter.
#include <benchmark/benchmark.h>
#include <qx/gif_plugin.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/inputs.h"
#include "bench/memory_meter.h"
#include "bench/wuffs_side.h"
#include "blocks.h"
#include "read/gif_reader.h"

namespace {

using bench::BenchInput;

struct ReaderInputs {
    const BenchInput* animation = nullptr;
    std::vector<BenchInput> lists;  // many small frames: 2,000 and 8,000
    std::vector<HGLOBAL> listBlocks;
    uint32_t quietProgress = 0;
    std::string problem;  // what the start-up check found wrong with our side
    bool* anyFailure = nullptr;
} reading;

void Fail(benchmark::State& state, const std::string& why) {
    *reading.anyFailure = true;
    state.SkipWithError(why.c_str());
}

void SetFrames(benchmark::State& state, uint64_t pixels, uint64_t frames) {
    state.counters["Mpixels"] = benchmark::Counter(static_cast<double>(pixels) / 1e6,
                                                   benchmark::Counter::kIsIterationInvariantRate);
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

HGIFREADER OpenOn(HGLOBAL block) {
    return _QXGifOpenReader(nullptr, block, reading.quietProgress, 0, 0, 0);
}

// The animation's frames cropped to 64 x 48, taken in turn, count of them.
BenchInput SmallFrames(const BenchInput& animation, size_t count) {
    BenchInput list;
    list.name = "frames" + std::to_string(count);
    list.palette = animation.palette;
    for (size_t f = 0; f < count; ++f) {
        const bench::IndexImage& from = animation.frames[f % animation.gifFrames];
        bench::IndexImage frame;
        frame.width = std::min(64, from.width);
        frame.height = std::min(48, from.height);
        for (int y = 0; y < frame.height; ++y) {
            const auto row = from.pixels.begin() + static_cast<ptrdiff_t>(y) * from.width;
            frame.pixels.insert(frame.pixels.end(), row, row + frame.width);
        }
        list.frames.push_back(std::move(frame));
    }
    list.gifFrames = count;
    list.gif = bench::EncodeInput(list, count);
    return list;
}

std::string CheckReader() {
    const BenchInput& input = *reading.animation;
    const HGIFREADER reader = OpenOn(input.gifBlock);
    if (reader == 0) return "the reader did not open";
    std::string problem;
    for (size_t i = 0; i < input.gifFrames && problem.empty(); ++i) {
        HGLOBAL ours =
            _QXGifReaderLoad(reader, static_cast<int32_t>(i), reading.quietProgress, 0, 0, 0);
        HGLOBAL one = _QXGifFileLoad(nullptr, input.gifBlock, static_cast<int32_t>(i),
                                     reading.quietProgress, 0, 0, 0);
        if (ours == 0 || one == 0 || BytesOfBlock(ours) != BytesOfBlock(one)) {
            problem = "the reader's load of frame " + std::to_string(i) + " differs";
        }
        GlobalFree(ours);
        GlobalFree(one);
    }
#ifdef QXGIF_BENCH_WUFFS
    // The last screen, ours bottom-up, wuffs's top-down; both blue, green,
    // red, alpha.
    HGLOBAL last = 0;
    for (size_t i = 0; i < input.gifFrames; ++i) {
        GlobalFree(last);
        last = _QXGifReaderCompose(reader, static_cast<int32_t>(i), reading.quietProgress, 0, 0, 0);
    }
    const uint32_t width = static_cast<uint32_t>(input.frames[0].width);
    const uint32_t height = static_cast<uint32_t>(input.frames[0].height);
    std::vector<uint8_t> screen(size_t{width} * height * 4), previous(screen.size());
    std::vector<uint8_t> work(size_t{1} << 16);
    const bool wuffsDid = QxWuffsComposeAll(input.gif.data(), input.gif.size(), screen.data(),
                                            screen.size(), previous.data(), work.data(),
                                            work.size()) == static_cast<int64_t>(input.gifFrames);
    const std::vector<uint8_t> ours = last != 0 ? BytesOfBlock(last) : std::vector<uint8_t>{};
    GlobalFree(last);
    for (uint32_t y = 0; problem.empty() && wuffsDid && y < height; ++y) {
        const uint8_t* ourRow = ours.data() + 40 + size_t{height - 1 - y} * width * 4;
        if (ours.size() != 40 + screen.size() ||
            std::memcmp(ourRow, screen.data() + size_t{y} * width * 4, size_t{width} * 4) != 0) {
            problem = "the last composed screen differs from wuffs's";
        }
    }
#endif
    (void)_QXGifCloseReader(reader);
    return problem;
}

void ReaderLoad(benchmark::State& state) {
    if (!reading.problem.empty()) return Fail(state, reading.problem);
    const BenchInput& input = *reading.animation;
    for (auto _ : state) {
        const HGIFREADER reader = OpenOn(input.gifBlock);
        for (size_t i = 0; i < input.gifFrames; ++i) {
            HGLOBAL dib =
                _QXGifReaderLoad(reader, static_cast<int32_t>(i), reading.quietProgress, 0, 0, 0);
            if (dib == 0) return Fail(state, "the reader's load failed");
            GlobalFree(dib);
        }
        (void)_QXGifCloseReader(reader);
    }
    SetFrames(state, input.Pixels(), input.gifFrames);
}

void ReaderCompose(benchmark::State& state) {
    if (!reading.problem.empty()) return Fail(state, reading.problem);
    const BenchInput& input = *reading.animation;
    for (auto _ : state) {
        const HGIFREADER reader = OpenOn(input.gifBlock);
        for (size_t i = 0; i < input.gifFrames; ++i) {
            HGLOBAL dib = _QXGifReaderCompose(reader, static_cast<int32_t>(i),
                                              reading.quietProgress, 0, 0, 0);
            if (dib == 0) return Fail(state, "the reader's compose failed");
            GlobalFree(dib);
        }
        (void)_QXGifCloseReader(reader);
    }
    SetFrames(state, input.Pixels(), input.gifFrames);
}

#ifdef QXGIF_BENCH_WUFFS
void ComposeWuffs(benchmark::State& state) {
    const BenchInput& input = *reading.animation;
    std::vector<uint8_t> screen(input.PixelsPerFrame() * 4), previous(screen.size());
    std::vector<uint8_t> work(size_t{1} << 16);
    for (auto _ : state) {
        if (QxWuffsComposeAll(input.gif.data(), input.gif.size(), screen.data(), screen.size(),
                              previous.data(), work.data(), work.size()) < 0) {
            return Fail(state, "wuffs failed to compose");
        }
    }
    SetFrames(state, input.Pixels(), input.gifFrames);
}
#endif

// Open, and the frame record of every frame.
void ReaderInfo(benchmark::State& state, size_t which) {
    const BenchInput& list = reading.lists[which];
    for (auto _ : state) {
        const HGIFREADER reader = OpenOn(reading.listBlocks[which]);
        GifFrameInfo frame;
        frame.structSize = sizeof frame;
        for (size_t i = 0; i < list.gifFrames; ++i) {
            if (_QXGifReaderFrameInfo(reader, static_cast<int32_t>(i), &frame) != 1) {
                return Fail(state, "the reader's frame query failed");
            }
        }
        (void)_QXGifCloseReader(reader);
    }
    SetFrames(state, list.Pixels(), list.gifFrames);
}

// The one-image frame query for every frame: each walks from the start.
void FrameInfoEach(benchmark::State& state, size_t which) {
    const BenchInput& list = reading.lists[which];
    for (auto _ : state) {
        GifFrameInfo frame;
        frame.structSize = sizeof frame;
        for (size_t i = 0; i < list.gifFrames; ++i) {
            if (_QXGifFrameInfo(nullptr, reading.listBlocks[which], static_cast<int32_t>(i),
                                &frame) != 1) {
                return Fail(state, "the frame query failed");
            }
        }
    }
    SetFrames(state, list.Pixels(), list.gifFrames);
}

// What an open reader holds (its record, the decoder's buffers, the block's
// copied tail and the table) and its table alone.
void ReaderMemory(benchmark::State& state, size_t which) {
    bench::MeterReading open{};
    uint64_t tableBytes = 0;
    for (auto _ : state) {
        bench::MeterStart();
        GifReader* reader =
            GifOpenReader(nullptr, reading.listBlocks[which], reading.quietProgress);
        open = bench::MeterStop();
        if (reader == nullptr) return Fail(state, "the reader did not open");
        tableBytes = GlobalSize(reader->tableHandle);
        GifCloseReader(reader);
    }
    state.counters["frames"] = static_cast<double>(reading.lists[which].gifFrames);
    state.counters["table_bytes"] = static_cast<double>(tableBytes);
    state.counters["open_peak_block_bytes"] = static_cast<double>(open.peakBlockBytes);
}

// The peak of one compose in ascending order (after the first, which also
// makes the reader's screen), and of the first.
void ComposeMemory(benchmark::State& state) {
    const BenchInput& input = *reading.animation;
    bench::MeterReading first{};
    bench::MeterReading next{};
    for (auto _ : state) {
        const HGIFREADER reader = OpenOn(input.gifBlock);
        bench::MeterStart();
        HGLOBAL dib = _QXGifReaderCompose(reader, 0, reading.quietProgress, 0, 0, 0);
        first = bench::MeterStop();
        GlobalFree(dib);
        bench::MeterStart();
        dib = _QXGifReaderCompose(reader, 1, reading.quietProgress, 0, 0, 0);
        next = bench::MeterStop();
        GlobalFree(dib);
        (void)_QXGifCloseReader(reader);
    }
    const double screen = 40.0 + static_cast<double>(input.PixelsPerFrame()) * 4;
    state.counters["screen_dib_bytes"] = screen;
    state.counters["first_peak_block_bytes"] = static_cast<double>(first.peakBlockBytes);
    state.counters["next_peak_block_bytes"] = static_cast<double>(next.peakBlockBytes);
}

}  // namespace

namespace bench {

void RegisterReaderBenchmarks(const std::vector<BenchInput>& inputs, uint32_t quietProgress,
                              bool* anyFailure) {
    reading.anyFailure = anyFailure;
    reading.quietProgress = quietProgress;
    reading.animation = &inputs.back();
    for (size_t count : {size_t{2000}, size_t{8000}}) {
        reading.lists.push_back(SmallFrames(inputs.back(), count));
    }
    for (const BenchInput& list : reading.lists)
        reading.listBlocks.push_back(BlockOfBytes(list.gif));
    reading.problem = CheckReader();
    const std::string name = reading.animation->name;
    auto add = [](const std::string& title, auto fn) {
        benchmark::RegisterBenchmark(title.c_str(), fn)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    add("ReaderLoad/" + name + "/ours", ReaderLoad);
    add("ReaderCompose/" + name + "/ours", ReaderCompose);
#ifdef QXGIF_BENCH_WUFFS
    add("ReaderCompose/" + name + "/wuffs", ComposeWuffs);
#endif
    for (size_t i = 0; i < reading.lists.size(); ++i) {
        const std::string list = reading.lists[i].name;
        add("ReaderInfo/" + list + "/ours", [i](benchmark::State& state) { ReaderInfo(state, i); });
        add("FrameInfoEach/" + list + "/ours",
            [i](benchmark::State& state) { FrameInfoEach(state, i); });
        benchmark::RegisterBenchmark(("ReaderMemory/" + list + "/ours").c_str(),
                                     [i](benchmark::State& state) { ReaderMemory(state, i); })
            ->Iterations(1);
    }
    benchmark::RegisterBenchmark(("ComposeMemory/" + name + "/ours").c_str(), ComposeMemory)
        ->Iterations(1);
}

void FreeReaderInputs() {
    for (HGLOBAL& block : reading.listBlocks) GlobalFree(block);
    reading.listBlocks.clear();
}

}  // namespace bench
