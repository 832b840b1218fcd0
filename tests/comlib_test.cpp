// Tests of the common library: data files on disk and in memory blocks (most
// as one table over both modes), the failure injection that other tests rely
// on, the per-thread status, the progress display and receivers, and the two
// DIB queries. Every test checks for blocks, locks and data files left behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// The six fixtures add nothing of their own. Each one only gives its group of tests a suite name,
// and LeakCheckedTest brings the shared checks, so a new group needs a class like these instead of
// a plain TEST.
class ComlibDataFiles : public LeakCheckedTest {};
class ComlibInjection : public LeakCheckedTest {};
class ComlibStatus : public LeakCheckedTest {};
class ComlibProgress : public LeakCheckedTest {};
class ComlibImageKind : public LeakCheckedTest {};
class ComlibDibColors : public LeakCheckedTest {};

// The length is that of the std::string, so no terminating zero is included. A literal with a zero
// byte in it would already have been cut there when the string was made.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

int32_t Write(HDATAFILE file, const Bytes& bytes) {
    return __hwriteEx(file, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A short read shrinks the result to what arrived, and a negative return becomes the text
// "<failed>", so an error cannot pass for the empty result at the end of the data. The count must
// not be negative, since the cast would turn it into a huge size; tests of that case call
// __hreadEx directly.
Bytes Read(HDATAFILE file, int32_t count) {
    Bytes bytes(static_cast<size_t>(count));
    int32_t got = __hreadEx(file, bytes.data(), count);
    if (got < 0) return Text("<failed>");
    bytes.resize(static_cast<size_t>(got));
    return bytes;
}

// One place for the data that an output or an input holds, so each test runs
// in both modes: a disk file in a scratch directory, or a memory block.
struct Mode {
    // Label for SCOPED_TRACE, so a failure inside the table loop says which mode it happened in.
    const char* what;
    bool memory;
};
const Mode kModes[] = {{"disk file", false}, {"memory block", true}};

// Owns the data in either mode. The open calls take both a name and a block, and an empty name
// selects the block, so the tests can run the same steps without asking which mode they are in.
class Store {
   public:
    explicit Store(const Mode& mode) : mode_(mode), name_(scratch_.File("data.bin")) {}
    ~Store() { GlobalFree(block_); }
    // A copy would hold the same block handle and the two destructors would both free it.
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const char* Name() const { return mode_.memory ? "" : name_.c_str(); }
    HGLOBAL Block() const { return block_; }

    // Puts bytes in place as existing data.
    void Fill(const Bytes& bytes) {
        if (mode_.memory) {
            // Releases the block of an earlier Fill first, so a store can be filled again without
            // leaving a block behind.
            GlobalFree(block_);
            block_ = BlockFromBytes(bytes);
        } else {
            WriteFileBytes(name_, bytes);
        }
    }
    // Only the name goes in, so in memory mode the block from Fill plays no part in the new
    // output. It stays in block_ until Close replaces it.
    HDATAFILE Create() { return DataFileCreateOpenEx(Name()); }
    HDATAFILE OpenRead() { return DataFileReadOpenEx(Name(), block_); }
    HDATAFILE OpenWrite() { return DataFileOpenEx(Name(), block_); }
    // Closes an output and takes what it holds as the store's data.
    int32_t Close(HDATAFILE file) {
        // Starts as the present block, so a close that hands nothing back leaves the store as it
        // was. A created output hands back a different handle, and only then is the old block
        // freed; for an output opened on block_ itself the handles are equal and freeing would
        // destroy the result.
        HGLOBAL handedBack = block_;
        int32_t closed = DataFileCloseEx(file, &handedBack);
        if (handedBack != block_) GlobalFree(block_);
        block_ = handedBack;
        return closed;
    }
    Bytes Contents() const { return mode_.memory ? BytesOfBlock(block_) : ReadFileBytes(name_); }

   private:
    Mode mode_;
    // Must stay declared before name_: members are built in this order, and the constructor makes
    // name_ from scratch_.
    ScratchDir scratch_;
    std::string name_;
    HGLOBAL block_ = 0;
};

TEST_F(ComlibDataFiles, OutputHoldsExactlyTheBytesWritten) {
    // 40 writes of 255 bytes cross several doublings of a created block.
    Bytes expected;
    // The values repeat every 256 bytes while the chunks are 255 long, so the 40 chunks all start
    // with a different value: the first with 0, the second with 255 * 7 mod 256 = 249. A chunk
    // lost or put in the wrong place therefore changes the comparison.
    for (int i = 0; i < 40 * 255; ++i) expected.push_back(static_cast<uint8_t>(i * 7));
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Store store(mode);
        // On disk this shows that creating truncates an existing file, as the old text would
        // otherwise be there to overwrite. In memory it shows that the store ends up with the new
        // block and not the old one.
        store.Fill(Text("old contents that must go"));
        HDATAFILE file = store.Create();
        ASSERT_NE(file, 0u);
        for (size_t at = 0; at < expected.size(); at += 255) {
            Bytes chunk(expected.begin() + static_cast<ptrdiff_t>(at),
                        expected.begin() + static_cast<ptrdiff_t>(at + 255));
            ASSERT_EQ(Write(file, chunk), 255);
        }
        EXPECT_EQ(DataFileSizeEx(file), expected.size());
        EXPECT_EQ(store.Close(file), 1);
        EXPECT_EQ(store.Contents(), expected);
        // The block grows in larger steps than the writes, so its size has to be brought down to
        // the 10200 bytes written by the time it is handed back.
        if (mode.memory) {
            EXPECT_EQ(GlobalSize(store.Block()), expected.size());
        }
    }
}

TEST_F(ComlibDataFiles, EmptyOutput) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Store store(mode);
        store.Fill(Text("old"));
        HDATAFILE file = store.Create();
        ASSERT_NE(file, 0u);
        EXPECT_EQ(DataFileSizeEx(file), 0u);
        EXPECT_EQ(store.Close(file), 1);
        EXPECT_EQ(store.Contents(), Bytes{});
        // An output without a single write still hands over a real block of size zero, so a caller
        // can tell an empty result from no result.
        if (mode.memory) {
            EXPECT_NE(store.Block(), 0u);
        }
    }
}

TEST_F(ComlibDataFiles, CreatedBlockNobodyTakesIsReleased) {
    uint32_t live = QxPlatformLiveBlocks();
    HDATAFILE file = DataFileCreateOpenEx(nullptr);
    ASSERT_NE(file, 0u);
    EXPECT_EQ(Write(file, Text("lost")), 4);
    // With no place given for the handle, no caller could ever free the block, so the close has to
    // release it. The live count taken before the open is the proof.
    EXPECT_EQ(DataFileCloseEx(file, nullptr), 1);
    EXPECT_EQ(QxPlatformLiveBlocks(), live);
}

