// The file-system filter callback registration, and the FsRtl fast I/O routines a file system can
// put in its fast I/O table.
//
// Files here are never cached: no file object ever gets a cache map (PrivateCacheMap stays
// null), so the copy and MDL routines, which work through the cache, always answer FALSE, "take
// the IRP path", without touching the caller's buffer, status block or MDL chain; the routines
// that give MDLs back answer FALSE too, since none was ever handed out.
//
// The registered tables live beside the driver objects, one copy per driver, in host memory (the
// kernel keeps it in the driver extension, which the driver's pool accounting does not see
// either); a table goes when its driver object's memory does.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "ki.h"
#include "platform/fault.h"
#include "platform/fsfilter.h"
#include "platform/verifier.h"

// Keeps one copy of each driver's registered filter callback table in a map keyed by driver object
// address, guarded by one mutex, and hands it out through RegisteredFilterCallbacks. Registration
// validates the driver object and table, may be failed by fault injection, then copies the whole
// routines the caller's size covers. A verifier freed-range hook erases every table whose key
// falls inside freed memory. The fast I/O routines check IRQL and answer FALSE. The asserts pin
// the table to 120 bytes: a 4-byte size, 4 reserved bytes, then fourteen 8-byte routine pointers.
static_assert(sizeof(FS_FILTER_CALLBACKS) == 120);
static_assert(offsetof(FS_FILTER_CALLBACKS, SizeOfFsFilterCallbacks) == 0);
static_assert(offsetof(FS_FILTER_CALLBACKS, Reserved) == 4);
static_assert(offsetof(FS_FILTER_CALLBACKS, PreAcquireForSectionSynchronization) == 8);
static_assert(offsetof(FS_FILTER_CALLBACKS, PostAcquireForSectionSynchronization) == 16);
static_assert(offsetof(FS_FILTER_CALLBACKS, PreReleaseForSectionSynchronization) == 24);
static_assert(offsetof(FS_FILTER_CALLBACKS, PostReleaseForSectionSynchronization) == 32);
static_assert(offsetof(FS_FILTER_CALLBACKS, PreAcquireForCcFlush) == 40);
static_assert(offsetof(FS_FILTER_CALLBACKS, PostAcquireForCcFlush) == 48);
static_assert(offsetof(FS_FILTER_CALLBACKS, PreReleaseForCcFlush) == 56);
static_assert(offsetof(FS_FILTER_CALLBACKS, PostReleaseForCcFlush) == 64);
static_assert(offsetof(FS_FILTER_CALLBACKS, PreAcquireForModifiedPageWriter) == 72);
static_assert(offsetof(FS_FILTER_CALLBACKS, PostAcquireForModifiedPageWriter) == 80);
static_assert(offsetof(FS_FILTER_CALLBACKS, PreReleaseForModifiedPageWriter) == 88);
static_assert(offsetof(FS_FILTER_CALLBACKS, PostReleaseForModifiedPageWriter) == 96);
static_assert(offsetof(FS_FILTER_CALLBACKS, PreQueryOpen) == 104);
static_assert(offsetof(FS_FILTER_CALLBACKS, PostQueryOpen) == 112);

// The callback data and section-synchronization parameter layouts are pinned the same way, with
// Operation a single byte at offset 4.
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, SizeOfFsFilterCallbackData) == 0);
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, Operation) == 4);
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, Reserved) == 5);
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, DeviceObject) == 8);
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, FileObject) == 16);
static_assert(offsetof(FS_FILTER_CALLBACK_DATA, Parameters) == 24);
static_assert(offsetof(FS_FILTER_PARAMETERS, AcquireForSectionSynchronization.SyncType) == 0);
static_assert(offsetof(FS_FILTER_PARAMETERS, AcquireForSectionSynchronization.PageProtection) == 4);
static_assert(offsetof(FS_FILTER_PARAMETERS, AcquireForSectionSynchronization.OutputInformation) == 8);
static_assert(offsetof(FS_FILTER_PARAMETERS, AcquireForSectionSynchronization.Flags) == 16);
static_assert(FS_FILTER_ACQUIRE_FOR_SECTION_SYNCHRONIZATION == 0xFF);
static_assert(FS_FILTER_RELEASE_FOR_SECTION_SYNCHRONIZATION == 0xFE);

