// The records that the driver and a file-system service exchange: the message that describes one
// request (EventContext), the service's answer (EventInformation), the mount request and its reply
// (EventStart, EventDriverInfo), the mount list element (MountData), the unmount notice and the
// input of an unmount by mount point.
//
// All integers are little-endian; text is UTF-16 in fixed arrays of 16-bit code units, terminated
// by a zero code unit within its field. Both sides build these with a 16-bit wchar_t. The layouts
// are pinned by the checks at the end of this file: a change that moves a field does not build.
//
// Usable on both sides without any kernel header. include/README.md says what the driver expects
// of a service in using them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "include/public.h"

static_assert(sizeof(wchar_t) == 2, "the wire records hold UTF-16 text: build with a 16-bit wchar_t");

// A GUID in its standard layout (Data1, Data2 and Data3 little-endian, Data4 as bytes).
struct WireGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// ---------------------------------------------------------------------------------------------
// Driver to service: one message per request, or a notice.

// The bytes of every message before the operation's own fields and appended data.
#define EVENT_CONTEXT_HEADER_LENGTH 40u
// The fixed part of every message: the header and the largest fixed payload. A message is this
// long plus whatever its operation appends (a name, written data, a pattern, a descriptor).
#define EVENT_CONTEXT_FIXED_LENGTH 176u
#define EVENT_CONTEXT_PAYLOAD_LENGTH (EVENT_CONTEXT_FIXED_LENGTH - EVENT_CONTEXT_HEADER_LENGTH)

// The payload of an unmount notice: the name the service received as EventDriverInfo.DeviceName.
struct UnmountNotice {
    wchar_t DeviceName[64];
};

// The payload of a create message. The three offsets and FileNameOffset count from the start of
// this payload (the message's byte 40); what they locate follows the fixed part, in this order:
//   - the new file's self-relative security descriptor, when SecurityDescriptorOffset is not 0,
//     in a block of its length raised to a multiple of 8;
//   - the object-name block and the object-type-name block: a 16-bit length of the name in bytes,
//     a 16-bit block size (a multiple of 8, at least 8), the name and a zero code unit;
//   - the path within the volume (for example \dir\file), FileNameLength bytes and a zero code unit.
// The fields from SecurityEvaluated to OriginalDesiredAccess are those of the caller's access state;
// they are zero when the request had none.
struct EventCreate {
    uint8_t SecurityEvaluated;
    uint8_t GenerateAudit;
    uint8_t GenerateOnClose;
    uint8_t AuditPrivileges;
    uint32_t AccessStateFlags;
    uint32_t RemainingDesiredAccess;
    uint32_t PreviouslyGrantedAccess;
    uint32_t OriginalDesiredAccess;
    uint32_t SecurityDescriptorOffset;  // 136 when a descriptor follows, else 0
    uint32_t ObjectNameOffset;
    uint32_t ObjectTypeNameOffset;
    uint32_t DesiredAccess;
    uint32_t FileAttributes;
    uint32_t CreateOptions;             // create options in the low 24 bits, the disposition in the high 8
    uint32_t ShareAccess;
    uint32_t FileNameLength;            // bytes of path, without its zero code unit
    uint32_t FileNameOffset;
    uint8_t Reserved[80];
};

// The header of an object-name block of a create message.
struct EventCreateNameBlock {
    uint16_t Length;     // bytes of name
    uint16_t BlockSize;  // bytes of the whole block
    wchar_t Name[1];     // Length bytes, then a zero code unit
};

// The payload of cleanup and close messages: the file's path, not terminated. The message's Length
// is the fixed part plus FileNameLength.
struct EventCleanupClose {
    uint32_t FileNameLength;
    wchar_t FileName[1];
};

// The payload of a query-information message: the class asked for, the room the caller has, and
// the file's path, not terminated. The message's Length is the fixed part plus FileNameLength.
struct EventQueryInformation {
    uint32_t FileInformationClass;
    uint32_t BufferLength;
    uint32_t FileNameLength;
    wchar_t FileName[1];
};

