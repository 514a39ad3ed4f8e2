// mirror through the whole stack: a host folder as programs on the volume see it, and the host's
// view of what they do.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "service/memfs_volume_fixture.h"

namespace vintafs::test {
namespace {

using MirrorFiles = MirrorTest;
using Names = std::vector<std::u16string>;

bool Move(std::u16string_view from, std::u16string_view to, DWORD flags = 0) {
    std::u16string source = OnVolume(from);
    std::u16string target = OnVolume(to);
    return MoveFileExW(Wide(source), Wide(target), flags) != FALSE;
}

TEST_F(MirrorFiles, DataPassesThroughBothWays) {
    ASSERT_TRUE(PutFile(u"from-volume.txt", "written on the volume"));
    EXPECT_EQ(GetHostFile(Host("from-volume.txt")), "written on the volume");
    PutHostFile(Host("from-host.txt"), "written on the host");
    EXPECT_EQ(GetFile(u"from-host.txt"), "written on the host");

    // A write past the 32 KiB message limit, at an offset, lands whole.
    const std::string large = Pattern(100000, 11);
    HANDLE file = OpenFile(u"from-host.txt");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at{};
    at.QuadPart = 5;
    ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN));
    EXPECT_TRUE(WriteAll(file, large));
    EXPECT_TRUE(FlushFileBuffers(file));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_TRUE(GetHostFile(Host("from-host.txt")) == "writt" + large);
}

