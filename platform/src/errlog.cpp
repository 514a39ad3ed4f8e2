// The error log: IoAllocateErrorLogEntry, IoWriteErrorLogEntry and IoFreeErrorLogEntry, the event
// log the written entries go to, and the message texts that render them (registered one by one, or
// a source's whole message table at once).
//
// An entry is host memory with a guard area after it; the platform keeps every entry handed out
// in a table by address, and the addresses of recently written or freed ones, so that a second
// write or free, a write after a free, a free after a write and an entry that did not come from
// IoAllocateErrorLogEntry are diagnosed without touching the memory. The names the logger
// inserts are taken when the entry is allocated, while its device or driver object is certainly
// there. A written entry is checked (dump data size, strings inside the entry and terminated),
// logged at once and freed.

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "iop.h"
#include "platform/eventlog.h"
#include "platform/fault.h"
#include "platform/message_table.h"
#include "platform/verifier.h"

// The byte offsets Parse depends on: kDumpDataOffset is taken from DumpData (40), and every header
// field must lie inside the 48-byte packet that IoAllocateErrorLogEntry requires as a minimum. If
// the layout differs, the build stops instead of misreading entries.
static_assert(offsetof(IO_ERROR_LOG_PACKET, MajorFunctionCode) == 0);
static_assert(offsetof(IO_ERROR_LOG_PACKET, RetryCount) == 1);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpDataSize) == 2);
static_assert(offsetof(IO_ERROR_LOG_PACKET, NumberOfStrings) == 4);
static_assert(offsetof(IO_ERROR_LOG_PACKET, StringOffset) == 6);
static_assert(offsetof(IO_ERROR_LOG_PACKET, EventCategory) == 8);
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, UniqueErrorValue) == 16);
static_assert(offsetof(IO_ERROR_LOG_PACKET, FinalStatus) == 20);
static_assert(offsetof(IO_ERROR_LOG_PACKET, SequenceNumber) == 24);
static_assert(offsetof(IO_ERROR_LOG_PACKET, IoControlCode) == 28);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);

