// The table of input formats (see input_formats.h).
#include "input_formats.h"

#include <algorithm>
#include <vector>

#include "bmp.h"

namespace qxgif {
namespace {

using namespace std::string_view_literals;

// FindFormat tries the rows from the top and takes the first whose magic starts the file, so a
// magic that is the beginning of another must stand below it. A row with a null decoder is still
// recognised, but the lists leave it out and DecodePicture refuses it. Of the options, the BMP row
// passes on only the pixel limit.
constexpr InputFormat kInputFormats[] = {
    {"PNG", "\x89PNG\r\n\x1A\n"sv, DecodePng, true},
    {"JPEG", "\xFF\xD8\xFF"sv, DecodeJpeg, true},
    {"BMP", "BM"sv,
     [](std::span<const uint8_t> file, const DecodeOptions& options, Picture* picture,
        std::string* error) { return DecodeBmp(file, options.pixelLimit, picture, error); },
     false},
    {"GIF", "GIF8"sv, nullptr, false},
};

const InputFormat* FindFormat(std::span<const uint8_t> bytes) {
    for (const InputFormat& format : kInputFormats) {
        // The size test comes first, so that a file shorter than the magic is never read past its
        // end. The cast matters where char is signed: '\x89' would be -119 there and never equal
        // the byte 137.
        if (bytes.size() >= format.magic.size() &&
            std::equal(format.magic.begin(), format.magic.end(), bytes.begin(),
                       [](char m, uint8_t b) { return static_cast<uint8_t>(m) == b; })) {
            return &format;
        }
    }
    return nullptr;
}

}  // namespace

std::span<const InputFormat> InputFormats() { return kInputFormats; }

std::string ImageFormatList(std::string_view conjunction, bool truncated) {
    std::vector<std::string_view> names;
    for (const InputFormat& format : kInputFormats) {
        if (format.decode != nullptr && (!truncated || format.keepsTruncated)) {
            names.push_back(format.name);
        }
    }
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        // The conjunction goes before the last name alone: of three names, i = 1 adds a comma and
        // i = 2 the conjunction; of two, i = 1 is already the last.
        if (i > 0) list += i + 1 == names.size() ? " " + std::string(conjunction) + " " : ", ";
        list += names[i];
    }
    return list;
}

std::string WithImageFormats(std::string text) {
    static constexpr std::string_view kMark = "{image formats}";
    const std::string list = ImageFormatList("or");
    // The search goes on behind the inserted list, so inserted text is not scanned again.
    for (size_t at = text.find(kMark); at != std::string::npos;
         at = text.find(kMark, at + list.size())) {
        text.replace(at, kMark.size(), list);
    }
    return text;
}

std::string SniffFormat(std::span<const uint8_t> bytes) {
    const InputFormat* format = FindFormat(bytes);
    return format == nullptr ? "" : format->name;
}

bool DecodePicture(std::span<const uint8_t> file, const DecodeOptions& options, Picture* picture,
                   std::string* error) {
    const InputFormat* format = FindFormat(file);
    if (format == nullptr) {
        *error = "not an image qxgif reads (" + ImageFormatList("or") + ")";
    } else if (format->decode == nullptr) {
        *error = std::string("this is a ") + format->name +
                 "; take its frames out with 'qxgif load' first";
    } else {
        return format->decode(file, options, picture, error);
    }
    return false;
}

}  // namespace qxgif
