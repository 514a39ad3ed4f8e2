// A mount's mount point: through the mount manager, or as a plain symbolic link to the disk
// device's name, in the global device namespace or in the calling thread's.
#pragma once

#include "mount/control_blocks.h"

// DCB.MountPointLinkState: how far the making of a mount's plain link went.
#define MOUNT_POINT_LINK_NONE 0    // nothing made (yet)
#define MOUNT_POINT_LINK_MAKING 1  // being made
#define MOUNT_POINT_LINK_MADE 2    // made: DCB.MountPointLink names it, and the unmount deletes it
#define MOUNT_POINT_LINK_TAKEN 3   // the name was already taken by another link: nothing was made
#define MOUNT_POINT_LINK_CLOSED 4  // the unmount has begun: nothing is made any more

// Sends one control request to the mount manager and waits for it; returns its final status.
NTSTATUS SendToMountManager(ULONG IoControlCode, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength);

// Tells the mount manager that the volume of DiskDeviceName has arrived.
NTSTATUS PivraSendVolumeArrivalNotification(PUNICODE_STRING DiskDeviceName);

// Asks the mount manager to make MountPoint a link to DiskDeviceName.
NTSTATUS CreateMountManagerPoint(PDRIVER_OBJECT DriverObject, PUNICODE_STRING DiskDeviceName,
                                 PUNICODE_STRING MountPoint);

// Asks the mount manager to delete LinkName of DiskDeviceName or, without LinkName, every link of it.
NTSTATUS DeleteMountManagerPoints(PUNICODE_STRING LinkName, PUNICODE_STRING DiskDeviceName);

// Makes and removes the mount point of a mount; neither reports a failure. A plain link is made
// only where its name is free, and recorded in the DCB; the removal deletes only what was recorded.
VOID CreateMountPoint(struct DCB* Dcb);
VOID DeleteMountPoint(struct DCB* Dcb);
