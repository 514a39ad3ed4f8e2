// The system's information structures that travel in the kit's answers, at their documented
// layouts. Declared here, not taken from a system header, so that the same source builds on
// every system; the checks at the end pin every offset. All are written into byte buffers with
// memcpy: answers are not aligned for them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vintafs::wire {

// Information classes of query and set requests.
enum : uint32_t {
    // The system's FILE_INFORMATION_CLASS numbers as they arrive in requests; they must match
    // exactly, and gaps such as 8 or 14 to 17 are classes given no name here.
    kFileDirectoryInformation = 1,
    kFileFullDirectoryInformation = 2,
    kFileBothDirectoryInformation = 3,
    kFileBasicInformation = 4,
    kFileStandardInformation = 5,
    kFileInternalInformation = 6,
    kFileEaInformation = 7,
    kFileNameInformation = 9,
    kFileRenameInformation = 10,
    kFileLinkInformation = 11,
    kFileNamesInformation = 12,
    kFileDispositionInformation = 13,
    kFileAllInformation = 18,
    kFileAllocationInformation = 19,
    kFileEndOfFileInformation = 20,
    kFileNetworkOpenInformation = 34,
    kFileAttributeTagInformation = 35,
    kFileIdBothDirectoryInformation = 37,
    kFileIdFullDirectoryInformation = 38,
    kFileDispositionInformationEx = 64,
    kFileRenameInformationEx = 65,
};

// Volume information classes.
enum : uint32_t {
    // FS_INFORMATION_CLASS numbers of volume queries, with the same exact-match rule.
    kFileFsVolumeInformation = 1,
    kFileFsSizeInformation = 3,
    kFileFsAttributeInformation = 5,
    kFileFsFullSizeInformation = 7,
};

// FILE_DISPOSITION_INFORMATION_EX flags.
inline constexpr uint32_t kDispositionDelete = 0x1;

#pragma pack(push, 4)
// pack(4) caps member alignment at 4, so sizes come only from the declared fields. The Padding
// fields make the tail explicit: 4 × 8 + 4 + 4 = 40.
struct FileBasicInformation {
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    uint32_t FileAttributes;
    uint32_t Padding;
};

struct FileStandardInformation {
    int64_t AllocationSize;
    int64_t EndOfFile;
    uint32_t NumberOfLinks;
    // DeletePending and Directory are one-byte booleans at 20 and 21; the two padding bytes bring
    // the size to 24.
    uint8_t DeletePending;
    uint8_t Directory;
    uint8_t Padding[2];
};

struct FileInternalInformation {
    int64_t IndexNumber;
};

struct FileEaInformation {
    uint32_t EaSize;
};

// The times, sizes and attributes in one block: 6 × 8 + 4 + 4 = 56.
struct FileNetworkOpenInformation {
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t AllocationSize;
    int64_t EndOfFile;
    uint32_t FileAttributes;
    uint32_t Padding;
};

struct FileAttributeTagInformation {
    uint32_t FileAttributes;
    uint32_t ReparseTag;
};
#pragma pack(pop)

// FILE_ALL_INFORMATION: Basic, Standard, Internal, Ea, Access, Position, Mode, Alignment, then the
// name's length and text.
inline constexpr uint32_t kAllBasic = 0;
// kAllStandard equals sizeof(FileBasicInformation), and kAllInternal comes after the 24-byte
// Standard block, as the checks at the end assert. The rest adds 8 for Internal, 4 for Ea, 4 for
// Access, 8 for Position, then 4 each for Mode, Alignment and the name length: 64, 72, 76, 80, 88,
// 92, 96, 100.
inline constexpr uint32_t kAllStandard = 40;
inline constexpr uint32_t kAllInternal = 64;
inline constexpr uint32_t kAllEa = 72;
inline constexpr uint32_t kAllAccess = 76;
inline constexpr uint32_t kAllPosition = 80;
inline constexpr uint32_t kAllMode = 88;
inline constexpr uint32_t kAllAlignment = 92;
inline constexpr uint32_t kAllNameLength = 96;
inline constexpr uint32_t kAllName = 100;
// 100 plus one 2-byte character, rounded up to a multiple of 8, gives 104.
inline constexpr uint32_t kAllInformationSize = 104;

