/* The toolkit's common library, libQx9ComD.so: data files on disk or in a
 * memory block, the progress display, the per-thread status code and two DIB
 * queries. The plug-in imports the first seventeen functions below under
 * these names; the rest are for hosts and tests.
 *
 * Data files. A null or empty name selects a memory block instead of a disk
 * file. A block that the library creates for an output grows as it is
 * written and, at DataFileCloseEx with a pointer, is handed back holding
 * exactly the bytes written; a created block that nobody takes at close is
 * released. A block that the caller gave is never released, and a read never
 * moves it.
 *
 * A memory block is locked only while one call works on it, so between calls
 * its lock count is what the caller made it. A block grows by GlobalReAlloc
 * (its handle stays), to exactly the bytes it holds, so every failure to
 * grow shows at the write and none is left for the close. Disk files are
 * read and written unbuffered: a write that returned success is with the
 * system. Handles carry a generation, so a closed or forged one is refused;
 * any thread may use any handle, one call at a time per handle.
 */
#ifndef QX_COMLIB_H
#define QX_COMLIB_H

#include <qx/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A data-file handle: nonzero, stands for an open disk file or memory block. */
typedef uint32_t HDATAFILE;

/* The record that GetImageKind returns by value. A handle that cannot be
 * locked gives kind QX_KIND_INVALID and only blockBytes; a block of fewer than
 * 40 bytes the same, with neededBytes 40. Otherwise every field is filled
 * from the header, whatever the kind. GetImageKind leaves the lock count as
 * it found it. */
typedef struct QXImageKind {
    /* The DIB's biBitCount (1, 4, 8, 16, 24 or 32) for an uncompressed DIB
     * that fits its block; QX_KIND_INVALID for anything that cannot be
     * written as GIF; 0 for a null handle. Values of 16 or more cannot be
     * saved as GIF. Uncompressed means biSize 40 and biCompression BI_RGB;
     * the DIB must also be bottom-up (biHeight 0 or more), have a width and
     * height of at most 65535 (a width below 0 is refused; 0 is an empty
     * image) and fit: neededBytes <= blockBytes. biPlanes is not looked at. */
    int16_t kind;
    uint16_t bitCount;    /* biBitCount as stored */
    int32_t width;        /* biWidth */
    int32_t height;       /* biHeight (negative: top-down) */
    uint32_t colorCount;  /* DibNumColors */
    uint32_t compression; /* biCompression */
    uint32_t headerBytes; /* biSize */
    uint32_t neededBytes; /* biSize + 4 * colorCount + stride * |biHeight|, in
                             64 bits and clamped to 0xFFFFFFFF; the stride is
                             |biWidth| * biBitCount bits rounded up to 4 bytes */
    uint32_t blockBytes;  /* GlobalSize of the block, clamped to 0xFFFFFFFF */
    uint8_t reserved[8];  /* zero */
} QXImageKind;

#define QX_KIND_INVALID 255

/* ---- What the plug-in imports ----------------------------------------- */

/* With no name, the caller's block, whose size is its GlobalSize; 0 when the
 * handle names no block (or it cannot be locked) or the file cannot be
 * opened. The handle refuses writes. */
QX_EXPORT HDATAFILE QXAPI DataFileReadOpenEx(const char* name, HGLOBAL memoryBlock);
/* Bytes of data; 0xFFFFFFFF for a file of 4 GiB or more, which no reader can
 * take into one block. */
QX_EXPORT uint32_t QXAPI DataFileSizeEx(HDATAFILE file);
/* Reads up to count bytes at the position; returns the count read (fewer at
 * the end of the data), or -1 on failure. */
QX_EXPORT int32_t QXAPI __hreadEx(HDATAFILE file, void* buffer, int32_t count);
/* A new or emptied file open for writing; with no name, a new block. Reads
 * work on it too. */
QX_EXPORT HDATAFILE QXAPI DataFileCreateOpenEx(const char* name);
/* Existing data open for reading and writing, positioned at the start. With
 * no name, writes past the end grow the caller's block in place (the caller
 * must not hold it locked then). 0 as for DataFileReadOpenEx. */
QX_EXPORT HDATAFILE QXAPI DataFileOpenEx(const char* name, HGLOBAL memoryBlock);
/* A file that the caller holds open as descriptor (a temporary file of
 * QxCreateTempFile), open for reading and writing through a duplicate of
 * the descriptor, so that nothing reopens it by name and the close leaves
 * the caller's descriptor open; truncate nonzero empties it and positions
 * at the start. A failure to write it is noted with writeReason (such as
 * QX_REASON_NO_TEMP_FILE for a scratch file) instead of
 * QX_REASON_CANNOT_WRITE. 0 when the descriptor cannot be duplicated.
 * Every disk file refuses writes, reads and seeks in a process forked
 * while it was open (the parent goes on as before), and its close there
 * neither writes out its buffer nor succeeds: the descriptor it has is
 * shared with the parent's. */