// The payload of a directory-listing message (IRP_MN_QUERY_DIRECTORY). The directory's path
// follows the fixed fields, DirectoryNameLength bytes and a zero code unit; the handle's search
// pattern, when it has one (SearchPatternLength not 0), follows that zero code unit, so that it
// starts SearchPatternOffset + 2 bytes after DirectoryName. The message's Length is the fixed part
// plus both texts.
struct EventDirectory {
    uint32_t FileInformationClass;  // the class of the entries asked for
    uint32_t FileIndex;             // where to continue: 0 to start over, or a position from a reply
    uint32_t BufferLength;          // the caller's buffer: the most entry bytes a reply may carry
    uint32_t DirectoryNameLength;   // bytes of path, without its zero code unit
    uint32_t SearchPatternLength;   // bytes of pattern, 0 without one
    uint32_t SearchPatternOffset;   // DirectoryNameLength with a pattern, else 0
    wchar_t DirectoryName[1];
};

// The payload of a read message: the range to read and the file's path, not terminated. The
// message's Length is the fixed part plus FileNameLength.
struct EventRead {
    int64_t ByteOffset;       // where to read; a current-position request already resolved
    uint32_t BufferLength;    // bytes asked for
    uint32_t FileNameLength;  // bytes of path
    wchar_t FileName[1];
};

// The payload of a write message: the range to write, the file's path and a zero code unit, then
// (in a full message) the data at BufferOffset from the start of the message. A full message is
// the fixed part plus FileNameLength plus BufferLength long. A notice (sent instead when the full
// message would exceed EVENT_WRITE_NOTICE_THRESHOLD bytes) is the larger of BufferOffset and the
// fixed part long, carries no data, and gives the full message's Length in RequestLength.
struct EventWrite {
    int64_t ByteOffset;       // where to write; -1 (every bit set): at the end of the file
    uint32_t BufferLength;    // bytes to write
    uint32_t BufferOffset;    // where the data starts in the full message: 66 + FileNameLength
    uint32_t RequestLength;   // 0 in a full message; in a notice, the full message's Length
    uint32_t FileNameLength;  // bytes of path, without its zero code unit
    wchar_t FileName[1];
};

// The payload of a set-information message: the class set, the file's path followed by one zero
// code unit, then at BufferOffset (counted from the start of the message: 58 + FileNameLength) the
// information. For most classes that is a copy of the caller's buffer, BufferLength bytes; for a
// rename or a link (FileRenameInformation, FileLinkInformation) it is an EventSetTarget naming the
// new path. The information is not aligned: read it byte-wise.
struct EventSetInformation {
    uint32_t FileInformationClass;
    uint32_t BufferLength;    // bytes of the caller's buffer
    uint32_t BufferOffset;    // 58 + FileNameLength
    uint32_t FileNameLength;  // bytes of path, without its zero code unit
    wchar_t FileName[1];
};

// The information of a rename or link message: the new path, FileNameLength bytes from FileName. It
// is the caller's name as given when the request names no target directory (a bare name, to take
// within the file's own directory); else the path of the target within the volume (\dir\new).
struct EventSetTarget {
    uint8_t ReplaceIfExists;  // nonzero: an existing file of that name is to be replaced
    uint8_t Reserved[3];
    uint32_t FileNameLength;
    wchar_t FileName[1];
};

// The largest write message sent whole.
#define EVENT_WRITE_NOTICE_THRESHOLD 32768u

// Bits that reads and writes add to a message's FileFlags, beside the handle's own.
#define EVENT_FILE_PAGING_IO 0x20u          // a paging request of the memory manager
#define EVENT_FILE_SYNCHRONOUS_IO 0x40u     // the handle is synchronous: it keeps a file position
#define EVENT_FILE_WRITE_TO_END 0x80u       // a write at the end of the file
#define EVENT_FILE_NO_CACHE 0x100u          // a non-cached request

