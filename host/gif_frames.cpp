// The plug-in's animation reader and writer for qxgif (see gif_frames.h).
#include "gif_frames.h"

#include <qx/comlib.h>

#include <cstring>

#include "bmp.h"

namespace qxgif {
namespace {

// The message is taken by value, so a caller can build it from *error itself, as in what + *error,
// before the assignment replaces that text. The constant false lets a failing path end in one
// return statement.
bool Fail(std::string* error, std::string message) {
    *error = std::move(message);
    return false;
}

// The lowest byte comes first, so 28 00 00 00 gives 40 whatever the host's byte order or the
// data's alignment. The caller must have checked that at + 3 lies within the span.
uint32_t Read32(std::span<const uint8_t> bytes, size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

// The bytes of a DIB the plug-in gave, which the caller then owns.
bool TakeDib(HGLOBAL handle, std::vector<uint8_t>* bytes) {
    // Owning the block from here on releases it on either outcome. A handle of 0, a failed Load or
    // Compose, ends the expression below before any bytes are asked for.
    const OwnedBlock block(handle);
    return handle != 0 && BytesOfBlock(block.Get(), bytes);
}

}  // namespace

GifReader::~GifReader() {
    // The handle is still 0 when Open was not reached or failed, and then there is nothing to
    // close.
    if (handle_ != 0) (void)plugin_.closeReader(handle_);
}

bool GifReader::Open(const GifSource& source, uint32_t progressParam, std::string* error) {
    if (!plugin_.HasReader()) return Fail(error, "the plug-in has no animation reader");
    handle_ = plugin_.openReader(source.Name(), source.block.Get(), progressParam, 0, 0, 0);
    if (handle_ == 0) return Fail(error, FailureText(plugin_, "not a GIF, or damaged"));
    // The record is cleared before the call, so if nothing is filled in, the count taken from it
    // is 0 and not a leftover value.
    stream_ = {};
    stream_.structSize = sizeof stream_;
    // A GIF without images has no frame 0, yet the record gives the count.
    (void)plugin_.readerFrameInfo(handle_, 0, &stream_);
    count_ = stream_.imageCount;
    return true;
}

bool GifReader::Frame(uint32_t index, FrameRecord* record) const {
    // Wiping the record first lets callers pass an uninitialised one, as ReadGifFrames does. The
    // size has to be set after the wipe, which would otherwise zero it.
    std::memset(record, 0, sizeof *record);
    record->structSize = sizeof *record;
    return plugin_.readerFrameInfo(handle_, static_cast<int32_t>(index), record) != 0;
}

// The caller owns the block that comes back; ReadGifFrames hands it straight to TakeDib, which
// releases it.
HGLOBAL GifReader::Load(uint32_t index, uint32_t progressParam) const {
    return plugin_.readerLoad(handle_, static_cast<int32_t>(index), progressParam, 0, 0, 0);
}

HGLOBAL GifReader::Compose(uint32_t index, uint32_t progressParam) const {
    return plugin_.readerCompose(handle_, static_cast<int32_t>(index), progressParam, 0, 0, 0);
}

bool PictureOfDib(std::span<const uint8_t> dib, int32_t transparentIndex, Picture* picture,
                  std::string* error) {
    DibLayout layout;
    if (!DescribeDib(dib, &layout, error)) return false;
    picture->width = layout.width;
    picture->height = layout.height;
    picture->indexed = true;
    picture->bitCount = layout.bitCount;
    // Every index the bits can hold has an entry, as the GIF pads its table.
    const uint32_t entries = 1u << layout.bitCount;
    // A 1-bit image gets 2 entries, a 4-bit one 16 and an 8-bit one 256, so no index read from the
    // pixels can fall outside the palette.
    picture->palette.resize(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        const Rgb color = DibColor(dib, layout, i);
        // Both sides are compared as signed 64-bit values, so -1, for no transparent entry,
        // matches no i instead of turning into a large unsigned number.
        const bool clear = static_cast<int64_t>(i) == transparentIndex;
        picture->palette[i] = {color.red, color.green, color.blue,
                               static_cast<uint8_t>(clear ? 0 : 255)};
    }
    picture->indices.resize(uint64_t{layout.width} * layout.height);
    for (uint32_t y = 0; y < layout.height; ++y) {
        for (uint32_t x = 0; x < layout.width; ++x) {
            picture->indices[uint64_t{y} * layout.width + x] = DibPixelIndex(dib, layout, x, y);
        }
    }
    return true;
}

bool PictureOfComposite(std::span<const uint8_t> dib, Picture* picture, std::string* error) {
    // The size test must come first, as the header fields are read straight from the bytes. Byte
    // 14 holds the low byte of the bit count, and 32 bits are needed for the four channels copied
    // below.
    if (dib.size() < 40 || Read32(dib, 0) < 40 || dib[14] != 32) {
        return Fail(error, "the plug-in gave a composed frame that cannot be read");
    }
    const uint32_t width = Read32(dib, 4);
    const uint32_t height = Read32(dib, 8);
    const uint64_t rowBytes = uint64_t{width} * 4;
    // The pixels are taken to start right after the header, whose own first field gives its size;
    // no colour table is allowed for.
    const uint64_t bitsAt = Read32(dib, 0);
    // The sides are checked before the product is formed, which keeps it from overflowing, and a
    // negative height, read as unsigned, is refused here too. A 100 by 50 frame has rows of 400
    // bytes, so with a 40-byte header the DIB must hold at least 20040 bytes.
    if (width > kMaxGifSide || height > kMaxGifSide || bitsAt + rowBytes * height > dib.size()) {
        return Fail(error, "the plug-in gave a composed frame that cannot be read");
    }
    picture->width = width;
    picture->height = height;
    picture->indexed = false;
    picture->rgba.resize(rowBytes * height);
    for (uint64_t y = 0; y < height; ++y) {
        // DIB rows run bottom-up and picture rows top-down: with a height of 3, y = 0 reads stored
        // row 2 and y = 2 reads row 0. Rows of 4-byte pixels need no padding.
        const uint8_t* from = dib.data() + bitsAt + (height - 1 - y) * rowBytes;
        uint8_t* to = picture->rgba.data() + y * rowBytes;
        for (uint64_t x = 0; x < width; ++x) {
            // Red and blue change places, BGRA to RGBA, while green and alpha keep theirs.
            to[x * 4] = from[x * 4 + 2];
            to[x * 4 + 1] = from[x * 4 + 1];
            to[x * 4 + 2] = from[x * 4];
            to[x * 4 + 3] = from[x * 4 + 3];
        }
    }
    return true;
}

bool ReadGifFrames(const GifPlugin& plugin, const GifSource& source, bool raw,
                   const FrameSelection& selection, uint64_t pixelLimit, uint32_t progressParam,
                   const std::function<bool(double)>& progress, std::vector<SourceFrame>* frames,
                   FrameRecord* stream, std::string* error) {
    GifReader reader(plugin);
    // The stream record is handed over before the checks below, so a caller has it even when the
    // GIF turns out to hold no image.
    if (!reader.Open(source, progressParam, error)) return false;
    *stream = reader.Stream();
    std::vector<uint32_t> chosen;
    if (selection.Given()) {
        if (!selection.Resolve(reader.Count(), &chosen, error)) return false;
    } else {
        for (uint32_t i = 0; i < reader.Count(); ++i) chosen.push_back(i);
    }
    if (reader.Count() == 0) return Fail(error, "it holds no image");
    // Composed frames are each as large as the screen, so the screen's size is what the limit is
    // held against; frames taken as stored have their own sizes and skip this test.
    if (!raw && !CheckPixelLimit(stream->screenWidth, stream->screenHeight, pixelLimit, error)) {
        return false;
    }
    for (size_t n = 0; n < chosen.size(); ++n) {
        // Here n is the place in the selection and i the GIF's frame number. For a selection of
        // frames 2 and 5, the second round reports errors as "frame 5: " and progress as 2 / 2.
        const uint32_t i = chosen[n];
        const std::string what = "frame " + std::to_string(i) + ": ";
        FrameRecord record;
        if (!reader.Frame(i, &record)) return Fail(error, what + FailureText(plugin, "damaged"));
        SourceFrame frame;
        frame.delay = record.delay;
        frame.ownDelay = true;
        std::vector<uint8_t> dib;
        if (raw) {
            if (!TakeDib(reader.Load(i, progressParam), &dib)) {
                return Fail(error, what + FailureText(plugin, "damaged"));
            }
            if (!PictureOfDib(dib, record.transparentIndex, &frame.picture, error)) {
                return Fail(error, what + *error);
            }
            frame.left = static_cast<int32_t>(record.left);
            frame.top = static_cast<int32_t>(record.top);
            // Disposals 0 to 3 are kept and larger values become 0. Composed frames skip these
            // three fields and keep the defaults, place 0,0 and disposal -1, since they fill the
            // screen.
            frame.disposal = record.disposal <= 3 ? static_cast<int32_t>(record.disposal) : 0;
        } else {
            if (!TakeDib(reader.Compose(i, progressParam), &dib)) {
                return Fail(error, what + FailureText(plugin, "damaged"));
            }
            if (!PictureOfComposite(dib, &frame.picture, error)) return Fail(error, what + *error);
        }
        frames->push_back(std::move(frame));
        // This runs after the frame is stored, so a cancelled read leaves the frames done so far
        // in *frames.
        if (!progress(static_cast<double>(n + 1) / static_cast<double>(chosen.size()))) {
            return Fail(error, "cancelled");
        }
    }
    return true;
}

WriterSettingsRecord DefaultWriterSettings() {
    WriterSettingsRecord settings{};
    settings.structSize = sizeof settings;
    return settings;
}

FrameSettingsRecord DefaultFrameSettings() {
    FrameSettingsRecord frame{};
    frame.structSize = sizeof frame;
    // Zero would be a real value for both fields, a disposal and the first palette entry, so -1
    // marks them as not set.
    frame.disposal = -1;
    frame.transparentIndex = -1;
    return frame;
}

AnimationWriter::~AnimationWriter() {
    // Closing with 0 drops an animation that was not finished. This body runs before the members
    // are destroyed, so the output and table blocks still exist while the writer closes.
    if (handle_ != 0) (void)plugin_.closeWriter(handle_, 0);
}

bool AnimationWriter::Open(const WriterSettingsRecord& settings,
                           std::span<const uint8_t> globalTable, const std::string& comment,
                           uint32_t progressParam, std::string* error) {
    if (!plugin_.HasWriter()) return Fail(error, "the plug-in has no animation writer");
    // A copy is changed, so the caller's settings stay as they were, and any table handle in them
    // is replaced by the one made here or by 0. The block is a member so that it lasts as long as
    // the writer.
    WriterSettingsRecord record = settings;
    record.globalTable = 0;
    if (!globalTable.empty()) {
        if (!BlockOfBytes(globalTable, &globalTable_)) return Fail(error, "out of memory");
        record.globalTable = globalTable_.Get();
    }
    handle_ =
        plugin_.openWriter(nullptr, output_.Address(), &record,
                           comment.empty() ? nullptr : comment.c_str(), progressParam, 0, 0, 0);
    if (handle_ == 0)
        return Fail(error, FailureText(plugin_, "the animation could not be started"));
    return true;
}

bool AnimationWriter::Add(std::span<const uint8_t> dib, const FrameSettingsRecord& frame,
                          std::string* error) {
    // The block lives only for this call and is released on return, whether or not the frame was
    // accepted.
    OwnedBlock block;
    if (!BlockOfBytes(dib, &block)) return Fail(error, "out of memory");
    if (plugin_.writerAddFrame(handle_, block.Get(), &frame) == 0) {
        return Fail(error, FailureText(plugin_, "the frame could not be written"));
    }
    return true;
}

bool AnimationWriter::Finish(std::vector<uint8_t>* gif, std::string* error) {
    // The handle is forgotten before the commit, so the destructor cannot close it a second time
    // even if the commit fails. The output block is read only after closing with 1 succeeds.
    const WriterHandle handle = handle_;
    handle_ = 0;
    if (plugin_.closeWriter(handle, 1) == 0) {
        return Fail(error, FailureText(plugin_, "the animation could not be written"));
    }
    if (!BytesOfBlock(output_.Get(), gif)) return Fail(error, "the GIF block cannot be read");
    return true;
}

bool WriteAnimation(const GifPlugin& plugin, const std::vector<PalettedFrame>& frames,
                    const std::vector<SourceFrame>& sources, const AnimationLayout& layout,
                    uint32_t progressParam, const std::function<bool(double)>& progress,
                    std::vector<uint8_t>* gif, std::string* error) {
    WriterSettingsRecord settings = DefaultWriterSettings();
    settings.loopCount = layout.loopCount;
    // Merging repeats is part of optimising, so mergeRepeats has no effect when optimize is off.
    settings.flags =
        layout.optimize ? kWriteOptimize | (layout.mergeRepeats ? kWriteMergeRepeats : 0) : 0;
    AnimationWriter writer(plugin);
    const std::span<const uint8_t> table = layout.sharedTable && !frames.empty()
                                               ? std::span<const uint8_t>(frames[0].dib)
                                               : std::span<const uint8_t>();
    if (!writer.Open(settings, table, layout.comment, progressParam, error)) return false;
    // Frames and sources are matched by index, so sources must have at least as many entries as
    // frames.
    for (size_t i = 0; i < frames.size(); ++i) {
        FrameSettingsRecord frame = DefaultFrameSettings();
        frame.left = sources[i].left;
        frame.top = sources[i].top;
        frame.delay = sources[i].delay;
        // The layout's disposal wins: 1 there overrides a source's 2, while -1 lets the 2 through.
        // If both are -1, the choice stays with the writer.
        frame.disposal = layout.disposal >= 0 ? layout.disposal : sources[i].disposal;
        frame.transparentIndex = frames[i].transparentIndex;
        frame.interlaced = layout.interlace ? 1 : 0;
        frame.lossy = layout.lossy;
        if (!writer.Add(frames[i].dib, frame, error)) {
            *error = "frame " + std::to_string(i) + ": " + *error;
            return false;
        }
        // Returning here or on a failed Add skips Finish, so the writer's destructor drops the
        // animation and *gif is left untouched.
        if (!progress(static_cast<double>(i + 1) / static_cast<double>(frames.size()))) {
            return Fail(error, "cancelled");
        }
    }
    return writer.Finish(gif, error);
}

bool WriteWholeFrames(const GifPlugin& plugin, const std::vector<PalettedFrame>& frames,
                      const std::vector<SourceFrame>& sources, const AnimationLayout& layout,
                      uint32_t progressParam, const std::function<bool(double)>& progress,
                      std::vector<uint8_t>* gif, std::string* error) {
    // A frame drawn over the one before shows that one through its
    // transparent pixels, so frames with any must each be cleared before the
    // next to show just as they are. That is what the frames as given show,
    // and so what the optimiser keeps, choosing its own disposals.
    bool clear = false;
    for (const PalettedFrame& frame : frames) clear = clear || frame.transparentIndex >= 0;
    AnimationLayout shown = layout;
    // One transparent frame is enough to set disposal 2 for all of them: with frame 0 opaque and
    // frame 1 using transparent index 7, both are cleared. A disposal set in the layout is kept.
    if (clear && shown.disposal < 0) shown.disposal = 2;
    return WriteAnimation(plugin, frames, sources, shown, progressParam, progress, gif, error);
}

}  // namespace qxgif
