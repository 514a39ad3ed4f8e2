// Delivering messages to the service: the service's parked wait requests, the mount's delivery
// thread and the pairing of waits with messages.

#include "bridge/delivery.h"

#include "bridge/event_message.h"
#include "bridge/pending.h"
#include "base/global.h"
#include "base/control_blocks.h"

// RegisterEventWait: parks the service's wait request until a message can be copied into it. The
// first wait of a volume tells create and volume queries that the service is there. The delivery
// thread is woken only when messages are queued for the wait; otherwise the next message's queuing
// thread hands it over (DeliverOrQueueEventContext). Once parked, the request may already be
// completed and gone: only the mount's lists are touched afterwards. Takes the locks of
// RegisterPendingIrp, then the PendingEvent and NotifyEvent spin locks, in that order.
NTSTATUS RegisterEventWait(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    struct VCB* vcb = GetVcb(DeviceObject);
    if (vcb == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsUnmountPendingVcb(vcb)) {
        return STATUS_NO_SUCH_DEVICE;
    }
    InterlockedExchange(&vcb->HasEventWait, 1);
    struct DCB* dcb = vcb->Dcb;
    NTSTATUS status = RegisterPendingIrpQuietly(DeviceObject, Irp, 0, &dcb->PendingEvent, 0, TRUE, 0);
    if (status == STATUS_PENDING) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&dcb->PendingEvent.SpinLock, &oldIrql);
        KeAcquireSpinLockAtDpcLevel(&dcb->NotifyEvent.SpinLock);
        if (!IsListEmpty(&dcb->NotifyEvent.ListHead) && !IsListEmpty(&dcb->PendingEvent.ListHead)) {
            KeSetEvent(&dcb->PendingEvent.NotEmpty, IO_NO_INCREMENT, FALSE);
        }
        KeReleaseSpinLockFromDpcLevel(&dcb->NotifyEvent.SpinLock);
        KeReleaseSpinLock(&dcb->PendingEvent.SpinLock, oldIrql);
    }
    return status;
}

// CopyMessageToWait: copies Message into the wait request of Entry, whose request the caller has
// taken, when its buffer holds the whole message: records the bytes copied in the entry's serial
// number (0: the buffer is too short, nothing copied) and returns whether it copied. Takes no lock.
static BOOLEAN CopyMessageToWait(IrpEntry* Entry, struct EventMessage* Message) {
    PIRP irp = Entry->Irp;
    ULONG outputLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    if (outputLength == 0 || buffer == NULL || outputLength < Message->Context.Length) {
        Entry->SerialNumber = 0;
        return FALSE;
    }
    RtlCopyMemory(buffer, &Message->Context, Message->Context.Length);
    Entry->SerialNumber = Message->Context.Length;
    return TRUE;
}

// CompleteTakenWaits: completes the wait requests of the entries in Taken, in order, and recycles
// the entries: STATUS_SUCCESS with the bytes their serial number carries, or
// STATUS_INSUFFICIENT_RESOURCES with nothing when it carries 0. Called with no lock held.
static VOID CompleteTakenWaits(PLIST_ENTRY Taken) {
    while (!IsListEmpty(Taken)) {
        IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(Taken), IrpEntry, ListEntry);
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

// DeliverOrQueueEventContext: holding the PendingEvent spin lock and then the NotifyEvent one (the
// delivery routine's order), gives the message to the oldest parked wait that takes it when no
// message is queued ahead of it, so that the service's order is the queuing order; waits on the
// way whose buffers are too short get nothing, as the delivery thread would have them, and a wait
// being cancelled is left to its cancel routine. Without a taker the message is queued and the
// delivery thread woken. The waits are completed, and a delivered message freed, after both locks
// are released. A closed NotifyEvent (the unmount) frees the message.
BOOLEAN DeliverOrQueueEventContext(struct DCB* Dcb, struct EventContext* Context) {
    IrpList* waits = &Dcb->PendingEvent;
    IrpList* messages = &Dcb->NotifyEvent;
    struct EventMessage* message = EVENT_MESSAGE_OF(Context);
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    BOOLEAN delivered = FALSE;
    BOOLEAN queued = FALSE;

    KIRQL oldIrql;
    KeAcquireSpinLock(&waits->SpinLock, &oldIrql);
    KeAcquireSpinLockAtDpcLevel(&messages->SpinLock);
    if (!messages->Closed) {
        if (IsListEmpty(&messages->ListHead)) {
            while (!delivered && !IsListEmpty(&waits->ListHead)) {
                IrpEntry* entry = CONTAINING_RECORD(RemoveHeadList(&waits->ListHead), IrpEntry, ListEntry);
                if (entry->Irp == NULL) {
                    FreeIrpEntry(entry);
                    continue;
                }
                if (!TakeParkedRequest(entry)) {
                    // The cancel routine is running; it completes the request and recycles the entry.
                    continue;
                }
                delivered = CopyMessageToWait(entry, message);
                InsertTailList(&taken, &entry->ListEntry);
            }
            if (IsListEmpty(&waits->ListHead)) {
                KeClearEvent(&waits->NotEmpty);
            }
        }
        if (!delivered) {
            InsertTailList(&messages->ListHead, &message->ListEntry);
            KeSetEvent(&messages->NotEmpty, IO_NO_INCREMENT, FALSE);
            queued = TRUE;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&messages->SpinLock);
    KeReleaseSpinLock(&waits->SpinLock, oldIrql);

    if (!queued) {
        if (delivered && message->DeliveryEvent != NULL) {
            KeSetEvent(message->DeliveryEvent, IO_NO_INCREMENT, FALSE);
        }
        FreeEventContext(Context);
    }
    CompleteTakenWaits(&taken);
    return delivered || queued;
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
            DeliverEvents(&dcb->PendingEvent, &dcb->NotifyEvent, FALSE);
        } else if (status == STATUS_WAIT_0 + DeliveryGlobalWaits || status == STATUS_WAIT_0 + DeliveryGlobalMessages) {
            DeliverEvents(&global->PendingService, &global->NotifyService, TRUE);
        } else {
            RetryPendingIrps(&dcb->PendingRetry);
        }
    }
    ExFreePoolWithTag(waitBlocks, PIVRA_POOL_TAG);
}

