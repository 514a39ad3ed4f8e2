// The memory manager's sections of files: NtCreateSection on a file handle (data or SEC_IMAGE),
// views mapped into processes, and what file systems ask of them (MmFlushImageSection,
// MmCanFileBeTruncated, MmDoesFileHaveUserWritableReferences, MmForceSectionClosed).
//
// A stream's sections hang on its SECTION_OBJECT_POINTERS: DataSectionObject and
// ImageSectionObject point to a control area of ours while one exists. A control area holds a
// reference on the file object its first section was created with (the "section file object"),
// so that file object gets its cleanup when its handle closes but its close only when the control
// area goes. A control area lives while section objects or views use it, and after that (its
// pages stay resident, as standby pages do) until a purge of the whole stream, an image flush, a
// forced close or a trim asks for it to go. When a file system's own call deletes it, the file
// object is dereferenced from a worker thread, outside the file system's locks.
//
// A view is page-aligned memory of the process, zero-filled, with a state per page: absent,
// resident, modified (written through a view that writes the file) or private (written through a
// copy-on-write view). A page's bytes come from the file on its first touch (sections::Touch, the
// page fault of a program's access): a synchronous paging read of that page through the section
// file object (IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO, an MDL over the page,
// locked and not mapped, in the faulting thread at APC_LEVEL). Modified pages go back to the file
// as synchronous paging writes, in ascending order and in runs of contiguous pages of at most
// 64 KiB: on CcFlushCache of the stream and on NtFlushVirtualMemory of the view (both with the
// file system's cache-flush synchronisation around the writes), and when the control area is
// deleted (without it). The modified pages of an unmapped view stay with the control area, as
// pages on the modified list do, until one of these writes them, a purge discards them, or a new
// view of the stream touches them again.
//
// A paging request is the memory manager's own: allocated as a driver allocates one, caught back
// by its completion routine, and its MDL and memory freed by the memory manager, never by the I/O
// manager's completion.
//
// Section creation takes the file system's section synchronisation around the size query and the
// control area: the PreAcquireForSectionSynchronization callbacks of the drivers on the file's
// device stack, top to bottom, else the file system's fast I/O AcquireFileForNtCreateSection,
// else the FCB header's main resource, exclusively.

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "iop.h"
#include "mm.h"
#include "nt/fsrtl.h"
#include "nt/user.h"
#include "platform/fsfilter.h"
#include "platform/sections.h"
#include "platform/threads.h"
#include "platform/verifier.h"

