// Tests of the move that delivers a save to a file: MoveFileExA renaming a
// file into place on one file system with what a copy would have given it
// (contents, permissions, group, a link kept a link), refusing an existing
// name in the same step that creates it, copying across file systems, and
// leaving both names as they were when it fails; then saves through it, with
// the temporary folder on another file system, and saves killed at any
// moment of their delivery.
#include <fcntl.h>
#include <qx/gif_plugin.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tmpdir.h"
#include "write_support.h"

namespace {

constexpr uint32_t kDeliver =
    MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

mode_t ProcessUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0)
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

struct stat StatOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

bool Exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// A folder of tmpfs on another file system than the scratch folders, or an
// empty string where the machine has none.
std::string OtherFileSystemFolder(const std::string& than) {
    struct statfs kind;
    struct stat folder, here;
    if (::statfs("/dev/shm", &kind) != 0 || kind.f_type != 0x01021994 /* TMPFS_MAGIC */) return "";
    if (::stat("/dev/shm", &folder) != 0 || ::stat(than.c_str(), &here) != 0) return "";
    if (folder.st_dev == here.st_dev) return "";
    char pattern[] = "/dev/shm/qxmove-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return made != nullptr ? made : "";
}

class PlatformMove : public LeakCheckedTest {
   protected:
    // The source lives in a folder of its own, as a temporary file does.
    ScratchDir from_, to_;
};

// Each kind of destination on the source's file system: the file itself
// takes the name (the same inode, no copy), with the permissions that the
// copy would have given it, and nothing else is left in either folder.
TEST_F(PlatformMove, RenamesIntoPlaceWithTheModeACopyWouldGive) {
    const mode_t newMode = 0666 & ~ProcessUmask();
    const struct {
        const char* what;
        bool exists;
        mode_t oldMode;  // of the file replaced
        bool throughLink;
        mode_t wantMode;
    } cases[] = {
        {"a new name", false, 0, false, newMode},
        {"an existing file", true, 0640, false, 0640},
        {"a read-only file", true, 0444, false, 0444},
        {"a private file", true, 0600, false, 0600},
        {"a link to a file", true, 0604, true, 0604},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source = from_.File("QX1.tmp");
        const std::string target = to_.File("target.gif");
        const std::string name = c.throughLink ? to_.File("link.gif") : target;
        WriteFileBytes(source, Text("new bytes"));
        ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
        if (c.exists) {
            WriteFileBytes(target, Text("old"));
            ASSERT_EQ(::chmod(target.c_str(), c.oldMode), 0);
        }
        if (c.throughLink) {
            ASSERT_EQ(::symlink("target.gif", name.c_str()), 0);
        }
        const ino_t moved = StatOf(source).st_ino;

        ASSERT_NE(MoveFileExA(source.c_str(), name.c_str(), kDeliver), 0) << errno;
        EXPECT_FALSE(Exists(source));
        EXPECT_EQ(ReadFileBytes(name), Text("new bytes"));
        EXPECT_EQ(StatOf(target).st_ino, moved) << "renamed, not copied";
        EXPECT_EQ(StatOf(target).st_mode & 07777, c.wantMode);
        EXPECT_EQ(S_ISLNK(StatOf(name).st_mode), c.throughLink);
        EXPECT_EQ(from_.EntryCount(), 0u);
        EXPECT_EQ(to_.EntryCount(), c.throughLink ? 2u : 1u) << "nothing staged is left";
        std::filesystem::remove_all(to_.path);
        std::filesystem::create_directory(to_.path);
    }
}

// In a folder whose files take its group, the moved file takes it too, as
// one created there would.
TEST_F(PlatformMove, TakesTheGroupOfAFolderThatGivesItsOwn) {
    const gid_t group = ::getegid() + 1;
    if (::chown(to_.path.c_str(), static_cast<uid_t>(-1), group) != 0) {
        GTEST_SKIP() << "cannot give the folder another group";
    }
    ASSERT_EQ(::chmod(to_.path.c_str(), 02755), 0);
    const std::string source = from_.File("QX2.tmp");
    WriteFileBytes(source, Text("bytes"));
    ASSERT_NE(MoveFileExA(source.c_str(), to_.File("out.gif").c_str(), kDeliver), 0);
    EXPECT_EQ(StatOf(to_.File("out.gif")).st_gid, group);
    EXPECT_EQ(ReadFileBytes(to_.File("out.gif")), Text("bytes"));
}

