// The client's file calls through the whole stack (client, I/O manager, driver, bridge, the test's
// service thread): opens with each disposition, reads and writes with the file pointer, large ones
// across the write-notice size and past the kept bounce buffer, asynchronous ones with an
// OVERLAPPED in caller memory and in user memory, information by handle, and the routines on names.

#include <cstring>
#include <string>
#include <vector>

#include "tests/client/served_volume.h"

namespace {

using namespace vintafs::test;

class FileCallsTest : public ServedVolumeTest {
protected:
    // Opens a file of the volume; fails the test when it cannot.
    HANDLE Open(LPCWSTR name, DWORD disposition = OPEN_ALWAYS, DWORD flags = 0,
                DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
        // EXPECT rather than ASSERT: a failed open is recorded, but INVALID_HANDLE_VALUE still
        // goes back to the caller, so the caller's next calls on it fail as well.
        HANDLE handle = CreateFileW(name, access, share, nullptr, disposition, flags, nullptr);
        EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        return handle;
    }
    // Put writes through the application's calls and the whole stack, while Contents and Exists
    // read fs_ directly, so a test can check what actually reached the service.
    void Put(LPCWSTR name, const std::string& data) {
        // CREATE_ALWAYS empties an existing file first, so afterwards the file holds exactly
        // `data`.
        HANDLE handle = Open(name, CREATE_ALWAYS);
        DWORD written = 0;
        // The handle has no FILE_FLAG_OVERLAPPED and no OVERLAPPED is passed, so WriteFile returns
        // only after the service has replied.
        EXPECT_TRUE(WriteFile(handle, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
        EXPECT_EQ(written, data.size());
        EXPECT_TRUE(CloseHandle(handle));
    }
    std::string Contents(const std::u16string& path) {
        TestFileSystem::Node node;
        // The paths here are the volume's own: rooted at "\" with no drive letter, and matched
        // without case by Find.
        return fs_.Find(path, &node) ? node.Data : "<none>";
    }
    bool Exists(const std::u16string& path) {
        TestFileSystem::Node node;
        return fs_.Find(path, &node);
    }
};

TEST_F(FileCallsTest, CreateFileOpensAndCreatesWithEachDispositionAndTheErrorsWindowsGives) {
    // Everything below runs as the application's process until the scope ends with the test.
    platform::ProcessScope scope(App());
    Put(L"Q:\\old.txt", "old data");
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\dir", nullptr));
    // Each row is one CreateFileW call: whether it opens, what GetLastError reports afterwards (on
    // success as well as failure), and what old.txt holds then.
    struct Case {
        const char* Name;
        LPCWSTR Path;
        DWORD Disposition;
        DWORD Flags;
        bool Opens;
        DWORD Error;
        const char* DataAfter;  // the contents of old.txt afterwards
    };
    // The rows run in order on one volume, so their results build on each other. CREATE_ALWAYS
    // comes last because it empties old.txt, and every earlier row expects "old data". The
    // OPEN_ALWAYS row spells the name OLD.TXT and still finds old.txt, because the service
    // compares keys without case.
    const Case cases[] = {
        {"new file, CREATE_NEW", L"Q:\\new1", CREATE_NEW, 0, true, ERROR_SUCCESS, "old data"},
        {"existing, CREATE_NEW", L"Q:\\old.txt", CREATE_NEW, 0, false, ERROR_FILE_EXISTS, "old data"},
        {"existing, OPEN_ALWAYS", L"Q:\\OLD.TXT", OPEN_ALWAYS, 0, true, ERROR_ALREADY_EXISTS, "old data"},
        {"new file, OPEN_ALWAYS", L"Q:\\new2", OPEN_ALWAYS, 0, true, ERROR_SUCCESS, "old data"},
        {"missing, OPEN_EXISTING", L"Q:\\missing", OPEN_EXISTING, 0, false, ERROR_FILE_NOT_FOUND, "old data"},
        {"missing directory", L"Q:\\nodir\\x", OPEN_ALWAYS, 0, false, ERROR_PATH_NOT_FOUND, "old data"},
        {"missing, TRUNCATE_EXISTING", L"Q:\\missing", TRUNCATE_EXISTING, 0, false, ERROR_FILE_NOT_FOUND,
         "old data"},
        {"a directory as a file", L"Q:\\dir", OPEN_EXISTING, 0, false, ERROR_ACCESS_DENIED, "old data"},
        {"a directory, backup semantics", L"Q:\\dir", OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true,
         ERROR_SUCCESS, "old data"},
        {"existing, CREATE_ALWAYS", L"Q:\\old.txt", CREATE_ALWAYS, 0, true, ERROR_ALREADY_EXISTS, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The last error is set to a value no row expects, so a call that succeeds without setting
        // it fails the ERROR_SUCCESS check instead of passing on a stale 0.
        SetLastError(0xDEAD);
        // Only FILE_SHARE_READ is granted; each handle is closed before the next row, so no row's
        // share mode can clash with another's.
        HANDLE handle = CreateFileW(c.Path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, c.Disposition,
                                    c.Flags, nullptr);
        EXPECT_EQ(handle != INVALID_HANDLE_VALUE, c.Opens);
        // OPEN_ALWAYS and CREATE_ALWAYS succeed on an existing file but still set
        // ERROR_ALREADY_EXISTS, so the rows check the error code whether or not the call opened.
        EXPECT_EQ(GetLastError(), c.Error);
        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle));
        }
        // Checking after every row pins a change to old.txt on the row that made it.
        EXPECT_EQ(Contents(u"\\old.txt"), c.DataAfter);
    }
    // new1 and new2 come from the CREATE_NEW and OPEN_ALWAYS rows. \missing is never created,
    // because OPEN_EXISTING and TRUNCATE_EXISTING reach the service's Create as dispositions that
    // do not create.
    EXPECT_TRUE(Exists(u"\\new1"));
    EXPECT_TRUE(Exists(u"\\new2"));
    EXPECT_FALSE(Exists(u"\\missing"));
}

TEST_F(FileCallsTest, WritesAndReadsFollowTheFilePointer) {
    platform::ProcessScope scope(App());
    HANDLE file = Open(L"Q:\\pointer.txt", CREATE_NEW);
    DWORD done = 0;
    // Eleven bytes: afterwards the pointer is at 11 and the size is 11.
    ASSERT_TRUE(WriteFile(file, "hello world", 11, &done, nullptr));
    EXPECT_EQ(done, 11u);
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 11);

