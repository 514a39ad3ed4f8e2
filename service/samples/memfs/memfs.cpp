// memfs: files and directories in memory.

#include "memfs.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace vintafs::memfs {

namespace {

// Attributes a caller may set; the rest (directory, sparse, reparse, ...) belong to the file system.
constexpr uint32_t kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_ARCHIVE | 0x00000100 /* temporary */ |
                                         0x00001000 /* offline */ | 0x00002000 /* not content indexed */;

// Access that changes a file's data.
constexpr uint32_t kWriteDataAccess = 0x0002 /* FILE_WRITE_DATA */ | 0x0004 /* FILE_APPEND_DATA */;

// FILETIME of 1970-01-01 UTC.
constexpr FileTime kUnixEpoch = 116444736000000000LL;

// True when `name` can name a file: 1 to 255 code units, none of them a control character or one of
// \ / : * ? " < > |, and not "." or "..".
bool ValidName(std::u16string_view name) {
    if (name.empty() || name.size() > Memfs::kMaxNameLength || name == u"." || name == u"..") {
        return false;
    }
    for (char16_t c : name) {
        if (c < 0x20 || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
            c == u'>' || c == u'|') {
            return false;
        }
    }
    return true;
}

uint64_t PagesFor(uint64_t bytes) { return (bytes + Memfs::kPageSize - 1) / Memfs::kPageSize; }

void PutU16(std::vector<uint8_t>& out, size_t at, uint16_t value) { std::memcpy(out.data() + at, &value, 2); }
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t value) { std::memcpy(out.data() + at, &value, 4); }

}  // namespace

// One file or directory. Parent, Name, Children and Unlinked belong to the tree lock; the rest
// but the constant members to Lock.
struct Memfs::Node {
    Node(bool directory, uint64_t index, std::shared_ptr<std::atomic<uint64_t>> used)
        : Directory(directory), Index(index), Used(std::move(used)) {}
    ~Node() { Used->fetch_sub(Pages.size() * kPageSize, std::memory_order_relaxed); }

    const bool Directory;
    const uint64_t Index;
    const std::shared_ptr<std::atomic<uint64_t>> Used;

    Node* Parent = nullptr;
    std::u16string Name;
    std::map<std::u16string, std::shared_ptr<Node>> Children;  // by Key of the name
    bool Unlinked = false;

    mutable std::shared_mutex Lock;
    uint32_t Attributes = 0;
    FileTime CreationTime = 0;
    std::atomic<FileTime> LastAccessTime{0};  // also moved by reads, under the shared lock
    FileTime LastWriteTime = 0;
    FileTime ChangeTime = 0;
    uint64_t EndOfFile = 0;
    uint64_t Reserved = 0;  // the allocation size asked for
    std::map<uint64_t, std::unique_ptr<uint8_t[]>> Pages;  // by page number; bytes past the end are zero
    std::vector<uint8_t> Security;

    std::atomic<uint32_t> OpenCount{0};

    // Cuts the data at `size`: drops the pages past it and zeroes the rest of the last one. Lock held
    // exclusively.
    void Truncate(uint64_t size) {
        auto first = Pages.lower_bound(PagesFor(size));
        size_t dropped = static_cast<size_t>(std::distance(first, Pages.end()));
        Pages.erase(first, Pages.end());
        Used->fetch_sub(dropped * kPageSize, std::memory_order_relaxed);
        uint64_t within = size % kPageSize;
        if (within != 0) {
            auto last = Pages.find(size / kPageSize);
            if (last != Pages.end()) {
                std::memset(last->second.get() + within, 0, kPageSize - within);
            }
        }
        EndOfFile = size;
    }

    // The node's description. Lock held (shared is enough).
    FileInfo Info() const {
        FileInfo info;
        info.FileAttributes = Attributes;
        if (info.FileAttributes == 0) {
            info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        }
        info.EndOfFile = Directory ? 0 : EndOfFile;
        info.AllocationSize = Directory ? 0 : PagesFor(std::max(EndOfFile, Reserved)) * kPageSize;
        info.CreationTime = CreationTime;
        info.LastAccessTime = LastAccessTime.load(std::memory_order_relaxed);
        info.LastWriteTime = LastWriteTime;
        info.ChangeTime = ChangeTime;
        info.IndexNumber = Index;
        info.NumberOfLinks = 1;
        return info;
    }
};