// Without MOVEFILE_REPLACE_EXISTING the name is taken by the step that
// creates it: of movers racing for one new name exactly one arrives, whole,
// and every other fails with EEXIST and keeps its file.
TEST_F(PlatformMove, OnlyOneOfRacingMoversCreatesTheName) {
    const std::string name = to_.File("new.gif");
    WriteFileBytes(name, Text("there"));
    const std::string lone = from_.File("lone.tmp");
    WriteFileBytes(lone, Text("late"));
    EXPECT_EQ(MoveFileExA(lone.c_str(), name.c_str(), MOVEFILE_COPY_ALLOWED), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFileBytes(name), Text("there"));
    EXPECT_TRUE(Exists(lone));
    ASSERT_EQ(::unlink(name.c_str()), 0);
    ASSERT_EQ(::unlink(lone.c_str()), 0);

    constexpr int kMovers = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::string> sources;
        for (int i = 0; i < kMovers; ++i) {
            sources.push_back(from_.File("QX" + std::to_string(i) + ".tmp"));
            WriteFileBytes(sources.back(), Text("mover " + std::to_string(i)));
        }
        std::atomic<int> ready{0};
        int results[kMovers] = {};
        int errors[kMovers] = {};
        std::vector<std::thread> movers;
        for (int i = 0; i < kMovers; ++i) {
            movers.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kMovers) {
                }
                results[i] = MoveFileExA(sources[i].c_str(), name.c_str(),
                                         MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH);
                errors[i] = errno;
            });
        }
        for (std::thread& mover : movers) mover.join();
        int winner = -1;
        for (int i = 0; i < kMovers; ++i) {
            if (results[i] != 0) {
                EXPECT_EQ(winner, -1) << "two movers created the name";
                winner = i;
                EXPECT_FALSE(Exists(sources[i]));
            } else {
                EXPECT_EQ(errors[i], EEXIST);
                EXPECT_EQ(ReadFileBytes(sources[i]), Text("mover " + std::to_string(i)));
            }
        }
        ASSERT_NE(winner, -1);
        EXPECT_EQ(ReadFileBytes(name), Text("mover " + std::to_string(winner)));
        EXPECT_EQ(to_.EntryCount(), 1u);
        for (const std::string& source : sources) ::unlink(source.c_str());
        ASSERT_EQ(::unlink(name.c_str()), 0);
    }
}

// From another file system the move is a copy and a removal when allowed,
// with the copy's guarantees, and refused with EXDEV otherwise.
TEST_F(PlatformMove, CopiesAcrossFileSystemsOnlyWhenAllowed) {
    const std::string other = OtherFileSystemFolder(to_.path.string());
    if (other.empty()) GTEST_SKIP() << "no tmpfs beside the scratch folders";
    const std::string source = other + "/QX3.tmp";
    const std::string name = to_.File("out.gif");
    WriteFileBytes(source, Text("from afar"));
    WriteFileBytes(name, Text("old"));
    ASSERT_EQ(::chmod(name.c_str(), 0640), 0);

    EXPECT_EQ(MoveFileExA(source.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING), 0);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(ReadFileBytes(name), Text("old"));
    EXPECT_EQ(ReadFileBytes(source), Text("from afar"));

    ASSERT_NE(MoveFileExA(source.c_str(), name.c_str(), kDeliver), 0);
    EXPECT_EQ(ReadFileBytes(name), Text("from afar"));
    EXPECT_EQ(StatOf(name).st_mode & 07777, 0640u);
    EXPECT_FALSE(Exists(source));
    EXPECT_EQ(to_.EntryCount(), 1u);

    // A new name across file systems, refused where it exists.
    WriteFileBytes(source, Text("again"));
    EXPECT_EQ(MoveFileExA(source.c_str(), name.c_str(), MOVEFILE_COPY_ALLOWED), 0);
    EXPECT_EQ(ReadFileBytes(name), Text("from afar"));
    ASSERT_NE(MoveFileExA(source.c_str(), to_.File("fresh.gif").c_str(), MOVEFILE_COPY_ALLOWED), 0);
    EXPECT_EQ(ReadFileBytes(to_.File("fresh.gif")), Text("again"));
    EXPECT_EQ(StatOf(to_.File("fresh.gif")).st_mode & 07777, 0666 & ~ProcessUmask());
    std::filesystem::remove_all(other);
}

