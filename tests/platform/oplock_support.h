// Requests and operations on one oplock, for the oplock package's tests: control requests whose
// completions are recorded, operations checked against the oplock with recorded post and
// completion routines, and the blocking check in a thread of its own.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/kernel_test.h"
#include "support/waiter.h"

namespace vintafs::test {

// The kinds of oplock a handle can ask for.
enum class Ask { L1, L2, Batch, Filter, R, RH, RW, RWH };

inline ULONG LevelOf(Ask ask) {
    switch (ask) {
        case Ask::R: return OPLOCK_LEVEL_CACHE_READ;
        case Ask::RH: return OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_HANDLE;
        case Ask::RW: return OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_WRITE;
        case Ask::RWH: return OPLOCK_LEVEL_CACHE_READ | OPLOCK_LEVEL_CACHE_WRITE | OPLOCK_LEVEL_CACHE_HANDLE;
        default: return 0;
    }
}

inline bool IsShared(Ask ask) {
    return ask == Ask::L2 || ask == Ask::R || ask == Ask::RH;
}

// One IRP sent to the package, with what became of it. The record stays put (a deque) and the
// IRP lives until the fixture ends.
struct Sent {
    PIRP Irp = nullptr;
    NTSTATUS Returned = STATUS_SUCCESS;  // what the package returned (a queued check: STATUS_PENDING)
    // FSCTL requests: IoCompleteRequest's completions.
    std::atomic<int> Completions{0};
    std::atomic<NTSTATUS> Status{STATUS_PENDING};
    std::atomic<ULONG_PTR> Information{0};
    // Checked operations: the post routine's and the completion routine's calls.
    std::atomic<int> Posts{0};
    std::atomic<int> Resumes{0};
    std::atomic<NTSTATUS> ResumedWith{STATUS_PENDING};
    std::atomic<bool> ResumedBeforeReturn{false};
    std::atomic<bool> Returned_{false};
    bool IsFsctl = false;
    std::function<void()> DuringPost;  // run by the post routine
    // Both buffers of a METHOD_BUFFERED request share this.
    alignas(8) UCHAR Buffer[64] = {};
    IO_SECURITY_CONTEXT Security{};
    UCHAR Info[8] = {};

