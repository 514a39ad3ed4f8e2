// IRPs: allocation, IofCallDriver, IofCompleteRequest with completion routines and the I/O
// manager's final processing, cancellation with the cancel spin lock, the requestor, and MDLs.
//
// A registry beside the IRPs records where each came from (the I/O manager on behalf of a caller,
// or a driver), which pending marks its locations had when they completed, and whether it is
// complete. An IRP's memory goes back to the host when the IRP is freed, as on Windows, so a late
// touch of a freed IRP is a use after free that AddressSanitizer reports; the registry keeps only
// its record of the freed IRP for a while, so that a second completion or free of it is reported
// without reading the IRP.

#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "iop.h"
#include "platform/fault.h"
#include "platform/pool.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

// How many records of freed IRPs the registry keeps.
constexpr size_t kFreedRecords = 1024;

enum class Origin { Driver, IoManager };
enum class State { Active, Completed, Freed };

struct IrpInfo {
    Origin From = Origin::Driver;
    State Now = State::Active;
    PDRIVER_OBJECT Target = nullptr;     // driver of the last IofCallDriver
    ki::Process* Requestor = nullptr;    // process of the issuing thread when the IRP was issued
    ki::Thread* Issuer = nullptr;        // thread whose IRP list holds the IRP (I/O manager IRPs)
    std::vector<char> PendingAt;         // SL_PENDING_RETURNED of each location as it completed
    std::vector<char> LocationDone;
    std::vector<NTSTATUS> StatusAt;      // IoStatus.Status as each location completed
    // Locations whose dispatch routine returned STATUS_PENDING before they completed: the mark must
    // be there when they do (a driver that passed the IRP down gets it from below then).
    std::vector<char> ReturnedPending;
    NTSTATUS FinalStatus = STATUS_SUCCESS;
    ULONG OutputLength = 0;              // buffered output length, for the copy-back check
    int Holds = 0;                       // platform walks that keep the memory valid for a while
    bool FreeWhenReleased = false;
    bool ReportAlways = false;           // a driver's threaded request: its status block and event
                                         // are set however it completes
    bool EventReferenced = false;        // the request holds a reference on its UserEvent
    uint64_t Generation = 0;             // tells this IRP from a later one at the same address
};

struct Registry {
    std::mutex lock;
    std::unordered_map<PIRP, IrpInfo> irps;
    std::deque<std::pair<PIRP, uint64_t>> freed;  // freed IRPs whose records are kept, oldest first
    uint64_t generations = 0;
    std::set<PMDL> mdls;
};

Registry& R() {
    static Registry* registry = new Registry;
    return *registry;
}

KSPIN_LOCK gCancelLock = 0;

// Gives an IRP's memory back to the host and keeps its record, marked freed, among the last
// kFreedRecords: the dispatch routine that completed it checks its return against the record.
// Registry lock held.
void ReleaseMemory(PIRP irp, IrpInfo& info) {
    info.Now = State::Freed;
    R().freed.emplace_back(irp, info.Generation);
    if (R().freed.size() > kFreedRecords) {
        auto [oldest, generation] = R().freed.front();
        R().freed.pop_front();
        // The address may carry a newer IRP by now: its record stays.
        auto found = R().irps.find(oldest);
        if (found != R().irps.end() && found->second.Generation == generation) {
            R().irps.erase(found);
        }
    }
    ::operator delete(static_cast<void*>(irp));
}

void FreeMdlChain(PIRP irp) {
    PMDL mdl = irp->MdlAddress;
    irp->MdlAddress = nullptr;
    while (mdl != nullptr) {
        PMDL next = mdl->Next;
        if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
        mdl = next;
    }
}

// Frees what an IRP's buffers took: the system buffer the I/O manager allocated, its auxiliary
// buffer (a directory query's search name), and the MDLs.
void FreeIrpBuffers(PIRP irp) {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) != 0 && irp->AssociatedIrp.SystemBuffer != nullptr) {
        ExFreePool(irp->AssociatedIrp.SystemBuffer);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    if (irp->Tail.Overlay.AuxiliaryBuffer != nullptr) {
        ExFreePool(irp->Tail.Overlay.AuxiliaryBuffer);
        irp->Tail.Overlay.AuxiliaryBuffer = nullptr;
    }
    FreeMdlChain(irp);
}

