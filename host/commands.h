// The commands of qxgif: each takes a request parsed from the command line
// (or built by the demo), drives the plug-in through its three exports and
// returns the exit code. Messages go to standard error as "qxgif: ...",
// results to standard output. Relies on the plug-in loaded by plugin.h, the
// common library for the status code and progress receivers, and the
// platform layer for the blocks that carry DIBs and GIFs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bmp.h"
#include "plugin.h"

namespace qxgif {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 130;  // 128 + SIGINT, as shells report it

// Writes "qxgif: message" to standard error and returns code.
int Report(const std::string& message, int code = kExitFailure);

// The encoding choices shared by save, append and animate.
struct SaveSettings {
    bool interlace = false;
    bool transparent = false;
    Rgb transparentColor;
    std::string comment;
    uint32_t delay = 0;  // hundredths of a second, 0 to 65535
    bool memory = false;
};

struct InfoRequest {
    std::string file;
    int32_t image = 0;
    bool json = false;
    bool memory = false;
};

struct LoadRequest {
    std::string file;
    std::string output;
    int32_t image = 0;
    bool all = false;  // every image, to output-0.bmp, output-1.bmp, ...
    bool memory = false;
};

struct SaveRequest {
    std::string input;
    std::string output;
    SaveSettings settings;
};

struct AppendRequest {
    std::string input;
    std::string animation;
    SaveSettings settings;
};

struct AnimateRequest {
    std::vector<std::string> frames;
    std::string output;
    SaveSettings settings;
};

int RunInfo(const GifPlugin& plugin, const InfoRequest& request);
int RunLoad(const GifPlugin& plugin, const LoadRequest& request);
int RunSave(const GifPlugin& plugin, const SaveRequest& request);
int RunAppend(const GifPlugin& plugin, const AppendRequest& request);
int RunAnimate(const GifPlugin& plugin, const AnimateRequest& request);
// Builds an animation in directory from the bundled or generated frames,
// shows its information and loads a frame back (demo.cpp).
int RunDemo(const GifPlugin& plugin, const std::string& directory);

// The name of image index of a "load --image all": out.bmp gives out-0.bmp.
std::string NumberedPath(const std::string& output, uint32_t index);

// The whole command line (argv[0] is skipped); returns the exit code.
int RunQxgif(int argc, char** argv);

}  // namespace qxgif
