// Names: the kernel hands the front names as bytes, which it takes as UTF-8; the volume's names are
// UTF-16. Every name the front passes to the volume is a "\\?\" name, so that it reaches the volume
// as it is (no separators, dots or spaces are reinterpreted on the way).
#pragma once

#include <string>
#include <string_view>

namespace vintafs::fuse {

// The longest name of one path component a volume holds, in UTF-16 units.
inline constexpr size_t kMaxComponentLength = 255;

// Appends the UTF-16 form of one component of a Linux path to `out`. Returns 0, or the errno that
// refuses it (and leaves `out` as it was):
//   EINVAL        an empty name, "." or "..", or a name with a character no volume of the system
//                 holds: the controls U+0001 to U+001F and " * / : < > ? \ |
//   EILSEQ        bytes that are not UTF-8 (a surrogate code point written as a three-byte sequence
//                 is taken, for the names NameToHost writes so)
//   ENAMETOOLONG  more than kMaxComponentLength UTF-16 units
int AppendVolumeName(std::string_view name, std::u16string& out);

// The UTF-8 form of a volume's name, into `out`. A surrogate that is not half of a pair (a name that
// is not valid UTF-16) becomes the three-byte sequence of its code point, which AppendVolumeName
// takes back, so that every name of a listing can be opened again.
void NameToHost(std::u16string_view name, std::string& out);

// The "\\?\" prefix of the volume that `volume` names, to which "\a\b" paths are appended: a drive
// letter ("M", "M:", "M:\"), a folder it is mounted at ("C:\mnt\vol"), a "\\?\" or "\\.\" name
// ("\\?\Volume{...}\") or a network share ("\\server\share"). False for an empty or relative name.
bool VolumePrefix(std::u16string_view volume, std::u16string& prefix);

}  // namespace vintafs::fuse
