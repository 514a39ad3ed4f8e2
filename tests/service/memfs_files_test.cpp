// memfs through the whole stack: file data, sizes, times and attributes as programs see them.

#include <chrono>
#include <cstring>

#include "service/memfs_volume_fixture.h"

namespace vintafs::test {
namespace {

using namespace std::chrono_literals;

using MemfsFiles = MemfsTest;

// Uses GetFileSizeEx. If that call fails, the test records a failure and this returns 0.
int64_t SizeOf(HANDLE file) {
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(file, &size));
    return size.QuadPart;
}

// Sets an absolute position measured from the start of the file.
bool Seek(HANDLE file, int64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = offset;
    return SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != FALSE;
}

// The buffer is prefilled with 0x55 so that bytes the read did not fill cannot pass for zeros. It
// is then cut to the count actually read, so a read at or past the end gives an empty string.
std::string ReadAt(HANDLE file, int64_t offset, size_t length) {
    EXPECT_TRUE(Seek(file, offset));
    std::string out(length, '\x55');
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(file, out.data(), static_cast<DWORD>(length), &got, nullptr));
    out.resize(got);
    return out;
}

// The data is written and flushed on one handle, then read back through fresh handles opened after
// the first is closed.
TEST_F(MemfsFiles, WrittenDataReadsBackThroughAnotherHandle) {
    const std::string text = "first line\r\nsecond line\r\n";
    HANDLE file = OpenFile(u"notes.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteAll(file, text));
    EXPECT_TRUE(FlushFileBuffers(file));
    EXPECT_EQ(SizeOf(file), static_cast<int64_t>(text.size()));
    EXPECT_TRUE(CloseHandle(file));

    EXPECT_EQ(GetFile(u"notes.txt"), text);
    // Reads at and past the end give nothing, without an error.
    file = OpenFile(u"notes.txt", GENERIC_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Offset 6 of "first line" is where "line" begins.
    EXPECT_EQ(ReadAt(file, 6, 4), "line");
    EXPECT_EQ(ReadAt(file, static_cast<int64_t>(text.size()), 10), "");
    EXPECT_EQ(ReadAt(file, 1000, 10), "");
    EXPECT_TRUE(CloseHandle(file));
}

// Checks each of the five dispositions against both an existing and a missing file. For each case
// it checks the error on failure, the last-error note left after a successful open, and what the
// file holds once the handle is closed.
TEST_F(MemfsFiles, DispositionsCreateOpenAndTruncateAsAsked) {
    struct Case {
        DWORD Disposition;
        bool Exists;
        DWORD Error;         // 0: the open succeeds
        DWORD NoteOnSuccess;  // GetLastError after a successful open
        const char* After;   // the content after the open (and the handle's close)
    };
    const Case cases[] = {
        {CREATE_NEW, true, ERROR_FILE_EXISTS, 0, "old"},
        {CREATE_NEW, false, 0, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, ""},
        {CREATE_ALWAYS, false, 0, ERROR_SUCCESS, ""},
        {OPEN_EXISTING, true, 0, ERROR_SUCCESS, "old"},
        {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
        {OPEN_ALWAYS, true, 0, ERROR_ALREADY_EXISTS, "old"},
        {OPEN_ALWAYS, false, 0, ERROR_SUCCESS, ""},
        {TRUNCATE_EXISTING, true, 0, ERROR_SUCCESS, ""},
        {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND, 0, nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "disposition " << c.Disposition << (c.Exists ? ", existing" : ", missing"));
        // Each case gets its own file (casea, caseb, and so on), so no file or content left by an
        // earlier case can affect a later one.
        std::u16string name = u"case" + std::u16string(1, static_cast<char16_t>(u'a' + index++));
        if (c.Exists) {
            ASSERT_TRUE(PutFile(name, "old"));
        }
        HANDLE file = OpenFile(name, GENERIC_READ | GENERIC_WRITE, 0, c.Disposition);
        if (c.Error != 0) {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.Error);
        } else {
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.NoteOnSuccess);
            EXPECT_TRUE(CloseHandle(file));
        }
        // A null After means the file must not exist afterwards. GetFile returns nullopt only when
        // its open fails.
        if (c.After == nullptr) {
            EXPECT_EQ(GetFile(name), std::nullopt);
        } else {
            EXPECT_EQ(GetFile(name), std::string(c.After));
        }
    }
}

// A parent that does not exist and a parent that is a plain file both give ERROR_PATH_NOT_FOUND
// rather than ERROR_FILE_NOT_FOUND.
TEST_F(MemfsFiles, MissingOrPlainDirectoryOnThePathIsAPathError) {
    ASSERT_TRUE(PutFile(u"plain", "x"));
    for (const char16_t* name : {u"nowhere\\file", u"plain\\file"}) {
        SCOPED_TRACE(Narrow(name));
        EXPECT_EQ(OpenFile(name, GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }
}

TEST_F(MemfsFiles, TimesFollowWritesAndTakeWhatIsSet) {
    const FileTime created = SystemNow();
    HANDLE file = OpenFile(u"timed.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The clock moves forward between the create and the write, so the write time is strictly
    // later than the creation time and the two can be told apart.
    platform::clock::Advance(2s);
    const FileTime written = SystemNow();
    ASSERT_GT(written, created);
    EXPECT_TRUE(WriteAll(file, "data"));

    FILE_BASIC_INFO basic{};
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof(basic)));
    EXPECT_EQ(basic.CreationTime.QuadPart, created);
    // Both LastWriteTime and ChangeTime take the write's time, while CreationTime keeps the open's
    // time.
    EXPECT_EQ(basic.LastWriteTime.QuadPart, written);
    EXPECT_EQ(basic.ChangeTime.QuadPart, written);
    // Only the archive and directory bits are compared: archive must be set and directory clear.
    // Any other bits are ignored here.
    EXPECT_EQ(basic.FileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY),
              static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));

    // Times and attributes set by a program stay as given.
    FILE_BASIC_INFO set{};
    // These are arbitrary FILETIME values one and two seconds apart (10000000 units of 100 ns is
    // one second), so the three times cannot be confused with one another.
    set.CreationTime.QuadPart = 125000000000000000LL;
    set.LastAccessTime.QuadPart = 125000000010000000LL;
    set.LastWriteTime.QuadPart = 125000000020000000LL;
    set.FileAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &set, sizeof(set)));
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(TimeOf(info.ftCreationTime), set.CreationTime.QuadPart);
    EXPECT_EQ(TimeOf(info.ftLastAccessTime), set.LastAccessTime.QuadPart);
    EXPECT_EQ(TimeOf(info.ftLastWriteTime), set.LastWriteTime.QuadPart);
    EXPECT_EQ(info.dwFileAttributes, static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    // The file's size is 4, the length of "data". The call to set times and attributes must not
    // change it.
    EXPECT_EQ(info.nFileSizeLow, 4u);
    EXPECT_NE(info.nFileIndexLow | info.nFileIndexHigh, 0u);
    EXPECT_TRUE(CloseHandle(file));

    EXPECT_EQ(AttributesOf(u"timed.bin"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    // A hidden file is replaced only by a program that keeps it hidden.
    EXPECT_EQ(OpenFile(u"timed.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // CREATE_ALWAYS on a hidden file fails with ERROR_ACCESS_DENIED when the new attributes drop
    // HIDDEN. It succeeds when HIDDEN is given again.
    file = OpenFile(u"timed.bin", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(MemfsFiles, ReadOnlyFileRefusesWritesAndDeletion) {
    ASSERT_TRUE(PutFile(u"fixed.txt", "kept"));
    // The handle asks only for FILE_WRITE_ATTRIBUTES, which is all that changing the attributes
    // requires.
    HANDLE file = OpenFile(u"fixed.txt", FILE_WRITE_ATTRIBUTES);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO set{};
    set.FileAttributes = FILE_ATTRIBUTE_READONLY;
    // The times in set are left at zero, which FILE_BASIC_INFO treats as "leave unchanged", so
    // only the attributes change.
    ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &set, sizeof(set)));
    EXPECT_TRUE(CloseHandle(file));

    EXPECT_EQ(OpenFile(u"fixed.txt", GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::u16string path = OnVolume(u"fixed.txt");
    // Both a write open and DeleteFileW are refused with ERROR_ACCESS_DENIED, and the content
    // stays "kept".
    EXPECT_FALSE(DeleteFileW(Wide(path)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFile(u"fixed.txt"), "kept");

    // Clearing the attribute (FILE_ATTRIBUTE_NORMAL) makes it writable again.
    file = OpenFile(u"fixed.txt", FILE_WRITE_ATTRIBUTES);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    set.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &set, sizeof(set)));
    EXPECT_TRUE(CloseHandle(file));
    // With every other attribute cleared, the file reports FILE_ATTRIBUTE_NORMAL instead of 0.
    EXPECT_EQ(AttributesOf(u"fixed.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFileW(Wide(path)));
}

TEST_F(MemfsFiles, WriteFarPastTheEndLeavesAHoleThatTakesNoSpace) {
    ULARGE_INTEGER freeBefore{};
    std::u16string root = OnVolume(u"");
    ASSERT_TRUE(GetDiskFreeSpaceExW(Wide(root), nullptr, nullptr, &freeBefore));

    // 3 << 30 is an offset of 3 GiB.
    const int64_t far = 3ll << 30;  // past the volume's whole capacity
    HANDLE file = OpenFile(u"sparse.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Seek(file, far));
    EXPECT_TRUE(WriteAll(file, "tail"));
    EXPECT_EQ(SizeOf(file), far + 4);

    ULARGE_INTEGER freeAfter{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(Wide(root), nullptr, nullptr, &freeAfter));
    // Only the page that holds the four written bytes is charged against free space. The 3 GiB gap
    // below it takes none.
    EXPECT_EQ(freeBefore.QuadPart - freeAfter.QuadPart, memfs::Memfs::kPageSize);

    // A read from the middle of the hole, at 1 GiB, returns zeros.
    EXPECT_EQ(ReadAt(file, 1ll << 30, 8192), std::string(8192, '\0'));
    // Starting at far - 2, the read returns two zeros from the hole, then "tail", and stops at the
    // end of the file: 6 bytes out of the 10 asked for.
    EXPECT_EQ(ReadAt(file, far - 2, 10), std::string("\0\0tail", 6));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(MemfsFiles, CuttingAFileForgetsTheDataCut) {
    const std::string data = Pattern(10000, 7);
    ASSERT_TRUE(PutFile(u"cut.bin", data));
    HANDLE file = OpenFile(u"cut.bin");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // SetEndOfFile cuts the file at the current position, so the file is first positioned at 5000.
    ASSERT_TRUE(Seek(file, 5000));
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(SizeOf(file), 5000);
    // Growing it again shows zeros where the old data was, in the cut page and beyond.
    ASSERT_TRUE(Seek(file, 10000));
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(ReadAt(file, 0, 5000), data.substr(0, 5000));
    EXPECT_EQ(ReadAt(file, 5000, 5000), std::string(5000, '\0'));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(MemfsFiles, LargeWritesAcrossTheMessageLimitReadBack) {
    // A write message holds at most 32768 bytes with its header and path: longer writes reach the
    // service as a notice whose data it fetches.
    const size_t lengths[] = {32768 - 300, 32768 - 100, 32768, 32769, 100000, 1u << 20};
    int index = 0;
    for (size_t length : lengths) {
        SCOPED_TRACE(testing::Message() << length << " bytes");
        // Each length gets its own name (largea through largef) and its own seed, so one case's
        // data cannot show up in another case.
        std::u16string name = u"large" + std::u16string(1, static_cast<char16_t>(u'a' + index));
        const std::string data = Pattern(length, static_cast<uint32_t>(index++));
        HANDLE file = OpenFile(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // Writing from offset 3 means the data does not begin on a page boundary. The expected
        // size is therefore length + 3.
        ASSERT_TRUE(Seek(file, 3));
        DWORD written = 0;
        // A single WriteFile call puts the whole length in one request. The written count must
        // still equal length.
        ASSERT_TRUE(WriteFile(file, data.data(), static_cast<DWORD>(length), &written, nullptr));
        EXPECT_EQ(written, length);
        EXPECT_EQ(SizeOf(file), static_cast<int64_t>(length + 3));
        EXPECT_TRUE(ReadAt(file, 3, length) == data);
        EXPECT_TRUE(CloseHandle(file));
    }
}

TEST_F(MemfsFiles, AppendingHandlesWriteAtTheEnd) {
    ASSERT_TRUE(PutFile(u"log.txt", "a"));
    // Both handles have only FILE_APPEND_DATA, so each write lands at the current end of the file
    // whatever the handle's own position. "a" + "bb" + "ccc" + "d" gives "abbcccd".
    HANDLE first = OpenFile(u"log.txt", FILE_APPEND_DATA);
    HANDLE second = OpenFile(u"log.txt", FILE_APPEND_DATA);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteAll(first, "bb"));
    EXPECT_TRUE(WriteAll(second, "ccc"));
    EXPECT_TRUE(WriteAll(first, "d"));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(GetFile(u"log.txt"), "abbcccd");
}

}  // namespace
}  // namespace vintafs::test