    const REQUEST_OPLOCK_OUTPUT_BUFFER& Output() const {
        return *reinterpret_cast<const REQUEST_OPLOCK_OUTPUT_BUFFER*>(Buffer);
    }
    bool Done() const { return Completions.load() > 0; }
};

class OplockFixture : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        FsRtlInitializeOplock(&oplock_);
    }

    void TearDown() override {
        if (live_) {
            for (PFILE_OBJECT file : {&a_, &b_, &c_}) {
                Cleanup(file);
            }
            FsRtlUninitializeOplock(&oplock_);
        }
        // Every control request ends exactly once; an operation is never completed by the
        // package, and one it queued is resumed exactly once.
        for (auto& sent : sent_) {
            if (sent->IsFsctl) {
                EXPECT_EQ(sent->Completions.load(), 1) << "control request " << sent->Irp;
            } else {
                EXPECT_EQ(sent->Completions.load(), 0) << "operation " << sent->Irp;
                EXPECT_EQ(sent->Resumes.load(), sent->Returned == STATUS_PENDING ? 1 : 0) << "operation " << sent->Irp;
            }
            IoFreeIrp(sent->Irp);
        }
        KernelTest::TearDown();
    }

    static NTSTATUS NTAPI Caught(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
        auto* sent = static_cast<Sent*>(Context);
        sent->Status = Irp->IoStatus.Status;
        sent->Information = Irp->IoStatus.Information;
        sent->Completions++;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    static VOID NTAPI Post(PVOID Context, PIRP) {
        auto* sent = static_cast<Sent*>(Context);
        sent->Posts++;
        if (sent->DuringPost) {
            sent->DuringPost();
        }
    }

    static VOID NTAPI Resume(PVOID Context, PIRP Irp) {
        auto* sent = static_cast<Sent*>(Context);
        sent->ResumedWith = Irp->IoStatus.Status;
        if (!sent->Returned_) {
            sent->ResumedBeforeReturn = true;
        }
        sent->Resumes++;
    }

    Sent& NewIrp(PFILE_OBJECT file, UCHAR major, UCHAR minor = 0) {
        std::lock_guard guard(sentLock_);
        sent_.push_back(std::make_unique<Sent>());
        Sent& sent = *sent_.back();
        sent.Irp = IoAllocateIrp(1, FALSE);
        IoSetCompletionRoutine(sent.Irp, Caught, &sent, TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(sent.Irp);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(sent.Irp);
        sp->MajorFunction = major;
        sp->MinorFunction = minor;
        sp->FileObject = file;
        sent.Irp->Tail.Overlay.Thread = PsGetCurrentThread();
        sent.Irp->AssociatedIrp.SystemBuffer = sent.Buffer;
        return sent;
    }

    // An oplock control request through FsRtlOplockFsctrlEx.
    Sent& Fsctl(PFILE_OBJECT file, ULONG code, ULONG openCount = 0, ULONG level = 0, ULONG inputFlags = 0,
                ULONG fsctrlFlags = 0, ULONG inputLength = sizeof(REQUEST_OPLOCK_INPUT_BUFFER),
                ULONG outputLength = sizeof(REQUEST_OPLOCK_OUTPUT_BUFFER)) {
        Sent& sent = NewIrp(file, IRP_MJ_FILE_SYSTEM_CONTROL, IRP_MN_USER_FS_REQUEST);
        sent.IsFsctl = true;
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(sent.Irp);
        sp->Parameters.FileSystemControl.FsControlCode = code;
        if (code == FSCTL_REQUEST_OPLOCK) {
            sp->Parameters.FileSystemControl.InputBufferLength = inputLength;
            sp->Parameters.FileSystemControl.OutputBufferLength = outputLength;
            auto* input = reinterpret_cast<PREQUEST_OPLOCK_INPUT_BUFFER>(sent.Buffer);
            input->StructureVersion = REQUEST_OPLOCK_CURRENT_VERSION;
            input->StructureLength = sizeof(REQUEST_OPLOCK_INPUT_BUFFER);
            input->RequestedOplockLevel = level;
            input->Flags = inputFlags;
        }
        sent.Returned = FsRtlOplockFsctrlEx(&oplock_, sent.Irp, openCount, fsctrlFlags);
        return sent;
    }

    // Asks for an oplock of the kind with the open count a file system passes for a lone handle.
    Sent& Request(PFILE_OBJECT file, Ask ask) {
        switch (ask) {
            case Ask::L1: return Fsctl(file, FSCTL_REQUEST_OPLOCK_LEVEL_1, 1);
            case Ask::L2: return Fsctl(file, FSCTL_REQUEST_OPLOCK_LEVEL_2, 0);
            case Ask::Batch: return Fsctl(file, FSCTL_REQUEST_BATCH_OPLOCK, 1);
            case Ask::Filter: return Fsctl(file, FSCTL_REQUEST_FILTER_OPLOCK, 1);
            default:
                return Fsctl(file, FSCTL_REQUEST_OPLOCK, IsShared(ask) ? 0 : 1, LevelOf(ask),
                             REQUEST_OPLOCK_INPUT_FLAG_REQUEST);
        }
    }

    Sent& Granted(PFILE_OBJECT file, Ask ask) {
        Sent& sent = Request(file, ask);
        EXPECT_EQ(sent.Returned, STATUS_PENDING);
        EXPECT_FALSE(sent.Done());
        return sent;
    }

    Sent& AckLevel(PFILE_OBJECT file, ULONG level, ULONG extraFlags = 0) {
        return Fsctl(file, FSCTL_REQUEST_OPLOCK, 0, level, REQUEST_OPLOCK_INPUT_FLAG_ACK | extraFlags);
    }

    // Operation IRPs, checked by Check.
    Sent& Create(PFILE_OBJECT file, ACCESS_MASK access, ULONG disposition = FILE_OPEN, ULONG options = 0,
                 USHORT share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
        Sent& sent = NewIrp(file, IRP_MJ_CREATE);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(sent.Irp);
        sent.Security.DesiredAccess = access;
        sp->Parameters.Create.SecurityContext = &sent.Security;
        sp->Parameters.Create.Options = (disposition << 24) | options;
        sp->Parameters.Create.ShareAccess = share;
        return sent;
    }

    Sent& SetInformation(PFILE_OBJECT file, ULONG infoClass, UCHAR firstByte = 0) {
        Sent& sent = NewIrp(file, IRP_MJ_SET_INFORMATION);
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(sent.Irp);
        sp->Parameters.SetFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(infoClass);
        sp->Parameters.SetFile.Length = 8;
        sent.Buffer[0] = firstByte;
        return sent;
    }

    // Checks the operation with the queued wait: post and completion routines given.
    NTSTATUS Queue(Sent& op, ULONG flags = 0) {
        op.Returned = FsRtlCheckOplockEx(&oplock_, op.Irp, flags, &op, Resume, Post);
        op.Returned_ = true;
        return op.Returned;
    }

    // Checks the operation in a thread of its own with the blocking wait.
    std::unique_ptr<Waiter> Block(Sent& op, ULONG flags = 0) {
        auto waiter = std::make_unique<Waiter>(
            [this, &op, flags] { return FsRtlCheckOplockEx(&oplock_, op.Irp, flags, nullptr, nullptr, nullptr); },
            "blocked check");
        platform::clock::WaitForIdle();
        return waiter;
    }

    NTSTATUS Cleanup(PFILE_OBJECT file) {
        Sent& sent = NewIrp(file, IRP_MJ_CLEANUP);
        return FsRtlCheckOplock(&oplock_, sent.Irp, nullptr, nullptr, nullptr);
    }

    OPLOCK oplock_ = nullptr;
    bool live_ = true;
    FILE_OBJECT a_{}, b_{}, c_{};
    std::mutex sentLock_;
    std::deque<std::unique_ptr<Sent>> sent_;
};

}  // namespace vintafs::test
