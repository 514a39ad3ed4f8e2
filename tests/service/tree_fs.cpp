// A small writable file system for the kit's tests.

#include "service/tree_fs.h"

#include <algorithm>
#include <cstring>

namespace vintafs::test {

namespace {

// Only ASCII letters are folded, so "ab1" becomes "AB1" while any other character keeps its case.
// The result is the key of Children, and it decides both lookups and listing order.
std::u16string Upper(std::u16string_view name) {
    std::u16string upper(name);
    for (char16_t& c : upper) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return upper;
}

// Splits "\a\b\c" into its components.
std::vector<std::u16string_view> Components(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    size_t at = 0;
    while (at < path.size()) {
        // Runs of separators are skipped and empty components dropped, so "\\a\\\\b\\" gives "a"
        // and "b", and "\\" or "" gives none. The views point into `path`, which must outlive
        // them.
        while (at < path.size() && path[at] == u'\\') {
            ++at;
        }
        size_t end = path.find(u'\\', at);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        if (end > at) {
            parts.push_back(path.substr(at, end - at));
        }
        at = end;
    }
    return parts;
}

}  // namespace

// Callers hold lock_. There are three results. An existing path gives its node and its parent. A
// path whose last component is missing gives a null node with the parent set, which is what lets
// Open create it. A path that is missing or blocked earlier gives both as null. An empty path
// gives root_ with no parent. `name` keeps the caller's case of the last component reached.
std::shared_ptr<TreeFs::Node> TreeFs::Lookup(std::u16string_view path, std::shared_ptr<Node>* parent,
                                             std::u16string* name) {
    std::shared_ptr<Node> node = root_;
    std::shared_ptr<Node> above;
    auto parts = Components(path);
    for (size_t i = 0; i < parts.size(); ++i) {
        // This step would descend through a file, as in "\\f\\x" when f is a file. The parent is
        // cleared so that nothing can be created there.
        if (node == nullptr || !node->Directory) {
            above = nullptr;
            node = nullptr;
            break;
        }
        above = node;
        if (name != nullptr) {
            name->assign(parts[i]);
        }
        auto found = node->Children.find(Upper(parts[i]));
        node = found == node->Children.end() ? nullptr : found->second.second;
        // A missing middle component clears the parent, so Open answers with a path error rather
        // than creating anything.
        if (node == nullptr && i + 1 < parts.size()) {
            above = nullptr;
            break;
        }
    }
    if (parent != nullptr) {
        *parent = above;
    }
    return node;
}

// The stored name keeps the caller's case, but the key is upper-cased, so adding "\\A" replaces an
// existing "\\a". Ids count up from 2, since the root is 1.
std::shared_ptr<TreeFs::Node> TreeFs::AddDirectory(std::u16string_view path) {
    std::lock_guard guard(lock_);
    std::shared_ptr<Node> parent;
    std::u16string name;
    Lookup(path, &parent, &name);
    auto node = std::make_shared<Node>();
    node->Directory = true;
    node->Id = nextId_++;
    parent->Children[Upper(name)] = {name, node};
    return node;
}

std::shared_ptr<TreeFs::Node> TreeFs::AddFile(std::u16string_view path, std::string_view contents) {
    std::lock_guard guard(lock_);
    std::shared_ptr<Node> parent;
    std::u16string name;
    Lookup(path, &parent, &name);
    auto node = std::make_shared<Node>();
    node->Data.assign(contents.begin(), contents.end());
    node->Id = nextId_++;
    parent->Children[Upper(name)] = {name, node};
    return node;
}

std::shared_ptr<TreeFs::Node> TreeFs::Find(std::u16string_view path) {
    std::lock_guard guard(lock_);
    return Lookup(path, nullptr, nullptr);
}

FileInfo TreeFs::Describe(const Node& node) {
    FileInfo info;
    info.FileAttributes = node.Directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    info.EndOfFile = node.Data.size();
    // This rounds up to whole 4096-byte units: 0 gives 0, 1 gives 4096, and 4097 gives 8192.
    info.AllocationSize = (node.Data.size() + 4095) / 4096 * 4096;
    info.IndexNumber = node.Id;
    info.LastWriteTime = node.WriteTime;
    return info;
}

// For a missing name, Open and Overwrite fail and the other dispositions create the node. For an
// existing one, Create collides, the directory flags must match the node's kind, and the overwrite
// dispositions empty its data. Outcome is set only when the node is created or emptied.
NTSTATUS TreeFs::Open(const OpenRequest& request, OpenResult& result) {
    std::lock_guard guard(lock_);
    std::shared_ptr<Node> parent;
    std::u16string name;
    std::shared_ptr<Node> node = Lookup(request.Path, &parent, &name);
    const Disposition disposition = request.CreateDisposition;
    if (node == nullptr) {
        if (parent == nullptr || !parent->Directory) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        if (disposition == Disposition::Open || disposition == Disposition::Overwrite) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        node = std::make_shared<Node>();
        node->Directory = (request.CreateOptions & create_option::DirectoryFile) != 0;
        node->Id = nextId_++;
        parent->Children[Upper(name)] = {name, node};
        result.Outcome = OpenOutcome::Created;
    } else {
        if (disposition == Disposition::Create) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (node->Directory && (request.CreateOptions & create_option::NonDirectoryFile) != 0) {
            return STATUS_FILE_IS_A_DIRECTORY;
        }
        if (!node->Directory && (request.CreateOptions & create_option::DirectoryFile) != 0) {
            return STATUS_NOT_A_DIRECTORY;
        }
        if (disposition == Disposition::Overwrite || disposition == Disposition::OverwriteIf ||
            disposition == Disposition::Supersede) {
            node->Data.clear();
            result.Outcome = disposition == Disposition::Supersede ? OpenOutcome::Superseded : OpenOutcome::Overwritten;
        }
    }
    // Each node has a handle count in open_, and the shared_ptr stored there keeps the node alive
    // after Cleanup unlinks it. Context.File is the raw pointer that NodeOf turns back into the
    // node.
    auto& entry = open_[node.get()];
    ++entry.first;
    entry.second = node;
    ++seen_.Opens;
    result.Context.File = node.get();
    result.Directory = node->Directory;
    return STATUS_SUCCESS;
}

NTSTATUS TreeFs::GetFileInformation(const FileRequest&, FileContext& file, FileInfo& info) {
    std::lock_guard guard(lock_);
    info = Describe(*NodeOf(file));
    return STATUS_SUCCESS;
}

// The entry is removed by path, not by the context. The node itself lives on in open_ until its
// last Close. The root has no parent, so it is never removed.
void TreeFs::Cleanup(const CleanupRequest& request, FileContext&) {
    if (!request.Delete) {
        return;
    }
    std::lock_guard guard(lock_);
    std::shared_ptr<Node> parent;
    std::u16string name;
    if (Lookup(request.Path, &parent, &name) != nullptr && parent != nullptr) {
        parent->Children.erase(Upper(name));
        seen_.Deleted.emplace_back(request.Path);
    }
}

void TreeFs::Close(FileContext& file) {
    std::lock_guard guard(lock_);
    auto found = open_.find(NodeOf(file));
    // Closes is counted even for a node not found in open_, so OpenHandles is simply Opens minus
    // Closes.
    if (found != open_.end() && --found->second.first == 0) {
        open_.erase(found);
    }
    ++seen_.Closes;
}

NTSTATUS TreeFs::Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer, uint32_t& bytesRead) {
    std::lock_guard guard(lock_);
    const Node& node = *NodeOf(file);
    // With 10 bytes, an offset of 4 and a 100-byte buffer, 6 bytes are copied. An offset of 10 or
    // more gives end of file.
    if (request.Offset >= node.Data.size()) {
        return STATUS_END_OF_FILE;
    }
    size_t count = std::min<size_t>(buffer.size(), node.Data.size() - request.Offset);
    std::memcpy(buffer.data(), node.Data.data() + request.Offset, count);
    bytesRead = static_cast<uint32_t>(count);
    return STATUS_SUCCESS;
}

