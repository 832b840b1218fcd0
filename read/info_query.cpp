// The information query: walks a whole GIF without decoding it and fills the
// host's GifFileInfo with the version, the size, depth and interlacing of one
// image, the image count and the last comment; its result is the sum of the
// image heights. Relies on the source buffer for the workspace, the skips and
// the bounded direct reads at the cursor.
#include "read/gif_read.h"

namespace {

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageIntroducer = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr int kCommentLimit = 2047;  // characters kept, before the zero
constexpr int64_t kTotalLimit = 0x7FFFFFFF;

enum WalkEnd { kWalkFault, kWalkRefused, kWalkCompleted };

struct QueryState {
    int64_t total;  // kept wide: many tall images must not wrap it
    uint32_t imageCount;
};

inline uint16_t ReadLittle16(const uint8_t* field) {
    return static_cast<uint16_t>(field[0] | field[1] << 8);
}

// Copies the comment's sub-blocks, joined, into commentText, reading at a
// pointer of its own so the cursor stays on the label for the skip that
// follows. 0 when a read would reach beyond the zero bytes after the data.
int CaptureComment(const uint8_t* at, GifFileInfo* info, const GifDecodeWork* work) {
    const uint8_t* limit = work->sourceEnd + kSourcePadBytes;
    int length = 0;
    if (at >= limit) return 0;
    for (int blockLength = GifByteAt(at++, work); blockLength != 0;
         blockLength = GifByteAt(at++, work)) {
        for (int i = 0; i < blockLength; ++i) {
            if (at >= limit) return 0;
            info->commentText[length] = static_cast<char>(GifByteAt(at++, work));
            ++length;
            info->commentText[length] = '\0';
            if (length == kCommentLimit) return 1;
        }
        if (at >= limit) return 0;
    }
    return 1;
}

void WriteImageFields(int depth, int interlaced, GifFileInfo* info, const GifDecodeWork* work) {
    int64_t rowBytes = (int64_t{work->width} * depth + 31) / 32 * 4;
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

WalkEnd WalkForInfo(int32_t imageIndex, GifFileInfo* info, QueryState* state, GifDecodeWork* work) {
    const uint8_t* field = GifTakeDirect(6, work);
    if (field == nullptr) return kWalkFault;
    char signature[7] = {};
    for (int i = 0; i < 6; ++i) signature[i] = static_cast<char>(field[i]);
    if (lstrcmpA(signature, "GIF87a") == 0) {
        info->gifVersion = 6;
    } else if (lstrcmpA(signature, "GIF89a") == 0) {
        info->gifVersion = 7;
    } else {
        return kWalkRefused;
    }

    field = GifTakeDirect(7, work);
    if (field == nullptr) return kWalkFault;
    uint8_t screenPacked = field[4];
    int runningDepth = ((screenPacked >> 4) & 7) + 1;
    int globalBits = (screenPacked & 7) + 1;
    if ((screenPacked & 0x80) != 0 && GifTakeDirect(3u << globalBits, work) == nullptr) {
        return kWalkFault;
    }
    if (imageIndex < 0) imageIndex = 0;

    for (;;) {
        const uint8_t* introducer = GifTakeDirect(1, work);
        if (introducer == nullptr) return kWalkFault;
        if (*introducer == kTrailer) return kWalkCompleted;
        // A GIF without trailer is reported as far as its data goes.
        if (introducer >= work->sourceEnd) return kWalkCompleted;
        if (*introducer == kExtensionIntroducer) {
            const uint8_t* label = GifTakeDirect(1, work);
            if (label == nullptr) return kWalkFault;
            if (*label == kCommentLabel && !CaptureComment(label + 1, info, work)) {
                return kWalkFault;
            }
            GifSkipExtension(*label, work);
            continue;
        }
        if (*introducer != kImageIntroducer) continue;

        field = GifTakeDirect(9, work);
        if (field == nullptr) return kWalkFault;
        work->width = ReadLittle16(field + 4);
        work->height = ReadLittle16(field + 6);
        uint8_t imagePacked = field[8];
        int localTable = (imagePacked & 0x80) != 0;
        int localBits = (imagePacked & 7) + 1;
        if (localTable && GifTakeDirect(3u << localBits, work) == nullptr) return kWalkFault;
        // The depth only grows over the walk: image n reports the largest
        // table of images 0 to n.
        int tableBits = localTable ? localBits : globalBits;
        if (tableBits > runningDepth) runningDepth = tableBits;
        if (int64_t{state->imageCount} == imageIndex) {
            WriteImageFields(runningDepth, imagePacked & 0x40, info, work);
        }
        ++state->imageCount;
        state->total += work->height;
        if (GifTakeDirect(1, work) == nullptr) return kWalkFault;  // LZW minimum code size
        GifSkipSubBlocks(work);
    }
}

}  // namespace

int32_t GifQueryInfoDetailed(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                             GifFileInfo* info, GifQueryOutcome* outcome) {
    outcome->completed = 0;
    outcome->imageCount = 0;
    SetErrorStatus(6);
    GifDecodeWork work{};
    QueryState state{0, 0};
    WalkEnd end = kWalkFault;
    try {
        if (!GifReadSource(fileName, memoryBlock, &work)) return 0;
        if (GifAllocDecodeWork(&work)) {
            end = WalkForInfo(imageIndex, info, &state, &work);
            if (end == kWalkCompleted) {
                info->imageCount = static_cast<uint16_t>(state.imageCount);
                outcome->completed = 1;
                SetErrorStatus(0);
            }
        }
    } catch (...) {
        // A catch-all, not a fault handler: every read is bounded, so only a
        // C++ exception from below could land here.
        end = kWalkFault;
        outcome->completed = 0;
        SetErrorStatus(6);
    }
    GifFreeDecodeWork(&work);
    outcome->imageCount = state.imageCount;
    if (end != kWalkCompleted) return 0;
    return static_cast<int32_t>(state.total < kTotalLimit ? state.total : kTotalLimit);
}

int32_t GifQueryInfo(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                     GifFileInfo* info) {
    GifQueryOutcome outcome;
    return GifQueryInfoDetailed(fileName, memoryBlock, imageIndex, info, &outcome);
}
