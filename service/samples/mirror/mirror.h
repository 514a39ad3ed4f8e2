// mirror: a folder of the host served as the volume, through the host's file API.
//
// Every path of the volume names the same path below the folder: "\dir\file" is "<root>/dir/file".
// Names keep their case. A program that asks for exact names (SL_CASE_SENSITIVE) gets them; any
// other open finds a name spelled as asked first, else the entry that is so but for case (the first
// in code-unit order when the host holds several), as programs expect of a volume of the system:
// the host's two files "a" and "A" are both there, and "a" opens "a". A name that is missing so
// costs a look through its directory. What the volume shows of a host file:
//   - names: the host's UTF-8 names as UTF-16. Entries whose names a program could not open (not
//     valid UTF-8, or holding a character the volume refuses in names: control characters and
//     \ / : * ? " < > |) and entries that are neither files nor directories (devices, pipes,
//     sockets, dangling links) are left out of listings and cannot be opened;
//   - attributes: FILE_ATTRIBUTE_DIRECTORY for directories; FILE_ATTRIBUTE_READONLY for a file the
//     service's user may not write by its permission bits; FILE_ATTRIBUTE_NORMAL otherwise. A name
//     that starts with a dot is not hidden: it is an ordinary file on the host, and a hidden file
//     could not be replaced by a program that does not ask for it to stay hidden (the usual save of
//     a file over itself would fail);
//   - times: creation from the host's birth time (the last write when the host does not keep one),
//     last access, last write and change as the host keeps them;
//   - sizes: the size, and the blocks the host allocated; the file id is the inode number.
// Setting the read-only attribute removes the write permission bits, clearing it gives the owner
// write permission; other attributes and the creation and change times have no place on the host
// and are accepted without effect. There are no security descriptors.
//
// A path that could leave the folder ("..", "." or a component with "/" or a zero character) is
// refused with STATUS_OBJECT_NAME_INVALID. Host errors become NTSTATUS values by StatusFromErrno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "vintafs/file_system.h"

namespace vintafs::mirror {

struct MirrorOptions {
    std::string Root;  // the host folder served
    std::u16string Label = u"MIRROR";
};

// The NTSTATUS a host error number stands for; STATUS_UNSUCCESSFUL for one the table lacks.
NTSTATUS StatusFromErrno(int error);

// The host path below the root for a volume path ("\" is "", "\a\b" is "a/b"), or
// STATUS_OBJECT_NAME_INVALID for a path that does not start at the root, has an empty, "." or ".."
// component, a character the volume refuses in names, or text that is not valid UTF-16.
NTSTATUS HostPath(std::u16string_view path, std::string& hostPath);

class Mirror final : public FileSystem {
public:
    // Serves options.Root; `status` says whether the folder could be opened (nullptr with it then).
    static std::unique_ptr<Mirror> Create(MirrorOptions options, NTSTATUS& status);
    ~Mirror() override;
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    NTSTATUS Open(const OpenRequest& request, OpenResult& result) override;
    NTSTATUS GetFileInformation(const FileRequest& request, FileContext& file, FileInfo& info) override;
    void Cleanup(const CleanupRequest& request, FileContext& file) override;
    void Close(FileContext& file) override;
    NTSTATUS Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer,
                  uint32_t& bytesRead) override;
    NTSTATUS Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                   WriteResult& result) override;
    NTSTATUS Flush(const FileRequest& request, FileContext& file) override;
    NTSTATUS SetBasicInformation(const FileRequest& request, FileContext& file, const BasicInfo& info) override;
    NTSTATUS SetEndOfFile(const FileRequest& request, FileContext& file, uint64_t size) override;
    NTSTATUS Rename(const RenameRequest& request, FileContext& file) override;
    NTSTATUS CanDelete(const FileRequest& request, FileContext& file) override;
    NTSTATUS ListDirectory(const DirectoryRequest& request, FileContext& directory,
                           DirectoryFiller& filler) override;
    NTSTATUS GetVolumeInformation(const Request& request, VolumeInfo& info) override;
    bool CaseSensitive() const override { return false; }

    struct Handle;
    struct OpenFile;

private:
    Mirror(MirrorOptions options, int root);

    // The host path of a volume path, each component as the host spells it: as given if that
    // exists, else (unless caseSensitive) the entry that equals it but for case; a missing component
    // and what follows stay as given, and so does the last one with keepLast.
    NTSTATUS Resolve(std::u16string_view path, bool caseSensitive, std::string& host, bool keepLast = false) const;
    bool SameFile(const std::string& path, int fd) const;
    NTSTATUS OpenExisting(const OpenRequest& request, const std::string& path, bool directory, int& fd);
    OpenFile* Track(int fd);
    void Release(OpenFile* file);

    MirrorOptions options_;
    int root_;
    std::mutex filesLock_;
    std::map<std::pair<dev_t, ino_t>, OpenFile*> files_;  // files with open handles
};

}  // namespace vintafs::mirror
