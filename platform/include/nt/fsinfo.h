// Volume information: the records that IRP_MJ_QUERY_VOLUME_INFORMATION and
// IRP_MJ_SET_VOLUME_INFORMATION carry for each FS_INFORMATION_CLASS, at their x64 layouts, and the
// attribute bits of a file system.
#pragma once

#include "nt/io.h"

// The label starts at offset 18, but sizeof is 24 because of tail padding. A 10-byte label
// therefore needs 18 + 10 = 28 bytes, not 24 + 10.
typedef struct _FILE_FS_VOLUME_INFORMATION {
    LARGE_INTEGER VolumeCreationTime;
    ULONG VolumeSerialNumber;
    ULONG VolumeLabelLength;  // bytes
    // One byte at offset 16 is followed by one byte of padding, which puts the WCHAR label on a
    // 2-byte boundary.
    BOOLEAN SupportsObjects;
    WCHAR VolumeLabel[1];     // at offset 18
} FILE_FS_VOLUME_INFORMATION, *PFILE_FS_VOLUME_INFORMATION;

// The label of a set-label request starts at offset 4 and is VolumeLabelLength bytes long.
typedef struct _FILE_FS_LABEL_INFORMATION {
    ULONG VolumeLabelLength;  // bytes
    WCHAR VolumeLabel[1];
} FILE_FS_LABEL_INFORMATION, *PFILE_FS_LABEL_INFORMATION;

// Bytes per unit are SectorsPerAllocationUnit times BytesPerSector. For example, 8 sectors of 512
// bytes give 4096 bytes per unit, so 1000 units hold 4,096,000 bytes.
typedef struct _FILE_FS_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    LARGE_INTEGER AvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_SIZE_INFORMATION, *PFILE_FS_SIZE_INFORMATION;

typedef struct _FILE_FS_FULL_SIZE_INFORMATION {
    LARGE_INTEGER TotalAllocationUnits;
    // Caller counts only the units the requesting caller may use; Actual counts every free unit on
    // the volume.
    LARGE_INTEGER CallerAvailableAllocationUnits;
    LARGE_INTEGER ActualAvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
} FILE_FS_FULL_SIZE_INFORMATION, *PFILE_FS_FULL_SIZE_INFORMATION;

// DeviceType and Characteristics as the volume's device object reports them.
typedef struct _FILE_FS_DEVICE_INFORMATION {
    DEVICE_TYPE DeviceType;
    ULONG Characteristics;
} FILE_FS_DEVICE_INFORMATION, *PFILE_FS_DEVICE_INFORMATION;

// The name starts at offset 12 and is FileSystemNameLength bytes long, so an 8-byte name needs 12
// + 8 = 20 bytes, not sizeof plus 8.
typedef struct _FILE_FS_ATTRIBUTE_INFORMATION {
    ULONG FileSystemAttributes;
    LONG MaximumComponentNameLength;
    ULONG FileSystemNameLength;  // bytes
    WCHAR FileSystemName[1];
} FILE_FS_ATTRIBUTE_INFORMATION, *PFILE_FS_ATTRIBUTE_INFORMATION;

// Seven ULONGs with no padding, 28 bytes in all.
typedef struct _FILE_FS_SECTOR_SIZE_INFORMATION {
    ULONG LogicalBytesPerSector;
    ULONG PhysicalBytesPerSectorForAtomicity;
    ULONG PhysicalBytesPerSectorForPerformance;
    ULONG FileSystemEffectivePhysicalBytesPerSectorForAtomicity;
    ULONG Flags;
    ULONG ByteOffsetForSectorAlignment;
    ULONG ByteOffsetForPartitionAlignment;
} FILE_FS_SECTOR_SIZE_INFORMATION, *PFILE_FS_SECTOR_SIZE_INFORMATION;

// FILE_FS_ATTRIBUTE_INFORMATION.FileSystemAttributes
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
// Each value is a single bit, so a file system reports the OR of its features. For example,
// case-preserved and Unicode names together give 0x6.
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_PERSISTENT_ACLS 0x00000008
#define FILE_FILE_COMPRESSION 0x00000010
#define FILE_VOLUME_QUOTAS 0x00000020
#define FILE_SUPPORTS_SPARSE_FILES 0x00000040
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080
#define FILE_SUPPORTS_REMOTE_STORAGE 0x00000100
#define FILE_SUPPORTS_POSIX_UNLINK_RENAME 0x00000400
#define FILE_VOLUME_IS_COMPRESSED 0x00008000
#define FILE_SUPPORTS_OBJECT_IDS 0x00010000
#define FILE_SUPPORTS_ENCRYPTION 0x00020000
#define FILE_NAMED_STREAMS 0x00040000
#define FILE_READ_ONLY_VOLUME 0x00080000
#define FILE_SUPPORTS_HARD_LINKS 0x00400000
#define FILE_SUPPORTS_EXTENDED_ATTRIBUTES 0x00800000
#define FILE_SUPPORTS_OPEN_BY_FILE_ID 0x01000000

// Any edit that moves a field or changes a size fails to compile here, instead of quietly
// misreading buffers exchanged with callers.
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeSerialNumber) == 8);
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabelLength) == 12);
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, SupportsObjects) == 16);
static_assert(offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel) == 18);
static_assert(sizeof(FILE_FS_VOLUME_INFORMATION) == 24);
static_assert(offsetof(FILE_FS_LABEL_INFORMATION, VolumeLabel) == 4);
static_assert(sizeof(FILE_FS_LABEL_INFORMATION) == 8);
static_assert(offsetof(FILE_FS_SIZE_INFORMATION, SectorsPerAllocationUnit) == 16);
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24);
static_assert(offsetof(FILE_FS_FULL_SIZE_INFORMATION, ActualAvailableAllocationUnits) == 16);
static_assert(offsetof(FILE_FS_FULL_SIZE_INFORMATION, BytesPerSector) == 28);
static_assert(sizeof(FILE_FS_FULL_SIZE_INFORMATION) == 32);
static_assert(sizeof(FILE_FS_DEVICE_INFORMATION) == 8);
static_assert(offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemNameLength) == 8);
static_assert(offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName) == 12);
static_assert(sizeof(FILE_FS_ATTRIBUTE_INFORMATION) == 16);
static_assert(offsetof(FILE_FS_SECTOR_SIZE_INFORMATION, ByteOffsetForPartitionAlignment) == 24);
static_assert(sizeof(FILE_FS_SECTOR_SIZE_INFORMATION) == 28);
