// Storage device control: the IOCTL_STORAGE_* codes and the media, hot-plug, device-number and
// property records of mass-storage devices. Offsets and sizes are those of 64-bit Windows.
#pragma once

#include "nt/io.h"

// FILE_DEVICE_MASS_STORAGE is 0x2D, as the top half of every asserted code below shows. CTL_CODE
// builds (DeviceType << 16) | (Access << 14) | (Function << 2) | Method.
#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE

// Worked through: 0x2D << 16 = 0x2D0000, FILE_READ_ACCESS (1) << 14 = 0x4000, 0x200 << 2 = 0x800,
// and METHOD_BUFFERED is 0, which gives 0x002D4800.
#define IOCTL_STORAGE_CHECK_VERIFY CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_READ_ACCESS)
// Same function as IOCTL_STORAGE_CHECK_VERIFY, but with FILE_ANY_ACCESS (0) in the access bits, so
// the code is 0x002D0800. The two are different values, and a dispatcher that matches one does not
// match the other.
#define IOCTL_STORAGE_CHECK_VERIFY2 CTL_CODE(IOCTL_STORAGE_BASE, 0x0200, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_MEDIA_REMOVAL CTL_CODE(IOCTL_STORAGE_BASE, 0x0201, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_EJECT_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0202, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_LOAD_MEDIA CTL_CODE(IOCTL_STORAGE_BASE, 0x0203, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_LOAD_MEDIA2 CTL_CODE(IOCTL_STORAGE_BASE, 0x0203, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_RESERVE CTL_CODE(IOCTL_STORAGE_BASE, 0x0204, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RELEASE CTL_CODE(IOCTL_STORAGE_BASE, 0x0205, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_FIND_NEW_DEVICES CTL_CODE(IOCTL_STORAGE_BASE, 0x0206, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_EJECTION_CONTROL CTL_CODE(IOCTL_STORAGE_BASE, 0x0250, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_MCN_CONTROL CTL_CODE(IOCTL_STORAGE_BASE, 0x0251, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_MEDIA_TYPES CTL_CODE(IOCTL_STORAGE_BASE, 0x0300, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_MEDIA_TYPES_EX CTL_CODE(IOCTL_STORAGE_BASE, 0x0301, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0304, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_HOTPLUG_INFO CTL_CODE(IOCTL_STORAGE_BASE, 0x0305, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Read and write access together set both access bits (3 << 14 = 0xC000). With 0x306 << 2 = 0xC18
// this gives 0x002DCC18.
#define IOCTL_STORAGE_SET_HOTPLUG_INFO \
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0306, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_RESET_BUS CTL_CODE(IOCTL_STORAGE_BASE, 0x0400, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_RESET_DEVICE CTL_CODE(IOCTL_STORAGE_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_STORAGE_GET_DEVICE_NUMBER CTL_CODE(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_PREDICT_FAILURE CTL_CODE(IOCTL_STORAGE_BASE, 0x0440, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)

// Each computed code is pinned to its fixed value. A change to CTL_CODE or to the method, access
// or device constants then fails the build rather than producing a different request.
static_assert(IOCTL_STORAGE_CHECK_VERIFY == 0x002D4800);
static_assert(IOCTL_STORAGE_CHECK_VERIFY2 == 0x002D0800);
static_assert(IOCTL_STORAGE_MEDIA_REMOVAL == 0x002D4804);
static_assert(IOCTL_STORAGE_EJECT_MEDIA == 0x002D4808);
static_assert(IOCTL_STORAGE_LOAD_MEDIA == 0x002D480C);
static_assert(IOCTL_STORAGE_LOAD_MEDIA2 == 0x002D080C);
static_assert(IOCTL_STORAGE_RESERVE == 0x002D4810);
static_assert(IOCTL_STORAGE_RELEASE == 0x002D4814);
static_assert(IOCTL_STORAGE_FIND_NEW_DEVICES == 0x002D4818);
static_assert(IOCTL_STORAGE_EJECTION_CONTROL == 0x002D0940);
static_assert(IOCTL_STORAGE_MCN_CONTROL == 0x002D0944);
static_assert(IOCTL_STORAGE_GET_MEDIA_TYPES == 0x002D0C00);
static_assert(IOCTL_STORAGE_GET_MEDIA_TYPES_EX == 0x002D0C04);
static_assert(IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER == 0x002D0C10);
static_assert(IOCTL_STORAGE_GET_HOTPLUG_INFO == 0x002D0C14);
static_assert(IOCTL_STORAGE_SET_HOTPLUG_INFO == 0x002DCC18);
static_assert(IOCTL_STORAGE_RESET_BUS == 0x002D5000);
static_assert(IOCTL_STORAGE_RESET_DEVICE == 0x002D5004);
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x002D1080);
static_assert(IOCTL_STORAGE_PREDICT_FAILURE == 0x002D1100);
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x002D1400);

// Input of IOCTL_STORAGE_MEDIA_REMOVAL (and IOCTL_DISK_MEDIA_REMOVAL).
typedef struct _PREVENT_MEDIA_REMOVAL {
    BOOLEAN PreventMediaRemoval;
} PREVENT_MEDIA_REMOVAL, *PPREVENT_MEDIA_REMOVAL;
typedef PREVENT_MEDIA_REMOVAL STORAGE_MEDIA_REMOVAL;

// Media types beyond the disk ones of MEDIA_TYPE (which keep their values below 0x20).
typedef enum _STORAGE_MEDIA_TYPE {
    // The members count up by one from 0x20, so CD_ROM is 0x33 and VXATape is 0x5E. Only DDS_4mm
    // is asserted, so inserting or reordering a member changes every later value without any build
    // error.
    DDS_4mm = 0x20,
    MiniQic,
    Travan,
    QIC,
    MP_8mm,
    AME_8mm,
    AIT1_8mm,
    DLT,
    NCTP,
    IBM_3480,
    IBM_3490E,
    IBM_Magstar_3590,
    IBM_Magstar_MP,
    STK_DATA_D3,
    SONY_DTF,
    DV_6mm,
    DMI,
    SONY_D2,
    CLEANER_CARTRIDGE,
    CD_ROM,
    CD_R,
    CD_RW,
    DVD_ROM,
    DVD_R,
    DVD_RW,
    MO_3_RW,
    MO_5_WO,
    MO_5_RW,
    MO_5_LIMDOW,
    PC_5_WO,
    PC_5_RW,
    PD_5_RW,
    ABL_5_WO,
    PINNACLE_APEX_5_RW,
    SONY_12_WO,
    PHILIPS_12_WO,
    HITACHI_12_WO,
    CYGNET_12_WO,
    KODAK_14_WO,
    MO_NFR_525,
    NIKON_12_RW,
    IOMEGA_ZIP,
    IOMEGA_JAZ,
    SYQUEST_EZ135,
    SYQUEST_EZFLYER,
    SYQUEST_SYJET,
    AVATAR_F2,
    MP2_8mm,
    DST_S,
    DST_M,
    DST_L,
    VXATape_1,
    VXATape_2,
    STK_9840,
    LTO_Ultrium,
    LTO_Accelis,
    DVD_RAM,
    AIT_8mm,
    ADR_1,
    ADR_2,
    STK_9940,
    SAIT,
    VXATape
} STORAGE_MEDIA_TYPE, *PSTORAGE_MEDIA_TYPE;

// MediaCharacteristics of DEVICE_MEDIA_INFO.
#define MEDIA_ERASEABLE 0x00000001
// These are bit flags that combine. A mounted read-write medium, for example, reports 0x80000008,
// with MEDIA_CURRENTLY_MOUNTED as the top bit.
#define MEDIA_WRITE_ONCE 0x00000002
#define MEDIA_READ_ONLY 0x00000004
#define MEDIA_READ_WRITE 0x00000008
#define MEDIA_WRITE_PROTECTED 0x00000100
#define MEDIA_CURRENTLY_MOUNTED 0x80000000

// Numbered from 0 in order: BusTypeUsb is 7, BusTypeNvme 17 and BusTypeUfs 19, so BusTypeMax is
// 20, one past the last real type. BusTypeMaxReserved alone has an explicit value, 0x7F.
typedef enum _STORAGE_BUS_TYPE {
    BusTypeUnknown = 0x00,
    BusTypeScsi,
    BusTypeAtapi,
    BusTypeAta,
    BusType1394,
    BusTypeSsa,
    BusTypeFibre,
    BusTypeUsb,
    BusTypeRAID,
    BusTypeiScsi,
    BusTypeSas,
    BusTypeSata,
    BusTypeSd,
    BusTypeMmc,
    BusTypeVirtual,
    BusTypeFileBackedVirtual,
    BusTypeSpaces,
    BusTypeNvme,
    BusTypeSCM,
    BusTypeUfs,
    BusTypeMax,
    BusTypeMaxReserved = 0x7F
} STORAGE_BUS_TYPE, *PSTORAGE_BUS_TYPE;

// One medium a device supports; DiskInfo and RemovableDiskInfo share one layout.
typedef struct _DEVICE_MEDIA_INFO {
    // DiskInfo and RemovableDiskInfo have identical fields, so either name reads the same bytes.
    // TapeInfo puts MediaType at offset 0 instead of 8, so the reader must know which form the
    // device filled in. The disk forms set the size: 8 bytes of Cylinders plus six 4-byte fields
    // make 32.
    union {
        struct {
            LARGE_INTEGER Cylinders;
            STORAGE_MEDIA_TYPE MediaType;
            ULONG TracksPerCylinder;
            ULONG SectorsPerTrack;
            ULONG BytesPerSector;
            ULONG NumberMediaSides;
            ULONG MediaCharacteristics;
        } DiskInfo;
        struct {
            LARGE_INTEGER Cylinders;
            STORAGE_MEDIA_TYPE MediaType;
            ULONG TracksPerCylinder;
            ULONG SectorsPerTrack;
            ULONG BytesPerSector;
            ULONG NumberMediaSides;
            ULONG MediaCharacteristics;
        } RemovableDiskInfo;
        struct {
            STORAGE_MEDIA_TYPE MediaType;
            ULONG MediaCharacteristics;
            ULONG CurrentBlockSize;
            STORAGE_BUS_TYPE BusType;
            // Two bytes at offset 16, so the tape form ends at byte 18 of the 32.
            union {
                struct {
                    UCHAR MediumType;
                    UCHAR DensityCode;
                } ScsiInformation;
            } BusSpecificData;
        } TapeInfo;
    } DeviceSpecific;
} DEVICE_MEDIA_INFO, *PDEVICE_MEDIA_INFO;

// Output of IOCTL_STORAGE_GET_MEDIA_TYPES(_EX): MediaInfoCount entries follow the header.
typedef struct _GET_MEDIA_TYPES {
    // Entries follow at offset 8 and take 32 bytes each, so a buffer for N entries needs 8 + 32 ×
    // N bytes; three entries need 104. sizeof gives 40, which has room for exactly one.
    ULONG DeviceType;
    ULONG MediaInfoCount;
    DEVICE_MEDIA_INFO MediaInfo[1];
} GET_MEDIA_TYPES, *PGET_MEDIA_TYPES;

// Output of IOCTL_STORAGE_GET_HOTPLUG_INFO; Size is the size of the record.
typedef struct _STORAGE_HOTPLUG_INFO {
    ULONG Size;
    // The four one-byte flags fill offsets 4 to 7, so the record is 8 bytes.
    BOOLEAN MediaRemovable;
    BOOLEAN MediaHotplug;
    BOOLEAN DeviceHotplug;
    BOOLEAN WriteCacheEnableOverride;
} STORAGE_HOTPLUG_INFO, *PSTORAGE_HOTPLUG_INFO;

// Output of IOCTL_STORAGE_GET_DEVICE_NUMBER; PartitionNumber is 0xFFFFFFFF for a device that
// cannot be partitioned.
typedef struct _STORAGE_DEVICE_NUMBER {
    // A full 4-byte field here, as the asserted offset of DeviceNumber shows, unlike the one-byte
    // DeviceType of STORAGE_DEVICE_DESCRIPTOR. The record is three 4-byte fields, 12 bytes in all.
    DEVICE_TYPE DeviceType;
    ULONG DeviceNumber;
    ULONG PartitionNumber;
} STORAGE_DEVICE_NUMBER, *PSTORAGE_DEVICE_NUMBER;

// Numbered from 0 in order. The asserts below check three of these values, so a member inserted
// before one of them breaks the build.
typedef enum _STORAGE_PROPERTY_ID {
    StorageDeviceProperty = 0,
    StorageAdapterProperty,
    StorageDeviceIdProperty,
    StorageDeviceUniqueIdProperty,
    StorageDeviceWriteCacheProperty,
    StorageMiniportProperty,
    StorageAccessAlignmentProperty,
    StorageDeviceSeekPenaltyProperty,
    StorageDeviceTrimProperty,
    StorageDeviceWriteAggregationProperty,
    StorageDeviceDeviceTelemetryProperty,
    StorageDeviceLBProvisioningProperty,
    StorageDevicePowerProperty,
    StorageDeviceCopyOffloadProperty,
    StorageDeviceResiliencyProperty
} STORAGE_PROPERTY_ID, *PSTORAGE_PROPERTY_ID;

typedef enum _STORAGE_QUERY_TYPE {
    PropertyStandardQuery = 0,
    PropertyExistsQuery,
    PropertyMaskQuery,
    PropertyQueryMaxDefined
} STORAGE_QUERY_TYPE, *PSTORAGE_QUERY_TYPE;

// Input of IOCTL_STORAGE_QUERY_PROPERTY.
typedef struct _STORAGE_PROPERTY_QUERY {
    // Two 4-byte enums and one byte, padded to 12 for 4-byte alignment, with AdditionalParameters
    // at offset 8.
    STORAGE_PROPERTY_ID PropertyId;
    STORAGE_QUERY_TYPE QueryType;
    UCHAR AdditionalParameters[1];
} STORAGE_PROPERTY_QUERY, *PSTORAGE_PROPERTY_QUERY;

// The start of every property descriptor: callers ask with this much first to learn Size.
typedef struct _STORAGE_DESCRIPTOR_HEADER {
    // Version and Size are also the first two fields of STORAGE_DEVICE_DESCRIPTOR, so the first 8
    // bytes read the same through either type.
    ULONG Version;
    ULONG Size;
} STORAGE_DESCRIPTOR_HEADER, *PSTORAGE_DESCRIPTOR_HEADER;

// StorageDeviceProperty's descriptor. The offsets count from the start of the descriptor and
// point at NUL-terminated ASCII strings after it; 0 means the string is absent.
typedef struct _STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    // A string's address is the descriptor's address plus its offset. An offset of 0 must be
    // tested before that addition, because it would point back at Version, and a nonzero offset is
    // readable only when it lies below Size.
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    // A 4-byte STORAGE_BUS_TYPE at offset 28, after the four string offsets at 12 to 24.
    STORAGE_BUS_TYPE BusType;
    // Counts the bytes of RawDeviceProperties, which starts at offset 36. sizeof gives 40 because
    // the one-byte array is padded to 4-byte alignment, so the fixed part is 36 bytes, not 40.
    ULONG RawPropertiesLength;
    UCHAR RawDeviceProperties[1];
} STORAGE_DEVICE_DESCRIPTOR, *PSTORAGE_DEVICE_DESCRIPTOR;

