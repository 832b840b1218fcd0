// qxgif info: what GIFs hold, as text or as JSON (one object per file, in
// the versioned form of info-schema.json). The stream and frame fields come
// from the plug-in's animation reader, which walks the stream once and gives
// each frame in constant time; the version, the colour resolution and the
// comments are read from the file's bytes here, the comments byte for byte,
// since the information record keeps only the last one and only up to its
// first zero byte.
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "commands.h"
#include "files.h"
#include "gif_frames.h"

namespace qxgif {
namespace {

// Goes into each JSON object as schemaVersion, so it has to agree with the form JsonOf writes.
constexpr int kInfoSchemaVersion = 1;

const char kHelp[] =
    "Usage: qxgif info FILE... [--image FRAMES] [--json] [--memory]\n"
    "\n"
    "Shows what each GIF holds: its version, the canvas (logical screen), the\n"
    "global colour table, the loop count, the number of images, every comment,\n"
    "and one row per image: position, size, delay (hundredths of a second),\n"
    "disposal method, transparent index, local colour table, interlacing, colour\n"
    "depth, and whether its data is complete. FILE '-' is standard input.\n"
    "\n"
    "  --image FRAMES the images to show, counted from 0: N, N-M, N-, last, all or\n"
    "                 a list such as 0-9,20,30- (default: all)\n"
    "  --json         one JSON object per file (schema: host/info-schema.json)\n"
    "  --memory       read FILE into a memory block and let the plug-in read the block\n"
    "  -j N           files read at once\n"
    "\n"
    "Examples:\n"
    "  qxgif info anim.gif                 every frame\n"
    "  qxgif info anim.gif --image last    the last frame only\n";

// Define binds the command line options to these fields, and the batch's threads then share one
// Request, which they only read. image stays text because it may be a number, the word all, or
// empty, which means image 0.
struct Request {
    std::vector<std::string> files;
    std::string image;
    bool json = false;
    bool memory = false;
};

// Every comment extension of a GIF, each with the bytes of its sub-blocks
// joined; the walk stops quietly where the data ends or goes wrong, since
// the plug-in's queries report damage.
std::vector<std::string> CommentsOf(std::span<const uint8_t> gif) {
    std::vector<std::string> comments;
    // The signature takes 6 bytes and the logical screen descriptor 7, so blocks or a global table
    // start at 13.
    size_t at = 13;
    if (gif.size() < at) return comments;
    // Bit 7 says that a global table follows, and the low three bits n give it 2 to the power n +
    // 1 entries of 3 bytes: n = 7 gives 3 << 8 = 768 bytes. A cut file can leave at beyond the
    // end, which the loop below tests before it reads.
    if (gif[10] & 0x80) at += 3u << ((gif[10] & 7) + 1);
    // Expects at on a length byte and leaves it just past the zero byte that ends the chain. Gives
    // false when the data ends first; a sub-block that is cut short adds nothing to into.
    const auto skipBlocks = [&](std::string* into) {
        while (at < gif.size()) {
            const size_t length = gif[at++];
            if (length == 0) return true;
            if (at + length > gif.size()) return false;
            if (into != nullptr) into->append(reinterpret_cast<const char*>(&gif[at]), length);
            at += length;
        }
        return false;
    };
    while (at < gif.size()) {
        const uint8_t kind = gif[at++];
        if (kind == 0x21) {
            if (at >= gif.size()) break;
            const uint8_t label = gif[at++];
            std::string text;
            // Extensions of other kinds are chains of sub-blocks too, so the same walk passes over
            // them. A comment whose chain has no end is dropped whole, because the break comes
            // before the push.
            if (!skipBlocks(label == 0xFE ? &text : nullptr)) break;
            if (label == 0xFE) comments.push_back(std::move(text));
        } else if (kind == 0x2C) {
            // Behind the separator come four two-byte numbers and a packed byte, 9 bytes in all.
            // The packed byte gives the local table's presence and size in the same way as the
            // global one.
            if (at + 9 > gif.size()) break;
            const uint8_t packed = gif[at + 8];
            at += 9;
            if (packed & 0x80) at += 3u << ((packed & 7) + 1);
            ++at;  // the LZW minimum code size
            if (!skipBlocks(nullptr)) break;
        } else {
            break;  // the trailer, or damage
        }
    }
    return comments;
}

std::string VersionName(uint16_t version) {
    if (version == 6) return "GIF87a";
    if (version == 7) return "GIF89a";
    return "unknown";
}

// JSON strings hold Unicode text; a comment is bytes. Each byte becomes the
// code point of the same number (Latin-1), which every byte has and which
// maps back one to one; base64 gives the bytes for tools that want them.
std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        // Where char is signed, a byte such as 0xE9 would be negative and pass the test for ASCII,
        // so the comparison and shifts work on the unsigned value.
        const auto c = static_cast<uint8_t>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // 0xC3 0xA9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Uses the standard alphabet with = as padding, so the length is a multiple of 4; an empty comment
// gives an empty string.
std::string Base64(std::string_view bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make one 24-bit number, which is read six bits at a time from the top. The
        // bytes of "GIF" are 0x474946, which splits into 17, 52, 37 and 6, giving R0lG.
        const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out += kDigits[v >> (6 * k) & 63];
    }
    // One or two bytes may remain; the missing ones count as zero bits and padding fills the group
    // up to four characters. "GI" gives R0k= and "G" gives Rw==.
    const size_t left = bytes.size() - i;
    if (left > 0) {
        uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (left == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        out += kDigits[v >> 18 & 63];
        out += kDigits[v >> 12 & 63];
        out += left == 2 ? kDigits[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// One image as both queries see it. frame means something only when haveFrame is set; record
// supplies the colour depth in either case, and the size and interlacing when there is no frame.
struct ImageRow {
    uint32_t index = 0;
    FrameRecord frame{};
    bool haveFrame = false;
    GifFileInfo record{};
};

// Describe fills this before TextOf or JsonOf turns it into output, so both forms work from the
// same facts. stream counts only when haveFrames is set.
struct Description {
    std::string file;
    GifFileInfo first{};
    FrameRecord stream{};
    bool haveFrames = false;
    uint32_t imageCount = 0;
    std::vector<std::string> comments;
    std::vector<ImageRow> rows;
};

// A negative count means the file sets no loop, which is different from 0, an endless one. JsonOf
// keeps the two apart as null and 0.
std::string LoopText(int32_t loopCount) {
    if (loopCount < 0) return "none (plays once)";
    if (loopCount == 0) return "forever";
    return std::to_string(loopCount);
}

std::string TextOf(const Description& d) {
    std::string out;
    const auto line = [&](const char* name, const std::string& value) {
        // Only the fixed label goes through this buffer; the value is appended as a string, so its
        // length has no limit here.
        char head[32];
        std::snprintf(head, sizeof head, "%-16s", name);
        out += head + value + "\n";
    };
    line("file:", SafeForTerminal(d.file));
    line("version:", VersionName(d.first.gifVersion));
    if (d.haveFrames) {
        line("canvas:",
             std::to_string(d.stream.screenWidth) + " x " + std::to_string(d.stream.screenHeight));
        line("global colours:",
             d.stream.globalColors == 0 ? "none" : std::to_string(d.stream.globalColors));
        line("background:", d.stream.backgroundIndex < 0
                                ? "none"
                                : "index " + std::to_string(d.stream.backgroundIndex));
        line("loop count:", LoopText(d.stream.loopCount));
    }
    line("image count:", std::to_string(d.imageCount));
    if (d.comments.empty()) line("comment:", "(none)");
    for (const std::string& comment : d.comments) line("comment:", QuotedForTerminal(comment));
    if (d.rows.empty()) return out;
    // The column widths are repeated in the two row formats below, so all three have to change
    // together.
    out +=
        "image   left    top  width height depth  delay disposal transparent  local "
        "interlaced complete\n";
    for (const ImageRow& row : d.rows) {
        const FrameRecord& f = row.frame;
        char text[200];
        if (row.haveFrame) {
            const std::string transparent =
                f.transparentIndex < 0 ? "-" : std::to_string(f.transparentIndex);
            const std::string local = f.localColors == 0 ? "-" : std::to_string(f.localColors);
            std::snprintf(text, sizeof text,
                          "%5" PRIu32 " %6" PRIu32 " %6" PRIu32 " %6" PRIu32 " %6" PRIu32
                          " %5d %6" PRIu32 " %8" PRIu32 " %11s %6s %10s %8s\n",
                          row.index, f.left, f.top, f.width, f.height, row.record.colorDepth,
                          f.delay, f.disposal, transparent.c_str(), local.c_str(),
                          f.interlaced != 0 ? "yes" : "no", f.complete != 0 ? "yes" : "no");
        } else {
            // Describe gives up on a file when an existing frame query fails, so this branch
            // serves a plug-in that has no such query. Its information record still gives size,
            // depth and interlacing; the other columns show a question mark.
            std::snprintf(text, sizeof text,
                          "%5" PRIu32 " %6s %6s %6" PRIu32 " %6" PRIu32
                          " %5d %6s %8s %11s %6s "
                          "%10s %8s\n",
                          row.index, "?", "?", row.record.imageWidth, row.record.imageHeight,
                          row.record.colorDepth, "?", "?", "?", "?",
                          row.record.interlaceFlag != 0 ? "yes" : "no", "?");
        }
        out += text;
    }
    return out;
}

// Without an indent argument dump() writes no line breaks, so several files give one object per
// line.
std::string JsonOf(const Description& d) {
    // Keys in the order a reader expects them, not sorted.
    using json = nlohmann::ordered_json;
    json out;
    out["schema"] = "qxgif-info";
    out["schemaVersion"] = kInfoSchemaVersion;
    // dump() throws on text that is not valid UTF-8, and a file name may hold other bytes. A
    // reader gets the name's bytes back by turning each code point into one byte.
    out["file"] = Latin1ToUtf8(d.file);
    out["version"] = VersionName(d.first.gifVersion);
    out["imageCount"] = d.imageCount;
    if (d.haveFrames) {
        out["canvas"] = {{"width", d.stream.screenWidth}, {"height", d.stream.screenHeight}};
        out["globalColors"] = d.stream.globalColors;
        out["backgroundIndex"] =
            d.stream.backgroundIndex < 0 ? json(nullptr) : json(d.stream.backgroundIndex);
        out["loopCount"] = d.stream.loopCount < 0 ? json(nullptr) : json(d.stream.loopCount);
    } else {
        // The keys are present in both cases. A null canvas tells that there was no frame query,
        // while a null loopCount beside a filled canvas means that the file sets no loop.
        out["canvas"] = nullptr;
        out["globalColors"] = nullptr;
        out["backgroundIndex"] = nullptr;
        out["loopCount"] = nullptr;
    }
    // Starts as an array so that a GIF without comments gives [] and not null.
    json comments = json::array();
    for (const std::string& comment : d.comments) {
        comments.push_back({{"latin1", Latin1ToUtf8(comment)}, {"base64", Base64(comment)}});
    }
    out["comments"] = comments;
    json images = json::array();
    for (const ImageRow& row : d.rows) {
        json image;
        image["index"] = row.index;
        image["colorDepth"] = row.record.colorDepth;
        image["width"] = row.record.imageWidth;
        image["height"] = row.record.imageHeight;
        image["interlaced"] = row.record.interlaceFlag != 0;
        if (row.haveFrame) {
            const FrameRecord& f = row.frame;
            image["left"] = f.left;
            image["top"] = f.top;
            image["width"] = f.width;
            image["height"] = f.height;
            image["localColors"] = f.localColors;
            image["interlaced"] = f.interlaced != 0;
            image["disposal"] = f.disposal;
            image["delay"] = f.delay;
            image["transparentIndex"] =
                f.transparentIndex < 0 ? json(nullptr) : json(f.transparentIndex);
            image["userInput"] = f.userInput != 0;
            image["complete"] = f.complete != 0;
        }
        images.push_back(image);
    }
    out["images"] = images;
    return out.dump() + "\n";
}

// The version the signature names: 6 for GIF87a, 7 for GIF89a, as the
// plug-in's information record counts them.
uint16_t VersionOf(std::span<const uint8_t> gif) {
    if (gif.size() < 6 || !std::equal(gif.begin(), gif.begin() + 4, "GIF8")) return 0;
    if (gif[4] == '7' && gif[5] == 'a') return 6;
    if (gif[4] == '9' && gif[5] == 'a') return 7;
    return 0;
}

// The bits of the table an image uses: its own, else the global one (whose
// size field counts even when the screen has no table).
int TableBits(const FrameRecord& frame, std::span<const uint8_t> gif) {
    uint32_t colors = frame.localColors;
    if (colors == 0) colors = gif.size() > 10 ? 2u << (gif[10] & 7) : 2;
    int bits = 0;
    while ((1u << bits) < colors) ++bits;
    return bits;
}

// The frames to show: --image as given, else every frame of an animation
// and the only one of a still image. A number past the end is refused with
// the count.
bool ChosenRows(const Request& request, uint32_t count, const std::string& file,
                std::vector<uint32_t>* rows, std::string* error) {
    if (request.image.empty()) {
        for (uint32_t i = 0; i < count; ++i) rows->push_back(i);
        return true;
    }
    const FrameSelection selection = FrameSelection::Parse(request.image, "--image");
    if (selection.Resolve(count, rows, error)) return true;
    *error = file + " has " + std::to_string(count) + (count == 1 ? " image" : " images") + "; " +
             (selection.Single() && request.image != "last" ? "there is no image " + request.image
                                                            : *error);
    return false;
}

bool Describe(const GifPlugin& plugin, const Request& request, const std::string& file,
              std::string* text, std::string* error) {
    GifSource source;
    if (!OpenGifSource(file, request.memory, &source, error)) {
        *error = file + ": " + *error;
        return false;
    }
    // The comments and the header's fields are read from the bytes; every
    // other field comes from the reader, which walks the stream once.
    std::vector<uint8_t> bytes;
    if (source.memory) {
        (void)BytesOfBlock(source.block.Get(), &bytes);
    } else if (!ReadWholeFile(file, &bytes, error)) {
        *error = file + ": " + *error;
        return false;
    }
    GifReader reader(plugin);
    if (!reader.Open(source, 0, error)) {
        *error = "reading " + file + ": " + *error;
        return false;
    }
    Description d;
    d.file = file;
    d.first.gifVersion = VersionOf(bytes);
    d.haveFrames = true;
    d.stream = reader.Stream();
    d.imageCount = reader.Count();
    d.comments = CommentsOf(bytes);
    std::vector<uint32_t> chosen;
    if (!ChosenRows(request, d.imageCount, file, &chosen, error)) return false;
    // The depth an image reports is the largest of the header's colour
    // resolution and the tables of every image up to it.
    std::vector<int> depths;
    int depth = bytes.size() > 10 ? ((bytes[10] >> 4) & 7) + 1 : 1;
    for (const uint32_t i : chosen) {
        if (Interrupted()) {
            *error = "reading " + file + ": cancelled";
            return false;
        }
        ImageRow row;
        row.index = i;
        for (uint32_t k = static_cast<uint32_t>(depths.size()); k <= i; ++k) {
            FrameRecord earlier;
            if (!reader.Frame(k, &earlier)) {
                *error = "frame " + std::to_string(k) + " of " + file + ": " +
                         FailureText(plugin, "damaged");
                return false;
            }
            depth = std::max(depth, TableBits(earlier, bytes));
            depths.push_back(depth);
        }
        row.haveFrame = reader.Frame(i, &row.frame);
        row.record.colorDepth = static_cast<int16_t>(depths[i]);
        row.record.imageWidth = row.frame.width;
        row.record.imageHeight = row.frame.height;
        row.record.interlaceFlag = static_cast<uint16_t>(row.frame.interlaced != 0);
        d.rows.push_back(row);
    }
    *text = request.json ? JsonOf(d) : TextOf(d);
    return true;
}

Prepare Define(CLI::App* command) {
    auto request = std::make_shared<Request>();
    command->add_option("files", request->files);
    command->add_option("--image", request->image);
    command->add_flag("--json", request->json)->disable_flag_override();
    command->add_flag("--memory", request->memory)->disable_flag_override();
    return [request]() -> Job {
        if (request->files.empty()) throw UsageError{"missing FILE"};
        (void)FrameSelection::Parse(request->image, "--image");
        return [request](const GifPlugin& plugin, const GlobalOptions& global) {
            const size_t count = request->files.size();
            std::vector<std::string> texts(count);
            std::vector<char> done(count, 0);
            ProgressBar bar("Reading");
            const int code = RunBatchSynced(
                count, global.jobs, SyncMode::kNow, &bar,
                [&](size_t i, std::string* error) {
                    done[i] = Describe(plugin, *request, request->files[i], &texts[i], error);
                    return done[i] != 0;
                },
                request->files);
            if (Interrupted()) return code;
            // In the order given, whichever finished first; a file that
            // failed has its message on standard error instead.
            for (size_t i = 0; i < count; ++i) {
                if (done[i] == 0) continue;
                if (!request->json && count > 1 && i > 0) std::fputs("\n", stdout);
                std::fputs(texts[i].c_str(), stdout);
            }
            if (std::fflush(stdout) != 0) return Report("writing the information failed");
            return code;
        };
    };
}

}  // namespace

// The names above sit in an unnamed namespace, so each command can have its own kHelp, Request and
// Define; this entry is what hands them out.
CommandEntry InfoCommand() {
    return {"info", "show the canvas, loop count, images and comments of GIFs", kHelp, Define};
}

}  // namespace qxgif
