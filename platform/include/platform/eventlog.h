// The system event log, as far as drivers write to it: the entries that IoWriteErrorLogEntry
// logged, for tests to read and tools to print, and the message texts that render them.
//
// An entry is logged when the driver writes it (the kernel's logger thread would do it a little
// later). Its source is the driver's service name, the last part of its driver object's name
// ("\FileSystem\VintaFs" logs as "VintaFs"). The logger inserts a name of its own as %1: the
// name of the device the entry was allocated for, or the driver's name when it was allocated for
// the driver object or an unnamed device; the driver's insertion strings follow as %2, %3, ...
// Like the kernel's logger, it keeps the whole record within ERROR_LOG_MAXIMUM_SIZE plus 80 bytes,
// so a long device name can cut the driver's strings short. The last 10000 entries are kept.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nt/io.h"

namespace platform::eventlog {

struct LogEntry {
    std::string Source;        // the event source: the driver's service name
    std::string Name;          // insertion string %1: the device's or the driver's name
    UCHAR MajorFunction = 0;
    UCHAR RetryCount = 0;
    USHORT EventCategory = 0;
    NTSTATUS ErrorCode = 0;    // the message identifier
    NTSTATUS FinalStatus = 0;
    ULONG UniqueErrorValue = 0;
    ULONG SequenceNumber = 0;
    ULONG IoControlCode = 0;
    LONGLONG DeviceOffset = 0;
    std::vector<ULONG> DumpData;
    std::vector<std::u16string> Strings;  // the driver's insertion strings, %2 onwards
    std::vector<uint8_t> Packet;          // the packet as written, all EntrySize bytes
};

// The entries kept, oldest first.
std::vector<LogEntry> ReadEventLog();
void ClearEventLog();

// A position in the log: the entries logged after it are EventLogSince(mark).
uint64_t EventLogMark();
std::vector<LogEntry> EventLogSince(uint64_t mark);

// The text of message `id` (an entry's ErrorCode) for a source, as its message file would give
// it: %1 stands for the logger's name, %2 onwards for the driver's strings; %% is a percent sign,
// %n a line break, %t a tab. A later registration of the same id replaces the text.
void RegisterMessage(PDRIVER_OBJECT driver, NTSTATUS id, std::u16string text);
void RegisterMessage(std::string_view source, NTSTATUS id, std::u16string text);

// Registers every message of a message table (platform/message_table.h): the RT_MESSAGETABLE
// resource of the image that a source's EventMessageFile names, as the event log reads it. As on
// Windows, the source's registration stands apart from the driver being loaded: once registered,
// its texts render every entry of the source, logged before or after, until replaced. A table is
// taken whole or not at all: a malformed one registers nothing and says why.
struct MessageTableResult {
    bool Registered = false;
    size_t Messages = 0;  // the messages registered
    std::string Problem;  // why the table was refused
};
MessageTableResult RegisterMessageTable(std::string_view source, std::span<const uint8_t> table);
MessageTableResult RegisterMessageTable(PDRIVER_OBJECT driver, std::span<const uint8_t> table);

// One line as the event viewer shows the entry: "<level> <source> <event id>: <description>".
// The level comes from the severity bits of ErrorCode (Information, Warning or Error), the event id
// is its low 16 bits. The description is the message text with its insertions filled in (an
// insertion without a string stays as written); for an id without a registered text it says that
// the description cannot be found and lists the insertion strings. Line breaks in the description
// (CR LF, which a compiled message table puts after every line of text, or %n) show as "\n", and
// those at its end are dropped: a message "%2\r\n" shows exactly the driver's string, on one line.
std::string FormatEntry(const LogEntry& entry);

}  // namespace platform::eventlog
