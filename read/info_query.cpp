// The query walk and the information query built on it. The walk goes over
// a whole GIF with the block walker, decoding nothing, and tells a visitor
// what it meets (the frame query and the reader's table are visitors too);
// the information query fills the host's GifFileInfo with the version, the
// size, depth and interlacing of one image, the image count and the last
// comment, and its result is the sum of the image heights. Relies on the
// block walker and on the source buffer for the workspace.
#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

constexpr int64_t kTotalLimit = 0x7FFFFFFF;

GifWalkEnd EndOfHeader(GifHeadEnd end) {
    return end == kGifHeadRefused ? kGifWalkRefused : kGifWalkFault;
}

// ---- The information query's visitor ----

struct InfoState {
    GifFileInfo* info;
    int32_t imageIndex;  // 0 or more
    int runningDepth;
    int globalBits;
    int64_t total;  // kept wide: many tall images must not wrap it
};

void InfoHeader(void* context, const GifStreamHead& head) {
    auto* state = static_cast<InfoState*>(context);
    state->info->gifVersion = static_cast<uint16_t>(head.version);
    state->runningDepth = head.colorResolution;
    state->globalBits = head.globalBits;
}

void WriteImageFields(int depth, int interlaced, GifFileInfo* info, const GifDecodeWork* work) {
    int64_t rowBytes = static_cast<int64_t>(DibRowBytes(work->width, static_cast<uint32_t>(depth)));
    int64_t imageBytes = int64_t{work->height} * rowBytes;
    info->colorDepth = static_cast<int16_t>(depth);
    info->imageWidth = work->width;
    info->imageHeight = work->height;
    info->rowBytes = static_cast<int32_t>(rowBytes);
    // Above 2 GiB the signed field cannot hold the product; the largest value
    // it can hold says "too large" without turning negative.
    info->imageBytes = static_cast<int32_t>(imageBytes < kTotalLimit ? imageBytes : kTotalLimit);
    info->interlaceFlag = static_cast<uint16_t>(interlaced ? 1 : 0);
}

int InfoImage(void* context, uint32_t number, const GifImageHead& image,
              const GifWalkNotes& /*notes*/, const GifDecodeWork* work) {
    auto* state = static_cast<InfoState*>(context);
    // The depth only grows over the walk: image n reports the largest table
    // of images 0 to n.
    int tableBits = image.localTable ? image.localBits : state->globalBits;
    if (tableBits > state->runningDepth) state->runningDepth = tableBits;
    if (int64_t{number} == state->imageIndex) {
        WriteImageFields(state->runningDepth, image.interlaced, state->info, work);
    }
    state->total += work->height;
    return 1;
}

}  // namespace

GifWalkEnd GifWalkStream(const GifQueryVisitor& visitor, int convertTable, uint32_t* imageCount,
                         GifWalkNotes* notes, GifStep* end, GifDecodeWork* work) {
    GifStreamHead head;
    const GifHeadEnd headEnd = GifWalkHeader(convertTable, &head, work);
    if (head.screenRead) visitor.header(visitor.context, head);
    if (headEnd != kGifHeadRead) return EndOfHeader(headEnd);
    for (;;) {
        GifImageHead image;
        const GifStep step = GifWalkToImage(0, notes, &image, work);
        if (end != nullptr) *end = step;
        if (step == kGifStepFault) return kGifWalkFault;
        if (step != kGifStepImage) return kGifWalkCompleted;
        const uint32_t number = (*imageCount)++;
        if (!visitor.image(visitor.context, number, image, *notes, work)) return kGifWalkStopped;
        const int complete = GifSkipImageData(work);
        if (complete < 0) {
            if (end != nullptr) *end = kGifStepFault;
            return kGifWalkFault;
        }
        if (visitor.imageData != nullptr) visitor.imageData(visitor.context, number, complete);
    }
}

GifWalkEnd GifWalkQuery(const char* fileName, HGLOBAL memoryBlock, const GifQueryVisitor& visitor,
                        uint32_t* imageCount, GifWalkNotes* notes) {
    *imageCount = 0;
    GifDecodeWork work{};
    GifWalkEnd end = kGifWalkFault;
    try {
        // The query decodes nothing, but prepares the workspace in full, as
        // the loader does.
        if (!GifReadSource(fileName, memoryBlock, &work)) return kGifWalkFault;
        if (GifAllocDecodeWork(&work)) {
            end = GifWalkStream(visitor, 0, imageCount, notes, nullptr, &work);
            if (end == kGifWalkRefused) QxNoteFailure(QX_REASON_NOT_GIF);
            // Every other way the walk stops short is a read past the data.
            if (end == kGifWalkFault) QxNoteFailure(QX_REASON_TRUNCATED);
        }
    } catch (...) {
        // A catch-all, not a fault handler: every read is bounded, so only a
        // C++ exception from below could land here.
        end = kGifWalkFault;
    }
    GifFreeDecodeWork(&work);
    return end;
}

int32_t GifQueryInfoDetailed(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                             GifFileInfo* info, GifQueryOutcome* outcome) {
    outcome->completed = 0;
    outcome->imageCount = 0;
    SetErrorStatus(6);
    InfoState state{info, imageIndex < 0 ? 0 : imageIndex, 0, 0, 0};
    const GifQueryVisitor visitor{&state, InfoHeader, InfoImage, nullptr};
    GifWalkNotes notes{};
    notes.loopCount = -1;
    notes.commentText = info->commentText;
    const GifWalkEnd end =
        GifWalkQuery(fileName, memoryBlock, visitor, &outcome->imageCount, &notes);
    if (end != kGifWalkCompleted) return 0;
    info->imageCount = static_cast<uint16_t>(outcome->imageCount);
    outcome->completed = 1;
    SetErrorStatus(0);
    return static_cast<int32_t>(state.total < kTotalLimit ? state.total : kTotalLimit);
}

int32_t GifQueryInfo(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                     GifFileInfo* info) {
    GifQueryOutcome outcome;
    return GifQueryInfoDetailed(fileName, memoryBlock, imageIndex, info, &outcome);
}