// MayReceive: whether the wait of Entry may receive Message. Waits of a mount (no caller recorded,
// no owner on the messages) take every message of their mount; a global wait takes the notices of
// its own user's mounts, or every notice when its caller is privileged.
static BOOLEAN MayReceive(IrpEntry* Entry, struct EventMessage* Message, BOOLEAN ByOwner) {
    return !ByOwner || CallerActsFor(&Entry->Caller, Message->OwnerSid);
}

// FirstWaitFor: the oldest wait of the list that may receive Message, or null. The caller holds
// the wait list's lock.
static IrpEntry* FirstWaitFor(IrpList* Waits, struct EventMessage* Message, BOOLEAN ByOwner) {
    for (PLIST_ENTRY link = Waits->ListHead.Flink; link != &Waits->ListHead; link = link->Flink) {
        IrpEntry* entry = CONTAINING_RECORD(link, IrpEntry, ListEntry);
        if (MayReceive(entry, Message, ByOwner)) {
            return entry;
        }
    }
    return NULL;
}

// DeliverEvents: holding the wait list's spin lock and then the message list's (the one nested
// pair of the bridge), pairs each message, oldest first, with the oldest wait request that may
// receive it, until no wait is left or no message has a taker. A wait request whose buffer is too
// short takes nothing and the message goes to the back of the queue; a request being cancelled is
// left to its cancel routine. The requests are completed after both locks are released. The
// driver-wide lists pair unmount notices only with waits of the user whose mount it was (or
// privileged ones), as ByOwner asks; a notice nobody may receive yet stays queued.
VOID DeliverEvents(IrpList* Waits, IrpList* Messages, BOOLEAN ByOwner) {
    LIST_ENTRY delivered;
    InitializeListHead(&delivered);

    KIRQL oldIrql;
    KeAcquireSpinLock(&Waits->SpinLock, &oldIrql);
    KeAcquireSpinLockAtDpcLevel(&Messages->SpinLock);
    PLIST_ENTRY messageLink = Messages->ListHead.Flink;
    while (messageLink != &Messages->ListHead && !IsListEmpty(&Waits->ListHead)) {
        struct EventMessage* message = CONTAINING_RECORD(messageLink, struct EventMessage, ListEntry);
        IrpEntry* entry = FirstWaitFor(Waits, message, ByOwner);
        if (entry == NULL) {
            // Nobody waiting may receive this one yet: it keeps its place.
            messageLink = messageLink->Flink;
            continue;
        }
        RemoveEntryList(&entry->ListEntry);

        PIRP irp = entry->Irp;
        if (irp == NULL) {
            FreeIrpEntry(entry);
            continue;
        }
        if (!TakeParkedRequest(entry)) {
            // The cancel routine is running; it completes the request and recycles the entry.
            continue;
        }

        PLIST_ENTRY nextLink = messageLink->Flink;
        RemoveEntryList(&message->ListEntry);
        InitializeListHead(&message->ListEntry);
        // The entry's serial number carries the bytes copied into its request to the completion.
        if (CopyMessageToWait(entry, message)) {
            if (message->DeliveryEvent != NULL) {
                KeSetEvent(message->DeliveryEvent, IO_NO_INCREMENT, FALSE);
            }
            FreeEventContext(&message->Context);
        } else {
            // Too short for it: the message waits at the back of the queue for a larger wait.
            InsertTailList(&Messages->ListHead, &message->ListEntry);
            if (nextLink == &Messages->ListHead) {
                nextLink = &message->ListEntry;
            }
        }
        messageLink = nextLink;
        InsertTailList(&delivered, &entry->ListEntry);
    }
    KeClearEvent(&Messages->NotEmpty);
    KeClearEvent(&Waits->NotEmpty);
    KeReleaseSpinLockFromDpcLevel(&Messages->SpinLock);
    KeReleaseSpinLock(&Waits->SpinLock, oldIrql);

    CompleteTakenWaits(&delivered);
}
