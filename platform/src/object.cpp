// Object manager core: object headers with pointer and handle counts, handle tables, and the
// reference and handle routines.
//
// Every object lives in host memory behind a header; a registry of live objects lets the verifier
// tell a real object from a stale or foreign pointer. Handle tables live with their process; kernel
// handles live in the System process and carry the kernel-handle bit.

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ki.h"
#include "nt/io.h"
#include "platform/fault.h"
#include "platform/verifier.h"

namespace platform::ki {
namespace {

// IsKernelHandle treats a value as a kernel handle only when all of these bits are set;
// CreateHandle ORs them into the counter value, so a kernel handle drawn at counter value 4
// becomes 0xFFFFFFFF80000004.
constexpr ULONG_PTR kKernelHandleBit = 0xFFFFFFFF80000000ULL;

// Sits directly in front of each object body in one allocation; alignas(16) makes its size a
// multiple of 16, so the body that follows keeps the block's 16-byte alignment.
struct alignas(16) ObjectHeader {
    // References held on the object, one of them for each open handle; when ObfDereferenceObject
    // brings it to zero the object is deleted.
    std::atomic<LONG_PTR> PointerCount;
    // Counts open handles only; the close that takes it from 1 to 0 runs the type's
    // CloseProcedure.
    std::atomic<LONG_PTR> HandleCount;
    POBJECT_TYPE Type;
    size_t BodySize;
};

struct HandleEntry {
    PVOID Object;
    ACCESS_MASK GrantedAccess;
    ULONG Attributes;
};

struct HandleTable {
    std::unordered_map<ULONG_PTR, HandleEntry> entries;
    // Starts at 4 and grows by 4 for each handle and is never lowered, so while this table exists
    // a closed handle's value is not handed out again.
    ULONG_PTR next = 4;
};

struct ObjectManager {
    std::mutex lock;  // guards the registry and every handle table
    // Bodies created and not yet deleted; ObfReferenceObject and ObfDereferenceObject bug check on
    // any pointer missing from it.
    std::unordered_set<PVOID> live;
    std::unordered_map<Process*, HandleTable> tables;
};

ObjectManager& O() {
    // Allocated once and never destroyed, so the registry stays usable while other static objects
    // are torn down.
    static ObjectManager* manager = new ObjectManager;
    return *manager;
}

ObjectHeader* HeaderOf(PVOID object) {
    // Valid only for pointers returned by CreateObject, since the header lies immediately before
    // the body.
    return reinterpret_cast<ObjectHeader*>(static_cast<char*>(object) - sizeof(ObjectHeader));
}

bool IsLive(PVOID object) {
    std::lock_guard guard(O().lock);
    return O().live.count(object) != 0;
}

bool IsKernelHandle(HANDLE handle) {
    auto value = reinterpret_cast<ULONG_PTR>(handle);
    // The values -1 and -2, returned by NtCurrentProcess and NtCurrentThread, also have every mask
    // bit set, so they are excluded and never count as kernel handles.
    return (value & kKernelHandleBit) == kKernelHandleBit && value != ULONG_PTR(-1) && value != ULONG_PTR(-2);
}

// Finds a handle's entry: kernel handles in the System process, others in the caller's process.
bool LookUpHandle(HANDLE handle, HandleEntry* entry) {
    Process* process = IsKernelHandle(handle) ? SystemProcess() : CurrentThread()->Owner;
    std::lock_guard guard(O().lock);
    // operator[] adds an empty table for a process that has none yet, so a lookup there simply
    // finds nothing.
    auto& table = O().tables[process];
    auto found = table.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (found == table.entries.end()) {
        return false;
    }
    *entry = found->second;
    return true;
}

void DeleteObject(PVOID object) {
    ObjectHeader* header = HeaderOf(object);
    // The delete procedure runs while the body is still registered as live and before any memory
    // is released.
    if (header->Type->DeleteProcedure != nullptr) {
        header->Type->DeleteProcedure(object);
    }
    {
        std::lock_guard guard(O().lock);
        // Removed from the registry before the memory is freed, so a later reference through this
        // stale pointer fails the live check.
        O().live.erase(object);
    }
    verifier::CheckFreedRange(object, header->BodySize, std::string("object of type ") + header->Type->Name);
    // The header was built with placement new, so it is destroyed explicitly and the block freed
    // with the same 16-byte alignment it was allocated with.
    header->~ObjectHeader();
    ::operator delete(static_cast<void*>(header), std::align_val_t(16));
}

}  // namespace

PVOID CreateObject(POBJECT_TYPE type, size_t bodySize) {
    void* memory = ::operator new(sizeof(ObjectHeader) + bodySize, std::align_val_t(16));
    auto* header = new (memory) ObjectHeader{};
    // The count starts at 1 for the creator: creating the object gives 1, opening a handle 2,
    // closing it 1, and the creator's ObfDereferenceObject 0, which deletes the object.
    header->PointerCount = 1;
    header->HandleCount = 0;
    header->Type = type;
    header->BodySize = bodySize;
    PVOID body = static_cast<char*>(memory) + sizeof(ObjectHeader);
    std::memset(body, 0, bodySize);
    std::lock_guard guard(O().lock);
    // Registered only once fully set up, so another thread's live check fails on a half-built
    // object.
    O().live.insert(body);
    return body;
}

POBJECT_TYPE ObjectTypeOf(PVOID object) {
    return HeaderOf(object)->Type;
}

LONG_PTR PointerCount(PVOID object) {
    return HeaderOf(object)->PointerCount.load();
}

LONG_PTR HandleCount(PVOID object) {
    return HeaderOf(object)->HandleCount.load();
}

NTSTATUS CreateHandle(Process* process, PVOID object, ACCESS_MASK access, ULONG attributes, bool kernel,
                      PHANDLE handle) {
    // A kernel handle always goes into the System process's table, whatever process was passed.
    if (kernel) {
        process = SystemProcess();
    }
    // The handle holds its own reference, dropped when the handle is closed; it is taken before
    // the lock because ObfReferenceObject takes the same non-recursive lock.
    ObfReferenceObject(object);
    HeaderOf(object)->HandleCount.fetch_add(1);
    std::lock_guard guard(O().lock);
    auto& table = O().tables[process];
    // Values run 4, 8, 12 and so on; kernel and ordinary handles of the System process draw from
    // this one counter, so their low parts never collide.
    ULONG_PTR value = table.next;
    table.next += 4;
    if (kernel) {
        value |= kKernelHandleBit;
    }
    table.entries[value] = HandleEntry{object, access, attributes};
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

// Closes every handle of `process`, as ZwClose would one by one, and drops its table.
void CloseAllHandles(Process* process) {
    std::vector<HandleEntry> entries;
    {
        // The entries are copied out and the table erased under the lock, and the close procedures
        // and dereferences run after it is released, since ObfDereferenceObject and DeleteObject
        // take this same non-recursive lock.
        std::lock_guard guard(O().lock);
        auto found = O().tables.find(process);
        if (found == O().tables.end()) {
            return;
        }
        for (const auto& [value, entry] : found->second.entries) {
            entries.push_back(entry);
        }
        O().tables.erase(found);
    }
    for (const HandleEntry& entry : entries) {
        // fetch_sub returns the old value, so 1 means this was the object's last open handle.
        if (HeaderOf(entry.Object)->HandleCount.fetch_sub(1) == 1) {
            POBJECT_TYPE type = ObjectTypeOf(entry.Object);
            if (type->CloseProcedure != nullptr) {
                type->CloseProcedure(entry.Object, process);
            }
        }
        ObfDereferenceObject(entry.Object);
    }
}

// Closes a handle for a caller of `mode`: ZwClose (KernelMode) and NtClose (UserMode).
NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode) {
    RequireIrqlAtMost(PASSIVE_LEVEL, mode == KernelMode ? "ZwClose" : "NtClose");
    // A user-mode caller names only handles of its own process: a kernel handle is none of them.
    if (mode == UserMode && IsKernelHandle(handle)) {
        return STATUS_INVALID_HANDLE;
    }
    bool kernel = IsKernelHandle(handle);
    Process* process = kernel ? SystemProcess() : CurrentThread()->Owner;
    HandleEntry entry{};
    {
        // Removed under the lock, so of two closes of the same handle only one finds it; the other
        // gets STATUS_INVALID_HANDLE.
        std::lock_guard guard(O().lock);
        auto& table = O().tables[process];
        auto found = table.entries.find(reinterpret_cast<ULONG_PTR>(handle));
        if (found != table.entries.end()) {
            entry = found->second;
            table.entries.erase(found);
        }
    }
    // The entry stays zeroed when the handle was not in the table. Only an unknown kernel handle
    // is reported to the verifier; an unknown process handle just fails.
    if (entry.Object == nullptr) {
        if (kernel) {
            verifier::Report(0x93, "invalid-kernel-handle",
                             "ZwClose of kernel handle " + Hex(handle) + ", which is not open");
        }
        return STATUS_INVALID_HANDLE;
    }
    // fetch_sub yields the old count, so 1 means this close removed the last handle; the close
    // procedure gets the process whose table held it.
    if (HeaderOf(entry.Object)->HandleCount.fetch_sub(1) == 1) {
        POBJECT_TYPE type = ObjectTypeOf(entry.Object);
        if (type->CloseProcedure != nullptr) {
            type->CloseProcedure(entry.Object, process);
        }
    }
    ObfDereferenceObject(entry.Object);
    return STATUS_SUCCESS;
}

}  // namespace platform::ki

