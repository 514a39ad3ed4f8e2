// The interface a file-system author implements.
//
// A mounted volume sends one request for every operation that applications make on it. The kit
// decodes each one, calls the matching member of the author's FileSystem with typed values, and
// answers the driver with what the member returns. Paths are UTF-16 views from the volume's root
// ("\", "\dir\file"), valid for the call only; times are FILETIME values (100 ns since 1601-01-01
// UTC); every failure is an NTSTATUS. Every member but Open and GetFileInformation has a default,
// so a read-only file system needs four members (see the hello sample).
//
// What the kit does so that authors do not have to:
//   - the information structures of every query class it knows, at their documented layouts,
//     built from one FileInfo;
//   - directory listings: "." and "..", pattern matching with the system's wildcard rules, packing
//     of every entry class, resuming a listing where the last one stopped;
//   - delete-on-close and delete dispositions: a file is deleted (Cleanup with Delete set) when its
//     last handle goes, if any handle asked for it;
//   - security: queries get only the parts asked for, changes are merged into the whole descriptor
//     before SetSecurity sees it;
//   - a handle's position for asynchronous handles, writes at the end of the file (asked for, or
//     made through a handle that may only append), paging writes kept within the file's size,
//     large writes fetched from the driver;
//   - the volume's case mapping of names (UpcaseName, NameEquals) for case-insensitive lookups.
//
// Members are called from several worker threads at once, also for the same file: the author
// serialises what needs it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vintafs/system.h"

namespace vintafs {

namespace detail {
class Worker;
}

// A FILETIME value: 100 ns intervals since 1601-01-01 UTC.
using FileTime = int64_t;

// How an open treats an existing or missing file (the create disposition).
enum class Disposition : uint32_t {
    Supersede = 0,    // replace the file if it exists, else create it
    Open = 1,         // open an existing file only
    Create = 2,       // create a new file only
    OpenIf = 3,       // open if it exists, else create
    Overwrite = 4,    // open and truncate an existing file only
    OverwriteIf = 5,  // open and truncate if it exists, else create
};

// What an open did, reported back to the caller (the create's information).
enum class OpenOutcome : uint32_t {
    Superseded = 0,
    Opened = 1,
    Created = 2,
    Overwritten = 3,
    Exists = 4,
    DoesNotExist = 5,
};

// The create options an author most often looks at (OpenRequest::CreateOptions holds them all).
namespace create_option {
inline constexpr uint32_t DirectoryFile = 0x00000001;      // the path must be a directory
inline constexpr uint32_t WriteThrough = 0x00000002;
inline constexpr uint32_t SequentialOnly = 0x00000004;
inline constexpr uint32_t NoIntermediateBuffering = 0x00000008;
inline constexpr uint32_t NonDirectoryFile = 0x00000040;   // the path must not be a directory
inline constexpr uint32_t RandomAccess = 0x00000800;
inline constexpr uint32_t DeleteOnClose = 0x00001000;      // the kit deletes the file at its last cleanup
inline constexpr uint32_t OpenByFileId = 0x00002000;
inline constexpr uint32_t OpenReparsePoint = 0x00200000;
}  // namespace create_option

// What the kit knows of one file or directory: answers to information queries and directory
// entries are built from it.
struct FileInfo {
    uint32_t FileAttributes = 0;   // FILE_ATTRIBUTE_*; FILE_ATTRIBUTE_DIRECTORY for a directory
    uint32_t ReparseTag = 0;       // with FILE_ATTRIBUTE_REPARSE_POINT
    uint64_t AllocationSize = 0;   // bytes the file occupies
    uint64_t EndOfFile = 0;        // the file's size in bytes
    FileTime CreationTime = 0;
    FileTime LastAccessTime = 0;
    FileTime LastWriteTime = 0;
    FileTime ChangeTime = 0;
    uint64_t IndexNumber = 0;      // the file id: stable and unique on the volume, 0 if none
    uint32_t NumberOfLinks = 1;
    uint32_t EaSize = 0;
};

// A change of times and attributes, as the caller gave it: a time of 0 leaves that time unchanged,
// -1 asks that the file system stop updating it for this handle (-2: resume); attributes of 0
// leave the attributes unchanged.
struct BasicInfo {
    FileTime CreationTime = 0;
    FileTime LastAccessTime = 0;
    FileTime LastWriteTime = 0;
    FileTime ChangeTime = 0;
    uint32_t FileAttributes = 0;
};

// The answer to volume queries. The defaults are those the driver gives before the service
// answers; the views must stay valid until the call returns (literals or members).
struct VolumeInfo {
    uint64_t TotalBytes = 0;
    uint64_t FreeBytes = 0;                 // free for anyone
    uint64_t CallerFreeBytes = UINT64_MAX;  // free for the caller; UINT64_MAX: FreeBytes
    uint32_t BytesPerSector = 512;
    uint32_t SectorsPerAllocationUnit = 8;
    uint32_t SerialNumber = 0x19831116;
    FileTime CreationTime = 0;
    std::u16string_view Label = u"QUELMOVINTAFS";  // at most 32 characters
    std::u16string_view FileSystemName = u"NTFS";
    // FILE_CASE_SENSITIVE_SEARCH ... bits; 0: case-preserved names, Unicode on disk, and
    // FILE_CASE_SENSITIVE_SEARCH when the file system says it is case sensitive.
    uint32_t FileSystemAttributes = 0;
    uint32_t MaximumComponentNameLength = 255;
};

// The contexts of one handle. File is the author's value for the file (for example its node): the
// same for every handle of one file, so that the kit can tell the handles of a file apart from
// those of another (delete-on-close counts them). Handle is the author's value for this handle
// alone. The kit keeps both from Open until Close; the author may change them in any call.
struct FileContext {
    void* File = nullptr;
    void* Handle = nullptr;
};

// What every call receives about the request it serves.
class Request {
public:
    uint32_t ProcessId = 0;     // the process that made the request
    uint32_t SerialNumber = 0;  // the request's number within the mount

