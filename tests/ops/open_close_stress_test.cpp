// Several threads of the application open and close the same few paths while the test answers the
// service's messages: every open and close ends, and the volume is left as it was (no FCB, no share
// access; the fixture checks pool and verifier).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;

class OpenCloseConcurrencyTest : public VolumeTest {
protected:
    // Answers every message that has reached a wait (creates open, cleanups succeed, close notices
    // need nothing) and parks waits again, until `done` says the work has ended; bounded.
    template <typename Done>
    void Serve(Done done) {
        constexpr size_t kWaits = 8;
        for (int round = 0; round < 100000 && !done(); round++) {
            while (waits_.size() < kWaits) {
                waits_.push_back(service_side_->Wait(8192));
            }
            Settle();
            for (auto it = waits_.begin(); it != waits_.end();) {
                if (!(*it)->Done()) {
                    ++it;
                    continue;
                }
                std::string message = (*it)->Output();
                it = waits_.erase(it);
                EventContext header = HeaderOf(message);
                if (header.MajorFunction == IRP_MJ_CLOSE) {
                    continue;
                }
                EventInformation reply{};
                reply.SerialNumber = header.SerialNumber;
                reply.Status = STATUS_SUCCESS;
                reply.Operation.Create.Information = FILE_OPENED;
                EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
            }
        }
    }
};

TEST_F(OpenCloseConcurrencyTest, OpensAndClosesOfTheSamePathsLeaveTheVolumeAsItWas) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    const std::vector<std::u16string> paths = {u"\\a", u"\\b", u"\\dir\\c"};
    auto failures = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<Actor>> openers;
    for (int t = 0; t < kThreads; t++) {
        openers.push_back(std::make_unique<Actor>("opener", app_->Process()));
        Program* app = app_.get();
        std::u16string base = mount_->DiskName;
        openers.back()->Do([app, base, paths, t, failures] {
            Program::OpenArgs args;
            args.Access = FILE_READ_DATA | SYNCHRONIZE;
            args.Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            for (int round = 0; round < kRounds; round++) {
                Program::Opened opened = app->Open(base + paths[(t + round) % paths.size()], args);
                if (!NT_SUCCESS(opened.Status)) {
                    (*failures)++;
                    continue;
                }
                app->Close(opened.Handle);
            }
        });
    }
    Serve([&] {
        for (auto& opener : openers) {
            if (opener->Waiting()) {
                return false;
            }
        }
        return true;
    });
    for (auto& opener : openers) {
        EXPECT_FALSE(opener->Waiting());
    }
    EXPECT_EQ(failures->load(), 0);
    EXPECT_TRUE(IsListEmpty(&mount_->Vcb->FcbList)) << "every FCB went with its last handle";
}

}  // namespace