// The payload of a volume-information query: the class asked for and the room the caller has. The
// message has no path; its Length is the fixed part.
struct EventQueryVolume {
    uint32_t FsInformationClass;
    uint32_t BufferLength;
};

// The payload of a security query: the parts asked for, the room the caller has, and the file's
// path, not terminated. The message's Length is the fixed part plus FileNameLength.
struct EventQuerySecurity {
    uint32_t SecurityInformation;
    uint32_t BufferLength;
    uint32_t FileNameLength;
    wchar_t FileName[1];
};

// The payload of a security change: the parts being set, the self-relative descriptor that holds
// them (SecurityDescriptorLength bytes at SecurityDescriptorOffset, counted from the start of the
// message: the first multiple of 4 after the path's zero code unit), and the file's path followed by
// a zero code unit. The message's Length is the fixed part, 3, FileNameLength and the descriptor's
// length.
struct EventSetSecurity {
    uint32_t SecurityInformation;
    uint32_t SecurityDescriptorLength;
    uint32_t SecurityDescriptorOffset;
    uint32_t FileNameLength;
    wchar_t FileName[1];
};

// The payload of a byte-range lock request (sent only when the service keeps the locks): the range,
// its key, and the file's path, not terminated. MinorFunction says lock, unlock one, unlock all or
// unlock all by key; Flags carries SL_FAIL_IMMEDIATELY (0x1) and SL_EXCLUSIVE_LOCK (0x2). The
// message's Length is the fixed part plus FileNameLength.
struct EventLock {
    uint64_t ByteOffset;
    uint64_t RangeLength;  // 0 when the request carries no length
    uint32_t Key;
    uint32_t FileNameLength;
    wchar_t FileName[1];
};

struct EventContext {
    uint32_t Length;         // the whole message in bytes, header and payload
    uint32_t MountId;        // the mount; 0 in a notice
    uint32_t SerialNumber;   // repeated in the reply; 0 in a notice
    uint32_t ProcessId;      // the process that issued the request
    uint8_t MajorFunction;
    uint8_t MinorFunction;
    uint16_t Reserved1;
    uint32_t Flags;          // the request's stack-location flags, zero-extended
    uint32_t FileFlags;      // the handle's flags (and the operation's own bits); 0 without a handle
    uint32_t Reserved2;
    uint64_t Context;        // the service's value for the handle; 0 where the operation has none
    union {
        struct UnmountNotice Unmount;
        struct EventCreate Create;
        struct EventCleanupClose Cleanup;
        struct EventCleanupClose Close;
        struct EventQueryInformation QueryInformation;
        struct EventDirectory Directory;
        struct EventRead Read;
        struct EventWrite Write;
        struct EventQueryVolume QueryVolume;
        struct EventQuerySecurity QuerySecurity;
        struct EventSetSecurity SetSecurity;
        struct EventCleanupClose Flush;  // the path alone, as for cleanup
        struct EventLock Lock;
        struct EventSetInformation SetInformation;
        uint8_t Fixed[EVENT_CONTEXT_PAYLOAD_LENGTH];
    } Operation;
    // An operation's appended data follows here, up to Length.
};

// ---------------------------------------------------------------------------------------------
// Service to driver: the answer to one message, matched by its serial number.

// The bytes before Buffer, and the least an answer may be.
#define EVENT_INFORMATION_HEADER_LENGTH 36u
#define EVENT_INFORMATION_FIXED_LENGTH 48u

