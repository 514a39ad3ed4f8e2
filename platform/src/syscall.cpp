// User-mode system calls: opening devices and files, control requests with every buffering
// method, cancelling, events, waits and handles; and the kernel-mode forms of the opens.
//
// Each user-mode call runs in the calling thread, in its process, with UserMode as the previous
// mode: the caller's buffers are probed, a failed probe returns the raised status, and the request
// is built and completed as the I/O manager does for a user-mode caller. The kernel-mode opens
// (ZwCreateFile, ZwOpenFile) share the open itself (OpenFileObject) with KernelMode as the
// requestor mode and trust their caller's buffers.

#include <atomic>
#include <cstring>
#include <utility>

#include "iop.h"
#include "platform/mountmgr.h"
#include "nt/user.h"
#include "sep.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

// The event type has only a name. ExEventObjectType below points at gEventTypePointer, so
// `*ExEventObjectType` is this type, and events are both created and referenced by handle with it.
_OBJECT_TYPE EventObjectType{"Event", nullptr, nullptr, nullptr};
POBJECT_TYPE gEventTypePointer = &EventObjectType;

// These rights need no file system. An open of a volume device with an empty remaining name that
// asks for nothing outside this set goes straight to the device's stack, without a mount.
constexpr ACCESS_MASK kDirectOpenAccess =
    SYNCHRONIZE | FILE_READ_ATTRIBUTES | READ_CONTROL | ACCESS_SYSTEM_SECURITY | WRITE_OWNER | WRITE_DAC;
// Each STATUS_REPARSE is followed while fewer than 32 have been followed. With the counter
// starting at 0, the 33rd reparse ends the open with STATUS_OBJECT_NAME_NOT_FOUND.
constexpr int kMaximumReparses = 32;

// Each generic bit is cleared and replaced by its file mapping, and every other bit passes
// through. For example, GENERIC_READ | DELETE becomes FILE_GENERIC_READ | DELETE, and
// MAXIMUM_ALLOWED is kept as it is.
ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) {
        mapped |= FILE_GENERIC_READ;
    }
    if (access & GENERIC_WRITE) {
        mapped |= FILE_GENERIC_WRITE;
    }
    if (access & GENERIC_EXECUTE) {
        mapped |= FILE_GENERIC_EXECUTE;
    }
    if (access & GENERIC_ALL) {
        mapped |= FILE_ALL_ACCESS;
    }
    return mapped;
}

