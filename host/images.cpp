// Image files <-> DIBs for qxgif (see images.h). PNG goes through libspng
// and JPEG through libjpeg (libjpeg-turbo), each told the declared size first
// so that no pixel buffer is allocated for an image we would refuse, and a
// JPEG's scans counted first; BMP is our own
// reader (bmp.cpp). Truecolour pictures with more than the allowed colours
// go through libimagequant, which is why only qxgif, never the libraries,
// links it (GPL-3).
#include "images.h"

#include <libimagequant.h>
#include <spng.h>

// libjpeg's header needs the declarations of stdio.h first, which spng.h
// brings (the include order is the formatter's).
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "bmp.h"
#include "quantizer_threads.h"

namespace qxgif {
namespace {

// The size of a BITMAPINFOHEADER. DibOfIndices writes it as the header's first field and starts
// the colour table right after it.
constexpr uint32_t kInfoHeaderBytes = 40;

// Always returns false, so a failing step can set its message and leave in one statement.
bool Fail(std::string* error, std::string message) {
    *error = std::move(message);
    return false;
}

// Lets a unique_ptr own the context, so that every early return in the decoder and the encoder
// frees it.
struct SpngFree {
    void operator()(spng_ctx* context) const { spng_ctx_free(context); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngFree>;

std::string PngError(int code) { return std::string("invalid PNG: ") + spng_strerror(code); }

// Sample i of a row of packed samples of depth bits, most significant first.
uint8_t PackedSample(const uint8_t* row, uint64_t i, uint8_t depth) {
    if (depth == 8) return row[i];
    // Depths 1, 2 and 4 divide 8, so no sample crosses a byte. For sample 5 at depth 2, bit is 10:
    // byte 1 is shifted right by 4 and masked with 3.
    const uint64_t bit = i * depth;
    const int shift = 8 - depth - static_cast<int>(bit % 8);
    return static_cast<uint8_t>(row[bit / 8] >> shift & ((1u << depth) - 1));
}

// Decodes the whole image into out; with acceptTruncated row by row, so
// that a stream that ends early or breaks keeps the rows before the fault.
int DecodePngImage(spng_ctx* png, uint8_t* out, size_t bytes, uint32_t height, int format,
                   int flags, bool acceptTruncated, std::string* note) {
    if (!acceptTruncated) {
        // The chunks after the image, up to IEND, must be there too: a file
        // cut after its pixels is cut all the same.
        const int code = spng_decode_image(png, out, bytes, format, flags);
        return code != 0 ? code : spng_decode_chunks(png);
    }
    int code = spng_decode_image(png, nullptr, 0, format, flags | SPNG_DECODE_PROGRESSIVE);
    if (code != 0) return code;
    const size_t stride = bytes / height;
    for (;;) {
        spng_row_info row{};
        if (spng_get_row_info(png, &row) != 0) return 0;
        code = spng_decode_row(png, out + size_t{row.row_num} * stride, stride);
        if (code == SPNG_EOI) return 0;
        if (code != 0 && row.row_num == 0 && row.pass == 0) return code;
        if (code != 0) {
            *note = "damaged or truncated PNG (" + std::string(spng_strerror(code)) +
                    "); kept the rows before row " + std::to_string(row.row_num) +
                    (row.pass > 0 ? " of pass " + std::to_string(row.pass + 1) : "");
            return 0;
        }
    }
}

// The PNG with its last chunk shortened to the bytes that are there, when
// it was cut, and an IEND chunk after it.
std::vector<uint8_t> ClosedPng(std::span<const uint8_t> file) {
    std::vector<uint8_t> out(file.begin(), file.end());
    size_t at = 8;
    while (at + 8 <= out.size()) {
        const uint64_t length = uint64_t{out[at]} << 24 | uint64_t{out[at + 1]} << 16 |
                                uint64_t{out[at + 2]} << 8 | out[at + 3];
        if (std::memcmp(&out[at + 4], "IEND", 4) == 0) {
            if (at + 12 <= out.size()) return out;
            out.resize(at);  // cut in its checksum: made whole below
            break;
        }
        if (at + 12 + length <= out.size()) {
            at += 12 + static_cast<size_t>(length);
            continue;
        }
        const auto kept = static_cast<uint32_t>(out.size() - at - 8);
        for (int i = 0; i < 4; ++i)
            out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(kept >> (24 - 8 * i));
        out.insert(out.end(), 4, 0);  // the checksum, not checked
        break;
    }
    if (at + 8 > out.size()) out.resize(at);  // a chunk cut inside its length or type
    static constexpr uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    out.insert(out.end(), std::begin(kEnd), std::end(kEnd));
    return out;
}

std::string PngDataError(int code) {
    return PngError(code) + "; --accept-truncated keeps the part that decodes";
}

}  // namespace

// The DIBs built here use 1, 4 or 8 bits, so 3 to 16 colours take 4 and 17 take 8. A 2-bit PNG
// with four entries thus becomes a 4-bit DIB.
uint16_t DibBitsFor(uint64_t colors) {
    if (colors <= 2) return 1;
    if (colors <= 16) return 4;
    return 8;
}

bool DecodePng(std::span<const uint8_t> file, const DecodeOptions& options, Picture* picture,
               std::string* error) {
    const uint64_t pixelLimit = options.pixelLimit;
    SpngContext context(spng_ctx_new(0));
    if (!context) return Fail(error, "out of memory");
    spng_ctx* png = context.get();
    // Ancillary chunks with bad checksums are skipped rather than fatal, as
    // most viewers do; a cap on chunk sizes keeps a hostile text chunk small.
    // A cut file is closed for libspng, which reads a chunk only whole: the
    // chunk that was cut ends where the bytes do, and its checksum (or the
    // damaged checksum of any chunk) is not held against it.
    std::vector<uint8_t> closed;
    bool cut = false;
    if (options.acceptTruncated) {
        closed = ClosedPng(file);
        cut = closed.size() != file.size();
        file = closed;
    }
    spng_set_crc_action(png, options.acceptTruncated ? SPNG_CRC_USE : SPNG_CRC_ERROR,
                        SPNG_CRC_DISCARD);
    spng_set_chunk_limits(png, 1u << 26, 1u << 26);
    spng_set_image_limits(png, kMaxGifSide, kMaxGifSide);
    spng_set_png_buffer(png, file.data(), file.size());
    spng_ihdr header{};
    if (const int code = spng_get_ihdr(png, &header); code != 0) {
        if (code == SPNG_EWIDTH || code == SPNG_EHEIGHT || code == SPNG_EUSER_WIDTH ||
            code == SPNG_EUSER_HEIGHT) {
            return Fail(error, "an image wider or taller than 65535 pixels is too large for GIF");
        }
        return Fail(error, PngError(code));
    }
    if (!CheckPixelLimit(header.width, header.height, pixelLimit, error)) return false;
    // libspng reads IEND without its checksum; the whole chunk is the proof
    // that nothing was cut off the end.
    static constexpr uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (!options.acceptTruncated &&
        std::search(file.begin(), file.end(), std::begin(kEnd), std::end(kEnd)) == file.end()) {
        return Fail(error,
                    "truncated PNG (no whole IEND chunk); --accept-truncated keeps the part "
                    "that decodes");
    }
    picture->width = header.width;
    picture->height = header.height;
    const uint64_t pixels = uint64_t{header.width} * header.height;

    // Palette images, and grey ones of at most 8 bits, hold at most 256
    // colours: their samples become the indices as they are.
    const bool palette = header.color_type == SPNG_COLOR_TYPE_INDEXED;
    const bool smallGray = header.color_type == SPNG_COLOR_TYPE_GRAYSCALE && header.bit_depth <= 8;
    if (palette || smallGray) {
        size_t bytes = 0;
        if (const int code = spng_decoded_image_size(png, SPNG_FMT_PNG, &bytes); code != 0) {
            return Fail(error, PngError(code));
        }
        // Samples of 8 bits are the indices as they come; smaller ones are
        // unpacked.
        const uint8_t depth = header.bit_depth;
        const bool direct = depth == 8 && bytes == pixels;
        std::vector<uint8_t> packed(direct ? 0 : bytes);
        picture->indexed = true;
        picture->indices.resize(pixels);
        if (const int code = DecodePngImage(png, direct ? picture->indices.data() : packed.data(),
                                            bytes, header.height, SPNG_FMT_PNG, 0,
                                            options.acceptTruncated, &picture->note);
            code != 0) {
            return Fail(error, PngDataError(code));
        }
        const uint64_t stride = bytes / header.height;
        for (uint64_t y = 0; y < header.height && !direct; ++y) {
            for (uint64_t x = 0; x < header.width; ++x) {
                picture->indices[y * header.width + x] =
                    PackedSample(packed.data() + y * stride, x, depth);
            }
        }
        spng_trns trns{};
        const bool hasTrns = spng_get_trns(png, &trns) == 0;
        if (palette) {
            spng_plte plte{};
            if (const int code = spng_get_plte(png, &plte); code != 0) {
                return Fail(error, PngError(code));
            }
            picture->palette.resize(plte.n_entries);
            for (uint32_t i = 0; i < plte.n_entries; ++i) {
                const uint8_t alpha =
                    hasTrns && i < trns.n_type3_entries ? trns.type3_alpha[i] : 255;
                picture->palette[i] = {plte.entries[i].red, plte.entries[i].green,
                                       plte.entries[i].blue, alpha};
            }
            // An index past the palette is an error in the file; libspng
            // leaves it to us.
            for (const uint8_t index : picture->indices) {
                if (index >= picture->palette.size()) {
                    return Fail(error, "invalid PNG: a pixel indexes past the palette");
                }
            }
        } else {
            const uint32_t levels = 1u << depth;
            picture->palette.resize(levels);
            for (uint32_t i = 0; i < levels; ++i) {
                const auto level = static_cast<uint8_t>(i * 255 / (levels - 1));
                const bool clear = hasTrns && trns.gray == i;
                picture->palette[i] = {level, level, level, static_cast<uint8_t>(clear ? 0 : 255)};
            }
        }
        picture->bitCount = DibBitsFor(picture->palette.size());
        if (cut && picture->note.empty()) picture->note = "truncated PNG; kept what it holds";
        return true;
    }
    size_t bytes = 0;
    if (const int code = spng_decoded_image_size(png, SPNG_FMT_RGBA8, &bytes); code != 0) {
        return Fail(error, PngError(code));
    }
    picture->rgba.resize(bytes);
    if (const int code =
            DecodePngImage(png, picture->rgba.data(), bytes, header.height, SPNG_FMT_RGBA8,
                           SPNG_DECODE_TRNS, options.acceptTruncated, &picture->note);
        code != 0) {
        return Fail(error, PngDataError(code));
    }
    if (cut && picture->note.empty()) picture->note = "truncated PNG; kept what it holds";
    return true;
}

namespace {

// What qxgif needs to know of a JPEG before decoding it, from one walk over
// its markers (entropy-coded data only holds 0xFF before 0x00 or a restart
// marker, so the walk finds every marker, byte by byte).
struct JpegMarkers {
    uint32_t scans = 0;
    int orientation = 1;  // EXIF: 1 as stored, 2 to 8 mirrored or turned
    bool adobe = false;   // an Adobe segment: CMYK is stored inverted
};

uint32_t ReadTiff(std::span<const uint8_t> tiff, size_t at, int bytes, bool bigEndian) {
    uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        const uint32_t byte = tiff[at + static_cast<size_t>(bigEndian ? i : bytes - 1 - i)];
        value = value << 8 | byte;
    }
    return value;
}

// The orientation tag (0x0112) of IFD0 in an EXIF segment's TIFF data.
int ExifOrientation(std::span<const uint8_t> tiff) {
    if (tiff.size() < 8) return 1;
    const bool bigEndian = tiff[0] == 'M' && tiff[1] == 'M';
    if (!bigEndian && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
    const uint32_t ifd = ReadTiff(tiff, 4, 4, bigEndian);
    if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
    const uint32_t entries = ReadTiff(tiff, ifd, 2, bigEndian);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint64_t entry = uint64_t{ifd} + 2 + uint64_t{i} * 12;
        if (entry + 12 > tiff.size()) return 1;
        const auto at = static_cast<size_t>(entry);
        if (ReadTiff(tiff, at, 2, bigEndian) != 0x0112) continue;
        if (ReadTiff(tiff, at + 2, 2, bigEndian) != 3) return 1;  // a SHORT
        const uint32_t value = ReadTiff(tiff, at + 8, 2, bigEndian);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

JpegMarkers WalkJpegMarkers(std::span<const uint8_t> file) {
    JpegMarkers found;
    bool orientationSeen = false;
    size_t at = 2;
    while (at + 1 < file.size()) {
        if (file[at] != 0xFF) {
            ++at;
            continue;
        }
        const uint8_t marker = file[at + 1];
        // Fill bytes, stuffed zeros, restart markers and TEM stand alone.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xD9 || at + 4 > file.size()) break;
        const size_t length = size_t{file[at + 2]} << 8 | file[at + 3];
        if (length < 2) break;
        const std::span<const uint8_t> body =
            file.subspan(at + 4, std::min(length - 2, file.size() - (at + 4)));
        if (marker == 0xDA) ++found.scans;
        if (marker == 0xE1 && !orientationSeen && body.size() >= 6 &&
            std::memcmp(body.data(), "Exif\0\0", 6) == 0) {
            found.orientation = ExifOrientation(body.subspan(6));
            orientationSeen = true;
        }
        if (marker == 0xEE && body.size() >= 5 && std::memcmp(body.data(), "Adobe", 5) == 0) {
            found.adobe = true;
        }
        at += 2 + length;
    }
    return found;
}

// The picture as EXIF orientation says it is to be seen.
void ApplyOrientation(int orientation, Picture* picture) {
    if (orientation <= 1 || orientation > 8) return;
    const uint64_t w = picture->width;
    const uint64_t h = picture->height;
    const bool turned = orientation >= 5;
    const uint64_t outWidth = turned ? h : w;
    const uint64_t outHeight = turned ? w : h;
    std::vector<uint8_t> out(picture->rgba.size());
    for (uint64_t y = 0; y < outHeight; ++y) {
        for (uint64_t x = 0; x < outWidth; ++x) {
            uint64_t sx = x;
            uint64_t sy = y;
            switch (orientation) {
                case 2:
                    sx = w - 1 - x;
                    break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4:
                    sy = h - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                default:  // 8
                    sx = w - 1 - y;
                    sy = x;
                    break;
            }
            std::memcpy(&out[(y * outWidth + x) * 4], &picture->rgba[(sy * w + sx) * 4], 4);
        }
    }
    picture->rgba = std::move(out);
    picture->width = static_cast<uint32_t>(outWidth);
    picture->height = static_cast<uint32_t>(outHeight);
}

// CMYK as a JPEG decoder gives it, to RGBA in place. Adobe's files (and
// YCCK, which is Adobe's alone) store the inks inverted: 255 is no ink.
void CmykToRgba(bool inverted, std::vector<uint8_t>* pixels) {
    for (size_t i = 0; i + 3 < pixels->size(); i += 4) {
        uint8_t* p = pixels->data() + i;
        const uint32_t k = inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c) {
            const uint32_t ink = inverted ? p[c] : 255u - p[c];
            p[c] = static_cast<uint8_t>((ink * k + 127) / 255);
        }
        p[3] = 255;
    }
}

// libjpeg's error manager, which leaves by longjmp to the decoder's one
// setjmp (nothing between them has a destructor to run), and keeps the
// first warning, which a damaged or cut stream gives as it decodes on; and
// its progress monitor, through which a cancel stops the decoder between
// passes and rows, also inside the one long call that reads every scan of a
// progressive file.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf leave;
    char message[JMSG_LENGTH_MAX];
    char warning[JMSG_LENGTH_MAX];
    bool cancelled;
};

struct JpegProgress {
    jpeg_progress_mgr manager;
    bool (*cancelled)();
};

[[noreturn]] void OnJpegError(j_common_ptr info) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->leave, 1);
}

void OnJpegMessage(j_common_ptr info, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    if (level < 0 && errors->warning[0] == '\0')
        (*info->err->format_message)(info, errors->warning);
    if (level < 0) ++info->err->num_warnings;
}

void OnJpegProgress(j_common_ptr info) {
    const auto* progress = reinterpret_cast<const JpegProgress*>(info->progress);
    if (progress->cancelled == nullptr || !progress->cancelled()) return;
    reinterpret_cast<JpegErrors*>(info->err)->cancelled = true;
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->leave, 1);
}

