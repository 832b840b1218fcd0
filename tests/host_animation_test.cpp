// Tests of qxgif's animation pieces: the colour table shared by all frames
// (on pictures alone, through qxgif_host), frame ranges, and the commands
// that build and edit animations, run as a user would.
#include <pty.h>

#include <cmath>
#include <random>

#include "bmp.h"
#include "commands.h"
#include "frame_range.h"
#include "gif_blocks.h"
#include "host_support.h"
#include "images.h"
#include "palette.h"

namespace {

using qxgif::Picture;
using qxgif::Rgba;

// ---- pictures made here -----------------------------------------------------

// prefix, the number, ".png"; built in steps, which GCC 12's -Wrestrict
// takes for what they are.
std::string PngName(const char* prefix, size_t number) {
    std::string name = prefix;
    name += std::to_string(number);
    name += ".png";
    return name;
}

// A photo-like background of many colours (a gradient with noise, fixed
// seed) with an opaque square of 6x6 at x = left, or nothing when left < 0.
Picture Scene(int left, uint32_t seed = 5) {
    Picture picture;
    picture.width = 48;
    picture.height = 32;
    picture.rgba.resize(48 * 32 * 4);
    std::mt19937 noise(seed);
    for (uint32_t y = 0; y < 32; ++y) {
        for (uint32_t x = 0; x < 48; ++x) {
            uint8_t* p = &picture.rgba[(y * 48 + x) * 4];
            // Adds noise of 0 to 23 to the base and caps the sum at 255. Each pixel draws three
            // numbers, even where the square will cover it, so two scenes with the same seed have
            // the same background wherever their squares are. Drawing only for uncovered pixels
            // would shift the noise after the square and break the tests that count unchanged
            // pixels.
            const auto shade = [&](uint32_t base) {
                return static_cast<uint8_t>(
                    std::min<uint32_t>(255, base + static_cast<uint32_t>(noise() % 24)));
            };
            p[0] = shade(x * 5);
            p[1] = shade(y * 7);
            p[2] = shade((x + y) * 3);
            p[3] = 255;
            // The square covers rows 10 to 15. Near the right edge it is cut off: left = 44 leaves
            // columns 44 to 47 of the 48.
            if (left >= 0 && x >= static_cast<uint32_t>(left) &&
                x < static_cast<uint32_t>(left) + 6 && y >= 10 && y < 16) {
                p[0] = 250;
                p[1] = 20;
                p[2] = 30;
            }
        }
    }
    return picture;
}

// Fills the picture row by row with i * step modulo the palette size: with 100 entries and a step
// of 3, pixel 34 gets 102 % 100 = 2. The palette must not be empty, and at most 256 entries fit
// the one-byte indices.
Picture Indexed(uint32_t width, uint32_t height, std::vector<Rgba> palette, uint32_t step) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.indexed = true;
    picture.palette = std::move(palette);
    picture.bitCount = 8;
    for (uint32_t i = 0; i < width * height; ++i) {
        picture.indices.push_back(static_cast<uint8_t>(i * step % picture.palette.size()));
    }
    return picture;
}

// A truecolour picture of three colours.
Picture FewColors() {
    Picture picture;
    picture.width = 5;
    picture.height = 4;
    for (uint32_t i = 0; i < 20; ++i) {
        // The levels 0, 100 and 200 take turns, giving the colours (0,7,255), (100,7,155) and
        // (200,7,55).
        const uint8_t level = static_cast<uint8_t>(i % 3 * 100);
        picture.rgba.insert(picture.rgba.end(), {level, 7, static_cast<uint8_t>(255 - level), 255});
    }
    return picture;
}

// Entry i is (i, green, 255 - i), so up to 256 entries are all different. Two ramps with different
// green values have no colour in common, which lets the tests add up their colour counts.
std::vector<Rgba> Ramp(uint32_t entries, uint8_t green) {
    std::vector<Rgba> palette;
    for (uint32_t i = 0; i < entries; ++i) {
        palette.push_back({static_cast<uint8_t>(i), green, static_cast<uint8_t>(255 - i), 255});
    }
    return palette;
}

// A DIB together with its layout, so pixels can be asked for by position. Comparing Color checks
// what is seen; comparing Index or Table checks how the picture is coded, which can differ while
// the colours agree.
struct Decoded {
    qxgif::DibLayout layout;
    Bytes bytes;
    // The table holds no alpha, so 255 is filled in. That makes the result comparable with
    // SourceColor for opaque pixels only.
    Rgba Color(uint32_t x, uint32_t y) const {
        const qxgif::Rgb c =
            qxgif::DibColor(bytes, layout, qxgif::DibPixelIndex(bytes, layout, x, y));
        return {c.red, c.green, c.blue, 255};
    }
    uint8_t Index(uint32_t x, uint32_t y) const {
        return qxgif::DibPixelIndex(bytes, layout, x, y);
    }
    // The colour table lies between the 40 bytes of the BITMAPINFOHEADER and the first pixel byte.
    Bytes Table() const { return Bytes(bytes.begin() + 40, bytes.begin() + layout.bitsOffset); }
};

// The bytes are kept beside the layout, since each later lookup needs both.
Decoded Decode(const Bytes& dib) {
    Decoded decoded;
    decoded.bytes = dib;
    std::string error;
    EXPECT_TRUE(qxgif::DescribeDib(dib, &decoded.layout, &error)) << error;
    return decoded;
}

// All pictures go into one call, because whether they can share a table depends on the colours of
// all of them together. The frames come back in the order of the pictures.
std::vector<qxgif::PalettedFrame> Palette(const std::vector<Picture>& pictures,
                                          qxgif::PaletteSettings settings = {}) {
    std::vector<qxgif::PalettedFrame> frames;
    std::string error;
    EXPECT_TRUE(qxgif::PaletteFrames(
        pictures, settings, [](double) { return true; }, &frames, &error))
        << error;
    EXPECT_EQ(frames.size(), pictures.size());
    return frames;
}

