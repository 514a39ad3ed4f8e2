// Directory listings: the entries of every class, packed as the system lays them out, and the
// position a listing resumes from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "names.h"
#include "vintafs/file_system.h"

namespace vintafs::detail {

// True for the entry classes the kit packs.
bool IsDirectoryClass(uint32_t informationClass);

// The fixed part of an entry of `informationClass` (where its name starts), 0 for another class.
uint32_t EntryNameOffset(uint32_t informationClass);

// Packs entries into an answer. Every entry the listing yields gets the next ordinal; the entries
// below the first ordinal asked for, and those that do not match the pattern, are passed over.
// The others are packed on 8-byte boundaries while they fit; the first one that does not fit is
// refused (Add returns false) and ends the answer, except when it is the first entry of a scan's
// first answer: then as much of it as fits is written and the answer is an overflow.
class DirectoryPacker final : public DirectoryFiller {
public:
    // Starts an answer of `informationClass` entries into `out`. Ordinals below `skip` are passed
    // over; `single` allows one entry at most; `firstOfScan` allows a cut first entry. `lastName`
    // receives the name of the last entry taken (packed or passed over).
    void Begin(uint32_t informationClass, std::span<uint8_t> out, PatternMatcher& matcher, uint32_t firstOrdinal,
               uint32_t skip, bool single, bool firstOfScan, std::u16string* lastName);

    bool Add(std::u16string_view name, const FileInfo& info) override;
    // From now on the name of each entry taken goes to `lastName` (null: nowhere).
    void SetLastName(std::u16string* lastName) { lastName_ = lastName; }

    // Bytes of the answer: the offset of the last entry plus its size (0 without entries).
    uint32_t Used() const { return used_; }
    uint32_t Count() const { return count_; }
    // The ordinal of the next entry to take.
    uint32_t NextOrdinal() const { return ordinal_; }
    // True once an entry was refused or the single entry is packed: the listing may stop.
    bool Full() const { return full_; }
    // True when the answer ends with a cut entry.
    bool Overflow() const { return overflow_; }

private:
    uint32_t class_ = 0;
    std::span<uint8_t> out_;
    PatternMatcher* matcher_ = nullptr;
    uint32_t ordinal_ = 0;
    uint32_t skip_ = 0;
    bool single_ = false;
    bool firstOfScan_ = false;
    std::u16string* lastName_ = nullptr;
    uint32_t used_ = 0;
    uint32_t next_ = 0;       // where the next entry goes (used_ rounded up to 8)
    uint32_t lastEntry_ = 0;  // where the last packed entry starts
    uint32_t count_ = 0;
    bool full_ = false;
    bool overflow_ = false;
};

}  // namespace vintafs::detail
