// gif_bench: our plug-in beside giflib in one process, on the same inputs.
// Every operation has a giflib twin that does the same job the way a plain
// giflib user would:
//   Load    _QXGifFileLoad from a memory block (every image of the animation)
//           vs DGifOpen over memory + DGifSlurp, and, when the benchmark is
//           configured with a wuffs release file, vs wuffs decoding every
//           frame in one pass (bench/wuffs_side.c);
//   Save    _QXGifFileSave to a memory block vs EGifOpen over memory,
//           EGifPutScreenDesc, EGifPutImageDesc, EGifPutLine per row,
//           EGifCloseFile, starting from the same DIB;
//   Info    _QXGifFileInfo vs a full giflib decode of the same file;
//   Append  _QXGifFileSave with append to animations of 10 and 50 frames vs
//           DGifSlurp + re-encoding every frame and the new one;
//   Memory  the peak memory of one load, ours against what it must hold
//           (source, DIB, fixed work buffers), and giflib's heap peak.
// Rates are megapixels per second of wall time; Save and Append also report
// the output size. Before anything is timed, our side's results are checked
// against the inputs (decoded with giflib where they are GIFs), so a fast
// wrong path never shows as a win: a benchmark of ours whose check failed is
// skipped with the reason, and the binary then exits with status 1, as it
// does when movable blocks are still live at the end.
//
// QXGIF_BENCH_QUICK=1 divides every image side by 8, for smoke runs.
// Relies on the plug-in's static library, the common library's progress
// receivers, giflib and Google Benchmark.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <qx/gif_plugin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/inputs.h"
#include "bench/memory_meter.h"
#include "bench/reader_side.h"
#include "bench/wuffs_side.h"
#include "blocks.h"
#include "dib.h"
#include "giflib_codec.h"
#include "read/gif_read.h"
#include "write/gif_write.h"