// The parameter checks the I/O manager makes before any driver sees a create.
NTSTATUS CheckCreateParameters(ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options) {
    // Any undefined disposition value, option bit or share bit fails the whole create before a
    // driver is involved.
    if (disposition > FILE_MAXIMUM_DISPOSITION || (options & ~ULONG(FILE_VALID_OPTION_FLAGS)) != 0 ||
        (share & ~ULONG(FILE_SHARE_VALID_FLAGS)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A directory may only be created or opened. Dispositions that supersede or overwrite are
    // refused for it.
    if ((options & FILE_DIRECTORY_FILE) && disposition != FILE_CREATE && disposition != FILE_OPEN &&
        disposition != FILE_OPEN_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    bool alert = (options & FILE_SYNCHRONOUS_IO_ALERT) != 0;
    bool nonAlert = (options & FILE_SYNCHRONOUS_IO_NONALERT) != 0;
    // Synchronous I/O waits on the file object, so either synchronous option needs SYNCHRONIZE,
    // and the two options together are refused.
    if ((alert && nonAlert) || ((alert || nonAlert) && !(access & SYNCHRONIZE))) {
        return STATUS_INVALID_PARAMETER;
    }
    // Delete-on-close needs DELETE in the access asked for, with generic rights already mapped.
    if ((options & FILE_DELETE_ON_CLOSE) && !(access & DELETE)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// The alertable option sets FO_ALERTABLE_IO as well as FO_SYNCHRONOUS_IO. When parameter checking
// is skipped and both synchronous options arrive, the result is the same as the alertable one
// alone.
ULONG FileObjectFlags(ULONG options) {
    ULONG flags = 0;
    if (options & FILE_SYNCHRONOUS_IO_ALERT) {
        flags |= FO_SYNCHRONOUS_IO | FO_ALERTABLE_IO;
    }
    if (options & FILE_SYNCHRONOUS_IO_NONALERT) {
        flags |= FO_SYNCHRONOUS_IO;
    }
    if (options & FILE_NO_INTERMEDIATE_BUFFERING) {
        flags |= FO_NO_INTERMEDIATE_BUFFERING;
    }
    if (options & FILE_WRITE_THROUGH) {
        flags |= FO_WRITE_THROUGH;
    }
    if (options & FILE_SEQUENTIAL_ONLY) {
        flags |= FO_SEQUENTIAL_ONLY;
    }
    if (options & FILE_RANDOM_ACCESS) {
        flags |= FO_RANDOM_ACCESS;
    }
    return flags;
}

// What a create asks for, once the caller's arguments are captured.
struct CreateRequest {
    // The name is taken relative to Related when there is a root handle. Otherwise it is a full
    // name looked up from the namespace root.
    std::u16string Name;
    PFILE_OBJECT Related = nullptr;  // the root handle's file object, referenced; the open drops it
    ACCESS_MASK Access = 0;          // generic rights mapped
    ULONG Attributes = 0;
    ULONG FileAttributes = 0;
    ULONG Share = 0;
    ULONG Disposition = FILE_OPEN;
    ULONG Options = 0;
    // This points either at the kernel caller's own value or at CapturedAllocationSize, so
    // SendCreate never reads a user-mode caller's memory.
    PLARGE_INTEGER AllocationSize = nullptr;
    LARGE_INTEGER CapturedAllocationSize{};  // a user-mode caller's, which AllocationSize then names
    // This is set only for kernel callers. A user-mode caller's attributes travel in Ea, and
    // EaBuffer stays null.
    PVOID EaBuffer = nullptr;
    ULONG EaLength = 0;
    // This is joined in the order SACL, DACL, owner, group. OpenFileObject copies it into pool for
    // each create attempt.
    std::vector<UCHAR> Descriptor;  // self-relative descriptor for a new file, or empty
    std::vector<UCHAR> Ea;          // a user-mode caller's extended attributes, captured
    UCHAR StackFlags = 0;           // SL_ flags a kernel caller asked for (IoCreateFile's options)
    bool CheckParameters = true;    // false: IO_NO_PARAMETER_CHECKING
};

// Each create gets the next value as its access state's OperationID.LowPart, starting at 1.
std::atomic<ULONG> gNextOperationId{1};
// This pool tag is used both when SendCreate allocates the system copy of the extended attributes
// and when it frees that copy.
constexpr ULONG kEaTag = 'aEoI';

// The rights that the backup and the restore privilege grant to an open that states its backup
// intent.
constexpr ACCESS_MASK kBackupRights = READ_CONTROL | ACCESS_SYSTEM_SECURITY | FILE_GENERIC_READ | FILE_TRAVERSE;
// The restore privilege grants write-side rights, including DELETE and directory additions. The
// backup privilege above grants read-side rights.
constexpr ACCESS_MASK kRestoreRights = WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY | FILE_GENERIC_WRITE |
                                       FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | DELETE;

// Fills the create's access state from the caller's effective token: the privilege flags, and
// for an open with FILE_OPEN_FOR_BACKUP_INTENT the rights its enabled backup and restore
// privileges grant, moved from the remaining to the previously granted access (all of them when
// MAXIMUM_ALLOWED is asked for, which stays asked for).
void FillAccessState(PACCESS_STATE state, ULONG options) {
    // The token is taken from the captured subject context, so an impersonating caller's
    // privileges count instead of its process's.
    se::Token* token = se::TokenOf(SeQuerySubjectContextToken(&state->SubjectSecurityContext));
    static constexpr std::pair<ULONG, ULONG> kPrivilegeFlags[] = {
        {SE_CHANGE_NOTIFY_PRIVILEGE, TOKEN_HAS_TRAVERSE_PRIVILEGE},
        {SE_BACKUP_PRIVILEGE, TOKEN_HAS_BACKUP_PRIVILEGE},
        {SE_RESTORE_PRIVILEGE, TOKEN_HAS_RESTORE_PRIVILEGE},
        {SE_IMPERSONATE_PRIVILEGE, TOKEN_HAS_IMPERSONATE_PRIVILEGE},
    };
    // Each privilege the token holds enabled sets its TOKEN_HAS_ flag, whatever the create options
    // are.
    for (auto [privilege, flag] : kPrivilegeFlags) {
        if (se::HasPrivilege(token, privilege)) {
            state->Flags |= flag;
        }
    }
    if ((options & FILE_OPEN_FOR_BACKUP_INTENT) == 0) {
        return;
    }
    ACCESS_MASK privileged = 0;
    if (se::HasPrivilege(token, SE_BACKUP_PRIVILEGE)) {
        privileged |= kBackupRights;
    }
    if (se::HasPrivilege(token, SE_RESTORE_PRIVILEGE)) {
        privileged |= kRestoreRights;
    }
    // Only the rights that are both asked for and granted by a privilege move. For example, a
    // caller with only the backup privilege who asks for FILE_GENERIC_READ | WRITE_DAC moves
    // FILE_GENERIC_READ to previously granted, while WRITE_DAC stays remaining. MAXIMUM_ALLOWED
    // moves every privileged right and is itself never cleared.
    ACCESS_MASK granted = (state->RemainingDesiredAccess & MAXIMUM_ALLOWED) != 0
                              ? privileged
                              : state->RemainingDesiredAccess & privileged;
    state->PreviouslyGrantedAccess |= granted;
    state->RemainingDesiredAccess &= ~granted;
}

// Sends a create for `file` to `target` and waits for its result. The create's access state holds
// the caller's subject context (and with it references on its tokens) and its own copy of the
// name being opened until the create is done; `descriptor` is the captured descriptor for a new
// file, or null.
NTSTATUS SendCreate(PDEVICE_OBJECT target, PFILE_OBJECT file, const CreateRequest& request,
                    PSECURITY_DESCRIPTOR descriptor, KPROCESSOR_MODE mode, ULONG_PTR* information) {
    // A user-mode caller's extended attributes reach the file system in a system buffer.
    PVOID eaBuffer = request.EaBuffer;
    // A user-mode caller's attributes were already captured into Ea. Copying them into non-paged
    // pool gives the driver a kernel buffer that the caller cannot change during the create.
    if (!request.Ea.empty()) {
        eaBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, request.Ea.size(), kEaTag);
        if (eaBuffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memcpy(eaBuffer, request.Ea.data(), request.Ea.size());
    }
    PIRP irp = BuildIrp(target, IRP_MJ_CREATE, 0, file, mode);
    if (irp == nullptr) {
        // A buffer is freed only when it is the copy made here. A kernel caller's EaBuffer is
        // never freed.
        if (eaBuffer != request.EaBuffer) {
            ExFreePoolWithTag(eaBuffer, kEaTag);
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    static UNICODE_STRING fileTypeName = RTL_CONSTANT_STRING(L"File");
    // The name is copied to this frame, and the access state's ObjectName points into the copy.
    // The copy outlives the create because SendCreate waits for the result before it returns. An
    // empty name gives a null buffer with length zero.
    std::u16string objectName = ToU16(&file->FileName);
    ACCESS_STATE state{};
    state.OperationID.LowPart = gNextOperationId.fetch_add(1);
    state.OriginalDesiredAccess = request.Access;
    state.RemainingDesiredAccess = request.Access;
    state.SecurityDescriptor = descriptor;
    state.ObjectName.Buffer = objectName.empty() ? nullptr : reinterpret_cast<PWSTR>(objectName.data());
    state.ObjectName.Length = static_cast<USHORT>(objectName.size() * sizeof(WCHAR));
    state.ObjectName.MaximumLength = state.ObjectName.Length;
    state.ObjectTypeName = fileTypeName;
    // The subject context is captured before FillAccessState, which reads the token from it. It is
    // released only after the result is in, so the tokens stay referenced while the file system
    // may use them.
    SeCaptureSubjectContext(&state.SubjectSecurityContext);
    FillAccessState(&state, request.Options);
    IO_SECURITY_CONTEXT security{};
    security.AccessState = &state;
    security.DesiredAccess = request.Access;
    security.FullCreateOptions = request.Options;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result{};
    // IRP_DEFER_IO_COMPLETION sits beside the synchronous flags, and the result comes back through
    // the event and status block set up on the next lines.
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API | IRP_DEFER_IO_COMPLETION;
    irp->UserEvent = &done;
    irp->UserIosb = &result;
    irp->AssociatedIrp.SystemBuffer = eaBuffer;
    if (request.AllocationSize != nullptr) {
        irp->Overlay.AllocationSize = *request.AllocationSize;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Flags = request.StackFlags;
    // Names are matched case-sensitively unless the caller asked for OBJ_CASE_INSENSITIVE.
    if ((request.Attributes & OBJ_CASE_INSENSITIVE) == 0) {
        next->Flags |= SL_CASE_SENSITIVE;
    }
    // OBJ_FORCE_ACCESS_CHECK counts only for a KernelMode requestor. A user-mode request is
    // checked anyway.
    if (mode == KernelMode && (request.Attributes & OBJ_FORCE_ACCESS_CHECK) != 0) {
        next->Flags |= SL_FORCE_ACCESS_CHECK;
    }
    next->Parameters.Create.SecurityContext = &security;
    // The disposition occupies the top 8 bits and the options the low 24 bits. For example,
    // FILE_OPEN_IF (3) with FILE_DIRECTORY_FILE (1) gives 0x03000001.
    next->Parameters.Create.Options = (request.Disposition << 24) | request.Options;
    // Both values are stored as USHORT. The share bits were already limited to
    // FILE_SHARE_VALID_FLAGS when parameters are checked.
    next->Parameters.Create.FileAttributes = static_cast<USHORT>(request.FileAttributes);
    next->Parameters.Create.ShareAccess = static_cast<USHORT>(request.Share);
    next->Parameters.Create.EaLength = request.EaLength;
    NTSTATUS status = IofCallDriver(target, irp);
    // When the driver does not pend the create, its returned status is used as it is. Information
    // is read from the status block in both cases.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = result.Status;
    }
    SeReleaseSubjectContext(&state.SubjectSecurityContext);
    if (eaBuffer != request.EaBuffer) {
        ExFreePoolWithTag(eaBuffer, kEaTag);
    }
    *information = result.Information;
    return status;
}

// Builds and sends a device or file-system control request for a user-mode caller.
NTSTATUS ControlFile(HANDLE fileHandle, HANDLE eventHandle, PIO_STATUS_BLOCK ioStatusBlock, UCHAR major, ULONG code,
                     PVOID input, ULONG inputLength, PVOID output, ULONG outputLength) {
    // Zero desired access means the handle is only referenced here. The right that each control
    // code needs is checked against GrantedAccess below.
    PVOID object = nullptr;
    OBJECT_HANDLE_INFORMATION handleInfo{};
    NTSTATUS status = ObReferenceObjectByHandle(fileHandle, 0, *IoFileObjectType, UserMode, &object, &handleInfo);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* file = static_cast<PFILE_OBJECT>(object);
    // The access bits of a control code are bits 14 and 15. For example, CTL_CODE(0x22, 0x801,
    // METHOD_BUFFERED, FILE_READ_ACCESS) is 0x226004, which gives 1 and so needs FILE_READ_DATA on
    // the handle. FILE_ANY_ACCESS (0) needs nothing.
    ULONG access = (code >> 14) & 3;
    if (((access & FILE_READ_ACCESS) && !(handleInfo.GrantedAccess & FILE_READ_DATA)) ||
        ((access & FILE_WRITE_ACCESS) && !(handleInfo.GrantedAccess & FILE_WRITE_DATA))) {
        ObfDereferenceObject(file);
        return STATUS_ACCESS_DENIED;
    }
    PKEVENT event = nullptr;
    if (eventHandle != nullptr) {
        // The caller's event is referenced and cleared before the request exists, so a stale
        // signalled state cannot look like this request's completion.
        status = ObReferenceObjectByHandle(eventHandle, 0, *ExEventObjectType, UserMode,
                                           reinterpret_cast<PVOID*>(&event), nullptr);
        if (!NT_SUCCESS(status)) {
            ObfDereferenceObject(file);
            return status;
        }
        KeClearEvent(event);
    }
    bool synchronous = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    ULONG method = METHOD_FROM_CTL_CODE(code);
    PIRP irp = nullptr;
    // The status block is always probed. The input buffer is probed except for METHOD_NEITHER, and
    // the output buffer is probed here only for METHOD_BUFFERED. Any exception raised while
    // probing or setting up buffers becomes the returned status.
    SEH_TRY {
        ProbeForWrite(ioStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        if (method != METHOD_NEITHER) {
            ProbeForRead(input, inputLength, 1);
        }
        if (method == METHOD_BUFFERED) {
            ProbeForWrite(output, outputLength, 1);
        }
        irp = BuildIrp(device, major, major == IRP_MJ_FILE_SYSTEM_CONTROL ? IRP_MN_USER_FS_REQUEST : 0, file,
                       UserMode);
        if (irp == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            SEH_LEAVE;
        }
        status = SetUpControlBuffers(irp, code, input, inputLength, output, outputLength, UserMode);
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status) || irp == nullptr) {
        // A request that was built but not sent is discarded, and the references taken so far are
        // dropped in reverse order.
        if (irp != nullptr) {
            DiscardIrp(irp);  // never sent
        }
        if (event != nullptr) {
            ObfDereferenceObject(event);
        }
        ObfDereferenceObject(file);
        return status;
    }

    KEVENT done;
    IO_STATUS_BLOCK result{};
    // A synchronous file object handles one request at a time. Its Lock event is waited for here
    // and set again once the request's result is in.
    if (synchronous) {
        KeWaitForSingleObject(&file->Lock, Executive, KernelMode, FALSE, nullptr);
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp->Flags |= IRP_SYNCHRONOUS_API;
        irp->UserEvent = &done;
        irp->UserIosb = &result;
    } else {
        // On an asynchronous handle the file object's Event is cleared. NtWaitForSingleObject on
        // the file handle waits on that Event, so the wait lasts until this request completes.
        KeClearEvent(&file->Event);
        irp->UserIosb = ioStatusBlock;
        if (event != nullptr) {
            // The request keeps the event until it completes, whatever becomes of its handle.
            SetReferencedUserEvent(irp, event);
            // Clearing the local pointer hands the reference to the request and keeps the
            // dereference at the end from dropping it.
            event = nullptr;
        }
    }
    status = IofCallDriver(device, irp);
    if (synchronous) {
        // The I/O manager waited on its own event; the caller's event, if any, reports the
        // completion as it would on an asynchronous handle.
        bool reported = true;
        // A pended request is waited for, and its final status is both returned and published to
        // the caller's status block.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = result.Status;
            PublishIoStatus(ioStatusBlock, result);
        } else if (!NT_ERROR(status)) {
            PublishIoStatus(ioStatusBlock, result);
        } else {
            // An error returned without pending is returned as it is. The status block is not
            // written and the caller's event is not set.
            reported = false;
        }
        if (reported && event != nullptr) {
            KeSetEvent(event, 0, FALSE);
        }
        KeSetEvent(&file->Lock, 0, FALSE);
    }
    if (event != nullptr) {
        ObfDereferenceObject(event);
    }
    ObfDereferenceObject(file);
    return status;
}

// The open itself, for a caller of `mode`: the name through the namespace and its links, the device
// checks, the mount or the direct device open, the create request, and the reparses the file system
// asks for. On success `*opened` is the opened file object with one reference and no handle yet.
NTSTATUS OpenFileObject(CreateRequest& request, KPROCESSOR_MODE mode, PFILE_OBJECT* opened, ULONG_PTR* information) {
    // The mount manager's device is there before any name is looked up.
    mountmgr::Device();
    // Names are looked up on behalf of the calling thread's process.
    ki::Process* process = ki::CurrentThread()->Owner;
    // The open takes over the root's reference from the request. Every return below and every
    // reparse drops it.
    PFILE_OBJECT related = request.Related;
    request.Related = nullptr;
    std::u16string name = request.Name;
    NTSTATUS status = STATUS_SUCCESS;
    // Each pass makes one create attempt. A reparse to a full name comes back here with `related`
    // cleared, so the new name is looked up from the root.
    for (int reparses = 0;; reparses++) {
        PDEVICE_OBJECT device = nullptr;
        PVPB vpb = nullptr;
        std::u16string remaining;
        // A relative open uses the root file's device and VPB, and the whole name goes to the file
        // system as the remaining name.
        if (related != nullptr) {
            device = related->DeviceObject;
            ObfReferenceObject(device);
            vpb = related->Vpb;
            remaining = name;
        } else {
            Lookup found;
            status = LookUp(name, process, false, &found);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            // Only a device object can be opened. Any other object the name resolves to is
            // dereferenced and refused.
            if (ki::ObjectTypeOf(found.Object) != &DeviceObjectType) {
                ObfDereferenceObject(found.Object);
                return STATUS_OBJECT_TYPE_MISMATCH;
            }
            device = static_cast<PDEVICE_OBJECT>(found.Object);
            remaining = found.Remaining;
        }
        // A device that is going away or still initializing cannot be opened. An exclusive device
        // refuses a second open while its open count, which grows on each successful open below,
        // is nonzero.
        if (IsGoingAway(device) || (device->Flags & DO_DEVICE_INITIALIZING) != 0) {
            status = STATUS_NO_SUCH_DEVICE;
        } else if ((device->Flags & DO_EXCLUSIVE) != 0 && device->ReferenceCount != 0) {
            status = STATUS_ACCESS_DENIED;
        }
        ULONG flags = FileObjectFlags(request.Options);
        PDEVICE_OBJECT target = nullptr;
        bool vpbReferenced = false;
        if (NT_SUCCESS(status)) {
            // Devices with a VPB are volumes. A name-less open asking only for kDirectOpenAccess
            // goes directly to the device. Any other open mounts the volume if it is not mounted
            // yet, then goes to the top of the mounted file system's stack with a reference on the
            // VPB.
            if (related == nullptr && device->Vpb != nullptr) {
                if (remaining.empty() && (request.Access & ~kDirectOpenAccess) == 0) {
                    flags |= FO_DIRECT_DEVICE_OPEN;
                    target = IoGetAttachedDevice(device);
                } else if ((device->Vpb->Flags & VPB_MOUNTED) == 0) {
                    status = MountVolume(device, remaining.empty());
                }
                if (NT_SUCCESS(status) && target == nullptr) {
                    vpb = device->Vpb;
                    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&vpb->ReferenceCount));
                    vpbReferenced = true;
                    target = IoGetAttachedDevice(vpb->DeviceObject);
                }
            } else if (related != nullptr) {
                // An open relative to a file on a volume is one more open of that volume.
                target = IoGetRelatedDeviceObject(related);
                // A direct device open of the root holds no VPB reference, so a file opened
                // relative to it takes none either.
                if (vpb != nullptr && (related->Flags & FO_DIRECT_DEVICE_OPEN) == 0) {
                    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&vpb->ReferenceCount));
                    vpbReferenced = true;
                }
            } else {
                // A device without a VPB gets its creates at the top of its own stack.
                target = IoGetAttachedDevice(device);
            }
        }
        if (!NT_SUCCESS(status)) {
            ObfDereferenceObject(device);
            if (related != nullptr) {
                ObfDereferenceObject(related);
            }
            return status;
        }
        // The lookup's device reference is dropped once the file object is made, whether or not it
        // was made.
        PFILE_OBJECT file = CreateFileObject(device, vpb, remaining, related, flags);
        ObfDereferenceObject(device);
        if (file == nullptr) {
            if (vpbReferenced) {
                InterlockedDecrement(reinterpret_cast<volatile LONG*>(&vpb->ReferenceCount));
            }
            if (related != nullptr) {
                ObfDereferenceObject(related);
            }
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        *information = 0;
        // The descriptor is copied to paged pool for each attempt and freed once the create is
        // done, so every reparse sends its own copy.
        PVOID captured = nullptr;
        if (!request.Descriptor.empty()) {
            captured = ExAllocatePool2(POOL_FLAG_PAGED, request.Descriptor.size(), 'cSeS');
            if (captured != nullptr) {
                std::memcpy(captured, request.Descriptor.data(), request.Descriptor.size());
            }
        }
        status = !request.Descriptor.empty() && captured == nullptr
                     ? STATUS_INSUFFICIENT_RESOURCES
                     : SendCreate(target, file, request, captured, mode, information);
        if (captured != nullptr) {
            ExFreePoolWithTag(captured, 'cSeS');
        }
        if (status == STATUS_REPARSE) {
            // The file system did not open the file. With IO_REPARSE (0) it named another object by
            // its full name: look that up from the root, as often as the bound allows. Reparse
            // points (a tag in Information) are not followed.
            if (*information == 0 && reparses < kMaximumReparses) {
                // For a reparse, the file system wrote the new full name into the file object.
                // That name is read before the file object is dereferenced.
                name = ToU16(&file->FileName);
                status = STATUS_SUCCESS;
            } else {
                // A reparse beyond the bound ends as STATUS_OBJECT_NAME_NOT_FOUND. A reparse tag
                // in Information ends as STATUS_NOT_SUPPORTED.
                status = *information == 0 ? STATUS_OBJECT_NAME_NOT_FOUND : STATUS_NOT_SUPPORTED;
            }
            if (vpbReferenced) {
                InterlockedDecrement(reinterpret_cast<volatile LONG*>(&vpb->ReferenceCount));
            }
            ObfDereferenceObject(file);
            if (related != nullptr) {
                ObfDereferenceObject(related);
                related = nullptr;
            }
            if (!NT_SUCCESS(status)) {
                return status;
            }
            continue;
        }
        if (!NT_SUCCESS(status)) {
            if (vpbReferenced) {
                InterlockedDecrement(reinterpret_cast<volatile LONG*>(&vpb->ReferenceCount));
            }
            ObfDereferenceObject(file);
            if (related != nullptr) {
                ObfDereferenceObject(related);
            }
            return status;
        }
        // The device's open count counts successful opens. This is the count the DO_EXCLUSIVE
        // check above compares with zero.
        InterlockedIncrement(&file->DeviceObject->ReferenceCount);
        MarkFileOpened(file, vpbReferenced);
        if (related != nullptr) {
            ObfDereferenceObject(related);
        }
        *opened = file;
        return status;
    }
}

// A create for a caller of `mode` once its arguments are captured: the I/O manager's parameter
// checks, the root handle, the open, and the file object's first handle (in the System process
// for a kernel handle, else in the caller's process).
NTSTATUS CreateFileHandle(CreateRequest& request, HANDLE rootDirectory, KPROCESSOR_MODE mode, bool kernelHandle,
                          PHANDLE handle, ULONG_PTR* information) {
    // IoCreateFile with IO_NO_PARAMETER_CHECKING skips only these checks. Every other step still
    // runs.
    NTSTATUS status = request.CheckParameters
                          ? CheckCreateParameters(request.Access, request.Share, request.Disposition, request.Options)
                          : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (rootDirectory != nullptr) {
        // The root handle is referenced with the caller's mode, so a user-mode caller cannot name
        // a kernel handle. The handle must refer to a file object.
        status = ObReferenceObjectByHandle(rootDirectory, 0, &FileObjectType, mode,
                                           reinterpret_cast<PVOID*>(&request.Related), nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // A name relative to a root must not start with a backslash. The root reference is dropped
        // before returning.
        if (!request.Name.empty() && request.Name[0] == u'\\') {
            ObfDereferenceObject(request.Related);
            request.Related = nullptr;
            return STATUS_OBJECT_NAME_INVALID;
        }
    }
    PFILE_OBJECT file = nullptr;
    status = OpenFileObject(request, mode, &file, information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The new handle is created in the calling thread's process, with the access after generic
    // mapping. The open's own reference is then dropped, leaving the handle's reference.
    file->Flags |= FO_HANDLE_CREATED;
    ki::CreateHandle(ki::CurrentThread()->Owner, file, request.Access, request.Attributes, kernelHandle, handle);
    ObfDereferenceObject(file);
    return status;
}

// The parameters of a create that user-mode and kernel-mode callers pass on as they give them.
void SetCreateParameters(CreateRequest& request, ACCESS_MASK desiredAccess, ULONG objectAttributes,
                         PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                         ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength) {
    // Generic rights are mapped before anything else sees them, so the parameter checks and the
    // access state see only specific rights.
    request.Access = MapGenericAccess(desiredAccess);
    request.Attributes = objectAttributes;
    request.FileAttributes = fileAttributes;
    request.Share = shareAccess;
    request.Disposition = createDisposition;
    request.Options = createOptions;
    request.AllocationSize = allocationSize;
    request.EaBuffer = eaBuffer;
    request.EaLength = eaLength;
}

}  // namespace
}  // namespace platform::io

using namespace platform::io;
using platform::ki::CurrentThread;

// Callers dereference this once to get the event type defined above.
POBJECT_TYPE* ExEventObjectType = &platform::io::gEventTypePointer;

extern "C" NTSTATUS NTAPI NtCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                       PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                       ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                       ULONG EaLength) {
    platform::ki::Process* process = CurrentThread()->Owner;
    CreateRequest request;
    NTSTATUS status = STATUS_SUCCESS;
    // Every user pointer is probed and its contents are copied inside the guarded block, so a bad
    // pointer returns the raised status instead of faulting the kernel.
    SEH_TRY {
        ProbeForWrite(FileHandle, sizeof(HANDLE), alignof(HANDLE));
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
        ProbeForRead(ObjectAttributes, sizeof(OBJECT_ATTRIBUTES), alignof(ULONG));
        if (ObjectAttributes->ObjectName == nullptr) {
            status = STATUS_OBJECT_NAME_INVALID;
            SEH_LEAVE;
        }
        ProbeForRead(ObjectAttributes->ObjectName, sizeof(UNICODE_STRING), alignof(ULONG));
        ProbeForRead(ObjectAttributes->ObjectName->Buffer, ObjectAttributes->ObjectName->Length, alignof(WCHAR));
        request.Name = ToU16(ObjectAttributes->ObjectName);
        ProbeForRead(EaBuffer, EaLength, 1);
        if (AllocationSize != nullptr) {
            ProbeForRead(AllocationSize, sizeof(LARGE_INTEGER), alignof(ULONG));
            // The allocation size is captured into the request, so later steps read the copy and
            // not user memory.
            request.CapturedAllocationSize = *AllocationSize;
        }
        if (EaBuffer != nullptr && EaLength != 0) {
            request.Ea.assign(static_cast<const UCHAR*>(EaBuffer), static_cast<const UCHAR*>(EaBuffer) + EaLength);
        }
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A descriptor for the new file is captured, self-relative, before anything is sent.
    if (ObjectAttributes->SecurityDescriptor != nullptr) {
        platform::se::Descriptor parts;
        // Each range of the caller's descriptor is checked against the calling process's user
        // range before it is read. An unreadable range gives STATUS_ACCESS_VIOLATION and a
        // malformed descriptor gives STATUS_INVALID_SECURITY_DESCR.
        status = platform::se::Split(ObjectAttributes->SecurityDescriptor, &parts,
                                     [process](const void* address, size_t length) {
                                         return platform::ki::IsUserRange(process, address, length, false);
                                     });
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Whatever form the caller used, the request holds the descriptor self-relative, in the
        // order SACL, DACL, owner, group.
        request.Descriptor = platform::se::Join(parts);
    }
    // A user-mode caller's EaBuffer is passed as null, so SendCreate uses the captured copy. The
    // length is the captured size, which is zero when no attributes were copied.
    SetCreateParameters(request, DesiredAccess, ObjectAttributes->Attributes,
                        AllocationSize != nullptr ? &request.CapturedAllocationSize : nullptr, FileAttributes,
                        ShareAccess, CreateDisposition, CreateOptions, nullptr, static_cast<ULONG>(request.Ea.size()));
    HANDLE handle = nullptr;
    ULONG_PTR information = 0;
    status = CreateFileHandle(request, ObjectAttributes->RootDirectory, UserMode, false, &handle, &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *FileHandle = handle;
    // The status block and handle are written only on success. A failed create leaves both as they
    // were.
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = information;
    return status;
}

extern "C" NTSTATUS NTAPI NtOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                     ULONG ShareAccess, ULONG OpenOptions) {
    return NtCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess,
                        FILE_OPEN, OpenOptions, nullptr, 0);
}

namespace {

// The create of a kernel-mode caller: its buffers are trusted, the requestor mode is KernelMode,
// and the handle is a kernel handle with OBJ_KERNEL_HANDLE. `ioOptions` are IoCreateFile's.
NTSTATUS KernelCreate(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                      ULONG ioOptions) {
    // A kernel caller's pointers are used without probing. Only a missing attributes structure or
    // name is refused here.
    if (ObjectAttributes == nullptr || ObjectAttributes->ObjectName == nullptr) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    CreateRequest request;
    request.Name = ToU16(ObjectAttributes->ObjectName);
    if (ObjectAttributes->SecurityDescriptor != nullptr) {
        platform::se::Descriptor parts;
        // Without a read check, the descriptor's parts are trusted to their own sizes.
        NTSTATUS status = platform::se::Split(ObjectAttributes->SecurityDescriptor, &parts);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        request.Descriptor = platform::se::Join(parts);
    }
    SetCreateParameters(request, DesiredAccess, ObjectAttributes->Attributes, AllocationSize, FileAttributes,
                        ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength);
    // IoCreateFile's options become SL_ flags on the create's stack location. SendCreate starts
    // from these flags before adding its own.
    if (ioOptions & IO_FORCE_ACCESS_CHECK) {
        request.StackFlags |= SL_FORCE_ACCESS_CHECK;
    }
    if (ioOptions & IO_OPEN_PAGING_FILE) {
        request.StackFlags |= SL_OPEN_PAGING_FILE;
    }
    if (ioOptions & IO_OPEN_TARGET_DIRECTORY) {
        request.StackFlags |= SL_OPEN_TARGET_DIRECTORY;
    }
    request.CheckParameters = (ioOptions & IO_NO_PARAMETER_CHECKING) == 0;
    HANDLE handle = nullptr;
    ULONG_PTR information = 0;
    // Only OBJ_KERNEL_HANDLE makes the handle a kernel handle. Without it, the handle goes into
    // the calling thread's process.
    NTSTATUS status = CreateFileHandle(request, ObjectAttributes->RootDirectory, KernelMode,
                                       (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) != 0, &handle, &information);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *FileHandle = handle;
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = information;
    return status;
}

}  // namespace

extern "C" NTSTATUS NTAPI ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                       PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                       ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer,
                                       ULONG EaLength) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
    return KernelCreate(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                        ShareAccess, CreateDisposition, CreateOptions, EaBuffer, EaLength, 0);
}

