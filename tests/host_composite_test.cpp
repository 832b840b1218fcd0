// load --composite against the two references people compare with:
// ImageMagick's -coalesce and Pillow (where no image has covered the canvas
// yet, against what browsers show), on animations built here (offsets,
// every disposal method, transparency, a local table, interlacing, a first
// frame smaller than the canvas) and on the reference GIFs of tests/data.
// Each tool is run as a user would run it; a test skips when its tool is
// missing (Debian: imagemagick, python3-pil).
#include <filesystem>

#include "gif_bytes.h"
#include "host_support.h"

namespace {

namespace fs = std::filesystem;

bool ToolWorks(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool HaveImageMagick() { return ToolWorks("convert -version"); }
bool HavePillow() { return ToolWorks("/usr/bin/python3 -c 'import PIL'"); }

struct Frame {
    uint16_t left, top, width, height;
    uint8_t disposal;
    int transparent;  // -1: none
    Bytes pixels;
    int localEntries = 0;
    bool interlaced = false;
};

Bytes GraphicControlOf(const Frame& frame) {
    const auto packed =
        static_cast<uint8_t>(frame.disposal << 2 | (frame.transparent >= 0 ? 1 : 0));
    return {0x21,
            0xF9,
            0x04,
            packed,
            10,
            0,
            static_cast<uint8_t>(frame.transparent >= 0 ? frame.transparent : 0),
            0};
}

// An animation on a canvas of width x height with a global table of 8.
Bytes Animation(uint16_t width, uint16_t height, uint8_t background,
                const std::vector<Frame>& frames) {
    Bytes out = GifSignature("GIF89a");
    Bytes screen =
        ScreenDescriptor(width, height, static_cast<uint8_t>(0x80 | 0x70 | TableSizeField(8)));
    screen[5] = background;
    Append(out, screen);
    Append(out, ColorTable(8));
    Append(out, {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03,
                 0x01, 0x00, 0x00, 0x00});
    for (const Frame& frame : frames) {
        Append(out, GraphicControlOf(frame));
        uint8_t packed = frame.interlaced ? 0x40 : 0x00;
        if (frame.localEntries > 0) {
            packed |= static_cast<uint8_t>(0x80 | TableSizeField(frame.localEntries));
        }
        Append(out, ImageDescriptor(frame.left, frame.top, frame.width, frame.height, packed));
        if (frame.localEntries > 0) Append(out, ColorTable(frame.localEntries, 5));
        const Bytes order = frame.interlaced
                                ? InterlaceRows(frame.pixels, frame.width, frame.height)
                                : frame.pixels;
        Append(out,
               ImageData(order, MinCodeSizeFor(frame.localEntries > 0 ? frame.localEntries : 8)));
    }
    out.push_back(0x3B);
    return out;
}

// Pixels 1..7 in a pattern, with index hole wherever (x + y) % 3 == 0 (no
// holes when hole is -1).
Bytes Pixels(int width, int height, int seed, int hole = -1) {
    Bytes out;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool gap = hole >= 0 && (x + y) % 3 == 0;
            out.push_back(static_cast<uint8_t>(gap ? hole : (x * y + x + seed) % 7 + 1));
        }
    }
    return out;
}

// RGBA frames with every fully transparent pixel made (0,0,0,0): what the
// tools put under alpha 0 is not part of the picture.
std::vector<Bytes> Normalised(std::vector<Bytes> frames) {
    for (Bytes& frame : frames) {
        for (size_t i = 0; i + 3 < frame.size(); i += 4) {
            if (frame[i + 3] == 0)
                std::fill_n(frame.begin() + static_cast<std::ptrdiff_t>(i), 4, 0);
        }
    }
    return frames;
}

std::vector<Bytes> ReadFrames(const ScratchDir& dir, const std::string& prefix) {
    std::vector<Bytes> frames;
    for (int i = 0;; ++i) {
        const std::string path = dir.File(prefix + std::to_string(i) + ".png");
        if (!fs::exists(path)) break;
        frames.push_back(PngPixels(ReadFileBytes(path)));
    }
    return Normalised(frames);
}

