// Delivering messages to the service, fetching large writes, and cancelling parked requests.
#pragma once

#include "base/kernel.h"
#include "bridge/irp_list.h"

struct DCB;

// The IOCTL_EVENT_WAIT handler: parks the service's wait request in the mount's PendingEvent list.
NTSTATUS RegisterEventWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The body of a mount's delivery thread (Context is the DCB); it ends when the DCB's
// DeliveryThreadStopEvent is set.
VOID NTAPI EventDeliveryThread(PVOID Context);

// Pairs parked wait requests of Waits with messages of Messages, oldest first, and completes the
// wait requests: each receives one whole message, or none when its buffer is too short. ByOwner: a
// message goes only to a wait whose caller acts for the message's owner (the unmount notices).
VOID DeliverEvents(IrpList* Waits, IrpList* Messages, BOOLEAN ByOwner);

// Hands a message of the mount to the service: straight into the oldest parked wait request that
// can take it, in the calling thread, when one is parked and no message is queued ahead; otherwise
// queued in the mount's NotifyEvent list for the delivery thread. Owns the message: delivered,
// queued, or freed when the list is closed (FALSE).
BOOLEAN DeliverOrQueueEventContext(struct DCB* Dcb, struct EventContext* Context);

// Takes every entry out of List whose request the caller now owns and appends it to Local.
VOID TakeCancellableEntries(IrpList* List, PLIST_ENTRY Local);

// Closes List for good (nothing is parked in it afterwards) and completes every request parked in
// it with STATUS_CANCELLED.
VOID CancelPendingIrps(IrpList* List);

// Dispatches every create parked in List again.
VOID RetryPendingIrps(IrpList* List);

// The IOCTL_EVENT_FETCH_WRITE handler: copies the full message of a parked large write.
NTSTATUS FetchWriteEvent(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The cancel routines of parked requests, installed by RegisterPendingIrp.
DRIVER_CANCEL IrpCancelRoutine;
DRIVER_CANCEL CreateCancelRoutine;
