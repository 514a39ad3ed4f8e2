// memfs: a file system kept in memory.
//
// Files and directories with attributes, the four times, sizes and a security descriptor each.
// File data lives in pages of kPageSize bytes that are made when first written: a write far beyond
// the end of a file, or a larger end of file, leaves a hole that reads as zeros and takes no memory.
// Names keep the case they were created with and are compared without regard to case unless the
// volume is case sensitive; a directory lists its entries in the order of their upper-cased names,
// which does not change while the directory does not, so a listing resumes after any name.
//
// Locking: one reader-writer lock over the tree (names, parents, directory contents) and one per
// file over its data, size, times, attributes and descriptor. The tree lock is always taken
// before a file's lock. Reads and writes take only the file's lock (shared for a read, exclusive
// for a write), so data copies of different files run in parallel and no lock of the tree is held
// across them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vintafs/file_system.h"

namespace vintafs::memfs {

// What a memfs volume is like.
struct MemfsOptions {
    // Bytes the volume holds: the data pages of every file count against it.
    uint64_t Capacity = 1ull << 30;
    // Names match exactly when true.
    bool CaseSensitive = false;
    std::u16string Label = u"MEMFS";
    uint32_t SerialNumber = 0x4D454D46;
    // The time source: FILETIME now. The default reads the host's system clock; tests pass the
    // simulated machine's clock.
    std::function<FileTime()> Now;
    // The descriptor of the root and of every file created without one; empty: a descriptor that
    // makes the built-in Administrators group owner and grants everyone full access.
    std::vector<uint8_t> DefaultSecurity;
};

class Memfs final : public FileSystem {
public:
    static constexpr uint32_t kPageSize = 4096;
    // The largest end of file a file may have.
    static constexpr uint64_t kMaxFileSize = 1ull << 44;
    // The longest name of one path component, in UTF-16 code units.
    static constexpr size_t kMaxNameLength = 255;

    explicit Memfs(MemfsOptions options = {});
    ~Memfs() override;
    Memfs(const Memfs&) = delete;
    Memfs& operator=(const Memfs&) = delete;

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
    NTSTATUS SetAllocationSize(const FileRequest& request, FileContext& file, uint64_t size) override;
    NTSTATUS Rename(const RenameRequest& request, FileContext& file) override;
    NTSTATUS CanDelete(const FileRequest& request, FileContext& file) override;
    NTSTATUS ListDirectory(const DirectoryRequest& request, FileContext& directory,
                           DirectoryFiller& filler) override;
    NTSTATUS GetVolumeInformation(const Request& request, VolumeInfo& info) override;
    NTSTATUS GetSecurity(const SecurityRequest& request, FileContext& file,
                         std::vector<uint8_t>& descriptor) override;
    NTSTATUS SetSecurity(const SecurityRequest& request, FileContext& file,
                         std::span<const uint8_t> descriptor) override;
    bool CaseSensitive() const override { return options_.CaseSensitive; }

    // Bytes of file data the volume holds now (whole pages).
    uint64_t UsedBytes() const { return used_->load(std::memory_order_relaxed); }
    // Handles open now (opened and not yet closed).
    size_t OpenHandles() const;

    struct Node;
    struct Handle;

private:
    NTSTATUS Resolve(std::u16string_view path, bool caseSensitive, std::shared_ptr<Node>& parent,
                     std::shared_ptr<Node>& node, std::u16string_view& lastName, bool& taken) const;
    std::u16string Key(std::u16string_view name, bool caseSensitive) const;
    std::shared_ptr<Node> NewNode(bool directory, uint32_t attributes, std::span<const uint8_t> security);
    FileTime Now() const;
    void Touch(Node& directory, FileTime now);

    MemfsOptions options_;
    // Bytes of data pages in use, shared with the nodes, which give their pages back when they go
    // (a file deleted while open goes with its last handle).
    std::shared_ptr<std::atomic<uint64_t>> used_;
    FileTime mounted_ = 0;
    std::atomic<uint64_t> nextIndex_{1};
    std::shared_ptr<Node> root_;
    mutable std::shared_mutex treeLock_;
    mutable std::mutex handlesLock_;
    std::unordered_set<Handle*> handles_;
};

// The descriptor memfs gives files by default: owner and group the built-in Administrators group,
// a discretionary ACL that grants everyone full access and is inherited by files and directories.
std::vector<uint8_t> DefaultDescriptor();

}  // namespace vintafs::memfs
