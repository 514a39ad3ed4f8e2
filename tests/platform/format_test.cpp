// Formatted text and debugger output: the run-time's directives, narrow and wide; the buffer
// rules of _vsnprintf and _vsnwprintf (count, terminator, -1); the verifier's checks on Unicode
// directives above PASSIVE_LEVEL and on what kernel code cannot format; DbgPrint and DbgPrintEx
// through the debugger's filter into its record.

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nt/kernel.h"
#include "platform/debugger.h"
#include "platform/threads.h"
#include "support/kernel_test.h"

namespace {

using vintafs::test::KernelTest;
using vintafs::test::TookViolation;

// Narrow text through _vsnprintf, into a buffer far larger than any case needs.
std::string N(const char* format, ...) {
    // The buffer is never the limit for these cases; a negative length, from a failed call, fails
    // the expectation and yields an empty string.
    char buffer[512];
    va_list args;
    va_start(args, format);
    int length = _vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_GE(length, 0) << format;
    return std::string(buffer, length < 0 ? 0 : static_cast<size_t>(length));
}

// Wide text through _snwprintf.
template <class... Args>
std::u16string W(const char16_t* format, Args... args) {
    wchar_t buffer[512];
    // The casts treat wchar_t and char16_t as the same 16-bit units, as the L and u literals mixed
    // throughout these tests also do.
    int length = _snwprintf(buffer, ARRAYSIZE(buffer), reinterpret_cast<const wchar_t*>(format), args...);
    EXPECT_GE(length, 0);
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), length < 0 ? 0 : static_cast<size_t>(length));
}

// The same ASCII format run narrow and wide; the wide result is given back narrowed, each
// character checked to be ASCII.
template <class... Args>
std::pair<std::string, std::string> Both(const char* format, Args... args) {
    // Each byte of the ASCII format becomes one char16_t, so "%5d" runs wide as u"%5d" with the
    // same arguments.
    std::u16string wideFormat(format, format + std::strlen(format));
    std::u16string wide = W(wideFormat.c_str(), args...);
    std::string narrowed;
    for (char16_t c : wide) {
        // Wide output of these ASCII formats is expected to stay ASCII, so narrowing it loses
        // nothing.
        EXPECT_LT(c, 0x80) << format;
        narrowed += static_cast<char>(c);
    }
    return {N(format, args...), narrowed};
}

class FormatTest : public KernelTest {};

