// The optimiser of the animation writer: each frame written as the least
// that changes what a viewer shows, losslessly. It keeps three screens, all
// by the rules of common/gif_canvas.h that the reader's compose follows:
//   shown   what a viewer of the output shows before the held frame;
//   before  what the frames as given show at the held frame, which is also
//           what the output shows once the held frame is drawn;
//   next    the same at the frame just given.
// A frame is held until the next one comes, because its disposal is best
// chosen knowing what follows: the one among 1, 2 and 3 after which the next
// frame changes the fewest pixels, as long as the next frame can draw every
// pixel that then differs with its own colours (a pixel that must become
// transparent cannot be drawn at all). One choice always works: the
// disposal that leaves the screen as the frames given leave it (2 clearing
// the held frame's opaque pixels, 3 putting back what was under it). Any
// other is taken only where the next frame itself leaves the screen as
// drawn (disposal 0 or 1), so that this choice stays open for the frame
// after it.
// Inside the rectangle written, a pixel the viewer already shows may take
// the frame's transparent index (its own, or one its written pixels leave
// free) or its own colour's; of a few ways to choose, the one whose LZW
// codes, counted without writing them, come out fewest. Relies on the
// writer for the frames' bytes; every screen and table lives in blocks of
// its own, freed on every path.
#include <algorithm>
#include <cstring>

#include "write/gif_write.h"
#include "write/gif_writer.h"

