// qxgif demo: the whole plug-in at work in one command. It builds an
// animated GIF with different delays from the bundled PNG frames (or from
// frames it draws itself when qxgif runs away from its source tree), shows
// the GIF's information, loads a frame back as a viewer shows it (the
// animation is optimised, so a frame's stored image is only what changed)
// and checks it against the frame it came from, pixel by pixel. Each step is a qxgif command line,
// printed before it runs, so the demonstration also shows how to use the commands. Relies on
// QXGIF_SAMPLES_DIR, where the frames are from the executable's folder: the build tree has a copy
// of samples/ there, as an install does.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "bmp.h"
#include "commands.h"
#include "files.h"

#ifndef QXGIF_SAMPLES_DIR
#define QXGIF_SAMPLES_DIR "../share/qxgif/samples"
#endif

namespace qxgif {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFrameCount = 4;
constexpr uint32_t kFrameWidth = 96;
constexpr uint32_t kFrameHeight = 64;
constexpr uint32_t kFirstDelay = 60;  // the first frame opens the loop
constexpr uint32_t kDemoDelay = 20;
constexpr uint32_t kLastDelay = 100;  // the last frame stays longer
constexpr uint32_t kFrameToCheck = 2;

std::vector<std::string> BundledFrames() {
    std::vector<std::string> frames;
    std::error_code failure;
    // Beside the executable, in the build tree as where it is installed, so
    // that no path of the build is compiled in.
    const std::string bin = ExecutableDirectory();
    if (bin.empty()) return frames;
    const fs::path samples = fs::path(bin) / QXGIF_SAMPLES_DIR;
    if (!fs::is_directory(samples, failure)) return frames;
    for (const auto& entry : fs::directory_iterator(samples, failure)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("frame-") && name.ends_with(".png")) {
            // Shown in the commands the demo prints, so as short as it can be.
            const fs::path shown = fs::proximate(entry.path(), failure);
            frames.push_back(shown.empty() ? entry.path().string() : shown.string());
        }
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

uint32_t SquareRoot(uint32_t value) {
    uint32_t root = 0;
    while ((root + 1) * (root + 1) <= value) ++root;
    return root;
}

// An 8-bit BMP of rings that move outwards from frame to frame, over a
// palette that runs once round the colour wheel.
std::vector<uint8_t> DrawFrame(uint32_t frame) {
    const uint32_t stride = (kFrameWidth + 3) / 4 * 4;
    const uint32_t pixelsAt = 14 + 40 + 256 * 4;
    std::vector<uint8_t> bmp(pixelsAt + stride * kFrameHeight, 0);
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
        const uint32_t sector = i * 6 / 256;
        const auto rise = static_cast<uint8_t>(i * 6 % 256);
        const auto fall = static_cast<uint8_t>(255 - rise);
        const uint8_t rgb[6][3] = {{255, rise, 0}, {fall, 255, 0}, {0, 255, rise},
                                   {0, fall, 255}, {rise, 0, 255}, {255, 0, fall}};
        uint8_t* entry = bmp.data() + 54 + i * 4;
        entry[0] = rgb[sector][2];
        entry[1] = rgb[sector][1];
        entry[2] = rgb[sector][0];
    }
    for (uint32_t y = 0; y < kFrameHeight; ++y) {
        for (uint32_t x = 0; x < kFrameWidth; ++x) {
            const int32_t dx = static_cast<int32_t>(x) - static_cast<int32_t>(kFrameWidth / 2);
            const int32_t dy = static_cast<int32_t>(y) - static_cast<int32_t>(kFrameHeight / 2);
            const uint32_t distance = SquareRoot(static_cast<uint32_t>(dx * dx + dy * dy));
            bmp[pixelsAt + y * stride + x] = static_cast<uint8_t>(distance * 6 - frame * 16);
        }
    }
    return bmp;
}

// Whether every pixel of the two images shows the same colour (their
// palettes may differ in length: the GIF's table is as long as the colour
// count needs).
bool SameColors(const std::string& first, const std::string& second, std::string* error) {
    Picture pictures[2];
    const std::string* names[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> file;
        if (!ReadWholeFile(*names[i], &file, error) ||
            !DecodePicture(file, 0, &pictures[i], error)) {
            *error = *names[i] + ": " + *error;
            return false;
        }
    }
    if (pictures[0].width != pictures[1].width || pictures[0].height != pictures[1].height) {
        *error = "the sizes differ";
        return false;
    }
    const auto colorAt = [](const Picture& p, uint64_t i) {
        if (p.indexed) {
            const Rgba c = p.palette[p.indices[i]];
            return Rgba{c.red, c.green, c.blue, 255};
        }
        return Rgba{p.rgba[i * 4], p.rgba[i * 4 + 1], p.rgba[i * 4 + 2], 255};
    };
    const uint64_t pixels = uint64_t{pictures[0].width} * pictures[0].height;
    for (uint64_t i = 0; i < pixels; ++i) {
        if (!(colorAt(pictures[0], i) == colorAt(pictures[1], i))) {
            *error = "pixel " + std::to_string(i % pictures[0].width) + ", " +
                     std::to_string(i / pictures[0].width) + " differs";
            return false;
        }
    }
    return true;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Prints the command line and runs it as qxgif would.
int Run(const std::vector<std::string>& arguments) {
    std::string shown = "$ qxgif";
    for (const std::string& argument : arguments) {
        shown +=
            " " + (argument.find(' ') != std::string::npos ? "\"" + argument + "\"" : argument);
    }
    Say("\n" + shown);
    std::vector<std::string> copies = arguments;
    copies.insert(copies.begin(), "qxgif");
    std::vector<char*> argv;
    for (std::string& copy : copies) argv.push_back(copy.data());
    const int code = RunQxgif(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    return code;
}

int RunDemo(const std::string& directory) {
    std::error_code failure;
    fs::create_directories(directory, failure);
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
    const std::string animation = out + "/animation.gif";
    std::string delays;
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint32_t delay = i == 0                   ? kFirstDelay
                               : i + 1 == frames.size() ? kLastDelay
                                                        : kDemoDelay;
        delays += (i == 0 ? "" : ",") + std::to_string(delay);
    }
    std::vector<std::string> animate = {"-q",       "animate", "-o",        animation,
                                        "--delays", delays,    "--comment", "made by qxgif demo"};
    animate.insert(animate.end(), frames.begin(), frames.end());
    if (const int code = Run(animate); code != kExitOk) return code;
    if (const int code = Run({"info", animation, "--image", "all"}); code != kExitOk) return code;

    const size_t check = std::min<size_t>(kFrameToCheck, frames.size() - 1);
    const std::string loaded = out + "/frame-" + std::to_string(check) + "-loaded.png";
    if (const int code = Run({"-q", "load", animation, "--image", std::to_string(check),
                              "--composite", "-o", loaded, "--memory"});
        code != kExitOk) {
        return code;
    }
    std::string error;
    if (!SameColors(frames[check], loaded, &error)) {
        return Report(loaded + " does not match " + frames[check] + ": " + error);
    }
    Say("wrote " + loaded + ": every pixel matches " + frames[check]);
    return kExitOk;
}

const char kHelp[] =
    "Usage: qxgif demo [DIR]\n"
    "\n"
    "Shows the whole plug-in at work in DIR (default qxgif-demo): builds an animated\n"
    "GIF with different delays from the bundled PNG frames (or from frames it draws\n"
    "when none are found), shows its information, loads a frame back as a viewer\n"
    "shows it (--composite) and compares it with the frame it came from.\n";

Prepare Define(CLI::App* command) {
    auto arguments = std::make_shared<std::vector<std::string>>();
    command->add_option("directory", *arguments);
    return [arguments]() -> Job {
        if (arguments->size() > 1) {
            throw UsageError{"unexpected argument '" + (*arguments)[1] + "'"};
        }
        const std::string directory = arguments->empty() ? "qxgif-demo" : arguments->front();
        return [directory](const GifPlugin&, const GlobalOptions&) { return RunDemo(directory); };
    };
}

}  // namespace

CommandEntry DemoCommand() {
    return {"demo", "build an animation from sample frames, show it and read a frame back", kHelp,
            Define};
}

}  // namespace qxgif
