// Messages from the driver to the service: allocation, numbering, freeing and queueing, and the
// length check of the service's replies.

#include "bridge/event_message.h"

#include "base/global.h"
#include "base/caller_rights.h"
#include "base/control_blocks.h"

// AllocateEventMessage: allocates a zeroed message block for a message of Length bytes from
// non-paged pool, makes its links a one-element list and sets the message's Length. The caller
// owns the block until it queues or frees it. Takes no lock.
struct EventContext* AllocateEventMessage(ULONG Length) {
    // Every message carries at least the fixed part, and the block must not outgrow a ULONG size.
    if (Length < EVENT_CONTEXT_FIXED_LENGTH || Length > MAXULONG - FIELD_OFFSET(struct EventMessage, Context)) {
        return NULL;
    }
    SIZE_T blockSize = FIELD_OFFSET(struct EventMessage, Context) + (SIZE_T)Length;
    // Pool from ExAllocatePool2 comes zeroed: every field the creator does not set stays zero.
    struct EventMessage* message =
        (struct EventMessage*)ExAllocatePool2(POOL_FLAG_NON_PAGED, blockSize, PIVRA_POOL_TAG);
    if (message == NULL) {
        return NULL;
    }
    InitializeListHead(&message->ListEntry);
    message->Context.Length = Length;
    return &message->Context;
}

// AllocateEventContext: a message for a request of the mount: the header comes from the
// request's current stack location, its requester and, when given, the handle's flags; the
// serial number is the mount's counter after an atomic increment, taken last so that only a
// message that exists uses one. Takes no lock.
struct EventContext* AllocateEventContext(struct DCB* Dcb, PIRP Irp, ULONG Length, struct CCB* Ccb) {
    struct EventContext* context = AllocateEventMessage(Length);
    if (context == NULL) {
        return NULL;
    }
    PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(Irp);
    context->MountId = Dcb->MountId;
    context->MajorFunction = irpSp->MajorFunction;
    context->MinorFunction = irpSp->MinorFunction;
    context->Flags = irpSp->Flags;
    if (Ccb != NULL) {
        context->FileFlags = (uint32_t)Ccb->Flags;
    }
    context->ProcessId = IoGetRequestorProcessId(Irp);
    context->SerialNumber = (uint32_t)InterlockedIncrement(&Dcb->SerialNumber);
    return context;
}

// FreeEventContext: frees the block that holds the message; the message must be in no list.
VOID FreeEventContext(struct EventContext* Context) {
    struct EventMessage* message = EVENT_MESSAGE_OF(Context);
    FreePivraSid(message->OwnerSid);
    ExFreePoolWithTag(message, PIVRA_POOL_TAG);
}

// QueueEventContext: appends the message's block at the tail of List under the list's spin lock
// and sets the list's not-empty event, which wakes the mount's delivery thread. The lock is taken
// with KeAcquireSpinLock, as every other user of the list takes it: an interlocked list routine
// would take the same lock with interrupts disabled, and the two forms must not share a lock. The
// closed flag is read under the same lock that the closing takes, so no message slips in after.
BOOLEAN QueueEventContext(IrpList* List, struct EventContext* Context) {
    struct EventMessage* message = EVENT_MESSAGE_OF(Context);
    BOOLEAN queued = FALSE;
    KIRQL oldIrql;
    KeAcquireSpinLock(&List->SpinLock, &oldIrql);
    if (!List->Closed) {
        InsertTailList(&List->ListHead, &message->ListEntry);
        KeSetEvent(&List->NotEmpty, IO_NO_INCREMENT, FALSE);
        queued = TRUE;
    }
    KeReleaseSpinLock(&List->SpinLock, oldIrql);
    if (!queued) {
        FreeEventContext(Context);
    }
    return queued;
}

// DiscardEventMessages: closes the list and takes its messages under the spin lock, then frees
// them with no lock held.
VOID DiscardEventMessages(IrpList* List) {
    LIST_ENTRY discarded;
    InitializeListHead(&discarded);
    KIRQL oldIrql;
    KeAcquireSpinLock(&List->SpinLock, &oldIrql);
    List->Closed = TRUE;
    while (!IsListEmpty(&List->ListHead)) {
        InsertTailList(&discarded, RemoveHeadList(&List->ListHead));
    }
    KeClearEvent(&List->NotEmpty);
    KeReleaseSpinLock(&List->SpinLock, oldIrql);
    while (!IsListEmpty(&discarded)) {
        struct EventMessage* message = CONTAINING_RECORD(RemoveHeadList(&discarded), struct EventMessage, ListEntry);
        FreeEventContext(&message->Context);
    }
}

// CheckEventInformationLength: the service's reply is refused unless it holds its fixed part and
// the data its BufferLength announces. BufferLength is read only once the fixed part is known to
// be there; the sum is taken in 64 bits so that a huge BufferLength cannot wrap.
NTSTATUS CheckEventInformationLength(const struct EventInformation* Reply, ULONG InputLength) {
    if (Reply == NULL || InputLength < EVENT_INFORMATION_FIXED_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if ((ULONG64)EVENT_INFORMATION_HEADER_LENGTH + Reply->BufferLength > InputLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}
