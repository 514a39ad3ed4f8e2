// Volume information: the common classes answered by the driver until the service first waits for
// work, the device class always, the rest by the service; the volume label kept in the DCB and put
// into the service's answers.

#include "ops/volume_information.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "files/fcb.h"

// The built-in answers, until the service is ready.
#define BUILTIN_VOLUME_SERIAL_NUMBER 0x19831116u
#define BUILTIN_VOLUME_LABEL L"QUELMOVINTAFS"
#define BUILTIN_VOLUME_ANSWER_LENGTH 48u
#define BUILTIN_TOTAL_ALLOCATION_UNITS 0x200000
#define BUILTIN_AVAILABLE_ALLOCATION_UNITS 0x100000
#define BUILTIN_BYTES_PER_SECTOR 512u
#define BUILTIN_FILE_SYSTEM_ATTRIBUTES \
    (FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES | FILE_SUPPORTS_HARD_LINKS)
#define BUILTIN_MAXIMUM_COMPONENT_NAME_LENGTH 256
#define BUILTIN_FILE_SYSTEM_NAME L"NTFS"
#define BUILTIN_ATTRIBUTE_ANSWER_LENGTH 22u

// Where a volume answer's label starts, and the fixed parts of the two variable answers.
#define VOLUME_LABEL_OFFSET 18u
#define VOLUME_FIXED_LENGTH ((ULONG)sizeof(FILE_FS_VOLUME_INFORMATION))
#define ATTRIBUTE_FIXED_LENGTH ((ULONG)sizeof(FILE_FS_ATTRIBUTE_INFORMATION))
#define ATTRIBUTE_NAME_OFFSET 12u

