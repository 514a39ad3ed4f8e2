// Sections of files: the rights and sizes NtCreateSection asks of the file, the file system's
// section synchronisation around it (filter callback, fast I/O, or the FCB header's resource),
// the section file object's close held back until the last view and section go and the memory
// manager lets the section go, and the answers of the cache- and memory-manager routines that a
// file system calls at cleanup, truncation and deletion.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nt/user.h"
#include "platform/fsfilter.h"
#include "platform/process.h"
#include "platform/sections.h"
#include "platform/threads.h"
#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using platform::sections::Routine;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The stream's control block as the test file system keeps it.
struct Fcb {
    FSRTL_COMMON_FCB_HEADER Header{};
    ERESOURCE Main;
    ERESOURCE Paging;
    SECTION_OBJECT_POINTERS Pointers{};
};

class SectionTest;
SectionTest* g_test = nullptr;

// A file system with one stream at \Device\SecFs\file: every open gets the same FCB and section
// object pointers; it answers the standard-information query with the stream's size and takes
// end-of-file changes; its log says what it saw, in order.
class SectionTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        g_test = this;
        ExInitializeResourceLite(&fcb_.Main);
        ExInitializeResourceLite(&fcb_.Paging);
        fcb_.Header.Resource = &fcb_.Main;
        fcb_.Header.PagingIoResource = &fcb_.Paging;
        fs_.Handlers[IRP_MJ_CREATE] = [this](PDEVICE_OBJECT, PIRP irp) {
            PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
            file->FsContext = &fcb_.Header;
            file->SectionObjectPointer = pointers_;
            opened_.push_back(file);
            return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
        };
        fs_.Handlers[IRP_MJ_QUERY_INFORMATION] = [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(location->Parameters.QueryFile.FileInformationClass, FileStandardInformation);
            Log(std::string("query") + (ExIsResourceAcquiredExclusiveLite(&fcb_.Main) ? " held" : " free"));
            auto* info = static_cast<PFILE_STANDARD_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
            info->EndOfFile.QuadPart = size_;
            info->AllocationSize.QuadPart = size_;
            info->Directory = directory_;
            return Complete(irp, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
        };
        fs_.Handlers[IRP_MJ_SET_INFORMATION] = [this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(location->Parameters.SetFile.FileInformationClass, FileEndOfFileInformation);
            size_ = static_cast<PFILE_END_OF_FILE_INFORMATION>(irp->AssociatedIrp.SystemBuffer)->EndOfFile.QuadPart;
            Log("extend " + std::to_string(size_));
            return Complete(irp, STATUS_SUCCESS);
        };
        for (UCHAR major : {IRP_MJ_CLEANUP, IRP_MJ_CLOSE}) {
            fs_.Handlers[major] = [this, major](PDEVICE_OBJECT, PIRP irp) {
                PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
                Log(std::string(major == IRP_MJ_CLEANUP ? "cleanup " : "close ") + Which(file));
                return Complete(irp, STATUS_SUCCESS);
            };
        }
        ASSERT_EQ(fs_.Load(u"SecFs", {u"\\Device\\SecFs"}), STATUS_SUCCESS);
        program_ = std::make_unique<Program>("mapper");
    }

    void TearDown() override {
        program_.reset();
        platform::sections::Trim();
        platform::sections::WaitForDeferredCloses();
        EXPECT_FALSE(platform::sections::State(&fcb_.Pointers).Data.Exists);
        EXPECT_TRUE(fs_.Unload());
        ExDeleteResourceLite(&fcb_.Paging);
        ExDeleteResourceLite(&fcb_.Main);
        platform::sections::Take();
        g_test = nullptr;
        KernelTest::TearDown();
    }

public:
    void Log(std::string entry) {
        std::lock_guard guard(logLock_);
        log_.push_back(std::move(entry));
    }
    std::vector<std::string> TakeLog() {
        std::lock_guard guard(logLock_);
        return std::exchange(log_, {});
    }
    // "#n": the n-th file object opened (from 1); the latest one at that address, as a closed file
    // object's memory may come back for a later one.
    std::string Which(PFILE_OBJECT file) const {
        for (size_t i = opened_.size(); i > 0; i--) {
            if (opened_[i - 1] == file) {
                return "#" + std::to_string(i);
            }
        }
        return "?";
    }
    Fcb fcb_;

