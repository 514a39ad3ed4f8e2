// The change-notification package: a small file system parks directory-change requests on the
// watches of its notify list from its directory-control handler and ends them from its cleanup;
// cancellation, a handle whose cleanup is complete, a stream being deleted, the end of every watch
// at once, and what the verifier reports about watches and syncs a driver leaves behind. Change
// reports: which watches see a change and under which name, the records they get, buffering
// between requests, and what happens when records do not fit.

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/kernel_test.h"
#include "platform/threads.h"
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
    std::vector<ULONG> Data;  // the request's buffer, 4-byte aligned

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

// One change record as a request returned it.
struct Record {
    ULONG Action;
    std::u16string Name;
    bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& record) {
    return out << "{" << record.Action << ", " << std::string(record.Name.begin(), record.Name.end()) << "}";
}

// The records a completed request returned; checks that they start on 4-byte boundaries, that
// they stay inside the request's buffer and that Information ends with the last one, unpadded.
std::vector<Record> Records(const Request& request) {
    std::vector<Record> records;
    const auto* bytes = reinterpret_cast<const UCHAR*>(request.Data.data());
    ULONG_PTR at = 0;
    for (;;) {
        EXPECT_EQ(at % 4, 0u);
        if (at + 12 > request.Information) {
            ADD_FAILURE() << "a record starts at " << at << ", past Information " << request.Information;
            return records;
        }
        FILE_NOTIFY_INFORMATION header;
        std::memcpy(&header, bytes + at, 12);
        EXPECT_LE(at + 12 + header.FileNameLength, request.Information);
        std::u16string name(header.FileNameLength / 2, u'\0');
        std::memcpy(name.data(), bytes + at + 12, header.FileNameLength);
        records.push_back({header.Action, name});
        if (header.NextEntryOffset == 0) {
            EXPECT_EQ(at + 12 + header.FileNameLength, request.Information);
            return records;
        }
        EXPECT_GE(header.NextEntryOffset, 12 + header.FileNameLength);
        at += header.NextEntryOffset;
    }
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
            lastSubject_ = subject;
            FsRtlNotifyFullChangeDirectory(syncFor_ != nullptr ? syncFor_ : sync_, listFor_, location->FileObject,
                                           directoryFor_ != nullptr ? directoryFor_ : &directory_,
                                           (location->Flags & SL_WATCH_TREE) != 0, ignoreBuffer_,
                                           location->Parameters.NotifyDirectory.CompletionFilter,
                                           deleting_ ? nullptr : irp, traverse_, subject);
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
        next->Parameters.NotifyDirectory.Length = length_;
        next->Parameters.NotifyDirectory.CompletionFilter = filter_;
        request.Data.assign(length_ / sizeof(ULONG) + 1, 0xCDCDCDCD);
        request.Irp->UserBuffer = request.Data.data();
        IoSetCompletionRoutine(request.Irp, CatchCompletion, &request, TRUE, TRUE, TRUE);
        if (cancelFirst) {
            EXPECT_FALSE(IoCancelIrp(request.Irp));  // no cancel routine yet
        }
        return IoCallDriver(device_, request.Irp);
    }

    // A directory name for the next watches, kept for as long as the fixture.
    PSTRING Directory(std::u16string_view name) {
        const std::u16string& text = names_.emplace_back(name);
        auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
        return &strings_.emplace_back(STRING{bytes, bytes, reinterpret_cast<PCHAR>(const_cast<char16_t*>(text.data()))});
    }

    // Reports a change of `path` as a file system does: the name offset is that of the last
    // component.
    void Report(std::u16string_view path, ULONG filter, ULONG action, std::u16string_view stream = {},
                PSTRING parent = nullptr, PVOID target = nullptr) {
        std::u16string text(path);
        size_t last = text.size() <= 1 ? std::u16string::npos : text.rfind(u'\\', text.size() - 2);
        auto offset = static_cast<USHORT>(last == std::u16string::npos ? 0 : (last + 1) * sizeof(char16_t));
        STRING full = Counted(text);
        std::u16string streamText(stream);
        STRING streamName = Counted(streamText);
        FsRtlNotifyFullReportChange(sync_, &list_, &full, offset, stream.empty() ? nullptr : &streamName, parent,
                                    filter, action, target);
    }

    static STRING Counted(std::u16string& text) {
        auto bytes = static_cast<USHORT>(text.size() * sizeof(char16_t));
        return STRING{bytes, bytes, reinterpret_cast<PCHAR>(text.data())};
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
    bool ignoreBuffer_ = false;
    ULONG length_ = 4096;                    // buffer length of the next requests
    ULONG filter_ = FILE_NOTIFY_CHANGE_NAME;  // completion filter of the next requests
    PSTRING directoryFor_ = nullptr;          // the directory of the next watch, when not the fixture's
    PCHECK_FOR_TRAVERSE_ACCESS traverse_ = nullptr;
    PSECURITY_SUBJECT_CONTEXT lastSubject_ = nullptr;
    std::deque<std::u16string> names_;
    std::deque<STRING> strings_;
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

// Which watch sees a change, and under which name: the watcher of the parent directory under the
// last component, a tree watcher of an ancestor under the path below its directory. Names compare
// exactly; a change of the root itself lies in no watched directory.
TEST_F(NotifyTest, AReportReachesTheParentsWatchAndTreeAncestors) {
    struct Case {
        std::u16string_view Directory;
        bool Tree;
        std::u16string_view Path;
        const char16_t* Expected;  // null: the watch does not see it
        std::u16string_view Stream = {};
        const char16_t* Parent = nullptr;  // the normalized parent, when the report gives one
        ULONG Filter = FILE_NOTIFY_CHANGE_FILE_NAME;
    } const cases[] = {
        {u"\\dir", false, u"\\dir\\f.txt", u"f.txt"},
        {u"\\dir", false, u"\\dir\\sub\\f.txt", nullptr},
        {u"\\dir", true, u"\\dir\\sub\\f.txt", u"sub\\f.txt"},
        {u"\\dir", true, u"\\dir\\a\\b\\c", u"a\\b\\c"},
        {u"\\", false, u"\\f.txt", u"f.txt"},
        {u"\\", false, u"\\dir\\f.txt", nullptr},
        {u"\\", true, u"\\dir\\sub\\f.txt", u"dir\\sub\\f.txt"},
        {u"\\dir", true, u"\\dirx\\f.txt", nullptr},
        {u"\\dir", true, u"\\di\\f.txt", nullptr},
        {u"\\dir", true, u"\\other\\f.txt", nullptr},
        {u"\\dir", true, u"\\dir", nullptr},  // the watched directory itself is a change in its parent
        {u"\\", true, u"\\dir", u"dir"},
        {u"\\", true, u"\\", nullptr},
        {u"\\dir", true, u"\\DIR\\f.txt", nullptr},
        {u"\\dir", false, u"\\dir\\F.TXT", u"F.TXT"},
        {u"\\dir", false, u"\\dir\\f.txt", nullptr, {}, nullptr, FILE_NOTIFY_CHANGE_SIZE},
        {u"\\dir", false, u"\\dir\\f.txt", u"f.txt", {}, nullptr, FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_FILE_NAME},
        {u"\\dir", false, u"\\dir\\f.txt", u"f.txt:s1", u"s1"},
        {u"\\dir", true, u"\\dir\\sub\\f.txt", u"sub\\f.txt:$DATA", u"$DATA"},
        {u"\\dir\\long name", false, u"\\dir\\LONGNA~1\\f.txt", u"f.txt", {}, u"\\dir\\long name"},
        {u"\\dir", true, u"\\dir\\LONGNA~1\\f.txt", u"long name\\f.txt", {}, u"\\dir\\long name"},
        {u"\\dir\\LONGNA~1", false, u"\\dir\\LONGNA~1\\f.txt", nullptr, {}, u"\\dir\\long name"},
    };
    filter_ = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
    for (const Case& c : cases) {
        std::string what = std::string(c.Path.begin(), c.Path.end()) + " watched at " +
                           std::string(c.Directory.begin(), c.Directory.end()) + (c.Tree ? " (tree)" : "");
        directoryFor_ = Directory(c.Directory);
        PFILE_OBJECT file = Open();
        Request request;
        ASSERT_EQ(Watch(file, request, c.Tree), STATUS_PENDING);
        Report(c.Path, c.Filter, FILE_ACTION_ADDED, c.Stream, c.Parent != nullptr ? Directory(c.Parent) : nullptr);
        if (c.Expected == nullptr) {
            EXPECT_FALSE(request.Reached) << what;
        } else {
            ASSERT_TRUE(request.Reached) << what;
            EXPECT_EQ(request.Status, STATUS_SUCCESS) << what;
            EXPECT_TRUE(request.PendingReturned) << what;
            std::u16string expected(c.Expected);
            EXPECT_EQ(request.Information, 12 + expected.size() * 2) << what;
            EXPECT_EQ(Records(request), (std::vector<Record>{{FILE_ACTION_ADDED, expected}})) << what;
        }
        Close(file);
        EXPECT_EQ(Watches(), 0u);
    }
}

// What a tree watch's traverse check was asked, and what it answers.
struct TraverseCheck {
    int Calls = 0;
    PVOID FsContext = nullptr;
    PVOID TargetContext = nullptr;
    PSECURITY_SUBJECT_CONTEXT Subject = nullptr;
    BOOLEAN Allow = FALSE;
};
TraverseCheck* traverseCheck = nullptr;

BOOLEAN NTAPI CheckTraverse(PVOID NotifyContext, PVOID TargetContext, PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    ++traverseCheck->Calls;
    traverseCheck->FsContext = NotifyContext;
    traverseCheck->TargetContext = TargetContext;
    traverseCheck->Subject = SubjectContext;
    return traverseCheck->Allow;
}

// A tree watch with a traverse check asks it, with its handle's context, the report's target
// context and its subject, before it sees a change below its directory; changes in the directory
// itself need no check.
TEST_F(NotifyTest, TheTraverseCheckDecidesOnChangesDeeperInTheTree) {
    TraverseCheck check;
    traverseCheck = &check;
    traverse_ = CheckTraverse;
    captureSubject_ = true;
    PFILE_OBJECT a = Open();
    Request direct, refused, allowed;
    ASSERT_EQ(Watch(a, direct, true), STATUS_PENDING);
    PSECURITY_SUBJECT_CONTEXT kept = lastSubject_;  // the watch's; later requests' are released
    Report(u"\\dir\\f", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    EXPECT_EQ(check.Calls, 0);
    EXPECT_EQ(Records(direct), (std::vector<Record>{{FILE_ACTION_ADDED, u"f"}}));

    int target = 0;
    ASSERT_EQ(Watch(a, refused, true), STATUS_PENDING);
    Report(u"\\dir\\sub\\g", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED, {}, nullptr, &target);
    EXPECT_EQ(check.Calls, 1);
    EXPECT_EQ(check.FsContext, a);
    EXPECT_EQ(check.TargetContext, &target);
    EXPECT_NE(kept, nullptr);
    EXPECT_EQ(check.Subject, kept);
    EXPECT_FALSE(refused.Reached);

    check.Allow = TRUE;
    Report(u"\\dir\\sub\\g", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_REMOVED, {}, nullptr, &target);
    EXPECT_EQ(check.Calls, 2);
    EXPECT_EQ(Records(refused), (std::vector<Record>{{FILE_ACTION_REMOVED, u"sub\\g"}}));
    Close(a);
    traverseCheck = nullptr;
}

// Changes that come while no request waits are kept, in order, 4-byte aligned, and returned at
// once by the next request; the one after that waits again.
TEST_F(NotifyTest, ChangesBetweenRequestsWaitForTheNextOne) {
    PFILE_OBJECT a = Open();
    Request first, second, third;
    ASSERT_EQ(Watch(a, first), STATUS_PENDING);
    Report(u"\\dir\\x", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    ASSERT_TRUE(first.Reached);

    Report(u"\\dir\\a.txt", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    Report(u"\\dir\\b", FILE_NOTIFY_CHANGE_DIR_NAME, FILE_ACTION_REMOVED);
    EXPECT_EQ(Watch(a, second), STATUS_PENDING);
    ASSERT_TRUE(second.Reached);
    EXPECT_TRUE(second.PendingReturned);
    EXPECT_EQ(second.Status, STATUS_SUCCESS);
    EXPECT_EQ(second.Information, 38u);
    EXPECT_EQ(second.Data[0], 24u);  // "a.txt" takes 22 bytes, padded to 24
    EXPECT_EQ(Records(second),
              (std::vector<Record>{{FILE_ACTION_ADDED, u"a.txt"}, {FILE_ACTION_REMOVED, u"b"}}));

    EXPECT_EQ(Watch(a, third), STATUS_PENDING);
    EXPECT_FALSE(third.Reached);
    Close(a);
    EXPECT_EQ(third.Status, STATUS_NOTIFY_CLEANUP);
}

// A rename reported as the old name then the new one completes the waiting request with the old
// name only; the new one waits and the next request returns it at once.
TEST_F(NotifyTest, ARenameGivesTheWaitingRequestTheOldNameAndTheNextOneTheNew) {
    PFILE_OBJECT a = Open();
    Request first, second;
    ASSERT_EQ(Watch(a, first), STATUS_PENDING);
    Report(u"\\dir\\old", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_OLD_NAME);
    Report(u"\\dir\\new", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_RENAMED_NEW_NAME);
    EXPECT_EQ(Records(first), (std::vector<Record>{{FILE_ACTION_RENAMED_OLD_NAME, u"old"}}));
    EXPECT_EQ(Watch(a, second), STATUS_PENDING);
    ASSERT_TRUE(second.Reached);
    EXPECT_EQ(Records(second), (std::vector<Record>{{FILE_ACTION_RENAMED_NEW_NAME, u"new"}}));
    Close(a);
}

// Records that do not fit end in STATUS_NOTIFY_ENUM_DIR without data: one too long for the waiting
// request, buffered records beyond the size the watch's first request fixed (a larger later
// request does not change it), and buffered records longer than the request that comes for them.
// The state clears once a request has learnt it.
TEST_F(NotifyTest, WhatDoesNotFitAsksTheWatcherToListAgain) {
    PFILE_OBJECT a = Open();
    length_ = 64;
    Request tooLong;
    ASSERT_EQ(Watch(a, tooLong), STATUS_PENDING);
    Report(u"\\dir\\" + std::u16string(27, u'n'), FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);  // 66 bytes
    ASSERT_TRUE(tooLong.Reached);
    EXPECT_EQ(tooLong.Status, STATUS_NOTIFY_ENUM_DIR);
    EXPECT_EQ(tooLong.Information, 0u);
    EXPECT_EQ(tooLong.Data[0], 0xCDCDCDCDu);

    // Four records of 14 bytes fill 62 of the 64 buffered bytes; a fifth does not fit.
    length_ = 4096;
    for (char16_t c : std::u16string(u"abcd")) {
        Report(u"\\dir\\" + std::u16string(1, c), FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    }
    Request four;
    ASSERT_EQ(Watch(a, four), STATUS_PENDING);
    EXPECT_EQ(four.Status, STATUS_SUCCESS);
    EXPECT_EQ(four.Information, 62u);
    EXPECT_EQ(Records(four).size(), 4u);

    for (char16_t c : std::u16string(u"abcde")) {
        Report(u"\\dir\\" + std::u16string(1, c), FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    }
    Request overflowed, after;
    ASSERT_EQ(Watch(a, overflowed), STATUS_PENDING);
    ASSERT_TRUE(overflowed.Reached);
    EXPECT_EQ(overflowed.Status, STATUS_NOTIFY_ENUM_DIR);
    EXPECT_EQ(overflowed.Information, 0u);
    ASSERT_EQ(Watch(a, after), STATUS_PENDING);
    EXPECT_FALSE(after.Reached);
    Report(u"\\dir\\z", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    EXPECT_EQ(Records(after), (std::vector<Record>{{FILE_ACTION_ADDED, u"z"}}));

    // Buffered records longer than the request that comes for them: lost, and the buffer empty.
    Report(u"\\dir\\abcdefgh", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    length_ = 16;
    Request small, next;
    ASSERT_EQ(Watch(a, small), STATUS_PENDING);
    EXPECT_EQ(small.Status, STATUS_NOTIFY_ENUM_DIR);
    EXPECT_EQ(small.Information, 0u);
    ASSERT_EQ(Watch(a, next), STATUS_PENDING);
    EXPECT_FALSE(next.Reached);
    Close(a);
}

// A watch that ignores buffers asks its watcher to list the directory again at every change.
TEST_F(NotifyTest, AWatchIgnoringBuffersOnlySaysThatSomethingChanged) {
    ignoreBuffer_ = true;
    PFILE_OBJECT a = Open();
    Request waiting, later, parked;
    ASSERT_EQ(Watch(a, waiting), STATUS_PENDING);
    Report(u"\\dir\\f", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    EXPECT_EQ(waiting.Status, STATUS_NOTIFY_ENUM_DIR);
    EXPECT_EQ(waiting.Information, 0u);
    Report(u"\\dir\\g", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    ASSERT_EQ(Watch(a, later), STATUS_PENDING);
    EXPECT_EQ(later.Status, STATUS_NOTIFY_ENUM_DIR);
    ASSERT_EQ(Watch(a, parked), STATUS_PENDING);
    EXPECT_FALSE(parked.Reached);
    Close(a);
}

// Every matching watch gets its own record; on one watch the oldest waiting request takes it (a
// cancelled one is passed over). A watch whose directory is being deleted gets nothing.
TEST_F(NotifyTest, EachWatchGetsTheChangeAndItsOldestRequestTakesIt) {
    PFILE_OBJECT a = Open();
    PFILE_OBJECT b = Open();
    PFILE_OBJECT c = Open();
    Request a1, a2, a3, b1, c1, cLater;
    ASSERT_EQ(Watch(a, a1), STATUS_PENDING);
    ASSERT_EQ(Watch(a, a2), STATUS_PENDING);
    ASSERT_EQ(Watch(a, a3), STATUS_PENDING);
    directoryFor_ = Directory(u"\\");
    ASSERT_EQ(Watch(b, b1, true), STATUS_PENDING);
    directoryFor_ = nullptr;
    ASSERT_EQ(Watch(c, c1), STATUS_PENDING);
    deleting_ = true;
    Request marker;
    ASSERT_EQ(Watch(c, marker), STATUS_PENDING);
    deleting_ = false;
    IoFreeIrp(marker.Irp);
    marker.Irp = nullptr;
    ASSERT_EQ(c1.Status, STATUS_DELETE_PENDING);

    ASSERT_TRUE(IoCancelIrp(a1.Irp));
    Report(u"\\dir\\x", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    EXPECT_EQ(a1.Status, STATUS_CANCELLED);
    EXPECT_EQ(Records(a2), (std::vector<Record>{{FILE_ACTION_ADDED, u"x"}}));
    EXPECT_FALSE(a3.Reached);
    EXPECT_EQ(Records(b1), (std::vector<Record>{{FILE_ACTION_ADDED, u"dir\\x"}}));

    Report(u"\\dir\\y", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_MODIFIED);
    EXPECT_EQ(Records(a3), (std::vector<Record>{{FILE_ACTION_MODIFIED, u"y"}}));
    ASSERT_EQ(Watch(c, cLater), STATUS_PENDING);
    EXPECT_EQ(cLater.Status, STATUS_DELETE_PENDING);
    Close(a);
    Close(b);
    Close(c);
}

// A request whose file system gave it an MDL gets its records through it.
TEST_F(NotifyTest, RecordsGoThroughTheRequestsMdl) {
    PFILE_OBJECT a = Open();
    Request request;
    auto* pages = static_cast<ULONG*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 4096, 'ldMT'));
    driver_.Handlers[IRP_MJ_DIRECTORY_CONTROL] = [this, pages](PDEVICE_OBJECT, PIRP irp) {
        PMDL mdl = IoAllocateMdl(pages, 4096, FALSE, FALSE, irp);
        MmBuildMdlForNonPagedPool(mdl);
        PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
        FsRtlNotifyFullChangeDirectory(sync_, &list_, location->FileObject, &directory_, FALSE, FALSE,
                                       location->Parameters.NotifyDirectory.CompletionFilter, irp, nullptr, nullptr);
        return STATUS_PENDING;
    };
    ASSERT_EQ(Watch(a, request), STATUS_PENDING);
    Report(u"\\dir\\m", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    ASSERT_EQ(request.Information, 14u);
    EXPECT_EQ(request.Data[0], 0xCDCDCDCDu);  // the caller's buffer is not the one written
    std::memcpy(request.Data.data(), pages, 16);
    EXPECT_EQ(Records(request), (std::vector<Record>{{FILE_ACTION_ADDED, u"m"}}));
    IoFreeMdl(request.Irp->MdlAddress);
    request.Irp->MdlAddress = nullptr;
    ExFreePoolWithTag(pages, 'ldMT');
    Close(a);
}

// A name offset outside the target name is the file system's fault.
TEST_F(NotifyTest, ANameOffsetOutsideTheNameIsReported) {
    PFILE_OBJECT a = Open();
    Request request;
    ASSERT_EQ(Watch(a, request), STATUS_PENDING);
    std::u16string text = u"\\dir\\f";
    STRING full = Counted(text);
    EXPECT_VIOLATION(FsRtlNotifyFullReportChange(sync_, &list_, &full, 14, nullptr, nullptr,
                                                 FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED, nullptr),
                     "notify-report-name");
    EXPECT_VIOLATION(FsRtlNotifyFullReportChange(sync_, &list_, &full, 9, nullptr, nullptr,
                                                 FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED, nullptr),
                     "notify-report-name");
    EXPECT_FALSE(request.Reached);
    Close(a);
}

class NotifyConcurrencyTest : public NotifyTest {};

// Reports from several threads while a watcher asks again and again: every change reaches the
// watcher exactly once, in each thread's order, unless the watcher is told to list the directory
// again.
TEST_F(NotifyConcurrencyTest, ReportsFromManyThreadsReachTheWatcherOnce) {
    constexpr int kThreads = 3;
    constexpr int kReports = 300;
    length_ = 16384;
    PFILE_OBJECT a = Open();
    Request first;  // makes the watch before any change
    ASSERT_EQ(Watch(a, first), STATUS_PENDING);
    Report(u"\\dir\\start", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
    ASSERT_TRUE(first.Reached);
    std::atomic<int> running{kThreads};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(platform::StartThread("reporter " + std::to_string(t), [&, t] {
            for (int i = 0; i < kReports; ++i) {
                std::string name = std::to_string(t) + "-" + std::to_string(i);
                Report(u"\\dir\\" + std::u16string(name.begin(), name.end()), FILE_NOTIFY_CHANGE_FILE_NAME,
                       FILE_ACTION_ADDED);
            }
            if (--running == 0) {
                done = true;
                Report(u"\\dir\\end", FILE_NOTIFY_CHANGE_FILE_NAME, FILE_ACTION_ADDED);
            }
        }));
    }

    std::vector<int> next(kThreads, 0);  // the next report expected of each thread
    bool lost = false;
    bool ended = false;
    KEVENT completed;
    KeInitializeEvent(&completed, SynchronizationEvent, FALSE);
    for (int round = 0; !ended && round < 4 * kThreads * kReports; ++round) {
        Request request;
        request.OnCompletion = [&] { KeSetEvent(&completed, 0, FALSE); };
        ASSERT_EQ(Watch(a, request), STATUS_PENDING);
        ASSERT_EQ(KeWaitForSingleObject(&completed, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        if (request.Status == STATUS_NOTIFY_ENUM_DIR) {
            // The end may be among what was lost: stop once every report is made.
            lost = true;
            ended = done.load();
            continue;
        }
        ASSERT_EQ(request.Status, STATUS_SUCCESS);
        for (const Record& record : Records(request)) {
            if (record.Name == u"end") {
                ended = true;
                continue;
            }
            std::string name(record.Name.begin(), record.Name.end());
            size_t dash = name.find('-');
            int thread = std::stoi(name.substr(0, dash));
            int index = std::stoi(name.substr(dash + 1));
            if (lost) {
                EXPECT_GE(index, next[thread]) << name;
            } else {
                EXPECT_EQ(index, next[thread]) << name;
            }
            next[thread] = index + 1;
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(ended);
    if (!lost) {
        EXPECT_EQ(next, std::vector<int>(kThreads, kReports));
    }
    Close(a);
}

}  // namespace