std::vector<Bytes> OursOf(const ScratchDir& dir, const std::string& gif) {
    const HostRun run =
        RunHost({"load", gif, "--image", "all", "--composite", "-o", dir.File("q-%d.png")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return ReadFrames(dir, "q-");
}

std::vector<Bytes> ImageMagickOf(const ScratchDir& dir, const std::string& gif) {
    const std::string command = "convert '" + gif + "' -coalesce '" + dir.File("im-%d.png") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFrames(dir, "im-");
}

std::vector<Bytes> PillowOf(const ScratchDir& dir, const std::string& gif) {
    const std::string command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image, ImageSequence\n"
        "for i, f in enumerate(ImageSequence.Iterator(Image.open(sys.argv[1]))):\n"
        "    f.convert('RGBA').save(sys.argv[2] % i)\" '" +
        gif + "' '" + dir.File("pil-%d.png") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFrames(dir, "pil-");
}

struct Reference {
    const char* what;
    uint16_t width, height;
    uint8_t background;
    std::vector<Frame> frames;
    bool pillowAgrees;  // false where Pillow and ImageMagick part ways
};

std::vector<Reference> References() {
    return {
        {"disposal 1 over a full first frame with offsets and holes",
         12,
         10,
         0,
         {{0, 0, 12, 10, 1, -1, Pixels(12, 10, 0)},
          {2, 3, 5, 4, 1, 0, Pixels(5, 4, 1, 0)},
          {6, 1, 4, 6, 1, -1, Pixels(4, 6, 2)}},
         true},
        {"disposal 2 of transparent frames",
         12,
         10,
         0,
         {{0, 0, 12, 10, 1, 0, Pixels(12, 10, 0, 0)},
          {2, 3, 5, 4, 2, 0, Pixels(5, 4, 1, 0)},
          {4, 2, 6, 6, 1, 0, Pixels(6, 6, 2, 0)}},
         true},
        {"disposal 3 twice in a row",
         12,
         10,
         0,
         {{0, 0, 12, 10, 1, -1, Pixels(12, 10, 0)},
          {1, 1, 6, 5, 3, 0, Pixels(6, 5, 3, 0)},
          {5, 4, 7, 6, 3, 0, Pixels(7, 6, 4, 0)},
          {3, 0, 4, 4, 1, -1, Pixels(4, 4, 5)}},
         true},
        {"disposal 3 on the first frame",
         12,
         10,
         0,
         {{0, 0, 12, 10, 3, 0, Pixels(12, 10, 0, 0)}, {4, 3, 5, 4, 1, 0, Pixels(5, 4, 1, 0)}},
         true},
        {"a small first frame over background 0",
         12,
         10,
         0,
         {{2, 2, 5, 5, 1, -1, Pixels(5, 5, 0)}, {4, 3, 5, 4, 1, -1, Pixels(5, 4, 1)}},
         true},
        {"a small transparent first frame over background 2",
         12,
         10,
         2,
         {{2, 2, 5, 5, 1, 0, Pixels(5, 5, 0, 0)}, {4, 3, 5, 4, 1, -1, Pixels(5, 4, 1)}},
         true},
        {"a local table and an interlaced frame",
         12,
         10,
         0,
         {{0, 0, 12, 10, 1, 0, Pixels(12, 10, 2)},
          {3, 2, 6, 7, 1, 3, Pixels(6, 7, 4, 3), 16},
          {3, 1, 8, 8, 2, 0, Pixels(8, 8, 1, 0), 0, true},
          {0, 0, 4, 4, 1, -1, Pixels(4, 4, 6)}},
         true},
        // Here Pillow and ImageMagick part ways, and qxgif follows
        // ImageMagick and the browsers: a frame disposed to the background
        // leaves transparency (Pillow: the background colour, or the old
        // pixels when the first frame had no transparent index). Under a
        // first frame without transparency the tools paint the background
        // colour (Pillow: entry 0) where qxgif, as browsers, leaves the
        // canvas transparent: UncoveredAsBrowsersShowIt.
        {"disposal 2 of an opaque frame",
         12,
         10,
         0,
         {{0, 0, 12, 10, 1, -1, Pixels(12, 10, 0)},
          {2, 3, 5, 4, 2, -1, Pixels(5, 4, 1)},
          {4, 2, 6, 6, 1, 0, Pixels(6, 6, 2, 0)}},
         false},
        {"disposal 2 of a frame partly off the canvas",
         12,
         10,
         0,
         {{0, 0, 12, 10, 1, -1, Pixels(12, 10, 2)},
          {7, 5, 8, 9, 2, 0, Pixels(8, 9, 1, 0), 0, true},
          {0, 0, 4, 4, 1, -1, Pixels(4, 4, 6)}},
         false},
        {"a small first frame over background 2",
         12,
         10,
         2,
         {{2, 2, 5, 5, 1, -1, Pixels(5, 5, 0)}, {4, 3, 5, 4, 1, -1, Pixels(5, 4, 1)}},
         false},
    };
}

// The tools' frames with every pixel that still shows the canvas as it was
// before the first image made transparent. The tools start from the
// background colour when the first image has no transparent index; the
// plug-in's compose starts from a transparent canvas, as browsers show it.
// Which pixels those are follows the images as stored (qxgif load) and
// their disposal.
std::vector<Bytes> UncoveredAsBrowsersShowIt(std::vector<Bytes> frames, const std::string& gif) {
    const nlohmann::json info = InfoJson(gif);
    const uint32_t width = info["canvas"]["width"];
    const uint32_t height = info["canvas"]["height"];
    ScratchDir raw;
    EXPECT_EQ(RunHost({"load", gif, "--image", "all", "-o", raw.File("r-%d.png")}).exitCode, 0);
    std::vector<bool> initial(uint64_t{width} * height, true);
    for (size_t i = 0; i < frames.size() && i < info["images"].size(); ++i) {
        const nlohmann::json& image = info["images"][i];
        const uint32_t left = image["left"];
        const uint32_t top = image["top"];
        const uint32_t imageWidth = image["width"];
        const Bytes pixels = PngPixels(ReadFileBytes(raw.File("r-" + std::to_string(i) + ".png")));
        const uint32_t right = std::min<uint32_t>(width, left + imageWidth);
        const uint32_t bottom = std::min<uint32_t>(height, top + image["height"].get<uint32_t>());
        const std::vector<bool> before = initial;
        for (uint32_t y = top; y < bottom; ++y) {
            for (uint32_t x = left; x < right; ++x) {
                const uint64_t at = (uint64_t{y - top} * imageWidth + (x - left)) * 4 + 3;
                if (at < pixels.size() && pixels[at] != 0) initial[uint64_t{y} * width + x] = false;
            }
        }
        for (uint64_t p = 0; p < initial.size() && p * 4 + 3 < frames[i].size(); ++p) {
            if (initial[p])
                std::fill_n(frames[i].begin() + static_cast<std::ptrdiff_t>(p * 4), 4, 0);
        }
        if (image["disposal"] == 2) {
            // Cleared to transparent by every reader alike.
            for (uint32_t y = top; y < bottom; ++y) {
                for (uint32_t x = left; x < right; ++x) initial[uint64_t{y} * width + x] = false;
            }
        } else if (image["disposal"] == 3) {
            initial = before;
        }
    }
    return frames;
}

void ExpectSameFrames(const std::vector<Bytes>& ours, const std::vector<Bytes>& theirs,
                      const char* tool) {
    ASSERT_EQ(ours.size(), theirs.size()) << tool;
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_TRUE(ours[i] == theirs[i]) << tool << " differs on frame " << i;
    }
}

TEST(HostComposite, FramesAsImageMagickCoalescesThem) {
    if (!HaveImageMagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    for (const Reference& reference : References()) {
        SCOPED_TRACE(reference.what);
        ScratchDir dir;
        const std::string gif = dir.File("anim.gif");
        WriteFileBytes(gif, Animation(reference.width, reference.height, reference.background,
                                      reference.frames));
        ExpectSameFrames(OursOf(dir, gif), UncoveredAsBrowsersShowIt(ImageMagickOf(dir, gif), gif),
                         "ImageMagick");
    }
}

TEST(HostComposite, FramesAsPillowShowsThem) {
    if (!HavePillow()) GTEST_SKIP() << "Pillow for /usr/bin/python3 is not installed";
    for (const Reference& reference : References()) {
        if (!reference.pillowAgrees) continue;
        SCOPED_TRACE(reference.what);
        ScratchDir dir;
        const std::string gif = dir.File("anim.gif");
        WriteFileBytes(gif, Animation(reference.width, reference.height, reference.background,
                                      reference.frames));
        ExpectSameFrames(OursOf(dir, gif), UncoveredAsBrowsersShowIt(PillowOf(dir, gif), gif),
                         "Pillow");
    }
}

TEST(HostComposite, ReferenceGifsAsBothToolsShowThem) {
    const bool magick = HaveImageMagick();
    const bool pillow = HavePillow();
    if (!magick && !pillow) GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
    for (const auto& entry : fs::directory_iterator(QX_TEST_DATA_DIR)) {
        if (entry.path().extension() != ".gif") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ScratchDir dir;
        const std::vector<Bytes> ours = OursOf(dir, entry.path().string());
        const std::string gif = entry.path().string();
        if (magick) {
            ExpectSameFrames(ours, UncoveredAsBrowsersShowIt(ImageMagickOf(dir, gif), gif),
                             "ImageMagick");
        }
        // Both dispose an opaque frame to the background, where Pillow's rules
        // differ from ImageMagick's and the browsers' (and ours): see the
        // built references above whose Pillow comparison is left out.
        const bool pillowDiffers = entry.path().filename() == "imagick_anim_dispose_48x36.gif" ||
                                   entry.path().filename() == "gifsicle_anim_screen_40x32.gif";
        if (pillow && !pillowDiffers) {
            ExpectSameFrames(ours, UncoveredAsBrowsersShowIt(PillowOf(dir, gif), gif), "Pillow");
        }
    }
}

}  // namespace