// The counterpart of Decoded::Color for the input: it looks up the palette for an indexed picture
// and reads four bytes per pixel otherwise, so the tests compare both kinds in the same way.
Rgba SourceColor(const Picture& picture, uint32_t x, uint32_t y) {
    const uint64_t i = uint64_t{y} * picture.width + x;
    if (picture.indexed) return picture.palette[picture.indices[i]];
    const uint8_t* p = &picture.rgba[i * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Peak signal-to-noise ratio over red, green and blue, in decibels; higher is closer. A mean
// squared error of 65 gives 10 * log10(65025 / 65), about 30. Equal pictures would divide by zero,
// so they get 99 instead.
double Psnr(const Picture& source, const Decoded& got) {
    double squares = 0;
    for (uint32_t y = 0; y < source.height; ++y) {
        for (uint32_t x = 0; x < source.width; ++x) {
            const Rgba a = SourceColor(source, x, y);
            const Rgba b = got.Color(x, y);
            for (const int d : {a.red - b.red, a.green - b.green, a.blue - b.blue}) {
                squares += d * d;
            }
        }
    }
    const double mean = squares / (3.0 * source.width * source.height);
    return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

// ---- one table for all frames ------------------------------------------------

TEST(HostPalette, FramesWithFewColorsInAllKeepThemExactly) {
    // One table holds at most 256 colours. Two ramps of 100 make 200 and fit, the same ramp of 256
    // twice still makes 256 and fits exactly, and two ramps of 200 make 400, so there each frame
    // keeps its own table. In every case no colour may change.
    struct Case {
        const char* what;
        std::vector<Picture> pictures;
        bool shared;  // one table for all, else each its own
    } cases[] = {
        {"palette frames of 200 colours in all",
         {Indexed(9, 7, Ramp(100, 0), 3), Indexed(5, 11, Ramp(100, 9), 7)},
         true},
        {"palette frames sharing one palette keep their indices",
         {Indexed(9, 7, Ramp(256, 4), 3), Indexed(8, 8, Ramp(256, 4), 5)},
         true},
        {"palette frames of 400 colours in all keep a table each",
         {Indexed(20, 10, Ramp(200, 0), 1), Indexed(20, 10, Ramp(200, 50), 1)},
         false},
        {"a truecolour frame of few colours beside a palette one",
         {Indexed(6, 6, Ramp(30, 1), 1), FewColors()},
         true},
        {"truecolour and palette frames by turns, each bringing colours",
         {FewColors(), Indexed(6, 6, Ramp(30, 1), 1), Indexed(7, 5, Ramp(40, 90), 3), FewColors(),
          Indexed(9, 4, Ramp(60, 200), 1)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto frames = Palette(c.pictures);
        ASSERT_EQ(frames.size(), c.pictures.size());
        // Frames taken on threads give the very DIBs of frames taken one by one.
        qxgif::PaletteSettings threaded;
        threaded.threads = 4;
        const auto together = Palette(c.pictures, threaded);
        for (size_t f = 0; f < frames.size(); ++f) {
            EXPECT_EQ(together[f].dib, frames[f].dib) << "frame " << f;
            EXPECT_EQ(together[f].transparentIndex, frames[f].transparentIndex) << "frame " << f;
        }
        std::vector<Decoded> decoded;
        for (const auto& frame : frames) decoded.push_back(Decode(frame.dib));
        // The first two frames are enough to tell one shared table from separate ones; the pixel
        // comparison below covers all frames.
        EXPECT_EQ(decoded[0].Table() == decoded[1].Table(), c.shared);
        for (size_t f = 0; f < frames.size(); ++f) {
            const Picture& picture = c.pictures[f];
            int mismatches = 0;
            for (uint32_t y = 0; y < picture.height; ++y) {
                for (uint32_t x = 0; x < picture.width; ++x) {
                    // Mismatches are counted and checked once per frame, so a wrong frame gives
                    // one message and not one per pixel.
                    mismatches += !(decoded[f].Color(x, y) == SourceColor(picture, x, y));
                }
            }
            EXPECT_EQ(mismatches, 0) << "frame " << f;
        }
        // The extra checks here and below are chosen by a word in the case's text. Rewording
        // "turns" or "indices" in the table would silently switch them off.
        if (std::string(c.what).find("turns") != std::string::npos) {
            // Each colour takes the next entry as the frames first show it.
            std::vector<Rgba> order;
            for (const Picture& picture : c.pictures) {
                for (uint32_t i = 0; i < picture.width * picture.height; ++i) {
                    const Rgba color = SourceColor(picture, i % picture.width, i / picture.width);
                    if (std::find(order.begin(), order.end(), color) == order.end()) {
                        order.push_back(color);
                    }
                }
            }
            // For this case it is 3 + 30 + 35 + 36 = 104 entries. The second FewColors frame
            // brings nothing new, and palette entries that no pixel uses get no place: the 7x5
            // frame shows 35 of its 40, the 9x4 frame 36 of its 60.
            ASSERT_EQ(decoded[0].layout.colorCount, order.size());
            for (uint32_t i = 0; i < order.size(); ++i) {
                const qxgif::Rgb entry = qxgif::DibColor(decoded[0].bytes, decoded[0].layout, i);
                EXPECT_TRUE(entry.red == order[i].red && entry.green == order[i].green &&
                            entry.blue == order[i].blue)
                    << "entry " << i;
            }
        }
        // Frames that share one palette must keep the raw indices too. The colour check alone
        // would also pass for a table in another order.
        if (std::string(c.what).find("indices") != std::string::npos) {
            for (size_t f = 0; f < frames.size(); ++f) {
                const Picture& picture = c.pictures[f];
                for (uint32_t i = 0; i < picture.width * picture.height; ++i) {
                    ASSERT_EQ(decoded[f].Index(i % picture.width, i / picture.width),
                              picture.indices[i]);
                }
            }
        }
    }
}

// Dithering can give one source colour different indices from frame to frame. On a still
// background that shows as shimmer and makes pixels count as changed that are not. So a pixel
// whose source equals that of the frame before must keep its index, with dithering as without.
TEST(HostPalette, AStillBackgroundKeepsItsIndicesUnderDithering) {
    const std::vector<Picture> pictures = {Scene(2), Scene(9), Scene(16), Scene(23)};
    for (const bool dither : {true, false}) {
        SCOPED_TRACE(dither ? "dithered" : "not dithered");
        qxgif::PaletteSettings settings;
        settings.quantize.dither = dither;
        // With 64 colours for a scene of many more, quantising has to approximate, which gives
        // dithering something to do.
        settings.quantize.colors = 64;
        const auto frames = Palette(pictures, settings);
        std::vector<Decoded> decoded;
        for (const auto& frame : frames) decoded.push_back(Decode(frame.dib));
        uint64_t still = 0;
        uint64_t changed = 0;
        for (size_t f = 0; f < frames.size(); ++f) {
            EXPECT_EQ(decoded[f].Table(), decoded[0].Table()) << "frame " << f;
            // 24 dB is a mean squared error of about 259, or some 16 levels per channel. It keeps
            // a table that is stable but far from the source from passing.
            EXPECT_GT(Psnr(pictures[f], decoded[f]), 24.0) << "frame " << f;
            if (f == 0) continue;
            for (uint32_t y = 0; y < 32; ++y) {
                for (uint32_t x = 0; x < 48; ++x) {
                    const Rgba now = SourceColor(pictures[f], x, y);
                    // Only pixels with the same source colour in both frames count; those the
                    // square enters or leaves may change.
                    if (!(now == SourceColor(pictures[f - 1], x, y))) continue;
                    ++still;
                    changed += decoded[f].Index(x, y) != decoded[f - 1].Index(x, y);
                }
            }
        }
        // Guards the check below against comparing nothing. The squares do not overlap, so each
        // pair of frames has 48 * 32 - 2 * 36 = 1464 still pixels, and the three pairs have 4392.
        EXPECT_GT(still, 4000u);
        EXPECT_EQ(changed, 0u);
    }
    // A table each, as before: the same background is dithered differently.
    qxgif::PaletteSettings perFrame;
    perFrame.perFrame = true;
    // The second scene has another seed and so other noise, which gives the two frames different
    // colours to choose their tables from.
    const auto frames = Palette({Scene(2), Scene(9, 6)}, perFrame);
    EXPECT_NE(Decode(frames[0].dib).Table(), Decode(frames[1].dib).Table());
}

// A sprite moving over a still scene: the colours that only the first frame
// shows take the end of the table, so that every later frame, coding the
// pixels it changes, needs only the entries before them. Palette pictures
// keep their own order (the first test).
TEST(HostPalette, ColorsTheLaterFramesChangeToComeFirst) {
    // The first scene has no square, and each later square starts where the one before ended. A
    // later frame therefore changes pixels to the square's red and, where the square was, back to
    // the background.
    const std::vector<Picture> pictures = {Scene(-1), Scene(4), Scene(10), Scene(16), Scene(22)};
    for (const int colors : {64, 256}) {
        SCOPED_TRACE(colors);
        qxgif::PaletteSettings settings;
        settings.quantize.colors = colors;
        const auto frames = Palette(pictures, settings);
        std::vector<Decoded> decoded;
        for (const auto& frame : frames) decoded.push_back(Decode(frame.dib));
        // later marks the entries that some later frame changes a pixel to, first those that frame
        // 0 shows. An entry can be in both.
        std::vector<bool> later(256, false);
        std::vector<bool> first(256, false);
        for (uint32_t y = 0; y < 32; ++y) {
            for (uint32_t x = 0; x < 48; ++x) {
                first[decoded[0].Index(x, y)] = true;
                for (size_t f = 1; f < frames.size(); ++f) {
                    const uint8_t index = decoded[f].Index(x, y);
                    if (index != decoded[f - 1].Index(x, y)) later[index] = true;
                }
            }
        }
        // lastLater is the highest entry a later frame changes to, firstOnly the lowest one that
        // frame 0 shows and no later frame changes to. If the first lies below the second, the
        // table is split cleanly. The start value 256 lets the comparison hold when there is no
        // entry of the second kind.
        int lastLater = -1;
        int firstOnly = 256;
        for (int i = 0; i < 256; ++i) {
            if (later[i]) lastLater = i;
            if (first[i] && !later[i]) firstOnly = std::min(firstOnly, i);
        }
        ASSERT_GE(lastLater, 0);
        EXPECT_LT(lastLater, firstOnly);
        // This matters for the run with 256 colours: indices below 64 need 6 bits where the full
        // table needs 8.
        EXPECT_LT(lastLater, 64) << "the later frames change to few colours";
    }
}

TEST(HostPalette, TransparentPixelsOfEveryFrameShareOneEntry) {
    std::vector<Picture> pictures = {Scene(4), Scene(30)};
    // Clear columns, in each frame a different one.
    for (size_t f = 0; f < pictures.size(); ++f) {
        // Offset 3 is the alpha byte. Column 40 becomes clear in frame 0 and column 41 in frame 1,
        // both outside the squares.
        for (uint32_t y = 0; y < 32; ++y) pictures[f].rgba[(y * 48 + 40 + f) * 4 + 3] = 0;
    }
    const auto frames = Palette(pictures);
    // A negative index means that no entry is transparent. It has to stop the test here, because
    // the index is cast to unsigned further down.
    ASSERT_GE(frames[0].transparentIndex, 0);
    EXPECT_EQ(frames[1].transparentIndex, frames[0].transparentIndex);
    for (size_t f = 0; f < frames.size(); ++f) {
        const Decoded decoded = Decode(frames[f].dib);
        for (uint32_t y = 0; y < 32; ++y) {
            for (uint32_t x = 0; x < 48; ++x) {
                const bool clear = x == 40 + f;
                // Checks both directions: each clear pixel uses the transparent entry, and no
                // opaque pixel does.
                EXPECT_EQ(decoded.Index(x, y) == frames[f].transparentIndex, clear)
                    << "frame " << f << " pixel " << x << "," << y;
            }
        }
        // Its colour is no other entry's, so a writer told the colour finds it.
        const auto t = static_cast<uint32_t>(frames[f].transparentIndex);
        for (uint32_t i = 0; i < decoded.layout.colorCount; ++i) {
            if (i != t) {
                EXPECT_FALSE(qxgif::DibColor(decoded.bytes, decoded.layout, i) ==
                             qxgif::DibColor(decoded.bytes, decoded.layout, t));
            }
        }
    }
}

// ---- frame ranges ---------------------------------------------------------------

TEST(HostFrameRange, ListsResolveInTheirOrder) {
    // Both ends of a range count, so "7-" of 9 frames gives 7 and 8, and "3-1" runs downwards. A
    // frame beyond the end is found only in Resolve, where the count is known. "all" of no frames
    // is an empty list without an error, while "0" of no frames is refused.
    struct Case {
        const char* text;
        uint32_t count;
        std::vector<uint32_t> frames;  // empty with error: refused at resolve
        const char* error;
    } cases[] = {
        {"3", 10, {3}, ""},
        {"last", 10, {9}, ""},
        {"all", 4, {0, 1, 2, 3}, ""},
        {"all", 0, {}, ""},
        {"0-2,5,7-", 9, {0, 1, 2, 5, 7, 8}, ""},
        {"3-1,last,0", 5, {3, 2, 1, 4, 0}, ""},
        {"2-last", 4, {2, 3}, ""},
        {"10", 10, {}, "there is no frame 10; the last is 9"},
        {"5-", 3, {}, "there is no frame 5; the last is 2"},
        {"0", 0, {}, "there is no frame in it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " of " + std::to_string(c.count));
        const auto selection = qxgif::FrameSelection::Parse(c.text, "--frames");
        std::vector<uint32_t> frames;
        std::string error;
        EXPECT_EQ(selection.Resolve(c.count, &frames, &error), *c.error == '\0');
        EXPECT_EQ(error, c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(frames, c.frames);
        }
    }
    // Single is known from the text alone, before any count: "last" names one frame, "1-2" does
    // not.
    EXPECT_TRUE(qxgif::FrameSelection::Parse("last", "--image").Single());
    EXPECT_FALSE(qxgif::FrameSelection::Parse("1-2", "--image").Single());
    // Texts that Parse refuses without knowing a count: words, empty items, a leading minus, a
    // double range, a space, and a number too large for 32 bits.
    for (const char* bad : {"x", "1,,2", "-3", "1-2-3", "3,", "99999999999", "1-x", "1 2"}) {
        SCOPED_TRACE(bad);
        try {
            (void)qxgif::FrameSelection::Parse(bad, "--frames");
            // Reached only when Parse did not throw, so an accepted text fails the test.
            ADD_FAILURE() << "accepted";
        } catch (const qxgif::UsageError& usage) {
            EXPECT_TRUE(Contains(usage.message, std::string("--frames takes a number")));
        }
    }
}

// ---- the commands -----------------------------------------------------------------

std::string WritePng(const ScratchDir& dir, const std::string& name, const Picture& picture) {
    // Takes the pixels from picture.rgba, which is empty for an indexed picture; those go through
    // WritePalettePng.
    Bytes png;
    std::string error;
    EXPECT_TRUE(qxgif::PngFromRgba(picture.width, picture.height, picture.rgba, &png, &error));
    const std::string path = dir.File(name);
    WriteFileBytes(path, png);
    return path;
}

TEST(HostTransparent, AColorTheImageLacksIsAnError) {
    ScratchDir dir;
    const std::string frame = WritePng(dir, "f.png", Scene(3));
    const std::string anim = dir.File("anim.gif");
    ASSERT_EQ(RunHost({"animate", "-o", anim, frame, frame}).exitCode, 0);
    // Taken once anim.gif exists. A refused append must leave that file as it is, and a refused
    // save or animate must leave no new file.
    const auto before = Snapshot(dir);
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"save", {"save", frame, "-o", dir.File("one.gif"), "--transparent", "123456"}},
        {"append", {"append", frame, anim, "--transparent", "#123456"}},
        {"animate",
         {"animate", "-o", dir.File("two.gif"), frame, frame, "--transparent", "123456"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, 1);
        // The message names the colour without the '#', even for append, where it was given with
        // one.
        EXPECT_TRUE(Contains(run.err, "--transparent 123456")) << run.err;
        EXPECT_TRUE(Contains(run.err, "no frame has this colour") ||
                    Contains(run.err, "the image has no such colour"))
            << run.err;
        EXPECT_EQ(Snapshot(dir), before);
    }
}

}  // namespace

namespace {

// A palette PNG of the picture (indexed pictures only).
std::string WritePalettePng(const ScratchDir& dir, const std::string& name,
                            const Picture& picture) {
    // Goes by way of an 8-bit DIB, so the palette and the indices reach the PNG as they are. An
    // RGBA PNG would carry only colours, and the indexed input would no longer be tested.
    Bytes dib;
    Bytes png;
    std::string error;
    EXPECT_TRUE(qxgif::DibOfIndices(picture.width, picture.height, 8, picture.palette,
                                    picture.indices, &dib, &error));
    EXPECT_TRUE(qxgif::PngFromDib(dib, -1, &png, &error)) << error;
    const std::string path = dir.File(name);
    WriteFileBytes(path, png);
    return path;
}

// Every frame of a GIF as qxgif load --composite gives it, RGBA.
std::vector<Bytes> Composited(const ScratchDir& dir, const std::string& gif) {
    const std::string pattern = dir.File("seen-%d.png");
    const HostRun run = RunHost({"load", gif, "--image", "all", "--composite", "-o", pattern});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<Bytes> frames;
    for (int i = 0;; ++i) {
        const std::string path = dir.File("seen-" + std::to_string(i) + ".png");
        if (!std::filesystem::exists(path)) break;
        frames.push_back(PngPixels(ReadFileBytes(path)));
        // Removed once read. Otherwise the next call, for a GIF with fewer frames, would go on
        // into the files left by this one and return too many.
        std::filesystem::remove(path);
    }
    return frames;
}

// The same measure as Psnr, for RGBA bytes. Alpha is left out, and only the length common to both
// is compared, so the sizes have to be checked elsewhere. Without a single sample the divisor is 1
// and the result is 99.
double PsnrOfRgba(const Bytes& a, const Bytes& b) {
    double squares = 0;
    size_t samples = 0;
    for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) {
        for (size_t k = 0; k < 3; ++k) {
            const double d = static_cast<double>(a[i + k]) - static_cast<double>(b[i + k]);
            squares += d * d;
            ++samples;
        }
    }
    const double mean = squares / static_cast<double>(std::max<size_t>(samples, 1));
    return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

Bytes RgbaOf(const Picture& picture) { return qxgif::CutRgba(picture); }

// Writes each set of pictures with different options and reads the GIF back as a viewer would show
// it. How the frames are cut, disposed of or interlaced is free; what appears must equal the
// source, or come close to it where colours had to be quantised.
TEST(HostAnimate, FramesShowAsTheirSourcesWhateverTheWriting) {
    ScratchDir dir;
    // Palette frames of one palette, a sprite moving over a still pattern.
    std::vector<Picture> palette;
    for (uint32_t f = 0; f < 4; ++f) {
        Picture picture = Indexed(24, 16, Ramp(16, 3), 1);
        for (uint32_t i = 0; i < 24 * 16; ++i) {
            // Tiles of 3x2 pixels take the indices 0 to 7: at x = 7, y = 5 the sum is 2 + 2 = 4.
            // The square gets 15, which the pattern never uses.
            picture.indices[i] = static_cast<uint8_t>((i % 24 / 3 + i / 24 / 2) % 8);
        }
        for (uint32_t y = 4; y < 9; ++y) {
            for (uint32_t x = f * 4; x < f * 4 + 6; ++x) picture.indices[y * 24 + x] = 15;
        }
        palette.push_back(picture);
    }
    // The fourth scene repeats the third, so this set also covers the joining of repeated frames.
    const std::vector<Picture> truecolor = {Scene(1), Scene(8), Scene(15), Scene(15), Scene(30)};
    // A sprite on a transparent background: no trail may stay behind it.
    std::vector<Picture> sprite;
    for (uint32_t f = 0; f < 4; ++f) {
        Picture picture;
        picture.width = 24;
        picture.height = 16;
        picture.rgba.assign(24 * 16 * 4, 0);
        for (uint32_t y = 5; y < 10; ++y) {
            // The square is five wide and moves by five, so its new place never covers the old
            // one. The old place has to be cleared, and a viewer would show it if it were not.
            for (uint32_t x = f * 5; x < f * 5 + 5; ++x) {
                uint8_t* p = &picture.rgba[(y * 24 + x) * 4];
                p[0] = 200;
                p[1] = static_cast<uint8_t>(40 * f);
                p[2] = 9;
                p[3] = 255;
            }
        }
        sprite.push_back(picture);
    }
    struct Case {
        const char* what;
        const std::vector<Picture>* pictures;
        bool exact;  // else quantised: PSNR
        std::vector<std::string> options;
    } cases[] = {
        {"palette frames, optimised", &palette, true, {}},
        {"palette frames, written whole", &palette, true, {"--no-optimize"}},
        {"palette frames, each disposed to the background",
         &palette,
         true,
         {"--disposal", "background", "--no-optimize"}},
        {"a sprite over transparency, optimised", &sprite, true, {}},
        {"truecolour frames, optimised", &truecolor, false, {}},
        {"truecolour frames, optimised, repeats kept", &truecolor, false, {"--keep-repeats"}},
        {"truecolour frames, a table each", &truecolor, false, {"--palette", "per-frame"}},
        {"truecolour frames, interlaced, not dithered",
         &truecolor,
         false,
         {"--interlace", "--dither", "none"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"animate", "-o", dir.File("anim.gif")};
        for (size_t f = 0; f < c.pictures->size(); ++f) {
            const Picture& picture = (*c.pictures)[f];
            const std::string name = PngName("in", f);
            // Only indexed pictures of an exact case go in as palette PNGs. The transparent sprite
            // is exact too but has RGBA pixels, few enough in colour to survive unchanged.
            args.push_back(c.exact && picture.indexed ? WritePalettePng(dir, name, picture)
                                                      : WritePng(dir, name, picture));
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        const HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Bytes> seen = Composited(dir, dir.File("anim.gif"));
        // Optimised, a frame that repeats the one before goes into its delay.
        const bool merging = std::none_of(c.options.begin(), c.options.end(), [](const auto& o) {
            return o == "--no-optimize" || o == "--keep-repeats";
        });
        std::vector<Picture> shown;
        for (size_t f = 0; f < c.pictures->size(); ++f) {
            const Picture& picture = (*c.pictures)[f];
            // Builds the list of frames that should remain. For the five scenes it has four
            // entries when repeats are joined, and all five with --keep-repeats.
            if (merging && f > 0 && RgbaOf(picture) == RgbaOf((*c.pictures)[f - 1])) continue;
            shown.push_back(picture);
        }
        ASSERT_EQ(seen.size(), shown.size());
        for (size_t f = 0; f < seen.size(); ++f) {
            const Bytes source = RgbaOf(shown[f]);
            if (c.exact) {
                EXPECT_TRUE(seen[f] == source) << "frame " << f;
            } else {
                // 28 dB is a mean squared error of about 103, roughly 10 levels per channel.
                EXPECT_GT(PsnrOfRgba(seen[f], source), 28.0) << "frame " << f;
            }
        }
        // What does not change in the source does not change on the screen:
        // no dither shimmer on the still background.
        if (std::find(c.options.begin(), c.options.end(), "per-frame") != c.options.end()) continue;
        for (size_t f = 1; f < seen.size(); ++f) {
            const Bytes now = RgbaOf(shown[f]);
            const Bytes before = RgbaOf(shown[f - 1]);
            size_t moved = 0;
            for (size_t i = 0; i + 3 < now.size(); i += 4) {
                if (std::equal(&now[i], &now[i] + 4, &before[i])) {
                    // Counts pixels whose source stayed the same while the shown colour changed.
                    // The case with a table per frame never gets here, since there one source
                    // colour may come out differently from frame to frame.
                    moved += !std::equal(&seen[f][i], &seen[f][i] + 4, &seen[f - 1][i]);
                }
            }
            EXPECT_EQ(moved, 0u) << "frame " << f;
        }
    }
}

TEST(HostAnimate, TimingLoopAndCommentReachTheFile) {
    ScratchDir dir;
    std::vector<std::string> frames;
    for (int f = 0; f < 6; ++f) {
        // The square moves in each picture, so no frame repeats the one before and all six delays
        // stay visible.
        frames.push_back(WritePng(dir, PngName("f", f), Scene(f * 5)));
    }
    // Delays are in hundredths of a second. 30 frames per second need 3.33 each, so the end of
    // each frame is rounded and not its length: ends at 3, 7, 10, 13, 17 and 20 give 3, 4, 3, 3,
    // 4, 3, and no error builds up. A loopCount of 0 means looping forever, and null means that
    // the GIF does not ask for looping.
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<int> delays;
        nlohmann::json loopCount;
    } cases[] = {
        {"defaults", {}, {10, 10, 10, 10, 10, 10}, 0},
        {"--fps 30 keeps the whole true", {"--fps", "30"}, {3, 4, 3, 3, 4, 3}, 0},
        {"--fps 12.5", {"--fps", "12.5"}, {8, 8, 8, 8, 8, 8}, 0},
        {"--loop 3 and --delays",
         {"--loop", "3", "--delays", "1,2,3,4,5,6"},
         {1, 2, 3, 4, 5, 6},
         3},
        {"--loop none", {"--loop", "none", "--delay", "40"}, {40, 40, 40, 40, 40, 40}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string gif = dir.File("anim.gif");
        std::vector<std::string> args = {"animate", "-o", gif, "--comment", "made here"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), frames.begin(), frames.end());
        const HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const nlohmann::json info = InfoJson(gif);
        EXPECT_EQ(info["loopCount"], c.loopCount);
        std::vector<int> delays;
        for (const auto& image : info["images"]) delays.push_back(image["delay"]);
        EXPECT_EQ(delays, c.delays);
        EXPECT_EQ(info["comments"].size(), 1u);
        // The comment comes before the first image, where every reader sees it.
        const Bytes bytes = ReadFileBytes(gif);
        const std::string text(bytes.begin(), bytes.end());
        const size_t comment = text.find("made here");
        // The search for the image separator 0x2C starts behind the 13 bytes of signature and
        // screen descriptor and a table of 256 colours, where that byte may occur as a colour
        // value. If the comment is missing, find gives npos, the largest value, and the check
        // below fails as well.
        const size_t image = text.find('\x2C', 13 + 3 * 256);
        EXPECT_LT(comment, image);
    }
    // These are refused as wrong usage, with exit code 2, and before the output file is created.
    const struct {
        std::vector<std::string> options;
        const char* message;
    } refused[] = {
        {{"--fps", "0"}, "--fps takes frames per second above 0"},
        {{"--fps", "30", "--delay", "4"}, "give --fps or --delay, not both"},
        {{"--loop", "forever"}, "--loop takes a number"},
        {{"--disposal", "restore"}, "--disposal takes keep, background, previous, none"},
        {{"--palette", "global"}, "--palette takes shared or per-frame"},
        {{"--delays", "1,2"}, "--delays lists 2 delays for 6 frames"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.message);
        std::vector<std::string> args = {"animate", "-o", dir.File("no.gif")};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.insert(args.end(), frames.begin(), frames.end());
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(Contains(run.err, r.message)) << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("no.gif")));
    }
}

TEST(HostAnimate, GifInputsGiveTheirFramesAsSeenWithTheirDelays) {
    ScratchDir dir;
    // The three scenes have the same background and differ in where the square is, so a frame in
    // the wrong place of the result is noticed.
    const std::string first = WritePng(dir, "a.png", Scene(3));
    const std::string second = WritePng(dir, "b.png", Scene(20));
    const std::string still = WritePng(dir, "c.png", Scene(40));
    const std::string part = dir.File("part.gif");
    // The inputs are quantised while part.gif is written, so the comparisons with the new GIF use
    // what part.gif shows, not the PNGs.
    ASSERT_EQ(RunHost({"animate", "-o", part, "--delays", "7,9", first, second}).exitCode, 0);
    const std::vector<Bytes> partSeen = Composited(dir, part);
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "--raw" : "as seen");
        // Twice the same frames: their colours fit one table, so they stay.
        const std::string gif = dir.File("whole.gif");
        // "@50" replaces the delays of all frames of that input, while the first mention keeps its
        // own, hence 7, 9, 50, 50. Neighbouring frames differ, also where the two inputs meet, so
        // none are joined.
        std::vector<std::string> args = {"animate", "-o", gif, part, part + "@50"};
        if (raw) args.push_back("--raw");
        const HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const nlohmann::json info = InfoJson(gif);
        ASSERT_EQ(info["imageCount"], 4);
        std::vector<int> delays;
        for (const auto& image : info["images"]) delays.push_back(image["delay"]);
        EXPECT_EQ(delays, (std::vector<int>{7, 9, 50, 50}));
        const std::vector<Bytes> seen = Composited(dir, gif);
        ASSERT_EQ(seen.size(), 4u);
        // The two frames come twice, so frame 2 must look like frame 0 and frame 3 like frame 1.
        // This holds for frames taken as stored as well as for frames taken as seen.
        for (size_t f = 0; f < 4; ++f) EXPECT_TRUE(seen[f] == partSeen[f % 2]) << "frame " << f;
    }
    // With a truecolour frame beside them, all are quantised together.
    const std::string mixed = dir.File("mixed.gif");
    ASSERT_EQ(RunHost({"animate", "-o", mixed, part, still}).exitCode, 0);
    const std::vector<Bytes> seen = Composited(dir, mixed);
    ASSERT_EQ(seen.size(), 3u);
    // Here the colours of the GIF are approximated a second time together with the new frame, so
    // closeness is asked for and not equality.
    EXPECT_GT(PsnrOfRgba(seen[0], partSeen[0]), 30.0);
    EXPECT_GT(PsnrOfRgba(seen[2], RgbaOf(Scene(40))), 28.0);
}

}  // namespace

namespace {

// The image blocks of a GIF (descriptor to the data's end), byte for byte.
std::vector<Bytes> ImageBlocks(const Bytes& gif) {
    // The graphic control in front of an image is not part of its block, so two GIFs can have
    // equal blocks and different delays. The edit test depends on that. The end offset is one past
    // the last byte.
    qxgif::GifBlocks blocks;
    std::string error;
    EXPECT_TRUE(qxgif::ReadGifBlocks(gif, &blocks, &error)) << error;
    std::vector<Bytes> images;
    for (const auto& frame : blocks.frames) {
        images.emplace_back(gif.begin() + static_cast<std::ptrdiff_t>(frame.image.start),
                            gif.begin() + static_cast<std::ptrdiff_t>(frame.image.end));
    }
    return images;
}

std::vector<int> DelaysOf(const std::string& gif) {
    const nlohmann::json info = InfoJson(gif);
    std::vector<int> delays;
    for (const auto& image : info["images"]) delays.push_back(image["delay"]);
    return delays;
}

// An optimised animation of six frames: a sprite over a photo-like scene,
// so that every frame after the first draws over the one before it.
std::string SpriteAnimation(const ScratchDir& dir) {
    // The delays 1 to 6 also number the frames: after an edit they show which frames were kept and
    // in which order. The squares start at 0, 6, 12 and so on, so neighbouring frames always
    // differ.
    std::vector<std::string> args = {"animate", "-o", dir.File("sprite.gif"), "--delays",
                                     "1,2,3,4,5,6"};
    for (int f = 0; f < 6; ++f) {
        args.push_back(WritePng(dir, PngName("s", f), Scene(f * 6)));
    }
    EXPECT_EQ(RunHost(args).exitCode, 0);
    return dir.File("sprite.gif");
}

// Each frame draws over the one before, so its bytes stay correct only if all frames before it are
// kept. These edits keep the whole animation or its beginning, and so the image data must be
// copied and not coded again.
TEST(HostEdit, DelaysLoopAndPrefixesKeepTheFramesByteForByte) {
    ScratchDir dir;
    const std::string input = SpriteAnimation(dir);
    // An edit may add at most 19 bytes to this size, the length of a looping extension: 3 bytes to
    // open it, 11 for the application name and 5 for the loop data.
    const Bytes original = ReadFileBytes(input);
    const std::vector<Bytes> blocks = ImageBlocks(original);
    const std::vector<Bytes> seen = Composited(dir, input);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<size_t> frames;
        std::vector<int> delays;
        nlohmann::json loopCount;
    } cases[] = {
        {"--delay", {"--delay", "20"}, {0, 1, 2, 3, 4, 5}, {20, 20, 20, 20, 20, 20}, 0},
        {"--loop none and the first four",
         {"--loop", "none", "--frames", "0-3"},
         {0, 1, 2, 3},
         {1, 2, 3, 4},
         nullptr},
        {"--loop 2, --delays of a prefix",
         {"--loop", "2", "--frames", "0-1", "--delays", "9,8"},
         {0, 1},
         {9, 8},
         2},
        {"--fps 50", {"--fps", "50"}, {0, 1, 2, 3, 4, 5}, {2, 2, 2, 2, 2, 2}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.File("out.gif");
        std::vector<std::string> args = {"edit", input, "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Bytes> kept = ImageBlocks(ReadFileBytes(out));
        ASSERT_EQ(kept.size(), c.frames.size());
        for (size_t n = 0; n < kept.size(); ++n) {
            EXPECT_TRUE(kept[n] == blocks[c.frames[n]]) << "frame " << n;
        }
        EXPECT_EQ(DelaysOf(out), c.delays);
        EXPECT_EQ(InfoJson(out)["loopCount"], c.loopCount);
        const std::vector<Bytes> now = Composited(dir, out);
        // Equal blocks do not prove an equal picture, since offsets or disposal outside of them
        // could be wrong, so the shown frames are compared too.
        for (size_t n = 0; n < now.size(); ++n) EXPECT_TRUE(now[n] == seen[c.frames[n]]);
        // Only the graphic controls and the looping extension may differ.
        EXPECT_LE(ReadFileBytes(out).size(), original.size() + 19);
    }
}

TEST(HostEdit, ReorderedCroppedAndResizedFramesShowAsAsked) {
    ScratchDir dir;
    const std::string input = SpriteAnimation(dir);
    const std::vector<Bytes> seen = Composited(dir, input);
    const std::string out = dir.File("out.gif");
    // Backwards and with gaps: each frame drew over one that is gone, so
    // the frames are written anew, as they were seen.
    ASSERT_EQ(RunHost({"edit", input, "-o", out, "--frames", "5-3,0"}).exitCode, 0);
    std::vector<Bytes> now = Composited(dir, out);
    ASSERT_EQ(now.size(), 4u);
    // "5-3,0" expands to 5, 4, 3, 0. The delays go with their frames, which gives 6, 5, 4, 1.
    const size_t order[] = {5, 4, 3, 0};
    for (size_t n = 0; n < 4; ++n) EXPECT_TRUE(now[n] == seen[order[n]]) << "frame " << n;
    EXPECT_EQ(DelaysOf(out), (std::vector<int>{6, 5, 4, 1}));
    // A crop shows the same pixels, a resize the new size.
    ASSERT_EQ(RunHost({"edit", input, "-o", out, "--crop", "20x10+5+8"}).exitCode, 0);
    now = Composited(dir, out);
    ASSERT_EQ(now.size(), 6u);
    // The crop 20x10+5+8 takes columns 5 to 24 and rows 8 to 17. Each row is copied from the frame
    // as it was seen before, with column 25 as the end that is not included.
    for (size_t n = 0; n < 6; ++n) {
        Bytes cropped;
        for (uint32_t y = 8; y < 18; ++y) {
            cropped.insert(cropped.end(), seen[n].begin() + (y * 48 + 5) * 4,
                           seen[n].begin() + (y * 48 + 25) * 4);
        }
        EXPECT_TRUE(now[n] == cropped) << "frame " << n;
    }
    ASSERT_EQ(RunHost({"edit", input, "-o", out, "--resize", "24x"}).exitCode, 0);
    const nlohmann::json info = InfoJson(out);
    // "24x" leaves the height to the proportions: 32 * 24 / 48 = 16.
    EXPECT_EQ(info["canvas"], nlohmann::json({{"width", 24}, {"height", 16}}));
    EXPECT_EQ(info["imageCount"], 6);
    // Failures leave the output alone.
    WriteFileBytes(out, Bytes{'o', 'l', 'd'});
    // Exit code 2 stands for options that are wrong in themselves, 1 for options that do not suit
    // this GIF. The crop at 10,10 would reach column 50 of 48. A wrong number of delays gives 1
    // here, while animate answers it with 2.
    const struct {
        std::vector<std::string> options;
        int exitCode;
        const char* message;
    } refused[] = {
        {{"--frames", "2-x"}, 2, "--frames takes a number"},
        {{"--frames", "0,9"}, 1, "there is no frame 9; the last is 5"},
        {{"--crop", "40x30+10+10"}, 1, "--crop 40x30+10+10 leaves the screen of 48x32"},
        {{"--crop", "40x"}, 2, "--crop takes WxH+X+Y"},
        {{"--resize", "x"}, 2, "--resize takes WxH"},
        {{"--delays", "1,2", "--frames", "0-2"}, 1, "--delays lists 2 delays for 3 frames"},
        {{"--delay", "1", "--fps", "10"}, 2, "give one of --delay, --delays and --fps"},
        {{"--lossy", "0"}, 2, "--lossy takes a number from 1 to 200"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.message);
        std::vector<std::string> args = {"edit", input, "-o", out};
        args.insert(args.end(), r.options.begin(), r.options.end());
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.exitCode, r.exitCode);
        EXPECT_TRUE(Contains(run.err, r.message)) << run.err;
        EXPECT_EQ(ReadFileBytes(out), (Bytes{'o', 'l', 'd'}));
    }
}

// Runs the optimiser over each GIF fixture and one animation with room to shrink. The result must
// show the same pictures with the same delays and loop count and must never be larger than the
// input, even where nothing can be gained.
TEST(HostOptimize, ShowsTheSameFramesInNoMoreBytes) {
    ScratchDir dir;
    std::vector<std::string> inputs;
    // A new fixture is picked up by itself. One with a frame that repeats the one before would
    // fail the count check below, because optimize joins such frames.
    for (const auto& entry : std::filesystem::directory_iterator(QX_TEST_DATA_DIR)) {
        if (entry.path().extension() == ".gif") inputs.push_back(entry.path().string());
    }
    // An animation written whole, which the optimiser can shrink.
    std::vector<std::string> args = {"animate", "--no-optimize", "-o", dir.File("whole.gif")};
    for (int f = 0; f < 4; ++f) {
        args.push_back(WritePng(dir, PngName("w", f), Scene(f * 9)));
    }
    ASSERT_EQ(RunHost(args).exitCode, 0);
    // Must stay the last input: each round overwrites out.gif, and the checks after the loop take
    // what is left there as the result for whole.gif.
    inputs.push_back(dir.File("whole.gif"));
    for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        const std::string out = dir.File("out.gif");
        const HostRun run = RunHost({"optimize", input, "-o", out});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_LE(ReadFileBytes(out).size(), ReadFileBytes(input).size());
        const std::vector<Bytes> before = Composited(dir, input);
        const std::vector<Bytes> after = Composited(dir, out);
        ASSERT_EQ(after.size(), before.size());
        for (size_t n = 0; n < after.size(); ++n) EXPECT_TRUE(after[n] == before[n]) << n;
        const nlohmann::json a = InfoJson(input);
        const nlohmann::json b = InfoJson(out);
        EXPECT_EQ(b["loopCount"], a["loopCount"]);
        EXPECT_EQ(DelaysOf(out), DelaysOf(input));
    }
    EXPECT_LT(ReadFileBytes(dir.File("out.gif")).size() * 2,
              ReadFileBytes(dir.File("whole.gif")).size());
    // Lossy: smaller again, close to what it was.
    const std::string lossy = dir.File("lossy.gif");
    ASSERT_EQ(RunHost({"optimize", dir.File("whole.gif"), "-o", lossy, "--lossy", "30"}).exitCode,
              0);
    // out.gif still holds the lossless result for whole.gif, so this compares two ways of
    // shrinking the same animation.
    EXPECT_LT(ReadFileBytes(lossy).size(), ReadFileBytes(dir.File("out.gif")).size());
    const std::vector<Bytes> exact = Composited(dir, dir.File("whole.gif"));
    const std::vector<Bytes> near = Composited(dir, lossy);
    ASSERT_EQ(near.size(), exact.size());
    for (size_t n = 0; n < near.size(); ++n) EXPECT_GT(PsnrOfRgba(near[n], exact[n]), 24.0) << n;
}

// A frame that shows what the one before shows: optimize and animate add its
// delay to that frame's (--keep-repeats keeps it), and animate --lossy codes
// the frames near their colours in fewer bytes.
TEST(HostOptimize, RepeatsJoinTheFrameBeforeAndLossyAnimationsShrink) {
    ScratchDir dir;
    std::vector<std::string> frames;
    // The first two pictures are the same, the third differs, so exactly one frame can be joined.
    for (const int left : {0, 0, 9}) {
        frames.push_back(WritePng(dir, PngName("r", frames.size()), Scene(left)));
    }
    // Writes the three pictures with a delay of 10 each, so a joined pair shows up as 20. The
    // options go in front of the file names.
    const auto animate = [&](std::vector<std::string> options, const std::string& out) {
        std::vector<std::string> args = {"animate", "-o", out, "--delay", "10"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), frames.begin(), frames.end());
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
    };
    const std::string whole = dir.File("whole.gif");
    animate({"--no-optimize"}, whole);
    EXPECT_EQ(DelaysOf(whole), (std::vector<int>{10, 10, 10}));
    const std::string joined = dir.File("joined.gif");
    const std::string kept = dir.File("kept.gif");
    ASSERT_EQ(RunHost({"optimize", whole, "-o", joined}).exitCode, 0);
    // The same input with --keep-repeats is the counterpart: three frames with their own delays,
    // where the plain run leaves two.
    ASSERT_EQ(RunHost({"optimize", whole, "-o", kept, "--keep-repeats"}).exitCode, 0);
    EXPECT_EQ(DelaysOf(joined), (std::vector<int>{20, 10}));
    EXPECT_EQ(DelaysOf(kept), (std::vector<int>{10, 10, 10}));
    const std::vector<Bytes> all = Composited(dir, whole);
    const std::vector<Bytes> fewer = Composited(dir, joined);
    ASSERT_EQ(fewer.size(), 2u);
    // The joined frame stands for frames 0 and 1, which look the same, and the frame after it is
    // the old frame 2.
    EXPECT_TRUE(fewer[0] == all[1]);
    EXPECT_TRUE(fewer[1] == all[2]);
    // Overwrites joined.gif with an animation made straight from the pictures. Joining while
    // building must give the same delays as joining afterwards.
    animate({}, joined);
    EXPECT_EQ(DelaysOf(joined), (std::vector<int>{20, 10}));

    const std::string exact = dir.File("exact.gif");
    const std::string lossy = dir.File("lossy.gif");
    // Both files keep their repeats, so they have three frames each and can be compared frame by
    // frame.
    animate({"--keep-repeats"}, exact);
    animate({"--keep-repeats", "--lossy", "60"}, lossy);
    EXPECT_LT(ReadFileBytes(lossy).size(), ReadFileBytes(exact).size());
    const std::vector<Bytes> sharp = Composited(dir, exact);
    const std::vector<Bytes> near = Composited(dir, lossy);
    ASSERT_EQ(near.size(), 3u);
    for (size_t n = 0; n < near.size(); ++n) EXPECT_GT(PsnrOfRgba(near[n], sharp[n]), 24.0) << n;
}

}  // namespace

