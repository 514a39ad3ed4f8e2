// The error log: entry sizes and contents, what a written entry logs (fields, dump data, the
// logger's %1 name and the driver's strings, cut short by a long name), how the event viewer
// renders it, the verifier's checks on malformed entries and on misuse, fault injection, IRQL,
// leaks and concurrent writers.

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nt/kernel.h"
#include "platform/driver.h"
#include "platform/eventlog.h"
#include "platform/threads.h"
#include "support/kernel_test.h"

namespace {

using platform::eventlog::EventLogMark;
using platform::eventlog::EventLogSince;
using platform::eventlog::FormatEntry;
using platform::eventlog::LogEntry;
using vintafs::test::KernelTest;
using vintafs::test::TookViolation;

// Build stamps every entry with this code, and the rendering test expects it to show as "Error
// ErrlogTest 7": the severity comes from the top bits and the event ID from the low word.
constexpr NTSTATUS kDriverError = static_cast<NTSTATUS>(0xE0120007);  // error, customer, facility 0x12, code 7

// These are globals, not fixture members, so the thread lambdas in the concurrency test can reach
// them while capturing only their index. LoadDriver sets both.
PDEVICE_OBJECT g_named = nullptr;
PDEVICE_OBJECT g_unnamed = nullptr;

// Each pass deletes the head of the driver's device list. The loop ends only because
// IoDeleteDevice unlinks the device from that list. This also removes any extra device a test
// created but did not delete because an ASSERT returned early.
VOID NTAPI UnloadDriver(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject != nullptr) {
        IoDeleteDevice(driver->DeviceObject);
    }
}

// Creates one named and one unnamed device. Only the named one reports its own name in the log;
// entries for the unnamed one fall back to the driver's name.
NTSTATUS NTAPI LoadDriver(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\ErrlogDisk");
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_named);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // If the second device fails, the first one is deleted before returning, so a failed load
    // leaves no device behind.
    status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_unnamed);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g_named);
        return status;
    }
    // The unload routine is set only after both devices exist, so it never runs on a half-built
    // driver.
    driver->DriverUnload = UnloadDriver;
    return STATUS_SUCCESS;
}

// Each test gets a freshly loaded driver and a log mark taken after the load. Logged() therefore
// returns only the entries the test itself wrote.
class ErrlogTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        auto loaded = platform::drivers::Load(L"ErrlogTest", LoadDriver, false);
        // If the load fails, the ASSERT stops SetUp with driver_ still null, and TearDown then
        // skips the unload.
        ASSERT_EQ(loaded.Status, STATUS_SUCCESS);
        driver_ = loaded.Driver;
        mark_ = EventLogMark();
    }
    void TearDown() override {
        if (driver_ != nullptr) {
            platform::drivers::Unload(driver_);
        }
        KernelTest::TearDown();
    }

    std::vector<LogEntry> Logged() const { return EventLogSince(mark_); }

    PDRIVER_OBJECT driver_ = nullptr;
    uint64_t mark_ = 0;
};

