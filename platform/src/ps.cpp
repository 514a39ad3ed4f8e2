// Processes and system threads: the System process, PsCreateSystemThread and
// PsTerminateSystemThread, and the platform threads that tests and tools start.
//
// Every platform thread is a host thread. A system thread starts at PASSIVE_LEVEL inside one
// critical region, in the System process; PsTerminateSystemThread unwinds it back to its start.

#include <cstdlib>
#include <thread>

#include "ki.h"
#include "sep.h"
#include "platform/fault.h"
#include "platform/threads.h"
#include "platform/verifier.h"

namespace platform::ki {
namespace {

// Thrown by PsTerminateSystemThread and caught where the thread started.
struct ThreadExit {
    NTSTATUS Status;
};

void DeleteThreadObject(PVOID object) {
    auto* thread = ThreadFromObject(object);
    delete thread;
}

void DeleteProcessObject(PVOID object) {
    auto* process = static_cast<Process*>(static_cast<PEPROCESS>(object)->Pcb.PlatformProcess);
    if (process->PrimaryToken != nullptr) {
        ObfDereferenceObject(process->PrimaryToken);
    }
    // The address space goes with the process object's last reference: a request the process
    // issued holds one until it completes into that memory.
    {
        std::lock_guard guard(process->MemoryLock);
        for (auto& [start, region] : process->UserMemory) {
            std::free(reinterpret_cast<void*>(start));
        }
        process->UserMemory.clear();
    }
    delete process;
}

_OBJECT_TYPE gThreadType{"Thread", nullptr, DeleteThreadObject, nullptr};
_OBJECT_TYPE gProcessType{"Process", nullptr, DeleteProcessObject, nullptr};
POBJECT_TYPE gThreadTypePointer = &gThreadType;
POBJECT_TYPE gProcessTypePointer = &gProcessType;

struct SystemThreadStart {
    Thread* thread;
    PKSTART_ROUTINE routine;
    PVOID context;
};

// Runs a system thread's start routine and ends the thread when it returns or terminates.
void RunSystemThread(SystemThreadStart start) {
    SetCurrentThreadRecord(start.thread);
    NTSTATUS status = STATUS_SUCCESS;
    try {
        start.routine(start.context);
    } catch (const ThreadExit& exit) {
        status = exit.Status;
    } catch (const RaisedStatus& raised) {
        verifier::BugCheck(0x7E, "SYSTEM_THREAD_EXCEPTION_NOT_HANDLED: status " + Hex(ULONG_PTR(ULONG(raised.Status))) +
                                     " raised in " + Describe(start.thread),
                           ULONG(raised.Status));
    }
    TerminateCurrentThread(start.thread, status);
}

}  // namespace

Process* SystemProcess() {
    static Process* system = [] {
        Process* process = NewProcessRecord("System", 0, 4);
        process->PrimaryToken = se::CreateToken(security::LocalSystem(), TokenPrimary);
        return process;
    }();
    return system;
}

Process* NewProcessRecord(std::string name, ULONG logonSession, ULONG_PTR id) {
    auto* process = new Process;
    process->Id = id != 0 ? id : NextClientId();
    process->Name = std::move(name);
    process->LogonSession = logonSession;
    auto* object = static_cast<PEPROCESS>(CreateObject(&gProcessType, sizeof(EPROCESS)));
    object->Pcb.Header.Type = KiProcessObject;
    InitializeListHead(&object->Pcb.Header.WaitListHead);
    object->Pcb.PlatformProcess = process;
    process->Object = object;
    return process;
}

// A new thread record for a thread that has not started yet.
Thread* NewThreadRecord(Process* process, std::string name, bool system) {
    auto* thread = new Thread;
    thread->Owner = process;
    thread->Id = NextClientId();
    thread->Name = std::move(name);
    thread->Serial = verifier::NextSerial();
    thread->System = system;
    auto* object = static_cast<PETHREAD>(CreateObject(&gThreadType, sizeof(ETHREAD)));
    object->Tcb.Header.Type = KiThreadObject;
    InitializeListHead(&object->Tcb.Header.WaitListHead);
    object->Tcb.PlatformThread = thread;
    thread->Object = object;
    return thread;
}

}  // namespace platform::ki

