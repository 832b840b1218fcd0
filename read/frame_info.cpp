// The frame information query: the fields a host needs to show one image of
// an animation (the logical screen, the loop count, the image's rectangle and
// its graphic control) in a GifFrameInfo, from the walk that the information
// query makes, so the two always agree on what the stream holds. Nothing is
// decoded. The extensions are read in place at the label with their own
// bounds, as the information query reads a comment.
#include <cstring>

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kApplicationLabel = 0xFF;
constexpr size_t kRecordBytes = sizeof(GifFrameInfo);

struct GraphicControl {
    int32_t disposal;
    uint32_t delay;
    int32_t transparentIndex;
    int32_t userInput;
};

struct FrameState {
    GifFrameInfo record;  // built whole here, copied out as far as structSize allows
    int64_t imageIndex;   // 0 or more
    int headerRead;
    int found;
    int loopSeen;
    int controlSeen;         // a graphic control for the next image
    GraphicControl control;  // the last one met
};

inline uint16_t ReadLittle16(const uint8_t* field) {
    return static_cast<uint16_t>(field[0] | field[1] << 8);
}

// Whether the bytes label[0] .. label[count - 1] are data: an extension cut
// short by the end of the data tells nothing.
inline int InData(const uint8_t* label, size_t count, const GifDecodeWork* work) {
    return label < work->sourceEnd && static_cast<size_t>(work->sourceEnd - label) >= count;
}

void FrameHeader(void* context, int /*version*/, const uint8_t* screen) {
    auto* state = static_cast<FrameState*>(context);
    GifFrameInfo& record = state->record;
    record.screenWidth = ReadLittle16(screen);
    record.screenHeight = ReadLittle16(screen + 2);
    const int globalTable = (screen[4] & kGifTableFlag) != 0;
    record.globalColors = globalTable ? 1u << GifTableBits(screen[4]) : 0;
    record.backgroundIndex = globalTable ? screen[5] : -1;
    record.loopCount = -1;
    state->headerRead = 1;
}

// The graphic control extension: a block of 4 bytes (packed fields, delay,
// transparent index) that describes the next image. As viewers take it, the
// last one before the image counts, and one of another size leaves the image
// without any (the animation assembly copies frames by the same rule).
void TakeGraphicControl(const uint8_t* label, FrameState* state, const GifDecodeWork* work) {
    state->controlSeen = 0;
    if (!InData(label, 6, work) || label[1] != 4) return;
    const uint8_t packed = label[2];
    state->control.disposal = (packed >> 2) & 7;
    state->control.userInput = (packed >> 1) & 1;
    state->control.delay = ReadLittle16(label + 3);
    state->control.transparentIndex = (packed & 1) != 0 ? label[5] : -1;
    state->controlSeen = 1;
}

// The looping extension: an 11-byte application identifier, then a
// sub-block of at least 3 bytes whose first is 1 and the next two the count.
void TakeLoopCount(const uint8_t* label, FrameState* state, const GifDecodeWork* work) {
    if (state->loopSeen || !InData(label, 17, work) || label[1] != 11) return;
    const char* identifier = reinterpret_cast<const char*>(label + 2);
    if (std::memcmp(identifier, "NETSCAPE2.0", 11) != 0 &&
        std::memcmp(identifier, "ANIMEXTS1.0", 11) != 0) {
        return;
    }
    if (label[13] < 3 || label[14] != 1) return;
    state->record.loopCount = ReadLittle16(label + 15);
    state->loopSeen = 1;
}

int FrameExtension(void* context, const uint8_t* label, const GifDecodeWork* work) {
    auto* state = static_cast<FrameState*>(context);
    if (*label == kGraphicControlLabel) TakeGraphicControl(label, state, work);
    if (*label == kApplicationLabel) TakeLoopCount(label, state, work);
    return 1;
}

void FrameImage(void* context, uint32_t number, const uint8_t* descriptor,
                const GifDecodeWork* /*work*/) {
    auto* state = static_cast<FrameState*>(context);
    if (int64_t{number} == state->imageIndex) {
        GifFrameInfo& record = state->record;
        const uint8_t packed = descriptor[8];
        record.left = ReadLittle16(descriptor);
        record.top = ReadLittle16(descriptor + 2);
        record.width = ReadLittle16(descriptor + 4);
        record.height = ReadLittle16(descriptor + 6);
        record.localColors = (packed & kGifTableFlag) != 0 ? 1u << GifTableBits(packed) : 0;
        record.interlaced = (packed & 0x40) != 0 ? 1 : 0;
        record.disposal = state->controlSeen ? state->control.disposal : 0;
        record.delay = state->controlSeen ? state->control.delay : 0;
        record.transparentIndex = state->controlSeen ? state->control.transparentIndex : -1;
        record.userInput = state->controlSeen ? state->control.userInput : 0;
        state->found = 1;
    }
    state->controlSeen = 0;
}

void FrameImageData(void* context, uint32_t number, int complete) {
    auto* state = static_cast<FrameState*>(context);
    if (int64_t{number} == state->imageIndex) state->record.complete = complete;
}

// The image fields, from left to the end of the record.
void ClearImageFields(GifFrameInfo* record) {
    const size_t start = offsetof(GifFrameInfo, left);
    std::memset(reinterpret_cast<uint8_t*>(record) + start, 0, kRecordBytes - start);
}

}  // namespace

int32_t GifQueryFrame(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                      GifFrameInfo* frame) {
    SetErrorStatus(6);
    FrameState state;
    std::memset(&state, 0, sizeof state);
    state.imageIndex = imageIndex < 0 ? 0 : imageIndex;
    const GifQueryVisitor visitor{&state, FrameHeader, FrameExtension, FrameImage, FrameImageData};
    uint32_t imageCount = 0;
    const GifWalkEnd end = GifWalkQuery(fileName, memoryBlock, visitor, &imageCount);
    if (state.headerRead) state.record.imageCount = imageCount;
    const int exists = end == kGifWalkCompleted && state.found;
    if (end == kGifWalkCompleted && !state.found) QxNoteFailure(QX_REASON_NO_SUCH_IMAGE);
    if (!exists) ClearImageFields(&state.record);

    // The caller's structSize says how much of the record it has room for;
    // structSize itself is the caller's and stays as it is.
    const size_t known = frame->structSize < kRecordBytes ? frame->structSize : kRecordBytes;
    const size_t first = sizeof frame->structSize;
    if (known > first) {
        std::memcpy(reinterpret_cast<uint8_t*>(frame) + first,
                    reinterpret_cast<const uint8_t*>(&state.record) + first, known - first);
    }
    if (exists) SetErrorStatus(0);
    return exists;
}
