// Many parked requests (reads, writes, creates) raced by the service's replies and fetches, their
// issuers' cancellations, the service's waits and the unmount's cancellation of the whole list:
// every request is completed exactly once, and nothing (entry, message, full write message) is
// left behind — the verifier's leak checks at the end of the test say so. And a create's
// cancellation held at its most delicate point while its reply runs. Bounded in count; run under
// TSan as well.

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bridge/delivery.h"
#include "platform/threads.h"
#include "support/service.h"

namespace {

using namespace vintafs::test;

class BridgeConcurrency : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        // The reads and writes these tests park were made by no operation (they have no file
        // object): their replies go to the bridge's plain completion.
        Global()->ReplyCompletion[IRP_MJ_READ] = nullptr;
        Global()->ReplyCompletion[IRP_MJ_WRITE] = nullptr;
    }
};

EventInformation ReplyTo(ULONG serial, NTSTATUS status = STATUS_SUCCESS) {
    EventInformation reply{};
    reply.SerialNumber = serial;
    reply.Status = status;
    return reply;
}

TEST_F(BridgeConcurrency, EveryRequestIsCompletedExactlyOnceWhateverWins) {
    constexpr int kRounds = 3;
    constexpr int kRequests = 120;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestMount* mount = Mount();
        ASSERT_NE(mount, nullptr);
        auto service = std::make_unique<ScriptedService>(*service_, *mount);

        std::vector<std::unique_ptr<ParkedRequest>> requests;
        for (int i = 0; i < kRequests; i++) {
            bool write = i % 3 == 0;
            UCHAR major = write ? IRP_MJ_WRITE : i % 3 == 1 ? IRP_MJ_CREATE : IRP_MJ_READ;
            requests.push_back(std::make_unique<ParkedRequest>(*app_, *mount, major));
            if (write) {
                EventContext* full = AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH + 40000);
                full->SerialNumber = requests.back()->SerialNumber();
                requests.back()->AttachFullMessage(full);
            }
            ASSERT_EQ(requests.back()->Park(), STATUS_PENDING);
        }

        std::vector<ULONG> serials;
        for (const auto& request : requests) {
            serials.push_back(request->SerialNumber());
        }
        std::vector<std::thread> threads;
        // The service fetches each write's full message, then answers, in its own order.
        threads.push_back(platform::StartThread("replier", [&, round] {
            std::vector<ULONG> order = serials;
            std::shuffle(order.begin(), order.end(), std::mt19937(100 + round));
            for (ULONG serial : order) {
                std::string input(reinterpret_cast<const char*>(&serial), sizeof(serial));
                service->Control(IOCTL_EVENT_FETCH_WRITE, input, EVENT_CONTEXT_FIXED_LENGTH + 40000);
                EXPECT_EQ(service->Reply(ReplyTo(serial)), STATUS_SUCCESS);
            }
        }));
        // The issuers cancel a third of the requests.
        threads.push_back(platform::StartThread("canceller", [&, round] {
            std::mt19937 random(200 + round);
            for (auto& request : requests) {
                if (random() % 3 == 0) {
                    request->Cancel();
                }
            }
        }));
        // The service collects messages.
        std::vector<std::unique_ptr<AsyncCall>> waits;
        threads.push_back(platform::StartThread("waiter", [&] {
            for (int i = 0; i < 40; i++) {
                waits.push_back(service->Wait(512));
            }
        }));
        // The unmount's cancellation of the whole list, at once.
        threads.push_back(platform::StartThread("unmount", [&] {
            for (int i = 0; i < 3; i++) {
                CancelPendingIrps(&mount->Dcb->PendingIrp);
            }
        }));
        for (auto& thread : threads) {
            thread.join();
        }
        platform::clock::WaitForIdle();

        service.reset();
        Unmount(mount);
        for (const auto& request : requests) {
            EXPECT_EQ(request->Completions(), 1) << "serial " << request->SerialNumber();
            EXPECT_TRUE(request->Status() == STATUS_SUCCESS || request->Status() == STATUS_CANCELLED)
                << std::hex << request->Status();
        }
        for (const auto& wait : waits) {
            EXPECT_TRUE(wait->Done()) << "the unmount ends every parked wait";
        }
    }
}

// ---------------------------------------------------------------------------------------------
// A create's cancellation racing with its reply: the cancel routine has released the cancel spin
// lock and waits for the list locks (the test holds one) while the reply runs. Whoever completes
// the create frees it, as the I/O manager does; so only the cancel routine may complete it, and
// nothing may touch it after.

TEST_F(BridgeConcurrency, AReplyThatFindsACreateBeingCancelledLeavesItToTheCancelRoutine) {
    TestMount* mount = Mount();
    ASSERT_NE(mount, nullptr);
    auto service = std::make_unique<ScriptedService>(*service_, *mount);
    ParkedRequest create(*app_, *mount, IRP_MJ_CREATE);
    ASSERT_EQ(create.Park(), STATUS_PENDING);
    create.FreeOnCompletion();
    ULONG serial = create.SerialNumber();
    PIRP irp = create.Irp();

    std::atomic<int> held{0};
    std::thread holder = platform::StartThread("holder", [&] {
        KIRQL irql;
        KeAcquireSpinLock(&mount->Dcb->PendingRetry.SpinLock, &irql);
        held = 1;
        while (held.load() != 2) {
            std::this_thread::yield();
        }
        KeReleaseSpinLock(&mount->Dcb->PendingRetry.SpinLock, irql);
    });
    while (held.load() != 1) {
        std::this_thread::yield();
    }
    std::thread canceller = platform::StartThread("canceller", [&] { create.Cancel(); });
    // The cancellation has taken the cancel routine away: the routine is running up to the lock.
    while (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST) != nullptr) {
        std::this_thread::yield();
    }
    std::thread replier = platform::StartThread("replier", [&] {
        EXPECT_EQ(service->Reply(ReplyTo(serial, STATUS_SUCCESS)), STATUS_SUCCESS);
    });
    replier.join();
    EXPECT_FALSE(create.Completed()) << "the reply completed a create whose cancel routine runs";
    held = 2;
    holder.join();
    canceller.join();

    EXPECT_EQ(create.Completions(), 1);
    EXPECT_EQ(create.Status(), STATUS_CANCELLED);
    EXPECT_TRUE(IsListEmpty(&mount->Dcb->PendingIrp.ListHead));
    service.reset();
    Unmount(mount);
}

}  // namespace