// An entry with dump data and strings laid out as drivers do: strings right after the dump data.
PIO_ERROR_LOG_PACKET Build(PVOID object, const std::vector<ULONG>& dump, const std::vector<std::u16string>& strings) {
    // Each string counts with its terminator in UTF-16 units. For example, "file.txt", "" and
    // "été" take (9 + 1 + 4) * 2 = 28 bytes.
    size_t stringBytes = 0;
    for (const auto& s : strings) {
        stringBytes += (s.size() + 1) * sizeof(WCHAR);
    }
    // Strings start right after the dump data. With two ULONGs that is DumpData's offset plus 8.
    size_t offset = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) + dump.size() * sizeof(ULONG);
    // The size is never less than the packet itself. The cast to UCHAR keeps only the low byte, so
    // callers must keep the total within the allocator's maximum.
    size_t size = std::max(sizeof(IO_ERROR_LOG_PACKET), offset + stringBytes);
    auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(object, static_cast<UCHAR>(size)));
    // On failure the test records a non-fatal failure and still goes on. Callers that pass the
    // result straight to IoWriteErrorLogEntry do not check for null.
    if (packet == nullptr) {
        ADD_FAILURE() << "no entry of " << size << " bytes";
        return nullptr;
    }
    // DumpDataSize is a byte count, not a count of ULONGs.
    packet->DumpDataSize = static_cast<USHORT>(dump.size() * sizeof(ULONG));
    if (!dump.empty()) {
        std::memcpy(packet->DumpData, dump.data(), dump.size() * sizeof(ULONG));
    }
    packet->NumberOfStrings = static_cast<USHORT>(strings.size());
    packet->StringOffset = static_cast<USHORT>(offset);
    auto* at = reinterpret_cast<UCHAR*>(packet) + offset;
    for (const auto& s : strings) {
        // c_str() includes the terminator, so each string is copied together with its null and the
        // next one starts right after it.
        std::memcpy(at, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
        at += (s.size() + 1) * sizeof(WCHAR);
    }
    // Every entry gets the same code here; the rendering test overwrites it per case.
    packet->ErrorCode = kDriverError;
    return packet;
}

// The allocator grants 48 through 240 and refuses sizes outside that range. Because only the low
// byte reaches it, 256+48 becomes 48 (granted), 256+40 becomes 40 (refused) and 512+240 becomes
// 240 (granted).
TEST_F(ErrlogTest, EntrySizeIsAByteBetweenThePacketAndTheMaximum) {
    struct Case {
        int requested;  // what the caller computed; the parameter keeps its low byte
        bool granted;
    } cases[] = {
        {0, false}, {47, false}, {48, true}, {100, true}, {240, true}, {241, false}, {255, false},
        {256 + 48, true}, {256 + 40, false}, {512 + 240, true},
    };
    // Both a device object and a driver object must behave the same way.
    for (PVOID object : {static_cast<PVOID>(g_named), static_cast<PVOID>(driver_)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.requested);
            UCHAR size = static_cast<UCHAR>(c.requested);
            PVOID entry = IoAllocateErrorLogEntry(object, c.requested);
            EXPECT_EQ(entry != nullptr, c.granted);
            if (entry != nullptr) {
                // Only the truncated size is compared, which is the length the allocator actually
                // handed out.
                std::vector<UCHAR> zeros(size, 0);
                EXPECT_EQ(std::memcmp(entry, zeros.data(), size), 0) << "the packet is zero-filled";
                IoFreeErrorLogEntry(entry);
            }
        }
    }
    // Entries that are freed rather than written never reach the log.
    EXPECT_TRUE(Logged().empty());
}

TEST_F(ErrlogTest, AWrittenEntryIsLoggedWithEveryField) {
    auto* packet = Build(g_named, {0x11111111, 0x22222222}, {u"file.txt", u"", u"\u00e9t\u00e9"});
    ASSERT_NE(packet, nullptr);
    packet->MajorFunctionCode = IRP_MJ_WRITE;
    packet->RetryCount = 2;
    packet->EventCategory = 3;
    packet->UniqueErrorValue = 0x1234;
    packet->FinalStatus = STATUS_MEDIA_WRITE_PROTECTED;
    packet->SequenceNumber = 99;
    packet->IoControlCode = 0x90000;
    packet->DeviceOffset.QuadPart = 1LL << 40;
    // The three strings hold 8, 0 and 3 characters, plus a terminator each: 14 WCHARs after
    // StringOffset. The bytes are copied before the write, and the logged Packet must equal them
    // exactly.
    size_t size = packet->StringOffset + (8 + 1 + 1 + 3 + 1) * sizeof(WCHAR);
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(packet), reinterpret_cast<uint8_t*>(packet) + size);
    IoWriteErrorLogEntry(packet);

    auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    const LogEntry& e = logged[0];
    // Source is the name the driver was loaded under, while Name is the logging device's name.
    EXPECT_EQ(e.Source, "ErrlogTest");
    EXPECT_EQ(e.Name, "\\Device\\ErrlogDisk");
    EXPECT_EQ(e.MajorFunction, IRP_MJ_WRITE);
    EXPECT_EQ(e.RetryCount, 2);
    EXPECT_EQ(e.EventCategory, 3);
    EXPECT_EQ(e.ErrorCode, kDriverError);
    EXPECT_EQ(e.UniqueErrorValue, 0x1234u);
    EXPECT_EQ(e.FinalStatus, STATUS_MEDIA_WRITE_PROTECTED);
    EXPECT_EQ(e.SequenceNumber, 99u);
    EXPECT_EQ(e.IoControlCode, 0x90000u);
    EXPECT_EQ(e.DeviceOffset, 1LL << 40);
    EXPECT_EQ(e.DumpData, (std::vector<ULONG>{0x11111111, 0x22222222}));
    EXPECT_EQ(e.Strings, (std::vector<std::u16string>{u"file.txt", u"", u"\u00e9t\u00e9"}));
    EXPECT_EQ(e.Packet, bytes);
}