namespace platform::eventlog {
namespace {

// The dump data starts here, at byte 40. Parse counts its dump-size and string-offset bounds from
// this point.
constexpr size_t kDumpDataOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
// Parse shares this byte budget among the header and dump data, the logger's name and the
// insertion strings, in that order.
constexpr size_t kRecordRoom = ERROR_LOG_MAXIMUM_SIZE + 80;  // packet, the logger's name and strings
// Each entry gets this many guard bytes past its EntrySize, all filled with kGuardFill. CheckGuard
// reports the first one that has changed.
constexpr size_t kGuardBytes = 16;
constexpr UCHAR kGuardFill = 0xE7;
// Once the log holds more than this, Append drops the oldest entry and advances `first`, so marks
// keep counting over every entry ever logged.
constexpr size_t kKept = 10000;                // entries the log keeps
// Past this many, Retire forgets the oldest retired address. A later misuse of that address is
// then reported as a foreign entry.
constexpr size_t kRememberedRetirements = 4096;  // written or freed addresses kept for reports

constexpr ULONG kBadPoolCaller = 0xC2;
constexpr ULONG kPoolCorruption = 0xC1;
constexpr ULONG kVerifierViolation = 0xC4;

// One entry that has been handed out. memory holds size bytes plus the guard. serial lets
// CheckLeaks pick out entries allocated after a mark. source is the driver's service name, and
// name is the device or driver name taken at allocation.
struct Outstanding {
    UCHAR* memory = nullptr;
    size_t size = 0;  // EntrySize
    uint64_t serial = 0;
    std::string source;
    std::u16string name;
};

// number is the retirement count at the time. It tells this record apart from an older retirement
// of the same address that is still queued in retiredOrder.
struct Retired {
    bool written;  // else freed
    uint64_t number;
};

// One mutex guards every table here. std::less<> lets messages be searched with a string_view
// without building a std::string.
struct State {
    std::mutex lock;
    std::unordered_map<ULONG_PTR, Outstanding> live;
    std::unordered_map<ULONG_PTR, Retired> retired;
    std::deque<std::pair<ULONG_PTR, uint64_t>> retiredOrder;
    uint64_t retirements = 0;
    std::deque<LogEntry> log;
    uint64_t first = 0;  // number of log.front() among all entries ever logged
    std::map<std::string, std::map<NTSTATUS, std::u16string>, std::less<>> messages;
};

void CheckLeaks(uint64_t since);

// The state is created once, on first use, and never destroyed. The leak check is registered at
// the same moment, so it runs only once the table exists.
State& S() {
    static State* state = [] {
        auto* s = new State;
        verifier::RegisterLeakCheck([](uint64_t since) { CheckLeaks(since); });
        return s;
    }();
    return *state;
}

ULONG_PTR Address(const void* p) {
    return reinterpret_cast<ULONG_PTR>(p);
}

std::u16string DriverName(PDRIVER_OBJECT driver) {
    return io::ToU16(&driver->DriverName);
}

// The driver's service name: the last part of its object's name.
std::string ServiceName(PDRIVER_OBJECT driver) {
    std::u16string name = DriverName(driver);
    size_t cut = name.rfind(u'\\');
    return io::ToUtf8(cut == std::u16string::npos ? name : name.substr(cut + 1));
}

// The name of a named device, found in the object namespace.
std::u16string DeviceName(PDEVICE_OBJECT device) {
    // An unnamed device gives an empty name, and IoAllocateErrorLogEntry then falls back to the
    // driver name.
    if ((device->Flags & DO_DEVICE_HAS_NAME) == 0) {
        return {};
    }
    // Searches the device-object names that io::ListNames returns for the empty path. Each
    // successful lookup is dereferenced, and a name counts only when it resolves to this very
    // device with nothing left over.
    for (const auto& entry : io::ListNames(u"")) {
        if (entry.Kind != io::DeviceObjectType.Name) {
            continue;
        }
        io::Lookup found;
        if (NT_SUCCESS(io::LookUp(entry.Name, ki::SystemProcess(), true, &found))) {
            bool same = found.Object == device && found.Remaining.empty();
            ObfDereferenceObject(found.Object);
            if (same) {
                return entry.Name;
            }
        }
    }
    return {};
}

std::string Describe(const Outstanding& entry) {
    return "error log entry of " + std::to_string(entry.size) + " bytes for " + io::ToUtf8(entry.name);
}

// The address maps to its latest retirement. When the queue overflows, the oldest pair leaves and
// its map record is erased only if the numbers still match. Example: address A retired as #1,
// allocated again and retired as #5000 keeps its #5000 record when #1 leaves the queue.
void Retire(State& s, ULONG_PTR address, bool written) {
    uint64_t number = ++s.retirements;
    s.retired[address] = Retired{written, number};
    s.retiredOrder.emplace_back(address, number);
    if (s.retiredOrder.size() > kRememberedRetirements) {
        auto [oldest, oldestNumber] = s.retiredOrder.front();
        s.retiredOrder.pop_front();
        auto found = s.retired.find(oldest);
        if (found != s.retired.end() && found->second.number == oldestNumber) {
            s.retired.erase(found);
        }
    }
}

// Filled in under the lock and reported only after the lock is released.
struct Problem {
    ULONG bugCheck;
    std::string rule;
    std::string message;
};

// Takes an entry out of the table for IoWriteErrorLogEntry or IoFreeErrorLogEntry; reports a
// misuse (and returns false) when the address is not an outstanding entry.
bool TakeEntry(PVOID entry, bool write, Outstanding* taken) {
    const char* routine = write ? "IoWriteErrorLogEntry" : "IoFreeErrorLogEntry";
    Problem problem;
    {
        auto& s = S();
        std::lock_guard guard(s.lock);
        auto found = s.live.find(Address(entry));
        // A live entry is moved out and retired as written or freed, so any later call with this
        // address takes one of the branches below.
        if (found != s.live.end()) {
            *taken = std::move(found->second);
            s.live.erase(found);
            Retire(s, Address(entry), write);
            return true;
        }
        auto retired = s.retired.find(Address(entry));
        // The address is neither live nor remembered: it was never handed out, or it was retired
        // so long ago that it has been forgotten.
        if (retired == s.retired.end()) {
            problem = {kBadPoolCaller, "errlog-foreign-entry",
                       std::string(routine) + " on " + ki::Hex(entry) +
                           ", which IoAllocateErrorLogEntry did not hand out"};
        } else if (retired->second.written) {
            problem = {kBadPoolCaller, write ? "errlog-double-write" : "errlog-free-after-write",
                       std::string(routine) + " on " + ki::Hex(entry) +
                           ", an error log entry already written (the system owns and frees it)"};
        } else {
            problem = {kBadPoolCaller, write ? "errlog-write-after-free" : "errlog-double-free",
                       std::string(routine) + " on " + ki::Hex(entry) + ", an error log entry already freed"};
        }
    }
    // Reported outside the table's mutex, so the report does not run while the table is locked.
    verifier::Report(problem.bugCheck, problem.rule, problem.message);
    return false;
}

// The reported byte index counts from the start of the entry. Example: with EntrySize 64, one byte
// written past the end is byte 64.
void CheckGuard(const Outstanding& entry, const char* routine) {
    for (size_t i = 0; i < kGuardBytes; i++) {
        if (entry.memory[entry.size + i] != kGuardFill) {
            verifier::Report(kPoolCorruption, "errlog-overrun",
                             std::string(routine) + ": " + Describe(entry) + " was written past its end (byte " +
                                 std::to_string(entry.size + i) + ")");
            return;
        }
    }
}

// Reads through memcpy, so offsets taken from the packet, such as an odd StringOffset, need not be
// aligned.
template <class T>
T Read(const UCHAR* bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes + offset, sizeof(T));
    return value;
}

// Reads a written packet into a log entry, reporting what is malformed; reads nothing outside it.
LogEntry Parse(const Outstanding& entry) {
    const UCHAR* bytes = entry.memory;
    const size_t size = entry.size;
    const auto* packet = reinterpret_cast<const IO_ERROR_LOG_PACKET*>(bytes);
    std::string what = "IoWriteErrorLogEntry: " + Describe(entry);
    LogEntry log;
    log.Source = entry.source;
    log.MajorFunction = packet->MajorFunctionCode;
    log.RetryCount = packet->RetryCount;
    log.EventCategory = packet->EventCategory;
    log.ErrorCode = packet->ErrorCode;
    log.FinalStatus = packet->FinalStatus;
    log.UniqueErrorValue = packet->UniqueErrorValue;
    log.SequenceNumber = packet->SequenceNumber;
    log.IoControlCode = packet->IoControlCode;
    log.DeviceOffset = packet->DeviceOffset.QuadPart;
    log.Packet.assign(bytes, bytes + size);

    // A size that is not a multiple of 4 is only reported. The loop below reads whole ULONGs, so
    // DumpDataSize 6 yields one value.
    size_t dumpSize = packet->DumpDataSize;
    if (dumpSize % sizeof(ULONG) != 0) {
        verifier::Report(0, "errlog-dump-size",
                         what + ": DumpDataSize " + std::to_string(dumpSize) + " is not a multiple of 4");
    }
    // Clipped to the entry. Example: size 64 with DumpDataSize 40 reaches byte 80, so it is
    // clipped to 24 bytes, which is six ULONGs.
    if (kDumpDataOffset + dumpSize > size) {
        verifier::Report(0, "errlog-overflow", what + ": DumpDataSize " + std::to_string(dumpSize) +
                                                   " reaches past the end of the entry");
        dumpSize = size - kDumpDataOffset;
    }
    for (size_t i = 0; i + sizeof(ULONG) <= dumpSize; i += sizeof(ULONG)) {
        log.DumpData.push_back(Read<ULONG>(bytes, kDumpDataOffset + i));
    }

    size_t count = packet->NumberOfStrings;
    size_t at = packet->StringOffset;
    // Only reported: the strings are still read from the given offset.
    if (count > 0 && at < kDumpDataOffset + dumpSize) {
        verifier::Report(0, "errlog-string-offset", what + ": StringOffset " + std::to_string(at) +
                                                        " points into the packet's header or dump data");
    }
    // Each string is read as char16_t up to its NUL and never past size. Strings already read are
    // kept when a later one breaks off. Example: size 64, 'A' at 62: the loop ends with at = 64,
    // leaving no room for a terminator, so the string is unterminated.
    for (size_t i = 0; i < count; i++) {
        if (at + sizeof(WCHAR) > size) {
            verifier::Report(0, "errlog-overflow", what + ": insertion string " + std::to_string(i + 1) + " of " +
                                                       std::to_string(count) + " starts past the end of the entry");
            break;
        }
        std::u16string text;
        for (; at + sizeof(WCHAR) <= size; at += sizeof(WCHAR)) {
            auto c = Read<char16_t>(bytes, at);
            if (c == 0) {
                break;
            }
            text += c;
        }
        bool terminated = at + sizeof(WCHAR) <= size;
        log.Strings.push_back(std::move(text));
        if (!terminated) {
            verifier::Report(0, "errlog-unterminated-string",
                             what + ": insertion string " + std::to_string(i + 1) + " has no terminator in the entry");
            break;
        }
        // Steps over the terminator to the start of the next string.
        at += sizeof(WCHAR);
    }

    // The record the logger writes holds the packet, its own name and the strings, in
    // kRecordRoom bytes: the name first (leaving every string room for its terminator), then the
    // strings as far as they fit.
    size_t room = kRecordRoom - std::min(kDumpDataOffset + dumpSize, size);
    size_t reserve = log.Strings.size() * sizeof(WCHAR);
    std::u16string name = entry.name;
    // When room is no more than the reserve plus one terminator, the name is emptied.
    size_t nameChars = room > reserve + sizeof(WCHAR) ? (room - reserve) / sizeof(WCHAR) - 1 : 0;
    if (name.size() > nameChars) {
        name.resize(nameChars);
    }
    // The subtraction is capped by min, so room stops at zero instead of wrapping.
    room -= std::min(room, (name.size() + 1) * sizeof(WCHAR));
    for (auto& text : log.Strings) {
        size_t chars = room >= sizeof(WCHAR) ? room / sizeof(WCHAR) - 1 : 0;
        if (text.size() > chars) {
            text.resize(chars);
        }
        room -= std::min(room, (text.size() + 1) * sizeof(WCHAR));
    }
    log.Name = io::ToUtf8(name);
    return log;
}

void Append(LogEntry entry) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    s.log.push_back(std::move(entry));
    if (s.log.size() > kKept) {
        s.log.pop_front();
        s.first++;
    }
}