    LARGE_INTEGER at{};
    // From offset 6, a 16-byte read returns only the 5 bytes left, "world". A short read still
    // succeeds and reports 5 in done.
    at.QuadPart = 6;
    LARGE_INTEGER now{};
    ASSERT_TRUE(SetFilePointerEx(file, at, &now, FILE_BEGIN));
    EXPECT_EQ(now.QuadPart, 6);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file, buffer, sizeof(buffer), &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "world");
    // At the end a read succeeds with nothing.
    done = 99;
    EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &done, nullptr));
    EXPECT_EQ(done, 0u);

    // FILE_END with -5 gives 11 - 5 = 6.
    at.QuadPart = -5;
    ASSERT_TRUE(SetFilePointerEx(file, at, &now, FILE_END));
    EXPECT_EQ(now.QuadPart, 6);
    // FILE_CURRENT with -1 from 6 gives 5.
    at.QuadPart = -1;
    ASSERT_TRUE(SetFilePointerEx(file, at, &now, FILE_CURRENT));
    EXPECT_EQ(now.QuadPart, 5);
    // -6 from 5 would be -1. The call fails with ERROR_NEGATIVE_SEEK and leaves the pointer at 5,
    // which SetEndOfFile below relies on.
    at.QuadPart = -6;
    EXPECT_FALSE(SetFilePointerEx(file, at, &now, FILE_CURRENT));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
    // 7 is not one of FILE_BEGIN, FILE_CURRENT or FILE_END.
    EXPECT_FALSE(SetFilePointerEx(file, at, &now, 7));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // The end of the file moves to the pointer.
    ASSERT_TRUE(SetEndOfFile(file));
    // SetEndOfFile at pointer 5 cuts "hello world" down to "hello", both in the size and in the
    // service's node.
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 5);
    EXPECT_EQ(Contents(u"\\pointer.txt"), "hello");
    EXPECT_TRUE(CloseHandle(file));
}