struct JpegDecoder {
    jpeg_decompress_struct info;
    ~JpegDecoder() { jpeg_destroy_decompress(&info); }
};

}  // namespace

bool DecodeJpeg(std::span<const uint8_t> file, const DecodeOptions& options, Picture* picture,
                std::string* error) {
    // What the walk of the markers says is known before anything is
    // decoded, so a file of too many scans costs one pass over its bytes.
    const JpegMarkers markers = WalkJpegMarkers(file);
    auto decoder = std::make_unique<JpegDecoder>();
    auto errors = std::make_unique<JpegErrors>();
    JpegProgress progress{};
    jpeg_decompress_struct& info = decoder->info;
    info.err = jpeg_std_error(&errors->manager);
    errors->manager.error_exit = OnJpegError;
    errors->manager.emit_message = OnJpegMessage;
    errors->warning[0] = '\0';
    errors->cancelled = false;
    progress.manager.progress_monitor = OnJpegProgress;
    progress.cancelled = options.cancelled;
    if (setjmp(errors->leave) != 0) {
        if (errors->cancelled) return Fail(error, "cancelled");
        return Fail(error, std::string("invalid JPEG: ") + errors->message);
    }
    jpeg_create_decompress(&info);
    info.progress = &progress.manager;
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || markers.scans == 0) {
        return Fail(error, "invalid JPEG: no image data (no scan)");
    }
    const uint64_t width = info.image_width;
    const uint64_t height = info.image_height;
    if (width == 0 || height == 0) return Fail(error, "invalid JPEG: empty image");
    if (width > kMaxGifSide || height > kMaxGifSide) {
        return Fail(error, "an image of " + std::to_string(width) + " x " + std::to_string(height) +
                               " pixels is too large for GIF (at most 65535 x 65535)");
    }
    if (!CheckPixelLimit(width, height, options.pixelLimit, error)) return false;
    if (options.maxScans != 0 && markers.scans > options.maxScans) {
        return Fail(error, "a JPEG of " + std::to_string(markers.scans) +
                               " scans is over the scan limit of " +
                               std::to_string(options.maxScans) + "; raise it with --max-scans");
    }
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    info.dct_method = JDCT_ISLOW;
    picture->width = static_cast<uint32_t>(width);
    picture->height = static_cast<uint32_t>(height);
    picture->rgba.resize(width * height * 4);
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = picture->rgba.data() + uint64_t{info.output_scanline} * width * 4;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) break;
    }
    jpeg_finish_decompress(&info);
    if (errors->manager.num_warnings > 0) {
        // A damaged or cut stream decodes as far as it goes, with a warning.
        const std::string reason = errors->warning;
        if (!options.acceptTruncated) {
            return Fail(error, "damaged or truncated JPEG (" + reason +
                                   "); --accept-truncated keeps the part that decodes");
        }
        picture->note = "damaged or truncated JPEG (" + reason + "); kept the part that decodes";
    }
    if (cmyk) CmykToRgba(markers.adobe || info.jpeg_color_space == JCS_YCCK, &picture->rgba);
    if (options.autorotate) ApplyOrientation(markers.orientation, picture);
    return true;
}

