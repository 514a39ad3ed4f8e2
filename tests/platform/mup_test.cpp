// The multiple-UNC provider: its device, there from the start; registering and deregistering
// network redirectors (the direct open of the redirector's device, the handle in the caller's
// process, the provider list and its order); failures that register nothing; what the verifier
// reports of registrations.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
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

// True only when bits 31 through 63 of the handle value are all set. For example,
// 0xFFFFFFFF80000004 passes and 0x4 fails. The registration tests use it to show that the returned
// handle is not one of that form.
bool IsKernelHandle(HANDLE handle) {
    return (reinterpret_cast<ULONG_PTR>(handle) & 0xFFFFFFFF80000000ULL) == 0xFFFFFFFF80000000ULL;
}

using MupDeviceTest = KernelTest;

TEST_F(MupDeviceTest, MupIsThereFromTheStart) {
    bool listed = false;
    for (const auto& entry : platform::objects::List("\\Device")) {
        // The flag is OR-accumulated across the listing, so the test passes if any single entry
        // has both the MUP name and the Device kind.
        listed = listed || (entry.Name == "\\Device\\Mup" && entry.Kind == "Device");
    }
    EXPECT_TRUE(listed);
    Program app("app");
    Program::Opened opened = app.Open(u"\\Device\\Mup");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
    // With no provider registered, nobody claims a name inside MUP.
    EXPECT_EQ(app.Open(u"\\Device\\Mup\\server\\share").Status, STATUS_BAD_NETWORK_PATH);
}

// A redirector driver with network file-system devices, registered by the test (which runs in the
// System process, as the system threads of drivers do).
class MupTest : public KernelTest {
protected:
    // Loads one driver with three devices and turns each into a remote network file-system device.
    // Without that, registering them is reported as a violation, as the last test of the anonymous
    // namespace shows.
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
    // Clears any configured provider order first, so no test's order carries into the next. The
    // driver is unloaded only if it is still loaded. After the unload the provider list must be
    // empty, because unload undoes registrations that were left behind.
    void TearDown() override {
        platform::mup::SetProviderOrder({});
        if (redirector_.Object() != nullptr) {
            EXPECT_TRUE(redirector_.Unload());
        }
        EXPECT_TRUE(platform::mup::Providers().empty());
        KernelTest::TearDown();
    }

    // Wraps the name in a UNICODE_STRING for FsRtlRegisterUncProvider. Mailslot support defaults
    // to FALSE. The failure cases show that the handle is left untouched when registration fails.
    NTSTATUS Register(std::u16string_view name, HANDLE* handle, BOOLEAN mailslots = FALSE) {
        UNICODE_STRING unicode = Unicode(name);
        return FsRtlRegisterUncProvider(handle, &unicode, mailslots);
    }
    // Returns the device names in the order Providers reports them, which is the configured order
    // when one is set.
    std::vector<std::u16string> Names() {
        std::vector<std::u16string> names;
        for (const auto& provider : platform::mup::Providers()) {
            names.push_back(provider.DeviceName);
        }
        return names;
    }

    // The test driver whose devices are registered. It records the IRPs they receive until Take
    // drains them.
    TestDriver redirector_;
};

