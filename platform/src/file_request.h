// Sending a request that the I/O manager builds for a file handle of a user-mode caller, the
// same way for every system call on files: the caller's event, the wait of a synchronous handle,
// the status block written at completion. A call without an event of its own (a flush, an unlock,
// a volume query or set) waits for its request whatever the handle: it would have nothing but the
// file object's event to report a later end through, and that event is every request's.
#pragma once

#include "iop.h"

namespace platform::io {

// A file handle of the calling process referenced for a system call, with the caller's event.
struct FileCall {
    PFILE_OBJECT File = nullptr;
    ACCESS_MASK GrantedAccess = 0;
    PKEVENT Event = nullptr;  // referenced, or null

    FileCall() = default;
    FileCall(const FileCall&) = delete;
    FileCall& operator=(const FileCall&) = delete;
    ~FileCall();
};

// References the file handle and the event handle (cleared) of a user-mode call.
NTSTATUS OpenFileCall(HANDLE fileHandle, HANDLE eventHandle, FileCall* call);

// Sends `irp` (built with BuildIrp for call.File, UserMode) to the file's device as the I/O
// manager does: a synchronous handle serialises its requests and the caller waits for the end; an
// asynchronous one returns STATUS_PENDING with the status block and event reported at completion.
// The request is the I/O manager's from here on.
NTSTATUS SendFileCall(FileCall& call, PIRP irp, PIO_STATUS_BLOCK ioStatusBlock);

// Sends `irp` as SendFileCall does and returns only once it is done, also on an asynchronous
// handle: the request reports to an event and a status block of the call's own, and the caller's
// status block learns the result before the call returns (unless the request failed without
// having been pending). For the system calls that take no event.
NTSTATUS SendFileCallAndWait(FileCall& call, PIRP irp, PIO_STATUS_BLOCK ioStatusBlock);

}  // namespace platform::io
