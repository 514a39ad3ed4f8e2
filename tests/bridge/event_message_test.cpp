// Messages to the service: the block and header of a new message, the serial numbers of a mount
// (also from many threads at once), queueing, and the length check of the service's replies.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "bridge/event_message.h"
#include "base/control_blocks.h"
#include "platform/pool.h"
#include "platform/process.h"
#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;

// Each test gets a fresh mount block: its serial counter starts at zero and its notify list is
// empty. Tests that build requests free them with IoFreeIrp themselves.
class EventMessageTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        dcb_ = std::make_unique<DCB>();
        dcb_->Identifier = {DCB_IDENTIFIER_TYPE, sizeof(DCB)};
        // MountId 7 is the value the header test expects every message of this mount to carry.
        dcb_->MountId = 7;
        // The notify list starts empty with its NotEmpty event clear, which the queueing test
        // checks before it queues anything.
        InitializeIrpList(&dcb_->NotifyEvent);
    }

    // A request whose current stack location carries the given codes and flags.
    PIRP BuildIrp(UCHAR major, UCHAR minor, UCHAR flags) {
        // The request has one stack location. A fresh IRP's current location lies past its last
        // one, so IoSetNextIrpStackLocation is needed to make that location current before the
        // fields below are written into it.
        PIRP irp = IoAllocateIrp(1, FALSE);
        EXPECT_NE(irp, nullptr);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION irpSp = IoGetCurrentIrpStackLocation(irp);
        irpSp->MajorFunction = major;
        irpSp->MinorFunction = minor;
        irpSp->Flags = flags;
        // The request is tied to the calling thread, as one issued by that thread would be.
        irp->Tail.Overlay.Thread = PsGetCurrentThread();
        return irp;
    }

    std::unique_ptr<DCB> dcb_;
};

TEST_F(EventMessageTest, AnUnmountNoticeIsAZeroedFixedMessageWithItsLength) {
    // Pool usage under the tag is sampled before and after. The message must take exactly one
    // block and give it back when freed.
    auto before = platform::pool::Usage(PIVRA_POOL_TAG);
    EventContext* notice = AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, before.Blocks + 1);

    // The EventContext handed out lives inside an EventMessage, and EVENT_MESSAGE_OF goes back
    // from the context to that enclosing block.
    EventMessage* block = EVENT_MESSAGE_OF(notice);
    // A list entry linked to itself is initialized and on no queue yet.
    EXPECT_EQ(block->ListEntry.Flink, &block->ListEntry);
    EXPECT_EQ(block->ListEntry.Blink, &block->ListEntry);
    EXPECT_EQ(block->DeliveryEvent, nullptr);
    EXPECT_EQ(notice->Length, 176u);
    // The first four bytes hold Length (176 for EVENT_CONTEXT_FIXED_LENGTH here), so the zero
    // check starts after them.
    std::vector<uint8_t> zeros(176 - 4, 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(notice) + 4, zeros.data(), zeros.size()), 0)
        << "every field but Length is zero";
    FreeEventContext(notice);
    EXPECT_EQ(platform::pool::Usage(PIVRA_POOL_TAG).Blocks, before.Blocks);
}

TEST_F(EventMessageTest, AMessageHoldsWhatItsOperationAppends) {
    EventContext* message = AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH + 4096);
    ASSERT_NE(message, nullptr);
    // The length counts both parts: 176 for the fixed part plus the 4096 appended bytes gives
    // 4272.
    EXPECT_EQ(message->Length, 176u + 4096u);
    // The whole length is the message's own (ASan would report a write past the block).
    std::memset(reinterpret_cast<uint8_t*>(message) + 176, 0xAB, 4096);
    FreeEventContext(message);
}

TEST_F(EventMessageTest, ImpossibleLengthsAndMissingMemoryGiveNoMessage) {
    // Zero and one byte less than the fixed length are too short for the header, and MAXULONG gets
    // no message either.
    EXPECT_EQ(AllocateEventMessage(0), nullptr);
    EXPECT_EQ(AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH - 1), nullptr);
    EXPECT_EQ(AllocateEventMessage(MAXULONG), nullptr);
    // For the rest of this test, allocations under the pool tag fail. Both the bare message and
    // the full context below run into that failure.
    platform::fault::Scoped failure(platform::fault::FailTag(PIVRA_POOL_TAG));
    EXPECT_EQ(AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH), nullptr);
    PIRP irp = BuildIrp(IRP_MJ_READ, 0, 0);
    EXPECT_EQ(AllocateEventContext(dcb_.get(), irp, EVENT_CONTEXT_FIXED_LENGTH, nullptr), nullptr);
    // The counter is still zero, so the next message that succeeds would still be number 1.
    EXPECT_EQ(dcb_->SerialNumber, 0) << "a message that could not be made uses no serial number";
    IoFreeIrp(irp);
}

