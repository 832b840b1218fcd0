// The animation reader on arbitrary bytes in memory mode, checked against the
// one-image calls on the same bytes. The last input byte gives the number of
// calls (0 to 15), the bytes before it pick each call and its image (two
// bits: frame query, load, compose, or a frame query past the end; six bits:
// the index, -8 to 55); the rest is the GIF. Every frame query must equal
// _QXGifFrameInfo, every load _QXGifFileLoad (DIB bytes, reports, status and
// reason); every compose must be null or a screen-sized 32-bit DIB, and
// equal (result, status, reason, bytes) to what a fresh reader composes when
// it takes every image up to it in turn. After the close the handle is
// refused, and no block, lock or data file is left behind.
#include <qx/comlib.h>
#include <qx/gif_plugin.h>
#include <qx/platform.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "progress_log.h"

namespace {

// Loads and screens of more pixels teach nothing and cost much; the limit
// refuses them the same way on both sides.
constexpr uint64_t kPixelLimit = uint64_t{1} << 16;

struct Outcome {
    int status;
    int reason;
    std::vector<uint8_t> bytes;
    std::vector<ProgressLog::Report> reports;
};

Outcome TakeDib(HGLOBAL dib, const ProgressLog& log) {
    Outcome outcome{QXGetErrorStatus(), QXGetErrorReason(), {}, log.reports};
    if (dib != 0) {
        if (QxPlatformLockCount(dib) != 0) std::abort();
        outcome.bytes = BytesOfBlock(dib);
        GlobalFree(dib);
        if (outcome.status != 0) std::abort();
    } else if (outcome.status == 0) {
        std::abort();
    }
    return outcome;
}

bool Same(const Outcome& a, const Outcome& b) {
    if (a.status != b.status || a.reason != b.reason || a.bytes != b.bytes) return false;
    if (a.reports.size() != b.reports.size()) return false;
    for (size_t i = 0; i < a.reports.size(); ++i) {
        if (a.reports[i].count != b.reports[i].count || a.reports[i].total != b.reports[i].total) {
            return false;
        }
    }
    return true;
}

void CheckFrame(HGIFREADER reader, HGLOBAL gif, int32_t index) {
    GifFrameInfo ours;
    GifFrameInfo theirs;
    std::memset(&ours, 0xA5, sizeof ours);
    std::memset(&theirs, 0xA5, sizeof theirs);
    ours.structSize = theirs.structSize = sizeof ours;
    const int32_t ourResult = _QXGifReaderFrameInfo(reader, index, &ours);
    const int ourStatus = QXGetErrorStatus();
    const int ourReason = QXGetErrorReason();
    const int32_t result = _QXGifFrameInfo(nullptr, gif, index, &theirs);
    if (ourResult != result || ourStatus != QXGetErrorStatus() || ourReason != QXGetErrorReason()) {
        std::abort();
    }
    if (std::memcmp(&ours, &theirs, sizeof ours) != 0) std::abort();
}

void CheckLoad(HGIFREADER reader, HGLOBAL gif, int32_t index) {
    ProgressLog ourLog;
    const Outcome ours = TakeDib(_QXGifReaderLoad(reader, index, ourLog.param, 0, 0, 0), ourLog);
    ProgressLog theirLog;
    const Outcome theirs =
        TakeDib(_QXGifFileLoad(nullptr, gif, index, theirLog.param, 0, 0, 0), theirLog);
    if (!Same(ours, theirs)) std::abort();
}

void CheckCompose(HGIFREADER reader, HGLOBAL gif, int32_t index) {
    ProgressLog log;
    const Outcome ours = TakeDib(_QXGifReaderCompose(reader, index, log.param, 0, 0, 0), log);
    if (ours.status == 0) {
        GifFrameInfo frame;
        std::memset(&frame, 0, sizeof frame);
        frame.structSize = sizeof frame;
        (void)_QXGifReaderFrameInfo(reader, 0, &frame);
        if (ours.bytes.size() != 40 + uint64_t{frame.screenWidth} * frame.screenHeight * 4) {
            std::abort();
        }
    }
    // The same from a fresh reader that composes every image up to it in
    // turn: an image that does not load fails its own compose, and the next
    // one starts again as an out-of-order compose does.
    const HGIFREADER fresh = _QXGifOpenReader(nullptr, gif, QuietProgress(), 0, 0, 0);
    if (fresh == 0) std::abort();
    Outcome last{};
    for (int32_t i = index < 0 ? index : 0; i <= index; ++i) {
        ProgressLog freshLog;
        last = TakeDib(_QXGifReaderCompose(fresh, i, freshLog.param, 0, 0, 0), freshLog);
    }
    if (last.status != ours.status || last.reason != ours.reason || last.bytes != ours.bytes) {
        std::abort();
    }
    if (_QXGifCloseReader(fresh) != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    const size_t calls = data[size - 1] % 16;
    if (size < calls + 2) return 0;
    const uint8_t* script = data + size - 1 - calls;
    HGLOBAL gif = BlockFromBytes(data, size - 1 - calls);
    QXSetPixelLimit(kPixelLimit);

    const HGIFREADER reader = _QXGifOpenReader(nullptr, gif, QuietProgress(), 0, 0, 0);
    if (reader == 0) {
        // Refused only where the frame query finds no stream at all.
        const int reason = QXGetErrorReason();
        if (QXGetErrorStatus() != 6 || reason != QX_REASON_NOT_GIF) std::abort();
    } else {
        for (size_t i = 0; i < calls; ++i) {
            const int32_t index = (script[i] & 0x3F) - 8;
            switch (script[i] >> 6) {
                case 0:
                    CheckFrame(reader, gif, index);
                    break;
                case 1:
                    CheckLoad(reader, gif, index);
                    break;
                case 2:
                    CheckCompose(reader, gif, index);
                    break;
                default:
                    CheckFrame(reader, gif, index + 0x10000);
                    break;
            }
        }
        if (_QXGifCloseReader(reader) != 1) std::abort();
        if (_QXGifReaderLoad(reader, 0, QuietProgress(), 0, 0, 0) != 0) std::abort();
        if (QXGetErrorReason() != QX_REASON_BAD_ARGUMENT) std::abort();
        if (_QXGifCloseReader(reader) != 0) std::abort();
    }
    QXSetPixelLimit(0);
    if (QxPlatformLockCount(gif) != 0) std::abort();
    GlobalFree(gif);
    if (QxPlatformLiveBlocks() != 0) std::abort();  // a leak is a finding too
    if (QXOpenDataFiles() != 0) std::abort();
    return 0;
}
