// The mount request: the routines it uses to start a mount's delivery thread and to tell whether
// an existing mount at the same mount point belongs to the same owner.
#pragma once

#include "mount/control_blocks.h"
#include "mount/mount_entry.h"

// Starts the mount's message-delivery thread and keeps a reference to it in the DCB.
NTSTATUS StartDeliveryThread(struct DCB* Dcb);

// The owner part of a device's security descriptor, self-relative, in a pool block the caller frees
// (PIVRA_POOL_TAG); null when it cannot be had (the reason is logged under Label).
PSECURITY_DESCRIPTOR QueryDeviceOwner(PCWSTR Label, PDEVICE_OBJECT DeviceObject, PULONG Length);

// Whether two devices have the same owner, byte for byte.
BOOLEAN HaveSameOwner(PDEVICE_OBJECT NewDevice, PDEVICE_OBJECT OldDevice);

// IOCTL_EVENT_START on the global device: mounts a volume for the service; the reply is an
// EventDriverInfo in the same buffer.
NTSTATUS PivraEventStart(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Unmounts the existing mount at the new mount's mount point when both have the same owner;
// whether its entry is gone. Runs with the global resource held.
BOOLEAN ReplaceExistingDrive(const struct MountData* Existing, const struct MountData* New);
