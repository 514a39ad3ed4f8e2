/*
 * Drives the bridge from both ends. AsyncCall issues one overlapped control request from a
 * program, keeping its event, status block and output in that program's memory, and reads the
 * result once the driver has finished it. ScriptedService holds an asynchronous handle on a
 * mount's volume and builds waits, replies and immediate calls on AsyncCall. ParkedRequest builds
 * an application's request and its message and parks it with RegisterPendingRequest. It records
 * each completion in state shared with its completion routine.
 */
#include "support/service.h"

#include <cstring>

#include "bridge/pending.h"
#include "platform/process.h"

namespace vintafs::test {

AsyncCall::AsyncCall(Program& program, HANDLE handle, ULONG code, const std::string& input, ULONG outputLength)
    : program_(program), handle_(handle), outputLength_(outputLength) {
    platform::ProcessScope scope(program_.Process());
    EXPECT_EQ(NtCreateEvent(&event_, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
    iosb_ = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    // Preset to pending, so Done reads false until the driver writes the status block.
    iosb_->Status = STATUS_PENDING;
    PVOID in = nullptr;
    if (!input.empty()) {
        in = platform::AllocateUserMemory(input.size());
        std::memcpy(in, input.data(), input.size());
    }
    if (outputLength != 0) {
        output_ = platform::AllocateUserMemory(outputLength);
    }
    // An immediate answer lands in issued_. STATUS_PENDING means the result will arrive later in
    // the status block and signal the event.
    issued_ = NtDeviceIoControlFile(handle_, event_, nullptr, nullptr, iosb_, code, in,
                                    static_cast<ULONG>(input.size()), output_, outputLength);
    // Only the input is freed here; the status block and output stay until the call is done.
    if (in != nullptr) {
        platform::FreeUserMemory(in);
    }
}

AsyncCall::~AsyncCall() {
    platform::ProcessScope scope(program_.Process());
    if (event_ != nullptr) {
        NtClose(event_);
    }
    // A call still pending keeps its buffers: they go with the process.
    if (Done()) {
        platform::FreeUserMemory(iosb_);
        if (output_ != nullptr) {
            platform::FreeUserMemory(output_);
        }
    }
}

bool AsyncCall::Done() const {
    // issued_ settles immediate answers. For a pending call, completion shows when the status
    // block leaves STATUS_PENDING.
    return issued_ != STATUS_PENDING || iosb_->Status != STATUS_PENDING;
}

NTSTATUS AsyncCall::Status() const {
    // An immediate STATUS_SUCCESS is returned as is, while an issued STATUS_PENDING defers to the
    // status block.
    return issued_ != STATUS_PENDING ? issued_ : iosb_->Status;
}

ULONG_PTR AsyncCall::Information() const {
    return iosb_->Information;
}

std::string AsyncCall::Output() const {
    if (output_ == nullptr || !Done()) {
        return {};
    }
    // The copy is capped at the buffer size: with Information 100 and an output length of 64, only
    // 64 bytes are returned.
    return std::string(static_cast<const char*>(output_), std::min<ULONG_PTR>(iosb_->Information, outputLength_));
}

NTSTATUS AsyncCall::Cancel() {
    platform::ProcessScope scope(program_.Process());
    auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    // NtCancelIoFile cancels only the calling thread's requests on the handle, which is why a call
    // must be issued and cancelled from one thread.
    NTSTATUS status = NtCancelIoFile(handle_, iosb);
    platform::FreeUserMemory(iosb);
    return status;
}

ScriptedService::ScriptedService(Program& service, const TestMount& mount) : service_(service) {
    Program::OpenArgs args;
    args.Options = 0;  // asynchronous: waits stay parked while the service goes on
    // Opening by the disk name reaches the volume through the VPB binding that Mount sets up.
    auto opened = service_.Open(mount.DiskName, args);
    EXPECT_EQ(opened.Status, STATUS_SUCCESS);
    volume_ = opened.Handle;
}

ScriptedService::~ScriptedService() {
    if (volume_ != nullptr) {
        service_.Close(volume_);
    }
}

std::unique_ptr<AsyncCall> ScriptedService::Wait(ULONG length) {
    return std::make_unique<AsyncCall>(service_, volume_, IOCTL_EVENT_WAIT, std::string(), length);
}

NTSTATUS ScriptedService::Reply(const EventInformation& reply, ULONG length) {
    std::string bytes(reinterpret_cast<const char*>(&reply), sizeof(reply));
    if (length != 0) {
        // A length below sizeof(reply) cuts the reply short and a larger one pads it with zeros; 0
        // sends it exactly.
        bytes.resize(length, '\0');
    }
    return Reply(bytes);
}

NTSTATUS ScriptedService::Reply(const std::string& bytes) {
    return Control(IOCTL_EVENT_REPLY, bytes, 0).first;
}

std::pair<NTSTATUS, std::string> ScriptedService::Control(ULONG code, const std::string& input, ULONG outputLength) {
    AsyncCall call(service_, volume_, code, input, outputLength);
    // If the driver parks the call instead, the destructor leaves its buffers to the process and
    // the output comes back empty.
    EXPECT_TRUE(call.Done()) << "a request the driver answers at once";
    return {call.Status(), call.Output()};
}

EventContext HeaderOf(const std::string& message) {
    EventContext header{};
    // A message shorter than the header fills only its first bytes; the rest stay zero.
    std::memcpy(&header, message.data(), std::min(message.size(), sizeof(header)));
    return header;
}

ParkedRequest::ParkedRequest(Program& app, const TestMount& mount, UCHAR major, ULONG appended)
    : app_(app), mount_(mount), state_(std::make_shared<State>()) {
    platform::ProcessScope scope(app_.Process());
    // The request is sized to the volume's stack and marked with a user-mode requestor and the
    // current thread, like a request from the application.
    irp_ = IoAllocateIrp(mount_.Volume->StackSize, FALSE);
    EXPECT_NE(irp_, nullptr);
    irp_->RequestorMode = UserMode;
    irp_->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
    next->MajorFunction = major;
    next->DeviceObject = mount_.Volume;
    // The completion routine holds its own reference to the state until it has run.
    IoSetCompletionRoutine(irp_, Completed, new std::shared_ptr<State>(state_), TRUE, TRUE, TRUE);
    // Makes the location just filled the current one, as IoCallDriver would before handing the
    // request to the volume.
    IoSetNextIrpStackLocation(irp_);
    if (major != IRP_MJ_CREATE) {
        // The request has no file object, so no operation's completion can take it: its reply is
        // completed with the reply's status alone, as for a major function without a completion.
        mount_.Dcb->Global->ReplyCompletion[major] = nullptr;
    }
    message_ = AllocateEventContext(mount_.Dcb, irp_, EVENT_CONTEXT_FIXED_LENGTH + appended, nullptr);
    EXPECT_NE(message_, nullptr);
    // The serial number is kept here because message_ is cleared once the request is parked.
    serial_ = message_->SerialNumber;
}

ParkedRequest::~ParkedRequest() {
    // A message that was never parked is still held here and is freed with this object.
    if (message_ != nullptr) {
        FreeEventContext(message_);
    }
    if (state_->Completions == 0) {
        // Freeing it would pull it from under whoever still holds it.
        ADD_FAILURE() << "a parked request was never completed";
        return;
    }
    // Freed is set when the completion routine already freed the request under FreeOnCompletion;
    // checking it keeps the request from being freed twice.
    if (!state_->Freed) {
        IoFreeIrp(irp_);
    }
}

void ParkedRequest::AttachFullMessage(EventContext* full) {
    IRP_FULL_MESSAGE_SLOT(irp_) = full;
}

NTSTATUS ParkedRequest::Park() {
    platform::ProcessScope scope(app_.Process());
    EventContext* message = message_;
    // message_ is cleared first, so the destructor no longer frees a message that has been handed
    // over.
    message_ = nullptr;
    NTSTATUS status = RegisterPendingRequest(mount_.Volume, irp_, message, 0);
    if (status != STATUS_PENDING) {
        // Not parked: the dispatch routine completes it.
        CompleteRequest(irp_, status, 0);
    }
    return status;
}

BOOLEAN ParkedRequest::Cancel() {
    platform::ProcessScope scope(app_.Process());
    return IoCancelIrp(irp_);
}

NTSTATUS NTAPI ParkedRequest::Completed(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    // context is the heap copy of the shared pointer made in the constructor. Deleting it below
    // drops only this routine's hold on the state, which the ParkedRequest still shares.
    auto* state = static_cast<std::shared_ptr<State>*>(context);
    (*state)->Status = irp->IoStatus.Status;
    (*state)->Information = irp->IoStatus.Information;
    (*state)->Completions++;
    if ((*state)->FreeOnCompletion) {
        (*state)->Freed = true;
        IoFreeIrp(irp);
    }
    delete state;
    // The request stays allocated until its ParkedRequest goes, so that a late cancellation of a
    // completed request finds it (and no cancel routine), as for a request the I/O manager still
    // holds.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace vintafs::test
