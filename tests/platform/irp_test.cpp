// IRPs: allocation, IoCallDriver and stack locations, completion routines and the pending mark
// as completion carries it up, the verifier's rules for dispatch and completion, cancellation with
// the cancel spin lock and the race-free queue drivers build on it, the requestor process, and
// MDLs.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/actor.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::Actor;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::TookViolation;

constexpr ULONG kIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Stores the status and information before IoCompleteRequest, because completion routines and the
// originator read IoStatus while completion climbs. It returns the same status, so a dispatch
// routine can end with `return Complete(...)` and its return value matches the completion status,
// as the status-mismatch case requires. Once it returns, an IRP built by the I/O manager may
// already be freed, so the caller must not read it again; see
// ARequestReadAfterItsCompletionIsAUseAfterFree.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// What the originator of a driver-allocated IRP learns when completion reaches it.
struct Caught {
    bool Reached = false;
    PDEVICE_OBJECT Device = nullptr;
    BOOLEAN PendingReturned = FALSE;
    NTSTATUS Status = 0;
};

// Set on the originator's own location, so it runs last as completion climbs. It gets a null
// device because no location sits above it. It returns STATUS_MORE_PROCESSING_REQUIRED, so
// completion stops there and the IRP stays allocated for the test to inspect and free with
// IoFreeIrp. Without this routine, completion runs past the top; see
// AnIrpOfADriverThatNobodyTakesBackIsReported.
NTSTATUS NTAPI CatchAtTheTop(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
    auto* caught = static_cast<Caught*>(context);
    caught->Reached = true;
    caught->Device = device;
    // Copied at the moment completion reaches the top. The pending tests rely on this being the
    // mark as it arrived here.
    caught->PendingReturned = irp->PendingReturned;
    caught->Status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// One driver with two devices: Upper stacked over Lower. Each device's requests go to the
// routine the test sets; the test originates driver-allocated IRPs and catches them at the top.
class IrpTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // A single device-control handler routes by device, so each test or case can swap
        // upperDispatch_ and lowerDispatch_ without reloading the driver. A request that reaches a
        // routine nobody set calls an empty std::function.
        driver_.Handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT device, PIRP irp) {
            return device == upper_ ? upperDispatch_(device, irp) : lowerDispatch_(device, irp);
        };
        ASSERT_EQ(driver_.Load(u"IrpDriver", {u"\\Device\\IrpUpper", u"\\Device\\IrpLower"}), STATUS_SUCCESS);
        upper_ = driver_.Device(u"\\Device\\IrpUpper");
        lower_ = driver_.Device(u"\\Device\\IrpLower");
        // IRPs that the I/O manager builds for Upper need one location for Upper and one for
        // Lower. IRPs that the tests build pass their own count to Build.
        upper_->StackSize = 2;
    }
    void TearDown() override {
        // Load may have failed inside SetUp's ASSERT, leaving nothing to unload.
        if (driver_.Object() != nullptr) {
            EXPECT_TRUE(driver_.Unload());
        }
        KernelTest::TearDown();
    }

    // A device-control IRP for Upper whose completion `caught` records.
    PIRP Build(Caught* caught, CCHAR stackSize = 2) {
        // The originator fills the next location, which the first IoCallDriver makes current, and
        // hangs CatchAtTheTop on it. The default of two locations fits a send to Upper that Upper
        // passes on to Lower. Tests that call Lower directly pass 1.
        PIRP irp = IoAllocateIrp(stackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(irp, CatchAtTheTop, caught, TRUE, TRUE, TRUE);
        return irp;
    }

    NTSTATUS PassDown(PIRP irp) {
        // Copying clears the completion routine and control flags in the next location, as the
        // dispatch test checks. This only works when a location is left below; with none left,
        // IoCallDriver bug-checks (CallingADriverWithNoLocationLeftIsABugCheck).
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(lower_, irp);
    }
    NTSTATUS Park(PIRP irp) {
        // The mark comes before the STATUS_PENDING return; returning STATUS_PENDING without it is
        // reported as pending-not-marked. parked_ holds a single IRP, so each test completes what
        // it parked before parking another.
        IoMarkIrpPending(irp);
        parked_ = irp;
        return STATUS_PENDING;
    }

    TestDriver driver_;
    PDEVICE_OBJECT upper_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> upperDispatch_;
    std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)> lowerDispatch_;
    PIRP parked_ = nullptr;
};

TEST_F(IrpTest, AnAllocatedIrpHasNoCurrentLocationUntilItIsSent) {
    // The stack locations follow the IRP header in memory, so `irp + 1` is location 0.
    // CurrentLocation starts one past StackCount (3 + 1 = 4), so no location is current yet. The
    // next location is the highest one, index 2, and each IoCallDriver moves one step down.
    PIRP irp = IoAllocateIrp(3, FALSE);
    ASSERT_NE(irp, nullptr);
    auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    EXPECT_EQ(irp->Type, IO_TYPE_IRP);
    EXPECT_EQ(irp->Size, sizeof(IRP) + 3 * sizeof(IO_STACK_LOCATION));
    EXPECT_EQ(irp->StackCount, 3);
    EXPECT_EQ(irp->CurrentLocation, 4);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), stack + 2);
    EXPECT_EQ(irp->RequestorMode, KernelMode);
    EXPECT_EQ(irp->Tail.Overlay.Thread, nullptr);
    EXPECT_EQ(irp->MdlAddress, nullptr);
    EXPECT_EQ(irp->CancelRoutine, nullptr);
    EXPECT_FALSE(irp->Cancel);
    EXPECT_FALSE(irp->PendingReturned);
    EXPECT_EQ(IoGetRequestorProcessId(irp), 0u);
    IoFreeIrp(irp);
    // The IRP is already freed here, so the second free is reported under irp-free.
    EXPECT_VIOLATION(IoFreeIrp(irp), "irp-free");
}