namespace {

constexpr int kMaxEntries = 256;
constexpr int kMapSlots = 512;
// A pixel of the screen that an existing GIF left, which no frame here can
// draw: not opaque, so no colour table has it, and not clear.
constexpr uint32_t kUnknownPixel = 0x00FFFFFFu;

struct Screen {
    HGLOBAL handle;
    uint32_t* pixels;
};

// A frame's colours, looked up by the pixel they draw: the first index of
// each, its transparent index aside.
struct ColorMap {
    uint32_t key[kMapSlots];  // 0 (clear): an empty slot; every colour is opaque
    int16_t index[kMapSlots];
};

uint32_t MapSlot(uint32_t pixel) { return (pixel * 2654435761u) >> 23; }

void MapColors(const GifCanvasColors& colors, uint32_t indices, ColorMap* map) {
    std::memset(map->key, 0, sizeof map->key);
    for (uint32_t i = 0; i < indices; ++i) {
        const uint32_t pixel = colors.pixel[i];
        if (pixel == kGifClearPixel) continue;
        uint32_t slot = MapSlot(pixel);
        while (map->key[slot] != 0 && map->key[slot] != pixel) slot = (slot + 1) % kMapSlots;
        if (map->key[slot] == 0) {
            map->key[slot] = pixel;
            map->index[slot] = static_cast<int16_t>(i);
        }
    }
}

int MapFind(const ColorMap& map, uint32_t pixel) {
    if (pixel == kGifClearPixel) return -1;
    for (uint32_t slot = MapSlot(pixel);; slot = (slot + 1) % kMapSlots) {
        if (map.key[slot] == pixel) return map.index[slot];
        if (map.key[slot] == 0) return -1;
    }
}

// The last colour looked up, since neighbouring pixels mostly share one.
struct ColorMemo {
    uint32_t pixel = kGifClearPixel;
    int index = -1;
    int Find(const ColorMap& map, uint32_t wanted) {
        if (wanted != pixel) {
            pixel = wanted;
            index = MapFind(map, wanted);
        }
        return index;
    }
};

// What the optimiser keeps of a frame as given once its DIB is let go.
struct GivenFrame {
    GifFrameLook look;
    GifRect rect;  // on the screen
    uint32_t bitCount;
    int32_t colors;  // entries of its table, at most 256
    RGBQUAD table[kMaxEntries];
    ColorMap map;
};

// A disposal for the held frame and the rectangle it is written as.
struct Choice {
    int32_t disposal;
    GifRect rect;
    GifRect box;    // the rectangle the next frame then needs
    uint64_t cost;  // pixels of the held frame and of the next one's rectangle
    bool works;
};

// The smallest rectangle holding both; an empty one holds nothing.
GifRect Union(const GifRect& a, const GifRect& b) {
    if (a.width == 0 || a.height == 0) return b;
    if (b.width == 0 || b.height == 0) return a;
    const uint32_t left = std::min(a.left, b.left);
    const uint32_t top = std::min(a.top, b.top);
    const uint32_t right = std::max(a.left + a.width, b.left + b.width);
    const uint32_t bottom = std::max(a.top + a.height, b.top + b.height);
    return {left, top, right - left, bottom - top};
}

uint64_t Area(const GifRect& rect) { return uint64_t{rect.width} * rect.height; }

// The string table of a trial coding, whose codes are only counted: each
// entry is epoch << 32 | key << 12 | code, with key the prefix code and the
// pixel, and is taken when its epoch is the coding's, so that a clear costs
// no sweep. Beside it each code's last extension (the pixel for key), which
// finds the strings of a run without a probe.
constexpr uint32_t kTrialSlots = 8192;
constexpr uint32_t kMaxCodes = 4096;
struct TrialTable {
    uint32_t epoch;
    uint64_t slot[kTrialSlots];
    uint64_t last[kMaxCodes];
};

void TrialClear(TrialTable* table) {
    if (++table->epoch == 0) {
        std::memset(table->slot, 0, sizeof table->slot);
        std::memset(table->last, 0, sizeof table->last);
        table->epoch = 1;
    }
}

// The bits of the LZW code stream of count indices (at least one) at the
// given code size, by the encoder's rules: a code grows a bit once the next
// code needs it, and the table is cleared when it is full. Counting stops
// once limit is reached, the count then at least limit. codes: how many
// codes of pixels there were, clears and the end aside.
uint64_t CodedBits(TrialTable* table, const uint8_t* indices, size_t count, int32_t codeBits,
                   uint64_t limit, uint64_t* codes) {
    const uint32_t least = static_cast<uint32_t>(std::max(codeBits, int32_t{2})) + 1;
    const uint32_t first = (1u << (least - 1)) + 2;
    uint32_t width = least;
    uint32_t next = first;
    uint64_t bits = width;
    TrialClear(table);
    uint64_t mine = uint64_t{table->epoch} << 32;
    constexpr uint64_t kCode = kMaxCodes - 1;
    uint32_t prefix = indices[0];
    for (size_t i = 1; i < count; ++i) {
        const uint32_t pixel = indices[i];
        const uint64_t run = table->last[prefix];
        if ((run & ~kCode) == (mine | pixel << 12)) {
            prefix = static_cast<uint32_t>(run & kCode);
            continue;
        }
        const uint64_t wanted = mine | uint64_t{prefix << 8 | pixel} << 12;
        uint32_t slot = ((prefix << 8 | pixel) * 2654435761u) >> 19;
        uint64_t entry = table->slot[slot];
        while ((entry >> 32) == table->epoch && (entry & ~kCode) != wanted) {
            slot = (slot + 1) & (kTrialSlots - 1);
            entry = table->slot[slot];
        }
        if ((entry >> 32) == table->epoch) {
            table->last[prefix] = mine | pixel << 12 | (entry & kCode);
            prefix = static_cast<uint32_t>(entry & kCode);
            continue;
        }
        bits += width;
        ++*codes;
        if (bits >= limit) return bits;
        if (next == kMaxCodes) {
            bits += width;
            width = least;
            next = first;
            TrialClear(table);
            mine = uint64_t{table->epoch} << 32;
        } else {
            table->slot[slot] = wanted | next;
            table->last[prefix] = mine | pixel << 12 | next;
            if (next == (1u << width) && width < 12) ++width;
            ++next;
        }
        prefix = pixel;
    }
    ++*codes;
    return bits + 2 * width;
}

// The bits of codes codes of pixels at the given code size, by the same
// rules: what a frame whose strings stay the same costs at another size.
uint64_t BitsOfCodes(uint64_t codes, int32_t codeBits) {
    const uint32_t least = static_cast<uint32_t>(std::max(codeBits, int32_t{2})) + 1;
    const uint32_t first = (1u << (least - 1)) + 2;
    // The bits of the codes after the first up to n, from a clear, and the
    // width then; from one clear to the next the same every time.
    uint32_t width = least;
    const auto after = [&](uint64_t n) {
        uint32_t next = first;
        uint64_t bits = 0;
        width = least;
        for (uint64_t c = 0; c < n; ++c) {
            bits += width;
            if (next == kMaxCodes) {
                bits += width;
                width = least;
                next = first;
            } else {
                if (next == (1u << width) && width < 12) ++width;
                ++next;
            }
        }
        return bits;
    };
    const uint64_t cycle = kMaxCodes - first + 1;
    const uint64_t more = codes > 0 ? codes - 1 : 0;
    const uint64_t cycles = more / cycle;
    const uint64_t bits = least + (cycles > 0 ? cycles * after(cycle) : 0) + after(more % cycle);
    return bits + 2 * width;
}

// What PixelKind holds of a pixel of the rectangle written: its index
// (the low byte), whether the viewer already shows it, and whether the
// frame has no index for it.
constexpr uint16_t kPixelShown = 0x100;
constexpr uint16_t kPixelNoIndex = 0x200;

// The ways a pixel the viewer already shows may be written, each of which
// wins on some frames: the transparent index throughout; its own index
// where it has one; its own where that carries on the run of the pixel
// before it in the row; its own where every pixel of the stretch of shown
// pixels around it has that same index, the stretch transparent otherwise.
enum ShownFill { kFillRunOn, kFillClear, kFillOwn, kFillStretch };
constexpr int kFills = 4;
constexpr size_t kTrialPixels = 32768;
// Pixels per code counted on bands from which a frame's strings count as long.
constexpr size_t kLongStrings = 16;
constexpr uint32_t kTrialBands = 8;

// The end of the stretch of shown pixels from start, across rows as the
// codes run, and whether all of it has one index (uniform).
size_t StretchEnd(const uint16_t* kinds, size_t start, size_t count, bool* uniform) {
    size_t end = start + 1;
    *uniform = (kinds[start] & kPixelNoIndex) == 0;
    while (end < count && (kinds[end] & kPixelShown) != 0) {
        *uniform = *uniform && kinds[end] == kinds[start];
        ++end;
    }
    return end;
}

// Which stretches of shown pixels there are: bit 0 uniform ones, bit 1 others.
int StretchSorts(const uint16_t* kinds, size_t count) {
    int sorts = 0;
    for (size_t i = 0; i < count;) {
        if ((kinds[i] & kPixelShown) == 0) {
            ++i;
            continue;
        }
        bool uniform = false;
        i = StretchEnd(kinds, i, count, &uniform);
        sorts |= uniform ? 1 : 2;
    }
    return sorts;
}

// The indices of the rectangle's count pixels (width a row) as fill says.
void FillIndices(const uint16_t* kinds, size_t count, uint32_t width, int32_t transparent, int fill,
                 uint8_t* out) {
    const auto clear = static_cast<uint8_t>(transparent & 0xFF);
    size_t i = 0;
    while (i < count) {
        if ((kinds[i] & kPixelShown) == 0) {
            out[i] = static_cast<uint8_t>(kinds[i]);
            ++i;
            continue;
        }
        bool uniform = false;
        const size_t end = StretchEnd(kinds, i, count, &uniform);
        for (size_t k = i; k < end; ++k) {
            const bool own = (kinds[k] & kPixelNoIndex) == 0;
            bool keep = false;
            if (fill == kFillOwn) {
                keep = own;
            } else if (fill == kFillStretch) {
                keep = uniform;
            } else if (fill == kFillRunOn) {
                keep = own && k % width != 0 && out[k - 1] != clear &&
                       out[k - 1] == static_cast<uint8_t>(kinds[k]);
            }
            out[k] = keep ? static_cast<uint8_t>(kinds[k]) : clear;
        }
        i = end;
    }
}

// A fill weighed: the bits of its codes on bands of rows spread over the
// frame, on a large frame a fraction of its pixels, which tell the fills
// apart nearly as well in a fraction of the time; counting stops at limit.
// Its codes are scaled to the whole frame.
struct Weight {
    uint64_t bits;
    uint64_t codes;
};

Weight WeighFill(TrialTable* table, uint8_t* trial, const uint16_t* kinds, const GifRect& rect,
                 int32_t transparent, int fill, int32_t codeBits, uint64_t limit) {
    const size_t count = static_cast<size_t>(Area(rect));
    const uint32_t bands = count > kTrialPixels ? kTrialBands : 1;
    const size_t bandPixels = std::min(count, kTrialPixels / bands);
    Weight weight = {0, 0};
    size_t weighed = 0;
    for (uint32_t band = 0; band < bands && weight.bits < limit; ++band) {
        const size_t start = size_t{rect.height * band / bands} * rect.width;
        const size_t pixels = std::min(bandPixels, count - start);
        FillIndices(kinds + start, pixels, rect.width, transparent, fill, trial);
        weight.bits +=
            CodedBits(table, trial, pixels, codeBits, limit - weight.bits, &weight.codes);
        weighed += pixels;
    }
    weight.codes = weight.codes * count / weighed;
    return weight;
}

// What a frame renumbered to the fewest indices takes.
struct Renumbering {
    int32_t codeBits;
    int32_t entries;
    int32_t transparent;
    RGBQUAD table[kMaxEntries];
};

// Renumbers the count indices (and the transparent one) to the fewest, in
// their order, where their codes (about codes of them; 0: to be counted)
// then come out shorter
// by more than a table of just their colours costs, and says so; leaves
// them otherwise.
bool RenumberIndices(TrialTable* table, uint64_t codes, uint8_t* indices, size_t count,
                     int32_t codeBits, int32_t transparent, const RGBQUAD* colors, int32_t entries,
                     Renumbering* to) {
    bool seen[kMaxEntries] = {};
    for (size_t i = 0; i < count; ++i) seen[indices[i]] = true;
    if (transparent >= 0) seen[transparent] = true;
    int32_t taken = 0;
    for (const bool s : seen) taken += s ? 1 : 0;
    const int32_t fewer = GifBitsForEntries(static_cast<uint32_t>(taken));
    if (std::max(fewer, int32_t{2}) >= std::max(codeBits, int32_t{2})) return false;
    if (codes == 0) CodedBits(table, indices, count, codeBits, UINT64_MAX, &codes);
    const uint64_t tableBits = uint64_t{8} * 3 * (uint64_t{1} << fewer);
    const auto pays = [&](uint64_t n) {
        return BitsOfCodes(n, fewer) + tableBits < BitsOfCodes(n, codeBits);
    };
    if (!pays(codes)) return false;
    // Bands weighed from a cleared table take more codes than the whole
    // frame, whose strings grow longer: where strings are long (a slide of
    // 307,200 pixels: 8,006 codes counted on bands, 1,670 in fact) the whole
    // count decides. It need only go up to the fewest codes at which the
    // table pays, since the saving grows with the codes. Where strings are
    // short the bands count near enough (a moving scene: twice the codes,
    // the same choice), and counting again would cost a quarter of the
    // optimiser's time.
    if (count > kTrialPixels && count >= kLongStrings * codes) {
        uint64_t least = 1;
        for (uint64_t most = codes; least < most;) {
            const uint64_t middle = least + (most - least) / 2;
            if (pays(middle)) {
                most = middle;
            } else {
                least = middle + 1;
            }
        }
        codes = 0;
        CodedBits(table, indices, count, codeBits, BitsOfCodes(least, codeBits), &codes);
        if (!pays(codes)) return false;
    }
    uint8_t number[kMaxEntries] = {};
    int32_t n = 0;
    for (int32_t i = 0; i < kMaxEntries; ++i) {
        if (!seen[i]) continue;
        number[i] = static_cast<uint8_t>(n);
        to->table[n] = i < entries ? colors[i] : RGBQUAD{};
        ++n;
    }
    for (size_t i = 0; i < count; ++i) indices[i] = number[indices[i]];
    to->codeBits = fewer;
    to->entries = n;
    to->transparent = transparent >= 0 ? number[transparent] : -1;
    return true;
}

}  // namespace

