// Device stacks: attaching above the top of a stack, what the attach copies, refusals when the top
// is going away, detaching, the referenced walks down and to the base, and deletion of a device
// while it is still in a stack.

#include <thread>
#include <vector>

#include "platform/threads.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

constexpr ULONG kLongAlignment = 3;  // FILE_LONG_ALIGNMENT
constexpr ULONG kQuadAlignment = 7;  // kQuadAlignment

using vintafs::test::CreateNamedDevice;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;

// A lower driver with a named device and a filter driver whose devices the test attaches.
class StackTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(lower_.Load(u"StkLower", {u"\\Device\\StkBase"}), STATUS_SUCCESS);
        base_ = lower_.Device(u"\\Device\\StkBase");
        ASSERT_EQ(filters_.Load(u"StkFilter"), STATUS_SUCCESS);
        // The filter detaches its devices at unload, top first.
        filters_.OnUnload = [this](PDRIVER_OBJECT) {
            for (auto it = attached_.rbegin(); it != attached_.rend(); ++it) {
                IoDetachDevice(*it);
            }
            attached_.clear();
        };
    }
    void TearDown() override {
        if (filters_.Object() != nullptr) {
            EXPECT_TRUE(filters_.Unload());
        }
        if (lower_.Object() != nullptr) {
            EXPECT_TRUE(lower_.Unload());
        }
        KernelTest::TearDown();
    }

    PDEVICE_OBJECT NewFilter(ULONG alignment = 0) {
        PDEVICE_OBJECT device = CreateNamedDevice(filters_.Object(), u"");
        device->Flags &= ~DO_DEVICE_INITIALIZING;
        device->AlignmentRequirement = alignment;
        return device;
    }
    // Attaches `filter` and remembers what it attached to, for the unload's detach.
    PDEVICE_OBJECT AttachFilter(PDEVICE_OBJECT filter, PDEVICE_OBJECT target) {
        PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(filter, target);
        if (below != nullptr) {
            attached_.push_back(below);
        }
        return below;
    }

    TestDriver lower_;
    TestDriver filters_;
    PDEVICE_OBJECT base_ = nullptr;
    std::vector<PDEVICE_OBJECT> attached_;  // the devices the filters attached to, bottom first
};

TEST_F(StackTest, AnAttachGoesAboveTheTopAndTakesItsStackSizeAndAlignment) {
    base_->StackSize = 3;
    base_->AlignmentRequirement = kQuadAlignment;
    base_->SectorSize = 4096;
    PDEVICE_OBJECT first = NewFilter(kLongAlignment);
    PDEVICE_OBJECT second = NewFilter();

    EXPECT_EQ(AttachFilter(first, base_), base_);
    // Attaching to the base again lands on the top, which is now the first filter.
    EXPECT_EQ(AttachFilter(second, base_), first);

    EXPECT_EQ(base_->AttachedDevice, first);
    EXPECT_EQ(first->AttachedDevice, second);
    EXPECT_EQ(second->AttachedDevice, nullptr);
    EXPECT_EQ(base_->DeviceObjectExtension->AttachedTo, nullptr);
    EXPECT_EQ(first->DeviceObjectExtension->AttachedTo, base_);
    EXPECT_EQ(second->DeviceObjectExtension->AttachedTo, first);
    EXPECT_EQ(first->StackSize, 4);
    EXPECT_EQ(second->StackSize, 5);
    EXPECT_EQ(first->AlignmentRequirement, kQuadAlignment);
    EXPECT_EQ(second->AlignmentRequirement, kQuadAlignment);
    EXPECT_EQ(second->SectorSize, 4096);
    for (PDEVICE_OBJECT device : {base_, first, second}) {
        EXPECT_EQ(IoGetAttachedDevice(device), second);
    }
}

TEST_F(StackTest, TheSafeAttachReportsWhereItAttached) {
    PDEVICE_OBJECT first = NewFilter();
    PDEVICE_OBJECT second = NewFilter();
    AttachFilter(first, base_);
    PDEVICE_OBJECT below = reinterpret_cast<PDEVICE_OBJECT>(1);
    ASSERT_EQ(IoAttachDeviceToDeviceStackSafe(second, base_, &below), STATUS_SUCCESS);
    attached_.push_back(below);
    EXPECT_EQ(below, first);
    EXPECT_EQ(second->DeviceObjectExtension->AttachedTo, first);
}