// Reports only entries allocated after `since` that are still live. The texts are gathered under
// the lock and reported after it is released.
void CheckLeaks(uint64_t since) {
    std::vector<std::string> leaks;
    {
        auto& s = S();
        std::lock_guard guard(s.lock);
        for (const auto& [address, entry] : s.live) {
            if (entry.serial > since) {
                leaks.push_back(Describe(entry) + " at " + ki::Hex(address) + " was never written or freed");
            }
        }
    }
    for (auto& leak : leaks) {
        verifier::Report(0, "errlog-entry-leak", std::move(leak));
    }
}

// The severity comes from the id's top two bits: 2 is Warning, 3 is Error, and 0 or 1 is
// Information. For example, 0xC0000001 >> 30 = 3, so Error.
const char* Level(NTSTATUS id) {
    switch (static_cast<ULONG>(id) >> 30) {
    case 2:
        return "Warning";
    case 3:
        return "Error";
    default:
        return "Information";
    }
}

// Fills in a message text's insertions (UTF-8 throughout: the escapes are ASCII).
std::string Expand(std::string_view text, const std::vector<std::string>& inserts) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c != '%' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char next = text[++i];
        if (next >= '1' && next <= '9') {
            size_t start = i - 1;
            size_t index = static_cast<size_t>(next - '0');
            if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
                index = index * 10 + static_cast<size_t>(text[++i] - '0');
            }
            if (i + 1 < text.size() && text[i + 1] == '!') {  // a printf-style type, such as %2!s!
                size_t close = text.find('!', i + 2);
                if (close != std::string_view::npos) {
                    i = close;
                }
            }
            if (index <= inserts.size()) {
                out += inserts[index - 1];
            } else {
                out += text.substr(start, i + 1 - start);
            }
        } else if (next == '0') {
            break;
        } else if (next == 'n') {
            out += '\n';
        } else if (next == 't') {
            out += '\t';
        } else if (next == 'r') {
            out += '\r';
        } else {
            out += next;  // %% and any other escaped character
        }
    }
    // Trailing line breaks are dropped first. Then "a\r\nb" becomes "a\nb", while a lone '\r'
    // stays.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    // A CR LF pair, as message compilers end each line of text, is one line break.
    std::string lines;
    for (size_t i = 0; i < out.size(); i++) {
        if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) {
            lines += out[i];
        }
    }
    return lines;
}

}  // namespace

