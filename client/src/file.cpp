// Opening files and devices, closing handles, and control requests.

#include "client/src/internal.h"

namespace vintafs::client {
namespace {

// DeviceIoControl shifts a control code right by 16 bits and compares the result with this value;
// codes that match go to NtFsControlFile, and all others go to NtDeviceIoControlFile.
constexpr DEVICE_TYPE kFileSystemDeviceType = 0x00000009;  // FILE_DEVICE_FILE_SYSTEM

// CreateFileW's disposition as the system's, or false for a value it does not know.
bool SystemDisposition(DWORD disposition, ULONG* system) {
    // Each of the five Win32 dispositions maps to exactly one system disposition. Any other value,
    // zero included, returns false and leaves *system untouched, and CreateFileW then fails with
    // ERROR_INVALID_PARAMETER.
    switch (disposition) {
    case CREATE_NEW:
        *system = FILE_CREATE;
        return true;
    // CREATE_ALWAYS replaces an existing file instead of failing. CreateFileW later reports this
    // as ERROR_ALREADY_EXISTS when the I/O status says FILE_OVERWRITTEN.
    case CREATE_ALWAYS:
        *system = FILE_OVERWRITE_IF;
        return true;
    case OPEN_EXISTING:
        *system = FILE_OPEN;
        return true;
    case OPEN_ALWAYS:
        *system = FILE_OPEN_IF;
        return true;
    // FILE_OVERWRITE fails when the file is not there, so TRUNCATE_EXISTING never creates a file.
    case TRUNCATE_EXISTING:
        *system = FILE_OVERWRITE;
        return true;
    default:
        return false;
    }
}

// The create options that CreateFileW's flags stand for.
ULONG CreateOptions(DWORD flags) {
    ULONG options = 0;
    // A handle opened without FILE_FLAG_OVERLAPPED is synchronous: the system keeps its file
    // position and waits inside each call. An overlapped handle gets no synchronous option.
    if ((flags & FILE_FLAG_OVERLAPPED) == 0) {
        options |= FILE_SYNCHRONOUS_IO_NONALERT;
    }
    if (flags & FILE_FLAG_WRITE_THROUGH) {
        options |= FILE_WRITE_THROUGH;
    }
    if (flags & FILE_FLAG_NO_BUFFERING) {
        options |= FILE_NO_INTERMEDIATE_BUFFERING;
    }
    if (flags & FILE_FLAG_RANDOM_ACCESS) {
        options |= FILE_RANDOM_ACCESS;
    }
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) {
        options |= FILE_SEQUENTIAL_ONLY;
    }
    // Delete-on-close also needs DELETE access, which CreateFileW adds to the rights the caller
    // asks for.
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) {
        options |= FILE_DELETE_ON_CLOSE;
    }
    // Backup semantics open directories too; without them only files open.
    options |= (flags & FILE_FLAG_BACKUP_SEMANTICS) ? FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE;
    // The handle opens the reparse point itself rather than what it points to.
    if (flags & FILE_FLAG_OPEN_REPARSE_POINT) {
        options |= FILE_OPEN_REPARSE_POINT;
    }
    if (flags & FILE_FLAG_OPEN_NO_RECALL) {
        options |= FILE_OPEN_NO_RECALL;
    }
    // Example: FILE_FLAG_OVERLAPPED | FILE_FLAG_BACKUP_SEMANTICS gives only
    // FILE_OPEN_FOR_BACKUP_INTENT, while flags of zero give FILE_SYNCHRONOUS_IO_NONALERT |
    // FILE_NON_DIRECTORY_FILE.
    return options;
}

// Tells whether the caller's name ends in '\' or '/'. An empty name, or one longer than
// kMaxNameChars, counts as not ending so.
bool EndsWithSeparator(LPCWSTR name) {
    size_t length = TextLength(name);
    return length > 0 && length <= kMaxNameChars && (name[length - 1] == u'\\' || name[length - 1] == u'/');
}

}  // namespace

