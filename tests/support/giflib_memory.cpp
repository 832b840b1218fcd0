// giflib's callbacks over memory and the small pieces every giflib twin
// shares. Relies on giflib 5.
#include "giflib_memory.h"

#include <algorithm>
#include <cstring>

int GiflibReadFromMemory(GifFileType* gif, GifByteType* buffer, int count) {
    auto* reader = static_cast<GiflibReader*>(gif->UserData);
    // Relies on position never passing size, since the unsigned difference would wrap. With 10
    // bytes left, a request for 255 returns 10 and the next returns 0; giflib takes a short count
    // as a failed read.
    size_t take = std::min(static_cast<size_t>(count), reader->size - reader->position);
    if (take > 0) std::memcpy(buffer, reader->data + reader->position, take);
    reader->position += take;
    return static_cast<int>(take);
}

int GiflibWriteToVector(GifFileType* gif, const GifByteType* data, int count) {
    auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
    out->insert(out->end(), data, data + count);
    return count;
}

bool GiflibPutLoopExtension(GifFileType* gif) {
    // The sub-block's id, 1, then the loop count low byte first, where 0 repeats without end.
    static const uint8_t kLoopForever[3] = {1, 0, 0};
    return EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
           EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK &&
           EGifPutExtensionBlock(gif, 3, kLoopForever) == GIF_OK &&
           EGifPutExtensionTrailer(gif) == GIF_OK;
}

bool GiflibPutGraphicControl(GifFileType* gif, uint8_t packed, uint16_t delay) {
    // The delay goes low byte first, so 300 becomes 0x2C, 0x01. The last byte is the transparent
    // index.
    const uint8_t block[4] = {packed, static_cast<uint8_t>(delay & 0xFF),
                              static_cast<uint8_t>(delay >> 8), 0};
    return EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, block) == GIF_OK;
}

std::vector<int> GifRowOrder(int height, bool interlaced) {
    std::vector<int> order;
    order.reserve(height);
    if (!interlaced) {
        for (int row = 0; row < height; ++row) order.push_back(row);
        return order;
    }
    static const int kStart[4] = {0, 4, 2, 1};
    static const int kStep[4] = {8, 8, 4, 2};
    // Four passes that together visit each row once: a height of 10 gives 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9.
    for (int pass = 0; pass < 4; ++pass) {
        for (int row = kStart[pass]; row < height; row += kStep[pass]) order.push_back(row);
    }
    return order;
}

void UnpackDibRow(const uint8_t* row, int width, int bitCount, uint8_t* out) {
    if (bitCount == 8) {
        std::memcpy(out, row, width);
    } else if (bitCount == 4) {
        for (int x = 0; x + 1 < width; x += 2) {
            out[x] = row[x / 2] >> 4;
            out[x + 1] = row[x / 2] & 0x0F;
        }
        // An odd width leaves one index in the high nibble: at width 5 the loop fills 0 to 3 and
        // this reads row[2].
        if (width & 1) out[width - 1] = row[width / 2] >> 4;
    } else {
        int x = 0;
        for (; x + 8 <= width; x += 8) {
            uint8_t byte = row[x / 8];
            for (int bit = 0; bit < 8; ++bit) out[x + bit] = (byte >> (7 - bit)) & 1;
        }
        // The pixels of a last, partly used byte, one at a time so that nothing is written past
        // width: at width 10, bits 7 and 6 of row[1].
        for (; x < width; ++x) out[x] = (row[x / 8] >> (7 - x % 8)) & 1;
    }
}