// Returns a copy made under the lock, so callers never see the deque change underneath them.
std::vector<LogEntry> ReadEventLog() {
    auto& s = S();
    std::lock_guard guard(s.lock);
    return std::vector<LogEntry>(s.log.begin(), s.log.end());
}

// Advancing `first` by the cleared count keeps marks meaningful: a mark taken before the clear
// skips nothing that remains.
void ClearEventLog() {
    auto& s = S();
    std::lock_guard guard(s.lock);
    s.first += s.log.size();
    s.log.clear();
}

// The mark is the number of entries ever logged. Example: first 3 and 5 entries gives 8. After two
// more appends, EventLogSince(8) skips 8-3 = 5 entries and returns the 2 new ones.
uint64_t EventLogMark() {
    auto& s = S();
    std::lock_guard guard(s.lock);
    return s.first + s.log.size();
}

std::vector<LogEntry> EventLogSince(uint64_t mark) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    // A mark older than `first`, because entries were dropped or cleared, skips nothing. A mark
    // beyond the log skips all of it.
    size_t skip = mark > s.first ? std::min<uint64_t>(mark - s.first, s.log.size()) : 0;
    return std::vector<LogEntry>(s.log.begin() + static_cast<ptrdiff_t>(skip), s.log.end());
}

// Keyed by service name, which is how IoAllocateErrorLogEntry sets each entry's source, so
// FormatEntry finds this text.
void RegisterMessage(PDRIVER_OBJECT driver, NTSTATUS id, std::u16string text) {
    RegisterMessage(ServiceName(driver), id, std::move(text));
}