// Hands the system a security descriptor as one self-relative block. A null descriptor gives null
// and success; a self-relative block that IsUserBuffer accepts goes as it is; anything else is
// copied or converted into the bounce buffer, which therefore must stay alive for as long as
// *placed is used.
NTSTATUS PlaceDescriptor(PSECURITY_DESCRIPTOR descriptor, Bounce& bounce, PSECURITY_DESCRIPTOR* placed) {
    *placed = nullptr;
    if (descriptor == nullptr) {
        return STATUS_SUCCESS;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    ULONG revision = 0;
    // The control flags tell a self-relative descriptor (one contiguous block) from an absolute
    // one (pointers to its owner, group and lists).
    NTSTATUS status = RtlGetControlSecurityDescriptor(descriptor, &control, &revision);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (control & SE_SELF_RELATIVE) {
        ULONG length = RtlLengthSecurityDescriptor(descriptor);
        if (IsUserBuffer(descriptor, length, false)) {
            *placed = descriptor;
            return STATUS_SUCCESS;
        }
        void* memory = bounce.Get(length);
        if (memory == nullptr) {
            return STATUS_NO_MEMORY;
        }
        std::memcpy(memory, descriptor, length);
        *placed = memory;
        return STATUS_SUCCESS;
    }
    // An absolute descriptor points at its parts: the system gets one self-relative block.
    ULONG length = 0;
    // This first call has no buffer, so it only measures: it is expected to fail with
    // STATUS_BUFFER_TOO_SMALL and set length to the bytes needed. Success here measured nothing,
    // so the descriptor is refused as invalid.
    status = RtlAbsoluteToSelfRelativeSD(descriptor, nullptr, &length);
    if (status != STATUS_BUFFER_TOO_SMALL) {
        return NT_SUCCESS(status) ? STATUS_INVALID_SECURITY_DESCR : status;
    }
    void* memory = bounce.Get(length);
    if (memory == nullptr) {
        return STATUS_NO_MEMORY;
    }
    // The second call converts into a block of exactly the measured size.
    status = RtlAbsoluteToSelfRelativeSD(descriptor, memory, &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *placed = memory;
    return STATUS_SUCCESS;
}

}  // namespace vintafs::client

using namespace vintafs::client;

// Opens or creates a file through NtCreateFile. The disposition and flags are translated first,
// and the name and object attributes go through the thread's call block. The last error is set on
// success too, so a caller can tell whether the file already existed.
extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    // Template files are not supported, so any template handle fails the call before anything is
    // opened.
    if (hTemplateFile != nullptr) {
        FailWithError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    ULONG disposition = 0;
    if (!SystemDisposition(dwCreationDisposition, &disposition)) {
        FailWithError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // FILE_FLAG_POSIX_SEMANTICS leaves out OBJ_CASE_INSENSITIVE, so the name is matched with its
    // case. The handle is made inheritable only when the security attributes ask for it.
    ULONG attributes = (dwFlagsAndAttributes & FILE_FLAG_POSIX_SEMANTICS) ? 0 : OBJ_CASE_INSENSITIVE;
    if (lpSecurityAttributes != nullptr && lpSecurityAttributes->bInheritHandle) {
        attributes |= OBJ_INHERIT;
    }
    NTSTATUS status = SetName(call, lpFileName, attributes);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return INVALID_HANDLE_VALUE;
    }
    // The bounce buffer lives until CreateFileW returns, so a descriptor placed in it stays valid
    // through NtCreateFile.
    Bounce bounce;
    if (lpSecurityAttributes != nullptr) {
        status = PlaceDescriptor(lpSecurityAttributes->lpSecurityDescriptor, bounce,
                                 &call->Attributes.SecurityDescriptor);
        if (!NT_SUCCESS(status)) {
            FailWith(status);
            return INVALID_HANDLE_VALUE;
        }
    }
    // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE, so that right is always added.
    // FILE_READ_ATTRIBUTES is added even when dwDesiredAccess is 0.
    ACCESS_MASK access = dwDesiredAccess | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) {
        access |= DELETE;
    }
    // The mask lets only file attribute bits through, so the FILE_FLAG_ bits in the same word are
    // dropped. The directory bit is cleared as well, so a create never asks for it.
    ULONG fileAttributes = dwFlagsAndAttributes & FILE_ATTRIBUTE_VALID_FLAGS & ~ULONG(FILE_ATTRIBUTE_DIRECTORY);
    call->Handle = nullptr;
    call->Io = {};
    status = NtCreateFile(&call->Handle, access, &call->Attributes, &call->Io, nullptr, fileAttributes,
                          dwShareMode, disposition, CreateOptions(dwFlagsAndAttributes), nullptr, 0);
    if (!NT_SUCCESS(status)) {
        // A name collision, such as CREATE_NEW on an existing file, becomes ERROR_FILE_EXISTS.
        if (status == STATUS_OBJECT_NAME_COLLISION) {
            FailWithError(ERROR_FILE_EXISTS);
        } else if (status == STATUS_FILE_IS_A_DIRECTORY) {
            // A name that ends with a separator names a directory the caller did not ask for.
            FailWithError(EndsWithSeparator(lpFileName) ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
        } else {
            FailWith(status);
        }
        return INVALID_HANDLE_VALUE;
    }
    // Opening what was already there with CREATE_ALWAYS or OPEN_ALWAYS leaves a note.
    bool existed = (dwCreationDisposition == CREATE_ALWAYS && call->Io.Information == FILE_OVERWRITTEN) ||
                   (dwCreationDisposition == OPEN_ALWAYS && call->Io.Information == FILE_OPENED);
    // Example: OPEN_ALWAYS on an existing file gets FILE_OPENED in Information, so the call
    // succeeds and the last error is ERROR_ALREADY_EXISTS. A newly created file leaves
    // ERROR_SUCCESS.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return call->Handle;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    // Null and INVALID_HANDLE_VALUE are refused here and never reach NtClose.
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE) {
        return FailWithError(ERROR_INVALID_HANDLE);
    }
    NTSTATUS status = NtClose(hObject);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

// Sends a control code to the device or file system. Overlapped calls go through RunOverlapped. A
// synchronous call puts each buffer that IsUserBuffer refuses into one bounce block, waits for the
// request, and then copies the output back.
extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped) {
    // Example: a code whose top 16 bits equal 9 is a file-system control code and is sent with
    // NtFsControlFile.
    bool fileSystem = (dwIoControlCode >> 16) == kFileSystemDeviceType;
    auto issue = [&](PIO_STATUS_BLOCK io, HANDLE event, PVOID in, PVOID out) {
        return fileSystem ? NtFsControlFile(hDevice, event, nullptr, nullptr, io, dwIoControlCode, in, nInBufferSize,
                                            out, nOutBufferSize)
                          : NtDeviceIoControlFile(hDevice, event, nullptr, nullptr, io, dwIoControlCode, in,
                                                  nInBufferSize, out, nOutBufferSize);
    };
    if (lpOverlapped != nullptr) {
        Transfer transfer{lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize};
        return RunOverlapped(lpOverlapped, transfer, lpBytesReturned, [&](const Placed& where, HANDLE event) {
            return issue(where.Io, event, where.In, where.Out);
        });
    }
    CallBlock* call = CurrentCallBlock();
    if (call == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    bool inUser = IsUserBuffer(lpInBuffer, nInBufferSize, false);
    bool outUser = IsUserBuffer(lpOutBuffer, nOutBufferSize, true);
    PVOID in = lpInBuffer;
    PVOID out = lpOutBuffer;
    Bounce bounce;
    if (!inUser || !outUser) {
        // Input that must be copied goes first, with its size rounded up to 16, so the output
        // starts at a multiple of 16 from the block's start. For example, 10 input bytes and 100
        // output bytes need 16 + 100 = 116 bytes, with the output at offset 16.
        SIZE_T inSize = inUser ? 0 : ALIGN_UP_BY(nInBufferSize, 16);
        auto* memory = static_cast<UCHAR*>(bounce.Get(inSize + (outUser ? 0 : nOutBufferSize)));
        if (memory == nullptr) {
            return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
        }
        if (!inUser) {
            in = memory;
            std::memcpy(in, lpInBuffer, nInBufferSize);
        }
        if (!outUser) {
            out = memory + inSize;
        }
    }
    HANDLE event = RequestEvent(call);
    if (event == nullptr) {
        return FailWithError(ERROR_NOT_ENOUGH_MEMORY);
    }
    call->Io = {};
    NTSTATUS status = WaitForRequest(event, issue(&call->Io, event, in, out), &call->Io);
    // Warnings are not errors here. On a warning such as STATUS_BUFFER_OVERFLOW, the partial
    // output is still copied and the byte count reported, and only then does the call fail.
    if (NT_ERROR(status)) {
        return FailWith(status);
    }
    ULONG_PTR information = call->Io.Information;
    if (!outUser) {
        // The copy never exceeds the caller's output length, even when Information reports more.
        std::memcpy(lpOutBuffer, out, information < nOutBufferSize ? information : nOutBufferSize);
    }
    if (lpBytesReturned != nullptr) {
        *lpBytesReturned = static_cast<DWORD>(information);
    }
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}