using namespace platform::ki;

extern "C" LONG_PTR NTAPI ObfReferenceObject(PVOID Object) {
    // Null, freed and foreign pointers are caught before the header in front of them is touched.
    if (Object == nullptr || !IsLive(Object)) {
        platform::verifier::BugCheck(0x18, "ObfReferenceObject of " + Hex(Object) + ", which is not a live object",
                                     0, reinterpret_cast<ULONG_PTR>(Object));
    }
    return HeaderOf(Object)->PointerCount.fetch_add(1) + 1;
}

extern "C" LONG_PTR NTAPI ObfDereferenceObject(PVOID Object) {
    if (Object == nullptr || !IsLive(Object)) {
        platform::verifier::BugCheck(0x18, "ObfDereferenceObject of " + Hex(Object) + ", which is not a live object",
                                     0, reinterpret_cast<ULONG_PTR>(Object));
    }
    // left is the count after this call, and it drops below zero only when there are more
    // dereferences than references.
    LONG_PTR left = HeaderOf(Object)->PointerCount.fetch_sub(1) - 1;
    if (left < 0) {
        platform::verifier::BugCheck(0x18, "ObfDereferenceObject took the pointer count of " + Hex(Object) +
                                               " below zero", 0, reinterpret_cast<ULONG_PTR>(Object));
    }
    if (left == 0) {
        DeleteObject(Object);
    }
    return left;
}