TEST_F(ErrlogTest, TheLoggerNamesTheDeviceOrElseTheDriver) {
    struct Case {
        const char* what;
        PVOID object;
        const char* name;
    } cases[] = {
        {"named device", g_named, "\\Device\\ErrlogDisk"},
        {"unnamed device", g_unnamed, "\\Driver\\ErrlogTest"},
        {"driver", driver_, "\\Driver\\ErrlogTest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh mark per case makes each iteration see only its own entry.
        uint64_t mark = EventLogMark();
        IoWriteErrorLogEntry(Build(c.object, {}, {u"detail"}));
        auto logged = EventLogSince(mark);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].Source, "ErrlogTest");
        EXPECT_EQ(logged[0].Name, c.name);
        EXPECT_EQ(logged[0].Strings, std::vector<std::u16string>{u"detail"});
    }
}

TEST_F(ErrlogTest, ALongDeviceNameCutsTheDriverStringsShort) {
    std::u16string longName = u"\\Device\\" + std::u16string(112, u'L');
    // Length and MaximumLength are both 240 bytes, for the 8-character prefix plus 112 letters,
    // and there is no terminator.
    UNICODE_STRING name{static_cast<USHORT>(longName.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(longName.size() * sizeof(WCHAR)),
                        reinterpret_cast<PWSTR>(longName.data())};
    PDEVICE_OBJECT longDevice = nullptr;
    ASSERT_EQ(IoCreateDevice(driver_, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &longDevice), STATUS_SUCCESS);
    // The largest entry: one string filling it.
    std::u16string full(90, u's');
    // The letters cycle a–z, so any prefix that is cut can be checked position by position against
    // the full string.
    for (size_t i = 0; i < full.size(); i++) {
        full[i] = static_cast<char16_t>(u'a' + i % 26);
    }
    IoWriteErrorLogEntry(Build(g_named, {}, {full, u"second"}));
    // The long-named device gets an 80-character first string, so together with its own name the
    // entry no longer fits.
    IoWriteErrorLogEntry(Build(longDevice, {}, {full.substr(0, 80), u"second"}));
    auto logged = Logged();
    ASSERT_EQ(logged.size(), 2u);
    // A short name leaves the strings whole...
    EXPECT_EQ(logged[0].Strings, (std::vector<std::u16string>{full, u"second"}));
    // ... a long one is inserted whole, and the strings keep what is left, in order.
    EXPECT_EQ(logged[1].Name, std::string(longName.begin(), longName.end()));
    ASSERT_EQ(logged[1].Strings.size(), 2u);
    const std::u16string& cut = logged[1].Strings[0];
    // The first string must be cut to a non-empty prefix shorter than 80. The second string stays
    // as an empty entry rather than being dropped, so the count remains two.
    EXPECT_FALSE(cut.empty());
    EXPECT_LT(cut.size(), 80u);
    EXPECT_EQ(full.substr(0, cut.size()), cut);
    EXPECT_EQ(logged[1].Strings[1], u"");
    // If an ASSERT above returns early, this device is left for UnloadDriver's loop to delete.
    IoDeleteDevice(longDevice);
}

TEST_F(ErrlogTest, TheEventViewerRendersTheMessageWithItsInsertions) {
    using platform::eventlog::RegisterMessage;
    // The top bits give the shown type: 0xA renders as Warning, 0x6 as Information, and 0x2 also
    // as Information. The low words give event IDs 8 through 11.
    constexpr NTSTATUS kWarning = static_cast<NTSTATUS>(0xA0120008);
    constexpr NTSTATUS kInformation = static_cast<NTSTATUS>(0x60120009);
    constexpr NTSTATUS kSuccess = static_cast<NTSTATUS>(0x2012000A);
    constexpr NTSTATUS kUnknown = static_cast<NTSTATUS>(0xE012000B);
    // Registering by driver object or by the source name "ErrlogTest" reaches the same source. In
    // the text, %1 is the logger's name, %2 onward are the driver's strings in order, and %%
    // renders as %. Per the expected text, the trailing %r%n does not appear.
    RegisterMessage(driver_, kDriverError, u"The device %1 could not write %2 at %3: 100%% lost.%r%n");
    // %2!s! renders as plain text, and %4 has no insertion, so it stays as written.
    RegisterMessage("ErrlogTest", kWarning, u"%2!s! then %3 then %4 on %1");
    // %n becomes a newline, %t a tab, and %0 ends the message, so the text after it is dropped.
    RegisterMessage("ErrlogTest", kInformation, u"first line%nsecond%tline%0 never shown");
    RegisterMessage("ErrlogTest", kSuccess, u"done with %2");
    // Text registered under another source does not apply. kUnknown therefore renders the fallback
    // sentence listing every insertion, the name included, separated by commas.
    RegisterMessage("OtherSource", kUnknown, u"not this source's text");
    struct Case {
        NTSTATUS id;
        const char* expected;
    } cases[] = {
        {kDriverError,
         "Error ErrlogTest 7: The device \\Device\\ErrlogDisk could not write file.txt at 4096: 100% lost."},
        {kWarning, "Warning ErrlogTest 8: file.txt then 4096 then %4 on \\Device\\ErrlogDisk"},
        {kInformation, "Information ErrlogTest 9: first line\nsecond\tline"},
        {kSuccess, "Information ErrlogTest 10: done with file.txt"},
        {kUnknown,
         "Error ErrlogTest 11: The description for Event ID 11 from source ErrlogTest cannot be found. The following "
         "information was included with the event: \\Device\\ErrlogDisk, file.txt, 4096"},
    };
    for (const auto& c : cases) {
        uint64_t mark = EventLogMark();
        // "file.txt" becomes %2 and "4096" becomes %3.
        auto* packet = Build(g_named, {}, {u"file.txt", u"4096"});
        packet->ErrorCode = c.id;
        IoWriteErrorLogEntry(packet);
        auto logged = EventLogSince(mark);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(FormatEntry(logged[0]), c.expected);
    }
    // A later registration replaces the text.
    auto logged = Logged();
    ASSERT_EQ(logged.size(), 5u);
    ASSERT_EQ(logged[3].ErrorCode, kSuccess);
    // FormatEntry looks up the text when it is called, so a new registration changes how an entry
    // that was already logged renders.
    RegisterMessage("ErrlogTest", kSuccess, u"replaced: %2");
    EXPECT_EQ(FormatEntry(logged[3]), "Information ErrlogTest 10: replaced: file.txt");
}

TEST_F(ErrlogTest, MalformedEntriesAreReportedAndLoggedAsFarAsTheyCanBeRead) {
    struct Case {
        const char* rule;
        UCHAR size;
        std::function<void(PIO_ERROR_LOG_PACKET)> spoil;
        std::vector<std::u16string> strings;  // what the log keeps
    } cases[] = {
        {"errlog-dump-size", 64, [](PIO_ERROR_LOG_PACKET p) { p->DumpDataSize = 6; }, {}},
        {"errlog-overflow", 64, [](PIO_ERROR_LOG_PACKET p) { p->DumpDataSize = 200; }, {}},
        {"errlog-overflow", 64,
         [](PIO_ERROR_LOG_PACKET p) {
             // A string starting at offset 64 begins exactly at the end of a 64-byte entry.
             p->NumberOfStrings = 1;
             p->StringOffset = 64;
         },
         {}},
        {"errlog-overflow", 64,
         [](PIO_ERROR_LOG_PACKET p) {
             // Two strings fill the entry; a third is announced.
             p->NumberOfStrings = 3;
             // The literal is 16 bytes: "abc", a null, "def" and the literal's own null. Together
             // they fill bytes 48 to 63, so the third string would start past the end.
             p->StringOffset = 48;
             std::memcpy(reinterpret_cast<UCHAR*>(p) + 48, u"abc\0def", 16);
         },
         {u"abc", u"def"}},
        {"errlog-unterminated-string", 64,
         [](PIO_ERROR_LOG_PACKET p) {
             p->NumberOfStrings = 1;
             p->StringOffset = 56;
             // Eight bytes with no terminator end exactly at byte 64. The log keeps what lies up
             // to the end of the entry.
             std::memcpy(reinterpret_cast<UCHAR*>(p) + 56, u"wxyz", 8);
         },
         {u"wxyz"}},
        {"errlog-string-offset", 64,
         [](PIO_ERROR_LOG_PACKET p) {
             p->DumpDataSize = 8;
             p->NumberOfStrings = 1;
             p->StringOffset = 44;
             // "ok" is written at 48, but the string is read from 44. There the zero-filled entry
             // already holds a null, so the log keeps an empty string.
             std::memcpy(reinterpret_cast<UCHAR*>(p) + 48, u"ok", 6);
         },
         {u""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(g_named, c.size));
        ASSERT_NE(packet, nullptr);
        c.spoil(packet);
        uint64_t mark = EventLogMark();
        IoWriteErrorLogEntry(packet);
        auto taken = platform::verifier::Take();
        // Each malformed entry must produce exactly one report, and the entry must still be
        // logged.
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].Rule, c.rule) << taken[0].Message;
        auto logged = EventLogSince(mark);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].Strings, c.strings);
    }
}