protected:
    HANDLE OpenFile(ACCESS_MASK access) {
        Program::OpenArgs args;
        args.Access = access | SYNCHRONIZE;
        args.Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        auto opened = program_->Open(u"\\Device\\SecFs\\file", args);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }

    NTSTATUS CreateSection(HANDLE file, ULONG protection, ULONG attributes, HANDLE* section, LONGLONG maximum = 0,
                           ACCESS_MASK access = SECTION_ALL_ACCESS) {
        platform::ProcessScope scope(program_->Process());
        auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
        auto* size = static_cast<PLARGE_INTEGER>(platform::AllocateUserMemory(sizeof(LARGE_INTEGER)));
        size->QuadPart = maximum;
        NTSTATUS status =
            NtCreateSection(handle, access, nullptr, maximum != 0 ? size : nullptr, protection, attributes, file);
        *section = NT_SUCCESS(status) ? *handle : nullptr;
        platform::FreeUserMemory(handle);
        platform::FreeUserMemory(size);
        return status;
    }

    NTSTATUS Map(HANDLE section, ULONG protection, PVOID* base, SIZE_T* size = nullptr, LONGLONG offset = 0,
                 SIZE_T length = 0) {
        platform::ProcessScope scope(program_->Process());
        auto* address = static_cast<PVOID*>(platform::AllocateUserMemory(sizeof(PVOID)));
        auto* viewSize = static_cast<PSIZE_T>(platform::AllocateUserMemory(sizeof(SIZE_T)));
        auto* sectionOffset = static_cast<PLARGE_INTEGER>(platform::AllocateUserMemory(sizeof(LARGE_INTEGER)));
        *viewSize = length;
        sectionOffset->QuadPart = offset;
        NTSTATUS status = NtMapViewOfSection(section, NtCurrentProcess(), address, 0, 0, sectionOffset, viewSize,
                                             ViewUnmap, 0, protection);
        *base = NT_SUCCESS(status) ? *address : nullptr;
        if (size != nullptr) {
            *size = NT_SUCCESS(status) ? *viewSize : 0;
        }
        for (void* p : {static_cast<void*>(address), static_cast<void*>(viewSize), static_cast<void*>(sectionOffset)}) {
            platform::FreeUserMemory(p);
        }
        return status;
    }

    NTSTATUS Unmap(PVOID base) {
        platform::ProcessScope scope(program_->Process());
        return NtUnmapViewOfSection(NtCurrentProcess(), base);
    }

    NTSTATUS Close(HANDLE handle) { return program_->Close(handle); }

    platform::sections::StreamState State() { return platform::sections::State(&fcb_.Pointers); }

    // A section on a file opened with `access`, the file handle closed again.
    HANDLE SectionOnce(ACCESS_MASK access, ULONG protection, ULONG attributes = SEC_COMMIT) {
        HANDLE file = OpenFile(access);
        HANDLE section = nullptr;
        EXPECT_EQ(CreateSection(file, protection, attributes, &section), STATUS_SUCCESS);
        EXPECT_EQ(Close(file), STATUS_SUCCESS);
        return section;
    }

    TestDriver fs_;
    std::unique_ptr<Program> program_;
    PSECTION_OBJECT_POINTERS pointers_ = &fcb_.Pointers;
    LONGLONG size_ = 10000;
    BOOLEAN directory_ = FALSE;
    std::vector<PFILE_OBJECT> opened_;
    std::mutex logLock_;
    std::vector<std::string> log_;
};