// AnswerBuiltIn: the driver's own answer to the volume, size and attribute classes. A buffer too
// short for the class's fixed part gets STATUS_BUFFER_OVERFLOW and nothing; one that holds the
// fixed part but not the name gets the fixed part and STATUS_BUFFER_OVERFLOW. Takes no lock.
static NTSTATUS AnswerBuiltIn(FS_INFORMATION_CLASS InformationClass, PUCHAR Buffer, ULONG Length,
                              PULONG_PTR Information) {
    if (Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (InformationClass == FileFsVolumeInformation) {
        static const WCHAR label[] = BUILTIN_VOLUME_LABEL;
        if (Length < VOLUME_FIXED_LENGTH) {
            return STATUS_BUFFER_OVERFLOW;
        }
        PFILE_FS_VOLUME_INFORMATION volume = (PFILE_FS_VOLUME_INFORMATION)Buffer;
        ULONG room = Length < BUILTIN_VOLUME_ANSWER_LENGTH ? Length : BUILTIN_VOLUME_ANSWER_LENGTH;
        RtlZeroMemory(Buffer, room);
        volume->VolumeCreationTime.QuadPart = 0;
        volume->VolumeSerialNumber = BUILTIN_VOLUME_SERIAL_NUMBER;
        volume->VolumeLabelLength = sizeof(label) - sizeof(WCHAR);
        volume->SupportsObjects = FALSE;
        if (Length < BUILTIN_VOLUME_ANSWER_LENGTH) {
            *Information = VOLUME_FIXED_LENGTH;
            return STATUS_BUFFER_OVERFLOW;
        }
        RtlCopyMemory(Buffer + VOLUME_LABEL_OFFSET, label, sizeof(label) - sizeof(WCHAR));
        *Information = BUILTIN_VOLUME_ANSWER_LENGTH;
        return STATUS_SUCCESS;
    }
    if (InformationClass == FileFsSizeInformation) {
        if (Length < sizeof(FILE_FS_SIZE_INFORMATION)) {
            return STATUS_BUFFER_OVERFLOW;
        }
        PFILE_FS_SIZE_INFORMATION size = (PFILE_FS_SIZE_INFORMATION)Buffer;
        RtlZeroMemory(size, sizeof(*size));
        size->TotalAllocationUnits.QuadPart = BUILTIN_TOTAL_ALLOCATION_UNITS;
        size->AvailableAllocationUnits.QuadPart = BUILTIN_AVAILABLE_ALLOCATION_UNITS;
        size->SectorsPerAllocationUnit = 1;
        size->BytesPerSector = BUILTIN_BYTES_PER_SECTOR;
        *Information = sizeof(FILE_FS_SIZE_INFORMATION);
        return STATUS_SUCCESS;
    }
    // FileFsAttributeInformation
    static const WCHAR name[] = BUILTIN_FILE_SYSTEM_NAME;
    if (Length < ATTRIBUTE_FIXED_LENGTH) {
        return STATUS_BUFFER_OVERFLOW;
    }
    PFILE_FS_ATTRIBUTE_INFORMATION attribute = (PFILE_FS_ATTRIBUTE_INFORMATION)Buffer;
    ULONG room = Length < BUILTIN_ATTRIBUTE_ANSWER_LENGTH ? Length : BUILTIN_ATTRIBUTE_ANSWER_LENGTH;
    RtlZeroMemory(Buffer, room);
    attribute->FileSystemAttributes = BUILTIN_FILE_SYSTEM_ATTRIBUTES;
    attribute->MaximumComponentNameLength = BUILTIN_MAXIMUM_COMPONENT_NAME_LENGTH;
    attribute->FileSystemNameLength = sizeof(name) - sizeof(WCHAR);
    if (Length < BUILTIN_ATTRIBUTE_ANSWER_LENGTH) {
        *Information = ATTRIBUTE_FIXED_LENGTH;
        return STATUS_BUFFER_OVERFLOW;
    }
    RtlCopyMemory(Buffer + ATTRIBUTE_NAME_OFFSET, name, sizeof(name));
    *Information = BUILTIN_ATTRIBUTE_ANSWER_LENGTH;
    return STATUS_SUCCESS;
}

// SendVolumeQuery: builds the volume message and parks the request for the service. Returns
// STATUS_PENDING when parked, else the status to complete it with. Takes no lock.
static NTSTATUS SendVolumeQuery(PDEVICE_OBJECT DeviceObject, struct VCB* Vcb, PIRP Irp, PIO_STACK_LOCATION IrpSp) {
    struct CCB* ccb = GetCcb(IrpSp->FileObject);
    if (ccb != NULL && !PivraCcbIsCurrent(Vcb->Dcb, ccb)) {
        return STATUS_INVALID_PARAMETER;
    }
    struct EventContext* message = AllocateEventContext(Vcb->Dcb, Irp, EVENT_CONTEXT_FIXED_LENGTH, NULL);
    if (message == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (ccb != NULL) {
        message->Context = ccb->UserContext;
        message->FileFlags = (uint32_t)ccb->Flags;
    }
    message->Operation.QueryVolume.FsInformationClass = (uint32_t)IrpSp->Parameters.QueryVolume.FsInformationClass;
    message->Operation.QueryVolume.BufferLength = IrpSp->Parameters.QueryVolume.Length;
    return RegisterPendingRequest(DeviceObject, Irp, message, 0);
}

// PivraDispatchQueryVolumeInformation: answers the device class from the DCB, the volume, size and
// attribute classes itself until the service has waited for work, and sends those and the full
// size class to the service afterwards; every other class is refused. A volume answer shorter than
// its fixed part is refused before the service sees it, so that the label never lands outside the
// caller's buffer. Takes no lock. Completes the request unless it was parked, also when the body
// raises an expected exception.
NTSTATUS NTAPI PivraDispatchQueryVolumeInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct VCB* vcb = GetVcb(DeviceObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    ULONG_PTR information = 0;
    SEH_TRY {
        if (vcb == NULL || irpSp->FileObject == NULL) {
            SEH_LEAVE;
        }
        FS_INFORMATION_CLASS informationClass = irpSp->Parameters.QueryVolume.FsInformationClass;
        PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
        ULONG length = irpSp->Parameters.QueryVolume.Length;
        switch (informationClass) {
            case FileFsDeviceInformation:
                if (length < sizeof(FILE_FS_DEVICE_INFORMATION)) {
                    status = STATUS_BUFFER_TOO_SMALL;
                    information = sizeof(FILE_FS_DEVICE_INFORMATION);
                } else if (buffer != NULL) {
                    PFILE_FS_DEVICE_INFORMATION device = (PFILE_FS_DEVICE_INFORMATION)buffer;
                    device->DeviceType = vcb->Dcb->DeviceType;
                    device->Characteristics = vcb->Dcb->DeviceCharacteristics;
                    status = STATUS_SUCCESS;
                    information = sizeof(FILE_FS_DEVICE_INFORMATION);
                }
                break;
            case FileFsVolumeInformation:
            case FileFsSizeInformation:
            case FileFsAttributeInformation:
                if (ReadAcquire(&vcb->HasEventWait) == 0) {
                    status = AnswerBuiltIn(informationClass, buffer, length, &information);
                } else if (informationClass == FileFsVolumeInformation && length < VOLUME_FIXED_LENGTH) {
                    status = STATUS_BUFFER_OVERFLOW;
                } else {
                    status = SendVolumeQuery(DeviceObject, vcb, Irp, irpSp);
                }
                break;
            case FileFsFullSizeInformation:
                status = SendVolumeQuery(DeviceObject, vcb, Irp, irpSp);
                break;
            default:
                break;
        }
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
        information = 0;
    } SEH_END
    CompleteRequest(Irp, status, information);
    return status;
}

// LabelBytes: the byte length of a zero-terminated label.
static ULONG LabelBytes(PCWSTR Label) {
    ULONG units = 0;
    while (Label[units] != L'\0') {
        units++;
    }
    return units * (ULONG)sizeof(WCHAR);
}

// PivraCompleteQueryVolumeInformation: see the header. Reads the DCB's label under the DCB's
// resource, exclusive, so that a label being replaced is never read.
VOID PivraCompleteQueryVolumeInformation(IrpEntry* Entry, struct EventInformation* Reply,
                                         PDEVICE_OBJECT VolumeDeviceObject) {
    PIRP irp = Entry->Irp;
    PIO_STACK_LOCATION irpSp = Entry->IrpSp;
    struct VCB* vcb = GetVcb(VolumeDeviceObject);
    PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    ULONG length = irpSp->Parameters.QueryVolume.Length;
    FS_INFORMATION_CLASS informationClass = irpSp->Parameters.QueryVolume.FsInformationClass;
    if (length == 0 || buffer == NULL || Reply->BufferLength > length || vcb == NULL) {
        CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    RtlZeroMemory(buffer, length);
    RtlCopyMemory(buffer, Reply->Buffer, Reply->BufferLength);
    ULONG_PTR information = Reply->BufferLength;

    if (informationClass == FileFsAttributeInformation && length >= ATTRIBUTE_FIXED_LENGTH &&
        (VolumeDeviceObject->Characteristics & FILE_READ_ONLY_DEVICE) != 0) {
        ((PFILE_FS_ATTRIBUTE_INFORMATION)buffer)->FileSystemAttributes |= FILE_READ_ONLY_VOLUME;
    }
    // The dispatch sends no volume query shorter than the fixed part.
    if (informationClass == FileFsVolumeInformation && length >= VOLUME_FIXED_LENGTH) {
        struct DCB* dcb = vcb->Dcb;
        KeEnterCriticalRegion();
        ExAcquireResourceExclusiveLite(&dcb->Resource, TRUE);
        if (dcb->VolumeLabel != NULL) {
            ULONG labelBytes = LabelBytes(dcb->VolumeLabel);
            ULONG room = length - VOLUME_LABEL_OFFSET;
            ULONG n = labelBytes < room ? labelBytes : room;
            RtlZeroMemory(buffer + VOLUME_LABEL_OFFSET, room);
            ((PFILE_FS_VOLUME_INFORMATION)buffer)->VolumeLabelLength = n;
            RtlCopyMemory(buffer + VOLUME_LABEL_OFFSET, dcb->VolumeLabel, n);
            information = VOLUME_LABEL_OFFSET + n;
        }
        ExReleaseResourceLite(&dcb->Resource);
        KeLeaveCriticalRegion();
    }
    CompleteRequest(irp, (NTSTATUS)Reply->Status, information);
}

// SetLabel: replaces the DCB's label with the one in a FileFsLabelInformation record, under the
// DCB's resource, exclusive. A label longer than the record that carries it is refused. Without
// memory the DCB is left without a label.
static NTSTATUS SetLabel(struct DCB* Dcb, PFILE_FS_LABEL_INFORMATION Label, ULONG Length) {
    ULONG labelLength = Label->VolumeLabelLength;
    if (labelLength > Length - FIELD_OFFSET(FILE_FS_LABEL_INFORMATION, VolumeLabel)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&Dcb->Resource, TRUE);
    if (Dcb->VolumeLabel != NULL) {
        ExFreePoolWithTag(Dcb->VolumeLabel, PIVRA_POOL_TAG);
        Dcb->VolumeLabel = NULL;
    }
    PWCHAR copy = (PWCHAR)ExAllocatePool2(POOL_FLAG_NON_PAGED, labelLength + sizeof(WCHAR), PIVRA_POOL_TAG);
    if (copy == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlCopyMemory(copy, Label->VolumeLabel, labelLength);
        copy[labelLength / sizeof(WCHAR)] = L'\0';
        Dcb->VolumeLabel = copy;
    }
    ExReleaseResourceLite(&Dcb->Resource);
    KeLeaveCriticalRegion();
    return status;
}

// PivraDispatchSetVolumeInformation: the label is set in the DCB; every other class is refused.
// Nothing reaches the service. Takes the DCB's resource for the label. Completes the request.
NTSTATUS NTAPI PivraDispatchSetVolumeInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    struct VCB* vcb = GetVcb(DeviceObject);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SEH_TRY {
        PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
        ULONG length = irpSp->Parameters.SetVolume.Length;
        if (vcb != NULL && irpSp->Parameters.SetVolume.FsInformationClass == FileFsLabelInformation &&
            length >= sizeof(FILE_FS_LABEL_INFORMATION) && buffer != NULL) {
            status = SetLabel(vcb->Dcb, (PFILE_FS_LABEL_INFORMATION)buffer, length);
        }
    } SEH_EXCEPT(FsRtlIsNtstatusExpected(GetExceptionCode()) ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        status = GetExceptionCode();
    } SEH_END
    CompleteRequest(Irp, status, 0);
    return status;
}
