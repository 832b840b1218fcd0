// An append to a file that exists but is empty (made by touch, or left at
// nought bytes by a program that died before writing). It holds no image and
// so nothing that could be lost; the append starts a GIF in it, byte for byte
// the one it starts where no file is, and an empty block in memory is met the
// same way.
#include <qx/gif_plugin.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"
#include "tmpdir.h"
#include "write_support.h"

namespace {

using WriteAppendToEmpty = TmpdirCheckedTest;

TEST_F(WriteAppendToEmpty, StartsTheGifThatNoFileWouldStart) {
    const TestImage image = NoiseImage(8, 7, 5, 3, 100);
    HGLOBAL dib = DibFromImage(image);
    SaveArgs args;
    args.delay = 12;
    args.comment = "first";

    const std::string fresh = work_.File("fresh.gif");
    ASSERT_EQ(CallSave(fresh.c_str(), dib, nullptr, 1, args, 3), 1);
    const Bytes expected = ReadFileBytes(fresh);

    // The file keeps its mode, as any destination an append rewrites does.
    const std::string empty = work_.File("empty.gif");
    WriteFileBytes(empty, {});
    ASSERT_EQ(chmod(empty.c_str(), 0640), 0);
    ASSERT_EQ(CallSave(empty.c_str(), dib, nullptr, 1, args, 3), 1);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_NONE);
    EXPECT_EQ(ReadFileBytes(empty), expected);
    struct stat info = {};
    ASSERT_EQ(stat(empty.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(work_.EntryCount(), 2u);

    // The next append finds the GIF and makes an animation of the two.
    ASSERT_EQ(CallSave(empty.c_str(), dib, nullptr, 1, args, 3), 1);
    const GiflibGif gif = DecodeWithGiflib(ReadFileBytes(empty));
    ASSERT_TRUE(gif.ok);
    EXPECT_EQ(gif.frames.size(), 2u);

    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(block, 0u);
    ASSERT_EQ(CallSave(nullptr, dib, &block, 1, args, 3), 1);
    EXPECT_EQ(QXGetErrorStatus(), 0);
    EXPECT_EQ(BytesOfBlock(block), expected);
    GlobalFree(block);
    GlobalFree(dib);
}

}  // namespace