namespace platform::mm {
namespace {

constexpr ULONG kVerifierViolation = 0xC4;
constexpr size_t kCallsKept = 1024;
constexpr ULONGLONG kAllocationGranularity = 0x10000;
constexpr ULONG kSyncTypeOther = 0;
constexpr ULONG kSyncTypeCreateSection = 1;
constexpr UCHAR kAcquireForCcFlush = 0xFB;
constexpr UCHAR kReleaseForCcFlush = 0xFA;
constexpr ULONG kMaxPagingRun = 0x10000;

// The state of one page of a view.
constexpr UCHAR kAbsent = 0;
constexpr UCHAR kResident = 1;
constexpr UCHAR kModified = 2;  // written through a view that writes the file
constexpr UCHAR kPrivate = 3;   // written through a copy-on-write view: the file never sees it

struct ControlArea {
    PSECTION_OBJECT_POINTERS Pointers = nullptr;  // null once detached from the stream
    PFILE_OBJECT File = nullptr;                  // the section file object, referenced
    bool Image = false;
    ULONGLONG Size = 0;
    ULONG Sections = 0;
    ULONG WritableSections = 0;
    ULONG Views = 0;
    ULONG WritableViews = 0;
    // Modified pages of views that were unmapped, by file offset, each PAGE_SIZE bytes.
    std::map<ULONGLONG, std::vector<UCHAR>> Modified;
};

// The body of a section object.
struct SectionBody {
    ControlArea* Area;
    ULONG Protection;
    ULONGLONG Size;
    bool Writable;
};

struct View {
    ControlArea* Area;
    SIZE_T Size;
    ULONGLONG Offset;
    bool Writable;        // writes reach the file
    bool WritableMemory;  // the process may write it (a writing or a copy-on-write view)
    std::vector<UCHAR> Pages;  // kAbsent ... kPrivate, one per page
};

// Modified pages on their way to the file, as runs of contiguous pages.
struct DirtyRun {
    ULONGLONG Offset = 0;   // in the file
    PVOID Address = nullptr;  // the view's memory, or Copy
    ULONG Length = 0;
    ki::Process* Process = nullptr;  // the view's process and base address; null for Copy
    ULONG_PTR Base = 0;
    size_t FirstPage = 0;
    std::vector<UCHAR> Copy;  // pages of unmapped views
};

struct State {
    std::mutex lock;
    std::set<ControlArea*> areas;
    std::map<std::pair<ki::Process*, ULONG_PTR>, View> views;  // by process and base address
    std::deque<sections::Call> calls;
    // File objects of deleted control areas that the worker dereferences.
    std::deque<PFILE_OBJECT> deferred;
    // Modified pages of deleted control areas, by their section file object, written before the
    // file object's reference goes.
    std::multimap<PFILE_OBJECT, std::pair<ULONGLONG, std::vector<UCHAR>>> orphans;
    bool workerRunning = false;
    std::condition_variable workerDone;
};

State& S() {
    static State* state = [] {
        auto* s = new State;
        // The file system's memory that holds a stream's pointers going back while a section hangs
        // on them: the section is cut loose, so that nothing writes there again.
        verifier::RegisterFreedRangeCheck([s](const void* begin, size_t size, std::string_view what) {
            auto start = reinterpret_cast<ULONG_PTR>(begin);
            std::lock_guard guard(s->lock);
            for (ControlArea* area : s->areas) {
                auto at = reinterpret_cast<ULONG_PTR>(area->Pointers);
                if (area->Pointers != nullptr && at >= start && at < start + size) {
                    verifier::Report(kVerifierViolation, "section-pointers-freed",
                                     std::string(what) + " freed at " + ki::Hex(begin) +
                                         " holds the section object pointers " + ki::Hex(area->Pointers) +
                                         " of a stream whose " + (area->Image ? "image" : "data") +
                                         " section still exists");
                    area->Pointers = nullptr;
                }
            }
        });
        return s;
    }();
    return *state;
}

GENERIC_MAPPING SectionMapping = {
    STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
    STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
    STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE,
    SECTION_ALL_ACCESS,
};

void DeleteSectionObject(PVOID object);
_OBJECT_TYPE SectionObjectType{"Section", nullptr, DeleteSectionObject, &SectionMapping};

PVOID& SlotOf(ControlArea* area) {
    return area->Image ? area->Pointers->ImageSectionObject : area->Pointers->DataSectionObject;
}

ControlArea* AreaOf(PSECTION_OBJECT_POINTERS pointers, bool image) {
    if (pointers == nullptr) {
        return nullptr;
    }
    auto* area = static_cast<ControlArea*>(image ? pointers->ImageSectionObject : pointers->DataSectionObject);
    return area != nullptr && S().areas.contains(area) ? area : nullptr;
}

bool Used(const ControlArea* area) {
    return area->Sections != 0 || area->Views != 0;
}

// Detaches the control area from its stream and, when nothing uses it, deletes it. Returns the
// file object whose reference the caller drops (outside the lock), or null.
PFILE_OBJECT DetachLocked(ControlArea* area) {
    if (area->Pointers != nullptr) {
        if (SlotOf(area) == area) {
            SlotOf(area) = nullptr;
        }
        area->Pointers = nullptr;
    }
    if (Used(area)) {
        return nullptr;
    }
    PFILE_OBJECT file = area->File;
    for (auto& [offset, page] : area->Modified) {
        S().orphans.emplace(file, std::make_pair(offset, std::move(page)));
    }
    S().areas.erase(area);
    delete area;
    return file;
}

// After a section object or a view stopped using the area: a detached area goes with its last use.
PFILE_OBJECT ReleaseLocked(ControlArea* area) {
    return area->Pointers == nullptr ? DetachLocked(area) : nullptr;
}

struct PagingWait {
    KEVENT Done;
    IO_STATUS_BLOCK Result;
};

NTSTATUS NTAPI PagingIoDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* wait = static_cast<PagingWait*>(context);
    wait->Result = irp->IoStatus;
    KeSetEvent(&wait->Done, 0, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;  // the request is the memory manager's to free
}

// Sends a synchronous paging read or write of `length` bytes at `address` for the file offset
// through the section file object and waits for it, at APC_LEVEL as paging I/O runs. Returns the
// request's status and, in *transferred, its Information.
NTSTATUS SendPagingIo(PFILE_OBJECT file, UCHAR major, PVOID address, ULONG length, ULONGLONG offset,
                      ULONG_PTR* transferred) {
    *transferred = 0;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        IoFreeIrp(irp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The pages are the memory manager's, resident and locked for the transfer, not mapped.
    mdl->MdlFlags |= MDL_PAGES_LOCKED | (major == IRP_MJ_READ ? MDL_IO_PAGE_READ : 0);
    PagingWait wait{};
    KeInitializeEvent(&wait.Done, NotificationEvent, FALSE);
    irp->Flags = IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO;
    irp->MdlAddress = mdl;
    irp->UserBuffer = address;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    IoSetCompletionRoutine(irp, PagingIoDone, &wait, TRUE, TRUE, TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->FileObject = file;
    if (major == IRP_MJ_READ) {
        next->Parameters.Read.Length = length;
        next->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    } else {
        next->Parameters.Write.Length = length;
        next->Parameters.Write.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
    }
    KIRQL irql;
    KeRaiseIrql(APC_LEVEL, &irql);
    if (IofCallDriver(device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&wait.Done, Executive, KernelMode, FALSE, nullptr);
    }
    KeLowerIrql(irql);
    irp->MdlAddress = nullptr;
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
        MmUnlockPages(mdl);
    }
    IoFreeMdl(mdl);
    IoFreeIrp(irp);
    *transferred = wait.Result.Information;
    return wait.Result.Status;
}

// One modified page to write: of a view (its process, base and page) or a copy.
struct PageRef {
    ULONGLONG Offset;
    ki::Process* Process;
    ULONG_PTR Base;
    size_t Page;
    std::vector<UCHAR> Copy;
};

// Joins pages (in ascending offset order) into runs of contiguous pages of one view, or of
// copies, of at most kMaxPagingRun bytes.
std::vector<DirtyRun> JoinRuns(std::vector<PageRef>& pages) {
    std::sort(pages.begin(), pages.end(), [](const PageRef& a, const PageRef& b) { return a.Offset < b.Offset; });
    std::vector<DirtyRun> runs;
    for (PageRef& page : pages) {
        DirtyRun* last = runs.empty() ? nullptr : &runs.back();
        bool joins = last != nullptr && last->Offset + last->Length == page.Offset &&
                     last->Length + PAGE_SIZE <= kMaxPagingRun && last->Process == page.Process &&
                     last->Base == page.Base &&
                     (page.Process == nullptr || last->FirstPage + last->Length / PAGE_SIZE == page.Page);
        if (!joins) {
            runs.emplace_back();
            last = &runs.back();
            last->Offset = page.Offset;
            last->Process = page.Process;
            last->Base = page.Base;
            last->FirstPage = page.Page;
            if (page.Process != nullptr) {
                last->Address = reinterpret_cast<PVOID>(page.Base + page.Page * PAGE_SIZE);
            }
        }
        if (page.Process == nullptr) {
            last->Copy.insert(last->Copy.end(), page.Copy.begin(), page.Copy.end());
        }
        last->Length += PAGE_SIZE;
    }
    for (DirtyRun& run : runs) {
        if (run.Process == nullptr) {
            run.Address = run.Copy.data();
        }
    }
    return runs;
}

// Takes the modified pages of `area` in [start, end) out of their views (only `only`'s when given;
// the pages stay resident) and, unless one view is flushed, those of unmapped views, as runs.
// State lock held.
std::vector<DirtyRun> TakeDirtyRunsLocked(ControlArea* area, ULONGLONG start, ULONGLONG end, const View* only) {
    std::vector<PageRef> pages;
    for (auto& [key, view] : S().views) {
        if (view.Area != area || (only != nullptr && &view != only)) {
            continue;
        }
        for (size_t page = 0; page < view.Pages.size(); page++) {
            ULONGLONG offset = view.Offset + page * PAGE_SIZE;
            if (view.Pages[page] == kModified && offset + PAGE_SIZE > start && offset < end) {
                view.Pages[page] = kResident;
                pages.push_back({offset, key.first, key.second, page, {}});
            }
        }
    }
    if (only == nullptr) {
        for (auto it = area->Modified.begin(); it != area->Modified.end();) {
            if (it->first + PAGE_SIZE > start && it->first < end) {
                pages.push_back({it->first, nullptr, 0, 0, std::move(it->second)});
                it = area->Modified.erase(it);
            } else {
                ++it;
            }
        }
    }
    return JoinRuns(pages);
}

// Writes the runs through the section file object in order. A run that fails goes back to being
// modified where it came from, if that is still there (`area`, when given, for copies). Returns
// the first failure or success, and the bytes written in *written.
NTSTATUS WriteRuns(PFILE_OBJECT file, std::vector<DirtyRun>& runs, ControlArea* area, ULONG_PTR* written) {
    NTSTATUS result = STATUS_SUCCESS;
    *written = 0;
    for (DirtyRun& run : runs) {
        ULONG_PTR transferred = 0;
        NTSTATUS status = SendPagingIo(file, IRP_MJ_WRITE, run.Address, run.Length, run.Offset, &transferred);
        if (NT_SUCCESS(status)) {
            *written += run.Length;
            continue;
        }
        if (NT_SUCCESS(result)) {
            result = status;
        }
        std::lock_guard guard(S().lock);
        if (run.Process != nullptr) {
            auto found = S().views.find({run.Process, run.Base});
            if (found != S().views.end()) {
                for (size_t page = 0; page < run.Length / PAGE_SIZE; page++) {
                    UCHAR& state = found->second.Pages[run.FirstPage + page];
                    if (state == kResident) {
                        state = kModified;
                    }
                }
            }
        } else if (area != nullptr && S().areas.contains(area)) {
            for (size_t page = 0; page < run.Length / PAGE_SIZE; page++) {
                auto first = run.Copy.begin() + static_cast<ptrdiff_t>(page * PAGE_SIZE);
                area->Modified.try_emplace(run.Offset + page * PAGE_SIZE, first, first + PAGE_SIZE);
            }
        }
    }
    return result;
}

// The end of a deleted control area's file object: the modified pages the area still had are
// written (without the file system's synchronisation: no one else uses the section any more), then
// the area's reference on the file object goes.
void ReleaseAreaFile(PFILE_OBJECT file) {
    if (file == nullptr) {
        return;
    }
    std::vector<PageRef> pages;
    {
        std::lock_guard guard(S().lock);
        auto [first, last] = S().orphans.equal_range(file);
        for (auto it = first; it != last; ++it) {
            pages.push_back({it->second.first, nullptr, 0, 0, std::move(it->second.second)});
        }
        S().orphans.erase(first, last);
    }
    if (!pages.empty()) {
        std::vector<DirtyRun> runs = JoinRuns(pages);
        ULONG_PTR written = 0;
        WriteRuns(file, runs, nullptr, &written);
    }
    ObfDereferenceObject(file);
}

void WorkerLoop() {
    auto& s = S();
    std::unique_lock guard(s.lock);
    while (!s.deferred.empty()) {
        PFILE_OBJECT file = s.deferred.front();
        s.deferred.pop_front();
        guard.unlock();
        ReleaseAreaFile(file);
        guard.lock();
    }
    s.workerRunning = false;
    s.workerDone.notify_all();
}

// Drops the section file object's reference from the worker thread: the caller is a file system
// that holds its own locks, which the file object's close takes.
void DereferenceLater(PFILE_OBJECT file) {
    if (file == nullptr) {
        return;
    }
    auto& s = S();
    std::lock_guard guard(s.lock);
    s.deferred.push_back(file);
    if (!s.workerRunning) {
        s.workerRunning = true;
        platform::StartThread("memory manager dereference worker", WorkerLoop).detach();
    }
}

void DeleteSectionObject(PVOID object) {
    auto* body = static_cast<SectionBody*>(object);
    PFILE_OBJECT release = nullptr;
    {
        std::lock_guard guard(S().lock);
        ControlArea* area = body->Area;
        area->Sections--;
        if (body->Writable) {
            area->WritableSections--;
        }
        release = ReleaseLocked(area);
    }
    ReleaseAreaFile(release);
}

bool ValidProtection(ULONG protection) {
    switch (protection) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        return true;
    default:
        return false;
    }
}

bool WritesFile(ULONG protection) {
    return protection == PAGE_READWRITE || protection == PAGE_EXECUTE_READWRITE;
}

bool Executes(ULONG protection) {
    return protection >= PAGE_EXECUTE;
}

bool Reads(ULONG protection) {
    return protection != PAGE_EXECUTE;
}

// The rights a file handle needs for a section of that protection.
ACCESS_MASK FileAccessFor(ULONG protection, bool image) {
    if (image) {
        return FILE_EXECUTE | FILE_READ_DATA;
    }
    ACCESS_MASK access = 0;
    if (Reads(protection)) {
        access |= FILE_READ_DATA;
    }
    if (WritesFile(protection)) {
        access |= FILE_WRITE_DATA;
    }
    if (Executes(protection)) {
        access |= FILE_EXECUTE;
    }
    return access;
}

// The rights a section handle needs to map a view with that protection.
ACCESS_MASK SectionAccessFor(ULONG protection) {
    ACCESS_MASK access = 0;
    if (Reads(protection)) {
        access |= SECTION_MAP_READ;
    }
    if (WritesFile(protection)) {
        access |= SECTION_MAP_WRITE;
    }
    if (Executes(protection)) {
        access |= SECTION_MAP_EXECUTE;
    }
    return access;
}

// Whether a view may be mapped with `view` protection from a section made with `section`.
bool ViewAllowed(ULONG section, ULONG view) {
    if (WritesFile(view) && !WritesFile(section)) {
        return false;
    }
    if (Executes(view) && !Executes(section)) {
        return false;
    }
    if (Reads(view) && !Reads(section)) {
        return false;
    }
    return true;
}

// Sends a kernel-mode query or set information request for `file` and waits for it.
NTSTATUS SendInformation(PFILE_OBJECT file, UCHAR major, FILE_INFORMATION_CLASS kind, PVOID buffer, ULONG length) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = io::BuildIrp(device, major, 0, file, KernelMode);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    irp->Flags = IRP_SYNCHRONOUS_API;
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    irp->AssociatedIrp.SystemBuffer = buffer;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (major == IRP_MJ_QUERY_INFORMATION) {
        next->Parameters.QueryFile.Length = length;
        next->Parameters.QueryFile.FileInformationClass = kind;
    } else {
        next->Parameters.SetFile.Length = length;
        next->Parameters.SetFile.FileInformationClass = kind;
    }
    NTSTATUS status = IofCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = result.Status;
    }
    return status;
}