// One open handle: the file, and the times this handle asked not to be updated by its own work.
struct Memfs::Handle {
    explicit Handle(std::shared_ptr<Node> node) : File(std::move(node)) {}
    std::shared_ptr<Node> File;
    std::atomic<bool> KeepAccessTime{false};
    std::atomic<bool> KeepWriteTime{false};
    std::atomic<bool> KeepChangeTime{false};
};

namespace {

Memfs::Handle* HandleOf(const FileContext& file) { return static_cast<Memfs::Handle*>(file.Handle); }

}  // namespace

std::vector<uint8_t> DefaultDescriptor() {
    // Self-relative: header (20), owner and group S-1-5-32-544 (16 each), DACL (8) with one
    // ACCESS_ALLOWED_ACE (20) for S-1-1-0.
    std::vector<uint8_t> sd(80, 0);
    sd[0] = 1;                                                          // revision
    PutU16(sd, 2, 0x8000 /* SE_SELF_RELATIVE */ | 0x0004 /* SE_DACL_PRESENT */);
    PutU32(sd, 4, 20);                                                  // owner
    PutU32(sd, 8, 36);                                                  // group
    PutU32(sd, 12, 0);                                                  // no SACL
    PutU32(sd, 16, 52);                                                 // DACL
    for (size_t at : {size_t{20}, size_t{36}}) {                        // S-1-5-32-544
        sd[at] = 1;
        sd[at + 1] = 2;
        sd[at + 7] = 5;
        PutU32(sd, at + 8, 32);
        PutU32(sd, at + 12, 544);
    }
    sd[52] = 2;                                                         // ACL revision
    PutU16(sd, 54, 28);                                                 // ACL size
    PutU16(sd, 56, 1);                                                  // one ACE
    sd[60] = 0;                                                         // ACCESS_ALLOWED_ACE_TYPE
    sd[61] = 0x01 | 0x02;                                               // object and container inherit
    PutU16(sd, 62, 20);                                                 // ACE size
    PutU32(sd, 64, 0x001F01FF);                                         // FILE_ALL_ACCESS
    sd[68] = 1;                                                         // S-1-1-0
    sd[69] = 1;
    sd[75] = 1;
    PutU32(sd, 76, 0);
    return sd;
}

Memfs::Memfs(MemfsOptions options)
    : options_(std::move(options)), used_(std::make_shared<std::atomic<uint64_t>>(0)) {
    if (options_.DefaultSecurity.empty()) {
        options_.DefaultSecurity = DefaultDescriptor();
    }
    mounted_ = Now();
    root_ = NewNode(true, 0, {});
}

Memfs::~Memfs() {
    // Handles the kit never closed (the volume went away under them) end with the file system.
    {
        std::lock_guard guard(handlesLock_);
        for (Handle* handle : handles_) {
            delete handle;
        }
        handles_.clear();
    }
    // The tree is taken apart level by level rather than by nested destructors, which a deep tree
    // would run out of stack with.
    std::vector<std::shared_ptr<Node>> pending{root_};
    root_.reset();
    while (!pending.empty()) {
        std::shared_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        for (auto& entry : node->Children) {
            pending.push_back(std::move(entry.second));
        }
        node->Children.clear();
    }
}

size_t Memfs::OpenHandles() const {
    std::lock_guard guard(handlesLock_);
    return handles_.size();
}

FileTime Memfs::Now() const {
    if (options_.Now) {
        return options_.Now();
    }
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpoch + std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(since).count();
}

std::u16string Memfs::Key(std::u16string_view name, bool caseSensitive) const {
    return caseSensitive ? std::u16string(name) : UpcaseName(name);
}

// A new node with the given attributes and descriptor (the default one when empty), all its times
// now. Takes no lock.
std::shared_ptr<Memfs::Node> Memfs::NewNode(bool directory, uint32_t attributes, std::span<const uint8_t> security) {
    auto node = std::make_shared<Node>(directory, nextIndex_.fetch_add(1), used_);
    attributes &= kSettableAttributes;
    node->Attributes = directory ? (attributes | FILE_ATTRIBUTE_DIRECTORY) : (attributes | FILE_ATTRIBUTE_ARCHIVE);
    FileTime now = Now();
    node->CreationTime = now;
    node->LastAccessTime = now;
    node->LastWriteTime = now;
    node->ChangeTime = now;
    if (security.empty()) {
        node->Security = options_.DefaultSecurity;
    } else {
        node->Security.assign(security.begin(), security.end());
    }
    return node;
}

