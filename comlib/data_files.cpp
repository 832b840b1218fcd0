// Data files: one handle type for a disk file and for a movable memory block.
// A table of slots gives out nonzero 32-bit handles (slot index in the low 20
// bits, the slot's generation in the high 12), so a closed or forged handle
// is refused. Writes to a disk file are gathered in a buffer of the file's
// own and go to the kernel in large writes (an image arrives in packets of a
// few hundred bytes); every other operation on the file writes the buffer out
// first, and so does the close, which reports a failure to do so. After a
// failed write the file takes no more data and its close fails, so no write
// that returned success can be lost without its caller hearing of it at the
// close. Memory blocks are the platform's movable blocks, locked only for the
// length of one operation because GlobalReAlloc refuses a locked block, and
// grown to exactly the data they hold (the platform keeps such growth cheap).
// Also the write and read failure injection that tests arm.
#include <fcntl.h>
#include <pthread.h>
#include <qx/comlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kSlotBits = 20;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = 0xFFFu;

enum class Kind {
    kDisk,
    kCallerBlock,  // given by the caller: never released
    kOwnBlock,     // created here: released at close unless someone takes it
};

struct DataFile {
    std::mutex mutex;  // one operation at a time on this file
    Kind kind = Kind::kDisk;
    bool writable = false;
    int descriptor = -1;
    HGLOBAL block = 0;
    uint64_t size = 0;      // memory: bytes of data, the block's size
    uint64_t position = 0;  // memory only; a disk file keeps its own offset
    bool closed = false;    // set by the close, under mutex
    // Disk only: bytes accepted but not yet written, and whether a write of
    // them failed (the file's content is then unknown).
    std::unique_ptr<uint8_t[]> pending;
    size_t pendingBytes = 0;
    bool writeFailed = false;
    int writeError = 0;                        // the errno of the failed write
    int writeReason = QX_REASON_CANNOT_WRITE;  // what a failed write is noted as
    uint32_t forkGeneration = 0;               // the process's at the open
};

// Large enough that a save makes a few system calls per megabyte, small
// enough to stay in cache while it fills.
constexpr size_t kWriteBufferBytes = 256 * 1024;

struct Slot {
    std::shared_ptr<DataFile> file;
    uint32_t generation = 1;  // never 0, so no handle is 0
};

std::mutex tableMutex;
std::vector<Slot> slots(1);  // slot 0 is never used
std::vector<uint32_t> freeSlots;
uint32_t openFiles = 0;

// Failure injection. The write budget counts down the bytes that may still be
// written; -1 is unarmed.
std::mutex injectionMutex;
int64_t writeBudget = -1;
uint32_t shortReadCountdown = 0;
std::atomic<uint32_t> writeCalls{0};

// Counts the forks that this process came out of as the child. A disk file
// opened before one shares its descriptor's offset and contents with the
// parent, so the child must neither write it nor flush what its buffer
// holds: it would mix its bytes into the parent's file.
std::atomic<uint32_t> forkGeneration{0};
const int forkHandlerRegistered =
    ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); });

// Whether a disk file was opened in a process that has forked since.
bool OpenedBeforeFork(const DataFile& file) {
    return file.kind == Kind::kDisk && file.forkGeneration != forkGeneration.load();
}

// Notes the refusal; returns 0, what every refused operation returns.
int RefuseForkedFile(const DataFile& file) {
    QxNoteSystemFailure(file.writeReason, EBADF);
    return 0;
}

// 0 when the table is full or out of memory; the caller releases the file.
HDATAFILE Register(std::shared_ptr<DataFile> file) {
    std::lock_guard<std::mutex> guard(tableMutex);
    uint32_t index;
    if (!freeSlots.empty()) {
        index = freeSlots.back();
        freeSlots.pop_back();
    } else {
        if (slots.size() > kSlotMask) return 0;
        try {
            // Room for every slot in the free list, so that a close never
            // has to allocate.
            freeSlots.reserve(slots.size() + 1);
            slots.emplace_back();
        } catch (...) {
            return 0;
        }
        index = static_cast<uint32_t>(slots.size() - 1);
    }
    slots[index].file = std::move(file);
    ++openFiles;
    return (slots[index].generation << kSlotBits) | index;
}

Slot* FindSlot(HDATAFILE handle) {
    uint32_t index = handle & kSlotMask;
    if (index == 0 || index >= slots.size()) return nullptr;
    Slot& slot = slots[index];
    if (slot.file == nullptr || slot.generation != handle >> kSlotBits) return nullptr;
    return &slot;
}

