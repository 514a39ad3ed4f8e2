// Handles opened on objects already referenced, and what happens to a thread's requests when the
// thread ends.

#include <thread>

#include "nt/user.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using namespace vintafs::test;

class HandleTest : public KernelTest {};

TEST_F(HandleTest, ObOpenObjectByPointerMakesKernelOrProcessHandles) {
    // In the System process every handle is a kernel handle; elsewhere only with OBJ_KERNEL_HANDLE.
    PETHREAD self = PsGetCurrentThread();
    HANDLE kernel = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(self, 0, nullptr, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &kernel),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(kernel, 0, *PsThreadType, UserMode, &object, nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);

    Program app("app");
    platform::ProcessScope scope(app.Process());
    HANDLE user = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(self, 0, nullptr, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &user),
              STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(user, 0, *PsThreadType, UserMode, &object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(object, self);
    ObDereferenceObject(object);
    EXPECT_EQ(NtClose(user), STATUS_SUCCESS);

    HANDLE refused = nullptr;
    EXPECT_EQ(ObOpenObjectByPointer(self, 0, nullptr, 0, *PsProcessType, KernelMode, &refused),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObOpenObjectByPointer(self, OBJ_PERMANENT, nullptr, 0, nullptr, KernelMode, &refused),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ObOpenObjectByPointer(self, 0x80000000u, nullptr, 0, nullptr, KernelMode, &refused),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(refused, nullptr);
}

TEST_F(HandleTest, AFileObjectGetsAnotherHandleOnlyAfterItsFirst) {
    TestDriver driver;
    PFILE_OBJECT created = nullptr;
    NTSTATUS seenInCreate = STATUS_PENDING;
    driver.Handlers[IRP_MJ_CREATE] = [&](PDEVICE_OBJECT, PIRP irp) {
        created = IoGetCurrentIrpStackLocation(irp)->FileObject;
        HANDLE early = nullptr;
        seenInCreate = ObOpenObjectByPointer(created, OBJ_KERNEL_HANDLE, nullptr, 0, nullptr, KernelMode, &early);
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    };
    ASSERT_EQ(driver.Load(u"HandleDrv", {u"\\Device\\HandleDev"}), STATUS_SUCCESS);
    {
        Program app("app");
        auto opened = app.Open(u"\\Device\\HandleDev");
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        EXPECT_EQ(seenInCreate, STATUS_INVALID_PARAMETER) << "no handle existed yet during the create";
        HANDLE second = nullptr;
        EXPECT_EQ(ObOpenObjectByPointer(created, OBJ_KERNEL_HANDLE, nullptr, 0, nullptr, KernelMode, &second),
                  STATUS_SUCCESS);
        HANDLE exclusive = nullptr;
        EXPECT_EQ(ObOpenObjectByPointer(created, OBJ_KERNEL_HANDLE | OBJ_EXCLUSIVE, nullptr, 0, nullptr,
                                        KernelMode, &exclusive),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    }
    EXPECT_TRUE(driver.Unload());
}

// A driver that parks every device-control request with a cancel routine.
struct Parking {
    KSPIN_LOCK Lock = 0;
    LIST_ENTRY Queue;
    volatile LONG Cancelled = 0;
};
Parking* gParking = nullptr;

VOID NTAPI CancelParked(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&gParking->Lock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&gParking->Lock, old);
    InterlockedIncrement(&gParking->Cancelled);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(HandleTest, RequestsOfAThreadAreCancelledWhenTheThreadEnds) {
    Parking parking;
    InitializeListHead(&parking.Queue);
    gParking = &parking;
    TestDriver driver;
    driver.Handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeAcquireSpinLock(&parking.Lock, &old);
        IoMarkIrpPending(irp);
        InsertTailList(&parking.Queue, &irp->Tail.Overlay.ListEntry);
        IoSetCancelRoutine(irp, CancelParked);
        KeReleaseSpinLock(&parking.Lock, old);
        return STATUS_PENDING;
    };
    ASSERT_EQ(driver.Load(u"ParkDrv", {u"\\Device\\ParkDev"}), STATUS_SUCCESS);
    {
        Program app("app");
        Program::OpenArgs args;
        args.Options = 0;  // an asynchronous handle: the call returns while the request is parked
        auto opened = app.Open(u"\\Device\\ParkDev", args);
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        auto* iosb = static_cast<PIO_STATUS_BLOCK>(app.Memory(sizeof(IO_STATUS_BLOCK)));
        NTSTATUS issued = STATUS_SUCCESS;
        std::thread worker = platform::StartThread(
            "issuer",
            [&] {
                issued = NtDeviceIoControlFile(opened.Handle, nullptr, nullptr, nullptr, iosb, 0x222003, nullptr, 0,
                                               nullptr, 0);
            },
            app.Process());
        worker.join();
        EXPECT_EQ(issued, STATUS_PENDING);
        EXPECT_EQ(parking.Cancelled, 1) << "the issuing thread ended";
        EXPECT_TRUE(IsListEmpty(&parking.Queue));
        EXPECT_EQ(iosb->Status, STATUS_CANCELLED);
        EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
    }
    EXPECT_TRUE(driver.Unload());
    gParking = nullptr;
}

}  // namespace
