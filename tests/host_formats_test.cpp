// Image formats through qxgif: PNG of every colour type and depth, JPEG and
// BMP of every common kind in, GIF in between, PNG and BMP out. Inputs are
// made here with libspng and TurboJPEG directly (libjpeg for a CMYK JPEG,
// which TurboJPEG cannot write; never with qxgif's own writers), or as BMP
// bytes by hand; the results are read back with
// libspng too, so a fault on either side of qxgif shows.
#include <spng.h>
#include <turbojpeg.h>

// libjpeg's header needs stdio.h first, which spng.h brings.
#include <jpeglib.h>

#include <cmath>
#include <cstdio>
#include <set>

#include "bmp.h"
#include "host_support.h"
#include "images.h"
#include "input_formats.h"

namespace {

using qxgif::Picture;
using qxgif::Rgba;

// The one description MakePng works from. An indexed shape has to set entries: samples are taken
// modulo that count, and the default of 0 would divide by zero. Grey and truecolour shapes leave
// entries alone and take their levels from depth.
struct PngShape {
    uint8_t colorType = SPNG_COLOR_TYPE_INDEXED;
    uint8_t depth = 8;
    uint32_t width = 13;
    uint32_t height = 7;
    int entries = 0;            // palette entries (indexed)
    int transparentEntry = -1;  // indexed: the entry with alpha 0; grey: the level
};

// A PNG whose sample at x, y is (x * 3 + y * 5) modulo the levels the depth
// or the palette allows, with libspng's encoder.
Bytes MakePng(const PngShape& shape, std::vector<Rgba>* palette = nullptr) {
    spng_ctx* encoder = spng_ctx_new(SPNG_CTX_ENCODER);
    // Has to be set before encoding: the PNG is fetched with spng_get_png_buffer at the end, which
    // needs the encoder to have written to memory.
    spng_set_option(encoder, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr header{};
    header.width = shape.width;
    header.height = shape.height;
    header.bit_depth = shape.depth;
    header.color_type = shape.colorType;
    spng_set_ihdr(encoder, &header);
    const bool indexed = shape.colorType == SPNG_COLOR_TYPE_INDEXED;
    // An indexed sample must stay below the palette size, not the depth's range: with 11 entries
    // at 4 bits, the pixel at x 4, y 0 is 12 % 11 = 1. The other colour types use the full range,
    // 16 levels at 4 bits and 65536 at 16.
    const int levels = indexed ? shape.entries : 1 << shape.depth;
    if (indexed) {
        spng_plte plte{};
        plte.n_entries = static_cast<uint32_t>(shape.entries);
        for (int i = 0; i < shape.entries; ++i) {
            // The casts wrap at 256. Since 37, 91 and 53 are odd, no channel repeats a value
            // within 256 entries, so a pixel that comes back with the wrong index also shows a
            // wrong colour. Entry 1 is 48, 98, 56.
            plte.entries[i] = {static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(i * 91 + 7),
                               static_cast<uint8_t>(i * 53 + 3), 255};
            if (palette != nullptr) {
                // The caller's copy has alpha 255 throughout, even for the transparent entry,
                // because transparency is put in a separate chunk below.
                palette->push_back(
                    {plte.entries[i].red, plte.entries[i].green, plte.entries[i].blue, 255});
            }
        }
        spng_set_plte(encoder, &plte);
    }
    if (shape.transparentEntry >= 0) {
        spng_trns trns{};
        if (indexed) {
            // A tRNS chunk for a palette lists alphas from entry 0 up, and entries past its end
            // are opaque. For transparent entry 5 it therefore needs six values: five of 255, then
            // a 0.
            trns.n_type3_entries = static_cast<uint32_t>(shape.transparentEntry) + 1;
            for (uint32_t i = 0; i < trns.n_type3_entries; ++i) trns.type3_alpha[i] = 255;
            trns.type3_alpha[shape.transparentEntry] = 0;
        } else {
            // The level is given at the image's own depth, not scaled to 8 bits: 6 in a 4-bit
            // image matches samples whose stored value is 6.
            trns.gray = static_cast<uint16_t>(shape.transparentEntry);
        }
        spng_set_trns(encoder, &trns);
    }
    const uint64_t channels = shape.colorType == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA   ? 4
                              : shape.colorType == SPNG_COLOR_TYPE_TRUECOLOR       ? 3
                              : shape.colorType == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ? 2
                                                                                   : 1;
    // Rows start on a whole byte, so the bits are rounded up: 13 pixels of one 4-bit sample are 52
    // bits, (52 + 7) / 8 = 7 bytes. The 64-bit channels operand makes the whole product 64-bit.
    const uint64_t rowBytes = (shape.width * channels * shape.depth + 7) / 8;
    // The zero fill matters: samples under 8 bits are ORed into their byte below and would mix
    // with anything already there.
    Bytes rows(rowBytes * shape.height, 0);
    for (uint32_t y = 0; y < shape.height; ++y) {
        for (uint32_t x = 0; x < shape.width; ++x) {
            for (uint64_t c = 0; c < channels; ++c) {
                // The step of 40 keeps the channels of a pixel apart. The RGBA pixel at 0,0 is 0,
                // 40, 80, 120, and at x 3 its alpha reaches 129, so one image has pixels on both
                // sides of the half-alpha cut that the quantising test checks.
                const uint32_t value =
                    static_cast<uint32_t>((x * 3 + y * 5 + c * 40) % static_cast<uint32_t>(levels));
                const uint64_t sample = x * channels + c;
                uint8_t* row = rows.data() + y * rowBytes;
                if (shape.depth == 16) {
                    // Multiplying by 257 repeats a byte in both halves: 42 becomes 0x2A2A, the
                    // 16-bit level that matches the 8-bit one. Above 255 the top is cut off by the
                    // casts: 300 gives 0x12D2C, written as 2D 2C.
                    const uint32_t wide = value * 257;
                    row[sample * 2] = static_cast<uint8_t>(wide >> 8);
                    row[sample * 2 + 1] = static_cast<uint8_t>(wide);
                } else {
                    const uint64_t bit = sample * shape.depth;
                    // Packs from the top bit down, as PNG wants the leftmost pixel highest. At
                    // depth 4, sample 1 starts at bit 4 and is shifted by 8 - 4 - 4 = 0, into the
                    // low nibble; at depth 1, sample 0 is shifted by 7. At depth 8 the shift is 0.
                    row[bit / 8] |= static_cast<uint8_t>(value << (8 - shape.depth - bit % 8));
                }
            }
        }
    }
    // The finalize flag makes libspng write the end chunk too; without it the buffer would not be
    // a complete PNG. The check is an EXPECT because a fatal ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_EQ(
        spng_encode_image(encoder, rows.data(), rows.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
        0);
    size_t length = 0;
    int error = 0;
    // Fetching the buffer hands its ownership to the caller, so it is copied and then released
    // with free; freeing the context does not release it.
    auto* buffer = static_cast<uint8_t*>(spng_get_png_buffer(encoder, &length, &error));
    Bytes png(buffer, buffer + length);
    std::free(buffer);
    spng_ctx_free(encoder);
    return png;
}

// Decodes with qxgif so that tests can compare indices and palettes, which flat RGBA would hide. A
// failed decode is recorded but does not stop the test: the caller gets the picture as it stands
// and goes on to its own checks.
Picture PictureOf(const Bytes& file) {
    Picture picture;
    std::string error;
    EXPECT_TRUE(qxgif::DecodePicture(file, 0, &picture, &error)) << error;
    return picture;
}

// PNG -> GIF -> PNG through the command line; the PNG that comes back.
Bytes RoundTrip(const ScratchDir& dir, const Bytes& input, const std::string& name,
                std::vector<std::string> saveFlags = {}) {
    // The GIF and the returned PNG have fixed names, so each call in the same directory overwrites
    // the last one's. The result is read into memory before returning, which keeps it valid across
    // later calls.
    const std::string in = dir.File(name);
    const std::string gif = dir.File("round.gif");
    const std::string back = dir.File("back.png");
    WriteFileBytes(in, input);
    std::vector<std::string> save = {"save", in, "-o", gif};
    // The flags follow the save command's own arguments and do not reach the load, so they shape
    // the GIF and not the PNG made from it.
    save.insert(save.end(), saveFlags.begin(), saveFlags.end());
    const HostRun saved = RunHost(save);
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    const HostRun loaded = RunHost({"load", gif, "-o", back});
    EXPECT_EQ(loaded.exitCode, 0) << loaded.err;
    return ReadFileBytes(back);
}

// Each row of the format table is told by its first bytes and handed to its
// own decoder (or, for a GIF, sent to the commands that read GIFs); fewer
// bytes than the magic are no format, and the lists join the names.
TEST(HostFormats, TheFormatTableSniffsDispatchesAndLists) {
    // Loops over the table itself, so a format added to it is tested here without a new case. Its
    // magic must not be empty, as the next check drops the last byte.
    for (const qxgif::InputFormat& format : qxgif::InputFormats()) {
        SCOPED_TRACE(format.name);
        Bytes bytes(format.magic.begin(), format.magic.end());
        EXPECT_EQ(qxgif::SniffFormat(Bytes(bytes.begin(), bytes.end() - 1)), "");
        // Zeros after the magic are enough to be recognised but not enough to be a picture, so the
        // decode below has to fail and the wording of its error shows which path was taken.
        bytes.resize(64, 0);
        EXPECT_EQ(qxgif::SniffFormat(bytes), format.name);
        Picture picture;
        std::string error;
        EXPECT_FALSE(qxgif::DecodePicture(bytes, 0, &picture, &error));
        // A null decode marks a format that is recognised but not read as a picture; the error
        // then has to point to the load command instead.
        if (format.decode == nullptr) {
            EXPECT_EQ(error, "this is a " + std::string(format.name) +
                                 "; take its frames out with 'qxgif load' first");
        } else {
            EXPECT_FALSE(error.empty());
            // The general refusal is ruled out, which is how the test knows that the format was
            // recognised and its decoder gave the reason.
            EXPECT_FALSE(Contains(error, "not an image")) << error;
        }
    }
    EXPECT_EQ(qxgif::ImageFormatList("and"), "PNG, JPEG and BMP");
    // Passing true leaves BMP out of the list, and the joining word moves to stand before the new
    // last name.
    EXPECT_EQ(qxgif::ImageFormatList("or", true), "PNG or JPEG");
    // Two placeholders in one text show that each one is replaced, not just the first.
    EXPECT_EQ(qxgif::WithImageFormats("{image formats}, {image formats}!"),
              "PNG, JPEG or BMP, PNG, JPEG or BMP!");
}

// These images have at most 256 levels, which a GIF can hold without loss, so the comparison is
// exact and no error margin is allowed. Grey images are held to the same rule: they too must
// decode to indices with a palette.
TEST(HostFormats, PalettePngsComeBackWithTheirIndicesAndColors) {
    struct Case {
        const char* what;
        PngShape shape;
    } cases[] = {
        {"1-bit palette", {.depth = 1, .entries = 2}},
        {"2-bit palette", {.depth = 2, .entries = 3}},
        {"4-bit palette, entry 5 transparent", {.depth = 4, .entries = 11, .transparentEntry = 5}},
        {"8-bit palette of 256", {.depth = 8, .width = 40, .height = 9, .entries = 256}},
        {"8-bit palette, entry 0 transparent",
         {.depth = 8, .width = 3, .height = 30, .entries = 200, .transparentEntry = 0}},
        {"1-bit grey", {.colorType = SPNG_COLOR_TYPE_GRAYSCALE, .depth = 1}},
        {"4-bit grey, level 6 transparent",
         {.colorType = SPNG_COLOR_TYPE_GRAYSCALE, .depth = 4, .transparentEntry = 6}},
        {"8-bit grey", {.colorType = SPNG_COLOR_TYPE_GRAYSCALE, .depth = 8, .width = 70}},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes input = MakePng(c.shape);
        const Bytes back = RoundTrip(dir, input, "in.png");
        const Picture before = PictureOf(input);
        const Picture after = PictureOf(back);
        // Fatal, because the loop below looks up palette entries, which mean nothing unless the
        // picture is indexed.
        ASSERT_TRUE(after.indexed);
        ASSERT_EQ(after.width, c.shape.width);
        ASSERT_EQ(after.height, c.shape.height);
        // Stricter than comparing colours: a writer that reordered the palette and renumbered the
        // pixels to match would look right but fail here.
        EXPECT_EQ(after.indices, before.indices);
        // Walks the pixels, not the palette, so entries no pixel uses are not compared. A GIF
        // colour table has a power-of-two size, so 11 entries are stored in a table of 16 and the
        // extra ones must not count.
        for (const uint8_t index : after.indices) {
            const Rgba want = before.palette[index];
            const Rgba got = after.palette[index];
            // Under alpha 0 the colour cannot be seen, so here just the alpha has to survive.
            if (want.alpha == 0) {
                EXPECT_EQ(got.alpha, 0) << "index " << int{index};
            } else {
                EXPECT_EQ(got, want) << "index " << int{index};
            }
        }
        // What libspng sees agrees, alpha included.
        EXPECT_EQ(PngPixels(back), PngPixels(input));
    }
}

// The mean absolute difference of the colour channels of opaque pixels.
double MeanError(const Bytes& a, const Bytes& b) {
    // The result is in 8-bit steps per channel: one pixel of 10, 20, 30 against 13, 20, 24 gives
    // (3 + 0 + 6) / 3 = 3. If the sizes differ the longer tail is ignored, so callers check the
    // size themselves first.
    double total = 0;
    size_t count = 0;
    for (size_t i = 0; i + 3 < std::min(a.size(), b.size()); i += 4) {
        // The first argument's alpha decides what is skipped, so the order of arguments matters
        // when the two pictures differ in transparency.
        if (a[i + 3] == 0) continue;
        for (int c = 0; c < 3; ++c) total += std::abs(int{a[i + c]} - int{b[i + c]});
        count += 3;
    }
    // With no opaque pixels the answer is 0, a perfect match, and not a division by zero.
    return count == 0 ? 0 : total / static_cast<double>(count);
}

// Packs each pixel into one 32-bit key so that a set can count distinct ones. Alpha is part of the
// key: opaque red is 0xFF0000FF and transparent red 0xFF000000, two entries. Widening before the
// shift keeps channel values of 128 and more from overflowing a signed int.
std::set<uint32_t> ColorsOf(const Bytes& rgba) {
    std::set<uint32_t> colors;
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        colors.insert(uint32_t{rgba[i]} << 24 | uint32_t{rgba[i + 1]} << 16 |
                      uint32_t{rgba[i + 2]} << 8 | rgba[i + 3]);
    }
    return colors;
}

// These inputs can have more colours than a GIF frame can hold, so unlike the palette test this
// one sets bounds: how many colours may remain and how far the mean may drift.
TEST(HostFormats, TruecolorIsQuantisedCloselyIntoItsPalette) {
    struct Case {
        const char* what;
        PngShape shape;
        // Passed on to save by RoundTrip; an empty list tests the defaults.
        std::vector<std::string> flags;
        size_t maxColors;
        // An upper bound on MeanError, exclusive. It is much wider for 16 undithered colours (24)
        // than for a full palette (4 or 2), since each pixel simply takes a nearby colour.
        double maxError;
    } cases[] = {
        {"RGB 8", {.colorType = SPNG_COLOR_TYPE_TRUECOLOR, .width = 90, .height = 70}, {}, 256, 4},
        {"RGB 16",
         {.colorType = SPNG_COLOR_TYPE_TRUECOLOR, .depth = 16, .width = 90, .height = 70},
         {},
         256,
         4},
        {"RGB into 16 colours undithered",
         {.colorType = SPNG_COLOR_TYPE_TRUECOLOR, .width = 90, .height = 70},
         {"--colors", "16", "--dither", "none"},
         16,
         24},
        {"RGBA 8",
         {.colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, .width = 64, .height = 64},
         {},
         256,
         4},
        {"grey and alpha",
         {.colorType = SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, .width = 64, .height = 64},
         {},
         256,
         2},
        {"grey 16",
         {.colorType = SPNG_COLOR_TYPE_GRAYSCALE, .depth = 16, .width = 300},
         {},
         256,
         2},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes input = MakePng(c.shape);
        const Bytes back = RoundTrip(dir, input, "in.png", c.flags);
        Bytes want = PngPixels(input);
        const Bytes got = PngPixels(back);
        ASSERT_EQ(got.size(), want.size());
        // Alpha is cut at half: under it a pixel is the transparent index.
        for (size_t i = 3; i < want.size(); i += 4) want[i] = want[i] >= 128 ? 255 : 0;
        // Comes before the colour check because MeanError skips pixels by the alpha of the result;
        // once the alphas agree, the same pixels count as opaque on both sides.
        for (size_t i = 3; i < want.size(); i += 4) ASSERT_EQ(got[i], want[i]) << "pixel " << i / 4;
        EXPECT_LT(MeanError(got, want), c.maxError);
        const Picture after = PictureOf(back);
        ASSERT_TRUE(after.indexed);
        // The transparent entry has to fit within the same limit: an RGBA image gets 256 entries
        // in all, not 256 and one more.
        EXPECT_LE(after.palette.size(), std::max<size_t>(c.maxColors, 2));
        EXPECT_LE(ColorsOf(got).size(), c.maxColors + 1);  // the transparent one besides
    }
}

// A JPEG has no palette and is lossy, so the result is compared with the pixels that went into the
// encoder, and the bound covers both the JPEG loss and the quantising.
TEST(HostFormats, JpegInputIsQuantisedClosely) {
    const int width = 80;
    const int height = 60;
    Bytes rgb(static_cast<size_t>(width * height * 3));
    for (int y = 0; y < height; ++y) {
        // Smooth ramps that stay within a byte: red ends at 79 * 3 = 237, green at 59 * 4 = 236,
        // and blue runs from 69 to 207. A wrap would make a hard edge, where JPEG loss is
        // greatest.
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[static_cast<size_t>((y * width + x) * 3)];
            p[0] = static_cast<uint8_t>(x * 3);
            p[1] = static_cast<uint8_t>(y * 4);
            p[2] = static_cast<uint8_t>(128 + (x - y));
        }
    }
    tjhandle compressor = tjInitCompress();
    // Left null with size 0 so that TurboJPEG allocates the output itself; such a buffer has to go
    // back through tjFree, after the copy is made.
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    // Full chroma resolution (444) and quality 95 keep the encoder's own loss small, so the bound
    // below mostly measures the quantising. The pitch of 0 means rows without padding.
    ASSERT_EQ(tjCompress2(compressor, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &jpegSize,
                          TJSAMP_444, 95, 0),
              0);
    const Bytes file(jpeg, jpeg + jpegSize);
    tjFree(jpeg);
    tjDestroy(compressor);
    ScratchDir dir;
    const Bytes back = RoundTrip(dir, file, "in.jpg");
    uint32_t w = 0;
    uint32_t h = 0;
    const Bytes got = PngPixels(back, &w, &h);
    // The size is checked first because MeanError would quietly compare just the common part of
    // two pictures of different size.
    EXPECT_EQ(w, 80u);
    EXPECT_EQ(h, 60u);
    Bytes want;
    for (size_t i = 0; i < rgb.size(); i += 3) {
        // PngPixels gives four bytes a pixel, so the RGB source is widened with an opaque alpha to
        // line up with it.
        want.insert(want.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    }
    EXPECT_LT(MeanError(got, want), 5.0);
}

// ---- BMP of every kind, on bytes -------------------------------------------

void Put(Bytes* bytes, size_t at, uint64_t value, int size) {
    // Little-endian, as BMP fields are: 1078 (0x436) over 4 bytes is 36 04 00 00. It overwrites in
    // place and does not grow the vector, so at + size must already be within it.
    for (int i = 0; i < size; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A BMP of the given header size, with the rows (stored order) and table.
Bytes BmpOf(uint32_t headerBytes, int32_t width, int32_t height, uint16_t bits,
            uint32_t compression, const Bytes& masks, const Bytes& table, const Bytes& pixels) {
    // The pixel data follows the 14-byte file header, the info header, the masks and the table.
    // With a 40-byte header and nothing else that is 54; with a table of four colours it is 70.
    const uint32_t pixelsAt = 14 + headerBytes + static_cast<uint32_t>(masks.size() + table.size());
    // Zero filled, so fields not written below, such as the image size and the resolution, read as
    // 0. The header must be at least 40 bytes, since the fields written below reach up to offset
    // 50.
    Bytes bmp(pixelsAt, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    Put(&bmp, 10, pixelsAt, 4);
    Put(&bmp, 14, headerBytes, 4);
    Put(&bmp, 18, static_cast<uint32_t>(width), 4);
    // A negative height means the rows are stored top-down. The cast keeps its bits: -2 is written
    // as FE FF FF FF.
    Put(&bmp, 22, static_cast<uint32_t>(height), 4);
    Put(&bmp, 26, 1, 2);
    Put(&bmp, 28, bits, 2);
    Put(&bmp, 30, compression, 4);
    // The number of colours in use, four bytes each; it is 0 when there is no table.
    Put(&bmp, 46, static_cast<uint32_t>(table.size() / 4), 4);
    // Masks come straight after the header and before the table, the place where a 40-byte header
    // with bit fields has them. A larger header holds them inside itself, and callers then pass
    // none.
    std::copy(masks.begin(), masks.end(), bmp.begin() + 14 + headerBytes);
    std::copy(table.begin(), table.end(), bmp.begin() + 14 + headerBytes + masks.size());
    bmp.insert(bmp.end(), pixels.begin(), pixels.end());
    // The file size is filled in last, once the pixels have been appended.
    Put(&bmp, 2, bmp.size(), 4);
    return bmp;
}

// Lays the masks out as a BMP stores them, four little-endian bytes each: 0xF800 becomes 00 F8 00
// 00.
Bytes Masks(std::initializer_list<uint32_t> masks) {
    Bytes out;
    for (const uint32_t mask : masks) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(mask >> (8 * i)));
    }
    return out;
}

// The cases go straight to DecodeBmp with hand-written bytes, so row order, padding, channel order
// and run-length codes are each checked against known pixels and not against another encoder's
// view of them.
TEST(HostFormats, EveryCommonBmpKindIsRead) {
    // Four colours, BGRA order in the file.
    const Bytes table = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
    // These follow the table's order: index 0 is red, 1 green, 2 blue and 3 white.
    const Rgba red{255, 0, 0, 255};
    const Rgba green{0, 255, 0, 255};
    const Rgba blue{0, 0, 255, 255};
    const Rgba white{255, 255, 255, 255};
    // The two 24-bit cases hold the same bytes: rows of 6 bytes padded to 8, blue green and then
    // red white. Just the sign of the height differs, so the expected rows swap. In the 16-bit
    // cases a full 5-bit or 6-bit channel has to widen to 255: 0x7C00 is pure red in 555, and
    // 0x07E0 pure green in 565.
    struct Case {
        const char* what;
        Bytes bmp;
        std::vector<Rgba> want;  // rows top-down
        uint32_t width;
    } cases[] = {
        {"24-bit bottom-up",
         BmpOf(40, 2, 2, 24, 0, {}, {},
               {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0}),
         {red, white, blue, green},
         2},
        {"24-bit top-down",
         BmpOf(40, 2, -2, 24, 0, {}, {},
               {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 255, 255, 0, 0}),
         {blue, green, red, white},
         2},
        {"16-bit 555", BmpOf(40, 2, 1, 16, 0, {}, {}, {0x00, 0x7C, 0x1F, 0x00}), {red, blue}, 2},
        {"16-bit 565 bit fields after the header",
         BmpOf(40, 2, 1, 16, 3, Masks({0xF800, 0x07E0, 0x001F}), {}, {0xE0, 0x07, 0xFF, 0xFF}),
         {green, white},
         2},
        {"32-bit BI_RGB, fourth byte ignored",
         BmpOf(40, 2, 1, 32, 0, {}, {}, {0, 0, 255, 0, 255, 255, 255, 7}),
         {red, white},
         2},
        {"32-bit V5 bit fields with alpha",
         [] {
             // A 124-byte header has its own mask fields, at offsets 40 to 52 from its start, so
             // no masks are passed to BmpOf and they are written into the header afterwards.
             Bytes bmp = BmpOf(124, 2, 1, 32, 3, {}, {}, {0, 0, 255, 255, 0, 255, 0, 0});
             Put(&bmp, 14 + 40, 0x00FF0000, 4);
             Put(&bmp, 14 + 44, 0x0000FF00, 4);
             Put(&bmp, 14 + 48, 0x000000FF, 4);
             // With an alpha mask present the fourth byte counts: the second pixel has 0 there and
             // must come out as green with alpha 0, whereas the BI_RGB case has to ignore that
             // byte.
             Put(&bmp, 14 + 52, 0xFF000000, 4);
             return bmp;
         }(),
         {red, {0, 255, 0, 0}},
         2},
        {"RLE8 with a run, a literal, end of row, a jump, end of image",
         // Row 0 (bottom): run of 2 of index 1, literal 3 2 1 (padded);
         // row 1: jump right 2, then 1 pixel of 3; end.
         BmpOf(40, 5, 2, 8, 1, {}, table, {2, 1, 0, 3, 3, 2, 1, 0, 0, 0, 0, 2, 2, 0, 1, 3, 0, 1}),
         // A jump leaves index 0 behind it (red here).
         {red, red, white, red, red, green, green, white, blue, green},
         5},
        {"RLE4 with nibbles alternating, a literal, end of image",
         // Row 0: run of 3 alternating 1,2; literal of 3 nibbles 3,0,1.
         BmpOf(40, 6, 1, 4, 2, {}, table, {3, 0x12, 0, 3, 0x30, 0x10, 0, 1}),
         {green, blue, green, white, red, green},
         6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Picture picture;
        std::string error;
        ASSERT_TRUE(qxgif::DecodeBmp(c.bmp, 0, &picture, &error)) << error;
        ASSERT_EQ(picture.width, c.width);
        // Fatal, since the loop below uses the expected length to index into the picture; the
        // height is checked through the product.
        ASSERT_EQ(uint64_t{picture.width} * picture.height, c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            Rgba got;
            // The decoder may keep a palette or give RGBA, depending on the kind of file; both are
            // brought to one colour so that the cases need not say which they expect.
            if (picture.indexed) {
                got = picture.palette[picture.indices[i]];
            } else {
                got = {picture.rgba[i * 4], picture.rgba[i * 4 + 1], picture.rgba[i * 4 + 2],
                       picture.rgba[i * 4 + 3]};
            }
            EXPECT_EQ(got, c.want[i]) << "pixel " << i;
        }
    }
}

TEST(HostFormats, RunLengthStreamsThatLieEndEarly) {
    // Every truncation and every byte value in each position of a small RLE8
    // stream: a reason or a whole picture, never a read or write outside.
    const Bytes table = {0, 0, 255, 0, 0, 255, 0, 0};
    // The stream has a run of 4 that fills the bottom row, an end of row, a jump of 1 right and 1
    // up to column 1 of the top row, and a literal of three that ends exactly at the width of 4.
    // Any longer count there would pass the edge of the picture.
    const Bytes base =
        BmpOf(40, 4, 3, 8, 1, {}, table, {4, 1, 0, 0, 0, 2, 1, 1, 0, 3, 0, 1, 1, 0, 0, 0, 1});
    // Starts at the first byte of the stream, so the headers and the table stay whole and just the
    // run-length decoding is put to the test.
    for (size_t at = 14 + 40 + table.size(); at < base.size(); ++at) {
        // Steps of 17 give sixteen values from 0x00 to 0xFF. Among them are the escape code 0 and
        // the longest run, 255, far more than the 12 pixels there are.
        for (int value = 0; value < 256; value += 17) {
            Bytes bmp = base;
            bmp[at] = static_cast<uint8_t>(value);
            Picture picture;
            std::string error;
            if (qxgif::DecodeBmp(bmp, 0, &picture, &error)) {
                // Whatever the stream said, a picture that is accepted has all of its 4 * 3
                // indices.
                EXPECT_EQ(picture.indices.size(), 12u);
            } else {
                EXPECT_FALSE(error.empty());
            }
        }
        Picture picture;
        std::string error;
        const Bytes cut(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(at));
        // Either outcome is allowed for a cut stream; the one thing refused is a failure that
        // gives no reason.
        if (!qxgif::DecodeBmp(cut, 0, &picture, &error)) {
            EXPECT_FALSE(error.empty());
        }
    }
}

// Covers each decoder that DecodePicture can reach here, then passes whatever still decodes on to
// the DIB conversion, so that an odd but accepted picture is also followed one step further.
TEST(HostFormats, EveryBitFlipOfAnInputEndsInAReasonOrAPicture) {
    tjhandle compressor = tjInitCompress();
    Bytes rgb(8 * 8 * 3, 90);
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    ASSERT_EQ(
        tjCompress2(compressor, rgb.data(), 8, 0, 8, TJPF_RGB, &jpeg, &jpegSize, TJSAMP_420, 80, 0),
        0);
    const Bytes jpegFile(jpeg, jpeg + jpegSize);
    tjFree(jpeg);
    tjDestroy(compressor);
    const Bytes inputs[] = {
        MakePng({.depth = 4, .width = 5, .height = 3, .entries = 9, .transparentEntry = 2}),
        MakePng({.colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, .width = 4, .height = 3}),
        jpegFile,
        BmpOf(40, 3, 2, 8, 1, {}, {0, 0, 255, 0, 0, 255, 0, 0}, {3, 1, 0, 0, 2, 0, 0, 1}),
        BmpOf(56, 2, -2, 16, 3, {}, {}, {0x00, 0x7C, 0x1F, 0x00, 0xE0, 0x03, 0xFF, 0x7F}),
    };
    for (const Bytes& input : inputs) {
        // At most the first 160 bytes are flipped, 1280 decodes per input, which bounds the run
        // time while still covering the start of each file, where the header fields are.
        const size_t bits = std::min<size_t>(input.size(), 160) * 8;
        for (size_t bit = 0; bit < bits; ++bit) {
            Bytes flipped = input;
            flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            Picture picture;
            std::string error;
            // A flipped bit in a size field can declare an enormous picture. The limit of 1048576
            // pixels has it refused instead of allocated.
            if (!qxgif::DecodePicture(flipped, 1u << 20, &picture, &error)) {
                EXPECT_FALSE(error.empty());
                continue;
            }
            const uint64_t pixels = uint64_t{picture.width} * picture.height;
            // The stored pixels must match the declared size exactly; later code indexes by width
            // and height and would run past a shorter buffer.
            ASSERT_EQ(picture.indexed ? picture.indices.size() : picture.rgba.size() / 4, pixels);
            Bytes dib;
            int transparent = -1;
            // The conversion may refuse a picture, but a DIB that it does make has to be one that
            // DescribeDib can read back.
            if (qxgif::DibFromPicture(picture, {}, &dib, &transparent, &error)) {
                qxgif::DibLayout layout;
                EXPECT_TRUE(qxgif::DescribeDib(dib, &layout, &error)) << error;
            }
        }
    }
}

// ---- damaged, cut, bombing, CMYK and turned JPEGs (and cut PNGs) -------------

// A JPEG of the RGB pixels through TurboJPEG; pixelFormat TJPF_CMYK makes a
// YCCK file with Adobe's marker, as TurboJPEG writes CMYK.
Bytes MakeJpeg(const Bytes& pixels, int width, int height, int pixelFormat = TJPF_RGB,
               int flags = 0) {
    tjhandle compressor = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    // The pitch of 0 says that rows are packed, so pixels must hold width * height pixels of the
    // given format: 3 bytes each for TJPF_RGB, 4 for TJPF_CMYK.
    EXPECT_EQ(tjCompress2(compressor, pixels.data(), width, 0, height, pixelFormat, &jpeg,
                          &jpegSize, TJSAMP_444, 95, flags),
              0)
        << tjGetErrorStr2(compressor);
    const Bytes file(jpeg, jpeg + jpegSize);
    tjFree(jpeg);
    tjDestroy(compressor);
    return file;
}

// A picture of four quadrants: red, green above; blue, white below.
const Rgba kQuadrants[2][2] = {{{255, 0, 0, 255}, {0, 255, 0, 255}},
                               {{0, 0, 255, 255}, {255, 255, 255, 255}}};

Bytes QuadrantRgb(int width, int height) {
    Bytes rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Doubling before dividing picks the half: at height 32, row 15 gives 30 / 32 = 0 and
            // row 16 gives 1. The table is indexed by row first, then column.
            const Rgba& c = kQuadrants[y * 2 / height][x * 2 / width];
            rgb.insert(rgb.end(), {c.red, c.green, c.blue});
        }
    }
    return rgb;
}

// The colour at the middle of quadrant (qx, qy) of an RGBA picture.
Rgba QuadrantOf(const Picture& picture, int qx, int qy) {
    // Samples away from the quadrant borders, where JPEG blurs colours together: at width 64 the
    // columns are 16 and 48. It reads rgba directly, so the picture must not be an indexed one.
    const uint64_t x = picture.width / 4 + static_cast<uint64_t>(qx) * picture.width / 2;
    const uint64_t y = picture.height / 4 + static_cast<uint64_t>(qy) * picture.height / 2;
    const uint8_t* p = &picture.rgba[(y * picture.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Allows each channel to be off by up to 11, room for JPEG loss while the quadrant colours stay
// far apart. Alpha is not compared.
bool Near(const Rgba& a, const Rgba& b) {
    return std::abs(a.red - b.red) < 12 && std::abs(a.green - b.green) < 12 &&
           std::abs(a.blue - b.blue) < 12;
}

TEST(HostFormats, CutOrDamagedInputsAreRefusedUnlessAccepted) {
    const Bytes jpeg = MakeJpeg(QuadrantRgb(48, 32), 48, 32);
    const Bytes png =
        MakePng({.colorType = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, .width = 64, .height = 64});
    // Where the image data begins: cuts before it leave nothing to keep.
    size_t jpegScan = 0;
    // Looks for the start-of-scan marker, FF DA. Within compressed data an FF byte is followed by
    // a stuffed 0 or a restart marker, so the pair cannot turn up there by chance.
    for (size_t i = 0; i + 1 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) jpegScan = i;
    }
    size_t pngData = 0;
    // Stops at the first IDAT and points just past its name, to the first byte of compressed data.
    for (size_t i = 0; i + 4 < png.size() && pngData == 0; ++i) {
        if (std::equal(png.begin() + static_cast<long>(i), png.begin() + static_cast<long>(i) + 4,
                       "IDAT")) {
            pngData = i + 4;
        }
    }
    ASSERT_GT(jpegScan, 0u);
    ASSERT_GT(pngData, 0u);
    struct Input {
        const char* what;
        // References, so the two files are not copied and must outlive the array.
        const Bytes& file;
        size_t dataStart;
    } inputs[] = {{"JPEG", jpeg, jpegScan}, {"PNG", png, pngData}};
    for (const Input& input : inputs) {
        Picture whole;
        std::string error;
        ASSERT_TRUE(qxgif::DecodePicture(input.file, 0, &whole, &error)) << error;
        size_t kept = 0;
        // Tries each length down from one byte short of the whole file, so even a file that lacks
        // just the end of its closing marker or chunk has to be refused by default.
        for (size_t cut = input.dataStart; cut < input.file.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << input.what << " cut to " << cut << " bytes");
            const Bytes part(input.file.begin(), input.file.begin() + static_cast<long>(cut));
            Picture picture;
            EXPECT_FALSE(qxgif::DecodePicture(part, 0, &picture, &error));
            EXPECT_FALSE(error.empty());
            // Saved because the second decode reuses error, and the refusal can be judged only
            // once it is known whether the option would have helped.
            const std::string refusal = error;
            qxgif::DecodeOptions accepting;
            accepting.acceptTruncated = true;
            // With too little data the option cannot produce a picture either; such cuts are
            // passed over and do not count as kept.
            if (!qxgif::DecodePicture(part, accepting, &picture, &error)) continue;
            // Where the option would keep a picture, the refusal names it.
            EXPECT_TRUE(Contains(refusal, "--accept-truncated")) << refusal;
            ++kept;
            // An accepted partial picture carries a note, so that the caller can tell it from a
            // whole one, and it keeps the full declared size.
            EXPECT_FALSE(picture.note.empty());
            EXPECT_EQ(picture.width, whole.width);
            EXPECT_EQ(picture.height, whole.height);
        }
        // The cuts deep in the data keep their picture.
        EXPECT_GT(kept, (input.file.size() - input.dataStart) / 2) << input.what;
        // A cut PNG keeps the rows before the cut as they were.
        if (input.file == png) {
            const Bytes part(png.begin(), png.begin() + static_cast<long>(png.size() * 3 / 4));
            qxgif::DecodeOptions accepting;
            accepting.acceptTruncated = true;
            Picture picture;
            ASSERT_TRUE(qxgif::DecodePicture(part, accepting, &picture, &error)) << error;
            // Compares 64 pixels * 4 channels * 4 rows, 1024 bytes: the first four rows, which lie
            // well before a cut at three quarters of the file.
            EXPECT_TRUE(std::equal(whole.rgba.begin(), whole.rgba.begin() + 64 * 4 * 4,
                                   picture.rgba.begin()));
        }
    }
    // A JPEG that stops before its image data becomes nothing, accepted or not.
    const Bytes noScan(jpeg.begin(), jpeg.begin() + static_cast<long>(jpegScan));
    qxgif::DecodeOptions accepting;
    accepting.acceptTruncated = true;
    Picture picture;
    std::string error;
    EXPECT_FALSE(qxgif::DecodePicture(noScan, accepting, &picture, &error));
    // Through the command line: refused with the way out, which works.
    ScratchDir dir;
    const std::string cut = dir.File("cut.jpg");
    // Dropping 40 bytes takes the end marker and the tail of the scan but leaves enough for a
    // picture to be kept.
    WriteFileBytes(cut, Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() - 40)));
    const HostRun refused = RunHost({"save", cut, "-o", dir.File("out.gif")});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(Contains(refused.err, cut + ": damaged or truncated JPEG")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "--accept-truncated")) << refused.err;
    // A refused save must not leave an output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.gif")));
    const HostRun accepted =
        RunHost({"--accept-truncated", "save", cut, "-o", dir.File("out.gif")});
    EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
    // The decoder's warning is not dropped: it is said, and the picture kept.
    EXPECT_TRUE(Contains(accepted.err, cut + ": damaged or truncated JPEG (")) << accepted.err;
    EXPECT_TRUE(Contains(accepted.err, "kept the part that decodes")) << accepted.err;
}