namespace {

using bench::BenchInput;
using bench::IndexImage;

constexpr uint32_t kFrameDelay = 10;  // hundredths of a second, for appends

std::vector<BenchInput> inputs;
uint32_t quietProgress = 0;
bool anyFailure = false;

int32_t IgnoreProgress(void* /*context*/, int32_t /*count*/, int32_t /*total*/, int32_t /*low*/,
                       int32_t /*high*/) {
    return 1;
}

// What the start-up checks found out about our side of one input; an empty
// text means that the operation works.
struct OurSide {
    std::string info, load, save;
    std::vector<std::vector<uint8_t>> encodings;  // our Save of each image, for reference
};
std::vector<OurSide> ourSide;

struct AppendCase {
    std::string name;
    size_t frames;             // in the existing animation
    std::vector<uint8_t> gif;  // the existing animation, encoded by giflib
    HGLOBAL newDib;            // the frame that is appended
    std::string problem;       // why ours is skipped; empty when it works
};
std::vector<AppendCase> appends;

void Fail(benchmark::State& state, const std::string& why) {
    anyFailure = true;
    state.SkipWithError(why.c_str());
}

std::string Status() { return " (status " + std::to_string(QXGetErrorStatus()) + ")"; }

void SetRate(benchmark::State& state, uint64_t pixels) {
    state.counters["Mpixels"] = benchmark::Counter(static_cast<double>(pixels) / 1e6,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

HGLOBAL OurLoad(const BenchInput& input, size_t index) {
    return _QXGifFileLoad(nullptr, input.gifBlock, static_cast<int32_t>(index), quietProgress, 0, 0,
                          0);
}

HGLOBAL OurSave(HGLOBAL dib, bool interlaced) {
    HGLOBAL gif = 0;
    if (!_QXGifFileSave(nullptr, dib, &gif, interlaced ? 1 : 0, 0, 0, 0, 0, 0, 0, nullptr,
                        quietProgress, 0, 0, 0)) {
        return 0;
    }
    return gif;
}

// A directory of the benchmark's own under the temporary directory for the
// saves to a file, removed at exit.
std::string scratchDir;

std::string ScratchFile(const std::string& name) {
    if (scratchDir.empty()) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gif_bench-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) scratchDir = pattern;
    }
    return scratchDir + "/" + name;
}

size_t FileBytes(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
}

// Our DIB read back, or giflib's decode of our GIF, against the input.
template <typename Image>
bool SameImage(const Image& got, const IndexImage& want) {
    return got.width == want.width && got.height == want.height && got.pixels == want.pixels;
}

// ---- Start-up checks of our side ------------------------------------------

std::string CheckOurInfo(const BenchInput& input) {
    GifFileInfo info;
    std::memset(&info, 0, sizeof info);
    if (_QXGifFileInfo(nullptr, input.gifBlock, 0, &info) != 1) {
        return "our Info returned 0" + Status();
    }
    if (info.imageWidth != uint32_t(input.frames[0].width) ||
        info.imageHeight != uint32_t(input.frames[0].height) ||
        info.imageCount != input.gifFrames) {
        return "our Info reported " + std::to_string(info.imageWidth) + "x" +
               std::to_string(info.imageHeight) + ", " + std::to_string(info.imageCount) +
               " images";
    }
    return {};
}

std::string CheckOurLoad(const BenchInput& input) {
    for (size_t i = 0; i < input.gifFrames; ++i) {
        HGLOBAL dib = OurLoad(input, i);
        if (dib == 0) return "our Load of image " + std::to_string(i) + " returned null" + Status();
        const TestImage got = ImageOfDib(dib);
        GlobalFree(dib);
        if (!SameImage(got, input.frames[i])) {
            return "our Load of image " + std::to_string(i) + " differs from the source";
        }
    }
    return {};
}

std::string CheckOurSave(const BenchInput& input, OurSide& side) {
    for (size_t i = 0; i < input.gifFrames; ++i) {
        HGLOBAL gif = OurSave(input.dibs[i], input.interlaced);
        if (gif == 0) return "our Save of image " + std::to_string(i) + " failed" + Status();
        side.encodings.push_back(BytesOfBlock(gif));
        GlobalFree(gif);
        const GiflibGif decoded = DecodeWithGiflib(side.encodings.back());
        if (decoded.frames.size() != 1 || !SameImage(decoded.frames[0], input.frames[i])) {
            return "giflib reads our Save of image " + std::to_string(i) + " as other pixels";
        }
    }
    return {};
}

std::string CheckOurAppend(const AppendCase& append, const BenchInput& animation) {
    HGLOBAL gif = bench::BlockOfBytes(append.gif);
    int ok = _QXGifFileSave(nullptr, append.newDib, &gif, 0, 0, 0, 0, 0, 1, kFrameDelay, nullptr,
                            quietProgress, 0, 0, 0);
    std::string status = Status();
    std::vector<uint8_t> bytes = BytesOfBlock(gif);
    GlobalFree(gif);
    if (!ok) return "our append failed" + status;
    const GiflibGif decoded = DecodeWithGiflib(bytes);
    if (decoded.frames.size() != append.frames + 1) {
        return "giflib reads " + std::to_string(decoded.frames.size()) + " frames from our append";
    }
    for (size_t i = 0; i < decoded.frames.size(); ++i) {
        if (!SameImage(decoded.frames[i], animation.frames[i])) {
            return "giflib reads frame " + std::to_string(i) + " of our append as other pixels";
        }
    }
    return {};
}

void CheckOurSide() {
    quietProgress = QXRegisterProgressReceiver(IgnoreProgress, nullptr);
    const std::string noReceiver = "no progress receiver could be registered";
    for (const BenchInput& input : inputs) {
        OurSide side;
        if (quietProgress == 0) {
            side.info = side.load = side.save = noReceiver;
        } else {
            side.info = CheckOurInfo(input);
            side.load = CheckOurLoad(input);
            side.save = CheckOurSave(input, side);
        }
        ourSide.push_back(std::move(side));
    }
    const BenchInput& animation = inputs.back();
    for (size_t frames : {size_t{10}, size_t{50}}) {
        AppendCase append{"anim" + std::to_string(frames),
                          frames,
                          bench::EncodeInput(animation, frames),
                          animation.dibs[frames],
                          {}};
        append.problem = quietProgress == 0 ? noReceiver : CheckOurAppend(append, animation);
        appends.push_back(std::move(append));
    }
}

// ---- giflib's side --------------------------------------------------------

bool GiflibDecode(const std::vector<uint8_t>& gif) {
    const GiflibSlurp slurp(gif);
    if (slurp.file() != nullptr) benchmark::DoNotOptimize(slurp.file()->SavedImages);
    return slurp.ok();
}

// The rows go to giflib as the index image holds them, one index per byte,
// so nothing is unpacked on the clock.
bool GiflibSave(const IndexImage& frame, const BenchInput& input, const ColorMapObject* map,
                std::vector<uint8_t>& out) {
    GiflibScreen screen;
    screen.width = frame.width;
    screen.height = frame.height;
    screen.colorResolution = input.bitCount;
    screen.globalTable = map;
    GiflibEncoder encoder(screen, out);
    GiflibImage image;
    image.width = frame.width;
    image.height = frame.height;
    image.pixels = frame.pixels.data();
    image.interlaced = input.interlaced;
    image.control = 0;
    encoder.Put(image);
    return encoder.Finish();
}

// What an append takes with giflib: read the whole animation, then write it
// again with the new frame after its frames.
bool GiflibAppend(const AppendCase& append, const ColorMapObject* newMap,
                  std::vector<uint8_t>& out) {
    const GiflibSlurp existing(append.gif);
    if (!existing.ok()) return false;
    const GifFileType* file = existing.file();
    const IndexImage& last = inputs.back().frames[append.frames];
    GiflibScreen screen;
    screen.width = std::max(file->SWidth, last.width);
    screen.height = std::max(file->SHeight, last.height);
    screen.looping = true;
    GiflibEncoder encoder(screen, out);
    GiflibImage image;
    image.control = 0x04;
    image.delay = kFrameDelay;
    for (int i = 0; i < file->ImageCount; ++i) {
        const SavedImage& saved = file->SavedImages[i];
        image.width = saved.ImageDesc.Width;
        image.height = saved.ImageDesc.Height;
        image.pixels = saved.RasterBits;
        image.localTable =
            saved.ImageDesc.ColorMap != nullptr ? saved.ImageDesc.ColorMap : file->SColorMap;
        if (!encoder.Put(image)) break;
    }
    image.width = last.width;
    image.height = last.height;
    image.pixels = last.pixels.data();
    image.localTable = newMap;
    encoder.Put(image);
    return encoder.Finish();
}

// ---- The benchmarks -------------------------------------------------------

void LoadOurs(benchmark::State& state, size_t which) {
    const BenchInput& input = inputs[which];
    if (!ourSide[which].load.empty()) return Fail(state, ourSide[which].load);
    for (auto _ : state) {
        for (size_t i = 0; i < input.gifFrames; ++i) {
            HGLOBAL dib = OurLoad(input, i);
            if (dib == 0) return Fail(state, "our Load returned null" + Status());
            GlobalFree(dib);
        }
    }
    SetRate(state, input.Pixels());
}

void DecodeGiflib(benchmark::State& state, size_t which) {
    const BenchInput& input = inputs[which];
    for (auto _ : state) {
        if (!GiflibDecode(input.gif)) return Fail(state, "giflib failed to decode");
    }
    SetRate(state, input.Pixels());
}

#ifdef QXGIF_BENCH_WUFFS
// wuffs decodes every frame of the GIF in one pass onto a buffer that it
// keeps, the fastest way it has; the first run is checked against the input
// before the timing (every pixel of a single image, the pixel count of an
// animation, whose frames land on one another).
void DecodeWuffs(benchmark::State& state, size_t which) {
    const BenchInput& input = inputs[which];
    std::vector<uint8_t> buffer(input.PixelsPerFrame() + QX_WUFFS_PALETTE_BYTES);
    std::vector<uint8_t> work(size_t{1} << 16);
    const uint8_t* indices = nullptr;
    auto decode = [&] {
        return QxWuffsDecodeAll(input.gif.data(), input.gif.size(), buffer.data(), buffer.size(),
                                work.data(), work.size(), &indices);
    };
    if (decode() != static_cast<int64_t>(input.Pixels())) {
        return Fail(state, "wuffs failed to decode every frame");
    }
    const std::vector<uint8_t>& first = input.frames[0].pixels;
    if (input.gifFrames == 1 && !std::equal(first.begin(), first.end(), indices)) {
        return Fail(state, "wuffs decoded other pixels");
    }
    for (auto _ : state) {
        if (decode() < 0) return Fail(state, "wuffs failed to decode");
    }
    SetRate(state, input.Pixels());
}
#endif

void SaveOurs(benchmark::State& state, size_t which) {
    const BenchInput& input = inputs[which];
    if (!ourSide[which].save.empty()) return Fail(state, ourSide[which].save);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (size_t i = 0; i < input.gifFrames; ++i) {
            HGLOBAL gif = OurSave(input.dibs[i], input.interlaced);
            if (gif == 0) return Fail(state, "our Save failed" + Status());
            bytes += GlobalSize(gif);
            GlobalFree(gif);
        }
    }
    SetRate(state, input.Pixels());
    state.counters["bytes"] = static_cast<double>(bytes);
}