namespace {

// save must give back what the GIF shows, with its delays and loop count, whether the frames are
// taken as seen or as stored. append adds them behind an existing frame and must not disturb how
// any of them looks.
TEST(HostGifInputs, SaveAndAppendTakeTheFramesOfAGif) {
    ScratchDir dir;
    const std::string input = SpriteAnimation(dir);
    const std::vector<Bytes> seen = Composited(dir, input);
    const nlohmann::json stored = InfoJson(input);
    for (const bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "save --raw" : "save");
        const std::string out = dir.File("saved.gif");
        std::vector<std::string> args = {"save", input, "-o", out};
        if (raw) args.push_back("--raw");
        const HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<Bytes> now = Composited(dir, out);
        ASSERT_EQ(now.size(), seen.size());
        for (size_t n = 0; n < now.size(); ++n) EXPECT_TRUE(now[n] == seen[n]) << "frame " << n;
        EXPECT_EQ(DelaysOf(out), DelaysOf(input));
        const nlohmann::json info = InfoJson(out);
        EXPECT_EQ(info["loopCount"], stored["loopCount"]);
        // With --raw the frames keep their own place and width on the screen. Without it only the
        // look is promised, so the rectangles are not compared.
        if (raw) {
            for (size_t n = 0; n < seen.size(); ++n) {
                EXPECT_EQ(info["images"][n]["left"], stored["images"][n]["left"]);
                EXPECT_EQ(info["images"][n]["width"], stored["images"][n]["width"]);
            }
        }
    }
    // Appended after a frame of the same size: the GIF's frames, as seen.
    const std::string anim = dir.File("anim.gif");
    ASSERT_EQ(RunHost({"save", WritePng(dir, "first.png", Scene(44)), "-o", anim}).exitCode, 0);
    const HostRun run = RunHost({"append", input, anim});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<Bytes> now = Composited(dir, anim);
    ASSERT_EQ(now.size(), 1 + seen.size());
    for (size_t n = 0; n < seen.size(); ++n) EXPECT_TRUE(now[n + 1] == seen[n]) << "frame " << n;
    const std::vector<int> delays = DelaysOf(anim);
    // The first delay belongs to the frame that was already there, so the comparison starts at the
    // second.
    EXPECT_EQ(std::vector<int>(delays.begin() + 1, delays.end()), DelaysOf(input));
    const HostRun rawAppend = RunHost({"append", input, anim, "--raw"});
    EXPECT_EQ(rawAppend.exitCode, 2);
    EXPECT_TRUE(Contains(rawAppend.err, "--raw is for save and animate")) << rawAppend.err;
}

}  // namespace

