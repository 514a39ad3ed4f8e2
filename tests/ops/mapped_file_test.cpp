// Files mapped by applications on a mounted volume with the scripted service: the section's size
// asked of the service, what cleanup has the cache and memory managers do with a mapped file, the
// final close that waits for the mapping, and the flush of every file below a directory.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ops/cache_flush.h"
#include "platform/process.h"
#include "platform/sections.h"
#include "support/volume_fixture.h"

namespace {

using namespace vintafs::test;
using platform::sections::Call;
using platform::sections::Routine;

class MappedFileTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        ServiceReady();
        platform::sections::Take();
    }

    // What the test left mapped goes first, and the memory manager lets go of the files, so that
    // their closes reach the volume before it unmounts.
    void TearDown() override {
        for (PVOID view : views_) {
            Unmap(view);
        }
        for (HANDLE section : sections_) {
            app_->Close(section);
        }
        platform::sections::Trim();
        Settle();
        VolumeTest::TearDown();
    }

    // Opens `name` for reading and writing with the service's success; the test keeps the handle.
    HANDLE OpenFile(std::u16string_view name, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
        Program::OpenArgs args;
        args.Access = FILE_READ_DATA | FILE_WRITE_DATA | SYNCHRONIZE;
        args.Share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        args.Options = options;
        Program::Opened opened = OpenServed(name, args, STATUS_SUCCESS, FILE_OPENED);
        EXPECT_EQ(opened.Status, STATUS_SUCCESS);
        return opened.Handle;
    }

    // The service's answer to a query with `data` as the information.
    static std::string ReplyWithData(const EventContext& header, NTSTATUS status, const void* data, uint32_t length) {
        std::string bytes(EVENT_INFORMATION_HEADER_LENGTH + length, '\0');
        if (bytes.size() < EVENT_INFORMATION_FIXED_LENGTH) {
            bytes.resize(EVENT_INFORMATION_FIXED_LENGTH);
        }
        EventInformation reply{};
        reply.SerialNumber = header.SerialNumber;
        reply.Status = status;
        reply.BufferLength = length;
        std::memcpy(bytes.data(), &reply, EVENT_INFORMATION_HEADER_LENGTH);
        std::memcpy(bytes.data() + EVENT_INFORMATION_HEADER_LENGTH, data, length);
        return bytes;
    }

    // Creates a read-write data section on `file` in a thread of the application's, the test
    // answering the size query with `size`; returns the section handle, or null. The query
    // message is left in *query.
    HANDLE CreateSection(HANDLE file, LONGLONG size, std::string* query = nullptr) {
        auto section = std::make_shared<HANDLE>(nullptr);
        auto status = std::make_shared<NTSTATUS>(STATUS_PENDING);
        Actor creator("mapper", app_->Process());
        creator.Do([file, section, status] {
            auto* handle = static_cast<PHANDLE>(platform::AllocateUserMemory(sizeof(HANDLE)));
            *status = NtCreateSection(handle, SECTION_ALL_ACCESS, nullptr, nullptr, PAGE_READWRITE, SEC_COMMIT, file);
            *section = NT_SUCCESS(*status) ? *handle : nullptr;
            platform::FreeUserMemory(handle);
        });
        std::string message = NextMessage();
        EXPECT_FALSE(message.empty()) << "the size query reached the service";
        if (query != nullptr) {
            *query = message;
        }
        if (!message.empty()) {
            FILE_STANDARD_INFORMATION standard{};
            standard.AllocationSize.QuadPart = size;
            standard.EndOfFile.QuadPart = size;
            standard.NumberOfLinks = 1;
            EXPECT_EQ(service_side_->Reply(ReplyWithData(HeaderOf(message), STATUS_SUCCESS, &standard, sizeof(standard))),
                      STATUS_SUCCESS);
        }
        Settle();
        EXPECT_FALSE(creator.Waiting()) << "NtCreateSection returned";
        EXPECT_EQ(*status, STATUS_SUCCESS);
        ServiceReady();
        if (*section != nullptr) {
            sections_.push_back(*section);
        }
        return *section;
    }

    PVOID Map(HANDLE section) {
        platform::ProcessScope scope(app_->Process());
        auto* address = static_cast<PVOID*>(platform::AllocateUserMemory(sizeof(PVOID)));
        auto* viewSize = static_cast<PSIZE_T>(platform::AllocateUserMemory(sizeof(SIZE_T)));
        *address = nullptr;
        *viewSize = 0;
        NTSTATUS status =
            NtMapViewOfSection(section, NtCurrentProcess(), address, 0, 0, nullptr, viewSize, ViewUnmap, 0, PAGE_READWRITE);
        EXPECT_EQ(status, STATUS_SUCCESS);
        PVOID base = NT_SUCCESS(status) ? *address : nullptr;
        if (base != nullptr) {
            views_.push_back(base);
        }
        platform::FreeUserMemory(address);
        platform::FreeUserMemory(viewSize);
        return base;
    }

    void Unmap(PVOID base) {
        platform::ProcessScope scope(app_->Process());
        EXPECT_EQ(NtUnmapViewOfSection(NtCurrentProcess(), base), STATUS_SUCCESS);
        views_.erase(std::remove(views_.begin(), views_.end(), base), views_.end());
    }

    void CloseSection(HANDLE section) {
        EXPECT_EQ(app_->Close(section), STATUS_SUCCESS);
        sections_.erase(std::remove(sections_.begin(), sections_.end(), section), sections_.end());
    }

    // Closes the file handle in a thread of the application's, the test answering its cleanup.
    void CloseServed(HANDLE handle) {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
        Actor closer("closer", app_->Process());
        closer.Do([this, handle] { app_->Close(handle); });
        std::string cleanup = NextMessage();
        ASSERT_FALSE(cleanup.empty());
        EXPECT_EQ(HeaderOf(cleanup).MajorFunction, IRP_MJ_CLEANUP);
        EventInformation reply{};
        reply.SerialNumber = HeaderOf(cleanup).SerialNumber;
        reply.Status = STATUS_SUCCESS;
        EXPECT_EQ(service_side_->Reply(reply), STATUS_SUCCESS);
        Settle();
        EXPECT_FALSE(closer.Waiting()) << "NtClose returned";
        ServiceReady();
    }

    static std::vector<Call> CallsOf(Routine which) {
        std::vector<Call> found;
        for (const Call& call : platform::sections::Calls()) {
            if (call.Which == which) {
                found.push_back(call);
            }
        }
        return found;
    }

    std::vector<HANDLE> sections_;
    std::vector<PVOID> views_;
};