// A directory's contents changed: its write and change times move. Tree lock held exclusively.
void Memfs::Touch(Node& directory, FileTime now) {
    std::unique_lock lock(directory.Lock);
    directory.LastWriteTime = now;
    directory.ChangeTime = now;
}

// Walks `path` ("\", "\a\b", a trailing backslash allowed) from the root. On success `node` is the
// file it names or null when the last component does not exist, `parent` its directory (null for
// the root) and `lastName` the last component; `taken` says whether the last name is in use, also
// by a file spelled otherwise that an exact match (caseSensitive) passed over. A directory on the
// way is matched as the last name is. STATUS_OBJECT_NAME_INVALID for a malformed path,
// STATUS_OBJECT_PATH_NOT_FOUND when a directory on the way is missing or a file. Tree lock held.
NTSTATUS Memfs::Resolve(std::u16string_view path, bool caseSensitive, std::shared_ptr<Node>& parent,
                        std::shared_ptr<Node>& node, std::u16string_view& lastName, bool& taken) const {
    taken = false;
    if (path.empty() || path[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    path.remove_prefix(1);
    if (!path.empty() && path.back() == u'\\') {
        path.remove_suffix(1);
    }
    parent.reset();
    node = root_;
    lastName = {};
    while (!path.empty()) {
        size_t end = path.find(u'\\');
        std::u16string_view name = path.substr(0, end);
        path = end == std::u16string_view::npos ? std::u16string_view{} : path.substr(end + 1);
        if (!ValidName(name) || (end != std::u16string_view::npos && path.empty())) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (node == nullptr || !node->Directory) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        parent = node;
        lastName = name;
        auto found = parent->Children.find(Key(name, options_.CaseSensitive));
        node = found == parent->Children.end() ? nullptr : found->second;
        taken = node != nullptr;
        if (node != nullptr && caseSensitive && node->Name != name) {
            node = nullptr;  // an exact name was asked for: this one is spelled otherwise
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Memfs::Open(const OpenRequest& request, OpenResult& result) {
    bool wantDirectory = (request.CreateOptions & create_option::DirectoryFile) != 0;
    bool wantFile = (request.CreateOptions & create_option::NonDirectoryFile) != 0;
    Disposition disposition = request.CreateDisposition;
    bool overwrite = disposition == Disposition::Supersede || disposition == Disposition::Overwrite ||
                     disposition == Disposition::OverwriteIf;
    if ((wantDirectory && wantFile) || (wantDirectory && overwrite) ||
        static_cast<uint32_t>(disposition) > static_cast<uint32_t>(Disposition::OverwriteIf)) {
        return STATUS_INVALID_PARAMETER;
    }

    // Only a create changes the tree: an open of what exists shares it. (An open for a rename's
    // target directory comes with the directory's own path: it is an open like any other.)
    bool mayCreate = disposition != Disposition::Open && disposition != Disposition::Overwrite;
    std::shared_lock<std::shared_mutex> sharedTree(treeLock_, std::defer_lock);
    std::unique_lock<std::shared_mutex> exclusiveTree(treeLock_, std::defer_lock);
    if (mayCreate) {
        exclusiveTree.lock();
    } else {
        sharedTree.lock();
    }
    std::shared_ptr<Node> parent;
    std::shared_ptr<Node> node;
    std::u16string_view lastName;
    bool taken = false;
    NTSTATUS status = Resolve(request.Path, request.CaseSensitive, parent, node, lastName, taken);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    OpenOutcome outcome = OpenOutcome::Opened;
    if (node != nullptr) {
        if (disposition == Disposition::Create) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (node->Directory && (wantFile || overwrite)) {
            return STATUS_FILE_IS_A_DIRECTORY;
        }
        if (!node->Directory && wantDirectory) {
            return STATUS_NOT_A_DIRECTORY;
        }
        std::unique_lock lock(node->Lock);
        if (!node->Directory && (node->Attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            ((request.DesiredAccess & kWriteDataAccess) != 0 || overwrite)) {
            return STATUS_ACCESS_DENIED;
        }
        if (overwrite) {
            // A hidden or system file is replaced only by a caller who says it stays so.
            uint32_t kept = node->Attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
            if ((kept & ~request.FileAttributes) != 0) {
                return STATUS_ACCESS_DENIED;
            }
            node->Truncate(0);
            node->Reserved = 0;
            node->Attributes |= (request.FileAttributes & kSettableAttributes) | FILE_ATTRIBUTE_ARCHIVE;
            FileTime now = Now();
            node->LastWriteTime = now;
            node->ChangeTime = now;
            node->LastAccessTime = now;
            outcome = disposition == Disposition::Supersede ? OpenOutcome::Superseded : OpenOutcome::Overwritten;
        }
    } else {
        if (parent == nullptr) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        if (disposition == Disposition::Open || disposition == Disposition::Overwrite) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (taken) {
            return STATUS_OBJECT_NAME_COLLISION;  // the name is another file's but for case
        }
        node = NewNode(wantDirectory, request.FileAttributes, request.SecurityDescriptor);
        node->Name = std::u16string(lastName);
        node->Parent = parent.get();
        parent->Children.emplace(Key(lastName, options_.CaseSensitive), node);
        Touch(*parent, node->CreationTime);
        outcome = OpenOutcome::Created;
    }

    auto* handle = new Handle(node);
    {
        std::lock_guard guard(handlesLock_);
        handles_.insert(handle);
    }
    node->OpenCount.fetch_add(1, std::memory_order_relaxed);
    result.Context.File = node.get();
    result.Context.Handle = handle;
    result.Outcome = outcome;
    result.Directory = node->Directory;
    return STATUS_SUCCESS;
}

NTSTATUS Memfs::GetFileInformation(const FileRequest&, FileContext& file, FileInfo& info) {
    Node& node = *HandleOf(file)->File;
    std::shared_lock lock(node.Lock);
    info = node.Info();
    return STATUS_SUCCESS;
}

// Deletes the file when asked: takes it out of its directory, so that its name is free, and gives
// its data pages back at once (the node itself goes with the last handle's close). A directory
// that has entries again (made after its delete was accepted) stays. Takes the tree lock
// exclusively, then the file's lock.
void Memfs::Cleanup(const CleanupRequest& request, FileContext& file) {
    if (!request.Delete) {
        return;
    }
    Node& node = *HandleOf(file)->File;
    std::unique_lock tree(treeLock_);
    if (node.Unlinked || node.Parent == nullptr || !node.Children.empty()) {
        return;
    }
    Node& parent = *node.Parent;
    parent.Children.erase(Key(node.Name, options_.CaseSensitive));
    node.Unlinked = true;
    node.Parent = nullptr;
    Touch(parent, Now());
    std::unique_lock lock(node.Lock);
    node.Truncate(0);
}

void Memfs::Close(FileContext& file) {
    Handle* handle = HandleOf(file);
    if (handle == nullptr) {
        return;
    }
    {
        std::lock_guard guard(handlesLock_);
        handles_.erase(handle);
    }
    handle->File->OpenCount.fetch_sub(1, std::memory_order_relaxed);
    delete handle;
    file.Handle = nullptr;
}

// Copies file data out of the pages, zeros for holes and nothing past the end. Takes the file's
// lock shared.
NTSTATUS Memfs::Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer, uint32_t& bytesRead) {
    Handle& handle = *HandleOf(file);
    Node& node = *handle.File;
    bytesRead = 0;
    if (node.Directory) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::shared_lock lock(node.Lock);
    if (request.Offset >= node.EndOfFile) {
        return STATUS_END_OF_FILE;
    }
    uint64_t length = std::min<uint64_t>(buffer.size(), node.EndOfFile - request.Offset);
    uint64_t position = request.Offset;
    uint8_t* out = buffer.data();
    auto page = node.Pages.lower_bound(position / kPageSize);
    for (uint64_t left = length; left != 0;) {
        uint64_t number = position / kPageSize;
        uint64_t within = position % kPageSize;
        size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kPageSize - within));
        while (page != node.Pages.end() && page->first < number) {
            ++page;
        }
        if (page != node.Pages.end() && page->first == number) {
            std::memcpy(out, page->second.get() + within, piece);
        } else {
            std::memset(out, 0, piece);
        }
        out += piece;
        position += piece;
        left -= piece;
    }
    if (!handle.KeepAccessTime.load(std::memory_order_relaxed)) {
        node.LastAccessTime.store(Now(), std::memory_order_relaxed);
    }
    bytesRead = static_cast<uint32_t>(length);
    return STATUS_SUCCESS;
}

// Copies data into the pages, making those that are missing within the volume's capacity, and moves
// the end of file; a handle that may only append writes at the end. Takes the file's lock
// exclusively.
NTSTATUS Memfs::Write(const WriteRequest& request, FileContext& file, std::span<const uint8_t> data,
                      WriteResult& result) {
    Handle& handle = *HandleOf(file);
    Node& node = *handle.File;
    result.BytesWritten = 0;
    if (node.Directory) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::unique_lock lock(node.Lock);
    uint64_t offset = request.ToEndOfFile ? node.EndOfFile : request.Offset;
    uint64_t length = data.size();
    if (request.PagingIo) {
        // The memory manager writes whole pages: never past the end of the file.
        length = offset >= node.EndOfFile ? 0 : std::min(length, node.EndOfFile - offset);
    }
    result.Offset = offset;
    if (length == 0) {
        return STATUS_SUCCESS;
    }
    if (offset > kMaxFileSize || length > kMaxFileSize - offset) {
        return STATUS_DISK_FULL;
    }

    uint64_t firstPage = offset / kPageSize;
    uint64_t lastPage = (offset + length - 1) / kPageSize;
    uint64_t missing = lastPage - firstPage + 1;
    for (auto page = node.Pages.lower_bound(firstPage); page != node.Pages.end() && page->first <= lastPage; ++page) {
        missing--;
    }
    uint64_t needed = missing * kPageSize;
    uint64_t used = node.Used->load(std::memory_order_relaxed);
    do {
        if (needed > options_.Capacity || used > options_.Capacity - needed) {
            return STATUS_DISK_FULL;
        }
    } while (!node.Used->compare_exchange_weak(used, used + needed, std::memory_order_relaxed));

    const uint8_t* in = data.data();
    uint64_t position = offset;
    auto page = node.Pages.lower_bound(firstPage);
    for (uint64_t left = length; left != 0;) {
        uint64_t number = position / kPageSize;
        uint64_t within = position % kPageSize;
        size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kPageSize - within));
        while (page != node.Pages.end() && page->first < number) {
            ++page;
        }
        if (page == node.Pages.end() || page->first != number) {
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[kPageSize]);
            if (piece != kPageSize) {
                std::memset(bytes.get(), 0, kPageSize);
            }
            page = node.Pages.emplace_hint(page, number, std::move(bytes));
        }
        std::memcpy(page->second.get() + within, in, piece);
        in += piece;
        position += piece;
        left -= piece;
    }
    if (!request.PagingIo) {
        node.EndOfFile = std::max(node.EndOfFile, offset + length);
    }
    FileTime now = Now();
    if (!handle.KeepWriteTime.load(std::memory_order_relaxed)) {
        node.LastWriteTime = now;
    }
    if (!handle.KeepChangeTime.load(std::memory_order_relaxed)) {
        node.ChangeTime = now;
    }
    node.Attributes |= FILE_ATTRIBUTE_ARCHIVE;
    result.BytesWritten = static_cast<uint32_t>(length);
    return STATUS_SUCCESS;
}