QX_EXPORT HDATAFILE QXAPI DataFileOpenDescriptorEx(int32_t descriptor, int32_t truncate,
                                                   int32_t writeReason);
/* origin 0 from the start, 1 from the position, 2 from the end; returns the
 * new position, or -1 (position unchanged) when it would fall before 0. Also
 * -1 for a position beyond 0x7FFFFFFF, which the result could not state, and
 * for any other origin. A position past the end is allowed; a write there
 * fills the gap with zeros. */
QX_EXPORT int32_t QXAPI __llseekEx(HDATAFILE file, int32_t offset, int32_t origin);
/* Writes all count bytes or returns 0; returns count on success. 0 also for
 * a count of 0 or less, a handle opened for reading only, and a memory block
 * that cannot grow or would reach QX_BLOCK_LIMIT; nothing is written then.
 * A disk write that fails part way may leave the bytes before the failure. */
QX_EXPORT int32_t QXAPI __hwriteEx(HDATAFILE file, const void* buffer, int32_t count);
/* Closes the handle. For a memory block and a non-null pointer, stores the
 * handle of the block holding the data there. Returns 1, or 0 for a bad
 * handle or a disk file whose close failed. For a disk file the pointer is
 * left alone. A caller's block is stored unchanged (the same handle) and is
 * never released; a created block goes to the pointer, or is released when
 * the pointer is null. */
QX_EXPORT int32_t QXAPI DataFileCloseEx(HDATAFILE file, HGLOBAL* memoryBlock);
/* Remove a file; an empty or null name does nothing. Nonzero on removal. */
QX_EXPORT int32_t QXAPI DataFileDeleteEx(const char* name);
QX_EXPORT int32_t QXAPI DataFileDelete(const char* name);
/* GlobalFree: 0 on success. */
QX_EXPORT HGLOBAL QXAPI QXFreeMemory(HGLOBAL memoryBlock);

/* The progress display. PercentDlgOpen opens a progress bar on standard
 * error when that is a terminal (and draws nothing otherwise, yet counts as
 * open). Its arguments:
 *   dialogArg1  caption: 0 "Working", 1 "Reading GIF", 2 "Writing GIF",
 *               3 "Building animation"; other values "Working";
 *   dialogArg2  least time between two redraws in milliseconds (0: 100 ms);
 *   dialogArg3  flags: bit 0 draws nothing even on a terminal; bit 1 leaves
 *               Ctrl-C alone (no cancel from the keyboard).
 * While it is open, Ctrl-C makes the next PercentProgress return 0. Returns 0
 * when the display does not open (this thread's is open already, or by
 * injection).
 *
 * Each thread has its own display, so a display open on one thread never
 * refuses another's; reports with progressParam 0 and PercentDlgClose act on
 * the calling thread's display only, and a thread that ends with its display
 * open has it closed then. Standard error and SIGINT are the process's, so
 * the displays share them: one display at a time draws on the terminal (the
 * first that can; when it closes, the next to report takes over) and the
 * others count silently. The first display that takes Ctrl-C installs the
 * SIGINT handler and the last one to close puts back the one in place
 * before; where SIGINT is ignored then (a process started with it ignored),
 * nothing is installed and the display takes no Ctrl-C. A Ctrl-C cancels
 * every display open at the time that takes Ctrl-C: each of its reports says
 * cancel from then until it closes. A Ctrl-C that no
 * report turned into a cancel (it came after the last report of every such
 * display) is not lost: once the previous handler is back, the last close
 * raises SIGINT again on its thread, so the host's handler runs (or the
 * default action ends the process). The bar shows count of total as a share
 * of low..high (clamped, so a count above its total or a total of 0 is
 * harmless) and is redrawn at most once per interval, and always when it
 * reaches 100 %; close erases it. */
QX_EXPORT int32_t QXAPI PercentDlgOpen(uint32_t dialogArg1, uint32_t dialogArg2,
                                       uint32_t dialogArg3);
/* Reports count of total. progressParam 0: the display, if open; any other
 * value names a receiver registered with QXRegisterProgressReceiver, which
 * gets the report (an unknown value is ignored). Returns 0 when the user or
 * the receiver cancels, 1 otherwise. */
QX_EXPORT int32_t QXAPI PercentProgress(int32_t count, int32_t total, int32_t low, int32_t high,
                                        uint32_t progressParam);
