// The kit serving volumes through the whole stack: the driver, its bridge, the kit's worker
// threads in a service process, and an application that uses the Win32 calls.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/control_blocks.h"
#include "bridge/irp_list.h"
#include "client/win32.h"
#include "hello.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "service/tree_fs.h"
#include "support/start_fixture.h"
#include "vintafs/mount.h"

namespace vintafs::test {
namespace {

// The fixture owns the file systems and the mounts serving them. TearDown stops and destroys every
// mount in the service process before any file system is destroyed.
class KitEndToEndTest : public StartTest {
protected:
    void TearDown() override {
        {
            platform::ProcessScope scope(service_->Process());
            for (auto& mount : mounts_) {
                // The status is ignored because some tests have already stopped their mount.
                mount->Stop();
            }
            mounts_.clear();
        }
        // The file systems are destroyed only after the mounts, because a mount refers to its file
        // system.
        systems_.clear();
        StartTest::TearDown();
    }

    // A file system that lives until the mounts that serve it have stopped.
    template <typename T>
    T& Make() {
        // Stored as a FileSystem in `systems_`; the reference returned is to the object just made,
        // as T.
        systems_.push_back(std::make_unique<T>());
        return static_cast<T&>(*systems_.back());
    }

    // Mounts `fs` from the service process; returns the mount (null, with a test failure, when
    // it does not start).
    Mount* Serve(FileSystem& fs, MountOptions options) {
        platform::ProcessScope scope(service_->Process());
        // A mount that fails to start is not kept; the unique_ptr destroys it on return.
        auto mount = std::make_unique<Mount>(fs, std::move(options));
        NTSTATUS status = mount->Start();
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (!NT_SUCCESS(status)) {
            return nullptr;
        }
        mounts_.push_back(std::move(mount));
        return mounts_.back().get();
    }
    NTSTATUS Stop(Mount& mount) {
        platform::ProcessScope scope(service_->Process());
        return mount.Stop();
    }

    // Each mount here runs two workers.
    static MountOptions At(std::u16string point, uint32_t flags = 0) {
        MountOptions options;
        options.MountPoint = std::move(point);
        options.Flags = flags;
        options.ThreadCount = 2;
        return options;
    }

