// Asynchronous requests: the OVERLAPPED as the request's status block, the records of requests
// whose status block or data went through client memory, and their ends (GetOverlappedResult,
// HasOverlappedIoCompleted).
//
// On Windows the system writes a request's status into its OVERLAPPED and its data into the
// caller's buffer as the request completes. Here the system writes only user memory: when the
// OVERLAPPED and the buffers are user memory, that is what the request gets and nothing more is
// needed. Otherwise the request gets user memory of a record the client keeps, keyed by the
// OVERLAPPED, and the copy to the caller's OVERLAPPED and buffer happens when the program looks
// at the request: GetOverlappedResult or HasOverlappedIoCompleted. The OVERLAPPED's event is set
// by the system either way, as the request completes.

#include <memory>
#include <mutex>
#include <unordered_map>

#include "client/src/internal.h"
#include "platform/process.h"

namespace vintafs::client {
namespace {

struct Record {
    ULONG_PTR ProcessId = 0;
    void* Memory = nullptr;      // the user memory below, one block
    PIO_STATUS_BLOCK Io = nullptr;
    void* Out = nullptr;         // the caller's output buffer, filled when the request ends
    SIZE_T OutLength = 0;
    void* OutBounce = nullptr;   // where the request writes it meanwhile, or null
};

struct Records {
    std::mutex Lock;
    std::unordered_map<LPOVERLAPPED, std::unique_ptr<Record>> ByOverlapped;
};

Records& R() {
    static Records* records = new Records;
    return *records;
}

ULONG_PTR CurrentProcessId() {
    return reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
}

NTSTATUS ReadStatus(const IO_STATUS_BLOCK* io) {
    return __atomic_load_n(&io->Status, __ATOMIC_ACQUIRE);
}

// Gives an OVERLAPPED a request's result as the system gives a status block: the bytes first,
// the status last and with release, for a thread that polls it meanwhile.
void Publish(LPOVERLAPPED overlapped, NTSTATUS status, ULONG_PTR information) {
    overlapped->InternalHigh = information;
    __atomic_store_n(&overlapped->Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(status)), __ATOMIC_RELEASE);
}

// Frees a record's memory: in its own process only (another process's memory goes with it).
void FreeRecord(Record& record) {
    if (record.Memory != nullptr && record.ProcessId == CurrentProcessId()) {
        platform::FreeUserMemory(record.Memory);
    }
    record.Memory = nullptr;
}

// Copies a finished request's result to the caller's buffer and OVERLAPPED and frees the record.
void Finish(LPOVERLAPPED overlapped, Record& record, NTSTATUS status) {
    ULONG_PTR information = NT_ERROR(status) ? 0 : record.Io->Information;
    if (record.OutBounce != nullptr) {
        std::memcpy(record.Out, record.OutBounce, information < record.OutLength ? information : record.OutLength);
    }
    Publish(overlapped, status, information);
    FreeRecord(record);
}

// Takes the record of `overlapped` out of the table when its request has ended; returns it (null
// when there is none or it still runs) and the request's status in *status.
std::unique_ptr<Record> TakeIfDone(LPOVERLAPPED overlapped, NTSTATUS* status, bool* recorded) {
    std::lock_guard guard(R().Lock);
    auto found = R().ByOverlapped.find(overlapped);
    *recorded = found != R().ByOverlapped.end();
    if (!*recorded) {
        // No record: the OVERLAPPED is the status block the system writes.
        *status = ReadStatus(reinterpret_cast<const IO_STATUS_BLOCK*>(overlapped));
        return nullptr;
    }
    *status = ReadStatus(found->second->Io);
    if (*status == STATUS_PENDING) {
        return nullptr;
    }
    std::unique_ptr<Record> record = std::move(found->second);
    R().ByOverlapped.erase(found);
    return record;
}

}  // namespace

OverlappedStart BeginOverlapped(LPOVERLAPPED overlapped, const Transfer& transfer) {
    OverlappedStart start;
    bool overlappedUser = IsUserBuffer(overlapped, sizeof(IO_STATUS_BLOCK), true);
    bool inUser = IsUserBuffer(transfer.In, transfer.InLength, false);
    bool outUser = IsUserBuffer(transfer.Out, transfer.OutLength, true);
    overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
    overlapped->InternalHigh = 0;
    start.Where.In = const_cast<void*>(transfer.In);
    start.Where.Out = transfer.Out;
    if (overlappedUser && inUser && outUser) {
        // Zero copy: the system writes the OVERLAPPED and the buffer itself.
        start.Where.Io = reinterpret_cast<PIO_STATUS_BLOCK>(overlapped);
        start.Ok = true;
        return start;
    }
    SIZE_T ioSize = overlappedUser ? 0 : sizeof(IO_STATUS_BLOCK);
    SIZE_T inSize = inUser ? 0 : ALIGN_UP_BY(transfer.InLength, 16);
    SIZE_T outSize = outUser ? 0 : transfer.OutLength;
    auto record = std::make_unique<Record>();
    record->ProcessId = CurrentProcessId();
    record->Memory = platform::AllocateUserMemory(ioSize + inSize + outSize);
    if (record->Memory == nullptr) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return start;
    }
    auto* memory = static_cast<UCHAR*>(record->Memory);
    record->Io = overlappedUser ? reinterpret_cast<PIO_STATUS_BLOCK>(overlapped)
                                : reinterpret_cast<PIO_STATUS_BLOCK>(memory);
    record->Io->Status = STATUS_PENDING;
    if (!inUser) {
        start.Where.In = memory + ioSize;
        std::memcpy(start.Where.In, transfer.In, transfer.InLength);
    }
    if (!outUser) {
        record->Out = transfer.Out;
        record->OutLength = transfer.OutLength;
        record->OutBounce = memory + ioSize + inSize;
        start.Where.Out = record->OutBounce;
    }
    start.Where.Io = record->Io;
    start.Record = record.get();
    {
        std::lock_guard guard(R().Lock);
        auto& slot = R().ByOverlapped[overlapped];
        if (slot != nullptr && ReadStatus(slot->Io) != STATUS_PENDING) {
            FreeRecord(*slot);
        }
        // A record whose request still runs (an OVERLAPPED reused too early) keeps its memory
        // until its process ends, as the request may still write it.
        slot = std::move(record);
    }
    start.Ok = true;
    return start;
}