// The same saves to a file, removed off the clock after each. Through the
// export, the plug-in builds each GIF in a temporary file and copies it over
// the destination; the frame writer alone writes the named file straight,
// which against Save is the cost of the output being a disk file.
void ToFileOurs(benchmark::State& state, size_t which, bool throughExport) {
    const BenchInput& input = inputs[which];
    if (!ourSide[which].save.empty()) return Fail(state, ourSide[which].save);
    const std::string path = ScratchFile("save.gif");
    const int interlaced = input.interlaced ? 1 : 0;
    GifSaveSettings save = {};
    save.interlaced = interlaced;
    save.progressParam = quietProgress;
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (size_t i = 0; i < input.gifFrames; ++i) {
            const int ok = throughExport
                               ? _QXGifFileSave(path.c_str(), input.dibs[i], nullptr, interlaced, 0,
                                                0, 0, 0, 0, 0, nullptr, quietProgress, 0, 0, 0)
                               : GifWriteFrame(path.c_str(), input.dibs[i], nullptr, save,
                                               kWriteSingleImage, 0);
            if (!ok) return Fail(state, "our save to a file failed" + Status());
            state.PauseTiming();
            bytes += FileBytes(path);
            std::remove(path.c_str());
            state.ResumeTiming();
        }
    }
    SetRate(state, input.Pixels());
    state.counters["bytes"] = static_cast<double>(bytes);
}

