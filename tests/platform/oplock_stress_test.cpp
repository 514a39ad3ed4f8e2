// The oplock package under contention: in each round a holder's oplock is broken by a queued
// write and a blocking read while other threads acknowledge the break, close the holder's handle
// and cancel the requests and the waiting operations. Every control request completes exactly
// once, every queued operation resumes exactly once and every blocking check returns.

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "oplock_support.h"
#include "platform/threads.h"

namespace {

using vintafs::test::Ask;
using vintafs::test::LevelOf;
using vintafs::test::OplockFixture;
using vintafs::test::Sent;

class OplockConcurrencyTest : public OplockFixture {};

TEST_F(OplockConcurrencyTest, BreaksRaceAcknowledgementsCleanupsAndCancels) {
    constexpr int kRounds = 120;
    std::atomic<int> blockingReturned{0};
    for (int round = 0; round < kRounds; round++) {
        std::minstd_rand random(static_cast<unsigned>(round + 1));
        bool granular = random() % 2;
        Sent& holder = Granted(&a_, granular ? Ask::RWH : Ask::Batch);
        std::atomic<Sent*> queued{nullptr};
        std::atomic<Sent*> ack{nullptr};
        int ackKind = static_cast<int>(random() % 3);
        unsigned cancelChoice = random() % 4;

        std::vector<std::thread> threads;
        threads.push_back(platform::StartThread("writer", [&] {
            Sent& write = NewIrp(&b_, IRP_MJ_WRITE);
            queued = &write;
            Queue(write);
        }));
        std::thread reader = platform::StartThread("reader", [&] {
            Sent& read = NewIrp(&c_, IRP_MJ_READ);
            NTSTATUS status = FsRtlCheckOplock(&oplock_, read.Irp, nullptr, nullptr, nullptr);
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << std::hex << status;
            blockingReturned++;
        });
        threads.push_back(platform::StartThread("acknowledger", [&] {
            Sent* sent;
            if (granular) {
                sent = &AckLevel(&a_, ackKind == 0 ? 0 : LevelOf(Ask::RH),
                                 ackKind == 2 ? REQUEST_OPLOCK_INPUT_FLAG_COMPLETE_ACK_ON_CLOSE : 0);
            } else {
                static const ULONG codes[] = {FSCTL_OPLOCK_BREAK_ACKNOWLEDGE, FSCTL_OPLOCK_BREAK_ACK_NO_2,
                                              FSCTL_OPBATCH_ACK_CLOSE_PENDING};
                sent = &Fsctl(&a_, codes[ackKind]);
            }
            ack = sent;
        }));
        threads.push_back(platform::StartThread("closer", [&] { Cleanup(&a_); }));
        threads.push_back(platform::StartThread("canceller", [&] {
            if (cancelChoice & 1) {
                IoCancelIrp(holder.Irp);
            }
            if (Sent* write = queued.load(); write != nullptr && (cancelChoice & 2)) {
                IoCancelIrp(write->Irp);
            }
            if (Sent* acked = ack.load(); acked != nullptr) {
                IoCancelIrp(acked->Irp);
            }
        }));
        for (auto& thread : threads) {
            thread.join();
        }
        // Whatever is left ends with the handles; the blocked read then returns.
        Cleanup(&a_);
        Cleanup(&b_);
        reader.join();
        Cleanup(&c_);
        ASSERT_EQ(holder.Completions.load(), 1) << "round " << round;
        Sent* write = queued.load();
        ASSERT_EQ(write->Resumes.load(), write->Returned == STATUS_PENDING ? 1 : 0) << "round " << round;
        ASSERT_EQ(ack.load()->Completions.load(), 1) << "round " << round;
    }
    EXPECT_EQ(blockingReturned.load(), kRounds);
    EXPECT_TRUE(FsRtlOplockIsFastIoPossible(&oplock_));
}

// Shared grants broken by writers from several threads while their holders close and cancel:
// each Level 2 or R request completes once.
TEST_F(OplockConcurrencyTest, SharedGrantsRaceWritersAndClosers) {
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds; round++) {
        Sent& first = Granted(&a_, Ask::L2);
        Sent& second = Granted(&b_, Ask::R);
        std::vector<std::thread> threads;
        threads.push_back(platform::StartThread("writer", [&] {
            Sent& write = NewIrp(&c_, IRP_MJ_WRITE);
            EXPECT_EQ(Queue(write), STATUS_SUCCESS);
        }));
        threads.push_back(platform::StartThread("closer", [&] { Cleanup(&a_); }));
        threads.push_back(platform::StartThread("canceller", [&] { IoCancelIrp(second.Irp); }));
        for (auto& thread : threads) {
            thread.join();
        }
        Cleanup(&b_);
        ASSERT_EQ(first.Completions.load(), 1) << "round " << round;
        ASSERT_EQ(second.Completions.load(), 1) << "round " << round;
    }
}

}  // namespace
