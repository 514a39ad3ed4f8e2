// Simulated user processes: creation and end, running a thread in a process, user memory and the
// probes of user buffers.
//
// All processes share the host's address space. What makes an address a user address of a
// process is that it lies in memory allocated for that process; a probe accepts exactly those
// ranges, so a kernel address (pool, stack) or another process's buffer raises as on Windows.

#include <cstdlib>
#include <cstring>

#include "iop.h"
#include "ki.h"
#include "mm.h"
#include "sep.h"
#include "nt/except.h"
#include "platform/process.h"
#include "platform/verifier.h"

namespace platform {

using namespace ki;

namespace {

Process* ProcessOf(PEPROCESS process) {
    return static_cast<Process*>(process->Pcb.PlatformProcess);
}

}  // namespace

PEPROCESS CreateProcess(std::string name, ProcessOptions options) {
    Process* process = NewProcessRecord(std::move(name), options.LogonSession);
    process->PrimaryToken = se::CreateToken(options.Token, TokenPrimary);
    return process->Object;
}

void DestroyProcess(PEPROCESS object) {
    Process* process = ProcessOf(object);
    {
        // The handles close in the context of their process: cleanup requests come from it.
        ProcessScope scope(object);
        CloseAllHandles(process);
    }
    // Its mapped views go with its address space.
    mm::UnmapProcessViews(process);
    // Its requests still in flight are cancelled, as its threads' ends cancel them. One that a
    // driver keeps completes later: its process, and the memory it writes, stay until then.
    for (PIRP irp : io::TakeProcessIrps(process)) {
        io::CancelHeldIrp(irp);
    }
    ObfDereferenceObject(object);
}

ProcessScope::ProcessScope(PEPROCESS process) {
    Thread* self = CurrentThread();
    saved_ = self->Owner;
    self->Owner = ProcessOf(process);
}

ProcessScope::~ProcessScope() {
    CurrentThread()->Owner = static_cast<Process*>(saved_);
}

PVOID AllocateUserMemory(SIZE_T size, bool writable, SIZE_T alignment) {
    Process* process = CurrentThread()->Owner;
    if (alignment < 16 || (alignment & (alignment - 1)) != 0) {
        verifier::Report(0, "user-memory", "AllocateUserMemory with alignment " + std::to_string(alignment) +
                                               ", which is not a power of two of at least 16");
        alignment = 16;
    }
    SIZE_T rounded = ALIGN_UP_BY(size == 0 ? 1 : size, alignment);
    void* memory = std::aligned_alloc(alignment, rounded);
    std::memset(memory, 0, rounded);
    std::lock_guard guard(process->MemoryLock);
    process->UserMemory[reinterpret_cast<ULONG_PTR>(memory)] = UserRegion{size, writable};
    return memory;
}

void FreeUserMemory(PVOID address) {
    Process* process = CurrentThread()->Owner;
    std::lock_guard guard(process->MemoryLock);
    auto found = process->UserMemory.find(reinterpret_cast<ULONG_PTR>(address));
    if (found == process->UserMemory.end()) {
        verifier::Report(0, "user-memory", "FreeUserMemory of " + Hex(address) +
                                               ", which is not user memory of the current process");
        return;
    }
    process->UserMemory.erase(found);
    std::free(address);
}

bool IsUserMemory(const void* address, SIZE_T length, bool writable) {
    return IsUserRange(CurrentThread()->Owner, address, length, writable);
}

}  // namespace platform

namespace platform::ki {

bool IsUserRange(Process* process, const void* address, SIZE_T length, bool write) {
    auto start = reinterpret_cast<ULONG_PTR>(address);
    if (start + length < start) {
        return false;
    }
    std::lock_guard guard(process->MemoryLock);
    auto region = process->UserMemory.upper_bound(start);
    if (region == process->UserMemory.begin()) {
        return false;
    }
    --region;
    if (start + length > region->first + region->second.Size) {
        return false;
    }
    return !write || region->second.Writable;
}

}  // namespace platform::ki

using namespace platform::ki;

namespace {

void Probe(const volatile VOID* Address, SIZE_T Length, ULONG Alignment, bool write, const char* routine) {
    RequireIrqlAtMost(APC_LEVEL, routine);
    if (Length == 0) {
        return;
    }
    if (Alignment != 1 && Alignment != 2 && Alignment != 4 && Alignment != 8 && Alignment != 16) {
        platform::verifier::Report(0xC4, "probe-alignment", std::string(routine) + " with alignment " +
                                                                std::to_string(Alignment));
    }
    if ((reinterpret_cast<ULONG_PTR>(Address) & (Alignment - 1)) != 0) {
        ExRaiseDatatypeMisalignment();
    }
    if (!IsUserRange(CurrentThread()->Owner, const_cast<const void*>(Address), Length, write)) {
        ExRaiseAccessViolation();
    }
}

}  // namespace

extern "C" VOID NTAPI ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, false, "ProbeForRead");
}

extern "C" VOID NTAPI ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, true, "ProbeForWrite");
}
