// The walk shared by the queries, and the information query built on it. The
// walk goes over a whole GIF without decoding it and tells a visitor what it
// meets; the information query fills the host's GifFileInfo with the version,
// the size, depth and interlacing of one image, the image count and the last
// comment, and its result is the sum of the image heights. Relies on the
// source buffer for the workspace, the skips and the bounded direct reads at
// the cursor.
#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

// The byte at a position that a walker reaches from a field it took, before
// sourceEnd + kSourcePadBytes and before the cursor moves again: the data
// byte, or 0 for one of the zero bytes after the data.
uint8_t GifByteAt(const uint8_t* at, const GifDecodeWork* work) {
    return at < work->sourceEnd ? *at : 0;
}

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageIntroducer = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr int kCommentLimit = 2047;  // characters kept, before the zero
constexpr int64_t kTotalLimit = 0x7FFFFFFF;

inline uint16_t ReadLittle16(const uint8_t* field) {
    return static_cast<uint16_t>(field[0] | field[1] << 8);
}

GifWalkEnd WalkStream(const GifQueryVisitor& visitor, uint32_t* imageCount, GifDecodeWork* work) {
    const uint8_t* field = GifTakeDirect(6, work);
    if (field == nullptr) return kGifWalkFault;
    char signature[7] = {};
    for (int i = 0; i < 6; ++i) signature[i] = static_cast<char>(field[i]);
    int version = 0;
    if (lstrcmpA(signature, "GIF87a") == 0) {
        version = 6;
    } else if (lstrcmpA(signature, "GIF89a") == 0) {
        version = 7;
    } else {
        return kGifWalkRefused;
    }

    field = GifTakeDirect(7, work);
    if (field == nullptr) return kGifWalkFault;
    visitor.header(visitor.context, version, field);
    uint8_t screenPacked = field[4];
    int globalBits = GifTableBits(screenPacked);
    if ((screenPacked & kGifTableFlag) != 0 && GifTakeDirect(3u << globalBits, work) == nullptr) {
        return kGifWalkFault;
    }

    for (;;) {
        const uint8_t* introducer = GifTakeDirect(1, work);
        if (introducer == nullptr) return kGifWalkFault;
        if (*introducer == kTrailer) return kGifWalkCompleted;
        // A GIF without trailer is reported as far as its data goes.
        if (introducer >= work->sourceEnd) return kGifWalkCompleted;
        if (*introducer == kExtensionIntroducer) {
            const uint8_t* label = GifTakeDirect(1, work);
            if (label == nullptr) return kGifWalkFault;
            if (!visitor.extension(visitor.context, label, work)) return kGifWalkFault;
            GifSkipExtension(*label, work);
            continue;
        }
        if (*introducer != kImageIntroducer) continue;

        field = GifTakeDirect(9, work);
        if (field == nullptr) return kGifWalkFault;
        work->width = ReadLittle16(field + 4);
        work->height = ReadLittle16(field + 6);
        uint8_t imagePacked = field[8];
        if ((imagePacked & kGifTableFlag) != 0 &&
            GifTakeDirect(3u << GifTableBits(imagePacked), work) == nullptr) {
            return kGifWalkFault;
        }
        const uint32_t number = (*imageCount)++;
        visitor.image(visitor.context, number, field, work);
        if (GifTakeDirect(1, work) == nullptr) return kGifWalkFault;  // LZW minimum code size
        GifSkipSubBlocks(work);
        // The skip ends just after a terminator, or after the first zero past
        // the data when the chain was cut short.
        if (visitor.imageData != nullptr) {
            visitor.imageData(visitor.context, number, work->cursor <= work->sourceEnd ? 1 : 0);
        }
    }
}

// ---- The information query's visitor ----

struct InfoState {
    GifFileInfo* info;
    int32_t imageIndex;  // 0 or more
    int runningDepth;
    int globalBits;
    int64_t total;  // kept wide: many tall images must not wrap it
};

void InfoHeader(void* context, int version, const uint8_t* screen) {
    auto* state = static_cast<InfoState*>(context);
    state->info->gifVersion = static_cast<uint16_t>(version);
    state->runningDepth = GifColourResolution(screen[4]);
    state->globalBits = GifTableBits(screen[4]);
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

int InfoExtension(void* context, const uint8_t* label, const GifDecodeWork* work) {
    auto* state = static_cast<InfoState*>(context);
    return *label != kCommentLabel || CaptureComment(label + 1, state->info, work);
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

void InfoImage(void* context, uint32_t number, const uint8_t* descriptor,
               const GifDecodeWork* work) {
    auto* state = static_cast<InfoState*>(context);
    uint8_t imagePacked = descriptor[8];
    int localTable = (imagePacked & kGifTableFlag) != 0;
    // The depth only grows over the walk: image n reports the largest table
    // of images 0 to n.
    int tableBits = localTable ? GifTableBits(imagePacked) : state->globalBits;
    if (tableBits > state->runningDepth) state->runningDepth = tableBits;
    if (int64_t{number} == state->imageIndex) {
        WriteImageFields(state->runningDepth, imagePacked & kGifInterlacedFlag, state->info, work);
    }
    state->total += work->height;
}

}  // namespace

GifWalkEnd GifWalkQuery(const char* fileName, HGLOBAL memoryBlock, const GifQueryVisitor& visitor,
                        uint32_t* imageCount) {
    *imageCount = 0;
    GifDecodeWork work{};
    GifWalkEnd end = kGifWalkFault;
    try {
        // The query decodes nothing, but prepares the workspace in full, as
        // the loader does.
        if (!GifReadSource(fileName, memoryBlock, &work)) return kGifWalkFault;
        if (GifAllocDecodeWork(&work)) {
            end = WalkStream(visitor, imageCount, &work);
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
    const GifQueryVisitor visitor{&state, InfoHeader, InfoExtension, InfoImage, nullptr};
    const GifWalkEnd end = GifWalkQuery(fileName, memoryBlock, visitor, &outcome->imageCount);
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