// Writes of every size class: a message whole, a notice that the service fetches, and one larger
// than the bounce buffer a thread keeps; from caller memory and from VirtualAlloc memory.
TEST_F(FileCallsTest, LargeWritesAndReadsRoundTripFromAnyMemory) {
    platform::ProcessScope scope(App());
    // Each size runs once with heap memory and once with VirtualAlloc memory: six writes in all,
    // which the final check counts.
    for (DWORD size : {DWORD(1000), DWORD(40 * 1024), DWORD(1536 * 1024)}) {
        for (bool user : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (user ? " bytes of VirtualAlloc memory" : " bytes of heap memory"));
            // The vector is allocated on every pass, but its memory is used only when `user` is
            // false.
            std::vector<char> heap(size);
            // The committed VirtualAlloc pages are released at the end of the same pass.
            char* data = user ? static_cast<char*>(VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE))
                              : heap.data();
            for (DWORD i = 0; i < size; i++) {
                // Each 4096-byte page of the pattern is shifted by one letter, so data that lands
                // in the wrong page is caught. Worked values: i = 0 gives 'a', i = 1 gives 7, 'h',
                // and i = 4096 gives (28672 + 1) % 26 = 21, 'v'.
                data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
            }
            std::string expected(data, size);
            // CREATE_ALWAYS drops the previous pass's data, so the whole-content comparison is
            // exact.
            HANDLE file = Open(L"Q:\\large.bin", CREATE_ALWAYS);
            DWORD done = 0;
            ASSERT_TRUE(WriteFile(file, data, size, &done, nullptr)) << GetLastError();
            EXPECT_EQ(done, size);
            // The service's copy is checked before anything is read back, so a write error cannot
            // be hidden by a read error that mirrors it.
            EXPECT_EQ(Contents(u"\\large.bin"), expected);
            // The buffer is zeroed so that the read has to refill all of it.
            std::memset(data, 0, size);
            LARGE_INTEGER start{};
            // A null pointer for the new position is allowed; only the move matters here.
            ASSERT_TRUE(SetFilePointerEx(file, start, nullptr, FILE_BEGIN));
            ASSERT_TRUE(ReadFile(file, data, size, &done, nullptr)) << GetLastError();
            EXPECT_EQ(done, size);
            EXPECT_TRUE(std::string(data, size) == expected) << "the data read back differs";
            EXPECT_TRUE(CloseHandle(file));
            if (user) {
                EXPECT_TRUE(VirtualFree(data, 0, MEM_RELEASE));
            }
        }
    }
    // At least one write message per pass, six in all. The check is GE because fs_ counts every
    // write message the test sends.
    EXPECT_GE(fs_.Seen(IRP_MJ_WRITE), 6);
}

