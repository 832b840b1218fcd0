/* The operating-system services that the plug-in and the common library were
 * written against, provided on Linux by libqxplatform.so: movable memory
 * blocks behind 32-bit handles, the ANSI string functions, temporary files
 * and file copy, raised exceptions, and the DIB records of the Windows SDK
 * headers. Every module shares this one library, so a block allocated by one
 * is lockable and freeable in another.
 *
 * Failure injection (QxPlatformFailAt) is part of the interface so that tests
 * can drive every failure path of the modules above.
 */
#ifndef QX_PLATFORM_H
#define QX_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#if defined(__i386__)
#define QXAPI __attribute__((stdcall))
#else
#define QXAPI
#endif

#define QX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Movable memory --------------------------------------------------- */

/* A handle to a movable memory block; 0 is no block. Handles carry a
 * generation count, so a freed, stale or forged handle is refused. */
typedef uint32_t HGLOBAL;

#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

/* The 32-bit Windows these modules were written for could not hand out a
 * block this large or larger. */
#define QX_BLOCK_LIMIT 0x80000000u

/* Null when bytes >= QX_BLOCK_LIMIT or memory runs out. With GMEM_ZEROINIT
 * the block starts zeroed; without it its bytes are undefined. A block of 0
 * bytes is a valid block whose lock gives a non-null address. */
QX_EXPORT HGLOBAL QXAPI GlobalAlloc(uint32_t flags, size_t bytes);
/* Null for a bad handle; otherwise the block's address, lock count + 1. */
QX_EXPORT void* QXAPI GlobalLock(HGLOBAL block);
/* Nonzero while the block is still locked after this call; 0 otherwise. */
QX_EXPORT int QXAPI GlobalUnlock(HGLOBAL block);
/* 0 on success; the handle unchanged when it names no live block. */
QX_EXPORT HGLOBAL QXAPI GlobalFree(HGLOBAL block);
/* The size asked for at allocation or reallocation; 0 for a bad handle. */
QX_EXPORT size_t QXAPI GlobalSize(HGLOBAL block);
/* Resizes an unlocked block, keeping its handle and contents; bytes beyond the
 * old size are zero. Returns the handle, or 0 (block unchanged) when the block
 * is locked, the handle is bad, the size is over the limit or memory runs out. */
QX_EXPORT HGLOBAL QXAPI GlobalReAlloc(HGLOBAL block, size_t bytes, uint32_t flags);

/* Blocks allocated and not yet freed, over the whole process. */
QX_EXPORT uint32_t QxPlatformLiveBlocks(void);
/* The lock count of a live block; 0 for a bad handle. */
QX_EXPORT uint32_t QxPlatformLockCount(HGLOBAL block);

/* ---- ANSI strings (a null pointer counts as the empty string) ---------- */

QX_EXPORT int QXAPI lstrlenA(const char* text);
/* Copies source (or "" for null) to destination; returns destination, or
 * null when destination is null. */
QX_EXPORT char* QXAPI lstrcpyA(char* destination, const char* source);
QX_EXPORT int QXAPI lstrcmpA(const char* first, const char* second);

/* ---- Temporary files and copying -------------------------------------- */

/* TMPDIR, else /tmp, always with a trailing slash. Returns the length written
 * (without the zero), or the length needed when bufferLength is too small,
 * or 0 on failure. */
QX_EXPORT uint32_t QXAPI GetTempPathA(uint32_t bufferLength, char* buffer);
/* With unique 0: creates a new empty file path + prefix (first 3 characters)
 * + 16 random hex digits + ".tmp" exclusively (never an existing name, never
 * through a link), writes its name (at most 260 characters with the zero) and
 * returns the number that the last 8 digits spell (never 0). The names come
 * from 2^64, so nobody can guess the next one or take them all. With a
 * nonzero unique number: only forms the name, with the number's low 16 bits
 * in hex. 0 on failure. */
QX_EXPORT uint32_t QXAPI GetTempFileNameA(const char* path, const char* prefix, uint32_t unique,
                                          char* tempFileName);
/* Copies existingName to newName. The destination is replaced atomically: it
 * holds either its old bytes or all of the new ones, and a replaced file keeps
 * its permissions, and its owner and group where this process may set them
 * (root both, another user a group of its own; otherwise they are its own).
 * Through a symbolic link the file it names is replaced; a device or a pipe
 * takes the bytes in place. The new bytes wait in an unnamed file where the
 * file system has them, so a process killed during the copy leaves nothing
 * beside the destination; elsewhere in a hidden sibling ".qxcopy-*". With
 * failIfExists set an existing destination is left alone and the copy fails.
 * Nonzero on success. */
