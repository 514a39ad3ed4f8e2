// Stat records, times and modes of the volume's files.

#include "tools/fuse/attributes.h"

#include <limits>

namespace vintafs::fuse {
namespace {

// A FILETIME counts 100 ns units, so ten million of them make one second, and a sub-second
// remainder becomes nanoseconds by multiplying it by 100.
constexpr int64_t kUnitsPerSecond = 10000000;

// Joins the two 32-bit halves into one count of 100 ns units, with the high word above the low
// word.
int64_t FileTimeOf(const FILETIME& time) {
    return static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

}  // namespace

timespec TimespecFromFileTime(int64_t fileTime) {
    int64_t units = fileTime - kUnixEpochAsFileTime;
    int64_t seconds = units / kUnitsPerSecond;
    int64_t rest = units % kUnitsPerSecond;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder; borrowing
    // one second keeps tv_nsec within 0..999999999. For example, units -5 gives seconds 0 and rest
    // -5, which become seconds -1, rest 9999995 and tv_nsec 999999500.
    if (rest < 0) {
        rest += kUnitsPerSecond;
        seconds -= 1;
    }
    timespec out{};
    out.tv_sec = static_cast<time_t>(seconds);
    out.tv_nsec = static_cast<long>(rest * 100);
    return out;
}

bool FileTimeFromTimespec(const timespec& time, int64_t& fileTime) {
    // The largest second count whose units, added to the epoch together with at most 9999999 units
    // of nanoseconds, still fit an int64; the extra -1 leaves room for that sub-second part.
    constexpr int64_t kMaxSeconds = (std::numeric_limits<int64_t>::max() - kUnixEpochAsFileTime) / kUnitsPerSecond - 1;
    // An earlier second count would give a FILETIME before 1601, which is negative.
    constexpr int64_t kMinSeconds = -(kUnixEpochAsFileTime / kUnitsPerSecond);
    int64_t seconds = time.tv_sec;
    if (seconds > kMaxSeconds || seconds < kMinSeconds || time.tv_nsec < 0 || time.tv_nsec >= 1000000000) {
        return false;
    }
    // Nanoseconds are truncated to whole 100 ns units, so 150 ns becomes 1 unit.
    fileTime = kUnixEpochAsFileTime + seconds * kUnitsPerSecond + time.tv_nsec / 100;
    return fileTime >= 0;
}

mode_t ModeFromAttributes(DWORD attributes, const Appearance& appearance) {
    const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Only the permission, set-id and sticky bits of the configured mode survive; the type bits
    // come from the attributes alone.
    mode_t mode = (directory ? appearance.DirectoryMode : appearance.FileMode) & 07777;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        // Read-only clears every write bit, so 0644 becomes 0444.
        mode &= ~mode_t(0222);
    }
    return mode | (directory ? S_IFDIR : S_IFREG);
}

void StatFromInformation(const BY_HANDLE_FILE_INFORMATION& information, const Appearance& appearance,
                         struct stat& out) {
    out = {};
    out.st_mode = ModeFromAttributes(information.dwFileAttributes, appearance);
    // A volume that reports zero links still shows one link.
    out.st_nlink = information.nNumberOfLinks != 0 ? information.nNumberOfLinks : 1;
    out.st_uid = appearance.Uid;
    out.st_gid = appearance.Gid;
    const uint64_t size = (uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
    out.st_size = static_cast<off_t>(size);
    // Rounds up to whole 512-byte blocks: 1 or 512 bytes give 1 block, and 513 bytes give 2.
    out.st_blocks = static_cast<blkcnt_t>((size + 511) / 512);
    out.st_blksize = 4096;
    out.st_ino = static_cast<ino_t>((uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow);
    out.st_atim = TimespecFromFileTime(FileTimeOf(information.ftLastAccessTime));
    out.st_mtim = TimespecFromFileTime(FileTimeOf(information.ftLastWriteTime));
    out.st_ctim = out.st_mtim;
}

void StatFromBasic(const FILE_BASIC_INFO& basic, const FILE_STANDARD_INFO& standard, uint64_t index,
                   const Appearance& appearance, struct stat& out) {
    BY_HANDLE_FILE_INFORMATION information{};
    information.dwFileAttributes = basic.FileAttributes;
    // A LARGE_INTEGER is split into a FILETIME's {low, high} pair, which FileTimeOf joins back
    // into one count.
    information.ftLastAccessTime = {basic.LastAccessTime.LowPart, static_cast<DWORD>(basic.LastAccessTime.HighPart)};
    information.ftLastWriteTime = {basic.LastWriteTime.LowPart, static_cast<DWORD>(basic.LastWriteTime.HighPart)};
    information.ftCreationTime = {basic.CreationTime.LowPart, static_cast<DWORD>(basic.CreationTime.HighPart)};
    information.nFileSizeLow = standard.EndOfFile.LowPart;
    information.nFileSizeHigh = static_cast<DWORD>(standard.EndOfFile.HighPart);
    information.nNumberOfLinks = standard.NumberOfLinks;
    // The 64-bit index is split into the two DWORDs that StatFromInformation joins again for
    // st_ino.
    information.nFileIndexLow = static_cast<DWORD>(index);
    information.nFileIndexHigh = static_cast<DWORD>(index >> 32);
    StatFromInformation(information, appearance, out);
}

}  // namespace vintafs::fuse