TEST_F(IrpTest, EachDriverOwnsTheNextLocationDownAndGetsItsDispatchStatusBack) {
    std::vector<std::string> trace;
    upperDispatch_ = [&](PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        // The originator's IoCallDriver moved CurrentLocation from 3 to 2, so Upper owns index 1.
        // Lower's call moves it to 1, which is index 0.
        EXPECT_EQ(irp->CurrentLocation, 2);
        EXPECT_EQ(location, reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + 1);
        EXPECT_EQ(location->DeviceObject, device);
        EXPECT_EQ(location->Parameters.DeviceIoControl.IoControlCode, kIoctl);
        trace.push_back("upper");
        IoCopyCurrentIrpStackLocationToNext(irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        EXPECT_EQ(next->Parameters.DeviceIoControl.IoControlCode, kIoctl);
        // A copied location carries the parameters down but neither the routine nor its Control
        // flags. Upper would have to set its own routine after copying.
        EXPECT_EQ(next->CompletionRoutine, nullptr);
        EXPECT_EQ(next->Control, 0);
        return IoCallDriver(lower_, irp);
    };
    lowerDispatch_ = [&](PDEVICE_OBJECT device, PIRP irp) {
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        EXPECT_EQ(irp->CurrentLocation, 1);
        EXPECT_EQ(location->DeviceObject, device);
        EXPECT_EQ(location->Parameters.DeviceIoControl.IoControlCode, kIoctl);
        trace.push_back("lower");
        // This status travels back unchanged through Lower's return, Upper's IoCallDriver and the
        // originator's call, which is why the originator sees STATUS_BUFFER_OVERFLOW.
        return Complete(irp, STATUS_BUFFER_OVERFLOW, 7);
    };
    Caught caught;
    PIRP irp = Build(&caught);
    IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode = kIoctl;
    EXPECT_EQ(IoCallDriver(upper_, irp), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(trace, (std::vector<std::string>{"upper", "lower"}));
    EXPECT_TRUE(caught.Reached);
    EXPECT_EQ(caught.Device, nullptr) << "the originator has no location of its own";
    EXPECT_EQ(irp->IoStatus.Information, 7u);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CallingADriverWithNoLocationLeftIsABugCheck) {
    lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) { return PassDown(irp); };
    Caught caught;
    // With one location, Lower already owns location 1. Passing down would move CurrentLocation to
    // 0, which does not exist. EXPECT_DEATH runs the call in a child, so the parent still holds an
    // unsent IRP to free.
    PIRP irp = Build(&caught, 1);
    EXPECT_DEATH(IoCallDriver(lower_, irp), "NO_MORE_IRP_STACK_LOCATIONS");
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletionRoutinesRunWhenTheirFlagsMatchTheOutcome) {
    struct Case {
        const char* Name;
        NTSTATUS Status;
        bool Cancel;
        bool OnSuccess, OnError, OnCancel;
        bool Invoked;
    };
    // A status counts as success only when NT_SUCCESS holds. STATUS_BUFFER_OVERFLOW is a warning,
    // so it takes the error path: it calls a routine set "on error" and skips one set "on
    // success". When the Cancel flag is set, only OnCancel decides, whatever the status, as the
    // two cancelled rows show.
    const Case cases[] = {
        {"success, on success", STATUS_SUCCESS, false, true, false, false, true},
        {"success, on error", STATUS_SUCCESS, false, false, true, false, false},
        {"warning, on error", STATUS_BUFFER_OVERFLOW, false, false, true, false, true},
        {"warning, on success", STATUS_BUFFER_OVERFLOW, false, true, false, false, false},
        {"error, on error", STATUS_INVALID_PARAMETER, false, false, true, false, true},
        {"error, on success and cancel", STATUS_INVALID_PARAMETER, false, true, false, true, false},
        {"cancelled IRP, on cancel", STATUS_CANCELLED, true, false, false, true, true},
        {"cancelled IRP that succeeded, on cancel", STATUS_SUCCESS, true, false, false, true, true},
        {"no flags", STATUS_SUCCESS, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        bool invoked = false;
        PDEVICE_OBJECT invokedFor = nullptr;
        upperDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(
                irp,
                [](PDEVICE_OBJECT device, PIRP, PVOID context) -> NTSTATUS {
                    *static_cast<PDEVICE_OBJECT*>(context) = device;
                    return STATUS_CONTINUE_COMPLETION;
                },
                &invokedFor, c.OnSuccess, c.OnError, c.OnCancel);
            return IoCallDriver(lower_, irp);
        };
        lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, c.Status); };
        Caught caught;
        PIRP irp = Build(&caught);
        // The flag is set directly, without IoCancelIrp, so no cancel routine takes part. It
        // changes only which completion flag applies.
        irp->Cancel = c.Cancel;
        EXPECT_EQ(IoCallDriver(upper_, irp), c.Status);
        invoked = invokedFor != nullptr;
        EXPECT_EQ(invoked, c.Invoked);
        if (invoked) {
            EXPECT_EQ(invokedFor, upper_) << "a routine gets the device of the location above it";
        }
        EXPECT_TRUE(caught.Reached);
        // The case's routine returns STATUS_CONTINUE_COMPLETION, so completion reaches the top
        // with Lower's status unchanged in every row.
        EXPECT_EQ(caught.Status, c.Status);
        IoFreeIrp(irp);
    }
}

