// The block walker: the one walk over a GIF's blocks that the information
// query, the frame query, the loader, the append's frame walk and the
// reader's table all take. It checks the signature and reads the logical
// screen, then steps from block to block to the next image descriptor, with
// one dispatch over the extensions it meets: the graphic control and the
// looping extension are noted for the image and the stream, a comment is
// copied where a caller asked for it, and every extension is stepped over.
// Bytes that begin no block it knows are taken one at a time as possible
// introducers, and counted, as viewers skip them. Relies on the source
// buffer for the bounded direct reads at the cursor and the skips.
#include <cstring>

#include "common/gif_format.h"
#include "read/gif_read.h"

namespace {

// The byte at a position that a walker reaches from a field it took, before
// sourceEnd + kSourcePadBytes and before the cursor moves again: the data
// byte, or 0 for one of the zero bytes after the data.
uint8_t GifByteAt(const uint8_t* at, const GifDecodeWork* work) {
    return at < work->sourceEnd ? *at : 0;
}

// Whether the bytes label[0] .. label[count - 1] are data: an extension cut
// short by the end of the data tells nothing.
int InData(const uint8_t* label, size_t count, const GifDecodeWork* work) {
    return label < work->sourceEnd && static_cast<size_t>(work->sourceEnd - label) >= count;
}

constexpr int kCommentLimit = 2047;  // characters kept, before the zero

// Copies the comment's sub-blocks, joined, into text (when it is set),
// reading at a pointer of its own so the cursor stays on the label for the
// skip that follows. 0 when a read would reach beyond the zero bytes after
// the data: a comment announced longer than that is data that ends early,
// for every walk alike, so that the queries agree on such a stream whether
// they keep comments or not.
int MeasureComment(const uint8_t* at, char* text, const GifDecodeWork* work) {
    const uint8_t* limit = work->sourceEnd + kSourcePadBytes;
    int length = 0;
    if (at >= limit) return 0;
    for (int blockLength = GifByteAt(at++, work); blockLength != 0;
         blockLength = GifByteAt(at++, work)) {
        for (int i = 0; i < blockLength; ++i) {
            if (at >= limit) return 0;
            const char letter = static_cast<char>(GifByteAt(at++, work));
            if (text != nullptr) {
                text[length] = letter;
                text[length + 1] = '\0';
            }
            ++length;
            // The copy stops here, and so does the walk's look at the bounds.
            if (length == kCommentLimit) return 1;
        }
        if (at >= limit) return 0;
    }
    return 1;
}

// The graphic control extension describes the next image. As viewers take
// it, the last one before the image counts, and one whose block is not of 4
// bytes in the data leaves the image without any.
void NoteControl(const uint8_t* label, GifWalkNotes* notes, const GifDecodeWork* work) {
    notes->controlSeen = 0;
    if (!InData(label, 2 + kGifControlBlockBytes, work) || label[1] != kGifControlBlockBytes) {
        return;
    }
    notes->controlSeen = 1;
    notes->controlPacked = label[2];
    notes->controlDelay = GifReadLittle16(label + 3);
    notes->controlTransparent = label[5];
}

// The first looping extension of the stream gives its loop count.
void NoteLooping(const uint8_t* label, GifWalkNotes* notes, const GifDecodeWork* work) {
    if (notes->loopSeen || !InData(label, 17, work) || label[1] != kGifApplicationIdBytes) return;
    const uint8_t* identifier = label + 2;
    if (std::memcmp(identifier, kGifLoopingNetscape, kGifApplicationIdBytes) != 0 &&
        std::memcmp(identifier, kGifLoopingAnimExts, kGifApplicationIdBytes) != 0) {
        return;
    }
    if (label[13] < 3 || label[14] != 1) return;
    notes->loopCount = GifReadLittle16(label + 15);
    notes->loopSeen = 1;
}

// The one extension dispatch. The cursor stands after the label; the
// extension is read in place at the label, with its own bounds, and then
// stepped over. 0 when the walk must end as a fault.
int TakeExtension(const uint8_t* label, GifWalkNotes* notes, GifDecodeWork* work) {
    switch (*label) {
        case kGifControlLabel:
            NoteControl(label, notes, work);
            break;
        case kGifApplicationLabel:
            NoteLooping(label, notes, work);
            break;
        case kGifCommentLabel:
            if (!MeasureComment(label + 1, notes->commentText, work)) return 0;
            break;
        case kGifPlainTextLabel:
            break;
        default:
            // An unknown label says nothing about its length: its introducer
            // and label are ignored, and what follows is taken byte by byte.
            notes->skippedBytes += 2;
            break;
    }
    notes->extensionSinceImage = 1;
    GifSkipExtension(*label, work);
    return 1;
}

}  // namespace