TEST_F(FormatTest, NumbersAndTheirFlagsWidthsPrecisionsAndSizes) {
    // Worked cases: "-" beats "0", so "%-05d" pads -42 with spaces; "+" beats " "; a precision
    // turns the zero flag off, so "%08.3d" of 7 is five spaces and 007; "%.0d" of 0 prints
    // nothing; "%hd" keeps 16 bits, so 65537 is 1 and 0x18000 is -32768; a negative "*" width
    // left-justifies and a negative "*" precision means none; "%p" prints 16 uppercase digits. An
    // unknown directive prints its letter, and a "%" at the end, bare or after flags, prints
    // nothing.
    struct Case {
        const char* expected;
        std::function<std::pair<std::string, std::string>()> format;
    } cases[] = {
        {"42", [] { return Both("%d", 42); }},
        {"-42", [] { return Both("%i", -42); }},
        {"   42", [] { return Both("%5d", 42); }},
        {"42   |", [] { return Both("%-5d|", 42); }},
        {"-0042", [] { return Both("%05d", -42); }},
        {"-42  |", [] { return Both("%-05d|", -42); }},
        {"+42", [] { return Both("%+d", 42); }},
        {" 42", [] { return Both("% d", 42); }},
        {"+42", [] { return Both("% +d", 42); }},
        {"+0", [] { return Both("%+d", 0); }},
        {"007", [] { return Both("%.3d", 7); }},
        {"-007", [] { return Both("%.3d", -7); }},
        {"     007", [] { return Both("%08.3d", 7); }},
        {"", [] { return Both("%.0d", 0); }},
        {"     |", [] { return Both("%5.0d|", 0); }},
        {"-2147483648", [] { return Both("%d", INT_MIN); }},
        {"4294967295", [] { return Both("%u", -1); }},
        {"7 7", [] { return Both("%+u % u", 7, 7); }},
        {"ff FF", [] { return Both("%x %X", 255, 255); }},
        {"0xff 0XFF", [] { return Both("%#x %#X", 255, 255); }},
        {"0", [] { return Both("%#x", 0); }},
        {"0x000000ff", [] { return Both("%#010x", 255); }},
        {"17 017 0 0 010", [] { return Both("%o %#o %#o %#.0o %#.3o", 15, 15, 0, 0, 8); }},
        {"1 -32768 65535 2345", [] { return Both("%hd %hd %hu %hx", 65537, 0x18000, -1, 0x12345); }},
        {"-5 ffffffff", [] { return Both("%ld %lx", -5, 0xFFFFFFFFu); }},
        {"-1234567890123", [] { return Both("%lld", -1234567890123LL); }},
        {"-9223372036854775808", [] { return Both("%I64d", LLONG_MIN); }},
        {"18446744073709551615", [] { return Both("%I64u", ULLONG_MAX); }},
        {"123456789ABCDEF", [] { return Both("%I64X", 0x123456789ABCDEFULL); }},
        {"100000000", [] { return Both("%Ix", ULONG_PTR(1) << 32); }},
        {"ffffffff -1", [] { return Both("%I32x %I32d", 0xFFFFFFFFu, -1); }},
        {"   42|42   |42   |", [] { return Both("%*d|%-*d|%*d|", 5, 42, 5, 42, -5, 42); }},
        {"007|7|   007", [] { return Both("%.*d|%.*d|%*.*d", 3, 7, -1, 7, 6, 3, 7); }},
        {"000000001234ABCD", [] { return Both("%p", reinterpret_cast<void*>(0x1234abcd)); }},
        {"0000000000000000", [] { return Both("%p", static_cast<void*>(nullptr)); }},
        {"FFFFFFFF80001000", [] { return Both("%p", reinterpret_cast<void*>(0xFFFFFFFF80001000ULL)); }},
        {"100% %", [] { return Both("100%% %%"); }},
        {"A|  x|x  |", [] { return Both("%c|%3c|%-3c|", 'A', 'x', 'x'); }},
        {"y|k", [] { return Both("%y|%5k"); }},
        {"abc", [] { return Both("abc%"); }},
        {"abc", [] { return Both("abc%-08.3I64"); }},
    };
    for (const auto& c : cases) {
        // Each case runs the same format both ways, and the two results are checked separately so
        // a failure says which side broke.
        auto [narrow, wide] = c.format();
        EXPECT_EQ(narrow, c.expected) << "narrow";
        EXPECT_EQ(wide, c.expected) << "wide";
    }
}

