// Existing frames of an append, walked ahead of the writing and checked on
// worker threads. The walk itself stays on the calling thread and in order:
// each frame's descriptor, table and DIB header are taken as the walk meets
// them, its data is stepped over, and its check (frame_copy.cpp) goes to a
// worker, which reads only the source and the frame's own tables. A frame
// that must be decoded after all is decoded from where it lies, with the
// walk's palette and sizes set back to what they were at that frame. So
// every frame gets the decision, and the progress reports, that checking it
// on the spot gives; the plain path in animation.cpp is the reference. No
// worker outlives GifStopCheckAhead, and without workers (none could be
// started) every check runs on the calling thread. A process forked while
// the workers run has only the thread that forked: there the workers'
// queue, lock and threads are left as they are (the lock may be held by a
// thread that is not there), every frame handed to them is checked again in
// line, and the record of the workers is never freed, since destroying a
// thread that was never joined ends the process.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "write/gif_write.h"

namespace {

constexpr unsigned kMaxWorkers = kAheadFrames - 2;
constexpr uint32_t kFramesForWorkers = 8;

struct CheckWorkers {
    std::mutex lock;
    std::condition_variable wake;      // a frame to check, or the end
    std::condition_variable finished;  // a check is done
    GifAheadFrame* queue[kAheadFrames] = {};
    int queued = 0;
    int first = 0;
    bool stopping = false;
    const uint8_t* sourceEnd = nullptr;
    std::vector<std::thread> threads;
};

void RunCheck(GifAheadFrame* frame, const uint8_t* sourceEnd) {
    frame->copyable = GifCheckCodeStream(frame->facts.data, sourceEnd, &frame->dib.header,
                                         &frame->work, &frame->copy);
}

void CheckLoop(CheckWorkers* workers) {
    std::unique_lock<std::mutex> guard(workers->lock);
    for (;;) {
        workers->wake.wait(guard, [&] { return workers->stopping || workers->queued > 0; });
        if (workers->queued == 0) return;  // stopping, and nothing left
        GifAheadFrame* frame = workers->queue[workers->first];
        workers->first = (workers->first + 1) % kAheadFrames;
        --workers->queued;
        guard.unlock();
        RunCheck(frame, workers->sourceEnd);
        guard.lock();
        frame->done = 1;
        workers->finished.notify_all();
    }
}

// The workers of ahead, or null where there are none or this process was
// forked from the one that started them.
CheckWorkers* LiveWorkers(const GifCheckAhead* ahead) {
    if (ahead->workers == nullptr || ahead->process != ::getpid()) return nullptr;
    return static_cast<CheckWorkers*>(ahead->workers);
}

// Workers of a parent process, kept reachable in a forked child.
std::vector<void*> workersOfParent;

// Walks on until kAheadFrames frames are found and not yet taken.
void WalkAhead(GifCheckAhead* ahead) {
    CheckWorkers* workers = LiveWorkers(ahead);
    while (!ahead->walkEnded && ahead->walked - ahead->taken < kAheadFrames) {
        GifAheadFrame* frame = &ahead->frames[ahead->walked % kAheadFrames];
        if (!GifNextFrame(ahead->walk, &frame->facts)) {
            ahead->walkEnded = true;
            break;
        }
        ++ahead->walked;
        const bool described = GifFrameDibHeader(ahead->walk, &frame->facts, &frame->dib.header);
        // A frame whose data cannot be stepped over ends the walk; its own
        // decode fails as it would have.
        if (!GifSkipFrame(ahead->walk, &frame->facts)) ahead->walkEnded = true;
        frame->copyable = 0;
        frame->onWorker = 0;
        const bool worthChecking =
            ahead->checking && described && frame->facts.interlaced == ahead->interlaced &&
            (frame->work.tables != nullptr || GifAllocCopyWork(&frame->work));
        if (!worthChecking) {
            frame->done = 1;
        } else if (workers == nullptr) {
            RunCheck(frame, ahead->walk->work.sourceEnd);
            frame->done = 1;
        } else {
            std::lock_guard<std::mutex> guard(workers->lock);
            frame->done = 0;
            frame->onWorker = 1;
            workers->queue[(workers->first + workers->queued) % kAheadFrames] = frame;
            ++workers->queued;
            workers->wake.notify_one();
        }
    }
}

}  // namespace

