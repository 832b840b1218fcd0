// One colour table across an animation's frames (see palette.h). libimagequant
// builds the table from a histogram of every frame; each frame is then
// remapped to it, dithered unless told otherwise. Relies on images.h for the
// DIBs and on quantizer_threads.cpp for the library.
#include "palette.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "command_support.h"
#include "quantizer_threads.h"

namespace qxgif {
namespace {

constexpr uint32_t kClearKey = 0xFFFFFFFFu;

bool Fail(std::string* error, std::string message) {
    *error = std::move(message);
    return false;
}

uint32_t KeyOf(const Rgba& color) {
    return color.alpha < 128 ? kClearKey
                             : uint32_t{color.red} << 16 | uint32_t{color.green} << 8 | color.blue;
}

uint32_t KeyOfRgba(const uint8_t* pixel) {
    return pixel[3] < 128 ? kClearKey
                          : uint32_t{pixel[0]} << 16 | uint32_t{pixel[1]} << 8 | pixel[2];
}

Rgba ColorOfKey(uint32_t key) {
    if (key == kClearKey) return {0, 0, 0, 0};
    return {static_cast<uint8_t>(key >> 16), static_cast<uint8_t>(key >> 8),
            static_cast<uint8_t>(key), 255};
}

uint64_t PixelsOf(const Picture& picture) { return uint64_t{picture.width} * picture.height; }

// A picture's colours in the order its pixels first show them: the palette
// entries of a palette picture, the keys of an RGBA one. Found for every
// frame at once, before the table takes them in order.
struct FrameColors {
    std::vector<uint8_t> entries;  // of a palette picture
    std::vector<uint32_t> keys;    // of an RGBA picture
    bool over = false;             // an RGBA picture of more than the limit
};

// For an RGBA picture, *places gets each pixel's place in keys.
FrameColors ColorsOf(const Picture& picture, size_t limit, std::vector<uint8_t>* places) {
    FrameColors colors;
    const uint64_t pixels = PixelsOf(picture);
    if (picture.indexed) {
        bool seen[256] = {};
        for (uint64_t i = 0; i < pixels && colors.entries.size() < 256; ++i) {
            const uint8_t entry = picture.indices[i];
            if (!seen[entry]) {
                seen[entry] = true;
                colors.entries.push_back(entry);
            }
        }
        return colors;
    }
    limit = std::min<size_t>(limit, 256);  // a place is one byte
    places->resize(pixels);
    // Open addressing over the places: at most 256 keys in 1024 slots.
    constexpr uint32_t kSlots = 1024;
    int16_t slots[kSlots];
    std::fill(std::begin(slots), std::end(slots), int16_t{-1});
    uint32_t lastKey = 0;
    int lastPlace = -1;
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint32_t key = KeyOfRgba(picture.rgba.data() + i * 4);
        if (lastPlace < 0 || key != lastKey) {
            uint32_t slot = (key * 2654435761u) >> 22;
            while (slots[slot] >= 0 && colors.keys[static_cast<size_t>(slots[slot])] != key) {
                slot = (slot + 1) % kSlots;
            }
            if (slots[slot] < 0) {
                if (colors.keys.size() == limit) {
                    colors.over = true;
                    return colors;
                }
                slots[slot] = static_cast<int16_t>(colors.keys.size());
                colors.keys.push_back(key);
            }
            lastPlace = slots[slot];
            lastKey = key;
        }
        (*places)[i] = static_cast<uint8_t>(lastPlace);
    }
    return colors;
}

// Where each of a frame's colours is in the table: by palette entry for a
// palette picture, by place in FrameColours::keys for an RGBA one.
using ColorLookup = std::array<uint8_t, 256>;

// The indices of a frame through its lookup; an RGBA frame's places are
// in *indices already.
void MapThrough(const Picture& picture, const ColorLookup& lookup, std::vector<uint8_t>* indices) {
    if (picture.indexed) indices->resize(PixelsOf(picture));
    const uint8_t* from = picture.indexed ? picture.indices.data() : indices->data();
    for (size_t i = 0; i < indices->size(); ++i) (*indices)[i] = lookup[from[i]];
}

// The table of every colour the frames hold and each frame's indices into
// it; false as soon as there are more than limit. The transparent colour
// counts as one. A first frame that is a palette picture gives the table
// its own entries in their order, and a later frame whose entry has the
// same colour at the same index keeps that index, so frames that share a
// palette keep their indices too; other colours follow as they appear.
class ExactTable {
   public:
    explicit ExactTable(size_t limit) : limit_(limit) { index_.reserve(512); }