NTSTATUS Memfs::Flush(const FileRequest&, FileContext&) { return STATUS_SUCCESS; }

// Applies a change of times and attributes; -1 and -2 stop and resume this handle's own updates of
// a time. Takes the file's lock exclusively.
NTSTATUS Memfs::SetBasicInformation(const FileRequest&, FileContext& file, const BasicInfo& info) {
    Handle& handle = *HandleOf(file);
    Node& node = *handle.File;
    if (info.FileAttributes != 0 && !node.Directory && (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    for (FileTime time : {info.CreationTime, info.LastAccessTime, info.LastWriteTime, info.ChangeTime}) {
        if (time < -2) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    std::unique_lock lock(node.Lock);
    bool changed = false;
    auto apply = [&changed](FileTime given, auto&& set, std::atomic<bool>* keep) {
        if (given == -1 || given == -2) {
            if (keep != nullptr) {
                keep->store(given == -1, std::memory_order_relaxed);
            }
        } else if (given != 0) {
            set(given);
            changed = true;
        }
    };
    apply(info.CreationTime, [&](FileTime t) { node.CreationTime = t; }, nullptr);
    apply(info.LastAccessTime, [&](FileTime t) { node.LastAccessTime = t; }, &handle.KeepAccessTime);
    apply(info.LastWriteTime, [&](FileTime t) { node.LastWriteTime = t; }, &handle.KeepWriteTime);
    bool changeGiven = info.ChangeTime > 0;
    apply(info.ChangeTime, [&](FileTime t) { node.ChangeTime = t; }, &handle.KeepChangeTime);
    if (info.FileAttributes != 0) {
        uint32_t attributes = info.FileAttributes & kSettableAttributes;
        node.Attributes = node.Directory ? (attributes | FILE_ATTRIBUTE_DIRECTORY) : attributes;
        changed = true;
    }
    if (changed && !changeGiven && !handle.KeepChangeTime.load(std::memory_order_relaxed)) {
        node.ChangeTime = Now();
    }
    return STATUS_SUCCESS;
}

// Cuts or extends the file; an extension is a hole. Takes the file's lock exclusively.
NTSTATUS Memfs::SetEndOfFile(const FileRequest&, FileContext& file, uint64_t size) {
    Handle& handle = *HandleOf(file);
    Node& node = *handle.File;
    if (node.Directory) {
        return STATUS_INVALID_PARAMETER;
    }
    if (size > kMaxFileSize) {
        return STATUS_DISK_FULL;
    }
    std::unique_lock lock(node.Lock);
    if (size < node.EndOfFile) {
        node.Truncate(size);
    } else {
        node.EndOfFile = size;
    }
    FileTime now = Now();
    if (!handle.KeepWriteTime.load(std::memory_order_relaxed)) {
        node.LastWriteTime = now;
    }
    if (!handle.KeepChangeTime.load(std::memory_order_relaxed)) {
        node.ChangeTime = now;
    }
    node.Attributes |= FILE_ATTRIBUTE_ARCHIVE;
    return STATUS_SUCCESS;
}

// Records the allocation asked for; one below the end of file cuts the file. Takes the file's lock
// exclusively.
NTSTATUS Memfs::SetAllocationSize(const FileRequest&, FileContext& file, uint64_t size) {
    Handle& handle = *HandleOf(file);
    Node& node = *handle.File;
    if (node.Directory) {
        return STATUS_INVALID_PARAMETER;
    }
    if (size > kMaxFileSize) {
        return STATUS_DISK_FULL;
    }
    std::unique_lock lock(node.Lock);
    node.Reserved = size;
    if (size < node.EndOfFile) {
        node.Truncate(size);
        if (!handle.KeepWriteTime.load(std::memory_order_relaxed)) {
            node.LastWriteTime = Now();
        }
    }
    if (!handle.KeepChangeTime.load(std::memory_order_relaxed)) {
        node.ChangeTime = Now();
    }
    return STATUS_SUCCESS;
}

// Moves the file (a directory with everything below it) to NewPath, replacing a file there when
// asked. A directory, a read-only file or an open file is never replaced; a directory never moves
// below itself. Takes the tree lock exclusively.
NTSTATUS Memfs::Rename(const RenameRequest& request, FileContext& file) {
    std::shared_ptr<Node> node = HandleOf(file)->File;
    std::unique_lock tree(treeLock_);
    if (node == root_) {
        return STATUS_ACCESS_DENIED;
    }
    if (node->Unlinked) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::shared_ptr<Node> newParent;
    std::shared_ptr<Node> existing;
    std::u16string_view newName;
    bool taken = false;
    NTSTATUS status = Resolve(request.NewPath, false, newParent, existing, newName, taken);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (newParent == nullptr) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    for (Node* above = newParent.get(); above != nullptr; above = above->Parent) {
        if (above == node.get()) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (existing != nullptr && existing != node) {
        if (!request.ReplaceIfExists) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (existing->Directory || existing->OpenCount.load(std::memory_order_relaxed) != 0) {
            return STATUS_ACCESS_DENIED;
        }
        {
            std::shared_lock lock(existing->Lock);
            if ((existing->Attributes & FILE_ATTRIBUTE_READONLY) != 0) {
                return STATUS_ACCESS_DENIED;
            }
        }
        newParent->Children.erase(Key(existing->Name, options_.CaseSensitive));
        existing->Unlinked = true;
        existing->Parent = nullptr;
    }
    Node* oldParent = node->Parent;
    std::shared_ptr<Node> keep = node;
    oldParent->Children.erase(Key(node->Name, options_.CaseSensitive));
    node->Name = std::u16string(newName);
    node->Parent = newParent.get();
    newParent->Children.emplace(Key(newName, options_.CaseSensitive), node);
    FileTime now = Now();
    Touch(*oldParent, now);
    if (newParent.get() != oldParent) {
        Touch(*newParent, now);
    }
    std::unique_lock lock(node->Lock);
    node->ChangeTime = now;
    return STATUS_SUCCESS;
}

// The root and read-only files cannot be deleted, nor directories with entries. Takes the tree lock
// shared.
NTSTATUS Memfs::CanDelete(const FileRequest&, FileContext& file) {
    Node& node = *HandleOf(file)->File;
    std::shared_lock tree(treeLock_);
    if (&node == root_.get()) {
        return STATUS_CANNOT_DELETE;
    }
    if (node.Directory) {
        return node.Children.empty() ? STATUS_SUCCESS : STATUS_DIRECTORY_NOT_EMPTY;
    }
    std::shared_lock lock(node.Lock);
    return (node.Attributes & FILE_ATTRIBUTE_READONLY) != 0 ? STATUS_CANNOT_DELETE : STATUS_SUCCESS;
}

// Yields the entries after Marker in the order of their keys; a name without wildcards is looked
// up. Takes the tree lock shared and each entry's lock shared in turn.
NTSTATUS Memfs::ListDirectory(const DirectoryRequest& request, FileContext& directory, DirectoryFiller& filler) {
    Node& node = *HandleOf(directory)->File;
    if (!node.Directory) {
        return STATUS_INVALID_PARAMETER;
    }
    std::shared_lock tree(treeLock_);
    auto add = [&filler](const Node& entry) {
        FileInfo info;
        {
            std::shared_lock lock(entry.Lock);
            info = entry.Info();
        }
        return filler.Add(entry.Name, info);
    };
    std::u16string marker = request.Marker.empty() ? std::u16string() : Key(request.Marker, options_.CaseSensitive);
    if (!request.PatternHasWildcards && !request.Pattern.empty()) {
        if (!ValidName(request.Pattern)) {
            return STATUS_SUCCESS;
        }
        std::u16string key = Key(request.Pattern, options_.CaseSensitive);
        auto found = node.Children.find(key);
        if (found != node.Children.end() && (request.Marker.empty() || marker < key)) {
            add(*found->second);
        }
        return STATUS_SUCCESS;
    }
    auto entry = request.Marker.empty() ? node.Children.begin() : node.Children.upper_bound(marker);
    for (; entry != node.Children.end(); ++entry) {
        if (!add(*entry->second)) {
            break;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS Memfs::GetVolumeInformation(const Request&, VolumeInfo& info) {
    uint64_t used = std::min(UsedBytes(), options_.Capacity);
    info.TotalBytes = options_.Capacity;
    info.FreeBytes = options_.Capacity - used;
    info.CallerFreeBytes = info.FreeBytes;
    info.BytesPerSector = 512;
    info.SectorsPerAllocationUnit = kPageSize / 512;
    info.SerialNumber = options_.SerialNumber;
    info.CreationTime = mounted_;
    info.Label = options_.Label;
    info.FileSystemAttributes = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS |
                                (options_.CaseSensitive ? FILE_CASE_SENSITIVE_SEARCH : 0);
    info.MaximumComponentNameLength = kMaxNameLength;
    return STATUS_SUCCESS;
}

NTSTATUS Memfs::GetSecurity(const SecurityRequest&, FileContext& file, std::vector<uint8_t>& descriptor) {
    Node& node = *HandleOf(file)->File;
    std::shared_lock lock(node.Lock);
    descriptor = node.Security;
    return STATUS_SUCCESS;
}

NTSTATUS Memfs::SetSecurity(const SecurityRequest&, FileContext& file, std::span<const uint8_t> descriptor) {
    Handle& handle = *HandleOf(file);
    Node& node = *handle.File;
    std::unique_lock lock(node.Lock);
    node.Security.assign(descriptor.begin(), descriptor.end());
    if (!handle.KeepChangeTime.load(std::memory_order_relaxed)) {
        node.ChangeTime = Now();
    }
    return STATUS_SUCCESS;
}

}  // namespace vintafs::memfs
