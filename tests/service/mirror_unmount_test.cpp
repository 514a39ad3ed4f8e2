// mirror unmounted by its service while a program writes: every write the volume acknowledged is
// in the host file, the write in flight ends with a clear status, and the folder mounts again.

#include <atomic>
#include <memory>

#include "service/memfs_volume_fixture.h"
#include "support/actor.h"

namespace vintafs::test {
namespace {

class MirrorUnmount : public MirrorTest {
protected:
    void SetUp() override {
        MirrorTest::SetUp();
        // Served again through a gate, by one service thread.
        ASSERT_EQ(Unserve(), STATUS_SUCCESS);
        gate_ = std::make_unique<GatedFileSystem>(*fs_);
        ASSERT_EQ(Serve(*gate_, Options(1)), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (gate_ != nullptr) {
            gate_->Release();
        }
        MirrorTest::TearDown();
        gate_.reset();
    }

    std::unique_ptr<GatedFileSystem> gate_;
};

TEST_F(MirrorUnmount, AcknowledgedWritesSurviveAnUnmountInTheMiddleOfWriting) {
    HANDLE file = OpenFile(u"journal.bin", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::string acknowledged;
    for (int i = 0; i < 12; ++i) {
        // Small writes and writes past the message limit, each acknowledged before the next.
        const std::string piece = Pattern(i % 3 == 0 ? 50000 : 700, static_cast<uint32_t>(i));
        ASSERT_TRUE(WriteAll(file, piece)) << i;
        acknowledged += piece;
    }

    gate_->HoldNext(GatedFileSystem::Gate::Write);
    auto result = std::make_shared<std::atomic<BOOL>>(TRUE);
    auto error = std::make_shared<std::atomic<DWORD>>(0);
    Actor writer("writer", app_->Process());
    writer.Do([result, error, file] {
        DWORD written = 0;
        *result = WriteFile(file, "in flight", 9, &written, nullptr);
        *error = GetLastError();
    });
    platform::clock::WaitForIdle();
    ASSERT_TRUE(gate_->Holding());

    auto stopped = std::make_shared<std::atomic<NTSTATUS>>(STATUS_PENDING);
    Actor stopper("stopper", service_->Process());
    Mount* mount = mount_.get();
    stopper.Do([stopped, mount] { *stopped = mount->Stop(); });
    platform::clock::WaitForIdle();
    EXPECT_FALSE(writer.Waiting());
    EXPECT_FALSE(*result);
    EXPECT_EQ(error->load(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    gate_->Release();
    platform::clock::WaitForIdle();
    ASSERT_FALSE(stopper.Waiting());
    EXPECT_EQ(stopped->load(), STATUS_SUCCESS);
    EXPECT_TRUE(CloseHandle(file));

    // Everything acknowledged is on the host. The write in flight was never acknowledged: it may or
    // may not have reached the host, but nothing else follows what was acknowledged.
    std::optional<std::string> host = GetHostFile(Host("journal.bin"));
    ASSERT_TRUE(host.has_value());
    ASSERT_GE(host->size(), acknowledged.size());
    EXPECT_TRUE(host->compare(0, acknowledged.size(), acknowledged) == 0);
    EXPECT_TRUE(host->size() == acknowledged.size() || host->substr(acknowledged.size()) == "in flight");

    ASSERT_EQ(Unserve(), STATUS_SUCCESS);
    ASSERT_EQ(Serve(*gate_, Options(1)), STATUS_SUCCESS);
    std::optional<std::string> again = GetFile(u"journal.bin");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->compare(0, acknowledged.size(), acknowledged) == 0);
}

}  // namespace
}  // namespace vintafs::test