// A routine that returns STATUS_MORE_PROCESSING_REQUIRED takes the IRP back; completing it again
// resumes from that driver's own location.
TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionUntilTheDriverCompletesAgain) {
    KEVENT lowerDone;
    // Lower's completion never signals this event; the test does, and only after checking that
    // Upper's routine stopped completion.
    KeInitializeEvent(&lowerDone, NotificationEvent, FALSE);
    std::atomic<bool> routineRan{false};
    upperDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        // The routine only notes that it ran: the test wakes Upper once it has looked, so that
        // Upper cannot complete the IRP before the test sees it stopped.
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
                static_cast<std::atomic<bool>*>(context)->store(true);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &routineRan, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(lower_, irp);
        // Lower always parks here, so Upper waits. The check keeps Upper correct if Lower ever
        // completes at once.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&lowerDone, Executive, KernelMode, FALSE, nullptr);
        }
        // The test completes Lower with STATUS_UNSUCCESSFUL, and Upper turns it into success. The
        // originator seeing STATUS_SUCCESS and Information 42 shows that the second completion,
        // not the first, reached the top.
        status = irp->IoStatus.Status == STATUS_UNSUCCESSFUL ? STATUS_SUCCESS : irp->IoStatus.Status;
        return Complete(irp, status, 42);
    };
    lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) { return Park(irp); };
    Caught caught;
    PIRP irp = Build(&caught);
    NTSTATUS returned = 0;
    Actor originator("originator");
    originator.Do([&] { returned = IoCallDriver(upper_, irp); });
    EXPECT_TRUE(originator.Waiting()) << "Upper waits for Lower";
    ASSERT_NE(parked_, nullptr);
    // Completion climbs to Upper's routine, which returns STATUS_MORE_PROCESSING_REQUIRED, so
    // CatchAtTheTop must not have run yet. Upper is still blocked on lowerDone.
    Complete(parked_, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(routineRan.load());
    EXPECT_FALSE(caught.Reached) << "Upper took the IRP back";
    KeSetEvent(&lowerDone, 0, FALSE);
    // An empty step on the originator's thread, taken before `returned` and `caught` are read,
    // after Upper has woken and completed the IRP.
    originator.Do([] {});
    EXPECT_EQ(returned, STATUS_SUCCESS);
    EXPECT_TRUE(caught.Reached);
    EXPECT_EQ(caught.Status, STATUS_SUCCESS);
    // Upper completed the IRP itself after waiting and returned STATUS_SUCCESS, so no location on
    // the way up was marked pending.
    EXPECT_FALSE(caught.PendingReturned) << "Upper completed it itself, without returning STATUS_PENDING";
    EXPECT_EQ(irp->IoStatus.Information, 42u);
    IoFreeIrp(irp);
}

// The pending mark climbs from the location that returned STATUS_PENDING to the originator: by
// itself through locations without a routine, by the routine's own IoMarkIrpPending otherwise.
TEST_F(IrpTest, ThePendingMarkReachesTheOriginatorWhicheverWayUpperPassesTheIrpDown) {
    // This is the routine side of the rule: when the IRP pended below, the routine marks its own
    // location so the mark keeps climbing. Without a routine, the I/O manager carries the mark by
    // itself.
    auto propagate = [](PDEVICE_OBJECT, PIRP irp, PVOID) -> NTSTATUS {
        if (irp->PendingReturned) {
            IoMarkIrpPending(irp);
        }
        return STATUS_CONTINUE_COMPLETION;
    };
    // Leaves the mark behind. This is only reported when the location below actually pended.
    auto forget = [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_CONTINUE_COMPLETION; };
    struct Case {
        const char* Name;
        std::function<NTSTATUS(PDEVICE_OBJECT lower, PIRP)> Upper;
        bool LowerPends;
        bool Violation;
    };
    auto copy = [](PDEVICE_OBJECT lower, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        return IoCallDriver(lower, irp);
    };
    auto skip = [](PDEVICE_OBJECT lower, PIRP irp) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    };
    auto withRoutine = [](PIO_COMPLETION_ROUTINE routine) {
        return [routine](PDEVICE_OBJECT lower, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, routine, nullptr, TRUE, TRUE, TRUE);
            return IoCallDriver(lower, irp);
        };
    };
    // Only a routine that forgets the mark while Lower pends breaks the chain. If Lower completes
    // at once, nothing pended, so forgetting the mark is harmless and no violation follows.
    const Case cases[] = {
        {"copied, no routine", copy, true, false},
        {"skipped", skip, true, false},
        {"routine that marks", withRoutine(propagate), true, false},
        {"routine that forgets the mark", withRoutine(forget), true, true},
        {"copied, lower completes at once", copy, false, false},
        {"routine that forgets, lower completes at once", withRoutine(forget), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cleared so that a case whose Lower does not park cannot find the IRP left by an earlier
        // case.
        parked_ = nullptr;
        upperDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) { return c.Upper(lower_, irp); };
        lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) {
            return c.LowerPends ? Park(irp) : Complete(irp, STATUS_SUCCESS);
        };
        Caught caught;
        PIRP irp = Build(&caught);
        NTSTATUS returned = IoCallDriver(upper_, irp);
        // The missing mark only shows when completion climbs past the routine, so nothing is
        // reported at dispatch time.
        EXPECT_EQ(platform::verifier::Pending(), 0u) << "nothing is wrong before completion";
        if (c.LowerPends) {
            EXPECT_EQ(returned, STATUS_PENDING);
            ASSERT_NE(parked_, nullptr);
            Complete(parked_, STATUS_SUCCESS);
        } else {
            EXPECT_EQ(returned, STATUS_SUCCESS);
        }
        EXPECT_TRUE(caught.Reached);
        // The top sees the mark only when Lower pended and every location on the way passed it up.
        EXPECT_EQ(caught.PendingReturned, c.LowerPends && !c.Violation);
        EXPECT_EQ(TookViolation("pending"), c.Violation);
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, TheVerifierChecksWhatDispatchRoutinesReturnAndHowTheyComplete) {
    struct Case {
        const char* Name;
        std::function<NTSTATUS(PIRP)> Lower;
        const char* Rule;
    };
    // Each row breaks one rule in Lower's dispatch, sent directly to Lower with one location. The
    // first row completes with STATUS_SUCCESS but returns STATUS_PENDING without the mark. The
    // second marks but returns the completion status.
    const Case cases[] = {
        {"pending without the mark", [](PIRP irp) { Complete(irp, STATUS_SUCCESS); return STATUS_PENDING; },
         "pending-not-marked"},
        {"the mark without pending",
         [](PIRP irp) {
             IoMarkIrpPending(irp);
             return Complete(irp, STATUS_SUCCESS);
         },
         "pending-marked"},
        {"another status than the completion's",
         [](PIRP irp) {
             Complete(irp, STATUS_INVALID_PARAMETER);
             return STATUS_SUCCESS;
         },
         "status-mismatch"},
        {"completed with STATUS_PENDING",
         [](PIRP irp) {
             IoMarkIrpPending(irp);
             Complete(irp, STATUS_PENDING);
             return STATUS_PENDING;
         },
         "irp-status-pending"},
        {"completed with a cancel routine set",
         [](PIRP irp) {
             // Completing while a cancel routine is still set is itself the violation. A driver
             // clears the routine first, as Dequeue does with its exchange.
             IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
             return Complete(irp, STATUS_SUCCESS);
         },
         "irp-cancel-routine"},
        {"returned at a raised IRQL",
         [](PIRP irp) {
             KIRQL old;
             // The IRQL is raised and never lowered before the dispatch routine returns. The
             // verifier compares the IRQL before and after dispatch.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             return Complete(irp, STATUS_SUCCESS);
         },
         "dispatch-balance"},
        {"left a critical region open",
         [](PIRP irp) {
             KeEnterCriticalRegion();
             return Complete(irp, STATUS_SUCCESS);
         },
         "dispatch-balance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) { return c.Lower(irp); };
        Caught caught;
        PIRP irp = Build(&caught, 1);
        EXPECT_VIOLATION(IoCallDriver(lower_, irp), c.Rule);
        // Undoes the imbalance that the last two rows leave behind. Otherwise later cases and
        // TearDown would run at DISPATCH_LEVEL or inside a critical region.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            KeLowerIrql(PASSIVE_LEVEL);
        }
        if (std::string(c.Name) == "left a critical region open") {
            KeLeaveCriticalRegion();
        }
        // Each violation is reported, yet completion still reaches CatchAtTheTop.
        EXPECT_TRUE(caught.Reached);
        IoFreeIrp(irp);
    }
}