// A move that cannot be made leaves the destination and the source as they
// were and nothing beside either, with the reason in errno.
TEST_F(PlatformMove, FailedMoveLeavesBothNamesAlone) {
    const std::string source = from_.File("QX4.tmp");
    const std::string name = to_.File("out.gif");
    WriteFileBytes(source, Text("new"));
    WriteFileBytes(name, Text("old"));
    std::filesystem::create_directory(to_.File("folder"));
    const struct {
        const char* what;
        std::string from, to;
        uint32_t flags;
        bool inject;
        int error;  // 0: any
    } cases[] = {
        {"the name exists", source, name, MOVEFILE_COPY_ALLOWED, false, EEXIST},
        {"a folder at the name", source, to_.File("folder"), kDeliver, false, EISDIR},
        {"no such folder", source, to_.File("none/out.gif"), kDeliver, false, ENOENT},
        {"no source", from_.File("absent.tmp"), name, kDeliver, false, ENOENT},
        {"an unknown flag", source, name, kDeliver | 4, false, EINVAL},
        {"injected", source, name, kDeliver, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.inject) QxPlatformFailAt(QX_FAIL_COPY, 1);
        errno = 0;
        EXPECT_EQ(MoveFileExA(c.from.c_str(), c.to.c_str(), c.flags), 0);
        if (c.error != 0) {
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(ReadFileBytes(name), Text("old"));
        EXPECT_EQ(ReadFileBytes(source), Text("new"));
        EXPECT_EQ(from_.EntryCount(), 1u);
        EXPECT_EQ(to_.EntryCount(), 2u);
    }
    EXPECT_EQ(MoveFileExA(nullptr, name.c_str(), kDeliver), 0);
    EXPECT_EQ(MoveFileExA(source.c_str(), "", kDeliver), 0);
}

// A device or a pipe at the name takes the bytes in place and stays what it
// is; the source is removed as after any move.
TEST_F(PlatformMove, DeviceTakesTheBytesInPlace) {
    const std::string source = from_.File("QX5.tmp");
    WriteFileBytes(source, Text("bytes"));
    ASSERT_NE(MoveFileExA(source.c_str(), "/dev/null", kDeliver), 0);
    EXPECT_FALSE(Exists(source));
    EXPECT_TRUE(S_ISCHR(StatOf("/dev/null").st_mode));
}

// ---- Saves delivered by the move ------------------------------------------

class PlatformSaveDelivery : public TmpdirCheckedTest {};

HGLOBAL PhotoDib(int width, int height) {
    return DibFromImage(NoiseImage(8, width, height, 11, 200));
}

// What a save to a file must leave: the bytes a save to a block gives.
Bytes BlockSaveOf(HGLOBAL dib) {
    HGLOBAL block = 0;
    EXPECT_NE(CallSave(nullptr, dib, &block, 0, {}, 0), 0);
    Bytes bytes = BytesOfBlock(block);
    GlobalFree(block);
    return bytes;
}

// The temporary folder on tmpfs and the destination on the scratch folder's
// disk: the save copies across and leaves nothing in either folder.
TEST_F(PlatformSaveDelivery, TemporaryFolderOnAnotherFileSystem) {
    const std::string other = OtherFileSystemFolder(work_.path.string());
    if (other.empty()) GTEST_SKIP() << "no tmpfs beside the scratch folders";
    HGLOBAL dib = PhotoDib(64, 48);
    const Bytes want = BlockSaveOf(dib);
    {
        TmpdirOverride tmpdir(other.c_str());
        const std::string name = work_.File("out.gif");
        WriteFileBytes(name, Text("old"));
        ASSERT_EQ(::chmod(name.c_str(), 0604), 0);
        EXPECT_NE(CallSave(name.c_str(), dib, nullptr, 0, {}, 0), 0);
        EXPECT_EQ(ReadFileBytes(name), want);
        EXPECT_EQ(StatOf(name).st_mode & 07777, 0604u);
        EXPECT_NE(CallSave(work_.File("appended.gif").c_str(), dib, nullptr, 1, {}, 0), 0);
        EXPECT_GT(ReadFileBytes(work_.File("appended.gif")).size(), want.size() / 2);
        size_t left = 0;
        for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(other)) ++left;
        EXPECT_EQ(left, 0u) << "a temporary file was left on the other file system";
    }
    std::filesystem::remove_all(other);
    GlobalFree(dib);
}

