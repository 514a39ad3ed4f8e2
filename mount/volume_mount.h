// The volume mount: the driver's file-system control requests and the mount of a volume device on
// one of its disk devices.
#pragma once

#include "mount/control_blocks.h"

// Set (OR 1) by every successful mount, never cleared.
extern volatile LONG VolumeMountedOnce;

DRIVER_DISPATCH PivraDispatchFileSystemControl;
NTSTATUS PivraMountVolume(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// A volume's file-system control codes (IRP_MN_USER_FS_REQUEST). Clears *Irp when the request was
// handed on and must not be completed by the caller.
NTSTATUS PivraUserFsRequest(PDEVICE_OBJECT DeviceObject, PIRP* Irp, PULONG_PTR Information);

// Whether a device extension is a DCB; logs why not.
BOOLEAN IsPivraDcb(PVOID Extension, struct Logger* Logger);

// Starts the mount's time-out thread and keeps a reference to it in the DCB.
NTSTATUS StartTimeoutThread(struct DCB* Dcb);

// Registers a network mount's device name with the multiple-UNC provider (from a system thread,
// waited for). A mount with an empty UNC name is not registered.
NTSTATUS RegisterUncProvider(struct DCB* Dcb);
