// The disk device's control requests.
#pragma once

#include "mount/control_blocks.h"

// Answers a control request on a disk device; sets IoStatus.Information and returns the status.
// Link reports are the kernel's alone; an eject is for the mount's user, an administrator, the
// system and the kernel. Called with the DCB's remove lock held for the request.
NTSTATUS PivraDiskIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// Whether a mount point is a drive letter: "\DosDevices\" and one letter, optionally a colon and a
// backslash.
BOOLEAN IsDriveLetterMountPoint(PUNICODE_STRING MountPoint);