struct EventInformation {
    uint32_t SerialNumber;   // the SerialNumber of the message answered
    int32_t Status;          // the NTSTATUS to complete the request with
    uint64_t Reserved;       // not read by the driver
    union {
        uint64_t Value;
        struct {
            uint32_t Flags;        // EVENT_CREATE_DIRECTORY: the path opened is a directory
            uint32_t Information;  // FILE_SUPERSEDED ... FILE_DOES_NOT_EXIST: how the open went
        } Create;
        uint64_t AccessTokenHandle;  // IOCTL_GET_ACCESS_TOKEN: the token handle it returns
        uint32_t Timeout;            // IOCTL_RESET_TIMEOUT: the new time-out in milliseconds
        uint32_t DirectoryIndex;     // a directory listing: where the handle's next listing continues
        int64_t CurrentByteOffset;   // read, write: the handle's new file position
        uint8_t DeletePending;       // set information, FileDispositionInformation: nonzero when
                                     // the file is now to be deleted at its last cleanup
    } Operation;             // the operation's reply value
    uint64_t Context;        // the new per-handle value
    uint32_t BufferLength;   // the data bytes in Buffer
    uint8_t Buffer[EVENT_INFORMATION_FIXED_LENGTH - EVENT_INFORMATION_HEADER_LENGTH];
    // Data longer than 12 bytes continues past the fixed part, up to 36 + BufferLength.
};

// EventInformation.Operation.Create.Flags
#define EVENT_CREATE_DIRECTORY 0x1u

// ---------------------------------------------------------------------------------------------
// The mount request (input of IOCTL_EVENT_START) and its reply (its output).

// EventStart.DeviceKind: a network (redirector) volume; any other value mounts a disk volume.
#define PIVRA_DEVICE_KIND_NETWORK 1u

// EventStart.Flags
#define PIVRA_EVENT_STREAM_NAMES 0x1u                       // names with ':' reach the service
#define PIVRA_EVENT_WRITE_PROTECT 0x2u                      // a read-only volume
#define PIVRA_EVENT_REMOVABLE 0x4u                          // removable media
#define PIVRA_EVENT_MOUNT_MANAGER 0x8u                      // the drive letter through the mount manager
#define PIVRA_EVENT_CALLER_NAMESPACE 0x10u                  // a plain link in the caller's namespace
#define PIVRA_EVENT_USER_MODE_LOCKS 0x20u                   // the service decides byte-range locks
#define PIVRA_EVENT_LOCK_DEBUG 0x40u                        // report locks held too long
#define PIVRA_EVENT_RESOLVE_MOUNT_CONFLICTS 0x80u           // replace a mount or take another letter
#define PIVRA_EVENT_OPLOCKS 0x100u                          // grant opportunistic locks
#define PIVRA_EVENT_OPTIMIZE_SINGLE_NAME_SEARCH 0x200u      // answer one-name searches from open files
#define PIVRA_EVENT_DRIVE_LETTER_IN_USE 0x400u              // another driver holds the letter
#define PIVRA_EVENT_LOG_OPLOCKS 0x800u                      // log oplock requests and results

// Request time-outs in milliseconds: 0 asks for the default; others are kept within the bounds.
#define PIVRA_DEFAULT_IRP_TIMEOUT 15000u
#define PIVRA_MIN_IRP_TIMEOUT 15000u
#define PIVRA_MAX_IRP_TIMEOUT 300000u

#define EVENT_START_MOUNT_POINT_CHARS 260u
#define EVENT_START_UNC_NAME_CHARS 64u
#define EVENT_START_SECURITY_DESCRIPTOR_LENGTH 16384u

struct EventStart {
    struct WireGuid DriverId;            // must be the driver identifier
    struct WireGuid VolumeGuid;          // the base of the mount's GUID
    uint32_t DeviceKind;                 // PIVRA_DEVICE_KIND_NETWORK or a disk mount
    uint32_t Flags;                      // PIVRA_EVENT_*
    wchar_t MountPoint[EVENT_START_MOUNT_POINT_CHARS];  // "M", "M:", "M:\", a folder, or empty
    wchar_t UNCName[EVENT_START_UNC_NAME_CHARS];        // the UNC prefix a network mount serves
    uint32_t IrpTimeout;                 // milliseconds; 0 for the default
    uint32_t SecurityDescriptorLength;   // nonzero when SecurityDescriptor holds one
    uint8_t SecurityDescriptor[EVENT_START_SECURITY_DESCRIPTOR_LENGTH];  // self-relative
};