// The drivers of `file`'s device stack, top to bottom.
std::vector<PDEVICE_OBJECT> DeviceStack(PFILE_OBJECT file) {
    std::vector<PDEVICE_OBJECT> stack;
    for (PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file); device != nullptr;
         device = device->DeviceObjectExtension != nullptr ? device->DeviceObjectExtension->AttachedTo : nullptr) {
        stack.push_back(device);
    }
    return stack;
}

PFSRTL_COMMON_FCB_HEADER HeaderOf(PFILE_OBJECT file) {
    return static_cast<PFSRTL_COMMON_FCB_HEADER>(file->FsContext);
}

using FilterRoutine = PFS_FILTER_CALLBACK FS_FILTER_CALLBACKS::*;
using PostRoutine = PFS_FILTER_COMPLETION_CALLBACK FS_FILTER_CALLBACKS::*;

bool CompletedByCallee(NTSTATUS status) {
    return status == STATUS_FSFILTER_OP_COMPLETED_SUCCESSFULLY || status == STATUS_FILE_LOCKED_WITH_ONLY_READERS ||
           status == STATUS_FILE_LOCKED_WITH_WRITERS;
}

struct CallbackResult {
    NTSTATUS Status = STATUS_SUCCESS;
    PDEVICE_OBJECT Handler = nullptr;  // the device whose driver completed it, if one did
};

// Calls the pre-callbacks of the stack, top to bottom, until one completes the operation or
// fails it, then the post-callbacks of those called, bottom to top, with the result.
CallbackResult CallFilterCallbacks(PFILE_OBJECT file, UCHAR operation, ULONG syncType, ULONG protection,
                                   FilterRoutine pre, PostRoutine post) {
    struct Called {
        PDEVICE_OBJECT Device;
        PFS_FILTER_COMPLETION_CALLBACK Post;
        PVOID Context;
    };
    std::vector<Called> called;
    CallbackResult result;
    for (PDEVICE_OBJECT device : DeviceStack(file)) {
        const FS_FILTER_CALLBACKS* callbacks = fsfilter::RegisteredFilterCallbacks(device->DriverObject);
        if (callbacks == nullptr || callbacks->*pre == nullptr) {
            continue;
        }
        FS_FILTER_CALLBACK_DATA data{};
        data.SizeOfFsFilterCallbackData = sizeof(data);
        data.Operation = operation;
        data.DeviceObject = device;
        data.FileObject = file;
        data.Parameters.AcquireForSectionSynchronization.SyncType = syncType;
        data.Parameters.AcquireForSectionSynchronization.PageProtection = protection;
        PVOID context = nullptr;
        NTSTATUS status = (callbacks->*pre)(&data, &context);
        called.push_back({device, post != nullptr ? callbacks->*post : nullptr, context});
        if (!NT_SUCCESS(status) || CompletedByCallee(status)) {
            result.Status = status;
            result.Handler = NT_SUCCESS(status) ? device : nullptr;
            break;
        }
    }
    for (auto it = called.rbegin(); it != called.rend(); ++it) {
        if (it->Post != nullptr) {
            FS_FILTER_CALLBACK_DATA data{};
            data.SizeOfFsFilterCallbackData = sizeof(data);
            data.Operation = operation;
            data.DeviceObject = it->Device;
            data.FileObject = file;
            data.Parameters.AcquireForSectionSynchronization.SyncType = syncType;
            data.Parameters.AcquireForSectionSynchronization.PageProtection = protection;
            it->Post(&data, result.Status, it->Context);
        }
    }
    return result;
}

