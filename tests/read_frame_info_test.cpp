// Tests of the frame information query as a host calls it: a table of built
// fixtures for every field (positions, each disposal, transparency, delays,
// user input, loop counts, tables, completeness), the structSize rule, more
// than 65535 images, agreement with the information query and the loader,
// and a check against giflib's DGifSlurp and DGifSavedExtensionToGCB on the
// reference GIFs of tests/data.
#include <gif_lib.h>
#include <qx/gif_plugin.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gif_bytes.h"
#include "giflib_codec.h"
#include "test_support.h"

namespace {

// Builds small GIF byte streams from helper pieces, asks the frame query about one image at a
// time, and compares the filled record with an expected one. The builders append whole blocks, so
// a test makes an odd stream by joining, cutting or patching their output. Queries start from a
// record full of a pattern, so a field the call leaves alone does not pass for a zero. Expected
// records come from literal tables, from the information query on the same block, or from giflib,
// and the field by field comparison is shared by the literal and the giflib checks. The error
// status and reason belong to the last plug-in call, so tests read them before making another.
class ReadFrameInfo : public LeakCheckedTest {};

// A graphic control extension; transparent -1 for none.
Bytes Control(int disposal, int userInput, int transparent, uint16_t delay) {
    // Control(2, 1, 0, 65535) packs to 8 | 2 | 1 = 0x0B. The lowest bit says whether the index
    // byte means anything, which is what sets transparent index 0 apart from no transparency.
    uint8_t packed = static_cast<uint8_t>(disposal << 2 | userInput << 1 | (transparent >= 0));
    Bytes out{0x21, 0xF9, 0x04, packed};
    AppendLittle16(out, delay);
    // The index byte has to be there even without transparency, because the block announces four
    // bytes of data. It is 0 then, and the clear flag makes a reader ignore it.
    out.push_back(static_cast<uint8_t>(transparent >= 0 ? transparent : 0));
    out.push_back(0);
    return out;
}

// An application extension in the looping form, with a chosen identifier and
// sub-block id.
Bytes Looping(uint16_t count, const std::string& identifier = "NETSCAPE2.0", uint8_t id = 1) {
    // The size byte is fixed at 0x0B, so the identifier passed in must be exactly 11 characters
    // long. A shorter or longer one would shift the sub-block that follows and test something
    // else.
    Bytes out{0x21, 0xFF, 0x0B};
    for (char letter : identifier) out.push_back(static_cast<uint8_t>(letter));
    out.push_back(0x03);
    out.push_back(id);
    AppendLittle16(out, count);
    out.push_back(0);
    return out;
}

// One 2x2 image with its descriptor at left, top, on the 4-entry global table.
Bytes Image(uint16_t left, uint16_t top, uint8_t packed = 0, int localEntries = 0) {
    // The caller keeps packed and localEntries in step: bit 0x80 announces a local table of 2 <<
    // (packed & 7) entries. Thus 0x80 | 3 goes with 16 and plain 0x80 with 2; a mismatch would
    // make a reader take table bytes for image data or the reverse.
    Bytes out = ImageDescriptor(left, top, 2, 2, packed);
    if (localEntries > 0) Append(out, ColorTable(localEntries, 1));
    // The pixels stay below 4, which fits the minimum code size of 2 given to the encoder.
    Append(out, ImageData(PatternPixels(2, 2, 4), 2));
    return out;
}

// Signature and a screen of 20x10 with a 4-entry global table whose
// background index is 3.
Bytes Head(const std::string& signature = "GIF89a") {
    // The packed byte 0x81 announces a global table of 2 << 1 = 4 entries, matching the
    // ColorTable(4) that follows. The whole head takes 6 + 7 + 12 = 25 bytes.
    Bytes out = Concat({GifSignature(signature), ScreenDescriptor(20, 10, 0x81), ColorTable(4)});
    // The background index is byte 11: 6 bytes of signature, 2 of width, 2 of height and the
    // packed byte at 10 come before it.
    out[11] = 3;
    return out;
}

// Four frames with each disposal, and a fifth with no graphic control of its
// own (the one before belongs to the fourth only), looping loops times.
Bytes FiveFrames(uint16_t loops) {
    // The positions all differ, so a query that returns a neighbouring image is noticed. The
    // fourth image, at 18, 8 and 2x2 in size, ends exactly at the corner of the 20x10 screen.
    return Concat({Head(), Looping(loops), Control(0, 0, -1, 0), Image(0, 0), Control(1, 0, 3, 10),
                   Image(5, 1, 0x80 | 3, 16), Control(2, 1, 0, 65535), Image(7, 8, 0x40),
                   Control(3, 0, 255, 7), Image(18, 8, 0x80, 2), Image(1, 2), Bytes{0x3B}});
}

// A GIF is given either as a block with a null name or as a file name with block 0. The record
// comes back whatever the result, since failing calls have contents to check too.
GifFrameInfo Query(const char* name, HGLOBAL block, int32_t index, int32_t* result) {
    GifFrameInfo frame;
    // The pattern is neither 0 nor -1 in any field, so a field that should have been cleared or
    // set to none but was not written differs from what the tests expect.
    std::memset(&frame, 0x5A, sizeof frame);
    frame.structSize = sizeof frame;
    *result = _QXGifFrameInfo(name, block, index, &frame);
    return frame;
}

// Callers read the error status and reason after this returns, so no further plug-in call may be
// put between the query and the return.
GifFrameInfo QueryBytes(const Bytes& gif, int32_t index, int32_t* result) {
    HGLOBAL block = BlockFromBytes(gif);
    GifFrameInfo frame = Query(nullptr, block, index, result);
    GlobalFree(block);
    return frame;
}

// What a query must give, field by field; the image part left 0 on failure.
struct Expected {
    // The order matters, because the case tables fill this by position. In {5, 0, 5, 1, 16, 0, 1,
    // 10, 3, 0, 1} there are 5 images looping forever, the image is at 5, 1 with 16 local colours,
    // not interlaced, disposal 1, delay 10, transparent 3, no user input, complete.
    uint32_t imageCount;
    // Loop count 0 is a looping extension that asks for endless repeats, while -1 means that no
    // such extension was found.
    int32_t loopCount;
    int32_t left, top;
    uint32_t localColors;
    int32_t interlaced, disposal;
    uint32_t delay;
    int32_t transparentIndex, userInput, complete;
};

// Declared ahead of its definition, which stands with the giflib checks, because ExpectFrame needs
// it too.
void ExpectSameFrame(const GifFrameInfo& ours, const GifFrameInfo& reference);

// The stream fields are those of Head().
void ExpectFrame(const GifFrameInfo& frame, const Expected& e) {
    // ExpectSameFrame leaves structSize out, so it is checked here.
    EXPECT_EQ(frame.structSize, sizeof frame);
    // Filled by position in the order of the record's fields, so a field added or moved in
    // GifFrameInfo must be followed here. The fixed values are the 20x10 screen, background 3, 4
    // global colours, the 2x2 image size and, last, 0 skipped bytes.
    const GifFrameInfo expected = {sizeof frame,
                                   e.imageCount,
                                   20,
                                   10,
                                   3,
                                   4,
                                   e.loopCount,
                                   e.left,
                                   e.top,
                                   2,
                                   2,
                                   e.localColors,
                                   e.interlaced,
                                   e.disposal,
                                   e.delay,
                                   e.transparentIndex,
                                   e.userInput,
                                   e.complete,
                                   0};
    ExpectSameFrame(frame, expected);
}

// Each case expects success, including the streams whose image data is cut: a descriptor that can
// be read is enough for the image to be found, and only the complete field tells the difference.
TEST_F(ReadFrameInfo, FieldsOfBuiltStreams) {
    const Bytes animation = FiveFrames(0);
    Bytes truncated = Concat({Head(), Image(4, 4)});
    // Three bytes less removes the terminator and the end of the coded data but leaves the
    // descriptor whole, so the position 4, 4 can still be reported.
    truncated.resize(truncated.size() - 3);  // inside the image's sub-blocks
    Bytes cutBeforeData = Concat({Head(), ImageDescriptor(4, 4, 2, 2, 0)});

    // Cases that differ from a plain image in one respect sit beside each other, so a failure
    // points to one rule. The two looping extensions with counts 2 and 9 must give 2, while of two
    // graphic controls the later one wins; the two rules run in opposite directions.
    struct Case {
        const char* what;
        Bytes gif;
        int32_t index;
        Expected expected;
    } cases[] = {
        {"disposal 0, no delay, no transparency", animation, 0, {5, 0, 0, 0, 0, 0, 0, 0, -1, 0, 1}},
        {"disposal 1, local table, transparent 3",
         animation,
         1,
         {5, 0, 5, 1, 16, 0, 1, 10, 3, 0, 1}},
        {"disposal 2, user input, transparent 0, longest delay",
         animation,
         2,
         {5, 0, 7, 8, 0, 1, 2, 65535, 0, 1, 1}},
        {"disposal 3, transparent 255", animation, 3, {5, 0, 18, 8, 2, 0, 3, 7, 255, 0, 1}},
        {"no graphic control of its own", animation, 4, {5, 0, 1, 2, 0, 0, 0, 0, -1, 0, 1}},
        {"negative index counts as 0", animation, -3, {5, 0, 0, 0, 0, 0, 0, 0, -1, 0, 1}},
        {"loop count n, after the image",
         Concat({Head(), Image(0, 0), Looping(7), {0x3B}}),
         0,
         {1, 7, 0, 0, 0, 0, 0, 0, -1, 0, 1}},
        {"the first looping extension counts",
         Concat({Head(), Looping(2), Looping(9), Image(0, 0), {0x3B}}),
         0,
         {1, 2, 0, 0, 0, 0, 0, 0, -1, 0, 1}},
        {"ANIMEXTS1.0 loops too",
         Concat({Head(), Looping(4, "ANIMEXTS1.0"), Image(0, 0), {0x3B}}),
         0,
         {1, 4, 0, 0, 0, 0, 0, 0, -1, 0, 1}},
        {"another application is no loop",
         Concat({Head(), Looping(4, "XMP DataXMP"), Image(0, 0), {0x3B}}),
         0,
         {1, -1, 0, 0, 0, 0, 0, 0, -1, 0, 1}},
        {"a sub-block id other than 1 is no loop",
         Concat({Head(), Looping(4, "NETSCAPE2.0", 2), Image(0, 0), {0x3B}}),
         0,
         {1, -1, 0, 0, 0, 0, 0, 0, -1, 0, 1}},
        {"the last graphic control before an image counts",
         Concat({Head(), Control(2, 0, 1, 5), Control(3, 1, 2, 6), Image(0, 0), {0x3B}}),
         0,
         {1, -1, 0, 0, 0, 0, 3, 6, 2, 1, 1}},
        {"a graphic control of another size counts as none",
         Concat({Head(),
                 Control(2, 0, 1, 5),
                 {0x21, 0xF9, 0x03, 0x09, 0x01, 0x00, 0x00},
                 Image(0, 0),
                 {0x3B}}),
         0,
         {1, -1, 0, 0, 0, 0, 0, 0, -1, 0, 1}},
        {"GIF87a",
         Concat({Head("GIF87a"), Image(3, 3), {0x3B}}),
         0,
         {1, -1, 3, 3, 0, 0, 0, 0, -1, 0, 1}},
        {"no trailer", Concat({Head(), Image(3, 3)}), 0, {1, -1, 3, 3, 0, 0, 0, 0, -1, 0, 1}},
        {"data cut inside the sub-blocks", truncated, 0, {1, -1, 4, 4, 0, 0, 0, 0, -1, 0, 0}},
        {"data cut before the image data", cutBeforeData, 0, {1, -1, 4, 4, 0, 0, 0, 0, -1, 0, 0}},
    };
    // The trace names the case, as all of them fail on the same lines otherwise.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t result = -1;
        GifFrameInfo frame = QueryBytes(c.gif, c.index, &result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(QXGetErrorStatus(), 0);
        EXPECT_EQ(QXGetErrorReason(), 0);
        ExpectFrame(frame, c.expected);
    }
}

// Failures differ in how much of the stream could be read first. An index past the end leaves the
// screen, table, count and loop fields filled, a wrong signature leaves nothing but structSize,
// and a short global table still reports the size it announced.
TEST_F(ReadFrameInfo, FailuresFillStreamFieldsAndClearImageFields) {
    const Bytes gif = Concat({Head(), Looping(3), Control(1, 1, 2, 9), Image(4, 5), {0x3B}});
    Bytes notGif = gif;
    notGif[0] = 'g';
    Bytes tableCut = Head();
    tableCut[10] = 0x87;  // a table of 256 entries, of which 1 is there
    // Sixteen bytes are the 13 of signature and screen plus one 3-byte colour. The packed byte now
    // announces 2 << 7 = 256 entries, and that announced number is the one expected in
    // globalColors.
    tableCut.resize(16);
    struct Case {
        const char* what;
        Bytes gif;
        int32_t index;
        int reason;
        bool streamFields;
        uint32_t imageCount;
        uint32_t globalColors;
        int32_t loopCount;
    } cases[] = {
        {"index past the last image", gif, 1, QX_REASON_NO_SUCH_IMAGE, true, 1, 4, 3},
        {"not a GIF", notGif, 0, QX_REASON_NOT_GIF, false, 0, 0, 0},
        {"global table cut short", tableCut, 0, QX_REASON_TRUNCATED, true, 0, 256, -1},
        {"no image at all", Concat({Head(), {0x3B}}), 0, QX_REASON_NO_SUCH_IMAGE, true, 0, 4, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t result = -1;
        GifFrameInfo frame = QueryBytes(c.gif, c.index, &result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(QXGetErrorStatus(), 6);
        EXPECT_EQ(QXGetErrorReason(), c.reason);
        GifFrameInfo expected;
        // Starting from zeros also fixes the values meaning none: on failure transparentIndex must
        // be 0 and not -1, and for a stream that is not a GIF backgroundIndex and loopCount must
        // be 0 as well.
        std::memset(&expected, 0, sizeof expected);
        expected.structSize = sizeof expected;
        if (c.streamFields) {
            expected.imageCount = c.imageCount;
            expected.screenWidth = 20;
            expected.screenHeight = 10;
            expected.backgroundIndex = 3;
            expected.globalColors = c.globalColors;
            expected.loopCount = c.loopCount;
        }
        // Comparing the raw bytes covers every field at once, so a field left holding the 0x5A
        // pattern fails even if nobody listed it here.
        EXPECT_EQ(std::memcmp(&frame, &expected, sizeof frame), 0);
    }
}

TEST_F(ReadFrameInfo, WritesNothingPastStructSize) {
    const Bytes gif = Concat({Head(), Control(1, 0, 2, 9), Image(4, 5), {0x3B}});
    HGLOBAL block = BlockFromBytes(gif);
    int32_t result = 0;
    // A full-size query of the same block gives the bytes that each shorter one must reproduce, so
    // the query has to succeed before the loop means anything.
    const GifFrameInfo whole = Query(nullptr, block, 0, &result);
    ASSERT_EQ(result, 1);
    // The sizes cover no room even for structSize itself (0 and 3), just structSize (4), ends
    // inside a field (6 and 71), ends between fields (28, 40 and 72) and a caller whose record is
    // larger than the plug-in's (200).
    for (uint32_t structSize : {0u, 3u, 4u, 6u, 28u, 40u, 71u, 72u, 200u}) {
        SCOPED_TRACE(structSize);
        // The 16 extra bytes show a write past the known record when structSize claims 200.
        uint8_t buffer[sizeof(GifFrameInfo) + 16];
        std::memset(buffer, 0xEE, sizeof buffer);
        std::memcpy(buffer, &structSize, sizeof structSize);
        EXPECT_EQ(_QXGifFrameInfo(nullptr, block, 0, reinterpret_cast<GifFrameInfo*>(buffer)), 1);
        // With structSize 6, bytes 4 and 5 must equal the start of imageCount and byte 6 onwards
        // must stay 0xEE. With 200 the limit is the real record size, so the extra bytes stay 0xEE
        // too.
        const size_t written = structSize < sizeof whole ? structSize : sizeof whole;
        EXPECT_EQ(std::memcmp(buffer, &structSize, sizeof structSize), 0) << "structSize stays";
        // The first four bytes are the caller's own structSize, already checked above, so the walk
        // begins after them. For sizes 0 and 3 this means that all the remaining bytes must be
        // untouched.
        for (size_t at = sizeof structSize; at < sizeof buffer; ++at) {
            const uint8_t want = at < written ? reinterpret_cast<const uint8_t*>(&whole)[at] : 0xEE;
            ASSERT_EQ(buffer[at], want) << "byte " << at;
        }
    }
    GlobalFree(block);
}

TEST_F(ReadFrameInfo, CountsEveryImageOfALongAnimation) {
    // More images than 16 bits hold: the information record keeps the low 16
    // bits, the frame record all of them, and the last image is found and
    // loads.
    constexpr uint32_t kImages = 70000;
    // The images are appended as ready bytes, encoded once, and the space is reserved up front
    // with one byte more for the trailer, so that building 70000 of them stays quick.
    Bytes gif = Head();
    const Bytes image = Image(1, 1);
    gif.reserve(gif.size() + image.size() * kImages + 1);
    for (uint32_t i = 0; i < kImages; ++i) Append(gif, image);
    gif.push_back(0x3B);
    HGLOBAL block = BlockFromBytes(gif);

    int32_t result = 0;
    GifFrameInfo frame = Query(nullptr, block, kImages - 1, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(frame.imageCount, kImages);
    EXPECT_EQ(frame.left, 1);
    // Indices start at 0, so kImages is the first one that does not exist. The query has walked
    // the whole stream by then and still reports the full count.
    frame = Query(nullptr, block, kImages, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_NO_SUCH_IMAGE);
    EXPECT_EQ(frame.imageCount, kImages);

    GifFileInfo info;
    std::memset(&info, 0, sizeof info);
    EXPECT_EQ(_QXGifFileInfo(nullptr, block, kImages - 1, &info), 1);
    // 70000 & 0xFFFF is 4464, which is what the narrower count field holds.
    EXPECT_EQ(info.imageCount, kImages & 0xFFFF);
    EXPECT_EQ(info.imageWidth, 2u);
    HGLOBAL dib = _QXGifFileLoad(nullptr, block, kImages - 1, 1, 0, 0, 0);
    EXPECT_NE(dib, 0u);
    GlobalFree(dib);
    GlobalFree(block);
}

TEST_F(ReadFrameInfo, EveryTruncationAndBitFlipAgreesWithTheInformationQuery) {
    // Whatever the bytes, the query ends in 1 with status 0 or in 0 with
    // status 6 and its image fields 0; where the information query completes
    // the two agree on the count and the image, and a cut inside the image's
    // data shows as incomplete. The information query completes exactly when
    // the frame query's walk does, also on a stream that ends inside a
    // comment cut short.
    const Bytes gif = FiveFrames(3);
    std::vector<Bytes> inputs;
    // The full stream is left out here; it is the first of the cuts with its trailer removed that
    // the comment loop below continues from.
    for (size_t length = 0; length < gif.size(); ++length) {
        inputs.emplace_back(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(length));
    }
    Bytes cutComment(gif.begin(), gif.end() - 1);
    // The comment takes the trailer's place and announces 0x29 = 41 bytes, of which 2 follow. The
    // loop after it adds each length from no comment byte at all up to all five.
    Append(cutComment, {0x21, 0xFE, 0x29, 0x41, 0x42});
    for (size_t length = gif.size() - 1; length <= cutComment.size(); ++length) {
        inputs.emplace_back(cutComment.begin(),
                            cutComment.begin() + static_cast<std::ptrdiff_t>(length));
    }
    Bytes shortComment = cutComment;  // announced as 4 bytes: it ends in the zero bytes
    // The length byte is third from the end, before the two data bytes.
    shortComment[shortComment.size() - 3] = 0x04;
    inputs.push_back(shortComment);
    // One input for each bit of the stream: bit 83, for example, flips bit 3 of byte 10, the
    // packed byte of the screen descriptor.
    for (size_t bit = 0; bit < gif.size() * 8; ++bit) {
        Bytes flipped = gif;
        flipped[bit / 8] = static_cast<uint8_t>(flipped[bit / 8] ^ (1u << (bit % 8)));
        inputs.push_back(flipped);
    }
    GifFrameInfo zeroImage;
    std::memset(&zeroImage, 0, sizeof zeroImage);
    for (size_t n = 0; n < inputs.size(); ++n) {
        // Image 0 is reached early in the stream, while image 3 is reached only after the walk has
        // passed three others, so many cuts hold the first and lack the second.
        for (int32_t index : {0, 3}) {
            SCOPED_TRACE(testing::Message() << "input " << n << ", image " << index);
            HGLOBAL block = BlockFromBytes(inputs[n]);
            int32_t result = -1;
            const GifFrameInfo frame = Query(nullptr, block, index, &result);
            // Status and reason are saved now, because the information query below replaces them.
            const int status = QXGetErrorStatus();
            const int reason = QXGetErrorReason();
            GifFileInfo info;
            std::memset(&info, 0, sizeof info);
            (void)_QXGifFileInfo(nullptr, block, index, &info);
            const int infoStatus = QXGetErrorStatus();
            GlobalFree(block);
            if (result == 1) {
                ASSERT_EQ(status, 0);
                ASSERT_EQ(reason, 0);
            } else {
                ASSERT_EQ(result, 0);
                ASSERT_EQ(status, 6);
                // Only the fields from left to the end must be zero. Those before it describe the
                // stream and may be filled even though the query failed.
                ASSERT_EQ(std::memcmp(&frame.left, &zeroImage.left,
                                      sizeof frame - offsetof(GifFrameInfo, left)),
                          0);
            }
            // An index past the last image fails the frame query but not the information query,
            // which still completes with its count. Hence that one reason counts as agreement with
            // an information status of 0.
            ASSERT_EQ(infoStatus == 0, result == 1 || reason == QX_REASON_NO_SUCH_IMAGE);
            if (infoStatus == 0) {
                ASSERT_EQ(info.imageCount, frame.imageCount & 0xFFFF);
                if (result == 0) {
                    ASSERT_EQ(reason, QX_REASON_NO_SUCH_IMAGE);
                } else {
                    ASSERT_EQ(info.imageWidth, frame.width);
                }
            }
        }
    }
    // Cut inside image 0's data: found, not complete.
    const size_t imageData = Head().size() + Looping(3).size() + 8 + 10 + 3;
    int32_t result = 0;
    const GifFrameInfo cut = QueryBytes(
        Bytes(gif.begin(), gif.begin() + static_cast<std::ptrdiff_t>(imageData)), 0, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(cut.complete, 0);
}

TEST_F(ReadFrameInfo, SkippedBytesCountWhatTheWalkIgnored) {
    // Bytes that begin no block are stepped over one by one; an extension of
    // an unknown label too, from its introducer on, since its length is not
    // known. Each image reports those since the image before it.
    const Bytes unknown = {0x21, 0x02, 0x03, 0x41, 0x42, 0x43, 0x00};  // label 2, 5 bytes after
    // The pair of cases on the same two-image stream shows that the count belongs to the image
    // after the bytes: 3 for the second image and 0 for the first.
    struct Case {
        const char* what;
        Bytes gif;
        int32_t index;
        uint32_t skipped;
    } cases[] = {
        {"well-formed", FiveFrames(0), 2, 0},
        {"stray bytes after the header", Concat({Head(), {0x00, 0x01}, Image(0, 0), {0x3B}}), 0, 2},
        {"stray bytes before the second image",
         Concat({Head(), Image(0, 0), {0x00, 0x17, 0x99}, Image(1, 1), {0x3B}}), 1, 3},
        {"the first image keeps its own count",
         Concat({Head(), Image(0, 0), {0x00, 0x17, 0x99}, Image(1, 1), {0x3B}}), 0, 0},
        {"an unknown extension", Concat({Head(), unknown, Image(0, 0), {0x3B}}), 0, 7},
        {"between a graphic control and its image",
         Concat({Head(), Control(2, 0, 1, 5), {0x07}, Image(0, 0), {0x3B}}), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int32_t result = 0;
        const GifFrameInfo frame = QueryBytes(c.gif, c.index, &result);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(frame.skippedBytes, c.skipped);
    }
    // A caller that knows the 72-byte record gets nothing past it.
    const Bytes gif = Concat({Head(), {0x00, 0x01}, Image(0, 0), {0x3B}});
    HGLOBAL block = BlockFromBytes(gif);
    GifFrameInfo frame;
    std::memset(&frame, 0xEE, sizeof frame);
    // The 72 bytes end just before skippedBytes, the last field. The stream has two stray bytes,
    // so a write there would change the pattern.
    frame.structSize = 72;
    EXPECT_EQ(_QXGifFrameInfo(nullptr, block, 0, &frame), 1);
    EXPECT_EQ(frame.skippedBytes, 0xEEEEEEEEu);
    GlobalFree(block);
}

// Both queries must report a bad argument for a null record even though the GIF itself is good.
// The result is 0 and the status 6 as for other failures, and the reason tells them apart.
TEST_F(ReadFrameInfo, NullRecordsAreRefused) {
    const Bytes gif = Concat({Head(), Image(0, 0), {0x3B}});
    HGLOBAL block = BlockFromBytes(gif);
    EXPECT_EQ(_QXGifFrameInfo(nullptr, block, 0, nullptr), 0);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
    EXPECT_EQ(_QXGifFileInfo(nullptr, block, 0, nullptr), 0);
    EXPECT_EQ(QXGetErrorStatus(), 6);
    EXPECT_EQ(QXGetErrorReason(), QX_REASON_BAD_ARGUMENT);
    GlobalFree(block);
}

TEST_F(ReadFrameInfo, EveryFailedAllocationOrLockGivesOutOfMemory) {
    const Bytes gif = Concat({Head(), Control(1, 0, 2, 9), Image(4, 5), {0x3B}});
    // The source block is made before a failure is armed, so its own allocation is not the one
    // that fails.
    HGLOBAL block = BlockFromBytes(gif);
    for (int point : {QX_FAIL_ALLOC, QX_FAIL_LOCK}) {
        // No number of calls is assumed: nth rises until the query finishes without reaching it.
        // If a query made two allocations, calls 1 and 2 would have to fail cleanly and the try
        // with 3 would have to succeed and end the loop.
        for (uint32_t nth = 1;; ++nth) {
            SCOPED_TRACE(testing::Message() << "point " << point << " call " << nth);
            // The platform's count runs on from earlier calls, so only the difference from here
            // tells how many calls this query made.
            const uint32_t before = QxPlatformCallCount(point);
            QxPlatformFailAt(point, nth);
            int32_t result = -1;
            GifFrameInfo frame = Query(nullptr, block, 0, &result);
            const bool reached = QxPlatformCallCount(point) - before >= nth;
            // Failures are switched off before the checks and the next round, so that an armed one
            // that was not reached cannot hit a later call.
            QxPlatformResetFailures();
            if (!reached) {
                EXPECT_EQ(result, 1);
                break;
            }
            EXPECT_EQ(result, 0);
            EXPECT_EQ(QXGetErrorStatus(), 6);
            EXPECT_EQ(QXGetErrorReason(), QX_REASON_NO_MEMORY);
            // The record started as a pattern, so a zero width shows that the image fields were
            // cleared on this path as well.
            EXPECT_EQ(frame.width, 0u);
        }
    }
    GlobalFree(block);
}

// ---- giflib as the reference ----

// Every image's record as giflib reads the GIF.
std::vector<GifFrameInfo> GiflibFrames(const Bytes& bytes) {
    const GiflibGif gif = DecodeWithGiflib(bytes);
    std::vector<GifFrameInfo> frames;
    for (const GiflibFrame& image : gif.frames) {
        GifFrameInfo frame;
        std::memset(&frame, 0, sizeof frame);
        frame.structSize = sizeof frame;
        // The total is repeated in each image's record, as the query reports it for whichever
        // index is asked.
        frame.imageCount = static_cast<uint32_t>(gif.frames.size());
        frame.screenWidth = static_cast<uint32_t>(gif.screenWidth);
        frame.screenHeight = static_cast<uint32_t>(gif.screenHeight);
        // Without a global table the background index refers to nothing, and the value expected
        // from the query is -1.
        frame.backgroundIndex = gif.globalTable ? gif.backgroundIndex : -1;
        frame.globalColors = static_cast<uint32_t>(gif.globalColors.size());
        frame.loopCount = gif.loopCount;
        frame.left = image.left;
        frame.top = image.top;
        frame.width = static_cast<uint32_t>(image.width);
        frame.height = static_cast<uint32_t>(image.height);
        // The size counts as local only if the image has its own table; otherwise the field is 0.
        frame.localColors = image.localTable ? static_cast<uint32_t>(image.colors.size()) : 0;
        frame.interlaced = image.interlaced ? 1 : 0;
        // A negative delay marks an image without a graphic control extension. Its disposal, delay
        // and user input stay 0 from the memset, and only the transparent index needs the value -1
        // for none.
        if (image.delay >= 0) {  // a graphic control extension
            frame.disposal = image.disposal;
            frame.delay = static_cast<uint32_t>(image.delay);
            frame.transparentIndex = image.transparentIndex;
            frame.userInput = image.userInput ? 1 : 0;
        } else {
            frame.transparentIndex = -1;
        }
        // Set without a check, and skippedBytes stays 0, so this reference suits only well-formed
        // streams with whole images. Damaged ones need their expected records written out.
        frame.complete = 1;
        frames.push_back(frame);
    }
    return frames;
}

// Separate checks name the field that differs, which a comparison of bytes would not. A field
// added to the record has to be added here, or both the literal and the giflib checks will pass
// over it.
void ExpectSameFrame(const GifFrameInfo& ours, const GifFrameInfo& reference) {
    EXPECT_EQ(ours.imageCount, reference.imageCount);
    EXPECT_EQ(ours.screenWidth, reference.screenWidth);
    EXPECT_EQ(ours.screenHeight, reference.screenHeight);
    EXPECT_EQ(ours.backgroundIndex, reference.backgroundIndex);
    EXPECT_EQ(ours.globalColors, reference.globalColors);
    EXPECT_EQ(ours.loopCount, reference.loopCount);
    EXPECT_EQ(ours.left, reference.left);
    EXPECT_EQ(ours.top, reference.top);
    EXPECT_EQ(ours.width, reference.width);
    EXPECT_EQ(ours.height, reference.height);
    EXPECT_EQ(ours.localColors, reference.localColors);
    EXPECT_EQ(ours.interlaced, reference.interlaced);
    EXPECT_EQ(ours.disposal, reference.disposal);
    EXPECT_EQ(ours.delay, reference.delay);
    EXPECT_EQ(ours.transparentIndex, reference.transparentIndex);
    EXPECT_EQ(ours.userInput, reference.userInput);
    EXPECT_EQ(ours.complete, reference.complete);
    EXPECT_EQ(ours.skippedBytes, reference.skippedBytes);
}

TEST_F(ReadFrameInfo, AgreesWithGiflibOnReferenceFiles) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QX_TEST_DATA_DIR)) {
        if (entry.path().extension() != ".gif") continue;
        SCOPED_TRACE(entry.path().filename().string());
        ++files;
        const std::string path = entry.path().string();
        const std::vector<GifFrameInfo> reference = GiflibFrames(ReadFileBytes(path));
        // An empty reference would let the loop below pass without asking anything.
        ASSERT_FALSE(reference.empty());
        for (size_t image = 0; image < reference.size(); ++image) {
            SCOPED_TRACE(image);
            int32_t result = 0;
            // The file is passed by name with block 0, so this test goes through the file reading
            // path, unlike the built streams.
            const GifFrameInfo frame = Query(path.c_str(), 0, static_cast<int32_t>(image), &result);
            EXPECT_EQ(result, 1);
            ExpectSameFrame(frame, reference[image]);
        }
    }
    // The minimum keeps the test from passing when the directory is empty or holds too few of the
    // files.
    EXPECT_GE(files, 16);
}

// giflib reads the builders' own output here, so a mistake in how they lay out a block does not go
// unnoticed merely because the literal tables share it.
TEST_F(ReadFrameInfo, AgreesWithGiflibOnBuiltStreams) {
    const Bytes animation = FiveFrames(5);
    const std::vector<GifFrameInfo> reference = GiflibFrames(animation);
    ASSERT_EQ(reference.size(), 5u);
    for (size_t image = 0; image < reference.size(); ++image) {
        SCOPED_TRACE(image);
        int32_t result = 0;
        ExpectSameFrame(QueryBytes(animation, static_cast<int32_t>(image), &result),
                        reference[image]);
        EXPECT_EQ(result, 1);
    }
}

}  // namespace