// EventDriverInfo.Status
#define PIVRA_START_STATUS_MOUNTED 1u
#define PIVRA_START_STATUS_REFUSED 3u  // another driver version, or the mount point is in use

// EventDriverInfo.Flags
#define PIVRA_START_MOUNT_POINT_FORCED 0x1u
#define PIVRA_START_AUTO_ASSIGN_FORCED 0x2u
#define PIVRA_START_DRIVE_REPLACED 0x4u
#define PIVRA_START_DRIVE_NOT_REPLACED 0x8u
#define PIVRA_START_MOUNT_POINT_UNASSIGNED 0x10u

#define DRIVER_INFO_DEVICE_NAME_CHARS 64u

struct EventDriverInfo {
    struct WireGuid DriverId;    // the driver identifier, in every reply
    uint32_t Status;             // PIVRA_START_STATUS_*
    uint32_t Flags;              // PIVRA_START_*
    uint32_t DeviceNumber;       // the mount's MountId
    uint32_t MountId;
    wchar_t DeviceName[DRIVER_INFO_DEVICE_NAME_CHARS];  // "\Volume{GUID}" or the redirector's
    wchar_t ActualDriveLetter;   // the letter the mount got (only when resolving conflicts)
    uint16_t Unused;             // not written: comes back as it was sent
};

// ---------------------------------------------------------------------------------------------
// One mount of the driver's mount list (the output of IOCTL_GET_MOUNT_LIST is an array of them).

#define MOUNT_DATA_MOUNT_POINT_CHARS 260u
#define MOUNT_DATA_UNC_NAME_CHARS 64u
#define MOUNT_DATA_DEVICE_NAME_CHARS 64u

struct MountData {
    uint32_t Type;                                   // the volume device type: 8 disk, 0x14 network
    wchar_t MountPoint[MOUNT_DATA_MOUNT_POINT_CHARS];  // "\DosDevices\M:", "\DosDevices\<folder>" or empty
    wchar_t UNCName[MOUNT_DATA_UNC_NAME_CHARS];
    wchar_t DeviceName[MOUNT_DATA_DEVICE_NAME_CHARS];  // the disk device's name
    uint32_t Reserved;
    uint64_t Dcb;                                    // the mount's MountId, never an address
    uint64_t DiskDeviceObject;                       // the mount's MountId
    uint64_t VolumeDeviceObject;                     // the mount's MountId; 0 until the volume is mounted
};

// ---------------------------------------------------------------------------------------------
// The input of IOCTL_EVENT_RELEASE on the global device: unmount the volume at a mount point.

struct EventReleaseMountPoint {
    uint16_t Length;         // bytes of text in Buffer
    uint16_t MaximumLength;  // bytes of room in Buffer; the input holds at least this plus 6 bytes
    wchar_t Buffer[1];       // the mount point as given at mount time
};

// ---------------------------------------------------------------------------------------------
// The layouts, pinned.

static_assert(sizeof(struct WireGuid) == 16);

static_assert(offsetof(struct EventContext, Length) == 0);
static_assert(offsetof(struct EventContext, MountId) == 4);
static_assert(offsetof(struct EventContext, SerialNumber) == 8);
static_assert(offsetof(struct EventContext, ProcessId) == 12);
static_assert(offsetof(struct EventContext, MajorFunction) == 16);
static_assert(offsetof(struct EventContext, MinorFunction) == 17);
static_assert(offsetof(struct EventContext, Flags) == 20);
static_assert(offsetof(struct EventContext, FileFlags) == 24);
static_assert(offsetof(struct EventContext, Context) == 32);
static_assert(offsetof(struct EventContext, Operation) == EVENT_CONTEXT_HEADER_LENGTH);
static_assert(offsetof(struct EventContext, Operation.Unmount.DeviceName) == 40);
static_assert(sizeof(struct EventContext) == EVENT_CONTEXT_FIXED_LENGTH);