void GifStartCheckAhead(GifFrameWalk* walk, bool copying, int interlaced, uint32_t expectedFrames,
                        GifCheckAhead* ahead) {
    std::memset(static_cast<void*>(ahead), 0, sizeof *ahead);
    ahead->walk = walk;
    ahead->walkEnded = walk == nullptr;
    ahead->checking = walk != nullptr && copying;
    ahead->interlaced = interlaced != 0 ? 1 : 0;
    ahead->process = static_cast<long>(::getpid());
    if (!ahead->checking) return;
    // Starting a thread costs about as much as checking a small frame, so
    // short animations are checked in line.
    if (expectedFrames < kFramesForWorkers) return;
    const unsigned cores = std::thread::hardware_concurrency();
    unsigned wanted = cores > 1 ? cores - 1 : 0;
    if (wanted > kMaxWorkers) wanted = kMaxWorkers;
    if (wanted > expectedFrames / 2) wanted = expectedFrames / 2;
    if (wanted == 0) return;
    auto* workers = new (std::nothrow) CheckWorkers;
    if (workers == nullptr) return;
    workers->sourceEnd = walk->work.sourceEnd;
    try {
        workers->threads.reserve(wanted);
        for (unsigned i = 0; i < wanted; ++i) workers->threads.emplace_back(CheckLoop, workers);
    } catch (...) {
        // Fewer workers than wanted, or none: the checks still all run.
    }
    if (workers->threads.empty()) {
        delete workers;
        return;
    }
    ahead->workers = workers;
}

GifAheadFrame* GifTakeAheadFrame(GifCheckAhead* ahead) {
    WalkAhead(ahead);
    if (ahead->taken == ahead->walked) return nullptr;
    GifAheadFrame* frame = &ahead->frames[ahead->taken % kAheadFrames];
    ++ahead->taken;
    CheckWorkers* workers = LiveWorkers(ahead);
    if (workers != nullptr) {
        std::unique_lock<std::mutex> guard(workers->lock);
        workers->finished.wait(guard, [&] { return frame->done != 0; });
    } else if (frame->onWorker != 0) {
        // Forked: the worker's check, done or not, happened in the parent.
        RunCheck(frame, ahead->walk->work.sourceEnd);
        frame->done = 1;
        frame->onWorker = 0;
    }
    return frame;
}

HGLOBAL GifLoadAheadFrame(GifAheadFrame* frame, GifCheckAhead* ahead) {
    GifFrameWalk* walk = ahead->walk;
    GifDecodeWork* work = &walk->work;
    // The walk has gone on: the frame's own local table goes back where the
    // load reads it, and the walk resumes where it stood.
    if (frame->facts.localTable) {
        std::memcpy(work->localPalette, frame->dib.colors,
                    sizeof(RGBQUAD) * (size_t{1} << frame->facts.localBits));
    }
    uint8_t* const resumeAt = work->cursor;
    const HGLOBAL dib = GifLoadFrame(walk, &frame->facts, 0);
    work->cursor = resumeAt;
    return dib;
}

void GifStopCheckAhead(GifCheckAhead* ahead) {
    CheckWorkers* workers = LiveWorkers(ahead);
    if (workers == nullptr && ahead->workers != nullptr) {
        try {
            workersOfParent.push_back(ahead->workers);
        } catch (...) {
            // Unreachable then, but never destroyed all the same.
        }
        ahead->workers = nullptr;
    }
    if (workers != nullptr) {
        {
            std::lock_guard<std::mutex> guard(workers->lock);
            workers->stopping = true;
            workers->wake.notify_all();
        }
        for (auto& thread : workers->threads) thread.join();
        delete workers;
        ahead->workers = nullptr;
    }
    for (auto& frame : ahead->frames) GifFreeCopyWork(&frame.work);
}
