// The file information structures of the query and set information requests, at their documented
// x64 layouts (every offset and size pinned below), with their flags; and the kernel-mode forms of
// the two information calls. FILE_STANDARD_INFORMATION and FILE_END_OF_FILE_INFORMATION live in
// nt/io.h with the information classes.
#pragma once

#include "nt/io.h"

typedef struct _FILE_BASIC_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

typedef struct _FILE_INTERNAL_INFORMATION {
    LARGE_INTEGER IndexNumber;
} FILE_INTERNAL_INFORMATION, *PFILE_INTERNAL_INFORMATION;

typedef struct _FILE_EA_INFORMATION {
    ULONG EaSize;
} FILE_EA_INFORMATION, *PFILE_EA_INFORMATION;

typedef struct _FILE_ACCESS_INFORMATION {
    ACCESS_MASK AccessFlags;
} FILE_ACCESS_INFORMATION, *PFILE_ACCESS_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

// FILE_MODE_INFORMATION.Mode holds create-option bits: FILE_WRITE_THROUGH, FILE_SEQUENTIAL_ONLY,
// FILE_NO_INTERMEDIATE_BUFFERING, FILE_SYNCHRONOUS_IO_ALERT, FILE_SYNCHRONOUS_IO_NONALERT,
// FILE_DELETE_ON_CLOSE.
typedef struct _FILE_MODE_INFORMATION {
    ULONG Mode;
} FILE_MODE_INFORMATION, *PFILE_MODE_INFORMATION;

// Alignment requirements of a device (DEVICE_OBJECT.AlignmentRequirement): an address mask.
#define FILE_BYTE_ALIGNMENT 0x00000000
#define FILE_WORD_ALIGNMENT 0x00000001
#define FILE_LONG_ALIGNMENT 0x00000003
#define FILE_QUAD_ALIGNMENT 0x00000007
#define FILE_OCTA_ALIGNMENT 0x0000000f
#define FILE_32_BYTE_ALIGNMENT 0x0000001f
#define FILE_64_BYTE_ALIGNMENT 0x0000003f
#define FILE_128_BYTE_ALIGNMENT 0x0000007f
#define FILE_256_BYTE_ALIGNMENT 0x000000ff
#define FILE_512_BYTE_ALIGNMENT 0x000001ff

typedef struct _FILE_ALIGNMENT_INFORMATION {
    ULONG AlignmentRequirement;
} FILE_ALIGNMENT_INFORMATION, *PFILE_ALIGNMENT_INFORMATION;

// A name: FileNameLength bytes of UTF-16 from FileName on, not terminated.
typedef struct _FILE_NAME_INFORMATION {
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_NAME_INFORMATION, *PFILE_NAME_INFORMATION;

typedef struct _FILE_ALL_INFORMATION {
    FILE_BASIC_INFORMATION BasicInformation;
    FILE_STANDARD_INFORMATION StandardInformation;
    FILE_INTERNAL_INFORMATION InternalInformation;
    FILE_EA_INFORMATION EaInformation;
    FILE_ACCESS_INFORMATION AccessInformation;
    FILE_POSITION_INFORMATION PositionInformation;
    FILE_MODE_INFORMATION ModeInformation;
    FILE_ALIGNMENT_INFORMATION AlignmentInformation;
    FILE_NAME_INFORMATION NameInformation;
} FILE_ALL_INFORMATION, *PFILE_ALL_INFORMATION;

typedef struct _FILE_NETWORK_OPEN_INFORMATION {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG FileAttributes;
} FILE_NETWORK_OPEN_INFORMATION, *PFILE_NETWORK_OPEN_INFORMATION;

typedef struct _FILE_ATTRIBUTE_TAG_INFORMATION {
    ULONG FileAttributes;
    ULONG ReparseTag;  // 0 when the file is not a reparse point
} FILE_ATTRIBUTE_TAG_INFORMATION, *PFILE_ATTRIBUTE_TAG_INFORMATION;

// One entry of a stream list; entries follow each other at NextEntryOffset (0 in the last).
typedef struct _FILE_STREAM_INFORMATION {
    ULONG NextEntryOffset;
    ULONG StreamNameLength;
    LARGE_INTEGER StreamSize;
    LARGE_INTEGER StreamAllocationSize;
    WCHAR StreamName[1];
} FILE_STREAM_INFORMATION, *PFILE_STREAM_INFORMATION;

typedef struct _FILE_ALLOCATION_INFORMATION {
    LARGE_INTEGER AllocationSize;
} FILE_ALLOCATION_INFORMATION, *PFILE_ALLOCATION_INFORMATION;

typedef struct _FILE_VALID_DATA_LENGTH_INFORMATION {
    LARGE_INTEGER ValidDataLength;
} FILE_VALID_DATA_LENGTH_INFORMATION, *PFILE_VALID_DATA_LENGTH_INFORMATION;

typedef struct _FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile;
} FILE_DISPOSITION_INFORMATION, *PFILE_DISPOSITION_INFORMATION;