TEST_F(FormatTest, TextDirectivesInNarrowFormats) {
    // No terminator: only the ".2" precision keeps %s within the two characters.
    const char unterminated[2] = {'a', 'b'};
    // Length 3 of a longer buffer, so %Z prints "abc": a counted string is read by its Length, not
    // up to a terminator.
    ANSI_STRING ansi{3, 7, const_cast<PCHAR>("abcdef")};
    ANSI_STRING ansiNoBuffer{0, 0, nullptr};
    UNICODE_STRING unicode{6, 14, const_cast<PWSTR>(L"abcdef")};
    // Length 5 bytes is two and a half wide characters; the odd byte is dropped and "ab" prints.
    UNICODE_STRING odd{5, 14, const_cast<PWSTR>(L"abcdef")};
    // Length 0 prints nothing though the buffer holds text.
    UNICODE_STRING empty{0, 14, const_cast<PWSTR>(L"abcdef")};
    UNICODE_STRING noBuffer{0, 0, nullptr};
    // Length 6 bytes is all three characters, two of them outside ASCII, so %wZ prints them as
    // UTF-8.
    UNICODE_STRING accented{6, 6, const_cast<PWSTR>(L"\u00e9t\u00e9")};
    struct Case {
        std::string expected;
        std::function<std::string()> format;
    } cases[] = {
        {"abc", [] { return N("%s", "abc"); }},
        {"   ab|ab   |000ab", [] { return N("%5s|%-5s|%05s", "ab", "ab", "ab"); }},
        {"ab", [] { return N("%.2s", "abcdef"); }},
        {"ab", [&] { return N("%.2s", unterminated); }},
        {"(null)|(nu", [] {
             // A null %s prints "(null)", and the precision cuts that text as it would any other:
             // "%.3s" gives "(nu".
             const char* none = nullptr;
             return N("%s|%.3s", none, none);
         }},
        // S and C are wide here; h forces narrow, l and w wide.
        {"wide", [] { return N("%S", L"wide"); }},
        {"wide wide wide narrow narrow",
         [] { return N("%ws %ls %lS %hs %hS", L"wide", L"wide", L"wide", "narrow", "narrow"); }},
        {"(null)", [] { return N("%ws", static_cast<const wchar_t*>(nullptr)); }},
        {"  wi|", [] { return N("%4.2ws|", L"wide"); }},
        {"a b c", [] { return N("%c %C %wc", 'a', L'b', L'c'); }},
        // Wide text is encoded as UTF-8; a lone surrogate becomes U+FFFD.
        {"\xc3\xa9t\xc3\xa9", [] { return N("%ws", L"\u00e9t\u00e9"); }},
        {"\xf0\x9f\x98\x80", [] { return N("%ws", u"\U0001F600"); }},
        {"\xef\xbf\xbdx", [] { return N("%ws", u"\xD800x"); }},
        {"\xc3\xa9", [] { return N("%C", L'\u00e9'); }},
        {"\xc3\xa9t\xc3\xa9", [&] { return N("%wZ", &accented); }},
        // Counted strings: Length decides, an odd byte is dropped, no buffer prints "(null)".
        {"abc|abc|ab|", [&] { return N("%Z|%wZ|%wZ|", &ansi, &unicode, &odd); }},
        {"[]", [&] { return N("[%wZ]", &empty); }},
        {"(null) (null) (null) (null)",
         [&] { return N("%wZ %wZ %Z %Z", &noBuffer, static_cast<PUNICODE_STRING>(nullptr), &ansiNoBuffer,
                        static_cast<PANSI_STRING>(nullptr)); }},
        {"   abc|abc   |ab", [&] { return N("%6wZ|%-6wZ|%.2wZ", &unicode, &unicode, &unicode); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format(), c.expected);
    }
}

TEST_F(FormatTest, TextDirectivesInWideFormats) {
    // The same counted strings as in the narrow test, printed into wide output.
    ANSI_STRING ansi{3, 7, const_cast<PCHAR>("abcdef")};
    UNICODE_STRING unicode{6, 14, const_cast<PWSTR>(L"abcdef")};
    UNICODE_STRING empty{0, 14, const_cast<PWSTR>(L"abcdef")};
    UNICODE_STRING noBuffer{0, 0, nullptr};
    // Worked cases: in "%4.2s" the precision keeps "ab" of "abc" and the width pads it to four;
    // "%.1S" of a two-byte UTF-8 sequence gives U+FFFD, the precision stopping inside the sequence
    // and leaving it incomplete; in wide formats %p prints the same 16 uppercase digits as narrow.
    struct Case {
        std::u16string expected;
        std::function<std::u16string()> format;
    } cases[] = {
        // s and c are wide here, S and C narrow; h, l and w mean what they mean everywhere.
        {u"wide", [] { return W(u"%s", L"wide"); }},
        {u"narrow", [] { return W(u"%S", "narrow"); }},
        {u"narrow narrow wide wide", [] { return W(u"%hs %hS %ls %ws", "narrow", "narrow", L"wide", L"wide"); }},
        {u"(null) (null)",
         [] { return W(u"%s %S", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)); }},
        {u"  ab|ab  |00ab", [] { return W(u"%4.2s|%-4.2s|%04.2s", L"abc", L"abc", L"abc"); }},
        {u"\u00e9 a b c", [] { return W(u"%c %C %hc %wc", L'\u00e9', 'a', 'b', L'c'); }},
        // Narrow text is decoded from UTF-8; a byte that starts no valid sequence becomes U+FFFD.
        {u"\u00e9t\u00e9", [] { return W(u"%S", "\xc3\xa9t\xc3\xa9"); }},
        {u"\U0001F600", [] { return W(u"%hs", "\xf0\x9f\x98\x80"); }},
        {u"\uFFFDx", [] { return W(u"%S", "\xffx"); }},
        {u"\uFFFD\uFFFD", [] { return W(u"%S", "\xc0\xaf"); }},
        {u"\uFFFD", [] { return W(u"%.1S", "\xc3\xa9"); }},
        {u"abc|abc|[]|(null)", [&] { return W(u"%Z|%wZ|[%wZ]|%wZ", &ansi, &unicode, &empty, &noBuffer); }},
        {u"  -42|0x1f|000000000000BEEF", [] { return W(u"%5d|%#x|%p", -42, 31, reinterpret_cast<void*>(0xBEEF)); }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.format(), c.expected);
    }
}

