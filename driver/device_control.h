// Device-control routing and the global device's control requests.
#pragma once

#include "driver/driver.h"

DRIVER_DISPATCH PivraDispatchDeviceControl;
NTSTATUS PivraGlobalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS PivraDiskDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The global device's handlers.
NTSTATUS RegisterGlobalEventWait(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS GetMountList(PDEVICE_OBJECT DeviceObject, PIRP Irp, PivraGlobal* Global);

// IOCTL_GET_ACCESS_TOKEN on a volume: a handle to the token of a pending create's requester, with
// the access to query, impersonate and duplicate it.
NTSTATUS GetAccessToken(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// The process-wide debug-mode word that IOCTL_SET_DEBUG_MODE writes (privileged callers only);
// nothing depends on it.
extern ULONG PivraDebugMode;
