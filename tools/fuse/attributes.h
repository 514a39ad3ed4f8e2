// What a Linux program sees of a file of the volume: its stat record made from the file's
// information, and the times and modes that travel back.
//
//   st_mode   S_IFDIR with the directory mode for FILE_ATTRIBUTE_DIRECTORY, else S_IFREG with the
//             file mode; FILE_ATTRIBUTE_READONLY takes the write bits away. The modes are the
//             front's options (0755 and 0644 by default): a volume keeps no other permission bits.
//   st_uid, st_gid   the front's options (by default the user and group the front runs as)
//   st_size   the end of file; st_blocks the size in 512-byte blocks, rounded up
//   st_nlink  the number of links the volume reports (at least 1)
//   st_ino    the volume's file index, when it has one
//   times     last access and last write as the volume keeps them, to the 100 ns; the change
//             time is the last write time (the record of GetFileInformationByHandle has no other)
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "client/win32.h"

namespace vintafs::fuse {

// 1970-01-01 00:00:00 UTC as a FILETIME (100 ns units since 1601-01-01).
inline constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;

// A FILETIME as a Unix time, rounding towards the past (times before 1970 are negative).
timespec TimespecFromFileTime(int64_t fileTime);
// A Unix time as a FILETIME, nanoseconds cut to 100 ns units; false for a time a FILETIME cannot
// hold (before 1601, or so far after that it would not fit).
bool FileTimeFromTimespec(const timespec& time, int64_t& fileTime);

// How a volume's files look to Linux programs.
struct Appearance {
    mode_t FileMode = 0644;
    mode_t DirectoryMode = 0755;
    uid_t Uid = 0;
    gid_t Gid = 0;
};

// The permission bits and type of a file with these attributes.
mode_t ModeFromAttributes(DWORD attributes, const Appearance& appearance);

// The stat record of a file from GetFileInformationByHandle.
void StatFromInformation(const BY_HANDLE_FILE_INFORMATION& information, const Appearance& appearance,
                         struct stat& out);
// The same record from a file's basic and standard information (what GetFileInformationByHandleEx
// answers), with the file index known from elsewhere.
void StatFromBasic(const FILE_BASIC_INFO& basic, const FILE_STANDARD_INFO& standard, uint64_t index,
                   const Appearance& appearance, struct stat& out);

}  // namespace vintafs::fuse
