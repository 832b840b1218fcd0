// The block walk of a GIF for byte-level edits (see gif_blocks.h).
#include "gif_blocks.h"

#include <cstring>

namespace qxgif {
namespace {

constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImage = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kControlLabel = 0xF9;
constexpr uint8_t kApplicationLabel = 0xFF;
// Six signature bytes and the seven of the logical screen descriptor; a global colour table, if
// flagged, starts right after.
constexpr size_t kHeadBytes = 13;

// The low byte comes first: 2C 01 reads as 300. The caller must have checked that at + 1 lies
// inside the bytes.
uint16_t Little16(std::span<const uint8_t> gif, size_t at) {
    return static_cast<uint16_t>(gif[at] | gif[at + 1] << 8);
}

// Skips sub-blocks from at to one past their terminator; false when the
// bytes end first.
bool SkipSubBlocks(std::span<const uint8_t> gif, size_t* at) {
    // Each sub-block is a length byte and that many data bytes, and a zero length ends the chain:
    // 03 a b c 00 moves *at by five. The length is compared with what remains before it is added,
    // so *at never passes the end.
    while (*at < gif.size()) {
        const size_t length = gif[*at];
        ++*at;
        if (length == 0) return true;
        if (gif.size() - *at < length) return false;
        *at += length;
    }
    return false;
}

bool Fail(std::string* error, const std::string& what, size_t at) {
    *error = what + " at byte " + std::to_string(at);
    return false;
}

// A looping extension: NETSCAPE2.0 or ANIMEXTS1.0 with a first sub-block of
// three bytes starting 1.
bool IsLoop(std::span<const uint8_t> gif, const GifByteRange& range) {
    // 19 bytes are the shortest whole looping extension: two for introducer and label, twelve for
    // the identifier with its length, four for the sub-block with its length, one terminator. The
    // check also keeps the fixed offsets below inside the range.
    if (range.end - range.start < 19) return false;
    const uint8_t* p = gif.data() + range.start;
    return p[1] == kApplicationLabel && p[2] == 11 &&
           (std::memcmp(p + 3, "NETSCAPE2.0", 11) == 0 ||
            std::memcmp(p + 3, "ANIMEXTS1.0", 11) == 0) &&
           p[14] == 3 && p[15] == 1;
}

void Append(std::vector<uint8_t>* out, std::span<const uint8_t> gif, const GifByteRange& range) {
    out->insert(out->end(), gif.begin() + static_cast<std::ptrdiff_t>(range.start),
                gif.begin() + static_cast<std::ptrdiff_t>(range.end));
}

}  // namespace

bool ReadGifBlocks(std::span<const uint8_t> gif, GifBlocks* blocks, std::string* error) {
    *blocks = {};
    if (gif.size() < kHeadBytes || std::memcmp(gif.data(), "GIF8", 4) != 0 ||
        (gif[4] != '7' && gif[4] != '9') || gif[5] != 'a') {
        *error = "not a GIF";
        return false;
    }
    blocks->screenWidth = Little16(gif, 6);
    blocks->screenHeight = Little16(gif, 8);
    size_t at = kHeadBytes;
    // The low three bits n stand for 2^(n+1) colours of three bytes: n = 0 adds 6 bytes, n = 7
    // adds 768.
    if ((gif[10] & 0x80) != 0) at += size_t{3} << ((gif[10] & 7) + 1);
    if (at > gif.size()) return Fail(error, "the global colour table ends early", gif.size());
    blocks->head = {0, at};
    std::vector<GifByteRange> pending;
    // Between images, pending collects the extensions seen so far and control is the index in it
    // of the latest graphic control. Both are handed to the next image and then start afresh.
    int control = -1;
    for (;;) {
        if (at >= gif.size()) return Fail(error, "the data ends early", at);
        const uint8_t kind = gif[at];
        if (kind == kTrailer) break;
        if (kind == kExtension) {
            const size_t start = at;
            if (gif.size() - at < 2) return Fail(error, "the data ends early", at);
            const uint8_t label = gif[at + 1];
            at += 2;
            if (!SkipSubBlocks(gif, &at)) return Fail(error, "an extension ends early", start);
            // With several graphic controls before one image the last one counts; the earlier ones
            // are still kept as ordinary extensions, so no bytes are lost.
            if (label == kControlLabel) control = static_cast<int>(pending.size());
            pending.push_back({start, at});
            continue;
        }
        if (kind != kImage) return Fail(error, "an unknown block", at);
        const size_t start = at;
        // Ten descriptor bytes and the LZW minimum code size, the least an image holds before its
        // data. A local colour table is checked after at has been moved over it.
        if (gif.size() - at < 11) return Fail(error, "an image descriptor ends early", at);
        GifBlockFrame frame;
        frame.left = Little16(gif, at + 1);
        frame.top = Little16(gif, at + 3);
        frame.width = Little16(gif, at + 5);
        frame.height = Little16(gif, at + 7);
        const uint8_t packed = gif[at + 9];
        at += 10;
        if ((packed & 0x80) != 0) at += size_t{3} << ((packed & 7) + 1);
        ++at;  // the LZW minimum code size
        if (at > gif.size() || !SkipSubBlocks(gif, &at)) {
            return Fail(error, "the image data ends early", start);
        }
        frame.image = {start, at};
        // Before the first image, all but the graphic control belongs to the
        // stream: the looping extension, comments, application data.
        if (blocks->frames.empty()) {
            for (size_t i = 0; i < pending.size(); ++i) {
                if (static_cast<int>(i) == control) continue;
                // A real range always ends past the head, so an end of 0 means that no loop was
                // found yet. Only the first looping extension goes to loop; another one stays
                // among the stream's extensions.
                if (IsLoop(gif, pending[i]) && blocks->loop.end == 0) {
                    blocks->loop = pending[i];
                } else {
                    blocks->streamExtensions.push_back(pending[i]);
                }
            }
            if (control >= 0) {
                // The first frame keeps its graphic control alone, which is now the only entry, so
                // its index has to become 0.
                pending = {pending[static_cast<size_t>(control)]};
                control = 0;
            } else {
                pending.clear();
            }
        }
        frame.extensions = std::move(pending);
        frame.control = control;
        if (control >= 0) {
            const GifByteRange& c = frame.extensions[static_cast<size_t>(control)];
            // A whole control takes eight bytes: introducer, label, length 4, flags, two delay
            // bytes, transparent index, terminator. WriteGifBlocks relies on this check when it
            // overwrites the delay at offsets 4 and 5.
            if (c.end - c.start >= 8 && gif[c.start + 2] == 4) {
                // Flags of 0x09 give disposal 2 (bits 2 to 4) and transparent true (bit 0).
                frame.disposal = static_cast<uint8_t>(gif[c.start + 3] >> 2 & 7);
                frame.transparent = (gif[c.start + 3] & 1) != 0;
            } else {
                frame.control = -1;  // not the four bytes it should hold: left as it is
            }
        }
        blocks->frames.push_back(std::move(frame));
        // A moved-from vector has no guaranteed contents, so it is cleared before it collects for
        // the next image.
        pending.clear();
        control = -1;
    }
    blocks->trailing = std::move(pending);
    return true;
}

// gif must be the same bytes that ReadGifBlocks walked, since blocks holds only offsets into them.
// Each entry of edit.frames must be below blocks.frames.size(), which is not checked here; a frame
// may be listed twice or left out.
std::vector<uint8_t> WriteGifBlocks(std::span<const uint8_t> gif, const GifBlocks& blocks,
                                    const GifBlockEdit& edit) {
    std::vector<uint8_t> out;
    out.reserve(gif.size());
    Append(&out, gif, blocks.head);
    if (!edit.changeLoop) {
        if (blocks.loop.end != 0) Append(&out, gif, blocks.loop);
    } else if (edit.loopCount >= 0) {
        // Only the low 16 bits are stored, low byte first: 300 becomes 2C 01. A negative count
        // skips this branch and so drops the extension.
        const auto count = static_cast<uint16_t>(edit.loopCount);
        const uint8_t loop[] = {kExtension,
                                kApplicationLabel,
                                11,
                                'N',
                                'E',
                                'T',
                                'S',
                                'C',
                                'A',
                                'P',
                                'E',
                                '2',
                                '.',
                                '0',
                                3,
                                1,
                                static_cast<uint8_t>(count),
                                static_cast<uint8_t>(count >> 8),
                                0};
        out.insert(out.end(), std::begin(loop), std::end(loop));
    }
    for (const GifByteRange& range : blocks.streamExtensions) Append(&out, gif, range);
    for (size_t n = 0; n < edit.frames.size(); ++n) {
        const GifBlockFrame& frame = blocks.frames[edit.frames[n]];
        // A delays list shorter than frames leaves the remaining frames with the delay they had.
        const int64_t delay = n < edit.delays.size() ? edit.delays[n] : -1;
        for (size_t i = 0; i < frame.extensions.size(); ++i) {
            // Taken before the append, this is where the copied extension starts in out, so the
            // delay is patched in the copy and the source bytes stay as they are.
            const size_t at = out.size();
            Append(&out, gif, frame.extensions[i]);
            if (static_cast<int>(i) == frame.control && delay >= 0) {
                out[at + 4] = static_cast<uint8_t>(delay);
                out[at + 5] = static_cast<uint8_t>(delay >> 8);
            }
        }
        // The new control goes after the frame's other extensions, directly before its image. Its
        // flags are 0, so it adds a delay but neither a disposal nor a transparent colour; a delay
        // of 10 is stored as 0A 00.
        if (frame.control < 0 && delay >= 0) {
            const uint8_t control[] = {kExtension,
                                       kControlLabel,
                                       4,
                                       0,
                                       static_cast<uint8_t>(delay),
                                       static_cast<uint8_t>(delay >> 8),
                                       0,
                                       0};
            out.insert(out.end(), std::begin(control), std::end(control));
        }
        Append(&out, gif, frame.image);
    }
    for (const GifByteRange& range : blocks.trailing) Append(&out, gif, range);
    // The trailer belongs to no range, because the walk stops at it, so it is written here. Bytes
    // that followed it in the source are not carried over.
    out.push_back(kTrailer);
    return out;
}

}  // namespace qxgif