extern "C" VOID NTAPI ObDereferenceObjectDeferDelete(PVOID Object) {
    // Nothing is deferred here: when this drops the last reference the object is freed before the
    // call returns.
    ObfDereferenceObject(Object);
}

extern "C" NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                                     POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode) {
    (void)DesiredAccess;
    (void)AccessMode;
    // A null type skips the type check; DesiredAccess and AccessMode are not checked at all.
    if (ObjectType != nullptr && ObjectTypeOf(Object) != ObjectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ObfReferenceObject(Object);
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                                    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                                    PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    // After the IRQL check *Object is cleared, so every failing return leaves the caller holding
    // null.
    RequireIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    *Object = nullptr;
    HandleEntry entry{};
    // The pseudo handles for the current thread and process resolve without a table and carry full
    // access.
    if (Handle == NtCurrentThread()) {
        entry = HandleEntry{PsGetCurrentThread(), THREAD_ALL_ACCESS, 0};
    } else if (Handle == NtCurrentProcess()) {
        entry = HandleEntry{PsGetCurrentProcess(), PROCESS_ALL_ACCESS, 0};
    } else {
        if (IsKernelHandle(Handle) && AccessMode == UserMode) {
            return STATUS_INVALID_HANDLE;
        }
        if (!LookUpHandle(Handle, &entry)) {
            return STATUS_INVALID_HANDLE;
        }
    }
    if (ObjectType != nullptr && ObjectTypeOf(entry.Object) != ObjectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // Only user-mode callers are access-checked: desired 0x3 against granted 0x1 leaves 0x2
    // uncovered and is denied. Kernel mode gets the object whatever the handle grants.
    if (AccessMode == UserMode && (DesiredAccess & ~entry.GrantedAccess) != 0) {
        return STATUS_ACCESS_DENIED;
    }
    ObfReferenceObject(entry.Object);
    *Object = entry.Object;
    if (HandleInformation != nullptr) {
        HandleInformation->HandleAttributes = entry.Attributes;
        HandleInformation->GrantedAccess = entry.GrantedAccess;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PVOID PassedAccessState,
                                                ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                KPROCESSOR_MODE AccessMode, PHANDLE Handle) {
    (void)PassedAccessState;
    (void)AccessMode;
    RequireIrqlAtMost(APC_LEVEL, "ObOpenObjectByPointer");
    *Handle = nullptr;
    // Attributes outside OBJ_VALID_ATTRIBUTES are refused, and so is OBJ_PERMANENT, before
    // anything is referenced.
    if ((HandleAttributes & ~ULONG(OBJ_VALID_ATTRIBUTES)) != 0 || (HandleAttributes & OBJ_PERMANENT) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectType != nullptr && ObjectTypeOf(Object) != ObjectType) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (std::strcmp(ObjectTypeOf(Object)->Name, "File") == 0) {
        // A file object gets more handles only once its first handle exists.
        auto* file = static_cast<PFILE_OBJECT>(Object);
        // OBJ_EXCLUSIVE is refused outright for a file object.
        if ((HandleAttributes & OBJ_EXCLUSIVE) != 0 || (file->Flags & FO_HANDLE_CREATED) == 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    // Fault injection point: this fails as if memory ran out, before any reference or handle
    // exists.
    if (platform::fault::ShouldFail("ObOpenObjectByPointer")) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The handle is granted the access asked for, generic rights mapped with the type's mapping
    // (a kernel-mode caller is not checked, so MAXIMUM_ALLOWED grants everything the type has).
    ACCESS_MASK access = DesiredAccess;
    if (const GENERIC_MAPPING* mapping = ObjectTypeOf(Object)->Mapping) {
        // MAXIMUM_ALLOWED is swapped for the type's GenericAll, which RtlMapGenericMask then maps
        // to specific rights; a type without a mapping keeps the mask as given, MAXIMUM_ALLOWED
        // included.
        if (access & MAXIMUM_ALLOWED) {
            access = (access & ~ACCESS_MASK(MAXIMUM_ALLOWED)) | mapping->GenericAll;
        }
        RtlMapGenericMask(&access, mapping);
    }
    Process* process = CurrentThread()->Owner;
    // A caller running in the System process always gets a kernel handle, even without
    // OBJ_KERNEL_HANDLE.
    bool kernel = (HandleAttributes & OBJ_KERNEL_HANDLE) != 0 || process == SystemProcess();
    return CreateHandle(process, Object, access, HandleAttributes, kernel, Handle);
}

extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    // Closing as a kernel-mode caller, so kernel handles are accepted here.
    return CloseHandle(Handle, KernelMode);
}
