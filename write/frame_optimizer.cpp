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
// Inside the rectangle written, a pixel the viewer already shows becomes
// the frame's transparent index: its own, or one its written pixels leave
// free. Relies on the writer for the frames' bytes; every screen and table
// lives in blocks of its own, freed on every path.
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

struct GifScreen {
    HGLOBAL handle;
    uint32_t* pixels;
};

// A frame's colours, looked up by the pixel they draw: the first index of
// each, its transparent index aside.
struct GifColourMap {
    uint32_t key[kMapSlots];  // 0 (clear): an empty slot; every colour is opaque
    int16_t index[kMapSlots];
};

uint32_t GifMapSlot(uint32_t pixel) { return (pixel * 2654435761u) >> 23; }

void GifMapColours(const GifCanvasColors& colors, uint32_t indices, GifColourMap* map) {
    std::memset(map->key, 0, sizeof map->key);
    for (uint32_t i = 0; i < indices; ++i) {
        const uint32_t pixel = colors.pixel[i];
        if (pixel == kGifClearPixel) continue;
        uint32_t slot = GifMapSlot(pixel);
        while (map->key[slot] != 0 && map->key[slot] != pixel) slot = (slot + 1) % kMapSlots;
        if (map->key[slot] == 0) {
            map->key[slot] = pixel;
            map->index[slot] = static_cast<int16_t>(i);
        }
    }
}

int GifMapFind(const GifColourMap& map, uint32_t pixel) {
    if (pixel == kGifClearPixel) return -1;
    for (uint32_t slot = GifMapSlot(pixel);; slot = (slot + 1) % kMapSlots) {
        if (map.key[slot] == pixel) return map.index[slot];
        if (map.key[slot] == 0) return -1;
    }
}

// What the optimiser keeps of a frame as given once its DIB is let go.
struct GifGivenFrame {
    GifFrameLook look;
    GifRect rect;  // on the screen
    uint32_t bitCount;
    int32_t colours;  // entries of its table, at most 256
    RGBQUAD table[kMaxEntries];
    GifColourMap map;
};

// A disposal for the held frame and the rectangle it is written as.
struct GifChoice {
    int32_t disposal;
    GifRect rect;
    uint64_t cost;  // pixels of the held frame and of the next one's rectangle
    bool works;
};

bool GifInside(const GifRect& rect, uint32_t x, uint32_t y) {
    return x >= rect.left && x - rect.left < rect.width && y >= rect.top && y - rect.top < rect.height;
}

// The smallest rectangle holding both; an empty one holds nothing.
GifRect GifUnion(const GifRect& a, const GifRect& b) {
    if (a.width == 0 || a.height == 0) return b;
    if (b.width == 0 || b.height == 0) return a;
    const uint32_t left = std::min(a.left, b.left);
    const uint32_t top = std::min(a.top, b.top);
    const uint32_t right = std::max(a.left + a.width, b.left + b.width);
    const uint32_t bottom = std::max(a.top + a.height, b.top + b.height);
    return {left, top, right - left, bottom - top};
}

uint64_t GifArea(const GifRect& rect) { return uint64_t{rect.width} * rect.height; }

}  // namespace

struct GifOptimizer {
    HGLOBAL self;
    bool unknownStart;
    uint32_t width;
    uint32_t height;
    GifScreen shown;
    GifScreen before;
    GifScreen next;
    HGLOBAL savedHandle;  // what the frames as given had under the held frame
    uint32_t* saved;
    uint64_t savedWords;
    bool holding;
    GifGivenFrame frames[2];
    int held;  // which of frames is the held one
};

