// The security of objects behind handles: querying and setting descriptors.
//
// A device object's descriptor lives with the device and the object manager answers for it. For
// a file object the I/O manager asks the file system with IRP_MJ_QUERY_SECURITY and
// IRP_MJ_SET_SECURITY. The handle must carry the rights each part needs.

#include <cstring>

#include "iop.h"
#include "nt/user.h"
#include "sep.h"

namespace platform::se {
namespace {

// Control flags that travel with the DACL: Select copies them out together with it, and Merge
// replaces them when the DACL is set.
constexpr USHORT kDaclBits =
    SE_DACL_PRESENT | SE_DACL_DEFAULTED | SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ;
constexpr USHORT kSaclBits =
    SE_SACL_PRESENT | SE_SACL_DEFAULTED | SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED | SE_SACL_AUTO_INHERIT_REQ;

// Rights a handle needs to read the parts `info` names: READ_CONTROL for owner, group, DACL or
// label, ACCESS_SYSTEM_SECURITY for the SACL; OWNER plus SACL needs both, and no parts needs 0,
// which any handle passes.
ACCESS_MASK QueryAccess(SECURITY_INFORMATION info) {
    ACCESS_MASK access = 0;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                LABEL_SECURITY_INFORMATION)) {
        access |= READ_CONTROL;
    }
    if (info & SACL_SECURITY_INFORMATION) {
        access |= ACCESS_SYSTEM_SECURITY;
    }
    return access;
}

// Rights needed to change the named parts: WRITE_OWNER for owner, group or label, WRITE_DAC for
// the DACL, ACCESS_SYSTEM_SECURITY for the SACL. A result of 0 means nothing settable was named,
// which SetByHandle rejects.
ACCESS_MASK SetAccess(SECURITY_INFORMATION info) {
    ACCESS_MASK access = 0;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION)) {
        access |= WRITE_OWNER;
    }
    if (info & DACL_SECURITY_INFORMATION) {
        access |= WRITE_DAC;
    }
    if (info & SACL_SECURITY_INFORMATION) {
        access |= ACCESS_SYSTEM_SECURITY;
    }
    return access;
}

// The parts of `d` that `info` asks for, with the control bits that describe them.
Descriptor Select(const Descriptor& d, SECURITY_INFORMATION info) {
    // Parts not asked for keep whatever a default-constructed Descriptor holds.
    Descriptor out;
    if (info & OWNER_SECURITY_INFORMATION) {
        out.Owner = d.Owner;
        out.Control |= d.Control & SE_OWNER_DEFAULTED;
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        out.Group = d.Group;
        out.Control |= d.Control & SE_GROUP_DEFAULTED;
    }
    if (info & DACL_SECURITY_INFORMATION) {
        out.Dacl = d.Dacl;
        out.Control |= d.Control & kDaclBits;
    }
    if (info & SACL_SECURITY_INFORMATION) {
        out.Sacl = d.Sacl;
        out.Control |= d.Control & kSaclBits;
    }
    return out;
}

// Replaces the parts of `d` that `info` names with those of `given`, generic rights mapped.
NTSTATUS Merge(Descriptor* d, const Descriptor& given, SECURITY_INFORMATION info, const GENERIC_MAPPING& mapping) {
    // Both checks run before anything is written, so a rejected owner or group leaves `d`
    // unchanged.
    if ((info & OWNER_SECURITY_INFORMATION) && given.Owner.empty()) {
        return STATUS_INVALID_OWNER;
    }
    if ((info & GROUP_SECURITY_INFORMATION) && given.Group.empty()) {
        return STATUS_INVALID_PRIMARY_GROUP;
    }
    if (info & OWNER_SECURITY_INFORMATION) {
        d->Owner = given.Owner;
        d->Control = USHORT((d->Control & ~SE_OWNER_DEFAULTED) | (given.Control & SE_OWNER_DEFAULTED));
    }
    if (info & GROUP_SECURITY_INFORMATION) {
        d->Group = given.Group;
        d->Control = USHORT((d->Control & ~SE_GROUP_DEFAULTED) | (given.Control & SE_GROUP_DEFAULTED));
    }
    if (info & DACL_SECURITY_INFORMATION) {
        // A DACL not marked present in `given` clears the stored one; MapAcl then maps generic
        // rights in it with the type's mapping.
        d->Dacl = given.DaclPresent() ? given.Dacl : Bytes();
        MapAcl(d->Dacl, mapping);
        // The DACL flags are taken from `given`, then the PROTECTED or UNPROTECTED request in
        // `info` overrides the protected bit; when both are set, PROTECTED wins through the
        // else-if.
        d->Control = USHORT((d->Control & ~kDaclBits) | (given.Control & kDaclBits));
        if (info & PROTECTED_DACL_SECURITY_INFORMATION) {
            d->Control |= SE_DACL_PROTECTED;
        } else if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) {
            d->Control &= ~SE_DACL_PROTECTED;
        }
    }
    if (info & SACL_SECURITY_INFORMATION) {
        // The SACL goes through the same steps as the DACL.
        d->Sacl = given.SaclPresent() ? given.Sacl : Bytes();
        MapAcl(d->Sacl, mapping);
        d->Control = USHORT((d->Control & ~kSaclBits) | (given.Control & kSaclBits));
        if (info & PROTECTED_SACL_SECURITY_INFORMATION) {
            d->Control |= SE_SACL_PROTECTED;
        } else if (info & UNPROTECTED_SACL_SECURITY_INFORMATION) {
            d->Control &= ~SE_SACL_PROTECTED;
        }
    }
    return STATUS_SUCCESS;
}