PFAST_IO_DISPATCH FastIoOf(PFILE_OBJECT file) {
    return IoGetRelatedDeviceObject(file)->DriverObject->FastIoDispatch;
}

template <typename Field>
bool FastIoHas(PFAST_IO_DISPATCH fastIo, Field field) {
    if (fastIo == nullptr) {
        return false;
    }
    auto end = reinterpret_cast<const char*>(&(fastIo->*field)) + sizeof(fastIo->*field);
    return end <= reinterpret_cast<const char*>(fastIo) + fastIo->SizeOfFastIoDispatch && fastIo->*field != nullptr;
}

enum HowHeld { kNotHeld = 0, kByFilter, kByFastIo, kByResource };

// What section creation took of the file system's synchronisation.
struct SectionHold {
    HowHeld How = kNotHeld;
    PERESOURCE Resource = nullptr;
};

NTSTATUS AcquireForSection(PFILE_OBJECT file, ULONG syncType, ULONG protection, SectionHold* hold) {
    CallbackResult result =
        CallFilterCallbacks(file, FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION, syncType, protection,
                            &FS_FILTER_CALLBACKS::PreAcquireForSectionSynchronization,
                            &FS_FILTER_CALLBACKS::PostAcquireForSectionSynchronization);
    if (!NT_SUCCESS(result.Status)) {
        return result.Status;
    }
    if (result.Handler != nullptr) {
        hold->How = kByFilter;
        return result.Status;
    }
    PFAST_IO_DISPATCH fastIo = FastIoOf(file);
    if (FastIoHas(fastIo, &FAST_IO_DISPATCH::AcquireFileForNtCreateSection)) {
        fastIo->AcquireFileForNtCreateSection(file);
        hold->How = kByFastIo;
        return STATUS_SUCCESS;
    }
    PFSRTL_COMMON_FCB_HEADER header = HeaderOf(file);
    if (header != nullptr && header->Resource != nullptr) {
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(header->Resource, TRUE);
        hold->How = kByResource;
        hold->Resource = header->Resource;
    }
    return STATUS_SUCCESS;
}

void ReleaseForSection(PFILE_OBJECT file, ULONG syncType, const SectionHold& hold) {
    if (hold.How == kNotHeld) {
        return;
    }
    if (hold.How == kByResource) {
        ExReleaseResourceLite(hold.Resource);
        KeLeaveCriticalRegion();
        return;
    }
    CallbackResult result =
        CallFilterCallbacks(file, FS_FILTER_RELEASE_FOR_SECTION_SYNCHRONIZATION, syncType, 0,
                            &FS_FILTER_CALLBACKS::PreReleaseForSectionSynchronization,
                            &FS_FILTER_CALLBACKS::PostReleaseForSectionSynchronization);
    if (result.Handler != nullptr) {
        return;
    }
    // A file system that acquired through its filter callback and registered no release callback
    // is released through its fast I/O entry.
    PFAST_IO_DISPATCH fastIo = FastIoOf(file);
    if (FastIoHas(fastIo, &FAST_IO_DISPATCH::ReleaseFileForNtCreateSection)) {
        fastIo->ReleaseFileForNtCreateSection(file);
        return;
    }
    PFSRTL_COMMON_FCB_HEADER header = HeaderOf(file);
    if (header != nullptr && header->Resource != nullptr) {
        verifier::Report(kVerifierViolation, "section-sync-release",
                         "the file system of " + ki::Hex(file) +
                             " took its section synchronisation and has no routine to give it back; its "
                             "FCB header's main resource is released");
        ExReleaseResourceLite(header->Resource);
    }
}

// Within the acquisition: the stream's size and, for a section larger than the file, the
// extension of a writable data section. Returns the section's size in *size.
NTSTATUS SizeSection(PFILE_OBJECT file, bool image, ULONG protection, ULONGLONG requested, ULONGLONG* size) {
    FILE_STANDARD_INFORMATION standard{};
    NTSTATUS status =
        SendInformation(file, IRP_MJ_QUERY_INFORMATION, FileStandardInformation, &standard, sizeof(standard));
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (standard.Directory) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    auto fileSize = static_cast<ULONGLONG>(std::max<LONGLONG>(standard.EndOfFile.QuadPart, 0));
    if (image || requested == 0) {
        if (fileSize == 0) {
            return STATUS_MAPPED_FILE_SIZE_ZERO;
        }
        *size = fileSize;
        return STATUS_SUCCESS;
    }
    if (requested > fileSize) {
        if (!WritesFile(protection)) {
            return STATUS_SECTION_TOO_BIG;
        }
        FILE_END_OF_FILE_INFORMATION end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(requested);
        status = SendInformation(file, IRP_MJ_SET_INFORMATION, FileEndOfFileInformation, &end, sizeof(end));
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    *size = requested;
    return STATUS_SUCCESS;
}

// Makes the section object on the stream's control area (made now if the stream has none).
NTSTATUS MakeSection(PFILE_OBJECT file, bool image, ULONG protection, ULONGLONG size, SectionBody** made) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    PSECTION_OBJECT_POINTERS pointers = file->SectionObjectPointer;
    PVOID current = image ? pointers->ImageSectionObject : pointers->DataSectionObject;
    ControlArea* area = AreaOf(pointers, image);
    if (current != nullptr && area == nullptr) {
        verifier::Report(kVerifierViolation, "section-pointers-corrupt",
                         "the section object pointers " + ki::Hex(pointers) + " of " + ki::Hex(file) + " hold " +
                             ki::Hex(current) + ", which is no section of the memory manager's");
        return STATUS_INVALID_FILE_FOR_SECTION;
    }
    if (area == nullptr) {
        area = new ControlArea;
        area->Pointers = pointers;
        area->Image = image;
        area->File = file;
        ObfReferenceObject(file);
        s.areas.insert(area);
        SlotOf(area) = area;
    }
    area->Size = std::max(area->Size, size);
    bool writable = !image && WritesFile(protection);
    auto* body = static_cast<SectionBody*>(ki::CreateObject(&SectionObjectType, sizeof(SectionBody)));
    *body = SectionBody{area, protection, size, writable};
    area->Sections++;
    if (writable) {
        area->WritableSections++;
    }
    *made = body;
    return STATUS_SUCCESS;
}

