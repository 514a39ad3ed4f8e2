// Security descriptors of objects behind handles: what devices are given when they are created,
// querying and setting them through handles with the rights each part needs, and files, whose file
// system answers for them.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>

#include "nt/user.h"
#include "platform/security.h"
#include "platform/threads.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using namespace vintafs::test;
using platform::security::ToSddl;
using Bytes = std::vector<UCHAR>;

// Each generic right here maps to the mask kStoredDacl shows in the same position: GA to 0x1f01ff,
// GRGWGX to 0x1201bf and GRGX to 0x1200a9. The P flag is carried over as well.
constexpr char16_t kDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGWGX;;;WD)(A;;GRGX;;;RC)";
// The same, as a device stores it: generic rights mapped with the file mapping.
constexpr char kStoredDacl[] =
    "D:P(A;;0x1f01ff;;;S-1-5-18)(A;;0x1201bf;;;S-1-5-32-544)(A;;0x1201bf;;;S-1-1-0)(A;;0x1200a9;;;S-1-5-12)";
// What IoCreateDevice gives a device.
constexpr char kDefaultDacl[] =
    "D:(A;;0x1f01ff;;;S-1-5-18)(A;;0x1f01ff;;;S-1-5-32-544)(A;;0x1200a9;;;S-1-1-0)(A;;0x1200a9;;;S-1-5-12)";
// These are the three parts a device descriptor holds in these tests. A SACL is only asked for
// where the handle carries ACCESS_SYSTEM_SECURITY.
constexpr SECURITY_INFORMATION kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// Failures are reported through EXPECT_EQ but do not stop the test, so a rejected string yields
// whatever FromSddl left in the vector, possibly empty.
Bytes Parse(std::u16string_view sddl) {
    Bytes descriptor;
    EXPECT_EQ(platform::security::FromSddl(sddl, &descriptor), STATUS_SUCCESS);
    return descriptor;
}

// Widens each char to char16_t one by one, which only holds for ASCII text such as SDDL strings
// built with snprintf or to_string.
Bytes Parse(std::string_view sddl) {
    return Parse(std::u16string(sddl.begin(), sddl.end()));
}

// Kernel-mode opens with OBJ_KERNEL_HANDLE give handles that only kernel-mode callers can use,
// which ProgramsUseTheirOwnHandlesAndMemory relies on.
HANDLE OpenKernelHandle(PVOID object, ACCESS_MASK access) {
    HANDLE handle = nullptr;
    EXPECT_EQ(ObOpenObjectByPointer(object, OBJ_KERNEL_HANDLE, nullptr, access, nullptr, KernelMode, &handle),
              STATUS_SUCCESS);
    return handle;
}

