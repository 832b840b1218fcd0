/*
 * Runs giflib over byte vectors in both directions. Decoding feeds giflib through a read callback,
 * slurps the whole GIF, then copies screen, frames and trailing comments into plain structs that
 * need no giflib memory. Encoding lets giflib append to the caller's vector through a write
 * callback, first the screen and its extensions, then image by image, then the trailer. Both
 * callbacks find their state through giflib's UserData pointer, so the source or vector must stay
 * put while the file is open. An encoder failure is kept in ok_ and stops the later images.
 */
#include "giflib_codec.h"

#include <algorithm>
#include <cstring>

#include "gif_bytes.h"

// ---- Decoding ----

GiflibSlurp::GiflibSlurp(const uint8_t* data, size_t size) : source_{data, size, 0} {
    // source_ is already set here, as DGifOpen calls Read at once for the signature.
    int error = 0;
    file_ = DGifOpen(&source_, Read, &error);
    ok_ = file_ != nullptr && DGifSlurp(file_) == GIF_OK;
}

GiflibSlurp::~GiflibSlurp() {
    int error = 0;
    if (file_ != nullptr) DGifCloseFile(file_, &error);
}

int GiflibSlurp::Read(GifFileType* file, GifByteType* buffer, int count) {
    auto* source = static_cast<Source*>(file->UserData);
    // position never passes size, so the subtraction cannot wrap. At the end take is 0, and giflib
    // sees the short count as a failed read.
    const size_t take = std::min(static_cast<size_t>(count), source->size - source->position);
    if (take > 0) std::memcpy(buffer, source->data + source->position, take);
    source->position += take;
    return static_cast<int>(take);
}

namespace {

std::vector<RGBQUAD> ColorsOf(const ColorMapObject* map) {
    std::vector<RGBQUAD> colors;
    if (map == nullptr) return colors;
    for (int c = 0; c < map->ColorCount; ++c) {
        RGBQUAD quad{};
        quad.rgbRed = map->Colors[c].Red;
        quad.rgbGreen = map->Colors[c].Green;
        quad.rgbBlue = map->Colors[c].Blue;
        colors.push_back(quad);
    }
    return colors;
}

bool IsLoopingIdentifier(const ExtensionBlock& block) {
    // The length is tested first, so memcmp never reads beyond a shorter block.
    return block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
           (std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0 ||
            std::memcmp(block.Bytes, "ANIMEXTS1.0", 11) == 0);
}

// giflib keeps an application extension as its identifier block followed by
// its data blocks; the loop sub-block is 1 and a 16-bit count.
int LoopCountIn(const ExtensionBlock* blocks, int count) {
    // Each step looks at a pair of blocks, so a count of 0 or 1 never touches the pointer, which
    // may then be null.
    for (int i = 0; i + 1 < count; ++i) {
        const ExtensionBlock& data = blocks[i + 1];
        if (!IsLoopingIdentifier(blocks[i]) || data.Function != CONTINUE_EXT_FUNC_CODE ||
            data.ByteCount < 3 || data.Bytes[0] != 1) {
            continue;
        }
        // Low byte first: data bytes 1, 0x2C, 0x01 give 0x2C + 256 = 300. A stored count of 0 is
        // returned as 0, distinct from the -1 for none.
        return data.Bytes[1] | data.Bytes[2] << 8;
    }
    return -1;
}

}  // namespace

