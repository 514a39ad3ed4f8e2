// Information of open files and names: sizes, positions, times and attributes, the By-Handle
// queries and sets, and the system calls behind them.

#include "client/src/internal.h"

namespace vintafs::client {
namespace {

// The time of a system record as a FILETIME.
FILETIME ToFileTime(LARGE_INTEGER time) {
    // The 64-bit count is split into two 32-bit halves; the bits are copied as they are, with no
    // change of epoch or unit.
    FILETIME result;
    result.dwLowDateTime = time.LowPart;
    result.dwHighDateTime = static_cast<DWORD>(time.HighPart);
    return result;
}

// The system class of a Get/SetFileInformationByHandle class, and how it is asked for.
struct ByHandleClass {
    // The Win32 class the table is searched by; each value appears in only one row.
    FILE_INFO_BY_HANDLE_CLASS Class;
    // The class passed to the system query, set or listing call. A plain listing row and its
    // Restart row share the same system class.
    FILE_INFORMATION_CLASS System;
    bool Query;     // allowed in GetFileInformationByHandleEx
    bool Set;       // allowed in SetFileInformationByHandle
    bool Listing;   // a directory listing (NtQueryDirectoryFile)
    bool Restart;   // a listing that starts over
};

// A class that is missing from the table, or that lacks the Query or Set flag its call needs, is
// refused with ERROR_INVALID_PARAMETER. FileBasicInfo and FileCaseSensitiveInfo are the only
// classes that can be both read and set.
constexpr ByHandleClass kByHandleClasses[] = {
    {FileBasicInfo, FileBasicInformation, true, true, false, false},
    {FileStandardInfo, FileStandardInformation, true, false, false, false},
    {FileNameInfo, FileNameInformation, true, false, false, false},
    {FileRenameInfo, FileRenameInformation, false, true, false, false},
    {FileDispositionInfo, FileDispositionInformation, false, true, false, false},
    {FileAllocationInfo, FileAllocationInformation, false, true, false, false},
    {FileEndOfFileInfo, FileEndOfFileInformation, false, true, false, false},
    {FileStreamInfo, FileStreamInformation, true, false, false, false},
    {FileCompressionInfo, FileCompressionInformation, true, false, false, false},
    {FileAttributeTagInfo, FileAttributeTagInformation, true, false, false, false},
    {FileIdBothDirectoryInfo, FileIdBothDirectoryInformation, true, false, true, false},
    {FileIdBothDirectoryRestartInfo, FileIdBothDirectoryInformation, true, false, true, true},
    {FileFullDirectoryInfo, FileFullDirectoryInformation, true, false, true, false},
    {FileFullDirectoryRestartInfo, FileFullDirectoryInformation, true, false, true, true},
    {FileAlignmentInfo, FileAlignmentInformation, true, false, false, false},
    {FileIdInfo, FileIdInformation, true, false, false, false},
    {FileIdExtdDirectoryInfo, FileIdExtdDirectoryInformation, true, false, true, false},
    {FileIdExtdDirectoryRestartInfo, FileIdExtdDirectoryInformation, true, false, true, true},
    {FileDispositionInfoEx, FileDispositionInformationEx, false, true, false, false},
    {FileRenameInfoEx, FileRenameInformationEx, false, true, false, false},
    {FileCaseSensitiveInfo, FileCaseSensitiveInformation, true, true, false, false},
    {FileNormalizedNameInfo, FileNormalizedNameInformation, true, false, false, false},
};

// A linear search that returns the single matching row, or null for a class the table does not
// list.
const ByHandleClass* FindByHandleClass(FILE_INFO_BY_HANDLE_CLASS informationClass) {
    for (const ByHandleClass& entry : kByHandleClasses) {
        if (entry.Class == informationClass) {
            return &entry;
        }
    }
    return nullptr;
}

// Places an output buffer in user memory: the caller's own when it is (an empty one, null or not,
// goes as it is: the system tells the caller the size it takes), else the bounce buffer. False
// when the bounce buffer cannot be had.
bool PlaceOutput(void* buffer, ULONG length, Bounce& bounce, void** placed, bool* bounced) {
    *bounced = !IsUserBuffer(buffer, length, true);
    *placed = *bounced ? bounce.Get(length) : buffer;
    // Returns false only when a bounce buffer was needed and could not be had. A buffer that
    // IsUserBuffer accepts returns true, with *placed equal to buffer.
    return !*bounced || *placed != nullptr;
}

// Copies what a query answered back to the caller's buffer when it went through the bounce.
void CopyBack(void* buffer, const void* placed, ULONG length, ULONG_PTR information, bool bounced) {
    if (bounced) {
        // Example: an answer of 200 bytes into a 120-byte caller buffer copies only 120.
        std::memcpy(buffer, placed, information < length ? information : length);
    }
}

// The file position of a handle.
NTSTATUS QueryPosition(HANDLE file, LONGLONG* position) {
    // The record starts zeroed, so a failed query yields position 0 rather than stack contents;
    // the caller must still check the returned status.
    FILE_POSITION_INFORMATION information{};
    ULONG_PTR returned = 0;
    NTSTATUS status = QueryFile(file, &information, sizeof(information), FilePositionInformation, &returned);
    *position = information.CurrentByteOffset.QuadPart;
    return status;
}

// The end of file from the standard record. SetFilePointerEx uses it as the FILE_END base, and
// GetFileSizeEx reports it.
NTSTATUS QuerySize(HANDLE file, LONGLONG* size) {
    FILE_STANDARD_INFORMATION information{};
    ULONG_PTR returned = 0;
    NTSTATUS status = QueryFile(file, &information, sizeof(information), FileStandardInformation, &returned);
    *size = information.EndOfFile.QuadPart;
    return status;
}

}  // namespace

// Opens a name with NtOpenFile through the thread's call block. *handle stays null unless the open
// succeeds, and the caller must close the handle it gets.
NTSTATUS OpenName(LPCWSTR name, ACCESS_MASK access, ULONG share, ULONG options, HANDLE* handle, ULONG attributes) {
    *handle = nullptr;
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = SetName(call, name, attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    call->Handle = nullptr;
    call->Io = {};
    status = NtOpenFile(&call->Handle, access, &call->Attributes, &call->Io, share, options);
    if (NT_SUCCESS(status)) {
        *handle = call->Handle;
    }
    return status;
}

// Queries into the caller's buffer, or into a bounce copy of it. Warnings count as answers: on
// STATUS_BUFFER_OVERFLOW the partial record and its length are still passed back, and only an
// error status leaves *information at 0.
NTSTATUS QueryFile(HANDLE file, void* buffer, ULONG length, FILE_INFORMATION_CLASS informationClass,
                   ULONG_PTR* information) {
    *information = 0;
    CallBlock* call = CurrentCallBlock();
    Bounce bounce;
    bool bounced = false;
    void* placed = nullptr;
    if (call == nullptr || !PlaceOutput(buffer, length, bounce, &placed, &bounced)) {
        return STATUS_NO_MEMORY;
    }
    call->Io = {};
    NTSTATUS status = NtQueryInformationFile(file, &call->Io, placed, length, informationClass);
    if (!NT_ERROR(status)) {
        *information = call->Io.Information;
        CopyBack(buffer, placed, length, *information, bounced);
    }
    return status;
}

// Input moves the other way here: a buffer that IsUserBuffer refuses is copied into the bounce
// block before the call. A missing call block and a failed bounce both report STATUS_NO_MEMORY.
NTSTATUS SetFile(HANDLE file, const void* buffer, ULONG length, FILE_INFORMATION_CLASS informationClass) {
    CallBlock* call = CurrentCallBlock();
    Bounce bounce;
    void* placed = const_cast<void*>(buffer);
    if (!IsUserBuffer(buffer, length, false)) {
        placed = bounce.Get(length);
        if (placed != nullptr) {
            std::memcpy(placed, buffer, length);
        }
    }
    if (call == nullptr || placed == nullptr) {
        return STATUS_NO_MEMORY;
    }
    call->Io = {};
    return NtSetInformationFile(file, &call->Io, placed, length, informationClass);
}

// Works like QueryFile, but for volume classes, using NtQueryVolumeInformationFile on the volume
// that holds the open file.
NTSTATUS QueryVolume(HANDLE file, void* buffer, ULONG length, FS_INFORMATION_CLASS informationClass,
                     ULONG_PTR* information) {
    *information = 0;
    CallBlock* call = CurrentCallBlock();
    Bounce bounce;
    bool bounced = false;
    void* placed = nullptr;
    if (call == nullptr || !PlaceOutput(buffer, length, bounce, &placed, &bounced)) {
        return STATUS_NO_MEMORY;
    }
    call->Io = {};
    NTSTATUS status = NtQueryVolumeInformationFile(file, &call->Io, placed, length, informationClass);
    if (!NT_ERROR(status)) {
        *information = call->Io.Information;
        CopyBack(buffer, placed, length, *information, bounced);
    }
    return status;
}

}  // namespace vintafs::client

using namespace vintafs::client;

// Works out the new position itself and sets it with FilePositionInformation. FILE_BEGIN starts
// from 0, FILE_CURRENT from the queried position, and FILE_END from the queried end of file.
extern "C" BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                                        DWORD dwMoveMethod) {
    LONGLONG base = 0;
    NTSTATUS status = STATUS_SUCCESS;
    switch (dwMoveMethod) {
    case FILE_BEGIN:
        break;
    case FILE_CURRENT:
        status = QueryPosition(hFile, &base);
        break;
    case FILE_END:
        status = QuerySize(hFile, &base);
        break;
    default:
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    LONGLONG position = 0;
    // Overflow or a negative result is refused before anything is set. For example, FILE_CURRENT
    // at 100 with a distance of -150 gives -50, which returns ERROR_NEGATIVE_SEEK and leaves the
    // position unchanged.
    if (__builtin_add_overflow(base, liDistanceToMove.QuadPart, &position) || position < 0) {
        return FailWithError(ERROR_NEGATIVE_SEEK);
    }
    FILE_POSITION_INFORMATION information;
    information.CurrentByteOffset.QuadPart = position;
    status = SetFile(hFile, &information, sizeof(information), FilePositionInformation);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    // The new pointer is written only after the set has succeeded.
    if (lpNewFilePointer != nullptr) {
        lpNewFilePointer->QuadPart = position;
    }
    return TRUE;
}

// Moves the end of file to the current position, so the caller places the position first with
// SetFilePointerEx. A position past the end makes the file longer.
extern "C" BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    LONGLONG position = 0;
    NTSTATUS status = QueryPosition(hFile, &position);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    FILE_END_OF_FILE_INFORMATION endOfFile;
    endOfFile.EndOfFile.QuadPart = position;
    status = SetFile(hFile, &endOfFile, sizeof(endOfFile), FileEndOfFileInformation);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    LONGLONG size = 0;
    NTSTATUS status = QuerySize(hFile, &size);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    lpFileSize->QuadPart = size;
    return TRUE;
}