// Queries through a handle into a buffer of exactly the length needed.
Bytes Query(HANDLE handle, SECURITY_INFORMATION information) {
    // The first call with a null buffer and zero length must fail with STATUS_BUFFER_TOO_SMALL and
    // report the full length. The second call then checks that it writes exactly that many bytes.
    ULONG needed = 0;
    EXPECT_EQ(ZwQuerySecurityObject(handle, information, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    Bytes descriptor(needed);
    ULONG written = 0;
    EXPECT_EQ(ZwQuerySecurityObject(handle, information, descriptor.data(), needed, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, needed);
    return descriptor;
}

class DeviceSecurityTest : public KernelTest {
protected:
    // Every test in this fixture starts with the driver loaded, and the tests create their devices
    // on its driver object.
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(driver_.Load(u"SecDrv"), STATUS_SUCCESS);
    }
    // Unload is checked after each test, and each test deletes the devices it created before
    // returning.
    void TearDown() override {
        EXPECT_TRUE(driver_.Unload());
        KernelTest::TearDown();
    }
    TestDriver driver_;
};

TEST_F(DeviceSecurityTest, ASecureDeviceStoresItsStringMapped) {
    UNICODE_STRING name = Unicode(u"\\Device\\SecureDev");
    UNICODE_STRING sddl = Unicode(kDeviceSddl);
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDeviceSecure(driver_.Object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr, &device),
              STATUS_SUCCESS);
    // READ_CONTROL alone is enough to query the owner, group and DACL, though not the SACL.
    HANDLE handle = OpenKernelHandle(device, READ_CONTROL);

    ULONG needed = 0;
    EXPECT_EQ(ZwQuerySecurityObject(handle, DACL_SECURITY_INFORMATION, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    // The 112 bytes are a 20-byte self-relative header plus a 92-byte ACL. The ACL is an 8-byte
    // header and four ACEs: SY (12-byte SID) 20 bytes, BA (16-byte SID) 24 bytes, WD 20 bytes and
    // RC 20 bytes.
    EXPECT_EQ(needed, 112u);
    Bytes dacl = Query(handle, DACL_SECURITY_INFORMATION);
    EXPECT_EQ(ToSddl(dacl), kStoredDacl);
    // Byte equality with the parsed mapped string shows that nothing beyond the mask mapping
    // differs, such as ACE order or flags.
    EXPECT_EQ(dacl, Parse(kStoredDacl));
    // Created by this thread, a thread of the System process: LocalSystem's owner and group.
    EXPECT_EQ(ToSddl(Query(handle, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)),
              "O:S-1-5-32-544G:S-1-5-18");
    // The 139 bytes are one short of the whole descriptor: 20 header, 92 DACL, 16 for the BA owner
    // SID and 12 for the SY group SID. The needed length must still come back as the full 140.
    Bytes all(20 + 92 + 16 + 12 - 1);
    EXPECT_EQ(ZwQuerySecurityObject(handle, kOwnerGroupDacl, all.data(), ULONG(all.size()), &needed),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, all.size() + 1);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    IoDeleteDevice(device);
}

TEST_F(DeviceSecurityTest, IoCreateDeviceSecureTakesOnlyItsSubset) {
    // Each string departs from the accepted form in a single way. They are empty, not protected,
    // auto-inherit flags added, a deny ACE, an inheritance flag, an owner part, a SACL part, and
    // an unclosed ACE.
    const std::u16string_view refused[] = {
        u"",
        u"D:(A;;GA;;;SY)",
        u"D:PAI(A;;GA;;;SY)",
        u"D:P(D;;GA;;;SY)",
        u"D:P(A;OI;GA;;;SY)",
        u"O:BAD:P(A;;GA;;;SY)",
        u"D:P(A;;GA;;;SY)S:",
        u"D:P(A;;GA;;;SY",
    };
    for (std::u16string_view text : refused) {
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        UNICODE_STRING name = Unicode(u"\\Device\\Refused");
        UNICODE_STRING sddl = Unicode(text);
        // Preset to a non-null value so the test can see that a refused call writes null back
        // rather than leaving the output untouched.
        PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
        EXPECT_EQ(IoCreateDeviceSecure(driver_.Object(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, nullptr,
                                       &device),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(device, nullptr);
        // The driver object's device list stays empty, so no half-made device is left behind.
        EXPECT_EQ(driver_.Object()->DeviceObject, nullptr) << "nothing is created";
    }
}

TEST_F(DeviceSecurityTest, OwnerAndGroupComeFromTheCreatingThreadsToken) {
    platform::security::TokenOptions administrator;
    administrator.Administrator = true;
    PEPROCESS user = platform::CreateProcess("user");
    PEPROCESS admin = platform::CreateProcess("admin", platform::ProcessOptions{1, administrator});
    PACCESS_TOKEN client = platform::security::CreateToken(platform::security::TokenOptions{});
    struct Case {
        const char* What;
        // A null process keeps the current System thread; an impersonation token, where given,
        // overrides whichever process token applies.
        PEPROCESS Process;  // null: this thread's own, the System process
        PACCESS_TOKEN Impersonate;
        std::string Expected;
    };
    const Case cases[] = {
        {"a System thread", nullptr, nullptr, "O:S-1-5-32-544G:S-1-5-18"},
        {"a user's thread", user, nullptr, "O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513"},
        {"an administrator's thread", admin, nullptr, "O:S-1-5-32-544G:S-1-5-21-1-2-3-513"},
        {"a System thread impersonating a user", nullptr, client, "O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        PDEVICE_OBJECT device = nullptr;
        {
            // The optional attaches only in cases that name a process. The scope ends at the
            // closing brace, so the handle below is opened back in the System context.
            std::optional<platform::ProcessScope> scope;
            if (c.Process != nullptr) {
                scope.emplace(c.Process);
            }
            if (c.Impersonate != nullptr) {
                ASSERT_EQ(PsImpersonateClient(PsGetCurrentThread(), c.Impersonate, FALSE, FALSE, SecurityImpersonation),
                          STATUS_SUCCESS);
            }
            // With a null name the device is unnamed, but it can still be opened by pointer below.
            ASSERT_EQ(IoCreateDevice(driver_.Object(), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
                      STATUS_SUCCESS);
            if (c.Impersonate != nullptr) {
                // Reverting inside the block keeps the impersonation from leaking into the next
                // case or into the later handle open.
                PsRevertToSelf();
            }
        }
        HANDLE handle = OpenKernelHandle(device, READ_CONTROL);
        // Only the owner and group change between cases; the DACL is always the IoCreateDevice
        // default.
        EXPECT_EQ(ToSddl(Query(handle, kOwnerGroupDacl)), c.Expected + kDefaultDacl);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        IoDeleteDevice(device);
    }
    ObDereferenceObject(client);
    platform::DestroyProcess(admin);
    platform::DestroyProcess(user);
}

TEST_F(DeviceSecurityTest, EachPartNeedsItsRightOnTheHandle) {
    PDEVICE_OBJECT device = CreateNamedDevice(driver_.Object(), u"\\Device\\RightsDev");
    // Owner, group and DACL all sit in one buffer, so each set case takes only the part its
    // Information selects.
    Bytes replacement = Parse(u"O:BAG:SYD:(A;;FA;;;WD)");
    struct Case {
        ACCESS_MASK Desired;
        ACCESS_MASK Granted;  // after the device type's mapping
        bool Set;
        SECURITY_INFORMATION Information;
        NTSTATUS Expected;
    };
    // The cases run in order on one device, so a successful set changes the descriptor the later
    // cases see.
    const Case cases[] = {
        {0, 0, false, DACL_SECURITY_INFORMATION, STATUS_ACCESS_DENIED},
        {READ_CONTROL, READ_CONTROL, false, kOwnerGroupDacl, STATUS_SUCCESS},
        {READ_CONTROL, READ_CONTROL, false, SACL_SECURITY_INFORMATION, STATUS_ACCESS_DENIED},
        {GENERIC_READ, FILE_GENERIC_READ, false, DACL_SECURITY_INFORMATION, STATUS_SUCCESS},
        {READ_CONTROL, READ_CONTROL, true, DACL_SECURITY_INFORMATION, STATUS_ACCESS_DENIED},
        {WRITE_DAC, WRITE_DAC, true, DACL_SECURITY_INFORMATION, STATUS_SUCCESS},
        {WRITE_DAC, WRITE_DAC, true, OWNER_SECURITY_INFORMATION, STATUS_ACCESS_DENIED},
        {WRITE_OWNER, WRITE_OWNER, true, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, STATUS_SUCCESS},
        {GENERIC_ALL, FILE_ALL_ACCESS, true, kOwnerGroupDacl, STATUS_SUCCESS},
        {GENERIC_ALL, FILE_ALL_ACCESS, true, SACL_SECURITY_INFORMATION, STATUS_ACCESS_DENIED},
        {MAXIMUM_ALLOWED, FILE_ALL_ACCESS, false, kOwnerGroupDacl, STATUS_SUCCESS},
        {WRITE_DAC, WRITE_DAC, true, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "access 0x" << c.Desired << (c.Set ? " set 0x" : " query 0x")
                                        << c.Information);
        // A fresh handle per case, so each row's rights decide its status alone.
        HANDLE handle = OpenKernelHandle(device, c.Desired);
        PVOID object = nullptr;
        OBJECT_HANDLE_INFORMATION handleInfo{};
        // Desired access 0 asks for no check; the call only returns the handle's granted mask, so
        // the mapping can be compared.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, &handleInfo), STATUS_SUCCESS);
        EXPECT_EQ(handleInfo.GrantedAccess, c.Granted);
        ObDereferenceObject(object);
        if (c.Set) {
            EXPECT_EQ(ZwSetSecurityObject(handle, c.Information, replacement.data()), c.Expected);
        } else {
            // The 256 bytes are large enough for every query here, so the status reflects the
            // handle's rights and never the buffer size.
            alignas(8) UCHAR buffer[256];
            ULONG needed = 0;
            EXPECT_EQ(ZwQuerySecurityObject(handle, c.Information, buffer, sizeof(buffer), &needed), c.Expected);
        }
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    IoDeleteDevice(device);
}

TEST_F(DeviceSecurityTest, DescriptorsRoundTripThroughSetAndQuery) {
    PDEVICE_OBJECT device = CreateNamedDevice(driver_.Object(), u"\\Device\\RoundTrip");
    // GENERIC_ALL does not include ACCESS_SYSTEM_SECURITY, and without it the SACL in kAll could
    // be neither set nor read.
    HANDLE handle = OpenKernelHandle(device, GENERIC_ALL | ACCESS_SYSTEM_SECURITY);
    constexpr SECURITY_INFORMATION kAll = kOwnerGroupDacl | SACL_SECURITY_INFORMATION;

    // Already mapped and in Windows order: it comes back byte for byte.
    Bytes full = Parse(u"O:S-1-5-21-1-2-3-1001G:BUD:PAI(A;OICI;0x1f01ff;;;WD)(D;;0x10000;;;AU)S:(AU;FA;0x1f01ff;;;WD)");
    ASSERT_EQ(ZwSetSecurityObject(handle, kAll, full.data()), STATUS_SUCCESS);
    EXPECT_EQ(Query(handle, kAll), full);

    // Generic rights are mapped as they are stored, except in inherit-only entries.
    Bytes generic = Parse(u"D:(A;;GR;;;WD)(A;OICIIO;GA;;;CO)");
    ASSERT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, generic.data()), STATUS_SUCCESS);
    // GR becomes 0x120089. The inherit-only CREATOR OWNER entry keeps the raw GENERIC_ALL bit
    // 0x10000000, to be mapped only when inherited.
    EXPECT_EQ(ToSddl(Query(handle, DACL_SECURITY_INFORMATION)), "D:(A;;0x120089;;;S-1-1-0)(A;OICIIO;0x10000000;;;S-1-3-0)");
    Bytes world = Parse(u"D:(A;;FA;;;WD)");
    // The flag alone makes the stored DACL protected, hence the P in the result, even though the
    // source string has none.
    ASSERT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, world.data()),
              STATUS_SUCCESS);
    EXPECT_EQ(ToSddl(Query(handle, DACL_SECURITY_INFORMATION)), "D:P(A;;0x1f01ff;;;S-1-1-0)");

    // An absolute descriptor is taken as well.
    SECURITY_DESCRIPTOR absolute;
    ASSERT_EQ(RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    // The SID bytes must outlive the set call, since the absolute descriptor points into this
    // vector.
    Bytes administrators = platform::security::Sid("BA");
    ASSERT_EQ(RtlSetOwnerSecurityDescriptor(&absolute, administrators.data(), FALSE), STATUS_SUCCESS);
    ASSERT_EQ(ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, &absolute), STATUS_SUCCESS);
    EXPECT_EQ(ToSddl(Query(handle, OWNER_SECURITY_INFORMATION)), "O:S-1-5-32-544");

    // Refused changes leave the descriptor as it was.
    Bytes before = Query(handle, kAll);
    Bytes corrupt = full;
    // Byte 0 of a self-relative descriptor is its revision, and a zero revision makes the whole
    // descriptor invalid.
    corrupt[0] = 0;
    EXPECT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, corrupt.data()), STATUS_INVALID_SECURITY_DESCR);
    corrupt = full;
    // The relative descriptor's Dacl field is an offset from its start. Writing 9 into that ACL's
    // revision leaves the descriptor header valid but the ACL not.
    reinterpret_cast<PACL>(corrupt.data() + reinterpret_cast<PISECURITY_DESCRIPTOR_RELATIVE>(corrupt.data())->Dacl)
        ->AclRevision = 9;
    EXPECT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, corrupt.data()), STATUS_INVALID_SECURITY_DESCR);
    // world carries only a DACL, so asking for its owner or group finds none, and each gets its
    // own error status.
    EXPECT_EQ(ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, world.data()), STATUS_INVALID_OWNER);
    EXPECT_EQ(ZwSetSecurityObject(handle, GROUP_SECURITY_INFORMATION, world.data()), STATUS_INVALID_PRIMARY_GROUP);
    // Four refused calls later, every part including the SACL is unchanged.
    EXPECT_EQ(Query(handle, kAll), before);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    IoDeleteDevice(device);
}