// Registering the same id again replaces its text.
void RegisterMessage(std::string_view source, NTSTATUS id, std::u16string text) {
    auto& s = S();
    std::lock_guard guard(s.lock);
    auto found = s.messages.find(source);
    if (found == s.messages.end()) {
        found = s.messages.emplace(std::string(source), std::map<NTSTATUS, std::u16string>{}).first;
    }
    found->second[id] = std::move(text);
}

// Decoding happens outside the lock. A problem refuses the whole table and registers nothing.
// Otherwise the entries merge into the source's existing texts, replacing any with the same id.
MessageTableResult RegisterMessageTable(std::string_view source, std::span<const uint8_t> table) {
    auto decoded = messages::Decode(table);
    MessageTableResult result;
    if (!decoded.Problem.empty()) {
        result.Problem = "the message table of " + std::string(source) + " is refused: " + decoded.Problem;
        return result;
    }
    {
        auto& s = S();
        std::lock_guard guard(s.lock);
        auto& texts = s.messages[std::string(source)];
        for (auto& entry : decoded.Entries) {
            texts[static_cast<NTSTATUS>(entry.Id)] = std::move(entry.Text);
        }
    }
    result.Registered = true;
    result.Messages = decoded.Entries.size();
    return result;
}

MessageTableResult RegisterMessageTable(PDRIVER_OBJECT driver, std::span<const uint8_t> table) {
    return RegisterMessageTable(ServiceName(driver), table);
}

// Insert 1 is the logger's name and the strings follow as %2, %3 and so on. Texts are looked up by
// the full ErrorCode, while the event id shown is only its low 16 bits.
std::string FormatEntry(const LogEntry& entry) {
    std::vector<std::string> inserts{entry.Name};
    for (const auto& string : entry.Strings) {
        inserts.push_back(io::ToUtf8(string));
    }
    std::u16string text;
    bool known = false;
    {
        auto& s = S();
        std::lock_guard guard(s.lock);
        auto source = s.messages.find(entry.Source);
        if (source != s.messages.end()) {
            auto message = source->second.find(entry.ErrorCode);
            if (message != source->second.end()) {
                text = message->second;
                known = true;
            }
        }
    }
    ULONG eventId = static_cast<ULONG>(entry.ErrorCode) & 0xFFFF;
    std::string description;
    if (known) {
        description = Expand(io::ToUtf8(text), inserts);
    } else {
        description = "The description for Event ID " + std::to_string(eventId) + " from source " + entry.Source +
                      " cannot be found. The following information was included with the event: ";
        for (size_t i = 0; i < inserts.size(); i++) {
            description += (i == 0 ? "" : ", ") + inserts[i];
        }
    }
    return std::string(Level(entry.ErrorCode)) + " " + entry.Source + " " + std::to_string(eventId) + ": " +
           description;
}

}  // namespace platform::eventlog

