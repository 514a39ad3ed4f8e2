// The mount request's helpers: the delivery thread of a new mount and the owner comparison that
// decides whether an existing mount may be replaced.

#include "mount/mount_request.h"

#include "bridge/delivery.h"
#include "mount/system_thread.h"

// StartDeliveryThread: the stop event is reset and the thread started with the DCB as its context.
NTSTATUS StartDeliveryThread(struct DCB* Dcb) {
    KeClearEvent(&Dcb->DeliveryThreadStopEvent);
    return StartReferencedSystemThread(EventDeliveryThread, Dcb, &Dcb->DeliveryThreadStopEvent, &Dcb->DeliveryThread);
}

// QueryDeviceOwner: opens a kernel handle to the device for READ_CONTROL, asks for the owner's
// length, then for the owner. Owns the handle (handleOpened) and, until it is returned, the
// descriptor, both released in the one clean-up block. Takes no lock.
PSECURITY_DESCRIPTOR QueryDeviceOwner(PCWSTR Label, PDEVICE_OBJECT DeviceObject, PULONG Length) {
    struct Logger logger = {DeviceObject->DriverObject, 0};
    HANDLE handle = NULL;
    BOOLEAN handleOpened = FALSE;
    PSECURITY_DESCRIPTOR descriptor = NULL;
    PSECURITY_DESCRIPTOR owner = NULL;
    ULONG length = 0;

    SEH_TRY {
        NTSTATUS status = ObOpenObjectByPointer(DeviceObject, OBJ_KERNEL_HANDLE, NULL, READ_CONTROL, NULL,
                                                KernelMode, &handle);
        if (!NT_SUCCESS(status)) {
            LogInfo(&logger, L"Failed to open device: %s, status: 0x%x", Label, status);
            SEH_LEAVE;
        }
        handleOpened = TRUE;
        status = ZwQuerySecurityObject(handle, OWNER_SECURITY_INFORMATION, NULL, 0, &length);
        if (status != STATUS_BUFFER_TOO_SMALL) {
            LogInfo(&logger, L"Failed to query for owner length of device: %s, status: 0x%x", Label, status);
            SEH_LEAVE;
        }
        descriptor = (PSECURITY_DESCRIPTOR)ExAllocatePool2(POOL_FLAG_NON_PAGED, length, PIVRA_POOL_TAG);
        if (descriptor == NULL) {
            SEH_LEAVE;
        }
        status = ZwQuerySecurityObject(handle, OWNER_SECURITY_INFORMATION, descriptor, length, &length);
        if (!NT_SUCCESS(status)) {
            LogInfo(&logger, L"Failed to query for owner of device: %s, status: 0x%x", Label, status);
            SEH_LEAVE;
        }
        *Length = length;
        owner = descriptor;
        descriptor = NULL;
    } SEH_FINALLY {
        if (descriptor != NULL) {
            ExFreePoolWithTag(descriptor, PIVRA_POOL_TAG);
        }
        if (handleOpened) {
            ZwClose(handle);
        }
    } SEH_END
    return owner;
}

// HaveSameOwner: both owners are queried and compared byte for byte; both are freed in every case.
BOOLEAN HaveSameOwner(PDEVICE_OBJECT NewDevice, PDEVICE_OBJECT OldDevice) {
    struct Logger logger = {NewDevice->DriverObject, 0};
    ULONG newLength = 0;
    ULONG oldLength = 0;
    BOOLEAN same = FALSE;
    PSECURITY_DESCRIPTOR newOwner = QueryDeviceOwner(L"new device", NewDevice, &newLength);
    PSECURITY_DESCRIPTOR oldOwner = newOwner != NULL ? QueryDeviceOwner(L"old device", OldDevice, &oldLength) : NULL;
    if (newOwner != NULL && oldOwner != NULL) {
        if (newLength != oldLength || RtlCompareMemory(newOwner, oldOwner, newLength) != newLength) {
            LogInfo(&logger, L"Retrieved device owners and they do not match.");
        } else {
            same = TRUE;
        }
    }
    if (newOwner != NULL) {
        ExFreePoolWithTag(newOwner, PIVRA_POOL_TAG);
    }
    if (oldOwner != NULL) {
        ExFreePoolWithTag(oldOwner, PIVRA_POOL_TAG);
    }
    return same;
}