// A colour of no entry of the table, for the transparent entry: the plug-in
// looks the transparent colour up and takes the first entry that has it.
// An append also offers the colour to existing frames that have no
// transparent index, so the search starts from one that pictures rarely
// hold rather than from black.
Rgba UnusedColor(const std::vector<Rgba>& table, size_t except) {
    // Starts at red 254, green 1, blue 253; the next candidate is 0xFF0400. The step is odd, so
    // all 16777216 colours come up before one repeats, and a table of at most 256 entries cannot
    // block them all.
    for (uint32_t value = 0xFE01FD;; value = (value + 0x010203) & 0xFFFFFF) {
        const Rgba candidate{static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value), 0};
        bool used = false;
        for (size_t i = 0; i < table.size() && !used; ++i) {
            // The excepted entry is the one about to be recoloured, so its present colour does not
            // count as used.
            used = i != except && table[i].red == candidate.red &&
                   table[i].green == candidate.green && table[i].blue == candidate.blue;
        }
        if (!used) return candidate;
    }
}

namespace {

// Writes the low byte first, as DIB headers need: 40 becomes 28 00 00 00 in hexadecimal. The
// vector must already reach four bytes past the offset.
void Put32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// The DIB of an indexed picture: colours as given, indices as given.
bool DibOfIndices(uint32_t width, uint32_t height, uint16_t bits, const std::vector<Rgba>& table,
                  std::span<const uint8_t> indices, std::vector<uint8_t>* dib, std::string* error) {
    // Rows are padded to a multiple of 4 bytes: 10 pixels at 4 bits are 40 bits, which round up to
    // 64, or 8 bytes.
    const uint64_t stride = (uint64_t{width} * bits + 31) / 32 * 4;
    // Each colour takes 4 bytes, so with 16 colours the pixels start at 40 + 64 = 104.
    const uint64_t bitsAt = kInfoHeaderBytes + table.size() * 4;
    // At most 40 + 1024 + 65535 x 65536 bytes, so the sum cannot overflow.
    const uint64_t total = bitsAt + stride * height;
    if (total >= 0x80000000u) return Fail(error, "the image is too large to hold in one block");
    // The zeros are relied on below: they fill the row padding and the header fields not written,
    // among them compression (0 is uncompressed), and the packed pixels are ORed into them.
    dib->assign(total, 0);
    Put32(dib, 0, kInfoHeaderBytes);
    Put32(dib, 4, width);
    // A positive height means that the rows are stored from the bottom up, which the copy below
    // follows.
    Put32(dib, 8, height);
    (*dib)[12] = 1;
    (*dib)[14] = static_cast<uint8_t>(bits);
    Put32(dib, 20, static_cast<uint32_t>(stride * height));
    // The count is stored because the table may be shorter than the bit depth allows. A zero would
    // mean a full table, and readers would look for the pixels too far on.
    Put32(dib, 32, static_cast<uint32_t>(table.size()));
    for (size_t i = 0; i < table.size(); ++i) {
        uint8_t* entry = dib->data() + kInfoHeaderBytes + i * 4;
        // DIB entries run blue, green, red; the fourth byte is reserved and stays zero.
        entry[0] = table[i].blue;
        entry[1] = table[i].green;
        entry[2] = table[i].red;
    }
    for (uint64_t y = 0; y < height; ++y) {
        // The picture's top row goes last: for a height of 3, row 0 is written at twice the
        // stride.
        uint8_t* row = dib->data() + bitsAt + (height - 1 - y) * stride;
        const uint8_t* from = indices.data() + y * width;
        for (uint64_t x = 0; x < width; ++x) {
            const uint8_t index = from[x];
            if (bits == 8) {
                row[x] = index;
            } else if (bits == 4) {
                // The left pixel of each pair takes the high half of the byte, so indices 3 and 10
                // give 0x3A.
                row[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? index << 4 : index);
            } else {
                // The leftmost of eight pixels takes the top bit. An index must be 0 or 1 here, or
                // it would spill into its neighbour's bit.
                row[x / 8] |= static_cast<uint8_t>(index << (7 - x % 8));
            }
        }
    }
    return true;
}

int SettleTransparency(std::vector<Rgba>* table, std::span<std::vector<uint8_t>> frames) {
    int transparent = -1;
    std::vector<int> moveTo(table->size(), -1);
    for (size_t i = 0; i < table->size(); ++i) {
        if ((*table)[i].alpha >= 128) continue;
        if (transparent < 0) {
            transparent = static_cast<int>(i);
        } else {
            moveTo[i] = transparent;
        }
    }
    if (transparent < 0) return -1;
    for (std::vector<uint8_t>& indices : frames) {
        for (uint8_t& index : indices) {
            if (moveTo[index] >= 0) index = static_cast<uint8_t>(moveTo[index]);
        }
    }
    bool duplicated = false;
    const Rgba& mine = (*table)[static_cast<size_t>(transparent)];
    for (int i = 0; i < transparent && !duplicated; ++i) {
        const Rgba& other = (*table)[static_cast<size_t>(i)];
        duplicated = other.red == mine.red && other.green == mine.green && other.blue == mine.blue;
    }
    if (duplicated) {
        (*table)[static_cast<size_t>(transparent)] =
            UnusedColor(*table, static_cast<size_t>(transparent));
    }
    return transparent;
}

namespace {

// The palette of an RGBA picture that holds at most maxColors colours once
// alpha is cut at half, or an empty one when it holds more.
bool ExactPalette(const Picture& picture, int maxColors, std::vector<Rgba>* table,
                  std::vector<uint8_t>* indices) {
    // Maps a colour to its place in the table, which is filled in the order in which the colours
    // first appear.
    std::unordered_map<uint32_t, uint8_t> seen;
    const uint64_t pixels = uint64_t{picture.width} * picture.height;
    indices->resize(pixels);
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint8_t* p = picture.rgba.data() + i * 4;
        const bool clear = p[3] < 128;
        // All clear pixels share one key, whatever colour lies under them. It has bits above the
        // 24 of a colour, so even opaque white, 0x00FFFFFF, cannot meet it.
        const uint32_t key =
            clear ? 0xFFFFFFFFu : uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]};
        auto found = seen.find(key);
        if (found == seen.end()) {
            // Tested before a colour is added, so with a maximum of 256 the last index is 255 and
            // fits its byte. The table is left partly filled, and DibFromPicture clears it.
            if (static_cast<int>(seen.size()) == maxColors) return false;
            found = seen.emplace(key, static_cast<uint8_t>(seen.size())).first;
            // The black is a placeholder; DibFromPicture replaces it with a colour that no other
            // entry has.
            table->push_back(clear ? Rgba{0, 0, 0, 0} : Rgba{p[0], p[1], p[2], 255});
        }
        (*indices)[i] = found->second;
    }
    return true;
}