TEST_F(DeviceSecurityTest, ProgramsUseTheirOwnHandlesAndMemory) {
    PDEVICE_OBJECT device = CreateNamedDevice(driver_.Object(), u"\\Device\\ProgramDev");
    HANDLE kernel = OpenKernelHandle(device, READ_CONTROL);
    Program app("app");
    platform::ProcessScope scope(app.Process());
    HANDLE handle = nullptr;
    // Attributes 0 instead of OBJ_KERNEL_HANDLE put this handle in the attached program's table.
    ASSERT_EQ(ObOpenObjectByPointer(device, 0, nullptr, READ_CONTROL | WRITE_DAC, nullptr, KernelMode, &handle),
              STATUS_SUCCESS);
    // Both the output buffer and the needed length live in the program's memory, as the Nt calls
    // below require.
    auto* descriptor = static_cast<UCHAR*>(platform::AllocateUserMemory(256));
    auto* needed = static_cast<PULONG>(platform::AllocateUserMemory(sizeof(ULONG)));
    ASSERT_EQ(NtQuerySecurityObject(handle, DACL_SECURITY_INFORMATION, descriptor, 256, needed), STATUS_SUCCESS);
    // After success, *needed holds the descriptor's length, which bounds the bytes read back.
    EXPECT_EQ(ToSddl(Bytes(descriptor, descriptor + *needed)), kDefaultDacl);
    alignas(8) UCHAR kernelBuffer[256];
    // Same handle and length, but the kernel stack buffer is refused with an access violation.
    EXPECT_EQ(NtQuerySecurityObject(handle, DACL_SECURITY_INFORMATION, kernelBuffer, 256, needed),
              STATUS_ACCESS_VIOLATION);
    // A kernel handle opened with OBJ_KERNEL_HANDLE is not valid in a call made for the program.
    EXPECT_EQ(NtQuerySecurityObject(kernel, DACL_SECURITY_INFORMATION, descriptor, 256, needed), STATUS_INVALID_HANDLE);
    // A descriptor in kernel memory is not the program's to pass; one in its own memory is taken.
    Bytes world = Parse(u"D:(A;;FA;;;WD)");
    EXPECT_EQ(NtSetSecurityObject(handle, DACL_SECURITY_INFORMATION, world.data()), STATUS_ACCESS_VIOLATION);
    std::memcpy(descriptor, world.data(), world.size());
    EXPECT_EQ(NtSetSecurityObject(handle, DACL_SECURITY_INFORMATION, descriptor), STATUS_SUCCESS);
    // The change through the program's handle is seen through the kernel handle. FA is stored as
    // 0x1f01ff, with no P flag because world has none.
    EXPECT_EQ(ToSddl(Query(kernel, DACL_SECURITY_INFORMATION)), "D:(A;;0x1f01ff;;;S-1-1-0)");
    platform::FreeUserMemory(descriptor);
    platform::FreeUserMemory(needed);
    // The program's handle is closed while its process is still attached through scope.
    EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
    IoDeleteDevice(device);
}

