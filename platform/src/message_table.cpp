// Reading and writing the binary message table (see platform/message_table.h).

#include "platform/message_table.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace platform::messages {
namespace {

// The table begins with a 4-byte block count, followed by 12-byte blocks, each holding three
// 32-bit fields (first id, last id, entry offset); every entry starts with a 4-byte header of a
// 16-bit Length and 16-bit Flags.
constexpr size_t kBlockCountSize = 4;
constexpr size_t kBlockSize = 12;
constexpr size_t kEntryHeaderSize = 4;

// Little-endian reads; the caller must already have checked that the bytes at `at` lie inside the
// span.
uint16_t Read16(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t Read32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

void Write16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void Write32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Pads to at least eight hex digits, so 0x1F becomes "0x0000001F"; larger values print in full.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// Code page 1252, the ANSI code page of English (United States): Latin-1 except for 0x80-0x9F.
// Its five unassigned bytes map to the control characters of the same value, as Windows maps them.
char16_t FromAnsi(uint8_t byte) {
    static constexpr std::array<char16_t, 32> kHigh = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
        0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
    };
    return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : static_cast<char16_t>(byte);
}

// Reads the entry at `at` for `id`; returns the problem, or "" with the entry and its Length.
std::string ReadEntry(std::span<const uint8_t> table, size_t at, uint32_t id, Entry* entry, size_t* length) {
    std::string what = "the entry of id " + Hex(id) + " at offset " + std::to_string(at);
    // Offsets come from the table itself, so `at` can be anywhere; testing `at > size` first keeps
    // `size - at` from wrapping around.
    if (at > table.size() || table.size() - at < kEntryHeaderSize) {
        return what + " lies outside the table of " + std::to_string(table.size()) + " bytes";
    }
    *length = Read16(table, at);
    uint16_t flags = Read16(table, at + 2);
    if (*length < kEntryHeaderSize) {
        return what + " has Length " + std::to_string(*length) + ", less than its 4-byte header";
    }
    // Length includes the header, so the entry spans [at, at + Length) and the next entry of the
    // block starts at at + Length.
    if (*length > table.size() - at) {
        return what + " has Length " + std::to_string(*length) + ", which reaches past the end of the table";
    }
    entry->Id = id;
    entry->Flags = flags;
    entry->Text.clear();
    size_t end = at + *length;
    if (flags == kUnicodeEntry) {
        // Reads whole 16-bit units only, so an odd last byte is ignored; text stops at the first
        // zero unit, and any padding after it is skipped.
        for (size_t c = at + kEntryHeaderSize; c + 2 <= end; c += 2) {
            char16_t unit = Read16(table, c);
            if (unit == 0) {
                return "";
            }
            entry->Text += unit;
        }
    } else if (flags == kAnsiEntry) {
        for (size_t c = at + kEntryHeaderSize; c < end; c++) {
            if (table[c] == 0) {
                return "";
            }
            entry->Text += FromAnsi(table[c]);
        }
    } else {
        return what + " has Flags " + std::to_string(flags) + " (1 is UTF-16 text, 0 ANSI text)";
    }
    // Reached only when the loop found no zero unit or byte before `end`.
    return what + " has no terminator within its " + std::to_string(*length) + " bytes";
}

}  // namespace

