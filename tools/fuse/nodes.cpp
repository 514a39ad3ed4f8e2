// The table of inode numbers and the names they were found under.

#include "tools/fuse/nodes.h"

#include <mutex>
#include <vector>

namespace vintafs::fuse {
namespace {

// A lookup key for a name without making a string of it.
struct NameView {
    // The directory's number; with Name it makes the same ordering as a Key, so the two can be
    // compared.
    uint64_t Parent;
    std::u16string_view Name;
};

// These two comparisons let byName_ (ordered with std::less<>) find a Key from a (number, view)
// pair without building a std::u16string for each lookup.
bool operator<(const std::pair<uint64_t, std::u16string>& a, const NameView& b) {
    return a.first < b.Parent || (a.first == b.Parent && std::u16string_view(a.second) < b.Name);
}
bool operator<(const NameView& a, const std::pair<uint64_t, std::u16string>& b) {
    return a.Parent < b.first || (a.Parent == b.first && a.Name < std::u16string_view(b.second));
}

}  // namespace

// The root starts with one lookup and no name, and Forget skips it, so it stays until the table
// goes.
NodeTable::NodeTable() {
    auto* root = new Node;
    root->Id = kRoot;
    root->Lookups = 1;
    byId_[kRoot] = root;
}

NodeTable::~NodeTable() {
    for (auto& [id, node] : byId_) {
        delete node;
    }
}

// Called with the lock held for writing, since a miss adds entries to both maps.
uint64_t NodeTable::Look(uint64_t parent, std::u16string_view name) {
    std::unique_lock guard(lock_);
    auto directory = byId_.find(parent);
    if (directory == byId_.end()) {
        return 0;
    }
    auto found = byName_.find(NameView{parent, name});
    if (found != byName_.end()) {
        found->second->Lookups++;
        return found->second->Id;
    }
    auto* node = new Node;
    node->Id = next_++;
    node->Parent = parent;
    node->Name = std::u16string(name);
    node->Lookups = 1;
    // Each known child adds to its directory's count, so the directory stays while any child is
    // known.
    directory->second->Children++;
    byId_[node->Id] = node;
    byName_[Key{parent, node->Name}] = node;
    return node->Id;
}

void NodeTable::Forget(uint64_t id, uint64_t count) {
    std::unique_lock guard(lock_);
    auto found = byId_.find(id);
    if (found == byId_.end() || id == kRoot) {
        return;
    }
    Node* node = found->second;
    // The count cannot go below zero: with 2 lookups, forgetting 5 leaves 0 rather than wrapping
    // around.
    node->Lookups = count < node->Lookups ? node->Lookups - count : 0;
    ReleaseIfUnused(node);
}

// Takes no lock: only callers that already hold lock_ for writing call it.
void NodeTable::EraseName(uint64_t parent, std::u16string_view name) {
    auto found = byName_.find(NameView{parent, name});
    if (found != byName_.end()) {
        byName_.erase(found);
    }
}

// Frees a node that nothing holds, and then each directory above that this leaves unused.
void NodeTable::ReleaseIfUnused(Node* node) {
    while (node != nullptr && node->Id != kRoot && node->Lookups == 0 && node->Children == 0) {
        Node* parent = nullptr;
        // A node with Parent 0 has already lost its name and its place in a directory, so it has
        // no entry or count to undo.
        if (node->Parent != 0) {
            EraseName(node->Parent, node->Name);
            parent = byId_[node->Parent];
            parent->Children--;
        }
        byId_.erase(node->Id);
        delete node;
        // Freeing the node removed one child, so the directory above is checked next, and so on up
        // toward the root.
        node = parent;
    }
}

// Takes the node's name away; it stays known by its number. Its directory may go with it.
void NodeTable::Detach(Node& node) {
    if (node.Parent == 0) {
        return;
    }
    EraseName(node.Parent, node.Name);
    Node* parent = byId_[node.Parent];
    parent->Children--;
    node.Parent = 0;
    node.Name.clear();
    // The node itself is not freed here; callers that are done with it call ReleaseIfUnused on it
    // afterwards.
    ReleaseIfUnused(parent);
}

bool NodeTable::AppendPath(uint64_t id, std::u16string& out) const {
    std::shared_lock guard(lock_);
    // The names from the node up to the root, then written the other way round.
    const Node* names[512];
    size_t depth = 0;
    std::vector<const Node*> deeper;
    for (;;) {
        auto found = byId_.find(id);
        if (found == byId_.end()) {
            return false;
        }
        const Node* node = found->second;
        if (node->Id == kRoot) {
            break;
        }
        // A node whose name was taken away has no path, even if the nodes below it still have
        // names.
        if (node->Parent == 0) {
            return false;
        }
        if (depth < std::size(names)) {
            names[depth++] = node;
        } else {
            deeper.push_back(node);
        }
        id = node->Parent;
    }
    // Entries in `deeper` lie nearer the root, so they are written before those in `names`.
    for (size_t i = deeper.size(); i-- > 0;) {
        out.push_back(u'\\');
        out.append(deeper[i]->Name);
    }
    for (size_t i = depth; i-- > 0;) {
        out.push_back(u'\\');
        out.append(names[i]->Name);
    }
    return true;
}

void NodeTable::Unlink(uint64_t parent, std::u16string_view name) {
    std::unique_lock guard(lock_);
    auto found = byName_.find(NameView{parent, name});
    if (found == byName_.end()) {
        return;
    }
    Node* node = found->second;
    // Detaching first drops the name and its directory's count; the node is freed only when no
    // lookups remain.
    Detach(*node);
    ReleaseIfUnused(node);
}

void NodeTable::Rename(uint64_t parent, std::u16string_view name, uint64_t newParent, std::u16string_view newName) {
    std::unique_lock guard(lock_);
    auto moved = byName_.find(NameView{parent, name});
    auto target = byId_.find(newParent);
    if (target == byId_.end()) {
        // The new directory is not known: the file is known by no name the kernel can ask for.
        if (moved != byName_.end()) {
            Node* node = moved->second;
            Detach(*node);
            ReleaseIfUnused(node);
        }
        return;
    }
    Node* destination = target->second;
    // Held while the names change, so that neither directory goes in between.
    destination->Children++;
    auto replaced = byName_.find(NameView{newParent, newName});
    // When both names already lead to the same node, nothing is replaced and the node is just
    // moved.
    if (replaced != byName_.end() && (moved == byName_.end() || replaced->second != moved->second)) {
        Node* old = replaced->second;
        Detach(*old);
        ReleaseIfUnused(old);
    }
    // Found again because releasing the replaced node can free directories above it, and the moved
    // node may be one of them.
    moved = byName_.find(NameView{parent, name});
    if (moved != byName_.end()) {
        Node* node = moved->second;
        Detach(*node);
        node->Parent = newParent;
        node->Name = std::u16string(newName);
        destination->Children++;
        byName_[Key{newParent, node->Name}] = node;
    }
    // The count added above is taken back; the destination goes now if nothing else holds it.
    destination->Children--;
    ReleaseIfUnused(destination);
}

void NodeTable::SetIndex(uint64_t id, uint64_t index) {
    std::unique_lock guard(lock_);
    auto found = byId_.find(id);
    if (found != byId_.end()) {
        found->second->Index = index;
    }
}

uint64_t NodeTable::IndexOf(uint64_t id) const {
    std::shared_lock guard(lock_);
    auto found = byId_.find(id);
    // 0 for an unknown node, the same as for one whose index was never set.
    return found != byId_.end() ? found->second->Index : 0;
}

size_t NodeTable::Count() const {
    std::shared_lock guard(lock_);
    return byId_.size();
}

}  // namespace vintafs::fuse