ki::Process* ProcessFor(HANDLE processHandle, PVOID* referenced, NTSTATUS* status) {
    *referenced = nullptr;
    if (processHandle == NtCurrentProcess()) {
        *status = STATUS_SUCCESS;
        return ki::CurrentThread()->Owner;
    }
    *status = ObReferenceObjectByHandle(processHandle, PROCESS_VM_OPERATION, *PsProcessType, UserMode, referenced,
                                        nullptr);
    if (!NT_SUCCESS(*status)) {
        return nullptr;
    }
    return static_cast<ki::Process*>(static_cast<PEPROCESS>(*referenced)->Pcb.PlatformProcess);
}

// The view of `process` that holds `address`, and its base in *base; null when none does. State
// lock held.
View* FindViewLocked(ki::Process* process, ULONG_PTR address, ULONG_PTR* base) {
    auto& s = S();
    auto found = s.views.upper_bound({process, address});
    if (found == s.views.begin()) {
        return nullptr;
    }
    --found;
    if (found->first.first != process || address < found->first.second ||
        address >= found->first.second + found->second.Size) {
        return nullptr;
    }
    *base = found->first.second;
    return &found->second;
}

// Takes the view at or around `address` out of `process`: its memory and its use of the area.
// Returns the file object whose reference the caller drops, in *release.
NTSTATUS UnmapLocked(ki::Process* process, ULONG_PTR address, PFILE_OBJECT* release) {
    auto& s = S();
    auto found = s.views.upper_bound({process, address});
    if (found == s.views.begin()) {
        return STATUS_NOT_MAPPED_VIEW;
    }
    --found;
    auto [owner, base] = found->first;
    const View& view = found->second;
    if (owner != process || address < base || address >= base + view.Size) {
        return STATUS_NOT_MAPPED_VIEW;
    }
    {
        std::lock_guard memory(process->MemoryLock);
        process->UserMemory.erase(base);
    }
    ControlArea* area = view.Area;
    // Its modified pages stay with the stream until they are written or discarded.
    for (size_t page = 0; page < view.Pages.size(); page++) {
        if (view.Pages[page] == kModified) {
            auto first = reinterpret_cast<const UCHAR*>(base + page * PAGE_SIZE);
            area->Modified[view.Offset + page * PAGE_SIZE].assign(first, first + PAGE_SIZE);
        }
    }
    std::free(reinterpret_cast<void*>(base));
    area->Views--;
    if (view.Writable) {
        area->WritableViews--;
    }
    s.views.erase(found);
    *release = ReleaseLocked(area);
    return STATUS_SUCCESS;
}

sections::SectionState StateOf(ControlArea* area) {
    sections::SectionState state;
    if (area == nullptr) {
        return state;
    }
    state.Exists = true;
    state.File = area->File;
    state.Size = area->Size;
    state.Sections = area->Sections;
    state.WritableSections = area->WritableSections;
    state.Views = area->Views;
    state.WritableViews = area->WritableViews;
    return state;
}

}  // namespace

void RecordCall(const sections::Call& call) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    s.calls.push_back(call);
    if (s.calls.size() > kCallsKept) {
        s.calls.pop_front();
    }
}

PFILE_OBJECT ReferenceDataSectionFile(PSECTION_OBJECT_POINTERS pointers) {
    std::lock_guard guard(S().lock);
    ControlArea* area = AreaOf(pointers, false);
    if (area == nullptr) {
        return nullptr;
    }
    ObfReferenceObject(area->File);
    return area->File;
}

bool PurgeDataSection(PSECTION_OBJECT_POINTERS pointers, bool wholeStream, ULONGLONG offset, ULONG length) {
    PFILE_OBJECT release = nullptr;
    {
        std::lock_guard guard(S().lock);
        ControlArea* area = AreaOf(pointers, false);
        if (area == nullptr) {
            return true;
        }
        if (area->Views != 0) {
            return false;
        }
        // Its pages are dropped, modified or not (a caller that wants them written flushes
        // first); with them goes a control area no section object holds.
        ULONGLONG end = wholeStream || length == 0 ? ~0ULL : offset + length;
        ULONGLONG start = wholeStream ? 0 : offset;
        for (auto it = area->Modified.begin(); it != area->Modified.end();) {
            it = it->first + PAGE_SIZE > start && it->first < end ? area->Modified.erase(it) : std::next(it);
        }
        if (wholeStream && area->Sections == 0) {
            release = DetachLocked(area);
        }
    }
    DereferenceLater(release);
    return true;
}

NTSTATUS FlushDataSection(PSECTION_OBJECT_POINTERS pointers, PFILE_OBJECT file, bool wholeStream, ULONGLONG offset,
                          ULONG length, ULONG_PTR* written) {
    *written = 0;
    ControlArea* area = nullptr;
    std::vector<DirtyRun> runs;
    {
        std::lock_guard guard(S().lock);
        area = AreaOf(pointers, false);
        if (area == nullptr || area->File != file) {
            return STATUS_SUCCESS;
        }
        ULONGLONG end = wholeStream || length == 0 ? ~0ULL : offset + length;
        runs = TakeDirtyRunsLocked(area, wholeStream ? 0 : offset, end, nullptr);
    }
    return WriteRuns(file, runs, area, written);
}

NTSTATUS AcquireForCcFlush(PFILE_OBJECT file, FlushHold* hold) {
    CallbackResult result = CallFilterCallbacks(file, kAcquireForCcFlush, kSyncTypeOther, 0,
                                                &FS_FILTER_CALLBACKS::PreAcquireForCcFlush,
                                                &FS_FILTER_CALLBACKS::PostAcquireForCcFlush);
    if (!NT_SUCCESS(result.Status)) {
        return result.Status;
    }
    if (result.Handler != nullptr) {
        hold->How = kByFilter;
        hold->Device = result.Handler;
        return STATUS_SUCCESS;
    }
    PFAST_IO_DISPATCH fastIo = FastIoOf(file);
    if (FastIoHas(fastIo, &FAST_IO_DISPATCH::AcquireForCcFlush)) {
        NTSTATUS status = fastIo->AcquireForCcFlush(file, IoGetRelatedDeviceObject(file));
        if (NT_SUCCESS(status)) {
            hold->How = kByFastIo;
        }
        return status;
    }
    // The header's main resource, shared when this thread owns it already, then the paging one.
    PFSRTL_COMMON_FCB_HEADER header = HeaderOf(file);
    if (header == nullptr) {
        return STATUS_SUCCESS;
    }
    KeEnterCriticalRegion();
    hold->How = kByResource;
    if (header->Resource != nullptr) {
        if (ExIsResourceAcquiredSharedLite(header->Resource) != 0) {
            ExAcquireResourceSharedLite(header->Resource, TRUE);
        } else {
            ExAcquireResourceExclusiveLite(header->Resource, TRUE);
        }
        hold->Main = header->Resource;
    }
    if (header->PagingIoResource != nullptr) {
        ExAcquireResourceSharedLite(header->PagingIoResource, TRUE);
        hold->Paging = header->PagingIoResource;
    }
    return STATUS_SUCCESS;
}

