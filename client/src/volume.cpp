// Volume information and free space, and the security descriptors of files.

#include <cstddef>

#include "client/src/internal.h"

namespace vintafs::client {
namespace {

// Volume queries and file security through handles opened here or passed in. A volume's label,
// serial number, name limits, flags and file system name come from up to two FileFs queries into
// stack records with room for a trailing name, checked against the bytes returned before anything
// is copied out. Free space is counted in allocation units and turned into bytes. Security
// descriptors are read and set through a handle opened with the access the asked parts need.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a directory (a volume's root, say) to ask about its volume.
NTSTATUS OpenForVolume(LPCWSTR name, HANDLE* handle) {
    // Attribute access is enough for volume queries; sharing everything leaves other openers
    // unhindered, and backup intent lets a directory such as a root be opened.
    return OpenName(name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                    FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, handle);
}

// Copies `length` bytes of UTF-16 text and a terminator into a caller's buffer of `size` units;
// false (ERROR_BAD_LENGTH) when they do not fit.
bool CopyText(const WCHAR* text, ULONG length, LPWSTR buffer, DWORD size) {
    // The length is in bytes: 10 bytes are 5 units and need a buffer of 6, the terminator
    // included; a size of 0 never fits.
    size_t units = length / sizeof(WCHAR);
    if (units + 1 > size) {
        return false;
    }
    std::memcpy(buffer, text, units * sizeof(WCHAR));
    buffer[units] = 0;
    return true;
}

// Each query runs only when one of its outputs is asked for; a failure of the second leaves what
// the first already wrote.
BOOL VolumeInformation(HANDLE file, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                       LPDWORD maximumComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                       DWORD fileSystemNameSize) {
    ULONG_PTR returned = 0;
    if (volumeName != nullptr || serialNumber != nullptr) {
        // The label is a trailing array, so the record is followed by room for MAX_PATH units of
        // it.
        struct {
            FILE_FS_VOLUME_INFORMATION Volume;
            WCHAR Label[MAX_PATH];
        } volume{};
        NTSTATUS status = QueryVolume(file, &volume, sizeof(volume), FileFsVolumeInformation, &returned);
        if (!NT_SUCCESS(status)) {
            return FailWith(status);
        }
        constexpr ULONG kLabelOffset = offsetof(FILE_FS_VOLUME_INFORMATION, VolumeLabel);
        // The first test keeps the subtraction from wrapping; the second keeps the copy within the
        // bytes returned: with kLabelOffset + 10 returned, a label length of 12 is refused.
        if (returned < kLabelOffset || volume.Volume.VolumeLabelLength > returned - kLabelOffset) {
            return FailWithError(ERROR_INVALID_DATA);
        }
        if (volumeName != nullptr &&
            !CopyText(volume.Volume.VolumeLabel, volume.Volume.VolumeLabelLength, volumeName, volumeNameSize)) {
            return FailWithError(ERROR_BAD_LENGTH);
        }
        if (serialNumber != nullptr) {
            *serialNumber = volume.Volume.VolumeSerialNumber;
        }
    }
    if (maximumComponentLength != nullptr || fileSystemFlags != nullptr || fileSystemName != nullptr) {
        struct {
            FILE_FS_ATTRIBUTE_INFORMATION Attribute;
            WCHAR Name[MAX_PATH];
        } attribute{};
        NTSTATUS status = QueryVolume(file, &attribute, sizeof(attribute), FileFsAttributeInformation, &returned);
        if (!NT_SUCCESS(status)) {
            return FailWith(status);
        }
        constexpr ULONG kNameOffset = offsetof(FILE_FS_ATTRIBUTE_INFORMATION, FileSystemName);
        // The same bounds check, for the file system name.
        if (returned < kNameOffset || attribute.Attribute.FileSystemNameLength > returned - kNameOffset) {
            return FailWithError(ERROR_INVALID_DATA);
        }
        if (fileSystemName != nullptr && !CopyText(attribute.Attribute.FileSystemName,
                                                   attribute.Attribute.FileSystemNameLength, fileSystemName,
                                                   fileSystemNameSize)) {
            return FailWithError(ERROR_BAD_LENGTH);
        }
        // The component limit is a signed field, passed on as a DWORD.
        if (maximumComponentLength != nullptr) {
            *maximumComponentLength = static_cast<DWORD>(attribute.Attribute.MaximumComponentNameLength);
        }
        if (fileSystemFlags != nullptr) {
            *fileSystemFlags = attribute.Attribute.FileSystemAttributes;
        }
    }
    return TRUE;
}

// The access a query or set of these parts of a descriptor needs.
ACCESS_MASK SecurityAccess(SECURITY_INFORMATION information, bool set) {
    ACCESS_MASK access = 0;
    if (information & SACL_SECURITY_INFORMATION) {
        access |= ACCESS_SYSTEM_SECURITY;
    }
    if (!set) {
        if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                           LABEL_SECURITY_INFORMATION)) {
            access |= READ_CONTROL;
        }
        return access;
    }
    if (information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
        access |= WRITE_OWNER;
    }
    if (information & DACL_SECURITY_INFORMATION) {
        access |= WRITE_DAC;
    }
    return access;
}

}  // namespace
}  // namespace vintafs::client

