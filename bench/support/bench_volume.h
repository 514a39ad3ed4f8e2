// What the benchmarks that go through a volume share: a loaded driver with one volume, made the way
// the mount path makes one, owned by a service process whose threads answer every message, and an
// application process; plus the process CPU clock that every run reports beside its wall time.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "include/events.h"
#include "mount/control_blocks.h"
#include "nt/kernel.h"

namespace vintafs::bench {

// CPU time of the whole process (every thread), in seconds.
double ProcessCpuSeconds();

// How a service thread answers a message: fills `reply` (zeroed, with the message's serial number
// and STATUS_SUCCESS already in it) and says whether to send it; a message that needs no answer
// (a close notice) returns false.
using Answer = std::function<bool(const EventContext& message, EventInformation& reply)>;

// The answer of a service that agrees to everything: success, with FILE_OPENED for a create, and
// nothing for a close notice.
bool AnswerSuccess(const EventContext& message, EventInformation& reply);

// An open by name from the calling thread's process, through the system call, with the arguments
// in user memory that is allocated once and reused for every open.
class UserOpener {
public:
    UserOpener();
    ~UserOpener();
    UserOpener(const UserOpener&) = delete;
    UserOpener& operator=(const UserOpener&) = delete;

    // Opens `name` (at most kMaxNameChars characters) for existing files; the status of the open,
    // the handle in `*opened` on success.
    NTSTATUS Open(const std::u16string& name, ACCESS_MASK access, ULONG share, ULONG options, HANDLE* opened);

    static constexpr size_t kMaxNameChars = 256;

private:
    PWSTR text_ = nullptr;
    PUNICODE_STRING unicode_ = nullptr;
    POBJECT_ATTRIBUTES attributes_ = nullptr;
    PHANDLE handle_ = nullptr;
    PIO_STATUS_BLOCK iosb_ = nullptr;
};

// A loaded driver with one volume owned by a service process whose threads serve it; the platform
// runs on the real-time clock with its verifier on, as in the tests.
class BenchVolume {
public:
    BenchVolume(int serviceThreads, Answer answer = AnswerSuccess);
    // A service thread's whole work, given the volume's name: it opens the volume, serves it, and
    // returns once a wait ends without a message (the volume going away).
    using ServiceLoop = std::function<void(const std::u16string& volumeName)>;
    BenchVolume(int serviceThreads, ServiceLoop loop);

    // Stops the service, unmounts, unloads the driver; returns the verifier's violations, each
    // printed. Every handle of the application must be closed before.
    int Close();

    PDEVICE_OBJECT Volume() const { return volume_; }
    DCB* Dcb() const { return dcb_; }
    VCB* Vcb() const { return vcb_; }
    PEPROCESS App() const { return app_; }
    // The disk device's name, which opens the volume; a file's path on the volume follows it.
    const std::u16string& Name() const { return name_; }

private:
    void Mount();
    void Unmount();

    PDRIVER_OBJECT driver_ = nullptr;
    PEPROCESS service_ = nullptr;
    PEPROCESS app_ = nullptr;
    PDEVICE_OBJECT disk_ = nullptr;
    PDEVICE_OBJECT volume_ = nullptr;
    DCB* dcb_ = nullptr;
    VCB* vcb_ = nullptr;
    std::u16string name_;
    std::vector<std::thread> services_;
};

}  // namespace vintafs::bench