namespace {

GifCanvas GifCanvasOf(const GifOptimizer& optimizer, const GifScreen& screen) {
    return {screen.pixels, static_cast<ptrdiff_t>(optimizer.width), optimizer.width,
            optimizer.height};
}

// Grows the screens to width x height, keeping what they hold; 0 when no
// memory could be had.
int GifGrowScreens(GifOptimizer* optimizer, uint32_t width, uint32_t height) {
    if (width == optimizer->width && height == optimizer->height) return 1;
    const uint64_t bytes = uint64_t{width} * height * 4;
    if (bytes >= QX_BLOCK_LIMIT) {
        QxNoteFailure(QX_REASON_TOO_LARGE);
        return 0;
    }
    GifScreen* screens[3] = {&optimizer->shown, &optimizer->before, &optimizer->next};
    GifScreen grown[3] = {};
    for (GifScreen& screen : grown) {
        if (!GifTakeLockedBlock(static_cast<size_t>(bytes), &screen.handle, &screen.pixels,
                                GMEM_MOVEABLE)) {
            for (GifScreen& taken : grown) GifReleaseBlock(&taken.handle);
            return 0;
        }
    }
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

// The pixel a viewer of the output would show after the held frame with the
// choice's disposal.
uint32_t GifAfterChoice(const GifOptimizer& optimizer, const GifChoice& choice, size_t at,
                        uint32_t x, uint32_t y) {
    if (choice.disposal >= 2 && GifInside(choice.rect, x, y)) {
        return choice.disposal == 2 ? kGifClearPixel : optimizer.shown.pixels[at];
    }
    return optimizer.before.pixels[at];
}

// Weighs a choice against the frame just given: the rectangle that frame
// then needs, and whether it can draw it.
void GifWeighChoice(const GifOptimizer& optimizer, const GifGivenFrame& coming,
                    GifChoice* choice) {
    uint32_t left = optimizer.width;
    uint32_t top = optimizer.height;
    uint32_t right = 0;
    uint32_t bottom = 0;
    choice->works = true;
    for (uint32_t y = 0; y < optimizer.height && choice->works; ++y) {
        for (uint32_t x = 0; x < optimizer.width; ++x) {
            const size_t at = size_t{y} * optimizer.width + x;
            const uint32_t wanted = optimizer.next.pixels[at];
            if (GifAfterChoice(optimizer, *choice, at, x, y) == wanted) continue;
            if (GifMapFind(coming.map, wanted) < 0) {
                choice->works = false;
                break;
            }
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + 1);
            bottom = std::max(bottom, y + 1);
        }
    }
    const GifRect box =
        right > left ? GifRect{left, top, right - left, bottom - top} : GifRect{0, 0, 0, 0};
    // Without a transparent index of its own, a frame may have to draw the
    // pixels that do not change as well.
    if (choice->works && coming.look.transparentIndex < 0) {
        for (uint32_t y = box.top; y < box.top + box.height && choice->works; ++y) {
            for (uint32_t x = box.left; x < box.left + box.width; ++x) {
                if (GifMapFind(coming.map, optimizer.next.pixels[size_t{y} * optimizer.width + x]) <
                    0) {
                    choice->works = false;
                    break;
                }
            }
        }
    }
    choice->cost = GifArea(choice->rect) + GifArea(box);
}

// The smallest rectangle in which the output's screen must change to show
// the held frame.
GifRect GifChangedBox(const GifOptimizer& optimizer) {
    uint32_t left = optimizer.width;
    uint32_t top = optimizer.height;
    uint32_t right = 0;
    uint32_t bottom = 0;
    for (uint32_t y = 0; y < optimizer.height; ++y) {
        const uint32_t* shown = optimizer.shown.pixels + size_t{y} * optimizer.width;
        const uint32_t* before = optimizer.before.pixels + size_t{y} * optimizer.width;
        for (uint32_t x = 0; x < optimizer.width; ++x) {
            if (shown[x] == before[x]) continue;
            left = std::min(left, x);
            top = std::min(top, y);
            right = std::max(right, x + 1);
            bottom = std::max(bottom, y + 1);
        }
    }
    return right > left ? GifRect{left, top, right - left, bottom - top} : GifRect{0, 0, 0, 0};
}

// The choice that leaves the output's screen as the frames given leave it.
GifChoice GifFaithfulChoice(const GifOptimizer& optimizer, const GifGivenFrame& frame,
                            const GifRect& changed) {
    GifChoice choice = {frame.look.disposal >= 2 ? frame.look.disposal : 1, changed, 0, true};
    if (frame.look.disposal != 2) return choice;
    // Every pixel the given frame's disposal clears that the screen shows.
    for (uint32_t y = frame.rect.top; y < frame.rect.top + frame.rect.height; ++y) {
        for (uint32_t x = frame.rect.left; x < frame.rect.left + frame.rect.width; ++x) {
            if (optimizer.before.pixels[size_t{y} * optimizer.width + x] != kGifClearPixel) {
                choice.rect = GifUnion(choice.rect, GifRect{x, y, 1, 1});
            }
        }
    }
    return choice;
}

// Writes the held frame as choice says: the rectangle of the output's screen,
// each pixel that changes in the held frame's colours, the others
// transparent where an index can be had.
int GifWriteHeld(GifOptimizer* optimizer, const GifChoice& choice, GifWriter* writer) {
    const GifGivenFrame& frame = optimizer->frames[optimizer->held];
    const uint32_t indices = 1u << frame.bitCount;
    GifRect rect = choice.rect;
    const bool empty = rect.width == 0 || rect.height == 0;
    if (empty) rect = {frame.rect.left, frame.rect.top, 1, 1};
    // The transparent index: the frame's own, else one no changed pixel uses.
    int32_t transparent = frame.look.transparentIndex;
    if (transparent < 0) {
        bool used[kMaxEntries] = {};
        bool unchanged = empty;
        for (uint32_t y = rect.top; y < rect.top + rect.height && !empty; ++y) {
            for (uint32_t x = rect.left; x < rect.left + rect.width; ++x) {
                const size_t at = size_t{y} * optimizer->width + x;
                const uint32_t wanted = optimizer->before.pixels[at];
                if (optimizer->shown.pixels[at] == wanted) {
                    unchanged = true;
                } else {
                    const int index = GifMapFind(frame.map, wanted);
                    if (index >= 0) used[index] = true;
                }
            }
        }
        for (uint32_t i = 0; i < indices && unchanged && transparent < 0; ++i) {
            if (!used[i]) transparent = static_cast<int32_t>(i);
        }
    }
    const uint64_t stride = DibRowBytes(rect.width, frame.bitCount);
    const uint64_t tableBytes = uint64_t{sizeof(RGBQUAD)} * static_cast<uint32_t>(frame.colours);
    const uint64_t bytes = sizeof(BITMAPINFOHEADER) + tableBytes + stride * rect.height;
    HGLOBAL dib = 0;
    uint8_t* block = nullptr;
    if (!GifTakeLockedBlock(static_cast<size_t>(bytes), &dib, &block)) return 0;
    auto* header = reinterpret_cast<BITMAPINFOHEADER*>(block);
    header->biSize = sizeof(BITMAPINFOHEADER);
    header->biWidth = static_cast<int32_t>(rect.width);
    header->biHeight = static_cast<int32_t>(rect.height);
    header->biPlanes = 1;
    header->biBitCount = static_cast<uint16_t>(frame.bitCount);
    header->biClrUsed = static_cast<uint32_t>(frame.colours);
    std::memcpy(block + sizeof(BITMAPINFOHEADER), frame.table, static_cast<size_t>(tableBytes));
    uint8_t* rows = block + sizeof(BITMAPINFOHEADER) + tableBytes;
    const uint32_t perByte = 8 / frame.bitCount;
    bool drawn = true;
    for (uint32_t y = 0; y < rect.height; ++y) {
        // Bottom-up: the top row comes last.
        uint8_t* row = rows + (rect.height - 1 - y) * stride;
        for (uint32_t x = 0; x < rect.width; ++x) {
            int index = transparent;
            if (!empty) {
                const size_t at = size_t{rect.top + y} * optimizer->width + rect.left + x;
                const uint32_t wanted = optimizer->before.pixels[at];
                if (optimizer->shown.pixels[at] != wanted || transparent < 0) {
                    index = GifMapFind(frame.map, wanted);
                }
            }
            drawn = drawn && index >= 0;
            const uint32_t shift = (perByte - 1 - x % perByte) * frame.bitCount;
            row[x / perByte] |= static_cast<uint8_t>((static_cast<uint32_t>(index) & (indices - 1))
                                                     << shift);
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
    // What the output's viewer shows before the next frame.
    const GifCanvas shown = GifCanvasOf(*optimizer, optimizer->shown);
    if (choice.disposal != 3) {
        std::memcpy(optimizer->shown.pixels, optimizer->before.pixels,
                    size_t{optimizer->width} * optimizer->height * 4);
        if (choice.disposal == 2) GifCanvasClear(shown, choice.rect);
    }
    return 1;
}

// Chooses the held frame's disposal with the frame just given in next, or
// alone when none follows (coming null), and writes it.
int GifResolveHeld(GifOptimizer* optimizer, const GifGivenFrame* coming, GifWriter* writer) {
    const GifGivenFrame& frame = optimizer->frames[optimizer->held];
    const GifRect changed = GifChangedBox(*optimizer);
    GifChoice best = GifFaithfulChoice(*optimizer, frame, changed);
    if (coming != nullptr) {
        GifWeighChoice(*optimizer, *coming, &best);
        best.works = true;  // always: the frames as given show the way
        if (coming->look.disposal < 2) {
            for (int32_t disposal = 1; disposal <= 3; ++disposal) {
                GifChoice other = {disposal, changed, 0, true};
                GifWeighChoice(*optimizer, *coming, &other);
                if (other.works && other.cost < best.cost) best = other;
            }
        }
    }
    return GifWriteHeld(optimizer, best, writer);
}

// Takes what the optimiser keeps of the frame of the locked header.
void GifTakeGiven(const BITMAPINFOHEADER* header, const GifFrameLook& look, const GifRect& rect,
                  const GifCanvasColors& colors, GifGivenFrame* given) {
    given->look = look;
    given->rect = rect;
    given->bitCount = header->biBitCount;
    const int32_t colours = DibNumColors(header);
    given->colours = colours < kMaxEntries ? colours : kMaxEntries;
    std::memcpy(given->table, reinterpret_cast<const uint8_t*>(header) + sizeof *header,
                sizeof(RGBQUAD) * static_cast<uint32_t>(given->colours));
    GifMapColours(colors, 1u << given->bitCount, &given->map);
}

}  // namespace

GifOptimizer* GifOptimizerStart(bool unknownStart) {
    HGLOBAL self = 0;
    GifOptimizer* optimizer = nullptr;
    if (!GifTakeLockedBlock(sizeof(GifOptimizer), &self, &optimizer)) return nullptr;
    optimizer->self = self;
    optimizer->unknownStart = unknownStart;
    return optimizer;
}

int GifOptimizerAdd(GifOptimizer* optimizer, HGLOBAL dib, const GifFrameLook& look,
                    uint32_t screenWidth, uint32_t screenHeight, GifWriter* writer) {
    if (!GifGrowScreens(optimizer, screenWidth, screenHeight)) return 0;
    const QXImageKind kind = GetImageKind(dib);
    if (kind.kind != 1 && kind.kind != 4 && kind.kind != 8) {
        QxNoteFailure(QX_REASON_KIND);
        return 0;
    }
    const auto* header = static_cast<const BITMAPINFOHEADER*>(GlobalLock(dib));
    if (header == nullptr) return 0;
    const GifCanvas next = GifCanvasOf(*optimizer, optimizer->next);
    std::memcpy(optimizer->next.pixels, optimizer->before.pixels,
                size_t{optimizer->width} * optimizer->height * 4);
    if (optimizer->holding) {
        const GifGivenFrame& held = optimizer->frames[optimizer->held];
        GifCanvasDispose(next, held.rect, held.look.disposal, optimizer->saved);
    }
    const auto width = static_cast<uint32_t>(header->biWidth);
    const auto height = static_cast<uint32_t>(header->biHeight);
    const GifRect rect = GifClipToScreen(look.left, look.top, width, height, optimizer->width,
                                         optimizer->height);
    int taken = 1;
    if (GifDisposalRestores(look.disposal) && GifArea(rect) > optimizer->savedWords) {
        GifReleaseBlock(&optimizer->savedHandle);
        optimizer->saved = nullptr;
        optimizer->savedWords = 0;
        taken = GifTakeLockedBlock(static_cast<size_t>(GifArea(rect) * 4), &optimizer->savedHandle,
                                   &optimizer->saved, GMEM_MOVEABLE);
        if (taken) optimizer->savedWords = GifArea(rect);
    }
    if (!taken) {
        GlobalUnlock(dib);
        return 0;
    }
    if (GifDisposalRestores(look.disposal)) GifCanvasSave(next, rect, optimizer->saved);
    GifCanvasColors colors;
    const auto* table = reinterpret_cast<const uint8_t*>(header) + sizeof *header;
    const int32_t colours = DibNumColors(header);
    GifCanvasColorsOf(table, static_cast<uint32_t>(colours), look.transparentIndex, &colors);
    const uint64_t stride = DibRowBytes(width, header->biBitCount);
    const uint8_t* bits = table + uint64_t{sizeof(RGBQUAD)} * static_cast<uint32_t>(colours);
    const GifIndexImage image = {height > 0 ? bits + (height - 1) * stride : bits,
                                 -static_cast<ptrdiff_t>(stride), header->biBitCount, width,
                                 height};
    GifCanvasDraw(next, image, look.left, look.top, colors);
    GifGivenFrame& coming = optimizer->frames[1 - optimizer->held];
    GifTakeGiven(header, look, rect, colors, &coming);
    GlobalUnlock(dib);
    if (optimizer->holding && !GifResolveHeld(optimizer, &coming, writer)) return 0;
    std::swap(optimizer->before, optimizer->next);
    optimizer->held = 1 - optimizer->held;
    optimizer->holding = true;
    return 1;
}

int GifOptimizerFlush(GifOptimizer* optimizer, GifWriter* writer) {
    if (!optimizer->holding) return 1;
    optimizer->holding = false;
    return GifResolveHeld(optimizer, nullptr, writer);
}

void GifOptimizerFree(GifOptimizer* optimizer) {
    GifReleaseBlock(&optimizer->shown.handle);
    GifReleaseBlock(&optimizer->before.handle);
    GifReleaseBlock(&optimizer->next.handle);
    GifReleaseBlock(&optimizer->savedHandle);
    HGLOBAL self = optimizer->self;
    GifReleaseBlock(&self);
}
