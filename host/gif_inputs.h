// GIFs as inputs of save and append: their frames as a viewer shows them,
// with their delays (or, for save, with --raw, as stored), given one colour
// table. Relies on the reader and writer (gif_frames.h) and palette.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "gif_frames.h"

namespace qxgif {

// Whether the file names a GIF, by its first bytes ("-" is never looked at:
// standard input can be read once only).
bool InputIsGif(const std::string& path);

// A frame ready for a plug-in save or append.
struct InputFrame {
    std::vector<uint8_t> dib;
    int transparentIndex = -1;
    uint32_t delay = 0;
};

// The frames of an input of append: an image's one (its delay the
// settings'), or a GIF's frames as seen, each with its own delay unless
// settings.delayGiven. A --transparent colour no frame has is an error.
[[nodiscard]] bool ReadInputFrames(const GifPlugin& plugin, const std::string& path,
                                   const GlobalOptions& global, const SaveSettings& settings,
                                   std::vector<InputFrame>* frames, std::string* error);

// save of a GIF: its frames (as seen, or with settings.raw as stored) with
// their delays and the loop count, written by the plug-in's writer to output.
[[nodiscard]] bool SaveGifInput(const GifPlugin& plugin, const std::string& input,
                                const std::string& output, const SaveSettings& settings,
                                const GlobalOptions& global, SyncMode sync, std::string* error);

}  // namespace qxgif