// Sends a security request for a file object to its file system and waits for it.
NTSTATUS SendSecurityIrp(PFILE_OBJECT file, KPROCESSOR_MODE mode, UCHAR major, SECURITY_INFORMATION info,
                         PVOID buffer, ULONG length, PVOID descriptor, ULONG_PTR* information) {
    // The IRP goes to the device IoGetRelatedDeviceObject picks for the file, and its parameters
    // go into the next stack location, the one that driver sees.
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = io::BuildIrp(device, major, 0, file, mode);
    // A null IRP fails before the file lock is taken or anything is sent.
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (major == IRP_MJ_QUERY_SECURITY) {
        // A query has the file system write the descriptor straight into the caller's buffer
        // through UserBuffer; a set passes the descriptor pointer in the stack location instead.
        irp->UserBuffer = buffer;
        next->Parameters.QuerySecurity.SecurityInformation = info;
        next->Parameters.QuerySecurity.Length = length;
    } else {
        next->Parameters.SetSecurity.SecurityInformation = info;
        next->Parameters.SetSecurity.SecurityDescriptor = descriptor;
    }
    bool synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    // For a file opened for synchronous I/O, its lock event is waited on for the whole request and
    // set again afterwards, so this request does not overlap other synchronous I/O on that file.
    if (synchronous) {
        KeWaitForSingleObject(&file->Lock, Executive, KernelMode, FALSE, nullptr);
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    // The event and status block live in this stack frame and are handed to the IRP as its
    // completion event and status block, so a pended request is waited for here before they go out
    // of scope.
    irp->Flags |= IRP_SYNCHRONOUS_API;
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    NTSTATUS status = IofCallDriver(device, irp);
    // For a pended request the final status comes from the status block once the event fires;
    // otherwise the driver's return value stands.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = result.Status;
    }
    if (synchronous) {
        KeSetEvent(&file->Lock, 0, FALSE);
    }
    *information = result.Information;
    return status;
}