// Two queries build the record. FileAllInformation gives the attributes, times, size, link count
// and index, and FileFsVolumeInformation gives the serial number. Warnings from either query are
// accepted, because the fields read here come before the name and the label.
extern "C" BOOL WINAPI GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation) {
    // The whole record, with room for a name the answer may carry.
    struct {
        FILE_ALL_INFORMATION All;
        WCHAR Name[MAX_PATH];
    } all{};
    ULONG_PTR returned = 0;
    NTSTATUS status = QueryFile(hFile, &all, sizeof(all), FileAllInformation, &returned);
    if (NT_ERROR(status)) {
        return FailWith(status);
    }
    struct {
        FILE_FS_VOLUME_INFORMATION Volume;
        WCHAR Label[MAX_PATH];
    } volume{};
    status = QueryVolume(hFile, &volume, sizeof(volume), FileFsVolumeInformation, &returned);
    if (NT_ERROR(status)) {
        return FailWith(status);
    }
    const FILE_BASIC_INFORMATION& basic = all.All.BasicInformation;
    const FILE_STANDARD_INFORMATION& standard = all.All.StandardInformation;
    lpFileInformation->dwFileAttributes = basic.FileAttributes;
    lpFileInformation->ftCreationTime = ToFileTime(basic.CreationTime);
    lpFileInformation->ftLastAccessTime = ToFileTime(basic.LastAccessTime);
    lpFileInformation->ftLastWriteTime = ToFileTime(basic.LastWriteTime);
    lpFileInformation->dwVolumeSerialNumber = volume.Volume.VolumeSerialNumber;
    lpFileInformation->nFileSizeHigh = static_cast<DWORD>(standard.EndOfFile.HighPart);
    lpFileInformation->nFileSizeLow = standard.EndOfFile.LowPart;
    lpFileInformation->nNumberOfLinks = standard.NumberOfLinks;
    lpFileInformation->nFileIndexHigh = static_cast<DWORD>(all.All.InternalInformation.IndexNumber.HighPart);
    lpFileInformation->nFileIndexLow = all.All.InternalInformation.IndexNumber.LowPart;
    return TRUE;
}

