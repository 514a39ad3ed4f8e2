// Paging I/O of mapped views: a program's first touch of a page reads it from the file with a
// paging read through the section's file object; pages it writes are written back with paging
// writes by a flush of the stream (under the file system's cache-flush synchronisation) or of the
// view, and, once their view is gone, stay with the stream until a flush writes them, a purge
// drops them or the section's deletion writes them.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nt/cache.h"
#include "nt/user.h"
#include "platform/fsfilter.h"
#include "platform/process.h"
#include "platform/sections.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using platform::sections::PageState;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// One paging request as the file system saw it.
struct PagingRequest {
    UCHAR Major = 0;
    ULONG Flags = 0;
    LONGLONG Offset = 0;
    ULONG Length = 0;
    PFILE_OBJECT File = nullptr;
    USHORT MdlFlags = 0;
    KIRQL Irql = PASSIVE_LEVEL;
    KPROCESSOR_MODE Mode = UserMode;
    bool FlushHeld = false;  // the stream's paging resource was held (the cache-flush acquisition)
    std::string Data;        // a write's
};

class PagingTest;
PagingTest* g_test = nullptr;

// A file system with one stream, \Device\PageFs\file, whose bytes are the offset's low byte; it
// records every read and write, and fails them while told to.
class PagingTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        g_test = this;
        ExInitializeResourceLite(&main_);
        ExInitializeResourceLite(&paging_);
        header_.Resource = &main_;
        header_.PagingIoResource = &paging_;
        fs_.Handlers[IRP_MJ_CREATE] = [this](PDEVICE_OBJECT, PIRP irp) {
            PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
            file->FsContext = &header_;
            file->SectionObjectPointer = &pointers_;
            return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
        };
        fs_.Handlers[IRP_MJ_QUERY_INFORMATION] = [this](PDEVICE_OBJECT, PIRP irp) {
            auto* info = static_cast<PFILE_STANDARD_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
            info->EndOfFile.QuadPart = size_;
            info->AllocationSize.QuadPart = size_;
            return Complete(irp, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
        };
        for (UCHAR major : {IRP_MJ_READ, IRP_MJ_WRITE}) {
            fs_.Handlers[major] = [this, major](PDEVICE_OBJECT, PIRP irp) { return Transfer(major, irp); };
        }
        ASSERT_EQ(fs_.Load(u"PageFs", {u"\\Device\\PageFs"}), STATUS_SUCCESS);
        program_ = std::make_unique<Program>("mapper");
    }

    void TearDown() override {
        program_.reset();
        platform::sections::Trim();
        platform::sections::WaitForDeferredCloses();
        EXPECT_TRUE(fs_.Unload());
        ExDeleteResourceLite(&paging_);
        ExDeleteResourceLite(&main_);
        platform::sections::Take();
        g_test = nullptr;
        KernelTest::TearDown();
    }

    NTSTATUS Transfer(UCHAR major, PIRP irp) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        PagingRequest request;
        request.Major = major;
        request.Flags = irp->Flags;
        request.Offset = sp->Parameters.Read.ByteOffset.QuadPart;
        request.Length = sp->Parameters.Read.Length;
        request.File = sp->FileObject;
        request.Irql = KeGetCurrentIrql();
        request.Mode = irp->RequestorMode;
        request.FlushHeld = ExIsResourceAcquiredSharedLite(&paging_) != 0;
        if (irp->MdlAddress != nullptr) {
            request.MdlFlags = static_cast<USHORT>(irp->MdlAddress->MdlFlags);
        }
        auto* data = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        ULONG_PTR information = request.Length;
        if (major == IRP_MJ_WRITE) {
            request.Data.assign(reinterpret_cast<const char*>(data), request.Length);
        } else {
            // The file ends at size_: what lies beyond is not transferred.
            information = static_cast<ULONG_PTR>(
                std::clamp<LONGLONG>(size_ - request.Offset, 0, static_cast<LONGLONG>(request.Length)));
            for (ULONG_PTR i = 0; i < information; i++) {
                data[i] = static_cast<UCHAR>(request.Offset + i);
            }
        }
        {
            std::lock_guard guard(lock_);
            requests_.push_back(request);
        }
        return Complete(irp, fail_, NT_SUCCESS(fail_) ? information : 0);
    }

    std::vector<PagingRequest> Take() {
        std::lock_guard guard(lock_);
        return std::exchange(requests_, {});
    }

    HANDLE OpenFile() {
        Program::OpenArgs args;
        args.Access = GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE;
        auto opened = program_->Open(u"\\Device\\PageFs\\file", args);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }

    PFILE_OBJECT FileOf(HANDLE handle) {
        platform::ProcessScope scope(program_->Process());
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        ObDereferenceObject(object);
        return static_cast<PFILE_OBJECT>(object);
    }

    // A section of the file with `protection` and a view of all of it; the file handle and the
    // section handle stay open (closed by the program's end).
    char* MapView(HANDLE file, ULONG protection = PAGE_READWRITE, ULONG sectionProtection = PAGE_READWRITE) {
        platform::ProcessScope scope(program_->Process());
        auto* section = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
        EXPECT_EQ(NtCreateSection(section, SECTION_ALL_ACCESS, nullptr, nullptr, sectionProtection, SEC_COMMIT, file),
                  STATUS_SUCCESS);
        sections_.push_back(*section);
        auto* base = static_cast<PVOID*>(platform::AllocateUserMemory(sizeof(PVOID)));
        auto* size = static_cast<PSIZE_T>(platform::AllocateUserMemory(sizeof(SIZE_T)));
        *base = nullptr;
        *size = 0;
        EXPECT_EQ(NtMapViewOfSection(*section, NtCurrentProcess(), base, 0, 0, nullptr, size, ViewShare, 0, protection),
                  STATUS_SUCCESS);
        return static_cast<char*>(*base);
    }

    void CloseSections() {
        platform::ProcessScope scope(program_->Process());
        for (HANDLE section : sections_) {
            EXPECT_EQ(NtClose(section), STATUS_SUCCESS);
        }
        sections_.clear();
    }

    NTSTATUS Touch(const void* address, bool write) {
        platform::ProcessScope scope(program_->Process());
        return platform::sections::Touch(address, write);
    }
    NTSTATUS Write(void* address, const std::string& data) {
        platform::ProcessScope scope(program_->Process());
        return platform::sections::WriteView(address, data.data(), data.size());
    }
    PageState StateOf(const void* address) {
        platform::ProcessScope scope(program_->Process());
        return platform::sections::PageOf(address);
    }
    NTSTATUS Unmap(void* base) {
        platform::ProcessScope scope(program_->Process());
        return NtUnmapViewOfSection(NtCurrentProcess(), base);
    }

    IO_STATUS_BLOCK Flush(PLARGE_INTEGER offset = nullptr, ULONG length = 0) {
        IO_STATUS_BLOCK status{};
        CcFlushCache(&pointers_, offset, length, &status);
        return status;
    }

    static std::string Pattern(LONGLONG offset, size_t length) {
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; i++) {
            bytes[i] = static_cast<char>(static_cast<UCHAR>(offset + i));
        }
        return bytes;
    }

    TestDriver fs_;
    std::unique_ptr<Program> program_;
    FSRTL_COMMON_FCB_HEADER header_{};
    ERESOURCE main_;
    ERESOURCE paging_;
    SECTION_OBJECT_POINTERS pointers_{};
    LONGLONG size_ = 10 * PAGE_SIZE + 100;
    NTSTATUS fail_ = STATUS_SUCCESS;
    std::vector<HANDLE> sections_;
    std::mutex lock_;
    std::vector<PagingRequest> requests_;
};