// Gives back what an I/O manager IRP held (its place on the issuing thread's list, the references
// to that thread, its process and the file object) and frees it.
void FreeIoManagerIrp(PIRP irp, ki::Thread* issuer, ki::Process* requestor) {
    if (issuer != nullptr) {
        {
            std::lock_guard guard(issuer->IrpListLock);
            RemoveEntryList(&irp->ThreadListEntry);
            InitializeListHead(&irp->ThreadListEntry);
        }
        // The issuing thread's record and its process lived on for the request, also if they have
        // ended.
        ObfDereferenceObject(issuer->Object);
        ObfDereferenceObject(requestor->Object);
    }
    PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
    irp->Tail.Overlay.OriginalFileObject = nullptr;
    if (file != nullptr) {
        ObfDereferenceObject(file);
    }
    IoFreeIrp(irp);
}

// What the I/O manager does once the last location of one of its IRPs completed.
void FinishIoManagerIrp(PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    ULONG outputLength = 0;
    ki::Thread* issuer = nullptr;
    ki::Process* requestor = nullptr;
    bool reportAlways = false;
    bool eventReferenced = false;
    {
        std::lock_guard guard(R().lock);
        auto& info = R().irps[irp];
        outputLength = info.OutputLength;
        issuer = info.Issuer;
        requestor = info.Requestor;
        reportAlways = info.ReportAlways;
        eventReferenced = info.EventReferenced;
    }
    if ((irp->Flags & IRP_BUFFERED_IO) != 0 && (irp->Flags & IRP_INPUT_OPERATION) != 0 && !NT_ERROR(status)) {
        ULONG_PTR bytes = irp->IoStatus.Information;
        if (bytes > outputLength) {
            verifier::Report(0xC9, "irp-information", "IRP " + ki::Hex(irp) + " completed with Information " +
                                                          std::to_string(bytes) + " beyond its output length " +
                                                          std::to_string(outputLength));
            bytes = outputLength;
        }
        if (bytes != 0) {
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
        }
    }
    FreeIrpBuffers(irp);
    // A request that failed without having been marked pending reports only through the status
    // its dispatch routine returned; a driver's threaded request always reports to the status
    // block and event its builder gave.
    if (reportAlways || !(NT_ERROR(status) && !irp->PendingReturned)) {
        if (irp->UserIosb != nullptr) {
            // After the data: a program may look at the status while the request completes.
            PublishIoStatus(irp->UserIosb, irp->IoStatus);
        }
        if (irp->UserEvent != nullptr) {
            KeSetEvent(irp->UserEvent, 0, FALSE);
        }
        PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
        if (file != nullptr && (irp->Flags & IRP_SYNCHRONOUS_API) == 0) {
            {
                // Requests of one file object can complete at once on several processors.
                std::lock_guard guard(R().lock);
                file->FinalStatus = status;
            }
            KeSetEvent(&file->Event, 0, FALSE);
        }
    }
    // The caller's event lived on for the request, also if its handle was closed meanwhile.
    if (eventReferenced) {
        ObfDereferenceObject(irp->UserEvent);
    }
    FreeIoManagerIrp(irp, issuer, requestor);
}

}  // namespace