// FILE_DISPOSITION_INFORMATION_EX.Flags
#define FILE_DISPOSITION_DO_NOT_DELETE 0x00000000
#define FILE_DISPOSITION_DELETE 0x00000001
#define FILE_DISPOSITION_POSIX_SEMANTICS 0x00000002
#define FILE_DISPOSITION_FORCE_IMAGE_SECTION_CHECK 0x00000004
#define FILE_DISPOSITION_ON_CLOSE 0x00000008
#define FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE 0x00000010

typedef struct _FILE_DISPOSITION_INFORMATION_EX {
    ULONG Flags;
} FILE_DISPOSITION_INFORMATION_EX, *PFILE_DISPOSITION_INFORMATION_EX;

// FILE_RENAME_INFORMATION.Flags, for FileRenameInformationEx; FileRenameInformation reads only the
// first byte, ReplaceIfExists.
#define FILE_RENAME_REPLACE_IF_EXISTS 0x00000001
#define FILE_RENAME_POSIX_SEMANTICS 0x00000002
#define FILE_RENAME_IGNORE_READONLY_ATTRIBUTE 0x00000040

// The new name of a rename: a full object name (starting with a backslash), a name relative to
// RootDirectory, or a bare name within the file's own directory; FileNameLength bytes of UTF-16.
typedef struct _FILE_RENAME_INFORMATION {
    union {
        BOOLEAN ReplaceIfExists;
        ULONG Flags;
    };
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_RENAME_INFORMATION, *PFILE_RENAME_INFORMATION;

// A new link to the file: the name as for a rename.
typedef struct _FILE_LINK_INFORMATION {
    union {
        BOOLEAN ReplaceIfExists;
        ULONG Flags;
    };
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_LINK_INFORMATION, *PFILE_LINK_INFORMATION;

// Kernel-mode forms of NtQueryInformationFile and NtSetInformationFile (nt/user.h): the requestor
// mode is KernelMode, the caller's buffers are trusted and its handle's access is not checked. The
// I/O manager's minimum lengths are not enforced either: a file system meets a short buffer.
NTSYSAPI NTSTATUS NTAPI ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass);
NTSYSAPI NTSTATUS NTAPI ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock,
                                             PVOID FileInformation, ULONG Length,
                                             FILE_INFORMATION_CLASS FileInformationClass);

// ---------------------------------------------------------------------------------------------
// The layouts, pinned.

static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);
static_assert(offsetof(FILE_BASIC_INFORMATION, LastAccessTime) == 8);
static_assert(offsetof(FILE_BASIC_INFORMATION, LastWriteTime) == 16);
static_assert(offsetof(FILE_BASIC_INFORMATION, ChangeTime) == 24);
static_assert(offsetof(FILE_BASIC_INFORMATION, FileAttributes) == 32);

