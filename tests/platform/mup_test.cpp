// The multiple-UNC provider: its device, there from the start; registering and deregistering
// network redirectors (the direct open of the redirector's device, the handle in the caller's
// process, the provider list and its order); failures that register nothing; what the verifier
// reports of registrations.

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/mup.h"
#include "platform/objects.h"
#include "platform/process.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::CreateNamedDevice;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::Unicode;

bool IsKernelHandle(HANDLE handle) {
    return (reinterpret_cast<ULONG_PTR>(handle) & 0xFFFFFFFF80000000ULL) == 0xFFFFFFFF80000000ULL;
}

using MupDeviceTest = KernelTest;

TEST_F(MupDeviceTest, MupIsThereFromTheStart) {
    bool listed = false;
    for (const auto& entry : platform::objects::List("\\Device")) {
        listed = listed || (entry.Name == "\\Device\\Mup" && entry.Kind == "Device");
    }
    EXPECT_TRUE(listed);
    Program app("app");
    Program::Opened opened = app.Open(u"\\Device\\Mup");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
    // Names inside MUP are not resolved: no provider claims them.
    EXPECT_EQ(app.Open(u"\\Device\\Mup\\server\\share").Status, STATUS_BAD_NETWORK_PATH);
}

// A redirector driver with network file-system devices, registered by the test (which runs in the
// System process, as the system threads of drivers do).
class MupTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(redirector_.Load(u"MupRedir", {u"\\Device\\MupRedirA", u"\\Device\\MupRedirB", u"\\Device\\MupRedirC"}),
                  STATUS_SUCCESS);
        for (auto name : {u"\\Device\\MupRedirA", u"\\Device\\MupRedirB", u"\\Device\\MupRedirC"}) {
            PDEVICE_OBJECT device = redirector_.Device(name);
            device->DeviceType = FILE_DEVICE_NETWORK_FILE_SYSTEM;
            device->Characteristics |= FILE_REMOTE_DEVICE;
        }
    }
    void TearDown() override {
        platform::mup::SetProviderOrder({});
        if (redirector_.Object() != nullptr) {
            EXPECT_TRUE(redirector_.Unload());
        }
        EXPECT_TRUE(platform::mup::Providers().empty());
        KernelTest::TearDown();
    }

    NTSTATUS Register(std::u16string_view name, HANDLE* handle, BOOLEAN mailslots = FALSE) {
        UNICODE_STRING unicode = Unicode(name);
        return FsRtlRegisterUncProvider(handle, &unicode, mailslots);
    }
    std::vector<std::u16string> Names() {
        std::vector<std::u16string> names;
        for (const auto& provider : platform::mup::Providers()) {
            names.push_back(provider.DeviceName);
        }
        return names;
    }

    TestDriver redirector_;
};

TEST_F(MupTest, RegistrationKeepsADirectOpenOfTheRedirectorUntilDeregistration) {
    PDEVICE_OBJECT device = redirector_.Device(u"\\Device\\MupRedirA");
    HANDLE handle = nullptr;
    ASSERT_EQ(Register(u"\\Device\\MupRedirA", &handle), STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(IsKernelHandle(handle));

    // MUP opened the device itself (no name) and holds that open.
    auto seen = redirector_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_CREATE);
    EXPECT_EQ(seen[0].Device, device);
    EXPECT_EQ(seen[0].FileName, u"");
    PFILE_OBJECT file = seen[0].File;
    EXPECT_EQ(file->DeviceObject, device);
    EXPECT_EQ(file->RelatedFileObject, nullptr);
    EXPECT_EQ(device->ReferenceCount, 1);
    auto providers = platform::mup::Providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].DeviceName, u"\\Device\\MupRedirA");
    EXPECT_FALSE(providers[0].MailslotsSupported);

    // Deregistration cleans up and closes that open.
    FsRtlDeregisterUncProvider(handle);
    seen = redirector_.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_CLEANUP);
    EXPECT_EQ(seen[1].Major, IRP_MJ_CLOSE);
    EXPECT_EQ(seen[0].File, file);
    EXPECT_EQ(seen[1].File, file);
    EXPECT_EQ(device->ReferenceCount, 0);
    EXPECT_TRUE(platform::mup::Providers().empty());
    // The handle is gone with the registration.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
}

