// I/O manager and object-namespace internals shared by the platform's packages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ki.h"
#include "nt/io.h"

namespace platform::io {

// Object types of the I/O manager and the namespace.
extern _OBJECT_TYPE DriverObjectType;
extern _OBJECT_TYPE DeviceObjectType;
extern _OBJECT_TYPE FileObjectType;
extern _OBJECT_TYPE DirectoryObjectType;
extern _OBJECT_TYPE SymbolicLinkObjectType;

// The generic mapping of file objects, which device objects share (IoGetFileObjectGenericMapping).
extern GENERIC_MAPPING FileGenericMapping;

// Names travel inside the platform as UTF-16 strings.
std::u16string ToU16(PCUNICODE_STRING name);
std::u16string ToU16(std::string_view ascii);
std::string ToUtf8(std::u16string_view text);

// ---------------------------------------------------------------------------------------------
// Object namespace (namespace.cpp)

// Inserts `object` under the absolute path `name` ("\Device\X"); the parent directory must exist.
// `permanent` objects keep their name until RemoveName; others lose it with their last handle.
// Returns STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_PATH_NOT_FOUND or STATUS_OBJECT_NAME_INVALID
// on failure. The namespace holds one reference on the object while the name exists.
NTSTATUS InsertName(std::u16string_view name, PVOID object, ki::Process* context);
// Removes the name of `object`, if it has one, and drops the namespace's reference.
void RemoveName(PVOID object);

// Result of a lookup: the object reached (referenced) and the rest of the name after it.
struct Lookup {
    PVOID Object = nullptr;
    std::u16string Remaining;
};

// Resolves an absolute name as seen from `context` (its DOS-devices directory for "\??"),
// following symbolic links, until a device object (or any object that is not a directory or a
// link) is reached, or the whole name is consumed. With `openLink`, a link that is the last
// component is returned itself.
NTSTATUS LookUp(std::u16string_view name, ki::Process* context, bool openLink, Lookup* result);

// Symbolic links.
NTSTATUS CreateSymbolicLink(std::u16string_view link, std::u16string_view target, ki::Process* context);
NTSTATUS DeleteSymbolicLink(std::u16string_view link, ki::Process* context);

// Every name in the namespace with what it names, for tools ("\Device\X" -> "device", links -> their target).
struct NameEntry {
    std::u16string Name;
    std::string Kind;
    std::u16string Target;
};
std::vector<NameEntry> ListNames(std::u16string_view directory);

// ---------------------------------------------------------------------------------------------
// Devices and drivers (device.cpp)

// The driver that owns a device, its name, what it created; kept beside the DRIVER_OBJECT.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
bool IsGoingAway(PDEVICE_OBJECT device);
// Called when a file object referring to `device` goes: drops ReferenceCount and completes a
// pending deletion.
void ReleaseDeviceReference(PDEVICE_OBJECT device);
// The name the device was created with (empty when unnamed).
std::u16string DeviceName(PDEVICE_OBJECT device);
// The device's security descriptor, self-relative (empty once the device is gone), its
// replacement, and a change made atomically (`change` runs under the I/O manager's lock and must
// not call out).
std::vector<UCHAR> DeviceSecurity(PDEVICE_OBJECT device);
void SetDeviceSecurity(PDEVICE_OBJECT device, std::vector<UCHAR> descriptor);
NTSTATUS ChangeDeviceSecurity(PDEVICE_OBJECT device, const std::function<NTSTATUS(std::vector<UCHAR>&)>& change);
// The registered file systems of a file-system device type, in the order mounts try them.
std::vector<PDEVICE_OBJECT> FileSystemQueue(DEVICE_TYPE fileSystemType);

// Gives `device` a fresh, unmounted VPB for a remount. The one it had stays valid (the old volume's
// file system and the files open on it still name it) until the device goes.
PVPB ReplaceVpb(PDEVICE_OBJECT device);

// Offers `device` to the file systems of its type until one mounts it (mount.cpp).
NTSTATUS MountVolume(PDEVICE_OBJECT device, bool volumeOpen);

// True when `name` (a full name such as "\GLOBAL??\X:") is a symbolic link to `target` that the
// mount manager made and keeps: it stays when the device it names goes, until it is deleted
// through the mount manager (mountmgr.cpp).
bool IsMountManagerLink(std::u16string_view name, std::u16string_view target);

// The multiple-UNC provider (mup.cpp): its device, started with the platform, and what a driver's
// unload left registered (reported, then deregistered).
PDEVICE_OBJECT MupDevice();
void CheckUncProvidersLeft(PDRIVER_OBJECT driver, const std::string& context);

// ---------------------------------------------------------------------------------------------
// File objects (file.cpp)

// A file object for an open of `name` on `device` (through `vpb` when mounted), one reference.
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, PVPB vpb, std::u16string_view name, PFILE_OBJECT related,
                              ULONG flags);