TEST_F(ComlibDataFiles, ReadsAtTheEndComeShort) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Store store(mode);
        store.Fill(Text("abcdefgh"));
        HDATAFILE file = store.OpenRead();
        ASSERT_NE(file, 0u);
        EXPECT_EQ(DataFileSizeEx(file), 8u);
        // Of 8 bytes, the reads of 5 return 5, then the 3 that are left, then none. Reaching the
        // end is a count of 0, not an error.
        EXPECT_EQ(Read(file, 5), Text("abcde"));
        EXPECT_EQ(Read(file, 5), Text("fgh"));
        EXPECT_EQ(Read(file, 5), Bytes{});
        // A count of zero succeeds even without a buffer, whereas the negative count below is an
        // error and gives -1.
        EXPECT_EQ(__hreadEx(file, nullptr, 0), 0);
        char byte = 0;
        EXPECT_EQ(__hreadEx(file, &byte, -1), -1);
        EXPECT_EQ(__hwriteEx(file, "x", 1), 0) << "opened for reading only";
        EXPECT_EQ(DataFileCloseEx(file, nullptr), 1);
        // Compared again after the close, since the refused write must not have changed the data
        // either.
        EXPECT_EQ(store.Contents(), Text("abcdefgh"));
    }
}

TEST_F(ComlibDataFiles, ReadNeverMovesOrReleasesTheCallersBlock) {
    HGLOBAL block = BlockFromBytes(Text("source"));
    // Locked just to learn the address. The lock is given back at once, so it cannot be what keeps
    // the block in place during the read.
    void* before = GlobalLock(block);
    GlobalUnlock(block);
    HDATAFILE file = DataFileReadOpenEx("", block);
    ASSERT_NE(file, 0u);
    EXPECT_EQ(Read(file, 100), Text("source"));
    // A block opened for reading comes back as the same handle, and the second open below shows
    // that passing no place for it does not release it, unlike a block that the library created.
    HGLOBAL handedBack = 0;
    EXPECT_EQ(DataFileCloseEx(file, &handedBack), 1);
    EXPECT_EQ(handedBack, block);

    file = DataFileReadOpenEx(nullptr, block);
    ASSERT_NE(file, 0u);
    EXPECT_EQ(DataFileCloseEx(file, nullptr), 1);
    // The same address after two opens and closes means that the block was not reallocated; a lock
    // count of zero after that means that the library gave back its own locks.
    EXPECT_EQ(GlobalLock(block), before);
    GlobalUnlock(block);
    EXPECT_EQ(QxPlatformLockCount(block), 0u);
    EXPECT_EQ(BytesOfBlock(block), Text("source"));
    // GlobalFree returns 0 on success, which proves that the block was still alive and the
    // caller's to free.
    EXPECT_EQ(GlobalFree(block), 0u);
}

TEST_F(ComlibDataFiles, OpenExtendsExistingData) {
    // The frame writer's append: over the trailer, then a patch at byte 6.
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Store store(mode);
        // Nine bytes: six of signature, the values 1 and 2 at offsets 6 and 7, and the trailer at
        // offset 8. One back from the end is therefore 8, and six bytes written there make 14.
        store.Fill(Text("GIF89a\x01\x02;"));
        HGLOBAL callersBlock = store.Block();
        HDATAFILE file = store.OpenWrite();
        ASSERT_NE(file, 0u);
        EXPECT_EQ(__llseekEx(file, -1, 2), 8);
        EXPECT_EQ(Write(file, Text("frame;")), 6);
        EXPECT_EQ(__llseekEx(file, 6, 0), 6);
        EXPECT_EQ(Read(file, 2), (Bytes{1, 2}));
        // The read moved the position from 6 to 8, as reads and writes share one position, so the
        // patch has to seek back first.
        EXPECT_EQ(__llseekEx(file, 6, 0), 6);
        EXPECT_EQ(Write(file, Text("WH")), 2);
        EXPECT_EQ(DataFileSizeEx(file), 14u);
        EXPECT_EQ(store.Close(file), 1);
        EXPECT_EQ(store.Contents(), Text("GIF89aWHframe;"));
        if (mode.memory) {
            // The caller goes on using its own handle after the append, so growing may move the
            // memory but must not change the handle.
            EXPECT_EQ(store.Block(), callersBlock) << "grown in place";
        }
    }
}

TEST_F(ComlibDataFiles, Seeks) {
    struct Case {
        const char* what;
        int32_t offset;
        int32_t origin;
        int32_t result;  // -1: refused, position stays at 4
    };
    // Each case starts at position 4 of 10 bytes: -3 from the position gives 1, -1 from the end
    // gives 9, and -11 from the end would be -1 and is refused. Going past the end is allowed,
    // even in a file open for reading. Adding 0x7FFFFFFF to 4 does not fit a signed 32-bit
    // position.
    const Case cases[] = {
        {"from the start", 2, 0, 2},
        {"from the position", -3, 1, 1},
        {"from the end", -1, 2, 9},
        {"to the end", 0, 2, 10},
        {"past the end", 5, 2, 15},
        {"before the start", -1, 0, -1},
        {"before the start from the end", -11, 2, -1},
        {"beyond what a position can say", 0x7FFFFFFF, 1, -1},
        {"unknown origin", 0, 3, -1},
    };
    for (const Mode& mode : kModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode.what) + ", " + c.what);
            Store store(mode);
            store.Fill(Text("0123456789"));
            HDATAFILE file = store.OpenRead();
            ASSERT_NE(file, 0u);
            ASSERT_EQ(__llseekEx(file, 4, 0), 4);
            EXPECT_EQ(__llseekEx(file, c.offset, c.origin), c.result);
            // A seek of 0 from the present position reports it without moving, which shows whether
            // a refused seek left the 4 alone.
            EXPECT_EQ(__llseekEx(file, 0, 1), c.result < 0 ? 4 : c.result);
            EXPECT_EQ(DataFileCloseEx(file, nullptr), 1);
        }
    }
}

TEST_F(ComlibDataFiles, WritePastTheEndFillsTheGapWithZeros) {
    for (const Mode& mode : kModes) {
        // A created output starts empty, so all five bytes before the write are gap. An existing
        // one keeps "ab" and only offsets 2 to 4 are gap. Stale memory or old file contents must
        // not show there.
        for (bool created : {true, false}) {
            SCOPED_TRACE(std::string(mode.what) + (created ? ", created" : ", existing"));
            Store store(mode);
            store.Fill(Text("ab"));
            HDATAFILE file = created ? store.Create() : store.OpenWrite();
            ASSERT_NE(file, 0u);
            EXPECT_EQ(__llseekEx(file, 5, 0), 5);
            EXPECT_EQ(Write(file, Text("z")), 1);
            EXPECT_EQ(store.Close(file), 1);
            Bytes expected = created ? Bytes{0, 0, 0, 0, 0, 'z'} : Bytes{'a', 'b', 0, 0, 0, 'z'};
            EXPECT_EQ(store.Contents(), expected);
        }
    }
}

