// Handle control blocks: one per file object, linked into its FCB.

#include "files/fcb.h"

#include "files/locks.h"

// PivraNewCCB: see the header. Runs with the FCB's main resource held exclusively, which guards
// the FCB's CcbList.
struct CCB* PivraNewCCB(struct DCB* Dcb, struct FCB* Fcb) {
    struct CCB* ccb = (struct CCB*)ExAllocateFromLookasideListEx(&PivraCcbLookasideList);
    if (ccb == NULL) {
        return NULL;
    }
    RtlZeroMemory(ccb, sizeof(*ccb));
    ccb->Identifier.Type = CCB_IDENTIFIER_TYPE;
    ccb->Identifier.Size = sizeof(struct CCB);
    ccb->Fcb = Fcb;
    ExInitializeResourceLite(&ccb->Resource);
    InsertTailList(&Fcb->CcbList, &ccb->FcbLink);
    ccb->MountId = Dcb->MountId;
    InterlockedIncrement(&Fcb->Vcb->CcbAllocated);
    return ccb;
}

// PivraFreeCCB: see the header. The unlink happens under the FCB's main resource; a CCB whose link
// points at itself was freed before and is not touched further.
NTSTATUS PivraFreeCCB(struct CCB* Ccb) {
    struct FCB* fcb = Ccb->Fcb;
    if (fcb == NULL) {
        return STATUS_SUCCESS;
    }
    LockFcb(fcb, TRUE, "PivraFreeCCB:303");
    if (IsListEmpty(&Ccb->FcbLink)) {
        UnlockFcb(fcb);
        return STATUS_SUCCESS;
    }
    RemoveEntryList(&Ccb->FcbLink);
    InitializeListHead(&Ccb->FcbLink);
    UnlockFcb(fcb);

    struct VCB* vcb = fcb->Vcb;
    ExDeleteResourceLite(&Ccb->Resource);
    if (Ccb->SearchPattern != NULL) {
        ExFreePoolWithTag(Ccb->SearchPattern, PIVRA_POOL_TAG);
    }
    ExFreeToLookasideListEx(&PivraCcbLookasideList, Ccb);
    InterlockedIncrement(&vcb->CcbFreed);
    return STATUS_SUCCESS;
}

// PivraCcbIsCurrent: see the header. Reads only; takes no lock.
BOOLEAN PivraCcbIsCurrent(struct DCB* Dcb, struct CCB* Ccb) {
    return Dcb != NULL && Dcb->Identifier.Type == DCB_IDENTIFIER_TYPE && Ccb != NULL && Ccb->MountId == Dcb->MountId &&
           Dcb->Vcb != NULL && !IsUnmountPendingVcb(Dcb->Vcb);
}