void SaveFileOurs(benchmark::State& state, size_t which) { ToFileOurs(state, which, true); }

void WriteFileOurs(benchmark::State& state, size_t which) { ToFileOurs(state, which, false); }

void SaveGiflib(benchmark::State& state, size_t which) {
    const BenchInput& input = inputs[which];
    const GiflibColorMap palette(input.palette);
    std::vector<uint8_t> out;
    out.reserve(input.gif.size() * 2);
    size_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (size_t i = 0; i < input.gifFrames; ++i) {
            if (!GiflibSave(input.frames[i], input, palette.get(), out)) {
                return Fail(state, "giflib failed to encode");
            }
            bytes += out.size();
        }
    }
    SetRate(state, input.Pixels());
    state.counters["bytes"] = static_cast<double>(bytes);
}

void InfoOurs(benchmark::State& state, size_t which) {
    const BenchInput& input = inputs[which];
    if (!ourSide[which].info.empty()) return Fail(state, ourSide[which].info);
    GifFileInfo info;
    std::memset(&info, 0, sizeof info);
    for (auto _ : state) {
        if (_QXGifFileInfo(nullptr, input.gifBlock, 0, &info) != 1) {
            return Fail(state, "our Info returned 0" + Status());
        }
        benchmark::DoNotOptimize(info.imageCount);
    }
    SetRate(state, input.Pixels());
}

