// The cache manager as a file system that never caches sees it.
//
// No file here ever gets a cache map: no routine of the platform makes one (there is no
// CcInitializeCacheMap), so SharedCacheMap and PrivateCacheMap stay null. What the cache manager
// still does for such a file is the memory manager's work on its data section: a flush writes the
// dirty pages of mapped views (with the file system's cache-flush synchronisation around it), a
// purge drops the section's pages unless a view is mapped. Every call is recorded for tests
// (platform/sections.h).
//
// A flush of a stream with a data section writes the modified pages of the range as synchronous
// paging writes, between the acquisition and the release of the file system's cache-flush
// synchronisation on the section file object.

#include "iop.h"
#include "mm.h"
#include "platform/verifier.h"

using platform::sections::Call;
using platform::sections::Routine;

namespace {

constexpr ULONG kVerifierViolation = 0xC4;

PSECTION_OBJECT_POINTERS PointersOf(PFILE_OBJECT file) {
    return file != nullptr ? file->SectionObjectPointer : nullptr;
}

// A cache map the platform never made is a file system's stray write to its own record.
void CheckNoCacheMap(PSECTION_OBJECT_POINTERS pointers, const char* routine) {
    if (pointers != nullptr && pointers->SharedCacheMap != nullptr) {
        platform::verifier::Report(kVerifierViolation, "cache-map-unknown",
                                   std::string(routine) + " on the section object pointers " +
                                       platform::ki::Hex(pointers) + ", whose SharedCacheMap " +
                                       platform::ki::Hex(pointers->SharedCacheMap) +
                                       " the cache manager never made");
    }
}

}  // namespace

extern "C" VOID NTAPI CcFlushCache(PSECTION_OBJECT_POINTERS SectionObjectPointer, PLARGE_INTEGER FileOffset,
                                   ULONG Length, PIO_STATUS_BLOCK IoStatus) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "CcFlushCache");
    CheckNoCacheMap(SectionObjectPointer, "CcFlushCache");
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR written = 0;
    // The flush of a data section runs under the file system's cache-flush synchronisation,
    // taken on the section's file object.
    PFILE_OBJECT file = platform::mm::ReferenceDataSectionFile(SectionObjectPointer);
    if (file != nullptr) {
        platform::mm::FlushHold hold;
        status = platform::mm::AcquireForCcFlush(file, &hold);
        if (NT_SUCCESS(status)) {
            status = platform::mm::FlushDataSection(
                SectionObjectPointer, file, FileOffset == nullptr,
                FileOffset != nullptr ? static_cast<ULONGLONG>(FileOffset->QuadPart) : 0, Length, &written);
            platform::mm::ReleaseForCcFlush(file, hold);
        }
        ObfDereferenceObject(file);
    }
    if (IoStatus != nullptr) {
        IoStatus->Status = status;
        IoStatus->Information = written;
    }
    platform::mm::RecordCall(Call{Routine::CcFlushCache, SectionObjectPointer, nullptr, FileOffset == nullptr,
                                  FileOffset != nullptr ? FileOffset->QuadPart : 0, Length, 0, 0,
                                  static_cast<ULONG>(status)});
}

extern "C" BOOLEAN NTAPI CcPurgeCacheSection(PSECTION_OBJECT_POINTERS SectionObjectPointer,
                                             PLARGE_INTEGER FileOffset, ULONG Length, ULONG Flags) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "CcPurgeCacheSection");
    CheckNoCacheMap(SectionObjectPointer, "CcPurgeCacheSection");
    // No offset, or the whole stream from offset 0 to its end.
    bool whole = FileOffset == nullptr || (FileOffset->QuadPart == 0 && Length == 0);
    BOOLEAN result =
        platform::mm::PurgeDataSection(SectionObjectPointer, whole,
                                       FileOffset != nullptr ? static_cast<ULONGLONG>(FileOffset->QuadPart) : 0,
                                       Length)
            ? TRUE
            : FALSE;
    platform::mm::RecordCall(Call{Routine::CcPurgeCacheSection, SectionObjectPointer, nullptr, FileOffset == nullptr,
                                  FileOffset != nullptr ? FileOffset->QuadPart : 0, Length, Flags, 0, result});
    return result;
}

extern "C" BOOLEAN NTAPI CcUninitializeCacheMap(PFILE_OBJECT FileObject, PLARGE_INTEGER TruncateSize,
                                                PCACHE_UNINITIALIZE_EVENT UninitializeEvent) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "CcUninitializeCacheMap");
    if (FileObject->PrivateCacheMap != nullptr) {
        platform::verifier::Report(kVerifierViolation, "cache-map-unknown",
                                   "CcUninitializeCacheMap of " + platform::ki::Hex(FileObject) +
                                       ", whose PrivateCacheMap the cache manager never made");
    }
    CheckNoCacheMap(PointersOf(FileObject), "CcUninitializeCacheMap");
    // Nothing was cached, so nothing waits to go: the event is set at once.
    if (UninitializeEvent != nullptr) {
        KeSetEvent(&UninitializeEvent->Event, 0, FALSE);
    }
    platform::mm::RecordCall(Call{Routine::CcUninitializeCacheMap, PointersOf(FileObject), FileObject,
                                  TruncateSize == nullptr, TruncateSize != nullptr ? TruncateSize->QuadPart : 0, 0,
                                  0, 0, FALSE});
    return FALSE;
}

extern "C" VOID NTAPI CcSetFileSizes(PFILE_OBJECT FileObject, PCC_FILE_SIZES FileSizes) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "CcSetFileSizes");
    CheckNoCacheMap(PointersOf(FileObject), "CcSetFileSizes");
    // Without a cache map there is nothing to resize; a data section keeps the size it was made
    // with, and views keep theirs.
    platform::mm::RecordCall(Call{Routine::CcSetFileSizes, PointersOf(FileObject), FileObject, false, 0, 0, 0,
                                  FileSizes->FileSize.QuadPart, 0});
}
