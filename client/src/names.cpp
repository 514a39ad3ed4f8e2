// Routines on names: directories made and removed, files deleted, files and directories moved.

#include <cstddef>

#include "client/src/internal.h"

namespace vintafs::client {
namespace {

// Every open on this path grants all three shares, so the open itself adds no sharing conflict
// with handles others hold on the name.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a name with DELETE access and marks it deleted: it goes when the handle closes.
BOOL DeleteName(LPCWSTR name, ULONG kindOption) {
    HANDLE file = nullptr;
    // FILE_OPEN_REPARSE_POINT opens a link itself rather than its target, so the link is what gets
    // deleted or moved; the kind option makes the open fail for a name of the other kind.
    NTSTATUS status = OpenName(name, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                               kindOption | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                                   FILE_OPEN_REPARSE_POINT,
                               &file);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    // This only marks the name for deletion; it goes when the handle closes, and the close below
    // runs whether or not the mark succeeded.
    FILE_DISPOSITION_INFORMATION disposition{TRUE};
    status = SetFile(file, &disposition, sizeof(disposition), FileDispositionInformation);
    NtClose(file);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

}  // namespace
}  // namespace vintafs::client

using namespace vintafs::client;

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    CallBlock* call = CurrentCallBlock();
    // Without a call block there is no user memory for the name or status block, so the routine
    // fails before touching the name.
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    NTSTATUS status = SetName(call, lpPathName);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    // Declared here so that a descriptor copied into it stays alive through NtCreateFile below.
    Bounce bounce;
    if (lpSecurityAttributes != nullptr) {
        status = PlaceDescriptor(lpSecurityAttributes->lpSecurityDescriptor, bounce,
                                 &call->Attributes.SecurityDescriptor);
        if (!NT_SUCCESS(status)) {
            return FailWith(status);
        }
    }
    // The call block is reused by every call on the thread, so the handle and status block are
    // reset rather than left holding the previous call's values.
    call->Handle = nullptr;
    call->Io = {};
    // FILE_CREATE makes this fail when the name already exists; the handle serves only to create
    // the directory and is closed at once.
    status = NtCreateFile(&call->Handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &call->Attributes, &call->Io, nullptr,
                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    NtClose(call->Handle);
    return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
    return DeleteName(lpPathName, FILE_DIRECTORY_FILE);
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    return DeleteName(lpFileName, FILE_NON_DIRECTORY_FILE);
}

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    // A move to another volume is not copied: it fails with ERROR_NOT_SAME_DEVICE, copy allowed
    // or not.
    constexpr DWORD kSupported = MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH |
                                 MOVEFILE_FAIL_IF_NOT_TRACKABLE;
    // Checked first, so these flags give ERROR_NOT_SUPPORTED even alongside a null new name or
    // another unsupported flag.
    if (dwFlags & (MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_CREATE_HARDLINK)) {
        // Nothing is left for a restart to do, and links are not made here.
        return FailWithError(ERROR_NOT_SUPPORTED);
    }
    if (lpNewFileName == nullptr || (dwFlags & ~kSupported) != 0) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    // The rename record, with the new name as the system names it, in user memory.
    Bounce bounce;
    constexpr size_t kNameOffset = offsetof(FILE_RENAME_INFORMATION, FileName);
    // Sized for the longest name ToNtName can write, kMaxNameChars units after the record's fixed
    // part.
    auto* rename = static_cast<PFILE_RENAME_INFORMATION>(bounce.Get(kNameOffset + kMaxNameChars * sizeof(WCHAR)));
    if (rename == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    size_t newLength = 0;
    NTSTATUS status = ToNtName(
        std::u16string_view(reinterpret_cast<const char16_t*>(lpNewFileName), TextLength(lpNewFileName, kMaxNameChars * 2)),
        reinterpret_cast<char16_t*>(rename->FileName), &newLength);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    rename->Flags = 0;
    // The other accepted flags change nothing here.
    rename->ReplaceIfExists = (dwFlags & MOVEFILE_REPLACE_EXISTING) ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<ULONG>(newLength * sizeof(WCHAR));

    HANDLE file = nullptr;
    // No kind option, so files and directories move alike; the new name is already translated, so
    // a bad one fails before any open.
    status = OpenName(lpExistingFileName, DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                      FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT, &file);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    // The length counts the fixed part plus the name bytes with no terminator: a 10-unit name
    // gives kNameOffset + 20.
    status = SetFile(file, rename, static_cast<ULONG>(kNameOffset + rename->FileNameLength), FileRenameInformation);
    NtClose(file);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}
