// Locking the caller's buffer of a request whose answer is copied later, in a service thread.

#include "ops/caller_buffer.h"

// PivraLockCallerBuffer: see the header. A bad user buffer raises inside the probe; the guard turns
// that into a plain failure after taking the MDL back. Takes no lock.
NTSTATUS PivraLockCallerBuffer(PIRP Irp, ULONG Length) {
    if (Irp->MdlAddress != NULL) {
        return STATUS_SUCCESS;
    }
    PMDL mdl = IoAllocateMdl(Irp->UserBuffer, Length, FALSE, FALSE, Irp);
    if (mdl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        MmProbeAndLockPages(mdl, Irp->RequestorMode, IoWriteAccess);
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } SEH_END
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(mdl);
        Irp->MdlAddress = NULL;
    }
    return status;
}

// PivraUnlockCallerBuffer: see the header. Takes no lock.
VOID PivraUnlockCallerBuffer(PIRP Irp) {
    if (Irp->MdlAddress != NULL) {
        MmUnlockPages(Irp->MdlAddress);
        IoFreeMdl(Irp->MdlAddress);
        Irp->MdlAddress = NULL;
    }
}