QX_EXPORT int QXAPI CopyFileA(const char* existingName, const char* newName, int failIfExists);
/* Flags of MoveFileExA. */
#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_WRITE_THROUGH 0x8u
/* Moves the file existingName to newName. Within one file system it is
 * renamed into place, with what CopyFileA would give it: the permissions of
 * the file it replaces (and its owner and group, as CopyFileA keeps them,
 * set once the file has the name), or for a new name 0666 less the umask,
 * and the group of a file created there. Where a rename cannot give exactly
 * that (another file system, a device or pipe at newName, a default ACL on
 * the folder, a source with other names) the move is CopyFileA's copy followed by the
 * removal of existingName, with MOVEFILE_COPY_ALLOWED; without it, it fails
 * with EXDEV. Without MOVEFILE_REPLACE_EXISTING an existing newName fails the
 * move (EEXIST), decided by the same step that creates the name, so of two
 * movers to one new name one fails. With MOVEFILE_WRITE_THROUGH the data are
 * on the disk before the file takes the new name. Either way newName holds
 * its old bytes or all of the new ones, a link at newName stays a link to the
 * file replaced, and a process killed during the move leaves nothing beside
 * the destination but for the instant in which a copy that replaces newName
 * holds a hidden name ".qxcopy-*" there. A renamed file whose permissions
 * must widen takes them once it has the new name (killed in that instant, it
 * keeps its own narrower ones). On failure newName and existingName are as
 * they were. Nonzero on success; errno tells why not. */
QX_EXPORT int QXAPI MoveFileExA(const char* existingName, const char* newName, uint32_t flags);
/* Nonzero when the file was removed. */
QX_EXPORT int QXAPI DeleteFileA(const char* fileName);

/* A temporary file that is written only through its descriptor, so that
 * nobody who can write the temporary folder can make the writer follow a
 * name elsewhere. Creates a new empty file as GetTempFileNameA does with
 * unique 0 (the same names, the same failure injection), but returns with
 * *descriptor a read-write descriptor of it (close-on-exec), which holds an
 * exclusive flock() on the file for as long as it is open: the file takes
 * its name only once it is locked, so QxRemoveStaleTempFiles never removes
 * the file of a running call. Returns the number of the name; 0 and
 * *descriptor -1 on failure, errno telling why. */
QX_EXPORT uint32_t QXAPI QxCreateTempFile(const char* path, const char* prefix, char* tempFileName,
                                          int32_t* descriptor);
/* Closes a descriptor of QxCreateTempFile, and so lets its lock go. */
QX_EXPORT void QXAPI QxCloseTempFile(int32_t descriptor);
/* MoveFileExA for a file of QxCreateTempFile, held open as descriptor and
 * named existingName: the bytes are those of the descriptor, never those of
 * whatever the name leads to by now. In a folder that others may change
 * (theirs, or writable by them and not sticky) the name is renamed into
 * place only where it still names that very file once it has been moved
 * beside the destination (under a hidden name ".qxcopy-*", for that
 * instant); a name
 * that someone swapped meanwhile (for a link, say) is removed there, the
 * link and not what it leads to, and the bytes are copied from the
 * descriptor instead. The lock of the descriptor is let go first, so that
 * the file takes the destination's name without it (a process forked
 * meanwhile shares it); the descriptor stays open. The same flags, results
 * and failure injection as MoveFileExA. */
QX_EXPORT int QXAPI QxMoveTempFile(int32_t descriptor, const char* existingName,
                                   const char* newName, uint32_t flags);
/* Removes from the folder path the files that processes killed during a
 * call left: regular files of this user named prefix (first 3 characters) +
 * 16 hex digits + ".tmp" whose lock (see QxCreateTempFile) can be taken.
 * Follows no link and leaves every other file alone; a file of that name
 * that GetTempFileNameA made holds no lock, so a host that keeps such files
 * of its own should give them another prefix. Returns the number removed. */
QX_EXPORT uint32_t QXAPI QxRemoveStaleTempFiles(const char* path, const char* prefix);

/* ---- Save locks ------------------------------------------------------- */

