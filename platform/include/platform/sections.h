// The memory manager's sections of files and the cache-manager calls of file systems, for tests
// and tools: what a stream's sections hold, the calls a file system made, the trim that lets the
// memory manager drop what no one maps any more, and a program's accesses to its mapped views
// (the page faults that read pages from the file, and the pages they modify).
#pragma once

#include <cstddef>
#include <vector>

#include "nt/kernel.h"

namespace platform::sections {

// What the memory manager holds of one section (data or image) of a stream.
struct SectionState {
    bool Exists = false;               // a control area is attached to the stream's pointers
    PFILE_OBJECT File = nullptr;       // the section's file object, referenced while it exists
    ULONGLONG Size = 0;                // bytes the section covers
    ULONG Sections = 0;                // section objects
    ULONG WritableSections = 0;
    ULONG Views = 0;                   // mapped views, in every process
    ULONG WritableViews = 0;
};

struct StreamState {
    SectionState Data;
    SectionState Image;
};

// The stream's sections as the memory manager sees them.
StreamState State(PSECTION_OBJECT_POINTERS pointers);

// A cache- or memory-manager routine that a file system called.
enum class Routine {
    CcFlushCache,
    CcPurgeCacheSection,
    CcUninitializeCacheMap,
    CcSetFileSizes,
    MmFlushImageSection,
    MmCanFileBeTruncated,
    MmForceSectionClosed,
};

struct Call {
    Routine Which;
    PSECTION_OBJECT_POINTERS Pointers = nullptr;  // as passed, or the file object's
    PFILE_OBJECT File = nullptr;                  // CcUninitializeCacheMap, CcSetFileSizes
    bool WholeStream = false;                     // no offset given (the flush and purge)
    LONGLONG Offset = 0;                          // the offset given; CcUninitializeCacheMap's
                                                  // truncate size, MmCanFileBeTruncated's new size
    ULONG Length = 0;
    ULONG Flags = 0;                              // the purge's flags; the image flush's type
    LONGLONG FileSize = 0;                        // CcSetFileSizes
    ULONG Result = 0;                             // the BOOLEAN result, or the flush's status
};

// The calls recorded so far, oldest first (the last 1024 are kept); Take() clears them.
std::vector<Call> Calls();
std::vector<Call> Take();

// What memory pressure does: every section that no section object and no view uses any more is
// deleted (its stream's pointer cleared) and its file object dereferenced, in the calling
// thread. Returns how many were deleted.
size_t Trim();

// A program's access to the page of a mapped view of the current process that holds `address`,
// as its page fault is handled: a page not yet resident is read from the file first with a
// synchronous paging read through the section's file object (or comes back from the modified
// pages its stream kept of an unmapped view); a write makes the page modified (written back to the
// file by a flush of the stream or of the view, or before the section is deleted), or private in a
// copy-on-write view. Returns STATUS_SUCCESS, STATUS_ACCESS_VIOLATION (no view there, or a write
// to a read-only view) or STATUS_IN_PAGE_ERROR (the paging read failed): what the access would
// raise.
NTSTATUS Touch(const void* address, bool write);
// Copies out of, or into, a view as the program's accesses would, touching each page first.
NTSTATUS ReadView(const void* address, void* out, size_t length);
NTSTATUS WriteView(void* address, const void* data, size_t length);

enum class PageState { NotMapped, Absent, Resident, Modified, Private };
// What the memory manager holds of the page at `address` of a view of the current process.
PageState PageOf(const void* address);
// The modified pages of unmapped views that the stream's data section still keeps.
size_t ModifiedPagesKept(PSECTION_OBJECT_POINTERS pointers);

// Waits until the file objects of sections that a file system's call deleted (a purge, an image
// flush, a forced close) have been dereferenced: that happens in a worker thread, outside the
// file system's locks, as the memory manager's dereference thread does it.
void WaitForDeferredCloses();

}  // namespace platform::sections
