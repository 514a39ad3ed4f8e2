// Event-log messages: how a text becomes entries (piece sizes, the 2047-character cut, the fields
// of each entry), the kernel's formatting directives, and what is lost when memory is short.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "platform/eventlog.h"
#include "support/driver_fixture.h"

namespace {

using platform::eventlog::EventLogMark;
using platform::eventlog::EventLogSince;
using platform::eventlog::LogEntry;
using vintafs::test::DriverTest;

class LoggerTest : public DriverTest {
protected:
    void SetUp() override {
        DriverTest::SetUp();
        // Binds the logger to the fixture's driver with IRP_MJ_CLEANUP, which every entry must
        // then report as its MajorFunction.
        logger_ = {driver_, IRP_MJ_CLEANUP};
        // Entries already in the log are ignored: Logged() returns only what was written after
        // this mark, so each test starts from an empty view.
        mark_ = EventLogMark();
    }

    std::vector<LogEntry> Logged() const { return EventLogSince(mark_); }

    // The text a message's entries carry, pieces joined.
    static std::u16string Joined(const std::vector<LogEntry>& entries) {
        std::u16string text;
        for (const auto& entry : entries) {
            // Each piece becomes its own entry holding exactly one string, so joining Strings[0]
            // across the entries rebuilds the logged text.
            EXPECT_EQ(entry.Strings.size(), 1u);
            if (!entry.Strings.empty()) {
                text += entry.Strings[0];
            }
        }
        return text;
    }

    Logger logger_{};
    uint64_t mark_ = 0;
};

// Cycles through a to z, so a piece that is lost, repeated or out of order changes the joined text
// and the comparison fails.
std::u16string Letters(size_t count) {
    std::u16string text;
    for (size_t i = 0; i < count; i++) {
        text += static_cast<char16_t>(u'a' + i % 26);
    }
    return text;
}

// Hands the u16string's buffer to the logger's %s as a wide string; the pointer is valid only
// while `text` lives.
const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

struct PieceCase {
    size_t chars;
    // Each entry is (characters + 25) * 2 bytes: 1 character gives 52 and a full piece of 95 gives
    // 240.
    std::vector<size_t> entrySizes;  // bytes of each entry, in order
    size_t keptChars;
};

TEST_F(LoggerTest, ATextIsWrittenInPiecesOfNinetyFiveCharacters) {
    // Texts longer than 2047 characters are cut to 2047, so 2048 and 3000 characters log exactly
    // like 2047.
    const PieceCase cases[] = {
        {0, {}, 0},
        {1, {52}, 1},
        {95, {240}, 95},
        {96, {240, 52}, 96},
        {190, {240, 240}, 190},
        {2047, std::vector<size_t>(21, 240), 2047},
        {2048, std::vector<size_t>(21, 240), 2047},
        {3000, std::vector<size_t>(21, 240), 2047},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("characters: " + std::to_string(c.chars));
        std::vector<size_t> expectedSizes = c.entrySizes;
        // 21 full pieces hold 1995 characters. For 2047 characters, the 52 left over go into a
        // 22nd entry of (52 + 25) * 2 = 154 bytes.
        if (c.keptChars > 1995) {
            expectedSizes.push_back((c.keptChars - 1995 + 25) * 2);  // the 22nd entry holds the rest
        }
        std::u16string text = Letters(c.chars);
        // The mark is reset for each case so that entries from earlier cases are not counted.
        mark_ = EventLogMark();
        LogInfo(&logger_, L"%s", Wide(text));
        auto entries = Logged();
        std::vector<size_t> sizes;
        for (const auto& entry : entries) {
            sizes.push_back(entry.Packet.size());
        }
        EXPECT_EQ(sizes, expectedSizes);
        EXPECT_EQ(Joined(entries), text.substr(0, c.keptChars));
    }
}

TEST_F(LoggerTest, EachEntryCarriesOnlyTheFieldsOfTheMessage) {
    // 100 characters split into pieces of 95 and 5, so exactly two entries are expected.
    LogInfo(&logger_, L"%s", Wide(Letters(100)));
    auto entries = Logged();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.ErrorCode, static_cast<NTSTATUS>(0x40060001));
        EXPECT_EQ(entry.FinalStatus, 0);
        EXPECT_EQ(entry.MajorFunction, IRP_MJ_CLEANUP);
        EXPECT_EQ(entry.RetryCount, 0);
        EXPECT_EQ(entry.EventCategory, 0);
        EXPECT_EQ(entry.UniqueErrorValue, 0u);
        EXPECT_EQ(entry.SequenceNumber, 0u);
        EXPECT_EQ(entry.IoControlCode, 0u);
        EXPECT_EQ(entry.DeviceOffset, 0);
        EXPECT_TRUE(entry.DumpData.empty());
        ASSERT_GE(entry.Packet.size(), sizeof(IO_ERROR_LOG_PACKET));
        IO_ERROR_LOG_PACKET packet;
        std::memcpy(&packet, entry.Packet.data(), sizeof(packet));
        EXPECT_EQ(packet.NumberOfStrings, 1);
        // The string begins at byte 40, and the test checks that the header up to that offset
        // holds a single string and no dump data.
        EXPECT_EQ(packet.StringOffset, 40);
        EXPECT_EQ(packet.DumpDataSize, 0);
        // The piece ends with a zero character, and the packet's tail is zero.
        size_t end = 40 + (entry.Strings[0].size() + 1) * 2;
        ASSERT_LE(end, entry.Packet.size());
        for (size_t i = end - 2; i < entry.Packet.size(); i++) {
            EXPECT_EQ(entry.Packet[i], 0) << "byte " << i;
        }
    }
    // The second piece starts at character 95 of the text.
    EXPECT_EQ(entries[1].Strings[0], Letters(100).substr(95));
}

