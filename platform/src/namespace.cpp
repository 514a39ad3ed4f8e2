// The object namespace: directories, named objects and symbolic links, name lookup through links,
// the global and per-logon-session DOS-devices directories, and IoCreateSymbolicLink /
// IoDeleteSymbolicLink.
//
// The tree lives under one host mutex. "\??" is not a directory of its own: it names the caller's
// local DOS-devices directory first and "\GLOBAL??" second (only "\GLOBAL??" for the System
// process and other global-context callers); names are compared case-insensitively.

#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "iop.h"
#include "platform/fault.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

// WalkName gives up with STATUS_OBJECT_NAME_NOT_FOUND once a 33rd link would be followed, so a
// loop such as a link "\A" whose target is "\A" ends instead of restarting forever.
constexpr int kMaximumReparses = 32;

// Children are keyed by the upcased name, so lookups ignore case while Name keeps the case used at
// creation for FullName. Parent is null only for the root.
struct Node {
    enum class Kind { Directory, Object, Link, DosDevices };
    Kind Type = Kind::Directory;
    std::u16string Name;   // as created
    Node* Parent = nullptr;
    PVOID Object = nullptr;
    std::u16string Target;  // links
    // The map owns each child, so erasing an entry frees that node and its whole subtree.
    std::map<std::u16string, std::unique_ptr<Node>> Children;  // by upcased name
};

struct Namespace {
    std::mutex lock;
    Node root;
    Node* global = nullptr;  // \GLOBAL??
    Node* sessions = nullptr;  // \Sessions\0\DosDevices
    // RemoveName finds an object's node here. The map holds one entry per object.
    std::unordered_map<PVOID, Node*> named;  // object -> its node
};

// Upcases one UTF-16 code unit at a time. The result serves as the Children key.
std::u16string Upcase(std::u16string_view text) {
    std::u16string upper(text);
    for (auto& c : upper) {
        c = static_cast<char16_t>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
    }
    return upper;
}

// Assigning through operator[] replaces an existing child with the same upcased name and frees its
// subtree. InsertName and CreateSymbolicLink therefore check for a collision before calling this.
Node* AddChild(Node* parent, std::u16string name, Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->Type = kind;
    node->Name = name;
    node->Parent = parent;
    Node* raw = node.get();
    parent->Children[Upcase(name)] = std::move(node);
    return raw;
}

// The target is stored as given. It is only parsed when a walk follows the link, and a relative
// target then fails there as STATUS_OBJECT_PATH_SYNTAX_BAD.
Node* AddLink(Node* parent, std::u16string name, std::u16string target) {
    Node* link = AddChild(parent, std::move(name), Node::Kind::Link);
    link->Target = std::move(target);
    return link;
}

Namespace& N() {
    static Namespace* space = [] {
        auto* s = new Namespace;
        AddChild(&s->root, u"Device", Node::Kind::Directory);
        AddChild(&s->root, u"Driver", Node::Kind::Directory);
        AddChild(&s->root, u"FileSystem", Node::Kind::Directory);
        s->global = AddChild(&s->root, u"GLOBAL??", Node::Kind::Directory);
        AddLink(s->global, u"Global", u"\\GLOBAL??");
        AddLink(s->global, u"UNC", u"\\Device\\Mup");  // network names, resolved by MUP
        AddChild(&s->root, u"??", Node::Kind::DosDevices);
        AddLink(&s->root, u"DosDevices", u"\\??");
        Node* sessions = AddChild(&s->root, u"Sessions", Node::Kind::Directory);
        Node* zero = AddChild(sessions, u"0", Node::Kind::Directory);
        s->sessions = AddChild(zero, u"DosDevices", Node::Kind::Directory);
        return s;
    }();
    return *space;
}

// The local DOS-devices directory of a context, made on first use; null for the global context.
Node* LocalDosDevices(ki::Process* context) {
    // A null context, or a logon session of 0, is the global context and has no local directory.
    if (context == nullptr || context->LogonSession == 0) {
        return nullptr;
    }
    char text[24];
    // Logon session 0x2a gives "00000000-0000002a": 17 characters plus the terminator fit in the
    // 24-byte buffer.
    std::snprintf(text, sizeof(text), "%08x-%08x", 0u, static_cast<unsigned>(context->LogonSession));
    std::u16string name = ToU16(text);
    auto found = N().sessions->Children.find(Upcase(name));
    if (found != N().sessions->Children.end()) {
        return found->second.get();
    }
    Node* local = AddChild(N().sessions, name, Node::Kind::Directory);
    AddLink(local, u"Global", u"\\GLOBAL??");
    return local;
}

// Finds `component` in `directory` (both DOS-devices directories for "\??").
Node* Child(Node* directory, std::u16string_view component, ki::Process* context) {
    std::u16string key = Upcase(component);
    if (directory->Type == Node::Kind::DosDevices) {
        if (Node* local = LocalDosDevices(context)) {
            auto found = local->Children.find(key);
            if (found != local->Children.end()) {
                return found->second.get();
            }
        }
        directory = N().global;
    }
    auto found = directory->Children.find(key);
    return found == directory->Children.end() ? nullptr : found->second.get();
}