// _vsnprintf and _vsnwprintf with a given count, into a buffer pre-filled with '#'.
struct Limited {
    int result;
    std::u16string buffer;  // all 8 characters of the buffer
};

// Widened byte by byte into the u16string, so narrow and wide results compare against one expected
// buffer; bytes past count keep their '#' and show what was left untouched.
Limited NarrowInto(size_t count, const char* format, ...) {
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    va_list args;
    va_start(args, format);
    int result = _vsnprintf(buffer, count, format, args);
    va_end(args);
    return {result, std::u16string(buffer, buffer + sizeof(buffer))};
}

Limited WideInto(size_t count, const wchar_t* format, ...) {
    wchar_t buffer[8];
    // Pre-filled like NarrowInto's buffer, so untouched units read as '#'.
    for (auto& c : buffer) {
        c = L'#';
    }
    va_list args;
    va_start(args, format);
    int result = _vsnwprintf(buffer, count, format, args);
    va_end(args);
    return {result, std::u16string(reinterpret_cast<const char16_t*>(buffer), ARRAYSIZE(buffer))};
}

TEST_F(FormatTest, AtMostCountCharactersAndATerminatorOnlyWhenThereIsRoom) {
    // Worked cases for "hello": a count of 6 holds the five characters and the terminator; 5 holds
    // them exactly, gets no terminator and still returns 5; 4 or less writes that many characters
    // and returns -1. Empty text returns 0 for any count, writing a terminator only when count is
    // at least 1.
    struct Case {
        size_t count;
        const char* text;
        int result;
        std::u16string buffer;
    } cases[] = {
        {8, "hello", 5, std::u16string(u"hello\0##", 8)},
        {6, "hello", 5, std::u16string(u"hello\0##", 8)},
        {5, "hello", 5, u"hello###"},  // fits exactly: no terminator
        {4, "hello", -1, u"hell####"},
        {1, "hello", -1, u"h#######"},
        {0, "hello", -1, u"########"},
        {0, "", 0, u"########"},
        {1, "", 0, std::u16string(u"\0#######", 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " for \"" + c.text + "\"");
        Limited narrow = NarrowInto(c.count, "%s", c.text);
        EXPECT_EQ(narrow.result, c.result);
        EXPECT_EQ(narrow.buffer, c.buffer);
        // The ASCII text widened for the wide run; in a wide format %s takes wide text.
        std::u16string wideText(c.text, c.text + std::strlen(c.text));
        Limited wide = WideInto(c.count, L"%s", wideText.c_str());
        EXPECT_EQ(wide.result, c.result);
        EXPECT_EQ(wide.buffer, c.buffer);
    }
    // Padding counts like any other character, however wide the field.
    Limited padded = NarrowInto(3, "%2147483647d", 1);
    // Width 2147483647 for the value 1: only the first three spaces fit, the rest of the padding
    // still counts against the count, and the call returns -1.
    EXPECT_EQ(padded.result, -1);
    EXPECT_EQ(padded.buffer, u"   #####");
    Limited precise = WideInto(4, L"%.2147483647d", 1);
    EXPECT_EQ(precise.result, -1);
    // The same with a precision: four of the leading zeros are written.
    EXPECT_EQ(precise.buffer, u"0000####");
}

class FormatVerifierTest : public KernelTest {};

TEST_F(FormatVerifierTest, WideTextInNarrowOutputOnlyAtPassiveLevel) {
    UNICODE_STRING unicode = RTL_CONSTANT_STRING(L"name");
    // Length 4 of a 5-byte buffer, so %Z prints "name".
    ANSI_STRING ansi{4, 5, const_cast<PCHAR>("name")};
    struct Case {
        const char* directive;
        std::function<std::string()> format;
        bool converts;
    } cases[] = {
        {"%ws", [] { return N("%ws", L"name"); }, true},
        {"%S", [] { return N("%S", L"name"); }, true},
        {"%ls", [] { return N("%ls", L"name"); }, true},
        {"%wZ", [&] { return N("%wZ", &unicode); }, true},
        {"%C", [] { return N("%C%C%C%C", L'n', L'a', L'm', L'e'); }, true},
        {"%wc", [] { return N("%wc%wc%wc%wc", L'n', L'a', L'm', L'e'); }, true},
        {"%s", [] { return N("%s", "name"); }, false},
        {"%hs", [] { return N("%hs", "name"); }, false},
        {"%Z", [&] { return N("%Z", &ansi); }, false},
        {"%c", [] { return N("%c%c%c%c", 'n', 'a', 'm', 'e'); }, false},
    };
    // At PASSIVE_LEVEL every case formats without a report; at APC_LEVEL each still yields "name",
    // but the directives that turn wide text into narrow output are reported as
    // format-unicode-irql.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directive);
        EXPECT_EQ(c.format(), "name");
        EXPECT_EQ(platform::verifier::Pending(), 0u);
        KIRQL old;
        KeRaiseIrql(APC_LEVEL, &old);
        EXPECT_EQ(c.format(), "name");
        KeLowerIrql(old);
        if (c.converts) {
            // TookViolation takes the report, so none is pending when the case ends; the narrow
            // directives leave nothing to take.
            EXPECT_TRUE(TookViolation("format-unicode-irql"));
        }
        EXPECT_EQ(platform::verifier::Pending(), 0u);
    }
    // Wide output takes wide text at any IRQL.
    KIRQL old;
    // DISPATCH_LEVEL is higher still, yet wide text into wide output needs no conversion and
    // leaves no report.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(W(u"%ws|%wZ", L"name", &unicode), u"name|name");
    KeLowerIrql(old);
    EXPECT_EQ(platform::verifier::Pending(), 0u);
}

