// A memory block is read where it is, not copied: every read must stop at
// the end of its data, and what the readers see there must be what they see
// of a file, which is copied whole with zero bytes after it. Each load and
// query of a GIF cut at every length runs on a block whose data ends exactly
// at the end of a page with an inaccessible page after it, and must give
// the result, status, progress reports and information of the same bytes
// read from a file.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>

#include "gif_bytes.h"
#include "read/gif_read.h"
#include "test_support.h"

// ---- Blocks that end at a guard page -----------------------------------------
// The test binary defines GlobalLock itself, so the plug-in's locks land here
// first. A lock of the guarded block still counts in the platform, but
// returns a copy of its data placed so that the data ends at a page end, with
// the next page inaccessible: a read past the data faults.
namespace {

struct GuardedBlock {
    HGLOBAL block = 0;
    uint8_t* region = nullptr;
    size_t regionBytes = 0;
    uint8_t* data = nullptr;
};
GuardedBlock* guarded = nullptr;

}  // namespace

extern "C" QX_EXPORT void* QXAPI GlobalLock(HGLOBAL block) {
    using LockProc = void* (*)(HGLOBAL);
    static LockProc realLock = reinterpret_cast<LockProc>(dlsym(RTLD_NEXT, "GlobalLock"));
    void* address = realLock(block);
    if (address != nullptr && guarded != nullptr && block == guarded->block) return guarded->data;
    return address;
}

namespace {

// A movable block holding bytes whose locks, while it lives, show a copy that
// ends at a guard page.
class GuardedSource {
   public:
    explicit GuardedSource(const Bytes& bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t dataPages = (bytes.size() + page - 1) / page;
        guard_.regionBytes = (dataPages + 1) * page;
        void* region = mmap(nullptr, guard_.regionBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(region, MAP_FAILED);
        if (region == MAP_FAILED) return;
        guard_.region = static_cast<uint8_t*>(region);
        uint8_t* guardPage = guard_.region + dataPages * page;
        EXPECT_EQ(mprotect(guardPage, page, PROT_NONE), 0);
        guard_.data = guardPage - bytes.size();
        if (!bytes.empty()) std::memcpy(guard_.data, bytes.data(), bytes.size());
        guard_.block = BlockFromBytes(bytes);
        guarded = &guard_;
    }
    ~GuardedSource() {
        guarded = nullptr;
        if (guard_.block != 0) GlobalFree(guard_.block);
        if (guard_.region != nullptr) munmap(guard_.region, guard_.regionBytes);
    }
    GuardedSource(const GuardedSource&) = delete;
    GuardedSource& operator=(const GuardedSource&) = delete;
    HGLOBAL block() const { return guard_.block; }

   private:
    GuardedBlock guard_;
};

class ReadInPlace : public LeakCheckedTest {};

// Everything a load or a query shows.
struct Outcome {
    int64_t result = 0;
    int32_t status = -1;
    Bytes output;  // the DIB or the information record
    std::vector<int32_t> reports;