void ReleaseForCcFlush(PFILE_OBJECT file, const FlushHold& hold) {
    switch (hold.How) {
    case kByResource:
        if (hold.Paging != nullptr) {
            ExReleaseResourceLite(hold.Paging);
        }
        if (hold.Main != nullptr) {
            ExReleaseResourceLite(hold.Main);
        }
        KeLeaveCriticalRegion();
        return;
    case kByFilter:
    case kByFastIo: {
        CallbackResult result = CallFilterCallbacks(file, kReleaseForCcFlush, kSyncTypeOther, 0,
                                                    &FS_FILTER_CALLBACKS::PreReleaseForCcFlush,
                                                    &FS_FILTER_CALLBACKS::PostReleaseForCcFlush);
        if (result.Handler != nullptr) {
            return;
        }
        PFAST_IO_DISPATCH fastIo = FastIoOf(file);
        if (FastIoHas(fastIo, &FAST_IO_DISPATCH::ReleaseForCcFlush)) {
            fastIo->ReleaseForCcFlush(file, IoGetRelatedDeviceObject(file));
            return;
        }
        verifier::Report(kVerifierViolation, "cc-flush-release",
                         "the file system of " + ki::Hex(file) +
                             " took the cache-flush synchronisation and has no routine to give it back");
        return;
    }
    default:
        return;
    }
}

void UnmapProcessViews(ki::Process* process) {
    std::vector<PFILE_OBJECT> releases;
    {
        auto& s = S();
        std::lock_guard guard(s.lock);
        auto it = s.views.lower_bound({process, 0});
        while (it != s.views.end() && it->first.first == process) {
            ULONG_PTR base = it->first.second;
            ++it;
            PFILE_OBJECT release = nullptr;
            UnmapLocked(process, base, &release);
            if (release != nullptr) {
                releases.push_back(release);
            }
        }
    }
    for (PFILE_OBJECT file : releases) {
        ReleaseAreaFile(file);
    }
}

}  // namespace platform::mm