using namespace vintafs::client;

// The caller's handle is used as it is and stays open.
extern "C" BOOL WINAPI GetVolumeInformationByHandleW(HANDLE hFile, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                                     LPDWORD lpVolumeSerialNumber,
                                                     LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                                                     LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize) {
    return VolumeInformation(hFile, lpVolumeNameBuffer, nVolumeNameSize, lpVolumeSerialNumber,
                             lpMaximumComponentLength, lpFileSystemFlags, lpFileSystemNameBuffer,
                             nFileSystemNameSize);
}

extern "C" BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                                             LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                                             LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                                             DWORD nFileSystemNameSize) {
    // The root of a volume, with its trailing separator ("X:\", "\\server\share\").
    size_t length = lpRootPathName == nullptr ? 0 : TextLength(lpRootPathName);
    // A null or empty name, one longer than kMaxNameChars, or one not ending in a separator is
    // refused before any open.
    if (length == 0 || length > kMaxNameChars ||
        (lpRootPathName[length - 1] != u'\\' && lpRootPathName[length - 1] != u'/')) {
        return FailWithError(ERROR_INVALID_NAME);
    }
    HANDLE file = nullptr;
    NTSTATUS status = OpenForVolume(lpRootPathName, &file);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    BOOL result = VolumeInformation(file, lpVolumeNameBuffer, nVolumeNameSize, lpVolumeSerialNumber,
                                    lpMaximumComponentLength, lpFileSystemFlags, lpFileSystemNameBuffer,
                                    nFileSystemNameSize);
    // The error VolumeInformation left is saved across the close and put back.
    DWORD error = GetLastError();
    NtClose(file);
    SetLastError(error);
    return result;
}

extern "C" BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                           PULARGE_INTEGER lpTotalNumberOfBytes,
                                           PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    if (lpDirectoryName == nullptr) {
        // There is no current directory to ask about.
        return FailWithError(ERROR_INVALID_NAME);
    }
    HANDLE file = nullptr;
    // The name given is opened as it is, not cut to its root.
    NTSTATUS status = OpenForVolume(lpDirectoryName, &file);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    FILE_FS_FULL_SIZE_INFORMATION size{};
    ULONG_PTR returned = 0;
    status = QueryVolume(file, &size, sizeof(size), FileFsFullSizeInformation, &returned);
    // These statuses mean the full-size class is not served; the plain size record is asked for
    // instead.
    if (status == STATUS_INVALID_PARAMETER || status == STATUS_INVALID_INFO_CLASS ||
        status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_NOT_IMPLEMENTED) {
        // A file system without the full record: the caller may use all that is free.
        FILE_FS_SIZE_INFORMATION plain{};
        // The fallback's status replaces the first, so its failure ends the call after the close.
        status = QueryVolume(file, &plain, sizeof(plain), FileFsSizeInformation, &returned);
        size.TotalAllocationUnits = plain.TotalAllocationUnits;
        size.CallerAvailableAllocationUnits = plain.AvailableAllocationUnits;
        size.ActualAvailableAllocationUnits = plain.AvailableAllocationUnits;
        size.SectorsPerAllocationUnit = plain.SectorsPerAllocationUnit;
        size.BytesPerSector = plain.BytesPerSector;
    }
    // The handle is closed before the status is checked, so both paths release it.
    NtClose(file);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    // A unit's bytes: 8 sectors of 512 bytes make 4096, so 1000 free units report 4096000 bytes.
    ULONGLONG unit = ULONGLONG(size.SectorsPerAllocationUnit) * size.BytesPerSector;
    if (lpFreeBytesAvailableToCaller != nullptr) {
        lpFreeBytesAvailableToCaller->QuadPart = ULONGLONG(size.CallerAvailableAllocationUnits.QuadPart) * unit;
    }
    if (lpTotalNumberOfBytes != nullptr) {
        lpTotalNumberOfBytes->QuadPart = ULONGLONG(size.TotalAllocationUnits.QuadPart) * unit;
    }
    if (lpTotalNumberOfFreeBytes != nullptr) {
        lpTotalNumberOfFreeBytes->QuadPart = ULONGLONG(size.ActualAvailableAllocationUnits.QuadPart) * unit;
    }
    return TRUE;
}

