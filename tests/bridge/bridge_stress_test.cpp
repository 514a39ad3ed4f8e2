// Many parked requests raced by the service's replies and fetches, their issuers' cancellations,
// the service's waits and the unmount's cancellation of the whole list: every request is completed
// exactly once, and nothing (entry, message, full write message) is left behind — the verifier's
// leak checks at the end of the test say so. Bounded in count; run under TSan as well.

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "bridge/delivery.h"
#include "platform/threads.h"
#include "support/service.h"

namespace {

using namespace vintafs::test;

class BridgeConcurrency : public MountTest {};

EventInformation ReplyTo(ULONG serial) {
    EventInformation reply{};
    reply.SerialNumber = serial;
    reply.Status = STATUS_SUCCESS;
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
            requests.push_back(std::make_unique<ParkedRequest>(*app_, *mount, write ? IRP_MJ_WRITE : IRP_MJ_READ));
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

}  // namespace
