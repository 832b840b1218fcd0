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

// The animation reader and writer, as the host-facing contract gives them;
// declared here too, so that qxgif builds against headers without them.
using ReaderHandle = uint32_t;
using WriterHandle = uint32_t;

struct WriterSettingsRecord {
    uint32_t structSize;   // sizeof(WriterSettingsRecord)
    uint32_t screenWidth;  // 0: grown to cover every frame
    uint32_t screenHeight;
    int32_t loopCount;    // -1 no looping extension, 0 for ever, else the count
    uint32_t flags;       // kWriteOptimize, kWriteAppend, kWriteMergeRepeats
    HGLOBAL globalTable;  // a DIB whose colour table becomes the global table; 0 for none
};
static_assert(sizeof(WriterSettingsRecord) == 24, "the writer's settings are 24 bytes");

struct FrameSettingsRecord {
    uint32_t structSize;  // sizeof(FrameSettingsRecord)
    int32_t left;
    int32_t top;
    uint32_t delay;    // hundredths of a second
    int32_t disposal;  // 0 to 3; -1: 1, or what an optimised frame needs
    int32_t userInput;
    int32_t transparentIndex;  // an index of the DIB's table, -1 for none
    int32_t interlaced;
    uint32_t lossy;  // 0: exact; 1 to 200: the writer's lossy LZW
};
static_assert(sizeof(FrameSettingsRecord) == 36, "the frame settings are 36 bytes");

inline constexpr uint32_t kWriteOptimize = 1;
inline constexpr uint32_t kWriteAppend = 2;
inline constexpr uint32_t kWriteMergeRepeats = 4;  // with kWriteOptimize only

using OpenReaderProc = ReaderHandle(QXAPI*)(const char*, HGLOBAL, uint32_t, uint32_t, uint32_t,
                                            uint32_t);
using ReaderFrameInfoProc = int32_t(QXAPI*)(ReaderHandle, int32_t, FrameRecord*);
using ReaderImageProc = HGLOBAL(QXAPI*)(ReaderHandle, int32_t, uint32_t, uint32_t, uint32_t,
                                        uint32_t);
using CloseReaderProc = int32_t(QXAPI*)(ReaderHandle);
using OpenWriterProc = WriterHandle(QXAPI*)(const char*, HGLOBAL*, const WriterSettingsRecord*,
                                            const char*, uint32_t, uint32_t, uint32_t, uint32_t);
using WriterAddFrameProc = int32_t(QXAPI*)(WriterHandle, HGLOBAL, const FrameSettingsRecord*);
using CloseWriterProc = int32_t(QXAPI*)(WriterHandle, int32_t);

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
    // The reader: all four or none.
    OpenReaderProc openReader = nullptr;
    ReaderFrameInfoProc readerFrameInfo = nullptr;
    ReaderImageProc readerLoad = nullptr;
    ReaderImageProc readerCompose = nullptr;
    CloseReaderProc closeReader = nullptr;
    // The writer: all three or none.
    OpenWriterProc openWriter = nullptr;
    WriterAddFrameProc writerAddFrame = nullptr;
    CloseWriterProc closeWriter = nullptr;
    bool HasReader() const {
        return openReader != nullptr && readerFrameInfo != nullptr && readerLoad != nullptr &&
               readerCompose != nullptr && closeReader != nullptr;
    }
    bool HasWriter() const {
        return openWriter != nullptr && writerAddFrame != nullptr && closeWriter != nullptr;
    }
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