// FILE_NAME_INFORMATION: the name's length, then its text.
inline constexpr uint32_t kNameInformationName = 4;
// 4 plus one 2-byte character, rounded up to a multiple of 4, gives 8.
inline constexpr uint32_t kNameInformationSize = 8;

// Directory entries: the fields every class shares (FILE_DIRECTORY_INFORMATION), at 8-byte
// boundaries. The classes differ in what follows FileNameLength and where the name starts.
struct FileDirectoryInformation {
    // Not packed: the 64-bit fields keep 8-byte alignment, which puts FileName at 64. FileName[4]
    // fills 64 to 72, so the size is a multiple of 8. The real name is FileNameLength bytes, not
    // the array's length.
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint32_t FileAttributes;
    uint32_t FileNameLength;
    char16_t FileName[4];
};

struct FileFullDirInformation {
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint32_t FileAttributes;
    uint32_t FileNameLength;
    // EaSize sits where the plain class starts its name, moving FileName to 68; FileName[2] ends
    // at 72.
    uint32_t EaSize;
    char16_t FileName[2];
};

struct FileBothDirInformation {
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint32_t FileAttributes;
    uint32_t FileNameLength;
    uint32_t EaSize;
    // ShortNameLength counts bytes. ShortName takes 12 units (24 bytes) from 70 to 94, where the
    // long name starts; FileName[1] plus tail padding gives 96.
    int8_t ShortNameLength;
    uint8_t Reserved;
    char16_t ShortName[12];
    char16_t FileName[1];
};

struct FileIdBothDirInformation {
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint32_t FileAttributes;
    uint32_t FileNameLength;
    uint32_t EaSize;
    int8_t ShortNameLength;
    uint8_t Reserved;
    char16_t ShortName[12];
    // FileId needs 8-byte alignment, so two unnamed bytes follow ShortName at 94. FileId then
    // starts at 96 and the name at 104.
    int64_t FileId;
    char16_t FileName[4];
};

struct FileIdFullDirInformation {
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    int64_t CreationTime;
    int64_t LastAccessTime;
    int64_t LastWriteTime;
    int64_t ChangeTime;
    int64_t EndOfFile;
    int64_t AllocationSize;
    uint32_t FileAttributes;
    uint32_t FileNameLength;
    uint32_t EaSize;
    // EaSize ends at 68, so FileId is aligned to 72 and the name starts at 80.
    int64_t FileId;
    char16_t FileName[4];
};

// The shortest entry: offset, index and length, then the name at 12; FileName[2] gives 16.
struct FileNamesInformation {
    uint32_t NextEntryOffset;
    uint32_t FileIndex;
    uint32_t FileNameLength;
    char16_t FileName[2];
};

// Volume information.
#pragma pack(push, 4)
struct FileFsVolumeInformation {
    // Packed to 4 again: VolumeLabel starts at 18, right after the two one-byte fields, and
    // VolumeLabel[3] brings the size to 24.
    int64_t VolumeCreationTime;
    uint32_t VolumeSerialNumber;
    uint32_t VolumeLabelLength;
    uint8_t SupportsObjects;
    uint8_t Reserved;
    char16_t VolumeLabel[3];
};

struct FileFsSizeInformation {
    // Fixed size, 8 + 8 + 4 + 4 = 24; the full variant adds a caller-available count and reaches
    // 32.
    int64_t TotalAllocationUnits;
    int64_t AvailableAllocationUnits;
    uint32_t SectorsPerAllocationUnit;
    uint32_t BytesPerSector;
};

struct FileFsFullSizeInformation {
    int64_t TotalAllocationUnits;
    int64_t CallerAvailableAllocationUnits;
    int64_t ActualAvailableAllocationUnits;
    uint32_t SectorsPerAllocationUnit;
    uint32_t BytesPerSector;
};