// The first touch of a page sends a synchronous, non-cached paging read of that page through the
// section's file object, at APC_LEVEL, with a locked and unmapped MDL; later touches read nothing;
// the page past the end of the file reads as zeros beyond what the file system returned; a failed
// read is the access's in-page error, and the page stays out.
TEST_F(PagingTest, AFirstTouchReadsThePageThroughTheSectionFileObject) {
    HANDLE file = OpenFile();
    char* view = MapView(file);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(StateOf(view + 3 * PAGE_SIZE), PageState::Absent);
    EXPECT_EQ(Touch(view + 3 * PAGE_SIZE + 17, false), STATUS_SUCCESS);
    std::vector<PagingRequest> seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_READ);
    EXPECT_EQ(seen[0].Flags, ULONG(IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO));
    EXPECT_EQ(seen[0].Offset, 3 * PAGE_SIZE);
    EXPECT_EQ(seen[0].Length, static_cast<ULONG>(PAGE_SIZE));
    EXPECT_EQ(seen[0].File, FileOf(file));
    EXPECT_EQ(seen[0].MdlFlags & (MDL_PAGES_LOCKED | MDL_IO_PAGE_READ | MDL_MAPPED_TO_SYSTEM_VA),
              MDL_PAGES_LOCKED | MDL_IO_PAGE_READ);
    EXPECT_EQ(seen[0].Irql, APC_LEVEL);
    EXPECT_EQ(seen[0].Mode, KernelMode);
    EXPECT_EQ(std::string(view + 3 * PAGE_SIZE, PAGE_SIZE), Pattern(3 * PAGE_SIZE, PAGE_SIZE));
    EXPECT_EQ(StateOf(view + 3 * PAGE_SIZE), PageState::Resident);
    EXPECT_EQ(Touch(view + 3 * PAGE_SIZE, true), STATUS_SUCCESS);
    EXPECT_TRUE(Take().empty()) << "a resident page is not read again";

    char tail[PAGE_SIZE];
    {
        platform::ProcessScope scope(program_->Process());
        std::memset(view + 10 * PAGE_SIZE, 'g', PAGE_SIZE);  // garbage the read must not leave
        EXPECT_EQ(platform::sections::ReadView(view + 10 * PAGE_SIZE, tail, PAGE_SIZE), STATUS_SUCCESS);
    }
    EXPECT_EQ(std::string(tail, PAGE_SIZE), Pattern(10 * PAGE_SIZE, 100) + std::string(PAGE_SIZE - 100, '\0'));

    fail_ = STATUS_DEVICE_REMOVED;
    EXPECT_EQ(Touch(view, false), STATUS_IN_PAGE_ERROR);
    EXPECT_EQ(StateOf(view), PageState::Absent);
    fail_ = STATUS_SUCCESS;
    EXPECT_EQ(Touch(view, false), STATUS_SUCCESS);
    EXPECT_EQ(Take().size(), 3u);
}

