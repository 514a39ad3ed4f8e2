// The mount request's helpers: the owner comparison of two devices and its failures, and the
// delivery thread of a mount.

#include <memory>
#include <string>
#include <vector>

#include "bridge/irp_list.h"
#include "mount/mount_request.h"
#include "platform/eventlog.h"
#include "platform/security.h"
#include "support/driver_fixture.h"

namespace {

using namespace vintafs::test;

// Fixture for calling the mount helpers directly on bare disk devices; each device NewDevice makes
// is kept in devices_ so that TearDown can delete it.
class MountRequestTest : public DriverTest {
protected:
    PDEVICE_OBJECT NewDevice() {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device), STATUS_SUCCESS);
        // IoCreateDevice leaves DO_DEVICE_INITIALIZING set, and a device made outside DriverEntry
        // must clear it itself before it is used.
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        devices_.push_back(device);
        return device;
    }
    // Deletes every device the test made before the base fixture's own teardown runs.
    void TearDown() override {
        for (PDEVICE_OBJECT device : devices_) {
            IoDeleteDevice(device);
        }
        DriverTest::TearDown();
    }

    // Turns the SDDL text into a descriptor, opens a kernel handle to the device with WRITE_OWNER
    // only, and writes just the owner part; an ASSERT failing here returns from this helper only,
    // not from the test.
    static void SetOwner(PDEVICE_OBJECT device, const char16_t* sddl) {
        std::vector<UCHAR> descriptor;
        ASSERT_EQ(platform::security::FromSddl(sddl, &descriptor), STATUS_SUCCESS);
        HANDLE handle = nullptr;
        ASSERT_EQ(ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, WRITE_OWNER, nullptr, KernelMode, &handle),
                  STATUS_SUCCESS);
        EXPECT_EQ(ZwSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, descriptor.data()), STATUS_SUCCESS);
        ZwClose(handle);
    }

    // Joins the strings of each event logged after `mark`, one line per entry; an entry with the
    // strings "a" and "b" gives "ab\n".
    static std::string LoggedSince(uint64_t mark) {
        std::string text;
        for (const auto& entry : platform::eventlog::EventLogSince(mark)) {
            for (const auto& piece : entry.Strings) {
                // Each UTF-16 code unit is narrowed to one char, which keeps ASCII messages
                // readable for the comparisons below.
                text += std::string(piece.begin(), piece.end());
            }
            text += "\n";
        }
        return text;
    }

    std::vector<PDEVICE_OBJECT> devices_;
};

TEST_F(MountRequestTest, DevicesOfOneCreatorHaveTheSameOwnerUntilOneChanges) {
    PDEVICE_OBJECT first = NewDevice();
    PDEVICE_OBJECT second = NewDevice();
    EXPECT_TRUE(HaveSameOwner(first, second));

    SetOwner(second, u"O:S-1-5-21-7-7-7-1001");
    // The mark is taken after SetOwner, so only what HaveSameOwner logs is compared.
    uint64_t mark = platform::eventlog::EventLogMark();
    EXPECT_FALSE(HaveSameOwner(first, second));
    EXPECT_EQ(LoggedSince(mark), "Retrieved device owners and they do not match.\n");
}

TEST_F(MountRequestTest, AnOwnerThatCannotBeHadIsNoMatchAndLeavesNothing) {
    PDEVICE_OBJECT first = NewDevice();
    PDEVICE_OBJECT second = NewDevice();
    struct Case {
        const char* name;
        platform::fault::Rule rule;
        const char* logged;  // the start of what is logged, or empty
    };
    platform::fault::Rule open;
    open.Site = "ObOpenObjectByPointer";
    open.Mode = platform::fault::Mode::Nth;
    open.N = 2;  // the old device's
    platform::fault::Rule allocation;
    allocation.Site = "ExAllocatePool2";
    // Only allocations under the driver's pool tag count toward N, so allocations made elsewhere
    // in the test do not use up the failure.
    allocation.Tag = PIVRA_POOL_TAG;
    allocation.Mode = platform::fault::Mode::Nth;
    allocation.N = 1;
    for (const Case& c : {Case{"the old device cannot be opened", open, "Failed to open device: old device, status: 0x"},
                          Case{"no memory for the new device's owner", allocation, ""}}) {
        SCOPED_TRACE(c.name);
        uint64_t mark = platform::eventlog::EventLogMark();
        {
            // The rule lasts only for this block, so reading the log and the next case run without
            // the injected failure.
            platform::fault::Scoped failure(platform::fault::Add(c.rule));
            EXPECT_FALSE(HaveSameOwner(first, second));
        }
        std::string logged = LoggedSince(mark);
        // rfind(prefix, 0) is 0 only when the log starts with the prefix; the status digits that
        // follow are not compared. An empty prefix always matches, so the allocation case checks
        // only that nothing fails loudly before the false result.
        EXPECT_EQ(logged.rfind(c.logged, 0), 0u) << logged;
    }
}

TEST_F(MountRequestTest, TheDeliveryThreadRunsUntilItsStopEvent) {
    auto dcb = std::make_unique<DCB>();
    dcb->Global = Global();
    for (IrpList* list : {&dcb->PendingIrp, &dcb->PendingEvent, &dcb->NotifyEvent, &dcb->PendingRetry}) {
        InitializeIrpList(list);
    }
    // If StartDeliveryThread did not reset this event, the new thread would see it set and stop at
    // once; the zero-time-out wait below checks for that.
    KeInitializeEvent(&dcb->DeliveryThreadStopEvent, NotificationEvent, TRUE);  // left set by an earlier stop
    {
        // The failed start must leave DeliveryThread null, so nothing is left to wait on or
        // dereference.
        platform::fault::Scoped failure(platform::fault::FailNth("PsCreateSystemThread", 1));
        EXPECT_NE(StartDeliveryThread(dcb.get()), STATUS_SUCCESS);
        EXPECT_EQ(dcb->DeliveryThread, nullptr);
    }
    ASSERT_EQ(StartDeliveryThread(dcb.get()), STATUS_SUCCESS);
    ASSERT_NE(dcb->DeliveryThread, nullptr);
    // Lets the new thread run until it blocks, so that a thread which exited at once would already
    // be signalled.
    platform::clock::WaitForIdle();
    // A zero time-out makes the wait a poll: STATUS_TIMEOUT means the thread is still running.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(dcb->DeliveryThread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT)
        << "the stop event was reset before the thread started";
    KeSetEvent(&dcb->DeliveryThreadStopEvent, IO_NO_INCREMENT, FALSE);
    // A null time-out waits without limit; the thread object is signalled only when the thread has
    // exited.
    EXPECT_EQ(KeWaitForSingleObject(dcb->DeliveryThread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // Drops the reference to the thread object that StartDeliveryThread left in the DCB.
    ObfDereferenceObject(dcb->DeliveryThread);
}

}  // namespace