NTSTATUS QueryByHandle(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR buffer, ULONG length,
                       PULONG needed, KPROCESSOR_MODE mode) {
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handleInfo{};
    // Desired access 0 means the lookup checks no rights; they are checked below against the
    // handle's granted access, for kernel-mode callers too.
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, nullptr, mode, &object, &handleInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ACCESS_MASK required = QueryAccess(info);
    // Every required bit must be granted, e.g. READ_CONTROL alone for an OWNER query; the
    // reference taken above is dropped on every return path.
    if ((handleInfo.GrantedAccess & required) != required) {
        ObfDereferenceObject(object);
        return STATUS_ACCESS_DENIED;
    }
    POBJECT_TYPE type = ki::ObjectTypeOf(object);
    if (type == &io::DeviceObjectType) {
        Descriptor parts;
        Bytes stored = io::DeviceSecurity(static_cast<PDEVICE_OBJECT>(object));
        ObfDereferenceObject(object);
        // Stored bytes that do not parse are reported as no security rather than as a bad
        // descriptor.
        if (!SplitRelative(stored.data(), stored.size(), &parts)) {
            return STATUS_NO_SECURITY_ON_OBJECT;
        }
        // The needed size is written before the size check, so a 20-byte answer with Length 16
        // returns STATUS_BUFFER_TOO_SMALL and still reports 20.
        Bytes answer = Join(Select(parts, info));
        *needed = ULONG(answer.size());
        if (length < answer.size()) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(buffer, answer.data(), answer.size());
        return STATUS_SUCCESS;
    }
    if (type == &io::FileObjectType) {
        ULONG_PTR information = 0;
        status = SendSecurityIrp(static_cast<PFILE_OBJECT>(object), mode, IRP_MJ_QUERY_SECURITY, info, buffer, length,
                                 nullptr, &information);
        ObfDereferenceObject(object);
        // A file system's STATUS_BUFFER_OVERFLOW is reported as STATUS_BUFFER_TOO_SMALL, as for
        // devices; only that result and success set the needed size from the IRP's Information.
        if (status == STATUS_BUFFER_OVERFLOW) {
            status = STATUS_BUFFER_TOO_SMALL;
        }
        if (status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL) {
            *needed = ULONG(information);
        }
        return status;
    }
    // Objects that are neither devices nor files have no security here.
    ObfDereferenceObject(object);
    return STATUS_NO_SECURITY_ON_OBJECT;
}

NTSTATUS SetByHandle(HANDLE handle, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR descriptor,
                     KPROCESSOR_MODE mode) {
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handleInfo{};
    NTSTATUS status = ObReferenceObjectByHandle(handle, 0, nullptr, mode, &object, &handleInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ACCESS_MASK required = SetAccess(info);
    // An `info` naming no owner, group, label, DACL or SACL fails before the caller's descriptor
    // is read.
    if (required == 0) {
        ObfDereferenceObject(object);
        return STATUS_INVALID_PARAMETER;
    }
    if ((handleInfo.GrantedAccess & required) != required) {
        ObfDereferenceObject(object);
        return STATUS_ACCESS_DENIED;
    }
    // Captured first, as the object manager does: the caller's memory is read once.
    Descriptor given;
    ki::Process* process = ki::CurrentThread()->Owner;
    ReadCheck check = nullptr;
    // Kernel-mode input is read without a range check; user-mode reads are checked against the
    // calling process's user range while Split reads them.
    if (mode == UserMode) {
        check = [process](const void* address, size_t size) { return ki::IsUserRange(process, address, size, false); };
    }
    status = Split(descriptor, &given, check);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(object);
        return status;
    }
    POBJECT_TYPE type = ki::ObjectTypeOf(object);
    if (type == &io::DeviceObjectType) {
        // Changed under the I/O manager's lock: concurrent changes of different parts all land.
        status = io::ChangeDeviceSecurity(static_cast<PDEVICE_OBJECT>(object), [&](Bytes& stored) {
            Descriptor parts;
            if (!SplitRelative(stored.data(), stored.size(), &parts)) {
                return STATUS_NO_SECURITY_ON_OBJECT;
            }
            // The stored bytes are replaced only when Merge succeeds, so a rejected owner or group
            // leaves the device's descriptor as it was; the device type needs a non-null Mapping,
            // as it is dereferenced here.
            NTSTATUS merged = Merge(&parts, given, info, *type->Mapping);
            if (NT_SUCCESS(merged)) {
                stored = Join(parts);
            }
            return merged;
        });
    } else if (type == &io::FileObjectType) {
        // For a file, the captured parts are joined into one descriptor and copied into paged
        // pool, so the file system reads kernel memory, not the caller's.
        Bytes captured = Join(given);
        PVOID copy = ExAllocatePool2(POOL_FLAG_PAGED, captured.size(), 'cSeS');
        if (copy == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            std::memcpy(copy, captured.data(), captured.size());
            ULONG_PTR information = 0;
            status = SendSecurityIrp(static_cast<PFILE_OBJECT>(object), mode, IRP_MJ_SET_SECURITY, info, nullptr, 0,
                                     copy, &information);
            // Freed only after SendSecurityIrp returns, and that call waits out a pended request.
            ExFreePoolWithTag(copy, 'cSeS');
        }
    } else {
        status = STATUS_NO_SECURITY_ON_OBJECT;
    }
    // The one reference from the handle lookup is dropped here for all three object kinds.
    ObfDereferenceObject(object);
    return status;
}

}  // namespace
}  // namespace platform::se

using namespace platform::se;