// The handle's rights that each kind of section needs; a refused section leaves nothing on the
// stream and asks nothing of the file system.
TEST_F(SectionTest, SectionNeedsTheRightsOfItsProtectionOnTheFileHandle) {
    struct Case {
        const char* Name;
        ACCESS_MASK Access;
        ULONG Protection;
        ULONG Attributes;
        NTSTATUS Expected;
    } const cases[] = {
        {"read-only data, read handle", FILE_READ_DATA, PAGE_READONLY, SEC_COMMIT, STATUS_SUCCESS},
        {"read-only data, write-only handle", FILE_WRITE_DATA, PAGE_READONLY, SEC_COMMIT, STATUS_ACCESS_DENIED},
        {"writable data, read handle", FILE_READ_DATA, PAGE_READWRITE, SEC_COMMIT, STATUS_ACCESS_DENIED},
        {"writable data, append handle", FILE_READ_DATA | FILE_APPEND_DATA, PAGE_READWRITE, SEC_COMMIT,
         STATUS_ACCESS_DENIED},
        {"writable data, read-write handle", FILE_READ_DATA | FILE_WRITE_DATA, PAGE_READWRITE, SEC_RESERVE,
         STATUS_SUCCESS},
        {"copy-on-write data, read handle", FILE_READ_DATA, PAGE_WRITECOPY, SEC_COMMIT, STATUS_SUCCESS},
        {"executable data, read handle", FILE_READ_DATA, PAGE_EXECUTE_READ, SEC_COMMIT, STATUS_ACCESS_DENIED},
        {"executable data, read-execute handle", FILE_READ_DATA | FILE_EXECUTE, PAGE_EXECUTE_READ, SEC_COMMIT,
         STATUS_SUCCESS},
        {"image, read handle", FILE_READ_DATA, PAGE_READONLY, SEC_IMAGE, STATUS_ACCESS_DENIED},
        {"image, execute-only handle", FILE_EXECUTE, PAGE_READONLY, SEC_IMAGE, STATUS_ACCESS_DENIED},
        {"image, read-execute handle", FILE_READ_DATA | FILE_EXECUTE, PAGE_READONLY, SEC_IMAGE, STATUS_SUCCESS},
        {"no-access protection", FILE_ALL_ACCESS, PAGE_NOACCESS, SEC_COMMIT, STATUS_INVALID_PAGE_PROTECTION},
        {"two protections", FILE_ALL_ACCESS, PAGE_READONLY | PAGE_READWRITE, SEC_COMMIT,
         STATUS_INVALID_PAGE_PROTECTION},
        {"image and commit", FILE_ALL_ACCESS, PAGE_READONLY, SEC_IMAGE | SEC_COMMIT, STATUS_INVALID_PARAMETER_6},
        {"no kind of section", FILE_ALL_ACCESS, PAGE_READONLY, 0, STATUS_INVALID_PARAMETER_6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        HANDLE file = OpenFile(c.Access);
        TakeLog();
        HANDLE section = nullptr;
        EXPECT_EQ(CreateSection(file, c.Protection, c.Attributes, &section), c.Expected);
        bool image = c.Attributes == SEC_IMAGE;
        auto state = State();
        EXPECT_EQ(fcb_.Pointers.DataSectionObject != nullptr, c.Expected == STATUS_SUCCESS && !image);
        EXPECT_EQ(fcb_.Pointers.ImageSectionObject != nullptr, c.Expected == STATUS_SUCCESS && image);
        EXPECT_EQ(state.Data.Sections + state.Image.Sections, c.Expected == STATUS_SUCCESS ? 1u : 0u);
        EXPECT_EQ(TakeLog(), c.Expected == STATUS_SUCCESS ? std::vector<std::string>{"query held"}
                                                           : std::vector<std::string>{});
        if (section != nullptr) {
            EXPECT_EQ(Close(section), STATUS_SUCCESS);
        }
        EXPECT_EQ(Close(file), STATUS_SUCCESS);
        platform::sections::Trim();
    }
}

// The section's size against the file's: the file's own by default, a larger writable one extends
// the file inside the synchronisation, a larger read-only one and an empty file are refused, and
// neither a directory nor a stream without section object pointers can be mapped.
TEST_F(SectionTest, SectionSizeFollowsTheFileOrExtendsAWritableOne) {
    struct Case {
        const char* Name;
        LONGLONG FileSize;
        LONGLONG Maximum;
        ULONG Protection;
        bool Directory;
        bool NoPointers;
        NTSTATUS Expected;
        ULONGLONG SectionSize;
        std::vector<std::string> Log;
    } const cases[] = {
        {"file size", 10000, 0, PAGE_READONLY, false, false, STATUS_SUCCESS, 10000, {"query held"}},
        {"smaller than the file", 10000, 4096, PAGE_READONLY, false, false, STATUS_SUCCESS, 4096, {"query held"}},
        {"larger, read-only", 10000, 20000, PAGE_READONLY, false, false, STATUS_SECTION_TOO_BIG, 0, {"query held"}},
        {"larger, writable", 10000, 20000, PAGE_READWRITE, false, false, STATUS_SUCCESS, 20000,
         {"query held", "extend 20000"}},
        {"empty file", 0, 0, PAGE_READWRITE, false, false, STATUS_MAPPED_FILE_SIZE_ZERO, 0, {"query held"}},
        {"empty file, size given", 0, 8192, PAGE_READWRITE, false, false, STATUS_SUCCESS, 8192,
         {"query held", "extend 8192"}},
        {"directory", 10000, 0, PAGE_READONLY, true, false, STATUS_FILE_IS_A_DIRECTORY, 0, {"query held"}},
        {"no section object pointers", 10000, 0, PAGE_READONLY, false, true, STATUS_INVALID_FILE_FOR_SECTION, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        size_ = c.FileSize;
        directory_ = c.Directory;
        pointers_ = c.NoPointers ? nullptr : &fcb_.Pointers;
        HANDLE file = OpenFile(FILE_READ_DATA | FILE_WRITE_DATA);
        TakeLog();
        HANDLE section = nullptr;
        EXPECT_EQ(CreateSection(file, c.Protection, SEC_COMMIT, &section, c.Maximum), c.Expected);
        EXPECT_EQ(TakeLog(), c.Log);
        EXPECT_EQ(State().Data.Size, c.SectionSize);
        if (section != nullptr) {
            EXPECT_EQ(Close(section), STATUS_SUCCESS);
        }
        EXPECT_EQ(Close(file), STATUS_SUCCESS);
        platform::sections::Trim();
    }
}

// The first file object a section was made with gets its cleanup with its handle, and its close
// only once the views and the section are gone and a purge of the whole stream lets the memory
// manager drop the section: the close then comes from the memory manager's worker, outside the
// purging file system's locks. Another file object of the stream is not held.
TEST_F(SectionTest, SectionFileObjectClosesAfterTheLastViewAndThePurge) {
    HANDLE first = OpenFile(FILE_READ_DATA | FILE_WRITE_DATA);
    HANDLE second = OpenFile(FILE_READ_DATA | FILE_WRITE_DATA);
    HANDLE section = nullptr;
    ASSERT_EQ(CreateSection(first, PAGE_READWRITE, SEC_COMMIT, &section), STATUS_SUCCESS);
    HANDLE again = nullptr;
    ASSERT_EQ(CreateSection(second, PAGE_READONLY, SEC_COMMIT, &again), STATUS_SUCCESS);
    EXPECT_EQ(State().Data.File, opened_[0]) << "the section keeps the file object it was first made with";
    EXPECT_EQ(State().Data.Sections, 2u);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(&fcb_.Pointers), 1u) << "one writable section";
    PVOID view = nullptr;
    SIZE_T viewSize = 0;
    ASSERT_EQ(Map(section, PAGE_READWRITE, &view, &viewSize), STATUS_SUCCESS);
    EXPECT_EQ(viewSize, 12288u) << "10000 bytes, whole pages";
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(&fcb_.Pointers), 2u) << "and a writable view";
    static_cast<char*>(view)[viewSize - 1] = 1;  // the process's own memory, writable
    PVOID readView = nullptr;
    ASSERT_EQ(Map(again, PAGE_READONLY, &readView), STATUS_SUCCESS);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(&fcb_.Pointers), 2u) << "a read-only view writes nothing";
    TakeLog();

    EXPECT_EQ(Close(first), STATUS_SUCCESS);
    EXPECT_EQ(Close(second), STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"cleanup #1", "cleanup #2", "close #2"}));
    EXPECT_EQ(Close(section), STATUS_SUCCESS);
    EXPECT_EQ(Close(again), STATUS_SUCCESS);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(&fcb_.Pointers), 1u) << "the writable view is left";
    EXPECT_FALSE(CcPurgeCacheSection(&fcb_.Pointers, nullptr, 0, 0)) << "views are mapped";
    EXPECT_EQ(Unmap(static_cast<char*>(view) + 5000), STATUS_SUCCESS) << "any address in the view";
    EXPECT_EQ(Unmap(view), STATUS_NOT_MAPPED_VIEW);
    EXPECT_EQ(Unmap(readView), STATUS_SUCCESS);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(&fcb_.Pointers), 0u);
    EXPECT_TRUE(State().Data.Exists) << "its pages stay resident until someone asks for them";
    EXPECT_EQ(TakeLog(), std::vector<std::string>{});

    LARGE_INTEGER offset{};
    EXPECT_TRUE(CcPurgeCacheSection(&fcb_.Pointers, &offset, 4096, 0));
    EXPECT_TRUE(State().Data.Exists) << "a purge of part of the stream keeps the section";
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&fcb_.Main, TRUE);  // the purging file system's lock
    EXPECT_TRUE(CcPurgeCacheSection(&fcb_.Pointers, nullptr, 0, 0));
    EXPECT_EQ(fcb_.Pointers.DataSectionObject, nullptr);
    ExReleaseResourceLite(&fcb_.Main);
    KeLeaveCriticalRegion();
    platform::sections::WaitForDeferredCloses();
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"close #1"});
}

