// A loaded DIB is not zero-filled before the decoder writes it: the rows
// the decoder reaches are written, and everything else (the padding of each
// row, the rest of a row cut short, the rows a short stream never reaches)
// must still read as zero. The test binary defines GlobalAlloc itself and
// fills every block that was not asked for zeros with a pattern, so that a
// byte left unwritten shows.
#include <dlfcn.h>
#include <qx/gif_plugin.h>

#include "gif_bytes.h"
#include "test_support.h"

namespace {

uint8_t dirt = 0xA5;  // what a block not asked for zeros starts as

}  // namespace

extern "C" QX_EXPORT HGLOBAL QXAPI GlobalAlloc(uint32_t flags, size_t bytes) {
    using AllocProc = HGLOBAL (*)(uint32_t, size_t);
    static AllocProc realAlloc = reinterpret_cast<AllocProc>(dlsym(RTLD_NEXT, "GlobalAlloc"));
    HGLOBAL block = realAlloc(flags, bytes);
    if (block == 0 || (flags & GMEM_ZEROINIT) != 0 || bytes == 0) return block;
    void* data = GlobalLock(block);
    if (data != nullptr) std::memset(data, dirt, bytes);
    GlobalUnlock(block);
    return block;
}

namespace {

class ReadDibRows : public LeakCheckedTest {};

// The DIB bytes a zero-filled DIB would hold after stream (pixels in the
// order the stream sends them) had been placed: row after row, or in the
// four interlace passes.
Bytes ExpectedBits(const Bytes& stream, int width, int height, int bitCount, bool interlaced) {
    std::vector<int> order;
    if (interlaced) {
        static const int kFirst[4] = {0, 4, 2, 1};
        static const int kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (int row = kFirst[pass]; row < height; row += kStep[pass]) order.push_back(row);
        }
    } else {
        for (int row = 0; row < height; ++row) order.push_back(row);
    }
    const size_t stride = (static_cast<size_t>(width) * bitCount + 31) / 32 * 4;
    Bytes bits(stride * height, 0);
    const size_t placed = std::min(stream.size(), static_cast<size_t>(width) * height);
    for (size_t k = 0; k < placed; ++k) {
        const int row = order[k / width];
        const size_t x = k % width;
        uint8_t* line = bits.data() + (height - 1 - row) * stride;
        const int shift = 8 - bitCount - static_cast<int>(x * bitCount % 8);
        line[x * bitCount / 8] |= static_cast<uint8_t>(stream[k] << shift);
    }
    return bits;
}

TEST_F(ReadDibRows, BytesTheDecoderNeverWritesAreZero) {
    const int width = 13;  // leaves padding at every depth
    const int height = 11;
    const size_t area = static_cast<size_t>(width) * height;
    // Pixels in the stream: none, part of the first row, whole rows, rows
    // and a part, inside the second and the last interlace pass, all of
    // them, and more than the image holds.
    const size_t counts[] = {0, 5, 3 * width, 6 * width + 7, 9 * width, area - 1, area, area + 20};
    for (int bitCount : {1, 4, 8}) {
        const int entries = 1 << bitCount;
        for (bool interlaced : {false, true}) {
            for (size_t count : counts) {
                SCOPED_TRACE(testing::Message() << bitCount << "-bit, interlaced " << interlaced
                                                << ", " << count << " pixels");
                Bytes stream(count);
                for (size_t k = 0; k < count; ++k) {
                    stream[k] = static_cast<uint8_t>((k * 7 + k / width + 1) % entries);
                }
                const Bytes gif =
                    Concat({GifSignature(),
                            ScreenDescriptor(
                                width, height,
                                static_cast<uint8_t>(0x80 | (bitCount - 1) << 4 | (bitCount - 1))),
                            ColorTable(entries),
                            ImageDescriptor(0, 0, width, height, interlaced ? 0x40 : 0x00),
                            ImageData(stream, MinCodeSizeFor(entries)), Bytes{0x3B}});
                HGLOBAL source = BlockFromBytes(gif);
                HGLOBAL dib = _QXGifFileLoad(nullptr, source, 0, 0, 0, 0, 1);
                ASSERT_NE(dib, 0u) << QXGetErrorStatus();
                const Bytes bytes = BytesOfBlock(dib);
                GlobalFree(dib);
                GlobalFree(source);

                const size_t tableEnd = 40 + 4 * size_t{static_cast<uint32_t>(entries)};
                ASSERT_GE(bytes.size(), tableEnd);
                BITMAPINFOHEADER header;
                std::memcpy(&header, bytes.data(), sizeof header);
                EXPECT_EQ(header.biXPelsPerMeter, 0);
                EXPECT_EQ(header.biYPelsPerMeter, 0);
                EXPECT_EQ(header.biClrImportant, 0u);
                EXPECT_EQ(Bytes(bytes.begin() + tableEnd, bytes.end()),
                          ExpectedBits(stream, width, height, bitCount, interlaced));
            }
        }
    }
}

