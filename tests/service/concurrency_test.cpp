// Several application threads on a volume served by several kit workers at once: creates, large
// and small writes, reads and listings interleave, and every byte arrives where it was written.
// Bounded: 4 threads, 4 rounds each.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/win32.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "service/tree_fs.h"
#include "support/start_fixture.h"
#include "vintafs/mount.h"

namespace vintafs::test {
namespace {

class KitConcurrencyTest : public StartTest {};

TEST_F(KitConcurrencyTest, FourApplicationThreadsOnFourWorkers) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 4;
    TreeFs fs;
    MountOptions options;
    options.MountPoint = u"C:";
    options.ThreadCount = 4;
    auto mount = std::make_unique<Mount>(fs, options);
    // Stopped from the service before the file system goes, also when the test ends early.
    struct StopFromService {
        Program& Service;
        std::unique_ptr<Mount>& Served;
        // The destructor enters the service process before resetting, so the mount is torn down
        // from the process that started it; after an orderly stop it only destroys the mount
        // object.
        ~StopFromService() {
            platform::ProcessScope scope(Service.Process());
            Served.reset();
        }
    } stopFromService{*service_, mount};
    {
        platform::ProcessScope scope(service_->Process());
        ASSERT_EQ(mount->Start(), STATUS_SUCCESS);
    }
    // Atomic because all four application threads increment it at once.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(platform::StartThread(
            "application " + std::to_string(t),
            [&failures, t] {
                for (int round = 0; round < kRounds; ++round) {
                    // Sizes on both sides of the largest write sent whole.
                    const DWORD size = (t + round) % 2 == 0 ? 3000u : 50000u;
                    // Each file gets its own fill letter, 'A' + t * 4 + round. For example, t = 1
                    // and round = 2 gives 'G', so the 16 files use 'A' to 'P'.
                    std::string data(size, static_cast<char>('A' + t * kRounds + round));
                    // The name is unique per thread and round, so CREATE_NEW never meets a file
                    // another thread made, for example C:\t1r2.bin.
                    std::string name = "C:\\t" + std::to_string(t) + "r" + std::to_string(round) + ".bin";
                    // Widening byte by byte is enough because the name is plain ASCII.
                    std::u16string path(name.begin(), name.end());
                    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
                    if (file == INVALID_HANDLE_VALUE) {
                        ++failures;
                        // A failed create skips the rest of the round, the listing included.
                        continue;
                    }
                    DWORD moved = 0;
                    std::string back(size, '\0');
                    LARGE_INTEGER start{};
                    // The `||` chain stops at the first failing step. The data is read back after
                    // rewinding to offset 0 and is compared whole against what was written.
                    if (!WriteFile(file, data.data(), size, &moved, nullptr) || moved != size ||
                        !SetFilePointerEx(file, start, nullptr, FILE_BEGIN) ||
                        !ReadFile(file, back.data(), size, &moved, nullptr) || moved != size || back != data) {
                        ++failures;
                    }
                    CloseHandle(file);
                    WIN32_FIND_DATAW found;
                    // This thread's own file from this round already exists, so the pattern always
                    // has at least one match while other threads create theirs.
                    HANDLE find = FindFirstFileW(L"C:\\*.bin", &found);
                    if (find == INVALID_HANDLE_VALUE) {
                        ++failures;
                    } else {
                        FindClose(find);
                    }
                }
            },
            app_->Process()));
    }
    // All threads must end before `failures` is read and before the tree is inspected.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        for (int round = 0; round < kRounds; ++round) {
            std::string name = "\\t" + std::to_string(t) + "r" + std::to_string(round) + ".bin";
            // The path is looked up as the tree file system holds it: no drive letter, rooted at a
            // backslash.
            auto node = fs.Find(std::u16string(name.begin(), name.end()));
            ASSERT_NE(node, nullptr) << name;
            EXPECT_EQ(node->Data.size(), (t + round) % 2 == 0 ? 3000u : 50000u) << name;
            EXPECT_EQ(node->Data.front(), static_cast<uint8_t>('A' + t * kRounds + round)) << name;
        }
    }
    // This scope lasts to the end of the test, so Stop runs in the service process.
    // StopFromService then only destroys the already stopped mount.
    platform::ProcessScope scope(service_->Process());
    EXPECT_EQ(mount->Stop(), STATUS_SUCCESS);
    // Zero means every handle the applications closed reached the file system as a close.
    EXPECT_EQ(fs.OpenHandles(), 0);
}

}  // namespace
}  // namespace vintafs::test
