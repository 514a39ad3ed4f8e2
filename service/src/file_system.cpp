// The defaults of the FileSystem interface and the calls every request offers.

#include "mount_state.h"

namespace vintafs {

// Gives the FileSystem methods a file system leaves unoverridden their default answers, and the
// Request calls that reach the worker. Changes are refused with STATUS_MEDIA_WRITE_PROTECTED, and
// some other features with STATUS_NOT_SUPPORTED, STATUS_INVALID_DEVICE_REQUEST or
// STATUS_INVALID_PARAMETER. Flush, ListDirectory and GetVolumeInformation succeed without doing
// anything. The output counts of Read, Write and QueryOtherInformation are set to zero before
// failing. Without a worker the Request calls fail or return null.
NTSTATUS Request::ExtendTimeout(uint32_t milliseconds) const {
    if (worker_ == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return worker_->ResetTimeout(SerialNumber, milliseconds);
}

// Callers must handle a null token when no worker is attached.
HANDLE OpenRequest::CallerToken() const {
    return worker_ != nullptr ? worker_->CallerToken(SerialNumber) : nullptr;
}

void FileSystem::Cleanup(const CleanupRequest&, FileContext&) {}

void FileSystem::Close(FileContext&) {}

NTSTATUS FileSystem::Read(const ReadRequest&, FileContext&, std::span<uint8_t>, uint32_t& bytesRead) {
    bytesRead = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS FileSystem::Write(const WriteRequest&, FileContext&, std::span<const uint8_t>, WriteResult& result) {
    result.BytesWritten = 0;
    return STATUS_MEDIA_WRITE_PROTECTED;
}

NTSTATUS FileSystem::Flush(const FileRequest&, FileContext&) {
    return STATUS_SUCCESS;
}

NTSTATUS FileSystem::SetBasicInformation(const FileRequest&, FileContext&, const BasicInfo&) {
    return STATUS_MEDIA_WRITE_PROTECTED;
}

NTSTATUS FileSystem::SetEndOfFile(const FileRequest&, FileContext&, uint64_t) {
    return STATUS_MEDIA_WRITE_PROTECTED;
}

// Only a size below the end of file changes anything, through SetEndOfFile: with EndOfFile 100,
// size 40 truncates to 40 and size 200 succeeds without effect. A failure of GetFileInformation is
// returned as is.
NTSTATUS FileSystem::SetAllocationSize(const FileRequest& request, FileContext& file, uint64_t size) {
    FileInfo info;
    NTSTATUS status = GetFileInformation(request, file, info);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return size < info.EndOfFile ? SetEndOfFile(request, file, size) : STATUS_SUCCESS;
}

NTSTATUS FileSystem::Rename(const RenameRequest&, FileContext&) {
    return STATUS_MEDIA_WRITE_PROTECTED;
}

NTSTATUS FileSystem::Link(const RenameRequest&, FileContext&) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS FileSystem::CanDelete(const FileRequest&, FileContext&) {
    return STATUS_MEDIA_WRITE_PROTECTED;
}

// An empty listing, reported as success.
NTSTATUS FileSystem::ListDirectory(const DirectoryRequest&, FileContext&, DirectoryFiller&) {
    return STATUS_SUCCESS;
}

NTSTATUS FileSystem::GetVolumeInformation(const Request&, VolumeInfo&) {
    return STATUS_SUCCESS;
}

NTSTATUS FileSystem::GetSecurity(const SecurityRequest&, FileContext&, std::vector<uint8_t>&) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS FileSystem::SetSecurity(const SecurityRequest&, FileContext&, std::span<const uint8_t>) {
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS FileSystem::Lock(const LockRequest&, FileContext&) {
    return STATUS_NOT_SUPPORTED;
}

// Every information class is refused.
NTSTATUS FileSystem::QueryOtherInformation(const FileRequest&, FileContext&, uint32_t, std::span<uint8_t>,
                                           uint32_t& length) {
    length = 0;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS FileSystem::SetOtherInformation(const FileRequest&, FileContext&, uint32_t, std::span<const uint8_t>) {
    return STATUS_INVALID_PARAMETER;
}

}  // namespace vintafs
