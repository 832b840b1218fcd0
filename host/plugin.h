// The GIF plug-in as qxgif reaches it: libQx9GifD.so loaded with dlopen and
// its exports found with dlsym, as any host would. The three entry points of
// the original are required; the frame query, the failure reason, the pixel
// limit and the library version are newer, so each is looked up on its own
// and qxgif does without the ones a plug-in lacks. The frame record is
// declared here as the host-facing contract gives it (72 bytes of 32-bit
// fields), so qxgif builds against headers of either age. The library handle
// also finds the common library's exports, which the plug-in links.
#pragma once

#include <qx/gif_plugin.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qxgif {

struct FrameRecord {
    uint32_t structSize;   // set by the caller to sizeof(FrameRecord)
    uint32_t imageCount;   // every image of the stream
    uint32_t screenWidth;  // the logical screen (canvas)
    uint32_t screenHeight;
    int32_t backgroundIndex;  // -1 without a global table
    uint32_t globalColors;    // 0 without a global table
    int32_t loopCount;        // -1 no looping extension, 0 for ever, else the count
    uint32_t left;            // the image's rectangle on the screen
    uint32_t top;
    uint32_t width;
    uint32_t height;
    uint32_t localColors;  // 0 when it uses the global table
    uint32_t interlaced;
    uint32_t disposal;         // 0 to 7 from its graphic control extension
    uint32_t delay;            // hundredths of a second
    int32_t transparentIndex;  // -1 for none
    uint32_t userInput;
    uint32_t complete;  // its data ends with the terminator inside the stream
};
static_assert(sizeof(FrameRecord) == 72, "the frame record is 72 bytes");
static_assert(offsetof(FrameRecord, left) == 28 && offsetof(FrameRecord, complete) == 68);

using FrameInfoProc = int32_t(QXAPI*)(const char*, HGLOBAL, int32_t, FrameRecord*);
using ErrorReasonProc = int32_t(QXAPI*)(void);
using ReasonTextProc = const char*(QXAPI*)(int32_t);
using SetPixelLimitProc = void(QXAPI*)(uint64_t);
using GetPixelLimitProc = uint64_t(QXAPI*)(void);
using LibraryVersionProc = uint32_t(QXAPI*)(void);

struct GifPlugin {
    QXGifFileInfoProc info = nullptr;
    QXGifFileLoadProc load = nullptr;
    QXGifFileSaveProc save = nullptr;
    FrameInfoProc frameInfo = nullptr;      // null: a plug-in without the frame query
    ErrorReasonProc errorReason = nullptr;  // null: only the status code
    ReasonTextProc reasonText = nullptr;
    SetPixelLimitProc setPixelLimit = nullptr;  // null: qxgif checks its own inputs only
    GetPixelLimitProc getPixelLimit = nullptr;
    LibraryVersionProc libraryVersion = nullptr;
};

// The folder of the running executable, "" when /proc cannot say.
std::string ExecutableDirectory();

// Loads the plug-in from the lib directory beside the executable's bin
// directory, else by its name through the loader's search path. The library
// stays loaded for the life of the process.
[[nodiscard]] bool LoadGifPlugin(GifPlugin* plugin, std::string* error);

// The version of these headers, "major.minor.patch", or "" when they are
// older than the version macros.
std::string HeaderVersion();

}  // namespace qxgif