using namespace platform::eventlog;

// The type is read as the object's first SHORT. Null counts as neither type and is reported.
extern "C" PVOID NTAPI IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    platform::ki::RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    SHORT type = IoObject != nullptr ? *static_cast<const SHORT*>(IoObject) : 0;
    if (type != IO_TYPE_DEVICE && type != IO_TYPE_DRIVER) {
        platform::verifier::Report(kVerifierViolation, "errlog-io-object",
                                   "IoAllocateErrorLogEntry for " + platform::ki::Hex(IoObject) +
                                       ", which is neither a device object nor a driver object");
        return nullptr;
    }
    // A size outside the packet size and ERROR_LOG_MAXIMUM_SIZE returns null without a report.
    if (EntrySize < sizeof(IO_ERROR_LOG_PACKET) || EntrySize > ERROR_LOG_MAXIMUM_SIZE) {
        return nullptr;
    }
    // Fault injection can fail this allocation by routine name, as a real allocation failure
    // would.
    if (platform::fault::ShouldFail("IoAllocateErrorLogEntry")) {
        return nullptr;
    }
    Outstanding entry;
    // The names are taken now, while the object exists. The device's name is preferred, and the
    // driver's name is used when the device has none or it is not found.
    PDRIVER_OBJECT driver = type == IO_TYPE_DRIVER ? static_cast<PDRIVER_OBJECT>(IoObject)
                                                   : static_cast<PDEVICE_OBJECT>(IoObject)->DriverObject;
    entry.source = ServiceName(driver);
    if (type == IO_TYPE_DEVICE) {
        entry.name = DeviceName(static_cast<PDEVICE_OBJECT>(IoObject));
    }
    if (entry.name.empty()) {
        entry.name = DriverName(driver);
    }
    entry.size = EntrySize;
    entry.memory = new (std::nothrow) UCHAR[EntrySize + kGuardBytes];
    if (entry.memory == nullptr) {
        return nullptr;
    }
    // The packet is zeroed, so fields the driver never sets read as zero in Parse. The guard
    // follows it.
    std::memset(entry.memory, 0, EntrySize);
    std::memset(entry.memory + EntrySize, kGuardFill, kGuardBytes);
    entry.serial = platform::verifier::NextSerial();
    PVOID packet = entry.memory;
    auto& s = S();
    std::lock_guard guard(s.lock);
    // The address is live again, so its old retired record must not describe it.
    s.retired.erase(Address(packet));
    s.live.emplace(Address(packet), std::move(entry));
    return packet;
}

// The entry leaves the table before anything else, so a second write or free is diagnosed. Parse
// copies everything it needs before the memory is deleted.
extern "C" VOID NTAPI IoWriteErrorLogEntry(PVOID ElEntry) {
    platform::ki::RequireIrqlAtMost(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
    Outstanding entry;
    if (!TakeEntry(ElEntry, true, &entry)) {
        return;
    }
    CheckGuard(entry, "IoWriteErrorLogEntry");
    LogEntry log = Parse(entry);
    delete[] entry.memory;
    Append(std::move(log));
}

// The same take and guard check as a write, but nothing is logged.
extern "C" VOID NTAPI IoFreeErrorLogEntry(PVOID ElEntry) {
    platform::ki::RequireIrqlAtMost(DISPATCH_LEVEL, "IoFreeErrorLogEntry");
    Outstanding entry;
    if (!TakeEntry(ElEntry, false, &entry)) {
        return;
    }
    CheckGuard(entry, "IoFreeErrorLogEntry");
    delete[] entry.memory;
}