// The memory manager asks the service how large the file is, through the driver, while it holds
// the file for section creation; the answer sizes the section.
TEST_F(MappedFileTest, SectionCreationAsksTheServiceForTheFileSize) {
    HANDLE file = OpenFile(u"\\dir\\m");
    std::string query;
    ASSERT_NE(CreateSection(file, 3 * 4096 + 100, &query), nullptr);
    EventContext header = HeaderOf(query);
    EXPECT_EQ(header.MajorFunction, IRP_MJ_QUERY_INFORMATION);
    EXPECT_EQ(header.Length, EVENT_CONTEXT_FIXED_LENGTH + 12u);
    EventQueryInformation payload{};
    std::memcpy(&payload, query.data() + EVENT_CONTEXT_HEADER_LENGTH, offsetof(EventQueryInformation, FileName));
    EXPECT_EQ(payload.FileInformationClass, static_cast<uint32_t>(FileStandardInformation));
    EXPECT_EQ(payload.BufferLength, sizeof(FILE_STANDARD_INFORMATION));
    ASSERT_EQ(payload.FileNameLength, 12u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(query.data() + 52), 6), u"\\dir\\m");

    struct FCB* fcb = FindFcb(u"\\dir\\m");
    ASSERT_NE(fcb, nullptr);
    auto state = platform::sections::State(&fcb->SectionObjectPointers);
    EXPECT_TRUE(state.Data.Exists);
    EXPECT_EQ(state.Data.Size, 3u * 4096u + 100u);
}

