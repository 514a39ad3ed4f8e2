// The cache manager and the memory manager's section routines, as a file system that never
// caches calls them: flushing and purging what the memory manager holds of a stream, tearing down
// (never made) cache maps, and the questions a file system asks before it truncates, deletes or
// opens a stream for writing that users may have mapped.
#pragma once

#include "nt/io.h"

typedef struct _CC_FILE_SIZES {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER FileSize;
    LARGE_INTEGER ValidDataLength;
} CC_FILE_SIZES, *PCC_FILE_SIZES;

typedef struct _CACHE_UNINITIALIZE_EVENT {
    struct _CACHE_UNINITIALIZE_EVENT* Next;
    KEVENT Event;
} CACHE_UNINITIALIZE_EVENT, *PCACHE_UNINITIALIZE_EVENT;

// CcPurgeCacheSection's flags.
#define UNINITIALIZE_CACHE_MAPS 0x1
#define DO_NOT_RETRY_PURGE 0x2
#define DO_NOT_PURGE_DIRTY_PAGES 0x4

typedef enum _MMFLUSH_TYPE { MmFlushForDelete = 0, MmFlushForWrite = 1 } MMFLUSH_TYPE;

// A file is cached once the cache manager has a shared cache map for its stream.
#define CcIsFileCached(FileObject)                                                      \
    (((FileObject)->SectionObjectPointer != NULL) &&                                   \
     (((PSECTION_OBJECT_POINTERS)(FileObject)->SectionObjectPointer)->SharedCacheMap != NULL))

// Writes what is dirty of the stream in the range (FileOffset null: the whole stream) and says
// how it went in IoStatus.
NTKERNELAPI VOID NTAPI CcFlushCache(PSECTION_OBJECT_POINTERS SectionObjectPointer, PLARGE_INTEGER FileOffset,
                                    ULONG Length, PIO_STATUS_BLOCK IoStatus);
// Drops the stream's pages in the range, dirty or not; FALSE when views of it are mapped.
NTKERNELAPI BOOLEAN NTAPI CcPurgeCacheSection(PSECTION_OBJECT_POINTERS SectionObjectPointer,
                                              PLARGE_INTEGER FileOffset, ULONG Length, ULONG Flags);
// Ends the file object's caching; for a file never cached it only sets the event, if given.
NTKERNELAPI BOOLEAN NTAPI CcUninitializeCacheMap(PFILE_OBJECT FileObject, PLARGE_INTEGER TruncateSize,
                                                 PCACHE_UNINITIALIZE_EVENT UninitializeEvent);
// Tells the cache manager the stream's new sizes.
NTKERNELAPI VOID NTAPI CcSetFileSizes(PFILE_OBJECT FileObject, PCC_FILE_SIZES FileSizes);

// Deletes the stream's image section when no view of it is mapped; FALSE while one is.
NTKERNELAPI BOOLEAN NTAPI MmFlushImageSection(PSECTION_OBJECT_POINTERS SectionObjectPointer,
                                              MMFLUSH_TYPE FlushType);
// Whether the stream may be cut to *NewFileSize (null: 0) while users map it.
NTKERNELAPI BOOLEAN NTAPI MmCanFileBeTruncated(PSECTION_OBJECT_POINTERS SectionPointer,
                                               PLARGE_INTEGER NewFileSize);
// Deletes both sections of the stream when no view of either is mapped.
NTKERNELAPI BOOLEAN NTAPI MmForceSectionClosed(PSECTION_OBJECT_POINTERS SectionObjectPointer,
                                               BOOLEAN DelayClose);