    bool operator==(const Outcome& other) const {
        return result == other.result && status == other.status && output == other.output &&
               reports == other.reports;
    }
};

Outcome Load(const char* name, HGLOBAL block, int32_t index) {
    ProgressLog log;
    SetErrorStatus(6);
    Outcome outcome;
    HGLOBAL dib = GifLoadImage(name, block, index, log.param);
    outcome.result = dib != 0;
    outcome.status = QXGetErrorStatus();
    if (dib != 0) {
        outcome.output = BytesOfBlock(dib);
        GlobalFree(dib);
    }
    for (const auto& report : log.reports) outcome.reports.push_back(report.count);
    return outcome;
}

Outcome Query(const char* name, HGLOBAL block, int32_t index) {
    GifFileInfo info;
    std::memset(&info, 0xA5, sizeof info);
    GifQueryOutcome detail{};
    Outcome outcome;
    outcome.result = GifQueryInfoDetailed(name, block, index, &info, &detail);
    outcome.result = outcome.result * 4 + detail.completed * 2;
    outcome.status = QXGetErrorStatus();
    const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
    outcome.output.assign(bytes, bytes + sizeof info);
    outcome.reports.push_back(static_cast<int32_t>(detail.imageCount));
    return outcome;
}

// A GIF in which every kind of field can be the one the data ends in: long
// comments, extensions, colour tables, image descriptors and image data,
// with enough bytes before the last of them that a block is read in place.
Bytes RichGif(int imageBytes) {
    Bytes gif = Concat({GifSignature(), ScreenDescriptor(40, 30, 0xF7), ColorTable(256, 1),
                        CommentExtension(std::string(600, 'c'), 200), GraphicControl()});
    int images = 0;
    while (static_cast<int>(gif.size()) < imageBytes) {
        const int width = 20 + 7 * images % 30;
        const int height = 5 + 3 * images % 20;
        const int bits = 1 + images % 8;
        const bool local = images % 2 == 1;
        const bool interlaced = images % 3 == 2;
        Bytes pixels = PatternPixels(width, height, 1 << bits, images);
        Append(gif,
               ImageDescriptor(0, 0, static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                               static_cast<uint8_t>((local ? 0x80 | (bits - 1) : 0) |
                                                    (interlaced ? 0x40 : 0))));
        if (local) Append(gif, ColorTable(1 << bits, images));
        Append(gif, ImageData(interlaced ? InterlaceRows(pixels, width, height) : pixels,
                              bits < 2 ? 2 : bits));
        Append(gif, images % 2 == 0 ? CommentExtension("tail " + std::to_string(images), 3)
                                    : GraphicControl());
        Append(gif, Bytes{0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                          0x03, 0x01, 0x00, 0x00, 0x00});
        ++images;
    }
    gif.push_back(0x3B);
    return gif;
}

// Every load and query of the prefix of gif of each length, from a guarded
// block and from a file, image indices around the images it holds.
void ExpectBlockReadsAsFile(const Bytes& gif, const std::vector<size_t>& lengths) {
    ScratchDir dir;
    const std::string path = dir.File("cut.gif");
    for (size_t length : lengths) {
        SCOPED_TRACE(::testing::Message() << "length " << length);
        const Bytes cut(gif.begin(), gif.begin() + static_cast<ptrdiff_t>(length));
        WriteFileBytes(path, cut);
        GuardedSource source(cut);
        ASSERT_NE(source.block(), 0u);
        for (int32_t index : {0, 1, 3, 1000}) {
            SCOPED_TRACE(index);
            Outcome fromFile = Load(path.c_str(), 0, index);
            Outcome inPlace = Load(nullptr, source.block(), index);
            ASSERT_TRUE(inPlace == fromFile) << "load";
            EXPECT_EQ(QxPlatformLockCount(source.block()), 0u);
            fromFile = Query(path.c_str(), 0, index);
            inPlace = Query(nullptr, source.block(), index);
            ASSERT_TRUE(inPlace == fromFile) << "query";
            EXPECT_EQ(QxPlatformLockCount(source.block()), 0u);
        }
    }
}

TEST_F(ReadInPlace, EveryLengthReadsAsTheFile) {
    const Bytes gif = RichGif(2600);
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= gif.size(); ++length) lengths.push_back(length);
    ExpectBlockReadsAsFile(gif, lengths);
}

// Larger GIFs cut around the ends of pages and of the tail that is copied.
TEST_F(ReadInPlace, LengthsNearPageEndsReadAsTheFile) {
    const Bytes gif = RichGif(3 * 4096 + 500);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<size_t> lengths;
    for (size_t end : {size_t{kSourceTailBytes}, page, 2 * page, 3 * page, gif.size()}) {
        for (size_t length = end - 12; length <= end + 12 && length <= gif.size(); ++length) {
            lengths.push_back(length);
        }
    }
    ExpectBlockReadsAsFile(gif, lengths);
}

// The block is locked while it is read and unlocked after; its tail is the
// only copy made.
TEST_F(ReadInPlace, TheBlockIsReadWhereItIs) {
    const Bytes gif = RichGif(20000);
    HGLOBAL block = BlockFromBytes(gif);
    GifDecodeWork work{};
    ASSERT_EQ(GifReadSource(nullptr, block, &work), 1);
    EXPECT_EQ(work.placeBlock, block);
    EXPECT_EQ(QxPlatformLockCount(block), 1u);
    EXPECT_EQ(work.cursor, GlobalLock(block));
    GlobalUnlock(block);
    EXPECT_EQ(GlobalSize(work.sourceHandle), kSourceTailBytes + kSourcePadBytes);
    GifSkipBytes(static_cast<int>(gif.size()) - 1, &work);
    EXPECT_EQ(GifNextByte(&work), 0x3B);
    EXPECT_EQ(GifNextByte(&work), 0);  // the first of the zero bytes
    EXPECT_EQ(GifNextByte(&work), -1);
    EXPECT_EQ(GifSourceOffset(&work), static_cast<int64_t>(gif.size()) + 1);
    EXPECT_EQ(work.dataRead, static_cast<int32_t>(gif.size()) + 1);
    GifFreeDecodeWork(&work);
    EXPECT_EQ(QxPlatformLockCount(block), 0u);
    GlobalFree(block);
}

}  // namespace