TEST_F(ComlibDataFiles, MissingSourcesDoNotOpen) {
    ScratchDir scratch;
    // Freed on purpose: a handle that was valid once is a different case from the made-up number
    // in the table.
    HGLOBAL freed = GlobalAlloc(GHND, 4);
    GlobalFree(freed);
    struct Case {
        const char* what;
        std::string name;
        HGLOBAL block;
    };
    const Case cases[] = {
        {"no block", "", 0},
        {"freed block", "", freed},
        {"forged block", "", 0x12345u},
        {"missing file", scratch.File("absent.gif"), 0},
        {"directory for a file", scratch.File("absent/x.gif"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DataFileReadOpenEx(c.name.c_str(), c.block), 0u);
        EXPECT_EQ(DataFileOpenEx(c.name.c_str(), c.block), 0u);
    }
    // Creating is tested only with a path that cannot exist, because an empty name would succeed
    // here and give a memory output.
    EXPECT_EQ(DataFileCreateOpenEx(scratch.File("absent/x.gif").c_str()), 0u);
    // A failed open must not create the file on its way; the missing names above would otherwise
    // leave an entry in the directory.
    EXPECT_EQ(scratch.EntryCount(), 0u);
}

TEST_F(ComlibDataFiles, DeadHandlesAreRefused) {
    HDATAFILE closed = DataFileCreateOpenEx("");
    ASSERT_NE(closed, 0u);
    ASSERT_EQ(DataFileCloseEx(closed, nullptr), 1);
    // Opened right after the close, so that it can take over the place just given up. The handle
    // must still differ, or the holder of the old one would reach this file.
    HDATAFILE reopened = DataFileCreateOpenEx("");
    ASSERT_NE(reopened, 0u);
    EXPECT_NE(reopened, closed) << "a reused slot must not revive the old handle";
    // Four ways for a handle to be dead: zero, closed, a value off by 0x08000000 from the closed
    // one, and all bits set.
    for (HDATAFILE dead : {HDATAFILE{0}, closed, closed + (0x80u << 20), HDATAFILE{0xFFFFFFFFu}}) {
        SCOPED_TRACE(dead);
        // A real buffer, so that the refusals below come from the handle. Failure looks different
        // from call to call: -1 for reading and seeking, 0 for size, writing and closing.
        char byte = 'x';
        EXPECT_EQ(DataFileSizeEx(dead), 0u);
        EXPECT_EQ(__hreadEx(dead, &byte, 1), -1);
        EXPECT_EQ(__hwriteEx(dead, &byte, 1), 0);
        EXPECT_EQ(__llseekEx(dead, 0, 0), -1);
        EXPECT_EQ(DataFileCloseEx(dead, nullptr), 0);
    }
    EXPECT_EQ(Write(reopened, Text("kept")), 4) << "the live handle is untouched";
    EXPECT_EQ(DataFileCloseEx(reopened, nullptr), 1);
}

TEST_F(ComlibDataFiles, OpenFilesAreCounted) {
    // Counts are compared with the number at the start, so files that are open already do not
    // upset the test.
    uint32_t open = QXOpenDataFiles();
    HDATAFILE first = DataFileCreateOpenEx("");
    HDATAFILE second = DataFileCreateOpenEx("");
    EXPECT_EQ(QXOpenDataFiles(), open + 2);
    DataFileCloseEx(first, nullptr);
    EXPECT_EQ(QXOpenDataFiles(), open + 1);
    DataFileCloseEx(second, nullptr);
    EXPECT_EQ(QXOpenDataFiles(), open);
}

TEST_F(ComlibDataFiles, FileOfFourGibibytesReportsAnImpossibleSize) {
    ScratchDir scratch;
    std::string name = scratch.File("huge.gif");
    int descriptor = ::open(name.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(descriptor, 0);
    // Sparse, so it takes no disk space.
    bool sized = ::ftruncate(descriptor, off_t{1} << 32) == 0;
    ::close(descriptor);
    // The descriptor is closed before this point, so the skip leaves nothing open. Some file
    // systems have no sparse files or a lower size limit.
    if (!sized) GTEST_SKIP() << "no sparse 4 GiB file here";
    HDATAFILE file = DataFileReadOpenEx(name.c_str(), 0);
    ASSERT_NE(file, 0u);
    // The file has 4294967296 bytes, one more than 32 bits can say. Cut to 32 bits the size would
    // read as 0, an empty file, so the largest value is reported instead.
    EXPECT_EQ(DataFileSizeEx(file), 0xFFFFFFFFu);
    EXPECT_EQ(DataFileCloseEx(file, nullptr), 1);
}

TEST_F(ComlibDataFiles, MemoryOutputStopsBelowTheBlockLimit) {
    HDATAFILE file = DataFileCreateOpenEx("");
    ASSERT_NE(file, 0u);
    // Taken after the open, so that only allocations by the seek and the write below can change
    // it.
    uint32_t allocations = QxPlatformCallCount(QX_FAIL_ALLOC);
    ASSERT_EQ(__llseekEx(file, 0x7FFFFFF0, 0), 0x7FFFFFF0);
    // 0x7FFFFFF0 + 16 = 0x80000000, just one past the largest signed 32-bit value.
    Bytes sixteen(16, 'x');
    EXPECT_EQ(Write(file, sixteen), 0);
    EXPECT_EQ(QxPlatformCallCount(QX_FAIL_ALLOC), allocations) << "refused before allocating";
    HGLOBAL block = 0;
    EXPECT_EQ(DataFileCloseEx(file, &block), 1);
    // Seeking alone does not extend the output, so after the refused write the block is still
    // empty.
    EXPECT_EQ(GlobalSize(block), 0u);
    GlobalFree(block);
}

TEST_F(ComlibDataFiles, DeleteWithoutANameDoesNothing) {
    ScratchDir scratch;
    std::string name = scratch.File("out.gif");
    WriteFileBytes(name, Text("x"));
    // Nonzero means that a file was deleted. An empty or null name stands for a memory block
    // elsewhere, so here there is nothing to delete and the answer is 0, and the file in the
    // directory stays.
    EXPECT_EQ(DataFileDeleteEx(""), 0);
    EXPECT_EQ(DataFileDeleteEx(nullptr), 0);
    EXPECT_EQ(DataFileDelete(""), 0);
    EXPECT_EQ(DataFileDelete(nullptr), 0);
    EXPECT_EQ(scratch.EntryCount(), 1u);
    EXPECT_NE(DataFileDeleteEx(name.c_str()), 0);
    EXPECT_EQ(DataFileDelete(name.c_str()), 0) << "already gone";
    EXPECT_EQ(scratch.EntryCount(), 0u);
}

TEST_F(ComlibDataFiles, FreeMemoryReleasesTheBlock) {
    HGLOBAL block = GlobalAlloc(GHND, 8);
    // Follows GlobalFree: 0 on success, the handle itself when it could not be released.
    EXPECT_EQ(QXFreeMemory(block), 0u);
    EXPECT_EQ(QXFreeMemory(block), block) << "the second release is refused";
}

TEST_F(ComlibDataFiles, ThreadsShareTheTable) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            for (int round = 0; round < 200; ++round) {
                HDATAFILE file = DataFileCreateOpenEx("");
                // Varies by thread and round, so a handle mixed up between two threads usually
                // shows as a wrong byte and not just as a failed call.
                uint8_t byte = static_cast<uint8_t>(t * 31 + round);
                HGLOBAL block = 0;
                // The order matters: the block is filled in by the close, so its contents can be
                // compared only after that. If an earlier step fails, block is still 0.
                if (file == 0 || __hwriteEx(file, &byte, 1) != 1 ||
                    DataFileCloseEx(file, &block) != 1 || BytesOfBlock(block) != Bytes{byte}) {
                    ++failures;
                }
                GlobalFree(block);
            }
        });
    }
    // All threads must be done before the count is read, and before the fixture looks for blocks
    // left behind.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- Failure injection ---------------------------------------------------