    // Gives the request more time before the driver fails it: `milliseconds` from now, at most
    // 300000. For an operation that runs long; harmless after the request ended.
    NTSTATUS ExtendTimeout(uint32_t milliseconds) const;

protected:
    friend class detail::Worker;
    detail::Worker* worker_ = nullptr;
};

// A request on an open handle.
class FileRequest : public Request {
public:
    std::u16string_view Path;  // the file's path on the volume, as opened (or renamed to since)
    uint32_t FileFlags = 0;    // the handle's flags as the driver keeps them
};

// An open or a create.
class OpenRequest : public Request {
public:
    std::u16string_view Path;
    uint32_t DesiredAccess = 0;          // the access asked for (FILE_READ_DATA, DELETE, ...)
    uint32_t ShareAccess = 0;            // FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
    Disposition CreateDisposition = Disposition::Open;
    uint32_t CreateOptions = 0;          // create_option bits (the low 24 bits of the request)
    uint32_t FileAttributes = 0;         // for a new file
    // Set when the open serves a rename or link: the kit opens the directory that is to hold the
    // new name (Path is that directory) and looks whether the new name exists (Path is the new
    // name). Both are plain opens of an existing path.
    bool OpenTargetDirectory = false;
    bool CaseSensitive = false;          // match Path exactly
    // The caller's access state, zero when the request had none.
    uint32_t RemainingDesiredAccess = 0;
    uint32_t PreviouslyGrantedAccess = 0;
    uint32_t OriginalDesiredAccess = 0;
    bool SecurityEvaluated = false;
    // The new file's self-relative security descriptor, empty when the caller gave none.
    std::span<const uint8_t> SecurityDescriptor;

