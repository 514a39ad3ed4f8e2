// Volume information, free space, security descriptors, share modes seen by two programs,
// byte-range locks and flushes, through the whole stack.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/served_volume.h"

namespace {

using namespace vintafs::test;

// Copies units up to the NUL terminator, casting each WCHAR to char. It reads an unbounded string,
// so the buffer must be terminated, and only ASCII text survives.
std::string Narrow(const WCHAR* text) {
    std::string narrow;
    for (; *text != 0; text++) {
        narrow.push_back(static_cast<char>(*text));
    }
    return narrow;
}

// Uses EXPECT rather than ASSERT, so a failed conversion is recorded but the test goes on with
// whatever descriptor bytes were produced, possibly none.
std::vector<UCHAR> Sddl(std::u16string_view text) {
    std::vector<UCHAR> descriptor;
    EXPECT_EQ(platform::security::FromSddl(text, &descriptor), STATUS_SUCCESS);
    return descriptor;
}

// These helpers wrap CreateFileW with no security attributes and no template, returning
// INVALID_HANDLE_VALUE on failure. An ASSERT inside Create returns only from Create, not from the
// calling test.
class VolumeCallsTest : public ServedVolumeTest {
protected:
    HANDLE Open(LPCWSTR name, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING, DWORD flags = 0) {
        return CreateFileW(name, access, share, nullptr, disposition, flags, nullptr);
    }
    void Create(LPCWSTR name, const std::string& data) {
        // CREATE_ALWAYS replaces any existing file. Share mode 0 is harmless because the handle is
        // closed before Create returns, so later opens in the test are not blocked by it.
        HANDLE file = Open(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
        EXPECT_TRUE(CloseHandle(file));
    }
};

TEST_F(VolumeCallsTest, VolumeInformationAndFreeSpaceAreTheFileSystems) {
    platform::ProcessScope scope(App());
    WCHAR label[32];
    WCHAR fileSystem[32];
    DWORD serial = 0;
    DWORD component = 0;
    DWORD flags = 0;
    // Both text buffers hold 32 WCHARs including the terminator.
    ASSERT_TRUE(GetVolumeInformationW(L"Q:\\", label, 32, &serial, &component, &flags, fileSystem, 32))
        << GetLastError();
    EXPECT_EQ(Narrow(label), "TESTVOL");
    EXPECT_EQ(Narrow(fileSystem), "TESTFS");
    EXPECT_EQ(serial, TestFileSystem::kSerialNumber);
    // 255 is the largest component length the file system reports, and the only flag it reports is
    // case-preserved names.
    EXPECT_EQ(component, 255u);
    EXPECT_EQ(flags, DWORD(FILE_CASE_PRESERVED_NAMES));

    // Room for the text but not its terminator is too little.
    EXPECT_FALSE(GetVolumeInformationW(L"Q:\\", label, 7, nullptr, nullptr, nullptr, nullptr, 0));
    // "TESTVOL" is 7 characters, so a 7-WCHAR buffer lacks the slot for its NUL and the call fails
    // with ERROR_BAD_LENGTH rather than truncating.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_LENGTH));
    // The same rule applies to the file-system name: "TESTFS" is 6 characters, so a 6-WCHAR buffer
    // fails the same way.
    EXPECT_FALSE(GetVolumeInformationW(L"Q:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, 6));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_LENGTH));
    EXPECT_FALSE(GetVolumeInformationW(L"Q:", label, 32, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME)) << "a root ends with a separator";

    Create(L"Q:\\file", "x");
    HANDLE file = Open(L"Q:\\file", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    serial = 0;
    // The by-handle query reaches the same volume data; only the label and serial are asked for,
    // and the other outputs are null.
    ASSERT_TRUE(GetVolumeInformationByHandleW(file, label, 32, &serial, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(Narrow(label), "TESTVOL");
    EXPECT_EQ(serial, TestFileSystem::kSerialNumber);
    EXPECT_TRUE(CloseHandle(file));

    ULARGE_INTEGER caller{};
    ULARGE_INTEGER total{};
    ULARGE_INTEGER free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"Q:\\", &caller, &total, &free)) << GetLastError();
    // Worked size: one allocation unit is kUnitSectors times kSectorBytes bytes, and each reported
    // byte count is its unit count times that. The caller's free space and the volume's free space
    // are separate counts.
    const ULONGLONG unit = ULONGLONG(TestFileSystem::kUnitSectors) * TestFileSystem::kSectorBytes;
    EXPECT_EQ(caller.QuadPart, TestFileSystem::kCallerUnits * unit);
    EXPECT_EQ(total.QuadPart, TestFileSystem::kTotalUnits * unit);
    EXPECT_EQ(free.QuadPart, TestFileSystem::kFreeUnits * unit);
    // A trailing-separator path under a missing directory reports ERROR_FILE_NOT_FOUND rather than
    // ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(GetDiskFreeSpaceExW(L"Q:\\missing\\", &caller, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// A descriptor set in its absolute form (parts in the caller's memory) or self-relative comes back
// from the file system; a buffer too small is told the size it needs.
TEST_F(VolumeCallsTest, SecurityDescriptorsRoundTripInEitherForm) {
    platform::ProcessScope scope(App());
    Create(L"Q:\\secured", "x");

    // The absolute form: a descriptor, an ACL and a SID, each in the caller's heap.
    std::vector<UCHAR> users = platform::security::Sid("BU");
    auto acl = std::make_unique<UCHAR[]>(64);
    // The ACL gets a 64-byte heap buffer and one allow ACE granting FILE_ALL_ACCESS to the
    // built-in users SID. The absolute descriptor holds only a pointer to it, so acl must stay
    // alive until SetFileSecurityW has returned.
    ASSERT_EQ(RtlCreateAcl(reinterpret_cast<PACL>(acl.get()), 64, ACL_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlAddAccessAllowedAce(reinterpret_cast<PACL>(acl.get()), ACL_REVISION, FILE_ALL_ACCESS, users.data()),
              STATUS_SUCCESS);
    SECURITY_DESCRIPTOR absolute{};
    ASSERT_EQ(RtlCreateSecurityDescriptor(&absolute, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetDaclSecurityDescriptor(&absolute, TRUE, reinterpret_cast<PACL>(acl.get()), FALSE), STATUS_SUCCESS);
    ASSERT_TRUE(SetFileSecurityW(L"Q:\\secured", DACL_SECURITY_INFORMATION, &absolute)) << GetLastError();

    DWORD needed = 0;
    UCHAR small[8];
    // An 8-byte buffer cannot hold the descriptor. The call fails, and needed receives the full
    // size, which must exceed 8.
    EXPECT_FALSE(GetFileSecurityW(L"Q:\\secured", DACL_SECURITY_INFORMATION, small, sizeof(small), &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(needed, sizeof(small));
    std::vector<UCHAR> read(needed);
    ASSERT_TRUE(GetFileSecurityW(L"Q:\\secured", DACL_SECURITY_INFORMATION, read.data(), needed, &needed))
        << GetLastError();
    // needed is the length actually returned, so the vector is trimmed to it. Both sides go
    // through ToSddl so that byte-layout differences between equal descriptors do not fail the
    // comparison.
    read.resize(needed);
    EXPECT_EQ(platform::security::ToSddl(read), platform::security::ToSddl(Sddl(u"D:(A;;FA;;;BU)")));

    // The self-relative form, from the caller's heap.
    std::vector<UCHAR> relative = Sddl(u"O:BAG:BUD:(A;;FR;;;WD)");
    ASSERT_TRUE(SetFileSecurityW(L"Q:\\secured", OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                      DACL_SECURITY_INFORMATION,
                                 relative.data()));
    // 256 bytes is taken as enough for this descriptor; on success needed holds its real length,
    // and the resize trims the rest.
    read.assign(256, 0);
    ASSERT_TRUE(GetFileSecurityW(L"Q:\\secured", OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                      DACL_SECURITY_INFORMATION,
                                 read.data(), 256, &needed));
    read.resize(needed);
    EXPECT_EQ(platform::security::ToSddl(read), platform::security::ToSddl(relative));

    EXPECT_FALSE(GetFileSecurityW(L"Q:\\missing", DACL_SECURITY_INFORMATION, read.data(), 256, &needed));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// A call given no buffer at all asks what it takes: the size a descriptor needs, or the error of a
// buffer too short for the class; a read of nothing reads nothing. None of them is short of memory.
TEST_F(VolumeCallsTest, ACallWithAnEmptyBufferIsAnsweredAsTheSystemAnswersIt) {
    platform::ProcessScope scope(App());
    Create(L"Q:\\probed", "x");
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\listed", nullptr));
    HANDLE file = Open(L"Q:\\probed", GENERIC_READ, FILE_SHARE_READ);
    HANDLE directory = Open(L"Q:\\listed", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    DWORD needed = 0;
    // read starts at 0xFFFF so the later check for 0 shows that ReadFile itself wrote the zero
    // count.
    DWORD read = 0xFFFF;
    struct Case {
        const char* Name;
        std::function<BOOL()> Call;
        BOOL Result;
        DWORD Error;
    };
    const Case cases[] = {
        {"a descriptor's size",
         [&] { return GetFileSecurityW(L"Q:\\probed", DACL_SECURITY_INFORMATION, nullptr, 0, &needed); }, FALSE,
         ERROR_INSUFFICIENT_BUFFER},
        {"a file's name", [&] { return GetFileInformationByHandleEx(file, FileNameInfo, nullptr, 0); }, FALSE,
         ERROR_BAD_LENGTH},
        {"a listing", [&] { return GetFileInformationByHandleEx(directory, FileIdBothDirectoryInfo, nullptr, 0); },
         FALSE, ERROR_BAD_LENGTH},
        {"a read of nothing", [&] { return ReadFile(file, nullptr, 0, &read, nullptr); }, TRUE, ERROR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The error is reset before each call. Otherwise a case that succeeds without touching the
        // last error would see the previous case's error.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(c.Call(), c.Result);
        EXPECT_EQ(GetLastError(), c.Error);
    }
    EXPECT_EQ(read, 0u);
    // The size asked for is the size the descriptor takes.
    ASSERT_GT(needed, 0u);
    std::vector<UCHAR> descriptor(needed);
    DWORD again = 0;
    ASSERT_TRUE(GetFileSecurityW(L"Q:\\probed", DACL_SECURITY_INFORMATION, descriptor.data(), needed, &again))
        << GetLastError();
    EXPECT_EQ(again, needed);
    EXPECT_TRUE(CloseHandle(directory));
    EXPECT_TRUE(CloseHandle(file));
}

// The caller's DACL, with the owner and group its token gives.
TEST_F(VolumeCallsTest, ADescriptorGivenAtCreationReachesTheFileSystem) {
    platform::ProcessScope scope(App());
    std::vector<UCHAR> descriptor = Sddl(u"D:(A;;FA;;;BU)");
    // The DACL comes from the caller's descriptor, while the owner and group SIDs come from the
    // creating token, so the stored descriptor is compared against all three.
    const std::string expected = "O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513" + platform::security::ToSddl(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.data(), FALSE};
    // CREATE_NEW fails if the name already exists, so the descriptor is applied at creation rather
    // than to an existing file.
    HANDLE file = CreateFileW(L"Q:\\made", GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    EXPECT_TRUE(CloseHandle(file));
    ASSERT_TRUE(CreateDirectoryW(L"Q:\\madedir", &attributes));
    // Each literal becomes a std::u16string, the form fs_.Find takes; the paths have no drive
    // letter.
    for (std::u16string path : {u"\\made", u"\\madedir"}) {
        TestFileSystem::Node node;
        ASSERT_TRUE(fs_.Find(path, &node));
        EXPECT_EQ(platform::security::ToSddl(node.Security), expected);
    }
}

// Two programs open one file: the driver's share access decides.
TEST_F(VolumeCallsTest, ShareModesAreSeenAcrossPrograms) {
    Program other("other");
    platform::ProcessScope scope(App());
    Create(L"Q:\\shared", "data");
    struct Case {
        const char* Name;
        DWORD FirstAccess;
        DWORD FirstShare;
        DWORD SecondAccess;
        DWORD SecondShare;
        bool SecondOpens;
    };
    // An open fails if it asks for access the other handle does not share, or if it refuses to
    // share an access the other handle already holds. The fourth case fails for the second reason:
    // the first handle has write access, but the second shares only read.
    const Case cases[] = {
        {"exclusive", GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
        {"readers", GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {"a writer among readers", GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
        {"a reader that refuses the writer there", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         GENERIC_READ, FILE_SHARE_READ, false},
        {"both share everything", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
         GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The first handle is opened in this program and closed at the end of each iteration, so
        // the cases do not affect each other. The second open runs in the other program.
        HANDLE first = Open(L"Q:\\shared", c.FirstAccess, c.FirstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        {
            platform::ProcessScope otherScope(other.Process());
            HANDLE second = Open(L"Q:\\shared", c.SecondAccess, c.SecondShare);
            EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.SecondOpens);
            if (second != INVALID_HANDLE_VALUE) {
                EXPECT_TRUE(CloseHandle(second));
            } else {
                EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
            }
        }
        EXPECT_TRUE(CloseHandle(first));
    }
}

TEST_F(VolumeCallsTest, ByteRangeLocksBlockOtherProgramsUntilUnlocked) {
    Program other("other");
    platform::ProcessScope scope(App());
    Create(L"Q:\\locked", "0123456789abcdef");
    HANDLE mine = Open(L"Q:\\locked", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(mine, INVALID_HANDLE_VALUE);
    OVERLAPPED range{};
    // The zeroed OVERLAPPED puts the exclusive lock at offset 0, covering bytes 0 through 9.
    ASSERT_TRUE(LockFileEx(mine, LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &range)) << GetLastError();

    HANDLE theirs = nullptr;
    HANDLE theirsAsync = nullptr;
    HANDLE event = nullptr;
    OVERLAPPED waiting{};
    {
        platform::ProcessScope otherScope(other.Process());
        theirs = Open(L"Q:\\locked", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(theirs, INVALID_HANDLE_VALUE);
        OVERLAPPED inside{};
        inside.Offset = 5;
        // Offset 5, length 1 falls inside 0..9, so a lock that must not wait fails at once.
        EXPECT_FALSE(LockFileEx(theirs, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &inside));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_LOCK_VIOLATION));
        OVERLAPPED outside{};
        outside.Offset = 10;
        // Offset 10, length 6 covers bytes 10..15, just past the locked range, so it is granted;
        // it is released at once so it does not interfere later.
        EXPECT_TRUE(LockFileEx(theirs, LOCKFILE_FAIL_IMMEDIATELY, 0, 6, 0, &outside));
        EXPECT_TRUE(UnlockFileEx(theirs, 0, 6, 0, &outside));
        char buffer[4];
        DWORD read = 0;
        // The handle is at offset 0, so a 4-byte read overlaps the other program's exclusive range
        // and is refused.
        EXPECT_FALSE(ReadFile(theirs, buffer, 4, &read, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_LOCK_VIOLATION));

        // A lock that waits, on an asynchronous handle: pending until the range is free.
        theirsAsync = Open(L"Q:\\locked", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED);
        ASSERT_NE(theirsAsync, INVALID_HANDLE_VALUE);
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        waiting.hEvent = event;
        waiting.Offset = 2;
        // Offset 2, length 2 lies inside the held range. Without LOCKFILE_FAIL_IMMEDIATELY the
        // request pends, and the manual-reset event stays unsignaled.
        EXPECT_FALSE(LockFileEx(theirsAsync, 0, 0, 2, 0, &waiting));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
    }
    // Releasing the range lets the pending lock be granted. Unlocking the same range a second time
    // fails because nothing is left locked there.
    ASSERT_TRUE(UnlockFileEx(mine, 0, 10, 0, &range));
    EXPECT_FALSE(UnlockFileEx(mine, 0, 10, 0, &range));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_LOCKED));
    {
        platform::ProcessScope otherScope(other.Process());
        DWORD transferred = 0;
        // The TRUE argument waits for the granted lock. The event is then signaled, and the 2-byte
        // range at offset 2 is released through the same OVERLAPPED.
        EXPECT_TRUE(GetOverlappedResult(theirsAsync, &waiting, &transferred, TRUE)) << GetLastError();
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_TRUE(UnlockFileEx(theirsAsync, 0, 2, 0, &waiting));
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_TRUE(CloseHandle(theirsAsync));
        EXPECT_TRUE(CloseHandle(theirs));
    }
    EXPECT_FALSE(LockFileEx(mine, 0, 0, 1, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << "a lock names its range in an OVERLAPPED";
    EXPECT_TRUE(CloseHandle(mine));
}

TEST_F(VolumeCallsTest, AFlushReachesTheFileSystemOnlyFromAWriter) {
    platform::ProcessScope scope(App());
    Create(L"Q:\\flushed", "x");
    // Both handles share read and write, so they can be open at once and only their access rights
    // differ.
    HANDLE writer = Open(L"Q:\\flushed", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    HANDLE reader = Open(L"Q:\\flushed", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
    int before = fs_.Seen(IRP_MJ_FLUSH_BUFFERS);
    EXPECT_TRUE(FlushFileBuffers(writer)) << GetLastError();
    // The counter rises by exactly one, so a single flush request reached the file system.
    EXPECT_EQ(fs_.Seen(IRP_MJ_FLUSH_BUFFERS), before + 1);
    EXPECT_FALSE(FlushFileBuffers(reader));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    // The count is unchanged, so the reader's flush was refused without any flush request reaching
    // the file system.
    EXPECT_EQ(fs_.Seen(IRP_MJ_FLUSH_BUFFERS), before + 1);
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_TRUE(CloseHandle(writer));
}

}  // namespace