TEST_F(ComlibInjection, WritesFailOnceTheBudgetIsSpent) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Store store(mode);
        HDATAFILE file = store.Create();
        ASSERT_NE(file, 0u);
        uint32_t calls = QXComWriteCount();
        // The budget is in bytes: 4 + 4 = 8 fit into 10, the third write would make 12. The single
        // byte after it would fit again (9), yet fails, since the first failure holds until
        // disarmed.
        QXComFailWriteAfter(10);
        EXPECT_EQ(Write(file, Text("1234")), 4);
        EXPECT_EQ(Write(file, Text("5678")), 4);
        EXPECT_EQ(Write(file, Text("9abc")), 0) << "would cross the limit: nothing written";
        EXPECT_EQ(Write(file, Text("d")), 0) << "every later write fails too";
        // Refused writes are counted too: two that worked and two that did not.
        EXPECT_EQ(QXComWriteCount(), calls + 4);
        QXComFailWriteAfter(-1);
        EXPECT_EQ(Write(file, Text("!")), 1);
        EXPECT_EQ(store.Close(file), 1);
        // The '!' follows the 8 directly, so the failed writes neither left bytes nor moved the
        // position.
        EXPECT_EQ(store.Contents(), Text("12345678!"));
    }
}

TEST_F(ComlibInjection, ShortReadDeliversOneByteLess) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.what);
        Store store(mode);
        store.Fill(Text("abcdefgh"));
        HDATAFILE file = store.OpenRead();
        ASSERT_NE(file, 0u);
        // Counted from this call: the second read is the short one. It asks for 3 and gets 2, and
        // the next read goes on at the byte held back.
        QXComShortReadAt(2);
        EXPECT_EQ(Read(file, 3), Text("abc"));
        EXPECT_EQ(Read(file, 3), Text("de"));
        EXPECT_EQ(Read(file, 2), Text("fg")) << "only once";
        // Seven of the eight bytes are read by now. The read could get 1, and one less than that
        // is an empty result that looks like the end although there is more.
        QXComShortReadAt(1);
        EXPECT_EQ(Read(file, 3), Bytes{}) << "one less than the one byte left";
        EXPECT_EQ(Read(file, 3), Text("h")) << "the byte held back is still there";
        // At the true end there is nothing to hold back, and the count must stay 0 and not become
        // -1.
        QXComShortReadAt(1);
        EXPECT_EQ(Read(file, 3), Bytes{}) << "nothing left: still nothing";
        EXPECT_EQ(DataFileCloseEx(file, nullptr), 1);
    }
}

TEST_F(ComlibInjection, MemoryOutputThatCannotGrowFailsTheWrite) {
    HDATAFILE file = DataFileCreateOpenEx("");
    ASSERT_NE(file, 0u);
    // Armed after the open, so that the failure hits the growth of the write and not the opening.
    // It applies to one allocation only, so the same write then works, at offset 0 where the first
    // one left the position.
    QxPlatformFailAt(QX_FAIL_ALLOC, 1);
    EXPECT_EQ(Write(file, Text("abc")), 0);
    EXPECT_EQ(Write(file, Text("abc")), 3);
    HGLOBAL block = 0;
    EXPECT_EQ(DataFileCloseEx(file, &block), 1);
    EXPECT_EQ(BytesOfBlock(block), Text("abc"));
    GlobalFree(block);
}

TEST_F(ComlibInjection, CallersBlockThatCannotGrowFailsTheWrite) {
    HGLOBAL block = BlockFromBytes(Text("ab"));
    HDATAFILE file = DataFileOpenEx("", block);
    ASSERT_NE(file, 0u);
    // Opening puts the position at the start; without this seek the write would replace "ab" and
    // would not need to grow the block.
    ASSERT_EQ(__llseekEx(file, 0, 2), 2);
    GlobalLock(block);  // the caller still holds it: it cannot move
    EXPECT_EQ(Write(file, Text("cd")), 0);
    GlobalUnlock(block);
    // Works once the lock is gone, and lands at offset 2: the refused write did not move the
    // position, so a caller can simply retry.
    EXPECT_EQ(Write(file, Text("cd")), 2);
    EXPECT_EQ(DataFileCloseEx(file, nullptr), 1);
    EXPECT_EQ(BytesOfBlock(block), Text("abcd")) << "closing never releases the caller's block";
    GlobalFree(block);
}

TEST_F(ComlibInjection, ResetDisarmsEverything) {
    // Each of the three would break a step below if the reset missed it: the write would be
    // refused, the read would return only "a", and the display would not open.
    QXComFailWriteAfter(0);
    QXComShortReadAt(1);
    QXComFailDialogOpen(1);
    QXComResetFailures();
    HDATAFILE file = DataFileCreateOpenEx("");
    EXPECT_EQ(Write(file, Text("ab")), 2);
    ASSERT_EQ(__llseekEx(file, 0, 0), 0);
    EXPECT_EQ(Read(file, 2), Text("ab"));
    DataFileCloseEx(file, nullptr);
    // The last argument is a set of flags, as the tests below show: 1 keeps the bar off the
    // terminal, 2 leaves SIGINT alone, and 3 does both.
    ASSERT_EQ(PercentDlgOpen(0, 0, 1), 1);
    PercentDlgClose();
}

// ---- Status -----------------------------------------------------------------