    // A handle to the caller's token (query, impersonate and duplicate access), asked of the
    // driver on first use; null when it cannot be had. The kit closes it after Open returns.
    HANDLE CallerToken() const;
};

// The author's answer to an open.
struct OpenResult {
    FileContext Context;
    OpenOutcome Outcome = OpenOutcome::Opened;
    bool Directory = false;  // the path opened is a directory
};

// The last handle of a file object is being closed.
class CleanupRequest : public FileRequest {
public:
    // The file is to be deleted now: it was marked for deletion (a delete disposition or a
    // delete-on-close open) and this is its last handle. The author removes it.
    bool Delete = false;
    // No other handle of the same file (the same FileContext::File) is open.
    bool LastHandle = true;
};

// A read of a range of a file.
class ReadRequest : public FileRequest {
public:
    uint64_t Offset = 0;
    uint32_t Length = 0;    // bytes asked for: the size of the buffer handed to Read
    bool PagingIo = false;  // the memory manager reads whole pages of a mapped view, maybe past the end
    bool NoCache = false;
};

// A write of a range of a file.
class WriteRequest : public FileRequest {
public:
    uint64_t Offset = 0;         // where to write; meaningless with ToEndOfFile
    // Write at the file's current end, whatever Offset says: the caller asked for the end of the
    // file, or the handle may only append (AppendOnly). Never set for a paging write.
    bool ToEndOfFile = false;
    // The handle was opened to append but not to write (FILE_APPEND_DATA without FILE_WRITE_DATA):
    // it never overwrites data, so the kit sends each of its writes to the end (ToEndOfFile).
    bool AppendOnly = false;
    // A paging write of the memory manager: the kit has already cut it at the file's end, which it
    // must never move.
    bool PagingIo = false;
    bool NoCache = false;
};

// What a write did.
struct WriteResult {
    uint32_t BytesWritten = 0;
    // Where the data went: the kit sets it to WriteRequest::Offset; an append sets it to the
    // file's end before the write. The handle's new position is Offset + BytesWritten.
    uint64_t Offset = 0;
};

// A directory listing. The author yields the directory's entries (without "." and "..", which
// the kit adds) in an order that stays the same while the directory does not change, starting
// after the entry named Marker (from the first one when Marker is empty), until the filler says
// it is full. The kit keeps only the entries that match the handle's pattern.
class DirectoryRequest : public FileRequest {
public:
    std::u16string_view Marker;   // the last entry the previous call of this listing took
    std::u16string_view Pattern;  // the handle's search pattern ("*" when none); the kit matches
    bool PatternHasWildcards = true;  // false: Pattern names at most one entry, which may be looked up
    bool CaseSensitive = false;
};

// Receives directory entries. Add returns false when the entry was not taken because the answer
// is full: stop there and return STATUS_SUCCESS (the next call resumes with this entry).
class DirectoryFiller {
public:
    virtual bool Add(std::u16string_view name, const FileInfo& info) = 0;

protected:
    ~DirectoryFiller() = default;
};

// A rename, or a new hard link to a file.
class RenameRequest : public FileRequest {
public:
    std::u16string_view NewPath;   // the full new path on the volume (\dir\new)
    bool ReplaceIfExists = false;  // an existing file of that name is replaced
};

// A security query or change: the parts concerned (OWNER_SECURITY_INFORMATION,
// GROUP_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION, SACL_SECURITY_INFORMATION, ...).
class SecurityRequest : public FileRequest {
public:
    uint32_t SecurityInformation = 0;
};

// A byte-range lock request, when the service keeps the locks (MountOptions::Flags has
// PIVRA_EVENT_USER_MODE_LOCKS).
class LockRequest : public FileRequest {
public:
    enum class Kind : uint8_t {
        Lock = 1,
        UnlockOne = 2,
        UnlockAll = 3,       // every lock of this handle and process
        UnlockAllByKey = 4,  // every lock of this handle and process with Key
    };
    Kind Operation = Kind::Lock;
    uint64_t Offset = 0;
    uint64_t Length = 0;
    uint32_t Key = 0;
    bool Exclusive = false;
    bool FailImmediately = false;  // a conflicting lock fails at once instead of waiting
};

// True when two names are the same name: equal, or equal but for case unless caseSensitive, with
// the system's case mapping.
bool NameEquals(std::u16string_view a, std::u16string_view b, bool caseSensitive = false);

// The upper case of a name as the volume compares names without regard to case: every UTF-16 code
// unit mapped by the system's case table, one unit to one unit (so the length never changes);
// units without a one-unit upper case, surrogate halves among them, stay as they are. Two names
// are the same name without regard to case (NameEquals) exactly when their upper cases are equal,
// so a case-insensitive file system can key its directories by it.
std::u16string UpcaseName(std::u16string_view name);

// Appends the UTF-8 form of one character (a code point below 0x110000) to `out`, as a file
// system that keeps its names on a host does when it turns a volume name into a host name.
void AppendUtf8(std::string& out, char32_t c);

// One file system, served by a Mount.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Opens or creates Path as the request says. On success fills result (the contexts, the
    // outcome, whether it is a directory). A failure undoes the open: nothing else is called for
    // it.
    virtual NTSTATUS Open(const OpenRequest& request, OpenResult& result) = 0;

    // Describes an open file.
    virtual NTSTATUS GetFileInformation(const FileRequest& request, FileContext& file, FileInfo& info) = 0;

    // The last handle of a file object goes (see CleanupRequest). The default does nothing.
    virtual void Cleanup(const CleanupRequest& request, FileContext& file);

    // The handle's last message: free what the contexts hold. The default does nothing.
    virtual void Close(FileContext& file);