// The root contributes "", so a child of the root yields "\Device" and its child yields
// "\Device\Foo".
std::u16string FullName(const Node* node) {
    if (node->Parent == nullptr) {
        return u"";
    }
    return FullName(node->Parent) + u"\\" + node->Name;
}

struct Walk {
    NTSTATUS Status = STATUS_SUCCESS;
    Node* At = nullptr;
    // For "\Device\Disk\foo", where "\Device\Disk" is an object, At is that object and Remaining
    // is "\foo" for the object's owner to parse.
    std::u16string Remaining;  // after the node, starting with '\' or empty
};

// Walks `name` from the root, following links, until an object, the end of the name, or a link
// that is the last component (with `openLink`). Namespace lock held.
Walk WalkName(std::u16string_view name, ki::Process* context, bool openLink) {
    std::u16string path(name);
    for (int reparses = 0;; reparses++) {
        if (reparses > kMaximumReparses) {
            return Walk{STATUS_OBJECT_NAME_NOT_FOUND, nullptr, u""};
        }
        if (path.empty() || path[0] != u'\\') {
            return Walk{STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr, u""};
        }
        Node* node = &N().root;
        // Starts past the leading '\'. A bare "\" then has position == size and returns the root.
        size_t position = 1;
        bool restarted = false;
        while (position < path.size() + 1 && !restarted) {
            // "\Device\" ends here with the Device node and an empty Remaining.
            if (position == path.size()) {
                return Walk{STATUS_SUCCESS, node, u""};  // a name that ends with '\' on a directory
            }
            size_t end = path.find(u'\\', position);
            bool last = end == std::u16string::npos;
            if (last) {
                end = path.size();
            }
            std::u16string_view component(path.data() + position, end - position);
            // An empty component comes from a doubled separator such as "\Device\\Foo".
            if (component.empty()) {
                return Walk{STATUS_OBJECT_NAME_INVALID, nullptr, u""};
            }
            Node* child = Child(node, component, context);
            if (child == nullptr) {
                // A missing final component is NAME_NOT_FOUND. A missing intermediate one is
                // PATH_NOT_FOUND.
                return Walk{last ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_OBJECT_PATH_NOT_FOUND, nullptr, u""};
            }
            std::u16string rest = path.substr(end);
            switch (child->Type) {
                case Node::Kind::Link:
                    if (openLink && last) {
                        return Walk{STATUS_SUCCESS, child, u""};
                    }
                    path = child->Target + rest;
                    // The break below only leaves the switch. This flag ends the inner loop so the
                    // outer loop counts a reparse.
                    restarted = true;
                    break;
                case Node::Kind::Object:
                    return Walk{STATUS_SUCCESS, child, rest};
                // Directory and DosDevices nodes are descended into. A DosDevices node that is the
                // last component is returned itself.
                default:
                    if (last) {
                        return Walk{STATUS_SUCCESS, child, u""};
                    }
                    node = child;
                    position = end + 1;
                    break;
            }
        }
    }
}