// The lossy route, for pictures that ExactPalette turned down. Colours are appended, so the table
// must come in empty. The alpha cut is made on a copy, and the picture keeps its own pixels.
bool Quantize(const Picture& picture, const QuantizeSettings& settings, std::vector<Rgba>* table,
              std::vector<uint8_t>* indices, std::string* error) {
    // Alpha is two-valued in GIF: cut it at half before the palette is made,
    // so that no entry is spent on a shade of transparency.
    std::vector<uint8_t> rgba = picture.rgba;
    for (size_t i = 0; i < rgba.size(); i += 4) {
        if (rgba[i + 3] < 128) {
            // The colour is cleared along with the alpha, so that all clear pixels look alike to
            // the quantiser.
            std::memset(&rgba[i], 0, 4);
        } else {
            rgba[i + 3] = 255;
        }
    }
    std::unique_ptr<liq_attr, LiqAttrFree> attr(liq_attr_create());
    if (!attr) return Fail(error, "out of memory");
    // The library accepts 2 to 256 colours; any other number ends here with a message.
    if (liq_set_max_colors(attr.get(), settings.colors) != LIQ_OK) {
        return Fail(error, "the quantiser refused " + std::to_string(settings.colors) + " colours");
    }
    // The image refers to the pixels in rgba without copying them, so the vector must outlive it,
    // as the order of declaration ensures. The final 0 selects the default gamma.
    std::unique_ptr<liq_image, LiqImageFree> image(
        liq_image_create_rgba(attr.get(), rgba.data(), static_cast<int>(picture.width),
                              static_cast<int>(picture.height), 0));
    if (!image) return Fail(error, "the quantiser could not take the image");
    liq_result* raw = nullptr;
    if (liq_image_quantize(image.get(), attr.get(), &raw) != LIQ_OK) {
        return Fail(error, "the quantiser found no palette");
    }
    std::unique_ptr<liq_result, LiqResultFree> result(raw);
    // At 1 the error of each pixel is spread fully over its neighbours; at 0 each pixel simply
    // gets a near palette colour.
    liq_set_dithering_level(result.get(), settings.dither ? 1.0f : 0.0f);
    indices->resize(uint64_t{picture.width} * picture.height);
    if (liq_write_remapped_image(result.get(), image.get(), indices->data(), indices->size()) !=
        LIQ_OK) {
        return Fail(error, "the quantiser could not map the image");
    }
    // Fetched after the remapping, which may still refine the palette. It belongs to the result
    // object, so the entries are copied out before that is destroyed.
    const liq_palette* palette = liq_get_palette(result.get());
    for (unsigned i = 0; i < palette->count; ++i) {
        const liq_color& c = palette->entries[i];
        table->push_back({c.r, c.g, c.b, c.a});
    }
    return true;
}

}  // namespace