Decoded Decode(std::span<const uint8_t> table) {
    Decoded decoded;
    // Every failure goes through here, so a Decoded with a Problem never carries partial Entries.
    auto refuse = [&](std::string problem) {
        decoded.Entries.clear();
        decoded.Problem = std::move(problem);
        return decoded;
    };
    if (table.size() < kBlockCountSize) {
        return refuse("the table is " + std::to_string(table.size()) + " bytes, too short for its block count");
    }
    uint64_t blocks = Read32(table, 0);
    // Dividing instead of multiplying avoids overflow from a huge count; for a 100-byte table,
    // (100 - 4) / 12 allows at most 8 blocks.
    if (blocks > (table.size() - kBlockCountSize) / kBlockSize) {
        return refuse(std::to_string(blocks) + " blocks need " + std::to_string(kBlockCountSize + blocks * kBlockSize) +
                      " bytes; the table has " + std::to_string(table.size()));
    }
    struct Block {
        uint32_t low;
        uint32_t high;
        uint32_t offset;
        // The block's position in the file, kept so that problems name blocks as stored, not as
        // sorted.
        size_t index;
    };
    std::vector<Block> ranges;
    for (size_t i = 0; i < blocks; i++) {
        size_t at = kBlockCountSize + i * kBlockSize;
        Block block{Read32(table, at), Read32(table, at + 4), Read32(table, at + 8), i};
        if (block.low > block.high) {
            return refuse("block " + std::to_string(i) + " has LowId " + Hex(block.low) + " above its HighId " +
                          Hex(block.high));
        }
        ranges.push_back(block);
    }
    // Once sorted by first id, any overlap must show up between neighbours, since each range has
    // low <= high; Entries also come out in ascending id order.
    std::sort(ranges.begin(), ranges.end(), [](const Block& a, const Block& b) { return a.low < b.low; });
    for (size_t i = 1; i < ranges.size(); i++) {
        if (ranges[i].low <= ranges[i - 1].high) {
            return refuse("blocks " + std::to_string(ranges[i - 1].index) + " and " + std::to_string(ranges[i].index) +
                          " both cover id " + Hex(ranges[i].low));
        }
    }
    for (const auto& block : ranges) {
        size_t at = block.offset;
        // A 64-bit counter makes the loop end even when high is UINT32_MAX, where a 32-bit id
        // would wrap to 0.
        for (uint64_t id = block.low; id <= block.high; id++) {
            Entry entry;
            size_t length = 0;
            std::string problem = ReadEntry(table, at, static_cast<uint32_t>(id), &entry, &length);
            if (!problem.empty()) {
                return refuse("block " + std::to_string(block.index) + ": " + problem);
            }
            decoded.Entries.push_back(std::move(entry));
            at += length;
        }
    }
    return decoded;
}

// The map iterates in ascending id order, so consecutive ids join into a single run and one block
// is written per run.
std::optional<std::vector<uint8_t>> Encode(const std::map<uint32_t, std::u16string>& messages) {
    // Runs of consecutive ids, as their first and last id.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const auto& [id, text] : messages) {
        if (text.size() > kMaxTextLength) {
            return std::nullopt;
        }
        // Testing against UINT32_MAX keeps `second + 1` from wrapping to 0 and joining id 0 onto
        // the run.
        if (!runs.empty() && runs.back().second != UINT32_MAX && runs.back().second + 1 == id) {
            runs.back().second = id;
        } else {
            runs.emplace_back(id, id);
        }
    }
    std::vector<uint8_t> entries;
    std::vector<uint32_t> offsets;
    // Offsets are measured from the start of the table, so entries begin after the count and all
    // blocks; with 2 runs, the first entry is at 4 + 2 * 12 = 28.
    size_t header = kBlockCountSize + runs.size() * kBlockSize;
    // The second loop walks the same ids in the same order as the first, so each id falls inside
    // `*run` and the iterator is never dereferenced when `messages` is empty.
    auto run = runs.begin();
    for (const auto& [id, text] : messages) {
        if (id == run->first) {
            offsets.push_back(static_cast<uint32_t>(header + entries.size()));
        }
        // The text plus its zero terminator, rounded up to 4 bytes: "Hi" gives 6 bytes, padded to
        // 8, for a Length of 12.
        size_t textBytes = (text.size() + 1) * 2;
        size_t length = kEntryHeaderSize + (textBytes + 3) / 4 * 4;
        Write16(entries, static_cast<uint16_t>(length));
        Write16(entries, kUnicodeEntry);
        for (char16_t unit : text) {
            Write16(entries, unit);
        }
        // Appends the terminator and padding as zeros; for "Hi" that is 12 - 4 - 4 = 4 bytes.
        entries.resize(entries.size() + length - kEntryHeaderSize - text.size() * 2, 0);
        if (id == run->second) {
            ++run;
        }
    }
    std::vector<uint8_t> out;
    // With no messages, the output is just a zero block count.
    Write32(out, static_cast<uint32_t>(runs.size()));
    for (size_t i = 0; i < runs.size(); i++) {
        Write32(out, runs[i].first);
        Write32(out, runs[i].second);
        Write32(out, offsets[i]);
    }
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

}  // namespace platform::messages
