// Tests of the platform layer: movable blocks behind checked handles, the ANSI
// string functions with null pointers, the temporary directory and temporary
// files, the atomic file copy, raised exceptions and failure injection.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tmpdir.h"

namespace {

// Drives the platform calls directly and checks their return values, the bytes in blocks and
// files, and the directory entries left behind. The tests share process-wide state: the handle
// table, the failure points, the temporary directory setting, the umask and the SIGPIPE action. A
// test that changes one of these puts it back or limits the change to a scope, and frees its
// blocks before it ends. File tests work in a ScratchDir of their own, so an exact entry count
// there shows a stray staging file or a name made too early.
class PlatformMemory : public LeakCheckedTest {};
class PlatformStrings : public LeakCheckedTest {};
class PlatformTempFiles : public LeakCheckedTest {};
class PlatformCopy : public LeakCheckedTest {};
class PlatformExceptions : public LeakCheckedTest {};
class PlatformInjection : public LeakCheckedTest {};

// The low 20 bits of a handle select its slot, the bits above them its generation: 0x00300005 is
// slot 5, generation 3. The tests use the mask to compare slots and to build handles that no
// allocation returned.
constexpr uint32_t kSlotMask = (1u << 20) - 1;

// Takes the characters without a terminating zero, so Text("abcd") is 4 bytes and can be compared
// directly with the contents of a block or file.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// ---- Movable memory -------------------------------------------------------

TEST_F(PlatformMemory, BlocksStartZeroed) {
    HGLOBAL block = GlobalAlloc(GHND, 64);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(GlobalSize(block), 64u);
    EXPECT_EQ(BytesOfBlock(block), Bytes(64, 0));
    // An empty block still has a nonzero handle and a non-null address when locked, so a caller
    // can take 0 or null as failure without asking for the size first.
    HGLOBAL empty = GlobalAlloc(GHND, 0);
    ASSERT_NE(empty, 0u);
    EXPECT_NE(GlobalLock(empty), nullptr);
    GlobalUnlock(empty);
    EXPECT_EQ(GlobalFree(empty), 0u);
    EXPECT_EQ(GlobalFree(block), 0u);
}

TEST_F(PlatformMemory, DeadHandlesAreRefused) {
    HGLOBAL live = GlobalAlloc(GHND, 8);
    HGLOBAL freed = GlobalAlloc(GHND, 8);
    ASSERT_EQ(GlobalFree(freed), 0u);
    // All four are derived from real handles. Adding 0x80 << 20 leaves the low 20 bits alone, so
    // the slot is that of the live block and only the generation is wrong. Setting the low bits to
    // all ones gives slot 1048575, far past the few in use, and clearing them gives slot 0.
    const struct {
        const char* what;
        HGLOBAL handle;
    } cases[] = {
        {"freed", freed},
        {"wrong generation", live + (0x80u << 20)},
        {"slot never used", (live & ~kSlotMask) | kSlotMask},
        {"slot 0", live & ~kSlotMask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(GlobalLock(c.handle), nullptr);
        EXPECT_EQ(GlobalUnlock(c.handle), 0);
        EXPECT_EQ(GlobalSize(c.handle), 0u);
        EXPECT_EQ(GlobalReAlloc(c.handle, 16, GMEM_MOVEABLE), 0u);
        EXPECT_EQ(QxPlatformLockCount(c.handle), 0u);
        // GlobalFree reports failure by handing the handle back and success by returning 0, the
        // reverse of the calls above, where 0 or null is the failure.
        EXPECT_EQ(GlobalFree(c.handle), c.handle);
    }
    EXPECT_EQ(GlobalSize(live), 8u) << "the live block is untouched";
    EXPECT_EQ(GlobalFree(live), 0u);
}

TEST_F(PlatformMemory, ReusedSlotGetsANewGeneration) {
    HGLOBAL first = GlobalAlloc(GHND, 4);
    ASSERT_EQ(GlobalFree(first), 0u);
    HGLOBAL second = GlobalAlloc(GHND, 4);
    // Asserted first because the rest depends on it: with two different slots the handles would
    // differ anyway and the generation would not be tested.
    ASSERT_EQ(second & kSlotMask, first & kSlotMask) << "the freed slot is reused";
    EXPECT_NE(second, first);
    EXPECT_EQ(GlobalLock(first), nullptr);
    // Freeing through the stale handle must fail without touching the new block in the same slot;
    // the free of second below succeeds only if that block is still there.
    EXPECT_EQ(GlobalFree(first), first);
    EXPECT_EQ(GlobalFree(second), 0u);
}

TEST_F(PlatformMemory, LocksAreCounted) {
    HGLOBAL block = GlobalAlloc(GHND, 4);
    void* address = GlobalLock(block);
    EXPECT_EQ(GlobalLock(block), address);
    EXPECT_EQ(QxPlatformLockCount(block), 2u);
    // With two locks held, the first unlock leaves one and returns nonzero, and the second leaves
    // none and returns 0. A further unlock also returns 0, so the return value does not tell the
    // last unlock from a surplus one; the count read afterwards shows that it did not go below
    // zero.
    EXPECT_NE(GlobalUnlock(block), 0) << "still locked";
    EXPECT_EQ(GlobalUnlock(block), 0);
    EXPECT_EQ(GlobalUnlock(block), 0) << "not locked at all";
    EXPECT_EQ(QxPlatformLockCount(block), 0u);
    GlobalFree(block);
}

TEST_F(PlatformMemory, ReAllocKeepsHandleAndContents) {
    // Each size in turn; bytes cut off by a shrink never come back.
    const struct {
        // Used both as the size asked for and as the size GlobalSize must report, so no rounding
        // up of the storage may show.
        size_t size;
        Bytes bytes;
    } steps[] = {
        {5, Text("abcde")},
        {8, {'a', 'b', 'c', 'd', 'e', 0, 0, 0}},
        {2, Text("ab")},
        {4, {'a', 'b', 0, 0}},
        {0, {}},
        {3, {0, 0, 0}},
    };
    // Starts at 8 bytes so that the first step is a shrink: cutting to 5 drops "fgh", and growing
    // back to 8 must show three zeros there, not the old letters. The step to 0 must keep the
    // handle usable for the step after it.
    HGLOBAL block = BlockFromBytes(Text("abcdefgh"));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.size);
        EXPECT_EQ(GlobalReAlloc(block, step.size, GMEM_MOVEABLE), block);
        EXPECT_EQ(GlobalSize(block), step.size);
        EXPECT_EQ(BytesOfBlock(block), step.bytes);
    }
    GlobalFree(block);
}

