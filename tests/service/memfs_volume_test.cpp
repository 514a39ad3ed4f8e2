// memfs through the whole stack: volume information, security descriptors, and what two programs
// see of each other (share modes, byte-range locks, a watched directory).

#include <cstring>
#include <span>

#include "service/memfs_volume_fixture.h"

namespace vintafs::test {
namespace {

using MemfsVolume = MemfsTest;

// A volume of 64 KiB.
class MemfsSmallVolume : public MemfsTest {
protected:
    // Only the capacity changes; the clock-based times come from the base options. At 64 KiB the
    // volume takes the 48 KiB file but not 32 KiB more (48 + 32 = 80 KiB).
    memfs::MemfsOptions FsOptions() const override {
        memfs::MemfsOptions options = MemfsTest::FsOptions();
        options.Capacity = 64 * 1024;
        return options;
    }
};

// Returns the total free bytes (the third out-parameter). A failing call is recorded by
// EXPECT_TRUE, and the zero-initialized value comes back.
ULARGE_INTEGER FreeBytes() {
    ULARGE_INTEGER free{};
    std::u16string root = OnVolume(u"");
    EXPECT_TRUE(GetDiskFreeSpaceExW(Wide(root), nullptr, nullptr, &free));
    return free;
}

// Self-relative descriptors, built and read byte by byte.
void Put16(std::vector<uint8_t>& out, size_t at, uint16_t value) { std::memcpy(out.data() + at, &value, 2); }
// These helpers copy in native byte order and check no bounds, so callers must keep `at` plus the
// width inside the buffer.
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t value) { std::memcpy(out.data() + at, &value, 4); }
uint32_t Get32(std::span<const uint8_t> in, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, in.data() + at, 4);
    return value;
}
uint16_t Get16(std::span<const uint8_t> in, size_t at) {
    uint16_t value = 0;
    std::memcpy(&value, in.data() + at, 2);
    return value;
}

// A descriptor with only a discretionary ACL: one ACE granting `mask` to S-1-5-18 (SYSTEM).
std::vector<uint8_t> DaclOnly(uint32_t mask) {
    // The 48 bytes are the 20-byte header, the 8-byte ACL header, the ACE's 4-byte header and
    // 4-byte mask, and a 12-byte SID with one sub-authority. The owner, group and SACL offsets
    // (bytes 4, 8 and 12) stay zero, so the descriptor carries no owner.
    std::vector<uint8_t> sd(20 + 8 + 8 + 12, 0);
    sd[0] = 1;
    Put16(sd, 2, 0x8000 | 0x0004);  // self-relative, DACL present
    // The DACL offset field at 16 points just past the header, where the ACL starts.
    Put32(sd, 16, 20);
    sd[20] = 2;                     // ACL revision
    // The ACL size covers its own 8-byte header plus the single 20-byte ACE.
    Put16(sd, 22, 28);              // ACL size
    Put16(sd, 24, 1);               // one ACE
    sd[28] = ACCESS_ALLOWED_ACE_TYPE;
    // The ACE size is 4 header bytes, 4 mask bytes and the 12-byte SID.
    Put16(sd, 30, 20);              // ACE size
    Put32(sd, 32, mask);
    sd[36] = 1;                     // S-1-5-18
    sd[37] = 1;
    // The six-byte identifier authority spans bytes 38 to 43, most significant first, so the 5
    // goes in its last byte. The one sub-authority at 44 holds 18.
    sd[43] = 5;
    Put32(sd, 44, 18);
    return sd;
}

// The ACL or SID a descriptor's field at `offsetField` points to; empty when it has none.
std::vector<uint8_t> PartOf(const std::vector<uint8_t>& sd, size_t offsetField, bool acl) {
    // Anything shorter than 20 bytes cannot hold the header's offset fields.
    if (sd.size() < 20) {
        return {};
    }
    uint32_t offset = Get32(sd, offsetField);
    // A zero offset means the part is absent. Eight bytes is enough to read either length field,
    // and it is the smallest SID.
    if (offset == 0 || offset + 8 > sd.size()) {
        return {};
    }
    // An ACL states its size at byte 2. A SID is 8 bytes plus 4 per sub-authority, with the count
    // at byte 1. SYSTEM, with one sub-authority, gives 12; DaclOnly's ACL gives 28.
    size_t length = acl ? Get16(sd, offset + 2) : 8 + 4 * size_t{sd[offset + 1]};
    if (offset + length > sd.size()) {
        return {};
    }
    return {sd.begin() + offset, sd.begin() + offset + length};
}
// Tests compare extracted parts, not whole descriptors, because the same part can sit at different
// offsets in two descriptors.
std::vector<uint8_t> DaclOf(const std::vector<uint8_t>& sd) { return PartOf(sd, 16, true); }
std::vector<uint8_t> OwnerOf(const std::vector<uint8_t>& sd) { return PartOf(sd, 4, false); }