TEST_F(MupTest, RegistrationKeepsADirectOpenOfTheRedirectorUntilDeregistration) {
    PDEVICE_OBJECT device = redirector_.Device(u"\\Device\\MupRedirA");
    HANDLE handle = nullptr;
    ASSERT_EQ(Register(u"\\Device\\MupRedirA", &handle), STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
    // The handle belongs to the caller's process, not to the kernel handle space.
    EXPECT_FALSE(IsKernelHandle(handle));

    // MUP opened the device itself (no name) and holds that open.
    auto seen = redirector_.Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_CREATE);
    EXPECT_EQ(seen[0].Device, device);
    // An empty file name means MUP opened the device itself rather than a name on it.
    EXPECT_EQ(seen[0].FileName, u"");
    PFILE_OBJECT file = seen[0].File;
    EXPECT_EQ(file->DeviceObject, device);
    EXPECT_EQ(file->RelatedFileObject, nullptr);
    // The single reference is MUP's file object, and it stays until deregistration.
    EXPECT_EQ(device->ReferenceCount, 1);
    auto providers = platform::mup::Providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].DeviceName, u"\\Device\\MupRedirA");
    EXPECT_FALSE(providers[0].MailslotsSupported);

    // Deregistration cleans up and closes that open.
    FsRtlDeregisterUncProvider(handle);
    seen = redirector_.Take();
    // Deregistration issues exactly a cleanup followed by a close, both on the same file object as
    // the create.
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
    // The order is A, then C, then B, and only A asks for mailslots. This lets the order and the
    // flag be told apart below.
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
    // An empty order restores plain registration order, so removing C leaves A before B.
    platform::mup::SetProviderOrder({});

    FsRtlDeregisterUncProvider(c);
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"\\Device\\MupRedirA", u"\\Device\\MupRedirB"}));
    // The remaining providers are deregistered so that TearDown's empty-list check holds.
    FsRtlDeregisterUncProvider(a);
    FsRtlDeregisterUncProvider(b);
}

TEST_F(MupTest, TheHandleLivesInTheCallersProcess) {
    PEPROCESS process = platform::CreateProcess("app");
    HANDLE handle = nullptr;
    {
        // While the scope is active, the registration runs in the context of "app", so its handle
        // goes into that process's table.
        platform::ProcessScope scope(process);
        ASSERT_EQ(Register(u"\\Device\\MupRedirA", &handle), STATUS_SUCCESS);
    }
    // From the System process it is not this registration's handle: reported, nothing closed.
    EXPECT_VIOLATION(FsRtlDeregisterUncProvider(handle), "unc-provider-handle");
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"\\Device\\MupRedirA"});
    // Drains the IRPs recorded so far, so that Majors afterwards shows only what the process's
    // destruction caused.
    redirector_.Take();
    // The process's end closes the handle, which deregisters the provider.
    platform::DestroyProcess(process);
    EXPECT_TRUE(platform::mup::Providers().empty());
    EXPECT_EQ(redirector_.Majors(), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

// Each case gives the name to register, how the redirector answers MUP's open, and the status the
// registration must return.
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
        // The lambda replaces the driver's create handler. It records the request, then completes
        // it with the case's status. It captures c by reference, so each iteration answers with
        // its own case.
        redirector_.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT device, PIRP irp) {
            redirector_.Record(device, irp);
            irp->IoStatus.Status = c.createAnswer;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return c.createAnswer;
        };
        // The handle starts as a nonzero sentinel, so the next checks can show that a failed
        // registration never writes it.
        HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(Register(c.name, &handle), c.status);
        EXPECT_EQ(handle, reinterpret_cast<HANDLE>(0x1234));
        EXPECT_TRUE(platform::mup::Providers().empty());
        // A refused open gets neither cleanup nor close.
        for (UCHAR major : redirector_.Majors()) {
            EXPECT_EQ(major, IRP_MJ_CREATE);
        }
        redirector_.Take();
        // Even after a refused open, MUP holds no reference on the device.
        EXPECT_EQ(redirector_.Device(u"\\Device\\MupRedirA")->ReferenceCount, 0);
    }
    // Restores the driver's default create handling before checking a null name pointer, which is
    // rejected outright.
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
    // Zero counted calls would make the loop below test nothing.
    ASSERT_GT(calls, 0u);
    uint64_t failed = 0;
    // Fails each counted call in turn, from 1 up to calls. Every run must leave zero references
    // and matched cleanups and closes.
    for (uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        NTSTATUS status;
        {
            // The failure applies only inside this block, so the deregistration and checks below
            // it run without injected faults.
            platform::fault::Scoped fail(platform::fault::FailNth("*", n));
            status = Register(u"\\Device\\MupRedirA", &handle);
        }
        // A success would mean the failed call was optional. The registration must then be
        // complete and is undone here.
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
        // Every open that was cleaned up was also closed. Opens that never succeeded get neither.
        EXPECT_EQ(std::count(majors.begin(), majors.end(), IRP_MJ_CLEANUP),
                  std::count(majors.begin(), majors.end(), IRP_MJ_CLOSE));
        redirector_.Take();
    }
    // Requires every counted call to be essential, which means the success branch above never runs
    // in a passing test.
    EXPECT_EQ(failed, calls) << "every allocation of a registration is one it cannot do without";
    // The pool tag of the registration record alone.
    platform::fault::Scoped fail(platform::fault::FailTag('PpuM'));
    EXPECT_EQ(Register(u"\\Device\\MupRedirA", &handle), STATUS_INSUFFICIENT_RESOURCES);
    // That allocation fails before MUP opens the redirector, so the driver records nothing at all.
    EXPECT_TRUE(redirector_.Seen().empty());
}

