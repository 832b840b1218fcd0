// The stream walker: checks the signature, reads the logical screen
// descriptor and the colour tables, walks the blocks to the image descriptor
// that was asked for, builds a DIB of the right size, depth and colour table,
// and has the LZW decoder fill it. Relies on the source buffer for the
// workspace, the skips and the bounded direct reads at the cursor.
#include "read/gif_read.h"

namespace {

constexpr uint8_t kExtensionIntroducer = 0x21;
constexpr uint8_t kImageIntroducer = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint32_t kHeaderBytes = 40;

struct ImageDescriptor {
    uint16_t width;
    uint16_t height;
    int localTable;
    int localBits;
    int interlaced;
};

inline uint16_t ReadLittle16(const uint8_t* field) {
    return static_cast<uint16_t>(field[0] | field[1] << 8);
}

// Converts a table of 2^bits entries to RGBQUAD order as it is read, so the
// DIB's colour table is a straight copy later. 0 when it runs past the bound.
int TakeColourTable(int bits, RGBQUAD* palette, GifDecodeWork* work) {
    uint32_t entries = 1u << bits;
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

// Builds the DIB for the selected image and decodes into it. On 1 *dib is the
// unlocked result; on 0 it is freed and cleared. While the decoder runs *dib
// is set and locked, so the walker's guard can release it.
int LoadSelectedImage(const ImageDescriptor& image, int colourResolution, int globalBits,
                      uint32_t progressParam, HGLOBAL* dib, GifDecodeWork* work) {
    int tableBits = image.localTable ? image.localBits : globalBits;
    uint32_t entries = 1u << tableBits;
    int depth = colourResolution > tableBits ? colourResolution : tableBits;
    uint16_t bitCount = depth == 1 ? 1 : depth <= 4 ? 4 : 8;
    uint64_t stride = (uint64_t{image.width} * bitCount + 31) / 32 * 4;
    uint64_t pixelBytes = stride * image.height;
    uint64_t total = kHeaderBytes + uint64_t{entries} * 4 + pixelBytes;
    if (GifImageTooLarge(image.width, image.height, total)) return 0;

    *dib = GlobalAlloc(kMovableZeroed, total);
    if (*dib == 0) return 0;
    auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(*dib));
    if (header == nullptr) {
        GlobalFree(*dib);
        *dib = 0;
        return 0;
    }
    header->biSize = kHeaderBytes;
    header->biWidth = image.width;
    header->biHeight = image.height;  // positive: rows stored bottom-up
    header->biPlanes = 1;
    header->biBitCount = bitCount;
    header->biCompression = BI_RGB;
    header->biSizeImage = static_cast<uint32_t>(pixelBytes);
    header->biClrUsed = entries == (1u << bitCount) ? 0 : entries;

    // With neither table flag set this copies a global table that was never
    // filled: black entries.
    const RGBQUAD* table = image.localTable ? work->localPalette : work->globalPalette;
    auto* colours = reinterpret_cast<RGBQUAD*>(header + 1);
    for (uint32_t i = 0; i < entries; ++i) colours[i] = table[i];

    work->header = header;
    work->bits = reinterpret_cast<uint8_t*>(colours + entries);
    work->stride = static_cast<int32_t>(stride);
    int decoded = GifDecodeImage(image.width, image.interlaced, work, progressParam);
    if (!decoded) GifNoteDecodeFailure(work);
    GlobalUnlock(*dib);
    if (!decoded) {
        GlobalFree(*dib);
        *dib = 0;
        return 0;
    }
    return 1;
}

// The walk from the signature to the wanted image; 1 with *dib set, or 0.
int WalkToImage(int32_t imageIndex, uint32_t progressParam, HGLOBAL* dib, GifDecodeWork* work) {
    const uint8_t* field = GifTakeDirect(6, work);
    if (field == nullptr) return 0;
    char signature[7] = {};
    for (int i = 0; i < 6; ++i) signature[i] = static_cast<char>(field[i]);
    if (lstrcmpA(signature, "GIF87a") != 0 && lstrcmpA(signature, "GIF89a") != 0) {
        QxNoteFailure(QX_REASON_NOT_GIF);
        return 0;
    }

    // The screen size, background colour and aspect ratio play no part.
    field = GifTakeDirect(7, work);
    if (field == nullptr) return 0;
    uint8_t screenPacked = field[4];
    int globalTable = (screenPacked & 0x80) != 0;
    int colourResolution = ((screenPacked >> 4) & 7) + 1;
    int globalBits = (screenPacked & 7) + 1;  // defined even without a global table
    if (globalTable && !TakeColourTable(globalBits, work->globalPalette, work)) return 0;

    uint32_t imageCount = 0;
    for (;;) {
        const uint8_t* introducer = GifTakeDirect(1, work);
        if (introducer == nullptr) return 0;
        if (*introducer == kTrailer) QxNoteFailure(QX_REASON_NO_SUCH_IMAGE);
        if (introducer >= work->sourceEnd) QxNoteFailure(QX_REASON_NO_SUCH_IMAGE);
        if (*introducer == kTrailer) return 0;        // the wanted image is not there
        if (introducer >= work->sourceEnd) return 0;  // not a byte of the data
        if (*introducer == kExtensionIntroducer) {
            const uint8_t* label = GifTakeDirect(1, work);
            if (label == nullptr) return 0;
            GifSkipExtension(*label, work);
            continue;
        }
        if (*introducer != kImageIntroducer) continue;  // a stray byte

        field = GifTakeDirect(9, work);
        if (field == nullptr) return 0;
        ImageDescriptor image;
        image.width = ReadLittle16(field + 4);
        image.height = ReadLittle16(field + 6);
        image.localTable = (field[8] & 0x80) != 0;
        image.interlaced = (field[8] & 0x40) != 0;
        image.localBits = (field[8] & 7) + 1;
        work->width = image.width;
        work->height = image.height;
        // Read for every image, wanted or not: localPalette is the table most
        // recently read.
        if (image.localTable && !TakeColourTable(image.localBits, work->localPalette, work)) {
            return 0;
        }
        uint32_t number = imageCount++;
        if (int64_t{number} == imageIndex) {
            return LoadSelectedImage(image, colourResolution, globalBits, progressParam, dib, work);
        }
        // An earlier image costs one pass over its bytes, never a decode.
        if (GifTakeDirect(1, work) == nullptr) return 0;
        GifSkipSubBlocks(work);
    }
}

}  // namespace

HGLOBAL GifLoadImage(const char* fileName, HGLOBAL memoryBlock, int32_t imageIndex,
                     uint32_t progressParam) {
    GifDecodeWork work{};
    HGLOBAL dib = 0;
    try {
        if (!GifReadSource(fileName, memoryBlock, &work)) return 0;
        // On 0 the walk has already freed any DIB it made and cleared dib.
        if (GifAllocDecodeWork(&work)) (void)WalkToImage(imageIndex, progressParam, &dib, &work);
        if (dib == 0) QxNoteFailure(QX_REASON_TRUNCATED);  // its other ends: reads past the data
    } catch (...) {
        // Anything thrown from inside the walk ends the load like a fault: the
        // DIB, locked or not, goes with the workspace.
        GifReleaseBlock(&dib);
    }
    GifFreeDecodeWork(&work);
    return dib;
}
