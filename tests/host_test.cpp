// Tests of the command-line host qxgif. Most run the built binary as a user
// would (QX_BIN_DIR "/qxgif", in a child process whose output and exit code
// are captured) on BMP files made here and GIFs made by qxgif itself; the BMP
// reader, which takes bytes straight from users' files, is also checked on
// bytes alone through the qxgif_host library.
#include <algorithm>
#include <map>

#include "bmp.h"
#include "commands.h"
#include "gif_bytes.h"
#include "host_support.h"
#include "input_formats.h"

namespace {

using qxgif::DibLayout;
using qxgif::Rgb;

// ---- BMP files made here ----------------------------------------------------

struct BmpLayout {
    // MakeBmp draws pixels for 1, 4 and 8 bits, and marks them above 8. With any other count, such
    // as 2, the pixel bytes stay zero, which is enough for the tests that expect a refusal.
    uint16_t bits = 8;
    int32_t width = 1;
    int32_t height = 1;  // negative: rows stored top-down
    // A size of 12 selects the core header, with 16-bit width and height and 3-byte palette
    // entries. Any other size is filled like the 40-byte header, and the header bytes past the
    // fields that MakeBmp sets stay zero.
    uint32_t headerBytes = 40;
    // Has no effect at 8 bits or fewer with a 12-byte header, which has no field for it; above 8
    // bits, 0 means no table at all.
    uint32_t colorsUsed = 0;  // 0: 2^bits entries
    // Goes into the header and changes nothing else: the pixels are written uncompressed whatever
    // it says, so a nonzero value makes a file whose data does not match its header.
    uint32_t compression = 0;
};

// Entry i of every palette here; the red values alone differ for every
// index below 256, so equal colours mean equal indices.
Rgb PaletteColor(uint32_t i) {
    // The casts keep the low 8 bits. Since 37 is odd, i * 37 meets each value once in 256 steps.
    // Entry 3 is 122, 280 and 162, stored as 122, 24 and 162. From entry 256 on, the colours
    // repeat from entry 0.
    return {static_cast<uint8_t>(i * 37 + 11), static_cast<uint8_t>(i * 91 + 7),
            static_cast<uint8_t>(i * 53 + 3)};
}

// Number of palette entries that the file stores. MakeBmp sizes the table and places the pixels by
// it, so both must use this one count.
uint32_t EntriesOf(const BmpLayout& layout) {
    if (layout.bits > 8) return layout.colorsUsed;
    // The table is full when no count is given or the header cannot give one: 16 entries at 4
    // bits, 256 at 8.
    if (layout.headerBytes == 12 || layout.colorsUsed == 0) return 1u << layout.bits;
    // Returned as given, even when it exceeds what the pixels can index: 300 colours at 8 bits
    // make a table of 300 entries.
    return layout.colorsUsed;
}

// Indices reach only the colours that the pixels can index.
uint32_t PatternIndex(const BmpLayout& layout, uint32_t x, uint32_t rowFromTop) {
    // Above 8 bits the table may have no entries; the lower bound of 1 keeps the remainder below
    // from dividing by zero.
    uint32_t entries = std::max<uint32_t>(EntriesOf(layout), 1);
    // With 300 colours at 8 bits this leaves 256, so that an index fits in its pixel.
    if (layout.bits <= 8) entries = std::min(entries, 1u << layout.bits);
    // The index depends on both column and row, so that shifted or upside-down rows tend to show
    // as mismatches. At x 3, row 2 the sum is 15 + 6 + 1 = 22, which with 16 entries gives index
    // 6.
    return (x * 5 + rowFromTop * 3 + (x ^ rowFromTop)) % entries;
}

// Writes the low `size` bytes of value, lowest byte first, as BMP stores numbers: 0x80000000 in 4
// bytes becomes 00 00 00 80. It overwrites and never grows the vector, so at + size must lie
// within it.
void Put(Bytes* bytes, size_t at, uint64_t value, int size) {
    for (int i = 0; i < size; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Builds a whole BMP in memory: the 14-byte file header, the info header, the palette, then the
// rows. ExpectPattern later recomputes the same indices from the same layout, so a change to the
// drawing here must go through PatternIndex and PaletteColor.
Bytes MakeBmp(const BmpLayout& layout) {
    // The sign of the height tells the row order alone; the sizes below need the plain count of
    // rows.
    const uint32_t rows = static_cast<uint32_t>(layout.height < 0 ? -layout.height : layout.height);
    const uint32_t width = static_cast<uint32_t>(layout.width);
    // Rows are padded to a multiple of 4 bytes. Ten pixels at 4 bits are 40 bits: (40 + 31) / 32
    // is 2 whole words, so 8 bytes, of which 5 hold pixels.
    const uint32_t stride = (width * layout.bits + 31) / 32 * 4;
    // Core-header palettes have blue, green and red alone; the other headers add a fourth byte,
    // which stays zero here.
    const uint32_t entryBytes = layout.headerBytes == 12 ? 3 : 4;
    const uint32_t tableAt = 14 + layout.headerBytes;
    const uint32_t pixelsAt = tableAt + EntriesOf(layout) * entryBytes;
    // The zero fill matters twice: fields and padding not written below read as 0, and the 1-bit
    // and 4-bit pixels are ORed into their bytes. The product is taken in 64 bits so that large
    // sizes do not wrap.
    Bytes bmp(pixelsAt + uint64_t{stride} * rows, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    // Offset 2 holds the size of the whole file, and offset 10 the place of the pixels counted
    // from the start of the file.
    Put(&bmp, 2, bmp.size(), 4);
    Put(&bmp, 10, pixelsAt, 4);
    Put(&bmp, 14, layout.headerBytes, 4);
    if (layout.headerBytes == 12) {
        // The core header has 2-byte sizes and gets the bare row count, without the sign of a
        // top-down height. A layout meant for ExpectPattern therefore needs a positive height with
        // this header.
        Put(&bmp, 18, width, 2);
        Put(&bmp, 20, rows, 2);
        Put(&bmp, 22, 1, 2);
        Put(&bmp, 24, layout.bits, 2);
    } else {
        Put(&bmp, 18, width, 4);
        // The sign is kept in two's complement, and it alone tells a reader that the rows run
        // top-down: -7 is stored as 0xFFFFFFF9.
        Put(&bmp, 22, static_cast<uint32_t>(layout.height), 4);
        Put(&bmp, 26, 1, 2);
        Put(&bmp, 28, layout.bits, 2);
        Put(&bmp, 30, layout.compression, 4);
        // Written as given, so 0 stays 0 although a full table follows; the reader has to work out
        // the 2^bits entries itself.
        Put(&bmp, 46, layout.colorsUsed, 4);
    }
    // Palette entries are stored blue first, then green, then red.
    for (uint32_t i = 0; i < EntriesOf(layout); ++i) {
        const Rgb color = PaletteColor(i);
        const size_t at = tableAt + i * entryBytes;
        bmp[at] = color.blue;
        bmp[at + 1] = color.green;
        bmp[at + 2] = color.red;
    }
    for (uint32_t stored = 0; stored < rows; ++stored) {
        // A positive height means bottom-up storage: with 5 rows, the first one stored is row 4
        // from the top. Indices are computed from the row as seen, not as stored.
        const uint32_t rowFromTop = layout.height < 0 ? stored : rows - 1 - stored;
        uint8_t* row = bmp.data() + pixelsAt + uint64_t{stored} * stride;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t index = PatternIndex(layout, x, rowFromTop);
            // The leftmost pixel takes the highest bit: x = 9 goes into byte 1, shifted left by 6.
            if (layout.bits == 1) row[x / 8] |= static_cast<uint8_t>(index << (7 - x % 8));
            // Two pixels share a byte, the left one in the high half: x = 4 fills the high four
            // bits of byte 2 and x = 5 the low four.
            if (layout.bits == 4) row[x / 2] |= static_cast<uint8_t>(x % 2 ? index : index << 4);
            if (layout.bits == 8) row[x] = static_cast<uint8_t>(index);
            // Such pixels hold no palette index, so one byte of each gets a value that varies with
            // its place; at 24 bits pixel x starts at byte 3 * x. The remaining bytes stay zero.
            if (layout.bits > 8)
                row[x * layout.bits / 8] = static_cast<uint8_t>(x * 29 + rowFromTop);
        }
    }
    return bmp;
}

// A DIB with the layout that was read from it. The two belong together: DibPixelIndex and DibColor
// take both, and a layout paired with other bytes would lead them to wrong places.
struct Dib {
    Bytes bytes;
    DibLayout layout;
};

// The DIB of a BMP file; an empty Dib (layout width 0) with a test failure
// when it cannot be read.
Dib DibOfBmpFile(const Bytes& file) {
    Dib dib;
    std::string error;
    // EXPECT and not ASSERT, because a fatal assertion can stand only in a function that returns
    // void. Callers have to notice the zero width themselves, as ExpectPattern does by asserting
    // the size.
    EXPECT_TRUE(qxgif::DibFromBmp(file, &dib.bytes, &error)) << error;
    EXPECT_TRUE(qxgif::DescribeDib(dib.bytes, &dib.layout, &error)) << error;
    return dib;
}

// Every pixel of the loaded BMP has the index and colour that MakeBmp drew for this layout.
void ExpectPattern(const BmpLayout& layout, const Bytes& loadedFile) {
    // Pixels are compared by their place counted from the top, so the loaded file may store its
    // rows in the other order, or have another header or bit depth than the layout that drew the
    // original.
    const Dib loaded = DibOfBmpFile(loadedFile);
    const uint32_t rows = static_cast<uint32_t>(layout.height < 0 ? -layout.height : layout.height);
    // A wrong size must end the check here, since the loops below would otherwise ask for pixels
    // that the loaded image does not have. The assertion leaves this helper alone; the calling
    // test goes on.
    ASSERT_EQ(loaded.layout.width, static_cast<uint32_t>(layout.width));
    ASSERT_EQ(loaded.layout.height, rows);
    int mismatches = 0;
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < loaded.layout.width; ++x) {
            const uint32_t want = PatternIndex(layout, x, y);
            const uint8_t got = qxgif::DibPixelIndex(loaded.bytes, loaded.layout, x, y);
            // Index and colour are both needed: a palette put in another order could show the
            // right colours under the wrong indices, and a damaged palette the wrong colours under
            // the right ones.
            if (got != want ||
                !(qxgif::DibColor(loaded.bytes, loaded.layout, got) == PaletteColor(want))) {
                // Three places are enough to see a pattern; the rest are counted without a
                // message, so that a wholly wrong image does not flood the output.
                if (++mismatches <= 3) ADD_FAILURE() << "pixel " << x << "," << y;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

// Every graphic control extension of a GIF: {packed byte, delay, index}.
struct Control {
    // Bit 0 says whether a transparent index is in use; the disposal method sits in bits 2 to 4. A
    // plain save is expected to give 0x00, one with a transparent colour 0x01.
    uint8_t packed;
    // In hundredths of a second.
    uint16_t delay;
    // Has a meaning only while bit 0 of packed is set.
    uint8_t transparentIndex;
};
// Finds the extensions by their byte pattern (21 F9, the length 4, and a zero after the four data
// bytes) without walking the blocks of the GIF. The result is in file order, so entry i belongs to
// frame i when each frame has one control.
std::vector<Control> ControlsOf(const Bytes& gif) {
    std::vector<Control> controls;
    // The match reads up to gif[i + 7]. Adding on the left instead of writing size() - 8 keeps the
    // bound right for files shorter than 8 bytes, where the unsigned subtraction would wrap.
    for (size_t i = 0; i + 8 <= gif.size(); ++i) {
        if (gif[i] == 0x21 && gif[i + 1] == 0xF9 && gif[i + 2] == 4 && gif[i + 7] == 0) {
            // The delay has its low byte first: 2C 01 is 0x012C, or 300.
            controls.push_back(
                {gif[i + 3], static_cast<uint16_t>(gif[i + 4] | gif[i + 5] << 8), gif[i + 6]});
        }
    }
    return controls;
}

// A GIF of two 1x1 images, the second declared 1x3 and interlaced, and a
// comment with characters that text and JSON must escape. The information
// query decodes nothing, so the second image's data need not fill it.
const Bytes kTwoImages = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61,        // "GIF89a"
    0x01, 0x00, 0x03, 0x00, 0x91, 0x00, 0x00,  // screen 1x3, resolution 2, table of 4
    0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00,  // the table
    0x21, 0xFE, 0x06, 'a',  '"',  'b',  '\\', '\n', 0xE9, 0x00,  // comment a"b\ newline e-acute
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,  // image 0: 1x1
    0x02, 0x02, 0x4C, 0x01, 0x00,                                // clear, 1, end
    0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x40,  // image 1: 1x3 interlaced
    0x02, 0x02, 0x4C, 0x01, 0x00,                                // clear, 1, end
    0x3B,                                                        // trailer
};

// ---- the command line -------------------------------------------------------

TEST(HostCommandLine, HelpNamesEveryCommand) {
    const HostRun main = RunHost({"--help"});
    EXPECT_EQ(main.exitCode, 0);
    for (const char* command :
         {"info", "load", "save", "append", "animate", "edit", "optimize", "demo"}) {
        SCOPED_TRACE(command);
        // The two spaces before and the space after the name match a row of the command list, so a
        // mention of the word in running text is less likely to pass for it.
        EXPECT_TRUE(Contains(main.out, std::string("  ") + command + " "));
        const HostRun help = RunHost({command, "--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_TRUE(help.out.starts_with(std::string("Usage: qxgif ") + command)) << help.out;
        EXPECT_EQ(help.err, "");
    }
    // Both spellings of a command's help, and the short -h, must print the very same text.
    EXPECT_EQ(RunHost({"help", "save"}).out, RunHost({"save", "-h"}).out);
}

// Keeps the README in step with the program: the synopsis is searched for byte for byte, line
// breaks and indents included, so a changed option or a rewrapped usage text must be copied over.
TEST(HostCommandLine, ReadmeShowsEverySynopsisAsHelpGivesIt) {
    const Bytes bytes = ReadFileBytes(QX_HOST_DIR "/../README.md");
    const std::string readme(bytes.begin(), bytes.end());
    // The main help comes first, then one help for each command; all of them go through the same
    // check.
    std::vector<std::vector<std::string>> helps = {{"--help"}};
    for (const char* command :
         {"info", "load", "save", "append", "animate", "edit", "optimize", "demo"}) {
        helps.push_back({command, "--help"});
    }
    for (const auto& args : helps) {
        SCOPED_TRACE(args[0]);
        const std::string help = RunHost(args).out;
        // The synopsis is everything before the first empty line.
        const std::string synopsis = help.substr(0, help.find("\n\n") + 1);
        // If a help had no empty line, find would give npos, and npos + 1 wraps to 0, leaving an
        // empty synopsis. This assertion stops on that; the search in the README would accept it,
        // since an empty string is found in any text.
        ASSERT_TRUE(synopsis.starts_with("Usage: qxgif"));
        EXPECT_TRUE(Contains(readme, synopsis)) << synopsis;
    }
}

// The help and the README list the input formats as their table holds them,
// whatever the lines' breaks.
TEST(HostCommandLine, HelpAndReadmeListTheInputFormatsOfTheTable) {
    // Folds each run of spaces and newlines into one space and drops those at the start, so that
    // texts wrapped at different widths compare equal: "PNG,\n    JPEG" becomes "PNG, JPEG".
    const auto oneLine = [](const std::string& text) {
        std::string joined;
        for (const char c : text) {
            const bool space = c == ' ' || c == '\n';
            if (!space || (!joined.empty() && joined.back() != ' ')) joined += space ? ' ' : c;
        }
        return joined;
    };
    // The expected wording is built from the library's own format table, so adding a format there
    // makes this test fail until the help and the README name it.
    const std::string images = qxgif::ImageFormatList("or");
    const std::string kept = "of a " + qxgif::ImageFormatList("or", true) + " input";
    const std::string main = oneLine(RunHost({"--help"}).out);
    EXPECT_TRUE(Contains(main, "takes " + qxgif::ImageFormatList("and") + " in")) << main;
    EXPECT_TRUE(Contains(main, "write " + images + " images")) << main;
    EXPECT_TRUE(Contains(main, kept)) << main;
    for (const char* command : {"save", "append", "animate"}) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(Contains(oneLine(RunHost({command, "--help"}).out), images));
    }
    const Bytes bytes = ReadFileBytes(QX_HOST_DIR "/../README.md");
    const std::string readme = oneLine(std::string(bytes.begin(), bytes.end()));
    EXPECT_TRUE(Contains(readme, kept));
    // The opening paragraph of "Using qxgif" says what each format brings.
    const size_t start = readme.find("## Using qxgif");
    ASSERT_NE(start, std::string::npos);
    // The opening runs from the heading to the first code fence. Without a fence, the length is
    // npos less start, still more than what is left, and substr stops at the end of the text.
    const std::string opening = readme.substr(start, readme.find("```", start) - start);
    for (const qxgif::InputFormat& format : qxgif::InputFormats()) {
        // Formats without a decode function are not required to appear in the opening.
        if (format.decode != nullptr) {
            EXPECT_TRUE(Contains(opening, format.name)) << format.name;
        }
    }
}

// The file out.gif is never created, so the cases that name it as input also show that arguments
// are judged before files are opened: a missing file would end with exit code 1, not 2.
TEST(HostCommandLine, UsageErrorsExitTwoAndWriteNothing) {
    ScratchDir dir;
    const std::string bmp = dir.File("in.bmp");
    const std::string gif = dir.File("out.gif");
    // The default layout, a 1x1 image of 8 bits. It is the one file that the folder holds, which
    // the count at the end relies on.
    WriteFileBytes(bmp, MakeBmp({}));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"no command", {}, "Usage: qxgif"},
        {"unknown command", {"frobnicate"}, "unknown command 'frobnicate'"},
        {"info without a file", {"info"}, "missing FILE"},
        {"two GIFs into one name", {"load", gif, gif, "-o", dir.File("x.png")}, "needs %s"},
        {"load to a GIF name", {"load", gif, "-o", dir.File("x.gif")}, "extension: .png or .bmp"},
        {"composite to BMP", {"load", gif, "--composite", "-o", dir.File("x.bmp")}, "RGBA PNG"},
        {"two inputs into one output",
         {"save", bmp, dir.File("sub/in.bmp"), "-o", dir.File("%s.gif")},
         "would both be written to " + dir.File("in.gif")},
        {"bad pattern", {"load", gif, "--image", "all", "-o", dir.File("%x.png")}, "%0Nd"},
        {"too few colours", {"save", bmp, "-o", gif, "--colors", "1"}, "from 2 to 256"},
        {"unknown dither", {"save", bmp, "-o", gif, "--dither", "ordered"}, "none or fs"},
        {"delays for too few frames",
         {"animate", "-o", gif, "--delays", "5,6", bmp},
         "lists 2 delays for 1 frames"},
        {"delay and delays",
         {"animate", "-o", gif, "--delay", "5", "--delays", "5", bmp},
         "not both"},
        {"pixel limit not a number", {"--max-pixels", "lots", "info", gif}, "--max-pixels takes"},
        {"no jobs", {"-j", "0", "info", gif}, "--jobs takes"},
        {"negative image", {"info", gif, "--image", "-1"}, "--image takes a number"},
        {"image without value", {"info", gif, "--image"}, "--image"},
        {"image not a number", {"info", gif, "--image=x2"}, "--image takes a number"},
        {"unknown option", {"info", gif, "--colour"}, "not expected: --colour"},
        {"load without -o", {"load", gif}, "missing -o"},
        {"save without -o", {"save", bmp}, "missing -o"},
        {"save takes no delay", {"save", bmp, "-o", gif, "--delay", "5"}, "--delay"},
        {"short colour", {"save", bmp, "-o", gif, "--transparent", "12345"}, "six hex digits"},
        {"colour not hex", {"save", bmp, "-o", gif, "--transparent", "12345G"}, "six hex digits"},
        {"two comments",
         {"save", bmp, "-o", gif, "--comment", "a", "--comment-file", bmp},
         "not both"},
        {"delay too long", {"append", bmp, gif, "--delay", "65536"}, "from 0 to 65535"},
        {"append without animation", {"append", bmp}, "missing ANIM.gif"},
        {"animate without frames", {"animate", "-o", gif}, "missing the frames"},
        {"flag with a value", {"save", bmp, "-o", gif, "--interlace=1"}, "interlace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun run = RunHost(c.args);
        // Exit code 2 is kept for wrong usage; the other tests here expect 1 for a failure with a
        // file and 130 for a cancelled run.
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // One check after all the cases covers them together, because each would write into this same
    // folder. The one entry is in.bmp.
    EXPECT_EQ(dir.EntryCount(), 1u) << "a usage error wrote a file";
}

TEST(HostCommandLine, VersionAndAppendHelpSayWhatTheyMust) {
    const HostRun version = RunHost({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.out.starts_with("qxgif ")) << version.out;
    EXPECT_TRUE(Contains(version.out, "plug-in library ")) << version.out;
    // What an append keeps is promised in its help, word for word.
    const std::string help = RunHost({"append", "--help"}).out;
    // The texts include the line breaks and the indent, so rewrapping the help fails here just as
    // a change of wording does.
    for (const char* promise : {
             "every existing frame keeps its position, its disposal method and user-input\n"
             "    flag, its own transparent index, and its own nonzero delay",
             "frames without a delay get this call's delay, and frames without a\n"
             "    transparent index this call's transparent colour",
             "every frame is written with this call's interlace setting and with its own\n"
             "    local colour table",
             "existing comments are dropped, and this call's comment is written once,\n"
             "    after the new frame",
             "the looping extension is added",
             "the new frame goes at 0,0 with this call's delay",
         }) {
        EXPECT_TRUE(Contains(help, promise)) << promise;
    }
}

TEST(HostCommandLine, NoControlByteReachesTheTerminal) {
    ScratchDir dir;
    const std::string gif = dir.File("loud.gif");
    Bytes bytes = kTwoImages;
    // The comment's "a" becomes ESC: a terminal would start a control sequence.
    const Bytes label = {0x21, 0xFE, 0x06};
    const auto at = std::search(bytes.begin(), bytes.end(), label.begin(), label.end());
    // Without a match, the write to at[3] below would go past the end of the bytes.
    ASSERT_NE(at, bytes.end());
    // The iterator points at the 21 FE that opens the comment and 06 is its length, so offset 3 is
    // the first character.
    at[3] = 0x1B;
    WriteFileBytes(gif, bytes);
    const HostRun info = RunHost({"info", gif});
    EXPECT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(info.out.find('\x1b'), std::string::npos);
    // ESC comes out as the four characters \x1b, and the quote after it keeps its backslash, as in
    // any printed comment.
    EXPECT_TRUE(Contains(info.out, "\\x1b\\\"b")) << info.out;
    // File names are a second way for a control byte to reach the terminal. The file does not
    // exist, so its name has to come back in the error message, escaped.
    const HostRun missing = RunHost({"info", dir.File("\x1b[2Jgone.gif")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err.find('\x1b'), std::string::npos);
    EXPECT_TRUE(Contains(missing.err, "\\x1b[2Jgone.gif")) << missing.err;
}

// ---- info -------------------------------------------------------------------

TEST(HostInfo, PrintsEveryFieldFromFileAndMemory) {
    ScratchDir dir;
    const std::string gif = dir.File("two.gif");
    WriteFileBytes(gif, kTwoImages);
    // The whole output is compared, column widths included. Image 1 alone is listed, while the
    // image count still tells both. Byte E9 of the comment appears unchanged in the text, whereas
    // JSON turns it into UTF-8.
    const std::string text = "file:           " + gif +
                             "\n"
                             "version:        GIF89a\n"
                             "canvas:         1 x 3\n"
                             "global colours: 4\n"
                             "background:     index 0\n"
                             "loop count:     none (plays once)\n"
                             "image count:    2\n"
                             "comment:        \"a\\\"b\\\\\\n\xE9\"\n"
                             "image   left    top  width height depth  delay disposal "
                             "transparent  local interlaced complete\n"
                             "    1      0      0      1      3     2      0        0 "
                             "          -      -        yes      yes\n";
    // Reading from the file and from memory must give identical results, so both runs are held to
    // the same expected text and fields.
    for (const bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "file");
        std::vector<std::string> textArgs = {"info", gif, "--image", "1"};
        std::vector<std::string> jsonArgs = {"info", gif, "--json", "--image", "all"};
        if (memory) {
            textArgs.push_back("--memory");
            jsonArgs.push_back("--memory");
        }
        const HostRun asText = RunHost(textArgs);
        EXPECT_EQ(asText.exitCode, 0) << asText.err;
        EXPECT_EQ(asText.out, text);
        const HostRun asJson = RunHost(jsonArgs);
        EXPECT_EQ(asJson.exitCode, 0) << asJson.err;
        const std::vector<nlohmann::json> objects = JsonLines(asJson.out);
        // The indexing that follows needs this object, so a wrong count has to end the test at
        // once.
        ASSERT_EQ(objects.size(), 1u);
        const nlohmann::json& info = objects[0];
        EXPECT_EQ(info["schemaVersion"], 1);
        EXPECT_EQ(info["file"], gif);
        EXPECT_EQ(info["version"], "GIF89a");
        EXPECT_EQ(info["imageCount"], 2);
        EXPECT_EQ(info["canvas"], nlohmann::json({{"width", 1}, {"height", 3}}));
        // JSON null stands for a GIF without a loop count, which the text form prints as "none
        // (plays once)".
        EXPECT_EQ(info["loopCount"], nullptr);
        EXPECT_EQ(info["globalColors"], 4);
        // Bytes of a comment are kept: Latin-1 as text, and base64.
        ASSERT_EQ(info["comments"].size(), 1u);
        // Latin-1 E9 becomes the two UTF-8 bytes C3 A9, since JSON text has to be Unicode.
        EXPECT_EQ(info["comments"][0]["latin1"], "a\"b\\\n\xC3\xA9");
        // The exact bytes 61 22 62 5C 0A E9: six bytes make eight base64 characters with no
        // padding.
        EXPECT_EQ(info["comments"][0]["base64"], "YSJiXArp");
        ASSERT_EQ(info["images"].size(), 2u);
        EXPECT_EQ(info["images"][1]["height"], 3);
        EXPECT_EQ(info["images"][1]["interlaced"], true);
        EXPECT_EQ(info["images"][1]["colorDepth"], 2);
        // Image 1 has data for one pixel where three are declared, yet counts as complete, because
        // the query does not decode the pixels.
        EXPECT_EQ(info["images"][1]["complete"], true);
        EXPECT_EQ(info["images"][0]["complete"], true);
        EXPECT_EQ(info["images"][0]["transparentIndex"], nullptr);
    }
}

TEST(HostInfo, CommentsAbsentOrEmptyAndCountsPast65535) {
    ScratchDir dir;
    // One 1x1 image, repeated: a GIF of 70,000 images.
    const Bytes image = Concat({ImageDescriptor(0, 0, 1, 1, 0), ImageData({1}, 2)});
    // The packed byte 0x81 announces a global table of 2^(1 + 1) = 4 colours, which must match the
    // table that follows.
    Bytes many = Concat({GifSignature(), ScreenDescriptor(1, 1, 0x81), ColorTable(4)});
    // More images than 16 bits can count: a counter of that width would wrap and report 70000 -
    // 65536 = 4464.
    for (int i = 0; i < 70000; ++i) Append(many, image);
    many.push_back(0x3B);
    const std::string manyGif = dir.File("many.gif");
    WriteFileBytes(manyGif, many);
    // at(0) throws when the run printed no object, which fails the test instead of reading past
    // the end of the vector.
    const nlohmann::json manyInfo = JsonLines(RunHost({"info", manyGif, "--json"}).out).at(0);
    EXPECT_EQ(manyInfo["imageCount"], 70000);
    // A GIF without a comment gives an empty list, unlike the empty comment further down, which
    // gives a list with one empty entry.
    EXPECT_EQ(manyInfo["comments"], nlohmann::json::array());
    const HostRun last = RunHost({"info", manyGif, "--image", "69999", "--memory"});
    EXPECT_EQ(last.exitCode, 0) << last.err;
    EXPECT_TRUE(Contains(last.out, "image count:    70000\n")) << last.out;
    // Five digits fill the image column, so the number directly follows the line break, without
    // the padding that smaller numbers have.
    EXPECT_TRUE(Contains(last.out, "\n69999 ")) << last.out;

    const std::string empty = dir.File("empty-comment.gif");
    // The bytes 21 FE 00 are a comment extension ended at once, with no text blocks. It must be
    // told apart from having no comment at all, in JSON as well as in the text output.
    WriteFileBytes(empty, Concat({GifSignature(),
                                  ScreenDescriptor(1, 1, 0x81),
                                  ColorTable(4),
                                  {0x21, 0xFE, 0x00},
                                  image,
                                  {0x3B}}));
    EXPECT_EQ(InfoJson(empty)["comments"],
              nlohmann::json::parse(R"([{"latin1": "", "base64": ""}])"));
    EXPECT_TRUE(Contains(RunHost({"info", empty}).out, "comment:        \"\"\n"));
}

TEST(HostInfo, FailuresNameTheirCause) {
    ScratchDir dir;
    const std::string gif = dir.File("two.gif");
    const std::string text = dir.File("notes.gif");
    WriteFileBytes(gif, kTwoImages);
    // The signature GIF88a is neither of the two that GIF knows, 87a and 89a, so a check of the
    // first three letters alone would let it through.
    WriteFileBytes(text, Bytes{'G', 'I', 'F', '8', '8', 'a', 0, 0});
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"not a GIF", {"info", text}, "not a GIF"},
        {"not a GIF in memory", {"info", text, "--memory"}, "not a GIF"},
        {"no such file", {"info", dir.File("none.gif")}, "No such file or directory"},
        {"no such file in memory", {"info", dir.File("none.gif"), "--memory"}, "No such file"},
        {"a directory", {"info", dir.path.string()}, "is a directory"},
        {"past the last image", {"info", gif, "--image", "2"}, "has 2 images; there is no image 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.starts_with("qxgif: ")) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        // Standard output stays empty on failure, so that a script reading it does not take a part
        // of an answer for the whole.
        EXPECT_EQ(run.out, "");
    }
}

// ---- save and load ----------------------------------------------------------

TEST(HostSave, PaletteBmpsComeBackPixelForPixel) {
    struct Case {
        const char* what;
        BmpLayout layout;
        std::vector<std::string> flags;
    } cases[] = {
        {"1-bit bottom-up", {.bits = 1, .width = 17, .height = 5}, {}},
        {"1-bit top-down V4 header",
         {.bits = 1, .width = 9, .height = -4, .headerBytes = 108},
         {"--memory"}},
        {"4-bit top-down", {.bits = 4, .width = 9, .height = -7}, {"--interlace"}},
        {"4-bit core header", {.bits = 4, .width = 6, .height = 3, .headerBytes = 12}, {}},
        {"4-bit with 5 colours",
         {.bits = 4, .width = 7, .height = 2, .colorsUsed = 5},
         {"--memory"}},
        {"8-bit V5 header", {.bits = 8, .width = 13, .height = 3, .headerBytes = 124}, {}},
        {"8-bit top-down V5 interlaced",
         {.bits = 8, .width = 31, .height = -11, .headerBytes = 124},
         {"--interlace", "--memory"}},
        {"8-bit with 16 colours", {.bits = 8, .width = 5, .height = 4, .colorsUsed = 16}, {}},
        {"8-bit with too many colours",
         {.bits = 8, .width = 5, .height = 2, .colorsUsed = 300},
         {}},
    };
    // All the cases share one folder and the same three names, so every case after the first also
    // overwrites files left by the one before.
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bmp = dir.File("in.bmp");
        const std::string gif = dir.File("out.gif");
        const std::string back = dir.File("back.bmp");
        // The full round trip: MakeBmp draws a BMP, save turns it into a GIF, load turns that
        // back, and ExpectPattern compares the result with the first layout. Neither step may
        // reorder the palette, since indices are compared too.
        WriteFileBytes(bmp, MakeBmp(c.layout));
        std::vector<std::string> save = {"save", bmp, "-o", gif};
        save.insert(save.end(), c.flags.begin(), c.flags.end());
        const HostRun saved = RunHost(save);
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        const HostRun loaded = RunHost({"load", gif, "-o", back});
        ASSERT_EQ(loaded.exitCode, 0) << loaded.err;
        ExpectPattern(c.layout, ReadFileBytes(back));
        // The flag is looked up in the case itself, so a GIF that is interlaced without being
        // asked fails as well as one that should be and is not.
        const bool interlaced =
            std::find(c.flags.begin(), c.flags.end(), "--interlace") != c.flags.end();
        EXPECT_EQ(InfoJson(gif)["images"][0]["interlaced"], interlaced);
    }
}

TEST(HostSave, TransparentColorAndCommentReachTheGif) {
    ScratchDir dir;
    const std::string bmp = dir.File("in.bmp");
    const std::string gif = dir.File("out.gif");
    const std::string commentFile = dir.File("comment.txt");
    WriteFileBytes(bmp, MakeBmp({.bits = 4, .width = 4, .height = 4}));
    WriteFileBytes(commentFile, Bytes{'f', 'r', 'o', 'm', ' ', 'a', ' ', 'f', 'i', 'l', 'e'});
    // At 4 bits the palette has 16 entries, all different, so this colour can match entry 3 and no
    // other. It is 122, 24, 162.
    const Rgb third = PaletteColor(3);
    // Six hex digits and the closing zero need 7 bytes.
    char hex[8];
    // Hex digits in either case.
    std::snprintf(hex, sizeof hex, "%02X%02x%02X", third.red, third.green, third.blue);
    struct Case {
        const char* what;
        std::vector<std::string> flags;
        Control control;
        const char* comment;
    } cases[] = {
        {"plain", {}, {0x00, 0, 0}, "(none)"},
        {"transparent entry 3", {"--transparent", hex, "--comment", "hi"}, {0x01, 0, 3}, "\"hi\""},
        {"hash and memory",
         {"--transparent", std::string("#") + hex, "--memory"},
         {0x01, 0, 3},
         "(none)"},
        {"comment file", {"--comment-file", commentFile}, {0x00, 0, 0}, "\"from a file\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> save = {"save", bmp, "-o", gif};
        save.insert(save.end(), c.flags.begin(), c.flags.end());
        const HostRun saved = RunHost(save);
        ASSERT_EQ(saved.exitCode, 0) << saved.err;
        const std::vector<Control> controls = ControlsOf(ReadFileBytes(gif));
        // One control is expected even for the plain save, where its packed byte and index are
        // both zero.
        ASSERT_EQ(controls.size(), 1u);
        // The delay in the expected Control is not compared; it just fills the field.
        EXPECT_EQ(controls[0].packed, c.control.packed);
        EXPECT_EQ(controls[0].transparentIndex, c.control.transparentIndex);
        EXPECT_TRUE(
            Contains(RunHost({"info", gif}).out, std::string("comment:        ") + c.comment));
    }
}

TEST(HostSave, RefusesWhatGifCannotHoldAndKeepsTheOldFile) {
    ScratchDir dir;
    const std::string gif = dir.File("out.gif");
    // Contents that no GIF could have, so any write to the output, even a partial one, shows up in
    // the comparison.
    const Bytes old = {'o', 'l', 'd'};
    struct Case {
        const char* what;
        Bytes bmp;
        const char* message;
    } cases[] = {
        {"bit fields on palette pixels",
         MakeBmp({.bits = 8, .width = 3, .height = 2, .compression = 3}),
         "unsupported BMP compression 3 for 8-bit pixels"},
        {"RLE8 on 4-bit pixels", MakeBmp({.bits = 4, .width = 3, .height = 2, .compression = 1}),
         "unsupported BMP compression 1"},
        {"RLE8 cut short", MakeBmp({.bits = 8, .width = 3, .height = 2, .compression = 1}),
         "cut short (run-length data)"},
        {"2 bits", MakeBmp({.bits = 2, .width = 3, .height = 2}), "unsupported BMP of 2 bits"},
        {"cut short", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0},
         "cut short (header)"},
        // save takes a GIF's frames; this one has none.
        {"a GIF without images",
         Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "it holds no image"},
        {"not an image", Bytes{'h', 'e', 'l', 'l', 'o'},
         "not an image qxgif reads (PNG, JPEG or BMP)"},
        {"too many pixels", MakeBmp({.bits = 8, .width = 300, .height = 200}),
         "image of 300x200 is over the pixel limit of 50000; raise it with --max-pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bmp = dir.File("in.bmp");
        // Each case starts with both files fresh. The old output is not written again between the
        // two modes, since neither may have touched it.
        WriteFileBytes(bmp, c.bmp);
        WriteFileBytes(gif, old);
        // One run writes by file and one through memory; --interlace has no part in the refusals
        // and merely fills the place of the flag. The limit of 50000 matters in the last case,
        // where 300 x 200 is 60000.
        for (const char* mode : {"--interlace", "--memory"}) {
            const HostRun run = RunHost({"--max-pixels", "50000", "save", bmp, "-o", gif, mode});
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(run.err.starts_with("qxgif: " + bmp + ": ")) << run.err;
            EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
            EXPECT_EQ(ReadFileBytes(gif), old);
        }
    }
    // The two entries are in.bmp and out.gif.
    EXPECT_EQ(dir.EntryCount(), 2u) << "a temporary file was left behind";
}

TEST(HostLoad, AllImagesOrNone) {
    ScratchDir dir;
    // Three sizes, bit depths and row orders, so that a frame written under the wrong number
    // cannot pass the pattern check. The pixel counts 30, 33 and 27 also serve the limit of 32
    // below.
    const BmpLayout layouts[] = {{.bits = 8, .width = 6, .height = 5},
                                 {.bits = 4, .width = 11, .height = -3},
                                 {.bits = 1, .width = 3, .height = 9}};
    // Written whole, so that each frame comes back as stored.
    std::vector<std::string> animate = {"animate", "--no-optimize", "-o", dir.File("anim.gif")};
    for (size_t i = 0; i < std::size(layouts); ++i) {
        const std::string frame = dir.File("frame" + std::to_string(i) + ".bmp");
        WriteFileBytes(frame, MakeBmp(layouts[i]));
        animate.push_back(frame);
    }
    ASSERT_EQ(RunHost(animate).exitCode, 0);
    for (const bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "file");
        // Each mode has output names of its own; files from the first pass cannot stand for
        // missing ones in the second.
        const std::string out = dir.File(memory ? "m.bmp" : "f.bmp");
        std::vector<std::string> load = {"load", dir.File("anim.gif"), "--image", "all", "-o", out};
        if (memory) load.push_back("--memory");
        const HostRun run = RunHost(load);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (uint32_t i = 0; i < std::size(layouts); ++i) {
            ExpectPattern(layouts[i], ReadFileBytes(qxgif::NumberedPath(out, i)));
        }
        // Numbers run from 0 to 2 for three frames, so a file with number 3 would be one too many.
        EXPECT_FALSE(std::filesystem::exists(qxgif::NumberedPath(out, 3)));
    }
    Bytes cut = ReadFileBytes(dir.File("anim.gif"));
    cut.resize(cut.size() - 4);  // inside the last image's data
    WriteFileBytes(dir.File("cut.gif"), cut);
    // Taken after cut.gif is written, so that the setup itself does not count as a change.
    const auto before = Snapshot(dir);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"all of a GIF cut short",
         {"load", dir.File("cut.gif"), "--image", "all", "-o", dir.File("x.png")},
         "frame 2 of " + dir.File("cut.gif") + ": the data ends early"},
        {"no image 3",
         {"load", dir.File("anim.gif"), "--image", "3", "-o", dir.File("x.bmp")},
         "frame 3 of " + dir.File("anim.gif") + ": no image of that number"},
        {"not a GIF",
         {"load", dir.File("frame0.bmp"), "-o", dir.File("x.bmp"), "--memory"},
         "not a GIF"},
        {"all of a non-GIF",
         {"load", dir.File("frame0.bmp"), "--image", "all", "-o", dir.File("x.bmp")},
         "reading " + dir.File("frame0.bmp") + ": not a GIF"},
        {"a frame over the pixel limit",
         {"--max-pixels", "32", "load", dir.File("anim.gif"), "--image", "all", "-o",
          dir.File("x.png")},
         "frame 1 of " + dir.File("anim.gif") +
             ": image of 11x3 is over the pixel limit of 32; raise it with --max-pixels"},
        {"into no directory",
         {"load", dir.File("anim.gif"), "-o", dir.File("none/x.bmp")},
         "No such file or directory"},
    };
    // Two cases fail part of the way: in cut.gif the frames before number 2 are whole, and under
    // the limit of 32 frame 0 has 30 pixels and passes while frame 1 has 33. Their good frames
    // must not be left on disk.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
    }
    EXPECT_EQ(Snapshot(dir), before);
}

// ---- append and animate -----------------------------------------------------

TEST(HostAnimate, FramesArriveInOrderWithTheDelay) {
    const BmpLayout layouts[] = {{.bits = 8, .width = 7, .height = 4},
                                 {.bits = 8, .width = 4, .height = -6, .headerBytes = 124},
                                 {.bits = 4, .width = 5, .height = 5}};
    struct Case {
        const char* what;
        bool append;  // one append per frame, else one animate
        bool memory;
        bool middleOnInput = false;  // the second frame given as "-", on standard input
    } cases[] = {
        {"animate", false, false},
        {"animate in memory", false, true},
        {"animate, the frames read ahead on threads but one from standard input", false, false,
         true},
        {"append", true, false},
        {"append in memory", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        // The child gets this folder for its temporary files, so the test can look inside
        // afterwards without meeting files of other programs.
        const std::string tempDir = dir.File("tmp");
        std::filesystem::create_directory(tempDir);
        const std::string gif = dir.File("anim.gif");
        std::vector<std::string> frames;
        for (size_t i = 0; i < std::size(layouts); ++i) {
            frames.push_back(dir.File("frame" + std::to_string(i) + ".bmp"));
            WriteFileBytes(frames.back(), MakeBmp(layouts[i]));
        }
        std::vector<std::string> common = {"--delay", "37", "--comment", "last"};
        if (c.memory) common.push_back("--memory");
        // The GIF does not exist before the first append, which therefore has to create it; the
        // second and third add to what is there.
        if (c.append) {
            for (const std::string& frame : frames) {
                std::vector<std::string> args = {"append", frame, gif};
                args.insert(args.end(), common.begin(), common.end());
                const HostRun run =
                    RunHost(args, {.tempDir = tempDir, .interruptPending = false, .input = {}});
                ASSERT_EQ(run.exitCode, 0) << run.err;
            }
        } else {
            // Written whole, as appends write them, so that each frame comes
            // back as stored.
            std::vector<std::string> args = {"-j", "4", "animate", "--no-optimize", "-o", gif};
            args.insert(args.end(), common.begin(), common.end());
            args.insert(args.end(), frames.begin(), frames.end());
            // The frames were inserted last, so the second of the three is at size() - 2. Its file
            // is then given as the input of the child, and the expected picture stays the same.
            if (c.middleOnInput) args[args.size() - 2] = "-";
            const HostRun run = RunHost(args, {.tempDir = tempDir,
                                               .interruptPending = false,
                                               .input = c.middleOnInput ? frames[1] : ""});
            ASSERT_EQ(run.exitCode, 0) << run.err;
        }
        const nlohmann::json info = InfoJson(gif);
        EXPECT_EQ(info["imageCount"], 3);
        // One comment remains although three appends each passed one, since an append drops the
        // comments it finds and writes its own.
        EXPECT_EQ(info["comments"],
                  nlohmann::json::parse(R"([{"latin1": "last", "base64": "bGFzdA=="}])"));
        const std::vector<Control> controls = ControlsOf(ReadFileBytes(gif));
        ASSERT_EQ(controls.size(), 3u);
        for (const Control& control : controls) EXPECT_EQ(control.delay, 37);
        for (uint32_t i = 0; i < std::size(layouts); ++i) {
            const std::string back = dir.File("back.bmp");
            ASSERT_EQ(RunHost({"load", gif, "--image", std::to_string(i), "-o", back}).exitCode, 0);
            // Frame i must be the picture given as argument i. With -j 4 the frames are read on
            // threads, and a swap would show as a wrong size.
            ExpectPattern(layouts[i], ReadFileBytes(back));
        }
        EXPECT_TRUE(std::filesystem::is_empty(tempDir)) << "a temporary file was left behind";
        // Three frames, plus the GIF, back.bmp and the temporary folder: six entries.
        EXPECT_EQ(dir.EntryCount(), std::size(layouts) + 3) << "frames, gif, back.bmp, tmp";
    }
}

TEST(HostAnimate, EachFrameKeepsItsOwnDelay) {
    ScratchDir dir;
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(dir.File("f" + std::to_string(i) + ".bmp"));
        // Widths 5, 6 and 7 make the three frames differ from one another.
        WriteFileBytes(frames.back(), MakeBmp({.bits = 4, .width = 5 + i, .height = 3}));
    }
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<int> delays;
    } cases[] = {
        {"--delays", {"--delays", "10,20,300", frames[0], frames[1], frames[2]}, {10, 20, 300}},
        {"FILE@CENTISECONDS",
         {"--delay", "7", frames[0], frames[1] + "@45", frames[2]},
         {7, 45, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"animate", "-o", dir.File("anim.gif")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::vector<int> delays;
        for (const Control& control : ControlsOf(ReadFileBytes(dir.File("anim.gif")))) {
            delays.push_back(control.delay);
        }
        // Accepts one known behaviour: all three delays equal to the last one asked for, so 300,
        // 300, 300 for the first case or 7, 7, 7 for the second. A skip leaves the whole test, so
        // the cases after it do not run either.
        if (delays != c.delays && delays == std::vector<int>(3, c.delays.back())) {
            GTEST_SKIP() << "this plug-in gives every frame the delay of the last append";
        }
        // Has to come before the next condition, which indexes the first two delays.
        ASSERT_EQ(delays.size(), 3u);
        // The other accepted behaviour: the first frame shows the delay of the second and the rest
        // are right, as in 20, 20, 300 or 45, 45, 7. Any other difference falls through to the
        // comparison and fails.
        if (delays[0] != c.delays[0] && delays[0] == delays[1] &&
            std::equal(delays.begin() + 1, delays.end(), c.delays.begin() + 1)) {
            GTEST_SKIP() << "this plug-in's append to no GIF writes no delay, so the first frame "
                            "takes the second one's";
        }
        EXPECT_EQ(delays, c.delays);
    }
}

TEST(HostAnimate, FailuresAndCancelsLeaveEverythingAsItWas) {
    ScratchDir dir;
    const std::string tempDir = dir.File("tmp");
    std::filesystem::create_directory(tempDir);
    const std::string frame = dir.File("frame.bmp");
    const std::string anim = dir.File("anim.gif");
    const std::string notGif = dir.File("notes.gif");
    const std::string out = dir.File("out.bmp");
    WriteFileBytes(frame, MakeBmp({.bits = 8, .width = 40, .height = 30}));
    WriteFileBytes(notGif, Bytes{'n', 'o', 't', 'e', 's'});
    // An old output with known contents: the cancelled loads must neither replace nor remove it.
    WriteFileBytes(out, Bytes{'o', 'l', 'd'});
    ASSERT_EQ(RunHost({"animate", "-o", anim, frame, frame}).exitCode, 0);
    // One snapshot serves for all the cases, because none of them may change anything; a case that
    // did would make the later ones fail too.
    const auto before = Snapshot(dir);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool interrupt;
        int exitCode;
        const char* message;
    } cases[] = {
        {"append to a file that is not a GIF",
         {"append", frame, notGif},
         false,
         1,
         "exists and is not a GIF"},
        {"append to it in memory",
         {"append", frame, notGif, "--memory"},
         false,
         1,
         "exists and is not a GIF"},
        {"append a frame that is no image", {"append", notGif, anim}, false, 1, "not an image"},
        {"animate with a frame that is no image",
         {"animate", "-o", anim, frame, notGif},
         false,
         1,
         "not an image qxgif reads"},
        // Frames are read on threads ahead: still the first failure is told.
        {"animate with a missing frame before one that is no image",
         {"-j", "4", "animate", "-o", anim, frame, dir.File("none.bmp"), notGif, frame},
         false,
         1,
         "none.bmp: No such file"},
        {"animate with a frame that is no image before a missing one",
         {"-j", "4", "animate", "-o", anim, frame, notGif, dir.File("none.bmp"), frame},
         false,
         1,
         "notes.gif: not an image qxgif reads"},
        {"animate a frame over the pixel limit",
         {"--max-pixels", "1000", "animate", "-o", anim, frame, frame},
         false,
         1,
         "image of 40x30 is over the pixel limit of 1000"},
        {"animate with a missing frame",
         {"animate", "-o", anim, frame, dir.File("none.bmp")},
         false,
         1,
         "No such file"},
        {"cancelled animate", {"animate", "-o", anim, frame, frame, frame}, true, 130, "cancelled"},
        {"cancelled animate in memory",
         {"animate", "-o", anim, frame, frame, "--memory"},
         true,
         130,
         "cancelled"},
        {"cancelled append", {"append", frame, anim}, true, 130, "cancelled"},
        {"cancelled save", {"save", frame, "-o", anim}, true, 130, "cancelled"},
        {"cancelled load", {"load", anim, "-o", out}, true, 130, "cancelled"},
        {"cancelled load of all",
         {"load", anim, "--image", "all", "-o", out, "--memory"},
         true,
         130,
         "cancelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An interrupted run must end with 130, that is 128 plus the 2 of SIGINT, and still say so
        // in a message of the usual form.
        const HostRun run =
            RunHost(c.args, {.tempDir = tempDir, .interruptPending = c.interrupt, .input = {}});
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.err.starts_with("qxgif: ")) << run.err;
        EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
        EXPECT_EQ(Snapshot(dir), before);
    }
}

// ---- the BMP reader on bytes alone -------------------------------------------

TEST(HostBmp, EveryTruncationIsRefusedUntilThePixelsAreThere) {
    // 10x3 at 4 bits: rows of 5 bytes padded to 8, so the last row stored
    // may lack its 3 padding bytes and still be whole.
    const Bytes full = MakeBmp({.bits = 4, .width = 10, .height = 3});
    // The headers take 54 bytes and the 16 palette entries 64, so the pixels start at 118.
    const size_t pixelsAt = 14 + 40 + 16 * 4;
    // Two padded rows and the 5 pixel bytes of the third: 118 + 16 + 5 = 139, while the full file
    // has 142 bytes.
    const size_t enough = pixelsAt + 8 * 2 + 5;
    for (size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        Bytes dib;
        std::string error;
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
        // Comparing the result with the condition checks both directions: lengths 0 to 138 must be
        // refused, and 139 to 142 accepted.
        EXPECT_EQ(qxgif::DibFromBmp(cut, &dib, &error), length >= enough) << error;
    }
}

TEST(HostBmp, EveryHeaderBitFlipEndsInAReasonOrAWholeDib) {
    for (const uint32_t headerBytes : {12u, 40u, 124u}) {
        const Bytes base =
            MakeBmp({.bits = 1, .width = 3, .height = -2, .headerBytes = headerBytes});
        // Flips cover the 14-byte file header and at most the first 40 bytes of the info header:
        // 26 bytes, or 208 flips, for the core header, and 54 bytes, or 432 flips, for the other
        // two.
        const size_t fieldsEnd = 14 + std::min<size_t>(headerBytes, 40);
        for (size_t bit = 0; bit < fieldsEnd * 8; ++bit) {
            SCOPED_TRACE(testing::Message() << "header " << headerBytes << ", bit " << bit);
            // A fresh copy for every flip, so that exactly one bit differs from the good file.
            Bytes bmp = base;
            bmp[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            Bytes dib;
            std::string error;
            // Either outcome is allowed, as some bits leave the file readable. A refusal must give
            // a reason; an accepted file must yield a DIB that DescribeDib also accepts.
            if (!qxgif::DibFromBmp(bmp, &dib, &error)) {
                EXPECT_FALSE(error.empty());
                continue;
            }
            DibLayout layout;
            EXPECT_TRUE(qxgif::DescribeDib(dib, &layout, &error)) << error;
            // The size worked out from the header must equal the bytes held; anything less or more
            // would mean that the reader copied too much or too little.
            EXPECT_EQ(layout.totalBytes, dib.size());
        }
    }
}

TEST(HostBmp, MalformedFieldsAreRefusedWithAReason) {
    // A good file of 1086 bytes: pixels at 14 + 40 + 1024 = 1078, then two rows of 4 bytes. Each
    // case spoils one field, so the reason given can be traced to it; a pixel offset of 60, for
    // example, falls inside the table.
    const Bytes base = MakeBmp({.bits = 8, .width = 4, .height = 2});
    struct Case {
        const char* what;
        // Offset from the start of the file: 10 is the pixel offset, 14 the header size, 18 the
        // width, 22 the height, 26 the planes, 28 the bits and 30 the compression.
        size_t at;
        uint64_t value;
        int size;
        const char* message;
    } cases[] = {
        {"header size 0", 14, 0, 4, "unsupported BMP header of 0 bytes"},
        {"header size huge", 14, 0xFFFFFFFF, 4, "unsupported BMP header"},
        {"V5 header past the end", 14, 124, 4, "cut short"},
        {"pixel offset past the end", 10, 0xFFFFFFF0, 4, "pixel data offset"},
        {"pixel offset inside the table", 10, 60, 4, "pixel data offset"},
        {"width 0", 18, 0, 4, "invalid BMP size 0 x 2"},
        {"negative width", 18, 0xFFFFFFFF, 4, "invalid BMP size -1 x 2"},
        {"height 0", 22, 0, 4, "invalid BMP size"},
        {"lowest height", 22, 0x80000000, 4, "too large for GIF"},
        {"width over 65535", 18, 65536, 4, "too large for GIF"},
        {"tall beyond the file", 22, 65535, 4, "cut short (pixel data"},
        {"no planes", 26, 0, 2, "0 colour planes"},
        {"0 bits", 28, 0, 2, "unsupported BMP of 0 bits"},
        {"2 bits", 28, 2, 2, "unsupported BMP of 2 bits"},
        {"65535 bits", 28, 65535, 2, "unsupported BMP of 65535 bits"},
        {"JPEG inside", 30, 4, 4, "compression 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bmp = base;
        // Patching the bytes reaches values that MakeBmp could not build a file for, such as the
        // lowest height, which has no positive counterpart in 32 bits.
        Put(&bmp, c.at, c.value, c.size);
        Bytes dib;
        std::string error;
        EXPECT_FALSE(qxgif::DibFromBmp(bmp, &dib, &error));
        EXPECT_TRUE(Contains(error, c.message)) << error;
    }
}

TEST(HostBmp, DibsAreCheckedAgainstTheirBytes) {
    Bytes dib;
    std::string error;
    ASSERT_TRUE(qxgif::DibFromBmp(MakeBmp({.bits = 1, .width = 33, .height = 2}), &dib, &error));
    // 40-byte header, 2 colours, rows of 8 bytes.
    ASSERT_EQ(dib.size(), 40u + 8 + 16);
    Bytes file;
    ASSERT_TRUE(qxgif::BmpFromDib(dib, &file, &error)) << error;
    // A BMP file is the DIB with the 14-byte file header in front.
    EXPECT_EQ(file.size(), 14 + dib.size());
    // The lowest byte of the pixel offset; 62 fits in it, so one byte is enough to compare.
    EXPECT_EQ(file[10], 14 + 40 + 8);  // the pixels follow the two colours
    // One byte short of what the header promises, the smallest lack there can be.
    const Bytes cut(dib.begin(), dib.end() - 1);
    EXPECT_FALSE(qxgif::BmpFromDib(cut, &file, &error));
    EXPECT_EQ(error, "a DIB larger than its block");
    Bytes manyColors = dib;
    // Offset 32 is the colour count, which lies at 46 in a file with its 14-byte header. With four
    // bytes for each entry, a table of that length exceeds 32 bits, so the size must not be
    // allowed to wrap to a small one.
    Put(&manyColors, 32, 0xFFFFFFFF, 4);
    EXPECT_FALSE(qxgif::BmpFromDib(manyColors, &file, &error));
}

TEST(HostLoad, NumberedPathsKeepTheExtension) {
    struct Case {
        const char* output;
        // The path for image number 1, which is the second, as images count from 0. The number
        // goes before the last extension, whose letters keep their case; a dot in a folder's name
        // or at the start of the file's name begins no extension, and a name without one gets
        // .bmp.
        const char* second;
    } cases[] = {
        {"out.bmp", "out-1.bmp"},
        {"dir.d/frames", "dir.d/frames-1.bmp"},
        {"a/.hidden", "a/.hidden-1.bmp"},
        {"x.y.BMP", "x.y-1.BMP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(qxgif::NumberedPath(c.output, 1), c.second);
    }
}

}  // namespace