// The same fixture under a separate suite name, so these tests can be selected or filtered on
// their own.
class DeviceSecurityConcurrency : public DeviceSecurityTest {};

TEST_F(DeviceSecurityConcurrency, ChangesOfDifferentPartsAllLand) {
    PDEVICE_OBJECT device = CreateNamedDevice(driver_.Object(), u"\\Device\\Concurrent");
    HANDLE handle = OpenKernelHandle(device, GENERIC_ALL);
    // One thread changes only the DACL, the other only the owner; each reads its part back at once.
    // A change made from a stale copy of the whole descriptor would undo the other thread's part.
    constexpr int kRounds = 200;
    // Atomic because both threads increment it.
    std::atomic<int> lost{0};
    auto dacls = platform::StartThread("dacl", [&] {
        for (int i = 1; i <= kRounds; i++) {
            char text[64];
            // The mask is the round number, so each round's DACL differs from the last and a stale
            // value can be told apart.
            std::snprintf(text, sizeof(text), "D:(A;;0x%x;;;S-1-1-0)", i);
            Bytes dacl = Parse(std::string_view(text));
            EXPECT_EQ(ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, dacl.data()), STATUS_SUCCESS);
            if (Query(handle, DACL_SECURITY_INFORMATION) != dacl) {
                lost++;
            }
        }
    });
    auto owners = platform::StartThread("owner", [&] {
        for (int i = 1; i <= kRounds; i++) {
            // The last subauthority is the round number, which gives a distinct owner each round.
            Bytes owner = Parse("O:S-1-5-21-1-2-3-" + std::to_string(i));
            EXPECT_EQ(ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, owner.data()), STATUS_SUCCESS);
            if (Query(handle, OWNER_SECURITY_INFORMATION) != owner) {
                lost++;
            }
        }
    });
    // Both threads must finish before the final descriptor is checked.
    dacls.join();
    owners.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(ToSddl(Query(handle, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)),
              "O:S-1-5-21-1-2-3-" + std::to_string(kRounds) + "D:(A;;0xc8;;;S-1-1-0)");
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    IoDeleteDevice(device);
}

