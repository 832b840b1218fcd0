// GIF inputs of save and append (see gif_inputs.h).
#include "gif_inputs.h"

#include <fcntl.h>
#include <unistd.h>

namespace qxgif {
namespace {

// The GIF's frames with one table; *stream gets the GIF's own fields.
bool PaletteGif(const GifPlugin& plugin, const std::string& path, bool raw,
                const GlobalOptions& global, const SaveSettings& settings,
                std::vector<SourceFrame>* sources, std::vector<PalettedFrame>* frames,
                FrameRecord* stream, std::string* error) {
    GifSource source;
    if (!OpenGifSource(path, true, &source, error)) return false;
    // The share done is ignored; the callback serves only to stop the work when the user
    // interrupts it.
    const auto going = [](double) { return !Interrupted(); };
    if (!ReadGifFrames(plugin, source, raw, FrameSelection{}, global.maxPixels, 0, going, sources,
                       stream, error)) {
        return false;
    }
    std::vector<Picture> pictures;
    // The pictures are moved out, which avoids holding every frame twice. The sources keep their
    // place, delay and disposal, still in the same order as the paletted frames.
    for (SourceFrame& frame : *sources) pictures.push_back(std::move(frame.picture));
    PaletteSettings palette;
    palette.quantize = settings.quantize;
    if (!PaletteFrames(pictures, palette, going, frames, error)) return false;
    if (settings.transparent) {
        bool found = false;
        for (PalettedFrame& frame : *frames) {
            const int index = FindTableColor(frame.dib, settings.transparentColor);
            // The requested colour replaces the frame's own transparent index only where its table
            // has that colour; other frames keep what they had.
            if (index >= 0) frame.transparentIndex = index;
            found = found || index >= 0;
        }
        // One frame with the colour is enough. If none has it, CheckTransparentColor is given an
        // empty DIB and supplies the result and the error text.
        if (!found) return CheckTransparentColor({}, settings, error);
    }
    return true;
}

}  // namespace

bool InputIsGif(const std::string& path) {
    if (path == "-") return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened counts as no GIF, so ReadInputFrames goes on to ReadInputDib
    // with it.
    if (fd < 0) return false;
    uint8_t head[8] = {};
    const ssize_t got = read(fd, head, sizeof head);
    close(fd);
    // A failed read gives -1 and an empty file 0; both must be ruled out before the cast, which
    // would turn -1 into a huge length.
    return got > 0 && SniffFormat(std::span(head, static_cast<size_t>(got))) == "GIF";
}

bool ReadInputFrames(const GifPlugin& plugin, const std::string& path, const GlobalOptions& global,
                     const SaveSettings& settings, std::vector<InputFrame>* frames,
                     std::string* error) {
    // Frames are added only once everything that can fail has succeeded, so after an error the
    // list is empty.
    frames->clear();
    if (!InputIsGif(path)) {
        InputFrame frame;
        frame.delay = settings.delay;
        if (!ReadInputDib(path, global.Decoding(), settings.quantize, &frame.dib,
                          &frame.transparentIndex, error) ||
            !CheckTransparentColor(frame.dib, settings, error)) {
            return false;
        }
        frames->push_back(std::move(frame));
        return true;
    }
    std::vector<SourceFrame> sources;
    std::vector<PalettedFrame> paletted;
    FrameRecord stream;
    if (!PaletteGif(plugin, path, false, global, settings, &sources, &paletted, &stream, error)) {
        return false;
    }
    for (size_t i = 0; i < paletted.size(); ++i) {
        InputFrame frame;
        frame.dib = std::move(paletted[i].dib);
        frame.transparentIndex = paletted[i].transparentIndex;
        // With a given delay of 10, every frame gets 10; otherwise frames of 5 and 20 keep 5 and
        // 20.
        frame.delay = settings.delayGiven ? settings.delay : sources[i].delay;
        frames->push_back(std::move(frame));
    }
    return true;
}

bool SaveGifInput(const GifPlugin& plugin, const std::string& input, const std::string& output,
                  const SaveSettings& settings, const GlobalOptions& global, SyncMode sync,
                  std::string* error) {
    std::vector<SourceFrame> sources;
    std::vector<PalettedFrame> frames;
    FrameRecord stream;
    if (!PaletteGif(plugin, input, settings.raw, global, settings, &sources, &frames, &stream,
                    error)) {
        *error = input + ": " + *error;
        return false;
    }
    // The fields not set here keep their defaults: optimised, the first frame's table shared, and
    // each frame's own disposal.
    AnimationLayout layout;
    layout.loopCount = stream.loopCount;
    layout.interlace = settings.interlace;
    layout.comment = settings.comment;
    const auto going = [](double) { return !Interrupted(); };
    std::vector<uint8_t> gif;
    const bool written =
        settings.raw ? WriteAnimation(plugin, frames, sources, layout, 0, going, &gif, error)
                     : WriteWholeFrames(plugin, frames, sources, layout, 0, going, &gif, error);
    if (!written) {
        *error = "saving " + input + " as " + output + ": " + *error;
        return false;
    }
    // The output is touched only now, with the whole GIF in memory, so an earlier failure or
    // interrupt leaves an existing file alone.
    if (!DeliverLocked(output, gif, sync, error)) {
        *error = "writing " + output + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace qxgif
