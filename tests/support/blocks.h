// Bytes in and out of movable blocks and files, for the tests, the
// benchmarks and the fuzz targets alike.
#pragma once

#include <qx/platform.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A new movable block holding exactly these bytes; 0 if none could be had.
HGLOBAL BlockFromBytes(const uint8_t* data, size_t size);
HGLOBAL BlockFromBytes(const Bytes& bytes);

// A block's bytes, GlobalSize of them.
Bytes BytesOfBlock(HGLOBAL block);

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
