// The image formats qxgif reads, in one table (input_formats.cpp): each
// row is a format's name as messages and help texts give it, the first
// bytes that tell it, and its decoder. Sniffing (SniffFormat), decoding an
// input (DecodePicture) and every text that lists the formats take the
// table, so that a new format is a row there and its decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "images.h"

namespace qxgif {

using Decoder = bool (*)(std::span<const uint8_t> file, const DecodeOptions& options,
                         Picture* picture, std::string* error);

struct InputFormat {
    const char* name;        // "PNG"
    std::string_view magic;  // the first bytes of every file of the format
    Decoder decode;          // nullptr for GIF, whose frames the plug-in reads
    bool keepsTruncated;     // --accept-truncated keeps what decodes of a damaged file
};

// The rows, in the order the texts list them.
std::span<const InputFormat> InputFormats();

// The images the decoders take, joined for a sentence: "PNG, JPEG or BMP"
// with conjunction "or"; with truncated, only those that keep a damaged
// file's part ("PNG or JPEG").
std::string ImageFormatList(std::string_view conjunction, bool truncated = false);

// A help text with each "{image formats}" given as ImageFormatList("or"),
// so that the commands' constant texts list what the table holds.
std::string WithImageFormats(std::string text);

}  // namespace qxgif