NTSTATUS TreeFs::Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                       WriteResult& result) {
    std::lock_guard guard(lock_);
    Node& node = *NodeOf(file);
    // With 3 bytes, an offset of 5 and 2 bytes of data, the file grows to 7 bytes, and bytes 3 and
    // 4 are zero-filled by resize.
    uint64_t offset = request.ToEndOfFile ? node.Data.size() : request.Offset;
    if (offset + data.size() > node.Data.size()) {
        node.Data.resize(static_cast<size_t>(offset + data.size()));
    }
    std::memcpy(node.Data.data() + offset, data.data(), data.size());
    result.Offset = offset;
    result.BytesWritten = static_cast<uint32_t>(data.size());
    return STATUS_SUCCESS;
}

NTSTATUS TreeFs::SetEndOfFile(const FileRequest&, FileContext& file, uint64_t size) {
    std::lock_guard guard(lock_);
    NodeOf(file)->Data.resize(static_cast<size_t>(size));
    return STATUS_SUCCESS;
}

// Both paths are looked up before anything changes. The target's parent must exist, and a target
// that is already the same node is allowed. Erasing before inserting makes a change of case work:
// renaming "\\a" to "\\A" removes key "A" and stores it again with the new spelling.
NTSTATUS TreeFs::Rename(const RenameRequest& request, FileContext&) {
    std::lock_guard guard(lock_);
    std::shared_ptr<Node> from;
    std::u16string fromName;
    std::shared_ptr<Node> node = Lookup(request.Path, &from, &fromName);
    std::shared_ptr<Node> to;
    std::u16string toName;
    std::shared_ptr<Node> existing = Lookup(request.NewPath, &to, &toName);
    if (node == nullptr || from == nullptr || to == nullptr) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (existing != nullptr && existing != node && !request.ReplaceIfExists) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    from->Children.erase(Upper(fromName));
    to->Children[Upper(toName)] = {toName, node};
    seen_.Renamed.push_back(std::u16string(request.Path) + u">" + std::u16string(request.NewPath));
    return STATUS_SUCCESS;
}

