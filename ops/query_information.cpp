// Query information: the position and name of a handle's file answered here, every other class
// by the service.

#include "ops/query_information.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"
#include "files/locks.h"

// FILE_ALL_INFORMATION: where its position part (PositionInformation.CurrentByteOffset) lies.
#define ALL_INFORMATION_POSITION_OFFSET 80u
#define POSITION_INFORMATION_LENGTH 8u
// FILE_NAME_INFORMATION: the name's byte length comes first, the name after it.
#define NAME_INFORMATION_HEADER_LENGTH 4u

// QueryPosition: the handle's current position, from the file object.
static NTSTATUS QueryPosition(PFILE_OBJECT FileObject, PVOID Buffer, ULONG Length, PULONG_PTR Information) {
    if (Length < POSITION_INFORMATION_LENGTH) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(Buffer, POSITION_INFORMATION_LENGTH);
    if (FileObject->CurrentByteOffset.QuadPart < 0) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Buffer, &FileObject->CurrentByteOffset, POSITION_INFORMATION_LENGTH);
    *Information = POSITION_INFORMATION_LENGTH;
    return STATUS_SUCCESS;
}

// QueryName: the name of the handle's file as applications see it. On a network volume a path
// that is not rooted names the share itself (the disk device's name), and the normalized name
// carries the share in front of the path. The caller holds the FCB's main resource.
static NTSTATUS QueryName(struct DCB* Dcb, struct FCB* Fcb, FILE_INFORMATION_CLASS InformationClass, PVOID Buffer,
                          ULONG Length, PULONG_PTR Information) {
    PCUNICODE_STRING prefix = NULL;
    PCUNICODE_STRING path = &Fcb->FileName;
    if (Dcb->VolumeDeviceType == FILE_DEVICE_NETWORK_FILE_SYSTEM) {
        if (Fcb->FileName.Length == 0 || Fcb->FileName.Buffer[0] != L'\\') {
            path = Dcb->DiskDeviceName;
        } else if (InformationClass == FileNormalizedNameInformation) {
            prefix = Dcb->DiskDeviceName;
        }
    }
    ULONG nameLength = (ULONG)path->Length + (prefix != NULL ? prefix->Length : 0u);
    if (Length == 0) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(Buffer, Length);
    if (Length < NAME_INFORMATION_HEADER_LENGTH) {
        return STATUS_BUFFER_OVERFLOW;
    }
    *(PULONG)Buffer = nameLength;
    if (Length - NAME_INFORMATION_HEADER_LENGTH < nameLength) {
        // The caller learns the length it needs; no part of the name is copied.
        *Information = NAME_INFORMATION_HEADER_LENGTH;
        return STATUS_BUFFER_OVERFLOW;
    }
    PUCHAR name = (PUCHAR)Buffer + NAME_INFORMATION_HEADER_LENGTH;
    if (prefix != NULL && prefix->Length != 0) {
        RtlCopyMemory(name, prefix->Buffer, prefix->Length);
        name += prefix->Length;
    }
    if (path->Length != 0) {
        RtlCopyMemory(name, path->Buffer, path->Length);
    }
    *Information = NAME_INFORMATION_HEADER_LENGTH + nameLength;
    return STATUS_SUCCESS;
}