static_assert(offsetof(struct EventInformation, SerialNumber) == 0);
static_assert(offsetof(struct EventInformation, Status) == 4);
static_assert(offsetof(struct EventInformation, Operation) == 16);
static_assert(offsetof(struct EventInformation, Context) == 24);
static_assert(offsetof(struct EventInformation, BufferLength) == 32);
static_assert(offsetof(struct EventInformation, Buffer) == EVENT_INFORMATION_HEADER_LENGTH);
static_assert(offsetof(struct EventInformation, Operation.Create.Flags) == 16);
static_assert(offsetof(struct EventInformation, Operation.Create.Information) == 20);
static_assert(offsetof(struct EventInformation, Context) == 24);

// The create message: its payload at byte 40 of the message, its appended data at byte 176.
#define EVENT_CREATE_APPENDED_OFFSET (EVENT_CONTEXT_FIXED_LENGTH - EVENT_CONTEXT_HEADER_LENGTH)
#define EVENT_CREATE_NAME_BLOCK_HEADER_LENGTH 4u
static_assert(offsetof(struct EventContext, Operation.Create) == 40);
static_assert(offsetof(struct EventContext, Operation.Create.SecurityEvaluated) == 40);
static_assert(offsetof(struct EventContext, Operation.Create.GenerateAudit) == 41);
static_assert(offsetof(struct EventContext, Operation.Create.GenerateOnClose) == 42);
static_assert(offsetof(struct EventContext, Operation.Create.AuditPrivileges) == 43);
static_assert(offsetof(struct EventContext, Operation.Create.AccessStateFlags) == 44);
static_assert(offsetof(struct EventContext, Operation.Create.RemainingDesiredAccess) == 48);
static_assert(offsetof(struct EventContext, Operation.Create.PreviouslyGrantedAccess) == 52);
static_assert(offsetof(struct EventContext, Operation.Create.OriginalDesiredAccess) == 56);
static_assert(offsetof(struct EventContext, Operation.Create.SecurityDescriptorOffset) == 60);
static_assert(offsetof(struct EventContext, Operation.Create.ObjectNameOffset) == 64);
static_assert(offsetof(struct EventContext, Operation.Create.ObjectTypeNameOffset) == 68);
static_assert(offsetof(struct EventContext, Operation.Create.DesiredAccess) == 72);
static_assert(offsetof(struct EventContext, Operation.Create.FileAttributes) == 76);
static_assert(offsetof(struct EventContext, Operation.Create.CreateOptions) == 80);
static_assert(offsetof(struct EventContext, Operation.Create.ShareAccess) == 84);
static_assert(offsetof(struct EventContext, Operation.Create.FileNameLength) == 88);
static_assert(offsetof(struct EventContext, Operation.Create.FileNameOffset) == 92);
static_assert(offsetof(struct EventContext, Operation.Create.Reserved) == 96);
static_assert(sizeof(struct EventCreate) == EVENT_CONTEXT_PAYLOAD_LENGTH);
static_assert(EVENT_CREATE_APPENDED_OFFSET == 136);
static_assert(offsetof(struct EventCreateNameBlock, Name) == EVENT_CREATE_NAME_BLOCK_HEADER_LENGTH);

static_assert(offsetof(struct EventContext, Operation.Cleanup.FileNameLength) == 40);
static_assert(offsetof(struct EventContext, Operation.Cleanup.FileName) == 44);
static_assert(offsetof(struct EventContext, Operation.Close.FileName) == 44);
static_assert(sizeof(struct EventInformation) == EVENT_INFORMATION_FIXED_LENGTH);
static_assert(offsetof(struct EventInformation, Operation.CurrentByteOffset) == 16);