// The open file that a handle names, held for one operation: its mutex is
// locked, and it is still open (a close on another thread may have come
// between the look-up and the lock; its descriptor may already name some
// other file, its block belong to someone else).
struct HeldFile {
    std::shared_ptr<DataFile> file;
    std::unique_lock<std::mutex> lock;
    DataFile* operator->() const { return file.get(); }
    DataFile& operator*() const { return *file; }
    explicit operator bool() const { return file != nullptr; }
};

HeldFile Hold(HDATAFILE handle) {
    HeldFile held;
    {
        std::lock_guard<std::mutex> guard(tableMutex);
        Slot* slot = FindSlot(handle);
        if (slot == nullptr) return held;
        held.file = slot->file;
    }
    held.lock = std::unique_lock<std::mutex>(held.file->mutex);
    if (held.file->closed) return HeldFile{};
    return held;
}

// Takes the file out of the table; the caller finishes it off.
std::shared_ptr<DataFile> Unregister(HDATAFILE handle) {
    std::lock_guard<std::mutex> guard(tableMutex);
    Slot* slot = FindSlot(handle);
    if (slot == nullptr) return nullptr;
    std::shared_ptr<DataFile> file = std::move(slot->file);
    slot->file = nullptr;
    slot->generation = (slot->generation + 1) & kGenerationMask;
    if (slot->generation == 0) slot->generation = 1;
    freeSlots.push_back(handle & kSlotMask);
    --openFiles;
    return file;
}

bool HasName(const char* name) { return name != nullptr && *name != '\0'; }

HDATAFILE OpenDisk(const char* name, int flags) {
    auto file = std::make_shared<DataFile>();
    int descriptor;
    do {
        descriptor = ::open(name, flags | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        const bool source = (flags & O_ACCMODE) == O_RDONLY;
        QxNoteSystemFailure(source ? QX_REASON_CANNOT_READ : QX_REASON_CANNOT_WRITE, errno);
        return 0;
    }
    file->kind = Kind::kDisk;
    file->writable = (flags & O_ACCMODE) != O_RDONLY;
    file->descriptor = descriptor;
    file->forkGeneration = forkGeneration.load();
    HDATAFILE handle = Register(file);
    if (handle == 0) ::close(descriptor);
    return handle;
}

HDATAFILE OpenDescriptor(int32_t descriptor, bool truncate, int writeReason) {
    auto file = std::make_shared<DataFile>();
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        QxNoteSystemFailure(writeReason, errno);
        return 0;
    }
    if (truncate && (::ftruncate(copy, 0) != 0 || ::lseek(copy, 0, SEEK_SET) != 0)) {
        QxNoteSystemFailure(writeReason, errno);
        ::close(copy);
        return 0;
    }
    file->kind = Kind::kDisk;
    file->writable = true;
    file->descriptor = copy;
    file->writeReason = writeReason;
    file->forkGeneration = forkGeneration.load();
    HDATAFILE handle = Register(file);
    if (handle == 0) ::close(copy);
    return handle;
}

HDATAFILE OpenCallerBlock(HGLOBAL block, bool writable) {
    // A handle that names no block is refused here rather than at the first
    // read, so the opener learns of it where it can still say why.
    if (block == 0 || GlobalLock(block) == nullptr) return 0;
    GlobalUnlock(block);
    auto file = std::make_shared<DataFile>();
    file->kind = Kind::kCallerBlock;
    file->writable = writable;
    file->block = block;
    file->size = GlobalSize(block);
    return Register(file);
}

// Whether the next read is the one armed to come up a byte short.
bool TakeShortRead() {
    std::lock_guard<std::mutex> guard(injectionMutex);
    if (shortReadCountdown == 0) return false;
    return --shortReadCountdown == 0;
}

// Whether a write of count bytes may go ahead; charges it to the budget.
bool TakeWriteBudget(int32_t count, int writeReason) {
    std::lock_guard<std::mutex> guard(injectionMutex);
    if (writeBudget < 0) return true;
    if (count > writeBudget) {
        QxNoteSystemFailure(writeReason, ENOSPC);  // the injected failure is a full disk
        writeBudget = 0;  // the limit is reached: every later write fails too
        return false;
    }
    writeBudget -= count;
    return true;
}

