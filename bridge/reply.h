// Routing the service's replies to the parked requests they answer.
#pragma once

#include "base/kernel.h"
#include "bridge/irp_list.h"
#include "include/events.h"

// The IOCTL_EVENT_REPLY handler: finds the parked request of the reply's serial number, takes it
// from its list and hands it with the reply to the completion of its major function.
NTSTATUS PivraRouteReply(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Whether a completion can pass the service's status on to a request (STATUS_PENDING it cannot).
BOOLEAN IsCompletionStatus(NTSTATUS Status);

// The completion for operations whose own completion does not exist yet: the request is completed
// with the reply's status and no data.
PIVRA_REPLY_COMPLETION PivraCompleteWithReplyStatus;

// The IOCTL_RESET_TIMEOUT handler: gives a parked request a new deadline.
NTSTATUS ResetPendingTimeout(PDEVICE_OBJECT DeviceObject, PIRP Irp);