// The read and write messages.
#define EVENT_WRITE_NAME_OFFSET 64u
static_assert(offsetof(struct EventContext, Operation.Read.ByteOffset) == 40);
static_assert(offsetof(struct EventContext, Operation.Read.BufferLength) == 48);
static_assert(offsetof(struct EventContext, Operation.Read.FileNameLength) == 52);
static_assert(offsetof(struct EventContext, Operation.Read.FileName) == 56);
static_assert(offsetof(struct EventContext, Operation.Write.ByteOffset) == 40);
static_assert(offsetof(struct EventContext, Operation.Write.BufferLength) == 48);
static_assert(offsetof(struct EventContext, Operation.Write.BufferOffset) == 52);
static_assert(offsetof(struct EventContext, Operation.Write.RequestLength) == 56);
static_assert(offsetof(struct EventContext, Operation.Write.FileNameLength) == 60);
static_assert(offsetof(struct EventContext, Operation.Write.FileName) == EVENT_WRITE_NAME_OFFSET);

static_assert(offsetof(struct EventContext, Operation.QueryInformation.FileInformationClass) == 40);
static_assert(offsetof(struct EventContext, Operation.QueryInformation.BufferLength) == 44);
static_assert(offsetof(struct EventContext, Operation.QueryInformation.FileNameLength) == 48);
static_assert(offsetof(struct EventContext, Operation.QueryInformation.FileName) == 52);
// The directory-listing message: its pattern 2 bytes after the end of the directory's path.
#define EVENT_DIRECTORY_NAME_OFFSET 64u
static_assert(offsetof(struct EventContext, Operation.Directory.FileInformationClass) == 40);
static_assert(offsetof(struct EventContext, Operation.Directory.FileIndex) == 44);
static_assert(offsetof(struct EventContext, Operation.Directory.BufferLength) == 48);
static_assert(offsetof(struct EventContext, Operation.Directory.DirectoryNameLength) == 52);
static_assert(offsetof(struct EventContext, Operation.Directory.SearchPatternLength) == 56);
static_assert(offsetof(struct EventContext, Operation.Directory.SearchPatternOffset) == 60);
static_assert(offsetof(struct EventContext, Operation.Directory.DirectoryName) == EVENT_DIRECTORY_NAME_OFFSET);
static_assert(offsetof(struct EventInformation, Operation.DirectoryIndex) == 16);

static_assert(offsetof(struct EventContext, Operation.QueryVolume.FsInformationClass) == 40);
static_assert(offsetof(struct EventContext, Operation.QueryVolume.BufferLength) == 44);
static_assert(offsetof(struct EventContext, Operation.QuerySecurity.SecurityInformation) == 40);
static_assert(offsetof(struct EventContext, Operation.QuerySecurity.BufferLength) == 44);
static_assert(offsetof(struct EventContext, Operation.QuerySecurity.FileNameLength) == 48);
static_assert(offsetof(struct EventContext, Operation.QuerySecurity.FileName) == 52);
static_assert(offsetof(struct EventContext, Operation.SetSecurity.SecurityInformation) == 40);
static_assert(offsetof(struct EventContext, Operation.SetSecurity.SecurityDescriptorLength) == 44);
static_assert(offsetof(struct EventContext, Operation.SetSecurity.SecurityDescriptorOffset) == 48);
static_assert(offsetof(struct EventContext, Operation.SetSecurity.FileNameLength) == 52);
static_assert(offsetof(struct EventContext, Operation.SetSecurity.FileName) == 56);
static_assert(offsetof(struct EventContext, Operation.Flush.FileNameLength) == 40);
static_assert(offsetof(struct EventContext, Operation.Flush.FileName) == 44);
static_assert(offsetof(struct EventContext, Operation.Lock.ByteOffset) == 40);
static_assert(offsetof(struct EventContext, Operation.Lock.RangeLength) == 48);
static_assert(offsetof(struct EventContext, Operation.Lock.Key) == 56);
static_assert(offsetof(struct EventContext, Operation.Lock.FileNameLength) == 60);
static_assert(offsetof(struct EventContext, Operation.Lock.FileName) == 64);
// A security change's message: 3 bytes beyond the fixed part leave room for the path's zero code
// unit and the descriptor's alignment.
#define EVENT_SET_SECURITY_EXTRA_LENGTH 3u
#define EVENT_SET_SECURITY_NAME_OFFSET 56u
// The largest security-change message the driver builds.
#define EVENT_SET_SECURITY_MAX_LENGTH 32768u

