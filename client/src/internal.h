// What the client's routines share: the last error, the user memory each call works in, the
// translation of names, and the state of asynchronous requests.
#pragma once

#include <cstring>
#include <string_view>

#include "client/win32.h"

// Statuses the client maps or returns that nt/ntstatus.h does not name.
#ifndef STATUS_DISK_CORRUPT_ERROR
#define STATUS_DISK_CORRUPT_ERROR ((NTSTATUS)0xC0000032L)
#endif
#ifndef STATUS_NO_MEDIA_IN_DEVICE
#define STATUS_NO_MEDIA_IN_DEVICE ((NTSTATUS)0xC0000013L)
#endif
#ifndef STATUS_DISK_FULL
#define STATUS_DISK_FULL ((NTSTATUS)0xC000007FL)
#endif
#ifndef STATUS_FILE_INVALID
#define STATUS_FILE_INVALID ((NTSTATUS)0xC0000098L)
#endif
#ifndef STATUS_DEVICE_NOT_READY
#define STATUS_DEVICE_NOT_READY ((NTSTATUS)0xC00000A3L)
#endif
#ifndef STATUS_IO_TIMEOUT
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#endif
#ifndef STATUS_DIRECTORY_NOT_EMPTY
#define STATUS_DIRECTORY_NOT_EMPTY ((NTSTATUS)0xC0000101L)
#endif
#ifndef STATUS_NAME_TOO_LONG
#define STATUS_NAME_TOO_LONG ((NTSTATUS)0xC0000106L)
#endif
#ifndef STATUS_TOO_MANY_OPENED_FILES
#define STATUS_TOO_MANY_OPENED_FILES ((NTSTATUS)0xC000011FL)
#endif
#ifndef STATUS_INVALID_DEVICE_STATE
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#endif
#ifndef STATUS_IO_DEVICE_ERROR
#define STATUS_IO_DEVICE_ERROR ((NTSTATUS)0xC0000185L)
#endif
#ifndef STATUS_VOLUME_DISMOUNTED
#define STATUS_VOLUME_DISMOUNTED ((NTSTATUS)0xC000026EL)
#endif

namespace vintafs::client {

// ---------------------------------------------------------------------------------------------
// Errors.

// Sets the last error from a status and returns FALSE, for the routines' failure paths.
BOOL FailWith(NTSTATUS status);
BOOL FailWithError(DWORD error);

// ---------------------------------------------------------------------------------------------
// Names.

// The longest system name, in UTF-16 units: what a counted string holds.
constexpr size_t kMaxNameChars = 32767;

// Turns a Win32 name into the system name it opens (see win32.h), written to `out`, which holds
// kMaxNameChars units; `*length` is its length in units. Fails with STATUS_OBJECT_NAME_INVALID for
// a relative name or a name with a NUL, STATUS_OBJECT_PATH_NOT_FOUND for an empty one and
// STATUS_NAME_TOO_LONG for one longer than kMaxNameChars.
NTSTATUS ToNtName(std::u16string_view win32, char16_t* out, size_t* length);

// The length of a terminated UTF-16 string, in units (at most `limit`; `limit` + 1 when longer).
size_t TextLength(LPCWSTR text, size_t limit = kMaxNameChars);

// ---------------------------------------------------------------------------------------------
// User memory.

// The records one system call reads and writes, in user memory of the current process. Each
// thread has one per process it runs in; a routine fills it, makes its calls and is done with it
// when it returns.
struct CallBlock {
    IO_STATUS_BLOCK Io;
    OBJECT_ATTRIBUTES Attributes;
    UNICODE_STRING Name;
    HANDLE Handle;
    LARGE_INTEGER Offset;
    LARGE_INTEGER Length;
    ULONG Key;
    HANDLE Event;  // the thread's event for requests without an OVERLAPPED, made on first use
    alignas(8) WCHAR NameText[kMaxNameChars + 1];
};

// The calling thread's call block in its current process, or null when no memory is left.
CallBlock* CurrentCallBlock();

// Fills the block's object attributes for the Win32 name `name` (translated into the block's
// name), case-insensitive unless told otherwise. Fails as ToNtName does.
NTSTATUS SetName(CallBlock* call, LPCWSTR name, ULONG attributes = OBJ_CASE_INSENSITIVE);

// True when a buffer can go to a system call as it is: user memory of the current process
// (writable when the call writes it), or empty.
bool IsUserBuffer(const void* buffer, SIZE_T length, bool writable);

// User memory for the data of one call, when the caller's is not: the calling thread's bounce
// buffer in its current process (kept between calls up to a size), or a block of its own for a
// larger call, freed with the Bounce.
class Bounce {
public:
    Bounce() = default;
    ~Bounce();
    Bounce(const Bounce&) = delete;
    Bounce& operator=(const Bounce&) = delete;

