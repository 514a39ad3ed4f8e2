// Listings and watches through the whole stack: FindFirstFileW/FindNextFileW with patterns over
// many files, ReadDirectoryChangesW synchronous and overlapped, and cancelling a watch.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/client/served_volume.h"

namespace {

using namespace vintafs::test;

// Copies each UTF-16 unit into one char, so only ASCII names come through unchanged. It stops at
// `length` units or at the first zero unit. With the default SIZE_MAX it ends only at the
// terminator, but FILE_NOTIFY_INFORMATION names have no terminator and need an explicit count.
std::string Narrow(const WCHAR* text, size_t length = SIZE_MAX) {
    std::string narrow;
    for (size_t i = 0; i < length && text[i] != 0; i++) {
        narrow.push_back(static_cast<char>(text[i]));
    }
    return narrow;
}

// Widens each char by value into one char16_t, so only ASCII text round-trips with Narrow.
std::u16string Wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// Relies on WCHAR and char16_t both being 16-bit units. The pointer lives only as long as `text`,
// so W(Wide(...)) must be used within the same full expression that built the temporary.
LPCWSTR W(const std::u16string& text) {
    return reinterpret_cast<LPCWSTR>(text.c_str());
}

class DirectoryCallsTest : public ServedVolumeTest {
protected:
    // CREATE_NEW makes a second Touch of an existing name fail. An ASSERT failing here returns
    // only from Touch, so the calling test keeps running. Empty `data` skips WriteFile and leaves
    // a zero-length file.
    void Touch(const std::string& name, const std::string& data = "") {
        HANDLE file = CreateFileW(W(Wide("Q:\\" + name)), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << name << ": " << GetLastError();
        DWORD written = 0;
        if (!data.empty()) {
            EXPECT_TRUE(WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
        }
        EXPECT_TRUE(CloseHandle(file));
    }
    // Every name a listing returns, in order; the error that ended it.
    std::vector<std::string> ListAll(LPCWSTR pattern, DWORD* endError, FINDEX_INFO_LEVELS level = FindExInfoStandard,
                                     DWORD flags = 0) {
        std::vector<std::string> names;
        WIN32_FIND_DATAW data;
        // On failure no handle exists, so the names stay empty and `endError` says why nothing
        // matched.
        HANDLE find = FindFirstFileExW(pattern, level, &data, FindExSearchNameMatch, nullptr, flags);
        if (find == INVALID_HANDLE_VALUE) {
            *endError = GetLastError();
            return names;
        }
        // do/while because FindFirstFileExW has already filled `data` with the first match.
        do {
            names.push_back(Narrow(data.cFileName));
        } while (FindNextFileW(find, &data));
        *endError = GetLastError();
        EXPECT_TRUE(FindClose(find));
        return names;
    }
};

TEST_F(DirectoryCallsTest, FindListsWhatMatchesThePatternWithItsDetails) {
    platform::ProcessScope scope(App());
    // The five bytes are checked below as nFileSizeLow of this entry.
    Touch("a.txt", "12345");
    Touch("b.txt");
    Touch("c.log");
    Touch("ab");
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\sub", nullptr));
    Touch("sub\\inner.txt");

    struct Case {
        const char* Pattern;
        std::vector<std::string> Names;
        DWORD EndError;
    };
    // Each list is compared as a vector, so the order matters; none holds "." or "..". "A*" finds
    // lowercase names, so matching ignores case. "?" stands for exactly one character. An empty
    // result is ERROR_FILE_NOT_FOUND, a missing directory is ERROR_PATH_NOT_FOUND, and a file used
    // as a directory is ERROR_DIRECTORY.
    const Case cases[] = {
        {"Q:\\*", {"a.txt", "ab", "b.txt", "c.log", "sub"}, ERROR_NO_MORE_FILES},
        {"Q:\\*.*", {"a.txt", "ab", "b.txt", "c.log", "sub"}, ERROR_NO_MORE_FILES},
        {"Q:\\*.txt", {"a.txt", "b.txt"}, ERROR_NO_MORE_FILES},
        {"Q:\\?.txt", {"a.txt", "b.txt"}, ERROR_NO_MORE_FILES},
        {"Q:\\A*", {"a.txt", "ab"}, ERROR_NO_MORE_FILES},
        {"Q:\\c.log", {"c.log"}, ERROR_NO_MORE_FILES},
        {"Q:/sub/*", {"inner.txt"}, ERROR_NO_MORE_FILES},
        {"Q:\\*.none", {}, ERROR_FILE_NOT_FOUND},
        {"Q:\\nodir\\*", {}, ERROR_PATH_NOT_FOUND},
        {"Q:\\a.txt\\*", {}, ERROR_DIRECTORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Pattern);
        DWORD error = 0;
        EXPECT_EQ(ListAll(W(Wide(c.Pattern)), &error), c.Names);
        EXPECT_EQ(error, c.EndError);
    }

    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(L"Q:\\a.txt", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    TestFileSystem::Node node;
    // The listing's details must equal what the test file system stores for the node, not values
    // computed independently.
    ASSERT_TRUE(fs_.Find(u"\\a.txt", &node));
    EXPECT_EQ(data.nFileSizeLow, 5u);
    EXPECT_EQ(data.dwFileAttributes, node.Attributes);
    // The 64-bit Written value is split across the FILETIME: the low 32 bits here, and `>> 32` for
    // the high half.
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, ULONG(node.Written));
    EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, ULONG(node.Written >> 32));
    EXPECT_TRUE(FindClose(find));
    // After the first FindClose the handle is gone, so closing again or listing on from it fails
    // with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(FindClose(find));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FindNextFileW(find, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// A volume reached by a device name ("\\.\name", as a folder mount point or a volume's GUID name
// leads to it) lists its root as a drive letter does: the root keeps its separator, or the name
// would be the volume itself.
TEST_F(DirectoryCallsTest, FindListsTheRootOfAVolumeReachedByItsDeviceName) {
    ASSERT_EQ(CreateLink(u"\\??\\data", mount_->DiskName), STATUS_SUCCESS);
    {
        // The inner block ends the process scope before the link is removed.
        platform::ProcessScope scope(App());
        Touch("top.txt");
        ASSERT_TRUE(CreateDirectoryW(L"Q:\\sub", nullptr));
        Touch("sub\\inner.txt");
        struct Case {
            const char* Pattern;
            std::vector<std::string> Names;
            DWORD EndError;
        };
        // The files are created through Q: but listed through the device name, so both prefixes
        // must reach the same root.
        const Case cases[] = {
            {"\\\\.\\data\\*", {"sub", "top.txt"}, ERROR_NO_MORE_FILES},
            {"\\\\?\\data\\*.txt", {"top.txt"}, ERROR_NO_MORE_FILES},
            {"\\\\.\\data\\sub\\*", {"inner.txt"}, ERROR_NO_MORE_FILES},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Pattern);
            DWORD error = 0;
            EXPECT_EQ(ListAll(W(Wide(c.Pattern)), &error), c.Names);
            EXPECT_EQ(error, c.EndError);
        }
    }
    // Skipped if an ASSERT in the block above ends the test early.
    EXPECT_EQ(DeleteLink(u"\\??\\data"), STATUS_SUCCESS);
}

// More entries than one listing's buffer holds: FindNextFileW lists on where the last one ended.
TEST_F(DirectoryCallsTest, ALongListingContinuesAcrossBuffersWithoutLosingOrRepeatingNames) {
    platform::ProcessScope scope(App());
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\many", nullptr));
    std::set<std::string> expected;
    for (int i = 0; i < 400; i++) {
        // 1000 + i keeps four digits for i from 0 to 399, so all 400 names are distinct and 32
        // characters long (64 bytes each). That is about 25,600 bytes of names before any
        // per-entry fields.
        std::string name = "file-with-a-longer-name-" + std::to_string(1000 + i) + ".dat";
        Touch("many\\" + name);
        expected.insert(name);
    }
    // FindExInfoBasic leaves out short names. FIND_FIRST_EX_LARGE_FETCH asks for bigger batches,
    // hence the smaller minimum round count expected below.
    for (auto [level, flags] : {std::pair{FindExInfoStandard, DWORD(0)}, std::pair{FindExInfoBasic, DWORD(0)},
                                std::pair{FindExInfoBasic, DWORD(FIND_FIRST_EX_LARGE_FETCH)}}) {
        SCOPED_TRACE(std::to_string(level) + " " + std::to_string(flags));
        // Counts directory-control requests seen by the test file system, so the difference below
        // is the number of rounds this listing took.
        int before = fs_.Seen(IRP_MJ_DIRECTORY_CONTROL);
        DWORD error = 0;
        std::vector<std::string> names = ListAll(L"Q:\\many\\*.dat", &error, level, flags);
        EXPECT_EQ(error, DWORD(ERROR_NO_MORE_FILES));
        // The size check catches repeated names that the set comparison alone would merge away.
        EXPECT_EQ(names.size(), expected.size());
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
        EXPECT_GT(fs_.Seen(IRP_MJ_DIRECTORY_CONTROL) - before, flags == 0 ? 2 : 1) << "listed in rounds";
    }
}

TEST_F(DirectoryCallsTest, ASynchronousWatchReturnsTheChangeMadeMeanwhile) {
    platform::ProcessScope scope(App());
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. FILE_LIST_DIRECTORY is
    // the access ReadDirectoryChangesW needs.
    HANDLE directory = CreateFileW(L"Q:\\", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE) << GetLastError();
    // Shared with the watcher thread. The main thread reads the results only after
    // WaitForSingleObject sees the thread end. The DWORD array keeps the buffer aligned for
    // FILE_NOTIFY_INFORMATION records.
    struct Watch {
        HANDLE Directory;
        DWORD Buffer[256];
        DWORD Returned = 0;
        BOOL Result = FALSE;
        DWORD Error = 0;
    } watch{directory, {}};
    // A lambda with no captures converts to a plain thread routine, so `watch` travels through the
    // parameter.
    HANDLE watcher = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* watch = static_cast<Watch*>(parameter);
            watch->Result = ReadDirectoryChangesW(watch->Directory, watch->Buffer, sizeof(watch->Buffer), FALSE,
                                                  FILE_NOTIFY_CHANGE_FILE_NAME, &watch->Returned, nullptr, nullptr);
            watch->Error = GetLastError();
            return 0;
        },
        &watch, 0, nullptr);
    ASSERT_NE(watcher, nullptr);
    Settle();
    // A zero timeout only polls: the thread still running means ReadDirectoryChangesW is blocked
    // with no change yet.
    EXPECT_EQ(WaitForSingleObject(watcher, 0), DWORD(WAIT_TIMEOUT)) << "the watch waits for a change";
    Touch("created.txt");
    EXPECT_EQ(WaitForSingleObject(watcher, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(watch.Result) << watch.Error;
    ASSERT_GE(watch.Returned, sizeof(FILE_NOTIFY_INFORMATION));
    const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(watch.Buffer);
    EXPECT_EQ(record->Action, DWORD(FILE_ACTION_ADDED));
    // FileNameLength counts bytes, so halving it gives UTF-16 units; for example, "created.txt" is
    // 22 bytes, or 11 units.
    EXPECT_EQ(Narrow(record->FileName, record->FileNameLength / 2), "created.txt");
    EXPECT_TRUE(CloseHandle(watcher));
    EXPECT_TRUE(CloseHandle(directory));
}

// A change whose record does not fit the watch's buffer is lost: the call succeeds with nothing
// and says so, so that the program lists the directory again.
TEST_F(DirectoryCallsTest, AWatchWhoseBufferCannotHoldTheChangeReturnsNothingAndSaysSo) {
    platform::ProcessScope scope(App());
    HANDLE directory = CreateFileW(L"Q:\\", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    struct Watch {
        HANDLE Directory;
        // Sixteen bytes: the record's three DWORD fields take 12, and the 33-character name needs
        // 66 more, so 78 bytes cannot fit.
        DWORD Buffer[4];
        // Starts nonzero, so reading 0 afterwards shows the call wrote the count.
        DWORD Returned = 0xFFFF;
        BOOL Result = FALSE;
        DWORD Error = 0;
    } watch{directory, {}};
    HANDLE watcher = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* watch = static_cast<Watch*>(parameter);
            // Clears the thread's last error so that Error reflects only what
            // ReadDirectoryChangesW set.
            SetLastError(ERROR_SUCCESS);
            watch->Result = ReadDirectoryChangesW(watch->Directory, watch->Buffer, sizeof(watch->Buffer), FALSE,
                                                  FILE_NOTIFY_CHANGE_FILE_NAME, &watch->Returned, nullptr, nullptr);
            watch->Error = GetLastError();
            return 0;
        },
        &watch, 0, nullptr);
    Settle();
    Touch("a-name-longer-than-the-buffer.txt");
    EXPECT_EQ(WaitForSingleObject(watcher, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(watch.Result);
    EXPECT_EQ(watch.Returned, 0u);
    EXPECT_EQ(watch.Error, DWORD(ERROR_NOTIFY_ENUM_DIR));
    EXPECT_TRUE(CloseHandle(watcher));
    EXPECT_TRUE(CloseHandle(directory));
}

TEST_F(DirectoryCallsTest, AnOverlappedWatchEndsThroughItsEventOrIsCancelled) {
    platform::ProcessScope scope(App());
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\watched", nullptr));
    HANDLE directory =
        CreateFileW(L"Q:\\watched", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE) << GetLastError();
    // Manual-reset and initially unsignaled: it stays signaled after a completion until reset.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    DWORD buffer[128];
    // Queued is done, for the call: the change comes through the OVERLAPPED.
    ASSERT_TRUE(ReadDirectoryChangesW(directory, buffer, sizeof(buffer), TRUE,
                                      FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &overlapped,
                                      nullptr))
        << GetLastError();
    // While the request is queued, Internal holds STATUS_PENDING; HasOverlappedIoCompleted tests
    // this same field.
    EXPECT_EQ(overlapped.Internal, ULONG_PTR(ULONG(STATUS_PENDING)));
    DWORD returned = 0;
    // With bWait FALSE, a request still pending makes GetOverlappedResult fail with
    // ERROR_IO_INCOMPLETE instead of waiting.
    EXPECT_FALSE(GetOverlappedResult(directory, &overlapped, &returned, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));

    // A new subdirectory matches FILE_NOTIFY_CHANGE_DIR_NAME, which ends the pending watch.
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\watched\\child", nullptr));
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetOverlappedResult(directory, &overlapped, &returned, FALSE)) << GetLastError();
    ASSERT_GE(returned, sizeof(FILE_NOTIFY_INFORMATION));
    const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer);
    EXPECT_EQ(record->Action, DWORD(FILE_ACTION_ADDED));
    EXPECT_EQ(Narrow(record->FileName, record->FileNameLength / 2), "child");

    // A second watch is cancelled by its OVERLAPPED.
    ASSERT_TRUE(ResetEvent(event));
    // Reuses the same OVERLAPPED and buffer, which is allowed once the first request has
    // completed.
    ASSERT_TRUE(ReadDirectoryChangesW(directory, buffer, sizeof(buffer), TRUE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr,
                                      &overlapped, nullptr));
    OVERLAPPED other{};
    // A zeroed OVERLAPPED that no request was queued with matches nothing.
    EXPECT_FALSE(CancelIoEx(directory, &other));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND)) << "no request of that OVERLAPPED";
    ASSERT_TRUE(CancelIoEx(directory, &overlapped)) << GetLastError();
    // bWait TRUE waits until the cancelled request has finished and its status is stored.
    EXPECT_FALSE(GetOverlappedResult(directory, &overlapped, &returned, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));

    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(directory));
}