extern "C" NTSTATUS NTAPI ZwQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                                PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length,
                                                PULONG LengthNeeded) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwQuerySecurityObject");
    // Runs as KernelMode: no output probe, but QueryByHandle's check of the handle's granted
    // rights still applies.
    return QueryByHandle(Handle, SecurityInformation, SecurityDescriptor, Length, LengthNeeded, KernelMode);
}

extern "C" NTSTATUS NTAPI ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                              PSECURITY_DESCRIPTOR SecurityDescriptor) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwSetSecurityObject");
    return SetByHandle(Handle, SecurityInformation, SecurityDescriptor, KernelMode);
}

extern "C" NTSTATUS NTAPI NtQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                                PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length,
                                                PULONG LengthNeeded) {
    // The caller's output buffer and length pointer are probed before the handle is even looked
    // up.
    NTSTATUS status = platform::se::ProbeQueryOutput(SecurityDescriptor, Length, LengthNeeded);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return QueryByHandle(Handle, SecurityInformation, SecurityDescriptor, Length, LengthNeeded, UserMode);
}

extern "C" NTSTATUS NTAPI NtSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                              PSECURITY_DESCRIPTOR SecurityDescriptor) {
    // No probe here; SetByHandle range-checks user-mode reads while capturing the descriptor.
    return SetByHandle(Handle, SecurityInformation, SecurityDescriptor, UserMode);
}

extern "C" NTSTATUS NTAPI SeQuerySecurityDescriptorInfo(PSECURITY_INFORMATION SecurityInformation,
                                                        PSECURITY_DESCRIPTOR SecurityDescriptor, PULONG Length,
                                                        PSECURITY_DESCRIPTOR* ObjectsSecurityDescriptor) {
    // With a null object descriptor the answer is built from a default Descriptor instead of
    // failing.
    Descriptor parts;
    if (*ObjectsSecurityDescriptor != nullptr) {
        NTSTATUS status = Split(*ObjectsSecurityDescriptor, &parts);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    Bytes answer = Join(Select(parts, *SecurityInformation));
    // *Length is the room on entry and the needed size on return, so the room is read first: room
    // 16 and a 20-byte answer set *Length to 20 and return STATUS_BUFFER_TOO_SMALL.
    ULONG room = *Length;
    *Length = ULONG(answer.size());
    if (room < answer.size()) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(SecurityDescriptor, answer.data(), answer.size());
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI SeSetSecurityDescriptorInfo(PVOID Object, PSECURITY_INFORMATION SecurityInformation,
                                                      PSECURITY_DESCRIPTOR ModificationDescriptor,
                                                      PSECURITY_DESCRIPTOR* ObjectsSecurityDescriptor,
                                                      POOL_TYPE PoolType, PGENERIC_MAPPING GenericMapping) {
    (void)Object;
    platform::ki::RequireIrqlAtMost(APC_LEVEL, "SeSetSecurityDescriptorInfo");
    // An object with no descriptor at all has nothing to modify.
    if (*ObjectsSecurityDescriptor == nullptr) {
        return STATUS_NO_SECURITY_ON_OBJECT;
    }
    Descriptor whole;
    Descriptor given;
    NTSTATUS status = Split(*ObjectsSecurityDescriptor, &whole);
    if (NT_SUCCESS(status)) {
        status = Split(ModificationDescriptor, &given);
    }
    // A parse failure of either descriptor becomes STATUS_INVALID_SECURITY_DESCR, whatever Split
    // returned.
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_SECURITY_DESCR;
    }
    status = Merge(&whole, given, *SecurityInformation, *GenericMapping);
    if (!NT_SUCCESS(status)) {
        // Merge's owner and group errors pass through unchanged, and nothing has been allocated
        // yet.
        return status;
    }
    Bytes merged = Join(whole);
    // Only PagedPool selects paged memory; every other pool type gets non-paged memory.
    POOL_FLAGS flags = PoolType == PagedPool ? POOL_FLAG_PAGED : POOL_FLAG_NON_PAGED;
    PVOID copy = ExAllocatePool2(flags, merged.size(), 'iSeS');
    if (copy == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The caller's pointer is switched to the new block; the previous descriptor is not freed here
    // and stays with the caller.
    std::memcpy(copy, merged.data(), merged.size());
    *ObjectsSecurityDescriptor = copy;
    return STATUS_SUCCESS;
}