BOOL EndOverlappedCall(LPOVERLAPPED overlapped, const OverlappedStart& start, NTSTATUS status, LPDWORD bytes) {
    if (status == STATUS_PENDING) {
        return FailWithError(ERROR_IO_PENDING);
    }
    // The request ended within the call: its result goes to the caller now.
    ULONG_PTR information = NT_ERROR(status) ? 0 : start.Where.Io->Information;
    if (start.Record != nullptr) {
        std::unique_ptr<Record> record;
        {
            std::lock_guard guard(R().Lock);
            auto found = R().ByOverlapped.find(overlapped);
            if (found != R().ByOverlapped.end() && found->second.get() == start.Record) {
                record = std::move(found->second);
                R().ByOverlapped.erase(found);
            }
        }
        if (record != nullptr) {
            record->Io->Information = information;
            Finish(overlapped, *record, status);
        }
    } else {
        Publish(overlapped, status, information);
    }
    if (bytes != nullptr) {
        *bytes = static_cast<DWORD>(information);
    }
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

HANDLE RequestEvent(CallBlock* call) {
    if (call->Event == nullptr &&
        !NT_SUCCESS(NtCreateEvent(&call->Event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE))) {
        call->Event = nullptr;
    }
    return call->Event;
}

NTSTATUS WaitForRequest(HANDLE event, NTSTATUS status, const IO_STATUS_BLOCK* io) {
    if (status != STATUS_PENDING) {
        return status;
    }
    NTSTATUS waited = NtWaitForSingleObject(event, FALSE, nullptr);
    if (!NT_SUCCESS(waited)) {
        return waited;
    }
    return ReadStatus(io);
}

}  // namespace vintafs::client

using namespace vintafs::client;

extern "C" BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                           BOOL bWait) {
    if (lpOverlapped == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    NTSTATUS status = STATUS_PENDING;
    bool recorded = false;
    std::unique_ptr<Record> record = TakeIfDone(lpOverlapped, &status, &recorded);
    if (status == STATUS_PENDING) {
        if (!bWait) {
            return FailWithError(ERROR_IO_INCOMPLETE);
        }
        // The request's event when it has one, else the file, is set as the request ends.
        HANDLE event = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & ~ULONG_PTR(1));
        NTSTATUS waited = NtWaitForSingleObject(event != nullptr ? event : hFile, FALSE, nullptr);
        if (!NT_SUCCESS(waited)) {
            return FailWith(waited);
        }
        record = TakeIfDone(lpOverlapped, &status, &recorded);
        if (status == STATUS_PENDING) {
            // The event was set for something else (or reset by another waiter).
            return FailWithError(ERROR_IO_INCOMPLETE);
        }
    }
    if (record != nullptr) {
        Finish(lpOverlapped, *record, status);
    }
    if (lpNumberOfBytesTransferred != nullptr) {
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    }
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" BOOL WINAPI VintaHasOverlappedIoCompleted(LPOVERLAPPED lpOverlapped) {
    NTSTATUS status = STATUS_PENDING;
    bool recorded = false;
    std::unique_ptr<Record> record = TakeIfDone(lpOverlapped, &status, &recorded);
    if (record != nullptr) {
        Finish(lpOverlapped, *record, status);
    }
    return status != STATUS_PENDING;
}

extern "C" BOOL WINAPI CancelIo(HANDLE hFile) {
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    NTSTATUS status = NtCancelIoFile(hFile, &call->Io);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The request of an OVERLAPPED is known by the status block it was issued with.
    PIO_STATUS_BLOCK request = nullptr;
    if (lpOverlapped != nullptr) {
        std::lock_guard guard(R().Lock);
        auto found = R().ByOverlapped.find(lpOverlapped);
        request = found != R().ByOverlapped.end() ? found->second->Io : reinterpret_cast<PIO_STATUS_BLOCK>(lpOverlapped);
    }
    NTSTATUS status = NtCancelIoFileEx(hFile, request, &call->Io);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}
