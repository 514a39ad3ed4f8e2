// The disk device of a mount: the device that stands for the mount before a file system is
// mounted on it, with its DCB, the mount's names and its global symbolic link.
#pragma once

#include "mount/control_blocks.h"
#include "mount/mount_entry.h"
#include "mount/text.h"

// The name prefixes of disk devices and of their global links; the mount's braced GUID follows.
#define DISK_DEVICE_NAME_PREFIX L"\\Device\\Volume"
#define DISK_SYMBOLIC_LINK_PREFIX L"\\DosDevices\\Global\\Volume"
#define NETWORK_DEVICE_NAME_PREFIX L"\\Device\\QuelmoVintaFS_Redirector2622"
#define NETWORK_SYMBOLIC_LINK_PREFIX L"\\DosDevices\\Global\\QuelmoVintaFS_Redirector2622"

// Creates the disk device, its DCB, names and global link; fills Out with the mount's MountData.
// MountPoint and UNCName are read up to their terminator, at most as far as the mount request's
// fields reach (260 and 64 code units); UNCName and SecurityDescriptor may be null.
NTSTATUS CreateDiskDevice(PDRIVER_OBJECT DriverObject, ULONG MountId, PCWSTR MountPoint, PCWSTR UNCName,
                          PSECURITY_DESCRIPTOR SecurityDescriptor, PCWSTR GuidText, PivraGlobal* Global,
                          ULONG VolumeDeviceType, ULONG DeviceCharacteristics, BOOLEAN MountGlobally,
                          BOOLEAN UseMountManager, struct MountData* Out);

// Applies the discretionary ACL of Descriptor to the device.
NTSTATUS SetDiskDeviceSecurity(PDEVICE_OBJECT DeviceObject, PSECURITY_DESCRIPTOR Descriptor);

// Checks the security descriptor that a service sent with its mount request: a valid self-relative
// descriptor with a discretionary ACL, lying wholly inside the Length bytes it was given (at most
// the request's 16384-byte field). STATUS_INVALID_SECURITY_DESCR otherwise.
NTSTATUS CheckServiceSecurityDescriptor(PVOID Descriptor, ULONG Length);

// Takes back a disk device that the mount request made and that nothing refers to yet: its global
// link, the DCB's names and resource, the device and the extra reference its creation took.
VOID DeleteDiskDevice(struct DCB* Dcb);
