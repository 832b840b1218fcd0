// The reader's compose: the logical screen as a viewer shows an image of the
// animation, built with the screen rules of common/gif_canvas.h (the same
// ones the writer's optimiser uses). The reader keeps the screen as it was
// after the image composed last, before that image's disposal, and for
// disposal 3 what lay under it; composing in ascending order draws one image
// each. Otherwise, and wherever it costs less, a compose starts again from
// the latest image up to the one asked for whose screen the table alone
// tells: the first image, one after an image that clears the whole screen,
// or an opaque image that covers it. Each image drawn is loaded through the
// reader's load, so compose fails as that load fails; the images whose load
// matters, from that image to the one asked for, depend on the index alone,
// never on the calls before.
#include <cstring>

#include "common/gif_canvas.h"
#include "common/gif_format.h"
#include "read/gif_reader.h"

namespace {

constexpr uint32_t kHeaderBytes = 40;

struct ImagePlace {
    uint32_t left;  // where the image's top-left corner goes
    uint32_t top;
    GifRect rect;  // the part of it on the screen
    int32_t disposal;
    int32_t transparentIndex;
};

ImagePlace PlaceOf(const GifReader& reader, int64_t index) {
    GifImageHead image;
    GifWalkNotes notes;
    GifImageHeadOf(reader.table[index], &image, &notes);
    GifFrameInfo record;
    GifFillFrameImage(image, notes, &record);
    ImagePlace place;
    place.left = image.left;
    place.top = image.top;
    place.rect = GifClipToScreen(image.left, image.top, image.width, image.height,
                                 reader.stream.screenWidth, reader.stream.screenHeight);
    place.disposal = record.disposal;
    place.transparentIndex = record.transparentIndex;
    return place;
}

bool CoversScreen(const GifReader& reader, const GifRect& rect) {
    return rect.left == 0 && rect.top == 0 && rect.width == reader.stream.screenWidth &&
           rect.height == reader.stream.screenHeight;
}

// The canvas is stored as the DIB stores it, bottom-up, so that the result
// is one copy.
GifCanvas CanvasOf(const GifReader& reader) {
    const uint32_t width = reader.stream.screenWidth;
    const uint32_t height = reader.stream.screenHeight;
    GifCanvas canvas;
    canvas.width = width;
    canvas.height = height;
    canvas.rowStep = -static_cast<ptrdiff_t>(width);
    canvas.top = reader.canvas + (height == 0 ? 0 : size_t{height - 1} * width);
    return canvas;
}

// The latest image after image after (-1: from the first) and up to index
// from which composing image index can start on a cleared screen; -1 when
// none lies after it.
int64_t RebuildPoint(const GifReader& reader, int64_t index, int64_t after) {
    for (int64_t start = index; start > after; --start) {
        if (start == 0) return 0;
        const ImagePlace before = PlaceOf(reader, start - 1);
        if (before.disposal == 2 && CoversScreen(reader, before.rect)) return start;
        // An opaque image over the whole screen hides what came before, unless
        // its disposal 3 needs that back.
        const ImagePlace place = PlaceOf(reader, start);
        if (place.transparentIndex < 0 && CoversScreen(reader, place.rect) &&
            !GifDisposalRestores(place.disposal)) {
            return start;
        }
    }
    return -1;
}

// Keeps what lies under image index, for its disposal 3.
int SaveUnder(GifReader* reader, const GifCanvas& canvas, const ImagePlace& place) {
    // Two 16-bit sides: the product cannot overflow.
    const uint64_t pixels = uint64_t{place.rect.width} * place.rect.height;
    if (pixels == 0) return 1;  // nothing on the screen to keep
    if (pixels > reader->savedCapacity) {
        GifReleaseBlock(&reader->savedHandle);
        reader->savedCapacity = 0;
        if (!GifTakeLockedBlock(static_cast<size_t>(pixels * 4), &reader->savedHandle,
                                &reader->saved, GMEM_MOVEABLE)) {
            return 0;
        }
        reader->savedCapacity = pixels;
    }
    GifCanvasSave(canvas, place.rect, reader->saved);
    return 1;
}

int DrawImage(GifReader* reader, const GifCanvas& canvas, int64_t index, uint32_t progressParam) {
    const ImagePlace place = PlaceOf(*reader, index);
    if (GifDisposalRestores(place.disposal) && !SaveUnder(reader, canvas, place)) return 0;
    HGLOBAL dib = GifReaderLoad(reader, static_cast<int32_t>(index), progressParam);
    if (dib == 0) return 0;
    const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
    if (header == nullptr) {
        GlobalFree(dib);
        return 0;
    }
    const uint32_t entries = static_cast<uint32_t>(DibNumColors(header));
    const auto* table = reinterpret_cast<const uint8_t*>(header + 1);
    GifCanvasColors colors;
    GifCanvasColorsOf(table, entries, place.transparentIndex, &colors);
    const uint32_t width = static_cast<uint32_t>(header->biWidth);
    const uint32_t height = static_cast<uint32_t>(header->biHeight);
    const ptrdiff_t stride = static_cast<ptrdiff_t>(DibRowBytes(width, header->biBitCount));
    const uint8_t* bits = table + size_t{entries} * 4;
    GifIndexImage image;
    image.firstRow = bits + (height == 0 ? 0 : static_cast<ptrdiff_t>(height - 1) * stride);
    image.rowBytes = -stride;
    image.bitCount = header->biBitCount;
    image.width = width;
    image.height = height;
    GifCanvasDraw(canvas, image, place.left, place.top, colors);
    GlobalUnlock(dib);
    GlobalFree(dib);
    return 1;
}

int TakeCanvas(GifReader* reader, uint64_t pixels) {
    if (reader->canvasHandle != 0) return 1;
    // A screen without pixels still gets a block, so the canvas has an address.
    return GifTakeLockedBlock(static_cast<size_t>(pixels == 0 ? 4 : pixels * 4),
                              &reader->canvasHandle, &reader->canvas);
}

HGLOBAL CopyOut(const GifReader& reader, uint64_t pixels) {
    HGLOBAL dib = 0;
    BITMAPINFOHEADER* header = nullptr;
    if (!GifTakeLockedBlock(static_cast<size_t>(kHeaderBytes + pixels * 4), &dib, &header,
                            GMEM_MOVEABLE)) {
        return 0;
    }
    std::memset(header, 0, kHeaderBytes);
    header->biSize = kHeaderBytes;
    header->biWidth = static_cast<int32_t>(reader.stream.screenWidth);
    header->biHeight = static_cast<int32_t>(reader.stream.screenHeight);  // bottom-up
    header->biPlanes = 1;
    header->biBitCount = 32;
    header->biCompression = BI_RGB;
    header->biSizeImage = static_cast<uint32_t>(pixels * 4);
    std::memcpy(header + 1, reader.canvas, static_cast<size_t>(pixels * 4));
    GlobalUnlock(dib);
    return dib;
}

}  // namespace