// An asynchronous handle: the request is pending while the service works, its event is set when
// it ends, and its result comes through GetOverlappedResult (from a bounce record) or straight
// into the OVERLAPPED (user memory).
TEST_F(FileCallsTest, OverlappedReadsAndWritesEndThroughTheirOverlapped) {
    platform::ProcessScope scope(App());
    // Ten bytes, "0123456789", written synchronously before the asynchronous handle is opened.
    Put(L"Q:\\async.txt", "0123456789");
    // With FILE_FLAG_OVERLAPPED the handle keeps no position of its own, so each read or write
    // must pass its offset in an OVERLAPPED.
    HANDLE file = Open(L"Q:\\async.txt", OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
    // Manual reset and initially clear: once set, the event stays set, so the zero-timeout wait
    // after the first read can still see it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    // Caller memory: the OVERLAPPED and the buffer on the stack.
    OVERLAPPED overlapped{};
    // Offset 3 with length 4 selects "3456".
    overlapped.Offset = 3;
    overlapped.hEvent = event;
    char buffer[8] = {};
    DWORD done = 0;
    // ReadFile may finish at once (TRUE) or return FALSE with ERROR_IO_PENDING; the test accepts
    // both.
    BOOL read = ReadFile(file, buffer, 4, nullptr, &overlapped);
    if (!read) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    // bWait TRUE makes GetOverlappedResult block on hEvent until the request has ended.
    ASSERT_TRUE(GetOverlappedResult(file, &overlapped, &done, TRUE)) << GetLastError();
    EXPECT_EQ(done, 4u);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    // Internal holds the request's final NTSTATUS and InternalHigh its byte count.
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(STATUS_SUCCESS));
    EXPECT_EQ(overlapped.InternalHigh, 4u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "the event is set as the request ends";

    // A read past the end fails through the OVERLAPPED too.
    overlapped.Offset = 100;
    read = ReadFile(file, buffer, 4, nullptr, &overlapped);
    if (!read && GetLastError() == ERROR_IO_PENDING) {
        read = GetOverlappedResult(file, &overlapped, &done, TRUE);
    }
    EXPECT_FALSE(read);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));

    // User memory: the system writes the OVERLAPPED and the buffer itself.
    auto* user = static_cast<UCHAR*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_READWRITE));
    // The OVERLAPPED sits at the start of the page and the data 256 bytes further on, in the same
    // VirtualAlloc page but apart from each other.
    auto* userOverlapped = reinterpret_cast<LPOVERLAPPED>(user);
    char* userBuffer = reinterpret_cast<char*>(user + 256);
    userOverlapped->hEvent = event;
    // An offset with both halves all ones is Win32's request to write at the end of the file. The
    // service's Write turns it into -1 and then into the current size, so "ABC" is appended.
    userOverlapped->Offset = 0xFFFFFFFF;  // at the end of the file
    userOverlapped->OffsetHigh = 0xFFFFFFFF;
    std::memcpy(userBuffer, "ABC", 3);
    BOOL wrote = WriteFile(file, userBuffer, 3, nullptr, userOverlapped);
    if (!wrote) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        // The event is shared with the read above. The pending write resets it when the write
        // starts, so this wait returns only when the write ends.
        EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    }
    // HasOverlappedIoCompleted reads Internal directly, so the status written into user memory is
    // what this check sees.
    EXPECT_TRUE(HasOverlappedIoCompleted(userOverlapped));
    EXPECT_EQ(userOverlapped->Internal, ULONG_PTR(STATUS_SUCCESS));
    EXPECT_EQ(userOverlapped->InternalHigh, 3u);
    // bWait FALSE: the request has already ended, so GetOverlappedResult only reads the result
    // back.
    EXPECT_TRUE(GetOverlappedResult(file, userOverlapped, &done, FALSE));
    EXPECT_EQ(done, 3u);
    // The ten bytes from Put are followed by the three appended ones.
    EXPECT_EQ(Contents(u"\\async.txt"), "0123456789ABC");

    // Without an OVERLAPPED an asynchronous handle has no position to use.
    EXPECT_FALSE(ReadFile(file, buffer, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // The page is released only after the last use of userOverlapped and userBuffer, with no
    // request still pending on it.
    EXPECT_TRUE(VirtualFree(user, 0, MEM_RELEASE));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FileCallsTest, InformationByHandleIsTheFilesAndSetsChangeIt) {
    platform::ProcessScope scope(App());
    // "twelve bytes" is exactly 12 characters, which the size checks below expect.
    Put(L"Q:\\info.txt", "twelve bytes");
    // DELETE access is requested because the rename and the delete disposition later in this test
    // need it.
    HANDLE file = Open(L"Q:\\info.txt", OPEN_EXISTING, 0, GENERIC_READ | GENERIC_WRITE | DELETE);

    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &information)) << GetLastError();
    TestFileSystem::Node node;
    // A snapshot of the node, taken after Put, that the handle's answers are compared with field
    // by field.
    ASSERT_TRUE(fs_.Find(u"\\info.txt", &node));
    EXPECT_EQ(information.dwFileAttributes, node.Attributes);
    EXPECT_EQ(information.nFileSizeLow, 12u);
    EXPECT_EQ(information.nFileSizeHigh, 0u);
    EXPECT_EQ(information.nNumberOfLinks, 1u);
    // Only the low half of the index is compared; the node's indices are small counters.
    EXPECT_EQ(information.nFileIndexLow, node.Index);
    EXPECT_EQ(information.dwVolumeSerialNumber, TestFileSystem::kSerialNumber);
    // The 64-bit creation time is split into the two 32-bit halves of a FILETIME.
    EXPECT_EQ(information.ftCreationTime.dwLowDateTime, ULONG(node.Created));
    EXPECT_EQ(information.ftCreationTime.dwHighDateTime, ULONG(node.Created >> 32));

    FILE_STANDARD_INFO standard{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof(standard)));
    EXPECT_EQ(standard.EndOfFile.QuadPart, 12);
    EXPECT_FALSE(standard.Directory);
    // FILE_NAME_INFO declares room for a single character of name, so 32 more WCHARs follow it to
    // hold the full name.
    struct {
        FILE_NAME_INFO Info;
        WCHAR More[32];
    } name{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileNameInfo, &name, sizeof(name))) << GetLastError();
    // FileNameLength counts bytes, so it is halved to get characters. The name is the volume path
    // without a drive.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.Info.FileName), name.Info.FileNameLength / 2),
              u"\\info.txt");
    // FileRenameInfo can only be set, so asking for it fails.
    EXPECT_FALSE(GetFileInformationByHandleEx(file, FileRenameInfo, &name, sizeof(name)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << "a class that is only set";

    // Times and attributes set; 0 leaves a time alone.
    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.QuadPart = 131000000000000000LL;
    basic.FileAttributes = FILE_ATTRIBUTE_HIDDEN;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic))) << GetLastError();
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)));
    EXPECT_EQ(basic.LastWriteTime.QuadPart, 131000000000000000LL);
    EXPECT_EQ(basic.CreationTime.QuadPart, node.Created);
    EXPECT_EQ(basic.FileAttributes, DWORD(FILE_ATTRIBUTE_HIDDEN));
    // The attributes are replaced, not merged: the ARCHIVE set at creation is gone and only HIDDEN
    // remains.
    EXPECT_EQ(GetFileAttributesW(L"Q:\\info.txt"), DWORD(FILE_ATTRIBUTE_HIDDEN));

    FILE_END_OF_FILE_INFO endOfFile{};
    // An end of file at 3 cuts "twelve bytes" down to "twe".
    endOfFile.EndOfFile.QuadPart = 3;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileEndOfFileInfo, &endOfFile, sizeof(endOfFile)));
    EXPECT_EQ(Contents(u"\\info.txt"), "twe");

    // A rename takes the system's name for the target.
    struct {
        FILE_RENAME_INFO Info;
        WCHAR More[32];
    } rename{};
    std::u16string target = u"\\??\\Q:\\renamed.txt";
    // FileNameLength counts bytes: two for each UTF-16 unit.
    rename.Info.FileNameLength = static_cast<DWORD>(target.size() * 2);
    std::memcpy(rename.Info.FileName, target.data(), target.size() * 2);
    ASSERT_TRUE(SetFileInformationByHandle(file, FileRenameInfo, &rename, sizeof(rename))) << GetLastError();
    EXPECT_TRUE(Exists(u"\\renamed.txt"));
    EXPECT_FALSE(Exists(u"\\info.txt"));

    // Deleted with the disposition, at the close.
    FILE_DISPOSITION_INFO disposition{TRUE};
    ASSERT_TRUE(SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition)));
    // While the handle is open, the node stays, with DeletePending set. The service's Cleanup
    // erases it when its open count reaches 0.
    EXPECT_TRUE(Exists(u"\\renamed.txt"));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(Exists(u"\\renamed.txt"));
    // Once the node has been removed, a lookup by name fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetFileAttributesW(L"Q:\\renamed.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(FileCallsTest, DirectoriesAreMadeAndRemovedAndFilesDeletedAndMoved) {
    platform::ProcessScope scope(App());
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\top", nullptr));
    // A second create of the same directory fails with ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(CreateDirectoryW(L"Q:\\top", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // The parent \none does not exist, so the service's Create returns
    // STATUS_OBJECT_PATH_NOT_FOUND.
    EXPECT_FALSE(CreateDirectoryW(L"Q:\\none\\sub", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    // Forward slashes and a trailing slash reach the service as the plain path \top\sub.
    ASSERT_TRUE(CreateDirectoryW(L"Q:/top/sub/", nullptr)) << "forward slashes and a trailing one";
    Put(L"Q:\\top\\sub\\file.txt", "payload");
    // The service gives a new directory exactly FILE_ATTRIBUTE_DIRECTORY and nothing else.
    EXPECT_EQ(GetFileAttributesW(L"Q:\\top\\sub"), DWORD(FILE_ATTRIBUTE_DIRECTORY));

    // \top still holds sub, so the service's delete disposition answers kDirectoryNotEmpty.
    EXPECT_FALSE(RemoveDirectoryW(L"Q:\\top"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    // The service refuses a directory-only open of a file with STATUS_NOT_A_DIRECTORY.
    EXPECT_FALSE(RemoveDirectoryW(L"Q:\\top\\sub\\file.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
    // DeleteFileW opens only non-directories, so the service answers STATUS_FILE_IS_A_DIRECTORY
    // for \top\sub.
    EXPECT_FALSE(DeleteFileW(L"Q:\\top\\sub"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // Moves: a file within a directory, a directory with its contents, onto an existing name.
    Put(L"Q:\\other.txt", "other");
    // A rename within one directory.
    ASSERT_TRUE(MoveFileExW(L"Q:\\top\\sub\\file.txt", L"Q:\\top\\sub\\moved.txt", 0)) << GetLastError();
    // "top\..\sub2" is resolved to \sub2 before it reaches the service, whose rename moves
    // \top\sub and every node below it, moved.txt included.
    ASSERT_TRUE(MoveFileExW(L"Q:\\top\\sub", L"Q:\\top\\..\\sub2", 0)) << GetLastError();
    EXPECT_EQ(Contents(u"\\sub2\\moved.txt"), "payload");
    // Without MOVEFILE_REPLACE_EXISTING, an existing target makes the rename fail with a name
    // collision.
    EXPECT_FALSE(MoveFileExW(L"Q:\\other.txt", L"Q:\\sub2\\moved.txt", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    // With replace allowed, the target is neither open nor a directory, so the service erases it
    // and moves other.txt into its name.
    ASSERT_TRUE(MoveFileExW(L"Q:\\other.txt", L"Q:\\sub2\\moved.txt", MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
    EXPECT_EQ(Contents(u"\\sub2\\moved.txt"), "other");
    EXPECT_FALSE(MoveFileExW(L"Q:\\missing", L"Q:\\x", 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Deferring a delete until reboot is refused on this volume with ERROR_NOT_SUPPORTED.
    EXPECT_FALSE(MoveFileExW(L"Q:\\sub2\\moved.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

    ASSERT_TRUE(DeleteFileW(L"Q:\\sub2\\moved.txt"));
    // A second delete finds no node.
    EXPECT_FALSE(DeleteFileW(L"Q:\\sub2\\moved.txt"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(RemoveDirectoryW(L"Q:\\sub2"));
    ASSERT_TRUE(RemoveDirectoryW(L"Q:\\top"));
    // Every node the test created has been removed, so only the root that TestFileSystem's
    // constructor makes is left.
    EXPECT_EQ(fs_.Count(), 1u) << "only the root is left";
}

TEST_F(FileCallsTest, DeleteOnCloseDeletesAtTheLastClose) {
    platform::ProcessScope scope(App());
    // FILE_FLAG_DELETE_ON_CLOSE makes the service give the handle context 1, and its Cleanup then
    // marks the node pending and erases it once the open count reaches 0.
    HANDLE file = Open(L"Q:\\temp.txt", CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    // The file exists as long as the handle is open.
    EXPECT_TRUE(Exists(u"\\temp.txt"));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_FALSE(Exists(u"\\temp.txt"));
}

}  // namespace
