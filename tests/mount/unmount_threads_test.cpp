// The threads of a mount at its end and at the driver's unload: an unmount that runs on the
// mount's own delivery thread does not wait for itself; a delivery thread has ended before what it
// serves goes, and the unload waits for it with no resource held; the global waits and notices
// nobody collected end with the driver.

#include <atomic>
#include <chrono>
#include <string>

#include "bridge/event_message.h"
#include "mount/unmount.h"
#include "support/actor.h"
#include "support/mount_fixture.h"
#include "support/start_fixture.h"

namespace vintafs::test {
namespace {

class UnmountThreadsTest : public MountTest {
protected:
    // Unloads the driver here rather than at the end of the test; the mounts go with it.
    bool Unload() {
        bool unloaded = platform::drivers::Unload(driver_);
        driver_ = nullptr;
        mounts_.clear();
        return unloaded;
    }
};

// A wait request of the service, sent from `thread` (a thread of the service process), whose
// completion routine `routine` runs on the thread that completes it: the mount's delivery thread
// once a message is queued. The request's status lands in *status once it is completed.
void SendWaitWithCompletion(Actor& thread, PDEVICE_OBJECT volume, PIO_COMPLETION_ROUTINE routine, PVOID context,
                            NTSTATUS* status) {
    thread.Do([=] {
        char message[EVENT_CONTEXT_FIXED_LENGTH];
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_EVENT_WAIT, volume, nullptr, 0, message, sizeof(message),
                                                 FALSE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
        if (IoCallDriver(volume, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        *status = iosb.Status;
    });
}

struct SelfRelease {
    PDEVICE_OBJECT Volume;
    NTSTATUS Status = STATUS_PENDING;
};

// Unmounts the volume from the completion of a wait request, on the delivery thread that runs it,
// inside a critical region as a thread of the driver takes resources.
NTSTATUS NTAPI ReleaseFromCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* self = static_cast<SelfRelease*>(context);
    KeEnterCriticalRegion();
    self->Status = PivraEventRelease(self->Volume, nullptr);
    KeLeaveCriticalRegion();
    return STATUS_CONTINUE_COMPLETION;
}

// An unmount that runs on the mount's own delivery thread tells the thread to stop without
// waiting for itself; the thread ends once the unmount returns to it, and the devices (with the
// reference to the thread) go with the deletion thread's passes.
TEST_F(UnmountThreadsTest, AnUnmountOnTheMountsOwnDeliveryThreadDoesNotWaitForItself) {
    TestMount* mount = Mount();
    ASSERT_NE(mount, nullptr);
    SelfRelease self{mount->Volume};
    Actor serviceThread("service thread", service_->Process());
    NTSTATUS waited = STATUS_PENDING;
    SendWaitWithCompletion(serviceThread, mount->Volume, ReleaseFromCompletion, &self, &waited);
    ASSERT_TRUE(serviceThread.Waiting());
    ASSERT_TRUE(QueueEventContext(&mount->Dcb->NotifyEvent, AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH)));
    ASSERT_TRUE(platform::clock::WaitForIdle());
    ASSERT_FALSE(serviceThread.Waiting()) << "the unmount on the delivery thread has finished";
    EXPECT_EQ(self.Status, STATUS_SUCCESS);
    EXPECT_EQ(waited, STATUS_SUCCESS);

    std::u16string diskName = mount->DiskName;
    mount->Disk = nullptr;  // unmounted here, not by the fixture
    mount->Volume = nullptr;
    platform::clock::Advance(std::chrono::seconds(20));
    EXPECT_EQ(app_->Open(diskName).Status, STATUS_OBJECT_NAME_NOT_FOUND) << "the devices went on the fourth pass";
}

// Holds the delivery thread inside the completion of a wait request it delivered to, until the
// test opens the gate.
struct Gate {
    KEVENT Open;
    std::atomic<bool> Reached{false};
};

NTSTATUS NTAPI HoldDeliveryThread(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* gate = static_cast<Gate*>(context);
    gate->Reached = true;
    KeWaitForSingleObject(&gate->Open, Executive, KernelMode, FALSE, nullptr);
    return STATUS_CONTINUE_COMPLETION;
}

// While the unload waits for a delivery thread that is still at work, it holds no resource, and
// the messages that thread could still take are still queued: they go only once it has ended.
TEST_F(UnmountThreadsTest, WaitsForABusyDeliveryThreadHoldingNoResourceAndDiscardsItsMessagesAfter) {
    TestMount* mount = Mount();
    ASSERT_NE(mount, nullptr);
    DCB* dcb = mount->Dcb;
    Gate gate;
    KeInitializeEvent(&gate.Open, NotificationEvent, FALSE);

    // A wait request of the service whose completion holds the delivery thread.
    Actor serviceThread("service thread", service_->Process());
    NTSTATUS waited = STATUS_PENDING;
    SendWaitWithCompletion(serviceThread, mount->Volume, HoldDeliveryThread, &gate, &waited);
    ASSERT_TRUE(serviceThread.Waiting());
    // Two messages: the first goes to the wait request, the second stays queued.
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(QueueEventContext(&dcb->NotifyEvent, AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH)));
    }
    ASSERT_TRUE(platform::clock::WaitForIdle());
    ASSERT_TRUE(gate.Reached.load());