// A limit of zero turns the check off, and a picture exactly at the limit passes. Under the
// default of 178956970, an image of 20000 x 10000 is refused.
bool CheckPixelLimit(uint64_t width, uint64_t height, uint64_t limit, std::string* error) {
    if (limit == 0 || width * height <= limit) return true;
    return Fail(error, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                           " is over the pixel limit of " + std::to_string(limit) +
                           "; raise it with --max-pixels");
}

bool DecodePicture(std::span<const uint8_t> file, uint64_t pixelLimit, Picture* picture,
                   std::string* error) {
    DecodeOptions options;
    options.pixelLimit = pixelLimit;
    return DecodePicture(file, options, picture, error);
}

bool DibFromPicture(const Picture& picture, const QuantizeSettings& settings,
                    std::vector<uint8_t>* dib, int* transparentIndex, std::string* error) {
    std::vector<Rgba> table;
    std::vector<uint8_t> indices;
    uint16_t bits = 8;
    if (picture.indexed) {
        table = picture.palette;
        indices = picture.indices;
        bits = picture.bitCount;
    } else {
        if (!ExactPalette(picture, settings.colors, &table, &indices)) {
            table.clear();
            if (!Quantize(picture, settings, &table, &indices, error)) return false;
        }
        bits = DibBitsFor(table.size());
    }
    *transparentIndex = SettleTransparency(&table, {&indices, 1});
    // Under a pixel made transparent here no colour was ever seen: it gets
    // the rare one, which an append may offer to older frames as well.
    if (!picture.indexed && *transparentIndex >= 0) {
        const auto at = static_cast<size_t>(*transparentIndex);
        table[at] = UnusedColor(table, at);
    }
    return DibOfIndices(picture.width, picture.height, bits, table, indices, dib, error);
}