    size_t Limit() const { return limit_; }

    // Takes the next frame's colours, in their order; false when they do not fit.
    bool Take(const Picture& picture, const FrameColors& colors, ColorLookup* lookup) {
        if (picture.indexed) {
            if (table_.empty() && picture.palette.size() <= limit_) {
                for (const Rgba& color : picture.palette) {
                    const uint32_t key = KeyOf(color);
                    index_.emplace(key, static_cast<int>(table_.size()));
                    table_.push_back(color.alpha < 128
                                         ? Rgba{color.red, color.green, color.blue, 0}
                                         : Rgba{color.red, color.green, color.blue, 255});
                }
            }
            for (const uint8_t entry : colors.entries) {
                const uint32_t key = KeyOf(picture.palette[entry]);
                const int found =
                    entry < table_.size() && KeyOf(table_[entry]) == key ? entry : Find(key);
                if (found < 0) return false;
                (*lookup)[entry] = static_cast<uint8_t>(found);
            }
            return true;
        }
        if (colors.over) return false;
        for (size_t place = 0; place < colors.keys.size(); ++place) {
            const int found = Find(colors.keys[place]);
            if (found < 0) return false;
            (*lookup)[place] = static_cast<uint8_t>(found);
        }
        return true;
    }

    // One picture's colours and indices.
    bool Add(const Picture& picture, std::vector<uint8_t>* indices) {
        ColorLookup lookup{};
        if (!Take(picture, ColorsOf(picture, limit_, indices), &lookup)) return false;
        MapThrough(picture, lookup, indices);
        return true;
    }

    const std::vector<Rgba>& Table() const { return table_; }

   private:
    int Find(uint32_t key) {
        const auto found = index_.find(key);
        if (found != index_.end()) return found->second;
        if (table_.size() == limit_) return -1;
        table_.push_back(ColorOfKey(key));
        return index_[key] = static_cast<int>(table_.size() - 1);
    }

    size_t limit_;
    std::vector<Rgba> table_;
    std::unordered_map<uint32_t, int> index_;
};

// Every frame into one table: the frames' colours are found and their
// indices mapped on threads, the table takes the colours in frame order.
bool AddAll(const std::vector<Picture>& pictures, unsigned threads, ExactTable* exact,
            std::vector<std::vector<uint8_t>>* indices) {
    std::vector<FrameColors> colors(pictures.size());
    ParallelFor(pictures.size(), threads, [&](size_t i) {
        colors[i] = ColorsOf(pictures[i], exact->Limit(), &(*indices)[i]);
    });
    std::vector<ColorLookup> lookups(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (!exact->Take(pictures[i], colors[i], &lookups[i])) return false;
    }
    ParallelFor(pictures.size(), threads,
                [&](size_t i) { MapThrough(pictures[i], lookups[i], &(*indices)[i]); });
    return true;
}

using LiqImage = std::unique_ptr<liq_image, LiqImageFree>;

// Below one changed pixel in kFewChanged, a frame is not remapped whole.
constexpr size_t kFewChanged = 8;

// The entry nearest to a colour (squared RGB distance; a transparent pixel
// takes the transparent entry), each colour looked up once.
class NearestColors {
   public:
    explicit NearestColors(const std::vector<Rgba>& table) : table_(table) {}
    uint8_t Find(const uint8_t* pixel) {
        const uint32_t key = KeyOfRgba(pixel);
        const auto found = cache_.find(key);
        if (found != cache_.end()) return found->second;
        int best = 0;
        int64_t bestDistance = INT64_MAX;
        for (size_t i = 0; i < table_.size(); ++i) {
            const Rgba& c = table_[i];
            if ((c.alpha < 128) != (key == kClearKey)) continue;
            const int64_t dr = c.red - pixel[0];
            const int64_t dg = c.green - pixel[1];
            const int64_t db = c.blue - pixel[2];
            const int64_t distance = key == kClearKey ? 0 : dr * dr + dg * dg + db * db;
            if (distance < bestDistance) {
                bestDistance = distance;
                best = static_cast<int>(i);
            }
        }
        return cache_[key] = static_cast<uint8_t>(best);
    }