namespace platform::fsfilter {
namespace {

constexpr ULONG kVerifierViolation = 0xC4;

// The map is ordered by address, so the freed-range hook can erase a whole address range with two
// lower_bound lookups instead of scanning every entry.
struct State {
    std::mutex lock;
    std::map<ULONG_PTR, std::unique_ptr<FS_FILTER_CALLBACKS>> tables;  // by driver object address
};

// The state is created on first use and never deleted, so the hook's captured pointer stays valid
// for the life of the process. The hook is registered exactly once, during that first
// initialization.
State& S() {
    static State* state = [] {
        auto* s = new State;
        // A driver object's memory going back takes its table with it.
        verifier::RegisterFreedRangeCheck([s](const void* begin, size_t size, std::string_view) {
            auto start = reinterpret_cast<ULONG_PTR>(begin);
            std::lock_guard guard(s->lock);
            // Erases keys in the half-open range [start, start + size). For example, freeing 0x150
            // bytes at 0x1000 drops the table keyed at 0x1000 and any key up to 0x114F, while a
            // key at 0x1150 stays.
            s->tables.erase(s->tables.lower_bound(start), s->tables.lower_bound(start + size));
        });
        return s;
    }();
    return *state;
}

}  // namespace

// Returns null when the driver never registered or its memory was freed. The pointer is used after
// the lock is released and stays valid until that driver object's memory is freed. A later
// registration rewrites the same table in place.
const FS_FILTER_CALLBACKS* RegisteredFilterCallbacks(PDRIVER_OBJECT driver) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    auto found = s.tables.find(reinterpret_cast<ULONG_PTR>(driver));
    return found == s.tables.end() ? nullptr : found->second.get();
}

}  // namespace platform::fsfilter