// The descriptor parts `information` of the file, or empty on failure.
std::vector<uint8_t> SecurityOf(std::u16string_view name, SECURITY_INFORMATION information) {
    std::u16string path = OnVolume(name);
    DWORD needed = 0;
    // Too small for any descriptor with a part: the call says how much it needs.
    uint8_t small[16];
    // Sixteen bytes is below the 20-byte self-relative header, so the first call must fail with
    // ERROR_INSUFFICIENT_BUFFER and set `needed`.
    EXPECT_FALSE(GetFileSecurityW(Wide(path), information, small, sizeof(small), &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<uint8_t> sd(needed);
    // A `needed` of zero leaves nothing to ask for. The second call gets exactly the size the
    // first reported.
    if (needed == 0 || !GetFileSecurityW(Wide(path), information, sd.data(), needed, &needed)) {
        return {};
    }
    // The second call's reported length is kept, and the vector is trimmed to it.
    sd.resize(needed);
    return sd;
}

TEST_F(MemfsVolume, VolumeInformationDescribesMemfs) {
    std::u16string root = OnVolume(u"");
    WCHAR label[64] = {};
    WCHAR fileSystem[64] = {};
    DWORD serial = 0;
    DWORD longest = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetVolumeInformationW(Wide(root), label, 64, &serial, &longest, &flags, fileSystem, 64));
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(label)), u"MEMFS");
    EXPECT_EQ(serial, memfs::MemfsOptions{}.SerialNumber);
    EXPECT_EQ(longest, 255u);
    // All three flags must be present; other bits are ignored.
    EXPECT_EQ(flags & (FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS),
              static_cast<DWORD>(FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK | FILE_PERSISTENT_ACLS));
    // Memfs reports case-insensitive search, matching the default CaseSensitive of the served file
    // system.
    EXPECT_EQ(flags & FILE_CASE_SENSITIVE_SEARCH, 0u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(fileSystem)), u"NTFS");
}

TEST_F(MemfsVolume, FreeSpaceFollowsTheDataWrittenAndDeleted) {
    ULARGE_INTEGER total{};
    ULARGE_INTEGER free{};
    ULARGE_INTEGER callerFree{};
    std::u16string root = OnVolume(u"");
    ASSERT_TRUE(GetDiskFreeSpaceExW(Wide(root), &callerFree, &total, &free));
    // An empty volume reports its whole default capacity as free. The caller's free space equals
    // the volume's, so no per-caller limit applies.
    EXPECT_EQ(total.QuadPart, memfs::MemfsOptions{}.Capacity);
    EXPECT_EQ(free.QuadPart, total.QuadPart);
    EXPECT_EQ(callerFree.QuadPart, free.QuadPart);

    ASSERT_TRUE(PutFile(u"ten.bin", Pattern(10000, 1)));
    // Space is counted in whole pages, so 10000 bytes are expected to take three pages rather than
    // 10000 bytes.
    EXPECT_EQ(free.QuadPart - FreeBytes().QuadPart, 3u * memfs::Memfs::kPageSize);
    std::u16string path = OnVolume(u"ten.bin");
    ASSERT_TRUE(DeleteFileW(Wide(path)));
    // Deleting the file gives every page back.
    EXPECT_EQ(FreeBytes().QuadPart, free.QuadPart);
}

