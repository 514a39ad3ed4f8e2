// Memory-manager internals shared by the section package and the cache manager.
#pragma once

#include "ki.h"
#include "nt/cache.h"
#include "platform/sections.h"

namespace platform::mm {

// Records a call of a cache- or memory-manager routine for tests (the last 1024 are kept).
void RecordCall(const sections::Call& call);

// The file object of the stream's data section, referenced, or null when it has none.
PFILE_OBJECT ReferenceDataSectionFile(PSECTION_OBJECT_POINTERS pointers);

// Drops the resident pages of the stream's data section in the range (length 0: to the end),
// modified or not. False, and nothing dropped, while a view of it is mapped. A purge of the whole
// stream of a section that no section object uses deletes it; its file object goes from the worker
// thread, outside the caller's locks.
bool PurgeDataSection(PSECTION_OBJECT_POINTERS pointers, bool wholeStream, ULONGLONG offset, ULONG length);

// Writes the modified pages of the stream's data section in the range (length 0: to the end) as
// synchronous paging writes through `file`, its section file object, which the caller references
// and holds the file system's cache-flush synchronisation of. Returns the first failure or
// success, and the bytes written in *written; pages that failed stay modified.
NTSTATUS FlushDataSection(PSECTION_OBJECT_POINTERS pointers, PFILE_OBJECT file, bool wholeStream, ULONGLONG offset,
                          ULONG length, ULONG_PTR* written);

// The file system's synchronisation around cache flushes of `file`'s stream: the filter
// callbacks of the device stack, else the file system's fast I/O entry, else its FCB header's
// resources. The release gives back what the acquisition took, in the same thread.
struct FlushHold {
    int How = 0;                        // which of the three took it
    PDEVICE_OBJECT Device = nullptr;    // the device whose driver took it
    PERESOURCE Main = nullptr;
    PERESOURCE Paging = nullptr;
};
NTSTATUS AcquireForCcFlush(PFILE_OBJECT file, FlushHold* hold);
void ReleaseForCcFlush(PFILE_OBJECT file, const FlushHold& hold);

// Unmaps every view that `process` still has, as its address space goes.
void UnmapProcessViews(ki::Process* process);

}  // namespace platform::mm