TEST_F(MupTest, ARegistrationLeftAtUnloadIsReportedAndUndone) {
    HANDLE handle = nullptr;
    ASSERT_EQ(Register(u"\\Device\\MupRedirB", &handle), STATUS_SUCCESS);
    redirector_.Take();
    // Unloading with a registration still present is reported, but the unload still succeeds and
    // removes the provider, as the next line checks.
    EXPECT_VIOLATION(EXPECT_TRUE(redirector_.Unload()), "unc-provider-left");
    EXPECT_TRUE(platform::mup::Providers().empty());
}

TEST_F(MupTest, AHandleThatIsNoRegistrationIsReportedAndNotClosed) {
    Program app("app");
    HANDLE mup = nullptr;
    {
        // Inside the program's context, the test opens MUP's device directly, so the handle is a
        // plain open and not a registration.
        platform::ProcessScope scope(app.Process());
        OBJECT_ATTRIBUTES attributes;
        UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\Mup");
        InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
        IO_STATUS_BLOCK io{};
        ASSERT_EQ(ZwCreateFile(&mup, GENERIC_READ, &attributes, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_VIOLATION(FsRtlDeregisterUncProvider(mup), "unc-provider-handle");
        // Because the deregistration attempt did not close the handle, the close still succeeds.
        EXPECT_EQ(ZwClose(mup), STATUS_SUCCESS);
    }
}

TEST_F(MupTest, ARedirectorThatIsNotARemoteNetworkFileSystemIsReported) {
    PDEVICE_OBJECT disk = CreateNamedDevice(redirector_.Object(), u"\\Device\\MupNotRemote", FILE_DEVICE_DISK_FILE_SYSTEM);
    // Clears the initializing flag so that opens can reach the new device.
    disk->Flags &= ~DO_DEVICE_INITIALIZING;
    HANDLE handle = nullptr;
    // Registering a disk file-system device succeeds but is reported.
    EXPECT_VIOLATION(ASSERT_EQ(Register(u"\\Device\\MupNotRemote", &handle), STATUS_SUCCESS), "unc-provider-device");
    // Deregistered so that TearDown finds the provider list empty.
    FsRtlDeregisterUncProvider(handle);
}

}  // namespace

// Network names: "\??\UNC\server\share\..." reaches MUP, which asks the providers in order which
// claims the name, sends the open to that provider's device and remembers the claimed prefix for
// the cache's time to live.
class MupResolutionTest : public MupTest {
protected:
    // What a provider was asked.
    struct Query {
        // Holds "A", "B" or "C", chosen by which device received the query.
        std::u16string Device;
        std::u16string Path;
        ULONG Code, InputLength, OutputLength;
        KPROCESSOR_MODE Mode;
        PFILE_OBJECT File;
        // The original desired access, taken from the access state that the request's security
        // context carries.
        ACCESS_MASK CallersAccess;  // from the security context of the original open
    };

    // Installs a device-control handler that plays the three providers, then registers A, B and C
    // in that order. It keeps MUP's file objects for the three opens and sets a one-minute prefix
    // cache lifetime for the tests.
    void SetUp() override {
        MupTest::SetUp();
        // A claims \srv\data and knows \srv (other shares are bad names); B claims \far\share; C
        // claims a prefix that does not end at a component boundary. The rest is unknown.
        redirector_.Handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT device, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            // The request is read from Type3InputBuffer, and the response is written through
            // UserBuffer.
            auto* request = static_cast<PQUERY_PATH_REQUEST>(location->Parameters.DeviceIoControl.Type3InputBuffer);
            std::u16string path(reinterpret_cast<const char16_t*>(request->FilePathName),
                                request->PathNameLength / sizeof(WCHAR));
            // Any device other than A's or B's is treated as C.
            std::u16string name = device == redirector_.Device(u"\\Device\\MupRedirA")   ? u"A"
                                  : device == redirector_.Device(u"\\Device\\MupRedirB") ? u"B"
                                                                                         : u"C";
            queries_.push_back(Query{name, path, location->Parameters.DeviceIoControl.IoControlCode,
                                     location->Parameters.DeviceIoControl.InputBufferLength,
                                     location->Parameters.DeviceIoControl.OutputBufferLength, irp->RequestorMode,
                                     location->FileObject,
                                     request->SecurityContext->AccessState->OriginalDesiredAccess});
            auto* response = static_cast<PQUERY_PATH_RESPONSE>(irp->UserBuffer);
            // Checks that the request and the response are separate buffers.
            EXPECT_NE(static_cast<void*>(response), static_cast<void*>(request));
            auto claim = [&](std::u16string_view prefix) {
                // The accepted length is in bytes. "\srv\data" gives 18, and C's "\spl" gives 8.
                response->LengthAccepted = static_cast<ULONG>(prefix.size() * sizeof(WCHAR));
                return STATUS_SUCCESS;
            };
            auto starts = [&](std::u16string_view prefix) { return path.compare(0, prefix.size(), prefix) == 0; };
            NTSTATUS status = STATUS_BAD_NETWORK_PATH;
            // A matches the share exactly or followed by a backslash, so "\srv\database" is not
            // claimed here.
            if (name == u"A" && (path == u"\\srv\\data" || starts(u"\\srv\\data\\"))) {
                status = claim(u"\\srv\\data");
            } else if (name == u"A" && starts(u"\\srv\\")) {
                status = STATUS_BAD_NETWORK_NAME;
            } else if (name == u"B" && starts(u"\\far\\share")) {
                status = claim(u"\\far\\share");
            } else if (name == u"C" && starts(u"\\split")) {
                // C accepts only the first 4 characters of "\split...", which ends inside a
                // component.
                status = claim(u"\\spl");
            }
            irp->IoStatus.Status = status;
            irp->IoStatus.Information = 0;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        };
        // Stores each handle in a_, b_ or c_, so TearDown can deregister whichever ones remain.
        for (auto [name, handle] : {std::pair{u"\\Device\\MupRedirA", &a_}, std::pair{u"\\Device\\MupRedirB", &b_},
                                    std::pair{u"\\Device\\MupRedirC", &c_}}) {
            ASSERT_EQ(Register(name, handle), STATUS_SUCCESS);
        }
        // The three recorded requests are MUP's creates on A, B and C. Their file objects are the
        // ones queries must arrive on.
        for (const auto& request : redirector_.Take()) {
            providerFiles_.push_back(request.File);
        }
        platform::mup::SetPrefixCacheTimeToLive(std::chrono::minutes(1));
    }
    void TearDown() override {
        // Restores the 15-minute lifetime, then deregisters only the handles that are non-null.
        // One test deregisters B itself and clears b_.
        platform::mup::SetPrefixCacheTimeToLive(std::chrono::minutes(15));
        for (HANDLE handle : {a_, b_, c_}) {
            if (handle != nullptr) {
                FsRtlDeregisterUncProvider(handle);
            }
        }
        MupTest::TearDown();
    }

    // Returns the providers asked, in order, and clears queries_, so each check sees only the
    // latest open.
    std::vector<std::u16string> Asked() {
        std::vector<std::u16string> devices;
        for (const auto& query : queries_) {
            devices.push_back(query.Device);
        }
        queries_.clear();
        return devices;
    }
    // Returns the prefix cache as pairs of prefix and device name.
    std::vector<std::pair<std::u16string, std::u16string>> Cache() {
        std::vector<std::pair<std::u16string, std::u16string>> entries;
        for (const auto& entry : platform::mup::PrefixCache()) {
            entries.emplace_back(entry.Prefix, entry.DeviceName);
        }
        return entries;
    }

    HANDLE a_ = nullptr, b_ = nullptr, c_ = nullptr;
    std::vector<PFILE_OBJECT> providerFiles_;  // MUP's opens of A, B and C
    std::vector<Query> queries_;
};

