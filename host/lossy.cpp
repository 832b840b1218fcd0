// Index-level lossy compression of paletted frames (see lossy.h).
#include "lossy.h"

#include "bmp.h"

namespace qxgif {

bool MakeLossy(uint32_t lossiness, std::vector<PalettedFrame>* frames, std::string* error) {
    // The bound is squared to match the squared distances, which saves the roots: lossiness 10
    // gives 100, and a difference of (6, 8, 0) makes 36 + 64 = 100, still accepted. 64 bits hold
    // the square of any lossiness.
    const uint64_t bound = uint64_t{lossiness} * lossiness;
    std::vector<uint8_t> sourceBefore;
    std::vector<uint8_t> madeBefore;
    for (PalettedFrame& frame : *frames) {
        DibLayout layout;
        if (!DescribeDib(frame.dib, &layout, error)) return false;
        // A skipped frame leaves sourceBefore and madeBefore alone, so the next 8-bit frame is
        // compared with the last 8-bit one.
        if (layout.bitCount != 8) continue;
        // Distances between entries, once per frame: at most 256 x 256.
        const uint32_t entries = std::min<uint32_t>(layout.colorCount, 256);
        std::vector<uint32_t> distance(uint64_t{entries} * entries);
        for (uint32_t a = 0; a < entries; ++a) {
            const Rgb p = DibColor(frame.dib, layout, a);
            for (uint32_t b = 0; b < entries; ++b) {
                const Rgb q = DibColor(frame.dib, layout, b);
                const int dr = p.red - q.red;
                const int dg = p.green - q.green;
                const int db = p.blue - q.blue;
                distance[a * entries + b] = static_cast<uint32_t>(dr * dr + dg * dg + db * db);
            }
        }
        const auto close = [&](uint8_t own, uint8_t other) {
            // An index beyond the table has no colour to measure and matches only itself; this
            // also keeps the lookup in distance within range.
            if (own >= entries || other >= entries) return own == other;
            if ((own == frame.transparentIndex) != (other == frame.transparentIndex)) return false;
            return distance[own * entries + other] <= bound;
        };
        const uint64_t pixels = uint64_t{layout.width} * layout.height;
        std::vector<uint8_t> source(pixels);
        std::vector<uint8_t> made(pixels);
        const bool still = sourceBefore.size() == pixels;
        for (uint32_t y = 0; y < layout.height; ++y) {
            // The DIB's last row is the top of the image, so y runs from the top and the upper
            // neighbour is already made.
            uint8_t* row =
                frame.dib.data() + layout.bitsOffset + (layout.height - 1 - y) * layout.stride;
            for (uint32_t x = 0; x < layout.width; ++x) {
                const uint64_t at = uint64_t{y} * layout.width + x;
                const uint8_t own = row[x];
                // The original index is saved before row[x] is overwritten, because the next
                // frame's unchanged pixels are found by comparing originals, not results.
                source[at] = own;
                uint8_t chosen = own;
                // This test precedes the neighbours: a pixel that kept its index must repeat the
                // earlier result, even where its left neighbour now differs.
                if (still && sourceBefore[at] == own) {
                    chosen = madeBefore[at];
                } else if (x > 0 && close(own, made[at - 1])) {
                    chosen = made[at - 1];
                } else if (y > 0 && close(own, made[at - layout.width])) {
                    chosen = made[at - layout.width];
                }
                made[at] = chosen;
                row[x] = chosen;
            }
        }
        sourceBefore = std::move(source);
        madeBefore = std::move(made);
    }
    return true;
}

}  // namespace qxgif