GifHeadEnd GifWalkHeader(int convertTable, GifStreamHead* head, GifDecodeWork* work) {
    std::memset(head, 0, sizeof *head);
    const uint8_t* field = GifTakeDirect(kGifSignatureBytes, work);
    if (field == nullptr) return kGifHeadFault;
    char signature[kGifSignatureBytes + 1] = {};
    std::memcpy(signature, field, kGifSignatureBytes);
    if (lstrcmpA(signature, kGifSignature87a) == 0) {
        head->version = 6;
    } else if (lstrcmpA(signature, kGifSignature89a) == 0) {
        head->version = 7;
    } else {
        return kGifHeadRefused;
    }
    field = GifTakeDirect(kGifScreenBytes, work);
    if (field == nullptr) return kGifHeadFault;
    head->screenRead = 1;
    head->screenWidth = GifReadLittle16(field);
    head->screenHeight = GifReadLittle16(field + 2);
    head->screenPacked = field[4];
    head->backgroundIndex = field[5];
    head->globalTable = (field[4] & kGifTableFlag) != 0;
    head->colorResolution = GifColorResolution(field[4]);
    head->globalBits = GifTableBits(field[4]);  // defined even without a global table
    if (!head->globalTable) return kGifHeadRead;
    const int taken = convertTable ? GifTakeColorTable(head->globalBits, work->globalPalette, work)
                                   : GifTakeDirect(3u << head->globalBits, work) != nullptr;
    return taken ? kGifHeadRead : kGifHeadFault;
}

int GifTakeColorTable(int bits, RGBQUAD* palette, GifDecodeWork* work) {
    const uint32_t entries = 1u << bits;
    const uint8_t* table = GifTakeDirect(3 * entries, work);
    if (table == nullptr) return 0;
    for (uint32_t i = 0; i < entries; ++i, table += 3) {
        palette[i].rgbRed = table[0];
        palette[i].rgbGreen = table[1];
        palette[i].rgbBlue = table[2];
        palette[i].rgbReserved = 0;
    }
    return 1;
}

void GifDescribeImage(const uint8_t* descriptor, GifImageHead* image) {
    std::memcpy(image->descriptor, descriptor, kGifDescriptorBytes);
    image->left = GifReadLittle16(descriptor);
    image->top = GifReadLittle16(descriptor + 2);
    image->width = GifReadLittle16(descriptor + 4);
    image->height = GifReadLittle16(descriptor + 6);
    image->localTable = (descriptor[8] & kGifTableFlag) != 0;
    image->interlaced = (descriptor[8] & kGifInterlacedFlag) != 0;
    image->localBits = GifTableBits(descriptor[8]);
}

GifStep GifWalkToImage(int convertTable, GifWalkNotes* notes, GifImageHead* image,
                       GifDecodeWork* work) {
    // What was noted for the image before this one is spent.
    notes->controlSeen = 0;
    notes->skippedBytes = 0;
    notes->extensionSinceImage = 0;
    for (;;) {
        const uint8_t* introducer = GifTakeDirect(1, work);
        if (introducer == nullptr) return kGifStepFault;
        if (*introducer == kGifTrailer) return kGifStepTrailer;
        // A GIF without trailer is read as far as its data goes.
        if (introducer >= work->sourceEnd) return kGifStepDataEnd;
        if (*introducer == kGifExtensionIntroducer) {
            const uint8_t* label = GifTakeDirect(1, work);
            if (label == nullptr) return kGifStepFault;
            if (!TakeExtension(label, notes, work)) return kGifStepFault;
            continue;
        }
        if (*introducer != kGifImageIntroducer) {
            ++notes->skippedBytes;  // a stray byte
            continue;
        }

        const uint8_t* field = GifTakeDirect(kGifDescriptorBytes, work);
        if (field == nullptr) return kGifStepFault;
        GifDescribeImage(field, image);
        work->width = image->width;
        work->height = image->height;
        // A table stepped over unread fails at the same bound as one read.
        if (image->localTable) {
            const int taken = convertTable
                                  ? GifTakeColorTable(image->localBits, work->localPalette, work)
                                  : GifTakeDirect(3u << image->localBits, work) != nullptr;
            if (!taken) return kGifStepFault;
        }
        image->dataOffset = GifSourceOffset(work);
        return kGifStepImage;
    }
}

int GifSkipImageData(GifDecodeWork* work) {
    if (GifTakeDirect(1, work) == nullptr) return -1;  // LZW minimum code size
    GifSkipSubBlocks(work);
    // The skip ends just after a terminator, or after the first zero past the
    // data when the chain was cut short.
    return work->cursor <= work->sourceEnd ? 1 : 0;
}

int GifWalkEndReason(GifStep end, const GifWalkNotes& notes) {
    if (end == kGifStepTrailer) return QX_REASON_NO_SUCH_IMAGE;
    // The data ended between blocks. Right after an extension the image it
    // was meant for is what is missing: the data ends early.
    if (end == kGifStepDataEnd && notes.extensionSinceImage == 0) return QX_REASON_NO_SUCH_IMAGE;
    return QX_REASON_TRUNCATED;
}