TEST_F(MemfsSmallVolume, FullVolumeRefusesWritesAndKeepsWhatItHolds) {
    const std::string first = Pattern(48 * 1024, 3);
    ASSERT_TRUE(PutFile(u"big.bin", first));
    HANDLE file = OpenFile(u"big.bin");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(first.size());
    // Placing the position at the end makes the next write extend the file, from 48 KiB to 80 KiB,
    // past the 64 KiB capacity.
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    const std::string more = Pattern(32 * 1024, 4);
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(file, more.data(), static_cast<DWORD>(more.size()), &written, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
    LARGE_INTEGER size{};
    ASSERT_TRUE(GetFileSizeEx(file, &size));
    // The refused write must not have extended the file, not even partly.
    EXPECT_EQ(size.QuadPart, static_cast<LONGLONG>(first.size()));
    EXPECT_TRUE(CloseHandle(file));
    // The existing content survives the failure. After it, 16 KiB more exactly fills the remaining
    // 64 − 48 KiB.
    EXPECT_EQ(GetFile(u"big.bin"), first);
    // What still fits is written.
    EXPECT_TRUE(PutFile(u"small.bin", Pattern(16 * 1024, 5)));
}

TEST_F(MemfsVolume, SecurityDescriptorsAreKeptPerFile) {
    ASSERT_TRUE(PutFile(u"guarded.txt", "secret"));
    ASSERT_TRUE(PutFile(u"other.txt", "plain"));
    const std::vector<uint8_t> defaults = memfs::DefaultDescriptor();
    // A file created with no descriptor gets memfs's default owner and DACL.
    EXPECT_EQ(OwnerOf(SecurityOf(u"guarded.txt", OWNER_SECURITY_INFORMATION)), OwnerOf(defaults));
    EXPECT_EQ(DaclOf(SecurityOf(u"guarded.txt", DACL_SECURITY_INFORMATION)), DaclOf(defaults));

    // Setting the DACL changes that part of that file only.
    std::vector<uint8_t> change = DaclOnly(FILE_GENERIC_READ);
    std::u16string path = OnVolume(u"guarded.txt");
    ASSERT_TRUE(SetFileSecurityW(Wide(path), DACL_SECURITY_INFORMATION, change.data()));
    std::vector<uint8_t> both = SecurityOf(u"guarded.txt", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    EXPECT_EQ(DaclOf(both), DaclOf(change));
    EXPECT_EQ(OwnerOf(both), OwnerOf(defaults));
    // The second file keeps the default DACL, so descriptors are stored per file.
    EXPECT_EQ(DaclOf(SecurityOf(u"other.txt", DACL_SECURITY_INFORMATION)), DaclOf(defaults));
    // A query of the owner alone carries no DACL.
    EXPECT_TRUE(DaclOf(SecurityOf(u"guarded.txt", OWNER_SECURITY_INFORMATION)).empty());
}

TEST_F(MemfsVolume, NewFileKeepsTheDescriptorItWasCreatedWith) {
    std::vector<uint8_t> given = DaclOnly(FILE_ALL_ACCESS);
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof(attributes);
    attributes.lpSecurityDescriptor = given.data();
    std::u16string path = OnVolume(u"made.txt");
    HANDLE file = CreateFileW(Wide(path), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
    std::vector<uint8_t> kept = SecurityOf(u"made.txt", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
    EXPECT_EQ(DaclOf(kept), DaclOf(given));
    EXPECT_FALSE(OwnerOf(kept).empty());
}

TEST_F(MemfsVolume, ShareModesAreSeenByAnotherProgram) {
    ASSERT_TRUE(PutFile(u"shared.txt", "content"));
    // The reader shares only reading. A later opener may read but not write while it is open.
    HANDLE reader = OpenFile(u"shared.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    Program other("other");
    AsProgram(other, [] {
        // Write access conflicts with the reader's share mode, so this open fails with a sharing
        // violation.
        EXPECT_EQ(OpenFile(u"shared.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        // Read access passes the reader's FILE_SHARE_READ. This opener in turn shares writing,
        // which allows the reader's read access.
        HANDLE second = OpenFile(u"shared.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        EXPECT_EQ(ReadAll(second), "content");
        CloseHandle(second);
    });
    EXPECT_TRUE(CloseHandle(reader));
    // The reader and `second` are both closed by now, so an open that shares nothing succeeds.
    AsProgram(other, [] {
        HANDLE writer = OpenFile(u"shared.txt", GENERIC_WRITE, 0);
        EXPECT_NE(writer, INVALID_HANDLE_VALUE);
        CloseHandle(writer);
    });
}

TEST_F(MemfsVolume, ByteRangeLocksKeepAnotherProgramOut) {
    ASSERT_TRUE(PutFile(u"locked.bin", Pattern(4096, 9)));
    HANDLE owner = OpenFile(u"locked.bin");
    ASSERT_NE(owner, INVALID_HANDLE_VALUE);
    OVERLAPPED range{};
    range.Offset = 0;
    // This takes an exclusive lock on bytes 0 to 99. FAIL_IMMEDIATELY makes it fail rather than
    // wait if it cannot be granted.
    ASSERT_TRUE(LockFileEx(owner, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 100, 0, &range));

    Program other("other");
    // `second` is captured by reference so the handle opened in the first AsProgram can be used in
    // the second.
    HANDLE second = nullptr;
    AsProgram(other, [&] {
        second = OpenFile(u"locked.bin");
        // An ASSERT inside the lambda returns only from the lambda, not from the test.
        ASSERT_NE(second, INVALID_HANDLE_VALUE);
        char buffer[16];
        DWORD got = 0;
        // The read starts at position 0, inside the owner's exclusive range.
        EXPECT_FALSE(ReadFile(second, buffer, sizeof(buffer), &got, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
        OVERLAPPED overlapping{};
        overlapping.Offset = 50;
        // A shared lock on bytes 50 to 59 overlaps the exclusive range, so it is refused at once.
        EXPECT_FALSE(LockFileEx(second, LOCKFILE_FAIL_IMMEDIATELY, 0, 10, 0, &overlapping));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    });
    ASSERT_TRUE(UnlockFileEx(owner, 0, 100, 0, &range));
    AsProgram(other, [&] {
        // The refused read did not move the position, so the read after unlocking starts at 0 and
        // sees the first 16 bytes.
        EXPECT_EQ(ReadAll(second, 16), Pattern(4096, 9).substr(0, 16));
        CloseHandle(second);
    });
    EXPECT_TRUE(CloseHandle(owner));
}

TEST_F(MemfsVolume, WatcherWakesWhenAnotherProgramCreatesAFile) {
    std::u16string watched = OnVolume(u"watched");
    ASSERT_TRUE(CreateDirectoryW(Wide(watched), nullptr));
    // A directory opens only with FILE_FLAG_BACKUP_SEMANTICS. FILE_FLAG_OVERLAPPED lets
    // ReadDirectoryChangesW return while the watch stays pending.
    HANDLE directory = OpenFile(u"watched", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED);
    ASSERT_NE(directory, INVALID_HANDLE_VALUE);
    // A manual-reset event stays signalled once the watch completes, so GetOverlappedResult can
    // wait on it.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    OVERLAPPED watch{};
    watch.hEvent = event;
    // FILE_NOTIFY_INFORMATION records need DWORD alignment in the buffer.
    alignas(8) uint8_t changes[1024] = {};
    // Queued: TRUE as the system documents it (a FALSE with ERROR_IO_PENDING says the same).
    BOOL queued = ReadDirectoryChangesW(directory, changes, sizeof(changes), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                        nullptr, &watch, nullptr);
    ASSERT_TRUE(queued || GetLastError() == ERROR_IO_PENDING) << GetLastError();
    // Once every thread waits, nothing else can run, so a watch still pending here was not
    // completed before any change happened.
    platform::clock::WaitForIdle();
    EXPECT_FALSE(HasOverlappedIoCompleted(&watch));

    Program other("other");
    AsProgram(other, [] { EXPECT_TRUE(PutFile(u"watched\\arrived.txt", "hello")); });
    DWORD bytes = 0;
    // The final TRUE waits until the other program's create has completed the watch.
    ASSERT_TRUE(GetOverlappedResult(directory, &watch, &bytes, TRUE));
    ASSERT_GE(bytes, sizeof(FILE_NOTIFY_INFORMATION));
    FILE_NOTIFY_INFORMATION record{};
    // Only the fixed fields are copied, because FileName is variable-length and is read straight
    // from the buffer below.
    std::memcpy(&record, changes, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    EXPECT_EQ(record.Action, static_cast<ULONG>(FILE_ACTION_ADDED));
    // FileNameLength counts bytes, and each UTF-16 unit takes two. The name is relative to the
    // watched directory.
    std::u16string name(record.FileNameLength / 2, u'\0');
    std::memcpy(name.data(), changes + offsetof(FILE_NOTIFY_INFORMATION, FileName), record.FileNameLength);
    EXPECT_EQ(name, u"arrived.txt");
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(directory));
}

}  // namespace
}  // namespace vintafs::test