// The size of a disk file as the file system has it, or -1 when it cannot be
// read.
int64_t DiskSize(const DataFile& file) {
    struct stat status;
    return ::fstat(file.descriptor, &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// Bytes from the position to the end of the data, at most 0x7FFFFFFF.
int32_t Available(DataFile& file) {
    int64_t position = static_cast<int64_t>(file.position);
    int64_t size = static_cast<int64_t>(file.size);
    if (file.kind == Kind::kDisk) {
        position = ::lseek(file.descriptor, 0, SEEK_CUR);
        if (position < 0) return 0;
        size = DiskSize(file);
        if (size < 0) return 0;
    }
    return static_cast<int32_t>(std::clamp<int64_t>(size - position, 0, 0x7FFFFFFF));
}

int32_t ReadDisk(DataFile& file, uint8_t* buffer, int32_t count) {
    int32_t done = 0;
    while (done < count) {
        ssize_t got = ::read(file.descriptor, buffer + done, static_cast<size_t>(count - done));
        if (got < 0) {
            if (errno == EINTR) continue;
            QxNoteSystemFailure(QX_REASON_CANNOT_READ, errno);
            return -1;
        }
        if (got == 0) break;
        done += static_cast<int32_t>(got);
    }
    return done;
}

int32_t ReadMemory(DataFile& file, uint8_t* buffer, int32_t count) {
    uint64_t available = file.position < file.size ? file.size - file.position : 0;
    auto take = static_cast<int32_t>(std::min<uint64_t>(available, static_cast<uint64_t>(count)));
    if (take == 0) return 0;
    const auto* data = static_cast<const uint8_t*>(GlobalLock(file.block));
    if (data == nullptr) return -1;
    std::memcpy(buffer, data + file.position, static_cast<size_t>(take));
    GlobalUnlock(file.block);
    file.position += static_cast<uint64_t>(take);
    return take;
}

// Sets the disk to work on what the file has been given so far, while the
// writer goes on: a file that is synced before it takes its name (a save's
// temporary file) then waits at the sync for its last bytes, not for all of
// them. It only starts the writing, so a disk error still reaches the sync
// that reports it; where the file cannot take it (a pipe), nothing happens.
void StartWriteBack(const DataFile& file) {
    const int saved = errno;
    ::sync_file_range(file.descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    errno = saved;
}

bool WriteDisk(DataFile& file, const uint8_t* buffer, int32_t count) {
    int32_t done = 0;
    while (done < count) {
        ssize_t written =
            ::write(file.descriptor, buffer + done, static_cast<size_t>(count - done));
        if (written < 0) {
            if (errno == EINTR) continue;
            QxNoteSystemFailure(file.writeReason, errno);
            return false;
        }
        done += static_cast<int32_t>(written);
    }
    StartWriteBack(file);
    return true;
}

// A file whose buffered bytes could not be written fails every later write,
// for the cause that the failed one had.
bool NoteEarlierWriteFailure(const DataFile& file) {
    QxNoteSystemFailure(file.writeReason, file.writeError);
    return false;
}

// Writes out what the buffer holds; false, and the file marked failed, when
// that cannot be done now or could not earlier.
bool FlushDisk(DataFile& file) {
    if (file.writeFailed) return NoteEarlierWriteFailure(file);
    if (file.pendingBytes == 0) return true;
    const size_t bytes = file.pendingBytes;
    file.pendingBytes = 0;
    if (!WriteDisk(file, file.pending.get(), static_cast<int32_t>(bytes))) {
        file.writeFailed = true;
        file.writeError = errno;
        return false;
    }
    return true;
}

// A write to a disk file: into the buffer while it has room, otherwise
// through it, or past it for a count at least its size.
bool WriteDiskBuffered(DataFile& file, const uint8_t* buffer, int32_t count) {
    if (file.writeFailed) return NoteEarlierWriteFailure(file);
    const size_t bytes = static_cast<size_t>(count);
    if (file.pending == nullptr && bytes < kWriteBufferBytes) {
        file.pending.reset(new (std::nothrow) uint8_t[kWriteBufferBytes]);
    }
    if (file.pending == nullptr || bytes >= kWriteBufferBytes) {
        if (!FlushDisk(file)) return false;
        if (!WriteDisk(file, buffer, count)) {
            file.writeFailed = true;
            file.writeError = errno;
            return false;
        }
        return true;
    }
    if (file.pendingBytes + bytes > kWriteBufferBytes && !FlushDisk(file)) return false;
    std::memcpy(file.pending.get() + file.pendingBytes, buffer, bytes);
    file.pendingBytes += bytes;
    return true;
}

bool WriteMemory(DataFile& file, const uint8_t* buffer, int32_t count) {
    uint64_t end = file.position + static_cast<uint64_t>(count);
    if (end >= QX_BLOCK_LIMIT) QxNoteFailure(QX_REASON_TOO_LARGE);
    if (end >= QX_BLOCK_LIMIT) return false;  // no block can be this large
    // The block grows to exactly the data it holds, so closing has nothing
    // left to do that could fail; the platform makes such growth cheap.
    if (end > GlobalSize(file.block) &&
        GlobalReAlloc(file.block, static_cast<size_t>(end), GMEM_MOVEABLE) == 0) {
        QxNoteFailure(QX_REASON_CANNOT_WRITE);  // held locked; memory itself is noted below us
        return false;
    }
    auto* data = static_cast<uint8_t*>(GlobalLock(file.block));
    if (data == nullptr) return false;
    // A seek past the end leaves a gap that reads as zeros, as in a file.
    if (file.position > file.size) {
        std::memset(data + file.size, 0, static_cast<size_t>(file.position - file.size));
    }
    std::memcpy(data + file.position, buffer, static_cast<size_t>(count));
    GlobalUnlock(file.block);
    file.position = end;
    file.size = std::max(file.size, end);
    return true;
}

}  // namespace

extern "C" {

QX_EXPORT HDATAFILE QXAPI DataFileReadOpenEx(const char* name, HGLOBAL memoryBlock) {
    try {
        if (HasName(name)) return OpenDisk(name, O_RDONLY);
        return OpenCallerBlock(memoryBlock, false);
    } catch (...) {
        return 0;
    }
}

QX_EXPORT HDATAFILE QXAPI DataFileOpenEx(const char* name, HGLOBAL memoryBlock) {
    try {
        if (HasName(name)) return OpenDisk(name, O_RDWR);
        return OpenCallerBlock(memoryBlock, true);
    } catch (...) {
        return 0;
    }
}

QX_EXPORT HDATAFILE QXAPI DataFileCreateOpenEx(const char* name) {
    try {
        if (HasName(name)) return OpenDisk(name, O_RDWR | O_CREAT | O_TRUNC);
        auto file = std::make_shared<DataFile>();
        HGLOBAL block = GlobalAlloc(GHND, 0);
        if (block == 0) return 0;
        file->kind = Kind::kOwnBlock;
        file->writable = true;
        file->block = block;
        HDATAFILE handle = Register(file);
        if (handle == 0) GlobalFree(block);
        return handle;
    } catch (...) {
        return 0;
    }
}

QX_EXPORT HDATAFILE QXAPI DataFileOpenDescriptorEx(int32_t descriptor, int32_t truncate,
                                                   int32_t writeReason) {
    try {
        if (descriptor < 0) return 0;
        return OpenDescriptor(descriptor, truncate != 0, writeReason);
    } catch (...) {
        return 0;
    }
}

QX_EXPORT uint32_t QXAPI DataFileSizeEx(HDATAFILE handle) {
    HeldFile file = Hold(handle);
    if (!file || OpenedBeforeFork(*file)) return 0;
    uint64_t size = file->size;
    if (file->kind == Kind::kDisk) {
        const int64_t onDisk = FlushDisk(*file) ? DiskSize(*file) : -1;
        if (onDisk < 0) return 0;
        size = static_cast<uint64_t>(onDisk);
    }
    // 0xFFFFFFFF is larger than any block, so a reader refuses the file
    // instead of taking in a truncated copy.
    return size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

QX_EXPORT int32_t QXAPI __hreadEx(HDATAFILE handle, void* buffer, int32_t count) {
    if (count < 0 || (buffer == nullptr && count > 0)) return -1;
    HeldFile file = Hold(handle);
    if (!file || OpenedBeforeFork(*file)) return -1;
    if (file->kind == Kind::kDisk && !FlushDisk(*file)) return -1;
    if (TakeShortRead()) count = std::max<int32_t>(0, std::min(count, Available(*file)) - 1);
    auto* bytes = static_cast<uint8_t*>(buffer);
    int32_t done =
        file->kind == Kind::kDisk ? ReadDisk(*file, bytes, count) : ReadMemory(*file, bytes, count);
    return done;
}

QX_EXPORT int32_t QXAPI __hwriteEx(HDATAFILE handle, const void* buffer, int32_t count) {
    writeCalls.fetch_add(1);
    if (count <= 0 || buffer == nullptr) return 0;
    HeldFile file = Hold(handle);
    if (!file || !file->writable) return 0;
    if (OpenedBeforeFork(*file)) return RefuseForkedFile(*file);
    if (!TakeWriteBudget(count, file->writeReason)) return 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    bool written = file->kind == Kind::kDisk ? WriteDiskBuffered(*file, bytes, count)
                                             : WriteMemory(*file, bytes, count);
    return written ? count : 0;
}

QX_EXPORT int32_t QXAPI __llseekEx(HDATAFILE handle, int32_t offset, int32_t origin) {
    HeldFile file = Hold(handle);
    if (!file || OpenedBeforeFork(*file)) return -1;
    if (file->kind == Kind::kDisk && !FlushDisk(*file)) return -1;
    int64_t base;
    if (origin == 0) {
        base = 0;
    } else if (origin == 1) {
        base = file->kind == Kind::kDisk ? ::lseek(file->descriptor, 0, SEEK_CUR)
                                         : static_cast<int64_t>(file->position);
    } else if (origin == 2) {
        base = file->kind == Kind::kDisk ? DiskSize(*file) : static_cast<int64_t>(file->size);
    } else {
        return -1;
    }
    if (base < 0) return -1;
    // The result must be representable, so a position beyond 2 GiB is
    // refused like one before the start.
    int64_t target = base + offset;
    if (target < 0 || target > 0x7FFFFFFF) return -1;
    if (file->kind == Kind::kDisk) {
        if (::lseek(file->descriptor, target, SEEK_SET) < 0) return -1;
    } else {
        file->position = static_cast<uint64_t>(target);
    }
    return static_cast<int32_t>(target);
}

QX_EXPORT int32_t QXAPI DataFileCloseEx(HDATAFILE handle, HGLOBAL* memoryBlock) {
    std::shared_ptr<DataFile> file = Unregister(handle);
    if (file == nullptr) return 0;
    // Waits for an operation that another thread started before the handle
    // left the table; one that comes later sees the flag and gives up.
    std::lock_guard<std::mutex> guard(file->mutex);
    file->closed = true;
    switch (file->kind) {
        case Kind::kDisk: {
            // A disk file has no block to hand back; the pointer is left alone.
            if (OpenedBeforeFork(*file)) {
                ::close(file->descriptor);
                return RefuseForkedFile(*file);
            }
            const bool flushed = FlushDisk(*file);
            if (::close(file->descriptor) == 0) return flushed ? 1 : 0;
            QxNoteSystemFailure(QX_REASON_CANNOT_WRITE, errno);
            return 0;
        }
        case Kind::kCallerBlock:
            if (memoryBlock != nullptr) *memoryBlock = file->block;
            return 1;
        case Kind::kOwnBlock:
            if (memoryBlock != nullptr) {
                *memoryBlock = file->block;
            } else {
                GlobalFree(file->block);
            }
            return 1;
    }
    return 0;
}

QX_EXPORT int32_t QXAPI DataFileDeleteEx(const char* name) {
    // An output held in memory has no name; there is nothing to remove.
    if (!HasName(name)) return 0;
    return ::unlink(name) == 0 ? 1 : 0;
}

QX_EXPORT int32_t QXAPI DataFileDelete(const char* name) { return DataFileDeleteEx(name); }

QX_EXPORT HGLOBAL QXAPI QXFreeMemory(HGLOBAL memoryBlock) { return GlobalFree(memoryBlock); }

QX_EXPORT uint32_t QXAPI QXOpenDataFiles(void) {
    std::lock_guard<std::mutex> guard(tableMutex);
    return openFiles;
}

QX_EXPORT void QXAPI QXComFailWriteAfter(int64_t bytes) {
    std::lock_guard<std::mutex> guard(injectionMutex);
    writeBudget = bytes < 0 ? -1 : bytes;
}

QX_EXPORT void QXAPI QXComShortReadAt(uint32_t nth) {
    std::lock_guard<std::mutex> guard(injectionMutex);
    shortReadCountdown = nth;
}

QX_EXPORT uint32_t QXAPI QXComWriteCount(void) { return writeCalls.load(); }

QX_EXPORT void QXAPI QXComResetFailures(void) {
    {
        std::lock_guard<std::mutex> guard(injectionMutex);
        writeBudget = -1;
        shortReadCountdown = 0;
    }
    QXComFailDialogOpen(0);
    QXComInterruptAfterReport(0);
}

}  // extern "C"
