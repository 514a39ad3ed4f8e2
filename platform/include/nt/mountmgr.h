// The mount manager's interface: its device name, its control codes and the records its
// requests carry. Strings in the records are UTF-16 without a terminator; lengths are in bytes
// and offsets count from the start of the record.
#pragma once

#include "nt/io.h"

#define MOUNTMGR_DEVICE_NAME L"\\Device\\MountPointManager"

#define MOUNTMGRCONTROLTYPE 0x0000006D  // 'm'

#define IOCTL_MOUNTMGR_CREATE_POINT \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 0, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_DELETE_POINTS \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 1, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_QUERY_POINTS CTL_CODE(MOUNTMGRCONTROLTYPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 3, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 4, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_MOUNTMGR_CHECK_UNPROCESSED_VOLUMES \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 10, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 11, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_MOUNTMGR_QUERY_DOS_VOLUME_PATH \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 12, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_MOUNTMGR_QUERY_DOS_VOLUME_PATHS \
    CTL_CODE(MOUNTMGRCONTROLTYPE, 13, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_MOUNTMGR_CREATE_POINT == 0x006DC000);
static_assert(IOCTL_MOUNTMGR_DELETE_POINTS == 0x006DC004);
static_assert(IOCTL_MOUNTMGR_QUERY_POINTS == 0x006D0008);
static_assert(IOCTL_MOUNTMGR_DELETE_POINTS_DBONLY == 0x006DC00C);
static_assert(IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER == 0x006DC010);
static_assert(IOCTL_MOUNTMGR_CHECK_UNPROCESSED_VOLUMES == 0x006D4028);
static_assert(IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION == 0x006D402C);
static_assert(IOCTL_MOUNTMGR_QUERY_DOS_VOLUME_PATH == 0x006D0030);
static_assert(IOCTL_MOUNTMGR_QUERY_DOS_VOLUME_PATHS == 0x006D0034);

// Input of IOCTL_MOUNTMGR_VOLUME_ARRIVAL_NOTIFICATION: the volume's device name.
typedef struct _MOUNTMGR_TARGET_NAME {
    USHORT DeviceNameLength;
    WCHAR DeviceName[1];
} MOUNTMGR_TARGET_NAME, *PMOUNTMGR_TARGET_NAME;

// Input of IOCTL_MOUNTMGR_CREATE_POINT: a link name and the device it names.
typedef struct _MOUNTMGR_CREATE_POINT_INPUT {
    USHORT SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT DeviceNameOffset;
    USHORT DeviceNameLength;
} MOUNTMGR_CREATE_POINT_INPUT, *PMOUNTMGR_CREATE_POINT_INPUT;

// One mount point: as the input of IOCTL_MOUNTMGR_QUERY_POINTS / DELETE_POINTS (a selection; a
// zero length leaves that part out) and as an entry of their output.
typedef struct _MOUNTMGR_MOUNT_POINT {
    ULONG SymbolicLinkNameOffset;
    USHORT SymbolicLinkNameLength;
    USHORT Reserved1;
    ULONG UniqueIdOffset;
    USHORT UniqueIdLength;
    USHORT Reserved2;
    ULONG DeviceNameOffset;
    USHORT DeviceNameLength;
    USHORT Reserved3;
} MOUNTMGR_MOUNT_POINT, *PMOUNTMGR_MOUNT_POINT;

// Output of IOCTL_MOUNTMGR_QUERY_POINTS / DELETE_POINTS. Size is the byte count the whole answer
// needs; the strings follow the array, their offsets counted from the start of this record.
typedef struct _MOUNTMGR_MOUNT_POINTS {
    ULONG Size;
    ULONG NumberOfMountPoints;
    MOUNTMGR_MOUNT_POINT MountPoints[1];
} MOUNTMGR_MOUNT_POINTS, *PMOUNTMGR_MOUNT_POINTS;

static_assert(sizeof(MOUNTMGR_TARGET_NAME) == 4);
static_assert(offsetof(MOUNTMGR_TARGET_NAME, DeviceName) == 2);
static_assert(sizeof(MOUNTMGR_CREATE_POINT_INPUT) == 8);
static_assert(offsetof(MOUNTMGR_CREATE_POINT_INPUT, SymbolicLinkNameLength) == 2);
static_assert(offsetof(MOUNTMGR_CREATE_POINT_INPUT, DeviceNameOffset) == 4);
static_assert(offsetof(MOUNTMGR_CREATE_POINT_INPUT, DeviceNameLength) == 6);
static_assert(sizeof(MOUNTMGR_MOUNT_POINT) == 24);
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, SymbolicLinkNameLength) == 4);
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, Reserved1) == 6);
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, UniqueIdOffset) == 8);
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, UniqueIdLength) == 12);
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, Reserved2) == 14);
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, DeviceNameOffset) == 16);
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, DeviceNameLength) == 20);
static_assert(offsetof(MOUNTMGR_MOUNT_POINT, Reserved3) == 22);
static_assert(sizeof(MOUNTMGR_MOUNT_POINTS) == 32);
static_assert(offsetof(MOUNTMGR_MOUNT_POINTS, NumberOfMountPoints) == 4);
static_assert(offsetof(MOUNTMGR_MOUNT_POINTS, MountPoints) == 8);
