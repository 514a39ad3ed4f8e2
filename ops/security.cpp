// Security: the descriptors of files belong to the service; queries and changes go to it, and a
// queried descriptor is checked before it reaches the caller.

#include "ops/security.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"
#include "ops/caller_buffer.h"

// CheckSecurityRequest: the handle's CCB and FCB on a volume device. STATUS_INVALID_PARAMETER
// without a file object, a VCB or a CCB; STATUS_INSUFFICIENT_RESOURCES without an FCB. Takes no
// lock.
static NTSTATUS CheckSecurityRequest(PDEVICE_OBJECT DeviceObject, PIO_STACK_LOCATION IrpSp, struct VCB** Vcb,
                                     struct CCB** Ccb) {
    PFILE_OBJECT fileObject = IrpSp->FileObject;
    if (fileObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Vcb = GetVcb(DeviceObject);
    if (*Vcb == NULL) {
        DbgPrint("    DeviceExtension != VCB\n");
        return STATUS_INVALID_PARAMETER;
    }
    struct CCB* ccb = (struct CCB*)fileObject->FsContext2;
    if (ccb == NULL || ccb->Identifier.Type != CCB_IDENTIFIER_TYPE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ccb->Fcb == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Ccb = ccb;
    return STATUS_SUCCESS;
}

// SendQuerySecurity: builds the query message with the FCB's path, locks the caller's buffer so
// that the service's thread can fill it, and parks the request. STATUS_PENDING when parked, else
// the status to complete it with (the MDL built here then goes with the request). The caller holds
// the FCB's main resource.
static NTSTATUS SendQuerySecurity(PDEVICE_OBJECT DeviceObject, struct VCB* Vcb, struct CCB* Ccb, PIRP Irp,
                                  PIO_STACK_LOCATION IrpSp) {
    struct FCB* fcb = Ccb->Fcb;
    ULONG nameLength = fcb->FileName.Length;
    ULONG length = IrpSp->Parameters.QuerySecurity.Length;
    struct EventContext* message = AllocateEventContext(Vcb->Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH + nameLength, Ccb);
    if (message == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG flags = 0;
    if (Irp->UserBuffer != NULL && length != 0 && Irp->MdlAddress == NULL) {
        NTSTATUS status = PivraLockCallerBuffer(Irp, length);
        if (!NT_SUCCESS(status)) {
            FreeEventContext(message);
            return status;
        }
        flags = IRP_ENTRY_BUFFER_LOCKED;
    }
    message->Context = Ccb->UserContext;
    message->Operation.QuerySecurity.SecurityInformation = IrpSp->Parameters.QuerySecurity.SecurityInformation;
    message->Operation.QuerySecurity.BufferLength = length;
    message->Operation.QuerySecurity.FileNameLength = nameLength;
    if (nameLength != 0) {
        RtlCopyMemory(message->Operation.QuerySecurity.FileName, fcb->FileName.Buffer, nameLength);
    }
    return RegisterPendingRequest(DeviceObject, Irp, message, flags);
}

// PivraDispatchQuerySecurity: sends the query to the service. Holds the FCB's main resource shared
// while the message is built and parked. Completes the request unless it was parked, also when the
// body raises an expected exception.
NTSTATUS NTAPI PivraDispatchQuerySecurity(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct VCB* vcb = NULL;
    struct CCB* ccb = NULL;
    struct FCB* fcb = NULL;
    BOOLEAN fcbAcquired = FALSE;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SEH_TRY {
        status = CheckSecurityRequest(DeviceObject, irpSp, &vcb, &ccb);
        if (!NT_SUCCESS(status)) {
            SEH_LEAVE;
        }
        fcb = ccb->Fcb;
        LockFcb(fcb, FALSE, "PivraDispatchQuerySecurity:95");
        fcbAcquired = TRUE;
        status = SendQuerySecurity(DeviceObject, vcb, ccb, Irp, irpSp);
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
    } SEH_END
    if (fcbAcquired) {
        UnlockFcb(fcb);
    }
    CompleteRequest(Irp, status, 0);
    return status;
}

// PivraCompleteQuerySecurity: see the header. The descriptor is copied only after
// RtlValidRelativeSecurityDescriptor has found it whole within the reply and holding every part
// asked for. Takes no lock.
VOID PivraCompleteQuerySecurity(IrpEntry* Entry, struct EventInformation* Reply) {
    PIRP irp = Entry->Irp;
    PIO_STACK_LOCATION irpSp = Entry->IrpSp;
    ULONG length = irpSp->Parameters.QuerySecurity.Length;
    PVOID buffer = NULL;
    if (irp->MdlAddress != NULL) {
        buffer = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
    }
    NTSTATUS replyStatus = (NTSTATUS)Reply->Status;
    NTSTATUS status;
    ULONG_PTR information = 0;
    if (replyStatus == STATUS_SUCCESS && Reply->BufferLength <= length && buffer != NULL) {
        if (RtlValidRelativeSecurityDescriptor(Reply->Buffer, Reply->BufferLength,
                                               irpSp->Parameters.QuerySecurity.SecurityInformation)) {
            RtlCopyMemory(buffer, Reply->Buffer, Reply->BufferLength);
            status = STATUS_SUCCESS;
            information = Reply->BufferLength;
        } else {
            status = STATUS_INVALID_PARAMETER;
        }
    } else if (replyStatus == STATUS_BUFFER_OVERFLOW ||
               (replyStatus == STATUS_SUCCESS && Reply->BufferLength > length)) {
        status = STATUS_BUFFER_OVERFLOW;
        information = Reply->BufferLength;
    } else {
        status = replyStatus;
    }
    if ((Entry->Flags & IRP_ENTRY_BUFFER_LOCKED) != 0) {
        PivraUnlockCallerBuffer(irp);
    }
    struct CCB* ccb = GetCcb(Entry->FileObject);
    if (ccb != NULL) {
        ccb->UserContext = Reply->Context;
    }
    CompleteRequest(irp, status, information);
}

// SendSetSecurity: builds the change message (the FCB's path with its zero unit, then the
// descriptor at the next multiple of 4) and parks the request. A message beyond the largest the
// driver builds is refused. STATUS_PENDING when parked, else the status to complete it with. The
// caller holds the FCB's main resource.
static NTSTATUS SendSetSecurity(PDEVICE_OBJECT DeviceObject, struct VCB* Vcb, struct CCB* Ccb, PIRP Irp,
                                PIO_STACK_LOCATION IrpSp) {
    struct FCB* fcb = Ccb->Fcb;
    PSECURITY_DESCRIPTOR descriptor = IrpSp->Parameters.SetSecurity.SecurityDescriptor;
    if (descriptor == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG nameLength = fcb->FileName.Length;
    ULONG descriptorLength = RtlLengthSecurityDescriptor(descriptor);
    ULONG64 messageLength =
        (ULONG64)EVENT_CONTEXT_FIXED_LENGTH + EVENT_SET_SECURITY_EXTRA_LENGTH + nameLength + descriptorLength;
    if (messageLength > EVENT_SET_SECURITY_MAX_LENGTH) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    struct EventContext* message = AllocateEventContext(Vcb->Dcb, Irp, (ULONG)messageLength, Ccb);
    if (message == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG descriptorOffset = (nameLength + EVENT_SET_SECURITY_NAME_OFFSET + sizeof(WCHAR) + 3) & ~3u;
    message->Context = Ccb->UserContext;
    message->Operation.SetSecurity.SecurityInformation = IrpSp->Parameters.SetSecurity.SecurityInformation;
    message->Operation.SetSecurity.SecurityDescriptorLength = descriptorLength;
    message->Operation.SetSecurity.SecurityDescriptorOffset = descriptorOffset;
    message->Operation.SetSecurity.FileNameLength = nameLength;
    if (nameLength != 0) {
        RtlCopyMemory(message->Operation.SetSecurity.FileName, fcb->FileName.Buffer, nameLength);
    }
    RtlCopyMemory((PUCHAR)message + descriptorOffset, descriptor, descriptorLength);
    return RegisterPendingRequest(DeviceObject, Irp, message, 0);
}

// PivraDispatchSetSecurity: sends the change to the service. Holds the FCB's main resource shared
// while the message is built and parked. Completes the request unless it was parked, also when the
// body raises an expected exception.
NTSTATUS NTAPI PivraDispatchSetSecurity(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct VCB* vcb = NULL;
    struct CCB* ccb = NULL;
    struct FCB* fcb = NULL;
    BOOLEAN fcbAcquired = FALSE;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SEH_TRY {
        status = CheckSecurityRequest(DeviceObject, irpSp, &vcb, &ccb);
        if (!NT_SUCCESS(status)) {
            SEH_LEAVE;
        }
        fcb = ccb->Fcb;
        LockFcb(fcb, FALSE, "PivraDispatchSetSecurity:256");
        fcbAcquired = TRUE;
        status = SendSetSecurity(DeviceObject, vcb, ccb, Irp, irpSp);
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
    } SEH_END
    if (fcbAcquired) {
        UnlockFcb(fcb);
    }
    CompleteRequest(Irp, status, 0);
    return status;
}

// PivraCompleteSetSecurity: see the header. Takes no lock.
VOID PivraCompleteSetSecurity(IrpEntry* Entry, struct EventInformation* Reply) {
    struct CCB* ccb = GetCcb(Entry->FileObject);
    if (ccb != NULL) {
        ccb->UserContext = Reply->Context;
    }
    CompleteRequest(Entry->Irp, (NTSTATUS)Reply->Status, 0);
}