// Cleanup of a mapped file's handle flushes and purges its data section (the purge is refused
// while a view is mapped) and lets the handle's cache map go; the final close comes only once the
// mapping is gone, and then the service hears of it.
TEST_F(MappedFileTest, CleanupFlushesAndPurgesAndTheCloseWaitsForTheMapping) {
    HANDLE file = OpenFile(u"\\m");
    PFILE_OBJECT fileObject = FileOf(file);
    struct FCB* fcb = FindFcb(u"\\m");
    ASSERT_NE(fcb, nullptr);
    HANDLE section = CreateSection(file, 8192);
    ASSERT_NE(section, nullptr);
    PVOID view = Map(section);
    ASSERT_NE(view, nullptr);
    platform::sections::Take();

    CloseServed(file);
    std::vector<Call> flushes = CallsOf(Routine::CcFlushCache);
    std::vector<Call> purges = CallsOf(Routine::CcPurgeCacheSection);
    std::vector<Call> teardowns = CallsOf(Routine::CcUninitializeCacheMap);
    ASSERT_EQ(flushes.size(), 1u);
    EXPECT_EQ(flushes[0].Pointers, &fcb->SectionObjectPointers);
    EXPECT_TRUE(flushes[0].WholeStream);
    ASSERT_EQ(purges.size(), 1u);
    EXPECT_TRUE(purges[0].WholeStream);
    EXPECT_EQ(purges[0].Result, 0u) << "a mapped view keeps its pages";
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_EQ(teardowns[0].File, fileObject);

    EXPECT_TRUE(NextMessage().empty()) << "no close while the section holds the file object";
    EXPECT_EQ(FindFcb(u"\\m"), fcb);
    Unmap(view);
    CloseSection(section);
    EXPECT_TRUE(NextMessage().empty()) << "the pages stay, and the file object with them";

    EXPECT_EQ(platform::sections::Trim(), 1u);
    Settle();
    std::string close = NextMessage();
    ASSERT_FALSE(close.empty()) << "the close notice came when the memory manager let go";
    EXPECT_EQ(HeaderOf(close).MajorFunction, IRP_MJ_CLOSE);
    EXPECT_EQ(FindFcb(u"\\m"), nullptr);
}

// A file that was never mapped is neither flushed nor purged at cleanup.
TEST_F(MappedFileTest, CleanupOfAnUnmappedFileLeavesTheCacheManagerAlone) {
    HANDLE file = OpenFile(u"\\plain");
    CloseServed(file);
    EXPECT_TRUE(CallsOf(Routine::CcFlushCache).empty());
    EXPECT_TRUE(CallsOf(Routine::CcPurgeCacheSection).empty());
    EXPECT_TRUE(CallsOf(Routine::CcUninitializeCacheMap).empty());
    EXPECT_TRUE(CallsOf(Routine::MmFlushImageSection).empty());
}

// Flushing a directory flushes every mapped file whose path begins with the directory's, as plain
// text: \dir covers \dir\a and \dir2\file, not \other, and not the directory itself.
TEST_F(MappedFileTest, FlushingADirectoryFlushesTheFilesItsPathPrefixes) {
    Program::OpenArgs directoryArgs;
    directoryArgs.Options |= FILE_DIRECTORY_FILE;
    ASSERT_EQ(OpenServed(u"\\dir", directoryArgs, STATUS_SUCCESS, FILE_OPENED).Status, STATUS_SUCCESS);
    struct FCB* directory = FindFcb(u"\\dir");
    ASSERT_NE(directory, nullptr);
    ASSERT_NE(directory->Flags & FCB_DIRECTORY, 0u);

    std::vector<std::u16string> names = {u"\\dir\\a", u"\\dir2\\file", u"\\other"};
    for (const std::u16string& name : names) {
        ASSERT_NE(CreateSection(OpenFile(name), 4096), nullptr) << "mapped " << names.size();
    }
    platform::sections::Take();

    FlushAllCachedFcb(directory, nullptr);
    std::vector<PSECTION_OBJECT_POINTERS> flushed;
    for (const Call& call : CallsOf(Routine::CcFlushCache)) {
        flushed.push_back(call.Pointers);
    }
    std::vector<PSECTION_OBJECT_POINTERS> expected = {&FindFcb(u"\\dir\\a")->SectionObjectPointers,
                                                      &FindFcb(u"\\dir2\\file")->SectionObjectPointers};
    std::sort(flushed.begin(), flushed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(flushed, expected);
    EXPECT_EQ(CallsOf(Routine::CcPurgeCacheSection).size(), 2u);
    EXPECT_TRUE(CallsOf(Routine::CcUninitializeCacheMap).empty()) << "no file object was given";
}

}  // namespace