   private:
    const std::vector<Rgba>& table_;
    std::unordered_map<uint32_t, uint8_t> cache_;
};

LiqImage ImageOf(liq_attr* attr, const Picture& picture, const std::vector<uint8_t>& rgba) {
    return LiqImage(liq_image_create_rgba(attr, rgba.data(), static_cast<int>(picture.width),
                                          static_cast<int>(picture.height), 0));
}

// Quantising takes two passes over the frames (the histogram, then the
// remap); each stands for half the progress.
bool QuantizeShared(const std::vector<Picture>& pictures, const QuantizeSettings& settings,
                    const PaletteProgress& progress, std::vector<Rgba>* table,
                    std::vector<std::vector<uint8_t>>* frames, std::string* error) {
    std::unique_ptr<liq_attr, LiqAttrFree> attr(liq_attr_create());
    if (!attr) return Fail(error, "the quantiser could not be started");
    if (liq_set_max_colors(attr.get(), settings.colors) != LIQ_OK) {
        return Fail(error, "the quantiser refused " + std::to_string(settings.colors) + " colours");
    }
    std::unique_ptr<liq_histogram, LiqHistogramFree> histogram(liq_histogram_create(attr.get()));
    if (!histogram) return Fail(error, "out of memory");
    const double share = 0.5 / static_cast<double>(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        const std::vector<uint8_t> rgba = CutRgba(pictures[i]);
        const LiqImage image = ImageOf(attr.get(), pictures[i], rgba);
        if (!image || liq_histogram_add_image(histogram.get(), attr.get(), image.get()) != LIQ_OK) {
            return Fail(error, "the quantiser could not take frame " + std::to_string(i));
        }
        if (!progress(share * static_cast<double>(i + 1))) return Fail(error, "cancelled");
    }
    liq_result* raw = nullptr;
    if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK) {
        return Fail(error, "the quantiser found no palette");
    }
    std::unique_ptr<liq_result, LiqResultFree> result(raw);
    liq_set_dithering_level(result.get(), settings.dither ? 1.0f : 0.0f);
    // A palette made from a histogram stays as it is while images are
    // remapped to it, so every frame gets the same one.
    const liq_palette* palette = liq_get_palette(result.get());
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color& c = palette->entries[i];
        table->push_back({c.r, c.g, c.b, c.a});
    }
    frames->resize(pictures.size());
    NearestColors nearest(*table);
    std::vector<uint8_t> before;
    for (size_t i = 0; i < pictures.size(); ++i) {
        std::vector<uint8_t> rgba = CutRgba(pictures[i]);
        std::vector<uint8_t>& indices = (*frames)[i];
        indices.resize(PixelsOf(pictures[i]));
        const bool follows =
            i > 0 && rgba.size() == before.size() && pictures[i].width == pictures[i - 1].width;
        size_t changed = indices.size();
        if (follows) {
            changed = 0;
            for (size_t p = 0; p < indices.size(); ++p) {
                changed += std::memcmp(&rgba[p * 4], &before[p * 4], 4) != 0;
            }
        }
        if (changed * kFewChanged >= indices.size()) {
            const LiqImage image = ImageOf(attr.get(), pictures[i], rgba);
            if (!image || liq_write_remapped_image(result.get(), image.get(), indices.data(),
                                                   indices.size()) != LIQ_OK) {
                return Fail(error, "the quantiser could not map frame " + std::to_string(i));
            }
        }
        // Dithering spreads each pixel's error over its neighbours, so the
        // same colour may get another index in the next frame: a pixel that
        // did not change takes the index it had. Where only a few changed
        // (a sprite over a still scene), those take their nearest entry and
        // the rest of the frame is not remapped at all.
        if (follows) {
            const std::vector<uint8_t>& earlier = (*frames)[i - 1];
            const bool few = changed * kFewChanged < indices.size();
            for (size_t p = 0; p < indices.size(); ++p) {
                if (std::memcmp(&rgba[p * 4], &before[p * 4], 4) == 0) {
                    indices[p] = earlier[p];
                } else if (few) {
                    indices[p] = nearest.Find(&rgba[p * 4]);
                }
            }
        }
        before = std::move(rgba);
        if (!progress(0.5 + share * static_cast<double>(i + 1))) return Fail(error, "cancelled");
    }
    return true;
}

