// Directory control: listings, which the service fills, a single-name lookup answered from the
// open files, and watches of a directory, which the change-notification package keeps.
#pragma once

#include "base/control_blocks.h"
#include "include/events.h"

DRIVER_DISPATCH PivraDispatchDirectoryControl;

// Sends a listing of the handle's directory to the service: the directory's path, the search
// pattern fixed by the handle's first listing and the position to continue from. STATUS_PENDING
// once the request is parked; any other status is for the caller to complete the request with.
NTSTATUS PivraQueryDirectory(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Answers a single-entry FileNamesInformation listing whose name is open on the volume with that
// name as the open file spells it, without the service: STATUS_SUCCESS with the entry's size in
// the request's IoStatus.Information, or STATUS_BUFFER_OVERFLOW for a buffer that cannot take it.
// Any other status means the service must answer. Fcb is the directory's.
NTSTATUS PivraOptimizeSingleNameSearch(PIRP Irp, PIO_STACK_LOCATION IrpSp, struct VCB* Vcb, struct FCB* Fcb);

// Parks a watch of the handle's directory with the change-notification package: STATUS_PENDING,
// the package owns the request. STATUS_INVALID_PARAMETER for a handle that is not a directory's.
NTSTATUS PivraNotifyChangeDirectory(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Applies the service's answer to a listing: copies its entries into the caller's buffer, keeps
// the position and the handle's context, and completes the request.
VOID PivraCompleteDirectoryControl(IrpEntry* Entry, struct EventInformation* Reply);