HGLOBAL GifReaderCompose(GifReader* reader, int32_t imageIndex, uint32_t progressParam) {
    if (imageIndex < 0 || static_cast<uint32_t>(imageIndex) >= reader->imageCount) {
        QxNoteFailure(reader->loadEndReason);
        return 0;
    }
    // Two 16-bit sides: the product cannot overflow.
    const uint64_t pixels = uint64_t{reader->stream.screenWidth} * reader->stream.screenHeight;
    const uint64_t limit = QXGetPixelLimit();
    if (kHeaderBytes + pixels * 4 >= QX_BLOCK_LIMIT || (limit != 0 && pixels > limit)) {
        QxNoteFailure(QX_REASON_TOO_LARGE);
        return 0;
    }
    if (!TakeCanvas(reader, pixels)) return 0;
    const GifCanvas canvas = CanvasOf(*reader);
    // The screen goes on from the last compose unless a point at which it
    // can be rebuilt lies between: then from there, which costs less, and
    // which makes the images drawn, and so whether an image that does not
    // load fails the call, the same in any order of calls.
    const bool onward = reader->composed >= 0 && reader->composed <= imageIndex;
    int64_t next = RebuildPoint(*reader, imageIndex, onward ? reader->composed : -1);
    if (next < 0) {
        next = reader->composed + 1;
        if (reader->composed < imageIndex) {
            const ImagePlace last = PlaceOf(*reader, reader->composed);
            GifCanvasDispose(canvas, last.rect, last.disposal, reader->saved);
        }
    } else {
        GifCanvasClear(canvas, {0, 0, canvas.width, canvas.height});
    }
    // Until the screen is whole again it shows nothing that can be continued.
    reader->composed = -1;
    for (int64_t index = next; index <= imageIndex; ++index) {
        if (index > next) {
            const ImagePlace before = PlaceOf(*reader, index - 1);
            GifCanvasDispose(canvas, before.rect, before.disposal, reader->saved);
        }
        if (!DrawImage(reader, canvas, index, progressParam)) return 0;
    }
    reader->composed = imageIndex;
    return CopyOut(*reader, pixels);
}
