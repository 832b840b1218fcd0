// qxgif demo: the whole plug-in at work in one command. It builds an
// animated GIF from the bundled sample frames (or from frames it draws
// itself when qxgif runs away from its source tree), shows the GIF's
// information, loads a frame back and checks it against the frame it came
// from, pixel by pixel. Relies on the commands of commands.h and on
// QXGIF_SAMPLES_DIR, the samples/ folder of the source tree.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "bmp.h"
#include "commands.h"
#include "files.h"

#ifndef QXGIF_SAMPLES_DIR
#define QXGIF_SAMPLES_DIR ""
#endif

namespace qxgif {
namespace {

namespace fs = std::filesystem;

// Used only when the frames are drawn; with bundled frames the count is however many files were
// found.
constexpr uint32_t kFrameCount = 4;
constexpr uint32_t kFrameWidth = 96;
constexpr uint32_t kFrameHeight = 64;
constexpr uint32_t kDemoDelay = 20;
constexpr uint32_t kFrameToCheck = 2;

// Gives back an empty list when the folder is absent or holds no matching file, which RunDemo
// takes as the cue to draw its own frames.
std::vector<std::string> BundledFrames() {
    std::vector<std::string> frames;
    std::error_code failure;
    const fs::path samples(QXGIF_SAMPLES_DIR);
    if (samples.empty() || !fs::is_directory(samples, failure)) return frames;
    for (const auto& entry : fs::directory_iterator(samples, failure)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("frame-") && name.ends_with(".bmp")) {
            // Shown in the commands the demo prints, so as short as it can be.
            const fs::path shown = fs::proximate(entry.path(), failure);
            // With an error code given, proximate returns an empty path on failure, and the
            // entry's own path then stands in.
            frames.push_back(shown.empty() ? entry.path().string() : shown.string());
        }
    }
    // Directory order is unspecified, and this order becomes both the animation's order and the
    // index of the frame checked later. It compares text, so frame-10.bmp comes before
    // frame-2.bmp.
    std::sort(frames.begin(), frames.end());
    return frames;
}

// The root rounded down, found by counting up. The farthest pixel of a frame is 48 across and 32
// down from the centre: 2304 + 1024 = 3328 gives 57, so the loop stays short.
uint32_t SquareRoot(uint32_t value) {
    uint32_t root = 0;
    while ((root + 1) * (root + 1) <= value) ++root;
    return root;
}

// An 8-bit BMP of rings that move outwards from frame to frame, over a
// palette that runs once round the colour wheel.
std::vector<uint8_t> DrawFrame(uint32_t frame) {
    // BMP rows are padded to a multiple of 4 bytes; a width of 96 needs no padding, but another
    // width would.
    const uint32_t stride = (kFrameWidth + 3) / 4 * 4;
    // File header, info header and 256 table entries of 4 bytes: the pixels start at 1078.
    const uint32_t pixelsAt = 14 + 40 + 256 * 4;
    // The zero fill matters: header fields not set below stay 0, which means no compression and a
    // full 256-entry colour table.
    std::vector<uint8_t> bmp(pixelsAt + stride * kFrameHeight, 0);
    // BMP numbers are little-endian, so the bytes are placed by shifting, whatever the byte order
    // of the host.
    const auto put32 = [&](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, static_cast<uint32_t>(bmp.size()));
    put32(10, pixelsAt);
    put32(14, 40);
    put32(18, kFrameWidth);
    put32(22, kFrameHeight);
    bmp[26] = 1;
    bmp[28] = 8;
    for (uint32_t i = 0; i < 256; ++i) {
        // Six sectors make up the wheel, with one channel rising or falling in each. For i = 100,
        // i * 6 = 600, so the sector is 2, rise is 88 and the colour is 0, 255, 88.
        const uint32_t sector = i * 6 / 256;
        const auto rise = static_cast<uint8_t>(i * 6 % 256);
        const auto fall = static_cast<uint8_t>(255 - rise);
        const uint8_t rgb[6][3] = {{255, rise, 0}, {fall, 255, 0}, {0, 255, rise},
                                   {0, fall, 255}, {rise, 0, 255}, {255, 0, fall}};
        uint8_t* entry = bmp.data() + 54 + i * 4;
        // Table entries are stored blue, green, red; the fourth byte stays 0.
        entry[0] = rgb[sector][2];
        entry[1] = rgb[sector][1];
        entry[2] = rgb[sector][0];
    }
    for (uint32_t y = 0; y < kFrameHeight; ++y) {
        for (uint32_t x = 0; x < kFrameWidth; ++x) {
            // Both sides are made signed before subtracting, as left of the centre the unsigned
            // difference would wrap.
            const int32_t dx = static_cast<int32_t>(x) - static_cast<int32_t>(kFrameWidth / 2);
            const int32_t dy = static_cast<int32_t>(y) - static_cast<int32_t>(kFrameHeight / 2);
            const uint32_t distance = SquareRoot(static_cast<uint32_t>(dx * dx + dy * dy));
            // The index wraps modulo 256, which closes the colour wheel: distance 0 in frame 1
            // gives -16, stored as 240. Index 60 lies at distance 10 in frame 0 and at distance 18
            // in frame 3 (108 - 48), so the rings move outwards.
            bmp[pixelsAt + y * stride + x] = static_cast<uint8_t>(distance * 6 - frame * 16);
        }
    }
    return bmp;
}

// Whether every pixel of the two BMPs shows the same colour (their colour
// tables may differ in length: the GIF's table is as long as the colour
// count needs).
bool SameColors(const std::string& first, const std::string& second, std::string* error) {
    std::vector<uint8_t> files[2];
    std::vector<uint8_t> dibs[2];
    DibLayout layouts[2];
    const std::string* names[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        // The steps stop at the first that fails, so the message put after the file's name is that
        // step's own.
        if (!ReadWholeFile(*names[i], &files[i], error) || !DibFromBmp(files[i], &dibs[i], error) ||
            !DescribeDib(dibs[i], &layouts[i], error)) {
            *error = *names[i] + ": " + *error;
            return false;
        }
    }
    // Must come before the pixel loop, which uses the first image's bounds to read both.
    if (layouts[0].width != layouts[1].width || layouts[0].height != layouts[1].height) {
        *error = "the sizes differ";
        return false;
    }
    for (uint32_t y = 0; y < layouts[0].height; ++y) {
        for (uint32_t x = 0; x < layouts[0].width; ++x) {
            // Colours are compared, not indices, since the same colour may sit at different places
            // in the two tables.
            const Rgb a = DibColor(dibs[0], layouts[0], DibPixelIndex(dibs[0], layouts[0], x, y));
            const Rgb b = DibColor(dibs[1], layouts[1], DibPixelIndex(dibs[1], layouts[1], x, y));
            if (!(a == b)) {
                *error = "pixel " + std::to_string(x) + ", " + std::to_string(y) + " differs";
                return false;
            }
        }
    }
    return true;
}

// Flushed at once, so the line keeps its place among output written by other routes even when
// stdout is a pipe.
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

// Each stage reads what the one before wrote, so their order is fixed. The first failure ends the
// demo with its exit code, and files already written are left in the folder.
int RunDemo(const GifPlugin& plugin, const std::string& directory) {
    std::error_code failure;
    fs::create_directories(directory, failure);
    // A folder that already exists is no error, so the demo can be run again into the same one.
    if (failure) return Report(directory + ": " + failure.message());
    const std::string out = fs::path(directory).string();

    std::vector<std::string> frames = BundledFrames();
    if (frames.empty()) {
        for (uint32_t i = 0; i < kFrameCount; ++i) {
            const std::string path = out + "/frame-" + std::to_string(i) + ".bmp";
            std::string error;
            if (!WriteFileAtomically(path, DrawFrame(i), &error)) {
                return Report("writing " + path + ": " + error);
            }
            frames.push_back(path);
        }
        Say("qxgif demo: " + std::to_string(frames.size()) + " frames drawn into " + out);
    } else {
        Say("qxgif demo: " + std::to_string(frames.size()) + " bundled frames from " +
            fs::path(frames.front()).parent_path().string());
    }

    AnimateRequest animate;
    animate.frames = frames;
    animate.output = out + "/animation.gif";
    animate.settings.delay = kDemoDelay;
    animate.settings.comment = "made by qxgif demo";
    // Built from the same values as the request, so the command shown and the work done agree; a
    // setting changed in one must be changed in the other.
    std::string command = "qxgif animate -o " + animate.output + " --delay " +
                          std::to_string(kDemoDelay) + " --comment \"" + animate.settings.comment +
                          "\"";
    for (const std::string& frame : frames) command += " " + frame;
    Say("\n$ " + command);
    if (const int code = RunAnimate(plugin, animate); code != kExitOk) return code;
    uint64_t bytes = 0;
    std::string error;
    if (!CheckReadable(animate.output, &bytes, &error)) {
        return Report(animate.output + ": " + error);
    }
    Say("wrote " + animate.output + ", " + std::to_string(bytes) + " bytes, " +
        std::to_string(frames.size()) + " frames");

    InfoRequest info;
    info.file = animate.output;
    // Clamped to the last frame: four frames give image 2, a single one gives image 0. The list is
    // never empty here, so size() - 1 cannot wrap.
    info.image = static_cast<int32_t>(std::min<size_t>(kFrameToCheck, frames.size() - 1));
    Say("\n$ qxgif info " + info.file + " --image " + std::to_string(info.image));
    if (const int code = RunInfo(plugin, info); code != kExitOk) return code;

    LoadRequest load;
    load.file = animate.output;
    load.image = info.image;
    // The -loaded suffix keeps this apart from a drawn frame-2.bmp in the same folder, which is
    // the original it is compared with.
    load.output = out + "/frame-" + std::to_string(load.image) + "-loaded.bmp";
    load.memory = true;
    Say("\n$ qxgif load " + load.file + " --image " + std::to_string(load.image) + " -o " +
        load.output + " --memory");
    if (const int code = RunLoad(plugin, load); code != kExitOk) return code;
    // Image numbers and positions in frames are taken to match, as the frames were handed over in
    // this order.
    const std::string& original = frames[static_cast<size_t>(load.image)];
    if (!SameColors(original, load.output, &error)) {
        return Report(load.output + " does not match " + original + ": " + error);
    }
    Say("wrote " + load.output + ": every pixel matches " + original);
    return kExitOk;
}

}  // namespace qxgif