void AppendOurs(benchmark::State& state, size_t which) {
    const AppendCase& append = appends[which];
    if (!append.problem.empty()) return Fail(state, append.problem);
    size_t bytes = 0;
    for (auto _ : state) {
        // The plug-in releases the block it is given, so each round gets a
        // fresh copy of the existing animation, made off the clock.
        state.PauseTiming();
        HGLOBAL gif = bench::BlockOfBytes(append.gif);
        state.ResumeTiming();
        int ok = _QXGifFileSave(nullptr, append.newDib, &gif, 0, 0, 0, 0, 0, 1, kFrameDelay,
                                nullptr, quietProgress, 0, 0, 0);
        state.PauseTiming();
        std::string status = Status();
        bytes = GlobalSize(gif);
        GlobalFree(gif);
        state.ResumeTiming();
        if (!ok) return Fail(state, "our append failed" + status);
    }
    SetRate(state, (append.frames + 1) * inputs.back().PixelsPerFrame());
    state.counters["bytes"] = static_cast<double>(bytes);
}

void AppendGiflib(benchmark::State& state, size_t which) {
    const AppendCase& append = appends[which];
    const BenchInput& animation = inputs.back();
    const GiflibColorMap palette(animation.palette);
    std::vector<uint8_t> out;
    out.reserve(append.gif.size() * 2);
    for (auto _ : state) {
        if (!GiflibAppend(append, palette.get(), out)) {
            return Fail(state, "giflib failed to append");
        }
    }
    SetRate(state, (append.frames + 1) * animation.PixelsPerFrame());
    state.counters["bytes"] = static_cast<double>(out.size());
}

// One load of the input's last image: the walk to it, its source, its DIB.
void MemoryOurs(benchmark::State& state, size_t which) {
    const BenchInput& input = inputs[which];
    if (!ourSide[which].load.empty()) return Fail(state, ourSide[which].load);
    bench::MeterReading reading{};
    size_t dibBytes = 0;
    for (auto _ : state) {
        bench::MeterStart();
        HGLOBAL dib = OurLoad(input, input.gifFrames - 1);
        reading = bench::MeterStop();
        if (dib == 0) return Fail(state, "our Load returned null" + Status());
        dibBytes = GlobalSize(dib);
        GlobalFree(dib);
    }
    // A block is read in place: only its tail is copied, with the zero bytes
    // after it.
    const double source =
        static_cast<double>(std::min<size_t>(input.gif.size(), kSourceTailBytes) + kSourcePadBytes);
    // The six work blocks, and the decoder's block of its string table and
    // band that it holds while it decodes.
    const IndexImage& image = input.frames[input.gifFrames - 1];
    const double work =
        kDecodeStackBytes + kSuffixBytes + kPrefixBytes + kBlockBufBytes + 2.0 * kPaletteBytes +
        static_cast<double>(kDecodeTableBytes +
                            GifDecodeBandBytes(static_cast<uint32_t>(image.width),
                                               static_cast<uint32_t>(image.height)));
    const double expected = source + static_cast<double>(dibBytes) + work;
    state.counters["source_bytes"] = source;
    state.counters["dib_bytes"] = static_cast<double>(dibBytes);
    state.counters["work_bytes"] = work;
    state.counters["expected_bytes"] = expected;
    state.counters["peak_block_bytes"] = static_cast<double>(reading.peakBlockBytes);
    if (reading.peakHeapBytes >= 0) {
        state.counters["peak_heap_bytes"] = static_cast<double>(reading.peakHeapBytes);
    }
}

// giflib's heap peak while it reads the whole file (DGifSlurp keeps every
// image), against the bytes of the rasters it must hold.
void MemoryGiflib(benchmark::State& state, size_t which) {
    const BenchInput& input = inputs[which];
    bench::MeterReading reading{};
    for (auto _ : state) {
        bench::MeterStart();
        bool ok = GiflibDecode(input.gif);
        reading = bench::MeterStop();
        if (!ok) return Fail(state, "giflib failed to decode");
    }
    state.counters["raster_bytes"] = static_cast<double>(input.Pixels());
    if (reading.peakHeapBytes >= 0) {
        state.counters["peak_heap_bytes"] = static_cast<double>(reading.peakHeapBytes);
    }
}

using BenchFn = void (*)(benchmark::State&, size_t);