TEST(HostFormats, JpegScansAreCountedBeforeDecoding) {
    // A progressive file spreads the image over several scans, more than the 5 that the low-limit
    // case allows.
    const Bytes progressive = MakeJpeg(QuadrantRgb(32, 32), 32, 32, TJPF_RGB, TJFLAG_PROGRESSIVE);
    // The same file with its last scan repeated until it has 160: a few
    // bytes each, and a pass over the whole image each to decode.
    size_t lastScan = 0;
    for (size_t i = 0; i + 1 < progressive.size(); ++i) {
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) lastScan = i;
    }
    ASSERT_GT(lastScan, 0u);
    // Leaves out the two-byte end marker so that scans can be appended; it is put back once they
    // are all in.
    Bytes bomb(progressive.begin(), progressive.end() - 2);
    const Bytes scan(progressive.begin() + static_cast<long>(lastScan), progressive.end() - 2);
    // Counts 0xDA bytes. Each appended scan starts with a marker that has one, so the count grows
    // on each pass and the loop ends.
    while (std::count(bomb.begin(), bomb.end(), 0xDA) < 160) {
        bomb.insert(bomb.end(), scan.begin(), scan.end());
    }
    bomb.insert(bomb.end(), {0xFF, 0xD9});
    struct Case {
        const char* what;
        const Bytes& file;
        uint32_t maxScans;
        std::string message;  // empty: decodes
    } cases[] = {
        {"a progressive JPEG", progressive, qxgif::kDefaultMaxScans, ""},
        {"a low limit", progressive, 5,
         "scans is over the scan limit of 5; raise it with --max-scans"},
        {"many scans", bomb, qxgif::kDefaultMaxScans,
         "scans is over the scan limit of 100; raise it with --max-scans"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qxgif::DecodeOptions options;
        options.maxScans = c.maxScans;
        Picture picture;
        std::string error;
        // An empty message stands for success, so one comparison covers both the files that must
        // decode and those that must not.
        EXPECT_EQ(qxgif::DecodePicture(c.file, options, &picture, &error), c.message.empty());
        EXPECT_TRUE(Contains(error, c.message)) << error;
    }
    // A cancel is heard while the scans are read and while the rows come.
    for (const Bytes* file : {&progressive, static_cast<const Bytes*>(&bomb)}) {
        // Static, so that the lambda below can use it without capturing it.
        static int calls = 0;
        for (const int after : {0, 2}) {
            calls = after;
            qxgif::DecodeOptions options;
            // Here 0 means no limit: the file with many scans has to get past the scan check, or
            // its error would be the limit and not the cancel.
            options.maxScans = 0;
            // Accepting damaged input must not turn a cancel into a kept partial picture.
            options.acceptTruncated = true;
            // Counts the polls down: from 0 the first poll cancels, from 2 two polls pass and the
            // third cancels. It goes on answering true after that.
            options.cancelled = [] { return calls-- <= 0; };
            Picture picture;
            std::string error;
            EXPECT_FALSE(qxgif::DecodePicture(*file, options, &picture, &error));
            EXPECT_EQ(error, "cancelled");
        }
    }
    ScratchDir dir;
    WriteFileBytes(dir.File("bomb.jpg"), bomb);
    const HostRun run = RunHost({"save", dir.File("bomb.jpg"), "-o", dir.File("out.gif")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "over the scan limit of 100; raise it with --max-scans"))
        << run.err;
    const HostRun low =
        RunHost({"--max-scans", "3", "save", dir.File("bomb.jpg"), "-o", dir.File("out.gif")});
    EXPECT_TRUE(Contains(low.err, "over the scan limit of 3")) << low.err;
}