TEST_F(IrpTest, AnIrpOfADriverThatNobodyTakesBackIsReported) {
    lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
    // No completion routine is set on the originator's location, so once Lower completes, nothing
    // takes the IRP back. The test frees the IRP itself afterwards.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    EXPECT_VIOLATION(IoCallDriver(lower_, irp), "driver-irp-completed");
    IoFreeIrp(irp);
}

TEST_F(IrpTest, CompletingARequestTwiceIsReported) {
    PIRP held = nullptr;
    lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) {
        held = irp;
        return Complete(irp, STATUS_SUCCESS);
    };
    Program app("app");
    Program::Opened opened = app.Open(u"\\Device\\IrpLower");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    {
        // Makes the app the current process, so the status block is allocated in the app's memory
        // and the request is issued as the app.
        platform::ProcessScope scope(app.Process());
        // The I/O manager writes the request's outcome into this block.
        auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        EXPECT_EQ(NtDeviceIoControlFile(opened.Handle, nullptr, nullptr, nullptr, io, kIoctl, nullptr, 0, nullptr, 0),
                  STATUS_SUCCESS);
    }
    ASSERT_NE(held, nullptr);
    // The first completion freed the IRP: the second is reported without the IRP being read, and
    // the driver must not write its status block either.
    EXPECT_VIOLATION(IoCompleteRequest(held, IO_NO_INCREMENT), "irp-completed-twice");
    EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
}

TEST_F(IrpTest, TheRequestorIsTheProcessThatIssuedTheRequest) {
    ULONG requestor = 0;
    lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) {
        requestor = IoGetRequestorProcessId(irp);
        return Complete(irp, STATUS_SUCCESS);
    };
    Program app("app");
    Program::Opened opened = app.Open(u"\\Device\\IrpLower");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    {
        platform::ProcessScope scope(app.Process());
        auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        NtDeviceIoControlFile(opened.Handle, nullptr, nullptr, nullptr, io, kIoctl, nullptr, 0, nullptr, 0);
    }
    // IoGetRequestorProcessId returns a ULONG, so the app's process id is narrowed the same way
    // before the two are compared.
    EXPECT_EQ(requestor, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(app.Process()))));
    EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);

    // A driver's own IRP has a requestor only when the driver names the issuing thread.
    Caught caught;
    PIRP irp = Build(&caught, 1);
    // Preset to a nonzero value, so reading 0 afterwards shows that Lower ran and reported no
    // requestor.
    requestor = 1;
    IoCallDriver(lower_, irp);
    EXPECT_EQ(requestor, 0u);
    IoFreeIrp(irp);
    irp = Build(&caught, 1);
    Program other("other");
    Actor issuer("issuer", other.Process());
    issuer.Do([&] {
        // With the issuing thread named, the requestor becomes that thread's process, which is the
        // other program and not the test's.
        irp->Tail.Overlay.Thread = PsGetCurrentThread();
        IoCallDriver(lower_, irp);
    });
    EXPECT_EQ(requestor, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(other.Process()))));
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------------------------
// Cancellation

struct CancelSeen {
    // Written by RecordAndComplete while it holds the cancel spin lock. CancelIrql starts at
    // HIGH_LEVEL, so reading PASSIVE_LEVEL later proves the routine stored the value.
    bool Called = false;
    PDEVICE_OBJECT Device = nullptr;
    KIRQL Irql = PASSIVE_LEVEL;
    KIRQL CancelIrql = HIGH_LEVEL;
    PDRIVER_CANCEL RoutineLeft = nullptr;
};
// Global because a cancel routine gets no context pointer. Each test resets it before cancelling.
CancelSeen gCancelSeen;

// Records what it sees on entry, then releases the cancel spin lock at the IRQL saved in the IRP
// before completing. A cancel routine that completes while still holding the lock is reported
// under cancel-spinlock.
VOID NTAPI RecordAndComplete(PDEVICE_OBJECT device, PIRP irp) {
    gCancelSeen.Called = true;
    gCancelSeen.Device = device;
    gCancelSeen.Irql = KeGetCurrentIrql();
    gCancelSeen.CancelIrql = irp->CancelIrql;
    gCancelSeen.RoutineLeft = irp->CancelRoutine;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

TEST_F(IrpTest, CancelCallsTheCancelRoutineWithTheCancelSpinLockHeld) {
    lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) {
        IoSetCancelRoutine(irp, RecordAndComplete);
        return Park(irp);
    };
    Caught caught;
    PIRP irp = Build(&caught, 1);
    ASSERT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
    gCancelSeen = {};
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_TRUE(gCancelSeen.Called);
    EXPECT_EQ(gCancelSeen.Device, lower_);
    // The cancel spin lock raises the IRQL to DISPATCH_LEVEL, while CancelIrql keeps the caller's
    // level, PASSIVE_LEVEL, for the release.
    EXPECT_EQ(gCancelSeen.Irql, DISPATCH_LEVEL);
    EXPECT_EQ(gCancelSeen.CancelIrql, PASSIVE_LEVEL);
    // IoCancelIrp swaps the routine out before calling it. That swap is what Dequeue's exchange
    // competes with.
    EXPECT_EQ(gCancelSeen.RoutineLeft, nullptr);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(caught.Reached);
    EXPECT_EQ(caught.Status, STATUS_CANCELLED);
    // Park marked Lower's location, and with no routine in between, the mark climbed to the top.
    EXPECT_TRUE(caught.PendingReturned);
    EXPECT_TRUE(irp->Cancel);
    // Completed: nothing is cancelable any more.
    EXPECT_FALSE(IoCancelIrp(irp));
    IoFreeIrp(irp);
}