namespace {

// Serves both palette and RGBA images; plte and trns may be null. The rows must be top down in the
// layout the header describes, with no padding between them.
bool EncodePng(spng_ihdr header, const spng_plte* plte, const spng_trns* trns,
               std::span<const uint8_t> rows, std::vector<uint8_t>* png, std::string* error) {
    SpngContext context(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!context) return Fail(error, "out of memory");
    spng_ctx* encoder = context.get();
    // Makes libspng collect the output in memory, from where spng_get_png_buffer takes it below.
    spng_set_option(encoder, SPNG_ENCODE_TO_BUFFER, 1);
    int code = spng_set_ihdr(encoder, &header);
    // Each step runs only while code is 0, so the first failure is the one reported. The palette
    // goes in before the transparency, whose alpha values belong to its entries.
    if (code == 0 && plte != nullptr) code = spng_set_plte(encoder, const_cast<spng_plte*>(plte));
    if (code == 0 && trns != nullptr) code = spng_set_trns(encoder, const_cast<spng_trns*>(trns));
    if (code == 0) {
        code = spng_encode_image(encoder, rows.data(), rows.size(), SPNG_FMT_PNG,
                                 SPNG_ENCODE_FINALIZE);
    }
    if (code != 0) return Fail(error, std::string("PNG encoder: ") + spng_strerror(code));
    size_t length = 0;
    void* buffer = spng_get_png_buffer(encoder, &length, &code);
    if (buffer == nullptr) return Fail(error, std::string("PNG encoder: ") + spng_strerror(code));
    png->assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    // The buffer came from the library's malloc and is the caller's to free once it has been
    // taken.
    std::free(buffer);
    return true;
}

}  // namespace

