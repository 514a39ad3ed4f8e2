// memfs unmounted by its service while programs hold handles and wait for answers: every request
// ends, the handles fail clearly and close, and the volume mounts again with its files.

#include <atomic>
#include <memory>

#include "service/memfs_volume_fixture.h"
#include "support/actor.h"

namespace vintafs::test {
namespace {

class MemfsUnmount : public ServedVolumeTest {
protected:
    void SetUp() override {
        ServedVolumeTest::SetUp();
        memfs::MemfsOptions options;
        options.Now = SystemNow;
        fs_ = std::make_unique<memfs::Memfs>(options);
        gate_ = std::make_unique<GatedFileSystem>(*fs_);
        // One service thread: while it is held, every other request waits at the driver.
        ASSERT_EQ(Serve(*gate_, Options(1)), STATUS_SUCCESS);
    }
    void TearDown() override {
        gate_->Release();
        ServedVolumeTest::TearDown();
        gate_.reset();
        fs_.reset();
    }

    std::unique_ptr<memfs::Memfs> fs_;
    std::unique_ptr<GatedFileSystem> gate_;
};

// A program's call made in a thread of its own; its outcome once it ended.
struct Call {
    std::atomic<BOOL> Result{TRUE};
    std::atomic<DWORD> Error{0};
};

TEST_F(MemfsUnmount, RequestsInFlightEndAndTheVolumeMountsAgain) {
    ASSERT_TRUE(PutFile(u"kept.txt", "written before the unmount"));
    HANDLE held = OpenFile(u"kept.txt");
    HANDLE reading = OpenFile(u"kept.txt");
    HANDLE writing = OpenFile(u"late.txt", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ASSERT_NE(reading, INVALID_HANDLE_VALUE);
    ASSERT_NE(writing, INVALID_HANDLE_VALUE);

    // A read the service is working on, and a write waiting for the service.
    gate_->HoldNext(GatedFileSystem::Gate::Read);
    auto read = std::make_shared<Call>();
    Actor reader("reader", app_->Process());
    reader.Do([read, reading] {
        char buffer[64];
        DWORD got = 0;
        read->Result = ReadFile(reading, buffer, sizeof(buffer), &got, nullptr);
        read->Error = GetLastError();
    });
    platform::clock::WaitForIdle();
    ASSERT_TRUE(gate_->Holding());
    ASSERT_TRUE(reader.Waiting());
    auto write = std::make_shared<Call>();
    Actor writer("writer", app_->Process());
    writer.Do([write, writing] {
        DWORD written = 0;
        write->Result = WriteFile(writing, "never acknowledged", 18, &written, nullptr);
        write->Error = GetLastError();
    });
    platform::clock::WaitForIdle();
    ASSERT_TRUE(writer.Waiting());

    // The service unmounts: both requests end, cancelled, though the service still holds one.
    auto stopped = std::make_shared<std::atomic<NTSTATUS>>(STATUS_PENDING);
    Actor stopper("stopper", service_->Process());
    Mount* mount = mount_.get();
    stopper.Do([stopped, mount] { *stopped = mount->Stop(); });
    platform::clock::WaitForIdle();
    EXPECT_FALSE(reader.Waiting());
    EXPECT_FALSE(writer.Waiting());
    EXPECT_FALSE(read->Result);
    EXPECT_EQ(read->Error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(write->Result);
    EXPECT_EQ(write->Error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // Stop waits for the held service thread, which then finds its answer dropped.
    EXPECT_TRUE(stopper.Waiting());
    gate_->Release();
    platform::clock::WaitForIdle();
    ASSERT_FALSE(stopper.Waiting());
    EXPECT_EQ(stopped->load(), STATUS_SUCCESS);
    EXPECT_FALSE(mount_->Running());

    // The handles of the gone volume fail with a clear error and close.
    char buffer[8];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(held, buffer, sizeof(buffer), &got, nullptr));
    EXPECT_EQ(GetLastError(), RtlNtStatusToDosError(STATUS_NO_SUCH_DEVICE));
    EXPECT_TRUE(CloseHandle(held));
    EXPECT_TRUE(CloseHandle(reading));
    EXPECT_TRUE(CloseHandle(writing));
    EXPECT_EQ(fs_->OpenHandles(), 0u);

    // Mounted again at the same letter, the volume has its files.
    ASSERT_EQ(Unserve(), STATUS_SUCCESS);
    ASSERT_EQ(Serve(*gate_, Options(1)), STATUS_SUCCESS);
    EXPECT_EQ(GetFile(u"kept.txt"), "written before the unmount");
    EXPECT_TRUE(PutFile(u"after.txt", "served again"));
    EXPECT_EQ(GetFile(u"after.txt"), "served again");
}

}  // namespace
}  // namespace vintafs::test
