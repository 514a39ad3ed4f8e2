// The FUSE front over memfs, used with plain POSIX calls: files, attributes, listings, names,
// renames, deletes, truncation, modes and the volume, checked against what the volume itself says
// through the simulated machine's calls.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "tools/fuse/attributes.h"
#include "tools/fuse_fixture.h"

namespace vintafs::test {
namespace {

using namespace std::chrono_literals;

using FuseFiles = FuseFrontTest;

// Writes `data` to `path` with open(2) flags, as one write; -1 and errno on failure.
int WritePath(const std::string& path, std::string_view data, int flags = O_CREAT | O_WRONLY | O_TRUNC,
              mode_t mode = 0644) {
    int fd = open(path.c_str(), flags, mode);
    if (fd < 0) {
        return -1;
    }
    ssize_t written = write(fd, data.data(), data.size());
    int error = errno;
    if (close(fd) != 0 || written != static_cast<ssize_t>(data.size())) {
        errno = written < 0 ? error : EIO;
        return -1;
    }
    return 0;
}

// The whole content of `path` through read(2), or nullopt with errno.
std::optional<std::string> ReadPath(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string out;
    char chunk[70000];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) {
            break;
        }
        out.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return out;
}

// The names of a directory through readdir(3), "." and ".." among them, in the order given.
std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> names;
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (dirent* entry = readdir(directory)) {
        names.emplace_back(entry->d_name);
    }
    closedir(directory);
    return names;
}

int ErrnoOf(int result) {
    return result == 0 ? 0 : errno;
}