namespace platform::sections {

StreamState State(PSECTION_OBJECT_POINTERS pointers) {
    std::lock_guard guard(mm::S().lock);
    return StreamState{mm::StateOf(mm::AreaOf(pointers, false)), mm::StateOf(mm::AreaOf(pointers, true))};
}

std::vector<Call> Calls() {
    std::lock_guard guard(mm::S().lock);
    return {mm::S().calls.begin(), mm::S().calls.end()};
}

std::vector<Call> Take() {
    std::lock_guard guard(mm::S().lock);
    std::vector<Call> calls(mm::S().calls.begin(), mm::S().calls.end());
    mm::S().calls.clear();
    return calls;
}

size_t Trim() {
    std::vector<PFILE_OBJECT> releases;
    {
        std::lock_guard guard(mm::S().lock);
        std::vector<mm::ControlArea*> unused;
        for (mm::ControlArea* area : mm::S().areas) {
            if (!mm::Used(area)) {
                unused.push_back(area);
            }
        }
        for (mm::ControlArea* area : unused) {
            releases.push_back(mm::DetachLocked(area));
        }
    }
    for (PFILE_OBJECT file : releases) {
        mm::ReleaseAreaFile(file);
    }
    return releases.size();
}

NTSTATUS Touch(const void* address, bool write) {
    auto& s = mm::S();
    ki::Process* process = ki::CurrentThread()->Owner;
    auto at = reinterpret_cast<ULONG_PTR>(address);
    PFILE_OBJECT file = nullptr;
    ULONG_PTR base = 0;
    size_t page = 0;
    ULONGLONG offset = 0;
    {
        std::lock_guard guard(s.lock);
        mm::View* view = mm::FindViewLocked(process, at, &base);
        if (view == nullptr || (write && !view->WritableMemory)) {
            return STATUS_ACCESS_VIOLATION;
        }
        page = (at - base) / PAGE_SIZE;
        UCHAR& state = view->Pages[page];
        UCHAR written = view->Writable ? mm::kModified : mm::kPrivate;
        if (state != mm::kAbsent) {
            if (write && state == mm::kResident) {
                state = written;
            }
            return STATUS_SUCCESS;
        }
        offset = view->Offset + page * PAGE_SIZE;
        // A modified page of an unmapped view is still in memory: it comes back as it was.
        auto kept = view->Area->Modified.find(offset);
        if (kept != view->Area->Modified.end()) {
            std::memcpy(reinterpret_cast<void*>(base + page * PAGE_SIZE), kept->second.data(), PAGE_SIZE);
            view->Area->Modified.erase(kept);
            state = mm::kModified;
            return STATUS_SUCCESS;
        }
        file = view->Area->File;
        ObfReferenceObject(file);
    }
    auto* memory = reinterpret_cast<UCHAR*>(base + page * PAGE_SIZE);
    ULONG_PTR read = 0;
    NTSTATUS status = mm::SendPagingIo(file, IRP_MJ_READ, memory, PAGE_SIZE, offset, &read);
    ObfDereferenceObject(file);
    std::lock_guard guard(s.lock);
    ULONG_PTR again = 0;
    mm::View* view = mm::FindViewLocked(process, at, &again);
    if (!NT_SUCCESS(status) || view == nullptr || again != base) {
        return STATUS_IN_PAGE_ERROR;
    }
    // What the file system did not fill of the page reads as zeros.
    if (read < PAGE_SIZE) {
        std::memset(memory + read, 0, PAGE_SIZE - read);
    }
    UCHAR& state = view->Pages[page];
    if (state == mm::kAbsent) {
        state = write ? (view->Writable ? mm::kModified : mm::kPrivate) : mm::kResident;
    } else if (write && state == mm::kResident) {
        state = view->Writable ? mm::kModified : mm::kPrivate;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ReadView(const void* address, void* out, size_t length) {
    auto at = reinterpret_cast<ULONG_PTR>(address);
    for (ULONG_PTR page = at & ~ULONG_PTR(PAGE_SIZE - 1); page < at + length; page += PAGE_SIZE) {
        NTSTATUS status = Touch(reinterpret_cast<const void*>(std::max(page, at)), false);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    std::memcpy(out, address, length);
    return STATUS_SUCCESS;
}

NTSTATUS WriteView(void* address, const void* data, size_t length) {
    auto at = reinterpret_cast<ULONG_PTR>(address);
    for (ULONG_PTR page = at & ~ULONG_PTR(PAGE_SIZE - 1); page < at + length; page += PAGE_SIZE) {
        NTSTATUS status = Touch(reinterpret_cast<const void*>(std::max(page, at)), true);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    std::memcpy(address, data, length);
    return STATUS_SUCCESS;
}

PageState PageOf(const void* address) {
    std::lock_guard guard(mm::S().lock);
    ULONG_PTR base = 0;
    auto at = reinterpret_cast<ULONG_PTR>(address);
    mm::View* view = mm::FindViewLocked(ki::CurrentThread()->Owner, at, &base);
    if (view == nullptr) {
        return PageState::NotMapped;
    }
    switch (view->Pages[(at - base) / PAGE_SIZE]) {
    case mm::kResident:
        return PageState::Resident;
    case mm::kModified:
        return PageState::Modified;
    case mm::kPrivate:
        return PageState::Private;
    default:
        return PageState::Absent;
    }
}

size_t ModifiedPagesKept(PSECTION_OBJECT_POINTERS pointers) {
    std::lock_guard guard(mm::S().lock);
    mm::ControlArea* area = mm::AreaOf(pointers, false);
    return area == nullptr ? 0 : area->Modified.size();
}

void WaitForDeferredCloses() {
    std::unique_lock guard(mm::S().lock);
    mm::S().workerDone.wait(guard, [] { return !mm::S().workerRunning; });
}

}  // namespace platform::sections

using namespace platform::mm;

extern "C" NTSTATUS NTAPI NtCreateSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess,
                                          POBJECT_ATTRIBUTES ObjectAttributes, PLARGE_INTEGER MaximumSize,
                                          ULONG SectionPageProtection, ULONG AllocationAttributes,
                                          HANDLE FileHandle) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "NtCreateSection");
    ULONGLONG requested = 0;
    ULONG attributes = 0;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(SectionHandle, sizeof(HANDLE), alignof(HANDLE));
        if (MaximumSize != nullptr) {
            ProbeForRead(MaximumSize, sizeof(LARGE_INTEGER), alignof(ULONG));
            requested = static_cast<ULONGLONG>(MaximumSize->QuadPart);
        }
        if (ObjectAttributes != nullptr) {
            ProbeForRead(ObjectAttributes, sizeof(OBJECT_ATTRIBUTES), alignof(ULONG));
            attributes = ObjectAttributes->Attributes;
            // Sections here have no names.
            if (ObjectAttributes->ObjectName != nullptr) {
                status = STATUS_NOT_SUPPORTED;
            }
        }
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!ValidProtection(SectionPageProtection)) {
        return STATUS_INVALID_PAGE_PROTECTION;
    }
    constexpr ULONG kKnown = SEC_IMAGE | SEC_RESERVE | SEC_COMMIT | SEC_NOCACHE;
    bool image = (AllocationAttributes & SEC_IMAGE) != 0;
    ULONG kinds = AllocationAttributes & (SEC_IMAGE | SEC_RESERVE | SEC_COMMIT);
    if ((AllocationAttributes & ~kKnown) != 0 || (kinds != SEC_IMAGE && kinds != SEC_RESERVE && kinds != SEC_COMMIT) ||
        (image && AllocationAttributes != SEC_IMAGE)) {
        return STATUS_INVALID_PARAMETER_6;
    }
    if (static_cast<LONGLONG>(requested) < 0) {
        return STATUS_SECTION_TOO_BIG;
    }
    // Sections backed by the paging file do not exist here: every section maps a file.
    if (FileHandle == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handleInfo{};
    status = ObReferenceObjectByHandle(FileHandle, 0, *IoFileObjectType, UserMode, &object, &handleInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* file = static_cast<PFILE_OBJECT>(object);
    ACCESS_MASK needed = FileAccessFor(SectionPageProtection, image);
    if ((handleInfo.GrantedAccess & needed) != needed) {
        ObfDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    if (file->SectionObjectPointer == nullptr) {
        ObfDereferenceObject(file);
        return STATUS_INVALID_FILE_FOR_SECTION;
    }
    SectionHold hold;
    status = AcquireForSection(file, kSyncTypeCreateSection, SectionPageProtection, &hold);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(file);
        return status;
    }
    ULONGLONG size = 0;
    SectionBody* body = nullptr;
    status = SizeSection(file, image, SectionPageProtection, requested, &size);
    if (NT_SUCCESS(status)) {
        status = MakeSection(file, image, SectionPageProtection, size, &body);
    }
    ReleaseForSection(file, kSyncTypeCreateSection, hold);
    ObfDereferenceObject(file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ACCESS_MASK access = DesiredAccess;
    RtlMapGenericMask(&access, &SectionMapping);
    HANDLE handle = nullptr;
    status = platform::ki::CreateHandle(platform::ki::CurrentThread()->Owner, body, access,
                                        attributes & ~ULONG(OBJ_KERNEL_HANDLE), false, &handle);
    ObfDereferenceObject(body);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *SectionHandle = handle;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI NtMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                                             ULONG_PTR ZeroBits, SIZE_T CommitSize, PLARGE_INTEGER SectionOffset,
                                             PSIZE_T ViewSize, SECTION_INHERIT InheritDisposition,
                                             ULONG AllocationType, ULONG Win32Protect) {
    (void)CommitSize;
    (void)AllocationType;
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "NtMapViewOfSection");
    ULONGLONG offset = 0;
    SIZE_T length = 0;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(BaseAddress, sizeof(PVOID), alignof(PVOID));
        ProbeForWrite(ViewSize, sizeof(SIZE_T), alignof(SIZE_T));
        if (*BaseAddress != nullptr) {
            status = STATUS_CONFLICTING_ADDRESSES;  // the memory manager chooses every address here
        }
        length = *ViewSize;
        if (SectionOffset != nullptr) {
            ProbeForWrite(SectionOffset, sizeof(LARGE_INTEGER), alignof(ULONG));
            offset = static_cast<ULONGLONG>(SectionOffset->QuadPart);
        }
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (ZeroBits > 53) {
        return STATUS_INVALID_PARAMETER_4;
    }
    if (InheritDisposition != ViewShare && InheritDisposition != ViewUnmap) {
        return STATUS_INVALID_PARAMETER_8;
    }
    if (!ValidProtection(Win32Protect)) {
        return STATUS_INVALID_PAGE_PROTECTION;
    }
    PVOID processObject = nullptr;
    platform::ki::Process* process = ProcessFor(ProcessHandle, &processObject, &status);
    if (process == nullptr) {
        return status;
    }
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(SectionHandle, SectionAccessFor(Win32Protect), &SectionObjectType, UserMode,
                                       &object, nullptr);
    if (!NT_SUCCESS(status)) {
        if (processObject != nullptr) {
            ObfDereferenceObject(processObject);
        }
        return status;
    }
    auto* body = static_cast<SectionBody*>(object);
    ULONGLONG size = body->Size;
    bool image = body->Area->Image;
    if (!ViewAllowed(body->Protection, Win32Protect) && !image) {
        status = STATUS_SECTION_PROTECTION;
    } else if (image && offset != 0) {
        status = STATUS_INVALID_PARAMETER_6;  // an image is mapped whole
    } else if (offset % kAllocationGranularity != 0) {
        status = STATUS_MAPPED_ALIGNMENT;
    } else if (offset >= size || (length != 0 && length > size - offset)) {
        status = STATUS_INVALID_VIEW_SIZE;
    }
    PVOID base = nullptr;
    SIZE_T mapped = 0;
    if (NT_SUCCESS(status)) {
        mapped = length != 0 ? length : static_cast<SIZE_T>(size - offset);
        mapped = ALIGN_UP_BY(mapped, PAGE_SIZE);
        bool writesFile = !image && WritesFile(Win32Protect);
        // A copy-on-write view writes its own pages: the process may write it, the file never sees it.
        bool writableMemory = writesFile || Win32Protect == PAGE_WRITECOPY || Win32Protect == PAGE_EXECUTE_WRITECOPY;
        base = std::aligned_alloc(PAGE_SIZE, mapped);
        std::memset(base, 0, mapped);
        auto& s = S();
        std::lock_guard guard(s.lock);
        {
            std::lock_guard memory(process->MemoryLock);
            process->UserMemory[reinterpret_cast<ULONG_PTR>(base)] = platform::ki::UserRegion{mapped, writableMemory};
        }
        ControlArea* area = body->Area;
        s.views[{process, reinterpret_cast<ULONG_PTR>(base)}] =
            View{area, mapped, offset, writesFile, writableMemory, std::vector<UCHAR>(mapped / PAGE_SIZE, kAbsent)};
        area->Views++;
        if (writesFile) {
            area->WritableViews++;
        }
    }
    ObfDereferenceObject(body);
    if (processObject != nullptr) {
        ObfDereferenceObject(processObject);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *BaseAddress = base;
    *ViewSize = mapped;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI NtUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "NtUnmapViewOfSection");
    NTSTATUS status = STATUS_SUCCESS;
    PVOID processObject = nullptr;
    platform::ki::Process* process = ProcessFor(ProcessHandle, &processObject, &status);
    if (process == nullptr) {
        return status;
    }
    PFILE_OBJECT release = nullptr;
    {
        std::lock_guard guard(S().lock);
        status = UnmapLocked(process, reinterpret_cast<ULONG_PTR>(BaseAddress), &release);
    }
    ReleaseAreaFile(release);
    if (processObject != nullptr) {
        ObfDereferenceObject(processObject);
    }
    return status;
}

extern "C" ULONG NTAPI MmDoesFileHaveUserWritableReferences(PSECTION_OBJECT_POINTERS SectionPointer) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "MmDoesFileHaveUserWritableReferences");
    std::lock_guard guard(S().lock);
    ControlArea* area = AreaOf(SectionPointer, false);
    return area == nullptr ? 0 : area->WritableSections + area->WritableViews;
}

