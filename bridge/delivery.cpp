// Delivering messages to the service: the service's parked wait requests, the mount's delivery
// thread and the pairing of waits with messages.

#include "bridge/delivery.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "driver/driver.h"
#include "mount/control_blocks.h"

// RegisterEventWait: parks the service's wait request until a message can be copied into it. The
// first wait of a volume tells create and volume queries that the service is there. Takes the
// locks of RegisterPendingIrp.
NTSTATUS RegisterEventWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsUnmountPendingVcb(vcb)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    vcb->HasEventWait = 1;
    return RegisterPendingIrp(DeviceObject, Irp, 0, &vcb->Dcb->PendingEvent, 0, TRUE, 0);
}

// The objects the delivery thread waits on; the lowest signalled index wins.
enum DeliveryWaitIndex {
    DeliveryStop,
    DeliveryMessages,
    DeliveryWaits,
    DeliveryGlobalWaits,
    DeliveryGlobalMessages,
    DeliveryRetries,
    DeliveryObjectCount
};

// EventDeliveryThread: waits for the stop event or for either side of the mount's or the driver's
// wait and message lists, or for creates to retry, and serves what woke it. Every mount's thread
// also serves the driver-wide lists, so unmount notices reach the service while any mount lives.
// Owns its wait blocks; takes the locks of DeliverEvents and RetryPendingIrps.
VOID NTAPI EventDeliveryThread(PVOID Context) {
    struct DCB* dcb = (struct DCB*)Context;
    PivraGlobal* global = dcb->Global;
    PKWAIT_BLOCK waitBlocks = (PKWAIT_BLOCK)ExAllocatePool2(
        POOL_FLAG_NON_PAGED, sizeof(KWAIT_BLOCK) * DeliveryObjectCount, PIVRA_POOL_TAG);
    if (waitBlocks == NULL) {
        return;
    }
    PVOID objects[DeliveryObjectCount] = {
        &dcb->DeliveryThreadStopEvent,     &dcb->NotifyEvent.NotEmpty,       &dcb->PendingEvent.NotEmpty,
        &global->PendingService.NotEmpty, &global->NotifyService.NotEmpty, &dcb->PendingRetry.NotEmpty,
    };
    for (;;) {
        NTSTATUS status = KeWaitForMultipleObjects(DeliveryObjectCount, objects, WaitAny, Executive, KernelMode,
                                                   FALSE, NULL, waitBlocks);
        if (status == STATUS_WAIT_0 + DeliveryStop) {
            break;
        }
        if (status == STATUS_WAIT_0 + DeliveryMessages || status == STATUS_WAIT_0 + DeliveryWaits) {
            DeliverEvents(&dcb->PendingEvent, &dcb->NotifyEvent);
        } else if (status == STATUS_WAIT_0 + DeliveryGlobalWaits || status == STATUS_WAIT_0 + DeliveryGlobalMessages) {
            DeliverEvents(&global->PendingService, &global->NotifyService);
        } else {
            RetryPendingIrps(&dcb->PendingRetry);
        }
    }
    ExFreePoolWithTag(waitBlocks, PIVRA_POOL_TAG);
}

// DeliverEvents: holding the wait list's spin lock and then the message list's (the one nested
// pair of the bridge), pairs the oldest message with the oldest wait request until either list is
// empty. A wait request whose buffer is too short takes nothing and the message goes to the back
// of the queue; a request being cancelled is left to its cancel routine. The requests are
// completed after both locks are released.
VOID DeliverEvents(IrpList* Waits, IrpList* Messages) {
    LIST_ENTRY delivered;
    InitializeListHead(&delivered);

    KIRQL oldIrql;
    KeAcquireSpinLock(&Waits->SpinLock, &oldIrql);
    KeAcquireSpinLockAtDpcLevel(&Messages->SpinLock);
    while (!IsListEmpty(&Messages->ListHead) && !IsListEmpty(&Waits->ListHead)) {
        struct EventMessage* message =
            CONTAINING_RECORD(RemoveHeadList(&Messages->ListHead), struct EventMessage, ListEntry);
        InitializeListHead(&message->ListEntry);
        IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(&Waits->ListHead), IrpEntry, ListEntry);

        PIRP irp = entry->Irp;
        if (irp == NULL) {
            FreeIrpEntry(entry);
            InsertTailList(&Messages->ListHead, &message->ListEntry);
            continue;
        }
        if (!TakeParkedRequest(entry)) {
            // The cancel routine is running; it completes the request and recycles the entry.
            InsertTailList(&Messages->ListHead, &message->ListEntry);
            continue;
        }

        ULONG outputLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
        PVOID buffer = irp->AssociatedIrp.SystemBuffer;
        // The entry's serial number carries the bytes copied into its request to the completion.
        if (outputLength != 0 && buffer != NULL && outputLength >= message->Context.Length) {
            RtlCopyMemory(buffer, &message->Context, message->Context.Length);
            entry->SerialNumber = message->Context.Length;
            if (message->DeliveryEvent != NULL) {
                KeSetEvent(message->DeliveryEvent, IO_NO_INCREMENT, FALSE);
            }
            FreeEventContext(&message->Context);
        } else {
            entry->SerialNumber = 0;
            InsertTailList(&Messages->ListHead, &message->ListEntry);
        }
        InsertTailList(&delivered, &entry->ListEntry);
    }
    KeClearEvent(&Messages->NotEmpty);
    KeClearEvent(&Waits->NotEmpty);
    KeReleaseSpinLockFromDpcLevel(&Messages->SpinLock);
    KeReleaseSpinLock(&Waits->SpinLock, oldIrql);

    while (!IsListEmpty(&delivered)) {
        IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(&delivered), IrpEntry, ListEntry);
        PIRP irp = entry->Irp;
        ULONG copied = entry->SerialNumber;
        FreeIrpEntry(entry);
        if (copied != 0) {
            CompleteRequest(irp, STATUS_SUCCESS, copied);
        } else {
            CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
    }
}