// A flush of the stream writes its modified pages in ascending order, a run of contiguous pages of
// at most 64 KiB per request, inside the file system's cache-flush synchronisation; only pages in
// the range given; and they are clean afterwards.
TEST_F(PagingTest, AFlushWritesModifiedRunsInOrderUnderTheFlushSynchronisation) {
    HANDLE file = OpenFile();
    char* view = MapView(file);
    // Pages 9, then 0 to 5... written out of order; 7 only read.
    ASSERT_EQ(Write(view + 9 * PAGE_SIZE, "nine"), STATUS_SUCCESS);
    for (int page = 5; page >= 0; page--) {
        ASSERT_EQ(Write(view + page * PAGE_SIZE + 1, std::string(1, static_cast<char>('A' + page))), STATUS_SUCCESS);
    }
    ASSERT_EQ(Touch(view + 7 * PAGE_SIZE, false), STATUS_SUCCESS);
    Take();

    LARGE_INTEGER from{};
    from.QuadPart = 8 * PAGE_SIZE;
    IO_STATUS_BLOCK ranged = Flush(&from, PAGE_SIZE * 2);
    EXPECT_EQ(ranged.Status, STATUS_SUCCESS);
    EXPECT_EQ(ranged.Information, static_cast<ULONG_PTR>(PAGE_SIZE));
    std::vector<PagingRequest> seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Offset, 9 * PAGE_SIZE);
    EXPECT_EQ(seen[0].Data.substr(0, 4), "nine");
    EXPECT_EQ(StateOf(view + 9 * PAGE_SIZE), PageState::Resident);

    // Pages 0 to 5 make one run, page 10 another.
    ASSERT_EQ(Write(view + 10 * PAGE_SIZE, "ten"), STATUS_SUCCESS);
    Take();
    IO_STATUS_BLOCK whole = Flush();
    EXPECT_EQ(whole.Status, STATUS_SUCCESS);
    EXPECT_EQ(whole.Information, static_cast<ULONG_PTR>(7 * PAGE_SIZE));
    seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Major, IRP_MJ_WRITE);
    EXPECT_EQ(seen[0].Flags, ULONG(IRP_PAGING_IO | IRP_NOCACHE | IRP_SYNCHRONOUS_PAGING_IO));
    EXPECT_EQ(seen[0].Offset, 0);
    EXPECT_EQ(seen[0].Length, static_cast<ULONG>(6 * PAGE_SIZE));
    EXPECT_EQ(seen[0].File, FileOf(file));
    EXPECT_EQ(seen[0].MdlFlags & (MDL_PAGES_LOCKED | MDL_IO_PAGE_READ), MDL_PAGES_LOCKED);
    EXPECT_TRUE(seen[0].FlushHeld) << "inside the cache-flush acquisition";
    EXPECT_EQ(seen[0].Data[1], 'A');
    EXPECT_EQ(seen[0].Data[5 * PAGE_SIZE + 1], 'F');
    EXPECT_EQ(seen[0].Data.substr(2, 10), Pattern(2, 10)) << "the page as read, with the write in it";
    EXPECT_EQ(seen[1].Offset, 10 * PAGE_SIZE);
    EXPECT_EQ(seen[1].Length, static_cast<ULONG>(PAGE_SIZE));
    EXPECT_EQ(ExIsResourceAcquiredSharedLite(&paging_), 0u) << "released after the flush";

    // Twenty contiguous modified pages: a 64 KiB run, then the rest.
    size_ = 40 * PAGE_SIZE;
    HANDLE big = OpenFile();
    CloseSections();
    EXPECT_EQ(Unmap(view), STATUS_SUCCESS);
    platform::sections::Trim();
    char* large = MapView(big);
    for (int page = 0; page < 20; page++) {
        ASSERT_EQ(Touch(large + page * PAGE_SIZE, true), STATUS_SUCCESS);
    }
    Take();
    EXPECT_EQ(Flush().Information, static_cast<ULONG_PTR>(20 * PAGE_SIZE));
    seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Length, 0x10000u);
    EXPECT_EQ(seen[1].Offset, 0x10000);
    EXPECT_EQ(seen[1].Length, static_cast<ULONG>(4 * PAGE_SIZE));
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(Flush().Information, 0u) << "nothing left to write";
    EXPECT_TRUE(Take().empty());
}