TEST_F(ErrlogTest, MisuseOfTheEntryIsReportedWithoutTouchingIt) {
    // This packet never came from the allocator, so any call on it is reported as foreign.
    IO_ERROR_LOG_PACKET onStack{};
    struct Case {
        const char* rule;
        std::function<void(PVOID)> misuse;  // gets a fresh entry
        size_t logged;
    } cases[] = {
        {"errlog-double-write", [](PVOID e) { IoWriteErrorLogEntry(e); IoWriteErrorLogEntry(e); }, 1},
        {"errlog-write-after-free", [](PVOID e) { IoFreeErrorLogEntry(e); IoWriteErrorLogEntry(e); }, 0},
        {"errlog-free-after-write", [](PVOID e) { IoWriteErrorLogEntry(e); IoFreeErrorLogEntry(e); }, 1},
        {"errlog-double-free", [](PVOID e) { IoFreeErrorLogEntry(e); IoFreeErrorLogEntry(e); }, 0},
        {"errlog-foreign-entry", [&](PVOID e) { IoFreeErrorLogEntry(e); IoWriteErrorLogEntry(&onStack); }, 0},
        {"errlog-foreign-entry", [&](PVOID e) { IoFreeErrorLogEntry(e); IoFreeErrorLogEntry(&onStack); }, 0},
        {"errlog-foreign-entry",
         [](PVOID e) {
             // A pointer 8 bytes into a real entry also counts as foreign. The real entry is then
             // freed so it does not leak.
             IoWriteErrorLogEntry(static_cast<UCHAR*>(e) + 8);
             IoFreeErrorLogEntry(e);
         },
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        uint64_t mark = EventLogMark();
        // Each case receives a fresh entry. In the foreign cases that entry is freed first, so the
        // only report comes from the foreign call.
        c.misuse(Build(g_named, {}, {u"x"}));
        auto taken = platform::verifier::Take();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].Rule, c.rule) << taken[0].Message;
        EXPECT_EQ(EventLogSince(mark).size(), c.logged);
    }
}