TEST_F(FormatVerifierTest, FloatingPointAndCountDirectivesAreReportedAndTakeNoArgument) {
    struct Case {
        // Each of these directives prints only its letter, without its flags, width or precision,
        // and the %d after it still prints 7, so "%-8.2e %d" gives "e 7".
        const char* expected;
        std::function<std::string()> format;
    } cases[] = {
        {"f 7", [] { return N("%f %d", 1.5, 7); }},
        {"e 7", [] { return N("%-8.2e %d", 1.5, 7); }},
        {"G 7", [] { return N("%G %d", 1.5, 7); }},
        {"a 7", [] { return N("%a %d", 1.5, 7); }},
        {"n 7", [] { return N("%n %d", 7); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.format(), c.expected);
        // Each case leaves one format-unsupported report, taken here.
        EXPECT_TRUE(TookViolation("format-unsupported"));
    }
}

TEST_F(FormatVerifierTest, NullFormatOrBufferIsReported) {
    // A null format writes nothing, returns -1 and is reported.
    EXPECT_VIOLATION(EXPECT_EQ(NarrowInto(4, nullptr).result, -1), "format-null");
    EXPECT_VIOLATION(EXPECT_EQ(_snwprintf(nullptr, 4, L"x"), -1), "format-null");
    uint64_t mark = platform::debugger::DebuggerMark();
    EXPECT_VIOLATION(DbgPrint(nullptr), "format-null");
    // The mark has not moved: a null format reaches no debugger output.
    EXPECT_EQ(platform::debugger::DebuggerMark(), mark);
    // No buffer is fine when nothing may be written.
    EXPECT_EQ(_snwprintf(nullptr, 0, L""), 0);
    EXPECT_EQ(_snwprintf(nullptr, 0, L"x"), -1);
    EXPECT_EQ(NarrowInto(0, "").result, 0);
}

// ---------------------------------------------------------------------------------------------
// Debugger output

class DebuggerTest : public KernelTest {
protected:
    void TearDown() override {
        // The filter is reset after each test so settings made in one do not reach the next.
        platform::debugger::ResetDebugFilter();
        KernelTest::TearDown();
    }
};

TEST_F(DebuggerTest, EachCallIsOneMessageAsFormatted) {
    using namespace platform::debugger;
    // Output is selected by mark, so earlier tests' messages stay out of the comparison.
    uint64_t mark = DebuggerMark();
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"\\Device\\Vol");
    // %wZ prints the counted name and %08X the status as eight uppercase hexadecimal digits.
    DbgPrint("open %wZ: status %08X\n", &name, STATUS_ACCESS_DENIED);
    DbgPrint("no newline ");
    // %I64d of 1 << 40 gives 1099511627776.
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "%s=%I64d\n", "size", 1LL << 40);
    EXPECT_EQ(DebuggerOutputSince(mark),
              "open \\Device\\Vol: status C0000022\nno newline size=1099511627776\n");
    // DebuggerOutput holds one entry per call, so the call without a newline stays its own message
    // rather than joining the next.
    auto all = DebuggerOutput();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"open \\Device\\Vol: status C0000022\n", "no newline ",
                                        "size=1099511627776\n"}));
    // Clearing keeps marks meaningful.
    uint64_t later = DebuggerMark();
    // Clearing drops the messages but not the counter behind the marks: a mark taken before the
    // clear still selects only what came after it, and a mark taken now selects nothing.
    ClearDebuggerOutput();
    EXPECT_TRUE(DebuggerOutput().empty());
    EXPECT_EQ(DebuggerMark(), later);
    DbgPrint("after\n");
    EXPECT_EQ(DebuggerOutputSince(mark), "after\n");
    EXPECT_EQ(DebuggerOutputSince(later), "after\n");
    EXPECT_EQ(DebuggerOutputSince(DebuggerMark()), "");
}