TEST_F(ComlibStatus, EachThreadHasItsOwn) {
    SetErrorStatus(4);
    // Starts at a value that neither thread sets, so the 0 expected later can only come from the
    // other thread having read its fresh status.
    int32_t seenByOther = -1;
    std::thread other([&seenByOther] {
        seenByOther = QXGetErrorStatus();
        SetErrorStatus(6);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0);
    EXPECT_EQ(QXGetErrorStatus(), 4);
    // The status belongs to the thread that runs the tests and would outlast this one.
    SetErrorStatus(0);
}

// ---- Progress ---------------------------------------------------------------

TEST_F(ComlibProgress, ReceiverGetsEveryReportAndCancels) {
    ProgressLog log;
    ASSERT_NE(log.param, 0u);
    // The receiver says go on for two reports and cancels at the third, which PercentProgress
    // passes back as 0.
    log.cancelAt = 3;
    EXPECT_EQ(PercentProgress(1, 4, 0, 100, log.param), 1);
    EXPECT_EQ(PercentProgress(9, 4, 0, 100, log.param), 1);
    EXPECT_EQ(PercentProgress(0, 0, 0, 100, log.param), 0);
    ASSERT_EQ(log.reports.size(), 3u);
    // A count above the total arrives as given; limiting it to a full bar is left to the display.
    EXPECT_EQ(log.reports[1].count, 9);
    EXPECT_EQ(log.reports[1].total, 4);
}

TEST_F(ComlibProgress, UnknownReceiverIsIgnored) {
    uint32_t param;
    {
        ProgressLog gone;
        // The number is kept beyond the life of its log, as work still running might do. A report
        // to it must answer go on, 1, since nobody is there to cancel.
        param = gone.param;
    }
    EXPECT_EQ(PercentProgress(1, 2, 0, 100, param), 1);
    EXPECT_EQ(PercentProgress(1, 2, 0, 100, 0xFFFFFFFFu), 1);
    EXPECT_EQ(QXRegisterProgressReceiver(nullptr, nullptr), 0u);
}

TEST_F(ComlibProgress, FullTableRefusesRegistration) {
    std::vector<uint32_t> params;
    for (;;) {
        uint32_t param = QXRegisterProgressReceiver(&ProgressLog::Receive, nullptr);
        if (param == 0) break;
        params.push_back(param);
        // Ends the test with a failure if the table turns out to have no limit, as the loop would
        // otherwise go on forever.
        ASSERT_LT(params.size(), 10000u);
    }
    EXPECT_FALSE(params.empty());
    // Gives the places back, which the new log below then proves usable. Left registered, they
    // would leave no room for the receivers of later tests.
    for (uint32_t param : params) QXUnregisterProgressReceiver(param);
    ProgressLog log;
    EXPECT_NE(log.param, 0u);
}

TEST_F(ComlibProgress, DisplayOpensOnce) {
    EXPECT_EQ(PercentProgress(1, 2, 0, 100, 0), 1) << "no display: nothing to cancel";
    ASSERT_EQ(PercentDlgOpen(1, 0, 0), 1);
    EXPECT_EQ(PercentDlgOpen(1, 0, 0), 0);
    // Reports that make no sense as a share, above the total, of a total of zero or with negative
    // numbers, must still answer go on; a plain division would fail on the zero.
    EXPECT_EQ(PercentProgress(5, 2, 0, 100, 0), 1);
    EXPECT_EQ(PercentProgress(1, 0, 0, 100, 0), 1);
    EXPECT_EQ(PercentProgress(-1, -5, 0, 100, 0), 1);
    PercentDlgClose();
    ASSERT_EQ(PercentDlgOpen(2, 0, 0), 1);
    PercentDlgClose();
}

// A thread that runs the steps it is given one at a time, each to its end
// before Run returns, so a test can interleave two threads' displays step by
// step without any timing.
class StepThread {
   public:
    StepThread() : thread_([this] { Loop(); }) {}
    // Stops the loop before joining; the thread would otherwise wait for a step that does not come
    // and the join would not return.
    ~StepThread() {
        Run(nullptr);
        thread_.join();
    }
    StepThread(const StepThread&) = delete;
    StepThread& operator=(const StepThread&) = delete;
    // The step fills a local variable by reference, which works because Post returns only after
    // the step is done. The variable needs a value type, so a step cannot return void; that is why
    // steps that only close a display end with "return 0".
    template <typename Step>
    auto Run(Step step) {
        decltype(step()) result{};
        Post([&] { result = step(); });
        return result;
    }
    // Chosen over the template for a plain nullptr, and posts the empty function that ends the
    // loop.
    void Run(std::nullptr_t) { Post(nullptr); }

   private:
    // Hands over the step and sleeps until pending_ is false again. The wait gives up the mutex,
    // which lets the loop take the step. An empty function means quit.
    void Post(std::function<void()> step) {
        std::unique_lock<std::mutex> lock(mutex_);
        step_ = std::move(step);
        quit_ = !step_;
        pending_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !pending_; });
    }
    // Runs every step on this one thread, so what the library keeps for each thread lasts from one
    // Run to the next. The mutex is held during the step, so a step must not call Run on its own
    // StepThread: it would wait for itself.
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return pending_; });
            if (quit_) {
                // Needed on the way out as well, since the Post in the destructor waits for it
                // before the join.
                pending_ = false;
                changed_.notify_all();
                return;
            }
            step_();
            pending_ = false;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    // Serves both directions, the poster waiting for the end and the loop waiting for work, so
    // both sides wait with a condition of their own.
    std::condition_variable changed_;
    std::function<void()> step_;
    bool pending_ = false;
    bool quit_ = false;
    // Must stay the last member: the thread starts in the constructor and uses the mutex, the
    // condition variable and the flags at once, so those have to be built first.
    std::thread thread_;
};

TEST_F(ComlibProgress, EachThreadHasItsOwnDisplay) {
    ASSERT_EQ(PercentDlgOpen(0, 0, 1), 1);
    StepThread other;
    EXPECT_EQ(other.Run([] { return PercentDlgOpen(0, 0, 1); }), 1) << "not refused";
    EXPECT_EQ(other.Run([] { return PercentDlgOpen(0, 0, 1); }), 0) << "that thread's is open";
    EXPECT_EQ(other.Run([] { return PercentProgress(1, 2, 0, 100, 0); }), 1);
    other.Run([] {
        PercentDlgClose();
        return 0;
    });
    // A refusal is used here as a question: 0 means that this thread's display is still open.
    EXPECT_EQ(PercentDlgOpen(0, 0, 1), 0) << "another thread's close leaves this one open";
    PercentDlgClose();
    EXPECT_EQ(PercentDlgOpen(0, 0, 1), 1);
    PercentDlgClose();
}

TEST_F(ComlibProgress, InjectedFailureKeepsTheDisplayShut) {
    // A switch and not a count: both opens fail, and it stays on until it is set to 0.
    QXComFailDialogOpen(1);
    EXPECT_EQ(PercentDlgOpen(0, 0, 0), 0);
    EXPECT_EQ(PercentDlgOpen(0, 0, 0), 0);
    QXComFailDialogOpen(0);
    ASSERT_EQ(PercentDlgOpen(0, 0, 0), 1);
    PercentDlgClose();
}

// Atomic because it is changed inside a signal handler, and a test may raise the signal on a
// thread other than the one that reads the count.
std::atomic<int> testHandlerCalls{0};
extern "C" void CountInterrupt(int) { ++testHandlerCalls; }

// Installs a handler of the test's own for SIGINT, so a raise can never end
// the test run, and puts the old one back.
struct InterruptGuard {
    // Filled by the sigaction call in the constructor and handed back unchanged by the destructor,
    // so guards can follow one another from test to test.
    struct sigaction previous {};
    InterruptGuard() {
        struct sigaction action {};
        action.sa_handler = CountInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previous);
    }
    ~InterruptGuard() { sigaction(SIGINT, &previous, nullptr); }
    // With no new action given, sigaction only reports the present one, so asking changes nothing.
    static bool CurrentIsOurs() {
        struct sigaction current {};
        sigaction(SIGINT, nullptr, &current);
        return current.sa_handler == CountInterrupt;
    }
};