struct GifOptimizer {
    HGLOBAL self;
    bool unknownStart;
    bool mergeRepeats;
    uint32_t width;
    uint32_t height;
    Screen shown;
    Screen before;
    Screen next;
    HGLOBAL savedHandle;  // what the frames as given had under the held frame
    uint32_t* saved;
    uint64_t savedWords;
    HGLOBAL rowHandle;  // a row of the screen, for the weighing
    uint32_t* row;
    HGLOBAL pickHandle;  // a screen of PixelKind and one of trial indices
    uint16_t* kinds;
    uint8_t* trial;
    TrialTable table;
    bool wroteAny;  // a frame went out, so that the next need not keep the first one's table
    bool holding;
    GivenFrame frames[2];
    int held;  // which of frames is the held one
    // Where the output's screen before the held frame differs from the
    // screen the frames given show at it: the least the held frame covers.
    GifRect changed;
};

namespace {

GifCanvas CanvasOf(const GifOptimizer& optimizer, const Screen& screen) {
    return {screen.pixels, static_cast<ptrdiff_t>(optimizer.width), optimizer.width,
            optimizer.height};
}

// Grows the screens to width x height, keeping what they hold; 0 when no
// memory could be had.
int GrowScreens(GifOptimizer* optimizer, uint32_t width, uint32_t height) {
    if (width == optimizer->width && height == optimizer->height) return 1;
    const uint64_t bytes = uint64_t{width} * height * 4;
    if (bytes >= QX_BLOCK_LIMIT) {
        QxNoteFailure(QX_REASON_TOO_LARGE);
        return 0;
    }
    Screen* screens[3] = {&optimizer->shown, &optimizer->before, &optimizer->next};
    Screen grown[3] = {};
    HGLOBAL rowHandle = 0;
    uint32_t* row = nullptr;
    HGLOBAL pickHandle = 0;
    uint16_t* kinds = nullptr;
    bool taken =
        GifTakeLockedBlock(size_t{width} * 4, &rowHandle, &row, GMEM_MOVEABLE) &&
        GifTakeLockedBlock(static_cast<size_t>(bytes / 4 * 3), &pickHandle, &kinds, GMEM_MOVEABLE);
    for (Screen& screen : grown) {
        taken = taken && GifTakeLockedBlock(static_cast<size_t>(bytes), &screen.handle,
                                            &screen.pixels, GMEM_MOVEABLE);
    }
    if (!taken) {
        for (Screen& screen : grown) GifReleaseBlock(&screen.handle);
        GifReleaseBlock(&rowHandle);
        GifReleaseBlock(&pickHandle);
        return 0;
    }
    GifReleaseBlock(&optimizer->rowHandle);
    optimizer->rowHandle = rowHandle;
    optimizer->row = row;
    GifReleaseBlock(&optimizer->pickHandle);
    optimizer->pickHandle = pickHandle;
    optimizer->kinds = kinds;
    optimizer->trial = reinterpret_cast<uint8_t*>(kinds + bytes / 4);
    const uint32_t fill = optimizer->unknownStart ? kUnknownPixel : kGifClearPixel;
    for (int s = 0; s < 3; ++s) {
        std::fill_n(grown[s].pixels, static_cast<size_t>(bytes / 4), fill);
        for (uint32_t y = 0; y < optimizer->height; ++y) {
            std::memcpy(grown[s].pixels + size_t{y} * width,
                        screens[s]->pixels + size_t{y} * optimizer->width,
                        size_t{optimizer->width} * 4);
        }
        GifReleaseBlock(&screens[s]->handle);
        *screens[s] = grown[s];
    }
    optimizer->width = width;
    optimizer->height = height;
    return 1;
}

// A row of a screen.
const uint32_t* RowOf(const GifOptimizer& optimizer, const Screen& screen, uint32_t y) {
    return screen.pixels + size_t{y} * optimizer.width;
}

// The pixels of the output's screen after the held frame with the choice's
// disposal, a row at a time: row y, from column left to right, into row.
void RowAfterChoice(const GifOptimizer& optimizer, const Choice& choice, uint32_t y, uint32_t left,
                    uint32_t right, uint32_t* row) {
    const uint32_t* before = RowOf(optimizer, optimizer.before, y);
    std::copy(before + left, before + right, row + left);
    if (choice.disposal < 2 || y < choice.rect.top || y - choice.rect.top >= choice.rect.height) {
        return;
    }
    const uint32_t from = std::max(left, choice.rect.left);
    const uint32_t to = std::min(right, choice.rect.left + choice.rect.width);
    if (from >= to) return;
    if (choice.disposal == 2) {
        std::fill(row + from, row + to, kGifClearPixel);
    } else {
        const uint32_t* shown = RowOf(optimizer, optimizer.shown, y);
        std::copy(shown + from, shown + to, row + from);
    }
}

// Weighs a choice against the frame just given: the rectangle that frame
// then needs (choice->box) and the cost. Only a choice cheaper than
// cheapest is checked for whether the frame can draw that rectangle
// (choice->works); the others are left marked as not working.
void WeighChoice(GifOptimizer* optimizer, const GivenFrame& held, const GivenFrame& coming,
                 uint64_t cheapest, Choice* choice) {
    // Only there can the screen after the choice differ from the next one.
    const GifRect region = Union(Union(choice->rect, held.rect), coming.rect);
    uint32_t* row = optimizer->row;
    uint32_t left = optimizer->width;
    uint32_t top = optimizer->height;
    uint32_t right = 0;
    uint32_t bottom = 0;
    const uint32_t regionRight = region.left + region.width;
    for (uint32_t y = region.top; y < region.top + region.height; ++y) {
        RowAfterChoice(*optimizer, *choice, y, region.left, regionRight, row);
        const uint32_t* next = RowOf(*optimizer, optimizer->next, y);
        uint32_t x = region.left;
        while (x < regionRight && row[x] == next[x]) ++x;
        if (x == regionRight) continue;
        uint32_t last = regionRight - 1;
        while (row[last] == next[last]) --last;
        left = std::min(left, x);
        right = std::max(right, last + 1);
        top = std::min(top, y);
        bottom = y + 1;
    }
    choice->box =
        right > left ? GifRect{left, top, right - left, bottom - top} : GifRect{0, 0, 0, 0};
    choice->cost = Area(choice->rect) + Area(choice->box);
    choice->works = false;
    if (choice->cost >= cheapest) return;
    // Every pixel that must change the frame must draw; without a transparent
    // index of its own it may have to draw the pixels that do not change too.
    // A pixel that must become transparent is found in no table.
    const bool ownTransparent = coming.look.transparentIndex >= 0;
    ColorMemo memo;
    for (uint32_t y = choice->box.top; y < choice->box.top + choice->box.height; ++y) {
        RowAfterChoice(*optimizer, *choice, y, choice->box.left, right, row);
        const uint32_t* next = RowOf(*optimizer, optimizer->next, y);
        for (uint32_t x = choice->box.left; x < right; ++x) {
            if (ownTransparent && row[x] == next[x]) continue;
            if (memo.Find(coming.map, next[x]) < 0) return;
        }
    }
    choice->works = true;
}

// The choice that leaves the output's screen as the frames given leave it.
Choice FaithfulChoice(const GifOptimizer& optimizer, const GivenFrame& frame,
                      const GifRect& changed) {
    Choice choice = {frame.look.disposal >= 2 ? frame.look.disposal : 1, changed, {}, 0, true};
    if (frame.look.disposal != 2) return choice;
    // Every pixel the given frame's disposal clears that the screen shows.
    for (uint32_t y = frame.rect.top; y < frame.rect.top + frame.rect.height; ++y) {
        for (uint32_t x = frame.rect.left; x < frame.rect.left + frame.rect.width; ++x) {
            if (optimizer.before.pixels[size_t{y} * optimizer.width + x] != kGifClearPixel) {
                choice.rect = Union(choice.rect, GifRect{x, y, 1, 1});
            }
        }
    }
    return choice;
}

// Writes the held frame as choice says: the rectangle of the output's screen,
// each pixel that changes in the held frame's colours, the others by the
// fill that codes shortest where a transparent index can be had.
int WriteHeld(GifOptimizer* optimizer, const Choice& choice, GifWriter* writer) {
    const GivenFrame& frame = optimizer->frames[optimizer->held];
    GifRect rect = choice.rect;
    const bool empty = rect.width == 0 || rect.height == 0;
    if (empty) rect = {frame.rect.left, frame.rect.top, 1, 1};
    // The indices the pixels take: for each pixel that changes its colour's,
    // and the largest of those that do not change, should they be drawn.
    bool used[kMaxEntries] = {};
    bool unchanged = empty;
    int32_t largest = 0;
    int32_t largestUnchanged = 0;
    ColorMemo memo;
    for (uint32_t y = rect.top; y < rect.top + rect.height && !empty; ++y) {
        const uint32_t* shown = RowOf(*optimizer, optimizer->shown, y);
        const uint32_t* before = RowOf(*optimizer, optimizer->before, y);
        for (uint32_t x = rect.left; x < rect.left + rect.width; ++x) {
            const int index = memo.Find(frame.map, before[x]);
            if (shown[x] == before[x]) {
                unchanged = true;
                largestUnchanged = std::max(largestUnchanged, index);
            } else if (index >= 0) {
                used[index] = true;
                largest = std::max(largest, index);
            }
        }
    }
    // The transparent index: the frame's own, else one no changed pixel uses.
    int32_t transparent = frame.look.transparentIndex;
    for (int32_t i = 0; i < (1 << frame.bitCount) && unchanged && transparent < 0; ++i) {
        if (!used[i]) transparent = i;
    }
    largest = std::max(largest, transparent >= 0 ? transparent : largestUnchanged);
    // The fewest bits that hold every index, so that the code stream starts
    // with the shortest codes and the table has no more entries than those.
    int32_t codeBits = GifBitsForEntries(static_cast<uint32_t>(largest) + 1);
    int32_t colors = std::min(frame.colors, int32_t{1} << codeBits);
    // Each pixel's kind, then the fill of the shown pixels that codes shortest.
    const size_t count = static_cast<size_t>(Area(rect));
    uint16_t* kinds = optimizer->kinds;
    bool drawn = true;
    bool anyShown = false;
    for (uint32_t y = 0; y < rect.height; ++y) {
        const uint32_t* shown = RowOf(*optimizer, optimizer->shown, rect.top + y) + rect.left;
        const uint32_t* before = RowOf(*optimizer, optimizer->before, rect.top + y) + rect.left;
        uint16_t* kind = kinds + size_t{y} * rect.width;
        for (uint32_t x = 0; x < rect.width; ++x) {
            const int index = empty ? -1 : memo.Find(frame.map, before[x]);
            const bool kept = empty || (shown[x] == before[x] && transparent >= 0);
            // A kept pixel may only take an index that the codes and the
            // table written hold; the pixels that change keep within them.
            const bool fits = index >= 0 && (!kept || index < colors);
            uint16_t value = fits ? static_cast<uint16_t>(index) : kPixelNoIndex;
            if (kept) {
                value = static_cast<uint16_t>(value | kPixelShown);
                anyShown = true;
            }
            drawn = drawn && (value & (kPixelShown | kPixelNoIndex)) != kPixelNoIndex;
            kind[x] = value;
        }
    }
    int fill = kFillRunOn;
    uint64_t codes = 0;  // of the fill taken, 0 while not weighed
    if (anyShown && !empty) {
        // With stretches of one sort only, the stretch fill is the own or
        // the transparent one.
        const bool stretchApart = StretchSorts(kinds, count) == 3;
        uint64_t fewest = UINT64_MAX;
        for (int f = 0; f < kFills; ++f) {
            if (f == kFillStretch && !stretchApart) continue;
            const Weight weight = WeighFill(&optimizer->table, optimizer->trial, kinds, rect,
                                            transparent, f, codeBits, fewest);
            if (weight.bits < fewest) {
                fewest = weight.bits;
                fill = f;
                codes = weight.codes;
            }
        }
    }
    FillIndices(kinds, count, rect.width, transparent, fill, optimizer->trial);
    // After the first frame, few colours may code shorter renumbered.
    const RGBQUAD* table = frame.table;
    Renumbering renumbering;
    if (optimizer->wroteAny && !empty &&
        RenumberIndices(&optimizer->table, codes, optimizer->trial, count, codeBits, transparent,
                        frame.table, colors, &renumbering)) {
        table = renumbering.table;
        codeBits = renumbering.codeBits;
        colors = renumbering.entries;
        transparent = renumbering.transparent;
        largest = colors - 1;
    }
    const uint32_t bitCount = largest < 2 ? 1 : largest < 16 ? 4 : 8;
    const uint64_t stride = DibRowBytes(rect.width, bitCount);
    const uint64_t tableBytes = uint64_t{sizeof(RGBQUAD)} * static_cast<uint32_t>(colors);
    const uint64_t bytes = sizeof(BITMAPINFOHEADER) + tableBytes + stride * rect.height;
    HGLOBAL dib = 0;
    uint8_t* block = nullptr;
    if (!GifTakeLockedBlock(static_cast<size_t>(bytes), &dib, &block)) return 0;
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(block);
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = static_cast<int32_t>(rect.width);
    header->biHeight = static_cast<int32_t>(rect.height);
    header->biPlanes = 1;
    header->biBitCount = static_cast<uint16_t>(bitCount);
    header->biClrUsed = static_cast<uint32_t>(colors);
    std::memcpy(block + sizeof(BITMAPINFOHEADER), table, static_cast<size_t>(tableBytes));
    uint8_t* rows = block + sizeof(BITMAPINFOHEADER) + tableBytes;
    const uint32_t perByte = 8 / bitCount;
    for (uint32_t y = 0; y < rect.height; ++y) {
        // Bottom-up: the top row comes last.
        uint8_t* row = rows + (rect.height - 1 - y) * stride;
        const uint8_t* indices = optimizer->trial + size_t{y} * rect.width;
        if (perByte == 1) {
            std::copy(indices, indices + rect.width, row);
            continue;
        }
        for (uint32_t x = 0; x < rect.width; ++x) {
            const uint32_t shift = (perByte - 1 - x % perByte) * bitCount;
            row[x / perByte] |= static_cast<uint8_t>(uint32_t{indices[x]} << shift);
        }
    }
    GlobalUnlock(dib);
    GifFrameLook look = frame.look;
    look.left = static_cast<uint16_t>(rect.left);
    look.top = static_cast<uint16_t>(rect.top);
    // A frame that changes nothing is a transparent pixel that nothing may
    // dispose of: clearing it could clear what the screen shows there.
    look.disposal = static_cast<uint8_t>(empty ? 1 : choice.disposal);
    look.transparentIndex = transparent;
    look.codeBits = codeBits;
    int written = 0;
    if (!drawn) {
        QxNoteFailure(QX_REASON_INTERNAL);  // a choice that its weighing let through
    } else {
        try {
            written = GifWriterPutFrame(writer, dib, look);
        } catch (...) {
            GlobalFree(dib);
            throw;
        }
    }
    GlobalFree(dib);
    if (!written) return 0;
    optimizer->wroteAny = true;
    // What the output's viewer shows before the next frame: the screens
    // differ only where the held frame changed it, inside choice.rect, and
    // disposal 3 puts back what was there.
    if (choice.disposal != 3) {
        for (uint32_t y = choice.rect.top; y < choice.rect.top + choice.rect.height; ++y) {
            const uint32_t* from = RowOf(*optimizer, optimizer->before, y) + choice.rect.left;
            std::copy(from, from + choice.rect.width,
                      optimizer->shown.pixels + size_t{y} * optimizer->width + choice.rect.left);
        }
        if (choice.disposal == 2) {
            GifCanvasClear(CanvasOf(*optimizer, optimizer->shown), choice.rect);
        }
    }
    return 1;
}

// Chooses the held frame's disposal with the frame just given in next, or
// alone when none follows (coming null), and writes it.
int ResolveHeld(GifOptimizer* optimizer, const GivenFrame* coming, GifWriter* writer) {
    const GivenFrame& frame = optimizer->frames[optimizer->held];
    Choice best = FaithfulChoice(*optimizer, frame, optimizer->changed);
    if (coming != nullptr) {
        WeighChoice(optimizer, frame, *coming, UINT64_MAX, &best);
        best.works = true;  // always: the frames as given show the way
        if (coming->look.disposal < 2) {
            for (int32_t disposal = 1; disposal <= 3; ++disposal) {
                Choice other = {disposal, optimizer->changed, {}, 0, true};
                WeighChoice(optimizer, frame, *coming, best.cost, &other);
                if (other.works) best = other;
            }
        }
    }
    if (!WriteHeld(optimizer, best, writer)) return 0;
    optimizer->changed = best.box;
    return 1;
}

// The smallest rectangle inside rect where the screen the output shows and
// the next screen of the frames given differ.
GifRect ChangedIn(const GifOptimizer& optimizer, const GifRect& rect) {
    GifRect box = {0, 0, 0, 0};
    for (uint32_t y = rect.top; y < rect.top + rect.height; ++y) {
        const uint32_t* shown = RowOf(optimizer, optimizer.shown, y);
        const uint32_t* next = RowOf(optimizer, optimizer.next, y);
        for (uint32_t x = rect.left; x < rect.left + rect.width; ++x) {
            if (shown[x] != next[x]) box = Union(box, GifRect{x, y, 1, 1});
        }
    }
    return box;
}

// Whether the frame coming shows, for its own delay, what the held frame
// shows, so that the held frame's delay can take it in: both keep what they
// draw (the screens after them are then the same), and a delay of 0, which
// viewers stretch, or a wait for user input is not a time that adds up.
bool Repeats(const GifOptimizer& optimizer, const GivenFrame& held, const GivenFrame& coming) {
    const bool joinable = held.look.disposal <= 1 && coming.look.disposal <= 1 &&
                          held.look.userInput == 0 && coming.look.userInput == 0 &&
                          held.look.delay > 0 && coming.look.delay > 0 &&
                          uint32_t{held.look.delay} + coming.look.delay <= 0xFFFF;
    if (!joinable) return false;
    const GifRect& rect = coming.rect;
    for (uint32_t y = rect.top; y < rect.top + rect.height; ++y) {
        const uint32_t* before = RowOf(optimizer, optimizer.before, y) + rect.left;
        const uint32_t* next = RowOf(optimizer, optimizer.next, y) + rect.left;
        if (!std::equal(before, before + rect.width, next)) return false;
    }
    return true;
}

// Takes what the optimiser keeps of the frame of the locked header.
void TakeGiven(const BITMAPINFOHEADER* header, const GifFrameLook& look, const GifRect& rect,
               const GifCanvasColors& colors, GivenFrame* given) {
    given->look = look;
    given->rect = rect;
    given->bitCount = header->biBitCount;
    const int32_t entries = DibNumColors(header);
    given->colors = entries < kMaxEntries ? entries : kMaxEntries;
    std::memcpy(given->table, reinterpret_cast<const uint8_t*>(header) + sizeof *header,
                sizeof(RGBQUAD) * static_cast<uint32_t>(given->colors));
    MapColors(colors, 1u << given->bitCount, &given->map);
}

}  // namespace

