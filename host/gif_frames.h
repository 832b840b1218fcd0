// GIFs through the plug-in's animation reader and writer, for the commands
// that take GIFs in (animate, save, append, edit, optimize, info, load) and
// write animations (animate, edit, optimize). The reader opens a GIF once
// and reaches each frame at its own cost; the writer builds an animation in
// a memory block that qxgif then delivers itself. Relies on plugin.h for the
// exports and gif_calls.h for blocks and failure texts.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "frame_range.h"
#include "gif_calls.h"
#include "images.h"
#include "palette.h"

namespace qxgif {

// A reader handle, closed when the object dies.
class GifReader {
   public:
    explicit GifReader(const GifPlugin& plugin) : plugin_(plugin) {}
    ~GifReader();
    GifReader(const GifReader&) = delete;
    GifReader& operator=(const GifReader&) = delete;

    // Opens the source; *error names the plug-in's reason on failure.
    [[nodiscard]] bool Open(const GifSource& source, uint32_t progressParam, std::string* error);
    uint32_t Count() const { return count_; }
    // The stream's fields (screen, loop count, global table) come with every
    // frame's record; this is frame 0's, zeros beyond them for a GIF without images.
    const FrameRecord& Stream() const { return stream_; }
    [[nodiscard]] bool Frame(uint32_t index, FrameRecord* record) const;
    // The image as stored (Load) or as a viewer shows it (Compose, a 32-bit
    // DIB of the screen); 0 on failure, FailureText says why.
    HGLOBAL Load(uint32_t index, uint32_t progressParam) const;
    HGLOBAL Compose(uint32_t index, uint32_t progressParam) const;

   private:
    const GifPlugin& plugin_;
    ReaderHandle handle_ = 0;
    uint32_t count_ = 0;
    FrameRecord stream_{};
};

// A frame of an animation to be, from an image file or a GIF.
struct SourceFrame {
    Picture picture;
    int32_t left = 0;
    int32_t top = 0;
    uint32_t delay = 0;
    bool ownDelay = false;  // the GIF gave it
    int32_t disposal = -1;  // the GIF's, for frames taken as stored
};

// The frames of a GIF: as a viewer shows them (screen-sized RGBA pictures),
// or with raw as stored (palette pictures at their place, their transparent
// entry of alpha 0, their disposal). frames selects (empty: every frame).
// progress gets the share done and returns false to cancel.
[[nodiscard]] bool ReadGifFrames(const GifPlugin& plugin, const GifSource& source, bool raw,
                                 const FrameSelection& selection, uint64_t pixelLimit,
                                 uint32_t progressParam,
                                 const std::function<bool(double)>& progress,
                                 std::vector<SourceFrame>* frames, FrameRecord* stream,
                                 std::string* error);

// A palette picture of a 1-, 4- or 8-bit packed DIB; transparentIndex >= 0
// gives that entry alpha 0.
[[nodiscard]] bool PictureOfDib(std::span<const uint8_t> dib, int32_t transparentIndex,
                                Picture* picture, std::string* error);
// An RGBA picture of the reader's 32-bit composed DIB (BGRA, bottom-up).
[[nodiscard]] bool PictureOfComposite(std::span<const uint8_t> dib, Picture* picture,
                                      std::string* error);

// An animation being written by the plug-in's writer into a memory block;
// dropped (closed without commit) unless Finish succeeds.
class AnimationWriter {
   public:
    explicit AnimationWriter(const GifPlugin& plugin) : plugin_(plugin) {}
    ~AnimationWriter();
    AnimationWriter(const AnimationWriter&) = delete;
    AnimationWriter& operator=(const AnimationWriter&) = delete;

    // globalTable: a DIB whose colour table becomes the global table (empty: none).
    [[nodiscard]] bool Open(const WriterSettingsRecord& settings,
                            std::span<const uint8_t> globalTable, const std::string& comment,
                            uint32_t progressParam, std::string* error);
    [[nodiscard]] bool Add(std::span<const uint8_t> dib, const FrameSettingsRecord& frame,
                           std::string* error);
    [[nodiscard]] bool Finish(std::vector<uint8_t>* gif, std::string* error);

   private:
    const GifPlugin& plugin_;
    WriterHandle handle_ = 0;
    OwnedBlock output_;
    OwnedBlock globalTable_;
};

// How the frames of an animation are written.
struct AnimationLayout {
    int32_t loopCount = 0;  // -1: no looping extension, 0 for ever
    bool optimize = true;   // only what changes, as the writer's optimiser finds it
    // With optimize: a frame that changes nothing adds its delay to the one
    // before instead of being an image of its own.
    bool mergeRepeats = false;
    bool sharedTable = true;  // the first frame's table becomes the global one
    int32_t disposal = -1;    // for every frame; -1: each frame's own, else the writer's choice
    bool interlace = false;
    std::string comment;  // "" for none
    uint32_t lossy = 0;   // the writer's lossy LZW for every frame, 1 to 200; 0 exact
};

// The frames (paletted, in order) at the places, delays and disposal their
// sources give, through the plug-in's writer, into *gif. progress gets the
// share written and returns false to cancel.
[[nodiscard]] bool WriteAnimation(const GifPlugin& plugin, const std::vector<PalettedFrame>& frames,
                                  const std::vector<SourceFrame>& sources,
                                  const AnimationLayout& layout, uint32_t progressParam,
                                  const std::function<bool(double)>& progress,
                                  std::vector<uint8_t>* gif, std::string* error);

// Frames that each fill the screen and are meant to show just as they are
// (every pixel its own, transparent ones transparent): where any has
// transparent pixels, each is given as cleared before the next (unless the
// layout sets a disposal), which the optimiser then keeps.
[[nodiscard]] bool WriteWholeFrames(const GifPlugin& plugin,
                                    const std::vector<PalettedFrame>& frames,
                                    const std::vector<SourceFrame>& sources,
                                    const AnimationLayout& layout, uint32_t progressParam,
                                    const std::function<bool(double)>& progress,
                                    std::vector<uint8_t>* gif, std::string* error);

WriterSettingsRecord DefaultWriterSettings();
FrameSettingsRecord DefaultFrameSettings();

}  // namespace qxgif