TEST_F(ComlibProgress, InterruptCancelsUntilClose) {
    // Must come before the display opens, so that the handler which the display saves and later
    // puts back is the test's own.
    InterruptGuard guard;
    testHandlerCalls = 0;
    ASSERT_EQ(PercentDlgOpen(1, 0, 0), 1);
    // Opening without flag 2 replaces the handler at once, not at the first report.
    EXPECT_FALSE(InterruptGuard::CurrentIsOurs());
    EXPECT_EQ(PercentProgress(1, 10, 0, 100, 0), 1);
    raise(SIGINT);
    EXPECT_EQ(PercentProgress(2, 10, 0, 100, 0), 0);
    // The cancel holds: every later report of the same display answers 0, so work made of several
    // loops stops in all of them.
    EXPECT_EQ(PercentProgress(3, 10, 0, 100, 0), 0);
    ProgressLog log;
    EXPECT_EQ(PercentProgress(3, 10, 0, 100, log.param), 1) << "a receiver decides for itself";
    PercentDlgClose();
    EXPECT_TRUE(InterruptGuard::CurrentIsOurs()) << "the previous handler is back";
    // The interrupt was answered by the cancelled reports, so closing does not pass it on to the
    // host as well.
    EXPECT_EQ(testHandlerCalls.load(), 0);

    ASSERT_EQ(PercentDlgOpen(1, 0, 0), 1);
    EXPECT_EQ(PercentProgress(1, 10, 0, 100, 0), 1) << "a new display starts uncancelled";
    PercentDlgClose();
}

TEST_F(ComlibProgress, FlagLeavesInterruptAlone) {
    InterruptGuard guard;
    testHandlerCalls = 0;
    ASSERT_EQ(PercentDlgOpen(0, 0, 2), 1);
    EXPECT_TRUE(InterruptGuard::CurrentIsOurs());
    // Goes straight to the test's handler, and the display learns nothing of it: the next report
    // still says go on.
    raise(SIGINT);
    EXPECT_EQ(testHandlerCalls.load(), 1);
    EXPECT_EQ(PercentProgress(1, 10, 0, 100, 0), 1);
    PercentDlgClose();
}

TEST_F(ComlibProgress, ThreadThatEndsWithItsDisplayOpenGivesItBack) {
    InterruptGuard guard;
    testHandlerCalls = 0;
    // Opens a display and ends without closing it. The cleanup that comes with the end of the
    // thread has to be over when join returns, as the next lines rely on it.
    std::thread forgetful([] { EXPECT_EQ(PercentDlgOpen(0, 0, 1), 1); });
    forgetful.join();
    EXPECT_TRUE(InterruptGuard::CurrentIsOurs()) << "SIGINT is the host's again";
    ASSERT_EQ(PercentDlgOpen(0, 0, 1), 1);
    raise(SIGINT);
    EXPECT_EQ(PercentProgress(1, 2, 0, 100, 0), 0) << "and a new display takes it";
    PercentDlgClose();
    EXPECT_EQ(testHandlerCalls.load(), 0);
}

TEST_F(ComlibProgress, InterruptAfterTheLastReportReachesTheHost) {
    InterruptGuard guard;
    testHandlerCalls = 0;
    ASSERT_EQ(PercentDlgOpen(1, 0, 1), 1);
    EXPECT_EQ(PercentProgress(10, 10, 0, 100, 0), 1);
    raise(SIGINT);  // the work goes on to its end: no report is left to cancel
    EXPECT_EQ(testHandlerCalls.load(), 0) << "taken by the display while it is open";
    // Two steps in a fixed order: first the old handler is put back, then the unanswered signal is
    // raised again. The other way round, the display would catch its own signal and the host would
    // not hear of it.
    PercentDlgClose();
    EXPECT_TRUE(InterruptGuard::CurrentIsOurs());
    EXPECT_EQ(testHandlerCalls.load(), 1) << "raised again once the host's handler was back";

    // The injected interrupt comes after its report has said go on, and the
    // next one cancels; a cancel is the answer, so the host hears nothing.
    ASSERT_EQ(PercentDlgOpen(1, 0, 1), 1);
    // Report 1 answers go on, report 2 does too and is followed by the interrupt, and report 3
    // then answers 0. The handler count stays at 1 from the part above.
    QXComInterruptAfterReport(2);
    EXPECT_EQ(PercentProgress(1, 10, 0, 100, 0), 1);
    EXPECT_EQ(PercentProgress(2, 10, 0, 100, 0), 1);
    EXPECT_EQ(PercentProgress(3, 10, 0, 100, 0), 0);
    PercentDlgClose();
    EXPECT_EQ(testHandlerCalls.load(), 1);
}

TEST_F(ComlibProgress, InterruptCancelsEveryThreadsDisplay) {
    InterruptGuard guard;
    testHandlerCalls = 0;
    StepThread second;
    StepThread ignoring;
    ASSERT_EQ(PercentDlgOpen(1, 0, 1), 1);
    ASSERT_EQ(second.Run([] { return PercentDlgOpen(2, 0, 1); }), 1);
    // Flag 3, so this display is open all along but takes no part in the interrupt.
    ASSERT_EQ(ignoring.Run([] { return PercentDlgOpen(2, 0, 3); }), 1);
    ASSERT_EQ(second.Run([] { return raise(SIGINT); }), 0);
    // The signal was raised on the second thread, yet this thread's display is cancelled too:
    // SIGINT is meant for the whole process, whichever thread receives it.
    EXPECT_EQ(PercentProgress(1, 10, 0, 100, 0), 0);
    EXPECT_EQ(second.Run([] { return PercentProgress(1, 10, 0, 100, 0); }), 0);
    EXPECT_EQ(ignoring.Run([] { return PercentProgress(1, 10, 0, 100, 0); }), 1)
        << "a display that leaves Ctrl-C alone goes on";
    second.Run([] {
        PercentDlgClose();
        return 0;
    });
    EXPECT_FALSE(InterruptGuard::CurrentIsOurs()) << "one display still takes Ctrl-C";
    PercentDlgClose();
    // The display with flag 3 is still open here. Only displays that take SIGINT hold on to the
    // handler, so the last of those to close puts the old one back.
    EXPECT_TRUE(InterruptGuard::CurrentIsOurs());
    ignoring.Run([] {
        PercentDlgClose();
        return 0;
    });
    EXPECT_EQ(testHandlerCalls.load(), 0) << "answered by the cancels";

    // Unanswered, it waits for the last display to close, whichever thread
    // that is.
    ASSERT_EQ(PercentDlgOpen(1, 0, 1), 1);
    // Two displays again, and this time no report follows the interrupt. The first close must keep
    // it back, and the second, on the other thread, raises it for the host.
    ASSERT_EQ(second.Run([] { return PercentDlgOpen(2, 0, 1); }), 1);
    raise(SIGINT);
    PercentDlgClose();
    EXPECT_EQ(testHandlerCalls.load(), 0) << "the other display may still answer it";
    second.Run([] {
        PercentDlgClose();
        return 0;
    });
    EXPECT_EQ(testHandlerCalls.load(), 1);
}