// Cases run in order and share the cache. Later cases rely on the claims made by earlier ones.
TEST_F(MupResolutionTest, AProviderThatClaimsTheNameGetsTheOpenAndTheClaimIsCached) {
    Program app("app");
    struct Case {
        const char* What;
        std::u16string_view Name;
        std::u16string_view Inside;  // the name inside MUP
        std::vector<std::u16string> Asked;
        NTSTATUS Status;
        std::u16string_view OpenedOn;  // the provider's device that saw the create
    } const cases[] = {
        {"A claims the share", u"\\??\\UNC\\srv\\data\\dir\\a.txt", u"\\srv\\data\\dir\\a.txt", {u"A"},
         STATUS_SUCCESS, u"\\Device\\MupRedirA"},
        {"the cached prefix, in another case", u"\\??\\UNC\\SRV\\Data\\b", u"\\SRV\\Data\\b", {},
         STATUS_SUCCESS, u"\\Device\\MupRedirA"},
        {"the share itself, by MUP's own name", u"\\Device\\Mup\\srv\\data", u"\\srv\\data", {}, STATUS_SUCCESS,
         u"\\Device\\MupRedirA"},
        {"a name that only begins like the prefix", u"\\??\\UNC\\srv\\database\\x", u"\\srv\\database\\x",
         {u"A", u"B", u"C"}, STATUS_BAD_NETWORK_NAME, u""},
        {"B claims what A does not know", u"\\??\\UNC\\far\\share\\x", u"\\far\\share\\x", {u"A", u"B"},
         STATUS_SUCCESS, u"\\Device\\MupRedirB"},
        {"a claim inside a component is no claim", u"\\??\\UNC\\split\\x", u"\\split\\x", {u"A", u"B", u"C"},
         STATUS_BAD_NETWORK_PATH, u""},
        {"nobody knows the server", u"\\??\\UNC\\nowhere\\x", u"\\nowhere\\x", {u"A", u"B", u"C"},
         STATUS_BAD_NETWORK_PATH, u""},
        {"a server without a name", u"\\??\\UNC\\\\x", u"", {}, STATUS_OBJECT_NAME_INVALID, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        Program::OpenArgs args;
        args.Access = FILE_READ_DATA | SYNCHRONIZE;
        Program::Opened opened = app.Open(c.Name, args);
        EXPECT_EQ(opened.Status, c.Status);
        // Takes a copy first, because Asked clears queries_.
        auto queries = queries_;
        EXPECT_EQ(Asked(), c.Asked);
        for (const Query& query : queries) {
            // The name inside MUP, from kernel mode, through MUP's own open of the provider.
            EXPECT_EQ(query.Path, c.Inside);
            EXPECT_EQ(query.Code, ULONG(IOCTL_REDIR_QUERY_PATH));
            // For "\srv\data\dir\a.txt", which is 19 characters, this is
            // sizeof(QUERY_PATH_REQUEST) plus 38.
            EXPECT_EQ(query.InputLength, sizeof(QUERY_PATH_REQUEST) + c.Inside.size() * sizeof(WCHAR));
            EXPECT_EQ(query.OutputLength, sizeof(QUERY_PATH_RESPONSE));
            EXPECT_EQ(query.Mode, KernelMode);
            // Each query travels on one of MUP's own opens of the provider, not on the caller's
            // file object.
            EXPECT_NE(std::find(providerFiles_.begin(), providerFiles_.end(), query.File), providerFiles_.end());
            EXPECT_EQ(query.CallersAccess, ACCESS_MASK(FILE_READ_DATA | SYNCHRONIZE));
        }
        auto seen = redirector_.Take();
        // A failed resolution never sends a create to any provider.
        if (!NT_SUCCESS(c.Status)) {
            EXPECT_TRUE(seen.empty());
            continue;
        }
        // The provider's device received the open with the name inside MUP.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].Major, IRP_MJ_CREATE);
        EXPECT_EQ(seen[0].Device, redirector_.Device(c.OpenedOn));
        EXPECT_EQ(seen[0].File->DeviceObject, redirector_.Device(c.OpenedOn));
        EXPECT_EQ(seen[0].FileName, c.Inside);
        EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
        redirector_.Take();
    }
    // Only successful claims are cached. Prefixes are stored in upper case, which is why
    // "\SRV\Data\b" was answered from the cache.
    EXPECT_EQ(Cache(), (std::vector<std::pair<std::u16string, std::u16string>>{
                           {u"\\SRV\\DATA", u"\\Device\\MupRedirA"}, {u"\\FAR\\SHARE", u"\\Device\\MupRedirB"}}));
}

TEST_F(MupResolutionTest, ClaimsExpireFollowTheProviderOrderAndGoWithTheirProvider) {
    Program app("app");
    auto open = [&](std::u16string_view name) {
        Program::Opened opened = app.Open(name);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        app.Close(opened.Handle);
        redirector_.Take();
    };
    open(u"\\??\\UNC\\srv\\data\\a");
    EXPECT_EQ(Asked(), std::vector<std::u16string>{u"A"});

    // Within the time to live the cache answers; at its end the providers are asked again.
    platform::clock::Advance(std::chrono::seconds(59));
    open(u"\\??\\UNC\\srv\\data\\a");
    EXPECT_TRUE(Asked().empty());
    // At exactly 60 seconds the entry has expired and is gone from the cache.
    platform::clock::Advance(std::chrono::seconds(1));
    EXPECT_TRUE(Cache().empty());
    open(u"\\??\\UNC\\srv\\data\\a");
    EXPECT_EQ(Asked(), std::vector<std::u16string>{u"A"});

    // The configured order decides who is asked first.
    platform::mup::SetProviderOrder({u"\\device\\mupredirc", u"\\Device\\MupRedirB"});
    open(u"\\??\\UNC\\far\\share\\x");
    EXPECT_EQ(Asked(), (std::vector<std::u16string>{u"C", u"B"}));

    // A provider's claims go with its registration; its files stay open.
    Program::Opened held = app.Open(u"\\??\\UNC\\far\\share\\held");
    ASSERT_EQ(held.Status, STATUS_SUCCESS);
    // b_ is cleared so that TearDown does not deregister B a second time.
    FsRtlDeregisterUncProvider(b_);
    b_ = nullptr;
    redirector_.Take();
    // B's prefix left the cache together with its registration.
    EXPECT_EQ(Cache(), (std::vector<std::pair<std::u16string, std::u16string>>{
                           {u"\\SRV\\DATA", u"\\Device\\MupRedirA"}}));
    EXPECT_EQ(app.Open(u"\\??\\UNC\\far\\share\\x").Status, STATUS_BAD_NETWORK_PATH);
    // With B gone, the order is C, then A. Nobody claims the name.
    EXPECT_EQ(Asked(), (std::vector<std::u16string>{u"C", u"A"}));
    EXPECT_EQ(app.Close(held.Handle), STATUS_SUCCESS);
    auto seen = redirector_.Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_CLEANUP);
    // The file that stayed open is still cleaned up and closed on B's device, even after
    // deregistration.
    EXPECT_EQ(seen[0].Device, redirector_.Device(u"\\Device\\MupRedirB"));
}