TEST_F(MirrorFiles, AppendingHandlesWriteAtTheHostFilesEnd) {
    PutHostFile(Host("log.txt"), "a");
    HANDLE first = OpenFile(u"log.txt", FILE_APPEND_DATA);
    HANDLE second = OpenFile(u"log.txt", FILE_APPEND_DATA);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteAll(first, "bb"));
    EXPECT_TRUE(WriteAll(second, "ccc"));
    // The end is the host file's, wherever it moved meanwhile.
    {
        int fd = open(Host("log.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "H", 1), 1);
        close(fd);
    }
    EXPECT_TRUE(WriteAll(first, "d"));
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_EQ(GetHostFile(Host("log.txt")), "abbcccHd");
}

TEST_F(MirrorFiles, ListingShowsWhatProgramsCanOpen) {
    std::filesystem::create_directories(Host("d/sub"));
    PutHostFile(Host("d/x.txt"), "abc");
    PutHostFile(Host("d/.profile"), "settings");
    PutHostFile(Host("d/co:lon"), "not a volume name");
    PutHostFile(Host("d/bad\xff.bin"), "not UTF-8");
    ASSERT_EQ(mkfifo(Host("d/pipe").c_str(), 0600), 0);
    PutHostFile(Host("d/\xc3\xa9t\xc3\xa9"), "UTF-8");

    EXPECT_EQ(List(u"d\\*"), Names({u".", u"..", u".profile", u"sub", u"x.txt", u"\u00E9t\u00E9"}));
    EXPECT_EQ(GetFile(u"d\\\u00E9t\u00E9"), "UTF-8");
    // A dot-file is an ordinary file; a directory is a directory.
    EXPECT_EQ(AttributesOf(u"d\\.profile"), static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(AttributesOf(u"d\\sub"), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    // The pipe is not something the volume serves: opening it fails at once instead of waiting.
    EXPECT_EQ(OpenFile(u"d\\pipe", GENERIC_READ), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    WIN32_FIND_DATAW found{};
    std::u16string pattern = OnVolume(u"d\\x.txt");
    HANDLE find = FindFirstFileW(Wide(pattern), &found);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_EQ(found.nFileSizeLow, 3u);
    FindClose(find);
}

TEST_F(MirrorFiles, NamesMatchWithoutCaseTheExactSpellingFirst) {
    PutHostFile(Host("Case.txt"), "upper");
    PutHostFile(Host("case.txt"), "lower");
    // Neither spelled so: the first in code-unit order. While the driver still knows a file by one
    // spelling (until the last close of it is through), it passes that spelling on: each open here
    // waits for the one before to be through.
    EXPECT_EQ(GetFile(u"CASE.TXT"), "upper");
    platform::clock::WaitForIdle();
    EXPECT_EQ(GetFile(u"case.txt"), "lower");
    platform::clock::WaitForIdle();
    EXPECT_EQ(GetFile(u"Case.txt"), "upper");
    EXPECT_EQ(List(u"*.TXT"), Names({u"Case.txt", u"case.txt"}));

    // A name made on the volume keeps its case; other spellings reach it, also to replace it.
    ASSERT_TRUE(PutFile(u"README.md", "first"));
    EXPECT_EQ(GetFile(u"readme.MD"), "first");
    ASSERT_TRUE(PutFile(u"Readme.md", "second"));
    EXPECT_EQ(GetHostFile(Host("README.md")), "second");
    EXPECT_FALSE(std::filesystem::exists(Host("Readme.md")));
    // A rename that changes only the case changes it on the host.
    ASSERT_TRUE(Move(u"readme.md", u"ReadMe.md"));
    EXPECT_EQ(GetHostFile(Host("ReadMe.md")), "second");
    EXPECT_FALSE(std::filesystem::exists(Host("README.md")));
    // A directory reached by another spelling holds what the host's directory holds.
    std::filesystem::create_directories(Host("Docs"));
    ASSERT_TRUE(PutFile(u"DOCS\\note.txt", "inside"));
    EXPECT_EQ(GetHostFile(Host("Docs/note.txt")), "inside");
}

TEST_F(MirrorFiles, MissingWritePermissionIsTheReadOnlyAttribute) {
    PutHostFile(Host("ro.txt"), "fixed");
    ASSERT_EQ(chmod(Host("ro.txt").c_str(), 0444), 0);
    EXPECT_EQ(AttributesOf(u"ro.txt"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(OpenFile(u"ro.txt", GENERIC_WRITE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::u16string path = OnVolume(u"ro.txt");
    EXPECT_FALSE(DeleteFileW(Wide(path)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(GetFile(u"ro.txt"), "fixed");

    // Clearing the attribute gives the owner write permission back.
    HANDLE file = OpenFile(u"ro.txt", FILE_WRITE_ATTRIBUTES);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)));
    EXPECT_TRUE(CloseHandle(file));
    struct stat st {};
    ASSERT_EQ(stat(Host("ro.txt").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    EXPECT_TRUE(PutFile(u"ro.txt", "changed"));
}

TEST_F(MirrorFiles, TimesComeFromAndGoToTheHost) {
    PutHostFile(Host("t.txt"), "timed");
    // 2001-02-03 04:05:06.7 UTC.
    struct timespec times[2] = {{981173106, 700000000}, {981173106, 700000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, Host("t.txt").c_str(), times, 0), 0);
    const FileTime expected = 116444736000000000LL + 981173106LL * 10000000 + 7000000;
    HANDLE file = OpenFile(u"t.txt", GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ(TimeOf(info.ftLastWriteTime), expected);
    EXPECT_EQ(TimeOf(info.ftLastAccessTime), expected);
    EXPECT_EQ(info.nFileSizeLow, 5u);

    FILE_BASIC_INFO basic{};
    basic.LastWriteTime.QuadPart = expected + 10000000LL * 3600;
    ASSERT_TRUE(SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic)));
    EXPECT_TRUE(CloseHandle(file));
    struct stat st {};
    ASSERT_EQ(stat(Host("t.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 981173106 + 3600);
    EXPECT_EQ(st.st_atim.tv_sec, 981173106);
}

TEST_F(MirrorFiles, RenameAndDeleteReachTheHost) {
    PutHostFile(Host("a.txt"), "A");
    PutHostFile(Host("b.txt"), "B");
    std::filesystem::create_directories(Host("dir/inner"));
    PutHostFile(Host("dir/inner/file"), "deep");

    EXPECT_FALSE(Move(u"a.txt", u"b.txt"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(Move(u"a.txt", u"b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetHostFile(Host("b.txt")), "A");
    EXPECT_FALSE(std::filesystem::exists(Host("a.txt")));
    // A directory moves with its content; it never replaces or is replaced.
    EXPECT_TRUE(Move(u"dir", u"moved"));
    EXPECT_EQ(GetHostFile(Host("moved/inner/file")), "deep");
    EXPECT_FALSE(Move(u"b.txt", u"moved\\inner", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    std::u16string inner = OnVolume(u"moved\\inner");
    EXPECT_FALSE(RemoveDirectoryW(Wide(inner)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    std::u16string file = OnVolume(u"moved\\inner\\file");
    EXPECT_TRUE(DeleteFileW(Wide(file)));
    EXPECT_TRUE(RemoveDirectoryW(Wide(inner)));
    EXPECT_FALSE(std::filesystem::exists(Host("moved/inner")));

    // Delete-on-close removes the host file with the last handle.
    HANDLE scratch = OpenFile(u"scratch", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(scratch, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(std::filesystem::exists(Host("scratch")));
    EXPECT_TRUE(CloseHandle(scratch));
    EXPECT_FALSE(std::filesystem::exists(Host("scratch")));
}

TEST_F(MirrorFiles, NamesThatWouldLeaveTheFolderAreRefused) {
    const std::string outside = std::filesystem::path(root_).filename().string() + "-escaped";
    const std::u16string escape = u"\\\\?\\M:\\..\\" + std::u16string(outside.begin(), outside.end());
    HANDLE file = CreateFileW(Wide(escape), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root_).parent_path() / outside));
}

}  // namespace
}  // namespace vintafs::test
