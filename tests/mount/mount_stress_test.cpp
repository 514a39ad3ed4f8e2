// Mounts and unmounts racing each other: services mounting at once, and one volume released by
// several threads at the same moment.

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "mount/control_blocks.h"
#include "platform/eventlog.h"
#include "platform/threads.h"
#include "support/start_fixture.h"

namespace vintafs::test {
namespace {

// Mount concurrency tests: each one relies on StartTest's service and mount table.
class MountConcurrencyTest : public StartTest {};

// Four services each make three mounts on their own threads, so twelve mounts are in flight
// against one mount table.
TEST_F(MountConcurrencyTest, ServicesMountingAtOnceGetOneMountIdAndOneEntryEach) {
    constexpr int kServices = 4;
    constexpr int kMountsEach = 3;
    std::vector<std::unique_ptr<Program>> services;
    for (int i = 0; i < kServices; i++) {
        services.push_back(std::make_unique<Program>("service " + std::to_string(i)));
    }
    std::vector<std::vector<StartResult>> results(kServices);
    std::vector<std::thread> threads;
    for (int i = 0; i < kServices; i++) {
        threads.push_back(platform::StartThread("mounter " + std::to_string(i), [&, i] {
            for (int j = 0; j < kMountsEach; j++) {
                // The service index picks the letter and the mount index the digit: service 1's
                // third mount is "FolderB2". This keeps every name distinct across all threads.
                std::u16string folder = u"Folder" + std::u16string(1, char16_t(u'A' + i)) +
                                        std::u16string(1, char16_t(u'0' + j));
                // A folder of a user's own: one name in its own namespace.
                results[i].push_back(
                    Start(StartRequest(folder, PIVRA_EVENT_CALLER_NAMESPACE), services[i].get()));
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<uint32_t> ids;
    for (const auto& perService : results) {
        for (const StartResult& result : perService) {
            ASSERT_EQ(result.Info.Status, PIVRA_START_STATUS_MOUNTED);
            ids.push_back(result.Info.MountId);
        }
    }
    // After sorting, any repeated id sits next to its copy, so adjacent_find returning end() means
    // all twelve ids differ.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "mount ids are unique";
    // One entry per successful mount: 4 × 3 = 12.
    EXPECT_EQ(Mounts().size(), size_t{kServices * kMountsEach});
    // Each service releases its own mounts.
    for (int i = 0; i < kServices; i++) {
        for (const StartResult& result : results[i]) {
            for (const MountData& mount : Mounts()) {
                auto* dcb = reinterpret_cast<DCB*>(mount.Dcb);
                // Only the entry whose MountId came back to this service is released, and it is
                // released through a handle that service opened.
                if (dcb->MountId == result.Info.MountId) {
                    auto volume = services[i]->Open(Text(dcb->DiskDeviceName));
                    ASSERT_EQ(volume.Status, STATUS_SUCCESS);
                    EXPECT_EQ(ControlFrom(*services[i], volume.Handle, IOCTL_EVENT_RELEASE, "", 0).Status,
                              STATUS_SUCCESS);
                    services[i]->Close(volume.Handle);
                }
            }
        }
    }
    EXPECT_TRUE(Mounts().empty());
}

// Six threads send IOCTL_EVENT_RELEASE on the same volume at once, over five rounds, to catch a
// teardown that runs more than once.
TEST_F(MountConcurrencyTest, AVolumeReleasedByManyThreadsAtOnceIsTornDownOnce) {
    constexpr int kReleasers = 6;
    for (int round = 0; round < 5; round++) {
        StartResult mounted = Start(StartRequest(u"M"));
        ASSERT_EQ(mounted.Info.Status, PIVRA_START_STATUS_MOUNTED);
        // The table was empty before this round's single mount, so entry 0 is that mount.
        auto* dcb = reinterpret_cast<DCB*>(Mounts().at(0).Dcb);
        std::vector<HANDLE> handles;
        for (int i = 0; i < kReleasers; i++) {
            auto volume = service_->Open(Text(dcb->DiskDeviceName));
            ASSERT_EQ(volume.Status, STATUS_SUCCESS);
            handles.push_back(volume.Handle);
        }
        uint64_t mark = platform::eventlog::EventLogMark();
        // Every thread spins on this flag once it starts, so that all six requests are sent as
        // close together as possible.
        std::atomic<bool> go{false};
        std::vector<NTSTATUS> statuses(kReleasers, STATUS_PENDING);
        std::vector<std::thread> threads;
        for (int i = 0; i < kReleasers; i++) {
            threads.push_back(platform::StartThread(
                "releaser " + std::to_string(i),
                [&, i] {
                    while (!go.load()) {
                        std::this_thread::yield();
                    }
                    statuses[i] = ControlFrom(*service_, handles[i], IOCTL_EVENT_RELEASE, "", 0).Status;
                },
                service_->Process()));
        }
        go = true;
        for (auto& thread : threads) {
            thread.join();
        }
        for (NTSTATUS status : statuses) {
            // Later ones find the release running, or the volume already refusing requests.
            EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_NO_SUCH_DEVICE) << std::hex << status;
        }
        // Exactly one "Starting unmount" line since the mark shows that the teardown ran once,
        // whichever thread won.
        EXPECT_EQ(CountLogged(mark, "Starting unmount for device"), 1);
        EXPECT_TRUE(Mounts().empty());
        for (HANDLE handle : handles) {
            service_->Close(handle);
        }
        // Deletes the devices this round queued, so the next round's mount starts from the same
        // state.
        SweepDeletions();
    }
}

}  // namespace
}  // namespace vintafs::test