    // Reads into `buffer` (Length bytes); sets bytesRead. Reading at or past the end returns
    // STATUS_END_OF_FILE (or fewer bytes). The default fails with STATUS_INVALID_DEVICE_REQUEST.
    virtual NTSTATUS Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer,
                          uint32_t& bytesRead);

    // Writes `data`. The default fails with STATUS_MEDIA_WRITE_PROTECTED.
    virtual NTSTATUS Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                           WriteResult& result);

    // Makes written data durable. The default succeeds.
    virtual NTSTATUS Flush(const FileRequest& request, FileContext& file);

    // Changes times and attributes (see BasicInfo). The default fails with
    // STATUS_MEDIA_WRITE_PROTECTED.
    virtual NTSTATUS SetBasicInformation(const FileRequest& request, FileContext& file, const BasicInfo& info);

    // Sets the file's size, cutting or extending it with zeros. The default fails with
    // STATUS_MEDIA_WRITE_PROTECTED.
    virtual NTSTATUS SetEndOfFile(const FileRequest& request, FileContext& file, uint64_t size);

    // Sets the space reserved for the file. The default cuts the file when the new allocation is
    // below its size (SetEndOfFile) and otherwise succeeds.
    virtual NTSTATUS SetAllocationSize(const FileRequest& request, FileContext& file, uint64_t size);

    // Renames the file (with everything below it, for a directory). The default fails with
    // STATUS_MEDIA_WRITE_PROTECTED.
    virtual NTSTATUS Rename(const RenameRequest& request, FileContext& file);

    // Makes NewPath a second name of the file. The default fails with STATUS_NOT_SUPPORTED.
    virtual NTSTATUS Link(const RenameRequest& request, FileContext& file);

    // Says whether the file may be deleted, before the kit accepts a delete disposition or a
    // delete-on-close open (which then fails with this status): STATUS_DIRECTORY_NOT_EMPTY,
    // STATUS_CANNOT_DELETE, ... The file itself goes later, in Cleanup. The default refuses with
    // STATUS_MEDIA_WRITE_PROTECTED, as Cleanup's default deletes nothing.
    virtual NTSTATUS CanDelete(const FileRequest& request, FileContext& file);

    // Yields the directory's entries (see DirectoryRequest). The default lists nothing.
    virtual NTSTATUS ListDirectory(const DirectoryRequest& request, FileContext& directory, DirectoryFiller& filler);

    // Describes the volume. The default keeps VolumeInfo's defaults.
    virtual NTSTATUS GetVolumeInformation(const Request& request, VolumeInfo& info);

    // Returns the file's whole self-relative security descriptor; the kit hands the caller the
    // parts asked for. The default fails with STATUS_INVALID_DEVICE_REQUEST (no security).
    virtual NTSTATUS GetSecurity(const SecurityRequest& request, FileContext& file, std::vector<uint8_t>& descriptor);

    // Stores the file's new whole self-relative descriptor: the kit has merged the parts being set
    // (request.SecurityInformation) into the descriptor GetSecurity returned. The default fails
    // with STATUS_INVALID_DEVICE_REQUEST.
    virtual NTSTATUS SetSecurity(const SecurityRequest& request, FileContext& file,
                                 std::span<const uint8_t> descriptor);

    // Locks or unlocks a range (only with PIVRA_EVENT_USER_MODE_LOCKS): STATUS_SUCCESS,
    // STATUS_LOCK_NOT_GRANTED, STATUS_FILE_LOCK_CONFLICT, STATUS_RANGE_NOT_LOCKED. A lock that must
    // wait returns STATUS_PENDING and is answered later with Mount::CompleteLock (its
    // SerialNumber). The default fails with STATUS_NOT_SUPPORTED.
    virtual NTSTATUS Lock(const LockRequest& request, FileContext& file);

    // Answers a query of an information class the kit does not build itself (for example
    // FileStreamInformation): writes at most buffer.size() bytes and sets length. The default
    // fails with STATUS_INVALID_PARAMETER.
    virtual NTSTATUS QueryOtherInformation(const FileRequest& request, FileContext& file, uint32_t informationClass,
                                           std::span<uint8_t> buffer, uint32_t& length);

    // Applies a set request of a class the kit does not handle itself; `data` is the caller's
    // buffer. The default fails with STATUS_INVALID_PARAMETER.
    virtual NTSTATUS SetOtherInformation(const FileRequest& request, FileContext& file, uint32_t informationClass,
                                         std::span<const uint8_t> data);

    // Names match exactly (true) or without regard to case (false, the default): listings match
    // patterns accordingly. Read once, when the volume is mounted.
    virtual bool CaseSensitive() const { return false; }

    // The volume is gone: unmounted by the service or by the driver. No call follows.
    virtual void Unmounted() {}
};

}  // namespace vintafs
