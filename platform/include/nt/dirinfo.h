// The entries of a directory listing (IRP_MJ_DIRECTORY_CONTROL / IRP_MN_QUERY_DIRECTORY), one
// record per class: what a file system writes into the caller's buffer and applications read back.
//
// Entries are laid out one after another, each starting on an 8-byte boundary: NextEntryOffset is
// the distance from an entry to the next (its size, FileName's offset plus FileNameLength, rounded
// up to 8), 0 in the last one. FileNameLength is in bytes and the name is not terminated.
// FileIndex is the entry's position when the file system has a stable one, else 0. EaSize holds
// the reparse tag instead of the size of the extended attributes when FileAttributes has
// FILE_ATTRIBUTE_REPARSE_POINT. ShortNameLength is in bytes, 0 when the file has no 8.3 name.
#pragma once

#include "nt/ntbase.h"

typedef struct _FILE_DIRECTORY_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_DIRECTORY_INFORMATION, *PFILE_DIRECTORY_INFORMATION;

typedef struct _FILE_FULL_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    WCHAR FileName[1];
} FILE_FULL_DIR_INFORMATION, *PFILE_FULL_DIR_INFORMATION;

typedef struct _FILE_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    WCHAR FileName[1];
} FILE_BOTH_DIR_INFORMATION, *PFILE_BOTH_DIR_INFORMATION;

typedef struct _FILE_ID_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    CCHAR ShortNameLength;
    WCHAR ShortName[12];
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
} FILE_ID_BOTH_DIR_INFORMATION, *PFILE_ID_BOTH_DIR_INFORMATION;

typedef struct _FILE_ID_FULL_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    LARGE_INTEGER FileId;
    WCHAR FileName[1];
} FILE_ID_FULL_DIR_INFORMATION, *PFILE_ID_FULL_DIR_INFORMATION;

typedef struct _FILE_NAMES_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    ULONG FileNameLength;
    WCHAR FileName[1];
} FILE_NAMES_INFORMATION, *PFILE_NAMES_INFORMATION;

// The layouts, pinned.

static_assert(offsetof(FILE_DIRECTORY_INFORMATION, NextEntryOffset) == 0);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileIndex) == 4);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, CreationTime) == 8);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, LastAccessTime) == 16);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, LastWriteTime) == 24);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, ChangeTime) == 32);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, EndOfFile) == 40);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, AllocationSize) == 48);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes) == 56);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength) == 60);
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileName) == 64);
static_assert(sizeof(FILE_DIRECTORY_INFORMATION) == 72);

static_assert(offsetof(FILE_FULL_DIR_INFORMATION, CreationTime) == 8);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, EndOfFile) == 40);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, AllocationSize) == 48);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, FileAttributes) == 56);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, FileNameLength) == 60);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, EaSize) == 64);
static_assert(offsetof(FILE_FULL_DIR_INFORMATION, FileName) == 68);
static_assert(sizeof(FILE_FULL_DIR_INFORMATION) == 72);

static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileNameLength) == 60);
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, EaSize) == 64);
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, ShortNameLength) == 68);
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, ShortName) == 70);
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileName) == 94);
static_assert(sizeof(FILE_BOTH_DIR_INFORMATION) == 96);

static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, EaSize) == 64);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, ShortNameLength) == 68);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, ShortName) == 70);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileId) == 96);
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) == 104);
static_assert(sizeof(FILE_ID_BOTH_DIR_INFORMATION) == 112);

static_assert(offsetof(FILE_ID_FULL_DIR_INFORMATION, EaSize) == 64);
static_assert(offsetof(FILE_ID_FULL_DIR_INFORMATION, FileId) == 72);
static_assert(offsetof(FILE_ID_FULL_DIR_INFORMATION, FileName) == 80);
static_assert(sizeof(FILE_ID_FULL_DIR_INFORMATION) == 88);

static_assert(offsetof(FILE_NAMES_INFORMATION, NextEntryOffset) == 0);
static_assert(offsetof(FILE_NAMES_INFORMATION, FileIndex) == 4);
static_assert(offsetof(FILE_NAMES_INFORMATION, FileNameLength) == 8);
static_assert(offsetof(FILE_NAMES_INFORMATION, FileName) == 12);
static_assert(sizeof(FILE_NAMES_INFORMATION) == 16);