TEST_F(LoggerTest, AnErrorCarriesItsStatusAndIsReturned) {
    // LogError returns the status it was given, so a caller can log and return in a single
    // statement.
    NTSTATUS returned = LogError(&logger_, STATUS_INVALID_PARAMETER, L"Failed with %d.", 3);
    EXPECT_EQ(returned, STATUS_INVALID_PARAMETER);
    auto entries = Logged();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ErrorCode, static_cast<NTSTATUS>(0xC0060002));
    EXPECT_EQ(entries[0].FinalStatus, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(entries[0].Strings[0], u"Failed with 3.");

    // An error of status 0 still logs as an error, and a long one carries its status in every piece.
    mark_ = EventLogMark();
    // 200 characters make pieces of 95, 95 and 10, which is three entries, each carrying the same
    // FinalStatus and error code.
    EXPECT_EQ(LogError(&logger_, STATUS_NO_SUCH_DEVICE, L"%s", Wide(Letters(200))), STATUS_NO_SUCH_DEVICE);
    entries = Logged();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.FinalStatus, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(entry.ErrorCode, static_cast<NTSTATUS>(0xC0060002));
    }
}

TEST_F(LoggerTest, TheKernelDirectivesFormatAsOnWindows) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\Volume{X}");
    UNICODE_STRING empty = {0, 0, nullptr};  // no buffer at all: the run-time prints "(null)"
    WCHAR emptyText[1] = {0};
    // Has a buffer but a Length of zero, so it prints nothing and leaves the two spaces around it,
    // unlike `empty` above.
    UNICODE_STRING emptyWithBuffer = {0, sizeof(emptyText), emptyText};
    struct Case {
        std::u16string expected;
        std::function<void(Logger*)> log;
    };
    const Case cases[] = {
        {u"name \\Device\\Volume{X} end", [&](Logger* l) { LogInfo(l, L"name %wZ end", &name); }},
        {u"before  after", [&](Logger* l) { LogInfo(l, L"before %wZ after", &emptyWithBuffer); }},
        {u"mount point = (null).", [&](Logger* l) { LogInfo(l, L"mount point = %wZ.", &empty); }},
        {u"wide: M:\\x", [](Logger* l) { LogInfo(l, L"wide: %s", L"M:\\x"); }},
        {u"narrow: abc", [](Logger* l) { LogInfo(l, L"narrow: %S", "abc"); }},
        {u"-42 4294967295", [](Logger* l) { LogInfo(l, L"%d %lu", -42, 0xFFFFFFFFu); }},
        {u"beef 00c0ffee", [](Logger* l) { LogInfo(l, L"%x %08I32x", 0xBEEF, 0xC0FFEE); }},
        {u"123456789abcdef0 18446744073709551615",
         [](Logger* l) { LogInfo(l, L"%I64x %I64u", 0x123456789ABCDEF0ull, 0xFFFFFFFFFFFFFFFFull); }},
        {u"at 00000000DEADBEEF", [](Logger* l) { LogInfo(l, L"at %p", reinterpret_cast<void*>(0xDEADBEEF)); }},
        {u"letter M", [](Logger* l) { LogInfo(l, L"letter %c", L'M'); }},
        {u"100% done", [](Logger* l) { LogInfo(l, L"100%% done"); }},
    };
    // Each case resets the mark, so only the entries of its own call are joined and compared.
    for (const auto& c : cases) {
        mark_ = EventLogMark();
        c.log(&logger_);
        EXPECT_EQ(Joined(Logged()), c.expected);
    }
}

TEST_F(LoggerTest, MissingMemoryLosesTheMessageOrItsTailOnly) {
    // No text buffer: nothing at all.
    {
        platform::fault::Rule rule;
        rule.Site = "ExAllocatePool2";
        rule.Tag = PIVRA_POOL_TAG;
        rule.Mode = platform::fault::Mode::Nth;
        rule.N = 1;
        // The rule applies only inside this block; when `failure` goes out of scope it is removed,
        // so the later steps allocate normally.
        platform::fault::Scoped failure(platform::fault::Add(rule));
        // With the first tagged pool allocation failing, the text is never formatted and no entry
        // is written.
        LogInfo(&logger_, L"%s", Wide(Letters(300)));
        EXPECT_TRUE(Logged().empty());
    }
    // The third entry cannot be allocated: the first two are written, the rest dropped.
    {
        // 380 characters make four pieces. The third entry allocation fails, and the fourth piece
        // is not written either, so only the first 190 characters arrive.
        platform::fault::Scoped failure(platform::fault::FailNth("IoAllocateErrorLogEntry", 3));
        mark_ = EventLogMark();
        EXPECT_EQ(LogError(&logger_, STATUS_NO_SUCH_DEVICE, L"%s", Wide(Letters(380))), STATUS_NO_SUCH_DEVICE);
        auto entries = Logged();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(Joined(entries), Letters(190));
    }
    // Memory is back: the next message is whole.
    mark_ = EventLogMark();
    LogInfo(&logger_, L"%s", Wide(Letters(380)));
    // All four pieces of 380 characters arrive, which shows the earlier failure left no lasting
    // state.
    EXPECT_EQ(Joined(Logged()), Letters(380));
}

TEST_F(LoggerTest, AFormattingFailureWritesNothing) {
    // A null format is caught as a violation with that message, and the log stays empty.
    EXPECT_VIOLATION(LogInfo(&logger_, nullptr), "null format");
    EXPECT_TRUE(Logged().empty());
}

}  // namespace