// A JPEG that stores the CMYK pixels as they are (no YCCK transform), with
// Adobe's marker, as libjpeg writes CMYK; TurboJPEG writes only YCCK.
Bytes PlainCmykJpeg(const Bytes& cmyk, int width, int height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // The error manager has to be in place before the compressor is created, since creation can
    // already report through it. The standard handler ends the process on a fatal error, which is
    // why no call below is checked.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates one. The pointer and size are final only after
    // jpeg_finish_compress, so the copy is made after that, and the buffer is the caller's to
    // free.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    // Has to follow the input fields, because the defaults are chosen from in_color_space, and
    // come before the colour space and quality calls, whose settings it would reset.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, JCS_CMYK);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // libjpeg takes rows as non-const pointers although it just reads them here. Writing a row
        // advances next_scanline, which both moves the offset and ends the loop.
        auto* row = const_cast<JSAMPROW>(cmyk.data() + uint64_t{info.next_scanline} * 4 *
                                                           static_cast<uint64_t>(width));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    const Bytes file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

TEST(HostFormats, CmykJpegsBecomeRgb) {
    // Adobe's inverted CMYK (255: no ink) of the quadrants, stored as it is
    // and as YCCK.
    const int width = 32;
    const int height = 32;
    Bytes cmyk;
    const Bytes rgb = QuadrantRgb(width, height);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        // In the inverted form the brightest channel becomes K, and the others are scaled by it,
        // so colour * K / 255 gives the RGB back. Red has K 255 and is stored as 255, 0, 0, 255.
        // The test for 0 below avoids a division by zero for black.
        const uint8_t k = std::max({rgb[i], rgb[i + 1], rgb[i + 2]});
        for (int c = 0; c < 3; ++c) {
            const int ink = rgb[i + static_cast<size_t>(c)];
            cmyk.push_back(static_cast<uint8_t>(k == 0 ? 0 : ink * 255 / k));
        }
        cmyk.push_back(k);
    }
    const Bytes files[] = {MakeJpeg(cmyk, width, height, TJPF_CMYK),
                           PlainCmykJpeg(cmyk, width, height)};
    for (const Bytes& file : files) {
        SCOPED_TRACE(&file == &files[0] ? "YCCK" : "CMYK");
        Picture picture;
        std::string error;
        ASSERT_TRUE(qxgif::DecodePicture(file, 0, &picture, &error)) << error;
        for (int qy = 0; qy < 2; ++qy) {
            for (int qx = 0; qx < 2; ++qx) {
                const Rgba got = QuadrantOf(picture, qx, qy);
                EXPECT_TRUE(Near(got, kQuadrants[qy][qx]))
                    << qx << "," << qy << ": " << int{got.red} << " " << int{got.green} << " "
                    << int{got.blue};
            }
        }
    }
}