using namespace platform::ki;

POBJECT_TYPE* PsThreadType = &platform::ki::gThreadTypePointer;
POBJECT_TYPE* PsProcessType = &platform::ki::gProcessTypePointer;
PEPROCESS PsInitialSystemProcess = nullptr;

namespace {
// PsInitialSystemProcess is a plain variable, as in the kernel; it is filled before main runs.
[[maybe_unused]] const bool kSystemProcessPublished = [] {
    PsInitialSystemProcess = SystemProcess()->Object;
    return true;
}();
}  // namespace

extern "C" NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                                               POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                                               PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                                               PVOID StartContext) {
    RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    ULONG attributes = ObjectAttributes != nullptr ? ObjectAttributes->Attributes : 0;
    if ((attributes & (OBJ_PERMANENT | OBJ_EXCLUSIVE | OBJ_OPENIF)) != 0 ||
        (attributes & ~ULONG(OBJ_VALID_ATTRIBUTES)) != 0 || StartRoutine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ProcessHandle != nullptr && ProcessHandle != NtCurrentProcess()) {
        return STATUS_INVALID_PARAMETER;
    }
    if (platform::fault::ShouldFail("PsCreateSystemThread")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Thread* caller = CurrentThread();
    Thread* thread = NewThreadRecord(SystemProcess(), "", true);
    thread->Name = "system thread " + Hex(thread->Id);
    thread->KernelApcDisable = 1;
    thread->InitialKernelApcDisable = 1;
    // A handle created outside the System process without OBJ_KERNEL_HANDLE belongs to the caller's
    // process; every other one is a kernel handle.
    bool kernel = (attributes & OBJ_KERNEL_HANDLE) != 0 || caller->Owner == SystemProcess();
    NTSTATUS status = CreateHandle(caller->Owner, thread->Object, DesiredAccess, attributes, kernel, ThreadHandle);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(thread->Object);
        return status;
    }
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(SystemProcess()->Id);
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(thread->Id);
    }
    RegisterThread(thread);
    std::thread(RunSystemThread, SystemThreadStart{thread, StartRoutine, StartContext}).detach();
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    if (!CurrentThread()->System) {
        return STATUS_INVALID_PARAMETER;
    }
    throw platform::ki::ThreadExit{ExitStatus};
}

namespace platform {

std::thread StartThread(std::string name, std::function<void()> body, PEPROCESS process) {
    Process* owner = process != nullptr ? static_cast<Process*>(process->Pcb.PlatformProcess) : SystemProcess();
    Thread* thread = NewThreadRecord(owner, std::move(name), false);
    RegisterThread(thread);
    return std::thread([thread, body = std::move(body)] {
        SetCurrentThreadRecord(thread);
        body();
        TerminateCurrentThread(thread, STATUS_SUCCESS);
    });
}

NTSTATUS StartProcessThread(std::string name, std::function<void()> body, ACCESS_MASK access, PHANDLE handle,
                            ULONG_PTR* id) {
    Process* owner = CurrentThread()->Owner;
    Thread* thread = NewThreadRecord(owner, std::move(name), false);
    NTSTATUS status = CreateHandle(owner, thread->Object, access, 0, false, handle);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(thread->Object);
        return status;
    }
    *id = thread->Id;
    RegisterThread(thread);
    std::thread([thread, body = std::move(body)] {
        SetCurrentThreadRecord(thread);
        body();
        TerminateCurrentThread(thread, STATUS_SUCCESS);
    }).detach();
    return STATUS_SUCCESS;
}

}  // namespace platform