    PivraGlobal* global = Global();
    Actor unloader("unloader");
    unloader.Do([&] { EXPECT_TRUE(Unload()); });
    ASSERT_TRUE(platform::clock::WaitForIdle());
    ASSERT_TRUE(unloader.Waiting()) << "the unload waits for the delivery thread";

    KeEnterCriticalRegion();
    bool globalFree = ExAcquireResourceExclusiveLite(&global->Resource, FALSE);
    if (globalFree) {
        ExReleaseResourceLite(&global->Resource);
    }
    KeLeaveCriticalRegion();
    EXPECT_TRUE(globalFree) << "no resource is held while the unload waits for a thread";
    KIRQL irql;
    KeAcquireSpinLock(&dcb->NotifyEvent.SpinLock, &irql);
    bool stillQueued = !IsListEmpty(&dcb->NotifyEvent.ListHead);
    KeReleaseSpinLock(&dcb->NotifyEvent.SpinLock, irql);
    EXPECT_TRUE(stillQueued) << "the messages go only once the delivery thread has ended";

    KeSetEvent(&gate.Open, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(platform::clock::WaitForIdle());
    EXPECT_FALSE(unloader.Waiting());
    EXPECT_FALSE(serviceThread.Waiting());
    EXPECT_EQ(waited, STATUS_SUCCESS);
}

// A global wait still parked at the unload is completed as cancelled, and the unmount notices that
// no service collected are freed with the driver (the fixture's pool check says so).
TEST_F(UnmountThreadsTest, CancelsTheParkedGlobalWaitsAndFreesTheNoticesNobodyCollected) {
    PDEVICE_OBJECT globalDevice = Global()->DeviceObject;
    Actor waiter("global waiter");
    KernelAnswer answer{};
    waiter.Do([&] { answer = SendKernelControl(globalDevice, IOCTL_GLOBAL_EVENT_WAIT, nullptr, 0, 64); });
    ASSERT_TRUE(waiter.Waiting());
    // Without a mount no delivery thread runs: the notice stays queued, the wait parked.
    ASSERT_TRUE(QueueEventContext(&Global()->NotifyService, AllocateEventMessage(EVENT_CONTEXT_FIXED_LENGTH)));

    ASSERT_TRUE(Unload());
    ASSERT_TRUE(platform::clock::WaitForIdle());
    ASSERT_FALSE(waiter.Waiting());
    EXPECT_EQ(answer.Status, STATUS_CANCELLED);
    EXPECT_EQ(answer.Information, 0u);
}

}  // namespace
}  // namespace vintafs::test
