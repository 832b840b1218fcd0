/*
 * Copies bytes between vectors, movable blocks and files, so tests can compare contents as plain
 * vectors. Block memory is touched only between GlobalLock and GlobalUnlock, and the lock is given
 * back before returning; a new block is the caller's to free.
 */
#include "blocks.h"

#include <cstring>
#include <fstream>
#include <iterator>

HGLOBAL BlockFromBytes(const uint8_t* data, size_t size) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);  // every byte is written
    if (block == 0) return 0;
    void* target = GlobalLock(block);
    if (size > 0) std::memcpy(target, data, size);
    GlobalUnlock(block);
    return block;
}

HGLOBAL BlockFromBytes(const Bytes& bytes) { return BlockFromBytes(bytes.data(), bytes.size()); }

Bytes BytesOfBlock(HGLOBAL block) {
    Bytes bytes(GlobalSize(block));
    const void* data = GlobalLock(block);
    if (data != nullptr && !bytes.empty()) std::memcpy(bytes.data(), data, bytes.size());
    if (data != nullptr) GlobalUnlock(block);
    return bytes;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
