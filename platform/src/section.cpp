// The memory manager's view of a file's sections, as file systems query it.
//
// No routine of the platform makes a section of a file yet: a stream's SECTION_OBJECT_POINTERS is
// the file system's record, and the memory manager hangs nothing on it. What the queries answer
// follows from that.

#include "iop.h"

// Counts the writable sections and views of the stream's data that users hold. There are none
// while files cannot be mapped.
extern "C" ULONG NTAPI MmDoesFileHaveUserWritableReferences(PSECTION_OBJECT_POINTERS SectionPointer) {
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "MmDoesFileHaveUserWritableReferences");
    (void)SectionPointer;
    return 0;
}