TEST_F(ErrlogTest, WritingPastTheEntryIsReported) {
    for (bool write : {true, false}) {
        SCOPED_TRACE(write ? "written" : "freed");
        auto* entry = static_cast<UCHAR*>(IoAllocateErrorLogEntry(g_named, 64));
        ASSERT_NE(entry, nullptr);
        // Byte 63 is the last byte of the entry and goes unreported; byte 64 lies past it.
        entry[63] = 1;
        entry[64] = 1;
        EXPECT_VIOLATION(write ? IoWriteErrorLogEntry(entry) : IoFreeErrorLogEntry(entry), "errlog-overrun");
    }
}

TEST_F(ErrlogTest, OnlyDeviceAndDriverObjectsLog) {
    FILE_OBJECT file{};
    file.Type = IO_TYPE_FILE;
    // Besides the report, the allocation returns null, both for a file object and for null.
    EXPECT_VIOLATION(EXPECT_EQ(IoAllocateErrorLogEntry(&file, 64), nullptr), "errlog-io-object");
    EXPECT_VIOLATION(EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 64), nullptr), "errlog-io-object");
}

TEST_F(ErrlogTest, InjectedFailuresMakeAllocationReturnNull) {
    using namespace platform::fault;
    uint64_t calls = Calls("IoAllocateErrorLogEntry");
    {
        // Only the second call fails: the first and third succeed, and the rule counts one
        // failure.
        Scoped rule(FailNth("IoAllocateErrorLogEntry", 2));
        PVOID first = IoAllocateErrorLogEntry(g_named, 64);
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(IoAllocateErrorLogEntry(g_named, 64), nullptr);
        PVOID third = IoAllocateErrorLogEntry(driver_, 64);
        EXPECT_NE(third, nullptr);
        EXPECT_EQ(Failed(rule.id()), 1u);
        IoFreeErrorLogEntry(first);
        IoFreeErrorLogEntry(third);
    }
    // Sizes out of range fail before the failable part.
    EXPECT_EQ(IoAllocateErrorLogEntry(g_named, 20), nullptr);
    // Only the three calls made inside the scope count. The size-20 call returns before reaching
    // the part that can fail.
    EXPECT_EQ(Calls("IoAllocateErrorLogEntry") - calls, 3u);
}

