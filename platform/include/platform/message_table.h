// The binary message table: the data of an image's RT_MESSAGETABLE resource (MESSAGE_RESOURCE_DATA),
// which the event log reads to render the entries of a source whose message file the image is.
//
// Layout, all little-endian:
//   ULONG NumberOfBlocks;
//   { ULONG LowId; ULONG HighId; ULONG OffsetToEntries; } Blocks[NumberOfBlocks];
//   entries: { USHORT Length; USHORT Flags; text } for every id from LowId to HighId, one after
//   the other from OffsetToEntries (an offset from the start of the table).
// Length counts the 4-byte header, the text, its terminator and any padding. Flags is 1 for UTF-16
// text (MESSAGE_RESOURCE_UNICODE) and 0 for text in the system's ANSI code page.
//
// Plain C++ with no kernel state: the platform, the message compiler and the Windows image check
// all use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::messages {

constexpr uint16_t kAnsiEntry = 0;
constexpr uint16_t kUnicodeEntry = 1;  // MESSAGE_RESOURCE_UNICODE

// The longest text (in UTF-16 code units, without its terminator) whose padded entry still has a
// Length that fits in 16 bits.
constexpr size_t kMaxTextLength = 32763;

struct Entry {
    uint32_t Id = 0;
    std::u16string Text;  // up to its terminator; ANSI entries are decoded from code page 1252
    uint16_t Flags = kUnicodeEntry;
};

struct Decoded {
    std::vector<Entry> Entries;  // sorted by id; empty when the table was refused
    std::string Problem;         // why the table was refused; empty when it was read
};

// Reads a table, checking every count, offset and length against its size before it reads there.
// A table is refused when a block or entry lies outside it, an entry is shorter than its header or
// has unknown flags, a text has no terminator inside its entry, a block's LowId is above its
// HighId, or two blocks cover the same id. Entries need not be padded, and bytes that no block
// reaches are ignored.
Decoded Decode(std::span<const uint8_t> table);

// Writes a table of UTF-16 entries: the ids in ascending order, one block for each run of
// consecutive ids, each entry padded to a multiple of 4 bytes. Nothing when a text is longer than
// kMaxTextLength.
std::optional<std::vector<uint8_t>> Encode(const std::map<uint32_t, std::u16string>& messages);

}  // namespace platform::messages