// The JPEG with an EXIF segment of one orientation tag, right after SOI.
Bytes WithOrientation(const Bytes& jpeg, uint16_t orientation, bool bigEndian) {
    // The TIFF header: a byte-order mark, the number 42, and the offset 8 of the first directory,
    // which follows at once. All but the mark are in the chosen byte order.
    Bytes tiff =
        bigEndian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
    // Appends a number in the file's byte order: the tag 0x0112 is 01 12 when big-endian and 12 01
    // when not.
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
            tiff.push_back(static_cast<uint8_t>(v >> shift));
        }
    };
    put(1, 2);            // one entry:
    put(0x0112, 2);       // the orientation,
    put(3, 2);            // a SHORT,
    put(1, 4);            // one of them,
    put(orientation, 2);  // its value,
    put(0, 2);            // padded to four bytes
    put(0, 4);            // and no next IFD
    Bytes segment = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    segment.insert(segment.end(), tiff.begin(), tiff.end());
    // The segment length counts its own two bytes but not the marker: the 26-byte TIFF part makes
    // a segment of 36 bytes and a length of 34. JPEG wants it high byte first, whatever order the
    // TIFF part uses.
    const size_t length = segment.size() - 2;
    segment[2] = static_cast<uint8_t>(length >> 8);
    segment[3] = static_cast<uint8_t>(length);
    // The first two bytes are the start marker, which has to stay in front; the rest of the file
    // follows the new segment unchanged.
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

