// The bridge end to end, through the service's user-mode calls: requests parked with their
// messages, the service's waits, delivery order and buffer sizes, replies (late, duplicate,
// short), cancellation from either side, large-write fetches, time-out resets, the create
// routines and the unmount's cancellation.

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "bridge/delivery.h"
#include "bridge/pending.h"
#include "base/control_blocks.h"
#include "platform/security.h"
#include "platform/threads.h"
#include "support/service.h"

namespace {

using namespace vintafs::test;

// Returns the reply record's raw bytes, the form the service's reply and control calls take.
// Because it is a plain string, a test can cut it with substr to send a record that is too short.
std::string Bytes(const EventInformation& reply) {
    return std::string(reinterpret_cast<const char*>(&reply), sizeof(reply));
}

// The reply is zero-initialised, so BufferLength is 0 and the reply carries no data. Only the
// serial number and the status are set. Tests that reuse it as a reset or token request pass 0 as
// the status.
EventInformation ReplyTo(ULONG serial, NTSTATUS status) {
    EventInformation reply{};
    reply.SerialNumber = serial;
    reply.Status = status;
    return reply;
}

// The user every test program runs as unless it says otherwise.
constexpr const char* kUser = "S-1-5-21-1-2-3-1001";

// An unmount notice about a mount of `owner` (no owner: a mount made in kernel mode).
EventContext* NoticeOf(const char* owner) {
    // The notice holds only the fixed part. A global wait that receives it reports 176 bytes.
    EventContext* notice = AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH);
    // With no owner, OwnerSid is left as the allocation made it. The owner-filter cases treat such
    // a notice as coming from a kernel-mode mount: only privileged waits receive it.
    if (owner != nullptr) {
        std::vector<UCHAR> sid = platform::security::Sid(owner);
        EVENT_MESSAGE_OF(notice)->OwnerSid = CopyPivraSid(sid.data());
    }
    return notice;
}

// Each test gets a mount whose delivery thread runs, and a scripted service acting as the mounting
// process on it. Tests that need a mount without a delivery thread make their own with
// MountOptions.
class BridgeTest : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        // The reads and writes these tests park were made by no operation (they have no file
        // object): their replies go to the bridge's plain completion.
        Global()->ReplyCompletion[IRP_MJ_READ] = nullptr;
        Global()->ReplyCompletion[IRP_MJ_WRITE] = nullptr;
        // This mount uses default options. The quiet mounts below are the ones that pass
        // DeliveryThread = false, so messages here can also be handed out by the delivery thread,
        // and tests call Settle to let it run.
        mount_ = Mount();
        ASSERT_NE(mount_, nullptr);
        service_side_ = std::make_unique<ScriptedService>(*service_, *mount_);
    }
    void TearDown() override {
        // The service's handle is closed before the base class tears the mount down. Tests that
        // unmount earlier reset it themselves first.
        service_side_.reset();
        MountTest::TearDown();
    }

    // Lets the delivery thread run until every thread waits again.
    static void Settle() { platform::clock::WaitForIdle(); }

    TestMount* mount_ = nullptr;
    std::unique_ptr<ScriptedService> service_side_;
};

TEST_F(BridgeTest, AWaitReceivesTheFirstOfTwoMessagesAndTheSecondWaits) {
    ParkedRequest first(*app_, *mount_, IRP_MJ_READ);
    ParkedRequest second(*app_, *mount_, IRP_MJ_WRITE, 10);
    ASSERT_EQ(first.Park(), STATUS_PENDING);
    ASSERT_EQ(second.Park(), STATUS_PENDING);
    // Serial numbers are numbered afresh on each mount, starting at 1, in the order the requests
    // are parked.
    EXPECT_EQ(first.SerialNumber(), 1u);
    EXPECT_EQ(second.SerialNumber(), 2u);

    auto wait = service_side_->Wait(4096);
    Settle();
    ASSERT_TRUE(wait->Done());
    EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
    // 176 is the fixed message length. A read carries no data behind it.
    EXPECT_EQ(wait->Information(), 176u);
    EventContext received = HeaderOf(wait->Output());
    EXPECT_EQ(received.SerialNumber, 1u);
    EXPECT_EQ(received.MountId, mount_->Dcb->MountId);
    EXPECT_EQ(received.MajorFunction, IRP_MJ_READ);
    // The message keeps the issuing process's id cut to 32 bits.
    EXPECT_EQ(received.ProcessId, static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(app_->Process()))));

    auto next = service_side_->Wait(4096);
    Settle();
    ASSERT_TRUE(next->Done());
    // 186 = 176 + the 10 data bytes the write was built with.
    EXPECT_EQ(next->Information(), 186u);
    EXPECT_EQ(HeaderOf(next->Output()).SerialNumber, 2u);

    EXPECT_FALSE(first.Completed()) << "delivery does not complete the request; the reply does";
    // Reply returns the status of the reply call itself. The request's own result is the status
    // carried in the reply, as the next two checks show.
    EXPECT_EQ(service_side_->Reply(ReplyTo(1, STATUS_SUCCESS)), STATUS_SUCCESS);
    EXPECT_EQ(service_side_->Reply(ReplyTo(2, STATUS_ACCESS_DENIED)), STATUS_SUCCESS);
    EXPECT_EQ(first.Status(), STATUS_SUCCESS);
    EXPECT_EQ(second.Status(), STATUS_ACCESS_DENIED);
}