// Everything is copied out, because slurp frees giflib's memory on return.
GiflibGif DecodeWithGiflib(const std::vector<uint8_t>& bytes) {
    GiflibGif result;
    const GiflibSlurp slurp(bytes);
    if (!slurp.ok()) return result;
    const GifFileType* gif = slurp.file();
    result.ok = true;
    result.screenWidth = gif->SWidth;
    result.screenHeight = gif->SHeight;
    result.backgroundIndex = gif->SBackGroundColor;
    result.globalTable = gif->SColorMap != nullptr;
    result.globalColors = ColorsOf(gif->SColorMap);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& saved = gif->SavedImages[i];
        GiflibFrame frame;
        frame.left = saved.ImageDesc.Left;
        frame.top = saved.ImageDesc.Top;
        frame.width = saved.ImageDesc.Width;
        frame.height = saved.ImageDesc.Height;
        frame.interlaced = saved.ImageDesc.Interlace;
        frame.localTable = saved.ImageDesc.ColorMap != nullptr;
        // With neither a local nor a global table the map is null and the colours stay empty.
        frame.colors = ColorsOf(frame.localTable ? saved.ImageDesc.ColorMap : gif->SColorMap);
        // One byte per pixel, whatever the code size. The cast makes the product size_t, so large
        // dimensions don't overflow int.
        frame.pixels.assign(saved.RasterBits,
                            saved.RasterBits + static_cast<size_t>(frame.width) * frame.height);
        GraphicsControlBlock control;
        // giflib's look-up takes a non-const file but only reads it.
        if (DGifSavedExtensionToGCB(const_cast<GifFileType*>(gif), i, &control) == GIF_OK) {
            frame.delay = control.DelayTime;
            frame.transparentIndex = control.TransparentColor;
            frame.disposal = control.DisposalMode;
            frame.userInput = control.UserInputFlag;
        }
        for (int e = 0; e < saved.ExtensionBlockCount; ++e) {
            const ExtensionBlock& block = saved.ExtensionBlocks[e];
            // giflib attaches to an image the blocks that came before it, so image 0 holds those
            // ahead of the first image. The identifier alone sets looping, even without a loop
            // sub-block.
            if (i == 0 && block.Function == APPLICATION_EXT_FUNC_CODE && block.ByteCount == 11 &&
                std::memcmp(block.Bytes, "NETSCAPE2.0", 11) == 0) {
                result.looping = true;
            }
        }
        // The first count found stays, 0 included, since only -1 lets the search go on.
        if (result.loopCount < 0) {
            result.loopCount = LoopCountIn(saved.ExtensionBlocks, saved.ExtensionBlockCount);
        }
        result.frames.push_back(std::move(frame));
    }
    if (result.loopCount < 0) {
        result.loopCount = LoopCountIn(gif->ExtensionBlocks, gif->ExtensionBlockCount);
    }
    // Blocks after the last image are kept apart by giflib.
    std::string comment;
    bool inComment = false;
    for (int e = 0; e < gif->ExtensionBlockCount; ++e) {
        const ExtensionBlock& block = gif->ExtensionBlocks[e];
        if (block.Function == COMMENT_EXT_FUNC_CODE) {
            // A comment is stored once the next one begins, as its text may span blocks: 300 bytes
            // in full sub-blocks come as 255 and then 45, joined into one string.
            if (inComment) result.comments.push_back(comment);
            comment.assign(reinterpret_cast<const char*>(block.Bytes),
                           static_cast<size_t>(block.ByteCount));
            inComment = true;
        } else if (block.Function == CONTINUE_EXT_FUNC_CODE && inComment) {
            comment.append(reinterpret_cast<const char*>(block.Bytes),
                           static_cast<size_t>(block.ByteCount));
        }
    }
    // The last comment has no successor to store it.
    if (inComment) result.comments.push_back(comment);
    return result;
}

// ---- Encoding ----

GiflibColorMap::GiflibColorMap(const std::vector<RGBQUAD>& palette) {
    std::vector<GifColorType> colors;
    colors.reserve(palette.size());
    for (const RGBQUAD& entry : palette) {
        // Copied field by field, since RGBQUAD starts with blue and giflib's colour with red.
        colors.push_back({entry.rgbRed, entry.rgbGreen, entry.rgbBlue});
    }
    // giflib copies the colours, so the local vector may go. It returns null when the count is not
    // a power of two.
    map_ = GifMakeMapObject(static_cast<int>(colors.size()), colors.data());
}

GiflibColorMap::~GiflibColorMap() { GifFreeMapObject(map_); }