TEST(HostFormats, ExifOrientationIsAppliedUnlessAskedNot) {
    const Bytes stored = MakeJpeg(QuadrantRgb(64, 32), 64, 32);
    // Which stored quadrant each shown quadrant holds, [y][x] as {x, y}.
    struct Case {
        uint16_t orientation;
        // For orientation 6 the top left shown is {0, 1}, the stored bottom left, so blue must
        // appear there.
        int shown[2][2][2];
    } cases[] = {
        {1, {{{0, 0}, {1, 0}}, {{0, 1}, {1, 1}}}}, {2, {{{1, 0}, {0, 0}}, {{1, 1}, {0, 1}}}},
        {3, {{{1, 1}, {0, 1}}, {{1, 0}, {0, 0}}}}, {4, {{{0, 1}, {1, 1}}, {{0, 0}, {1, 0}}}},
        {5, {{{0, 0}, {0, 1}}, {{1, 0}, {1, 1}}}}, {6, {{{0, 1}, {0, 0}}, {{1, 1}, {1, 0}}}},
        {7, {{{1, 1}, {1, 0}}, {{0, 1}, {0, 0}}}}, {8, {{{1, 0}, {1, 1}}, {{0, 0}, {0, 1}}}},
    };
    for (const bool bigEndian : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "orientation " << c.orientation << (bigEndian ? ", big-endian" : ""));
            const Bytes file = WithOrientation(stored, c.orientation, bigEndian);
            Picture picture;
            std::string error;
            ASSERT_TRUE(qxgif::DecodePicture(file, 0, &picture, &error)) << error;
            // Orientations 5 to 8 swap the axes, so the 64x32 picture comes out 32 wide.
            EXPECT_EQ(picture.width, c.orientation >= 5 ? 32u : 64u);
            for (int qy = 0; qy < 2; ++qy) {
                for (int qx = 0; qx < 2; ++qx) {
                    const int* from = c.shown[qy][qx];
                    // The pairs are {x, y} while the colour table is indexed by row first, hence
                    // the reversed subscripts.
                    EXPECT_TRUE(Near(QuadrantOf(picture, qx, qy), kQuadrants[from[1]][from[0]]))
                        << "shown quadrant " << qx << "," << qy;
                }
            }
            qxgif::DecodeOptions asStored;
            // With turning switched off, each orientation must give the stored picture: 64 wide,
            // with green at the top right.
            asStored.autorotate = false;
            ASSERT_TRUE(qxgif::DecodePicture(file, asStored, &picture, &error)) << error;
            EXPECT_EQ(picture.width, 64u);
            EXPECT_TRUE(Near(QuadrantOf(picture, 1, 0), kQuadrants[0][1]));
        }
    }
    ScratchDir dir;
    WriteFileBytes(dir.File("turned.jpg"), WithOrientation(stored, 6, false));
    for (const bool keep : {false, true}) {
        std::vector<std::string> args = {"save", dir.File("turned.jpg"), "-o", dir.File("out.gif")};
        if (keep) args.insert(args.begin(), "--no-autorotate");
        ASSERT_EQ(RunHost(args).exitCode, 0);
        // Width alone tells the two runs apart, because orientation 6 makes the 64x32 picture 32
        // wide unless --no-autorotate is given.
        EXPECT_EQ(InfoJson(dir.File("out.gif"))["images"][0]["width"], keep ? 64 : 32);
    }
}