// Each record's size and field offsets are checked against the 64-bit Windows layout. A wrong type
// width or a packing change then fails the build instead of misreading a device's answer.
static_assert(sizeof(STORAGE_MEDIA_TYPE) == 4);
static_assert(DDS_4mm == 0x20);
// 32 bytes, with the 8-byte LARGE_INTEGER first, which also makes the record 8-byte aligned.
static_assert(sizeof(DEVICE_MEDIA_INFO) == 32);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.DiskInfo.MediaType) == 8);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.DiskInfo.TracksPerCylinder) == 12);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.DiskInfo.SectorsPerTrack) == 16);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.DiskInfo.BytesPerSector) == 20);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.DiskInfo.NumberMediaSides) == 24);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.DiskInfo.MediaCharacteristics) == 28);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.RemovableDiskInfo.MediaCharacteristics) == 28);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.TapeInfo.MediaCharacteristics) == 4);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.TapeInfo.CurrentBlockSize) == 8);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.TapeInfo.BusType) == 12);
static_assert(offsetof(DEVICE_MEDIA_INFO, DeviceSpecific.TapeInfo.BusSpecificData) == 16);
// An 8-byte header plus one 32-byte entry.
static_assert(sizeof(GET_MEDIA_TYPES) == 40);
static_assert(offsetof(GET_MEDIA_TYPES, MediaInfoCount) == 4);
static_assert(offsetof(GET_MEDIA_TYPES, MediaInfo) == 8);
static_assert(sizeof(STORAGE_HOTPLUG_INFO) == 8);
static_assert(offsetof(STORAGE_HOTPLUG_INFO, MediaRemovable) == 4);
static_assert(offsetof(STORAGE_HOTPLUG_INFO, MediaHotplug) == 5);
static_assert(offsetof(STORAGE_HOTPLUG_INFO, DeviceHotplug) == 6);
static_assert(offsetof(STORAGE_HOTPLUG_INFO, WriteCacheEnableOverride) == 7);
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
static_assert(offsetof(STORAGE_DEVICE_NUMBER, DeviceNumber) == 4);
static_assert(offsetof(STORAGE_DEVICE_NUMBER, PartitionNumber) == 8);
// Spot checks, because the enum members are counted from 0 rather than given explicit values.
static_assert(StorageDeviceUniqueIdProperty == 3 && StorageAccessAlignmentProperty == 6 &&
              StorageDeviceTrimProperty == 8);
static_assert(PropertyExistsQuery == 1 && PropertyMaskQuery == 2);
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
static_assert(offsetof(STORAGE_PROPERTY_QUERY, QueryType) == 4);
static_assert(offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters) == 8);
static_assert(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8);
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceType) == 8);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, DeviceTypeModifier) == 9);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RemovableMedia) == 10);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, CommandQueueing) == 11);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductRevisionOffset) == 20);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == 24);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawPropertiesLength) == 32);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) == 36);
