// The driver's top: loading, unloading and the dispatch of requests to the operations, the
// mount and the bridge.
#pragma once

#include "base/global.h"

// Loading and unloading.
extern "C" DRIVER_INITIALIZE DriverEntry;
DRIVER_UNLOAD PivraUnload;
NTSTATUS CreateGlobalDevices(PDRIVER_OBJECT DriverObject, PivraGlobal** Global);
VOID DeleteGlobalDevices(PivraGlobal* Global);
NTSTATUS StartDeviceDeleteThread(PivraGlobal* Global);

// Dispatch.
DRIVER_DISPATCH PivraTopLevelDispatch;
NTSTATUS PivraRouteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
LONG ExceptionFilter(PEXCEPTION_POINTERS ExceptionPointers);
NTSTATUS ExceptionHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS ExceptionCode);
DRIVER_DISPATCH PivraDispatchShutdown;
DRIVER_DISPATCH PivraDispatchPnp;
// Finishes a parked create as if the service had failed it with Status, in the frame of a dispatch.
PIVRA_CREATE_FINISHER CompleteCreateWithStatus;