timespec TimespecOf(FileTime time) {
    return fuse::TimespecFromFileTime(time);
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST_F(FuseFiles, WrittenDataReadsBackThroughLinuxAndTheVolume) {
    // More than one transfer, so that the kernel splits it across requests.
    const std::string data = Pattern(3 * 1024 * 1024 + 123, 7);
    ASSERT_EQ(WritePath(OnMount("big.bin"), data), 0) << std::strerror(errno);
    EXPECT_EQ(ReadPath(OnMount("big.bin")), data);
    EXPECT_EQ(GetFile(u"big.bin"), data);

    // Positioned reads and writes land where they are asked to.
    int fd = open(OnMount("big.bin").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char piece[10];
    ASSERT_EQ(pread(fd, piece, sizeof(piece), 2000000), 10);
    EXPECT_EQ(std::string(piece, 10), data.substr(2000000, 10));
    ASSERT_EQ(pwrite(fd, "0123456789", 10, 1048570), 10);
    EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(fdatasync(fd), 0);
    EXPECT_EQ(pread(fd, piece, sizeof(piece), static_cast<off_t>(data.size())), 0);
    close(fd);
    std::string expected = data;
    expected.replace(1048570, 10, "0123456789");
    EXPECT_EQ(GetFile(u"big.bin"), expected);

    // And what a program of the simulated machine writes, Linux reads.
    ASSERT_TRUE(PutFile(u"from-windows.txt", "written on the volume\r\n"));
    EXPECT_EQ(ReadPath(OnMount("from-windows.txt")), "written on the volume\r\n");
}

TEST_F(FuseFiles, StatShowsSizesTimesModesAndTheFileIndex) {
    platform::clock::Advance(3s);
    const FileTime created = SystemNow();
    ASSERT_EQ(WritePath(OnMount("a.txt"), "12345"), 0);
    ASSERT_EQ(mkdir(OnMount("dir").c_str(), 0755), 0);
    platform::clock::Advance(2s);
    const FileTime written = SystemNow();
    ASSERT_EQ(WritePath(OnMount("a.txt"), "1234567", O_WRONLY | O_APPEND), 0);

    struct stat file {};
    ASSERT_EQ(stat(OnMount("a.txt").c_str(), &file), 0);
    EXPECT_EQ(file.st_size, 12);
    EXPECT_EQ(file.st_mode, S_IFREG | 0644);
    EXPECT_EQ(file.st_nlink, 1u);
    EXPECT_EQ(file.st_uid, getuid());
    EXPECT_TRUE(file.st_mtim == TimespecOf(written));

    // The inode number is the file index the volume keeps.
    HANDLE handle = OpenFile(u"a.txt", GENERIC_READ);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION information{};
    ASSERT_TRUE(GetFileInformationByHandle(handle, &information));
    CloseHandle(handle);
    EXPECT_EQ(file.st_ino, (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow);
    EXPECT_EQ(TimeOf(information.ftCreationTime), created);
    EXPECT_TRUE(file.st_atim == TimespecOf(TimeOf(information.ftLastAccessTime)));

    struct stat directory {};
    ASSERT_EQ(stat(OnMount("dir").c_str(), &directory), 0);
    EXPECT_EQ(directory.st_mode, S_IFDIR | 0755);
    EXPECT_NE(directory.st_ino, file.st_ino);

    // fstat asks the open file's handle.
    int fd = open(OnMount("a.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat opened {};
    ASSERT_EQ(fstat(fd, &opened), 0);
    close(fd);
    EXPECT_EQ(opened.st_size, 12);
    EXPECT_EQ(opened.st_ino, file.st_ino);
}

TEST_F(FuseFiles, UtimensSetsTheTimesTheVolumeKeeps) {
    ASSERT_EQ(WritePath(OnMount("t.txt"), "x"), 0);
    const timespec times[2] = {{1600000000, 123456700}, {1500000000, 987654300}};
    ASSERT_EQ(utimensat(AT_FDCWD, OnMount("t.txt").c_str(), times, 0), 0) << std::strerror(errno);
    struct stat after {};
    ASSERT_EQ(stat(OnMount("t.txt").c_str(), &after), 0);
    EXPECT_TRUE(after.st_atim == times[0]);
    EXPECT_TRUE(after.st_mtim == times[1]);

    HANDLE handle = OpenFile(u"t.txt", GENERIC_READ);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    FILE_BASIC_INFO basic{};
    ASSERT_TRUE(GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic)));
    CloseHandle(handle);
    int64_t expected = 0;
    ASSERT_TRUE(fuse::FileTimeFromTimespec(times[1], expected));
    EXPECT_EQ(basic.LastWriteTime.QuadPart, expected);

    // "Now" is the machine's clock; a time a FILETIME cannot hold is refused.
    platform::clock::Advance(5s);
    ASSERT_EQ(utimensat(AT_FDCWD, OnMount("t.txt").c_str(), nullptr, 0), 0);
    ASSERT_EQ(stat(OnMount("t.txt").c_str(), &after), 0);
    EXPECT_TRUE(after.st_mtim == TimespecOf(SystemNow()));
    const timespec ancient[2] = {{-20000000000LL, 0}, {-20000000000LL, 0}};
    EXPECT_EQ(ErrnoOf(utimensat(AT_FDCWD, OnMount("t.txt").c_str(), ancient, 0)), EINVAL);
}

TEST_F(FuseFiles, ReaddirListsEveryEntryAcrossManyAnswers) {
    // Long names, so that the listing takes several answers of the volume and of the front.
    std::set<std::string> expected = {".", ".."};
    for (int i = 0; i < 300; ++i) {
        std::string name = "entry-" + std::to_string(i) + "-" + std::string(120, static_cast<char>('a' + i % 26));
        if (i % 10 == 0) {
            ASSERT_EQ(mkdir(OnMount(name).c_str(), 0755), 0);
        } else {
            ASSERT_EQ(WritePath(OnMount(name), ""), 0);
        }
        expected.insert(name);
    }
    std::vector<std::string> names = Names(OnMount());
    EXPECT_EQ(names.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");

    // Types come with the entries; a listing that goes back starts over where it is asked to.
    DIR* directory = opendir(OnMount().c_str());
    ASSERT_NE(directory, nullptr);
    long middle = 0;
    std::string atMiddle;
    int seen = 0;
    while (dirent* entry = readdir(directory)) {
        std::string name = entry->d_name;
        if (name.starts_with("entry-")) {
            int number = std::stoi(name.substr(6));
            EXPECT_EQ(entry->d_type, number % 10 == 0 ? DT_DIR : DT_REG) << name;
        }
        if (++seen == 150) {
            middle = telldir(directory);
        }
        if (seen == 151) {
            atMiddle = name;
        }
    }
    seekdir(directory, middle);
    dirent* again = readdir(directory);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again->d_name), atMiddle);
    rewinddir(directory);
    again = readdir(directory);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again->d_name), ".");
    closedir(directory);

    // The volume lists the same names.
    auto listed = List(u"*");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->size(), 300u);
}

