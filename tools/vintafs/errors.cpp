// The Win32 errors that the volume's calls give, with their names and message texts.

#include "tools/vintafs/errors.h"

#include <array>

#include "client/win32.h"

namespace vintafs::cli {
namespace {

// One row of the lookup table. Code is what Find compares, Name is the constant's spelling and
// Text is its one-sentence message. Both strings are literals, so the pointers that Find hands out
// stay valid for the whole program.
struct ErrorEntry {
    uint32_t Code;
    const char* Name;
    const char* Text;
};

// The element type and the size of the std::array are deduced from the initializers, so adding an
// error means adding one row here and nothing else. Row order does not affect lookups, because
// Find scans every row and stops at the first match. If a code were listed twice, its later row
// would never be reached.
constexpr std::array kErrors = {
    ErrorEntry{ERROR_SUCCESS, "ERROR_SUCCESS", "The operation completed successfully."},
    ErrorEntry{ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION", "Incorrect function."},
    ErrorEntry{ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", "The system cannot find the file specified."},
    ErrorEntry{ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND", "The system cannot find the path specified."},
    ErrorEntry{ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", "The system cannot open the file."},
    ErrorEntry{ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", "Access is denied."},
    ErrorEntry{ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", "The handle is invalid."},
    ErrorEntry{ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY",
               "Not enough memory resources are available to process this command."},
    ErrorEntry{ERROR_INVALID_DATA, "ERROR_INVALID_DATA", "The data is invalid."},
    ErrorEntry{ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY", "Not enough memory resources are available to complete this operation."},
    ErrorEntry{ERROR_INVALID_DRIVE, "ERROR_INVALID_DRIVE", "The system cannot find the drive specified."},
    ErrorEntry{ERROR_NOT_SAME_DEVICE, "ERROR_NOT_SAME_DEVICE", "The system cannot move the file to a different disk drive."},
    ErrorEntry{ERROR_NO_MORE_FILES, "ERROR_NO_MORE_FILES", "There are no more files."},
    ErrorEntry{ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT", "The media is write protected."},
    ErrorEntry{ERROR_NOT_READY, "ERROR_NOT_READY", "The device is not ready."},
    ErrorEntry{ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE", "A device attached to the system is not functioning."},
    ErrorEntry{ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION",
               "The process cannot access the file because it is being used by another process."},
    ErrorEntry{ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION",
               "The process cannot access the file because another process has locked a portion of the file."},
    ErrorEntry{ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF", "Reached the end of the file."},
    ErrorEntry{ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL", "The disk is full."},
    ErrorEntry{ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", "The request is not supported."},
    ErrorEntry{ERROR_BAD_NETPATH, "ERROR_BAD_NETPATH", "The network path was not found."},
    ErrorEntry{ERROR_DEV_NOT_EXIST, "ERROR_DEV_NOT_EXIST", "The specified network resource or device is no longer available."},
    ErrorEntry{ERROR_BAD_NET_NAME, "ERROR_BAD_NET_NAME", "The network name cannot be found."},
    ErrorEntry{ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS", "The file exists."},
    ErrorEntry{ERROR_CANNOT_MAKE, "ERROR_CANNOT_MAKE", "The directory or file cannot be created."},
    ErrorEntry{ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", "The parameter is incorrect."},
    ErrorEntry{ERROR_OPEN_FAILED, "ERROR_OPEN_FAILED", "The system cannot open the device or file specified."},
    ErrorEntry{ERROR_DISK_FULL, "ERROR_DISK_FULL", "There is not enough space on the disk."},
    ErrorEntry{ERROR_CALL_NOT_IMPLEMENTED, "ERROR_CALL_NOT_IMPLEMENTED", "This function is not supported on this system."},
    ErrorEntry{ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT", "The semaphore timeout period has expired."},
    ErrorEntry{ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER", "The data area passed to a system call is too small."},
    ErrorEntry{ERROR_INVALID_NAME, "ERROR_INVALID_NAME", "The filename, directory name, or volume label syntax is incorrect."},
    ErrorEntry{ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY", "The directory is not empty."},
    ErrorEntry{ERROR_PATH_BUSY, "ERROR_PATH_BUSY", "The path specified cannot be used at this time."},
    ErrorEntry{ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME", "The specified path is invalid."},
    ErrorEntry{ERROR_BUSY, "ERROR_BUSY", "The requested resource is in use."},
    ErrorEntry{ERROR_NOT_LOCKED, "ERROR_NOT_LOCKED", "The segment is already unlocked."},
    ErrorEntry{ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS", "Cannot create a file when that file already exists."},
    ErrorEntry{ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE", "The filename or extension is too long."},
    ErrorEntry{ERROR_MORE_DATA, "ERROR_MORE_DATA", "More data is available."},
    ErrorEntry{ERROR_DIRECTORY, "ERROR_DIRECTORY", "The directory name is invalid."},
    ErrorEntry{ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED",
               "The I/O operation has been aborted because of either a thread exit or an application request."},
    ErrorEntry{ERROR_IO_INCOMPLETE, "ERROR_IO_INCOMPLETE", "Overlapped I/O event is not in a signaled state."},
    ErrorEntry{ERROR_IO_PENDING, "ERROR_IO_PENDING", "Overlapped I/O operation is in progress."},
    ErrorEntry{ERROR_NOACCESS, "ERROR_NOACCESS", "Invalid access to memory location."},
    ErrorEntry{ERROR_INVALID_FLAGS, "ERROR_INVALID_FLAGS", "Invalid flags."},
    ErrorEntry{ERROR_UNRECOGNIZED_VOLUME, "ERROR_UNRECOGNIZED_VOLUME",
               "The volume does not contain a recognized file system."},
    ErrorEntry{ERROR_FILE_INVALID, "ERROR_FILE_INVALID", "The volume for a file has been externally altered so that the opened file is no longer valid."},
    ErrorEntry{ERROR_NOTIFY_ENUM_DIR, "ERROR_NOTIFY_ENUM_DIR",
               "A notify change request is being completed and the information is not being returned in the caller's buffer."},
    ErrorEntry{ERROR_IO_DEVICE, "ERROR_IO_DEVICE", "The request could not be performed because of an I/O device error."},
    ErrorEntry{ERROR_NOT_FOUND, "ERROR_NOT_FOUND", "Element not found."},
    ErrorEntry{ERROR_DEVICE_NOT_CONNECTED, "ERROR_DEVICE_NOT_CONNECTED", "The device is not connected."},
    ErrorEntry{ERROR_USER_MAPPED_FILE, "ERROR_USER_MAPPED_FILE",
               "The requested operation cannot be performed on a file with a user-mapped section open."},
    ErrorEntry{ERROR_PRIVILEGE_NOT_HELD, "ERROR_PRIVILEGE_NOT_HELD", "A required privilege is not held by the client."},
    ErrorEntry{ERROR_NO_SYSTEM_RESOURCES, "ERROR_NO_SYSTEM_RESOURCES",
               "Insufficient system resources exist to complete the requested service."},
    ErrorEntry{ERROR_TIMEOUT, "ERROR_TIMEOUT", "This operation returned because the timeout period expired."},
    ErrorEntry{ERROR_DEVICE_REMOVED, "ERROR_DEVICE_REMOVED", "The device has been removed."},
};

// This is a linear scan, which keeps the table free of any sorting rule. The cost grows with the
// row count, but the table is small and the lookup is only used to format messages.
const ErrorEntry* Find(uint32_t error) {
    for (const ErrorEntry& entry : kErrors) {
        if (entry.Code == error) {
            // Returns the address of the static element itself rather than a copy, so callers read
            // Name and Text straight from the table.
            return &entry;
        }
    }
    // A null result means the code has no row. Each public function picks its own fallback: a
    // numbered name, an empty text, or a bare numbered sentence.
    return nullptr;
}

}  // namespace

// Looks the code up once and uses the row's Name when it exists. For example, 12345 has no row and
// yields the lowercase "error 12345".
std::string Win32ErrorName(uint32_t error) {
    const ErrorEntry* entry = Find(error);
    // The two branches have different types, const char* and std::string, so the conditional
    // converts the Name pointer into a std::string. Both paths therefore return an owned string.
    return entry != nullptr ? entry->Name : "error " + std::to_string(error);
}

// An unknown code gives an empty string rather than a placeholder, so a caller can test empty() to
// learn whether any text exists.
std::string Win32ErrorText(uint32_t error) {
    const ErrorEntry* entry = Find(error);
    // The empty literal is converted to std::string just as Name is in Win32ErrorName.
    return entry != nullptr ? entry->Text : "";
}

// Builds the full sentence from the same single lookup, so the text, name and number always come
// from one row.
std::string DescribeWin32Error(uint32_t error) {
    const ErrorEntry* entry = Find(error);
    if (entry == nullptr) {
        // Unknown codes get a capitalised sentence with a closing period. For example, 12345
        // becomes "Error 12345.", which differs from the "error 12345" form used for names.
        return "Error " + std::to_string(error) + ".";
    }
    // Wrapping Text in std::string first is needed because adding two const char* pointers does
    // not compile. Starting from a std::string makes each following + an append. The number is
    // printed in decimal.
    return std::string(entry->Text) + " (" + entry->Name + ", " + std::to_string(error) + ")";
}

}  // namespace vintafs::cli