TEST_F(MupTest, ProvidersAreListedInRegistrationOrderOrInTheConfiguredOrder) {
    HANDLE a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(Register(u"\\Device\\MupRedirA", &a, TRUE), STATUS_SUCCESS);
    ASSERT_EQ(Register(u"\\Device\\MupRedirC", &c), STATUS_SUCCESS);
    ASSERT_EQ(Register(u"\\Device\\MupRedirB", &b), STATUS_SUCCESS);
    auto providers = platform::mup::Providers();
    ASSERT_EQ(providers.size(), 3u);
    EXPECT_TRUE(providers[0].MailslotsSupported);
    EXPECT_FALSE(providers[1].MailslotsSupported);
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"\\Device\\MupRedirA", u"\\Device\\MupRedirC",
                                                    u"\\Device\\MupRedirB"}));

    // The configured order comes first (names compared in any case); the rest keep theirs.
    platform::mup::SetProviderOrder({u"\\device\\mupredirb", u"\\Device\\NotRegistered", u"\\DEVICE\\MUPREDIRC"});
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"\\Device\\MupRedirB", u"\\Device\\MupRedirC",
                                                    u"\\Device\\MupRedirA"}));
    platform::mup::SetProviderOrder({});

    FsRtlDeregisterUncProvider(c);
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"\\Device\\MupRedirA", u"\\Device\\MupRedirB"}));
    FsRtlDeregisterUncProvider(a);
    FsRtlDeregisterUncProvider(b);
}

TEST_F(MupTest, TheHandleLivesInTheCallersProcess) {
    PEPROCESS process = platform::CreateProcess("app");
    HANDLE handle = nullptr;
    {
        platform::ProcessScope scope(process);
        ASSERT_EQ(Register(u"\\Device\\MupRedirA", &handle), STATUS_SUCCESS);
    }
    // From the System process it is not this registration's handle: reported, nothing closed.
    EXPECT_VIOLATION(FsRtlDeregisterUncProvider(handle), "unc-provider-handle");
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"\\Device\\MupRedirA"});
    redirector_.Take();
    // The process's end closes the handle, which deregisters the provider.
    platform::DestroyProcess(process);
    EXPECT_TRUE(platform::mup::Providers().empty());
    EXPECT_EQ(redirector_.Majors(), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(MupTest, AFailedRegistrationRegistersNothing) {
    struct Case {
        const char* what;
        std::u16string name;
        NTSTATUS createAnswer;  // the redirector's answer to MUP's open
        NTSTATUS status;
    } const cases[] = {
        {"no such device", u"\\Device\\MupNoSuchRedirector", STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND},
        {"an empty name", u"", STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
        {"the redirector refuses the open", u"\\Device\\MupRedirA", STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        redirector_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT device, PIRP irp) {
            redirector_.Record(device, irp);
            irp->IoStatus.Status = c.createAnswer;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return c.createAnswer;
        };
        HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(Register(c.name, &handle), c.status);
        EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1234));
        EXPECT_TRUE(platform::mup::Providers().empty());
        // A refused open gets neither cleanup nor close.
        for (UCHAR major : redirector_.Majors()) {
            EXPECT_EQ(major, IRP_MJ_CREATE);
        }
        redirector_.Take();
        EXPECT_EQ(redirector_.Device(u"\\Device\\MupRedirA")->ReferenceCount, 0);
    }
    redirector_.Handlers.erase(IRP_MJ_CREATE);
    HANDLE handle = nullptr;
    EXPECT_EQ(FsRtlRegisterUncProvider(&handle, nullptr, FALSE), STATUS_INVALID_PARAMETER);
}

