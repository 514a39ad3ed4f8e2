// Reads, writes, flushes and byte-range locks.

#include "client/src/internal.h"

using namespace vintafs::client;

// Win32 reads, writes, flushes and byte-range locks on the system's file calls, keeping each
// request's status block, offset and lock length in the calling thread's call block. With an
// OVERLAPPED, a call hands its buffers to RunOverlapped and issues the request in a lambda where
// they were placed. Without one, it bounces a buffer that is not user memory, issues the request
// on the call block's event and waits with WaitForRequest.
extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED lpOverlapped) {
    // The count is zeroed first, so every failing return and the end-of-file return leave 0 in it.
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = 0;
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (lpOverlapped != nullptr) {
        call->Offset = OffsetOf(lpOverlapped);
        Transfer transfer{nullptr, 0, lpBuffer, nNumberOfBytesToRead};
        // The lambda captures by reference: it passes the call block's offset and the status block
        // and output placed for the request.
        return RunOverlapped(lpOverlapped, transfer, lpNumberOfBytesRead, [&](const Placed& where, HANDLE event) {
            return NtReadFile(hFile, event, nullptr, nullptr, where.Io, where.Out, nNumberOfBytesToRead,
                              &call->Offset, nullptr);
        });
    }
    Bounce bounce;
    // The buffer is checked as writable output; memory that is not user memory is read into a
    // bounce buffer and copied out after.
    bool bounced = !IsUserBuffer(lpBuffer, nNumberOfBytesToRead, true);
    void* placed = bounced ? bounce.Get(nNumberOfBytesToRead) : lpBuffer;
    HANDLE event = RequestEvent(call);
    if ((bounced && placed == nullptr) || event == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The call block's status block is shared by this thread's calls, so it is cleared before each
    // request.
    call->Io = {};
    // No offset: a synchronous handle reads at its position.
    NTSTATUS status = NtReadFile(hFile, event, nullptr, nullptr, &call->Io, placed, nNumberOfBytesToRead, nullptr,
                                 nullptr);
    // A pending read is waited for on the event; the status then comes from the status block
    // rather than from NtReadFile's return.
    status = WaitForRequest(event, status, &call->Io);
    if (status == STATUS_END_OF_FILE) {
        // Reading at the end of the file reads nothing, successfully.
        return TRUE;
    }
    // Only error statuses end here; warnings go on so the bytes they delivered are copied and
    // counted.
    if (NT_ERROR(status)) {
        return FailWith(status);
    }
    // The count is bounded by the request, so the copy stays within the caller's buffer: 5000
    // reported for 4096 asked gives 4096.
    ULONG_PTR read = call->Io.Information < nNumberOfBytesToRead ? call->Io.Information : nNumberOfBytesToRead;
    if (bounced) {
        std::memcpy(lpBuffer, placed, read);
    }
    if (lpNumberOfBytesRead != nullptr) {
        *lpNumberOfBytesRead = static_cast<DWORD>(read);
    }
    // A warning status returns through FailWith after the data and count are delivered.
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = 0;
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (lpOverlapped != nullptr) {
        // An offset of all ones writes at the end of the file.
        call->Offset = OffsetOf(lpOverlapped);
        Transfer transfer{lpBuffer, nNumberOfBytesToWrite, nullptr, 0};
        return RunOverlapped(lpOverlapped, transfer, lpNumberOfBytesWritten, [&](const Placed& where, HANDLE event) {
            return NtWriteFile(hFile, event, nullptr, nullptr, where.Io, where.In, nNumberOfBytesToWrite,
                               &call->Offset, nullptr);
        });
    }
    Bounce bounce;
    void* placed = const_cast<void*>(lpBuffer);
    // The source is checked as input only; memory that is not user memory is copied into a bounce
    // buffer before the request reads it.
    if (!IsUserBuffer(lpBuffer, nNumberOfBytesToWrite, false)) {
        placed = bounce.Get(nNumberOfBytesToWrite);
        if (placed == nullptr) {
            return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        }
        std::memcpy(placed, lpBuffer, nNumberOfBytesToWrite);
    }
    HANDLE event = RequestEvent(call);
    if (event == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    call->Io = {};
    NTSTATUS status = NtWriteFile(hFile, event, nullptr, nullptr, &call->Io, placed, nNumberOfBytesToWrite,
                                  nullptr, nullptr);
    status = WaitForRequest(event, status, &call->Io);
    if (NT_ERROR(status)) {
        return FailWith(status);
    }
    // The written count is taken as the status block reports it, without the bound the read uses.
    if (lpNumberOfBytesWritten != nullptr) {
        *lpNumberOfBytesWritten = static_cast<DWORD>(call->Io.Information);
    }
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    call->Io = {};
    // The flush is done when the call returns, whatever the handle: it takes no event to report a
    // later end through.
    NTSTATUS status = NtFlushBuffersFile(hFile, &call->Io);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" BOOL WINAPI LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                                  DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped) {
    // A nonzero reserved word, a missing OVERLAPPED or any flag beyond the two lock flags fails
    // before a call block is taken.
    if (dwReserved != 0 || lpOverlapped == nullptr ||
        (dwFlags & ~DWORD(LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK)) != 0) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    call->Offset = OffsetOf(lpOverlapped);
    // The length spans two words: low 0xFFFFFFFF and high 0 lock 4294967295 bytes from the offset.
    call->Length.LowPart = nNumberOfBytesToLockLow;
    call->Length.HighPart = static_cast<LONG>(nNumberOfBytesToLockHigh);
    BOOLEAN failImmediately = (dwFlags & LOCKFILE_FAIL_IMMEDIATELY) ? TRUE : FALSE;
    BOOLEAN exclusive = (dwFlags & LOCKFILE_EXCLUSIVE_LOCK) ? TRUE : FALSE;
    // A lock moves no data, so the transfer is empty and no byte count is asked for; it may end
    // later, through the request's event.
    return RunOverlapped(lpOverlapped, Transfer{}, nullptr, [&](const Placed& where, HANDLE event) {
        return NtLockFile(hFile, event, nullptr, nullptr, where.Io, &call->Offset, &call->Length, 0, failImmediately,
                          exclusive);
    });
}

extern "C" BOOL WINAPI UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                                    DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped) {
    if (dwReserved != 0 || lpOverlapped == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    call->Offset = OffsetOf(lpOverlapped);
    call->Length.LowPart = nNumberOfBytesToUnlockLow;
    call->Length.HighPart = static_cast<LONG>(nNumberOfBytesToUnlockHigh);
    // The OVERLAPPED is the unlock's status block. The unlock takes no event: it is done when the
    // call returns, whatever the handle, and its result is in the OVERLAPPED then.
    return RunOverlapped(lpOverlapped, Transfer{}, nullptr, [&](const Placed& where, HANDLE) {
        return NtUnlockFile(hFile, where.Io, &call->Offset, &call->Length, 0);
    });
}
