// Flushing what the cache and memory managers hold of a file, before cleanup and rename.

#include "ops/cache_flush.h"

#include "files/locks.h"
#include "files/names.h"

// FlushFcb: see the header. Takes the FCB's main resource, then its paging-I/O resource, both
// exclusively, around the flush and purge of a data section; releases them in reverse order.
VOID FlushFcb(struct FCB* Fcb, PFILE_OBJECT FileObject) {
    if (Fcb->SectionObjectPointers.ImageSectionObject != NULL) {
        MmFlushImageSection(&Fcb->SectionObjectPointers, MmFlushForWrite);
    }
    if (Fcb->SectionObjectPointers.DataSectionObject == NULL) {
        return;
    }
    BOOLEAN mainAcquired = FALSE;
    BOOLEAN pagingAcquired = FALSE;
    SEH_TRY {
        LockFcb(Fcb, TRUE, "FlushFcb:360");
        mainAcquired = TRUE;
        LockFcbPagingIo(Fcb, TRUE, "FlushFcb:361");
        pagingAcquired = TRUE;
        IO_STATUS_BLOCK ioStatus;
        CcFlushCache(&Fcb->SectionObjectPointers, NULL, 0, &ioStatus);
        CcPurgeCacheSection(&Fcb->SectionObjectPointers, NULL, 0, FALSE);
        if (FileObject != NULL) {
            CcUninitializeCacheMap(FileObject, NULL, NULL);
        }
    } SEH_FINALLY {
        if (pagingAcquired) {
            UnlockFcbPagingIo(Fcb);
        }
        if (mainAcquired) {
            UnlockFcb(Fcb);
        }
    } SEH_END
}

// FlushAllCachedFcb: see the header. For a directory, holds the VCB resource exclusively across the
// walk of the volume's FCBs; each FlushFcb takes that FCB's resources below it.
VOID FlushAllCachedFcb(struct FCB* Fcb, PFILE_OBJECT FileObject) {
    if (Fcb == NULL) {
        return;
    }
    if ((FcbFlags(Fcb) & FCB_DIRECTORY) == 0) {
        FlushFcb(Fcb, FileObject);
        return;
    }
    struct VCB* vcb = Fcb->Vcb;
    BOOLEAN vcbAcquired = FALSE;
    SEH_TRY {
        LockVcb(vcb, TRUE, "FlushAllCachedFcb:391");
        vcbAcquired = TRUE;
        for (PLIST_ENTRY link = vcb->FcbList.Flink; link != &vcb->FcbList; link = link->Flink) {
            struct FCB* other = CONTAINING_RECORD(link, struct FCB, VcbLink);
            if ((FcbFlags(other) & FCB_DIRECTORY) == 0 && PivraNameStartsWith(&other->FileName, &Fcb->FileName)) {
                FlushFcb(other, NULL);
            }
        }
    } SEH_FINALLY {
        if (vcbAcquired) {
            UnlockVcb(vcb);
        }
    } SEH_END
}
