// Fetching the full message of a large write: the service received a notice with the write's
// length only, and asks for the whole message by the notice's serial number.

#include "bridge/delivery.h"

#include "bridge/event_message.h"
#include "base/global.h"
#include "base/control_blocks.h"

// FetchWriteEvent: the input is the serial number (u32); the output is described by the request's
// MDL. Under the mount's PendingIrp spin lock, finds the parked write with that serial number and
// copies its full message into the output, then frees the message; the write stays parked for the
// service's reply. A parked request of that number that carries no full message (a second fetch,
// or the number of another operation) is refused with STATUS_INVALID_PARAMETER and left as it is.
// Nothing found: STATUS_CANCELLED, as for a write that was cancelled or timed out.
NTSTATUS FetchWriteEvent(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    if (irpSp->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG) ||
        Irp->AssociatedIrp.SystemBuffer == NULL) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG serialNumber = *(PULONG)Irp->AssociatedIrp.SystemBuffer;
    ULONG outputLength = irpSp->Parameters.DeviceIoControl.OutputBufferLength;
    IrpList* list = &vcb->Dcb->PendingIrp;
    NTSTATUS status = STATUS_CANCELLED;
    ULONG_PTR information = 0;

    KIRQL oldIrql;
    KeAcquireSpinLock(&list->SpinLock, &oldIrql);
    PLIST_ENTRY link = list->ListHead.Flink;
    while (link != &list->ListHead) {
        IrpEntry* entry = CONTAINING_RECORD(link, IrpEntry, ListEntry);
        link = link->Flink;
        if (entry->SerialNumber != serialNumber) {
            continue;
        }
        PIRP write = entry->Irp;
        if (write == NULL) {
            RemoveEntryList(&entry->ListEntry);
            FreeIrpEntry(entry);
            continue;
        }
        struct EventContext* full = (struct EventContext*)IRP_FULL_MESSAGE_SLOT(write);
        if (entry->IrpSp->MajorFunction != IRP_MJ_WRITE || full == NULL) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        if (IoSetCancelRoutine(write, IrpCancelRoutine) == NULL) {
            // Being cancelled: its cancel routine completes it and recycles the entry.
            IoSetCancelRoutine(write, NULL);
            RemoveEntryList(&entry->ListEntry);
            InitializeListHead(&entry->ListEntry);
            entry->CancelRoutineFreeMemory = TRUE;
            continue;
        }
        // The output is the MDL's pages. A request without an MDL has only the input-sized system
        // buffer, which cannot take the message: that is an output that cannot be mapped.
        status = STATUS_INSUFFICIENT_RESOURCES;
        if (outputLength >= full->Length && Irp->MdlAddress != NULL &&
            MmGetMdlByteCount(Irp->MdlAddress) >= full->Length) {
            PVOID output = MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
            if (output != NULL) {
                RtlCopyMemory(output, full, full->Length);
                information = full->Length;
                status = STATUS_SUCCESS;
            }
        }
        FreeEventContext(full);
        IRP_FULL_MESSAGE_SLOT(write) = NULL;
        break;
    }
    KeReleaseSpinLock(&list->SpinLock, oldIrql);

    Irp->IoStatus.Information = information;
    return status;
}