TEST_F(BridgeTest, AWaitTooShortGetsNothingAndTheMessageWaitsForTheNext) {
    ParkedRequest request(*app_, *mount_, IRP_MJ_READ);
    ASSERT_EQ(request.Park(), STATUS_PENDING);
    // 100 bytes is less than the 176 the message needs. The wait is failed with no data, and the
    // message stays queued instead of being lost.
    auto tooShort = service_side_->Wait(100);
    Settle();
    ASSERT_TRUE(tooShort->Done());
    EXPECT_EQ(tooShort->Status(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(tooShort->Information(), 0u);

    auto enough = service_side_->Wait(512);
    Settle();
    ASSERT_TRUE(enough->Done());
    EXPECT_EQ(enough->Status(), STATUS_SUCCESS);
    EXPECT_EQ(HeaderOf(enough->Output()).SerialNumber, request.SerialNumber());
    service_side_->Reply(ReplyTo(request.SerialNumber(), STATUS_SUCCESS));
}

TEST_F(BridgeTest, MessagesLeaveInTheOrderTheyWereQueued) {
    std::vector<std::unique_ptr<ParkedRequest>> requests;
    for (int i = 0; i < 5; i++) {
        // All five are queued before any wait exists, so each one is handed out later by the
        // delivery thread.
        requests.push_back(std::make_unique<ParkedRequest>(*app_, *mount_, IRP_MJ_QUERY_INFORMATION));
        ASSERT_EQ(requests.back()->Park(), STATUS_PENDING);
    }
    std::vector<uint32_t> order;
    for (int i = 0; i < 5; i++) {
        auto wait = service_side_->Wait();
        Settle();
        ASSERT_TRUE(wait->Done());
        order.push_back(HeaderOf(wait->Output()).SerialNumber);
    }
    // FIFO: the serials come out 1 to 5, the order in which they were parked.
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    for (auto& request : requests) {
        service_side_->Reply(ReplyTo(request->SerialNumber(), STATUS_SUCCESS));
        EXPECT_EQ(request->Completions(), 1);
    }
}

TEST_F(BridgeTest, ACancelledWaitEndsAndTheNextMessageGoesToTheNextWait) {
    auto cancelled = service_side_->Wait();
    Settle();
    EXPECT_FALSE(cancelled->Done());
    // The cancel call itself succeeds and the wait ends as cancelled. The wait must also leave the
    // wait list, or the next message would be handed to a wait that is already gone.
    EXPECT_EQ(cancelled->Cancel(), STATUS_SUCCESS);
    ASSERT_TRUE(cancelled->Done());
    EXPECT_EQ(cancelled->Status(), STATUS_CANCELLED);

    ParkedRequest request(*app_, *mount_, IRP_MJ_READ);
    ASSERT_EQ(request.Park(), STATUS_PENDING);
    auto wait = service_side_->Wait();
    Settle();
    ASSERT_TRUE(wait->Done());
    EXPECT_EQ(HeaderOf(wait->Output()).SerialNumber, request.SerialNumber());
    service_side_->Reply(ReplyTo(request.SerialNumber(), STATUS_SUCCESS));
}

// A message whose queuing thread finds a parked wait and nothing queued ahead goes straight into
// that wait; the mount's delivery thread (not running here) is not needed, nor woken.
TEST_F(BridgeTest, AMessageGoesStraightToAParkedWaitWhenNothingIsQueuedAhead) {
    // With no delivery thread, anything delivered in this test is delivered on the thread that
    // parks the request.
    TestMount* quiet = Mount(MountOptions{.DeliveryThread = false});
    ASSERT_NE(quiet, nullptr);
    {
        ScriptedService service(*service_, *quiet);
        // The two waits are parked in this order. The 100-byte one is the oldest and is served
        // first.
        auto tooShort = service.Wait(100);
        auto wait = service.Wait(4096);
        EXPECT_FALSE(tooShort->Done());
        EXPECT_FALSE(wait->Done());
        // PendingEvent holds the service's waits. Its NotEmpty event wakes the delivery thread,
        // and a wait alone leaves it clear.
        EXPECT_EQ(KeReadStateEvent(&quiet->Dcb->PendingEvent.NotEmpty), 0)
            << "a wait with no message for it does not wake the delivery thread";

        ParkedRequest request(*app_, *quiet, IRP_MJ_READ);
        ASSERT_EQ(request.Park(), STATUS_PENDING);
        // Park alone has ended both waits. The too-short one is failed, as in the delivery
        // thread's pass, and the message then goes to the next wait.
        ASSERT_TRUE(tooShort->Done()) << "the oldest wait is served first, as the delivery thread serves it";
        EXPECT_EQ(tooShort->Status(), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(tooShort->Information(), 0u);
        ASSERT_TRUE(wait->Done());
        EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
        EXPECT_EQ(wait->Information(), 176u);
        EXPECT_EQ(HeaderOf(wait->Output()).SerialNumber, request.SerialNumber());
        // The handoff leaves nothing behind. The message queue (NotifyEvent) and its event are
        // both clear, and no wait remains in PendingEvent.
        EXPECT_TRUE(IsListEmpty(&quiet->Dcb->NotifyEvent.ListHead));
        EXPECT_EQ(KeReadStateEvent(&quiet->Dcb->NotifyEvent.NotEmpty), 0);
        EXPECT_TRUE(IsListEmpty(&quiet->Dcb->PendingEvent.ListHead));
        EXPECT_FALSE(request.Completed()) << "the reply completes the request";
        EXPECT_EQ(service.Reply(ReplyTo(request.SerialNumber(), STATUS_SUCCESS)), STATUS_SUCCESS);
        EXPECT_EQ(request.Status(), STATUS_SUCCESS);
    }
    Unmount(quiet);
}

// A message queued ahead (no wait was parked when it came) keeps its place: a later message is
// queued behind it even when a wait is parked by then, and the wait that arrives for the first one
// wakes the delivery thread, which hands them out in order.
TEST_F(BridgeTest, AMessageQueuedAheadKeepsItsPlaceBeforeALaterOne) {
    TestMount* quiet = Mount(MountOptions{.DeliveryThread = false});
    ASSERT_NE(quiet, nullptr);
    {
        ScriptedService service(*service_, *quiet);
        ParkedRequest first(*app_, *quiet, IRP_MJ_READ);
        ASSERT_EQ(first.Park(), STATUS_PENDING);
        // A message is already queued when this wait parks, so the wait is not served on the spot.
        // Instead the delivery thread's event is set.
        auto wait = service.Wait();
        EXPECT_FALSE(wait->Done()) << "messages queued before a wait are the delivery thread's";
        EXPECT_NE(KeReadStateEvent(&quiet->Dcb->PendingEvent.NotEmpty), 0) << "and it is woken for them";

        ParkedRequest second(*app_, *quiet, IRP_MJ_WRITE);
        // The wait is now parked, but a message sits ahead of this one. Serving the new message
        // directly would overtake the first, so it is queued behind it.
        ASSERT_EQ(second.Park(), STATUS_PENDING);
        EXPECT_FALSE(wait->Done()) << "the second message does not overtake the first";

        DeliverEvents(&quiet->Dcb->PendingEvent, &quiet->Dcb->NotifyEvent, FALSE);  // the delivery thread's pass
        ASSERT_TRUE(wait->Done());
        EXPECT_EQ(HeaderOf(wait->Output()).SerialNumber, first.SerialNumber());
        // The second message is still queued, so this wait parks too and waits for the next pass.
        auto next = service.Wait();
        EXPECT_FALSE(next->Done());
        DeliverEvents(&quiet->Dcb->PendingEvent, &quiet->Dcb->NotifyEvent, FALSE);
        ASSERT_TRUE(next->Done());
        EXPECT_EQ(HeaderOf(next->Output()).SerialNumber, second.SerialNumber());
        for (ParkedRequest* request : {&first, &second}) {
            EXPECT_EQ(service.Reply(ReplyTo(request->SerialNumber(), STATUS_SUCCESS)), STATUS_SUCCESS);
            EXPECT_EQ(request->Completions(), 1);
        }
    }
    Unmount(quiet);
}

TEST_F(BridgeTest, LateDuplicateAndUnknownRepliesAreAcceptedWithoutEffect) {
    ParkedRequest request(*app_, *mount_, IRP_MJ_READ);
    ASSERT_EQ(request.Park(), STATUS_PENDING);
    // The first reply completes the request with its status. Everything after it finds no parked
    // request with that serial.
    EXPECT_EQ(service_side_->Reply(ReplyTo(request.SerialNumber(), STATUS_END_OF_FILE)), STATUS_SUCCESS);
    EXPECT_EQ(request.Status(), STATUS_END_OF_FILE);
    EXPECT_EQ(service_side_->Reply(ReplyTo(request.SerialNumber(), STATUS_SUCCESS)), STATUS_SUCCESS);
    // Serial 999 names nothing. It is still accepted with success, so the service never learns
    // whether a request was still there.
    EXPECT_EQ(service_side_->Reply(ReplyTo(999, STATUS_SUCCESS)), STATUS_SUCCESS);
    EXPECT_EQ(request.Completions(), 1);
    EXPECT_EQ(request.Status(), STATUS_END_OF_FILE);

    // A request its issuer cancelled: the reply that comes later finds nothing.
    ParkedRequest cancelled(*app_, *mount_, IRP_MJ_READ);
    ASSERT_EQ(cancelled.Park(), STATUS_PENDING);
    // A read's cancel completes it at once and takes it off the list. The later reply therefore
    // finds nothing.
    EXPECT_TRUE(cancelled.Cancel());
    EXPECT_EQ(cancelled.Status(), STATUS_CANCELLED);
    EXPECT_EQ(service_side_->Reply(ReplyTo(cancelled.SerialNumber(), STATUS_SUCCESS)), STATUS_SUCCESS);
    EXPECT_EQ(cancelled.Completions(), 1);
    EXPECT_EQ(cancelled.Status(), STATUS_CANCELLED);
}

TEST_F(BridgeTest, AShortReplyIsRefusedAndTheRequestStaysForACorrectOne) {
    ParkedRequest request(*app_, *mount_, IRP_MJ_READ);
    ASSERT_EQ(request.Park(), STATUS_PENDING);
    EventInformation reply = ReplyTo(request.SerialNumber(), STATUS_SUCCESS);
    // The record is 48 bytes, and 47 is one byte short of it, so it is refused. The request stays
    // parked.
    EXPECT_EQ(service_side_->Reply(Bytes(reply).substr(0, 47)), STATUS_BUFFER_TOO_SMALL);
    // The record itself is whole, but its announced BufferLength runs past the bytes actually
    // sent, so it is refused the same way.
    reply.BufferLength = 100;  // announces more data than the 48 bytes sent
    EXPECT_EQ(service_side_->Reply(Bytes(reply)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(request.Completed());
    reply.BufferLength = 0;
    EXPECT_EQ(service_side_->Reply(Bytes(reply)), STATUS_SUCCESS);
    EXPECT_EQ(request.Completions(), 1);
}

TEST_F(BridgeTest, AReplyWhoseStatusNoCompletionPassesOnIsRefusedAndTheRequestStays) {
    ParkedRequest request(*app_, *mount_, IRP_MJ_READ);
    ASSERT_EQ(request.Park(), STATUS_PENDING);
    // STATUS_PENDING cannot finish a request. The reply is refused with INVALID_PARAMETER, and the
    // request stays parked, as the next check shows.
    EXPECT_EQ(service_side_->Reply(ReplyTo(request.SerialNumber(), STATUS_PENDING)), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(request.Completed());
    EXPECT_FALSE(IsListEmpty(&mount_->Dcb->PendingIrp.ListHead)) << "still parked for a corrected reply";
    EXPECT_EQ(service_side_->Reply(ReplyTo(request.SerialNumber(), STATUS_END_OF_FILE)), STATUS_SUCCESS);
    EXPECT_EQ(request.Completions(), 1);
    EXPECT_EQ(request.Status(), STATUS_END_OF_FILE);
}

TEST_F(BridgeTest, SerialNumberZeroNamesNoParkedRequest) {
    // Parked creates and waits carry serial number 0: no reply, reset or token request reaches them.
    ParkedRequest create(*app_, *mount_, IRP_MJ_CREATE);
    {
        // The completion runs in the issuing program's process, as the oplock package would call
        // it.
        platform::ProcessScope scope(app_->Process());
        create.Irp()->IoStatus.Status = STATUS_CANCELLED;
        // A failed oplock wait parks the create in PendingIrp with serial number 0.
        CreateOplockComplete(mount_->Volume, create.Irp());
    }
    // A reply with serial 0 does not reach the create parked with 0.
    EXPECT_EQ(service_side_->Reply(ReplyTo(0, STATUS_SUCCESS)), STATUS_SUCCESS);
    EXPECT_FALSE(create.Completed());
    // A token request with serial 0 is refused outright, unlike a reply, which is accepted with no
    // effect.
    EventInformation request = ReplyTo(0, 0);
    EXPECT_EQ(service_side_->Control(IOCTL_GET_ACCESS_TOKEN, Bytes(request), sizeof(request)).first,
              STATUS_INVALID_PARAMETER);
    service_side_.reset();
    // Only the unmount's cancellation completes the create, and it completes it exactly once.
    Unmount(mount_);
    EXPECT_EQ(create.Completions(), 1);
}

TEST_F(BridgeTest, ARequestCancelledBeforeItIsParkedIsRefused) {
    ParkedRequest request(*app_, *mount_, IRP_MJ_READ);
    request.Irp()->Cancel = TRUE;  // the issuer cancelled it while the dispatch was building it
    // Park itself completes a request whose Cancel flag is already set, and it returns the same
    // status. The caller must not complete it again.
    EXPECT_EQ(request.Park(), STATUS_CANCELLED);
    EXPECT_EQ(request.Completions(), 1);
    EXPECT_EQ(request.Status(), STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&mount_->Dcb->NotifyEvent.ListHead)) << "its message was freed, not queued";
}

TEST_F(BridgeTest, ARequestOnAVolumeGoingAwayIsRefusedAndItsMessageFreed) {
    ParkedRequest request(*app_, *mount_, IRP_MJ_READ);
    // The flag is set only around Park, and cleared right after so the rest of the test sees a
    // live volume.
    InterlockedOr(&mount_->Vcb->Flags, VCB_DISMOUNT_PENDING);
    EXPECT_EQ(request.Park(), STATUS_NO_SUCH_DEVICE);
    InterlockedAnd(&mount_->Vcb->Flags, ~VCB_DISMOUNT_PENDING);
    EXPECT_EQ(request.Status(), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(IsListEmpty(&mount_->Dcb->NotifyEvent.ListHead));
}

// The deadline of the one request parked in the mount's PendingIrp list.
LONGLONG ParkedDeadline(DCB* dcb) {
    // This assumes exactly one request is parked. It reads the list's head entry.
    EXPECT_FALSE(IsListEmpty(&dcb->PendingIrp.ListHead));
    return CONTAINING_RECORD(dcb->PendingIrp.ListHead.Flink, IrpEntry, ListEntry)->Deadline;
}

LONGLONG TicksFromNow(ULONG milliseconds) {
    LARGE_INTEGER now;
    KeQueryTickCount(&now);
    // The milliseconds are converted to 100-ns units (×10000) and then divided by the 100-ns
    // length of one tick. For example, 300000 ms with a 100000-unit tick gives 3,000,000,000 /
    // 100000 = 30000 ticks. The exact comparisons need the tick count not to move between the park
    // and the check.
    return now.QuadPart + static_cast<LONGLONG>(milliseconds) * 10000 / KeQueryTimeIncrement();
}

TEST_F(BridgeTest, DeadlinesFollowTheMountAndTheServiceCanMoveThem) {
    // The mount's time-out in milliseconds. A newly parked request's deadline is set this far from
    // now.
    mount_->Dcb->IrpTimeout = 300000;
    ParkedRequest request(*app_, *mount_, IRP_MJ_READ);
    ASSERT_EQ(request.Park(), STATUS_PENDING);
    EXPECT_EQ(ParkedDeadline(mount_->Dcb), TicksFromNow(300000));

    // The clock moves 10 s before the resets. Their deadlines then count from the new now, not
    // from the park.
    platform::clock::Advance(std::chrono::seconds(10));
    EventInformation reset = ReplyTo(request.SerialNumber(), 0);
    // A time-out above the mount's limit is capped to the limit, counted from the moment of the
    // reset.
    reset.Operation.Timeout = 1000000;  // more than the limit
    EXPECT_EQ(service_side_->Control(IOCTL_RESET_TIMEOUT, Bytes(reset), 0).first, STATUS_SUCCESS);
    EXPECT_EQ(ParkedDeadline(mount_->Dcb), TicksFromNow(300000));
    // A time-out within the limit is taken as given: the deadline moves to 20 s from now, earlier
    // than the one before.
    reset.Operation.Timeout = 20000;
    EXPECT_EQ(service_side_->Control(IOCTL_RESET_TIMEOUT, Bytes(reset), 0).first, STATUS_SUCCESS);
    EXPECT_EQ(ParkedDeadline(mount_->Dcb), TicksFromNow(20000));

    // Another serial number changes nothing; a record too short to hold the time-out is refused.
    reset.SerialNumber = 77;
    // An unknown serial is accepted with success but moves no deadline.
    EXPECT_EQ(service_side_->Control(IOCTL_RESET_TIMEOUT, Bytes(reset), 0).first, STATUS_SUCCESS);
    EXPECT_EQ(ParkedDeadline(mount_->Dcb), TicksFromNow(20000));
    // 19 bytes stops short of the time-out field, so the request is refused before any serial
    // number is looked up.
    EXPECT_EQ(service_side_->Control(IOCTL_RESET_TIMEOUT, Bytes(reset).substr(0, 19), 0).first,
              STATUS_BUFFER_TOO_SMALL);
    service_side_->Reply(ReplyTo(request.SerialNumber(), STATUS_SUCCESS));
}

// A full write message, as the write builds one for the service to fetch.
EventContext* FullWriteMessage(ULONG serial, ULONG dataLength) {
    EventContext* full = AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH + dataLength);
    full->SerialNumber = serial;
    full->MajorFunction = IRP_MJ_WRITE;
    // The data bytes are set to 0x5A, so the fetch can show the data arrived up to its last byte.
    std::memset(reinterpret_cast<uint8_t*>(full) + EVENT_CONTEXT_FIXED_LENGTH, 0x5A, dataLength);
    return full;
}

std::string SerialInput(ULONG serial) {
    // The fetch takes exactly a 4-byte serial number as input.
    return std::string(reinterpret_cast<const char*>(&serial), sizeof(serial));
}

TEST_F(BridgeTest, TheServiceFetchesALargeWriteOnceByItsSerialNumber) {
    ParkedRequest write(*app_, *mount_, IRP_MJ_WRITE);
    write.AttachFullMessage(FullWriteMessage(write.SerialNumber(), 40000));
    ASSERT_EQ(write.Park(), STATUS_PENDING);

    // 50000 bytes of output hold the whole message: 176 + 40000 = 40176 bytes.
    auto fetched = service_side_->Control(IOCTL_EVENT_FETCH_WRITE, SerialInput(write.SerialNumber()), 50000);
    EXPECT_EQ(fetched.first, STATUS_SUCCESS);
    ASSERT_EQ(fetched.second.size(), 176u + 40000u);
    EXPECT_EQ(HeaderOf(fetched.second).SerialNumber, write.SerialNumber());
    EXPECT_EQ(static_cast<uint8_t>(fetched.second.back()), 0x5A);

    // The message is gone once fetched; the write stays parked for its reply.
    EXPECT_EQ(service_side_->Control(IOCTL_EVENT_FETCH_WRITE, SerialInput(write.SerialNumber()), 50000).first,
              STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(write.Completed());
    // A fetch of a request that is not parked, and a fetch without a serial number.
    EXPECT_EQ(service_side_->Control(IOCTL_EVENT_FETCH_WRITE, SerialInput(4242), 50000).first, STATUS_CANCELLED);
    // Three bytes cannot hold the 4-byte serial.
    EXPECT_EQ(service_side_->Control(IOCTL_EVENT_FETCH_WRITE, std::string(3, '\0'), 50000).first,
              STATUS_BUFFER_TOO_SMALL);
    service_side_->Reply(ReplyTo(write.SerialNumber(), STATUS_SUCCESS));
    EXPECT_EQ(write.Completions(), 1);
}

TEST_F(BridgeTest, AFetchTooShortDiscardsTheFullMessage) {
    ParkedRequest write(*app_, *mount_, IRP_MJ_WRITE);
    write.AttachFullMessage(FullWriteMessage(write.SerialNumber(), 40000));
    ASSERT_EQ(write.Park(), STATUS_PENDING);
    // The message needs 40176 bytes and 1000 cannot hold them. Unlike a short wait, the failed
    // fetch drops the message, so the retry below finds nothing.
    EXPECT_EQ(service_side_->Control(IOCTL_EVENT_FETCH_WRITE, SerialInput(write.SerialNumber()), 1000).first,
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(service_side_->Control(IOCTL_EVENT_FETCH_WRITE, SerialInput(write.SerialNumber()), 50000).first,
              STATUS_INVALID_PARAMETER);
    // The write still needs its reply, and the reply completes it.
    service_side_->Reply(ReplyTo(write.SerialNumber(), STATUS_SUCCESS));
}

TEST_F(BridgeTest, TheUnmountCancelsEveryParkedRequestAndWaitAndFreesFullMessages) {
    ParkedRequest read(*app_, *mount_, IRP_MJ_READ);
    ParkedRequest write(*app_, *mount_, IRP_MJ_WRITE);
    write.AttachFullMessage(FullWriteMessage(write.SerialNumber(), 40000));
    ASSERT_EQ(read.Park(), STATUS_PENDING);
    ASSERT_EQ(write.Park(), STATUS_PENDING);
    // One wait takes the read's message; a second one is left parked behind the write's message,
    // which is too large for it.
    auto first = service_side_->Wait(4096);
    Settle();
    ASSERT_TRUE(first->Done());
    auto second = service_side_->Wait(4096);
    Settle();
    auto parked = service_side_->Wait(100);
    Settle();

    service_side_.reset();  // the service's handle closes; its parked waits stay
    // The unmount ends every parked request as cancelled, and frees the write's full message along
    // with it. The waits are left for the unmount to end and are not checked here.
    Unmount(mount_);
    EXPECT_EQ(read.Status(), STATUS_CANCELLED);
    EXPECT_EQ(write.Status(), STATUS_CANCELLED);
    EXPECT_EQ(read.Completions(), 1);
    EXPECT_EQ(write.Completions(), 1);
}

TEST_F(BridgeTest, OnlyTheMountingProcessActsAsTheService) {
    // Another program opens the volume and tries the service's requests.
    Program::OpenArgs args;
    args.Options = 0;
    // app_ is not the program that mounted the volume, so it can only open the volume as an
    // ordinary caller.
    auto opened = app_->Open(mount_->DiskName, args);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    for (ULONG code : {IOCTL_EVENT_WAIT, IOCTL_EVENT_REPLY, IOCTL_EVENT_FETCH_WRITE, IOCTL_RESET_TIMEOUT,
                       IOCTL_GET_ACCESS_TOKEN, IOCTL_EVENT_RELEASE}) {
        // Every service control from this handle is denied, whatever its input holds.
        AsyncCall call(*app_, opened.Handle, code, std::string(48, '\0'), 48);
        EXPECT_EQ(call.Status(), STATUS_ACCESS_DENIED) << std::hex << code;
    }
    app_->Close(opened.Handle);
}

TEST_F(BridgeTest, AGlobalWaitReceivesANoticeThroughAMountsDeliveryThread) {
    HANDLE global = nullptr;
    Program::OpenArgs args;
    args.Options = 0;
    // This is the driver's global device, not the mount. Waits on it receive the unmount notices
    // queued in Global()->NotifyService.
    auto opened = service_->Open(u"\\Device\\QuelmoVintaFS_2622", args);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    global = opened.Handle;
    // A global wait sends no input.
    AsyncCall wait(*service_, global, IOCTL_GLOBAL_EVENT_WAIT, std::string(), 4096);
    Settle();
    EXPECT_FALSE(wait.Done());

    EventContext* notice = NoticeOf(kUser);
    // sizeof includes the terminating null, so the string read back ends where it should.
    std::memcpy(notice->Operation.Unmount.DeviceName, L"\\Volume{X}", sizeof(L"\\Volume{X}"));
    QueueEventContext(&Global()->NotifyService, notice);
    Settle();
    ASSERT_TRUE(wait.Done());
    EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait.Information(), 176u);
    EventContext received = HeaderOf(wait.Output());
    EXPECT_EQ(received.Length, 176u);
    // Notices answer no request, so they carry serial number 0.
    EXPECT_EQ(received.SerialNumber, 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(received.Operation.Unmount.DeviceName)),
              u"\\Volume{X}");
    service_->Close(global);
}

// ---------------------------------------------------------------------------------------------
// Creates: their cancel routine never completes them; whoever takes the entry does.

TEST_F(BridgeTest, ACancelledCreateIsMarkedForTheTimeoutThreadAndCompletedOnceByItsTaker) {
    ParkedRequest create(*app_, *mount_, IRP_MJ_CREATE);
    ASSERT_EQ(create.Park(), STATUS_PENDING);
    // The event is cleared first, so the check below proves the cancel is what set it.
    KeClearEvent(&mount_->Dcb->TimeoutCheckEvent);
    EXPECT_TRUE(create.Cancel());
    EXPECT_FALSE(create.Completed()) << "the create's cancel routine does not complete it";
    // The create is still parked. Its cancel routine only marks it: deadline 0 makes it due at
    // once for the time-out thread, and its status is recorded for whoever takes the entry.
    IrpEntry* entry = CONTAINING_RECORD(mount_->Dcb->PendingIrp.ListHead.Flink, IrpEntry, ListEntry);
    EXPECT_EQ(entry->Deadline, 0);
    EXPECT_EQ(entry->AsyncStatus, STATUS_CANCELLED);
    EXPECT_NE(KeReadStateEvent(&mount_->Dcb->TimeoutCheckEvent), 0);

    // The reply races ahead of the time-out thread: it takes the create and completes it.
    EXPECT_EQ(service_side_->Reply(ReplyTo(create.SerialNumber(), STATUS_SUCCESS)), STATUS_SUCCESS);
    EXPECT_EQ(create.Completions(), 1);
}

TEST_F(BridgeTest, AFailedOplockWaitParksTheCreateDueAtOnce) {
    ParkedRequest create(*app_, *mount_, IRP_MJ_CREATE);
    {
        platform::ProcessScope scope(app_->Process());
        create.Irp()->IoStatus.Status = STATUS_CANCELLED;  // the oplock package's failure
        // The event is cleared inside the scope, before the completion, so the check after it
        // shows the failure woke the time-out thread.
        KeClearEvent(&mount_->Dcb->TimeoutCheckEvent);
        CreateOplockComplete(mount_->Volume, create.Irp());
    }
    ASSERT_FALSE(IsListEmpty(&mount_->Dcb->PendingIrp.ListHead));
    IrpEntry* entry = CONTAINING_RECORD(mount_->Dcb->PendingIrp.ListHead.Flink, IrpEntry, ListEntry);
    // This parked create answers no request for the service, so it has serial number 0 and no
    // reply can name it.
    EXPECT_EQ(entry->SerialNumber, 0u);
    // The failure is recorded on the entry for the time-out thread to complete the create with.
    EXPECT_NE(entry->AsyncStatus, 0);
    EXPECT_NE(KeReadStateEvent(&mount_->Dcb->TimeoutCheckEvent), 0) << "the time-out thread is woken";
    EXPECT_FALSE(create.Completed());
    service_side_.reset();
    Unmount(mount_);
    EXPECT_EQ(create.Completions(), 1);
    EXPECT_EQ(create.Status(), STATUS_CANCELLED);
}

TEST_F(BridgeTest, AFinishedOplockWaitDispatchesTheCreateAgain) {
    ParkedRequest create(*app_, *mount_, IRP_MJ_CREATE);
    {
        platform::ProcessScope scope(app_->Process());
        // A successful oplock wait queues the create in PendingRetry for the delivery thread to
        // dispatch again.
        create.Irp()->IoStatus.Status = STATUS_SUCCESS;
        CreateOplockComplete(mount_->Volume, create.Irp());
    }
    Settle();
    // The delivery thread dispatched it again; without a file object the create refuses it.
    ASSERT_TRUE(create.Completed());
    // The second dispatch fails on its own because there is no file object, not because of the
    // retry.
    EXPECT_EQ(create.Status(), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(IsListEmpty(&mount_->Dcb->PendingRetry.ListHead));
}

TEST_F(BridgeTest, ACreateCancelledWhileWaitingForItsRetryIsHandedToTheTimeoutCheck) {
    // A mount whose delivery thread does not run: the create stays in PendingRetry until cancelled.
    TestMount* quiet = Mount(MountOptions{.DeliveryThread = false});
    ParkedRequest create(*app_, *quiet, IRP_MJ_CREATE);
    // This file object, handle and FCB are enough for the retry to mark them. They live until the
    // end of the test, past the unmount that completes the create.
    FCB fcb{};
    CCB ccb{};
    ccb.Fcb = &fcb;
    FILE_OBJECT fileObject{};
    fileObject.FsContext2 = &ccb;
    IoGetCurrentIrpStackLocation(create.Irp())->FileObject = &fileObject;
    {
        platform::ProcessScope scope(app_->Process());
        create.Irp()->IoStatus.Status = STATUS_SUCCESS;
        CreateOplockComplete(quiet->Volume, create.Irp());
    }
    // These flags are set when the create is queued for its retry, before the second pass runs.
    EXPECT_NE(ccb.Flags & CCB_RETRY_CREATE, 0) << "the create's second pass is marked in its handle";
    EXPECT_NE(fcb.HistEvents & FCB_EVENT_RETRY_QUEUED, 0u);
    ASSERT_FALSE(IsListEmpty(&quiet->Dcb->PendingRetry.ListHead));

    KeClearEvent(&quiet->Dcb->TimeoutCheckEvent);
    EXPECT_TRUE(create.Cancel());
    EXPECT_FALSE(create.Completed());
    // The cancel routine takes the create out of PendingRetry and clears that list's event, since
    // the list is now empty.
    EXPECT_TRUE(IsListEmpty(&quiet->Dcb->PendingRetry.ListHead));
    EXPECT_EQ(KeReadStateEvent(&quiet->Dcb->PendingRetry.NotEmpty), 0);
    ASSERT_FALSE(IsListEmpty(&quiet->Dcb->PendingIrp.ListHead)) << "moved where the time-out thread looks";
    IrpEntry* entry = CONTAINING_RECORD(quiet->Dcb->PendingIrp.ListHead.Flink, IrpEntry, ListEntry);
    // The entry now belongs to PendingIrp. This is the list the time-out check scans, and the one
    // the unmount's cancellation of PendingIrp reaches.
    EXPECT_EQ(entry->IrpList, &quiet->Dcb->PendingIrp);
    EXPECT_EQ(entry->Deadline, 0);
    EXPECT_EQ(entry->AsyncStatus, STATUS_CANCELLED);
    EXPECT_NE(KeReadStateEvent(&quiet->Dcb->TimeoutCheckEvent), 0);

    Unmount(quiet);
    EXPECT_EQ(create.Completions(), 1);
}

// The service asks for the token of a create's requester: the handle it gets, in its own process,
// names the requester's token, the impersonated one when the requester impersonates.
TEST_F(BridgeTest, TheServiceGetsTheTokenOfAWaitingCreatesRequester) {
    // The same flow runs with the requester's primary token and then with an impersonated client.
    for (bool impersonating : {false, true}) {
        SCOPED_TRACE(impersonating ? "impersonating" : "primary token");
        PACCESS_TOKEN impersonation = nullptr;
        SECURITY_SUBJECT_CONTEXT subject{};
        ParkedRequest create(*app_, *mount_, IRP_MJ_CREATE);
        {
            platform::ProcessScope scope(app_->Process());
            if (impersonating) {
                platform::security::TokenOptions other;
                other.User = "S-1-5-21-9-9-9-2002";
                // The impersonation token is made for a different user, so the handle the service
                // receives can be told apart from the primary token.
                impersonation = platform::security::CreateToken(other);
                ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), impersonation, FALSE, FALSE,
                                              SecurityImpersonation),
                          STATUS_SUCCESS);
            }
            // The captured context keeps references to the client and primary tokens until
            // SeReleaseSubjectContext. Reverting after the capture does not change what was
            // captured.
            SeCaptureSubjectContext(&subject);
            if (impersonating) {
                PsRevertToSelf();
            }
        }
        // The create's security context points at these locals, so they must live until the create
        // is replied to, at the end of this iteration.
        ACCESS_STATE accessState{};
        accessState.SubjectSecurityContext = subject;
        IO_SECURITY_CONTEXT securityContext{};
        securityContext.AccessState = &accessState;
        IoGetCurrentIrpStackLocation(create.Irp())->Parameters.Create.SecurityContext = &securityContext;
        ASSERT_EQ(create.Park(), STATUS_PENDING);

        EventInformation request = ReplyTo(create.SerialNumber(), 0);
        // The output is one record, the size of the request.
        auto answer = service_side_->Control(IOCTL_GET_ACCESS_TOKEN, Bytes(request), sizeof(request));
        ASSERT_EQ(answer.first, STATUS_SUCCESS);
        ASSERT_EQ(answer.second.size(), sizeof(EventInformation));
        EventInformation returned{};
        std::memcpy(&returned, answer.second.data(), sizeof(returned));
        EXPECT_EQ(returned.SerialNumber, create.SerialNumber()) << "the rest of the record comes back as sent";
        // The handle is valid only in the service's process, so the query runs in its scope with
        // buffers taken from that process's user memory.
        HANDLE token = reinterpret_cast<HANDLE>(returned.Operation.AccessTokenHandle);
        {
            platform::ProcessScope scope(service_->Process());
            auto* user = static_cast<PTOKEN_USER>(platform::AllocateUserMemory(256));
            auto* length = static_cast<PULONG>(platform::AllocateUserMemory(sizeof(ULONG)));
            ASSERT_EQ(NtQueryInformationToken(token, TokenUser, user, 256, length), STATUS_SUCCESS);
            EXPECT_EQ(platform::security::SidString(user->User.Sid),
                      impersonating ? "S-1-5-21-9-9-9-2002"
                                    : platform::security::TokenUser(subject.PrimaryToken));
            EXPECT_EQ(NtClose(token), STATUS_SUCCESS);
        }
        EXPECT_EQ(service_side_->Reply(ReplyTo(create.SerialNumber(), STATUS_SUCCESS)), STATUS_SUCCESS);
        SeReleaseSubjectContext(&subject);
        if (impersonation != nullptr) {
            // This drops the reference that CreateToken returned.
            ObDereferenceObject(impersonation);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A list the unmount has emptied stays closed: whatever tries to park or queue in it afterwards is
// refused (and completed by its caller) instead of left where nobody will complete it. The unmount
// empties the lists after it marks the volume, so a request that passed the mark before it was set
// reaches a list that is already empty: these cases stand for that window.

TEST_F(BridgeTest, NothingIsParkedOrQueuedInAListTheUnmountHasEmptied) {
    struct Case {
        const char* What;
        // Each lambda first empties one list the way the unmount does, then tries to use that
        // list. It returns the status its caller would see.
        std::function<NTSTATUS(TestMount&)> Park;
    };
    std::vector<Case> cases = {
        {"a request for the service",
         [&](TestMount& mount) {
             // Emptying the list closes it. The read that follows is refused, and Park completes
             // it itself.
             CancelPendingIrps(&mount.Dcb->PendingIrp);
             ParkedRequest request(*app_, mount, IRP_MJ_READ);
             NTSTATUS status = request.Park();
             EXPECT_EQ(request.Completions(), 1);
             return status;
         }},
        {"a wait of the service",
         [&](TestMount& mount) {
             CancelPendingIrps(&mount.Dcb->PendingEvent);
             ScriptedService service(*service_, mount);
             auto wait = service.Wait();
             EXPECT_TRUE(wait->Done());
             // A wait that parked after all reports STATUS_PENDING here, which fails the check,
             // instead of having its unfinished status read.
             return wait->Done() ? wait->Status() : STATUS_PENDING;
         }},
        {"a create to dispatch again",
         [&](TestMount& mount) {
             CancelPendingIrps(&mount.Dcb->PendingRetry);
             ParkedRequest create(*app_, mount, IRP_MJ_CREATE);
             platform::ProcessScope scope(app_->Process());
             create.Irp()->IoStatus.Status = STATUS_SUCCESS;
             CreateOplockComplete(mount.Volume, create.Irp());
             // The create is refused and completed by the oplock completion itself, not left in
             // the closed retry list.
             EXPECT_EQ(create.Completions(), 1);
             return create.Status();
         }},
        {"a create whose oplock wait failed",
         [&](TestMount& mount) {
             CancelPendingIrps(&mount.Dcb->PendingIrp);
             ParkedRequest create(*app_, mount, IRP_MJ_CREATE);
             platform::ProcessScope scope(app_->Process());
             create.Irp()->IoStatus.Status = STATUS_CANCELLED;
             CreateOplockComplete(mount.Volume, create.Irp());
             EXPECT_EQ(create.Completions(), 1);
             return create.Status();
         }},
        {"a message",
         [&](TestMount& mount) {
             // DiscardEventMessages closes the message queue. QueueEventContext then returns FALSE
             // and the queue stays empty.
             DiscardEventMessages(&mount.Dcb->NotifyEvent);
             BOOLEAN queued = QueueEventContext(&mount.Dcb->NotifyEvent, AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH));
             EXPECT_TRUE(IsListEmpty(&mount.Dcb->NotifyEvent.ListHead));
             return queued ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
         }},
    };
    // The fixture's service is closed before the loop. Each case uses its own quiet mount and,
    // where it needs one, its own service, so one closed list cannot leak into the next case.
    service_side_.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        TestMount* mount = Mount(MountOptions{.DeliveryThread = false});
        ASSERT_NE(mount, nullptr);
        EXPECT_EQ(c.Park(*mount), STATUS_NO_SUCH_DEVICE);
        Unmount(mount);
    }
}

TEST_F(BridgeTest, AGlobalWaitParkedAfterTheUnloadEmptiedTheListIsRefused) {
    // Once the global wait list is emptied, it refuses any later global wait on the spot.
    CancelPendingIrps(&Global()->PendingService);
    Program::OpenArgs args;
    args.Options = 0;
    auto opened = service_->Open(u"\\Device\\QuelmoVintaFS_2622", args);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    AsyncCall wait(*service_, opened.Handle, IOCTL_GLOBAL_EVENT_WAIT, std::string(), 4096);
    ASSERT_TRUE(wait.Done());
    EXPECT_EQ(wait.Status(), STATUS_NO_SUCH_DEVICE);
    service_->Close(opened.Handle);
}

// ---------------------------------------------------------------------------------------------
// Unmount notices reach the global waits of the user whose mount it was, and privileged ones.

TEST_F(BridgeTest, AnUnmountNoticeReachesOnlyWaitsOfItsOwnerAndOfPrivilegedCallers) {
    // Another user is the notice owner's neighbour, differing only in the last number. The
    // administrator is a third user with the administrator flag.
    platform::security::TokenOptions other{.User = "S-1-5-21-1-2-3-1002"};
    platform::security::TokenOptions administrator{.User = "S-1-5-21-1-2-3-1003", .Administrator = true};
    struct Case {
        const char* Waiter;
        platform::security::TokenOptions Token;
        const char* Owner;  // of the notice; null for a mount made in kernel mode
        bool Receives;
    };
    const Case cases[] = {
        {"the owner", {}, kUser, true},
        {"another user", other, kUser, false},
        {"an administrator", administrator, kUser, true},
        {"the system", platform::security::LocalSystem(), kUser, true},
        {"a user, for a kernel mount", {}, nullptr, false},
        {"an administrator, for a kernel mount", administrator, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Waiter);
        // A separate program runs under each case's token. A default token means kUser.
        Program waiter("waiter", 1, c.Token);
        Program::OpenArgs args;
        args.Options = 0;
        auto opened = waiter.Open(u"\\Device\\QuelmoVintaFS_2622", args);
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        {
            AsyncCall wait(waiter, opened.Handle, IOCTL_GLOBAL_EVENT_WAIT, std::string(), 4096);
            // The notice is queued after the wait is parked, so delivery alone decides whether
            // this wait gets it.
            QueueEventContext(&Global()->NotifyService, NoticeOf(c.Owner));
            Settle();
            EXPECT_EQ(wait.Done(), c.Receives);
            if (wait.Done()) {
                EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
                EXPECT_EQ(wait.Information(), 176u);
                EXPECT_TRUE(IsListEmpty(&Global()->NotifyService.ListHead));
            } else {
                // A notice this waiter may not have is not dropped. It stays queued.
                EXPECT_FALSE(IsListEmpty(&Global()->NotifyService.ListHead)) << "kept for a waiter who may have it";
                EXPECT_EQ(wait.Cancel(), STATUS_SUCCESS);
                Settle();
                EXPECT_EQ(wait.Status(), STATUS_CANCELLED);
            }
        }
        // A privileged wait takes whatever is left, so that every case starts with an empty queue.
        if (!c.Receives) {
            // A LocalSystem wait may take any notice, so it drains the queue.
            Program system("system", 1, platform::security::LocalSystem());
            auto handle = system.Open(u"\\Device\\QuelmoVintaFS_2622", args);
            AsyncCall drain(system, handle.Handle, IOCTL_GLOBAL_EVENT_WAIT, std::string(), 4096);
            Settle();
            EXPECT_TRUE(drain.Done());
            system.Close(handle.Handle);
        }
        waiter.Close(opened.Handle);
    }
}

// Notices are queued oldest first: one for kUser, then one for the waiter's own user.
TEST_F(BridgeTest, ANoticeNobodyMayHaveYetDoesNotHoldBackTheNoticesBehindIt) {
    platform::security::TokenOptions other{.User = "S-1-5-21-1-2-3-1002"};
    Program waiter("other", 1, other);
    Program::OpenArgs args;
    args.Options = 0;
    auto opened = waiter.Open(u"\\Device\\QuelmoVintaFS_2622", args);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    QueueEventContext(&Global()->NotifyService, NoticeOf(kUser));
    EventContext* mine = NoticeOf(other.User.c_str());
    mine->MountId = 7;
    QueueEventContext(&Global()->NotifyService, mine);
    AsyncCall wait(waiter, opened.Handle, IOCTL_GLOBAL_EVENT_WAIT, std::string(), 4096);
    Settle();
    ASSERT_TRUE(wait.Done());
    // The wait skips a notice it may not have and takes the next one it may. The skipped notice
    // keeps its place.
    EXPECT_EQ(HeaderOf(wait.Output()).MountId, 7u) << "its own notice, past the one it may not have";
    waiter.Close(opened.Handle);

    // The first notice is still there for its owner.
    auto mineOpened = service_->Open(u"\\Device\\QuelmoVintaFS_2622", args);
    AsyncCall ownerWait(*service_, mineOpened.Handle, IOCTL_GLOBAL_EVENT_WAIT, std::string(), 4096);
    Settle();
    EXPECT_TRUE(ownerWait.Done());
    service_->Close(mineOpened.Handle);
}

}  // namespace