extern "C" NTSTATUS NTAPI IoCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                       POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                       PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
                                       ULONG Disposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength,
                                       CREATE_FILE_TYPE CreateFileType, PVOID InternalParameters, ULONG Options) {
    platform::ki::RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateFile");
    // Only ordinary files and devices can be created here. Any create type other than none, or any
    // internal parameters, is refused.
    if (CreateFileType != CreateFileTypeNone || InternalParameters != nullptr) {
        return STATUS_NOT_SUPPORTED;  // named pipes and mailslots do not exist here
    }
    return KernelCreate(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, AllocationSize, FileAttributes,
                        ShareAccess, Disposition, CreateOptions, EaBuffer, EaLength, Options);
}

extern "C" NTSTATUS NTAPI ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                                     POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                                     ULONG ShareAccess, ULONG OpenOptions) {
    return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess,
                        FILE_OPEN, OpenOptions, nullptr, 0);
}

// The APC routine and context are ignored, so completion is reported only through the status
// block, the event and the file object.
extern "C" NTSTATUS NTAPI NtDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                                PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                                ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                                                PVOID OutputBuffer, ULONG OutputBufferLength) {
    (void)ApcRoutine;
    (void)ApcContext;
    return ControlFile(FileHandle, Event, IoStatusBlock, IRP_MJ_DEVICE_CONTROL, IoControlCode, InputBuffer,
                       InputBufferLength, OutputBuffer, OutputBufferLength);
}