// The name starts at 12; FileSystemName[2] gives 16, a multiple of the 4-byte packing.
struct FileFsAttributeInformation {
    uint32_t FileSystemAttributes;
    int32_t MaximumComponentNameLength;
    uint32_t FileSystemNameLength;
    char16_t FileSystemName[2];
};
#pragma pack(pop)

// FILE_FS_ATTRIBUTE_INFORMATION.FileSystemAttributes bits the kit sets by default.
inline constexpr uint32_t kFileCaseSensitiveSearch = 0x1;
inline constexpr uint32_t kFileCasePreservedNames = 0x2;
inline constexpr uint32_t kFileUnicodeOnDisk = 0x4;
inline constexpr uint32_t kFilePersistentAcls = 0x8;

// A self-relative security descriptor's header.
struct SecurityDescriptorRelative {
    // Owner, Group, Sacl and Dacl are byte offsets from the header's start. An offset of 0 means
    // the part is absent, as Split and Build treat it.
    uint8_t Revision;
    uint8_t Sbz1;
    uint16_t Control;
    uint32_t Owner;
    uint32_t Group;
    uint32_t Sacl;
    uint32_t Dacl;
};

// SECURITY_DESCRIPTOR_CONTROL bits the kit reads or writes.
inline constexpr uint16_t kSeOwnerDefaulted = 0x0001;
inline constexpr uint16_t kSeGroupDefaulted = 0x0002;
inline constexpr uint16_t kSeDaclPresent = 0x0004;
inline constexpr uint16_t kSeDaclDefaulted = 0x0008;
inline constexpr uint16_t kSeSaclPresent = 0x0010;
inline constexpr uint16_t kSeSaclDefaulted = 0x0020;
inline constexpr uint16_t kSeDaclAutoInheritReq = 0x0100;
inline constexpr uint16_t kSeSaclAutoInheritReq = 0x0200;
inline constexpr uint16_t kSeDaclAutoInherited = 0x0400;
inline constexpr uint16_t kSeSaclAutoInherited = 0x0800;
inline constexpr uint16_t kSeDaclProtected = 0x1000;
inline constexpr uint16_t kSeSaclProtected = 0x2000;
inline constexpr uint16_t kSeSelfRelative = 0x8000;

// SECURITY_INFORMATION bits.
inline constexpr uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr uint32_t kGroupSecurityInformation = 0x2;
inline constexpr uint32_t kDaclSecurityInformation = 0x4;
inline constexpr uint32_t kSaclSecurityInformation = 0x8;
inline constexpr uint32_t kLabelSecurityInformation = 0x10;
// The protection requests sit in the top four bits, apart from the low bits that select parts.
// MergeParts reads them to set or clear the protected control bits.
inline constexpr uint32_t kUnprotectedSaclSecurityInformation = 0x10000000;
inline constexpr uint32_t kUnprotectedDaclSecurityInformation = 0x20000000;
inline constexpr uint32_t kProtectedSaclSecurityInformation = 0x40000000;
inline constexpr uint32_t kProtectedDaclSecurityInformation = 0x80000000;

// Each assert stops the build if the compiler lays a structure out other than the documented
// layout; offsets are checked where alignment or padding decides them.
static_assert(sizeof(FileBasicInformation) == 40);
static_assert(offsetof(FileBasicInformation, ChangeTime) == 24);
static_assert(offsetof(FileBasicInformation, FileAttributes) == 32);
static_assert(sizeof(FileStandardInformation) == 24);
static_assert(offsetof(FileStandardInformation, NumberOfLinks) == 16);
static_assert(offsetof(FileStandardInformation, DeletePending) == 20);
static_assert(offsetof(FileStandardInformation, Directory) == 21);
static_assert(sizeof(FileInternalInformation) == 8);
static_assert(sizeof(FileEaInformation) == 4);
static_assert(sizeof(FileNetworkOpenInformation) == 56);
static_assert(offsetof(FileNetworkOpenInformation, AllocationSize) == 32);
static_assert(offsetof(FileNetworkOpenInformation, EndOfFile) == 40);
static_assert(offsetof(FileNetworkOpenInformation, FileAttributes) == 48);
static_assert(sizeof(FileAttributeTagInformation) == 8);
// Ties the FILE_ALL_INFORMATION offsets to the structure sizes, so a change to either shows up
// here.
static_assert(kAllStandard == sizeof(FileBasicInformation));
static_assert(kAllInternal == kAllStandard + sizeof(FileStandardInformation));