// A view's protection is bounded by the section's and the section handle's rights; views lie at
// 64 KiB offsets inside the section; the process's end unmaps what it left mapped.
TEST_F(SectionTest, ViewsStayInsideTheSectionAndItsRights) {
    size_ = 0x30000;
    HANDLE readOnly = SectionOnce(FILE_READ_DATA, PAGE_READONLY);
    HANDLE file = OpenFile(FILE_READ_DATA | FILE_WRITE_DATA);
    HANDLE mapReadOnly = nullptr;
    ASSERT_EQ(CreateSection(file, PAGE_READWRITE, SEC_COMMIT, &mapReadOnly, 0, SECTION_MAP_READ), STATUS_SUCCESS);
    HANDLE writable = nullptr;
    ASSERT_EQ(CreateSection(file, PAGE_READWRITE, SEC_COMMIT, &writable), STATUS_SUCCESS);
    EXPECT_EQ(Close(file), STATUS_SUCCESS);
    struct Case {
        const char* Name;
        HANDLE Section;
        ULONG Protection;
        LONGLONG Offset;
        SIZE_T Length;
        NTSTATUS Expected;
        SIZE_T Mapped;
    } const cases[] = {
        {"read view of a read-only section", readOnly, PAGE_READONLY, 0, 0, STATUS_SUCCESS, 0x30000},
        {"copy-on-write view of a read-only section", readOnly, PAGE_WRITECOPY, 0, 0, STATUS_SUCCESS, 0x30000},
        {"writable view of a read-only section", readOnly, PAGE_READWRITE, 0, 0, STATUS_SECTION_PROTECTION, 0},
        {"executable view of a data section", writable, PAGE_EXECUTE_READ, 0, 0, STATUS_SECTION_PROTECTION, 0},
        {"writable view through a map-read handle", mapReadOnly, PAGE_READWRITE, 0, 0, STATUS_ACCESS_DENIED, 0},
        {"read view through a map-read handle", mapReadOnly, PAGE_READONLY, 0, 0, STATUS_SUCCESS, 0x30000},
        {"second 64 KiB to the end", writable, PAGE_READWRITE, 0x10000, 0, STATUS_SUCCESS, 0x20000},
        {"part of a page", writable, PAGE_READWRITE, 0x20000, 100, STATUS_SUCCESS, 0x1000},
        {"unaligned offset", writable, PAGE_READWRITE, 0x1000, 0, STATUS_MAPPED_ALIGNMENT, 0},
        {"offset at the end", writable, PAGE_READWRITE, 0x30000, 0, STATUS_INVALID_VIEW_SIZE, 0},
        {"past the end", writable, PAGE_READWRITE, 0x20000, 0x10001, STATUS_INVALID_VIEW_SIZE, 0},
    };
    std::vector<PVOID> mapped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PVOID base = nullptr;
        SIZE_T size = 0;
        EXPECT_EQ(Map(c.Section, c.Protection, &base, &size, c.Offset, c.Length), c.Expected);
        EXPECT_EQ(size, c.Mapped);
        if (base != nullptr) {
            mapped.push_back(base);
        }
    }
    EXPECT_EQ(State().Data.Views, mapped.size());
    EXPECT_EQ(State().Data.WritableViews, 2u);
    for (HANDLE section : {readOnly, mapReadOnly, writable}) {
        EXPECT_EQ(Close(section), STATUS_SUCCESS);
    }
    program_.reset();
    EXPECT_EQ(State().Data.Views, 0u) << "the process's end unmaps its views";
    EXPECT_TRUE(State().Data.Exists);
}

