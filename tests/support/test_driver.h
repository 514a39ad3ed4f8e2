// A small driver and a small program for tests of the I/O manager.
//
// TestDriver is a driver whose DriverEntry, dispatch routines and unload the test scripts: by
// default every request is recorded and completed with STATUS_SUCCESS, and the unload deletes the
// driver's devices and the symbolic links its DriverEntry made with CreateLink. Program is a user process and the
// calls its program makes, with its buffers in the process's user memory.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nt/user.h"
#include "platform/driver.h"
#include "platform/process.h"

namespace vintafs::test {

// A counted string over UTF-16 text that the caller keeps alive.
UNICODE_STRING Unicode(std::u16string_view text);
std::u16string Text(PCUNICODE_STRING string);

// Creates a named device of `driver`, or returns null (and fails the test) when it cannot.
PDEVICE_OBJECT CreateNamedDevice(PDRIVER_OBJECT driver, std::u16string_view name,
                                 DEVICE_TYPE type = FILE_DEVICE_UNKNOWN, ULONG extensionSize = 0,
                                 bool exclusive = false);
NTSTATUS CreateLink(std::u16string_view link, std::u16string_view target);
NTSTATUS DeleteLink(std::u16string_view link);

class TestDriver {
public:
    // What a dispatch routine saw of one request.
    struct Request {
        UCHAR Major;
        UCHAR Minor;
        PDEVICE_OBJECT Device;
        PFILE_OBJECT File;
        std::u16string FileName;  // creates: FileObject->FileName as the driver received it
    };
    using Dispatch = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

    TestDriver();
    ~TestDriver();  // unloads the driver if the test did not
    TestDriver(const TestDriver&) = delete;
    TestDriver& operator=(const TestDriver&) = delete;

    // Work done by DriverEntry (after the dispatch table is set); its status is DriverEntry's.
    std::function<NTSTATUS(PDRIVER_OBJECT)> Entry;
    // Work done by the unload routine before it deletes the remaining devices and links.
    std::function<void(PDRIVER_OBJECT)> OnUnload;
    // Dispatch routines by major function; requests without one are recorded and succeed.
    std::map<UCHAR, Dispatch> Handlers;

    // Loads the driver under `service`; DriverEntry creates a device for each name in `devices`.
    NTSTATUS Load(std::u16string service, std::vector<std::u16string> devices = {});
    bool Unload();
    PDRIVER_OBJECT Object() const { return driver_; }
    // The device this driver created under `name`.
    PDEVICE_OBJECT Device(std::u16string_view name) const;

    // Requests the default dispatch saw, oldest first; Take() clears them.
    std::vector<Request> Seen() const;
    std::vector<Request> Take();
    std::vector<UCHAR> Majors() const;
    // Records a request; handlers call it for requests they want to appear in Seen().
    void Record(PDEVICE_OBJECT device, PIRP irp);

    // Links made with CreateLink during DriverEntry; the unload deletes them.
    std::vector<std::u16string> Links;

private:
    static NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    static NTSTATUS NTAPI DispatchAny(PDEVICE_OBJECT device, PIRP irp);
    static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver);

    PDRIVER_OBJECT driver_ = nullptr;
    std::vector<std::u16string> deviceNames_;
    std::map<std::u16string, PDEVICE_OBJECT> devices_;
    mutable std::mutex lock_;
    std::vector<Request> seen_;
};

// A user process and its program's calls. Each call runs in the calling thread, as a thread of
// the process, with its arguments in the process's user memory.
class Program {
public:
    explicit Program(std::string name, ULONG logonSession = 1, platform::security::TokenOptions token = {});
    ~Program();  // ends the process: its open handles close
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    PEPROCESS Process() const { return process_; }

    // User memory of the process (freed with the process).
    void* Memory(SIZE_T size, bool writable = true);

    struct Opened {
        NTSTATUS Status;
        HANDLE Handle;
        IO_STATUS_BLOCK Io;
    };
    struct OpenArgs {
        ACCESS_MASK Access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
        ULONG Options = FILE_SYNCHRONOUS_IO_NONALERT;
        ULONG Disposition = FILE_OPEN;
        ULONG Share = FILE_SHARE_READ | FILE_SHARE_WRITE;
        ULONG Attributes = OBJ_CASE_INSENSITIVE;
        HANDLE Root = nullptr;
    };
    Opened Open(std::u16string_view name, const OpenArgs& args);
    Opened Open(std::u16string_view name) { return Open(name, OpenArgs{}); }
    NTSTATUS Close(HANDLE handle);

private:
    PEPROCESS process_;
};

}  // namespace vintafs::test