TEST_F(IrpTest, AnIrpWithoutACancelRoutineIsOnlyMarkedCancelled) {
    lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) { return Park(irp); };
    Caught caught;
    PIRP irp = Build(&caught, 1);
    ASSERT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
    // Without a cancel routine, IoCancelIrp returns FALSE and only sets the flag. The IRP stays
    // with the driver until the test completes it.
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_FALSE(caught.Reached);
    // The cancel spin lock is free again.
    KIRQL irql;
    // Would not return if IoCancelIrp had kept the lock.
    IoAcquireCancelSpinLock(&irql);
    IoReleaseCancelSpinLock(irql);
    Complete(parked_, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

TEST_F(IrpTest, ACancelRoutineThatKeepsTheCancelSpinLockIsReported) {
    lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) {
        // Completes without releasing the cancel spin lock.
        IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP cancelled) { Complete(cancelled, STATUS_CANCELLED); });
        return Park(irp);
    };
    Caught caught;
    PIRP irp = Build(&caught, 1);
    ASSERT_EQ(IoCallDriver(lower_, irp), STATUS_PENDING);
    EXPECT_VIOLATION(IoCancelIrp(irp), "cancel-spinlock");
    // After the report, the IRQL is back at PASSIVE_LEVEL for the rest of the test.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    IoFreeIrp(irp);
}

// The race-free queue of cancelable IRPs that drivers build on the cancel routine exchange.
struct Queue {
    // Guards Head and the links that run through each queued IRP's Tail.Overlay.ListEntry.
    KSPIN_LOCK Lock;
    LIST_ENTRY Head;
};
// Global for the same reason as gCancelSeen: OnCancel has no context. CancelQueueTest::SetUp
// empties it for each test.
Queue gQueue;

// Irp->Cancel is written by the canceller and read here without a common lock: read it as the
// atomic it is between threads.
BOOLEAN IsCancelled(PIRP irp) {
    return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST);
}

// By the time this runs, IoCancelIrp has already swapped CancelRoutine to null, so Dequeue's
// exchange can no longer claim this IRP. It drops the cancel spin lock before taking the queue
// lock, so the two locks are never held together here. If Dequeue popped the IRP first, it
// relinked the entry to itself, and removing the entry again changes nothing.
VOID NTAPI OnCancel(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&gQueue.Lock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&gQueue.Lock, old);
    Complete(irp, STATUS_CANCELLED);
}

NTSTATUS Enqueue(PIRP irp) {
    KIRQL old;
    KeAcquireSpinLock(&gQueue.Lock, &old);
    // The routine is set before the flag is read. In the other order, a cancel landing between the
    // read and the set would find no routine and only set the flag, and nobody would notice.
    IoSetCancelRoutine(irp, OnCancel);
    // A cancel that came before the routine was set only set the flag. Winning the routine back
    // means nobody else will complete this IRP, so it is completed here with STATUS_CANCELLED. If
    // the exchange returns null, IoCancelIrp already holds the routine: the IRP is still queued
    // below, and OnCancel, waiting on this lock, removes it.
    if (IsCancelled(irp) && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        KeReleaseSpinLock(&gQueue.Lock, old);
        return Complete(irp, STATUS_CANCELLED);
    }
    // The mark and the STATUS_PENDING return go together, as the verifier requires. The cancelled
    // path above returns the completion status without a mark.
    IoMarkIrpPending(irp);
    InsertTailList(&gQueue.Head, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&gQueue.Lock, old);
    return STATUS_PENDING;
}

PIRP Dequeue() {
    KIRQL old;
    PIRP got = nullptr;
    KeAcquireSpinLock(&gQueue.Lock, &old);
    while (!IsListEmpty(&gQueue.Head)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&gQueue.Head), IRP, Tail.Overlay.ListEntry);
        // Swapping in null claims the IRP from cancellation. A null result means IoCancelIrp got
        // there first and OnCancel will complete the IRP.
        if (IoSetCancelRoutine(irp, nullptr) != nullptr) {
            got = irp;
            break;
        }
        // The IRP left the list but OnCancel will still call RemoveEntryList on it. Pointing the
        // entry at itself makes that removal leave the queue untouched.
        InitializeListHead(&irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(&gQueue.Lock, old);
    // Null when the queue is empty or when every queued IRP was already claimed by a cancel.
    return got;
}

class CancelQueueTest : public IrpTest {
protected:
    void SetUp() override {
        IrpTest::SetUp();
        // Queue state is global, so each test starts from an empty list and a fresh lock.
        KeInitializeSpinLock(&gQueue.Lock);
        InitializeListHead(&gQueue.Head);
        lowerDispatch_ = [](PDEVICE_OBJECT, PIRP irp) { return Enqueue(irp); };
    }
};

