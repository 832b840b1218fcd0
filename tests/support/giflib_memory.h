// giflib over memory, for the tests' reference decodes and the benchmark's
// twins of our Load and Save: an input function that reads a byte array, an
// output function that appends to a vector, the two extensions an animation carries, the GIF row
// order, and the unpacking of one DIB row into one index per byte (giflib's line format).
#pragma once

#include <gif_lib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct GiflibReader {
    const uint8_t* data;
    size_t size;
    size_t position;
};

// DGifOpen's input function; UserData is a GiflibReader.
int GiflibReadFromMemory(GifFileType* gif, GifByteType* buffer, int count);
// EGifOpen's output function; UserData is a std::vector<uint8_t>.
int GiflibWriteToVector(GifFileType* gif, const GifByteType* data, int count);

// The "NETSCAPE2.0" looping extension with a loop count of 0.
bool GiflibPutLoopExtension(GifFileType* gif);
// A graphic control extension with the packed byte and delay given.
bool GiflibPutGraphicControl(GifFileType* gif, uint8_t packed, uint16_t delay);

// Image rows in the order a GIF stores them.
std::vector<int> GifRowOrder(int height, bool interlaced);

// One row of a 1-, 4- or 8-bit DIB as one index per byte.
void UnpackDibRow(const uint8_t* row, int width, int bitCount, uint8_t* out);