extern "C" NTSTATUS NTAPI FsRtlRegisterFileSystemFilterCallbacks(PDRIVER_OBJECT FilterDriverObject,
                                                                 PFS_FILTER_CALLBACKS Callbacks) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "FsRtlRegisterFileSystemFilterCallbacks");
    // A bad driver object is reported to the verifier before failing. A null or zero-sized table
    // fails quietly with the same status.
    if (FilterDriverObject == nullptr || FilterDriverObject->Type != IO_TYPE_DRIVER) {
        platform::verifier::Report(platform::fsfilter::kVerifierViolation, "fsfilter-driver-object",
                                   "FsRtlRegisterFileSystemFilterCallbacks for " +
                                       platform::ki::Hex(FilterDriverObject) + ", which is not a driver object");
        return STATUS_INVALID_PARAMETER;
    }
    if (Callbacks == nullptr || Callbacks->SizeOfFsFilterCallbacks == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Injected failures come after validation, so only otherwise-valid calls fail, and they come
    // before the map is touched, so an injected failure leaves any earlier registration unchanged.
    if (platform::fault::ShouldFail("FsRtlRegisterFileSystemFilterCallbacks")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The header, then every routine the caller's size covers whole; a shorter (older) table
    // leaves the later routines null, a longer one is cut to the routines known here.
    constexpr size_t kHeader = offsetof(FS_FILTER_CALLBACKS, PreAcquireForSectionSynchronization);
    size_t size = std::min<size_t>(Callbacks->SizeOfFsFilterCallbacks, sizeof(FS_FILTER_CALLBACKS));
    // kHeader is 8. A size of 20 copies 8 + (12 / 8) * 8 = 16 bytes: the header and
    // PreAcquireForSectionSynchronization, dropping the trailing half pointer. A size of 4 copies
    // only the size field. A size of 200 is first cut to 120, the whole table.
    size_t copied = size <= kHeader ? size : kHeader + (size - kHeader) / sizeof(PVOID) * sizeof(PVOID);
    // Zero-filling leaves every routine the caller's size did not cover as null.
    // SizeOfFsFilterCallbacks is copied as the caller gave it, even when larger than 120.
    FS_FILTER_CALLBACKS copy{};
    std::memcpy(&copy, Callbacks, copied);
    // The caller's table is read into the local copy before the lock is taken. Only the map update
    // happens under the lock.
    auto& s = platform::fsfilter::S();
    std::lock_guard guard(s.lock);
    // operator[] inserts an empty pointer for a new driver. Re-registering overwrites the existing
    // table in place, so its address does not change.
    auto& table = s.tables[reinterpret_cast<ULONG_PTR>(FilterDriverObject)];
    if (table == nullptr) {
        table = std::make_unique<FS_FILTER_CALLBACKS>(copy);
    } else {
        *table = copy;
    }
    return STATUS_SUCCESS;
}

extern "C" BOOLEAN NTAPI FsRtlCopyRead(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                       BOOLEAN Wait, ULONG LockKey, PVOID Buffer, PIO_STATUS_BLOCK IoStatus,
                                       PDEVICE_OBJECT DeviceObject) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(FileOffset);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(Wait);
    UNREFERENCED_PARAMETER(LockKey);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(IoStatus);
    UNREFERENCED_PARAMETER(DeviceObject);
    // The IRQL check is the routine's only work. FALSE sends the caller to the IRP path, and none
    // of the arguments is read.
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlCopyRead");
    return FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlCopyWrite(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                        BOOLEAN Wait, ULONG LockKey, PVOID Buffer, PIO_STATUS_BLOCK IoStatus,
                                        PDEVICE_OBJECT DeviceObject) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(FileOffset);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(Wait);
    UNREFERENCED_PARAMETER(LockKey);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(IoStatus);
    UNREFERENCED_PARAMETER(DeviceObject);
    // The write path mirrors FsRtlCopyRead: an IRQL check at APC_LEVEL or below, then FALSE
    // without writing anything.
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlCopyWrite");
    return FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlMdlReadDev(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                         ULONG LockKey, PMDL* MdlChain, PIO_STATUS_BLOCK IoStatus,
                                         PDEVICE_OBJECT DeviceObject) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(FileOffset);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(LockKey);
    UNREFERENCED_PARAMETER(MdlChain);
    UNREFERENCED_PARAMETER(IoStatus);
    UNREFERENCED_PARAMETER(DeviceObject);
    // MdlChain is left as the caller set it, since no MDL is built here.
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlMdlReadDev");
    return FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlMdlReadCompleteDev(PFILE_OBJECT FileObject, PMDL MdlChain, PDEVICE_OBJECT DeviceObject) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(MdlChain);
    UNREFERENCED_PARAMETER(DeviceObject);
    // FALSE here means no MDL chain is released, which matches the MDL read path never handing one
    // out.
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlMdlReadCompleteDev");
    return FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlPrepareMdlWriteDev(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, ULONG Length,
                                                 ULONG LockKey, PMDL* MdlChain, PIO_STATUS_BLOCK IoStatus,
                                                 PDEVICE_OBJECT DeviceObject) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(FileOffset);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(LockKey);
    UNREFERENCED_PARAMETER(MdlChain);
    UNREFERENCED_PARAMETER(IoStatus);
    UNREFERENCED_PARAMETER(DeviceObject);
    // Like FsRtlMdlReadDev, this prepares no MDL and leaves MdlChain and IoStatus untouched.
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlPrepareMdlWriteDev");
    return FALSE;
}

extern "C" BOOLEAN NTAPI FsRtlMdlWriteCompleteDev(PFILE_OBJECT FileObject, PLARGE_INTEGER FileOffset, PMDL MdlChain,
                                                  PDEVICE_OBJECT DeviceObject) {
    UNREFERENCED_PARAMETER(FileObject);
    UNREFERENCED_PARAMETER(FileOffset);
    UNREFERENCED_PARAMETER(MdlChain);
    UNREFERENCED_PARAMETER(DeviceObject);
    // FsRtlMdlWriteCompleteDev has nothing to complete and answers FALSE after the same IRQL
    // check.
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "FsRtlMdlWriteCompleteDev");
    return FALSE;
}