/* Tries once, without waiting, to take the exclusive lock that saves to
 * fileName share: a flock() on the file that fileName names (through links)
 * itself, so that nothing is created for it and nothing outlives a killed
 * holder. A lock taken on a file that a rename has just replaced is let go
 * and taken on the new one, so it always covers the file the name leads to.
 * Other processes and other threads both wait for it. Returns 1 with *lock
 * set, 0 while another holder has it, -2 when no file of that name exists
 * (nothing to lock: a save that creates it must fail where another save
 * created it meanwhile), -1 when no lock can be taken there (a device or
 * pipe, a link that leads nowhere, a file that cannot be opened). With any
 * result but 1, *lock is 0 and nothing is held. The lock lasts until
 * QxUnlockFile or the end of the process. */
QX_EXPORT int32_t QXAPI QxTryLockFileExclusive(const char* fileName, int32_t* lock);
/* Releases a lock of QxTryLockFileExclusive; 0 does nothing. */
QX_EXPORT void QXAPI QxUnlockFile(int32_t lock);

/* Raises a structured exception. On this platform it travels as a C++
 * exception of type QxRaisedException; it never returns. */
QX_EXPORT void QXAPI RaiseException(uint32_t code, uint32_t flags, uint32_t argumentCount,
                                    const uintptr_t* arguments);

/* ---- Why a call failed ------------------------------------------------ */

/* The reasons behind a failure, as the common library reports them to hosts
 * (QXGetErrorReason in qx/comlib.h). A number never changes its meaning; new
 * reasons get new numbers. */
#define QX_REASON_NONE 0           /* success */
#define QX_REASON_CANCELLED 1      /* cancelled */
#define QX_REASON_NO_DISPLAY 2     /* the progress display did not open */
#define QX_REASON_KIND 3           /* the image kind cannot be saved as GIF */
#define QX_REASON_NOT_GIF 10       /* not a GIF */
#define QX_REASON_NO_SUCH_IMAGE 11 /* the GIF has no image of that index */
#define QX_REASON_TRUNCATED 12     /* the data ends early */
#define QX_REASON_DAMAGED 13       /* the data is damaged */
#define QX_REASON_TOO_LARGE 14     /* over the block limit or the pixel limit */
#define QX_REASON_NO_MEMORY 15     /* out of memory */
#define QX_REASON_CANNOT_READ 20   /* the source cannot be opened or read */
#define QX_REASON_CANNOT_WRITE 21  /* the destination cannot be written */
#define QX_REASON_NO_TEMP_FILE 22  /* the temporary file cannot be made or written */
#define QX_REASON_BAD_ARGUMENT 23  /* a null record or handle pointer */
#define QX_REASON_INTERNAL 24      /* a failure that no layer explained */

/* The first failure noted on the calling thread since QxClearFailure, with
 * the system's error number behind it (errno, 0 when none). Each layer notes
 * the cause where it finds it and the first note wins, so the failures that
 * follow from it (a close, a delete, a caller giving up) never hide it. The
 * plug-in's exports clear the note when they start. */
QX_EXPORT void QxNoteFailure(int reason);
QX_EXPORT void QxNoteSystemFailure(int reason, int systemCode);
QX_EXPORT int QxNotedFailure(void);
QX_EXPORT int QxNotedSystemCode(void);
QX_EXPORT void QxClearFailure(void);

/* ---- Failure injection for tests -------------------------------------- */

enum {
    QX_FAIL_ALLOC = 0,    /* GlobalAlloc and GlobalReAlloc */
    QX_FAIL_LOCK = 1,     /* GlobalLock */
    QX_FAIL_TEMPFILE = 2, /* GetTempFileNameA and QxCreateTempFile */
    QX_FAIL_COPY = 3,     /* CopyFileA, MoveFileExA and QxMoveTempFile */
    QX_FAIL_POINT_COUNT = 4
};

/* The nth call (1 = the next one) of the given kind fails, once; 0 disarms. */
QX_EXPORT void QxPlatformFailAt(int point, uint32_t nth);
/* Calls of the given kind since the process started (for sweeps). */
QX_EXPORT uint32_t QxPlatformCallCount(int point);
/* Disarms every injected failure. */
QX_EXPORT void QxPlatformResetFailures(void);

/* ---- DIB records ------------------------------------------------------ */

#pragma pack(push, 1)
typedef struct BITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER;

typedef struct RGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD;
#pragma pack(pop)

#define BI_RGB 0u

#ifdef __cplusplus
} /* extern "C" */

/* What RaiseException throws. Visible by default so that a catch in one
 * module matches a throw in another. */
struct QX_EXPORT QxRaisedException {
    uint32_t code;
};

static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");
static_assert(sizeof(RGBQUAD) == 4, "RGBQUAD is 4 bytes");
#endif

#endif /* QX_PLATFORM_H */