TEST_F(EventMessageTest, TheHeaderComesFromTheRequestTheHandleAndTheMount) {
    // The request is built while a separate process is current. The message's ProcessId can then
    // be compared with that process's id and shown to be nonzero.
    PEPROCESS process = platform::CreateProcess("requester");
    {
        platform::ProcessScope scope(process);
        PIRP irp = BuildIrp(IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY, SL_RESTART_SCAN | SL_INDEX_SPECIFIED);
        CCB ccb{};
        ccb.Flags = CCB_OPENED | CCB_DELETE_ON_CLOSE;

        // Both messages come from the same request, but only the first has a CCB. This separates
        // what a message takes from the handle from what it takes from the request.
        EventContext* first = AllocateEventContext(dcb_.get(), irp, EVENT_CONTEXT_FIXED_LENGTH + 10, &ccb);
        EventContext* second = AllocateEventContext(dcb_.get(), irp, EVENT_CONTEXT_FIXED_LENGTH, nullptr);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);

        // The 176-byte fixed part plus the 10 extra bytes that were asked for.
        EXPECT_EQ(first->Length, 186u);
        EXPECT_EQ(first->MountId, 7u);
        EXPECT_EQ(first->SerialNumber, 1u) << "the first message of a mount is number 1";
        EXPECT_EQ(first->ProcessId, static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())));
        EXPECT_NE(first->ProcessId, 0u);
        EXPECT_EQ(first->MajorFunction, IRP_MJ_DIRECTORY_CONTROL);
        EXPECT_EQ(first->MinorFunction, IRP_MN_QUERY_DIRECTORY);
        // Flags are the stack location's flags, widened to 32 bits.
        EXPECT_EQ(first->Flags, static_cast<uint32_t>(SL_RESTART_SCAN | SL_INDEX_SPECIFIED));
        EXPECT_EQ(first->FileFlags, static_cast<uint32_t>(CCB_OPENED | CCB_DELETE_ON_CLOSE));
        EXPECT_EQ(first->Context, 0u);
        EXPECT_EQ(first->Reserved1, 0u);
        EXPECT_EQ(first->Reserved2, 0u);

        EXPECT_EQ(second->SerialNumber, 2u);
        EXPECT_EQ(second->FileFlags, 0u) << "a request without a handle carries no file flags";

        FreeEventContext(first);
        FreeEventContext(second);
        IoFreeIrp(irp);
    }
    platform::DestroyProcess(process);
}

TEST_F(EventMessageTest, SerialNumbersWrapWithoutFurtherChecks) {
    PIRP irp = BuildIrp(IRP_MJ_WRITE, 0, 0);
    // A fresh mount's first message gets 1, so each message takes the counter plus one. Starting
    // from 0xFFFFFFFE, the next three messages are therefore 0xFFFFFFFF, 0 and 1: zero is handed
    // out like any other number.
    dcb_->SerialNumber = static_cast<LONG>(0xFFFFFFFEu);
    std::vector<uint32_t> serials;
    for (int i = 0; i < 3; i++) {
        EventContext* message = AllocateEventContext(dcb_.get(), irp, EVENT_CONTEXT_FIXED_LENGTH, nullptr);
        ASSERT_NE(message, nullptr);
        serials.push_back(message->SerialNumber);
        FreeEventContext(message);
    }
    EXPECT_EQ(serials, (std::vector<uint32_t>{0xFFFFFFFFu, 0u, 1u}));
    IoFreeIrp(irp);
}

TEST_F(EventMessageTest, QueuedMessagesWaitInOrderAndSetTheListEvent) {
    EXPECT_EQ(KeReadStateEvent(&dcb_->NotifyEvent.NotEmpty), 0);
    std::vector<EventContext*> queued;
    for (int i = 0; i < 3; i++) {
        EventContext* message = AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH);
        ASSERT_NE(message, nullptr);
        // The serial numbers are set by hand only to tell the messages apart after they are
        // dequeued.
        message->SerialNumber = static_cast<uint32_t>(i + 1);
        QueueEventContext(&dcb_->NotifyEvent, message);
        queued.push_back(message);
    }
    EXPECT_NE(KeReadStateEvent(&dcb_->NotifyEvent.NotEmpty), 0);

    std::vector<uint32_t> order;
    // Messages are taken from the head and freed until the list is empty, so nothing is left
    // allocated. Head-first removal yields 1, 2, 3 only if the queue is first-in, first-out.
    while (!IsListEmpty(&dcb_->NotifyEvent.ListHead)) {
        EventMessage* block = CONTAINING_RECORD(RemoveHeadList(&dcb_->NotifyEvent.ListHead), EventMessage, ListEntry);
        order.push_back(block->Context.SerialNumber);
        FreeEventContext(&block->Context);
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
}