GiflibEncoder::GiflibEncoder(const GiflibScreen& screen, std::vector<uint8_t>& out) {
    out.clear();
    int error = 0;
    file_ = EGifOpen(&out, Write, &error);
    // ok_ is still false here, so Put and Finish both report failure.
    if (file_ == nullptr) return;
    // Must come before the screen descriptor, whose call writes the signature.
    EGifSetGifVersion(file_, screen.gif89);
    ok_ = EGifPutScreenDesc(file_, screen.width, screen.height, screen.colorResolution, 0,
                            screen.globalTable) == GIF_OK;
    if (ok_ && screen.looping) {
        // Sub-block id 1, then a 16-bit count of 0, which means endless looping.
        static const uint8_t kLoopForever[3] = {1, 0, 0};
        ok_ = EGifPutExtensionLeader(file_, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
              EGifPutExtensionBlock(file_, 11, "NETSCAPE2.0") == GIF_OK &&
              EGifPutExtensionBlock(file_, 3, kLoopForever) == GIF_OK &&
              EGifPutExtensionTrailer(file_) == GIF_OK;
    }
    if (ok_ && screen.comment != nullptr) ok_ = EGifPutComment(file_, screen.comment) == GIF_OK;
}

GiflibEncoder::~GiflibEncoder() {
    int error = 0;
    // Reached with an open file only when Finish was not called. Closing still writes to the
    // vector, so that must outlive the encoder.
    if (file_ != nullptr) EGifCloseFile(file_, &error);
}

int GiflibEncoder::Write(GifFileType* file, const GifByteType* data, int count) {
    auto* out = static_cast<std::vector<uint8_t>*>(file->UserData);
    out->insert(out->end(), data, data + count);
    return count;
}

bool GiflibEncoder::Put(const GiflibImage& image) {
    if (!ok_) return false;
    if (image.control >= 0) {
        // The delay goes low byte first: 300 becomes 0x2C, 0x01. The last byte, the transparent
        // index, is fixed at 0.
        const uint8_t block[4] = {static_cast<uint8_t>(image.control),
                                  static_cast<uint8_t>(image.delay & 0xFF),
                                  static_cast<uint8_t>(image.delay >> 8), 0};
        ok_ = EGifPutExtension(file_, GRAPHICS_EXT_FUNC_CODE, 4, block) == GIF_OK;
    }
    ok_ = ok_ && EGifPutImageDesc(file_, image.left, image.top, image.width, image.height,
                                  image.interlaced, image.localTable) == GIF_OK;
    // See GiflibImage: giflib writes to the rows, but changes no index that fits.
    auto* pixels = const_cast<GifPixelType*>(image.pixels);
    const size_t width = static_cast<size_t>(image.width);
    // EGifPutLine writes rows in the order given, so interlacing happens here. For height 10 the
    // passes send rows 0 8, then 4, then 2 6, then 1 3 5 7 9.
    const int passes = image.interlaced ? 4 : 1;
    for (int pass = 0; ok_ && pass < passes; ++pass) {
        const int first = image.interlaced ? kInterlaceFirstRow[pass] : 0;
        const int step = image.interlaced ? kInterlaceStep[pass] : 1;
        for (int row = first; ok_ && row < image.height; row += step) {
            ok_ = EGifPutLine(file_, pixels + static_cast<size_t>(row) * width, image.width) ==
                  GIF_OK;
        }
    }
    // Done after a failed row too. The pointer is cleared because closing the file would free the
    // same map again.
    if (image.localTable != nullptr && file_->Image.ColorMap != nullptr) {
        // giflib drops its copy of a local table without freeing it when the
        // next image has no table of its own.
        GifFreeMapObject(file_->Image.ColorMap);
        file_->Image.ColorMap = nullptr;
    }
    return ok_;
}

bool GiflibEncoder::Finish() {
    int error = 0;
    if (file_ == nullptr) return false;
    // Closes even after an earlier failure, and ok_ can only turn false here. Clearing file_ keeps
    // the destructor from closing twice and makes a second Finish return false.
    if (EGifCloseFile(file_, &error) != GIF_OK) ok_ = false;
    file_ = nullptr;
    return ok_;
}

std::vector<uint8_t> EncodeWithGiflib(const GiflibScreen& screen,
                                      const std::vector<GiflibImage>& images) {
    std::vector<uint8_t> out;
    GiflibEncoder encoder(screen, out);
    // Put's results can be ignored: after one failure the rest do nothing, and Finish reports it.
    for (const GiflibImage& image : images) encoder.Put(image);
    if (!encoder.Finish()) out.clear();
    return out;
}