// A failed paging write leaves its pages modified and the flush reports the failure.
TEST_F(PagingTest, AFailedWriteLeavesThePagesModified) {
    HANDLE file = OpenFile();
    char* view = MapView(file);
    ASSERT_EQ(Write(view, "x"), STATUS_SUCCESS);
    fail_ = STATUS_DEVICE_REMOVED;
    IO_STATUS_BLOCK failed = Flush();
    EXPECT_EQ(failed.Status, STATUS_DEVICE_REMOVED);
    EXPECT_EQ(StateOf(view), PageState::Modified);
    fail_ = STATUS_SUCCESS;
    Take();
    EXPECT_EQ(Flush().Status, STATUS_SUCCESS);
    EXPECT_EQ(Take().size(), 1u);
}

// A flush of a view writes that view's modified pages in its range only, inside the cache-flush
// synchronisation, and returns the range flushed.
TEST_F(PagingTest, AViewFlushWritesThatViewsRange) {
    HANDLE file = OpenFile();
    char* view = MapView(file);
    ASSERT_EQ(Write(view + 1, "a"), STATUS_SUCCESS);
    ASSERT_EQ(Write(view + 2 * PAGE_SIZE, "c"), STATUS_SUCCESS);
    Take();
    platform::ProcessScope scope(program_->Process());
    auto* base = static_cast<PVOID*>(platform::AllocateUserMemory(sizeof(PVOID)));
    auto* size = static_cast<PSIZE_T>(platform::AllocateUserMemory(sizeof(SIZE_T)));
    auto* iosb = static_cast<PIO_STATUS_BLOCK>(platform::AllocateUserMemory(sizeof(IO_STATUS_BLOCK)));
    *base = view + 2 * PAGE_SIZE + 10;
    *size = 5;
    EXPECT_EQ(NtFlushVirtualMemory(NtCurrentProcess(), base, size, iosb), STATUS_SUCCESS);
    EXPECT_EQ(*base, view + 2 * PAGE_SIZE);
    EXPECT_EQ(*size, static_cast<SIZE_T>(PAGE_SIZE));
    EXPECT_EQ(iosb->Information, static_cast<ULONG_PTR>(PAGE_SIZE));
    std::vector<PagingRequest> seen = Take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Offset, 2 * PAGE_SIZE);
    EXPECT_TRUE(seen[0].FlushHeld);
    EXPECT_EQ(platform::sections::PageOf(view), PageState::Modified) << "outside the range";
    char notMapped[8];
    *base = notMapped;
    EXPECT_EQ(NtFlushVirtualMemory(NtCurrentProcess(), base, size, iosb), STATUS_NOT_MAPPED_VIEW);
}

