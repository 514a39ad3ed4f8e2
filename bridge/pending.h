// Parking requests until the service answers: the entry of a parked request, its deadline, and
// the ways the operations park their requests.
#pragma once

#include "base/kernel.h"
#include "bridge/irp_list.h"
#include "bridge/event_message.h"

// The deadline of a request parked on a device that is not a volume (the global device).
#define GLOBAL_IRP_TIMEOUT_MS 15000

// Parks Irp in List under a new entry: STATUS_PENDING on success. Any other status leaves the
// request untouched for the caller to complete: STATUS_NO_SUCH_DEVICE when CheckUnmount is set and
// the volume is going away, STATUS_INSUFFICIENT_RESOURCES without an entry, STATUS_CANCELLED when
// the request was already cancelled.
NTSTATUS RegisterPendingIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SerialNumber, IrpList* List, ULONG Flags,
                            BOOLEAN CheckUnmount, NTSTATUS AsyncStatus);

// RegisterPendingIrp without setting List's not-empty event: the caller wakes the list's consumer
// itself when there is work for it.
NTSTATUS RegisterPendingIrpQuietly(PDEVICE_OBJECT DeviceObject, PIRP Irp, ULONG SerialNumber, IrpList* List,
                                   ULONG Flags, BOOLEAN CheckUnmount, NTSTATUS AsyncStatus);

// Parks a request of a volume with its message: the request waits in the mount's PendingIrp list,
// then the message goes to the service (DeliverOrQueueEventContext). Any status but STATUS_PENDING frees the message and
// leaves the request to the caller.
NTSTATUS RegisterPendingRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, struct EventContext* Context, ULONG Flags);

// The completion of a create's oplock wait (Context is the volume device): a failure parks the
// create for the time-out thread to finish, a success parks it to be dispatched again.
VOID NTAPI CreateOplockComplete(PVOID Context, PIRP Irp);
VOID RegisterFailedCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
VOID RegisterRetryCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Frees the full message that a large write carries until the service fetches it, if it still
// carries one.
VOID FreeFullWriteMessage(PIRP Irp);

// Sets the entry's deadline Milliseconds (at most 300000) of ticks from now.
VOID SetDeadline(IrpEntry* Entry, ULONG Milliseconds);