    // Memory of at least `size` bytes, 16-byte aligned, or null when there is none. One Bounce
    // hands out one area: a second call replaces the first.
    void* Get(SIZE_T size);

private:
    void* own_ = nullptr;
};

// Places a security descriptor where the system reads it: as it is when it is self-relative user
// memory, else as a self-relative copy in `bounce`. Null stays null.
NTSTATUS PlaceDescriptor(PSECURITY_DESCRIPTOR descriptor, Bounce& bounce, PSECURITY_DESCRIPTOR* placed);

// Opens a Win32 name for a routine that works on a name, through the calling thread's call block.
NTSTATUS OpenName(LPCWSTR name, ACCESS_MASK access, ULONG share, ULONG options, HANDLE* handle,
                  ULONG attributes = OBJ_CASE_INSENSITIVE);

// Queries or sets information of an open file, or queries its volume's, with the caller's buffer
// (through the bounce buffer when it is not user memory). *information gets the bytes the answer
// holds, also for a warning (a buffer too small for all of it).
NTSTATUS QueryFile(HANDLE file, void* buffer, ULONG length, FILE_INFORMATION_CLASS informationClass,
                   ULONG_PTR* information);
NTSTATUS SetFile(HANDLE file, const void* buffer, ULONG length, FILE_INFORMATION_CLASS informationClass);
NTSTATUS QueryVolume(HANDLE file, void* buffer, ULONG length, FS_INFORMATION_CLASS informationClass,
                     ULONG_PTR* information);

// Frees what the calling thread keeps in its current process (at the end of a thread the client
// started).
void ReleaseThreadMemory();

// ---------------------------------------------------------------------------------------------
// Asynchronous requests.

// One request on an asynchronous path: the status block and the data as the system call sees
// them, and where the caller wants them when the request ends. When everything the call touches
// is user memory, the status block is the OVERLAPPED itself and nothing is recorded.
struct Transfer {
    const void* In = nullptr;   // data the call reads
    SIZE_T InLength = 0;
    void* Out = nullptr;        // data the call writes
    SIZE_T OutLength = 0;
};

// Where a call's buffers and status block are, once placed in user memory.
struct Placed {
    PIO_STATUS_BLOCK Io = nullptr;
    PVOID In = nullptr;
    PVOID Out = nullptr;
};

// Runs one request with an OVERLAPPED, as Windows does: the status block is the OVERLAPPED's
// Internal fields (or, when the OVERLAPPED or a buffer is not user memory, a record the client
// keeps until GetOverlappedResult ends the request); `issue` makes the system call with the placed
// buffers and the OVERLAPPED's event. Returns TRUE when the request ended at once with success
// (and sets *bytes), FALSE with ERROR_IO_PENDING while it runs, FALSE with its error otherwise.
template <typename Issue>
BOOL RunOverlapped(LPOVERLAPPED overlapped, const Transfer& transfer, LPDWORD bytes, Issue issue);

// The record-keeping half of RunOverlapped, out of line.
struct OverlappedStart {
    bool Ok = false;  // false: no memory (the error is set)
    Placed Where;
    void* Record = nullptr;  // the client's record, or null when the OVERLAPPED is the status block
};
OverlappedStart BeginOverlapped(LPOVERLAPPED overlapped, const Transfer& transfer);
BOOL EndOverlappedCall(LPOVERLAPPED overlapped, const OverlappedStart& start, NTSTATUS status, LPDWORD bytes);

template <typename Issue>
BOOL RunOverlapped(LPOVERLAPPED overlapped, const Transfer& transfer, LPDWORD bytes, Issue issue) {
    OverlappedStart start = BeginOverlapped(overlapped, transfer);
    if (!start.Ok) {
        return FALSE;
    }
    HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & ~ULONG_PTR(1));
    NTSTATUS status = issue(start.Where, event);
    return EndOverlappedCall(overlapped, start, status, bytes);
}

// The file offset an OVERLAPPED names.
inline LARGE_INTEGER OffsetOf(const OVERLAPPED* overlapped) {
    LARGE_INTEGER offset;
    offset.LowPart = overlapped->Offset;
    offset.HighPart = static_cast<LONG>(overlapped->OffsetHigh);
    return offset;
}

// The event a request without an OVERLAPPED reports its end through: the thread's own, so that a
// request on an asynchronous handle is waited for by itself rather than by the handle's state,
// which another thread's request on the handle may set. Null when none can be made.
HANDLE RequestEvent(CallBlock* call);

// Waits for a request issued with the thread's `event` that returned `status` (STATUS_PENDING on a
// handle that is not synchronous) and returns its final status, read from `io` once the event
// says the request ended. The system calls that take no event (a flush, an unlock, a volume
// query) never leave their request running: their status is final as it is.
NTSTATUS WaitForRequest(HANDLE event, NTSTATUS status, const IO_STATUS_BLOCK* io);

}  // namespace vintafs::client