TEST_F(MupTest, ARegistrationThatRunsOutOfMemoryAnywhereRegistersNothing) {
    // Count the failable calls of one registration, then fail each of them in turn.
    PDEVICE_OBJECT device = redirector_.Device(u"\\Device\\MupRedirA");
    HANDLE handle = nullptr;
    // A first registration, so that whatever the system starts on its first open is not counted.
    ASSERT_EQ(Register(u"\\Device\\MupRedirA", &handle), STATUS_SUCCESS);
    FsRtlDeregisterUncProvider(handle);
    redirector_.Take();
    uint64_t before = platform::fault::Calls();
    ASSERT_EQ(Register(u"\\Device\\MupRedirA", &handle), STATUS_SUCCESS);
    uint64_t calls = platform::fault::Calls() - before;
    FsRtlDeregisterUncProvider(handle);
    ASSERT_GT(calls, 0u);
    uint64_t failed = 0;
    for (uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        NTSTATUS status;
        {
            platform::fault::Scoped fail(platform::fault::FailNth("*", n));
            status = Register(u"\\Device\\MupRedirA", &handle);
        }
        if (NT_SUCCESS(status)) {
            // A failure the registration could do without: it must then be whole.
            EXPECT_EQ(Names(), std::vector<std::u16string>{u"\\Device\\MupRedirA"});
            FsRtlDeregisterUncProvider(handle);
        } else {
            ++failed;
            EXPECT_TRUE(platform::mup::Providers().empty());
        }
        EXPECT_EQ(device->ReferenceCount, 0);
        auto majors = redirector_.Majors();
        EXPECT_EQ(std::count(majors.begin(), majors.end(), IRP_MJ_CLEANUP),
                  std::count(majors.begin(), majors.end(), IRP_MJ_CLOSE));
        redirector_.Take();
    }
    EXPECT_EQ(failed, calls) << "every allocation of a registration is one it cannot do without";
    // The pool tag of the registration record alone.
    platform::fault::Scoped fail(platform::fault::FailTag('PpuM'));
    EXPECT_EQ(Register(u"\\Device\\MupRedirA", &handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(redirector_.Seen().empty());
}

TEST_F(MupTest, ARegistrationLeftAtUnloadIsReportedAndUndone) {
    HANDLE handle = nullptr;
    ASSERT_EQ(Register(u"\\Device\\MupRedirB", &handle), STATUS_SUCCESS);
    redirector_.Take();
    EXPECT_VIOLATION(EXPECT_TRUE(redirector_.Unload()), "unc-provider-left");
    EXPECT_TRUE(platform::mup::Providers().empty());
}

TEST_F(MupTest, AHandleThatIsNoRegistrationIsReportedAndNotClosed) {
    Program app("app");
    HANDLE mup = nullptr;
    {
        platform::ProcessScope scope(app.Process());
        OBJECT_ATTRIBUTES attributes;
        UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\Mup");
        InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(ZwCreateFile(&mup, GENERIC_READ, &attributes, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_VIOLATION(FsRtlDeregisterUncProvider(mup), "unc-provider-handle");
        EXPECT_EQ(ZwClose(mup), STATUS_SUCCESS);
    }
}

TEST_F(MupTest, ARedirectorThatIsNotARemoteNetworkFileSystemIsReported) {
    PDEVICE_OBJECT disk = CreateNamedDevice(redirector_.Object(), u"\\Device\\MupNotRemote", FILE_DEVICE_DISK_FILE_SYSTEM);
    disk->Flags &= ~DO_DEVICE_INITIALIZING;
    HANDLE handle = nullptr;
    EXPECT_VIOLATION(ASSERT_EQ(Register(u"\\Device\\MupNotRemote", &handle), STATUS_SUCCESS), "unc-provider-device");
    FsRtlDeregisterUncProvider(handle);
}

}  // namespace
