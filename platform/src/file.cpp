// File objects: their creation for an open, the cleanup request when the last handle goes, the
// close request when the last reference goes, and the device that requests for them go to.

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "iop.h"
#include "platform/verifier.h"

namespace platform::io {
namespace {

constexpr ULONG kFileNameTag = 'mNoI';

struct FileInfo {
    bool Opened = false;  // the file system accepted the create: cleanup and close will follow
    bool VpbReferenced = false;
};

struct Files {
    std::mutex lock;
    std::unordered_map<PFILE_OBJECT, FileInfo> files;
};

Files& F() {
    static Files* files = new Files;
    return *files;
}

// Sends a cleanup or close request for `file` and waits for it. Neither may fail, so their IRPs
// do not come from fault injection; the close request holds no reference on the file object,
// which is being deleted.
void SendFileRequest(PFILE_OBJECT file, UCHAR major) {
    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = BuildIrp(device, major, 0, major == IRP_MJ_CLOSE ? nullptr : file, KernelMode, false);
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
    irp->UserEvent = &done;
    irp->UserIosb = &status;
    if (IofCallDriver(device, irp) == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
}

// Handle count reached zero: the file system cleans up.
void CloseFileObject(PVOID object, ki::Process* process) {
    (void)process;
    auto* file = static_cast<PFILE_OBJECT>(object);
    bool opened;
    {
        std::lock_guard guard(F().lock);
        opened = F().files[file].Opened;
    }
    if (opened) {
        SendFileRequest(file, IRP_MJ_CLEANUP);
    }
}

// Pointer count reached zero: the file system closes, then the device and the VPB lose the open.
void DeleteFileObject(PVOID object) {
    auto* file = static_cast<PFILE_OBJECT>(object);
    FileInfo info;
    {
        std::lock_guard guard(F().lock);
        info = F().files[file];
        F().files.erase(file);
    }
    if (info.Opened) {
        SendFileRequest(file, IRP_MJ_CLOSE);
        ReleaseDeviceReference(file->DeviceObject);
    }
    if (info.VpbReferenced && file->Vpb != nullptr) {
        InterlockedDecrement(reinterpret_cast<volatile LONG*>(&file->Vpb->ReferenceCount));
    }
    if (file->RelatedFileObject != nullptr) {
        ObfDereferenceObject(file->RelatedFileObject);
    }
    if (file->FileName.Buffer != nullptr) {
        ExFreePool(file->FileName.Buffer);
    }
    ForgetShareAccess(file);
    ObfDereferenceObject(file->DeviceObject);
}

}  // namespace

_OBJECT_TYPE FileObjectType{"File", CloseFileObject, DeleteFileObject, &FileGenericMapping};

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, PVPB vpb, std::u16string_view name, PFILE_OBJECT related,
                              ULONG flags) {
    // The name lives in pool: a file system that redirects the open replaces it with its own pool
    // block (and frees this one), and the I/O manager frees whichever is there with the file.
    PWSTR buffer = nullptr;
    if (!name.empty()) {
        buffer = static_cast<PWSTR>(ExAllocatePool2(POOL_FLAG_PAGED, (name.size() + 1) * sizeof(WCHAR), kFileNameTag));
        if (buffer == nullptr) {
            return nullptr;
        }
        std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
        buffer[name.size()] = 0;
    }
    auto* file = static_cast<PFILE_OBJECT>(ki::CreateObject(&FileObjectType, sizeof(FILE_OBJECT)));
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    ObfReferenceObject(device);
    file->DeviceObject = device;
    file->Vpb = vpb;
    if (related != nullptr) {
        ObfReferenceObject(related);
        file->RelatedFileObject = related;
    }
    file->Flags = flags;
    if (buffer != nullptr) {
        file->FileName.Buffer = buffer;
        file->FileName.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
        file->FileName.MaximumLength = static_cast<USHORT>((name.size() + 1) * sizeof(WCHAR));
    }
    KeInitializeEvent(&file->Lock, SynchronizationEvent, TRUE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    InitializeListHead(&file->IrpList);
    std::lock_guard guard(F().lock);
    F().files[file] = FileInfo{};
    return file;
}

void MarkFileOpened(PFILE_OBJECT file, bool vpbReferenced) {
    std::lock_guard guard(F().lock);
    auto& info = F().files[file];
    info.Opened = true;
    info.VpbReferenced = vpbReferenced;
}

}  // namespace platform::io

namespace {
POBJECT_TYPE gFileTypePointer = &platform::io::FileObjectType;
}  // namespace

POBJECT_TYPE* IoFileObjectType = &gFileTypePointer;

extern "C" PDEVICE_OBJECT NTAPI IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    if (FileObject->Vpb != nullptr && FileObject->Vpb->DeviceObject != nullptr &&
        (FileObject->Flags & FO_DIRECT_DEVICE_OPEN) == 0) {
        return IoGetAttachedDevice(FileObject->Vpb->DeviceObject);
    }
    return IoGetAttachedDevice(FileObject->DeviceObject);
}