NTSTATUS TreeFs::CanDelete(const FileRequest&, FileContext& file) {
    std::lock_guard guard(lock_);
    const Node& node = *NodeOf(file);
    // Only a directory with entries is refused. Files and empty directories may always be deleted.
    return node.Directory && !node.Children.empty() ? STATUS_DIRECTORY_NOT_EMPTY : STATUS_SUCCESS;
}

NTSTATUS TreeFs::ListDirectory(const DirectoryRequest& request, FileContext& directory, DirectoryFiller& filler) {
    std::lock_guard guard(lock_);
    const Node& node = *NodeOf(directory);
    ++seen_.ListCalls;
    seen_.Markers.emplace_back(request.Marker);
    // upper_bound resumes after the marker's key, so the entry named by the marker is not listed
    // again. Entries come in upper-cased key order.
    auto at = request.Marker.empty() ? node.Children.begin() : node.Children.upper_bound(Upper(request.Marker));
    for (; at != node.Children.end(); ++at) {
        ++seen_.EntriesYielded;
        // The entry that filler refuses is still counted in EntriesYielded. Whether it is listed
        // later depends on the marker of the next call.
        if (!filler.Add(at->second.first, Describe(*at->second.second))) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS TreeFs::GetSecurity(const SecurityRequest&, FileContext& file, std::vector<uint8_t>& descriptor) {
    std::lock_guard guard(lock_);
    const Node& node = *NodeOf(file);
    // A file that has no descriptor answers with STATUS_INVALID_DEVICE_REQUEST.
    if (node.Security.empty()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    descriptor = node.Security;
    return STATUS_SUCCESS;
}

NTSTATUS TreeFs::SetSecurity(const SecurityRequest&, FileContext& file, std::span<const uint8_t> descriptor) {
    std::lock_guard guard(lock_);
    // The bytes replace the whole stored descriptor as given. The serve test expects them to
    // arrive already merged.
    NodeOf(file)->Security.assign(descriptor.begin(), descriptor.end());
    return STATUS_SUCCESS;
}

}  // namespace vintafs::test