// Splits an absolute name into its parent directory and its last component, and finds the parent
// directory (where "\??" means the context's local directory, or "\GLOBAL??"). Lock held.
NTSTATUS ParentOf(std::u16string_view name, ki::Process* context, Node** parent, std::u16string* leaf) {
    // Rejects an empty or relative name, a trailing '\' and a doubled '\'. For "\Foo", cut is 0
    // and the parent is the root without a walk.
    if (name.empty() || name[0] != u'\\' || name.back() == u'\\' || name.find(u"\\\\") != name.npos) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    size_t cut = name.rfind(u'\\');
    *leaf = std::u16string(name.substr(cut + 1));
    if (leaf->empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    Node* directory = &N().root;
    if (cut != 0) {
        // Links anywhere in the parent part are followed. Every failure except an invalid name
        // becomes STATUS_OBJECT_PATH_NOT_FOUND.
        Walk walk = WalkName(name.substr(0, cut), context, false);
        if (!NT_SUCCESS(walk.Status) || !walk.Remaining.empty()) {
            return walk.Status == STATUS_OBJECT_NAME_INVALID ? walk.Status : STATUS_OBJECT_PATH_NOT_FOUND;
        }
        directory = walk.At;
        // A name whose parent is an object, such as "\Device\Disk\x", has no directory to go in.
        if (directory->Type == Node::Kind::Object || directory->Type == Node::Kind::Link) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    if (directory->Type == Node::Kind::DosDevices) {
        Node* local = LocalDosDevices(context);
        directory = local != nullptr ? local : N().global;
    }
    *parent = directory;
    return STATUS_SUCCESS;
}

void Remove(Node* node) {
    Node* parent = node->Parent;
    // Erasing frees the node and its subtree. The pointer must not be used afterwards.
    parent->Children.erase(Upcase(node->Name));
}

// Depth first: each entry comes before its children, and siblings come in upcased-key order.
// Target stays empty for everything but links.
void List(const Node* node, std::vector<NameEntry>* out) {
    for (const auto& [key, child] : node->Children) {
        NameEntry entry{FullName(child.get()), "", child->Target};
        switch (child->Type) {
            case Node::Kind::Directory:
                entry.Kind = "directory";
                break;
            case Node::Kind::DosDevices:
                entry.Kind = "dos-devices";
                break;
            case Node::Kind::Link:
                entry.Kind = "link";
                break;
            case Node::Kind::Object:
                entry.Kind = ki::ObjectTypeOf(child->Object)->Name;
                break;
        }
        out->push_back(entry);
        List(child.get(), out);
    }
}

}  // namespace

std::u16string ToU16(PCUNICODE_STRING name) {
    if (name == nullptr || name->Buffer == nullptr) {
        return {};
    }
    // Length counts bytes, so 8 bytes give 4 code units. A null string gives "", which the walks
    // reject.
    return std::u16string(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / sizeof(WCHAR));
}

std::u16string ToU16(std::string_view ascii) {
    // Widens each char to one code unit, so only ASCII text converts faithfully.
    return std::u16string(ascii.begin(), ascii.end());
}

NTSTATUS InsertName(std::u16string_view name, PVOID object, ki::Process* context) {
    std::lock_guard guard(N().lock);
    Node* parent = nullptr;
    std::u16string leaf;
    NTSTATUS status = ParentOf(name, context, &parent, &leaf);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The collision check is needed because AddChild would otherwise replace the existing node.
    if (parent->Children.count(Upcase(leaf)) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    Node* node = AddChild(parent, leaf, Node::Kind::Object);
    node->Object = object;
    N().named[object] = node;
    return STATUS_SUCCESS;
}

void RemoveName(PVOID object) {
    std::lock_guard guard(N().lock);
    auto found = N().named.find(object);
    // An object that was never named, or was already removed, is ignored.
    if (found == N().named.end()) {
        return;
    }
    Node* node = found->second;
    N().named.erase(found);
    Remove(node);
}

NTSTATUS LookUp(std::u16string_view name, ki::Process* context, bool openLink, Lookup* result) {
    std::lock_guard guard(N().lock);
    Walk walk = WalkName(name, context, openLink);
    if (!NT_SUCCESS(walk.Status)) {
        return walk.Status;
    }
    // A walk that ends on a directory, or on a link when openLink is set, names no object.
    if (walk.At->Type != Node::Kind::Object) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // The reference is taken before the lock is released. The caller owns it and must drop it.
    ObfReferenceObject(walk.At->Object);
    result->Object = walk.At->Object;
    result->Remaining = walk.Remaining;
    return STATUS_SUCCESS;
}

NTSTATUS CreateSymbolicLink(std::u16string_view link, std::u16string_view target, ki::Process* context) {
    std::lock_guard guard(N().lock);
    Node* parent = nullptr;
    std::u16string leaf;
    NTSTATUS status = ParentOf(link, context, &parent, &leaf);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (parent->Children.count(Upcase(leaf)) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    AddLink(parent, leaf, std::u16string(target));
    return STATUS_SUCCESS;
}

NTSTATUS DeleteSymbolicLink(std::u16string_view link, ki::Process* context) {
    std::lock_guard guard(N().lock);
    // openLink keeps the last component from being resolved, so the link itself is found. Links
    // earlier in the path are still followed.
    Walk walk = WalkName(link, context, true);
    if (!NT_SUCCESS(walk.Status)) {
        return walk.Status;
    }
    // A directory, or an object reached with a tail left over, is not a link to delete.
    if (walk.At->Type != Node::Kind::Link || !walk.Remaining.empty()) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    Remove(walk.At);
    return STATUS_SUCCESS;
}

std::vector<NameEntry> ListNames(std::u16string_view directory) {
    std::lock_guard guard(N().lock);
    std::vector<NameEntry> names;
    // An empty name lists the whole tree.
    if (directory.empty()) {
        List(&N().root, &names);
        return names;
    }
    Walk walk = WalkName(directory, nullptr, false);
    if (NT_SUCCESS(walk.Status) && walk.At->Type == Node::Kind::Directory) {
        List(walk.At, &names);
    }
    return names;
}

}  // namespace platform::io

using namespace platform::io;

extern "C" NTSTATUS NTAPI IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    // Fault injection fails the call before the namespace is touched.
    if (platform::fault::ShouldFail("IoCreateSymbolicLink")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The owner process of the calling thread picks the local DOS-devices directory.
    return CreateSymbolicLink(ToU16(SymbolicLinkName), ToU16(DeviceName), platform::ki::CurrentThread()->Owner);
}

extern "C" NTSTATUS NTAPI IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    // This call has no fault injection. A missing link returns the walk's status.
    return DeleteSymbolicLink(ToU16(SymbolicLinkName), platform::ki::CurrentThread()->Owner);
}