extern "C" BOOLEAN NTAPI MmFlushImageSection(PSECTION_OBJECT_POINTERS SectionObjectPointer, MMFLUSH_TYPE FlushType) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "MmFlushImageSection");
    BOOLEAN result = TRUE;
    PFILE_OBJECT release = nullptr;
    {
        std::lock_guard guard(S().lock);
        ControlArea* data = AreaOf(SectionObjectPointer, false);
        ControlArea* image = AreaOf(SectionObjectPointer, true);
        if (FlushType == MmFlushForDelete && data != nullptr && data->Views != 0) {
            result = FALSE;  // a file users map is not deleted under them
        } else if (image != nullptr && image->Views != 0) {
            result = FALSE;  // a running program or a loaded library
        } else if (image != nullptr) {
            release = DetachLocked(image);
        }
    }
    DereferenceLater(release);
    RecordCall({platform::sections::Routine::MmFlushImageSection, SectionObjectPointer, nullptr, true, 0, 0,
                static_cast<ULONG>(FlushType), 0, result});
    return result;
}

extern "C" BOOLEAN NTAPI MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS SectionPointer, PLARGE_INTEGER NewFileSize) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "MmCanFileBeTruncated");
    ULONGLONG newSize = NewFileSize != nullptr ? static_cast<ULONGLONG>(NewFileSize->QuadPart) : 0;
    BOOLEAN result = TRUE;
    {
        auto& s = S();
        std::lock_guard guard(s.lock);
        ControlArea* data = AreaOf(SectionPointer, false);
        if (AreaOf(SectionPointer, true) != nullptr) {
            result = FALSE;
        } else if (data != nullptr && Used(data) && newSize <= data->Size) {
            result = FALSE;  // users map the stream: it does not shrink under them
        } else if (data != nullptr) {
            for (const auto& [key, view] : s.views) {
                if (view.Area == data && view.Offset + view.Size > newSize) {
                    result = FALSE;
                }
            }
        }
    }
    RecordCall({platform::sections::Routine::MmCanFileBeTruncated, SectionPointer, nullptr, false,
                static_cast<LONGLONG>(newSize), 0, 0, 0, result});
    return result;
}

extern "C" BOOLEAN NTAPI MmForceSectionClosed(PSECTION_OBJECT_POINTERS SectionObjectPointer, BOOLEAN DelayClose) {
    (void)DelayClose;
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "MmForceSectionClosed");
    BOOLEAN result = TRUE;
    std::vector<PFILE_OBJECT> releases;
    {
        std::lock_guard guard(S().lock);
        for (bool image : {false, true}) {
            ControlArea* area = AreaOf(SectionObjectPointer, image);
            if (area == nullptr) {
                continue;
            }
            if (area->Views != 0) {
                result = FALSE;
                continue;
            }
            releases.push_back(DetachLocked(area));
        }
    }
    for (PFILE_OBJECT file : releases) {
        DereferenceLater(file);
    }
    RecordCall({platform::sections::Routine::MmForceSectionClosed, SectionObjectPointer, nullptr, true, 0, 0, 0, 0,
                result});
    return result;
}

extern "C" NTSTATUS NTAPI NtFlushVirtualMemory(HANDLE ProcessHandle, PVOID* BaseAddress, PSIZE_T RegionSize,
                                              PIO_STATUS_BLOCK IoStatus) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "NtFlushVirtualMemory");
    ULONG_PTR address = 0;
    SIZE_T length = 0;
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(BaseAddress, sizeof(PVOID), alignof(PVOID));
        ProbeForWrite(RegionSize, sizeof(SIZE_T), alignof(SIZE_T));
        ProbeForWrite(IoStatus, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        address = reinterpret_cast<ULONG_PTR>(*BaseAddress);
        length = *RegionSize;
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID processObject = nullptr;
    platform::ki::Process* process = ProcessFor(ProcessHandle, &processObject, &status);
    if (process == nullptr) {
        return status;
    }
    PFILE_OBJECT file = nullptr;
    ULONG_PTR start = address & ~ULONG_PTR(PAGE_SIZE - 1);
    ULONG_PTR end = 0;
    {
        std::lock_guard guard(S().lock);
        ULONG_PTR base = 0;
        View* view = FindViewLocked(process, address, &base);
        if (view == nullptr) {
            status = STATUS_NOT_MAPPED_VIEW;
        } else {
            ULONG_PTR viewEnd = base + view->Size;
            end = length == 0 || length > viewEnd - address ? viewEnd : ALIGN_UP_BY(address + length, PAGE_SIZE);
            file = view->Area->File;
            ObfReferenceObject(file);
        }
    }
    ULONG_PTR written = 0;
    if (file != nullptr) {
        // The view's modified pages in the range, under the file system's cache-flush
        // synchronisation of the section file object.
        FlushHold hold;
        status = AcquireForCcFlush(file, &hold);
        if (NT_SUCCESS(status)) {
            ControlArea* area = nullptr;
            std::vector<DirtyRun> runs;
            {
                std::lock_guard guard(S().lock);
                ULONG_PTR base = 0;
                View* view = FindViewLocked(process, address, &base);
                if (view != nullptr) {
                    area = view->Area;
                    runs = TakeDirtyRunsLocked(area, view->Offset + (start - base), view->Offset + (end - base), view);
                }
            }
            status = WriteRuns(file, runs, area, &written);
            ReleaseForCcFlush(file, hold);
        }
        ObfDereferenceObject(file);
    }
    if (processObject != nullptr) {
        ObfDereferenceObject(processObject);
    }
    if (!NT_SUCCESS(status) && file == nullptr) {
        return status;
    }
    *BaseAddress = reinterpret_cast<PVOID>(start);
    *RegionSize = end - start;
    IoStatus->Status = status;
    IoStatus->Information = written;
    return status;
}