TEST_F(PlatformMemory, GrowingByBytesKeepsEveryByte) {
    HGLOBAL block = GlobalAlloc(GHND, 0);
    Bytes expected;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(GlobalReAlloc(block, expected.size() + 1, GMEM_MOVEABLE), block);
        // The address is fetched again in each round because a resize may move the data, and the
        // lock is released before the next round because a locked block refuses to be resized.
        auto* data = static_cast<uint8_t*>(GlobalLock(block));
        ASSERT_EQ(data[expected.size()], 0) << "new bytes are zero";
        // 13 is odd, so i * 13 runs through all 256 byte values before it repeats, and a byte lost
        // or shifted by a move shows up in the final comparison. Byte 20, for example, is 260 cut
        // to 4.
        data[expected.size()] = static_cast<uint8_t>(i * 13);
        GlobalUnlock(block);
        expected.push_back(static_cast<uint8_t>(i * 13));
    }
    EXPECT_EQ(BytesOfBlock(block), expected);
    GlobalFree(block);
}

TEST_F(PlatformMemory, ReAllocRefusesALockedBlock) {
    HGLOBAL block = BlockFromBytes(Text("abcd"));
    void* address = GlobalLock(block);
    // The refusal keeps the address given out by the lock valid: a growth from 4 bytes to 1 MiB
    // would be likely to move the data, and the comparison below still reads through the old
    // address.
    EXPECT_EQ(GlobalReAlloc(block, 1 << 20, GMEM_MOVEABLE), 0u);
    EXPECT_EQ(GlobalSize(block), 4u);
    EXPECT_EQ(std::memcmp(address, "abcd", 4), 0);
    GlobalUnlock(block);
    GlobalFree(block);
}