// DIB and PNG pack samples in the same order, leftmost pixel in the highest bits, so rows are
// copied without unpacking. What changes is the row order, the padding and the form of the colour
// table.
bool PngFromDib(std::span<const uint8_t> dib, int transparentIndex, std::vector<uint8_t>* png,
                std::string* error) {
    DibLayout layout;
    if (!DescribeDib(dib, &layout, error)) return false;
    if (layout.width == 0 || layout.height == 0) return Fail(error, "an empty image");
    spng_ihdr header{};
    header.width = layout.width;
    header.height = layout.height;
    header.bit_depth = static_cast<uint8_t>(layout.bitCount);
    header.color_type = SPNG_COLOR_TYPE_INDEXED;
    spng_plte plte{};
    // A DIB may list more entries than its pixels can index; PNG allows no
    // more than the bit depth reaches.
    plte.n_entries = std::min<uint32_t>(layout.colorCount, 1u << layout.bitCount);
    for (uint32_t i = 0; i < plte.n_entries; ++i) {
        const Rgb color = DibColor(dib, layout, i);
        plte.entries[i] = {color.red, color.green, color.blue, 255};
    }
    // Pixels may index past a short table; PNG forbids it, so the table is
    // padded with black as the GIF's own table is.
    const uint32_t reach = 1u << layout.bitCount;
    // The whole image is scanned because the table needs to reach only as far as the highest index
    // in use.
    uint32_t highest = 0;
    for (uint32_t y = 0; y < layout.height; ++y) {
        for (uint32_t x = 0; x < layout.width; ++x) {
            highest = std::max<uint32_t>(highest, DibPixelIndex(dib, layout, x, y));
        }
    }
    // With 4-bit pixels, 10 colours and a highest index of 12, the table grows to 13 entries. The
    // added ones are black because plte started as zeros.
    if (highest >= plte.n_entries) plte.n_entries = std::min(highest + 1, reach);
    if (plte.n_entries == 0) plte.n_entries = 1;
    spng_trns trns{};
    // An index that the bit depth cannot express is ignored, and the PNG is then written without
    // transparency.
    const bool clear = transparentIndex >= 0 && static_cast<uint32_t>(transparentIndex) < reach;
    if (clear) {
        // PNG allows no more alpha values than palette entries, so the table is lengthened to
        // include the transparent one.
        if (static_cast<uint32_t>(transparentIndex) >= plte.n_entries) {
            plte.n_entries = static_cast<uint32_t>(transparentIndex) + 1;
        }
        // The list can stop at the transparent entry, as those after it count as opaque: index 2
        // gives 255, 255, 0.
        trns.n_type3_entries = static_cast<uint32_t>(transparentIndex) + 1;
        std::fill(trns.type3_alpha, trns.type3_alpha + trns.n_type3_entries, 255);
        trns.type3_alpha[transparentIndex] = 0;
    }
    // PNG rows end at the next whole byte: 10 pixels at 4 bits take 5 bytes, where the DIB's
    // stride is 8.
    const uint64_t rowBytes = (uint64_t{layout.width} * layout.bitCount + 7) / 8;
    std::vector<uint8_t> rows(rowBytes * layout.height);
    for (uint64_t y = 0; y < layout.height; ++y) {
        // The DIB stores its bottom row first, so PNG row 0 comes from the last stored row.
        const uint8_t* from =
            dib.data() + layout.bitsOffset + (layout.height - 1 - y) * layout.stride;
        std::memcpy(rows.data() + y * rowBytes, from, rowBytes);
    }
    return EncodePng(header, &plte, clear ? &trns : nullptr, rows, png, error);
}

// The pixels carry their own alpha, so neither a palette nor a transparency chunk is passed. They
// must be exactly width x height x 4 bytes, or the encoder reports an error.
bool PngFromRgba(uint32_t width, uint32_t height, std::span<const uint8_t> rgba,
                 std::vector<uint8_t>* png, std::string* error) {
    spng_ihdr header{};
    header.width = width;
    header.height = height;
    header.bit_depth = 8;
    header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    return EncodePng(header, nullptr, nullptr, rgba, png, error);
}

// Standard output has no extension to go by, so it gets PNG. An empty string means that the name
// calls for neither format.
std::string OutputFormatOf(const std::string& path) {
    if (path == "-") return "png";
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "out.d/image" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string extension = path.substr(dot + 1);
    // Case does not matter, so "A.PNG" gives "png". The cast is needed because tolower is
    // undefined for negative values other than EOF.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "png" || extension == "bmp") return extension;
    return "";
}

}  // namespace qxgif
