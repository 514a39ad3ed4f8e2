// Names and identifiers that the driver and every file-system service share.
//
// Usable on both sides without any kernel header: plain integers and wide literals only.
#pragma once

// The global control device, which the service opens to mount and unmount volumes.
#define PIVRA_GLOBAL_DEVICE_NAME L"\\Device\\QuelmoVintaFS_2622"
#define PIVRA_GLOBAL_SYMBOLIC_LINK_NAME L"\\DosDevices\\Global\\QuelmoVintaFS_2622"
// The file-system devices that the I/O manager offers new disk and CD-ROM devices to.
#define PIVRA_FS_DISK_DEVICE_NAME L"\\Device\\QuelmoVintaFS_Fs2622"
#define PIVRA_FS_CDROM_DEVICE_NAME L"\\Device\\QuelmoVintaFS_CdFs2622"

// The driver identifier {17013452-98BB-34CD-AA0E-3A74E8D0A041}: the service checks it as the
// driver's version.
#define PIVRA_DRIVER_ID_DATA1 0x17013452u
#define PIVRA_DRIVER_ID_DATA2 0x98BBu
#define PIVRA_DRIVER_ID_DATA3 0x34CDu
#define PIVRA_DRIVER_ID_DATA4 {0xAA, 0x0E, 0x3A, 0x74, 0xE8, 0xD0, 0xA0, 0x41}

// Control codes of the global device (device type 0x22, FILE_ANY_ACCESS, METHOD_BUFFERED).
#define IOCTL_QUERY_DRIVER_ID 0x222000u
#define IOCTL_SET_DEBUG_MODE 0x222004u
#define IOCTL_EVENT_RELEASE 0x222010u
#define IOCTL_EVENT_START 0x222014u
#define IOCTL_GLOBAL_EVENT_WAIT 0x222028u
#define IOCTL_GET_MOUNT_LIST 0x222034u

// Control codes of a volume device (IOCTL_EVENT_RELEASE too).
#define IOCTL_EVENT_WAIT 0x222008u
#define IOCTL_EVENT_REPLY 0x22200Cu
#define IOCTL_EVENT_FETCH_WRITE 0x22201Au  // METHOD_OUT_DIRECT
#define IOCTL_RESET_TIMEOUT 0x22202Cu
#define IOCTL_GET_ACCESS_TOKEN 0x222030u

// File-system control codes on volume handles.
#define FSCTL_ACTIVATE_KEEPALIVE 0x92038u
#define FSCTL_NOTIFY_PATH 0x9203Cu
#define FSCTL_GET_FILE_SYSTEM_NAME 0x92040u