// The file system accepted the open: cleanup and close requests will reach it.
void MarkFileOpened(PFILE_OBJECT file, bool vpbReferenced);

// ---------------------------------------------------------------------------------------------
// Share access (share_access.cpp)

// Forgets which share accesses count `file`, whose memory goes.
void ForgetShareAccess(PFILE_OBJECT file);

// ---------------------------------------------------------------------------------------------
// IRPs (irp.cpp)

// Builds an IRP for the I/O manager's own requests: stack of `device`'s stack size, the current
// thread, requestor mode `mode`, the first location set up with `major` and `fileObject`.
// A request the I/O manager cannot do without (cleanup, close) is not failable.
PIRP BuildIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor, PFILE_OBJECT fileObject, KPROCESSOR_MODE mode,
              bool failable = true);
PIRP AllocateIrp(CCHAR stackSize, bool failable);
// The buffered output length of an I/O manager IRP, checked against Information at completion.
void SetOutputLength(PIRP irp, ULONG length);
// A driver's threaded request (IoBuildDeviceIoControlRequest): its I/O status block and event are
// set at completion also when it fails without having been marked pending.
void ReportEveryCompletion(PIRP irp);
// Writes a request's result to a caller's status block: the information first, the status last
// and with release, so that a program that reads the status with acquire (an OVERLAPPED's
// Internal, polled while the request completes) finds the information and the data in place once
// it sees the final status.
void PublishIoStatus(PIO_STATUS_BLOCK target, const IO_STATUS_BLOCK& result);
// Makes `event` the request's UserEvent with the reference the caller took on it: the request
// keeps the event until it completes (or is discarded), whatever happens to the event's handles.
void SetReferencedUserEvent(PIRP irp, PKEVENT event);
// Sets up the buffers of a device or file-system control request for its method and fills the
// next location's parameters: a system buffer (buffered, and the input of the direct methods), a
// locked MDL over the output (direct methods; probed for `mode`, which raises for a bad user
// address) or the caller's addresses (neither). Returns STATUS_INSUFFICIENT_RESOURCES when an
// allocation fails; what was set up stays on the IRP for DiscardIrp.
NTSTATUS SetUpControlBuffers(PIRP irp, ULONG code, PVOID input, ULONG inputLength, PVOID output, ULONG outputLength,
                             KPROCESSOR_MODE mode);
// Undoes a request built with BuildIrp that was never sent: its system buffer, MDLs, place on the
// thread's list, file-object reference and memory.
void DiscardIrp(PIRP irp);
// Keeps an IRP's memory valid (not its ownership) while the platform walks requests it is about
// to cancel; Windows needs no such hold there, as the issuing thread's own APC frees the IRP.
void HoldIrp(PIRP irp);
void ReleaseIrp(PIRP irp);
// IoCancelIrp of a held IRP: the hold goes back before the cancel routine runs, so the routine
// sees the IRP live exactly as long as its owner keeps it.
BOOLEAN CancelHeldIrp(PIRP irp);
// The requests `thread` issued (for `fileObject`, or all when null), each held.
std::vector<PIRP> TakeThreadIrps(ki::Thread* thread, PFILE_OBJECT fileObject);
// The requests still in flight that `process` issued, whatever thread issued them, each held.
std::vector<PIRP> TakeProcessIrps(ki::Process* process);
// The requests still in flight that `process` issued for `fileObject` (only the one whose status
// block is `ioStatusBlock`, when given), whatever thread issued them, each held.
std::vector<PIRP> TakeProcessFileIrps(ki::Process* process, PFILE_OBJECT fileObject, PIO_STATUS_BLOCK ioStatusBlock);
// Reports requests sent to `driver`'s devices and never completed.
void CheckOutstandingIrps(PDRIVER_OBJECT driver, const std::string& context);

}  // namespace platform::io
