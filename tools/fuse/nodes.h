// The front's inode numbers: the kernel knows each file it looked up by a number the front hands
// out, and the front knows each number by the name it was found under (a directory's number and a
// component). The volume is reached by path, so a number's path is made from those names when an
// operation needs it.
//
// A number stays known while the kernel counts lookups of it (each entry the front answers with
// counts one, each forget takes some away) or while known numbers name it as their directory.
// After an unlink, an rmdir or a rename over it, a number no longer has a name: operations through
// its open handles go on, operations by path fail with ENOENT. Numbers are never reused.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vintafs::fuse {

class NodeTable {
public:
    // The root directory's number, known from the start and never forgotten.
    static constexpr uint64_t kRoot = 1;

    NodeTable();
    ~NodeTable();
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    // The number of `name` in directory `parent`, made when the name has none, with one more
    // lookup counted; 0 when `parent` is not known.
    uint64_t Look(uint64_t parent, std::u16string_view name);
    // Takes `count` lookups away from `node`; it goes when nothing holds it any more.
    void Forget(uint64_t node, uint64_t count);

    // Appends the path of `node` below the root ("\a\b"; nothing for the root) to `out`; false when
    // the node is unknown or has no name any more.
    bool AppendPath(uint64_t node, std::u16string& out) const;

    // The name `name` of `parent` no longer names its file (it was deleted).
    void Unlink(uint64_t parent, std::u16string_view name);
    // The file named `name` in `parent` is now `newName` in `newParent`; what had that name before
    // loses it.
    void Rename(uint64_t parent, std::u16string_view name, uint64_t newParent, std::u16string_view newName);

    // The volume's file index of a node's file, as last seen (0 when not seen, or for an unknown
    // node); stats through a handle of the file answer with it.
    void SetIndex(uint64_t node, uint64_t index);
    uint64_t IndexOf(uint64_t node) const;

    // Numbers known now, the root among them.
    size_t Count() const;

private:
    struct Node {
        uint64_t Id = 0;
        uint64_t Parent = 0;       // 0 for the root and for a node without a name
        std::u16string Name;
        uint64_t Lookups = 0;
        uint64_t Children = 0;     // nodes that name this one as their directory
        uint64_t Index = 0;        // the file's index on the volume, as last seen
    };
    using Key = std::pair<uint64_t, std::u16string>;

    void Detach(Node& node);
    void EraseName(uint64_t parent, std::u16string_view name);
    void ReleaseIfUnused(Node* node);

    mutable std::shared_mutex lock_;
    uint64_t next_ = kRoot + 1;
    std::unordered_map<uint64_t, Node*> byId_;
    std::map<Key, Node*, std::less<>> byName_;
};

}  // namespace vintafs::fuse