// The length check of a reply, with the reply in a buffer of exactly the length given, so that a
// read beyond it is reported.
struct ReplyCase {
    const char* name;
    // The reply length passed to the check.
    ULONG inputLength;
    // The value stored in the reply's BufferLength field.
    uint32_t bufferLength;
    NTSTATUS expected;
};

TEST_F(EventMessageTest, RepliesShorterThanTheirFixedPartOrTheirDataAreRefused) {
    // The table's numbers show the rule. A reply must cover the 48-byte fixed part and also 36
    // bytes plus BufferLength. For example, 48 bytes hold 12 data bytes (36 + 12 = 48) but not 13.
    // In 32-bit arithmetic, 36 + 0xFFFFFFF0 wraps to 20, which is below 48, so the last case
    // expects refusal where a wrapped sum would have passed.
    const ReplyCase cases[] = {
        {"empty", 0, 0, STATUS_BUFFER_TOO_SMALL},
        {"header without the fixed part", 36, 0, STATUS_BUFFER_TOO_SMALL},
        {"one byte short of the fixed part", 47, 0, STATUS_BUFFER_TOO_SMALL},
        {"fixed part, no data", 48, 0, STATUS_SUCCESS},
        {"fixed part holding 12 data bytes", 48, 12, STATUS_SUCCESS},
        {"fixed part claiming 13 data bytes", 48, 13, STATUS_BUFFER_TOO_SMALL},
        {"exactly its data", 36 + 500, 500, STATUS_SUCCESS},
        {"one byte short of its data", 36 + 499, 500, STATUS_BUFFER_TOO_SMALL},
        {"more than its data", 1000, 500, STATUS_SUCCESS},
        {"a length that would wrap", 48, 0xFFFFFFF0u, STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is exactly inputLength bytes (one byte when the length is zero), so
        // AddressSanitizer reports any read past the reply.
        auto storage = std::make_unique<uint8_t[]>(std::max<ULONG>(c.inputLength, 1));
        // BufferLength is written only when the reply reaches past the header. Shorter replies
        // must be refused without that field being read.
        if (c.inputLength >= EVENT_INFORMATION_HEADER_LENGTH) {
            std::memcpy(storage.get() + offsetof(EventInformation, BufferLength), &c.bufferLength, 4);
        }
        EXPECT_EQ(CheckEventInformationLength(reinterpret_cast<EventInformation*>(storage.get()), c.inputLength),
                  c.expected);
    }
    // A null reply is refused even with a length that would otherwise pass.
    EXPECT_EQ(CheckEventInformationLength(nullptr, 48), STATUS_BUFFER_TOO_SMALL);
}

// Many threads take serial numbers of one mount at once: each number is given exactly once.
struct SerialWorker {
    DCB* Dcb;
    PIRP Irp;
    int Count;
    // Each worker collects into its own vector, so the threads share only the DCB and the IRP.
    std::vector<uint32_t> Serials;
};

// Failed allocations are skipped, not retried. The total count checked afterwards catches them.
VOID NTAPI TakeSerialNumbers(PVOID context) {
    auto* worker = static_cast<SerialWorker*>(context);
    for (int i = 0; i < worker->Count; i++) {
        EventContext* message = AllocateEventContext(worker->Dcb, worker->Irp, EVENT_CONTEXT_FIXED_LENGTH, nullptr);
        if (message != nullptr) {
            worker->Serials.push_back(message->SerialNumber);
            FreeEventContext(message);
        }
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

class EventMessageConcurrency : public EventMessageTest {};

TEST_F(EventMessageConcurrency, ConcurrentMessagesNeverShareASerialNumber) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 400;
    PIRP irp = BuildIrp(IRP_MJ_READ, 0, 0);
    // Every worker is a copy of one value, each with its own empty Serials.
    std::vector<SerialWorker> workers(kThreads, SerialWorker{dcb_.get(), irp, kPerThread, {}});
    std::vector<PETHREAD> threads;
    for (auto& worker : workers) {
        threads.push_back(vintafs::test::StartSystemThread(TakeSerialNumbers, &worker));
    }
    for (PETHREAD thread : threads) {
        // Each thread must end before its vector is read. The thread object pointer is released
        // after the wait.
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObfDereferenceObject(thread);
    }
    std::vector<uint32_t> all;
    for (const auto& worker : workers) {
        all.insert(all.end(), worker.Serials.begin(), worker.Serials.end());
    }
    // After sorting, 1600 numbers that match 1..1600 one for one prove that none was given twice
    // and none was skipped.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    for (size_t i = 0; i < all.size(); i++) {
        ASSERT_EQ(all[i], i + 1) << "serial numbers are 1..n, each once";
    }
    IoFreeIrp(irp);
}

}  // namespace
