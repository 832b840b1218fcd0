// Builders for GIF bytes in tests: the blocks of a GIF one by one, sub-block
// chains, LZW code streams packed least significant bit first with the code
// width a decoder would use, and whole small GIFs of literal-coded images.
// Header-only, so any test file can use it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "test_image.h"

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

inline void AppendLittle16(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) Append(out, part);
    return out;
}

// "GIF87a" or "GIF89a" (or anything else, for refusals).
inline Bytes GifSignature(const std::string& signature = "GIF89a") {
    return Bytes(signature.begin(), signature.end());
}

// Logical screen descriptor; packed holds the table flag, colour resolution
// and table size fields as stored.
inline Bytes ScreenDescriptor(uint16_t width, uint16_t height, uint8_t packed) {
    Bytes out;
    AppendLittle16(out, width);
    AppendLittle16(out, height);
    out.push_back(packed);
    out.push_back(0);  // background colour index
    out.push_back(0);  // pixel aspect ratio
    return out;
}

// The colour of entry i of a test table; seed tells tables apart.
inline uint8_t TableRed(int i, int seed) { return static_cast<uint8_t>(i * 7 + seed); }
inline uint8_t TableGreen(int i, int seed) { return static_cast<uint8_t>(255 - i + seed * 3); }
inline uint8_t TableBlue(int i, int seed) { return static_cast<uint8_t>(i * 13 + seed * 5 + 1); }

inline Bytes ColorTable(int entries, int seed = 0) {
    Bytes out;
    for (int i = 0; i < entries; ++i) {
        out.push_back(TableRed(i, seed));
        out.push_back(TableGreen(i, seed));
        out.push_back(TableBlue(i, seed));
    }
    return out;
}

// Image descriptor with its introducer.
inline Bytes ImageDescriptor(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                             uint8_t packed) {
    Bytes out{0x2C};
    AppendLittle16(out, left);
    AppendLittle16(out, top);
    AppendLittle16(out, width);
    AppendLittle16(out, height);
    out.push_back(packed);
    return out;
}

// A chain of data sub-blocks of at most blockBytes each, with its terminator.
inline Bytes SubBlocks(const Bytes& data, size_t blockBytes = 255) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += blockBytes) {
        size_t length = data.size() - at < blockBytes ? data.size() - at : blockBytes;
        out.push_back(static_cast<uint8_t>(length));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    out.push_back(0);
    return out;
}

inline Bytes CommentExtension(const std::string& text, size_t blockBytes = 255) {
    Bytes out{0x21, 0xFE};
    Append(out, SubBlocks(Bytes(text.begin(), text.end()), blockBytes));
    return out;
}

inline Bytes GraphicControl() { return {0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00}; }

// Packs codes least significant bit first, each at the width a GIF decoder
// reads it with: the width starts at minCodeSize + 1 after a clear code and
// grows by one when the table reaches its size, up to 12 bits. Every code
// after the first one following a clear makes a table entry while there is
// room, exactly as the decoder counts.
class CodeWriter {
   public:
    explicit CodeWriter(int minCodeSize) : minCodeSize_(minCodeSize) { Reset(); }

    int Clear() const { return 1 << minCodeSize_; }
    int End() const { return Clear() + 1; }
    int Width() const { return width_; }
    int NextSlot() const { return nextSlot_; }

    void Put(int code) {
        PutBits(code, width_);
        if (code == Clear()) {
            Reset();
            return;
        }
        if (code == End()) return;
        if (first_) {
            first_ = false;
            return;
        }
        if (nextSlot_ < topSlot_) ++nextSlot_;
        if (nextSlot_ >= topSlot_ && width_ < 12) {
            topSlot_ *= 2;
            ++width_;
        }
    }
    // A code at a width of the caller's choosing, and no table bookkeeping.
    void PutBits(int code, int width) {
        for (int bit = 0; bit < width; ++bit) {
            if (bitCount_ % 8 == 0) bytes_.push_back(0);
            if ((code >> bit) & 1) bytes_.back() |= static_cast<uint8_t>(1u << (bitCount_ % 8));
            ++bitCount_;
        }
    }
    const Bytes& bytes() const { return bytes_; }
    size_t bitCount() const { return bitCount_; }