TEST_F(PlatformMemory, BlockLimitIsRefused) {
    // The limit itself is already refused, so the largest size a block can have is below it.
    // SIZE_MAX covers a size that would wrap round to a small number if anything were added to it.
    EXPECT_EQ(GlobalAlloc(GHND, QX_BLOCK_LIMIT), 0u);
    EXPECT_EQ(GlobalAlloc(GHND, SIZE_MAX), 0u);
    HGLOBAL block = BlockFromBytes(Text("ab"));
    EXPECT_EQ(GlobalReAlloc(block, QX_BLOCK_LIMIT, GMEM_MOVEABLE), 0u);
    // A refused resize leaves the block and its contents as they were, so the caller still owns it
    // and has to free it.
    EXPECT_EQ(BytesOfBlock(block), Text("ab"));
    GlobalFree(block);
}

TEST_F(PlatformMemory, LiveBlocksAreCounted) {
    uint32_t live = QxPlatformLiveBlocks();
    HGLOBAL block = GlobalAlloc(GHND, 1);
    EXPECT_EQ(QxPlatformLiveBlocks(), live + 1);
    GlobalFree(block);
    // The second free of the same handle fails and must not lower the count again, which would put
    // it one below the starting value.
    GlobalFree(block);
    EXPECT_EQ(QxPlatformLiveBlocks(), live);
}