    // The application's calls, in its process.
    HANDLE OpenFile(const wchar_t* path, DWORD access = GENERIC_READ, DWORD disposition = OPEN_EXISTING) {
        platform::ProcessScope scope(app_->Process());
        // Sharing everything lets several handles to one file stay open together.
        return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    DWORD LastError() {
        // Read inside the application's process scope, where the failing call ran.
        platform::ProcessScope scope(app_->Process());
        return GetLastError();
    }
    std::string ReadAll(HANDLE file, DWORD chunk = 4096) {
        platform::ProcessScope scope(app_->Process());
        std::string data;
        std::vector<char> buffer(chunk);
        for (;;) {
            DWORD read = 0;
            // The loop ends on a failed read or on a read of 0 bytes, which is end of file. A
            // small chunk, such as 7, makes several calls for one file.
            if (!ReadFile(file, buffer.data(), chunk, &read, nullptr) || read == 0) {
                break;
            }
            data.append(buffer.data(), read);
        }
        return data;
    }
    void CloseFile(HANDLE file) {
        platform::ProcessScope scope(app_->Process());
        EXPECT_TRUE(CloseHandle(file));
    }
    // The names FindFirstFileW/FindNextFileW give for `pattern`, or the error of the first call.
    std::vector<std::u16string> Find(const wchar_t* pattern, DWORD* error = nullptr) {
        platform::ProcessScope scope(app_->Process());
        std::vector<std::u16string> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(pattern, &data);
        if (find == INVALID_HANDLE_VALUE) {
            if (error != nullptr) {
                *error = GetLastError();
            }
            return names;
        }
        do {
            // cFileName holds the same 16-bit units that char16_t uses.
            names.emplace_back(reinterpret_cast<const char16_t*>(data.cFileName));
        } while (FindNextFileW(find, &data));
        // The loop ended because FindNextFileW failed; that failure must be the end of the listing
        // and not any other error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
        FindClose(find);
        return names;
    }

    std::vector<std::unique_ptr<FileSystem>> systems_;
    std::vector<std::unique_ptr<Mount>> mounts_;
};

TEST_F(KitEndToEndTest, HelloServesItsFileAndItsListing) {
    HelloFs& hello = Make<HelloFs>();
    Mount* mount = Serve(hello, At(u"H:", PIVRA_EVENT_WRITE_PROTECT));
    ASSERT_NE(mount, nullptr);
    EXPECT_TRUE(mount->Running());
    EXPECT_FALSE(mount->DeviceName().empty());

    HANDLE file = OpenFile(L"H:\\hello.txt");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(file, 7), HelloFs::kText);
    CloseFile(file);
    // Names match without regard to case; a name that is not there is not found.
    HANDLE upper = OpenFile(L"H:\\HELLO.TXT");
    ASSERT_NE(upper, INVALID_HANDLE_VALUE);
    CloseFile(upper);
    EXPECT_EQ(OpenFile(L"H:\\missing.txt"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(LastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    // The volume root has no dot entries, so the only name is the file's.
    EXPECT_EQ(Find(L"H:\\*"), std::vector<std::u16string>{u"hello.txt"});
    EXPECT_EQ(Find(L"H:\\*.txt"), std::vector<std::u16string>{u"hello.txt"});
    EXPECT_EQ(Find(L"H:\\h?llo.*"), std::vector<std::u16string>{u"hello.txt"});
    DWORD error = 0;
    EXPECT_TRUE(Find(L"H:\\*.exe", &error).empty());
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(KitEndToEndTest, ListingsOfManyEntriesWithPatternsAndSubdirectories) {
    TreeFs& fs = Make<TreeFs>();
    fs.AddDirectory(u"\\many");
    // \many is not the root, so its listing starts with the dot entries. The names are added in
    // name order, entry1000 to entry1299.
    std::vector<std::u16string> expected{u".", u".."};
    for (int i = 0; i < 300; ++i) {
        std::string name = "entry" + std::to_string(1000 + i) + (i % 3 == 0 ? ".log" : ".txt");
        std::u16string wide(name.begin(), name.end());
        fs.AddFile(u"\\many\\" + wide, "x");
        expected.push_back(wide);
    }
    ASSERT_NE(Serve(fs, At(u"L:")), nullptr);
    EXPECT_EQ(Find(L"L:\\many\\*"), expected);
    auto logs = Find(L"L:\\many\\*.log");
    // Every name with i % 3 == 0 ends in .log, which is 100 of the 300.
    EXPECT_EQ(logs.size(), 100u);
    EXPECT_EQ(logs.front(), u"entry1000.log");
    // 1299 - 1000 = 299 and 299 % 3 = 2, so that entry is a .txt file and the .log name matches
    // nothing.
    EXPECT_EQ(Find(L"L:\\many\\entry1299.log"), std::vector<std::u16string>{});
    // 298 % 3 = 1 gives .txt. The upper-case query matches, and the name comes back in its stored
    // case.
    EXPECT_EQ(Find(L"L:\\many\\ENTRY1298.TXT"), std::vector<std::u16string>{u"entry1298.txt"});
}

TEST_F(KitEndToEndTest, WritesAcrossTheLargeWriteBoundaryArriveWhole) {
    TreeFs& fs = Make<TreeFs>();
    ASSERT_NE(Serve(fs, At(u"W:")), nullptr);
    // Below, at and above the size up to which a write's data travels in its message.
    const DWORD sizes[] = {1000, 32000, 32768, 32769, 100000, 1u << 20};
    int round = 0;
    for (DWORD size : sizes) {
        std::string data(size, '\0');
        for (DWORD i = 0; i < size; ++i) {
            // Byte i is 'a' + (7i + round) % 26. For example, round 0 and i = 1 give 'h'. The
            // shift per round makes each file's content different.
            data[i] = static_cast<char>('a' + (i * 7 + static_cast<DWORD>(round)) % 26);
        }
        // Files are named data0.bin to data5.bin; `round` is incremented after its digit is taken.
        std::u16string path = u"W:\\data" + std::u16string(1, static_cast<char16_t>(u'0' + round++)) + u".bin";
        HANDLE file = OpenFile(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        {
            platform::ProcessScope scope(app_->Process());
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(file, data.data(), size, &written, nullptr)) << size;
            EXPECT_EQ(written, size);
            LARGE_INTEGER start{};
            ASSERT_TRUE(SetFilePointerEx(file, start, nullptr, FILE_BEGIN));
        }
        EXPECT_EQ(ReadAll(file, 64 * 1024), data) << size;
        CloseFile(file);
        // Uses `round - 1` because `round` was already incremented when the path was built.
        std::u16string name = u"\\data" + std::u16string(1, static_cast<char16_t>(u'0' + round - 1)) + u".bin";
        auto node = fs.Find(name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->Data.size(), size);
    }
}

TEST_F(KitEndToEndTest, MessagesLongerThanAWaitsBufferAreServedAllTheSame) {
    // A path of some 60,000 bytes: its create message is near 120 KiB, far more than a wait
    // offers in the ordinary course, and its read and listing messages pass 32 KiB too.
    TreeFs& fs = Make<TreeFs>();
    std::u16string path;
    // Each level is a backslash, one letter and 199 'x', so 201 units. 150 levels make 30,150
    // units, or 60,300 bytes.
    for (int level = 0; level < 150; ++level) {
        path += u"\\" + std::u16string(1, static_cast<char16_t>(u'a' + level % 26)) + std::u16string(199, u'x');
        fs.AddDirectory(path);
    }
    fs.AddFile(path + u"\\deep.txt", "at the bottom");
    fs.AddFile(u"\\short.txt", "near the top");
    ASSERT_NE(Serve(fs, At(u"Q:")), nullptr);
    std::u16string full = u"\\\\?\\Q:" + path + u"\\deep.txt";
    HANDLE deep = OpenFile(reinterpret_cast<const wchar_t*>(full.c_str()));
    ASSERT_NE(deep, INVALID_HANDLE_VALUE) << LastError();
    EXPECT_EQ(ReadAll(deep), "at the bottom");
    CloseFile(deep);
    std::u16string pattern = u"\\\\?\\Q:" + path + u"\\*.txt";
    EXPECT_EQ(Find(reinterpret_cast<const wchar_t*>(pattern.c_str())), std::vector<std::u16string>{u"deep.txt"});
    // Short messages go on as before.
    HANDLE near = OpenFile(L"Q:\\short.txt");
    ASSERT_NE(near, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(near), "near the top");
    CloseFile(near);
}

// A file system whose reads of \slow.txt wait until the test lets them go, after asking for
// `Extend` more milliseconds when that is not 0.
class GateFs : public TreeFs {
public:
    GateFs() {
        // Notification events stay signaled once set, so a later wait returns at once.
        KeInitializeEvent(&Entered, NotificationEvent, FALSE);
        KeInitializeEvent(&Release, NotificationEvent, FALSE);
    }
    NTSTATUS Read(const ReadRequest& request, FileContext& file, std::span<uint8_t> buffer,
                  uint32_t& bytesRead) override {
        if (request.Path == u"\\slow.txt") {
            // The serial is recorded so that the test can find this request among the driver's
            // pending requests.
            Serial = request.SerialNumber;
            if (Extend != 0) {
                Extended = request.ExtendTimeout(Extend);
            }
            // Entered is signaled before the read blocks, so the test knows the request is parked
            // inside Read.
            KeSetEvent(&Entered, 0, FALSE);
            KeWaitForSingleObject(&Release, Executive, KernelMode, FALSE, nullptr);
        }
        return TreeFs::Read(request, file, buffer, bytesRead);
    }
    KEVENT Entered;
    KEVENT Release;
    uint32_t Extend = 0;
    NTSTATUS Extended = STATUS_PENDING;
    uint32_t Serial = 0;
};

TEST_F(KitEndToEndTest, AnOperationThatRunsLongIsGivenMoreTime) {
    GateFs& fs = Make<GateFs>();
    // 120,000 ms is two minutes.
    fs.Extend = 120000;
    fs.AddFile(u"\\slow.txt", "slow");
    Mount* mount = Serve(fs, At(u"T:"));
    ASSERT_NE(mount, nullptr);
    HANDLE slow = OpenFile(L"T:\\slow.txt");
    ASSERT_NE(slow, INVALID_HANDLE_VALUE);
    BOOL readOk = FALSE;
    std::string data;
    std::thread reader = platform::StartThread(
        "reader",
        [&] {
            char buffer[16];
            DWORD read = 0;
            readOk = ReadFile(slow, buffer, sizeof(buffer), &read, nullptr);
            data.assign(buffer, read);
        },
        app_->Process());
    // The test waits until the read is inside Read and has already asked for more time.
    KeWaitForSingleObject(&fs.Entered, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(fs.Extended, STATUS_SUCCESS);
    // The driver now gives the parked read two minutes from now, not the mount's 15 seconds.
    std::vector<MountData> mounts = Mounts();
    ASSERT_EQ(mounts.size(), 1u);
    auto* dcb = reinterpret_cast<DCB*>(mounts[0].Dcb);
    KIRQL irql;
    // The pending list is looked up under its spin lock, as the driver also uses it.
    KeAcquireSpinLock(&dcb->PendingIrp.SpinLock, &irql);
    IrpEntry* entry = FindIrpEntry(&dcb->PendingIrp, fs.Serial);
    // A missing entry yields a deadline of 0, which fails the range checks below.
    LONGLONG deadline = entry != nullptr ? entry->Deadline : 0;
    KeReleaseSpinLock(&dcb->PendingIrp.SpinLock, irql);
    LARGE_INTEGER now;
    KeQueryTickCount(&now);
    // KeQueryTimeIncrement gives 100 ns units per tick. For example, 156,250 gives 10,000,000 /
    // 156,250 = 64 ticks per second.
    const LONGLONG ticksPerSecond = 10000000 / KeQueryTimeIncrement();
    // The lower bound allows for time that passed between ExtendTimeout and this check.
    EXPECT_GT(deadline - now.QuadPart, 110 * ticksPerSecond);
    EXPECT_LE(deadline - now.QuadPart, 120 * ticksPerSecond);
    // Well past the 15 seconds the mount gives a request: the read still waits for its answer.
    platform::clock::Advance(std::chrono::seconds(40));
    EXPECT_TRUE(mount->Running());
    KeSetEvent(&fs.Release, 0, FALSE);
    reader.join();
    EXPECT_TRUE(readOk);
    EXPECT_EQ(data, "slow");
    CloseFile(slow);
}

TEST_F(KitEndToEndTest, AStopWhileAnApplicationHoldsAHandleAndWaitsEndsEveryRequest) {
    GateFs& fs = Make<GateFs>();
    fs.AddFile(u"\\slow.txt", "slow");
    fs.AddFile(u"\\held.txt", "held");
    Mount* mount = Serve(fs, At(u"S:"));
    ASSERT_NE(mount, nullptr);
    // DELETE access is what lets the disposition be set below.
    HANDLE held = OpenFile(L"S:\\held.txt", GENERIC_READ | DELETE);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    {
        // Marked for deletion, but the volume goes before its last handle does.
        platform::ProcessScope scope(app_->Process());
        FILE_DISPOSITION_INFO disposition{TRUE};
        ASSERT_TRUE(SetFileInformationByHandle(held, FileDispositionInfo, &disposition, sizeof(disposition)));
    }
    HANDLE slow = OpenFile(L"S:\\slow.txt");
    ASSERT_NE(slow, INVALID_HANDLE_VALUE);

    // The application's read reaches the file system and waits there.
    BOOL readOk = TRUE;
    DWORD readError = 0;
    std::thread reader = platform::StartThread(
        "reader",
        [&] {
            char buffer[16];
            DWORD read = 0;
            readOk = ReadFile(slow, buffer, sizeof(buffer), &read, nullptr);
            readError = GetLastError();
        },
        app_->Process());
    KeWaitForSingleObject(&fs.Entered, Executive, KernelMode, FALSE, nullptr);

    // The service stops: the waiting read ends at once with a clear status.
    NTSTATUS stopped = STATUS_PENDING;
    // Stop runs on its own thread. The reader is joined while the worker is still held inside
    // Read, so the read must end without that worker's answer.
    std::thread stopper = platform::StartThread("stopper", [&] { stopped = mount->Stop(); }, service_->Process());
    reader.join();
    EXPECT_FALSE(readOk);
    EXPECT_EQ(readError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // The worker's late answer goes nowhere; then the workers end.
    KeSetEvent(&fs.Release, 0, FALSE);
    stopper.join();
    EXPECT_EQ(stopped, STATUS_SUCCESS);
    EXPECT_FALSE(mount->Running());
    EXPECT_TRUE(fs.Observed().Unmounted);
    EXPECT_EQ(fs.OpenHandles(), 0) << "the kit closed what the driver will no longer close";

    // The handles the application still holds fail, and close.
    {
        platform::ProcessScope scope(app_->Process());
        char buffer[4];
        DWORD read = 0;
        // A read on the handle opened before the stop now fails.
        EXPECT_FALSE(ReadFile(held, buffer, sizeof(buffer), &read, nullptr));
    }
    CloseFile(held);
    CloseFile(slow);

    // The volume can be mounted again at the same place, and the file that was never deleted is
    // there as before (the same mount object, started again).
    {
        platform::ProcessScope scope(service_->Process());
        ASSERT_EQ(mount->Start(), STATUS_SUCCESS);
    }
    HANDLE file = OpenFile(L"S:\\held.txt");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadAll(file), "held");
    CloseFile(file);
}

TEST_F(KitEndToEndTest, ANetworkVolumeIsServedThroughItsDriveLetter) {
    HelloFs& hello = Make<HelloFs>();
    MountOptions options = At(u"N:", PIVRA_EVENT_WRITE_PROTECT);
    options.Network = true;
    options.UNCName = u"\\vinta\\share";
    Mount* mount = Serve(hello, options);
    ASSERT_NE(mount, nullptr);
    // The redirector's device name does not fit the mount reply whole.
    EXPECT_EQ(mount->DeviceName().size(), size_t{DRIVER_INFO_DEVICE_NAME_CHARS - 1});

    HANDLE file = OpenFile(L"N:\\hello.txt");
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "error " << LastError();
    EXPECT_EQ(ReadAll(file), HelloFs::kText);
    CloseFile(file);
    EXPECT_EQ(Stop(*mount), STATUS_SUCCESS);
    // After the stop, the driver lists no mount at all.
    EXPECT_TRUE(Mounts().empty());
}

TEST_F(KitEndToEndTest, OptionsOutsideTheLimitsNeverLeaveTheService) {
    TreeFs& fs = Make<TreeFs>();
    struct OptionsCase {
        const char* What;
        MountOptions Options;
    };
    std::vector<OptionsCase> cases;
    // Each case starts from valid options at Q: and changes exactly one thing.
    auto add = [&cases](const char* what, auto change) {
        MountOptions options = At(u"Q:");
        change(options);
        cases.push_back({what, std::move(options)});
    };
    add("a mount point of 260 characters", [](MountOptions& o) { o.MountPoint.assign(260, u'a'); });
    // 244 characters fails, while 243 characters passes further down, so the folder limit lies
    // between them.
    add("a folder too long for its link", [](MountOptions& o) { o.MountPoint.assign(244, u'a'); });
    add("a zero in the mount point", [](MountOptions& o) { o.MountPoint = std::u16string(u"Q\0:", 3); });
    add("a UNC name of 64 characters", [](MountOptions& o) { o.UNCName.assign(64, u'u'); });
    // With 14999 and 300001 rejected and 15000 accepted below, the time-out range checked here
    // includes its lower end, 15000.
    add("a time-out below the least", [](MountOptions& o) { o.IrpTimeout = 14999; });
    add("a time-out above the most", [](MountOptions& o) { o.IrpTimeout = 300001; });
    add("a descriptor that is not one", [](MountOptions& o) { o.SecurityDescriptor.assign(40, 0); });
    add("a descriptor too long", [](MountOptions& o) { o.SecurityDescriptor.assign(16385, 0); });
    add("no worker", [](MountOptions& o) { o.ThreadCount = 0; });
    add("a network volume without a mount point", [](MountOptions& o) {
        o.Network = true;
        o.MountPoint.clear();
    });
    for (OptionsCase& c : cases) {
        // Each case is checked twice: by CheckOptions directly, and by Start in the service
        // process. Both must refuse it.
        EXPECT_EQ(CheckOptions(c.Options), STATUS_INVALID_PARAMETER) << c.What;
        platform::ProcessScope scope(service_->Process());
        Mount mount(fs, c.Options);
        EXPECT_EQ(mount.Start(), STATUS_INVALID_PARAMETER) << c.What;
    }
    // No rejected Start reached the driver as a mount.
    EXPECT_TRUE(Mounts().empty());
    // Only CheckOptions is used for the accepted options; they are never started.
    MountOptions fine = At(std::u16string(243, u'f'));
    fine.IrpTimeout = 15000;
    EXPECT_EQ(CheckOptions(fine), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vintafs::test