// What the memory manager answers a file system about a stream users map: an image flush deletes
// an image nobody runs, a delete is refused while the data is mapped, truncation is refused while
// users hold the data or an image exists, and a forced close needs every view gone.
TEST_F(SectionTest, MemoryManagerAnswersForMappedStreams) {
    LARGE_INTEGER smaller{};
    smaller.QuadPart = 5000;
    LARGE_INTEGER larger{};
    larger.QuadPart = 20000;
    EXPECT_TRUE(MmFlushImageSection(&fcb_.Pointers, MmFlushForWrite)) << "no sections at all";
    EXPECT_TRUE(MmCanFileBeTruncated(&fcb_.Pointers, &smaller));

    HANDLE image = SectionOnce(FILE_READ_DATA | FILE_EXECUTE, PAGE_READONLY, SEC_IMAGE);
    PVOID running = nullptr;
    ASSERT_EQ(Map(image, PAGE_EXECUTE_READ, &running), STATUS_SUCCESS);
    EXPECT_FALSE(MmCanFileBeTruncated(&fcb_.Pointers, &larger)) << "an image is never truncated";
    EXPECT_FALSE(MmFlushImageSection(&fcb_.Pointers, MmFlushForWrite)) << "a program runs from it";
    EXPECT_FALSE(MmForceSectionClosed(&fcb_.Pointers, TRUE));
    EXPECT_EQ(Unmap(running), STATUS_SUCCESS);
    EXPECT_TRUE(MmFlushImageSection(&fcb_.Pointers, MmFlushForWrite));
    EXPECT_EQ(fcb_.Pointers.ImageSectionObject, nullptr) << "detached from the stream at once";
    EXPECT_TRUE(platform::sections::State(&fcb_.Pointers).Image.Exists == false);
    TakeLog();
    EXPECT_EQ(Close(image), STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"close #1"}) << "its last section object took the image with it";

    HANDLE data = SectionOnce(FILE_READ_DATA | FILE_WRITE_DATA, PAGE_READWRITE);
    TakeLog();
    PVOID view = nullptr;
    ASSERT_EQ(Map(data, PAGE_READONLY, &view), STATUS_SUCCESS);
    EXPECT_FALSE(MmFlushImageSection(&fcb_.Pointers, MmFlushForDelete)) << "a mapped file is not deleted";
    EXPECT_TRUE(MmFlushImageSection(&fcb_.Pointers, MmFlushForWrite));
    EXPECT_FALSE(MmCanFileBeTruncated(&fcb_.Pointers, &smaller));
    EXPECT_FALSE(MmCanFileBeTruncated(&fcb_.Pointers, nullptr)) << "no size is size 0";
    EXPECT_TRUE(MmCanFileBeTruncated(&fcb_.Pointers, &larger)) << "growing is always allowed";
    EXPECT_EQ(Unmap(view), STATUS_SUCCESS);
    EXPECT_FALSE(MmCanFileBeTruncated(&fcb_.Pointers, &smaller)) << "the section object still holds it";
    EXPECT_EQ(Close(data), STATUS_SUCCESS);
    EXPECT_TRUE(MmCanFileBeTruncated(&fcb_.Pointers, &smaller)) << "only resident pages are left";
    EXPECT_TRUE(MmFlushImageSection(&fcb_.Pointers, MmFlushForDelete));
    EXPECT_TRUE(MmForceSectionClosed(&fcb_.Pointers, TRUE));
    EXPECT_EQ(fcb_.Pointers.DataSectionObject, nullptr);
    platform::sections::WaitForDeferredCloses();
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"close #2"});

    auto calls = platform::sections::Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().Which, Routine::MmForceSectionClosed);
    EXPECT_EQ(calls.back().Pointers, &fcb_.Pointers);
    EXPECT_EQ(calls.back().Result, ULONG(TRUE));
}

