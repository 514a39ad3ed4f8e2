// The FUSE front's conversions, without a mount: names between UTF-8 and UTF-16, volume prefixes,
// times, modes, the error table and the table of inode numbers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "tools/fuse/attributes.h"
#include "tools/fuse/errors.h"
#include "tools/fuse/names.h"
#include "tools/fuse/nodes.h"

namespace vintafs::fuse {
namespace {

// Tests the FUSE front's pure conversions, with no mount and no volume. A UTF-8 path component is
// checked and appended to a UTF-16 path, or refused with an errno that leaves the path as it was,
// and NameToHost goes back the other way. Volume names become verbatim prefixes, FILETIMEs and
// timespecs convert in both directions, attributes become modes and stat fields, and Win32 errors
// map to errno through one table. A NodeTable hands out inode numbers that live while the kernel's
// lookups or their children hold them, and it follows renames and unlinks.
TEST(FuseNames, ComponentsBecomeUtf16OrAreRefused) {
    struct Case {
        std::string Name;
        int Error;
        std::u16string Expected;
    };
    // The length limit counts UTF-16 units, not bytes: 127 'x' plus an emoji is 127+2 = 129 units
    // and passes, while 254+2 = 256 units is refused like 256 'x'. A lone surrogate written as
    // three bytes is taken, but a valid pair spelled as two such halves is refused, so each name
    // has a single UTF-8 spelling; a tab is refused while DEL (0x7f) passes.
    const Case cases[] = {
        {"plain.txt", 0, u"plain.txt"},
        {"caf\xc3\xa9", 0, u"caf\u00e9"},
        {"\xe6\x97\xa5", 0, u"\u65e5"},
        {"\xf0\x9f\x98\x80", 0, u"\U0001F600"},
        {"trailing. ", 0, u"trailing. "},
        {"\xed\xa0\x80", 0, std::u16string(1, char16_t(0xD800))},  // a lone surrogate, as NameToHost writes it
        {"", EINVAL, u""},
        {".", EINVAL, u""},
        {"..", EINVAL, u""},
        {"a:b", EINVAL, u""},
        {"a\\b", EINVAL, u""},
        {"a/b", EINVAL, u""},
        {"a*b", EINVAL, u""},
        {"a?b", EINVAL, u""},
        {"a\"b", EINVAL, u""},
        {"a<b", EINVAL, u""},
        {"a>b", EINVAL, u""},
        {"a|b", EINVAL, u""},
        {"tab\tname", EINVAL, u""},
        {"\x7f", 0, u"\x7f"},
        {"\xff", EILSEQ, u""},
        {"\xc3", EILSEQ, u""},                          // cut short
        {"\xc0\xaf", EILSEQ, u""},                      // overlong "/"
        {"\xf4\x90\x80\x80", EILSEQ, u""},              // past U+10FFFF
        {"\xed\xa0\xbd\xed\xb8\x80", EILSEQ, u""},      // a pair written as two halves
        {std::string(255, 'x'), 0, std::u16string(255, u'x')},
        {std::string(256, 'x'), ENAMETOOLONG, u""},
        {std::string(127, 'x') + "\xf0\x9f\x98\x80", 0, std::u16string(127, u'x') + u"\U0001F600"},
        {std::string(254, 'x') + "\xf0\x9f\x98\x80", ENAMETOOLONG, u""},  // 256 units
    };
    for (const Case& c : cases) {
        // The output starts non-empty so the check shows that the name is appended after what is
        // there, and that a refused name (empty Expected) leaves it untouched.
        std::u16string out = u"\\\\?\\M:\\dir\\";
        const std::u16string before = out;
        EXPECT_EQ(AppendVolumeName(c.Name, out), c.Error) << c.Name;
        EXPECT_EQ(out, before + c.Expected) << c.Name;
    }
}

TEST(FuseNames, VolumeNamesRoundTripThroughUtf8) {
    // Some of these are not valid UTF-16: a lone high surrogate, a lone low one, and a low-high
    // pair in the wrong order. Each must still map to its own Linux name and come back unchanged.
    const std::u16string names[] = {
        u"plain", u"caf\u00e9", u"\U0001F600 face", std::u16string(1, char16_t(0xD800)) + u"x",
        u"x" + std::u16string(1, char16_t(0xDFFF)), std::u16string{char16_t(0xDC00), char16_t(0xD800)},
    };
    std::set<std::string> seen;
    for (const std::u16string& name : names) {
        std::string host;
        NameToHost(name, host);
        // A duplicate host name would make two volume files indistinguishable through the mount.
        EXPECT_TRUE(seen.insert(host).second) << "two names share one Linux name";
        std::u16string back;
        EXPECT_EQ(AppendVolumeName(host, back), 0);
        EXPECT_EQ(back, name);
    }
    std::string host;
    // A proper surrogate pair becomes the ordinary four-byte UTF-8 sequence, not two three-byte
    // halves.
    NameToHost(u"\U0001F600", host);
    EXPECT_EQ(host, "\xf0\x9f\x98\x80");
}

TEST(FuseNames, VolumesBecomeVerbatimPrefixes) {
    struct Case {
        std::u16string Volume;
        bool Valid;
        std::u16string Prefix;
    };
    // A trailing backslash is dropped, "\\.\" turns into "\\?\", and a UNC share gains "UNC\". A
    // drive-relative "M:name", a bare "\\?\" and a digit in place of a letter are refused.
    const Case cases[] = {
        {u"M", true, u"\\\\?\\M:"},
        {u"M:", true, u"\\\\?\\M:"},
        {u"m:\\", true, u"\\\\?\\m:"},
        {u"C:\\mnt\\vol\\", true, u"\\\\?\\C:\\mnt\\vol"},
        {u"\\\\?\\Volume{0123}\\", true, u"\\\\?\\Volume{0123}"},
        {u"\\\\.\\M:", true, u"\\\\?\\M:"},
        {u"\\\\server\\share", true, u"\\\\?\\UNC\\server\\share"},
        {u"", false, u""},
        {u"M:name", false, u""},
        {u"relative\\path", false, u""},
        {u"\\\\?\\", false, u""},
        {u"1", false, u""},
    };
    for (const Case& c : cases) {
        std::u16string prefix;
        EXPECT_EQ(VolumePrefix(c.Volume, prefix), c.Valid);
        if (c.Valid) {
            EXPECT_EQ(prefix, c.Prefix);
        }
    }
}

TEST(FuseTimes, FileTimesAndUnixTimesConvertBothWays) {
    struct Case {
        int64_t FileTime;
        timespec Unix;
    };
    // A FILETIME counts 100 ns ticks, so one tick past the Unix epoch is 100 ns. One tick before
    // it borrows a second, giving -1 s + 999999900 ns. 17000000000000000 ticks are 1700000000 s,
    // and 1234567 ticks are 123456700 ns. FILETIME 0 lies 11644473600 s before the Unix epoch.
    const Case cases[] = {
        {kUnixEpochAsFileTime, {0, 0}},
        {kUnixEpochAsFileTime + 1, {0, 100}},
        {kUnixEpochAsFileTime - 1, {-1, 999999900}},
        {kUnixEpochAsFileTime + 17000000000000000LL + 1234567, {1700000000, 123456700}},
        {0, {-11644473600LL, 0}},
    };
    for (const Case& c : cases) {
        timespec unix = TimespecFromFileTime(c.FileTime);
        EXPECT_EQ(unix.tv_sec, c.Unix.tv_sec) << c.FileTime;
        EXPECT_EQ(unix.tv_nsec, c.Unix.tv_nsec) << c.FileTime;
        int64_t back = -1;
        ASSERT_TRUE(FileTimeFromTimespec(c.Unix, back));
        EXPECT_EQ(back, c.FileTime);
    }
    // Nanoseconds below 100 are cut; times a FILETIME cannot hold are refused.
    int64_t fileTime = 0;
    // Here 5 s is 50000000 ticks and 199 ns is 1 tick with 99 ns cut, so the result is the epoch
    // plus 50000001.
    ASSERT_TRUE(FileTimeFromTimespec({5, 199}, fileTime));
    EXPECT_EQ(fileTime, kUnixEpochAsFileTime + 50000001);
    // These three are refused for different reasons: one second before FILETIME 0, a tv_nsec of a
    // full second, and a second count whose tick value overflows int64.
    EXPECT_FALSE(FileTimeFromTimespec({-11644473601LL, 0}, fileTime));
    EXPECT_FALSE(FileTimeFromTimespec({0, 1000000000}, fileTime));
    EXPECT_FALSE(FileTimeFromTimespec({INT64_MAX / 2, 0}, fileTime));
}

TEST(FuseTimes, ModesFollowTheReadOnlyAttribute) {
    Appearance looks;
    looks.FileMode = 0640;
    looks.DirectoryMode = 0750;
    // The read-only attribute clears only the write bits, so 0640 becomes 0440 and 0750 becomes
    // 0550; file type and execute bits stay.
    EXPECT_EQ(ModeFromAttributes(FILE_ATTRIBUTE_NORMAL, looks), mode_t(S_IFREG | 0640));
    EXPECT_EQ(ModeFromAttributes(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, looks), mode_t(S_IFREG | 0440));
    EXPECT_EQ(ModeFromAttributes(FILE_ATTRIBUTE_DIRECTORY, looks), mode_t(S_IFDIR | 0750));
    EXPECT_EQ(ModeFromAttributes(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY, looks), mode_t(S_IFDIR | 0550));

    BY_HANDLE_FILE_INFORMATION information{};
    information.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    information.nFileSizeHigh = 1;
    information.nFileSizeLow = 513;
    information.nFileIndexHigh = 2;
    information.nFileIndexLow = 3;
    information.nNumberOfLinks = 0;
    // The last-write time sits exactly at the Unix epoch, so st_mtim must come out as 0 seconds.
    information.ftLastWriteTime = {static_cast<DWORD>(kUnixEpochAsFileTime), static_cast<DWORD>(kUnixEpochAsFileTime >> 32)};
    struct stat out;
    StatFromInformation(information, looks, out);
    // Size joins the high and low halves into 2^32 + 513. st_blocks counts 512-byte units rounded
    // up, st_ino is built from the two file-index halves, and a link count of 0 is reported as 1.
    EXPECT_EQ(out.st_size, (off_t{1} << 32) + 513);
    EXPECT_EQ(out.st_blocks, ((blkcnt_t{1} << 32) + 513 + 511) / 512);
    EXPECT_EQ(out.st_ino, (ino_t{2} << 32) + 3);
    EXPECT_EQ(out.st_nlink, 1u);
    EXPECT_EQ(out.st_mtim.tv_sec, 0);
}

TEST(FuseErrors, TheTableMapsEachErrorOnceAndNeverToEnosys) {
    std::set<DWORD> seen;
    // Every entry must be unique, must map to a nonzero errno, and must be exactly what
    // ErrnoFromWin32 returns for that error.
    for (const ErrnoEntry& entry : ErrnoTable()) {
        EXPECT_TRUE(seen.insert(entry.Error).second) << "error " << entry.Error << " is in the table twice";
        EXPECT_NE(entry.Errno, 0) << entry.Error;
        // The kernel would take ENOSYS as "this file system never does that".
        EXPECT_NE(entry.Errno, ENOSYS) << entry.Error;
        EXPECT_EQ(ErrnoFromWin32(entry.Error), entry.Errno);
    }
    struct Case {
        DWORD Error;
        int Errno;
    };
    // Errors missing from the table, including values outside any known range, fall back to EIO,
    // and success maps to 0.
    const Case cases[] = {
        {ERROR_SUCCESS, 0},
        {ERROR_FILE_NOT_FOUND, ENOENT},
        {ERROR_PATH_NOT_FOUND, ENOENT},
        {ERROR_SHARING_VIOLATION, EBUSY},
        {ERROR_LOCK_VIOLATION, EAGAIN},
        {ERROR_ACCESS_DENIED, EACCES},
        {ERROR_ALREADY_EXISTS, EEXIST},
        {ERROR_FILE_EXISTS, EEXIST},
        {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
        {ERROR_DIRECTORY, ENOTDIR},
        {ERROR_DISK_FULL, ENOSPC},
        {ERROR_WRITE_PROTECT, EROFS},
        {ERROR_OPERATION_ABORTED, EINTR},
        {ERROR_INVALID_FUNCTION, EOPNOTSUPP},
        {ERROR_MR_MID_NOT_FOUND, EIO},  // an error the table lacks
        {0xFFFF, EIO},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrnoFromWin32(c.Error), c.Errno) << c.Error;
    }
}

TEST(FuseNodes, NumbersLiveWhileLookedUpOrHoldingChildren) {
    NodeTable nodes;
    // Each Look of a name counts one kernel lookup, and a repeated name returns the same number. A
    // parent the table does not know yields 0.
    const uint64_t a = nodes.Look(NodeTable::kRoot, u"a");
    const uint64_t b = nodes.Look(a, u"b");
    EXPECT_EQ(nodes.Look(NodeTable::kRoot, u"a"), a);  // a second lookup of a known name
    EXPECT_EQ(nodes.Look(12345, u"x"), 0u);             // a directory the table does not know
    std::u16string path;
    ASSERT_TRUE(nodes.AppendPath(b, path));
    EXPECT_EQ(path, u"\\a\\b");
    EXPECT_EQ(nodes.Count(), 3u);

    // "a" was looked up twice: it stays after one forget, and while "b" names it.
    nodes.Forget(a, 1);
    nodes.Forget(a, 1);
    path.clear();
    ASSERT_TRUE(nodes.AppendPath(b, path));
    EXPECT_EQ(path, u"\\a\\b");
    nodes.Forget(b, 1);
    EXPECT_EQ(nodes.Count(), 1u);
    path.clear();
    EXPECT_FALSE(nodes.AppendPath(a, path));
    // Numbers are not reused.
    EXPECT_GT(nodes.Look(NodeTable::kRoot, u"a"), b);
}

TEST(FuseNodes, RenamesMoveWhatIsBelowAndUnlinksLeaveNumbersWithoutNames) {
    NodeTable nodes;
    const uint64_t dir = nodes.Look(NodeTable::kRoot, u"dir");
    const uint64_t file = nodes.Look(dir, u"file");
    const uint64_t other = nodes.Look(NodeTable::kRoot, u"other");
    const uint64_t target = nodes.Look(NodeTable::kRoot, u"target");

    // Renaming a directory carries its children with it, so the path of "file" follows the new
    // name.
    nodes.Rename(NodeTable::kRoot, u"dir", NodeTable::kRoot, u"moved");
    std::u16string path;
    ASSERT_TRUE(nodes.AppendPath(file, path));
    EXPECT_EQ(path, u"\\moved\\file");
    EXPECT_EQ(nodes.Look(NodeTable::kRoot, u"moved"), dir);

    // A rename over a known name: the old file keeps its number but no name.
    nodes.Rename(NodeTable::kRoot, u"other", NodeTable::kRoot, u"target");
    // "other" now answers to "target", while the node formerly named "target" keeps its number but
    // has no path until it is forgotten.
    path.clear();
    ASSERT_TRUE(nodes.AppendPath(other, path));
    EXPECT_EQ(path, u"\\target");
    path.clear();
    EXPECT_FALSE(nodes.AppendPath(target, path));
    nodes.Forget(target, 1);

    // An unlinked node loses its name, and a new lookup of the same name gets a fresh number
    // instead of reviving the old one.
    nodes.Unlink(dir, u"file");
    path.clear();
    EXPECT_FALSE(nodes.AppendPath(file, path));
    const uint64_t fresh = nodes.Look(dir, u"file");
    EXPECT_NE(fresh, file);
    nodes.Forget(file, 1);
    nodes.Forget(fresh, 1);
    // "dir" was looked up twice, once directly and once through "moved", so it needs a forget
    // count of 2 before only the root remains.
    nodes.Forget(dir, 2);
    nodes.Forget(other, 1);
    EXPECT_EQ(nodes.Count(), 1u);
}

}  // namespace
}  // namespace vintafs::fuse