// A class that is not a listing is a plain query. A listing class runs NtQueryDirectoryFile with
// no pattern, continuing the handle's listing, or starting it over for the Restart classes.
extern "C" BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                                    LPVOID lpFileInformation, DWORD dwBufferSize) {
    const ByHandleClass* entry = FindByHandleClass(FileInformationClass);
    if (entry == nullptr || !entry->Query) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    if (!entry->Listing) {
        ULONG_PTR returned = 0;
        NTSTATUS status = QueryFile(hFile, lpFileInformation, dwBufferSize, entry->System, &returned);
        return NT_SUCCESS(status) ? TRUE : FailWith(status);
    }
    CallBlock* call = CurrentCallBlock();
    Bounce bounce;
    bool bounced = false;
    void* placed = nullptr;
    if (call == nullptr || !PlaceOutput(lpFileInformation, dwBufferSize, bounce, &placed, &bounced)) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    HANDLE event = RequestEvent(call);
    if (event == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    call->Io = {};
    NTSTATUS status = NtQueryDirectoryFile(hFile, event, nullptr, nullptr, &call->Io, placed, dwBufferSize,
                                           entry->System, FALSE, nullptr, entry->Restart ? TRUE : FALSE);
    // The listing is waited on through the request event, so it completes even when the handle was
    // opened for overlapped I/O.
    status = WaitForRequest(event, status, &call->Io);
    if (!NT_ERROR(status)) {
        CopyBack(lpFileInformation, placed, dwBufferSize, call->Io.Information, bounced);
    }
    // A warning such as a partial listing still copies the bytes back, but the call returns FALSE
    // with that status.
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                                  LPVOID lpFileInformation, DWORD dwBufferSize) {
    const ByHandleClass* entry = FindByHandleClass(FileInformationClass);
    if (entry == nullptr || !entry->Set) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    // The caller's record goes to NtSetInformationFile unchanged, under the system class of the
    // table row.
    NTSTATUS status = SetFile(hFile, lpFileInformation, dwBufferSize, entry->System);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    HANDLE file = nullptr;
    // Opens the name for attributes only, with every share mode so that other openers do not block
    // it. No directory option is given, so both files and directories open.
    NTSTATUS status = OpenName(lpFileName, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, &file);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return INVALID_FILE_ATTRIBUTES;
    }
    FILE_BASIC_INFORMATION basic{};
    ULONG_PTR returned = 0;
    status = QueryFile(file, &basic, sizeof(basic), FileBasicInformation, &returned);
    // The handle is closed before the query's status is checked, so it is released on both paths.
    NtClose(file);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return INVALID_FILE_ATTRIBUTES;
    }
    return basic.FileAttributes;
}
