// The two sides of the bridge for tests: a small scripted service (asynchronous control requests
// from the service process: parked waits, replies, fetches) and requests parked for the service
// the way an operation's dispatch parks them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "bridge/event_message.h"
#include "support/mount_fixture.h"

namespace vintafs::test {

// An asynchronous control request of a program on one of its handles (opened without
// FILE_SYNCHRONOUS_IO_NONALERT): its event, status block and buffers live in the process. Issue
// and cancel from the same thread, as a program does.
class AsyncCall {
public:
    AsyncCall(Program& program, HANDLE handle, ULONG code, const std::string& input, ULONG outputLength);
    ~AsyncCall();
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;

    NTSTATUS Issued() const { return issued_; }  // STATUS_PENDING while the driver keeps it
    bool Done() const;
    NTSTATUS Status() const;        // once done
    ULONG_PTR Information() const;  // once done
    std::string Output() const;     // the Information bytes received
    NTSTATUS Cancel();              // NtCancelIoFile on the handle

private:
    Program& program_;
    HANDLE handle_;
    HANDLE event_ = nullptr;
    PIO_STATUS_BLOCK iosb_ = nullptr;
    void* output_ = nullptr;
    ULONG outputLength_;
    NTSTATUS issued_ = STATUS_PENDING;
};

// The service's side: a handle on the volume and the calls a service makes on it.
class ScriptedService {
public:
    ScriptedService(Program& service, const TestMount& mount);
    ~ScriptedService();

    HANDLE Volume() const { return volume_; }
    // Parks an IOCTL_EVENT_WAIT with an output buffer of `length` bytes.
    std::unique_ptr<AsyncCall> Wait(ULONG length = 4096);
    // Sends a reply: `reply` as its input (of `length` bytes when not 0) and returns the status.
    NTSTATUS Reply(const EventInformation& reply, ULONG length = 0);
    NTSTATUS Reply(const std::string& bytes);
    // Any control request on the volume handle, synchronously: status and output.
    std::pair<NTSTATUS, std::string> Control(ULONG code, const std::string& input, ULONG outputLength);

private:
    Program& service_;
    HANDLE volume_ = nullptr;
};

// The header of a message the service received.
EventContext HeaderOf(const std::string& message);

// A request that an operation parked for the service: an application's request on the volume
// with its message, handed to RegisterPendingRequest as a dispatch routine hands it. Its
// completion is recorded (and counted: a second completion is a fault). It has no file object:
// from its making on, replies to requests of its major function (other than create) are completed
// with the reply's status alone, so that tests of the bridge see the bridge.
class ParkedRequest {
public:
    ParkedRequest(Program& app, const TestMount& mount, UCHAR major, ULONG appended = 0);
    ~ParkedRequest();
    ParkedRequest(const ParkedRequest&) = delete;
    ParkedRequest& operator=(const ParkedRequest&) = delete;

    // The message, to fill before parking (null after).
    EventContext* Message() const { return message_; }
    // Hangs a large write's full message on the request (before parking), as the write does.
    void AttachFullMessage(EventContext* full);
    // Parks the request; returns RegisterPendingRequest's status.
    NTSTATUS Park();
    ULONG SerialNumber() const { return serial_; }
    PIRP Irp() const { return irp_; }

    bool Completed() const { return state_->Completions.load() > 0; }
    int Completions() const { return state_->Completions.load(); }
    NTSTATUS Status() const { return state_->Status.load(); }
    ULONG_PTR Information() const { return state_->Information.load(); }
    // Cancels the request as its issuer would (IoCancelIrp); false when it had no cancel routine.
    BOOLEAN Cancel();
    // From now on the request is freed as soon as it is completed, as the I/O manager frees its
    // requests, instead of staying until this object goes: a late touch of it is a use after free.
    void FreeOnCompletion() { state_->FreeOnCompletion = true; }

private:
    struct State {
        std::atomic<int> Completions{0};
        std::atomic<NTSTATUS> Status{STATUS_PENDING};
        std::atomic<ULONG_PTR> Information{0};
        std::atomic<bool> FreeOnCompletion{false};
        std::atomic<bool> Freed{false};
    };
    static NTSTATUS NTAPI Completed(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    Program& app_;
    const TestMount& mount_;
    PIRP irp_ = nullptr;
    EventContext* message_ = nullptr;
    ULONG serial_ = 0;
    std::shared_ptr<State> state_;
};

}  // namespace vintafs::test