TEST_F(FuseFiles, RenameReplacesUnlessToldNotTo) {
    ASSERT_EQ(WritePath(OnMount("source"), "new"), 0);
    ASSERT_EQ(WritePath(OnMount("target"), "old"), 0);
    ASSERT_EQ(rename(OnMount("source").c_str(), OnMount("target").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(ReadPath(OnMount("target")), "new");
    EXPECT_EQ(ReadPath(OnMount("source")), std::nullopt);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(GetFile(u"target"), "new");

    ASSERT_EQ(WritePath(OnMount("other"), "other"), 0);
    EXPECT_EQ(ErrnoOf(renameat2(AT_FDCWD, OnMount("other").c_str(), AT_FDCWD, OnMount("target").c_str(),
                                RENAME_NOREPLACE)),
              EEXIST);
    EXPECT_EQ(ReadPath(OnMount("other")), "other");
    EXPECT_EQ(ReadPath(OnMount("target")), "new");
    EXPECT_EQ(ErrnoOf(renameat2(AT_FDCWD, OnMount("other").c_str(), AT_FDCWD, OnMount("target").c_str(),
                                RENAME_EXCHANGE)),
              EINVAL);
    ASSERT_EQ(renameat2(AT_FDCWD, OnMount("other").c_str(), AT_FDCWD, OnMount("fresh").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(ReadPath(OnMount("fresh")), "other");

    // A directory moves with what it holds, and what the kernel knew below it follows.
    ASSERT_EQ(mkdir(OnMount("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(OnMount("d1/sub").c_str(), 0755), 0);
    ASSERT_EQ(WritePath(OnMount("d1/sub/f"), "deep"), 0);
    int inside = open(OnMount("d1/sub").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(inside, 0);
    ASSERT_EQ(rename(OnMount("d1").c_str(), OnMount("d2").c_str()), 0);
    EXPECT_EQ(ReadPath(OnMount("d2/sub/f")), "deep");
    EXPECT_EQ(ErrnoOf(access(OnMount("d1").c_str(), F_OK)), ENOENT);
    // Through the directory opened before the move: its number now names the new path.
    int fd = openat(inside, "f", O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char text[8] = {};
    EXPECT_EQ(read(fd, text, sizeof(text)), 4);
    EXPECT_STREQ(text, "deep");
    close(fd);
    ASSERT_EQ(WritePath(OnMount("d2/sub/g"), "made through the moved directory"), 0);
    close(inside);
    EXPECT_EQ(GetFile(u"d2\\sub\\g"), "made through the moved directory");
}

TEST_F(FuseFiles, UnlinkRmdirAndMkdir) {
    ASSERT_EQ(mkdir(OnMount("d").c_str(), 0755), 0);
    EXPECT_EQ(ErrnoOf(mkdir(OnMount("d").c_str(), 0755)), EEXIST);
    ASSERT_EQ(WritePath(OnMount("d/f"), "x"), 0);
    EXPECT_EQ(ErrnoOf(rmdir(OnMount("d").c_str())), ENOTEMPTY);
    EXPECT_EQ(ErrnoOf(unlink(OnMount("d/missing").c_str())), ENOENT);
    EXPECT_EQ(ErrnoOf(mkdir(OnMount("nowhere/d").c_str(), 0755)), ENOENT);
    ASSERT_EQ(unlink(OnMount("d/f").c_str()), 0);
    EXPECT_EQ(ErrnoOf(access(OnMount("d/f").c_str(), F_OK)), ENOENT);
    ASSERT_EQ(rmdir(OnMount("d").c_str()), 0);
    EXPECT_EQ(AttributesOf(u"d"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(static_cast<memfs::Memfs&>(*fs_).UsedBytes(), 0u);
}

TEST_F(FuseFiles, AFileDeletedWhileOpenStaysUsableThroughItsDescriptor) {
    ASSERT_EQ(WritePath(OnMount("open.txt"), "still here"), 0);
    int fd = open(OnMount("open.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(OnMount("open.txt").c_str()), 0);
    char text[16] = {};
    EXPECT_EQ(pread(fd, text, sizeof(text), 0), 10);
    EXPECT_STREQ(text, "still here");
    EXPECT_EQ(pwrite(fd, "!", 1, 10), 1);
    struct stat attributes {};
    ASSERT_EQ(fstat(fd, &attributes), 0);
    EXPECT_EQ(attributes.st_size, 11);
    // Until the last handle closes, the volume keeps the name, and refuses to open it.
    EXPECT_EQ(ReadPath(OnMount("open.txt")), std::nullopt);
    EXPECT_EQ(errno, EACCES);
    close(fd);
    EXPECT_EQ(ErrnoOf(access(OnMount("open.txt").c_str(), F_OK)), ENOENT);
    EXPECT_EQ(AttributesOf(u"open.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FuseFiles, TruncateShrinksAndGrowsWithZeros) {
    ASSERT_EQ(WritePath(OnMount("t"), "0123456789"), 0);
    ASSERT_EQ(truncate(OnMount("t").c_str(), 4), 0) << std::strerror(errno);
    EXPECT_EQ(ReadPath(OnMount("t")), "0123");
    ASSERT_EQ(truncate(OnMount("t").c_str(), 8), 0);
    EXPECT_EQ(ReadPath(OnMount("t")), std::string("0123\0\0\0\0", 8));

    int fd = open(OnMount("t").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 2), 0);
    struct stat attributes {};
    ASSERT_EQ(fstat(fd, &attributes), 0);
    EXPECT_EQ(attributes.st_size, 2);
    close(fd);
    EXPECT_EQ(GetFile(u"t"), "01");

    // O_TRUNC empties the file as it opens.
    fd = open(OnMount("t").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &attributes), 0);
    EXPECT_EQ(attributes.st_size, 0);
    close(fd);
    EXPECT_EQ(GetFile(u"t"), "");
}

TEST_F(FuseFiles, AppendWritesAtTheEndTheVolumeHasNow) {
    ASSERT_EQ(WritePath(OnMount("log"), "one\n"), 0);
    int fd = open(OnMount("log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "two\n", 4), 4);
    // A program of the simulated machine makes the file longer behind the kernel's back.
    HANDLE handle = OpenFile(u"log", FILE_APPEND_DATA);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteAll(handle, "three from windows\n"));
    CloseHandle(handle);
    ASSERT_EQ(write(fd, "four\n", 5), 5);
    close(fd);
    EXPECT_EQ(ReadPath(OnMount("log")), "one\ntwo\nthree from windows\nfour\n");
}

TEST_F(FuseFiles, ChmodMapsTheOwnersWriteBitToTheReadOnlyAttribute) {
    ASSERT_EQ(WritePath(OnMount("r"), "data"), 0);
    ASSERT_EQ(chmod(OnMount("r").c_str(), 0444), 0) << std::strerror(errno);
    struct stat attributes {};
    ASSERT_EQ(stat(OnMount("r").c_str(), &attributes), 0);
    EXPECT_EQ(attributes.st_mode, S_IFREG | 0444);
    EXPECT_NE(AttributesOf(u"r") & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(WritePath(OnMount("r"), "more", O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ReadPath(OnMount("r")), "data");

    ASSERT_EQ(chmod(OnMount("r").c_str(), 0644), 0);
    EXPECT_EQ(AttributesOf(u"r") & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(WritePath(OnMount("r"), "more", O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(ReadPath(OnMount("r")), "datamore");

    // A file made without the write bit is written (and flushed) through the descriptor that made
    // it, and is read-only after; an unlink removes it all the same, as in a Linux directory.
    int fd = open(OnMount("made-read-only").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0444);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, "kept", 4), 4);
    EXPECT_EQ(fsync(fd), 0) << std::strerror(errno);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(GetFile(u"made-read-only"), "kept");
    EXPECT_NE(AttributesOf(u"made-read-only") & FILE_ATTRIBUTE_READONLY, 0u);
    ASSERT_EQ(unlink(OnMount("made-read-only").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(AttributesOf(u"made-read-only"), INVALID_FILE_ATTRIBUTES);

    // Owners other than the one shown are refused; the same one is accepted.
    EXPECT_EQ(ErrnoOf(chown(OnMount("r").c_str(), getuid(), getgid())), 0);
    EXPECT_EQ(ErrnoOf(chown(OnMount("r").c_str(), getuid() + 1, static_cast<gid_t>(-1))), EPERM);
}

TEST_F(FuseFiles, StatfsReportsTheVolumesSpace) {
    ASSERT_EQ(WritePath(OnMount("space"), Pattern(100000, 3)), 0);
    struct statvfs volume {};
    ASSERT_EQ(statvfs(OnMount().c_str(), &volume), 0) << std::strerror(errno);
    ULARGE_INTEGER available{}, total{}, free{};
    std::u16string root = OnVolume(u"");
    ASSERT_TRUE(GetDiskFreeSpaceExW(Wide(root), &available, &total, &free));
    EXPECT_EQ(volume.f_frsize, 4096u);
    EXPECT_EQ(volume.f_blocks, total.QuadPart / 4096);
    EXPECT_EQ(volume.f_bfree, free.QuadPart / 4096);
    EXPECT_EQ(volume.f_bavail, available.QuadPart / 4096);
    EXPECT_LT(volume.f_bfree, volume.f_blocks);
    EXPECT_EQ(volume.f_namemax, 255u);
}

TEST_F(FuseFiles, NamesTheVolumeCannotHoldAreRefused) {
    struct Case {
        std::string Name;
        int Error;
    };
    const Case cases[] = {
        {"colon:stream", EINVAL},  {"back\\slash", EINVAL}, {"star*", EINVAL},
        {"what?", EINVAL},         {"pipe|", EINVAL},       {"quote\"", EINVAL},
        {"less<", EINVAL},         {"control\x01", EINVAL}, {"bad\xff" "utf8", EILSEQ},
        {std::string(256, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(WritePath(OnMount(c.Name), "x"), -1) << c.Name;
        EXPECT_EQ(errno, c.Error) << c.Name;
        if (c.Error != ENAMETOOLONG) {
            // Such a name cannot be there, so a program that only looks for it is told so.
            struct stat attributes;
            EXPECT_EQ(ErrnoOf(stat(OnMount(c.Name).c_str(), &attributes)), ENOENT) << c.Name;
        }
    }
    // Nothing was made: an empty root lists nothing.
    auto made = List(u"*");
    EXPECT_TRUE(!made.has_value() || made->empty()) << Narrow(made->front());

    // Any other name is the volume's, in UTF-16; names with trailing dots and spaces are kept.
    const std::string unusual[] = {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "dots...", "space ",
                                   std::string(255, 'm')};
    for (const std::string& name : unusual) {
        ASSERT_EQ(WritePath(OnMount(name), name), 0) << name << ": " << std::strerror(errno);
        EXPECT_EQ(ReadPath(OnMount(name)), name);
    }
    std::vector<std::string> names = Names(OnMount());
    for (const std::string& name : unusual) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    EXPECT_EQ(GetFile(u"h\u00e9llo \u65e5\u672c \U0001F600"), unusual[0]);
}

}  // namespace
}  // namespace vintafs::test