GifOptimizer* GifOptimizerStart(bool unknownStart, bool mergeRepeats) {
    HGLOBAL self = 0;
    GifOptimizer* optimizer = nullptr;
    if (!GifTakeLockedBlock(sizeof(GifOptimizer), &self, &optimizer)) return nullptr;
    optimizer->self = self;
    optimizer->unknownStart = unknownStart;
    optimizer->mergeRepeats = mergeRepeats;
    return optimizer;
}

int GifOptimizerAdd(GifOptimizer* optimizer, HGLOBAL dib, const GifFrameLook& look,
                    uint32_t screenWidth, uint32_t screenHeight, GifWriter* writer) {
    if (!GrowScreens(optimizer, screenWidth, screenHeight)) return 0;
    const QXImageKind kind = GetImageKind(dib);
    if (kind.kind != 1 && kind.kind != 4 && kind.kind != 8) {
        QxNoteFailure(QX_REASON_KIND);
        return 0;
    }
    const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
    if (header == nullptr) return 0;
    const GifCanvas next = CanvasOf(*optimizer, optimizer->next);
    std::memcpy(optimizer->next.pixels, optimizer->before.pixels,
                size_t{optimizer->width} * optimizer->height * 4);
    if (optimizer->holding) {
        const GivenFrame& held = optimizer->frames[optimizer->held];
        GifCanvasDispose(next, held.rect, held.look.disposal, optimizer->saved);
    }
    const auto width = static_cast<uint32_t>(header->biWidth);
    const auto height = static_cast<uint32_t>(header->biHeight);
    const GifRect rect =
        GifClipToScreen(look.left, look.top, width, height, optimizer->width, optimizer->height);
    int taken = 1;
    if (GifDisposalRestores(look.disposal) && Area(rect) > optimizer->savedWords) {
        GifReleaseBlock(&optimizer->savedHandle);
        optimizer->saved = nullptr;
        optimizer->savedWords = 0;
        taken = GifTakeLockedBlock(static_cast<size_t>(Area(rect) * 4), &optimizer->savedHandle,
                                   &optimizer->saved, GMEM_MOVEABLE);
        if (taken) optimizer->savedWords = Area(rect);
    }
    if (!taken) {
        GlobalUnlock(dib);
        return 0;
    }
    if (GifDisposalRestores(look.disposal)) GifCanvasSave(next, rect, optimizer->saved);
    GifCanvasColors colors;
    const auto* table = reinterpret_cast<const uint8_t*>(header) + sizeof *header;
    const int32_t entries = DibNumColors(header);
    GifCanvasColorsOf(table, static_cast<uint32_t>(entries), look.transparentIndex, &colors);
    const uint64_t stride = DibRowBytes(width, header->biBitCount);
    const uint8_t* bits = table + uint64_t{sizeof(RGBQUAD)} * static_cast<uint32_t>(entries);
    const GifIndexImage image = {height > 0 ? bits + (height - 1) * stride : bits,
                                 -static_cast<ptrdiff_t>(stride), header->biBitCount, width,
                                 height};
    GifCanvasDraw(next, image, look.left, look.top, colors);
    GivenFrame& coming = optimizer->frames[1 - optimizer->held];
    TakeGiven(header, look, rect, colors, &coming);
    GlobalUnlock(dib);
    if (optimizer->mergeRepeats && optimizer->holding) {
        GivenFrame& held = optimizer->frames[optimizer->held];
        if (Repeats(*optimizer, held, coming)) {
            held.look.delay = static_cast<uint16_t>(held.look.delay + coming.look.delay);
            return 1;
        }
    }
    if (optimizer->holding && !ResolveHeld(optimizer, &coming, writer)) return 0;
    // The first frame changes the screen where it draws.
    if (!optimizer->holding) optimizer->changed = ChangedIn(*optimizer, rect);
    std::swap(optimizer->before, optimizer->next);
    optimizer->held = 1 - optimizer->held;
    optimizer->holding = true;
    return 1;
}

int GifOptimizerFlush(GifOptimizer* optimizer, GifWriter* writer) {
    if (!optimizer->holding) return 1;
    optimizer->holding = false;
    return ResolveHeld(optimizer, nullptr, writer);
}

void GifOptimizerFree(GifOptimizer* optimizer) {
    GifReleaseBlock(&optimizer->shown.handle);
    GifReleaseBlock(&optimizer->before.handle);
    GifReleaseBlock(&optimizer->next.handle);
    GifReleaseBlock(&optimizer->savedHandle);
    GifReleaseBlock(&optimizer->rowHandle);
    GifReleaseBlock(&optimizer->pickHandle);
    HGLOBAL self = optimizer->self;
    GifReleaseBlock(&self);
}