PIRP BuildIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, PFILE_OBJECT fileObject, KPROCESSOR_MODE mode,
              bool failable) {
    PIRP irp = AllocateIrp(device->StackSize, failable);
    if (irp == nullptr) {
        return nullptr;
    }
    ki::Thread* self = ki::CurrentThread();
    irp->Tail.Overlay.Thread = self->Object;
    irp->RequestorMode = mode;
    if (fileObject != nullptr) {
        ObfReferenceObject(fileObject);
        irp->Tail.Overlay.OriginalFileObject = fileObject;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->FileObject = fileObject;
    {
        std::lock_guard guard(R().lock);
        auto& info = R().irps[irp];
        info.From = Origin::IoManager;
        info.Requestor = self->Owner;
        info.Issuer = self;
    }
    // The request is on the thread's list until it completes: the thread's record must outlive
    // it, also when the thread ends first (its requests are cancelled then, but a driver that has
    // already taken one completes it later). Likewise its process, whose memory the completion
    // writes: a process's memory goes only with its last reference.
    ObfReferenceObject(self->Object);
    ObfReferenceObject(self->Owner->Object);
    std::lock_guard guard(self->IrpListLock);
    InsertTailList(&self->IrpList, &irp->ThreadListEntry);
    return irp;
}

void SetOutputLength(PIRP irp, ULONG length) {
    std::lock_guard guard(R().lock);
    R().irps[irp].OutputLength = length;
}

void ReportEveryCompletion(PIRP irp) {
    std::lock_guard guard(R().lock);
    R().irps[irp].ReportAlways = true;
}

void PublishIoStatus(PIO_STATUS_BLOCK target, const IO_STATUS_BLOCK& result) {
    target->Information = result.Information;
    __atomic_store_n(&target->Status, result.Status, __ATOMIC_RELEASE);
}

void SetReferencedUserEvent(PIRP irp, PKEVENT event) {
    irp->UserEvent = event;
    std::lock_guard guard(R().lock);
    R().irps[irp].EventReferenced = true;
}

NTSTATUS SetUpControlBuffers(PIRP irp, ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                             KPROCESSOR_MODE mode) {
    ULONG method = METHOD_FROM_CTL_CODE(code);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.Type3InputBuffer = method == METHOD_NEITHER ? input : nullptr;
    if (method == METHOD_NEITHER) {
        irp->UserBuffer = output;
        return STATUS_SUCCESS;
    }
    // Buffered: one system buffer for both directions. Direct: the input in a system buffer, the
    // output described by a locked MDL.
    ULONG bufferLength =
        method == METHOD_BUFFERED ? (inputLength > outputLength ? inputLength : outputLength) : inputLength;
    if (bufferLength != 0) {
        PVOID systemBuffer = platform::pool::AllocateCopy(POOL_FLAG_NON_PAGED, bufferLength, 'bSoI', input, inputLength,
                                                          "ExAllocatePool2");
        if (systemBuffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        irp->AssociatedIrp.SystemBuffer = systemBuffer;
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    if (method == METHOD_BUFFERED) {
        irp->UserBuffer = output;
        if (outputLength != 0) {
            irp->Flags |= IRP_INPUT_OPERATION;
        }
        SetOutputLength(irp, outputLength);
    } else if (outputLength != 0) {
        PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, TRUE, irp);
        if (mdl == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        MmProbeAndLockPages(mdl, mode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
    }
    return STATUS_SUCCESS;
}

void DiscardIrp(PIRP irp) {
    FreeIrpBuffers(irp);
    ki::Thread* issuer = nullptr;
    ki::Process* requestor = nullptr;
    bool eventReferenced = false;
    {
        std::lock_guard guard(R().lock);
        auto& info = R().irps[irp];
        issuer = info.Issuer;
        requestor = info.Requestor;
        eventReferenced = info.EventReferenced;
    }
    if (eventReferenced) {
        ObfDereferenceObject(irp->UserEvent);
    }
    FreeIoManagerIrp(irp, issuer, requestor);
}

void HoldIrp(PIRP irp) {
    std::lock_guard guard(R().lock);
    R().irps[irp].Holds++;
}

void ReleaseIrp(PIRP irp) {
    std::lock_guard guard(R().lock);
    auto& info = R().irps[irp];
    if (--info.Holds == 0 && info.FreeWhenReleased) {
        ReleaseMemory(irp, info);
    }
}

void CheckOutstandingIrps(PDRIVER_OBJECT driver, const std::string& context) {
    std::lock_guard guard(R().lock);
    for (auto& [irp, info] : R().irps) {
        if (info.Now == State::Active && info.Target == driver) {
            verifier::Report(0xC9, "irp-never-completed",
                             "IRP " + ki::Hex(irp) + " sent to the driver was never completed" + context);
        }
    }
}

std::vector<PIRP> TakeProcessIrps(ki::Process* process) {
    std::vector<PIRP> irps;
    std::lock_guard guard(R().lock);
    for (auto& [irp, info] : R().irps) {
        if (info.Now == State::Active && info.From == Origin::IoManager && info.Requestor == process) {
            info.Holds++;
            irps.push_back(irp);
        }
    }
    return irps;
}

std::vector<PIRP> TakeProcessFileIrps(ki::Process* process, PFILE_OBJECT fileObject, PIO_STATUS_BLOCK ioStatusBlock) {
    std::vector<PIRP> irps;
    std::lock_guard guard(R().lock);
    for (auto& [irp, info] : R().irps) {
        if (info.Now == State::Active && info.From == Origin::IoManager && info.Requestor == process &&
            irp->Tail.Overlay.OriginalFileObject == fileObject &&
            (ioStatusBlock == nullptr || irp->UserIosb == ioStatusBlock)) {
            info.Holds++;
            irps.push_back(irp);
        }
    }
    return irps;
}

std::vector<PIRP> TakeThreadIrps(ki::Thread* thread, PFILE_OBJECT fileObject) {
    std::vector<PIRP> irps;
    std::lock_guard list(thread->IrpListLock);
    for (PLIST_ENTRY entry = thread->IrpList.Flink; entry != &thread->IrpList; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, ThreadListEntry);
        if (fileObject == nullptr || irp->Tail.Overlay.OriginalFileObject == fileObject) {
            HoldIrp(irp);
            irps.push_back(irp);
        }
    }
    return irps;
}

}  // namespace platform::io

using namespace platform::io;
using platform::ki::Hex;

namespace platform::io {

PIRP AllocateIrp(CCHAR StackSize, bool failable) {
    platform::ki::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
    if (StackSize < 1 || (failable && platform::fault::ShouldFail("IoAllocateIrp"))) {
        return nullptr;
    }
    size_t bytes = sizeof(IRP) + static_cast<size_t>(StackSize) * sizeof(IO_STACK_LOCATION);
    auto* irp = static_cast<PIRP>(::operator new(bytes));
    std::memset(static_cast<void*>(irp), 0, bytes);
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = StackSize;
    irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    InitializeListHead(&irp->ThreadListEntry);
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    irp->Tail.Overlay.CurrentStackLocation = stack + StackSize;
    std::lock_guard guard(R().lock);
    auto& info = R().irps[irp];
    info = IrpInfo{};
    info.Generation = ++R().generations;
    info.PendingAt.assign(static_cast<size_t>(StackSize) + 2, 0);
    info.LocationDone.assign(static_cast<size_t>(StackSize) + 2, 0);
    info.StatusAt.assign(static_cast<size_t>(StackSize) + 2, 0);
    info.ReturnedPending.assign(static_cast<size_t>(StackSize) + 2, 0);
    return irp;
}

}  // namespace platform::io

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota) {
    (void)ChargeQuota;
    return AllocateIrp(StackSize, true);
}

extern "C" VOID NTAPI IoFreeIrp(PIRP Irp) {
    std::lock_guard guard(R().lock);
    auto found = R().irps.find(Irp);
    if (found == R().irps.end() || found->second.Now == State::Freed) {
        platform::verifier::Report(0xC9, "irp-free", "IoFreeIrp of " + Hex(Irp) + ", which is not a live IRP");
        return;
    }
    if (found->second.FreeWhenReleased) {
        platform::verifier::Report(0xC9, "irp-free", "IoFreeIrp of " + Hex(Irp) + ", which is already freed");
        return;
    }
    if (found->second.Holds > 0) {
        found->second.FreeWhenReleased = true;
        found->second.Now = State::Completed;
        return;
    }
    ReleaseMemory(Irp, found->second);
}

extern "C" NTSTATUS FASTCALL IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    platform::ki::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0) {
        platform::verifier::BugCheck(0x35, "NO_MORE_IRP_STACK_LOCATIONS: IoCallDriver of IRP " + Hex(Irp) +
                                               " with no stack location left",
                                     reinterpret_cast<ULONG_PTR>(Irp));
    }
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION location = Irp->Tail.Overlay.CurrentStackLocation;
    location->DeviceObject = DeviceObject;
    CHAR index = Irp->CurrentLocation;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    uint64_t generation = 0;
    {
        std::lock_guard guard(R().lock);
        auto& info = R().irps[Irp];
        info.Target = driver;
        generation = info.Generation;
    }
    platform::ki::Thread* self = platform::ki::CurrentThread();
    KIRQL irql = self->Irql;
    int apcDisable = self->KernelApcDisable;
    NTSTATUS status = driver->MajorFunction[location->MajorFunction](DeviceObject, Irp);
    if (self->Irql != irql || self->KernelApcDisable != apcDisable) {
        platform::verifier::Report(0xC4, "dispatch-balance",
                                   "a dispatch routine of major function " + std::to_string(location->MajorFunction) +
                                       " returned at IRQL " + std::to_string(self->Irql) + " (entered at " +
                                       std::to_string(irql) + ") or with its critical regions unbalanced");
    }
    std::lock_guard guard(R().lock);
    auto found = R().irps.find(Irp);
    // Once completed, the IRP may have been freed and its address taken by another one meanwhile:
    // that one's record says nothing of this call.
    if (found == R().irps.end() || found->second.Generation != generation) {
        return status;
    }
    IrpInfo& info = found->second;
    bool done = info.LocationDone[index] != 0;
    bool marked = done ? info.PendingAt[index] != 0
                       : (info.Now == State::Active && (location->Control & SL_PENDING_RETURNED) != 0);
    if (status == STATUS_PENDING && !marked) {
        if (done) {
            platform::verifier::Report(0xC9, "pending-not-marked",
                                       "a dispatch routine returned STATUS_PENDING for IRP " + Hex(Irp) +
                                           " without IoMarkIrpPending");
        } else {
            info.ReturnedPending[index] = 1;  // checked when the location completes
        }
    } else if (status != STATUS_PENDING && marked) {
        platform::verifier::Report(0xC9, "pending-marked",
                                   "a dispatch routine marked IRP " + Hex(Irp) + " pending and returned " +
                                       Hex(ULONG_PTR(ULONG(status))));
    } else if (status != STATUS_PENDING && done && info.StatusAt[index] != status) {
        platform::verifier::Report(0xC9, "status-mismatch",
                                   "a dispatch routine returned " + Hex(ULONG_PTR(ULONG(status))) + " for IRP " +
                                       Hex(Irp) + " completed with " + Hex(ULONG_PTR(ULONG(info.StatusAt[index]))));
    }
    return status;
}