// Another thread's synchronous call, blocked in the driver, ends when CancelIoEx cancels every
// request of the process on the handle.
TEST_F(DirectoryCallsTest, CancelIoExEndsAnotherThreadsBlockedCall) {
    platform::ProcessScope scope(App());
    HANDLE directory = CreateFileW(L"Q:\\", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    struct Watch {
        HANDLE Directory;
        // Starts TRUE, so FALSE afterwards proves the blocked call itself failed.
        BOOL Result = TRUE;
        DWORD Error = 0;
    } watch{directory};
    HANDLE watcher = CreateThread(
        nullptr, 0,
        [](LPVOID parameter) -> DWORD {
            auto* watch = static_cast<Watch*>(parameter);
            DWORD buffer[64];
            DWORD returned = 0;
            watch->Result = ReadDirectoryChangesW(watch->Directory, buffer, sizeof(buffer), FALSE,
                                                  FILE_NOTIFY_CHANGE_FILE_NAME, &returned, nullptr, nullptr);
            watch->Error = GetLastError();
            return 0;
        },
        &watch, 0, nullptr);
    Settle();
    // Succeeds although it cancels nothing, so the watcher must still be running on the next line.
    EXPECT_TRUE(CancelIo(directory)) << "CancelIo cancels only the calling thread's requests: none";
    EXPECT_EQ(WaitForSingleObject(watcher, 0), DWORD(WAIT_TIMEOUT));
    ASSERT_TRUE(CancelIoEx(directory, nullptr)) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(watcher, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(watch.Result);
    EXPECT_EQ(watch.Error, DWORD(ERROR_OPERATION_ABORTED));
    // With the only request already cancelled, nothing is left to match and the call fails with
    // ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(directory, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    EXPECT_TRUE(CloseHandle(watcher));
    EXPECT_TRUE(CloseHandle(directory));
}

}  // namespace