TEST_F(DebuggerTest, ACallTransmitsAtMost512Characters) {
    using platform::debugger::DebuggerMark;
    using platform::debugger::DebuggerOutputSince;
    std::string long600(600, 'x');
    uint64_t mark = DebuggerMark();
    // 600 characters plus the newline: the first 512 are kept, and the newline is among what is
    // cut.
    DbgPrint("%s\n", long600.c_str());
    EXPECT_EQ(DebuggerOutputSince(mark), std::string(512, 'x'));
    mark = DebuggerMark();
    // 511 characters and the newline make exactly 512, so all of it is kept.
    DbgPrint("%s\n", std::string(511, 'y').c_str());
    EXPECT_EQ(DebuggerOutputSince(mark), std::string(511, 'y') + "\n");
}

TEST_F(DebuggerTest, DbgPrintExPassesTheFilterByComponentAndLevel) {
    using namespace platform::debugger;
    // A component other than the IHV one, so the table shows that a setting for one does not reach
    // the other.
    constexpr ULONG kOther = 42;
    // Levels up to 31 name a single bit; larger values are masks whose bits are levels, so
    // 0x80000006 carries warning and trace. As the settings show, a message passes when any of its
    // bits is enabled for its component.
    struct Level {
        ULONG level;
        const char* name;
    } levels[] = {
        {DPFLTR_ERROR_LEVEL, "error"},      {DPFLTR_WARNING_LEVEL, "warning"}, {DPFLTR_TRACE_LEVEL, "trace"},
        {DPFLTR_INFO_LEVEL, "info"},        {0x80000001, "error mask"},        {0x80000006, "warning+trace mask"},
        {0x80000008, "info mask"},          {31, "level 31"},
    };
    // What gets through for the IHV component and for another one, under each filter.
    struct Setting {
        // Worked settings: by default only the error bit passes, for either component; turning
        // trace off after enabling warning and trace still lets the warning+trace mask through by
        // its warning bit; turning error off changes nothing; only ShowAllDebugLevels lets level
        // 31 through.
        const char* name;
        std::function<void()> apply;
        std::vector<std::string> ihv;
        std::vector<std::string> other;
    } settings[] = {
        {"default", [] {}, {"error", "error mask"}, {"error", "error mask"}},
        {"IHV info", [] { SetDebugFilter(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, true); },
         {"error", "info", "error mask", "info mask"}, {"error", "error mask"}},
        {"IHV warning and trace, by mask",
         [] { SetDebugFilter(DPFLTR_IHVDRIVER_ID, 0x80000006, true); },
         {"error", "warning", "trace", "error mask", "warning+trace mask"}, {"error", "error mask"}},
        {"IHV warning and trace, then trace off",
         [] {
             SetDebugFilter(DPFLTR_IHVDRIVER_ID, 0x80000006, true);
             SetDebugFilter(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, false);
         },
         {"error", "warning", "error mask", "warning+trace mask"}, {"error", "error mask"}},
        {"errors cannot be turned off", [] { SetDebugFilter(kOther, DPFLTR_ERROR_LEVEL, false); },
         {"error", "error mask"}, {"error", "error mask"}},
        {"everything", [] { ShowAllDebugLevels(true); },
         {"error", "warning", "trace", "info", "error mask", "warning+trace mask", "info mask", "level 31"},
         {"error", "warning", "trace", "info", "error mask", "warning+trace mask", "info mask", "level 31"}},
    };
    for (const auto& setting : settings) {
        SCOPED_TRACE(setting.name);
        // Reset before each setting so the settings do not accumulate.
        ResetDebugFilter();
        setting.apply();
        for (ULONG component : {ULONG(DPFLTR_IHVDRIVER_ID), kOther}) {
            uint64_t mark = DebuggerMark();
            for (const auto& level : levels) {
                // One message per level, named after it, so the output lists exactly the levels
                // that passed, in table order.
                DbgPrintEx(component, level.level, "%s\n", level.name);
            }
            std::string expected;
            for (const auto& name : component == kOther ? setting.other : setting.ihv) {
                expected += name + "\n";
            }
            EXPECT_EQ(DebuggerOutputSince(mark), expected) << "component " << component;
        }
        // DbgPrint always gets through.
        uint64_t mark = DebuggerMark();
        // DbgPrint passes no filter, under any setting.
        DbgPrint("plain\n");
        EXPECT_EQ(DebuggerOutputSince(mark), "plain\n");
    }
}