TEST_F(PlatformMemory, ThreadsShareTheTable) {
    // The threads only count their failures, and the one expectation runs after all of them have
    // joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures, t] {
            for (int round = 0; round < 500; ++round) {
                // In the same round the marks of two threads differ by a multiple of 50, so a
                // block handed to two threads at once is likely to show the wrong mark. The sum is
                // cut to a byte: thread 3 in round 499 gives 649, stored as 137.
                uint8_t mark = static_cast<uint8_t>(t * 50 + round);
                HGLOBAL block = GlobalAlloc(GHND, 16);
                auto* data = static_cast<uint8_t*>(GlobalLock(block));
                if (data == nullptr) {
                    ++failures;
                    continue;
                }
                std::memset(data, mark, 16);
                GlobalUnlock(block);
                if (GlobalReAlloc(block, 32, GMEM_MOVEABLE) != block) ++failures;
                Bytes bytes = BytesOfBlock(block);
                // Looks at both sides of the old end: byte 15 is the last one written before the
                // resize, byte 16 the first one added by it, which must be zero.
                if (bytes.size() != 32 || bytes[15] != mark || bytes[16] != 0) ++failures;
                if (GlobalFree(block) != 0) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// ---- Strings --------------------------------------------------------------

TEST_F(PlatformStrings, NullIsTheEmptyString) {
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenA("GIF"), 3);
    // Filled beforehand so that copying a null source visibly writes an empty string and does not
    // merely leave the buffer alone.
    char buffer[8] = "xyz";
    EXPECT_EQ(lstrcpyA(buffer, nullptr), buffer);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(lstrcpyA(buffer, "GIF89a"), buffer);
    EXPECT_STREQ(buffer, "GIF89a");
    EXPECT_EQ(lstrcpyA(nullptr, "x"), nullptr);
    // Null compares equal to the empty string and so sorts before any text. The results are
    // exactly -1, 0 and 1, not just a sign.
    EXPECT_EQ(lstrcmpA(nullptr, ""), 0);
    EXPECT_EQ(lstrcmpA(nullptr, "a"), -1);
    EXPECT_EQ(lstrcmpA("b", "a"), 1);
    EXPECT_EQ(lstrcmpA("GIF", "GIF"), 0);
}

// ---- Temporary files ------------------------------------------------------

TEST_F(PlatformTempFiles, TempPathFollowsTmpdir) {
    const struct {
        const char* what;
        const char* tmpdir;
        const char* path;
    } cases[] = {
        {"set", "/var/scratch", "/var/scratch/"},
        {"with its slash", "/var/scratch/", "/var/scratch/"},
        {"empty", "", "/tmp/"},
        {"unset", nullptr, "/tmp/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one pass of the loop, so each case starts from its own setting. Null stands
        // for a variable that is not set.
        TmpdirOverride tmpdir(c.tmpdir);
        char buffer[64];
        // On success the result is the length without the terminating zero: 13 for
        // "/var/scratch/". The buffer too small for it, further down, gets 14 for the same path,
        // so a result not below the buffer size means nothing was stored.
        EXPECT_EQ(GetTempPathA(sizeof buffer, buffer), std::strlen(c.path));
        EXPECT_STREQ(buffer, c.path);
    }
    TmpdirOverride tmpdir("/var/scratch");
    char small[4] = "abc";
    EXPECT_EQ(GetTempPathA(sizeof small, small), 14u) << "the length needed, with the zero";
    EXPECT_STREQ(small, "abc");
}

TEST_F(PlatformTempFiles, CreatesANewEmptyFile) {
    ScratchDir scratch;
    std::string directory = scratch.path.string() + "/";
    char first[260];
    char second[260];
    uint32_t number = GetTempFileNameA(directory.c_str(), "QXGIF", 0, first);
    ASSERT_NE(number, 0u);
    ASSERT_NE(GetTempFileNameA(directory.c_str(), "QXGIF", 0, second), 0u);
    EXPECT_STRNE(first, second);
    // The prefix, sixteen hex digits whose last eight are the number, ".tmp".
    std::string name = std::string(first).substr(directory.size());
    ASSERT_EQ(name.size(), 3u + 16u + 4u) << name;
    EXPECT_EQ(name.substr(0, 3), "QXG");
    EXPECT_EQ(name.substr(19), ".tmp");
    // The search starts after the prefix and must stop at 19, the dot, so positions 3 to 18 are
    // all uppercase hex digits. The number is read from position 11, which skips the prefix and
    // the first eight digits.
    EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 3), 19u) << name;
    EXPECT_EQ(std::stoul(name.substr(11, 8), nullptr, 16), number);
    struct stat status;
    ASSERT_EQ(::lstat(first, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(scratch.EntryCount(), 2u);
}

TEST_F(PlatformTempFiles, NeverTakesAnExistingNameOrFollowsALink) {
    ScratchDir scratch;
    std::string directory = scratch.path.string() + "/";
    // Nothing creates this file, so the links to it dangle. An open for creation that followed one
    // of them would bring it into being, which the access check at the end would notice.
    std::string target = scratch.File("target");
    char name[260];
    uint32_t number = GetTempFileNameA(directory.c_str(), "QX", 0, name);
    ASSERT_NE(number, 0u);
    ::unlink(name);
    // Whatever number comes next, the names after this one are taken: half
    // by links to a file that must never be created, half by files that must
    // keep their bytes.
    std::vector<std::string> planted;
    for (uint32_t step = 1; step <= 64; ++step) {
        char plantedName[260];
        // A nonzero number only forms the name and creates nothing, which leaves the name free for
        // the link or file planted next.
        GetTempFileNameA(directory.c_str(), "QX", (number + step) & 0xFFFFu, plantedName);
        planted.push_back(plantedName);
        if (step % 2 == 1) {
            ASSERT_EQ(::symlink(target.c_str(), plantedName), 0);
        } else {
            WriteFileBytes(plantedName, Text("keep"));
        }
    }
    ASSERT_NE(GetTempFileNameA(directory.c_str(), "QX", 0, name), 0u);
    struct stat status;
    ASSERT_EQ(::lstat(name, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "no link was followed";
    // Planted files sit at the odd indices: step 1 made a link at index 0, step 2 a file at index
    // 1, and so on.
    for (size_t i = 1; i < planted.size(); i += 2) {
        EXPECT_EQ(ReadFileBytes(planted[i]), Text("keep"));
    }
}

// Someone who takes every name of the old 16-bit space, with links and with
// files of their own, changes nothing: the names come from a space that
// cannot be filled, and no two calls meet.
TEST_F(PlatformTempFiles, NamesCannotBeUsedUp) {
    ScratchDir scratch;
    std::string directory = scratch.path.string() + "/";
    std::string target = scratch.File("target");
    for (uint32_t number = 1; number <= 0xFFFF; ++number) {
        char planted[260];
        ASSERT_EQ(GetTempFileNameA(directory.c_str(), "QX", number, planted), number);
        if (number % 2 == 1) {
            ASSERT_EQ(::symlink(target.c_str(), planted), 0);
        } else {
            // O_EXCL makes the open fail if the name is already there, and closing the resulting
            // -1 fails too, so this one assertion covers both calls.
            ASSERT_EQ(::close(::open(planted, O_WRONLY | O_CREAT | O_EXCL, 0600)), 0);
        }
    }
    std::vector<std::string> made;
    for (int call = 0; call < 200; ++call) {
        char name[260];
        ASSERT_NE(GetTempFileNameA(directory.c_str(), "QX", 0, name), 0u);
        struct stat status;
        ASSERT_EQ(::lstat(name, &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // Compared over all the permission bits: only the owner may read and write a new temporary
        // file, whatever else is in the directory.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        made.push_back(name);
    }
    std::sort(made.begin(), made.end());
    // Sorting puts equal names side by side, so std::unique returns the end only when all 200
    // names differ.
    EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
    // 65535 planted names and 200 new ones make 65735 entries; a planted name that was replaced or
    // a leftover file would change the sum.
    EXPECT_EQ(scratch.EntryCount(), 0xFFFFu + made.size());
    EXPECT_NE(::access(target.c_str(), F_OK), 0) << "no link was followed";
}

TEST_F(PlatformTempFiles, UniqueNumberOnlyFormsTheName) {
    ScratchDir scratch;
    std::string directory = scratch.path.string();  // no slash: one is added
    char name[260];
    // The number appears in uppercase hex without padding, 0x1A as "1A", and comes back unchanged
    // as the result.
    EXPECT_EQ(GetTempFileNameA(directory.c_str(), "QX", 0x1A, name), 0x1Au);
    EXPECT_EQ(std::string(name), directory + "/QX1A.tmp");
    EXPECT_EQ(scratch.EntryCount(), 0u);
    // A directory longer than the 260 bytes of the name buffer has to be refused with 0, since the
    // finished name would not fit.
    std::string tooLong(300, 'd');
    EXPECT_EQ(GetTempFileNameA(tooLong.c_str(), "QX", 0, name), 0u);
    EXPECT_EQ(GetTempFileNameA(nullptr, "QX", 0, name), 0u);
}

// ---- Copy and delete ------------------------------------------------------

TEST_F(PlatformCopy, ReplacesTheDestinationWhole) {
    ScratchDir scratch;
    std::string source = scratch.File("new.gif");
    std::string destination = scratch.File("old.gif");
    WriteFileBytes(source, Text("new bytes, longer than the old"));
    WriteFileBytes(destination, Text("old bytes"));
    // 0640 differs from the 0644 that a new file usually gets, so the check below can tell kept
    // permissions from default ones.
    ASSERT_EQ(::chmod(destination.c_str(), 0640), 0);
    // A reader that had the old file open keeps seeing all of the old bytes:
    // the new data went to a fresh file that took the name.
    int reader = ::open(destination.c_str(), O_RDONLY);
    // Opened before the copy, so the descriptor stays with the old file after its name has gone to
    // the new one. A copy that wrote into the existing file would let this reader see new bytes.
    ASSERT_GE(reader, 0);
    EXPECT_NE(CopyFileA(source.c_str(), destination.c_str(), 0), 0);
    EXPECT_EQ(ReadFileBytes(destination), Text("new bytes, longer than the old"));
    char old[32] = {};
    EXPECT_EQ(::read(reader, old, sizeof old), 9);
    EXPECT_STREQ(old, "old bytes");
    ::close(reader);
    struct stat status;
    ASSERT_EQ(::stat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u) << "the replaced file's permissions stay";
    EXPECT_EQ(scratch.EntryCount(), 2u) << "no staging file left";
}

TEST_F(PlatformCopy, NewDestinationGetsTheUsualMode) {
    ScratchDir scratch;
    std::string source = scratch.File("a.gif");
    std::string destination = scratch.File("b.gif");
    WriteFileBytes(source, Text("data"));
    // The umask belongs to the whole process, so it is set just around the copy and put back at
    // once. With 022 a new file asked for as 0666 comes out as 0644.
    mode_t mask = ::umask(022);
    // The last argument, 1, refuses an existing destination; here there is none, so the copy must
    // go ahead.
    EXPECT_NE(CopyFileA(source.c_str(), destination.c_str(), 1), 0);
    ::umask(mask);
    struct stat status;
    ASSERT_EQ(::stat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFileBytes(destination), Text("data"));
}

TEST_F(PlatformCopy, FailedCopyLeavesTheDestinationAlone) {
    ScratchDir scratch;
    std::string source = scratch.File("a.gif");
    std::string destination = scratch.File("b.gif");
    WriteFileBytes(source, Text("new"));
    WriteFileBytes(destination, Text("old"));
    const struct {
        const char* what;
        std::string from;
        int failIfExists;
        bool inject;
    } cases[] = {
        {"destination exists", source, 1, false},
        {"source missing", scratch.File("absent.gif"), 0, false},
        {"source is a directory", scratch.path.string(), 0, false},
        {"injected", source, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Armed right before the call, so that the next copy is the one that fails. The failure is
        // used up by it and does not reach the copies after the loop.
        if (c.inject) QxPlatformFailAt(QX_FAIL_COPY, 1);
        EXPECT_EQ(CopyFileA(c.from.c_str(), destination.c_str(), c.failIfExists), 0);
        EXPECT_EQ(ReadFileBytes(destination), Text("old"));
        // Just the source and the old destination: a failed copy has to clear away whatever it
        // staged.
        EXPECT_EQ(scratch.EntryCount(), 2u);
    }
    EXPECT_EQ(CopyFileA("", destination.c_str(), 0), 0);
    EXPECT_EQ(CopyFileA(source.c_str(), nullptr, 0), 0);
}

// Destinations that are not plain files keep what they are: a link keeps
// pointing where it did (its target gets the bytes), a pipe and a device take
// the bytes in place.
TEST_F(PlatformCopy, LinkPipeAndDeviceKeepTheirKind) {
    ScratchDir scratch;
    std::string source = scratch.File("new.gif");
    WriteFileBytes(source, Text("new bytes"));

    std::string target = scratch.File("target.gif");
    std::string link = scratch.File("link.gif");
    WriteFileBytes(target, Text("old"));
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    // The link text is relative and is resolved from the directory of the link, not from the
    // working directory; a copy that resolves it wrongly would miss the target.
    ASSERT_EQ(::symlink("target.gif", link.c_str()), 0);
    EXPECT_NE(CopyFileA(source.c_str(), link.c_str(), 0), 0);
    struct stat status;
    ASSERT_EQ(::lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "the link stays a link";
    EXPECT_EQ(ReadFileBytes(target), Text("new bytes"));
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u);

    std::string pipe = scratch.File("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    Bytes received;
    // Opening a pipe for writing waits until someone opens it for reading, so the reader needs a
    // thread of its own or the copy would hang. The join makes received complete before it is
    // compared.
    std::thread reader([&] { received = ReadFileBytes(pipe); });
    EXPECT_NE(CopyFileA(source.c_str(), pipe.c_str(), 0), 0);
    reader.join();
    EXPECT_EQ(received, Text("new bytes"));
    ASSERT_EQ(::lstat(pipe.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));

    EXPECT_NE(CopyFileA(source.c_str(), "/dev/null", 0), 0);
    // The four are new.gif, target.gif, link.gif and the pipe.
    EXPECT_EQ(scratch.EntryCount(), 4u) << "nothing staged is left";
}

// Whether files in this directory can be made without a name.
bool HasUnnamedFiles(const std::string& directory) {
    // O_TMPFILE needs support from the file system that holds the directory, so it is tried there
    // and not assumed.
    int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0) return false;
    ::close(fd);
    // The unnamed file can be given a name through its entry under /proc/self/fd, so without that
    // directory the answer is no even where the open works.
    return ::access("/proc/self/fd", F_OK) == 0;
}

// The copy reads from a pipe, so it is held in the middle of its work for as
// long as the test keeps the pipe open: more than the pipe can buffer has gone
// through it when the write returns.
constexpr size_t kPastThePipe = 1 << 18;

// While the copy is under way no new name exists beside the destination, so
// killing the process then leaves the directory as it was.
TEST_F(PlatformCopy, KilledCopyLeavesNothingBehind) {
    ScratchDir scratch;
    if (!HasUnnamedFiles(scratch.path.string())) GTEST_SKIP() << "no unnamed files here";
    std::string source = scratch.File("source");
    std::string destination = scratch.File("old.gif");
    ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
    WriteFileBytes(destination, Text("old"));
    const std::string chunk(kPastThePipe, 'n');
    // A copy that gave up early closes the pipe: the write must fail, not
    // end the test run.
    struct sigaction ignore {
    }, previous{};
    // With SIGPIPE ignored, a write to a pipe nobody reads returns -1, which the assertions on the
    // write report as an ordinary failure.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);

    // On a thread: the names in the directory during the copy.
    int copied = 0;
    std::thread copier([&] { copied = CopyFileA(source.c_str(), destination.c_str(), 0); });
    // Waits until the copy has opened the pipe for reading, so no sleep is needed to know that it
    // has started.
    int feed = ::open(source.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    // The write returns once the last bytes fit in the pipe. With the usual Linux capacity of
    // 65536, at least 262144 - 65536 = 196608 bytes have then been taken out by the copy.
    ASSERT_EQ(::write(feed, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    // Counted while feed is still open: the copy cannot reach the end of its source before the
    // close below, so it is certainly unfinished here.
    EXPECT_EQ(scratch.EntryCount(), 2u) << "a name appeared during the copy";
    ::close(feed);
    copier.join();
    EXPECT_NE(copied, 0);
    EXPECT_EQ(ReadFileBytes(destination).size(), chunk.size());

    // In a child that is killed during the copy.
    WriteFileBytes(destination, Text("old"));
    // Forked after the copier thread has been joined, so the child does not inherit a lock held by
    // a thread that no longer exists in it. The parent opens its end of the pipe afterwards, so
    // the child holds no write end either.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // If the copy ever returns, the child leaves through _exit, so it runs neither the rest of the
    // test nor the destructors that would remove the parent's scratch directory.
    if (child == 0) {
        CopyFileA(source.c_str(), destination.c_str(), 0);
        ::_exit(0);
    }
    feed = ::open(source.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(::write(feed, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(feed);
    // Confirms that the child died of the signal and did not finish first. SIGKILL cannot be
    // caught, so no cleanup code ran, and an unchanged directory means there was nothing in it to
    // clean up.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadFileBytes(destination), Text("old"));
    EXPECT_EQ(scratch.EntryCount(), 2u) << "the killed copy left a file";
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// Hosts call from worker threads with small stacks; a temporary file and a
// copy of a few hundred kilobytes must fit in one of 64 KiB.
TEST_F(PlatformCopy, WorksOnASmallStack) {
    ScratchDir scratch;
    std::string source = scratch.File("source");
    std::string destination = scratch.File("destination");
    const Bytes bytes(300000, 0x5A);
    WriteFileBytes(source, bytes);
    // Carries the arguments to the thread and the results back, so the checks run on the test's
    // own thread once it has joined.
    struct Work {
        std::string directory, source, destination;
        uint32_t number = 0;
        int copied = 0;
    } work{scratch.path.string(), source, destination};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // std::thread offers no way to choose the stack size, hence the pthread calls. The 300000-byte
    // file is over four times the 65536-byte stack, so a copy that held it whole in a local buffer
    // would overflow.
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
    pthread_t thread;
    auto run = [](void* argument) -> void* {
        auto* w = static_cast<Work*>(argument);
        char name[260];
        w->number = GetTempFileNameA(w->directory.c_str(), "QX", 0, name);
        ::unlink(name);
        w->copied = CopyFileA(w->source.c_str(), w->destination.c_str(), 0);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_NE(work.number, 0u);
    EXPECT_NE(work.copied, 0);
    EXPECT_EQ(ReadFileBytes(destination), bytes);
}

TEST_F(PlatformCopy, DeleteRemovesAFile) {
    ScratchDir scratch;
    std::string name = scratch.File("x.tmp");
    WriteFileBytes(name, Text("x"));
    EXPECT_NE(DeleteFileA(name.c_str()), 0);
    // The name is gone after the first delete, so the second has to report failure, as do the
    // empty and the null name.
    EXPECT_EQ(DeleteFileA(name.c_str()), 0);
    EXPECT_EQ(DeleteFileA(""), 0);
    EXPECT_EQ(DeleteFileA(nullptr), 0);
}

// ---- Exceptions -----------------------------------------------------------

TEST_F(PlatformExceptions, RaiseThrowsItsCode) {
    try {
        RaiseException(0xE0000001u, 0, 0, nullptr);
        // Without this line a RaiseException that simply returned would skip the handler and let
        // the test pass.
        ADD_FAILURE() << "RaiseException returned";
    } catch (const QxRaisedException& raised) {
        EXPECT_EQ(raised.code, 0xE0000001u);
    }
}

// ---- Failure injection ----------------------------------------------------

TEST_F(PlatformInjection, NthCallFailsOnce) {
    ScratchDir scratch;
    std::string directory = scratch.path.string();
    std::string source = scratch.File("source");
    WriteFileBytes(source, Text("s"));
    HGLOBAL block = GlobalAlloc(GHND, 4);
    // The alloc case succeeds three times, twice around the injected failure and once after the
    // reset. Its blocks are collected here and freed after the loop.
    std::vector<HGLOBAL> blocks;
    char name[260];
    const struct {
        const char* what;
        int point;
        std::function<bool()> call;  // true on success
    } cases[] = {
        {"alloc", QX_FAIL_ALLOC,
         [&] {
             HGLOBAL made = GlobalAlloc(GHND, 4);
             if (made != 0) blocks.push_back(made);
             return made != 0;
         }},
        {"realloc", QX_FAIL_ALLOC, [&] { return GlobalReAlloc(block, 8, GMEM_MOVEABLE) != 0; }},
        {"lock", QX_FAIL_LOCK,
         [&] {
             bool locked = GlobalLock(block) != nullptr;
             if (locked) GlobalUnlock(block);
             return locked;
         }},
        {"temp file", QX_FAIL_TEMPFILE,
         [&] { return GetTempFileNameA(directory.c_str(), "QX", 0, name) != 0; }},
        {"copy", QX_FAIL_COPY,
         [&] { return CopyFileA(source.c_str(), scratch.File("copy").c_str(), 0) != 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken anew for each case because the counters run on: alloc and realloc share one point,
        // so the second of them starts from what the first left.
        uint32_t calls = QxPlatformCallCount(c.point);
        // The 2 counts from this call on, not from the start of the process: the first call
        // passes, the second fails, and the third passes because the failure happens once.
        QxPlatformFailAt(c.point, 2);
        EXPECT_TRUE(c.call());
        EXPECT_FALSE(c.call());
        EXPECT_TRUE(c.call());
        // The call that was made to fail is counted like the two that succeeded.
        EXPECT_EQ(QxPlatformCallCount(c.point), calls + 3);
        // Arms the very next call and disarms it before it is made; if the reset did nothing, the
        // call below would fail.
        QxPlatformFailAt(c.point, 1);
        QxPlatformResetFailures();
        EXPECT_TRUE(c.call()) << "reset disarms";
    }
    for (HGLOBAL made : blocks) GlobalFree(made);
    GlobalFree(block);
    QxPlatformFailAt(-1, 1);  // an unknown point is ignored
    // QX_FAIL_POINT_COUNT is itself not a valid point, so arming it must do nothing, and its call
    // count reads as 0.
    QxPlatformFailAt(QX_FAIL_POINT_COUNT, 1);
    EXPECT_EQ(QxPlatformCallCount(QX_FAIL_POINT_COUNT), 0u);
}

}  // namespace