extern "C" VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    platform::ki::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    // Lets a test make a handler raise at the point where it completes its request.
    platform::fault::RaiseIfInjected("IofCompleteRequest");
    Origin from;
    {
        std::lock_guard guard(R().lock);
        auto found = R().irps.find(Irp);
        if (found == R().irps.end() || found->second.Now != State::Active ||
            Irp->CurrentLocation > Irp->StackCount + 1) {
            platform::verifier::Report(0x44, "irp-completed-twice",
                                       "MULTIPLE_IRP_COMPLETE_REQUESTS: IRP " + Hex(Irp) + " completed again");
            return;
        }
        from = found->second.From;
    }
    // IoCancelIrp may run at the same time (it finds no routine then): read the routine and the
    // cancel flag as the atomics they are between the two.
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        platform::verifier::Report(0x48, "irp-cancel-routine",
                                   "CANCEL_STATE_IN_COMPLETED_IRP: IRP " + Hex(Irp) +
                                       " completed with its cancel routine still set");
        IoSetCancelRoutine(Irp, nullptr);
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        platform::verifier::Report(0xC9, "irp-status-pending",
                                   "IRP " + Hex(Irp) + " completed with IoStatus.Status STATUS_PENDING");
    }
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION location = Irp->Tail.Overlay.CurrentStackLocation;
        CHAR index = Irp->CurrentLocation;
        PIO_COMPLETION_ROUTINE routine;
        PVOID context;
        UCHAR control;
        {
            std::lock_guard guard(R().lock);
            auto& info = R().irps[Irp];
            Irp->PendingReturned = (location->Control & SL_PENDING_RETURNED) != 0;
            info.PendingAt[index] = Irp->PendingReturned;
            info.LocationDone[index] = 1;
            info.StatusAt[index] = Irp->IoStatus.Status;
            info.FinalStatus = Irp->IoStatus.Status;
            if (info.ReturnedPending[index] && !Irp->PendingReturned) {
                platform::verifier::Report(0xC9, "pending-not-marked",
                                           "a dispatch routine returned STATUS_PENDING for IRP " + Hex(Irp) +
                                               ", which completed without the pending mark at its location");
            }
            routine = location->CompletionRoutine;
            context = location->Context;
            control = location->Control;
            location->Control = 0;
            location->CompletionRoutine = nullptr;
            location->Context = nullptr;
            Irp->CurrentLocation++;
            Irp->Tail.Overlay.CurrentStackLocation++;
        }
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = routine != nullptr && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                             (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                             (__atomic_load_n(&Irp->Cancel, __ATOMIC_SEQ_CST) &&
                                              (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                        ? Irp->Tail.Overlay.CurrentStackLocation->DeviceObject
                                        : nullptr;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    {
        std::lock_guard guard(R().lock);
        auto& info = R().irps[Irp];
        info.Now = State::Completed;
        info.FinalStatus = Irp->IoStatus.Status;
    }
    if (from == Origin::Driver) {
        platform::verifier::Report(0xC9, "driver-irp-completed",
                                   "IRP " + Hex(Irp) + " allocated by a driver completed to the I/O manager "
                                                       "(no completion routine took it back)");
        return;
    }
    FinishIoManagerIrp(Irp);
}

extern "C" VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&gCancelLock, Irql);
}