TEST_F(ErrlogTest, UsableUpToDispatchLevel) {
    struct Case {
        KIRQL irql;
        bool allowed;
    } cases[] = {{APC_LEVEL, true}, {DISPATCH_LEVEL, true}, {DISPATCH_LEVEL + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.irql));
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        PVOID written = IoAllocateErrorLogEntry(g_named, 64);
        PVOID freed = IoAllocateErrorLogEntry(g_named, 64);
        IoWriteErrorLogEntry(written);
        IoFreeErrorLogEntry(freed);
        KeLowerIrql(old);
        int reports = 0;
        // Collects every IRQL report, however many there are.
        while (TookViolation("IRQL")) {
            reports++;
        }
        // Above DISPATCH_LEVEL each of the four calls (two allocations, one write, one free)
        // reports once.
        EXPECT_EQ(reports, c.allowed ? 0 : 4);
        // Even above DISPATCH_LEVEL, the allocation is reported but not refused.
        EXPECT_NE(written, nullptr);
    }
}

TEST_F(ErrlogTest, AnEntryNeitherWrittenNorFreedIsALeak) {
    uint64_t mark = platform::verifier::Mark();
    PVOID entry = IoAllocateErrorLogEntry(g_named, 100);
    ASSERT_NE(entry, nullptr);
    // An entry that was allocated but neither written nor freed is reported when leaks are
    // checked.
    EXPECT_VIOLATION(platform::verifier::CheckLeaks(mark), "errlog-entry-leak");
    IoWriteErrorLogEntry(entry);
    // Once written, the entry is no longer outstanding, so this check has nothing to report.
    platform::verifier::CheckLeaks(mark);
    EXPECT_EQ(platform::verifier::Pending(), 0u);
}

