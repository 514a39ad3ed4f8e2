// Directory listings.

#include "directory.h"

#include <cstddef>
#include <cstring>

#include "wire.h"

namespace vintafs::detail {

namespace {

// Packs directory entries into a caller's buffer in the layout of each supported listing class.
// Begin must run before each answer, since it resets every counter and sets the matcher that Add
// dereferences. Add is then called once per entry of the listing: every entry advances the
// ordinal, and entries below the skip ordinal or not matching the pattern only advance it. Each
// other entry is written at the next 8-byte boundary, and the first field of the entry before it
// is set to the distance to it. Put writes fields through memcpy, so unaligned offsets are fine.
template <typename T>
void Put(uint8_t* entry, size_t offset, T value) {
    std::memcpy(entry + offset, &value, sizeof(value));
}

// Writes the fixed part of an entry of `informationClass` at `entry` (zeroed beforehand).
void WriteFixed(uint32_t informationClass, uint8_t* entry, const FileInfo& info, uint32_t nameLength) {
    using wire::FileDirectoryInformation;
    // This class carries only the name length besides the name, so no other field is written.
    if (informationClass == wire::kFileNamesInformation) {
        Put(entry, offsetof(wire::FileNamesInformation, FileNameLength), nameLength);
        return;
    }
    Put(entry, offsetof(FileDirectoryInformation, CreationTime), info.CreationTime);
    Put(entry, offsetof(FileDirectoryInformation, LastAccessTime), info.LastAccessTime);
    Put(entry, offsetof(FileDirectoryInformation, LastWriteTime), info.LastWriteTime);
    Put(entry, offsetof(FileDirectoryInformation, ChangeTime), info.ChangeTime);
    Put(entry, offsetof(FileDirectoryInformation, EndOfFile), static_cast<int64_t>(info.EndOfFile));
    Put(entry, offsetof(FileDirectoryInformation, AllocationSize), static_cast<int64_t>(info.AllocationSize));
    // A zero attribute set is reported as FILE_ATTRIBUTE_NORMAL, and this same value decides the
    // reparse-tag choice below.
    uint32_t attributes = info.FileAttributes != 0 ? info.FileAttributes : FILE_ATTRIBUTE_NORMAL;
    Put(entry, offsetof(FileDirectoryInformation, FileAttributes), attributes);
    Put(entry, offsetof(FileDirectoryInformation, FileNameLength), nameLength);
    // Every remaining class gets EaSize at the FileFullDirInformation offset, so their fixed
    // fields must share that layout up to EaSize.
    if (informationClass == wire::kFileDirectoryInformation) {
        return;
    }
    // EaSize: the reparse tag of a reparse point, else the extended attributes' size.
    uint32_t eaSize = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? info.ReparseTag : info.EaSize;
    Put(entry, offsetof(wire::FileFullDirInformation, EaSize), eaSize);
    // Only the two Id classes get a FileId; any other field stays zero from the caller's memset.
    if (informationClass == wire::kFileIdBothDirectoryInformation) {
        Put(entry, offsetof(wire::FileIdBothDirInformation, FileId), static_cast<int64_t>(info.IndexNumber));
    } else if (informationClass == wire::kFileIdFullDirectoryInformation) {
        Put(entry, offsetof(wire::FileIdFullDirInformation, FileId), static_cast<int64_t>(info.IndexNumber));
    }
}

// For example, 77 becomes 80 and 80 stays 80; a value within 7 of the uint32_t maximum wraps to a
// small number.
uint32_t RoundUp8(uint32_t value) {
    return (value + 7u) & ~7u;
}

}  // namespace

uint32_t EntryNameOffset(uint32_t informationClass) {
    switch (informationClass) {
    case wire::kFileDirectoryInformation:
        return offsetof(wire::FileDirectoryInformation, FileName);
    case wire::kFileFullDirectoryInformation:
        return offsetof(wire::FileFullDirInformation, FileName);
    case wire::kFileBothDirectoryInformation:
        return offsetof(wire::FileBothDirInformation, FileName);
    case wire::kFileNamesInformation:
        return offsetof(wire::FileNamesInformation, FileName);
    case wire::kFileIdBothDirectoryInformation:
        return offsetof(wire::FileIdBothDirInformation, FileName);
    case wire::kFileIdFullDirectoryInformation:
        return offsetof(wire::FileIdFullDirInformation, FileName);
    // An unknown class yields 0, which IsDirectoryClass reads as unsupported.
    default:
        return 0;
    }
}

bool IsDirectoryClass(uint32_t informationClass) {
    return EntryNameOffset(informationClass) != 0;
}

void DirectoryPacker::Begin(uint32_t informationClass, std::span<uint8_t> out, PatternMatcher& matcher,
                            uint32_t firstOrdinal, uint32_t skip, bool single, bool firstOfScan,
                            std::u16string* lastName) {
    class_ = informationClass;
    out_ = out;
    matcher_ = &matcher;
    ordinal_ = firstOrdinal;
    skip_ = skip;
    single_ = single;
    firstOfScan_ = firstOfScan;
    lastName_ = lastName;
    used_ = 0;
    next_ = 0;
    lastEntry_ = 0;
    count_ = 0;
    full_ = false;
    overflow_ = false;
}

bool DirectoryPacker::Add(std::u16string_view name, const FileInfo& info) {
    if (full_) {
        return false;
    }
    // The ordinal counts positions in the whole listing, not packed entries, so a later answer can
    // skip exactly the entries already given.
    auto take = [this, name]() {
        ++ordinal_;
        if (lastName_ != nullptr) {
            lastName_->assign(name);
        }
    };
    if (ordinal_ < skip_ || !matcher_->Matches(name)) {
        take();
        return true;
    }
    const uint32_t fixed = EntryNameOffset(class_);
    const auto nameBytes = static_cast<uint32_t>(name.size() * sizeof(char16_t));
    // The sum is 64-bit so that a very long name cannot wrap the comparison below.
    const uint64_t size = uint64_t{fixed} + nameBytes;
    const auto room = static_cast<uint32_t>(out_.size());
    // next_ can pass room after padding: with room 100 and used_ 98, next_ is 104, and nothing
    // more fits.
    if (next_ > room || room - next_ < size) {
        full_ = true;
        // FileNameLength still states the full name size, and the copy is rounded down to whole
        // code units.
        if (count_ == 0 && firstOfScan_ && room >= fixed) {
            // Even the first entry does not fit: its fixed part and as much name as fits.
            std::memset(out_.data(), 0, room);
            WriteFixed(class_, out_.data(), info, nameBytes);
            std::memcpy(out_.data() + fixed, name.data(), (room - fixed) & ~1u);
            used_ = room;
            overflow_ = true;
        }
        return false;
    }
    uint8_t* entry = out_.data() + next_;
    std::memset(entry, 0, fixed);
    WriteFixed(class_, entry, info, nameBytes);
    std::memcpy(entry + fixed, name.data(), nameBytes);
    if (count_ != 0) {
        // For example, with the last entry at 0 and this one at 80, the last entry's first field
        // becomes 80; the final entry keeps 0 there.
        Put(out_.data() + lastEntry_, 0, next_ - lastEntry_);
    }
    lastEntry_ = next_;
    // used_ excludes the padding after the last entry, so Used ends right after its name.
    used_ = next_ + static_cast<uint32_t>(size);
    next_ = RoundUp8(used_);
    // The padding before the next entry is left zero.
    if (next_ > used_ && next_ <= room) {
        std::memset(out_.data() + used_, 0, next_ - used_);
    }
    ++count_;
    take();
    // Marking the answer full makes the next Add return false.
    if (single_) {
        full_ = true;
    }
    return true;
}

}  // namespace vintafs::detail