TEST_F(CancelQueueTest, EachIrpLeavesTheQueueOnceCancelledOrServed) {
    struct Case {
        const char* Name;
        bool CancelBeforeQueued;
        bool CancelWhileQueued;
        bool Served;
        NTSTATUS Returned;
        NTSTATUS Final;
    };
    // Before queuing, IoCancelIrp finds no routine, so it only sets the flag, and Enqueue
    // completes the IRP at once. While queued, OnCancel completes it. When served, Dequeue's
    // exchange wins and the test completes it with success.
    const Case cases[] = {
        {"cancelled before it was queued", true, false, false, STATUS_CANCELLED, STATUS_CANCELLED},
        {"cancelled while queued", false, true, false, STATUS_PENDING, STATUS_CANCELLED},
        {"served", false, false, true, STATUS_PENDING, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Caught caught;
        PIRP irp = Build(&caught, 1);
        if (c.CancelBeforeQueued) {
            EXPECT_FALSE(IoCancelIrp(irp));
        }
        EXPECT_EQ(IoCallDriver(lower_, irp), c.Returned);
        if (c.CancelWhileQueued) {
            EXPECT_TRUE(IoCancelIrp(irp));
        }
        if (c.Served) {
            PIRP served = Dequeue();
            EXPECT_EQ(served, irp);
            Complete(served, STATUS_SUCCESS);
            // Dequeue cleared the routine when it claimed the IRP, so a later cancel finds nothing
            // to call.
            EXPECT_FALSE(IoCancelIrp(irp)) << "served IRPs are no longer cancelable";
        }
        // Holds in each case, so no IRP is left queued or lost.
        EXPECT_EQ(Dequeue(), nullptr);
        EXPECT_TRUE(caught.Reached);
        EXPECT_EQ(caught.Status, c.Final);
        IoFreeIrp(irp);
    }
}

// Requests are queued, served and cancelled from three threads at once; each one completes exactly
// once, and the queue ends empty.
class CancelQueueConcurrencyTest : public CancelQueueTest {};

TEST_F(CancelQueueConcurrencyTest, ServingAndCancellingRaceWithoutLosingOrDoublingAnIrp) {
    constexpr int kIrps = 300;
    struct Slot {
        std::atomic<int> Completions{0};
        PIRP Irp = nullptr;
    };
    std::vector<Slot> slots(kIrps);
    // Counts every completion of its slot and returns STATUS_MORE_PROCESSING_REQUIRED, so each IRP
    // stays allocated while the canceller may still touch it. Each count should end at exactly 1:
    // 0 means the IRP was lost and 2 means it was doubled.
    auto counted = [](PDEVICE_OBJECT, PIRP, PVOID context) -> NTSTATUS {
        static_cast<Slot*>(context)->Completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;
    };
    for (Slot& slot : slots) {
        slot.Irp = IoAllocateIrp(1, FALSE);
        IoGetNextIrpStackLocation(slot.Irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        IoSetCompletionRoutine(slot.Irp, counted, &slot, TRUE, TRUE, TRUE);
    }
    std::atomic<bool> producing{true};
    // The canceller may reach an IRP before the producer has sent it. It then only sets the flag,
    // and Enqueue completes that IRP itself.
    std::thread producer = platform::StartThread("producer", [&] {
        for (Slot& slot : slots) {
            IoCallDriver(lower_, slot.Irp);
        }
        producing = false;
    });
    std::thread server = platform::StartThread("server", [&] {
        for (;;) {
            // Read before Dequeue. If the producer had already finished at this point, an empty
            // Dequeue really means nothing more is coming. Reading it afterwards could end the
            // loop while an IRP enqueued in between stays queued.
            bool last = !producing;
            if (PIRP irp = Dequeue()) {
                Complete(irp, STATUS_SUCCESS);
            } else if (last) {
                return;
            }
        }
    });
    std::thread canceller = platform::StartThread("canceller", [&] {
        // A second pass catches IRPs that were queued after the first pass went by them.
        for (int round = 0; round < 2; round++) {
            for (Slot& slot : slots) {
                IoCancelIrp(slot.Irp);
            }
        }
    });
    producer.join();
    canceller.join();
    server.join();
    // Served or cancelled, every IRP has left the queue.
    EXPECT_EQ(Dequeue(), nullptr);
    int wrong = 0;
    for (Slot& slot : slots) {
        // Counts the slots whose IRP did not complete exactly once. Freeing is possible because
        // every completion stopped at `counted`.
        wrong += slot.Completions.load() != 1;
        IoFreeIrp(slot.Irp);
    }
    EXPECT_EQ(wrong, 0);
}

// ---------------------------------------------------------------------------------------------
// An IRP lives until it is completed (or freed), and not a moment longer: a late touch is a use
// after free, which builds with AddressSanitizer report.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, while GCC defines __SANITIZE_ADDRESS__.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

class IrpLifetimeTest : public IrpTest {
protected:
    void SetUp() override {
        IrpTest::SetUp();
        // Without the sanitizer, reading freed memory goes unnoticed and the death tests below
        // would not die.
        if (!kAddressSanitizer) {
            GTEST_SKIP() << "only a build with AddressSanitizer sees a touch of freed memory";
        }
    }

    // Sends a device-control request from the program on a handle of its own, on the calling
    // thread (kept by the driver when the handle is asynchronous).
    NTSTATUS Send(Program& app, HANDLE handle) {
        // The scope lasts only for this call. The status block lives in the app's memory because
        // the I/O manager writes the outcome there.
        platform::ProcessScope scope(app.Process());
        auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        return NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, io, kIoctl, nullptr, 0, nullptr, 0);
    }
    HANDLE OpenAsynchronous(Program& app) {
        Program::OpenArgs args;
        args.Access = GENERIC_READ | GENERIC_WRITE;
        // Zero options means no synchronous-I/O option, so the handle is asynchronous and
        // NtDeviceIoControlFile returns STATUS_PENDING when the driver pends, instead of waiting.
        args.Options = 0;
        Program::Opened opened = app.Open(u"\\Device\\IrpLower", args);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }
};

TEST_F(IrpLifetimeTest, ARequestReadAfterItsCompletionIsAUseAfterFree) {
    lowerDispatch_ = [](PDEVICE_OBJECT, PIRP irp) {
        Complete(irp, STATUS_SUCCESS);
        return irp->IoStatus.Status;  // the completion has freed the IRP
    };
    // The whole app runs inside the death test's child. The sanitizer's report ends the child, and
    // its text is what the test matches.
    EXPECT_DEATH(
        {
            Program app("app");
            Program::Opened opened = app.Open(u"\\Device\\IrpLower");
            Send(app, opened.Handle);
        },
        "heap-use-after-free");
}

// A cancel routine with a fault: it lets go of the cancel spin lock, lets another thread complete
// the request (a reply that took it without the cancel routine exchange), and reads it afterwards.
struct CancelRace {
    KEVENT Go;         // the cancel routine runs
    KEVENT Completed;  // the other thread completed the request
    PIRP Parked = nullptr;
};
// Points at the current run's state while it lasts. The cancel routine has no context and reaches
// the events through it.
CancelRace* gRace = nullptr;

// Drops the cancel spin lock, lets the completer finish the request, and only then reads the IRP.
// When the read happens, the completion has already freed it.
VOID NTAPI ReadAfterAnotherCompletion(PDEVICE_OBJECT, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeSetEvent(&gRace->Go, 0, FALSE);
    KeWaitForSingleObject(&gRace->Completed, Executive, KernelMode, FALSE, nullptr);
    volatile NTSTATUS late = irp->IoStatus.Status;
    (void)late;
}

TEST_F(IrpLifetimeTest, ACancelRoutineReadingTheIrpAfterAnotherThreadCompletedItIsAUseAfterFree) {
    // However the cancel comes, the request is held by nobody but its owner while the cancel
    // routine runs.
    enum class Canceller { CancelIoFile, Driver, IssuerEnds };
    const struct {
        const char* Name;
        Canceller By;
    } cases[] = {
        {"NtCancelIoFile of the issuing thread", Canceller::CancelIoFile},
        {"IoCancelIrp of a driver", Canceller::Driver},
        {"the end of the issuing thread", Canceller::IssuerEnds},
    };
    auto race = [this](Canceller by) {
        CancelRace state;
        KeInitializeEvent(&state.Go, NotificationEvent, FALSE);
        KeInitializeEvent(&state.Completed, NotificationEvent, FALSE);
        gRace = &state;
        // Sets the cancel routine and pends without Park, so parked_ stays untouched and the IRP
        // goes into this run's state.
        lowerDispatch_ = [&](PDEVICE_OBJECT, PIRP irp) {
            IoSetCancelRoutine(irp, ReadAfterAnotherCompletion);
            state.Parked = irp;
            IoMarkIrpPending(irp);
            return STATUS_PENDING;
        };
        Program app("app");
        HANDLE handle = OpenAsynchronous(app);
        Actor completer("completer");
        // Waits until the cancel routine has started, then completes the request directly, without
        // taking the cancel routine back, and signals the cancel routine to go on.
        completer.Do([&] {
            KeWaitForSingleObject(&state.Go, Executive, KernelMode, FALSE, nullptr);
            Complete(state.Parked, STATUS_SUCCESS);
            KeSetEvent(&state.Completed, 0, FALSE);
        });
        if (by == Canceller::IssuerEnds) {
            Actor issuer("issuer", app.Process());
            // An asynchronous handle returns STATUS_PENDING while the driver holds the request.
            issuer.Do([&] { EXPECT_EQ(Send(app, handle), STATUS_PENDING); });
            return;  // the issuer ends here, and its request is cancelled
        }
        EXPECT_EQ(Send(app, handle), STATUS_PENDING);
        if (by == Canceller::Driver) {
            // Runs the cancel routine on this thread, which blocks until the completer has
            // finished.
            IoCancelIrp(state.Parked);
            return;
        }
        platform::ProcessScope scope(app.Process());
        auto* io = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
        // Cancels the requests of the calling thread on this handle. The request was sent from
        // this thread, so the call reaches the cancel routine.
        NtCancelIoFile(handle, io);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each way of cancelling must end in the same sanitizer report.
        EXPECT_DEATH(race(c.By), "heap-use-after-free");
    }
}

// ---------------------------------------------------------------------------------------------
// MDLs

class MdlTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // Makes the app the current process for the whole test, so user allocations and UserMode
        // probes refer to the app.
        scope_ = std::make_unique<platform::ProcessScope>(app_.Process());
    }
    void TearDown() override {
        // Reset before KernelTest::TearDown, so the process scope ends first.
        scope_.reset();
        KernelTest::TearDown();
    }

    Program app_{"app"};
    std::unique_ptr<platform::ProcessScope> scope_;
};

