// Events, waits and threads.

#include "client/src/internal.h"
#include "platform/threads.h"

using namespace vintafs::client;

// Win32 events, waits and threads on the system's calls: events are unnamed system events, a wait
// turns the system's status into a WAIT_ code, and a thread runs the program's start routine on a
// host thread started by the platform, then releases the memory kept for its calls.
extern "C" HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCWSTR lpName) {
    (void)lpEventAttributes;
    if (lpName != nullptr) {
        // There is no namespace of named events to share them through.
        FailWithError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The handle goes into the call block, cleared first; it is what the caller gets back.
    call->Handle = nullptr;
    // A manual-reset event is a notification event, which stays set until reset; otherwise a
    // synchronization event, which releases one waiter and resets itself.
    NTSTATUS status = NtCreateEvent(&call->Handle, EVENT_ALL_ACCESS, nullptr,
                                    bManualReset ? NotificationEvent : SynchronizationEvent,
                                    bInitialState ? TRUE : FALSE);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return nullptr;
    }
    // Success clears the last error, so the caller does not see an earlier call's code.
    SetLastError(ERROR_SUCCESS);
    return call->Handle;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return WAIT_FAILED;
    }
    PLARGE_INTEGER timeout = nullptr;
    if (dwMilliseconds != INFINITE) {
        // A relative time-out, in 100-nanosecond units.
        call->Offset.QuadPart = -static_cast<LONGLONG>(dwMilliseconds) * 10000;
        timeout = &call->Offset;
    }
    NTSTATUS status = NtWaitForSingleObject(hHandle, FALSE, timeout);
    switch (status) {
    case STATUS_WAIT_0:
        return WAIT_OBJECT_0;
    case STATUS_ABANDONED_WAIT_0:
        return WAIT_ABANDONED;
    case STATUS_TIMEOUT:
        return WAIT_TIMEOUT;
    case STATUS_USER_APC:
    case STATUS_ALERTED:
        return WAIT_IO_COMPLETION;
    default:
        // A success status other than those above is still reported as a failure, with
        // STATUS_UNSUCCESSFUL as the error.
        FailWith(NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
        return WAIT_FAILED;
    }
}

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                                      LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                                      DWORD dwCreationFlags, LPDWORD lpThreadId) {
    (void)lpThreadAttributes;
    (void)dwStackSize;  // host threads get the host's stack size
    // STACK_SIZE_PARAM_IS_A_RESERVATION passes and has no effect, as the stack size is ignored;
    // any flag other than it and CREATE_SUSPENDED is refused.
    if (lpStartAddress == nullptr || (dwCreationFlags & ~DWORD(CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION)) != 0) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwCreationFlags & CREATE_SUSPENDED) {
        FailWithError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = nullptr;
    ULONG_PTR id = 0;
    // The lambda holds copies of the start routine and parameter, so it does not depend on this
    // call's arguments once the call returns.
    NTSTATUS status = platform::StartProcessThread(
        "program thread",
        [lpStartAddress, lpParameter] {
            lpStartAddress(lpParameter);
            // What the thread kept for its calls goes with it.
            ReleaseThreadMemory();
        },
        THREAD_ALL_ACCESS, &handle, &id);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return nullptr;
    }
    // The id is cut to a DWORD, as the thread id calls below do.
    if (lpThreadId != nullptr) {
        *lpThreadId = static_cast<DWORD>(id);
    }
    return handle;
}

extern "C" DWORD WINAPI GetCurrentThreadId(VOID) {
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId()));
}

extern "C" DWORD WINAPI GetCurrentProcessId(VOID) {
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
}

extern "C" BOOL WINAPI SetEvent(HANDLE hEvent) {
    NTSTATUS status = NtSetEvent(hEvent, nullptr);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" BOOL WINAPI ResetEvent(HANDLE hEvent) {
    NTSTATUS status = NtResetEvent(hEvent, nullptr);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}