extern "C" VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&gCancelLock, Irql);
}

namespace {

// IoCancelIrp's work. A caller that took `Irp` from a thread's or a process's requests holds it
// (`held`) so that it is still there to cancel; the hold goes back before the cancel routine runs
// (or once it is clear there is none), and nothing here touches the IRP afterwards. From then on
// the IRP lives only as long as its owner keeps it, as on Windows: a cancel routine that touches
// it after another party completed it touches freed memory.
BOOLEAN CancelIrp(PIRP Irp, bool held) {
    platform::ki::RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        if (held) {
            platform::io::ReleaseIrp(Irp);
        }
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
    if (held) {
        // The routine is ours: nobody completes the IRP before it runs.
        platform::io::ReleaseIrp(Irp);
    }
    routine(device, Irp);
    if (__atomic_load_n(&gCancelLock, __ATOMIC_RELAXED) ==
        reinterpret_cast<ULONG_PTR>(platform::ki::CurrentThread()->Object)) {
        platform::verifier::Report(0xC4, "cancel-spinlock",
                                   "a cancel routine returned without releasing the cancel spin lock");
        IoReleaseCancelSpinLock(irql);
    }
    return TRUE;
}

}  // namespace

namespace platform::io {

BOOLEAN CancelHeldIrp(PIRP irp) {
    return CancelIrp(irp, true);
}

}  // namespace platform::io