// Standard error redirected to a pseudo-terminal, whose other end the test
// reads, so the drawing of the bar can be seen.
class TerminalCapture {
   public:
    TerminalCapture() {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process, which could change where Ctrl-C goes.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char* slaveName = ptsname(master_);
        if (slaveName == nullptr) return;
        int slave = ::open(slaveName, O_RDWR | O_NOCTTY);
        if (slave < 0) return;
        // Set only after each step before it has worked, so Ready can use it as the sign of
        // success, and an early return leaves standard error as it was.
        savedError_ = ::dup(STDERR_FILENO);
        ::dup2(slave, STDERR_FILENO);
        ::close(slave);
    }
    ~TerminalCapture() {
        Restore();
        if (master_ >= 0) ::close(master_);
    }
    bool Ready() const { return savedError_ >= 0; }
    // Can be called twice: tests restore early, so that failure messages reach the real standard
    // error, and the destructor then finds nothing left to do.
    void Restore() {
        if (savedError_ < 0) return;
        ::dup2(savedError_, STDERR_FILENO);
        ::close(savedError_);
        savedError_ = -1;
    }
    // What reached the terminal, waiting a while for the text wanted.
    std::string ReadUntil(const std::string& wanted) {
        std::string seen;
        pollfd ready{master_, POLLIN, 0};
        // The 2000 milliseconds apply to each wait and not to the whole. The text may arrive in
        // pieces, so the search runs over all that has been collected. Output written before
        // Restore can still be read here.
        while (seen.find(wanted) == std::string::npos && ::poll(&ready, 1, 2000) > 0) {
            char buffer[512];
            ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) break;
            seen.append(buffer, static_cast<size_t>(got));
        }
        return seen;
    }

   private:
    int master_ = -1;
    int savedError_ = -1;
};