static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);
static_assert(offsetof(FILE_STANDARD_INFORMATION, EndOfFile) == 8);
static_assert(offsetof(FILE_STANDARD_INFORMATION, NumberOfLinks) == 16);
static_assert(offsetof(FILE_STANDARD_INFORMATION, DeletePending) == 20);
static_assert(offsetof(FILE_STANDARD_INFORMATION, Directory) == 21);

static_assert(sizeof(FILE_INTERNAL_INFORMATION) == 8);
static_assert(sizeof(FILE_EA_INFORMATION) == 4);
static_assert(sizeof(FILE_ACCESS_INFORMATION) == 4);
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8);
static_assert(sizeof(FILE_MODE_INFORMATION) == 4);
static_assert(sizeof(FILE_ALIGNMENT_INFORMATION) == 4);

static_assert(sizeof(FILE_NAME_INFORMATION) == 8);
static_assert(offsetof(FILE_NAME_INFORMATION, FileName) == 4);

static_assert(sizeof(FILE_ALL_INFORMATION) == 104);
static_assert(offsetof(FILE_ALL_INFORMATION, StandardInformation) == 40);
static_assert(offsetof(FILE_ALL_INFORMATION, InternalInformation) == 64);
static_assert(offsetof(FILE_ALL_INFORMATION, EaInformation) == 72);
static_assert(offsetof(FILE_ALL_INFORMATION, AccessInformation) == 76);
static_assert(offsetof(FILE_ALL_INFORMATION, PositionInformation) == 80);
static_assert(offsetof(FILE_ALL_INFORMATION, ModeInformation) == 88);
static_assert(offsetof(FILE_ALL_INFORMATION, AlignmentInformation) == 92);
static_assert(offsetof(FILE_ALL_INFORMATION, NameInformation) == 96);
static_assert(offsetof(FILE_ALL_INFORMATION, NameInformation.FileName) == 100);

static_assert(sizeof(FILE_NETWORK_OPEN_INFORMATION) == 56);
static_assert(offsetof(FILE_NETWORK_OPEN_INFORMATION, AllocationSize) == 32);
static_assert(offsetof(FILE_NETWORK_OPEN_INFORMATION, EndOfFile) == 40);
static_assert(offsetof(FILE_NETWORK_OPEN_INFORMATION, FileAttributes) == 48);

static_assert(sizeof(FILE_ATTRIBUTE_TAG_INFORMATION) == 8);
static_assert(offsetof(FILE_ATTRIBUTE_TAG_INFORMATION, ReparseTag) == 4);

static_assert(sizeof(FILE_STREAM_INFORMATION) == 32);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamNameLength) == 4);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamSize) == 8);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamAllocationSize) == 16);
static_assert(offsetof(FILE_STREAM_INFORMATION, StreamName) == 24);

static_assert(sizeof(FILE_END_OF_FILE_INFORMATION) == 8);
static_assert(sizeof(FILE_ALLOCATION_INFORMATION) == 8);
static_assert(sizeof(FILE_VALID_DATA_LENGTH_INFORMATION) == 8);
static_assert(sizeof(FILE_DISPOSITION_INFORMATION) == 1);
static_assert(sizeof(FILE_DISPOSITION_INFORMATION_EX) == 4);

static_assert(sizeof(FILE_RENAME_INFORMATION) == 24);
static_assert(offsetof(FILE_RENAME_INFORMATION, ReplaceIfExists) == 0);
static_assert(offsetof(FILE_RENAME_INFORMATION, Flags) == 0);
static_assert(offsetof(FILE_RENAME_INFORMATION, RootDirectory) == 8);
static_assert(offsetof(FILE_RENAME_INFORMATION, FileNameLength) == 16);
static_assert(offsetof(FILE_RENAME_INFORMATION, FileName) == 20);
static_assert(sizeof(FILE_LINK_INFORMATION) == 24);
static_assert(offsetof(FILE_LINK_INFORMATION, RootDirectory) == 8);
static_assert(offsetof(FILE_LINK_INFORMATION, FileNameLength) == 16);
static_assert(offsetof(FILE_LINK_INFORMATION, FileName) == 20);
