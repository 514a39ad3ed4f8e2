// FsRtl: the file-system filter callback registration (a copy per driver, shorter tables,
// parameters, failures, the table's life with its driver) and the fast I/O routines of a system
// that never caches (always "take the IRP path", nothing touched).

#include <cstring>
#include <functional>
#include <string>

#include "nt/kernel.h"
#include "platform/driver.h"
#include "platform/fsfilter.h"
#include "support/kernel_test.h"

namespace {

using platform::fsfilter::RegisteredFilterCallbacks;
using vintafs::test::KernelTest;

// Stub routines: the tests compare only their addresses in the registered copy, never their
// behaviour.
NTSTATUS NTAPI PreAcquire(PFS_FILTER_CALLBACK_DATA, PVOID*) {
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PreRelease(PFS_FILTER_CALLBACK_DATA, PVOID*) {
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PreQueryOpen(PFS_FILTER_CALLBACK_DATA, PVOID*) {
    return STATUS_SUCCESS;
}

VOID NTAPI PostAcquire(PFS_FILTER_CALLBACK_DATA, NTSTATUS, PVOID) {}

VOID NTAPI PostQueryOpen(PFS_FILTER_CALLBACK_DATA, NTSTATUS, PVOID) {}

// An empty unload routine that both driver entries install.
VOID NTAPI UnloadNothing(PDRIVER_OBJECT) {}

// Records the status the last RegisteringEntry got from registration, because Load reports only
// the entry's own return. It starts as STATUS_UNSUCCESSFUL and is overwritten on each run.
NTSTATUS g_entryStatus = STATUS_UNSUCCESSFUL;

// A driver that registers its callbacks from DriverEntry, as drivers do.
NTSTATUS NTAPI RegisteringEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Only the first routine is set. The entry returns STATUS_SUCCESS whatever registration
    // returned, so a failed registration does not fail the load.
    FS_FILTER_CALLBACKS callbacks{};
    callbacks.SizeOfFsFilterCallbacks = sizeof(callbacks);
    callbacks.PreAcquireForSectionSynchronization = PreAcquire;
    g_entryStatus = FsRtlRegisterFileSystemFilterCallbacks(driver, &callbacks);
    driver->DriverUnload = UnloadNothing;
    return STATUS_SUCCESS;
}

// Registers nothing, so the fixture's driver starts with no table.
NTSTATUS NTAPI PlainEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = UnloadNothing;
    return STATUS_SUCCESS;
}

class FsRtlTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        auto loaded = platform::drivers::Load(L"FsRtlTest", PlainEntry);
        ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
        driver_ = loaded.Driver;
    }
    void TearDown() override {
        // driver_ stays null if the load in SetUp failed its assert, and then there is nothing to
        // unload.
        if (driver_ != nullptr) {
            platform::drivers::Unload(driver_);
        }
        KernelTest::TearDown();
    }

    // A full-size table with all five routines set, used as the baseline that the comparisons run
    // against.
    static FS_FILTER_CALLBACKS Full() {
        FS_FILTER_CALLBACKS callbacks{};
        callbacks.SizeOfFsFilterCallbacks = sizeof(callbacks);
        callbacks.PreAcquireForSectionSynchronization = PreAcquire;
        callbacks.PostAcquireForSectionSynchronization = PostAcquire;
        callbacks.PreReleaseForSectionSynchronization = PreRelease;
        callbacks.PreQueryOpen = PreQueryOpen;
        callbacks.PostQueryOpen = PostQueryOpen;
        return callbacks;
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(FsRtlTest, TheTableIsCopiedAndAReRegistrationReplacesItInPlace) {
    EXPECT_EQ(RegisteredFilterCallbacks(driver_), nullptr);
    FS_FILTER_CALLBACKS callbacks = Full();
    ASSERT_EQ(FsRtlRegisterFileSystemFilterCallbacks(driver_, &callbacks), STATUS_SUCCESS);
    const FS_FILTER_CALLBACKS* copy = RegisteredFilterCallbacks(driver_);
    ASSERT_NE(copy, nullptr);
    // The registered table is a separate copy and not the caller's structure.
    EXPECT_NE(copy, &callbacks);
    // The caller's table can go; the copy stays as it was registered.
    FS_FILTER_CALLBACKS registered = callbacks;
    // Scribbling over the caller's table after registering shows that the copy does not depend on
    // it.
    std::memset(&callbacks, 0xCC, sizeof(callbacks));
    EXPECT_EQ(std::memcmp(copy, &registered, sizeof(registered)), 0);

    FS_FILTER_CALLBACKS other{};
    other.SizeOfFsFilterCallbacks = sizeof(other);
    other.PreReleaseForSectionSynchronization = PreRelease;
    ASSERT_EQ(FsRtlRegisterFileSystemFilterCallbacks(driver_, &other), STATUS_SUCCESS);
    // Registering again keeps the same copy address and overwrites its contents.
    EXPECT_EQ(RegisteredFilterCallbacks(driver_), copy);
    EXPECT_EQ(std::memcmp(copy, &other, sizeof(other)), 0);
}

// A routine is kept only if the size covers all eight bytes of its pointer. For example, size 16
// covers bytes 8..15, so PreAcquire is kept; size 23 stops short of byte 23, so PostAcquire at
// 16..23 is null; size 24 covers it. Likewise 119 drops PostQueryOpen at 112, and 120 keeps it.
// Size 4096 is larger than the table and is still accepted.
TEST_F(FsRtlTest, AShorterTableLeavesTheRoutinesItDoesNotCoverNull) {
    struct Case {
        ULONG size;
        bool preAcquire;   // offset 8
        bool postAcquire;  // offset 16
        bool preQueryOpen;   // offset 104
        bool postQueryOpen;  // offset 112, the last
    } cases[] = {
        {4, false, false, false, false},
        {12, false, false, false, false},
        {16, true, false, false, false},
        {23, true, false, false, false},
        {24, true, true, false, false},
        {112, true, true, true, false},
        {119, true, true, true, false},
        {120, true, true, true, true},
        {4096, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // The caller's memory holds the full table; only the size says how much of it is meant.
        FS_FILTER_CALLBACKS callbacks = Full();
        callbacks.SizeOfFsFilterCallbacks = c.size;
        // Each iteration re-registers into the same copy, so routines set by an earlier, larger
        // size must be cleared, not left behind.
        ASSERT_EQ(FsRtlRegisterFileSystemFilterCallbacks(driver_, &callbacks), STATUS_SUCCESS);
        const FS_FILTER_CALLBACKS* copy = RegisteredFilterCallbacks(driver_);
        ASSERT_NE(copy, nullptr);
        // The size is stored as the caller gave it, even when it is smaller or larger than the
        // structure.
        EXPECT_EQ(copy->SizeOfFsFilterCallbacks, c.size);
        EXPECT_EQ(copy->PreAcquireForSectionSynchronization != nullptr, c.preAcquire);
        EXPECT_EQ(copy->PostAcquireForSectionSynchronization != nullptr, c.postAcquire);
        EXPECT_EQ(copy->PreQueryOpen != nullptr, c.preQueryOpen);
        EXPECT_EQ(copy->PostQueryOpen != nullptr, c.postQueryOpen);
        if (c.preAcquire) {
            EXPECT_EQ(copy->PreAcquireForSectionSynchronization, PreAcquire);
        }
    }
}

TEST_F(FsRtlTest, RefusalsLeaveTheRegisteredTableAlone) {
    FS_FILTER_CALLBACKS first = Full();
    ASSERT_EQ(FsRtlRegisterFileSystemFilterCallbacks(driver_, &first), STATUS_SUCCESS);
    // Zero-initialised, so its size is 0, which registration refuses.
    FS_FILTER_CALLBACKS empty{};
    FS_FILTER_CALLBACKS second{};
    second.SizeOfFsFilterCallbacks = sizeof(second);
    struct Case {
        const char* what;
        std::function<NTSTATUS()> call;
        NTSTATUS status;
    } cases[] = {
        {"null table", [&] { return FsRtlRegisterFileSystemFilterCallbacks(driver_, nullptr); },
         STATUS_INVALID_PARAMETER},
        {"size 0", [&] { return FsRtlRegisterFileSystemFilterCallbacks(driver_, &empty); }, STATUS_INVALID_PARAMETER},
        {"injected failure",
         [&] {
             // The fault rule lives only inside this lambda, so the injected failure hits just
             // this one call.
             platform::fault::Scoped rule(platform::fault::FailSite("FsRtlRegisterFileSystemFilterCallbacks"));
             return FsRtlRegisterFileSystemFilterCallbacks(driver_, &second);
         },
         STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.status);
        const FS_FILTER_CALLBACKS* copy = RegisteredFilterCallbacks(driver_);
        ASSERT_NE(copy, nullptr);
        // After every refusal the copy still matches the first registration byte for byte.
        EXPECT_EQ(std::memcmp(copy, &first, sizeof(first)), 0);
    }
    // The parameter checks come before the failable part.
    uint64_t calls = platform::fault::Calls("FsRtlRegisterFileSystemFilterCallbacks");
    // A size-0 call is refused before the fault site is reached, so the site's call count does not
    // change.
    FsRtlRegisterFileSystemFilterCallbacks(driver_, &empty);
    EXPECT_EQ(platform::fault::Calls("FsRtlRegisterFileSystemFilterCallbacks"), calls);
}

TEST_F(FsRtlTest, AFailedRegistrationInDriverEntryRegistersNothing) {
    // With the rule active for the whole load, the registration inside DriverEntry fails, while
    // the load itself still reports success.
    platform::fault::Scoped rule(platform::fault::FailSite("FsRtlRegisterFileSystemFilterCallbacks"));
    auto loaded = platform::drivers::Load(L"FsRtlFailing", RegisteringEntry);
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
    EXPECT_EQ(g_entryStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RegisteredFilterCallbacks(loaded.Driver), nullptr);
    platform::drivers::Unload(loaded.Driver);
}

TEST_F(FsRtlTest, TheTableGoesWithItsDriverObject) {
    // This driver's table holds only PreAcquire, which distinguishes it from the fixture driver's
    // full table.
    auto loaded = platform::drivers::Load(L"FsRtlShortLived", RegisteringEntry);
    ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
    ASSERT_EQ(g_entryStatus, STATUS_SUCCESS);
    PDRIVER_OBJECT gone = loaded.Driver;
    ASSERT_NE(RegisteredFilterCallbacks(gone), nullptr);
    EXPECT_EQ(RegisteredFilterCallbacks(gone)->PreAcquireForSectionSynchronization, PreAcquire);
    // Only the address is looked up; the object itself is not touched once it is gone.
    platform::drivers::Unload(gone);
    // After unload, looking up the stale address returns null instead of the freed table.
    EXPECT_EQ(RegisteredFilterCallbacks(gone), nullptr);
    // Other drivers keep theirs.
    FS_FILTER_CALLBACKS callbacks = Full();
    ASSERT_EQ(FsRtlRegisterFileSystemFilterCallbacks(driver_, &callbacks), STATUS_SUCCESS);
    // Loading and unloading a second driver under the same name removes only that driver's table,
    // and the fixture driver's table survives.
    auto again = platform::drivers::Load(L"FsRtlShortLived", RegisteringEntry);
    ASSERT_EQ(again.Status, STATUS_SUCCESS);
    platform::drivers::Unload(again.Driver);
    EXPECT_NE(RegisteredFilterCallbacks(driver_), nullptr);
}

TEST_F(FsRtlTest, RegistrationIsForDriverObjectsAtPassiveLevel) {
    FS_FILTER_CALLBACKS callbacks = Full();
    // A device object cast to a driver pointer: registration flags it as a violation and returns
    // STATUS_INVALID_PARAMETER, as it does for null.
    DEVICE_OBJECT notADriver{};
    notADriver.Type = IO_TYPE_DEVICE;
    EXPECT_VIOLATION(EXPECT_EQ(FsRtlRegisterFileSystemFilterCallbacks(reinterpret_cast<PDRIVER_OBJECT>(&notADriver),
                                                                      &callbacks),
                               STATUS_INVALID_PARAMETER),
                     "fsfilter-driver-object");
    EXPECT_VIOLATION(EXPECT_EQ(FsRtlRegisterFileSystemFilterCallbacks(nullptr, &callbacks), STATUS_INVALID_PARAMETER),
                     "fsfilter-driver-object");
    KIRQL old;
    // At APC_LEVEL the call is reported as a violation naming IRQL 1. The old level is restored
    // afterwards so TearDown runs at passive level.
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_VIOLATION(FsRtlRegisterFileSystemFilterCallbacks(driver_, &callbacks),
                     "FsRtlRegisterFileSystemFilterCallbacks called at IRQL 1");
    KeLowerIrql(old);
}

TEST_F(FsRtlTest, FastIoAlwaysTakesTheIrpPathWithoutTouchingAnything) {
    FSRTL_COMMON_FCB_HEADER header{};
    // The header claims fast I/O is possible over 4096 valid bytes, so a FALSE result cannot be
    // put down to the header's state.
    header.IsFastIoPossible = FastIoIsPossible;
    header.FileSize.QuadPart = 4096;
    header.ValidDataLength.QuadPart = 4096;
    header.AllocationSize.QuadPart = 4096;
    SECTION_OBJECT_POINTERS sections{};
    FILE_OBJECT file{};
    file.Type = IO_TYPE_FILE;
    file.FsContext = &header;
    file.SectionObjectPointer = &sections;
    LARGE_INTEGER offset{};
    char buffer[64];
    // The buffer, the I/O status and the MDL pointer are filled with marker values. Any routine
    // that writes to one of them changes a value checked after each call.
    std::memset(buffer, 0x5A, sizeof(buffer));
    IO_STATUS_BLOCK ioStatus;
    ioStatus.Status = STATUS_PENDING;
    ioStatus.Information = 0x77;
    MDL mdl{};
    PMDL chain = &mdl;
    PMDL sentinel = reinterpret_cast<PMDL>(0x1234);
    struct Case {
        const char* routine;
        std::function<BOOLEAN()> call;
    } cases[] = {
        {"FsRtlCopyRead",
         [&] { return FsRtlCopyRead(&file, &offset, sizeof(buffer), TRUE, 0, buffer, &ioStatus, nullptr); }},
        {"FsRtlCopyRead, no wait",
         [&] { return FsRtlCopyRead(&file, &offset, sizeof(buffer), FALSE, 0, buffer, &ioStatus, nullptr); }},
        {"FsRtlCopyWrite",
         [&] { return FsRtlCopyWrite(&file, &offset, sizeof(buffer), TRUE, 0, buffer, &ioStatus, nullptr); }},
        {"FsRtlMdlReadDev",
         [&] { return FsRtlMdlReadDev(&file, &offset, sizeof(buffer), 0, &sentinel, &ioStatus, nullptr); }},
        {"FsRtlPrepareMdlWriteDev",
         [&] { return FsRtlPrepareMdlWriteDev(&file, &offset, sizeof(buffer), 0, &sentinel, &ioStatus, nullptr); }},
        {"FsRtlMdlReadCompleteDev", [&] { return FsRtlMdlReadCompleteDev(&file, chain, nullptr); }},
        {"FsRtlMdlWriteCompleteDev", [&] { return FsRtlMdlWriteCompleteDev(&file, &offset, chain, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.routine);
        // Every routine returns FALSE, leaves all the markers as they were, and creates no private
        // or shared cache map.
        EXPECT_EQ(c.call(), FALSE);
        EXPECT_EQ(ioStatus.Status, STATUS_PENDING);
        EXPECT_EQ(ioStatus.Information, 0x77u);
        EXPECT_EQ(sentinel, reinterpret_cast<PMDL>(0x1234));
        for (char b : buffer) {
            ASSERT_EQ(b, 0x5A);
        }
        EXPECT_EQ(file.PrivateCacheMap, nullptr);
        EXPECT_EQ(sections.SharedCacheMap, nullptr);
    }
}

}  // namespace
