// Rewriting a GIF from its frames as seen (see gif_rewrite.h).
#include "gif_rewrite.h"

#include "gif_blocks.h"

namespace qxgif {
namespace {

// The text of the GIF's first comment, "" for none: the writer keeps one.
std::string FirstComment(std::span<const uint8_t> bytes) {
    GifBlocks blocks;
    std::string ignored;
    // Blocks that cannot be read merely cost the comment; the rewrite itself goes on.
    if (!ReadGifBlocks(bytes, &blocks, &ignored)) return {};
    for (const GifByteRange& range : blocks.streamExtensions) {
        // An extension starts with its introducer byte, then its label, and FE is the label of a
        // comment.
        if (bytes[range.start + 1] != 0xFE) continue;
        std::string text;
        // The text comes in sub-blocks, each a length byte and its data, ended by a length of 0.
        // For 3 a b c 2 d e 0, at advances by 4 and then 3, and the text is "abcde".
        for (size_t at = range.start + 2; at < range.end && bytes[at] != 0;
             at += size_t{bytes[at]} + 1) {
            text.append(reinterpret_cast<const char*>(&bytes[at + 1]), bytes[at]);
        }
        // The writer takes the comment as a C string, which a zero byte would cut short, so such a
        // comment is passed over for the next one.
        if (text.find('\0') == std::string::npos) return text;
    }
    return {};
}

}  // namespace

bool RewriteGif(const GifPlugin& plugin, const GifRewrite& rewrite, std::span<const uint8_t> bytes,
                const GlobalOptions& global, ProgressBar* bar, std::vector<uint8_t>* gif,
                std::string* error) {
    JobProgress progress(bar, "reading " + rewrite.input);
    if (progress.Param() == 0) {
        *error = "no progress receiver could be registered";
        return false;
    }
    GifSource source;
    source.path = rewrite.input;
    source.memory = true;
    if (!BlockOfBytes(bytes, &source.block)) {
        *error = "out of memory";
        return false;
    }
    std::string list;
    // The frame numbers become a list such as "0,2,5", the form that FrameSelection::Parse takes.
    for (const uint32_t i : rewrite.frames) {
        if (!list.empty()) list += ',';
        list += std::to_string(i);
    }
    const auto reading = [&](double part) {
        // Reading fills the bar to 0.4, choosing colours to 0.6 and writing to 1; half the frames
        // read shows as 0.2.
        bar->Show(0.4 * part, "reading " + SafeForTerminal(rewrite.input));
        return !Interrupted();
    };
    std::vector<SourceFrame> frames;
    FrameRecord stream;
    if (!ReadGifFrames(plugin, source, false, FrameSelection::Parse(list, "--frames"),
                       global.maxPixels, progress.Param(), reading, &frames, &stream, error)) {
        return false;
    }
    std::vector<Picture> pictures;
    for (size_t n = 0; n < frames.size(); ++n) {
        // The change gets the position among the chosen frames, not the GIF's frame number: for
        // frames 3 and 7, n is 0 and 1. It must run before the picture is moved away.
        if (rewrite.change && !rewrite.change(n, &frames[n], error)) return false;
        pictures.push_back(std::move(frames[n].picture));
    }
    std::vector<PalettedFrame> paletted;
    const auto choosing = [&](double part) {
        bar->Show(0.4 + 0.2 * part, "choosing the colours");
        return !Interrupted();
    };
    if (!PaletteFrames(pictures, rewrite.palette, choosing, &paletted, error)) return false;
    AnimationLayout layout;
    layout.loopCount = rewrite.changeLoop ? rewrite.loopCount : stream.loopCount;
    // A shared table makes no sense when each frame has its own palette, and the first DIB must at
    // least hold a 40-byte header to supply one.
    layout.sharedTable =
        !rewrite.palette.perFrame && !paletted.empty() && paletted.front().dib.size() >= 40;
    layout.comment = FirstComment(bytes);
    layout.mergeRepeats = rewrite.mergeRepeats;
    // The writer's lossy LZW trades colour for string length where it codes
    // each frame; it beats making the rows runnier beforehand at every PSNR
    // measured, alone and in front of it.
    layout.lossy = rewrite.lossiness;
    const auto writing = [&](double part) {
        bar->Show(0.6 + 0.4 * part, "writing " + SafeForTerminal(rewrite.output));
        return !Interrupted();
    };
    // The span matches the share of the bar that the writing callback uses, the last 0.4 from 0.6
    // on.
    progress.SetSpan(0.6, 0.4);
    return WriteWholeFrames(plugin, paletted, frames, layout, progress.Param(), writing, gif,
                            error);
}

}  // namespace qxgif