TEST_F(MdlTest, AnMdlDescribesItsRangeByPageAndOffset) {
    auto* buffer = static_cast<char*>(platform::AllocateUserMemory(3 * PAGE_SIZE));
    struct Case {
        char* Address;
        ULONG Length;
        ULONG Pages;
    };
    // The three ranges are one byte at the buffer's start, two pages from offset 100, and two
    // bytes across a page boundary. With a page-aligned buffer and 4096-byte pages, they span 1, 3
    // (100 + 8192 = 8292 bytes past the page start) and 2 pages.
    const Case cases[] = {
        {buffer, 1, ADDRESS_AND_SIZE_TO_SPAN_PAGES(buffer, 1)},
        {buffer + 100, 2 * PAGE_SIZE, ADDRESS_AND_SIZE_TO_SPAN_PAGES(buffer + 100, 2 * PAGE_SIZE)},
        {buffer + PAGE_SIZE - 1, 2, ADDRESS_AND_SIZE_TO_SPAN_PAGES(buffer + PAGE_SIZE - 1, 2)},
    };
    for (const Case& c : cases) {
        PMDL mdl = IoAllocateMdl(c.Address, c.Length, FALSE, FALSE, nullptr);
        ASSERT_NE(mdl, nullptr);
        EXPECT_EQ(mdl->StartVa, PAGE_ALIGN(c.Address));
        EXPECT_EQ(mdl->ByteOffset, BYTE_OFFSET(c.Address));
        EXPECT_EQ(MmGetMdlVirtualAddress(mdl), c.Address);
        EXPECT_EQ(MmGetMdlByteCount(mdl), c.Length);
        // Size is the header plus one ULONG_PTR page-frame entry for each spanned page. For the
        // two-page range at offset 100, that is 48 + 3 × 8 = 72 bytes on 64-bit.
        EXPECT_EQ(mdl->Size, static_cast<SHORT>(sizeof(MDL) + c.Pages * sizeof(ULONG_PTR)));
        EXPECT_EQ(mdl->MdlFlags, MDL_ALLOCATED_FIXED_SIZE);
        EXPECT_EQ(mdl->Next, nullptr);
        IoFreeMdl(mdl);
    }
    // The 64-bit layout: Next 8, Size 2, MdlFlags 2, padding 4, Process 8, MappedSystemVa 8,
    // StartVa 8, ByteCount 4, ByteOffset 4, for 48 in total.
    EXPECT_EQ(sizeof(MDL), 48u);
}

