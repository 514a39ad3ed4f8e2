// memfs through the whole stack under load: four application threads on four service threads,
// each working in its own directory, on stripes of one shared file, and in one directory they
// all fill and list.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/threads.h"
#include "service/memfs_volume_fixture.h"

namespace vintafs::test {
namespace {

// Overrides Threads so that MemfsTest serves the volume with four service threads, one for each
// application thread in the test below.
class MemfsConcurrency : public MemfsTest {
protected:
    unsigned Threads() const override { return 4; }
};

// Appends the decimal form of number to prefix, widening each ASCII digit to a char16_t; for
// example, Numbered(u"t", 3) gives u"t3" and Numbered(u"c", 205) gives u"c205".
std::u16string Numbered(std::u16string_view prefix, int number) {
    std::string digits = std::to_string(number);
    return std::u16string(prefix) + std::u16string(digits.begin(), digits.end());
}

// Passes no MoveFileExW flags, so the rename fails if the target name already exists on the
// volume.
bool Move(std::u16string_view from, std::u16string_view to) {
    std::u16string source = OnVolume(from);
    std::u16string target = OnVolume(to);
    return MoveFileExW(Wide(source), Wide(target), 0) != FALSE;
}

TEST_F(MemfsConcurrency, FourProgramThreadsOnFourServiceThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 16;
    constexpr size_t kStripe = 8192;
    // shared.bin holds one stripe per thread: 4 * 8192 = 32768 zero bytes. Thread t writes only at
    // offset t * kStripe, so no two threads ever touch the same bytes.
    ASSERT_TRUE(PutFile(u"shared.bin", std::string(kThreads * kStripe, '\0')));
    for (int t = 0; t < kThreads; ++t) {
        std::u16string directory = OnVolume(Numbered(u"t", t));
        ASSERT_TRUE(CreateDirectoryW(Wide(directory), nullptr));
    }
    std::u16string common = OnVolume(u"common");
    ASSERT_TRUE(CreateDirectoryW(Wide(common), nullptr));

    std::mutex lock;
    std::vector<std::string> failures;
    // All four threads report here, so the vector is only touched under the mutex. GetLastError is
    // read on the failing thread as the message is built, before any other call on that thread can
    // change it.
    auto fail = [&](int t, int round, const char* what) {
        std::lock_guard guard(lock);
        failures.push_back("thread " + std::to_string(t) + " round " + std::to_string(round) + ": " + what +
                           " (error " + std::to_string(GetLastError()) + ")");
    };
    // Each thread opens its own handle to shared.bin once, uses it for every round, and closes it
    // at the end, so memfs can count down to zero open handles after the join.
    auto work = [&](int t) {
        HANDLE shared = OpenFile(u"shared.bin");
        if (shared == INVALID_HANDLE_VALUE) {
            fail(t, -1, "open shared.bin");
            return;
        }
        const std::u16string mine = Numbered(u"t", t) + u"\\";
        for (int round = 0; round < kRounds; ++round) {
            // Every fourth file crosses the 32 KiB message limit.
            const std::string data = Pattern(round % 4 == 0 ? 40000 : 1000 + 97 * round, t * 1000 + round);
            const std::u16string name = mine + Numbered(u"f", round);
            if (!PutFile(name, data)) {
                fail(t, round, "write");
            } else if (GetFile(name) != data) {
                fail(t, round, "read back");
            } else if (!Move(name, mine + Numbered(u"g", round))) {
                fail(t, round, "rename");
            }
            LARGE_INTEGER at{};
            at.QuadPart = static_cast<LONGLONG>(t * kStripe);
            // Each round overwrites the whole stripe. The last write, from round 15, is what the
            // check after the join expects to find.
            if (!SetFilePointerEx(shared, at, nullptr, FILE_BEGIN) || !WriteAll(shared, Pattern(kStripe, t * 100 + round))) {
                fail(t, round, "write stripe");
            }
            if (!PutFile(u"common\\" + Numbered(u"c", t * 100 + round), "x")) {
                fail(t, round, "write in common");
            }
            // Listings taken while others add entries are in order, without repeats.
            auto listed = List(u"common\\*");
            if (!listed || !std::is_sorted(listed->begin(), listed->end()) ||
                std::adjacent_find(listed->begin(), listed->end()) != listed->end()) {
                fail(t, round, "list common");
            }
            auto own = List(mine + u"*");
            // After round r, the thread's own directory lists ".", "..", and one g file for each
            // finished round: 2 + r + 1 entries. The rename turns f into g, so it leaves the count
            // unchanged.
            if (!own || own->size() != static_cast<size_t>(2 + round + 1)) {
                fail(t, round, "list own directory");
            }
        }
        CloseHandle(shared);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread runs in the application process, so its calls reach memfs through the driver
        // the way a program's calls would.
        threads.push_back(platform::StartThread("app " + std::to_string(t), [&work, t] { work(t); }, app_->Process()));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(failures.empty()) << failures.front();

    std::string expected;
    for (int t = 0; t < kThreads; ++t) {
        // Stripe t must end up holding Pattern(kStripe, t * 100 + 15), which is the seed that
        // thread's final round used.
        expected += Pattern(kStripe, t * 100 + kRounds - 1);
    }
    EXPECT_TRUE(GetFile(u"shared.bin") == expected);
    // common holds ".", "..", and one c file per thread per round: 2 + 4 * 16 = 66 entries. The
    // names c<t*100+round> never collide because round stays below 100.
    EXPECT_EQ(List(u"common\\*").value_or(std::vector<std::u16string>{}).size(), size_t{2 + kThreads * kRounds});
    // Every handle's close notice has been served once the service threads wait again.
    platform::clock::WaitForIdle();
    // memfs itself is asked for the count, so a close notice that never reached it would show up
    // here as a nonzero count.
    EXPECT_EQ(fs_->OpenHandles(), 0u);
}

}  // namespace
}  // namespace vintafs::test