extern "C" BOOLEAN NTAPI IoCancelIrp(PIRP Irp) {
    return CancelIrp(Irp, false);
}

extern "C" PEPROCESS NTAPI IoGetRequestorProcess(PIRP Irp) {
    if (Irp->Tail.Overlay.Thread == nullptr) {
        return nullptr;
    }
    std::lock_guard guard(R().lock);
    auto found = R().irps.find(Irp);
    if (found != R().irps.end() && found->second.Requestor != nullptr) {
        return found->second.Requestor->Object;
    }
    return PsGetThreadProcess(Irp->Tail.Overlay.Thread);
}

extern "C" ULONG NTAPI IoGetRequestorProcessId(PIRP Irp) {
    PEPROCESS process = IoGetRequestorProcess(Irp);
    return process == nullptr ? 0 : static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(process)));
}

// ---------------------------------------------------------------------------------------------
// MDLs

extern "C" PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                    BOOLEAN ChargeQuota, PIRP Irp) {
    (void)ChargeQuota;
    if (Length > 0xFFFFFFFFu - PAGE_SIZE || platform::fault::ShouldFail("IoAllocateMdl")) {
        return nullptr;
    }
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    size_t bytes = sizeof(MDL) + pages * sizeof(ULONG_PTR);
    auto* mdl = static_cast<PMDL>(::operator new(bytes));
    std::memset(static_cast<void*>(mdl), 0, bytes);
    mdl->Size = static_cast<SHORT>(bytes > 0x7FFF ? 0x7FFF : bytes);
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    {
        std::lock_guard guard(R().lock);
        R().mdls.insert(mdl);
    }
    if (Irp != nullptr) {
        if (!SecondaryBuffer) {
            if (Irp->MdlAddress != nullptr) {
                platform::verifier::Report(0xC4, "mdl-irp", "IoAllocateMdl for IRP " + Hex(Irp) +
                                                                ", which already has an MDL");
            }
            Irp->MdlAddress = mdl;
        } else {
            PMDL* tail = &Irp->MdlAddress;
            while (*tail != nullptr) {
                tail = &(*tail)->Next;
            }
            *tail = mdl;
        }
    }
    return mdl;
}