TEST_F(MdlTest, LockingProbesTheRangeForTheOperation) {
    auto* writable = static_cast<char*>(platform::AllocateUserMemory(64));
    // The second argument allocates the block without write access, which makes the write and
    // modify probes fail.
    auto* readOnly = static_cast<char*>(platform::AllocateUserMemory(64, false));
    // An address on the test's own stack, which a UserMode probe rejects and a KernelMode probe
    // accepts.
    char stack[64];
    struct Case {
        const char* Name;
        void* Address;
        KPROCESSOR_MODE Mode;
        LOCK_OPERATION Operation;
        NTSTATUS Raised;
    };
    const Case cases[] = {
        {"user buffer, read", writable, UserMode, IoReadAccess, 0},
        {"user buffer, write", writable, UserMode, IoWriteAccess, 0},
        {"user buffer, modify", writable, UserMode, IoModifyAccess, 0},
        {"read-only buffer, read", readOnly, UserMode, IoReadAccess, 0},
        {"read-only buffer, write", readOnly, UserMode, IoWriteAccess, STATUS_ACCESS_VIOLATION},
        {"read-only buffer, modify", readOnly, UserMode, IoModifyAccess, STATUS_ACCESS_VIOLATION},
        {"kernel address from user mode", stack, UserMode, IoReadAccess, STATUS_ACCESS_VIOLATION},
        {"kernel address from kernel mode", stack, KernelMode, IoWriteAccess, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PMDL mdl = IoAllocateMdl(c.Address, 64, FALSE, FALSE, nullptr);
        NTSTATUS raised = 0;
        // MmProbeAndLockPages reports failure by raising the status. Only the handler sees it.
        SEH_TRY {
            MmProbeAndLockPages(mdl, c.Mode, c.Operation);
        } SEH_EXCEPT(EXCEPTION_EXECUTE_HANDLER) {
            raised = GetExceptionCode();
        } SEH_END
        EXPECT_EQ(raised, c.Raised);
        if (raised == 0) {
            // Locking adds MDL_PAGES_LOCKED. Write and modify also add MDL_WRITE_OPERATION; read
            // does not.
            EXPECT_EQ(mdl->MdlFlags, MDL_ALLOCATED_FIXED_SIZE | MDL_PAGES_LOCKED |
                                         (c.Operation != IoReadAccess ? MDL_WRITE_OPERATION : 0));
            if (c.Mode == UserMode) {
                EXPECT_EQ(mdl->Process, app_.Process());
            }
            PVOID mapped = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
            // The system mapping returns the same address as the range. A second call gives back
            // that mapping, recorded by MDL_MAPPED_TO_SYSTEM_VA.
            EXPECT_EQ(mapped, c.Address);
            EXPECT_NE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);
            EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), mapped);
            MmUnlockPages(mdl);
            // Unlocking drops both the lock and the mapping flags.
            EXPECT_EQ(mdl->MdlFlags, MDL_ALLOCATED_FIXED_SIZE);
        } else {
            // A failed probe leaves the MDL as it was allocated, so it is freed without unlocking.
            EXPECT_EQ(mdl->MdlFlags, MDL_ALLOCATED_FIXED_SIZE);
        }
        IoFreeMdl(mdl);
    }
}

TEST_F(MdlTest, NonPagedPoolNeedsNoLockingOrMapping) {
    void* pool = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, 'tseT');
    PMDL mdl = IoAllocateMdl(pool, 100, FALSE, FALSE, nullptr);
    // Nonpaged pool is always resident, so the MDL only records that its source is pool. The
    // system address is then the pool address itself, with neither the locked nor the mapped flag
    // set.
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_NE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL, 0);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), pool);
    EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
    IoFreeMdl(mdl);
    ExFreePool(pool);
}

TEST_F(MdlTest, MisusedMdlsAreReported) {
    auto* buffer = platform::AllocateUserMemory(64);
    PMDL mdl = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
    // The MDL was never locked, so this unlock is reported.
    EXPECT_VIOLATION(MmUnlockPages(mdl), "mdl-unlock");
    MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
    EXPECT_VIOLATION(MmProbeAndLockPages(mdl, UserMode, IoReadAccess), "mdl-locked");
    // Freed while still locked, reported under mdl-free-locked. The next free of the same MDL is
    // reported under its own rule.
    EXPECT_VIOLATION(IoFreeMdl(mdl), "mdl-free-locked");
    EXPECT_VIOLATION(IoFreeMdl(mdl), "mdl-free");

    PMDL unlocked = IoAllocateMdl(buffer, 64, FALSE, FALSE, nullptr);
    // Mapping an unlocked MDL is reported and yields null.
    EXPECT_VIOLATION(EXPECT_EQ(MmGetSystemAddressForMdlSafe(unlocked, NormalPagePriority), nullptr), "mdl-map");
    IoFreeMdl(unlocked);
}

TEST_F(MdlTest, AnIrpChainsItsPrimaryMdlThenItsSecondaryOnes) {
    auto* buffer = static_cast<char*>(platform::AllocateUserMemory(3 * 64));
    PIRP irp = IoAllocateIrp(1, FALSE);
    // The first MDL is the IRP's primary one, so it becomes MdlAddress. Each secondary MDL, with
    // the fourth argument TRUE, is appended to the end of the chain.
    PMDL first = IoAllocateMdl(buffer, 64, FALSE, FALSE, irp);
    PMDL second = IoAllocateMdl(buffer + 64, 64, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(buffer + 128, 64, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third);
    EXPECT_EQ(third->Next, nullptr);
    PMDL extra = nullptr;
    // The IRP already has a primary MDL, so a second one is reported.
    EXPECT_VIOLATION(extra = IoAllocateMdl(buffer, 64, FALSE, FALSE, irp), "mdl-irp");
    IoFreeMdl(extra);
    // Next is read before each free, because the MDL holding it is gone afterwards.
    for (PMDL mdl = first; mdl != nullptr;) {
        PMDL next = mdl->Next;
        IoFreeMdl(mdl);
        mdl = next;
    }
    // The chain is freed, so the IRP is freed without a pointer to it.
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
}

}  // namespace