TEST_F(ErrlogTest, ClearingTheLogKeepsMarksMeaningful) {
    using platform::eventlog::ClearEventLog;
    using platform::eventlog::ReadEventLog;
    auto* first = Build(g_named, {}, {});
    first->UniqueErrorValue = 1;
    IoWriteErrorLogEntry(first);
    uint64_t between = EventLogMark();
    ClearEventLog();
    EXPECT_TRUE(ReadEventLog().empty());
    // Clearing does not reset the mark counter, so marks taken before the clear still work.
    EXPECT_EQ(EventLogMark(), between);
    auto* second = Build(g_named, {}, {});
    second->UniqueErrorValue = 2;
    IoWriteErrorLogEntry(second);
    // After the clear, all three reads return only the second entry, including the mark taken at
    // SetUp.
    for (const auto& entries : {ReadEventLog(), EventLogSince(mark_), EventLogSince(between)}) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].UniqueErrorValue, 2u);
    }
    // A mark taken now sees nothing, because no entry has been written since.
    EXPECT_TRUE(EventLogSince(EventLogMark()).empty());
}

// The concurrency tests run under their own fixture name but share ErrlogTest's setup.
class ErrlogConcurrency : public ErrlogTest {};

TEST_F(ErrlogConcurrency, EveryEntryWrittenIsLoggedOnce) {
    constexpr int kThreads = 4;
    constexpr int kEntries = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.push_back(platform::StartThread("logger " + std::to_string(t), [t] {
            for (int i = 0; i < kEntries; i++) {
                auto* packet = Build(t % 2 == 0 ? g_named : g_unnamed, {ULONG(i)}, {u"from a thread"});
                // The value encodes the thread and the index: t = 3, i = 41 gives 3041. The dump
                // holds i, even threads log through the named device and odd threads through the
                // unnamed one.
                packet->UniqueErrorValue = ULONG(t * 1000 + i);
                // Every third entry, including i = 0, is freed. Each thread frees 34 entries and
                // writes 66.
                if (i % 3 == 0) {
                    IoFreeErrorLogEntry(packet);
                } else {
                    IoWriteErrorLogEntry(packet);
                }
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<int> seen(kThreads * 1000, 0);
    for (const auto& e : Logged()) {
        // The bound check keeps a stray value from indexing past the 4000 counters.
        ASSERT_LT(e.UniqueErrorValue, seen.size());
        seen[e.UniqueErrorValue]++;
        EXPECT_EQ(e.DumpData, std::vector<ULONG>{e.UniqueErrorValue % 1000});
        EXPECT_EQ(e.Name, e.UniqueErrorValue / 1000 % 2 == 0 ? "\\Device\\ErrlogDisk" : "\\Driver\\ErrlogTest");
    }
    for (int t = 0; t < kThreads; t++) {
        for (int i = 0; i < kEntries; i++) {
            // Freed entries must appear zero times and written ones exactly once, with no loss or
            // duplication under concurrent writers.
            EXPECT_EQ(seen[t * 1000 + i], i % 3 == 0 ? 0 : 1) << t << "/" << i;
        }
    }
}

}  // namespace
