// The change-notification package: a small file system parks directory-change requests on the
// watches of its notify list from its directory-control handler and ends them from its cleanup;
// cancellation, a handle whose cleanup is complete, a stream being deleted, the end of every watch
// at once, and what the verifier reports about watches and syncs a driver leaves behind.

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::KernelTest;
using vintafs::test::TestDriver;
using vintafs::test::TookViolation;
using vintafs::test::Unicode;

// A directory-change request the test sends, and what came back when it completed.
struct Request {
    PIRP Irp = nullptr;
    bool Reached = false;
    NTSTATUS Status = 0;
    ULONG_PTR Information = 0;
    BOOLEAN PendingReturned = FALSE;
    std::function<void()> OnCompletion;

    ~Request() {
        if (Irp != nullptr && Reached) {
            IoFreeIrp(Irp);
        }
    }
};

NTSTATUS NTAPI CatchCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<Request*>(context);
    request->Reached = true;
    request->Status = irp->IoStatus.Status;
    request->Information = irp->IoStatus.Information;
    request->PendingReturned = irp->PendingReturned;
    if (request->OnCompletion) {
        request->OnCompletion();
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A file system whose directory handles watch one directory each: the FsContext of a watch is the
// handle's file object.
class NotifyTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        FsRtlNotifyInitializeSync(&sync_);
        InitializeListHead(&list_);
        driver_.Handlers[IRP_MJ_DIRECTORY_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            PSECURITY_SUBJECT_CONTEXT subject = nullptr;
            if (captureSubject_) {
                subject = static_cast<PSECURITY_SUBJECT_CONTEXT>(
                    ExAllocatePool2(POOL_FLAG_PAGED, sizeof(SECURITY_SUBJECT_CONTEXT), 'jbSN'));
                SeCaptureSubjectContext(subject);
            }
            FsRtlNotifyFullChangeDirectory(syncFor_ != nullptr ? syncFor_ : sync_, listFor_, location->FileObject, &directory_,
                                           (location->Flags & SL_WATCH_TREE) != 0, FALSE,
                                           location->Parameters.NotifyDirectory.CompletionFilter,
                                           deleting_ ? nullptr : irp, nullptr, subject);
            return STATUS_PENDING;
        };
        driver_.Handlers[IRP_MJ_CLEANUP] = [this](PDEVICE_OBJECT, PIRP irp) {
            if (cleanupWatches_) {
                FsRtlNotifyCleanup(sync_, &list_, IoGetCurrentIrpStackLocation(irp)->FileObject);
            }
            irp->IoStatus.Status = STATUS_SUCCESS;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        };
        ASSERT_EQ(driver_.Load(u"NotifyFs", {u"\\Device\\NotifyFs"}), STATUS_SUCCESS);
        device_ = driver_.Device(u"\\Device\\NotifyFs");
    }
    void TearDown() override {
        for (auto& [handle, file] : open_) {
            ObfDereferenceObject(file);
            ZwClose(handle);
        }
        if (driver_.Object() != nullptr) {
            EXPECT_TRUE(driver_.Unload());
        }
        EXPECT_TRUE(IsListEmpty(&list_));
        FsRtlNotifyUninitializeSync(&sync_);
        EXPECT_EQ(sync_, nullptr);
        KernelTest::TearDown();
    }

    // Opens the device; returns the handle's file object (the fixture keeps a reference).
    PFILE_OBJECT Open() {
        UNICODE_STRING name = Unicode(u"\\Device\\NotifyFs");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        IO_STATUS_BLOCK io{};
        EXPECT_EQ(ZwCreateFile(&handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr, 0,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0),
                  STATUS_SUCCESS);
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
        open_.emplace_back(handle, static_cast<PFILE_OBJECT>(object));
        return static_cast<PFILE_OBJECT>(object);
    }

    // Closes the handle of `file`: the file system's cleanup runs.
    void Close(PFILE_OBJECT file) {
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->second == file) {
                ASSERT_EQ(ZwClose(it->first), STATUS_SUCCESS);
                ObfDereferenceObject(file);
                open_.erase(it);
                return;
            }
        }
        FAIL() << "not open";
    }

    // Sends a directory-change request on `file`; returns the dispatch status.
    NTSTATUS Watch(PFILE_OBJECT file, Request& request, bool tree = false, bool cancelFirst = false) {
        request.Irp = IoAllocateIrp(device_->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(request.Irp);
        next->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
        next->MinorFunction = IRP_MN_NOTIFY_CHANGE_DIRECTORY;
        next->FileObject = file;
        next->Flags = tree ? SL_WATCH_TREE : 0;
        next->Parameters.NotifyDirectory.Length = 4096;
        next->Parameters.NotifyDirectory.CompletionFilter = FILE_NOTIFY_CHANGE_NAME;
        IoSetCompletionRoutine(request.Irp, CatchCompletion, &request, TRUE, TRUE, TRUE);
        if (cancelFirst) {
            EXPECT_FALSE(IoCancelIrp(request.Irp));  // no cancel routine yet
        }
        return IoCallDriver(device_, request.Irp);
    }

    size_t Watches() {
        size_t count = 0;
        for (PLIST_ENTRY entry = list_.Flink; entry != &list_; entry = entry->Flink) {
            ++count;
        }
        return count;
    }

    TestDriver driver_;
    PDEVICE_OBJECT device_ = nullptr;
    PNOTIFY_SYNC sync_ = nullptr;
    LIST_ENTRY list_{};
    PLIST_ENTRY listFor_ = &list_;   // the list the next watch goes on
    PNOTIFY_SYNC syncFor_ = nullptr;  // the sync for the next watch, when not the fixture's
    char16_t directoryText_[5] = u"\\dir";
    STRING directory_{8, 8, reinterpret_cast<PCHAR>(directoryText_)};
    bool deleting_ = false;
    bool captureSubject_ = false;
    bool cleanupWatches_ = true;
    std::vector<std::pair<HANDLE, PFILE_OBJECT>> open_;
};