extern "C" VOID NTAPI IoFreeMdl(PMDL Mdl) {
    {
        std::lock_guard guard(R().lock);
        if (R().mdls.erase(Mdl) == 0) {
            platform::verifier::Report(0xC4, "mdl-free", "IoFreeMdl of " + Hex(Mdl) + ", which is not a live MDL");
            return;
        }
    }
    if ((Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA)) != 0) {
        platform::verifier::Report(0xC4, "mdl-free-locked",
                                   "IoFreeMdl of MDL " + Hex(Mdl) + " whose pages are still locked or mapped");
    }
    ::operator delete(static_cast<void*>(Mdl));
}

extern "C" VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                          LOCK_OPERATION Operation) {
    PMDL mdl = MemoryDescriptorList;
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "MmProbeAndLockPages");
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
        platform::verifier::Report(0xC4, "mdl-locked", "MmProbeAndLockPages of MDL " + Hex(mdl) +
                                                           ", whose pages are already locked");
        return;
    }
    if (platform::fault::ShouldFail("MmProbeAndLockPages")) {
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    PVOID address = MmGetMdlVirtualAddress(mdl);
    platform::ki::Process* process = platform::ki::CurrentThread()->Owner;
    if (AccessMode == UserMode) {
        if (!platform::ki::IsUserRange(process, address, mdl->ByteCount, Operation != IoReadAccess)) {
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        }
        mdl->Process = process->Object;
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED | (Operation != IoReadAccess ? MDL_WRITE_OPERATION : 0);
}

extern "C" VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        platform::verifier::Report(0xC4, "mdl-unlock", "MmUnlockPages of MDL " + Hex(mdl) +
                                                           ", whose pages are not locked");
        return;
    }
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA);
    mdl->MappedSystemVa = nullptr;
}

extern "C" VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
}

extern "C" PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                    MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                                    ULONG BugCheckOnFailure, ULONG Priority) {
    (void)CacheType;
    (void)RequestedAddress;
    (void)Priority;
    PMDL mdl = MemoryDescriptorList;
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
        platform::verifier::Report(0xC4, "mdl-map", "MmMapLockedPagesSpecifyCache of MDL " + Hex(mdl) +
                                                        ", whose pages are not locked");
        return nullptr;
    }
    if (platform::fault::ShouldFail("MmMapLockedPagesSpecifyCache")) {
        if (BugCheckOnFailure) {
            platform::verifier::BugCheck(0xC4, "MmMapLockedPagesSpecifyCache failed with BugCheckOnFailure");
        }
        if (AccessMode == UserMode) {
            ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        }
        return nullptr;
    }
    PVOID address = MmGetMdlVirtualAddress(mdl);
    if (AccessMode == KernelMode) {
        mdl->MappedSystemVa = address;
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    }
    return address;
}

extern "C" VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    (void)BaseAddress;
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    MemoryDescriptorList->MappedSystemVa = nullptr;
}