// SendQuery: builds the query message with the FCB's path and parks the request for the service.
// Returns STATUS_PENDING when the request was parked, else the status to complete it with. The
// caller holds the FCB's main resource.
static NTSTATUS SendQuery(PDEVICE_OBJECT DeviceObject, struct VCB* Vcb, struct FCB* Fcb, struct CCB* Ccb, PIRP Irp,
                          PIO_STACK_LOCATION IrpSp) {
    ULONG nameLength = Fcb->FileName.Length;
    struct EventContext* message = AllocateEventContext(Vcb->Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH + nameLength, Ccb);
    if (message == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    message->Context = Ccb->UserContext;
    message->Operation.QueryInformation.FileInformationClass = (uint32_t)IrpSp->Parameters.QueryFile.FileInformationClass;
    message->Operation.QueryInformation.BufferLength = IrpSp->Parameters.QueryFile.Length;
    message->Operation.QueryInformation.FileNameLength = nameLength;
    if (nameLength != 0) {
        RtlCopyMemory(message->Operation.QueryInformation.FileName, Fcb->FileName.Buffer, nameLength);
    }
    return RegisterPendingRequest(DeviceObject, Irp, message, 0);
}

// PivraDispatchQueryInformation: answers the position and name classes from the file object and
// the FCB, answers nothing of the reserved files, and sends every other class to the service.
// Holds the FCB's main resource shared throughout. Completes the request unless it was parked,
// also when the body raises an expected exception.
NTSTATUS NTAPI PivraDispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT fileObject = irpSp->FileObject;
    struct VCB* vcb = GetVcb(DeviceObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG_PTR information = 0;
    struct FCB* fcb = NULL;
    BOOLEAN fcbAcquired = FALSE;
    SEH_TRY {
        if (fileObject == NULL || vcb == NULL) {
            SEH_LEAVE;
        }
        struct CCB* ccb = GetCcb(fileObject);
        if (!PivraCcbIsCurrent(vcb->Dcb, ccb)) {
            SEH_LEAVE;
        }
        fcb = ccb->Fcb;
        PivraNoteMajorFunction(fcb, IRP_MJ_QUERY_INFORMATION);
        LockFcb(fcb, FALSE, "PivraDispatchQueryInformation:79");
        fcbAcquired = TRUE;

        FILE_INFORMATION_CLASS informationClass = irpSp->Parameters.QueryFile.FileInformationClass;
        PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
        ULONG length = irpSp->Parameters.QueryFile.Length;
        if (informationClass == FilePositionInformation) {
            status = QueryPosition(fileObject, buffer, length, &information);
        } else if (informationClass == FileNameInformation || informationClass == FileNormalizedNameInformation) {
            status = QueryName(vcb->Dcb, fcb, informationClass, buffer, length, &information);
        } else if (fcb->BlockUserModeDispatch) {
            status = STATUS_SUCCESS;
        } else {
            status = SendQuery(DeviceObject, vcb, fcb, ccb, Irp, irpSp);
        }
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
    } SEH_END
    if (fcbAcquired) {
        UnlockFcb(fcb);
    }
    CompleteRequest(Irp, status, information);
    return status;
}

// PivraCompleteQueryInformation: see the header. Takes no lock: the reply's data goes to the
// request's own buffer, the context to its handle.
VOID PivraCompleteQueryInformation(IrpEntry* Entry, struct EventInformation* Reply) {
    PIRP irp = Entry->Irp;
    PIO_STACK_LOCATION irpSp = Entry->IrpSp;
    PFILE_OBJECT fileObject = Entry->FileObject;
    struct CCB* ccb = GetCcb(fileObject);
    ccb->UserContext = Reply->Context;

    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    ULONG length = irpSp->Parameters.QueryFile.Length;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR information = 0;
    if (length != 0 && buffer != NULL && Reply->BufferLength <= length) {
        RtlZeroMemory(buffer, length);
        RtlCopyMemory(buffer, Reply->Buffer, Reply->BufferLength);
        status = (NTSTATUS)Reply->Status;
        information = Reply->BufferLength;
        // The service cannot know where the handle stands: the position part is the driver's.
        if (!NT_ERROR(status) && irpSp->Parameters.QueryFile.FileInformationClass == FileAllInformation &&
            length >= ALL_INFORMATION_POSITION_OFFSET + POSITION_INFORMATION_LENGTH) {
            RtlCopyMemory((PUCHAR)buffer + ALL_INFORMATION_POSITION_OFFSET, &fileObject->CurrentByteOffset,
                          POSITION_INFORMATION_LENGTH);
        }
    }
    CompleteRequest(irp, status, information);
}