// How each way of taking the section synchronisation shows: what the pre-acquire callback and the
// fast I/O entries were given, whether the FCB header's resource was held during the size query,
// and what gives it back.
NTSTATUS NTAPI FilterAcquire(PFS_FILTER_CALLBACK_DATA data, PVOID* context) {
    const auto& parameters = data->Parameters.AcquireForSectionSynchronization;
    g_test->Log("filter acquire " + std::to_string(parameters.SyncType) + " " + std::to_string(parameters.PageProtection) +
                " " + g_test->Which(data->FileObject));
    *context = data;
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&g_test->fcb_.Main, TRUE);
    return STATUS_FILE_LOCKED_WITH_WRITERS;
}

NTSTATUS NTAPI FilterFails(PFS_FILTER_CALLBACK_DATA, PVOID*) {
    g_test->Log("filter fails");
    return STATUS_FILE_LOCK_CONFLICT;
}

VOID NTAPI FilterPostAcquire(PFS_FILTER_CALLBACK_DATA, NTSTATUS status, PVOID context) {
    g_test->Log("filter post " + std::to_string(status) + (context != nullptr ? " context" : ""));
}

VOID NTAPI FastIoAcquire(PFILE_OBJECT file) {
    g_test->Log("fast acquire " + g_test->Which(file));
    KeEnterCriticalRegion();
    ExAcquireResourceExclusiveLite(&g_test->fcb_.Main, TRUE);
}

VOID NTAPI FastIoRelease(PFILE_OBJECT file) {
    g_test->Log("fast release " + g_test->Which(file));
    ExReleaseResourceLite(&g_test->fcb_.Main);
    KeLeaveCriticalRegion();
}