void Add(const std::string& name, BenchFn fn, size_t which) {
    benchmark::RegisterBenchmark(name.c_str(), fn, which)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

void RegisterAll() {
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& name = inputs[i].name;
        Add("Load/" + name + "/ours", LoadOurs, i);
        Add("Load/" + name + "/giflib", DecodeGiflib, i);
#ifdef QXGIF_BENCH_WUFFS
        Add("Load/" + name + "/wuffs", DecodeWuffs, i);
#endif
        Add("Save/" + name + "/ours", SaveOurs, i);
        Add("Save/" + name + "/giflib", SaveGiflib, i);
        Add("SaveFile/" + name + "/ours", SaveFileOurs, i);
        Add("WriteFile/" + name + "/ours", WriteFileOurs, i);
        Add("Info/" + name + "/ours", InfoOurs, i);
        Add("Info/" + name + "/giflib", DecodeGiflib, i);
    }
    for (size_t i = 0; i < appends.size(); ++i) {
        Add("Append/" + appends[i].name + "/ours", AppendOurs, i);
        Add("Append/" + appends[i].name + "/giflib", AppendGiflib, i);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        // One round says it all: the peak does not change between rounds.
        benchmark::RegisterBenchmark(("Memory/" + inputs[i].name + "/ours").c_str(), MemoryOurs, i)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Memory/" + inputs[i].name + "/giflib").c_str(), MemoryGiflib,
                                     i)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
}

void Describe() {
    for (size_t i = 0; i < inputs.size(); ++i) {
        const BenchInput& input = inputs[i];
        size_t ours = 0;
        for (const auto& encoding : ourSide[i].encodings) ours += encoding.size();
        std::fprintf(stderr, "input %-18s %5dx%-5d %zu image(s) %d-bit%s: giflib %zu bytes",
                     input.name.c_str(), input.frames[0].width, input.frames[0].height,
                     input.gifFrames, input.bitCount, input.interlaced ? " interlaced" : "",
                     input.gif.size());
        if (ourSide[i].save.empty()) std::fprintf(stderr, ", ours %zu bytes", ours);
        std::fprintf(stderr, "\n");
        for (const std::string* problem : {&ourSide[i].info, &ourSide[i].load, &ourSide[i].save}) {
            if (!problem->empty()) std::fprintf(stderr, "  our side: %s\n", problem->c_str());
        }
    }
    for (const AppendCase& append : appends) {
        if (!append.problem.empty()) {
            std::fprintf(stderr, "  our side, append to %s: %s\n", append.name.c_str(),
                         append.problem.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    const char* quick = std::getenv("QXGIF_BENCH_QUICK");
    bool quickMode = quick != nullptr && *quick != '\0' && std::strcmp(quick, "0") != 0;

    auto start = std::chrono::steady_clock::now();
    inputs = bench::MakeInputs(quickMode);
    // The inputs' GIFs as files, for the fresh-process loads of run_bench.py.
    if (const char* dump = std::getenv("QXGIF_BENCH_DUMP"); dump != nullptr && *dump != '\0') {
        for (const BenchInput& input : inputs) {
            const std::string path = std::string(dump) + "/" + input.name + ".gif";
            if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
                std::fwrite(input.gif.data(), 1, input.gif.size(), file);
                std::fclose(file);
            }
        }
    }
    CheckOurSide();
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::fprintf(stderr, "inputs made and our side checked in %.1f s%s\n", spent.count(),
                 quickMode ? " (quick: sides divided by 8)" : "");
    Describe();
    for (const OurSide& side : ourSide) {
        if (!side.info.empty() || !side.load.empty() || !side.save.empty()) anyFailure = true;
    }
    for (const AppendCase& append : appends) {
        if (!append.problem.empty()) anyFailure = true;
    }

    RegisterAll();
    bench::RegisterReaderBenchmarks(inputs, quietProgress, &anyFailure);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (!scratchDir.empty()) ::rmdir(scratchDir.c_str());
    bench::FreeReaderInputs();
    bench::FreeInputs(inputs);
    if (quietProgress != 0) QXUnregisterProgressReceiver(quietProgress);
    // Every block the benchmarks got back has been freed, so anything still
    // live was left behind by the plug-in.
    if (uint32_t left = QxPlatformLiveBlocks(); left != 0) {
        std::fprintf(stderr, "%u movable blocks left behind\n", left);
        anyFailure = true;
    }
    return anyFailure ? 1 : 0;
}