// The set-information message: its payload at byte 40, the path from byte 56, the information at
// BufferOffset.
#define EVENT_SET_INFORMATION_NAME_OFFSET 56u
#define EVENT_SET_TARGET_NAME_OFFSET 8u
static_assert(offsetof(struct EventContext, Operation.SetInformation.FileInformationClass) == 40);
static_assert(offsetof(struct EventContext, Operation.SetInformation.BufferLength) == 44);
static_assert(offsetof(struct EventContext, Operation.SetInformation.BufferOffset) == 48);
static_assert(offsetof(struct EventContext, Operation.SetInformation.FileNameLength) == 52);
static_assert(offsetof(struct EventContext, Operation.SetInformation.FileName) == EVENT_SET_INFORMATION_NAME_OFFSET);
static_assert(offsetof(struct EventSetTarget, ReplaceIfExists) == 0);
static_assert(offsetof(struct EventSetTarget, FileNameLength) == 4);
static_assert(offsetof(struct EventSetTarget, FileName) == EVENT_SET_TARGET_NAME_OFFSET);
static_assert(offsetof(struct EventInformation, Operation.DeletePending) == 16);

static_assert(offsetof(struct EventStart, DriverId) == 0);
static_assert(offsetof(struct EventStart, VolumeGuid) == 16);
static_assert(offsetof(struct EventStart, DeviceKind) == 32);
static_assert(offsetof(struct EventStart, Flags) == 36);
static_assert(offsetof(struct EventStart, MountPoint) == 40);
static_assert(offsetof(struct EventStart, UNCName) == 560);
static_assert(offsetof(struct EventStart, IrpTimeout) == 688);
static_assert(offsetof(struct EventStart, SecurityDescriptorLength) == 692);
static_assert(offsetof(struct EventStart, SecurityDescriptor) == 696);
static_assert(sizeof(struct EventStart) == 17080);

static_assert(offsetof(struct EventDriverInfo, DriverId) == 0);
static_assert(offsetof(struct EventDriverInfo, Status) == 16);
static_assert(offsetof(struct EventDriverInfo, Flags) == 20);
static_assert(offsetof(struct EventDriverInfo, DeviceNumber) == 24);
static_assert(offsetof(struct EventDriverInfo, MountId) == 28);
static_assert(offsetof(struct EventDriverInfo, DeviceName) == 32);
static_assert(offsetof(struct EventDriverInfo, ActualDriveLetter) == 160);
static_assert(sizeof(struct EventDriverInfo) == 164);

static_assert(offsetof(struct MountData, Type) == 0);
static_assert(offsetof(struct MountData, MountPoint) == 4);
static_assert(offsetof(struct MountData, UNCName) == 524);
static_assert(offsetof(struct MountData, DeviceName) == 652);
static_assert(offsetof(struct MountData, Dcb) == 784);
static_assert(offsetof(struct MountData, DiskDeviceObject) == 792);
static_assert(offsetof(struct MountData, VolumeDeviceObject) == 800);
static_assert(sizeof(struct MountData) == 808);

static_assert(offsetof(struct EventReleaseMountPoint, MaximumLength) == 2);
static_assert(offsetof(struct EventReleaseMountPoint, Buffer) == 4);
// The least input of an unmount by mount point: the two lengths and room for one character.
#define EVENT_RELEASE_MOUNT_POINT_MIN_LENGTH 6u
