// The frame information query: the fields a host needs to show one image of
// an animation (the logical screen, the loop count, the image's rectangle and
// its graphic control) in a GifFrameInfo, from the walk that the information
// query makes, so the two always agree on what the stream holds. Nothing is
// decoded. The record is filled from the block walker's view of the stream
// and of the image by the functions here, which the reader's table uses too.
#include <cstddef>
#include <cstring>

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

constexpr size_t kRecordBytes = sizeof(GifFrameInfo);

struct FrameState {
    GifFrameInfo record;  // built whole here, copied out as far as structSize allows
    int64_t imageIndex;   // 0 or more
    int headerRead;
    int found;
};

void FrameHeader(void* context, const GifStreamHead& head) {
    auto* state = static_cast<FrameState*>(context);
    GifFillFrameStream(head, &state->record);
    state->headerRead = 1;
}

int FrameImage(void* context, uint32_t number, const GifImageHead& image, const GifWalkNotes& notes,
               const GifDecodeWork* /*work*/) {
    auto* state = static_cast<FrameState*>(context);
    if (int64_t{number} == state->imageIndex) {
        GifFillFrameImage(image, notes, &state->record);
        state->found = 1;
    }
    return 1;
}

void FrameImageData(void* context, uint32_t number, int complete) {
    auto* state = static_cast<FrameState*>(context);
    if (int64_t{number} == state->imageIndex) state->record.complete = complete;
}

}  // namespace

void GifFillFrameStream(const GifStreamHead& head, GifFrameInfo* record) {
    record->screenWidth = head.screenWidth;
    record->screenHeight = head.screenHeight;
    record->globalColors = head.globalTable ? 1u << head.globalBits : 0;
    record->backgroundIndex = head.globalTable ? head.backgroundIndex : -1;
    record->loopCount = -1;
}

void GifFillFrameImage(const GifImageHead& image, const GifWalkNotes& notes, GifFrameInfo* record) {
    record->left = image.left;
    record->top = image.top;
    record->width = image.width;
    record->height = image.height;
    record->localColors = image.localTable ? 1u << image.localBits : 0;
    record->interlaced = image.interlaced ? 1 : 0;
    const uint8_t packed = notes.controlPacked;
    record->disposal = notes.controlSeen ? GifControlDisposal(packed) : 0;
    record->delay = notes.controlSeen ? notes.controlDelay : 0;
    record->transparentIndex =
        notes.controlSeen && GifControlHasTransparent(packed) ? notes.controlTransparent : -1;
    record->userInput = notes.controlSeen ? GifControlUserInput(packed) : 0;
    record->skippedBytes = notes.skippedBytes;
}

void GifClearFrameImage(GifFrameInfo* record) {
    const size_t start = offsetof(GifFrameInfo, left);
    std::memset(reinterpret_cast<uint8_t*>(record) + start, 0, kRecordBytes - start);
}

void GifCopyFrameRecord(const GifFrameInfo& record, GifFrameInfo* frame) {
    // The caller's structSize says how much of the record it has room for;
    // structSize itself is the caller's and stays as it is.
    const size_t known = frame->structSize < kRecordBytes ? frame->structSize : kRecordBytes;
    const size_t first = sizeof frame->structSize;
    if (known > first) {
        std::memcpy(reinterpret_cast<uint8_t*>(frame) + first,
                    reinterpret_cast<const uint8_t*>(&record) + first, known - first);
    }
}

int32_t GifQueryFrame(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                      GifFrameInfo* frame) {
    SetErrorStatus(6);
    FrameState state;
    std::memset(&state, 0, sizeof state);
    state.imageIndex = imageIndex < 0 ? 0 : imageIndex;
    const GifQueryVisitor visitor{&state, FrameHeader, FrameImage, FrameImageData};
    uint32_t imageCount = 0;
    GifWalkNotes notes{};
    notes.loopCount = -1;
    const GifWalkEnd end = GifWalkQuery(fileName, memoryBlock, visitor, &imageCount, &notes);
    if (state.headerRead) {
        state.record.imageCount = imageCount;
        state.record.loopCount = notes.loopCount;
    }
    const int exists = end == kGifWalkCompleted && state.found;
    if (end == kGifWalkCompleted && !state.found) QxNoteFailure(QX_REASON_NO_SUCH_IMAGE);
    if (!exists) GifClearFrameImage(&state.record);
    GifCopyFrameRecord(state.record, frame);
    if (exists) SetErrorStatus(0);
    return exists;
}
