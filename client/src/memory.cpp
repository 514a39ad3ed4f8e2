// User memory: VirtualAlloc and VirtualFree, and the memory each thread keeps in each process it
// runs in for its calls (its call block and its bounce buffer).
//
// The system calls accept only user memory of the calling process. A thread may run in several
// processes in turn (platform::ProcessScope), so what it keeps is per process, found by the
// process's id: ids are never reused, so memory of a process that has ended (and that the
// platform freed with it) is never found again.

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include "client/src/internal.h"
#include "platform/process.h"

namespace vintafs::client {
namespace {

// A bounce buffer of at most this size stays with the thread between calls; a larger call gets a
// block of its own.
constexpr SIZE_T kKeptBounceSize = SIZE_T(1) << 20;
constexpr SIZE_T kPageSize = 4096;

struct ThreadMemory {
    ULONG_PTR ProcessId = 0;  // 0: unused
    CallBlock* Call = nullptr;
    void* Bounce = nullptr;
    SIZE_T BounceSize = 0;
    uint64_t LastUse = 0;
};

// What the thread keeps in the last processes it ran in. A process it has not used for a while
// loses its place; that memory stays with the process until the process ends.
struct ThreadMemories {
    std::array<ThreadMemory, 4> Entries;
    uint64_t Uses = 0;
};

thread_local ThreadMemories tlsMemory;

// The allocations VirtualAlloc made, by address, with the process each belongs to: VirtualFree
// releases only those.
struct Allocations {
    std::mutex Lock;
    std::unordered_map<void*, ULONG_PTR> Owners;
};

Allocations& VirtualAllocations() {
    static Allocations* allocations = new Allocations;
    return *allocations;
}

ULONG_PTR CurrentProcessId() {
    return reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
}

// The calling thread's memory record for its current process, made on first use.
ThreadMemory& CurrentMemory() {
    ULONG_PTR id = CurrentProcessId();
    ThreadMemories& memories = tlsMemory;
    memories.Uses++;
    ThreadMemory* oldest = &memories.Entries[0];
    for (ThreadMemory& entry : memories.Entries) {
        if (entry.ProcessId == id) {
            entry.LastUse = memories.Uses;
            return entry;
        }
        if (entry.LastUse < oldest->LastUse) {
            oldest = &entry;
        }
    }
    *oldest = ThreadMemory{};
    oldest->ProcessId = id;
    oldest->LastUse = memories.Uses;
    return *oldest;
}

}  // namespace

CallBlock* CurrentCallBlock() {
    ThreadMemory& memory = CurrentMemory();
    if (memory.Call == nullptr) {
        memory.Call = static_cast<CallBlock*>(platform::AllocateUserMemory(sizeof(CallBlock)));
    }
    return memory.Call;
}

NTSTATUS SetName(CallBlock* call, LPCWSTR name, ULONG attributes) {
    if (name == nullptr) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    size_t length = TextLength(name, kMaxNameChars * 2);
    size_t ntLength = 0;
    NTSTATUS status = ToNtName(std::u16string_view(reinterpret_cast<const char16_t*>(name), length),
                               reinterpret_cast<char16_t*>(call->NameText), &ntLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    call->NameText[ntLength] = 0;
    call->Name.Buffer = call->NameText;
    call->Name.Length = static_cast<USHORT>(ntLength * sizeof(WCHAR));
    call->Name.MaximumLength = static_cast<USHORT>(ntLength * sizeof(WCHAR));
    InitializeObjectAttributes(&call->Attributes, &call->Name, attributes, nullptr, nullptr);
    return STATUS_SUCCESS;
}

bool IsUserBuffer(const void* buffer, SIZE_T length, bool writable) {
    return length == 0 || platform::IsUserMemory(buffer, length, writable);
}

Bounce::~Bounce() {
    if (own_ != nullptr) {
        platform::FreeUserMemory(own_);
    }
}

void* Bounce::Get(SIZE_T size) {
    if (own_ != nullptr) {
        platform::FreeUserMemory(own_);
        own_ = nullptr;
    }
    if (size > kKeptBounceSize) {
        own_ = platform::AllocateUserMemory(size);
        return own_;
    }
    ThreadMemory& memory = CurrentMemory();
    if (memory.BounceSize < size) {
        if (memory.Bounce != nullptr) {
            platform::FreeUserMemory(memory.Bounce);
        }
        // Grown in steps, so that a thread whose calls grow slowly does not reallocate each time.
        SIZE_T grown = std::max<SIZE_T>(std::max<SIZE_T>(size, memory.BounceSize * 2), kPageSize);
        memory.BounceSize = std::min(grown, kKeptBounceSize);
        memory.Bounce = platform::AllocateUserMemory(memory.BounceSize);
    }
    return memory.Bounce;
}

void ReleaseThreadMemory() {
    ULONG_PTR id = CurrentProcessId();
    for (ThreadMemory& entry : tlsMemory.Entries) {
        if (entry.ProcessId == id) {
            if (entry.Call != nullptr) {
                if (entry.Call->Event != nullptr) {
                    NtClose(entry.Call->Event);
                }
                platform::FreeUserMemory(entry.Call);
            }
            if (entry.Bounce != nullptr) {
                platform::FreeUserMemory(entry.Bounce);
            }
            entry = ThreadMemory{};
        }
    }
}

}  // namespace vintafs::client

using namespace vintafs::client;

extern "C" LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect) {
    if (lpAddress != nullptr) {
        // Memory is placed by the platform, never at an address the caller chooses.
        FailWithError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    if (dwSize == 0 || (flAllocationType & MEM_COMMIT) == 0 ||
        (flAllocationType & ~DWORD(MEM_COMMIT | MEM_RESERVE)) != 0) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    bool writable;
    switch (flProtect) {
    case PAGE_READWRITE:
        writable = true;
        break;
    case PAGE_READONLY:
        writable = false;
        break;
    default:
        FailWithError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwSize > (SIZE_T(1) << 40)) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SIZE_T size = ALIGN_UP_BY(dwSize, kPageSize);
    void* memory = platform::AllocateUserMemory(size, writable, kPageSize);
    if (memory == nullptr) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Allocations& allocations = VirtualAllocations();
    std::lock_guard guard(allocations.Lock);
    allocations.Owners[memory] = CurrentProcessId();
    return memory;
}

extern "C" BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    if (lpAddress == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    if (dwFreeType == MEM_DECOMMIT) {
        // Committed memory stays: a decommit changes nothing the platform tracks.
        return IsUserBuffer(lpAddress, dwSize == 0 ? 1 : dwSize, false) ? TRUE : FailWithError(ERROR_INVALID_ADDRESS);
    }
    if (dwFreeType != MEM_RELEASE || dwSize != 0) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    {
        // Only the start of an allocation of the current process is released.
        Allocations& allocations = VirtualAllocations();
        std::lock_guard guard(allocations.Lock);
        auto found = allocations.Owners.find(lpAddress);
        if (found == allocations.Owners.end() || found->second != CurrentProcessId()) {
            return FailWithError(ERROR_INVALID_ADDRESS);
        }
        allocations.Owners.erase(found);
    }
    platform::FreeUserMemory(lpAddress);
    return TRUE;
}