extern "C" BOOL WINAPI GetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION RequestedInformation,
                                        PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD nLength,
                                        LPDWORD lpnLengthNeeded) {
    HANDLE file = nullptr;
    // The handle carries only the access SecurityAccess derives: querying the owner and the DACL
    // needs READ_CONTROL, and the SACL adds ACCESS_SYSTEM_SECURITY.
    NTSTATUS status = OpenName(lpFileName, SecurityAccess(RequestedInformation, false), kShareAll,
                               FILE_OPEN_FOR_BACKUP_INTENT, &file);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    // The call block is taken after the open, so a failure here closes the file first.
    CallBlock* call = CurrentCallBlock();
    Bounce bounce;
    // An empty buffer (null, say) goes as it is: the answer is the size the descriptor takes.
    bool bounced = !IsUserBuffer(pSecurityDescriptor, nLength, true);
    void* placed = bounced ? bounce.Get(nLength) : pSecurityDescriptor;
    if (call == nullptr || (bounced && placed == nullptr)) {
        NtClose(file);
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    // The call block's Key field receives the length the descriptor needs.
    call->Key = 0;
    status = NtQuerySecurityObject(file, RequestedInformation, placed, nLength, &call->Key);
    NtClose(file);
    ULONG needed = call->Key;
    // The needed length is given before the status is checked, so a caller whose buffer is too
    // small learns the size it must pass.
    if (lpnLengthNeeded != nullptr) {
        *lpnLengthNeeded = needed;
    }
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    if (bounced) {
        // Only bounced data is copied back, at most nLength bytes.
        std::memcpy(pSecurityDescriptor, placed, needed < nLength ? needed : nLength);
    }
    return TRUE;
}

extern "C" BOOL WINAPI SetFileSecurityW(LPCWSTR lpFileName, SECURITY_INFORMATION SecurityInformation,
                                        PSECURITY_DESCRIPTOR pSecurityDescriptor) {
    // A null descriptor is refused before the file is opened.
    if (pSecurityDescriptor == nullptr) {
        return FailWithError(ERROR_INVALID_PARAMETER);
    }
    HANDLE file = nullptr;
    // Setting the owner, group or label needs WRITE_OWNER and the DACL WRITE_DAC, so the handle is
    // opened for just those.
    NTSTATUS status = OpenName(lpFileName, SecurityAccess(SecurityInformation, true), kShareAll,
                               FILE_OPEN_FOR_BACKUP_INTENT, &file);
    if (!NT_SUCCESS(status)) {
        return FailWith(status);
    }
    Bounce bounce;
    PSECURITY_DESCRIPTOR placed = nullptr;
    // The set runs only when PlaceDescriptor gives a descriptor in placed, with bounce holding any
    // memory it takes.
    status = PlaceDescriptor(pSecurityDescriptor, bounce, &placed);
    if (NT_SUCCESS(status)) {
        status = NtSetSecurityObject(file, SecurityInformation, placed);
    }
    NtClose(file);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}