NTSTATUS NTAPI FastIoAcquireForFlush(PFILE_OBJECT file, PDEVICE_OBJECT) {
    g_test->Log("flush acquire " + g_test->Which(file));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI FastIoReleaseForFlush(PFILE_OBJECT file, PDEVICE_OBJECT) {
    g_test->Log("flush release " + g_test->Which(file));
    return STATUS_SUCCESS;
}

TEST_F(SectionTest, SectionCreationTakesTheFileSystemsSynchronisation) {
    FAST_IO_DISPATCH fastIo{};
    fastIo.SizeOfFastIoDispatch = sizeof(fastIo);
    fastIo.AcquireFileForNtCreateSection = FastIoAcquire;
    fastIo.ReleaseFileForNtCreateSection = FastIoRelease;
    FAST_IO_DISPATCH releaseOnly{};
    releaseOnly.SizeOfFastIoDispatch = sizeof(releaseOnly);
    releaseOnly.ReleaseFileForNtCreateSection = FastIoRelease;
    struct Case {
        const char* Name;
        PFS_FILTER_CALLBACK Pre;
        PFAST_IO_DISPATCH FastIo;
        NTSTATUS Expected;
        std::vector<std::string> Log;
    } const cases[] = {
        {"filter callback, fast I/O release",
         FilterAcquire,
         &releaseOnly,
         STATUS_SUCCESS,
         {"filter acquire 1 4 #1", "filter post 299 context", "query held", "fast release #1"}},
        {"failing filter callback", FilterFails, &fastIo, STATUS_FILE_LOCK_CONFLICT, {"filter fails", "filter post -1073741740"}},
        {"fast I/O", nullptr, &fastIo, STATUS_SUCCESS, {"fast acquire #1", "query held", "fast release #1"}},
        {"the FCB header's resource", nullptr, nullptr, STATUS_SUCCESS, {"query held"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        opened_.clear();
        FS_FILTER_CALLBACKS callbacks{};
        callbacks.SizeOfFsFilterCallbacks = sizeof(callbacks);
        callbacks.PreAcquireForSectionSynchronization = c.Pre;
        callbacks.PostAcquireForSectionSynchronization = FilterPostAcquire;
        ASSERT_EQ(FsRtlRegisterFileSystemFilterCallbacks(fs_.Object(), &callbacks), STATUS_SUCCESS);
        fs_.Object()->FastIoDispatch = c.FastIo;
        HANDLE file = OpenFile(FILE_READ_DATA | FILE_WRITE_DATA);
        TakeLog();
        HANDLE section = nullptr;
        EXPECT_EQ(CreateSection(file, PAGE_READWRITE, SEC_COMMIT, &section), c.Expected);
        EXPECT_EQ(TakeLog(), c.Log);
        EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&fcb_.Main)) << "given back";
        if (section != nullptr) {
            EXPECT_EQ(Close(section), STATUS_SUCCESS);
        }
        EXPECT_EQ(Close(file), STATUS_SUCCESS);
        platform::sections::Trim();
        fs_.Object()->FastIoDispatch = nullptr;
    }
}

// The cache manager for a file never cached: a flush of a stream without a data section is a
// no-op; with one it takes the cache-flush synchronisation on the section's file object (not the
// flushing handle's); the uninitialisation sets its event at once and answers FALSE; each call is
// recorded with what it was given.
TEST_F(SectionTest, CacheManagerFlushesUnderTheFileSystemsSynchronisation) {
    FAST_IO_DISPATCH fastIo{};
    fastIo.SizeOfFastIoDispatch = sizeof(fastIo);
    fastIo.AcquireForCcFlush = FastIoAcquireForFlush;
    fastIo.ReleaseForCcFlush = FastIoReleaseForFlush;
    fs_.Object()->FastIoDispatch = &fastIo;
    IO_STATUS_BLOCK status{};
    status.Status = -1;
    status.Information = 7;
    CcFlushCache(&fcb_.Pointers, nullptr, 0, &status);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, 0u);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{}) << "nothing to flush, nothing taken";

    HANDLE section = SectionOnce(FILE_READ_DATA | FILE_WRITE_DATA, PAGE_READWRITE);
    HANDLE other = OpenFile(FILE_READ_DATA);
    TakeLog();
    LARGE_INTEGER offset{};
    offset.QuadPart = 4096;
    status.Status = -1;
    CcFlushCache(&fcb_.Pointers, &offset, 100, &status);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"flush acquire #1", "flush release #1"}));

    CACHE_UNINITIALIZE_EVENT done{};
    KeInitializeEvent(&done.Event, NotificationEvent, FALSE);
    EXPECT_FALSE(CcUninitializeCacheMap(opened_[1], nullptr, &done));
    EXPECT_EQ(KeReadStateEvent(&done.Event), 1);
    CC_FILE_SIZES sizes{};
    sizes.FileSize.QuadPart = 777;
    CcSetFileSizes(opened_[1], &sizes);
    EXPECT_FALSE(CcIsFileCached(opened_[1]));

    auto calls = platform::sections::Take();
    ASSERT_GE(calls.size(), 4u);
    calls.erase(calls.begin(), calls.end() - 4);
    EXPECT_EQ(calls[0].Which, Routine::CcFlushCache);
    EXPECT_TRUE(calls[0].WholeStream);
    EXPECT_EQ(calls[1].Which, Routine::CcFlushCache);
    EXPECT_FALSE(calls[1].WholeStream);
    EXPECT_EQ(calls[1].Offset, 4096);
    EXPECT_EQ(calls[1].Length, 100u);
    EXPECT_EQ(calls[2].Which, Routine::CcUninitializeCacheMap);
    EXPECT_EQ(calls[2].File, opened_[1]);
    EXPECT_EQ(calls[3].Which, Routine::CcSetFileSizes);
    EXPECT_EQ(calls[3].FileSize, 777);
    EXPECT_EQ(calls[3].Pointers, &fcb_.Pointers);

    EXPECT_EQ(Close(other), STATUS_SUCCESS);
    EXPECT_EQ(Close(section), STATUS_SUCCESS);
    fs_.Object()->FastIoDispatch = nullptr;
}