// The directory classes are checked both where the name starts and in total size, the two values
// that differ between them.
static_assert(offsetof(FileDirectoryInformation, FileIndex) == 4);
static_assert(offsetof(FileDirectoryInformation, CreationTime) == 8);
static_assert(offsetof(FileDirectoryInformation, EndOfFile) == 40);
static_assert(offsetof(FileDirectoryInformation, AllocationSize) == 48);
static_assert(offsetof(FileDirectoryInformation, FileAttributes) == 56);
static_assert(offsetof(FileDirectoryInformation, FileNameLength) == 60);
static_assert(offsetof(FileDirectoryInformation, FileName) == 64);
static_assert(sizeof(FileDirectoryInformation) == 72);
static_assert(offsetof(FileFullDirInformation, EaSize) == 64);
static_assert(offsetof(FileFullDirInformation, FileName) == 68);
static_assert(sizeof(FileFullDirInformation) == 72);
static_assert(offsetof(FileBothDirInformation, ShortNameLength) == 68);
static_assert(offsetof(FileBothDirInformation, ShortName) == 70);
static_assert(offsetof(FileBothDirInformation, FileName) == 94);
static_assert(sizeof(FileBothDirInformation) == 96);
static_assert(offsetof(FileIdBothDirInformation, FileId) == 96);
static_assert(offsetof(FileIdBothDirInformation, FileName) == 104);
static_assert(sizeof(FileIdBothDirInformation) == 112);
static_assert(offsetof(FileIdFullDirInformation, FileId) == 72);
static_assert(offsetof(FileIdFullDirInformation, FileName) == 80);
static_assert(sizeof(FileIdFullDirInformation) == 88);
static_assert(offsetof(FileNamesInformation, FileNameLength) == 8);
static_assert(offsetof(FileNamesInformation, FileName) == 12);
static_assert(sizeof(FileNamesInformation) == 16);

// The volume structures are checked at the fields that follow the one-byte fields or the 64-bit
// counts.
static_assert(offsetof(FileFsVolumeInformation, VolumeSerialNumber) == 8);
static_assert(offsetof(FileFsVolumeInformation, VolumeLabelLength) == 12);
static_assert(offsetof(FileFsVolumeInformation, SupportsObjects) == 16);
static_assert(offsetof(FileFsVolumeInformation, VolumeLabel) == 18);
static_assert(sizeof(FileFsVolumeInformation) == 24);
static_assert(sizeof(FileFsSizeInformation) == 24);
static_assert(offsetof(FileFsSizeInformation, SectorsPerAllocationUnit) == 16);
static_assert(sizeof(FileFsFullSizeInformation) == 32);
static_assert(offsetof(FileFsFullSizeInformation, ActualAvailableAllocationUnits) == 16);
static_assert(offsetof(FileFsFullSizeInformation, BytesPerSector) == 28);
static_assert(offsetof(FileFsAttributeInformation, FileSystemNameLength) == 8);
static_assert(offsetof(FileFsAttributeInformation, FileSystemName) == 12);
static_assert(sizeof(FileFsAttributeInformation) == 16);

// The descriptor header has no padding: 1 + 1 + 2 + 4 × 4 = 20.
static_assert(sizeof(SecurityDescriptorRelative) == 20);
static_assert(offsetof(SecurityDescriptorRelative, Control) == 2);
static_assert(offsetof(SecurityDescriptorRelative, Owner) == 4);
static_assert(offsetof(SecurityDescriptorRelative, Dacl) == 16);

}  // namespace vintafs::wire
