// Handles opened on objects already referenced, and what happens to a thread's requests when the
// thread ends.

#include <functional>
#include <thread>

#include "nt/user.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using namespace vintafs::test;

// Checks how ObOpenObjectByPointer makes handles and how ObReferenceObjectByHandle, NtClose and
// the system calls judge a handle by its process, its object type and the caller's mode. The
// process in force comes from platform::ProcessScope, so where a handle lands and which table a
// lookup searches depend on the scope open at the time. The last test parks device-control
// requests in a Parking queue behind the CancelParked routine. gParking must point at that queue
// from before the first request is parked until after the driver unloads, because the cancel
// routine reaches the queue only through that global.
class HandleTest : public KernelTest {};

TEST_F(HandleTest, ObOpenObjectByPointerMakesKernelOrProcessHandles) {
    // In the System process every handle is a kernel handle; elsewhere only with OBJ_KERNEL_HANDLE.
    PETHREAD self = PsGetCurrentThread();
    HANDLE kernel = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(self, 0, nullptr, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &kernel),
              STATUS_SUCCESS);
    PVOID object = nullptr;
    // A UserMode lookup does not see a kernel handle, so even the handle just made is reported as
    // invalid, not as a type mismatch.
    EXPECT_EQ(ObReferenceObjectByHandle(kernel, 0, *PsThreadType, UserMode, &object, nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);

    Program app("app");
    // From here the program's process is current, so the same call without OBJ_KERNEL_HANDLE puts
    // the handle in the program's table, where a UserMode lookup finds it.
    platform::ProcessScope scope(app.Process());
    HANDLE user = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(self, 0, nullptr, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &user),
              STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(user, 0, *PsThreadType, UserMode, &object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(object, self);
    // A successful lookup adds a reference, which is dropped before the handle is closed.
    ObDereferenceObject(object);
    EXPECT_EQ(NtClose(user), STATUS_SUCCESS);

    HANDLE refused = nullptr;
    // A thread offered as a process is refused by its type. OBJ_PERMANENT and the high attribute
    // bit are refused as parameters. None of the refused calls writes the output handle.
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
    // The create handler tries to open a handle on the new file object while the create is still
    // in progress, and records the status for the check below.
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
        // The program lives in an inner scope, so its handles are gone before the driver is
        // unloaded.
        Program app("app");
        auto opened = app.Open(u"\\Device\\HandleDev");
        ASSERT_EQ(opened.Status, STATUS_SUCCESS);
        EXPECT_EQ(seenInCreate, STATUS_INVALID_PARAMETER) << "no handle existed yet during the create";
        HANDLE second = nullptr;
        EXPECT_EQ(ObOpenObjectByPointer(created, OBJ_KERNEL_HANDLE, nullptr, 0, nullptr, KernelMode, &second),
                  STATUS_SUCCESS);
        HANDLE exclusive = nullptr;
        // Even after the first handle exists, a handle asked for with OBJ_EXCLUSIVE is refused.
        EXPECT_EQ(ObOpenObjectByPointer(created, OBJ_KERNEL_HANDLE | OBJ_EXCLUSIVE, nullptr, 0, nullptr,
                                        KernelMode, &exclusive),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    }
    EXPECT_TRUE(driver.Unload());
}

TEST_F(HandleTest, AHandleIsCheckedForItsProcessItsKindAndTheCallersMode) {
    TestDriver driver;
    ASSERT_EQ(driver.Load(u"KindDrv", {u"\\Device\\KindDev"}), STATUS_SUCCESS);
    {
        Program app("app");
        Program other("other");
        // The handle is written into the program's own memory, so the output pointer is one that a
        // user-mode call accepts.
        auto createEvent = [](Program& program) {
            platform::ProcessScope scope(program.Process());
            auto* handle = static_cast<PHANDLE>(program.Memory(sizeof(HANDLE)));
            EXPECT_EQ(NtCreateEvent(handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
            return *handle;
        };
        Program::OpenArgs args;
        args.Options = 0;
        HANDLE file = app.Open(u"\\Device\\KindDev", args).Handle;
        // Discarding the requests that the open caused leaves the final check to see only what the
        // calls below let through.
        driver.Take();
        HANDLE event = createEvent(app);
        PVOID eventObject = nullptr;
        {
            platform::ProcessScope scope(app.Process());
            ASSERT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, KernelMode, &eventObject, nullptr),
                      STATUS_SUCCESS);
        }
        HANDLE kernelEvent = nullptr;
        // A kernel handle to the same event lands in the kernel table. The reference taken by
        // handle is dropped afterward because the new handle holds its own.
        ASSERT_EQ(ObOpenObjectByPointer(eventObject, OBJ_KERNEL_HANDLE, nullptr, EVENT_ALL_ACCESS, *ExEventObjectType,
                                        KernelMode, &kernelEvent),
                  STATUS_SUCCESS);
        ObDereferenceObject(eventObject);
        // A handle of the other process that names nothing in the program's table.
        HANDLE foreign = nullptr;
        // Several events in the other process move its handle values along; the asserts make sure
        // the last one equals neither of the program's handles.
        for (int i = 0; i < 3; i++) {
            foreign = createEvent(other);
        }
        ASSERT_NE(foreign, file);
        ASSERT_NE(foreign, event);

        // The program's process stays current for the rest of the block, so UserMode lookups
        // search its table.
        platform::ProcessScope scope(app.Process());
        const struct {
            const char* Name;
            HANDLE Handle;
            POBJECT_TYPE Type;
            KPROCESSOR_MODE Mode;
            NTSTATUS Expected;
        } references[] = {
            {"event as an event", event, *ExEventObjectType, UserMode, STATUS_SUCCESS},
            {"event of any type", event, nullptr, UserMode, STATUS_SUCCESS},
            {"event as a file", event, *IoFileObjectType, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
            {"file as a file", file, *IoFileObjectType, UserMode, STATUS_SUCCESS},
            {"file as an event from kernel mode", file, *ExEventObjectType, KernelMode, STATUS_OBJECT_TYPE_MISMATCH},
            {"kernel handle from user mode", kernelEvent, *ExEventObjectType, UserMode, STATUS_INVALID_HANDLE},
            {"kernel handle from kernel mode", kernelEvent, *ExEventObjectType, KernelMode, STATUS_SUCCESS},
            {"kernel handle as a file", kernelEvent, *IoFileObjectType, KernelMode, STATUS_OBJECT_TYPE_MISMATCH},
            {"another process's handle", foreign, nullptr, UserMode, STATUS_INVALID_HANDLE},
            {"another process's handle from kernel mode", foreign, nullptr, KernelMode, STATUS_INVALID_HANDLE},
        };
        for (const auto& c : references) {
            SCOPED_TRACE(c.Name);
            PVOID object = nullptr;
            EXPECT_EQ(ObReferenceObjectByHandle(c.Handle, 0, c.Type, c.Mode, &object, nullptr), c.Expected);
            // Only a successful lookup returns an object, and that object's reference has to be
            // released.
            if (object != nullptr) {
                ObDereferenceObject(object);
            }
        }

        // The system calls take the program's handles as the kind they need.
        auto* io = static_cast<PIO_STATUS_BLOCK>(app.Memory(sizeof(IO_STATUS_BLOCK)));
        // Every control request uses the same code, the program's status block and no buffers, so
        // only the two handles decide the outcome.
        auto control = [io](HANDLE target, HANDLE eventHandle) {
            return NtDeviceIoControlFile(target, eventHandle, nullptr, nullptr, io, 0x222000, nullptr, 0, nullptr, 0);
        };
        // A zero timeout keeps a wait that gets past its handle check from blocking the test.
        LARGE_INTEGER now{};
        const struct {
            const char* Name;
            std::function<NTSTATUS()> Call;
            NTSTATUS Expected;
        } calls[] = {
            {"a control request on an event", [&] { return control(event, nullptr); }, STATUS_OBJECT_TYPE_MISMATCH},
            {"a control request with a file as its event", [&] { return control(file, file); },
             STATUS_OBJECT_TYPE_MISMATCH},
            {"a control request with a kernel handle as its event", [&] { return control(file, kernelEvent); },
             STATUS_INVALID_HANDLE},
            {"a control request on a kernel handle", [&] { return control(kernelEvent, nullptr); },
             STATUS_INVALID_HANDLE},
            {"a cancel on an event", [&] { return NtCancelIoFile(event, io); }, STATUS_OBJECT_TYPE_MISMATCH},
            {"a wait on a kernel handle", [&] { return NtWaitForSingleObject(kernelEvent, FALSE, &now); },
             STATUS_INVALID_HANDLE},
            {"a wait on another process's handle", [&] { return NtWaitForSingleObject(foreign, FALSE, &now); },
             STATUS_INVALID_HANDLE},
        };
        for (const auto& c : calls) {
            SCOPED_TRACE(c.Name);
            EXPECT_EQ(c.Call(), c.Expected);
        }
        EXPECT_TRUE(driver.Take().empty()) << "no request reached the driver";

        // NtClose closes only a handle of the caller's process, and a refused close closes nothing.
        PVOID object = nullptr;
        // NtClose refuses a kernel handle from the program's side. The kernel-mode lookup that
        // follows shows the handle is still open.
        EXPECT_EQ(NtClose(kernelEvent), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ObReferenceObjectByHandle(kernelEvent, 0, *ExEventObjectType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(object);
        // The foreign handle is refused here, but it still works in its own process.
        EXPECT_EQ(NtClose(foreign), STATUS_INVALID_HANDLE);
        {
            platform::ProcessScope otherScope(other.Process());
            EXPECT_EQ(ObReferenceObjectByHandle(foreign, 0, *ExEventObjectType, UserMode, &object, nullptr),
                      STATUS_SUCCESS);
            ObDereferenceObject(object);
        }
        EXPECT_EQ(ZwClose(kernelEvent), STATUS_SUCCESS);
        EXPECT_EQ(NtClose(event), STATUS_SUCCESS);
        // Once a handle is closed, a second close of the same value finds nothing.
        EXPECT_EQ(NtClose(event), STATUS_INVALID_HANDLE);
        EXPECT_EQ(NtClose(file), STATUS_SUCCESS);
    }
    EXPECT_TRUE(driver.Unload());
}

// A driver that parks every device-control request with a cancel routine.
struct Parking {
    // Guards Queue, so the dispatch routine and CancelParked never link and unlink IRPs at the
    // same time.
    KSPIN_LOCK Lock = 0;
    // Parked IRPs, linked through Tail.Overlay.ListEntry.
    LIST_ENTRY Queue;
    // Counts runs of CancelParked; it is changed with an interlocked increment because the routine
    // runs on whichever thread cancels.
    volatile LONG Cancelled = 0;
};
// The cancel routine gets no context of its own, so it finds the test's queue through this
// pointer. The pointer is valid only during the test that sets it.
Parking* gParking = nullptr;

// Entered with the cancel spin lock held. It releases that lock at the IRQL saved in the IRP, then
// unlinks the IRP under the queue's own lock, counts it and completes it as cancelled with no
// data.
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
    // Marking the IRP pending, queuing it and setting the cancel routine all happen under the
    // queue lock, so a cancel routine waits on that lock until the IRP is in the list it removes
    // from.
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
        // The lambda runs on a new thread of the program's process. join returns once that thread
        // has ended, and by then its parked request has been cancelled.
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
        // The cancel routine's completion writes STATUS_CANCELLED into the program's status block.
        EXPECT_EQ(iosb->Status, STATUS_CANCELLED);
        EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
    }
    EXPECT_TRUE(driver.Unload());
    // Cleared only after unload, so no cancel routine can run against a Parking that has gone out
    // of scope.
    gParking = nullptr;
}

}  // namespace