// A save and an append by root over a file of another user and group keep
// its owner, group and mode, whether the temporary file is renamed into
// place or copied from another file system; a set-group-ID bit survives the
// change of owner.
TEST_F(PlatformSaveDelivery, AReplacedFileKeepsItsOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    constexpr uid_t kOwner = 65534;
    constexpr gid_t kGroup = 50;
    HGLOBAL dib = PhotoDib(32, 24);
    const std::string other = OtherFileSystemFolder(work_.path.string());
    std::vector<std::string> temporaries = {""};  // "": the scratch folder's file system
    if (!other.empty()) temporaries.push_back(other);
    for (const std::string& temporary : temporaries) {
        for (int32_t append : {0, 1}) {
            for (mode_t mode : {mode_t{0664}, mode_t{02640}}) {
                SCOPED_TRACE(testing::Message()
                             << (temporary.empty() ? "renamed" : "copied")
                             << (append != 0 ? " append " : " save ") << std::oct << mode);
                std::optional<TmpdirOverride> tmpdir;
                if (!temporary.empty()) tmpdir.emplace(temporary.c_str());
                const std::string name = work_.File("theirs.gif");
                std::remove(name.c_str());
                ASSERT_NE(CallSave(name.c_str(), dib, nullptr, 0, {}, 0), 0);
                ASSERT_EQ(::chown(name.c_str(), kOwner, kGroup), 0);
                ASSERT_EQ(::chmod(name.c_str(), mode), 0);
                EXPECT_NE(CallSave(name.c_str(), dib, nullptr, append, {}, 0), 0);
                const struct stat after = StatOf(name);
                EXPECT_EQ(after.st_uid, kOwner);
                EXPECT_EQ(after.st_gid, kGroup);
                EXPECT_EQ(after.st_mode & 07777, mode);
            }
        }
    }
    if (!other.empty()) std::filesystem::remove_all(other);
    GlobalFree(dib);
}

// A child saving over and over is killed at moments spread over its saves:
// each time the destination holds the old GIF or the whole new one, nothing
// else is in its folder, and at most the one temporary file of the save is
// left in the temporary folder.
TEST_F(PlatformSaveDelivery, KilledSavesLeaveTheOldOrTheNewFileAndNothingBeside) {
    HGLOBAL first = PhotoDib(800, 600);
    HGLOBAL second = DibFromImage(NoiseImage(8, 800, 600, 12, 200));
    const Bytes olds = BlockSaveOf(first);
    const Bytes news = BlockSaveOf(second);
    const std::string name = work_.File("out.gif");
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        WriteFileBytes(name, olds);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (int i = 0;; ++i) {
                if (CallSave(name.c_str(), i % 2 == 0 ? second : first, nullptr, 0, {}, 0) == 0) {
                    ::_exit(1);
                }
            }
        }
        ::usleep(static_cast<useconds_t>(5000 + round * 7919 % 60000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "a save failed in the child";
        const Bytes found = ReadFileBytes(name);
        EXPECT_TRUE(found == olds || found == news) << found.size() << " bytes";
        EXPECT_EQ(work_.EntryCount(), 1u) << "something was left beside the destination";
        EXPECT_LE(tempDir_.EntryCount(), 1u);
        for (const auto& entry : std::filesystem::directory_iterator(tempDir_.path)) {
            EXPECT_EQ(entry.path().filename().string().rfind("QX", 0), 0u);
            std::filesystem::remove(entry.path());
        }
    }
    GlobalFree(first);
    GlobalFree(second);
}

}  // namespace