// Every image of an animation loaded on its own, each after the one before
// left its DIB's memory behind: the later, shorter images show none of it.
TEST_F(ReadDibRows, AShorterImageAfterALongerOneShowsNothingOfIt) {
    const int width = 30;
    const int height = 9;
    Bytes full(static_cast<size_t>(width) * height, 3);
    Bytes part(static_cast<size_t>(width) * 2 + 4, 1);
    Bytes gif = Concat({GifSignature(), ScreenDescriptor(width, height, 0x81), ColorTable(4)});
    for (const Bytes* pixels : {&full, &part, &full, &part}) {
        Append(gif, ImageDescriptor(0, 0, width, height, 0x00));
        Append(gif, ImageData(*pixels, 2));
    }
    gif.push_back(0x3B);
    HGLOBAL source = BlockFromBytes(gif);
    for (int image = 0; image < 4; ++image) {
        SCOPED_TRACE(image);
        HGLOBAL dib = _QXGifFileLoad(nullptr, source, image, 0, 0, 0, 1);
        ASSERT_NE(dib, 0u);
        const Bytes bytes = BytesOfBlock(dib);
        GlobalFree(dib);
        const Bytes& pixels = image % 2 == 0 ? full : part;
        EXPECT_EQ(Bytes(bytes.begin() + 40 + 4 * 4, bytes.end()),
                  ExpectedBits(pixels, width, height, 4, false));
    }
    GlobalFree(source);
}

// Every cut and many damaged copies of GIFs at each depth, interlaced and
// not, loaded once into memory full of one pattern and once into memory full
// of another: what a load gives cannot depend on what the memory held.
TEST_F(ReadDibRows, ALoadDoesNotDependOnWhatItsMemoryHeld) {
    struct Shape {
        int width, height, entries;
        bool interlaced;
    } shapes[] = {{13, 11, 2, false}, {13, 11, 2, true},    {9, 7, 16, false},
                  {9, 7, 16, true},   {21, 10, 256, false}, {21, 10, 256, true}};
    uint32_t random = 12345;
    auto next = [&random] {
        random = random * 1103515245u + 12345u;
        return random >> 8;
    };
    for (const Shape& shape : shapes) {
        TestImage image;
        image.width = shape.width;
        image.height = shape.height;
        image.pixels = PatternPixels(shape.width, shape.height, shape.entries, 5);
        image.interlaced = shape.interlaced;
        const Bytes gif = MakeGif({image}, shape.entries);
        std::vector<Bytes> variants;
        for (size_t cut = 0; cut < gif.size(); ++cut)
            variants.emplace_back(gif.begin(), gif.begin() + cut);
        for (int k = 0; k < 300; ++k) {
            Bytes damaged = gif;
            damaged[next() % damaged.size()] = static_cast<uint8_t>(next());
            variants.push_back(damaged);
        }
        for (const Bytes& variant : variants) {
            Bytes results[2];
            int32_t statuses[2] = {};
            for (int run = 0; run < 2; ++run) {
                dirt = run == 0 ? 0xA5 : 0x00;
                HGLOBAL source = BlockFromBytes(variant);
                HGLOBAL dib = _QXGifFileLoad(nullptr, source, 0, 0, 0, 0, 1);
                statuses[run] = QXGetErrorStatus();
                if (dib != 0) results[run] = BytesOfBlock(dib);
                GlobalFree(dib);
                GlobalFree(source);
            }
            dirt = 0xA5;
            SCOPED_TRACE(testing::Message()
                         << shape.width << "x" << shape.height << " " << shape.entries
                         << " colours, " << variant.size() << " bytes");
            EXPECT_EQ(statuses[0], statuses[1]);
            ASSERT_EQ(results[0], results[1]);
        }
    }
}

}  // namespace