extern "C" NTSTATUS NTAPI NtFsControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                                          PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG FsControlCode,
                                          PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                          ULONG OutputBufferLength) {
    (void)ApcRoutine;
    (void)ApcContext;
    return ControlFile(FileHandle, Event, IoStatusBlock, IRP_MJ_FILE_SYSTEM_CONTROL, FsControlCode, InputBuffer,
                       InputBufferLength, OutputBuffer, OutputBufferLength);
}

namespace {

// The common part of the cancel calls: probes the caller's status block, references the file
// handle and cancels the requests that `take` hands over for that file; says how many it cancelled.
template <typename Take>
NTSTATUS CancelFileIrps(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, Take take, size_t* cancelled) {
    // The status block is probed before the handle is referenced, so a bad block fails before any
    // request is cancelled.
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        ProbeForWrite(IoStatusBlock, sizeof(IO_STATUS_BLOCK), alignof(ULONG));
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(FileHandle, 0, *IoFileObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* file = static_cast<PFILE_OBJECT>(object);
    // `take` removes the matching requests from their owner's list. Each one is then cancelled
    // while the file stays referenced.
    std::vector<PIRP> irps = take(file);
    for (PIRP irp : irps) {
        CancelHeldIrp(irp);
    }
    ObfDereferenceObject(file);
    *cancelled = irps.size();
    return STATUS_SUCCESS;
}

}  // namespace

// Only the calling thread's requests on this file are cancelled. Success is returned even when
// there were none.
extern "C" NTSTATUS NTAPI NtCancelIoFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    size_t cancelled = 0;
    NTSTATUS status = CancelFileIrps(
        FileHandle, IoStatusBlock, [](PFILE_OBJECT file) { return TakeThreadIrps(CurrentThread(), file); },
        &cancelled);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI NtCancelIoFileEx(HANDLE FileHandle, PIO_STATUS_BLOCK IoRequestToCancel,
                                           PIO_STATUS_BLOCK IoStatusBlock) {
    size_t cancelled = 0;
    NTSTATUS status = CancelFileIrps(
        FileHandle, IoStatusBlock,
        [IoRequestToCancel](PFILE_OBJECT file) {
            // Requests of the whole calling process on this file are taken, narrowed by
            // IoRequestToCancel, which is passed through unchanged.
            return TakeProcessFileIrps(CurrentThread()->Owner, file, IoRequestToCancel);
        },
        &cancelled);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // When nothing matched, the status block is left unwritten and STATUS_NOT_FOUND is returned.
    if (cancelled == 0) {
        return STATUS_NOT_FOUND;
    }
    IoStatusBlock->Status = STATUS_SUCCESS;
    IoStatusBlock->Information = 0;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI NtClose(HANDLE Handle) {
    return platform::ki::CloseHandle(Handle, UserMode);
}

extern "C" NTSTATUS NTAPI NtCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                                        POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                                        BOOLEAN InitialState) {
    (void)ObjectAttributes;
    // The event is unnamed because ObjectAttributes is ignored. It belongs to the event type that
    // NtSetEvent, NtResetEvent and ControlFile look for.
    auto* event = static_cast<PKEVENT>(platform::ki::CreateObject(*ExEventObjectType, sizeof(KEVENT)));
    KeInitializeEvent(event, EventType, InitialState);
    NTSTATUS status =
        platform::ki::CreateHandle(CurrentThread()->Owner, event, DesiredAccess, 0, false, EventHandle);
    // After the handle is made, only the handle's reference keeps the event alive.
    ObfDereferenceObject(event);
    return status;
}

namespace {

// Sets or resets the event of a user-mode handle and reports its state before.
NTSTATUS ChangeEvent(HANDLE eventHandle, PLONG previousState, bool set) {
    NTSTATUS status = STATUS_SUCCESS;
    SEH_TRY {
        if (previousState != nullptr) {
            ProbeForWrite(previousState, sizeof(LONG), alignof(LONG));
        }
    } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    } SEH_END
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID object = nullptr;
    // A handle without EVENT_MODIFY_STATE cannot set or reset the event. The previous state is
    // written only after the event's reference is dropped.
    status = ObReferenceObjectByHandle(eventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object,
                                       nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* event = static_cast<PKEVENT>(object);
    LONG previous = set ? KeSetEvent(event, 0, FALSE) : KeResetEvent(event);
    ObfDereferenceObject(event);
    if (previousState != nullptr) {
        *previousState = previous;
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS NTAPI NtSetEvent(HANDLE EventHandle, PLONG PreviousState) {
    return ChangeEvent(EventHandle, PreviousState, true);
}

extern "C" NTSTATUS NTAPI NtResetEvent(HANDLE EventHandle, PLONG PreviousState) {
    return ChangeEvent(EventHandle, PreviousState, false);
}

extern "C" NTSTATUS NTAPI NtWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    PVOID object = nullptr;
    // The object is referenced without a type check, so any object can be waited on.
    NTSTATUS status = ObReferenceObjectByHandle(Handle, 0, nullptr, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID waitable = object;
    // A file object is waited on through its Event, which an asynchronous control request clears
    // before it is sent.
    if (platform::ki::ObjectTypeOf(object) == &FileObjectType) {
        waitable = &static_cast<PFILE_OBJECT>(object)->Event;
    }
    status = KeWaitForSingleObject(waitable, UserRequest, UserMode, Alertable, Timeout);
    ObfDereferenceObject(object);
    return status;
}