bool PerFrame(const std::vector<Picture>& pictures, const QuantizeSettings& settings,
              const PaletteProgress& progress, std::vector<PalettedFrame>* frames,
              std::string* error) {
    frames->resize(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        PalettedFrame& frame = (*frames)[i];
        if (!DibFromPicture(pictures[i], settings, &frame.dib, &frame.transparentIndex, error)) {
            *error = "frame " + std::to_string(i) + ": " + *error;
            return false;
        }
        if (!progress(static_cast<double>(i + 1) / static_cast<double>(pictures.size()))) {
            return Fail(error, "cancelled");
        }
    }
    return true;
}

// Each picture with a table of its own colours exactly, or false when one
// has more than 256.
bool ExactPerFrame(const std::vector<Picture>& pictures, std::vector<PalettedFrame>* frames,
                   std::string* error) {
    frames->resize(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        ExactTable exact(256);
        std::vector<std::vector<uint8_t>> indices(1);
        if (!exact.Add(pictures[i], &indices[0])) {
            return Fail(error, "frame " + std::to_string(i) +
                                   " shows more than 256 colours; it cannot be kept exactly");
        }
        std::vector<Rgba> table = exact.Table();
        PalettedFrame& frame = (*frames)[i];
        frame.transparentIndex = SettleTransparency(&table, indices);
        if (!DibOfIndices(pictures[i].width, pictures[i].height, DibBitsFor(table.size()), table,
                          indices[0], &frame.dib, error)) {
            return false;
        }
    }
    return true;
}

// The frames' table renumbered so that as many frames as can use only its
// first entries: the optimiser then codes each frame in as few bits as its
// largest index allows, and most frames need no table of their own. A frame
// needs the colours of the pixels it changes from the frame before (the
// first frame, or one of another size, all of its own). From the end of the
// table back, the colour that the fewest frames still in the running need
// takes the last free place, and every frame that needs it is out of the
// running, since its largest index is then settled. Colours needed alike
// are taken once with the one that fewer changed pixels show further back
// and once the other way; the order kept is the one whose frames' changed
// pixels times the code bits their largest index needs come to less (on a
// sprite over a photo neither way wins on every input).
void OrderByUse(const std::vector<Picture>& pictures, unsigned threads, std::vector<Rgba>* table,
                std::vector<std::vector<uint8_t>>* indices, int* transparent) {
    const size_t colors = table->size();
    if (colors < 2) return;
    using Needs = std::array<bool, 256>;
    std::vector<Needs> needs(pictures.size());
    std::vector<std::array<uint64_t, 256>> shown(pictures.size());
    std::vector<uint64_t> changed(pictures.size());
    ParallelFor(pictures.size(), threads, [&](size_t i) {
        Needs& need = needs[i];
        need.fill(false);
        shown[i].fill(0);
        const std::vector<uint8_t>& now = (*indices)[i];
        const bool follows = i > 0 && pictures[i].width == pictures[i - 1].width &&
                             now.size() == (*indices)[i - 1].size();
        for (size_t p = 0; p < now.size(); ++p) {
            if (follows && now[p] == (*indices)[i - 1][p]) continue;
            need[now[p]] = true;
            ++changed[i];
            if (i > 0) ++shown[i][now[p]];
        }
    });
    std::array<int64_t, 256> votes{};
    std::array<uint64_t, 256> pixels{};
    for (size_t i = 0; i < pictures.size(); ++i) {
        for (size_t c = 0; c < colors; ++c) {
            votes[c] += needs[i][c] ? 1 : 0;
            pixels[c] += shown[i][c];
        }
    }
    using Numbers = std::array<uint8_t, 256>;
    const auto peel = [&](bool busierBack) {
        std::array<int64_t, 256> left = votes;
        std::vector<bool> running(pictures.size(), true);
        std::array<bool, 256> placed{};
        Numbers number{};
        for (size_t place = colors; place-- > 0;) {
            size_t last = colors;
            for (size_t c = colors; c-- > 0;) {
                if (placed[c]) continue;
                const bool tie = last != colors && left[c] == left[last];
                if (last == colors || left[c] < left[last] ||
                    (tie && (busierBack ? pixels[c] > pixels[last] : pixels[c] < pixels[last]))) {
                    last = c;
                }
            }
            placed[last] = true;
            number[last] = static_cast<uint8_t>(place);
            for (size_t i = 0; i < pictures.size(); ++i) {
                if (!running[i] || !needs[i][last]) continue;
                running[i] = false;
                for (size_t c = 0; c < colors; ++c) left[c] -= needs[i][c] ? 1 : 0;
            }
        }
        return number;
    };
    const auto cost = [&](const Numbers& number) {
        uint64_t total = 0;
        for (size_t i = 0; i < pictures.size(); ++i) {
            unsigned largest = 0;
            for (size_t c = 0; c < colors; ++c) {
                if (needs[i][c]) largest = std::max<unsigned>(largest, number[c]);
            }
            total += changed[i] * std::max<uint64_t>(2, std::bit_width(largest));
        }
        return total;
    };
    const Numbers quieter = peel(false);
    const Numbers busier = peel(true);
    const Numbers& number = cost(busier) < cost(quieter) ? busier : quieter;
    std::vector<Rgba> ordered(colors);
    for (size_t c = 0; c < colors; ++c) ordered[number[c]] = (*table)[c];
    *table = std::move(ordered);
    if (*transparent >= 0) *transparent = number[static_cast<size_t>(*transparent)];
    ParallelFor(pictures.size(), threads, [&](size_t i) {
        for (uint8_t& index : (*indices)[i]) index = number[index];
    });
}

}  // namespace