TEST_F(StackTest, NothingAttachesAboveATopThatIsGoingAway) {
    // Each "going away" flag of the top device refuses the attach, and makes the device invisible
    // to IoGetLowerDeviceObject from above.
    PDEVICE_OBJECT first = NewFilter();
    AttachFilter(first, base_);
    PDEVICE_OBJECT upper = NewFilter();
    for (ULONG flag : {DOE_UNLOAD_PENDING, DOE_DELETE_PENDING, DOE_REMOVE_PENDING, DOE_REMOVE_PROCESSED}) {
        SCOPED_TRACE(flag);
        first->DeviceObjectExtension->ExtensionFlags |= flag;
        EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, base_), nullptr);
        PDEVICE_OBJECT below = upper;
        EXPECT_EQ(IoAttachDeviceToDeviceStackSafe(upper, base_, &below), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(below, nullptr);
        EXPECT_EQ(first->AttachedDevice, nullptr);
        EXPECT_EQ(upper->DeviceObjectExtension->AttachedTo, nullptr);
        EXPECT_EQ(upper->StackSize, 1);
        first->DeviceObjectExtension->ExtensionFlags &= ~flag;

        // The same flag on the device below hides it from the walk down.
        base_->DeviceObjectExtension->ExtensionFlags |= flag;
        EXPECT_EQ(IoGetLowerDeviceObject(first), nullptr);
        base_->DeviceObjectExtension->ExtensionFlags &= ~flag;
    }
    // Without the flags the attach goes through.
    EXPECT_EQ(AttachFilter(upper, base_), first);
}

TEST_F(StackTest, AnAttachOfADeviceAlreadyInAStackIsReportedAndRefused) {
    PDEVICE_OBJECT first = NewFilter();
    AttachFilter(first, base_);
    EXPECT_VIOLATION(EXPECT_EQ(IoAttachDeviceToDeviceStack(first, base_), nullptr), "device-attach");
    // A device with another attached above it cannot go on top of a second stack either.
    PDEVICE_OBJECT other = CreateNamedDevice(lower_.Object(), u"\\Device\\StkOther");
    other->Flags &= ~DO_DEVICE_INITIALIZING;
    EXPECT_VIOLATION(EXPECT_EQ(IoAttachDeviceToDeviceStack(base_, other), nullptr), "device-attach");
    EXPECT_EQ(base_->DeviceObjectExtension->AttachedTo, nullptr);
    EXPECT_EQ(other->AttachedDevice, nullptr);
    EXPECT_EQ(first->StackSize, 2);
}

TEST_F(StackTest, TheWalkDownFindsEachLowerDeviceAndTheBase) {
    PDEVICE_OBJECT first = NewFilter();
    PDEVICE_OBJECT second = NewFilter();
    AttachFilter(first, base_);
    AttachFilter(second, base_);

    // The walk a file system makes to find its own device under filters, dropping each reference
    // once it has the next one.
    std::vector<PDEVICE_OBJECT> walked;
    PDEVICE_OBJECT current = IoGetLowerDeviceObject(second);
    while (current != nullptr) {
        walked.push_back(current);
        PDEVICE_OBJECT next = IoGetLowerDeviceObject(current);
        ObDereferenceObject(current);
        current = next;
    }
    EXPECT_EQ(walked, (std::vector<PDEVICE_OBJECT>{first, base_}));
    EXPECT_EQ(IoGetLowerDeviceObject(base_), nullptr);

    for (PDEVICE_OBJECT device : {base_, first, second}) {
        PDEVICE_OBJECT bottom = IoGetDeviceAttachmentBaseRef(device);
        EXPECT_EQ(bottom, base_);
        ObDereferenceObject(bottom);
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
        EXPECT_EQ(top, second);
        ObDereferenceObject(top);
    }
}

// Which routines leave a reference on the device they return: a reference still held when the
// device's driver unloads is reported, and the device stays until it is dropped.
TEST_F(StackTest, TheReferencingRoutinesReferenceWhatTheyReturn) {
    // Each call leaves the filter detached and returns the base device.
    struct Case {
        const char* routine;
        PDEVICE_OBJECT (*call)(PDEVICE_OBJECT filter, PDEVICE_OBJECT base);
        bool references;
    } const cases[] = {
        {"IoGetLowerDeviceObject",
         [](PDEVICE_OBJECT filter, PDEVICE_OBJECT base) {
             PDEVICE_OBJECT got = IoGetLowerDeviceObject(filter);
             IoDetachDevice(base);
             return got;
         },
         true},
        {"IoGetDeviceAttachmentBaseRef",
         [](PDEVICE_OBJECT filter, PDEVICE_OBJECT base) {
             PDEVICE_OBJECT got = IoGetDeviceAttachmentBaseRef(filter);
             IoDetachDevice(base);
             return got;
         },
         true},
        {"IoGetAttachedDeviceReference",
         [](PDEVICE_OBJECT, PDEVICE_OBJECT base) {
             IoDetachDevice(base);
             return IoGetAttachedDeviceReference(base);
         },
         true},
        {"IoGetAttachedDevice",
         [](PDEVICE_OBJECT, PDEVICE_OBJECT base) {
             IoDetachDevice(base);
             return IoGetAttachedDevice(base);
         },
         false},
    };
    filters_.OnUnload = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        TestDriver lower;
        ASSERT_EQ(lower.Load(u"StkRefLower", {u"\\Device\\StkRefBase"}), STATUS_SUCCESS);
        PDEVICE_OBJECT base = lower.Device(u"\\Device\\StkRefBase");
        PDEVICE_OBJECT filter = NewFilter();
        ASSERT_EQ(IoAttachDeviceToDeviceStack(filter, base), base);
        PDEVICE_OBJECT got = c.call(filter, base);
        EXPECT_EQ(got, base);
        IoDeleteDevice(filter);
        if (c.references) {
            EXPECT_VIOLATION(EXPECT_TRUE(lower.Unload()), "driver-device-referenced");
            ObDereferenceObject(got);
        } else {
            EXPECT_TRUE(lower.Unload());
        }
    }
}