   private:
    void Reset() {
        width_ = minCodeSize_ + 1;
        topSlot_ = 1 << width_;
        nextSlot_ = Clear() + 2;
        first_ = true;
    }
    int minCodeSize_;
    int width_ = 0;
    int topSlot_ = 0;
    int nextSlot_ = 0;
    bool first_ = true;
    size_t bitCount_ = 0;
    Bytes bytes_;
};

// The code stream of pixels sent as one literal code each: a clear code, the
// pixels, a clear code again whenever the table has filled, and the end code.
inline Bytes LiteralCodes(const Bytes& pixels, int minCodeSize) {
    CodeWriter writer(minCodeSize);
    writer.Put(writer.Clear());
    for (uint8_t pixel : pixels) {
        if (writer.NextSlot() == 4096) writer.Put(writer.Clear());
        writer.Put(pixel);
    }
    writer.Put(writer.End());
    return writer.bytes();
}

// Minimum code size byte and sub-block chain of a literal-coded image.
inline Bytes ImageData(const Bytes& pixels, int minCodeSize) {
    Bytes out{static_cast<uint8_t>(minCodeSize)};
    Append(out, SubBlocks(LiteralCodes(pixels, minCodeSize)));
    return out;
}

// The four interlace passes: the first row of each and the step between its
// rows. The tests keep their own copy, apart from the plug-in's.
inline constexpr int kInterlaceFirstRow[4] = {0, 4, 2, 1};
inline constexpr int kInterlaceStep[4] = {8, 8, 4, 2};

// Rows (width each) reordered into GIF interlace order.
inline Bytes InterlaceRows(const Bytes& pixels, int width, int height) {
    Bytes out;
    for (int pass = 0; pass < 4; ++pass) {
        for (int row = kInterlaceFirstRow[pass]; row < height; row += kInterlaceStep[pass]) {
            out.insert(out.end(), pixels.begin() + row * width, pixels.begin() + (row + 1) * width);
        }
    }
    return out;
}

inline int TableSizeField(int entries) {
    int field = 0;
    while ((2 << field) < entries) ++field;
    return field;
}

inline int MinCodeSizeFor(int entries) {
    int size = TableSizeField(entries) + 1;
    return size < 2 ? 2 : size;
}

// A GIF89a of the given images behind a global table (0 entries: none), with
// a colour resolution field of resolution, and a trailer unless told not to.
inline Bytes MakeGif(const std::vector<TestImage>& images, int globalEntries = 4,
                     int resolution = 0, bool trailer = true) {
    uint8_t packed = static_cast<uint8_t>((resolution & 7) << 4);
    if (globalEntries > 0) packed |= static_cast<uint8_t>(0x80 | TableSizeField(globalEntries));
    Bytes out = GifSignature("GIF89a");
    Append(out,
           ScreenDescriptor(static_cast<uint16_t>(images.empty() ? 1 : images[0].width),
                            static_cast<uint16_t>(images.empty() ? 1 : images[0].height), packed));
    if (globalEntries > 0) Append(out, ColorTable(globalEntries));
    for (const TestImage& image : images) {
        uint8_t imagePacked = image.interlaced ? 0x40 : 0x00;
        if (image.localEntries > 0) {
            imagePacked |= static_cast<uint8_t>(0x80 | TableSizeField(image.localEntries));
        }
        Append(out, ImageDescriptor(0, 0, static_cast<uint16_t>(image.width),
                                    static_cast<uint16_t>(image.height), imagePacked));
        if (image.localEntries > 0) Append(out, ColorTable(image.localEntries, image.localSeed));
        int entries = image.localEntries > 0 ? image.localEntries : globalEntries;
        Bytes order = image.interlaced ? InterlaceRows(image.pixels, image.width, image.height)
                                       : image.pixels;
        Append(out, ImageData(order, MinCodeSizeFor(entries > 0 ? entries : 4)));
    }
    if (trailer) out.push_back(0x3B);
    return out;
}

// Pixels of a width x height image whose values step through colours.
inline Bytes PatternPixels(int width, int height, int colors, int seed = 0) {
    Bytes out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out.push_back(static_cast<uint8_t>((x + 3 * y + seed) % colors));
        }
    }
    return out;
}