std::vector<uint8_t> CutRgba(const Picture& picture) {
    const uint64_t pixels = PixelsOf(picture);
    std::vector<uint8_t> rgba(pixels * 4);
    for (uint64_t i = 0; i < pixels; ++i) {
        uint8_t* to = rgba.data() + i * 4;
        if (picture.indexed) {
            const Rgba& c = picture.palette[picture.indices[i]];
            to[0] = c.red;
            to[1] = c.green;
            to[2] = c.blue;
            to[3] = c.alpha;
        } else {
            std::memcpy(to, picture.rgba.data() + i * 4, 4);
        }
        if (to[3] < 128) {
            std::memset(to, 0, 4);
        } else {
            to[3] = 255;
        }
    }
    return rgba;
}

bool PaletteFrames(const std::vector<Picture>& pictures, const PaletteSettings& settings,
                   const PaletteProgress& progress, std::vector<PalettedFrame>* frames,
                   std::string* error) {
    frames->clear();
    if (pictures.empty()) return true;
    if (settings.perFrame) return PerFrame(pictures, settings.quantize, progress, frames, error);
    bool allIndexed = true;
    for (const Picture& picture : pictures) allIndexed = allIndexed && picture.indexed;
    // Palette pictures keep their colours whatever --colors says, as a
    // single save keeps them.
    ExactTable exact(allIndexed ? 256 : static_cast<size_t>(settings.quantize.colors));
    std::vector<std::vector<uint8_t>> indices(pictures.size());
    const bool fits = AddAll(pictures, settings.threads, &exact, &indices);
    std::vector<Rgba> table;
    if (fits) {
        table = exact.Table();
    } else if (allIndexed) {
        return PerFrame(pictures, settings.quantize, progress, frames, error);
    } else if (settings.lossless) {
        return ExactPerFrame(pictures, frames, error);
    } else {
        indices.clear();
        if (!QuantizeShared(pictures, settings.quantize, progress, &table, &indices, error)) {
            return false;
        }
    }
    int transparent = SettleTransparency(&table, indices);
    // A palette picture's indices are its author's and stay; a table made
    // here from colours has no order of its own to keep.
    const bool anyIndexed = std::any_of(pictures.begin(), pictures.end(),
                                        [](const Picture& picture) { return picture.indexed; });
    if (!anyIndexed) OrderByUse(pictures, settings.threads, &table, &indices, &transparent);
    frames->resize(pictures.size());
    std::vector<std::string> failures(pictures.size());
    ParallelFor(pictures.size(), settings.threads, [&](size_t i) {
        PalettedFrame& frame = (*frames)[i];
        frame.transparentIndex = transparent;
        if (!DibOfIndices(pictures[i].width, pictures[i].height, DibBitsFor(table.size()), table,
                          indices[i], &frame.dib, &failures[i])) {
            failures[i] = "frame " + std::to_string(i) + ": " + failures[i];
        }
        // The indices are no longer needed once their DIB is made.
        std::vector<uint8_t>().swap(indices[i]);
    });
    for (std::string& failure : failures) {
        if (!failure.empty()) return Fail(error, std::move(failure));
    }
    return progress(1.0) || Fail(error, "cancelled");
}

}  // namespace qxgif