TEST_F(StackTest, DetachingUnlinksBothDevicesAndADetachWithNothingAboveIsReported) {
    PDEVICE_OBJECT first = NewFilter();
    ASSERT_EQ(IoAttachDeviceToDeviceStack(first, base_), base_);
    IoDetachDevice(base_);
    EXPECT_EQ(base_->AttachedDevice, nullptr);
    EXPECT_EQ(first->DeviceObjectExtension->AttachedTo, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(base_), base_);
    EXPECT_EQ(IoGetLowerDeviceObject(first), nullptr);
    EXPECT_VIOLATION(IoDetachDevice(base_), "device-detach");
    // Detached, the device may go on top of another stack.
    EXPECT_EQ(AttachFilter(first, base_), base_);
}

TEST_F(StackTest, RequestsForTheBaseGoThroughTheFilterAbove) {
    PDEVICE_OBJECT filter = NewFilter();
    AttachFilter(filter, base_);
    // The filter passes everything down.
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
        filters_.Handlers[major] = [this](PDEVICE_OBJECT device, PIRP irp) {
            filters_.Record(device, irp);
            IoSkipCurrentIrpStackLocation(irp);
            return IoCallDriver(device->DeviceObjectExtension->AttachedTo, irp);
        };
    }
    Program app("app");
    Program::Opened opened = app.Open(u"\\Device\\StkBase\\x");
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    ASSERT_EQ(lower_.Seen().size(), 1u);
    EXPECT_EQ(lower_.Seen()[0].File->DeviceObject, base_);
    EXPECT_EQ(lower_.Seen()[0].FileName, u"\\x");
    EXPECT_EQ(IoGetRelatedDeviceObject(lower_.Seen()[0].File), filter);
    EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
    std::vector<UCHAR> majors{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
    EXPECT_EQ(filters_.Majors(), majors);
    EXPECT_EQ(lower_.Majors(), majors);
    for (const auto& request : lower_.Seen()) {
        EXPECT_EQ(request.Device, base_);
    }
}

TEST_F(StackTest, ADeviceDeletedUnderAFilterStaysUntilTheFilterDetaches) {
    PDEVICE_OBJECT filter = NewFilter();
    AttachFilter(filter, base_);
    attached_.clear();
    EXPECT_VIOLATION(IoDeleteDevice(base_), "device-attached");
    // Gone from the namespace and from its driver's list, but the filter still names it.
    EXPECT_EQ(lower_.Object()->DeviceObject, nullptr);
    EXPECT_NE(base_->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING, 0u);
    EXPECT_EQ(base_->AttachedDevice, filter);
    Program app("app");
    EXPECT_EQ(app.Open(u"\\Device\\StkBase").Status, STATUS_OBJECT_NAME_NOT_FOUND);
    // The filter's walk down no longer offers it.
    EXPECT_EQ(IoGetLowerDeviceObject(filter), nullptr);
    // Its driver unloads; the device is still held by the stack, and says so.
    EXPECT_VIOLATION(EXPECT_TRUE(lower_.Unload()), "driver-device-attached");
    // The detach lets it go (under the address sanitizer a freed device would be caught here).
    IoDetachDevice(base_);
    EXPECT_EQ(filter->DeviceObjectExtension->AttachedTo, nullptr);
}

class StackConcurrencyTest : public StackTest {};

TEST_F(StackConcurrencyTest, ConcurrentAttachesToOneStackFormOneChain) {
    constexpr int kThreads = 8;
    std::vector<PDEVICE_OBJECT> filters;
    for (int i = 0; i < kThreads; ++i) {
        filters.push_back(NewFilter());
    }
    std::vector<PDEVICE_OBJECT> below(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(platform::StartThread("attach", [&, i] {
            below[i] = IoAttachDeviceToDeviceStack(filters[i], base_);
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Every filter is in the one chain, once, each above the device it reported.
    std::vector<PDEVICE_OBJECT> chain;
    for (PDEVICE_OBJECT device = base_->AttachedDevice; device != nullptr; device = device->AttachedDevice) {
        chain.push_back(device);
        EXPECT_EQ(device->StackSize, static_cast<CHAR>(chain.size() + 1));
    }
    ASSERT_EQ(chain.size(), size_t{kThreads});
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(filters[i]->DeviceObjectExtension->AttachedTo, below[i]);
        EXPECT_EQ(below[i]->AttachedDevice, filters[i]);
    }
    attached_.push_back(base_);
    attached_.insert(attached_.end(), chain.begin(), chain.end() - 1);
}

}  // namespace