// A file system that frees the memory of a stream's section object pointers while a section hangs
// on them is reported; the memory manager never writes there again.
TEST_F(SectionTest, FreeingThePointersOfAMappedStreamIsReported) {
    auto* pointers = static_cast<PSECTION_OBJECT_POINTERS>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(SECTION_OBJECT_POINTERS), 'tceS'));
    ASSERT_NE(pointers, nullptr);
    pointers_ = pointers;
    HANDLE section = SectionOnce(FILE_READ_DATA, PAGE_READONLY);
    EXPECT_NE(pointers->DataSectionObject, nullptr);
    TakeLog();
    EXPECT_VIOLATION(ExFreePoolWithTag(pointers, 'tceS'), "section-pointers-freed");
    EXPECT_EQ(Close(section), STATUS_SUCCESS);
    EXPECT_EQ(TakeLog(), std::vector<std::string>{"close #1"}) << "the section went with its last section object";
    EXPECT_EQ(platform::sections::Trim(), 0u);
}

// Records of a file system's that the memory and cache managers find wrong are reported: a
// section pointer the memory manager never set (the section is refused), a cache map the cache
// manager never made, and a file system that takes its section synchronisation in a filter
// callback with no routine to give it back.
TEST_F(SectionTest, StrayRecordsOfTheFileSystemAreReported) {
    int stray = 0;
    HANDLE file = OpenFile(FILE_READ_DATA);
    fcb_.Pointers.DataSectionObject = &stray;
    HANDLE section = nullptr;
    EXPECT_VIOLATION(EXPECT_EQ(CreateSection(file, PAGE_READONLY, SEC_COMMIT, &section), STATUS_INVALID_FILE_FOR_SECTION),
                     "section-pointers-corrupt");
    fcb_.Pointers.DataSectionObject = nullptr;

    fcb_.Pointers.SharedCacheMap = &stray;
    IO_STATUS_BLOCK status{};
    EXPECT_VIOLATION(CcFlushCache(&fcb_.Pointers, nullptr, 0, &status), "cache-map-unknown");
    EXPECT_VIOLATION(CcPurgeCacheSection(&fcb_.Pointers, nullptr, 0, 0), "cache-map-unknown");
    fcb_.Pointers.SharedCacheMap = nullptr;
    opened_[0]->PrivateCacheMap = &stray;
    EXPECT_VIOLATION(CcUninitializeCacheMap(opened_[0], nullptr, nullptr), "cache-map-unknown");
    opened_[0]->PrivateCacheMap = nullptr;

    FS_FILTER_CALLBACKS callbacks{};
    callbacks.SizeOfFsFilterCallbacks = sizeof(callbacks);
    callbacks.PreAcquireForSectionSynchronization = FilterAcquire;
    ASSERT_EQ(FsRtlRegisterFileSystemFilterCallbacks(fs_.Object(), &callbacks), STATUS_SUCCESS);
    EXPECT_VIOLATION(EXPECT_EQ(CreateSection(file, PAGE_READONLY, SEC_COMMIT, &section), STATUS_SUCCESS),
                     "section-sync-release");
    EXPECT_FALSE(ExIsResourceAcquiredExclusiveLite(&fcb_.Main)) << "the header's resource was released for it";
    KeLeaveCriticalRegion();  // the region the callback entered
    EXPECT_EQ(Close(section), STATUS_SUCCESS);
    EXPECT_EQ(Close(file), STATUS_SUCCESS);
}

class SectionConcurrencyTest : public SectionTest {};

// Threads of the process map and unmap views of one section while each, holding its view, asks for
// a purge: a purge never succeeds under a mapped view, and the counts of views and writable
// references come back to the section's own.
TEST_F(SectionConcurrencyTest, PurgeNeverSucceedsUnderAMappedView) {
    HANDLE section = SectionOnce(FILE_READ_DATA | FILE_WRITE_DATA, PAGE_READWRITE);
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    std::atomic<int> purgedUnderView{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(platform::StartThread(
            "mapper " + std::to_string(t),
            [&, t] {
                for (int round = 0; round < kRounds; round++) {
                    PVOID view = nullptr;
                    if (Map(section, (round + t) % 2 == 0 ? PAGE_READWRITE : PAGE_READONLY, &view) != STATUS_SUCCESS) {
                        failures++;
                        continue;
                    }
                    if (CcPurgeCacheSection(&fcb_.Pointers, nullptr, 0, 0)) {
                        purgedUnderView++;
                    }
                    if (Unmap(view) != STATUS_SUCCESS) {
                        failures++;
                    }
                }
            },
            program_->Process()));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(purgedUnderView.load(), 0);
    EXPECT_EQ(State().Data.Views, 0u);
    EXPECT_EQ(MmDoesFileHaveUserWritableReferences(&fcb_.Pointers), 1u) << "the section alone";
    EXPECT_EQ(Close(section), STATUS_SUCCESS);
}

}  // namespace
