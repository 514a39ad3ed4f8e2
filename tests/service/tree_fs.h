// A small writable file system for the kit's tests: a tree of directories and files in memory,
// names compared without regard to case, entries listed in name order. It records what the kit
// asked of it, so that tests can see what reached the author.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vintafs/file_system.h"

namespace vintafs::test {

class TreeFs : public FileSystem {
public:
    struct Node {
        bool Directory = false;
        std::vector<uint8_t> Data;
        std::vector<uint8_t> Security;
        uint64_t Id = 0;
        FileTime WriteTime = 0;
        // Children by upper-cased name: the name as created and the node.
        std::map<std::u16string, std::pair<std::u16string, std::shared_ptr<Node>>> Children;
    };

    TreeFs() : root_(std::make_shared<Node>()) {
        root_->Directory = true;
        root_->Id = 1;
    }

    // Test set-up: adds a directory or a file (with its contents) at `path`; its parent must exist.
    std::shared_ptr<Node> AddDirectory(std::u16string_view path);
    std::shared_ptr<Node> AddFile(std::u16string_view path, std::string_view contents = {});
    // The node at `path`, or null.
    std::shared_ptr<Node> Find(std::u16string_view path);

    // What reached the file system.
    struct Seen {
        int Opens = 0;
        int Closes = 0;
        int ListCalls = 0;
        int EntriesYielded = 0;
        std::vector<std::u16string> Markers;  // the marker of each listing call
        std::vector<std::u16string> Deleted;  // paths removed at cleanup
        std::vector<std::u16string> Renamed;  // "old>new"
        bool Unmounted = false;
    };
    Seen Observed() {
        std::lock_guard guard(lock_);
        return seen_;
    }
    int OpenHandles() {
        std::lock_guard guard(lock_);
        return seen_.Opens - seen_.Closes;
    }

    NTSTATUS Open(const OpenRequest& request, OpenResult& result) override;
    NTSTATUS GetFileInformation(const FileRequest& request, FileContext& file, FileInfo& info) override;
    void Cleanup(const CleanupRequest& request, FileContext& file) override;
    void Close(FileContext& file) override;
    NTSTATUS Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer,
                  uint32_t& bytesRead) override;
    NTSTATUS Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                   WriteResult& result) override;
    NTSTATUS SetEndOfFile(const FileRequest& request, FileContext& file, uint64_t size) override;
    NTSTATUS Rename(const RenameRequest& request, FileContext& file) override;
    NTSTATUS CanDelete(const FileRequest& request, FileContext& file) override;
    NTSTATUS ListDirectory(const DirectoryRequest& request, FileContext& directory, DirectoryFiller& filler) override;
    NTSTATUS GetSecurity(const SecurityRequest& request, FileContext& file, std::vector<uint8_t>& descriptor) override;
    NTSTATUS SetSecurity(const SecurityRequest& request, FileContext& file,
                         std::span<const uint8_t> descriptor) override;
    void Unmounted() override {
        std::lock_guard guard(lock_);
        seen_.Unmounted = true;
    }

protected:
    static Node* NodeOf(FileContext& file) { return static_cast<Node*>(file.File); }
    static FileInfo Describe(const Node& node);

    std::mutex lock_;
    Seen seen_;

private:
    // The node at `path` and its parent, under the lock; the last component in `name`.
    std::shared_ptr<Node> Lookup(std::u16string_view path, std::shared_ptr<Node>* parent, std::u16string* name);
    std::shared_ptr<Node> root_;
    // Nodes with open handles stay alive while their handles are.
    std::map<Node*, std::pair<int, std::shared_ptr<Node>>> open_;
    uint64_t nextId_ = 2;
};

}  // namespace vintafs::test