// A PNG of nothing but its signature and a header declaring this size, with
// the chunk's CRC right so that the header is believed.
Bytes PngHeaderOnly(uint32_t width, uint32_t height) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (const uint32_t v : {width, height}) {
        // PNG numbers are stored high byte first.
        for (int shift = 24; shift >= 0; shift -= 8)
            png.push_back(static_cast<uint8_t>(v >> shift));
    }
    // Bit depth 8 and colour type 3 (palette), then zeros for compression, filter and interlace.
    png.insert(png.end(), {8, 3, 0, 0, 0});
    uint32_t crc = 0xFFFFFFFF;
    // The CRC covers the chunk's type and data but not its length, so it starts at byte 12, after
    // the 8-byte signature and the 4-byte length.
    for (size_t i = 12; i < png.size(); ++i) {
        crc ^= png[i];
        // One step of the bitwise CRC-32. The mask 0 - (crc & 1) is all ones when the low bit is
        // set and 0 otherwise, so the polynomial is mixed in just when a 1 is shifted out.
        for (int k = 0; k < 8; ++k) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    crc ^= 0xFFFFFFFF;
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<uint8_t>(crc >> shift));
    return png;
}

TEST(HostFormats, SizesAreCheckedBeforeDecoding) {
    ScratchDir dir;
    const std::string bomb = dir.File("x.png");
    // 25000 * 25000 is 625000000 pixels, over the default limit, in a file of 33 bytes; the
    // refusal can rest on the header alone.
    WriteFileBytes(bomb, PngHeaderOnly(25000, 25000));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"the default limit",
         {"save", bomb, "-o", dir.File("out.gif")},
         bomb + ": image of 25000x25000 is over the pixel limit of 178956970; raise it with "
                "--max-pixels"},
        {"a limit given",
         {"--max-pixels", "1000", "save", bomb, "-o", dir.File("out.gif")},
         "over the pixel limit of 1000"},
        {"wider than GIF",
         {"--max-pixels", "0", "save", dir.File("wide.png"), "-o", "-"},
         "too large for GIF"},
    };
    // The pixel limit is lifted for this file so that the GIF check is the one that answers: 70000
    // does not fit the 16-bit width of a GIF, whose largest is 65535.
    WriteFileBytes(dir.File("wide.png"), PngHeaderOnly(70000, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
    // Just the two inputs are left, so no refused run has created an output file.
    EXPECT_EQ(dir.EntryCount(), 2u);
}

TEST(HostFormats, BmpOutputKeepsThePaletteAndStdoutDefaultsToPng) {
    ScratchDir dir;
    std::vector<Rgba> palette;
    const Bytes input = MakePng({.depth = 4, .entries = 9}, &palette);
    WriteFileBytes(dir.File("in.png"), input);
    ASSERT_EQ(RunHost({"save", dir.File("in.png"), "-o", dir.File("x.gif")}).exitCode, 0);
    // The upper-case extension shows that the output format is chosen without regard to case.
    ASSERT_EQ(RunHost({"load", dir.File("x.gif"), "-o", dir.File("x.BMP")}).exitCode, 0);
    const Picture bmp = PictureOf(ReadFileBytes(dir.File("x.BMP")));
    EXPECT_EQ(bmp.indices, PictureOf(input).indices);
    // Standard output has no extension to choose a format by, so the bytes themselves are sniffed
    // to see which one was written.
    const HostRun piped = RunHost({"load", dir.File("x.gif"), "-o", "-"});
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(qxgif::SniffFormat(Bytes(piped.out.begin(), piped.out.end())), "PNG");
    EXPECT_EQ(PictureOf(Bytes(piped.out.begin(), piped.out.end())).indices, bmp.indices);
}

}  // namespace