namespace {

// What qxgif writes to a terminal (standard output and error both), for the
// progress bar, which is drawn only there.
std::string RunOnTerminal(const std::vector<std::string>& args) {
    int terminal = -1;
    // Built before the fork, so the child has nothing left to prepare and only runs the command.
    QxgifCommand command(args, {});
    // The child gets a new terminal as its standard input, output and error, and the parent reads
    // the other end. With a plain pipe the progress bar would not be drawn.
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child == 0) command.Exec();
    std::string out;
    if (child < 0) return out;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(terminal, chunk, sizeof chunk);
        if (got <= 0) break;  // EIO once the child has gone
        out.append(chunk, static_cast<size_t>(got));
    }
    close(terminal);
    int status = 0;
    // Waits only after all output has been read. The terminal's buffer is limited, so a child with
    // much to say would block in its write while the parent waited for it to end.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

TEST(HostProgress, BatchesAndLongJobsShowWhereTheyAre) {
    ScratchDir dir;
    std::vector<std::string> inputs;
    for (int f = 0; f < 3; ++f) {
        inputs.push_back(WritePng(dir, PngName("p", f), Scene(f * 7)));
    }
    // "%s" stands for the name of each input, so this also writes p0.gif, which the load further
    // down needs.
    std::vector<std::string> save = {"-j", "2", "save", "-o", dir.File("%s.gif")};
    save.insert(save.end(), inputs.begin(), inputs.end());
    const std::string batch = RunOnTerminal(save);
    EXPECT_TRUE(Contains(batch, "Writing GIF [")) << batch;
    EXPECT_TRUE(Contains(batch, "3 of 3 done")) << batch;
    // Two jobs run at once, so which file is named at a given moment is open. The beginning that
    // p0, p1 and p2 have in common fits any of them.
    EXPECT_TRUE(Contains(batch, dir.File("p"))) << "the file being worked on: " << batch;
    std::vector<std::string> animate = {"animate", "-o", dir.File("anim.gif")};
    animate.insert(animate.end(), inputs.begin(), inputs.end());
    const std::string building = RunOnTerminal(animate);
    EXPECT_TRUE(Contains(building, "reading " + inputs[0])) << building;
    EXPECT_TRUE(Contains(building, "writing " + dir.File("anim.gif"))) << building;
    const std::string loading = RunOnTerminal(
        {"load", dir.File("anim.gif"), dir.File("p0.gif"), "-o", dir.File("%s-%d.png")});
    EXPECT_TRUE(Contains(loading, "2 of 2 done")) << loading;
    // -q: nothing at all.
    save.insert(save.begin(), "-q");
    EXPECT_EQ(RunOnTerminal(save), "");
}

}  // namespace