class FileSecurityTest : public KernelTest {};

TEST_F(FileSecurityTest, TheFileSystemAnswersThroughItsRequests) {
    // The query handler returns these bytes whatever part is asked for.
    const Bytes stored = Parse(u"O:BAG:SYD:(A;;FA;;;WD)");
    struct Seen {
        SECURITY_INFORMATION Information = 0;
        Bytes Descriptor;
        PVOID Pointer = nullptr;
    } seen;
    TestDriver driver;
    driver.Handlers[IRP_MJ_QUERY_SECURITY] = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        seen.Information = stack->Parameters.QuerySecurity.SecurityInformation;
        NTSTATUS status = STATUS_SUCCESS;
        // A short buffer gets no data. Information still carries stored.size() in both branches,
        // so the caller learns the length it needs.
        if (stack->Parameters.QuerySecurity.Length < stored.size()) {
            status = STATUS_BUFFER_OVERFLOW;  // the I/O manager turns this into "too small"
        } else {
            std::memcpy(irp->UserBuffer, stored.data(), stored.size());
        }
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = stored.size();
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    };
    driver.Handlers[IRP_MJ_SET_SECURITY] = [&](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        seen.Information = stack->Parameters.SetSecurity.SecurityInformation;
        seen.Pointer = stack->Parameters.SetSecurity.SecurityDescriptor;
        auto* descriptor = static_cast<UCHAR*>(seen.Pointer);
        // RtlLengthSecurityDescriptor bounds the copy to the descriptor the request points at, so
        // seen holds exactly what reached the file system.
        seen.Descriptor.assign(descriptor, descriptor + RtlLengthSecurityDescriptor(descriptor));
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    // The list names the device created for the driver, which the program opens below.
    ASSERT_EQ(driver.Load(u"FileSecDrv", {u"\\Device\\FileSecDev"}), STATUS_SUCCESS);
    {
        Program app("app");
        auto reader = app.Open(u"\\Device\\FileSecDev");
        ASSERT_EQ(reader.Status, STATUS_SUCCESS);
        Program::OpenArgs dacl;
        // Only this second handle asks for WRITE_DAC; the reader is opened with the default
        // arguments.
        dacl.Access = READ_CONTROL | WRITE_DAC | SYNCHRONIZE;
        auto writer = app.Open(u"\\Device\\FileSecDev", dacl);
        ASSERT_EQ(writer.Status, STATUS_SUCCESS);

        platform::ProcessScope scope(app.Process());
        auto* descriptor = static_cast<UCHAR*>(platform::AllocateUserMemory(128));
        auto* needed = static_cast<PULONG>(platform::AllocateUserMemory(sizeof(ULONG)));
        // The 16-byte buffer is smaller than stored, so the handler's overflow comes back as too
        // small, with the handler's length in *needed.
        EXPECT_EQ(NtQuerySecurityObject(reader.Handle, kOwnerGroupDacl, descriptor, 16, needed),
                  STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(*needed, stored.size());
        // The handler saw the requested parts unchanged.
        EXPECT_EQ(seen.Information, kOwnerGroupDacl);
        ASSERT_EQ(NtQuerySecurityObject(reader.Handle, kOwnerGroupDacl, descriptor, 128, needed), STATUS_SUCCESS);
        EXPECT_EQ(Bytes(descriptor, descriptor + *needed), stored);

        Bytes world = Parse(u"D:(A;;FA;;;WD)");
        std::memcpy(descriptor, world.data(), world.size());
        // The reader's handle lacks WRITE_DAC, so its set is refused.
        EXPECT_EQ(NtSetSecurityObject(reader.Handle, DACL_SECURITY_INFORMATION, descriptor), STATUS_ACCESS_DENIED);
        // Reset so the checks below reflect only the writer's request.
        seen = Seen{};
        ASSERT_EQ(NtSetSecurityObject(writer.Handle, DACL_SECURITY_INFORMATION, descriptor), STATUS_SUCCESS);
        EXPECT_EQ(seen.Information, ULONG(DACL_SECURITY_INFORMATION));
        EXPECT_EQ(seen.Descriptor, world) << "the file system gets the descriptor captured, self-relative";
        // A different pointer than the program's buffer shows the handler got a copy, not the
        // program's memory.
        EXPECT_NE(seen.Pointer, static_cast<PVOID>(descriptor));
        platform::FreeUserMemory(descriptor);
        platform::FreeUserMemory(needed);
        // Both handles are closed while attached; the block ends with the program before the
        // driver is unloaded.
        EXPECT_EQ(NtClose(reader.Handle), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(writer.Handle), STATUS_SUCCESS);
    }
    EXPECT_TRUE(driver.Unload());
}

}  // namespace
