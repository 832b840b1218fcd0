// giflib over memory, the one decoder and the one encoder of the tests and
// the benchmarks: the tests decode every GIF we write with it and build GIFs
// of a real encoder's choosing with it; the benchmark times it as the twin of
// our Load, Save and Append. The parts the benchmark times (GiflibSlurp,
// GiflibEncoder) make exactly the calls a plain giflib user makes and copy
// no pixels, so what is timed is giflib. Relies on giflib 5.
#pragma once

#include <gif_lib.h>
#include <qx/platform.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Decoding ----

// giflib's whole reading of a GIF held in memory: DGifOpen over the bytes
// and DGifSlurp, and DGifCloseFile when it goes. The bytes must outlive it.
class GiflibSlurp {
   public:
    GiflibSlurp(const uint8_t* data, size_t size);
    explicit GiflibSlurp(const std::vector<uint8_t>& bytes)
        : GiflibSlurp(bytes.data(), bytes.size()) {}
    ~GiflibSlurp();
    GiflibSlurp(const GiflibSlurp&) = delete;
    GiflibSlurp& operator=(const GiflibSlurp&) = delete;

    // Whether giflib read the whole file. file() is null only when DGifOpen
    // refused the bytes; after a failed slurp it holds what was read.
    bool ok() const { return ok_; }
    const GifFileType* file() const { return file_; }

   private:
    struct Source {
        const uint8_t* data;
        size_t size;
        size_t position;
    };
    static int Read(GifFileType* file, GifByteType* buffer, int count);

    Source source_;
    GifFileType* file_ = nullptr;
    bool ok_ = false;
};

struct GiflibFrame {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool interlaced = false;
    bool localTable = false;
    std::vector<RGBQUAD> colors;  // the table in use
    std::vector<uint8_t> pixels;  // in image order (giflib undoes the interlace)
    // From the graphic control extension; delay -1 without one.
    int delay = -1;
    int transparentIndex = -1;
    int disposal = -1;
    bool userInput = false;
};

struct GiflibGif {
    bool ok = false;
    int screenWidth = 0;
    int screenHeight = 0;
    int backgroundIndex = 0;
    bool globalTable = false;
    std::vector<RGBQUAD> globalColors;
    bool looping = false;  // a NETSCAPE2.0 application extension before the first image
    // The loop count of the first looping extension anywhere (NETSCAPE2.0 or
    // ANIMEXTS1.0 with a loop sub-block); -1 without one.
    int loopCount = -1;
    std::vector<GiflibFrame> frames;
    std::vector<std::string> comments;  // after the last image
};

// Every image and what the tests look at of the blocks around them; ok
// false (and nothing else) when giflib refuses the bytes.
GiflibGif DecodeWithGiflib(const std::vector<uint8_t>& bytes);

// ---- Encoding ----

// A giflib colour map of a DIB's palette (a power of two entries).
class GiflibColorMap {
   public:
    explicit GiflibColorMap(const std::vector<RGBQUAD>& palette);
    ~GiflibColorMap();
    GiflibColorMap(const GiflibColorMap&) = delete;
    GiflibColorMap& operator=(const GiflibColorMap&) = delete;
    const ColorMapObject* get() const { return map_; }

   private:
    ColorMapObject* map_;
};

// What comes before the first image.
struct GiflibScreen {
    int width = 0;
    int height = 0;
    int colorResolution = 8;
    const ColorMapObject* globalTable = nullptr;
    bool gif89 = true;
    bool looping = false;           // the NETSCAPE2.0 extension, loop count 0
    const char* comment = nullptr;  // a comment extension, after the looping one
};

// One image. Its rows are handed to giflib where they lie, which masks each
// row in place to the table's depth: the indices must fit the table, and
// then the masking changes nothing.
struct GiflibImage {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    const uint8_t* pixels = nullptr;  // width x height indices, top row first
    const ColorMapObject* localTable = nullptr;
    bool interlaced = false;  // the rows go out in interlace order
    int control = -1;         // packed byte of a graphic control extension; -1: none
    uint16_t delay = 0;       // of that extension
};

// giflib's encoder writing into out, image by image, as a plain giflib user
// writes a GIF: EGifOpen, EGifPutScreenDesc, the extensions, and per image
// EGifPutImageDesc and EGifPutLine for each row.
class GiflibEncoder {
   public:
    // Clears out (keeping its capacity) and writes all up to the first image.
    GiflibEncoder(const GiflibScreen& screen, std::vector<uint8_t>& out);
    ~GiflibEncoder();
    GiflibEncoder(const GiflibEncoder&) = delete;
    GiflibEncoder& operator=(const GiflibEncoder&) = delete;

    bool Put(const GiflibImage& image);
    // The trailer; true when giflib took every step.
    bool Finish();

   private:
    static int Write(GifFileType* file, const GifByteType* data, int count);

    GifFileType* file_ = nullptr;
    bool ok_ = false;
};

// A whole GIF in one call; empty when giflib fails.
std::vector<uint8_t> EncodeWithGiflib(const GiflibScreen& screen,
                                      const std::vector<GiflibImage>& images);