// The modified pages of an unmapped view stay with the stream: a new view finds them without
// reading the file, a flush writes them, a purge drops them, and the section's deletion writes
// those still there.
TEST_F(PagingTest, ModifiedPagesOutliveTheirView) {
    HANDLE file = OpenFile();
    char* view = MapView(file);
    ASSERT_EQ(Write(view + PAGE_SIZE, "kept"), STATUS_SUCCESS);
    ASSERT_EQ(Unmap(view), STATUS_SUCCESS);
    EXPECT_EQ(platform::sections::ModifiedPagesKept(&pointers_), 1u);
    Take();

    char* again = MapView(file);
    char seen[4];
    {
        platform::ProcessScope scope(program_->Process());
        EXPECT_EQ(platform::sections::ReadView(again + PAGE_SIZE, seen, 4), STATUS_SUCCESS);
    }
    EXPECT_EQ(std::string(seen, 4), "kept");
    EXPECT_TRUE(Take().empty()) << "the page came back from memory";
    EXPECT_EQ(StateOf(again + PAGE_SIZE), PageState::Modified);
    ASSERT_EQ(Unmap(again), STATUS_SUCCESS);

    EXPECT_EQ(Flush().Information, static_cast<ULONG_PTR>(PAGE_SIZE));
    EXPECT_EQ(Take().size(), 1u);
    EXPECT_EQ(platform::sections::ModifiedPagesKept(&pointers_), 0u);

    char* third = MapView(file);
    ASSERT_EQ(Write(third, "dropped"), STATUS_SUCCESS);
    ASSERT_EQ(Write(third + 2 * PAGE_SIZE, "deleted"), STATUS_SUCCESS);
    ASSERT_EQ(Unmap(third), STATUS_SUCCESS);
    LARGE_INTEGER start{};
    EXPECT_TRUE(CcPurgeCacheSection(&pointers_, &start, PAGE_SIZE, 0));
    EXPECT_EQ(platform::sections::ModifiedPagesKept(&pointers_), 1u) << "only the purged range goes";
    Take();
    CloseSections();
    EXPECT_EQ(platform::sections::Trim(), 1u);
    std::vector<PagingRequest> written = Take();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].Major, IRP_MJ_WRITE);
    EXPECT_EQ(written[0].Offset, 2 * PAGE_SIZE);
    EXPECT_EQ(written[0].Data.substr(0, 7), "deleted");
    EXPECT_FALSE(written[0].FlushHeld) << "nobody else uses a section being deleted";
}

// A copy-on-write view's written pages are the program's own: nothing writes them to the file. A
// read-only view cannot be written.
TEST_F(PagingTest, CopyOnWriteAndReadOnlyViewsNeverWriteTheFile) {
    HANDLE file = OpenFile();
    char* copy = MapView(file, PAGE_WRITECOPY, PAGE_WRITECOPY);
    ASSERT_EQ(Write(copy, "mine"), STATUS_SUCCESS);
    EXPECT_EQ(StateOf(copy), PageState::Private);
    char* readOnly = MapView(file, PAGE_READONLY, PAGE_READONLY);
    EXPECT_EQ(Touch(readOnly, true), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Touch(readOnly, false), STATUS_SUCCESS);
    Take();
    EXPECT_EQ(Flush().Information, 0u);
    ASSERT_EQ(Unmap(copy), STATUS_SUCCESS);
    EXPECT_EQ(platform::sections::ModifiedPagesKept(&pointers_), 0u);
    EXPECT_TRUE(Take().empty());
    char elsewhere[4];
    EXPECT_EQ(Touch(elsewhere, false), STATUS_ACCESS_VIOLATION);
}

}  // namespace