// Requests wait on their handle's watch until that handle's cleanup; another handle's requests
// are not touched by it.
TEST_F(NotifyTest, CleanupEndsTheRequestsOfItsOwnHandleOnly) {
    PFILE_OBJECT a = Open();
    PFILE_OBJECT b = Open();
    Request a1, a2, b1;
    EXPECT_EQ(Watch(a, a1), STATUS_PENDING);
    EXPECT_EQ(Watch(a, a2), STATUS_PENDING);
    EXPECT_EQ(Watch(b, b1, true), STATUS_PENDING);
    EXPECT_FALSE(a1.Reached || a2.Reached || b1.Reached);
    EXPECT_EQ(Watches(), 2u);  // one per handle, however many requests

    Close(a);
    for (Request* r : {&a1, &a2}) {
        EXPECT_TRUE(r->Reached);
        EXPECT_EQ(r->Status, STATUS_NOTIFY_CLEANUP);
        EXPECT_EQ(r->Information, 0u);
        EXPECT_TRUE(r->PendingReturned);
    }
    EXPECT_FALSE(b1.Reached);
    EXPECT_EQ(Watches(), 1u);

    Close(b);
    EXPECT_TRUE(b1.Reached);
    EXPECT_EQ(b1.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_EQ(Watches(), 0u);
}

// A cancelled request completes with STATUS_CANCELLED; the watch and the handle's other requests
// stay until the cleanup. A request cancelled before it reaches the package is never parked.
TEST_F(NotifyTest, CancellationEndsOneRequestAndLeavesTheWatch) {
    PFILE_OBJECT a = Open();
    Request first, second, early;
    ASSERT_EQ(Watch(a, first), STATUS_PENDING);
    ASSERT_EQ(Watch(a, second), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(first.Irp));
    EXPECT_TRUE(first.Reached);
    EXPECT_EQ(first.Status, STATUS_CANCELLED);
    EXPECT_FALSE(second.Reached);
    EXPECT_EQ(Watches(), 1u);

    EXPECT_EQ(Watch(a, early, false, true), STATUS_PENDING);
    EXPECT_TRUE(early.Reached);
    EXPECT_EQ(early.Status, STATUS_CANCELLED);
    EXPECT_TRUE(early.PendingReturned);
    EXPECT_FALSE(second.Reached);

    Close(a);
    EXPECT_EQ(second.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_FALSE(IoCancelIrp(second.Irp));  // completed: nothing to cancel
    EXPECT_EQ(second.Status, STATUS_NOTIFY_CLEANUP);
}

// A request on a handle whose cleanup is complete ends at once and makes no watch. The package
// holds its sync while completing it: a completion that calls the package again with the same sync
// must take it recursively.
TEST_F(NotifyTest, ARequestAfterCleanupCompletesAtOnce) {
    PFILE_OBJECT a = Open();
    PFILE_OBJECT b = Open();
    Request waiting, late;
    ASSERT_EQ(Watch(b, waiting), STATUS_PENDING);
    late.OnCompletion = [&] { FsRtlNotifyCleanup(sync_, &list_, b); };
    a->Flags |= FO_CLEANUP_COMPLETE;
    EXPECT_EQ(Watch(a, late), STATUS_PENDING);
    a->Flags &= ~FO_CLEANUP_COMPLETE;
    EXPECT_TRUE(late.Reached);
    EXPECT_EQ(late.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_TRUE(late.PendingReturned);
    EXPECT_EQ(waiting.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_EQ(Watches(), 0u);
}

// A call without a request says the watched stream is being deleted: what waits on that handle's
// watch, and every later request on it, completes with STATUS_DELETE_PENDING; other watches stay.
TEST_F(NotifyTest, AStreamBeingDeletedEndsItsWatchersRequests) {
    PFILE_OBJECT a = Open();
    PFILE_OBJECT b = Open();
    Request a1, b1, a2, marker;
    ASSERT_EQ(Watch(a, a1), STATUS_PENDING);
    ASSERT_EQ(Watch(b, b1), STATUS_PENDING);

    deleting_ = true;
    EXPECT_EQ(Watch(a, marker), STATUS_PENDING);
    deleting_ = false;
    EXPECT_FALSE(marker.Reached);  // the handler kept its IRP: the package never saw it
    EXPECT_EQ(a1.Status, STATUS_DELETE_PENDING);
    EXPECT_TRUE(a1.Reached);
    EXPECT_FALSE(b1.Reached);

    EXPECT_EQ(Watch(a, a2), STATUS_PENDING);
    EXPECT_TRUE(a2.Reached);
    EXPECT_EQ(a2.Status, STATUS_DELETE_PENDING);
    EXPECT_EQ(Watches(), 2u);  // the watch stays until the cleanup

    // The request the handler never passed on is completed by the test itself.
    marker.Irp->IoStatus.Status = STATUS_SUCCESS;
    IoSetCompletionRoutine(marker.Irp, nullptr, nullptr, FALSE, FALSE, FALSE);
    IoFreeIrp(marker.Irp);
    marker.Irp = nullptr;

    // A handle with no watch: nothing happens.
    PFILE_OBJECT c = Open();
    deleting_ = true;
    Request unused;
    EXPECT_EQ(Watch(c, unused), STATUS_PENDING);
    deleting_ = false;
    IoFreeIrp(unused.Irp);
    unused.Irp = nullptr;
    EXPECT_EQ(Watches(), 2u);

    Close(a);
    Close(b);
    Close(c);
    EXPECT_EQ(b1.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_EQ(Watches(), 0u);
}

// The volume going away ends every watch on the list at once.
TEST_F(NotifyTest, CleanupAllEndsEveryWatch) {
    PFILE_OBJECT a = Open();
    PFILE_OBJECT b = Open();
    Request a1, a2, b1;
    captureSubject_ = true;  // the package owns, releases and frees every subject context
    ASSERT_EQ(Watch(a, a1), STATUS_PENDING);
    ASSERT_EQ(Watch(a, a2), STATUS_PENDING);
    ASSERT_EQ(Watch(b, b1, true), STATUS_PENDING);
    ASSERT_TRUE(IoCancelIrp(a2.Irp));

    FsRtlNotifyCleanupAll(sync_, &list_);
    EXPECT_EQ(a1.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_EQ(a2.Status, STATUS_CANCELLED);
    EXPECT_EQ(b1.Status, STATUS_NOTIFY_CLEANUP);
    EXPECT_TRUE(IsListEmpty(&list_));
    FsRtlNotifyCleanupAll(sync_, &list_);  // an empty list: nothing to do
    FsRtlNotifyCleanup(sync_, &list_, a);   // no watch any more: nothing to do
}

// A driver that unloads with a watch on its list and its sync never uninitialised is reported.
TEST_F(NotifyTest, TheUnloadReportsWatchesAndSyncsLeftBehind) {
    TestDriver leaky;
    PNOTIFY_SYNC sync = nullptr;
    LIST_ENTRY list;
    InitializeListHead(&list);
    leaky.Entry = [&](PDRIVER_OBJECT) {
        FsRtlNotifyInitializeSync(&sync);
        return STATUS_SUCCESS;
    };
    leaky.Handlers[IRP_MJ_DIRECTORY_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        FsRtlNotifyFullChangeDirectory(sync, &list, irp, &directory_, FALSE, FALSE, FILE_NOTIFY_CHANGE_NAME, irp,
                                       nullptr, nullptr);
        return STATUS_PENDING;
    };
    ASSERT_EQ(leaky.Load(u"LeakyNotifyFs", {u"\\Device\\LeakyNotifyFs"}), STATUS_SUCCESS);
    PDEVICE_OBJECT device = leaky.Device(u"\\Device\\LeakyNotifyFs");
    Request request;
    request.Irp = IoAllocateIrp(device->StackSize, FALSE);
    IoGetNextIrpStackLocation(request.Irp)->MajorFunction = IRP_MJ_DIRECTORY_CONTROL;
    IoSetCompletionRoutine(request.Irp, CatchCompletion, &request, TRUE, TRUE, TRUE);
    ASSERT_EQ(IoCallDriver(device, request.Irp), STATUS_PENDING);
    ASSERT_TRUE(IoCancelIrp(request.Irp));  // the watch stays without requests
    ASSERT_EQ(request.Status, STATUS_CANCELLED);

    ASSERT_TRUE(leaky.Unload());
    std::set<std::string> rules;
    for (const auto& violation : platform::verifier::Take()) {
        rules.insert(violation.Rule);
    }
    EXPECT_EQ(rules.count("notify-list-not-empty"), 1u);
    EXPECT_EQ(rules.count("notify-sync-leak"), 1u);

    FsRtlNotifyCleanupAll(sync, &list);
    FsRtlNotifyUninitializeSync(&sync);
}

// Memory the package still relies on goes back too early; a sync goes while watches use it.
TEST_F(NotifyTest, FreeingWhatAWatchUsesIsReported) {
    PFILE_OBJECT a = Open();
    auto* text = static_cast<char16_t*>(ExAllocatePool2(POOL_FLAG_PAGED, 8, 'maNT'));
    std::memcpy(text, u"\\sub", 8);
    directory_.Buffer = reinterpret_cast<PCHAR>(text);
    Request named;
    ASSERT_EQ(Watch(a, named), STATUS_PENDING);
    EXPECT_VIOLATION(ExFreePoolWithTag(text, 'maNT'), "notify-name-freed");
    directory_.Buffer = reinterpret_cast<PCHAR>(directoryText_);

    // A list in pool memory that goes back while it holds a watch.
    auto* heap = static_cast<PLIST_ENTRY>(ExAllocatePool2(POOL_FLAG_PAGED, sizeof(LIST_ENTRY), 'tsLT'));
    InitializeListHead(heap);
    PFILE_OBJECT b = Open();
    Request onHeap;
    listFor_ = heap;
    ASSERT_EQ(Watch(b, onHeap), STATUS_PENDING);
    listFor_ = &list_;
    LIST_ENTRY moved;  // the watch goes on living on a list that survives
    moved.Flink = heap->Flink;
    moved.Blink = heap->Blink;
    moved.Flink->Blink = &moved;
    moved.Blink->Flink = &moved;
    EXPECT_VIOLATION(ExFreePoolWithTag(heap, 'tsLT'), "notify-list-freed");
    FsRtlNotifyCleanupAll(sync_, &moved);
    EXPECT_EQ(onHeap.Status, STATUS_NOTIFY_CLEANUP);

    // A sync uninitialised while a watch made with it is still on a list.
    PNOTIFY_SYNC other = nullptr;
    FsRtlNotifyInitializeSync(&other);
    PFILE_OBJECT c = Open();
    Request withOther;
    syncFor_ = other;
    ASSERT_EQ(Watch(c, withOther), STATUS_PENDING);
    syncFor_ = nullptr;
    EXPECT_VIOLATION(FsRtlNotifyUninitializeSync(&other), "notify-sync-in-use");
    EXPECT_EQ(other, nullptr);
    Close(c);
    EXPECT_EQ(withOther.Status, STATUS_NOTIFY_CLEANUP);
    Close(a);
    EXPECT_EQ(named.Status, STATUS_NOTIFY_CLEANUP);
    Close(b);
}

}  // namespace