QX_EXPORT void QXAPI PercentDlgClose(void);
/* The status code of the calling thread: 0 success, 1 cancelled, 2 progress
 * display did not open, 4 image kind cannot be saved as GIF, 6 failure. */
QX_EXPORT void QXAPI SetErrorStatus(int32_t status);
QX_EXPORT QXImageKind QXAPI GetImageKind(HGLOBAL dib);
/* biClrUsed, or 2^biBitCount when that is 0 and biBitCount is 1 to 8; 0 for
 * more bits per pixel or a null header. */
QX_EXPORT int32_t QXAPI DibNumColors(const void* header);

/* ---- For hosts -------------------------------------------------------- */

QX_EXPORT int32_t QXAPI QXGetErrorStatus(void);

/* Why the last plug-in call on this thread ended as it did, set together with
 * the status: one of the QX_REASON_ values of qx/platform.h (0 when the status
 * is 0; statuses 1, 2 and 4 give reasons 1, 2 and 3; status 6 the cause that
 * was found, such as QX_REASON_TRUNCATED or QX_REASON_CANNOT_WRITE). */
QX_EXPORT int QXAPI QXGetErrorReason(void);
/* A short English phrase for a reason; never null, also for numbers that no
 * reason has. */
QX_EXPORT const char* QXAPI QXErrorReasonText(int reason);
/* The system's error number (errno) behind the reason of the last call when
 * the system gave one (cannot open, read or write, no temporary file), else 0. */
QX_EXPORT int QXAPI QXGetErrorSystemCode(void);

/* The largest image (width x height pixels) that a load, also each load
 * inside an append, accepts; a larger one is refused before anything is
 * allocated for it (status 6, QX_REASON_TOO_LARGE). Process-wide; 0, the
 * default, sets no limit beyond the block size. */
QX_EXPORT void QXAPI QXSetPixelLimit(uint64_t pixels);
QX_EXPORT uint64_t QXAPI QXGetPixelLimit(void);

/* (major << 16) | (minor << 8) | patch of the libraries, the numbers of the
 * QX9GIF_VERSION_ macros in qx/version.h. */
QX_EXPORT uint32_t QXAPI QXLibraryVersion(void);

/* A progress receiver returns 0 to cancel. */
typedef int32_t (*QXProgressReceiver)(void* context, int32_t count, int32_t total, int32_t low,
                                      int32_t high);
/* Returns the nonzero value to pass as progressParam, or 0 when the table of
 * receivers (64 entries) is full or receiver is null. The values are small
 * and are given out again after QXUnregisterProgressReceiver. The receiver
 * runs on the reporting thread, without any lock of the library held. */
QX_EXPORT uint32_t QXAPI QXRegisterProgressReceiver(QXProgressReceiver receiver, void* context);
QX_EXPORT void QXAPI QXUnregisterProgressReceiver(uint32_t progressParam);

/* Data-file handles open now, over the process (a leak witness). */
QX_EXPORT uint32_t QXAPI QXOpenDataFiles(void);

/* ---- Failure injection for tests -------------------------------------- */

/* Once this many bytes have been written through __hwriteEx (counted from
 * this call), every further write fails; a negative value disarms. A write
 * that would cross the limit fails whole and writes nothing, and from then
 * on every write fails. Counts over all handles and threads. */
QX_EXPORT void QXAPI QXComFailWriteAfter(int64_t bytes);
/* The nth __hreadEx from now (1 = the next) delivers one byte less than it
 * could (0 stays 0); 0 disarms. Counts over all handles and threads. */
QX_EXPORT void QXAPI QXComShortReadAt(uint32_t nth);
/* Nonzero: PercentDlgOpen fails until this is called with 0. */
QX_EXPORT void QXAPI QXComFailDialogOpen(int32_t fail);
/* SIGINT is raised on the reporting thread right after the nth display
 * report from now (1 = the next; reports with progressParam 0 to an open
 * display, over all threads) has decided its result, as if Ctrl-C had been
 * typed between that report and the next; once, 0 disarms. */
QX_EXPORT void QXAPI QXComInterruptAfterReport(uint32_t nth);
/* Display reports since the process started (for sweeps). */
QX_EXPORT uint32_t QXAPI QXComDisplayReports(void);
/* __hwriteEx calls since the process started (for sweeps). */
QX_EXPORT uint32_t QXAPI QXComWriteCount(void);
QX_EXPORT void QXAPI QXComResetFailures(void);

#ifdef __cplusplus
} /* extern "C" */
static_assert(sizeof(QXImageKind) == 40, "the image kind record is 40 bytes");
#endif

#endif /* QX_COMLIB_H */
