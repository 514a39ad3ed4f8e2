// Security: the descriptors of files belong to the service; queries and changes go to it, and a
// queried descriptor is checked before it reaches the caller.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchQuerySecurity;
DRIVER_DISPATCH PivraDispatchSetSecurity;

// Copies the service's descriptor into the caller's buffer once it is found valid and whole, or
// reports the size needed, and completes the request.
VOID PivraCompleteQuerySecurity(IrpEntry* Entry, struct EventInformation* Reply);
// Completes a security change with the service's status.
VOID PivraCompleteSetSecurity(IrpEntry* Entry, struct EventInformation* Reply);