TEST_F(ComlibProgress, BarIsDrawnOnATerminal) {
    TerminalCapture terminal;
    if (!terminal.Ready()) GTEST_SKIP() << "no pseudo-terminal";
    // Opening draws the bar at 0% at once, before any report, and the test looks for that first
    // bar too.
    ASSERT_EQ(PercentDlgOpen(1, 0, 0), 1);
    EXPECT_EQ(PercentProgress(12, 10, 0, 100, 0), 1);  // above the total: a full bar
    PercentDlgClose();
    terminal.Restore();
    std::string full = "Reading GIF [" + std::string(30, '#') + "] 100%";
    // The wait ends at the sequence that erases the line, which the close writes last.
    std::string seen = terminal.ReadUntil("\x1b[K");
    EXPECT_NE(seen.find("Reading GIF [" + std::string(30, '-') + "]   0%"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find(full), std::string::npos) << seen;
    EXPECT_NE(seen.find("\r\x1b[K"), std::string::npos) << "erased at close";
}

TEST_F(ComlibProgress, FlagKeepsTheTerminalClean) {
    TerminalCapture terminal;
    if (!terminal.Ready()) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_EQ(PercentDlgOpen(2, 0, 1), 1);
    EXPECT_EQ(PercentProgress(10, 10, 0, 100, 0), 1);
    PercentDlgClose();
    // Marks the end of the output. As the text read must equal the marker alone, anything the
    // display had drawn before it would show.
    fputs("marker", stderr);
    // Flushed while standard error is still the pseudo-terminal; after Restore the text would go
    // to the real one.
    fflush(stderr);
    terminal.Restore();
    EXPECT_EQ(terminal.ReadUntil("marker"), "marker");
}

TEST_F(ComlibProgress, OneDisplayDrawsAtATime) {
    TerminalCapture terminal;
    if (!terminal.Ready()) GTEST_SKIP() << "no pseudo-terminal";
    StepThread other;
    // Flag 2 keeps these displays from touching SIGINT while still letting them draw, so the test
    // needs no InterruptGuard.
    ASSERT_EQ(PercentDlgOpen(1, 0, 2), 1);
    ASSERT_EQ(other.Run([] { return PercentDlgOpen(2, 0, 2); }), 1);
    // Answered like any report but not drawn, since the first display has the terminal. A 100% bar
    // in the output would show that both were drawing.
    EXPECT_EQ(other.Run([] { return PercentProgress(10, 10, 0, 100, 0); }), 1) << "counts";
    PercentDlgClose();
    // The terminal is free now: the other display's next report takes it.
    EXPECT_EQ(other.Run([] { return PercentProgress(5, 10, 0, 100, 0); }), 1);
    other.Run([] {
        PercentDlgClose();
        return 0;
    });
    fputs("marker", stderr);
    fflush(stderr);
    terminal.Restore();
    std::string seen = terminal.ReadUntil("marker");
    std::string reading = "\rReading GIF [" + std::string(30, '-') + "]   0%\r\x1b[K";
    // 5 of 10 fills 15 of the 30 cells. The comparison is for equality, so the order is checked
    // too: the first bar is erased before the second appears.
    std::string writing =
        "\rWriting GIF [" + std::string(15, '#') + std::string(15, '-') + "]  50%\r\x1b[K";
    EXPECT_EQ(seen, reading + writing + "marker");
}

// ---- GetImageKind -----------------------------------------------------------

struct DibShape {
    // The defaults are a plain valid DIB, so a case names only the fields in which it differs. 40
    // is the size of a BITMAPINFOHEADER.
    uint32_t size = 40;
    int32_t width = 3;
    int32_t height = 2;
    uint16_t bitCount = 8;
    uint32_t compression = BI_RGB;
    uint32_t colorsUsed = 0;
};

// Works out the expected size independently, in 64 bits so that it cannot wrap. For the default
// shape: 40 of header, 256 colours * 4 = 1024, and rows of (3 * 8 + 31) / 32 * 4 = 4 bytes, times
// 2 rows, give 1072.
uint64_t NeededFor(const DibShape& shape) {
    // Widened before the sign is turned, since the most negative 32-bit number has no positive
    // counterpart in 32 bits. Negative sides count by their size, as the rows take the same space.
    uint64_t width = static_cast<uint64_t>(shape.width < 0 ? -int64_t{shape.width} : shape.width);
    uint64_t height =
        static_cast<uint64_t>(shape.height < 0 ? -int64_t{shape.height} : shape.height);
    // A stated count wins. Without one, up to 8 bits give a full table of 2 to the power of the
    // bits, and deeper images have none.
    uint64_t colors = shape.colorsUsed != 0 ? shape.colorsUsed
                      : shape.bitCount <= 8 ? (1u << shape.bitCount)
                                            : 0;
    return shape.size + colors * 4 + (width * shape.bitCount + 31) / 32 * 4 * height;
}

// A block holding the header and blockBytes in all (the needed size when 0).
HGLOBAL DibBlock(const DibShape& shape, size_t blockBytes = 0) {
    BITMAPINFOHEADER header{};
    header.biSize = shape.size;
    header.biWidth = shape.width;
    header.biHeight = shape.height;
    header.biPlanes = 1;
    header.biBitCount = shape.bitCount;
    header.biCompression = shape.compression;
    header.biClrUsed = shape.colorsUsed;
    Bytes bytes(blockBytes != 0 ? blockBytes : static_cast<size_t>(NeededFor(shape)));
    // Copies no more than the block can hold, so a block smaller than the header can be made as
    // well. What follows the header stays zero.
    std::memcpy(bytes.data(), &header, std::min(sizeof header, bytes.size()));
    return BlockFromBytes(bytes);
}

TEST_F(ComlibImageKind, KindOfEachShape) {
    struct Case {
        const char* what;
        DibShape shape;
        int16_t kind;
        int64_t blockDelta = 0;  // bytes more (or fewer) than the DIB needs
    };
    // One bit per pixel and a single row or column keep the limit cases small: 65535 wide takes
    // just 8192 bytes of pixels. The block one byte short has 1071 of the 1072 bytes needed.
    const Case cases[] = {
        {"8 bits", {}, 8},
        {"1 bit", {.bitCount = 1}, 1},
        {"4 bits", {.bitCount = 4}, 4},
        {"24 bits: a kind that GIF refuses", {.bitCount = 24}, 24},
        {"16 bits", {.bitCount = 16}, 16},
        {"32 bits", {.bitCount = 32}, 32},
        {"short colour table", {.colorsUsed = 2}, 8},
        {"empty", {.width = 0, .height = 0}, 8},
        {"largest sides", {.width = 65535, .height = 1, .bitCount = 1}, 1},
        {"block larger than needed", {}, 8, 100},
        {"block one byte short", {}, QX_KIND_INVALID, -1},
        {"larger header", {.size = 108}, QX_KIND_INVALID},
        {"run-length compressed", {.compression = 1}, QX_KIND_INVALID},
        {"2 bits", {.bitCount = 2}, QX_KIND_INVALID},
        {"width above 65535", {.width = 65536, .height = 1, .bitCount = 1}, QX_KIND_INVALID},
        {"height above 65535", {.width = 1, .height = 65536, .bitCount = 1}, QX_KIND_INVALID},
        {"negative width", {.width = -3}, QX_KIND_INVALID},
        {"top-down", {.height = -2}, QX_KIND_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t needed = NeededFor(c.shape);
        auto blockBytes = static_cast<size_t>(static_cast<int64_t>(needed) + c.blockDelta);
        HGLOBAL dib = DibBlock(c.shape, blockBytes);
        QXImageKind kind = GetImageKind(dib);
        EXPECT_EQ(kind.kind, c.kind);
        // The measurements are checked for refused shapes too: an invalid kind still comes with
        // the header's values, so a caller can say what was wrong.
        EXPECT_EQ(kind.bitCount, c.shape.bitCount);
        EXPECT_EQ(kind.width, c.shape.width);
        EXPECT_EQ(kind.height, c.shape.height);
        EXPECT_EQ(kind.compression, c.shape.compression);
        EXPECT_EQ(kind.headerBytes, c.shape.size);
        EXPECT_EQ(kind.neededBytes, needed);
        EXPECT_EQ(kind.blockBytes, blockBytes);
        // Both queries must agree on the colour count, read here from the same bytes.
        EXPECT_EQ(static_cast<int32_t>(kind.colorCount), DibNumColors(BytesOfBlock(dib).data()));
        EXPECT_EQ(QxPlatformLockCount(dib), 0u);
        GlobalFree(dib);
    }
}

TEST_F(ComlibImageKind, SizesThatWouldWrapAreClamped) {
    // 65535 x 65535 at 32 bits needs some 16 GiB; 2^32 - 1 colours too.
    const DibShape shapes[] = {{.width = 65535, .height = 65535, .bitCount = 32},
                               {.colorsUsed = 0xFFFFFFFFu}};
    for (const DibShape& shape : shapes) {
        // The block size has to be given here; left at 0, DibBlock would try to allocate the
        // gigabytes that these shapes call for.
        HGLOBAL dib = DibBlock(shape, 4096);
        QXImageKind kind = GetImageKind(dib);
        EXPECT_EQ(kind.kind, QX_KIND_INVALID);
        EXPECT_EQ(kind.neededBytes, 0xFFFFFFFFu);
        GlobalFree(dib);
    }
}

TEST_F(ComlibImageKind, NoHandleGivesAnEmptyRecord) {
    QXImageKind kind = GetImageKind(0);
    // Compared byte by byte over the whole record, so a field added later is covered without
    // changing the test.
    const uint8_t zeros[sizeof kind] = {};
    EXPECT_EQ(std::memcmp(&kind, zeros, sizeof kind), 0);
}

TEST_F(ComlibImageKind, UnreadableBlocksAreInvalid) {
    HGLOBAL freed = DibBlock({});
    GlobalFree(freed);
    EXPECT_EQ(GetImageKind(freed).kind, QX_KIND_INVALID);

    // One byte less than the 40 of a header: none of its fields may be read, but the size of the
    // block is still reported.
    HGLOBAL tiny = BlockFromBytes(Bytes(39, 0));
    QXImageKind kind = GetImageKind(tiny);
    EXPECT_EQ(kind.kind, QX_KIND_INVALID);
    EXPECT_EQ(kind.blockBytes, 39u);
    GlobalFree(tiny);

    HGLOBAL dib = DibBlock({});
    // Armed after the block is made, so that the failure falls on the lock inside the query. It is
    // used up there, and the caller's own lock below works.
    QxPlatformFailAt(QX_FAIL_LOCK, 1);
    EXPECT_EQ(GetImageKind(dib).kind, QX_KIND_INVALID);
    GlobalLock(dib);  // a lock the caller holds stays held
    EXPECT_EQ(GetImageKind(dib).kind, 8);
    // The query added its lock and took just that one away, so the caller's pointer would still be
    // valid.
    EXPECT_EQ(QxPlatformLockCount(dib), 1u);
    GlobalUnlock(dib);
    GlobalFree(dib);
}

// ---- DibNumColors -----------------------------------------------------------

TEST_F(ComlibDibColors, CountsAsDibsDefineThem) {
    struct Case {
        const char* what;
        uint16_t bitCount;
        uint32_t colorsUsed;
        int32_t colors;
    };
    // No bits means no colours, not 2^0 = 1. A stated count also applies at 24 bits, where it
    // describes an optional table. The result is signed, so a larger count is cut to 0x7FFFFFFF;
    // passed on as it is, 0xFFFFFFFF would read as -1.
    const Case cases[] = {
        {"1 bit", 1, 0, 2},
        {"4 bits", 4, 0, 16},
        {"8 bits", 8, 0, 256},
        {"2 bits", 2, 0, 4},
        {"stated count wins", 8, 5, 5},
        {"24 bits, no table", 24, 0, 0},
        {"24 bits with a table", 24, 3, 3},
        {"no bits", 0, 0, 0},
        {"a count too large to be true", 8, 0xFFFFFFFFu, 0x7FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BITMAPINFOHEADER header{};
        header.biSize = 40;
        header.biBitCount = c.bitCount;
        header.biClrUsed = c.colorsUsed;
        // At an odd address, as a header inside a byte stream may be.
        uint8_t bytes[sizeof header + 1];
        std::memcpy(bytes + 1, &header, sizeof header);
        EXPECT_EQ(DibNumColors(bytes + 1), c.colors);
    }
    EXPECT_EQ(DibNumColors(nullptr), 0);
}

}  // namespace