TEST_F(DebuggerTest, AFilteredMessageIsNotFormatted) {
    UNICODE_STRING name = RTL_CONSTANT_STRING(L"x");
    uint64_t mark = platform::debugger::DebuggerMark();
    KIRQL old;
    // At DISPATCH_LEVEL, formatting %wZ into narrow output would be reported.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Trace level is filtered out by default, so the message is dropped before formatting and no
    // report is made.
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "%wZ\n", &name);
    EXPECT_EQ(platform::verifier::Pending(), 0u);
    // DbgPrint is formatted, so it is reported, and its text still reaches the record.
    DbgPrint("%wZ\n", &name);
    KeLowerIrql(old);
    EXPECT_TRUE(TookViolation("format-unicode-irql"));
    EXPECT_EQ(platform::debugger::DebuggerOutputSince(mark), "x\n");
}

TEST_F(DebuggerTest, EchoesToStderrWhenAsked) {
    // Without the variable nothing is echoed.
    unsetenv("VINTAFS_DEBUG_OUTPUT");
    testing::internal::CaptureStderr();
    DbgPrint("quiet %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // With it set, messages that pass the filter are echoed as well; info level is filtered out by
    // default and is not.
    setenv("VINTAFS_DEBUG_OUTPUT", "1", 1);
    testing::internal::CaptureStderr();
    DbgPrint("loud %d\n", 2);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_INFO_LEVEL, "filtered\n");
    std::string echoed = testing::internal::GetCapturedStderr();
    // Removed again before checking, so later tests run without echo.
    unsetenv("VINTAFS_DEBUG_OUTPUT");
    EXPECT_EQ(echoed, "loud 2\n");
}

class DebuggerConcurrency : public DebuggerTest {};

TEST_F(DebuggerConcurrency, MessagesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // Four threads each print 200 messages, each with a wide argument formatted into narrow
        // output.
        threads.push_back(platform::StartThread("printer " + std::to_string(t), [t] {
            for (int i = 0; i < kMessages; i++) {
                DbgPrint("thread %d message %03d of %ws\n", t, i, L"many");
            }
        }));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    auto all = platform::debugger::DebuggerOutput();
    ASSERT_GE(all.size(), size_t(kThreads * kMessages));
    std::vector<int> next(kThreads, 0);
    // Only the last kThreads * kMessages entries are checked.
    for (auto it = all.end() - kThreads * kMessages; it != all.end(); ++it) {
        // "thread " is seven characters, so index 7 is the thread's digit; a single digit holds
        // while kThreads is at most 10.
        int t = (*it)[7] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << *it;
        char expected[64];
        // next[t] counts what thread t has been seen to print, so every message must be whole and
        // each thread's messages must appear in the order it printed them, however the threads
        // interleave.
        std::snprintf(expected, sizeof(expected), "thread %d message %03d of many\n", t, next[t]++);
        EXPECT_EQ(*it, expected);
    }
}

}  // namespace
