// Message tables: the message compiler's reading of message source (and its errors, with their
// lines), the binary table it writes (blocks for runs of ids, padded entries), the resource file and
// embedded source around it, the event log's refusal of malformed tables without reading past them,
// and the driver's own table rendering the driver's entries.

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver_messages.h"
#include "message_compiler.h"
#include "platform/eventlog.h"
#include "platform/message_table.h"
#include "support/driver_fixture.h"

namespace {

using platform::eventlog::FormatEntry;
using platform::eventlog::LogEntry;
using platform::eventlog::RegisterMessageTable;
using Bytes = std::vector<uint8_t>;
using Texts = std::map<uint16_t, std::u16string>;

// Ids are composed as the driver source composes them: severity in the top two bits, facility 0x6
// in bits 16 to 27, and the code in the low 16 bits. Informational (1) with code 1 gives
// 0x40060001, and Error (3) with code 2 gives 0xC0060002.
constexpr uint32_t kInfo = 0x40060001;
constexpr uint32_t kError = 0xC0060002;

// The driver's message source, as driver/messages.mc has it (less its comments).
constexpr const char* kDriverSource = R"(MessageIdTypedef=NTSTATUS
SeverityNames=(Success=0x0:STATUS_SEVERITY_SUCCESS
               Informational=0x1:STATUS_SEVERITY_INFORMATIONAL
               Warning=0x2:STATUS_SEVERITY_WARNING
               Error=0x3:STATUS_SEVERITY_ERROR
              )
FacilityNames=(Pivra=0x6:FACILITY_PIVRA_ERROR_CODE
              )
LanguageNames=(English=0x409:MSG00409)

MessageId=0x0001
Severity=Informational
Facility=Pivra
SymbolicName=PIVRA_INFO_MESSAGE
Language=English
%2
.

MessageId=0x0002
Severity=Error
Facility=Pivra
SymbolicName=PIVRA_ERROR_MESSAGE
Language=English
%2
.
)";

// Appends the lowest byte first, the little-endian order of the table and resource layouts, so
// 0x12345678 becomes 78 56 34 12.
void Put32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Uses the same little-endian order for 16-bit fields, so 0x0102 becomes 02 01.
void Put16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// Keys the decoded entries by id so results compare regardless of decode order; a repeated id
// would keep its last text.
std::map<uint32_t, std::u16string> AsMap(const platform::messages::Decoded& decoded) {
    std::map<uint32_t, std::u16string> out;
    for (const auto& entry : decoded.Entries) {
        out[entry.Id] = entry.Text;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// The compiler

TEST(MessageCompiler, ReadsMessageSource) {
    // Expectation for one message: the composed 32-bit id, the symbolic name (empty when none is
    // given) and the text for each language id.
    struct Expected {
        uint32_t id;
        const char* symbol;
        Texts texts;
    };
    struct Case {
        const char* name;
        std::string source;
        std::vector<Expected> messages;
    } cases[] = {
        {"the driver's messages", kDriverSource,
         {{kInfo, "PIVRA_INFO_MESSAGE", {{0x409, u"%2\r\n"}}}, {kError, "PIVRA_ERROR_MESSAGE", {{0x409, u"%2\r\n"}}}}},
        {"default names; ids by increment; severity and facility carry over",
         "; comment\nMessageId=\nSeverity=Warning\nFacility=Application\nLanguage=English\none\n.\n"
         "MessageId=+4\nLanguage=English\ntwo\n.\nMessageId=\nFacility=System\nLanguage=English\nthree\n.\n",
         {{0x8FFF0001, "", {{0x409, u"one\r\n"}}},
          {0x8FFF0005, "", {{0x409, u"two\r\n"}}},
          {0x80FF0006, "", {{0x409, u"three\r\n"}}}}},
        {"CR LF lines, keywords in any case, blanks around '='",
         "messageid = 10\r\nSEVERITY= Error\r\nlanguage =English\r\nfirst\r\n\r\nthird %1\r\n.\r\n",
         {{0xC000000A, "", {{0x409, u"first\r\n\r\nthird %1\r\n"}}}}},
        {"UTF-8 text, an empty text, and a '.' that is not alone",
         "MessageId=1\nLanguage=English\ncaf\xC3\xA9 \xF0\x9F\x98\x80\n .\n.\nMessageId=2\nLanguage=English\n.\n",
         {{1, "", {{0x409, u"caf\u00E9 \U0001F600\r\n .\r\n"}}}, {2, "", {{0x409, u""}}}}},
        {"two languages and a list over several lines with blanks",
         "LanguageNames=(English=0x409:MSG00409\n  German = 0x407 : MSG00407)\n"
         "MessageId=7\nSymbolicName=SEVEN\nLanguage=English\nseven\n.\nLanguage=German\nsieben\n.\n",
         {{7, "SEVEN", {{0x409, u"seven\r\n"}, {0x407, u"sieben\r\n"}}}}},
    };
    // In the second case each empty MessageId= continues from the previous id: 0+1 gives 1, +4
    // gives 1+4=5, and the next empty one gives 6. Warning with Application composes 0x8FFF0001,
    // and Warning carried over with System gives 0x80FF0006.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name only prefixes error messages, so "t.mc" matters here only if parsing
        // fails.
        auto parsed = platform::mc::Parse(c.source, "t.mc");
        ASSERT_EQ(parsed.Error, "");
        ASSERT_EQ(parsed.File.Messages.size(), c.messages.size());
        for (size_t i = 0; i < c.messages.size(); i++) {
            const auto& got = parsed.File.Messages[i];
            EXPECT_EQ(got.Id, c.messages[i].id) << std::hex << got.Id;
            EXPECT_EQ(got.SymbolicName, c.messages[i].symbol);
            // Each text line comes back ending in CR LF, whether the source used LF or CR LF, and
            // the closing "." line is not part of the text.
            EXPECT_EQ(got.Texts, c.messages[i].texts);
        }
    }
}

TEST(MessageCompiler, ReportsWhatItDoesNotUnderstandWithItsLine) {
    // A complete four-line message; cases append to it, so their own fault falls on the fifth
    // source line.
    const std::string message = "MessageId=1\nLanguage=English\nx\n.\n";
    struct Case {
        std::string source;
        const char* error;
    } cases[] = {
        {"\nOutputBase=16\n", "t.mc:2: unknown keyword 'OutputBase'"},
        {"MessageId 1\n", "t.mc:1: expected '=' after MessageId"},
        {"= 1\n", "t.mc:1: expected Keyword=value, found '= 1'"},
        {"Severity=Error\n", "t.mc:1: Severity= outside a message: a message starts with MessageId="},
        {"MessageId=1\nSeverity=Fatal\n", "t.mc:2: unknown severity 'Fatal' (known: Success, Informational, Warning, Error)"},
        {"FacilityNames=(Pivra=6)\nMessageId=1\nFacility=System\n", "t.mc:3: unknown facility 'System' (known: Pivra)"},
        {"MessageId=1\nLanguage=French\nx\n.\n", "t.mc:2: unknown language 'French'"},
        {"MessageId=1\nLanguage=English\nx\n", "t.mc:2: the text of message 0x00000001 in English is not ended"},
        {"MessageId=1\nSeverity=Error\n\nMessageId=2\n", "t.mc:1: the message has no text"},
        {message + "MessageId=1\nLanguage=English\ny\n.\n", "t.mc:5: message id 0x00000001 is already defined at line 1"},
        {"MessageId=1\nSymbolicName=A\nLanguage=English\nx\n.\nMessageId=2\nSymbolicName=A\n",
         "t.mc:7: symbolic name A is already used at line 2"},
        {"MessageId=0x10000\n", "t.mc:1: message code 65536 is above 0xFFFF"},
        {"MessageId=0xFFFF\nLanguage=English\nx\n.\nMessageId=\n", "t.mc:5: message code 65536 is above 0xFFFF"},
        {"MessageId=12abc\n", "t.mc:1: MessageId= takes a number, +number or nothing"},
        {"MessageId=99999999999\n", "t.mc:1: MessageId= takes a number"},
        {"FacilityNames=(Big=0x1000)\n", "t.mc:1: the value of Big is not a number from 0 to 4095"},
        {"SeverityNames=(Worse=4)\n", "t.mc:1: the value of Worse is not a number from 0 to 3"},
        {"LanguageNames=(English=0x409\n\n", "t.mc:1: the list of LanguageNames has no closing ')'"},
        {"LanguageNames=()\n", "t.mc:1: the list of LanguageNames is empty"},
        {"LanguageNames=English=0x409\n", "t.mc:1: LanguageNames= takes a parenthesised list"},
        {"LanguageNames=(A=1\nA=2)\n", "t.mc:2: A is named twice in the list of LanguageNames"},
        {"FacilityNames=(A=1) B\n", "t.mc:1: unexpected 'B' after the list of FacilityNames"},
        {"MessageId=1\nSeverity=Error ; why\n", "t.mc:2: unexpected '; why' after Severity=Error"},
        {"MessageId=1\nLanguage=English\nbad \xC3(\n.\n", "t.mc:3: the text is not valid UTF-8"},
        {"MessageId=1\nLanguage=English\noverlong \xC0\xAF\n.\n", "t.mc:3: the text is not valid UTF-8"},
        {"MessageId=1\nLanguage=English\nsurrogate \xED\xA0\x80\n.\n", "t.mc:3: the text is not valid UTF-8"},
        {message + "Severity=Error\n", "t.mc:5: Severity= after the message's text"},
        {"MessageId=1\nFacility=System\nFacility=Application\n", "t.mc:3: Facility= given twice for the message"},
        {message + "Language=English\ny\n.\n", "t.mc:5: the message already has text in English"},
        {"Language=English\nx\n.\n", "t.mc:1: Language= outside a message"},
        {"MessageId=1\nLanguage=English\n" + std::string(platform::messages::kMaxTextLength - 1, 'x') + "\n.\n",
         "t.mc:3: the text of message 0x00000001 is longer than 32763"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto parsed = platform::mc::Parse(c.source, "t.mc");
        // Only the expected prefix is compared, so the parser may add detail after the expected
        // words.
        EXPECT_EQ(parsed.Error.substr(0, std::strlen(c.error)), c.error) << parsed.Error;
    }
    // The longest text that fits still compiles.
    auto longest = platform::mc::Parse(
        "MessageId=1\nLanguage=English\n" + std::string(platform::messages::kMaxTextLength - 2, 'x') + "\n.\n", "t.mc");
    // kMaxTextLength - 2 x's plus the CR LF the parser appends make kMaxTextLength UTF-16 units,
    // one fewer than the failing case above.
    ASSERT_EQ(longest.Error, "");
    auto table = platform::messages::Encode(platform::mc::Texts(longest.File, 0x409));
    ASSERT_TRUE(table.has_value());
    // The error text above names 32763, so this text is 32763 units; with its NUL that is 32764
    // units or 65528 bytes, and the 4-byte header brings it to 65532 = 0xFFFC, already a multiple
    // of 4. The entry starts at 16, after the 4-byte count and one 12-byte block.
    EXPECT_EQ((*table)[16] | (*table)[17] << 8, 0xFFFC);  // the entry's Length
}

// ---------------------------------------------------------------------------------------------
// The binary table and what carries it

TEST(MessageTable, RunsOfConsecutiveIdsShareABlockAndEntriesArePadded) {
    // Ids 1 and 2 are consecutive and share a block, while 5 and 0xFFFFFFFF each stand alone,
    // which makes 3 blocks.
    auto table = platform::messages::Encode({{1, u"a"}, {2, u""}, {5, u"abc"}, {0xFFFFFFFF, u"z"}});
    ASSERT_TRUE(table.has_value());
    Bytes expected;
    Put32(expected, 3);                     // blocks
    // Each block is LowId, HighId and the offset of its first entry. Entries begin at 4 + 3*12 =
    // 40, block 0's entries take 16 bytes so block 1 starts at 56, and "abc" takes 12 so block 2
    // starts at 68.
    Put32(expected, 1), Put32(expected, 2), Put32(expected, 40);
    Put32(expected, 5), Put32(expected, 5), Put32(expected, 56);
    Put32(expected, 0xFFFFFFFF), Put32(expected, 0xFFFFFFFF), Put32(expected, 68);
    // Each entry is Length, Flags 1 (UTF-16), the text and a NUL. "a" takes 4 + 2*2 = 8 bytes,
    // while "" needs 6 and is padded to 8.
    Put16(expected, 8), Put16(expected, 1), Put16(expected, 'a'), Put16(expected, 0);  // "a", NUL
    Put16(expected, 8), Put16(expected, 1), Put32(expected, 0);                        // "", NUL, padding
    Put16(expected, 12), Put16(expected, 1);                                           // "abc", NUL
    Put16(expected, 'a'), Put16(expected, 'b'), Put16(expected, 'c'), Put16(expected, 0);
    Put16(expected, 8), Put16(expected, 1), Put16(expected, 'z'), Put16(expected, 0);
    EXPECT_EQ(*table, expected);

    // Decoding the encoded bytes gives back all four texts, including the empty one and the id at
    // the top of the range.
    auto decoded = platform::messages::Decode(*table);
    EXPECT_EQ(decoded.Problem, "");
    EXPECT_EQ(AsMap(decoded), (std::map<uint32_t, std::u16string>{{1, u"a"}, {2, u""}, {5, u"abc"}, {0xFFFFFFFF, u"z"}}));
    // At one unit over kMaxTextLength, Encode returns an empty optional rather than a table.
    EXPECT_FALSE(platform::messages::Encode({{1, std::u16string(platform::messages::kMaxTextLength + 1, u'x')}}));
}

TEST(MessageTable, TheDriversTableHoldsItsTwoMessages) {
    // The table the build compiled from driver/messages.mc, and the same source compiled here.
    auto parsed = platform::mc::Parse(kDriverSource, "messages.mc");
    ASSERT_EQ(parsed.Error, "");
    auto compiled = platform::messages::Encode(platform::mc::Texts(parsed.File, 0x409));
    ASSERT_TRUE(compiled.has_value());
    // Table() is the byte array built into the driver, and it must equal this compilation of the
    // same source byte for byte.
    Bytes built(vintafs::messages::Table().begin(), vintafs::messages::Table().end());
    EXPECT_EQ(built, *compiled);

    Bytes expected;
    Put32(expected, 2);
    // The two ids are not consecutive, so each gets its own block, and entries start at 4 + 2*12 =
    // 28.
    Put32(expected, kInfo), Put32(expected, kInfo), Put32(expected, 28);
    Put32(expected, kError), Put32(expected, kError), Put32(expected, 44);
    for (int i = 0; i < 2; i++) {
        // "%2\r\n" and its NUL are 5 units or 10 bytes; with the 4-byte header that is 14, padded
        // to 16, so the second entry sits at 28 + 16 = 44.
        Put16(expected, 16), Put16(expected, 1);
        for (char16_t c : u"%2\r\n") {  // with its NUL
            Put16(expected, c);
        }
        Put16(expected, 0);  // padding
    }
    EXPECT_EQ(built, expected);
}

TEST(MessageTable, AResourceFileHoldsOneMessageTableResourcePerLanguage) {
    // Languages are written in the order given, 0x409 before 0x407, not sorted.
    auto res = platform::mc::ResourceFile({{0x409, Bytes{1, 2, 3, 4, 5, 6}}, {0x407, Bytes{7, 8, 9, 10}}});
    Bytes expected;
    // Each resource header is 32 bytes: data size, header size, type and name as 0xFFFF-marked
    // ordinals, data version, memory flags, language, version and characteristics.
    auto header = [&](uint32_t size, uint16_t type, uint16_t name, uint16_t flags, uint16_t language) {
        Put32(expected, size), Put32(expected, 32);
        Put16(expected, 0xFFFF), Put16(expected, type), Put16(expected, 0xFFFF), Put16(expected, name);
        Put32(expected, 0), Put16(expected, flags), Put16(expected, language), Put32(expected, 0), Put32(expected, 0);
    };
    // The file begins with an empty entry whose size, type, name and language are all zero.
    header(0, 0, 0, 0, 0);
    // Each entry has type ordinal 11, the resource type for message tables, and name ordinal 1.
    header(6, 11, 1, 0x1030, 0x409);
    // Data is padded with zeros to a multiple of 4 before the next header, so the 6 bytes gain 2.
    expected.insert(expected.end(), {1, 2, 3, 4, 5, 6, 0, 0});
    header(4, 11, 1, 0x1030, 0x407);
    // The last data is 4 bytes, already a multiple of 4, so it needs no padding.
    expected.insert(expected.end(), {7, 8, 9, 10});
    EXPECT_EQ(res, expected);
}

TEST(MessageTable, EmbeddedSourceDefinesTheTableAndItsSize) {
    // The qualified name is split into the namespace and the array's name. The bytes are written
    // in uppercase hex, and the size constant comes from sizeof.
    auto source = platform::mc::EmbeddedSource(Bytes{0xAB, 0x01}, "a::b::kTable", "m.mc");
    ASSERT_TRUE(source.has_value());
    for (const char* part : {"namespace a::b {", "extern const unsigned char kTable[];",
                             "extern const std::size_t kTableSize;", "const unsigned char kTable[] = {\n    0xAB, 0x01,\n};",
                             "const std::size_t kTableSize = sizeof(kTable);"}) {
        EXPECT_NE(source->find(part), std::string::npos) << part << "\n" << *source;
    }
    // Names that are not qualified identifiers (empty, a leading digit, an empty part, a blank, a
    // hyphen) yield no source at all.
    for (const char* bad : {"", "1table", "a::", "::a", "a b", "a::b-c"}) {
        EXPECT_FALSE(platform::mc::EmbeddedSource(Bytes{1}, bad, "m.mc").has_value()) << bad;
    }
}

// A table of two blocks, ids 1-2 and 9, to spoil.
Bytes GoodTable() {
    // Dereferences without a check, so Encode must succeed for these short texts.
    return *platform::messages::Encode({{1, u"one"}, {2, u"two"}, {9, u"nine"}});
}

TEST(MessageTable, MalformedTablesAreRefusedWithoutReadingPastThem) {
    // Offsets in GoodTable(): blocks at 4 and 16, entries at 28 (id 1, Length 12), 40 (id 2) and 52
    // (id 9, Length 16); 68 bytes in all.
    auto set16 = [](Bytes t, size_t at, uint16_t value) {
        t[at] = static_cast<uint8_t>(value);
        t[at + 1] = static_cast<uint8_t>(value >> 8);
        return t;
    };
    auto set32 = [&](Bytes t, size_t at, uint32_t value) {
        // Writes the low half at 'at' and the high half two bytes on, which keeps little-endian
        // order.
        return set16(set16(t, at, static_cast<uint16_t>(value)), at + 2, static_cast<uint16_t>(value >> 16));
    };
    Bytes good = GoodTable();
    ASSERT_EQ(good.size(), 68u);
    // The text of id 9 spans bytes 56 to 67; 'x' units over all 12 bytes leave no zero unit before
    // the entry ends.
    Bytes unterminated = set32(set32(good, 56, 0x00780078), 60, 0x00780078);  // "nine" and its NUL overwritten
    unterminated = set32(unterminated, 64, 0x00780078);
    // For "blocks past the end", 4 + 4294967295*12 = 51539607544 is reported without wrapping.
    // Raising block 0's HighId to 4 adds ids 3 and 4 at 52 and 68, and 68 lies outside; a huge
    // HighId in block 1 likewise puts id 10 at 68.
    struct Case {
        const char* name;
        Bytes table;
        const char* problem;
    } cases[] = {
        {"empty", {}, "the table is 0 bytes, too short for its block count"},
        {"blocks past the end", set32(good, 0, 0xFFFFFFFF), "4294967295 blocks need 51539607544 bytes; the table has 68"},
        {"LowId above HighId", set32(good, 4, 3), "block 0 has LowId 0x00000003 above its HighId 0x00000002"},
        {"overlapping blocks", set32(good, 16, 2), "blocks 0 and 1 both cover id 0x00000002"},
        {"entries past the end", set32(good, 24, 68), "block 1: the entry of id 0x00000009 at offset 68 lies outside"},
        {"entries far past the end", set32(good, 24, 0xFFFFFFFE), "at offset 4294967294 lies outside"},
        {"an entry header cut", set32(good, 24, 66), "the entry of id 0x00000009 at offset 66 lies outside"},
        {"Length zero", set16(good, 40, 0), "block 0: the entry of id 0x00000002 at offset 40 has Length 0, less than"},
        {"Length past the end", set16(good, 52, 20), "has Length 20, which reaches past the end of the table"},
        {"a block running on past its entries", set32(good, 8, 4), "the entry of id 0x00000004 at offset 68 lies outside"},
        {"a huge block", set32(good, 20, 0xFFFFFFFF), "block 1: the entry of id 0x0000000A at offset 68 lies outside"},
        {"unknown flags", set16(good, 30, 2), "has Flags 2 (1 is UTF-16 text, 0 ANSI text)"},
        {"no terminator", unterminated, "the entry of id 0x00000009 at offset 52 has no terminator within its 16 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = platform::messages::Decode(c.table);
        EXPECT_NE(decoded.Problem.find(c.problem), std::string::npos) << decoded.Problem;
        // A refused table yields no entries at all, not even those read before the problem.
        EXPECT_TRUE(decoded.Entries.empty());
    }
    // Every table cut short is refused; each is read from memory of exactly its size, so that a
    // read past it is caught.
    for (size_t size = 0; size < good.size(); size++) {
        auto cut = std::make_unique<uint8_t[]>(size);
        std::memcpy(cut.get(), good.data(), size);
        // This includes size 0, where even the block count cannot be read.
        auto decoded = platform::messages::Decode({cut.get(), size});
        EXPECT_NE(decoded.Problem, "") << size;
    }
}

TEST(MessageTable, AnsiEntriesAreReadInTheAnsiCodePage) {
    Bytes table;
    // One block covers ids 3 to 5, with entries right after it at 4 + 12 = 16.
    Put32(table, 1), Put32(table, 3), Put32(table, 5), Put32(table, 16);
    for (const auto& text : {std::string("caf\xE9 \x80\x96\r\n"), std::string(""), std::string("\x81\xFF")}) {
        // Flags 0 marks ANSI text. Length is the text plus NUL rounded up to 4, plus the header:
        // the first text's 9 bytes give 4 + 12 = 16, while "" and "\x81\xFF" each give 8.
        size_t length = 4 + (text.size() + 1 + 3) / 4 * 4;
        Put16(table, static_cast<uint16_t>(length)), Put16(table, 0);
        table.insert(table.end(), text.begin(), text.end());
        // Zero padding also supplies the NUL.
        table.resize(table.size() + length - 4 - text.size(), 0);
    }
    auto decoded = platform::messages::Decode(table);
    ASSERT_EQ(decoded.Problem, "");
    // The expectations follow code page 1252: 0xE9 becomes U+00E9, 0x80 the euro sign U+20AC, 0x96
    // U+2013, and 0x81, unassigned there, U+0081.
    EXPECT_EQ(AsMap(decoded),
              (std::map<uint32_t, std::u16string>{{3, u"caf\u00E9 \u20AC\u2013\r\n"}, {4, u""}, {5, u"\u0081\u00FF"}}));
}

// ---------------------------------------------------------------------------------------------
// The event log

class MessageTableDriverTest : public vintafs::test::DriverTest {};

TEST_F(MessageTableDriverTest, TheDriversEntriesShowExactlyTheirText) {
    struct Case {
        uint32_t id;
        const char* shown;
    } cases[] = {
        {kInfo, "Information QuelmoVintaFS 1: hello"},
        {kError, "Error QuelmoVintaFS 2: hello"},
    };
    // A table that would replace the information text, but whose second block is broken: refused
    // whole, so the driver's own text stays.
    auto spoiled = *platform::messages::Encode({{kInfo, u"replaced %2\r\n"}, {kError, u"%2\r\n"}});
    // The second block's OffsetToEntries sits at 4 + 12 + 8 = 24, and its low 16 bits suffice for
    // a table this small.
    size_t second = spoiled[24] | spoiled[25] << 8;  // the second block's OffsetToEntries
    spoiled[second] = spoiled[second + 1] = 0;       // its entry's Length
    // A zero Length spoils only block 1, yet the whole table is refused and nothing is registered.
    auto refused = RegisterMessageTable(driver_, spoiled);
    EXPECT_FALSE(refused.Registered);
    EXPECT_EQ(refused.Messages, 0u);
    EXPECT_NE(refused.Problem.find("the message table of QuelmoVintaFS is refused: block 1"), std::string::npos)
        << refused.Problem;

    for (const auto& c : cases) {
        // The mark lets EventLogSince return only what this case logs, so there is exactly one
        // entry.
        uint64_t mark = platform::eventlog::EventLogMark();
        constexpr std::u16string_view kText = u"hello";
        // The size is the header up to DumpData plus "hello" and a NUL in WCHARs (6 * 2 = 12
        // bytes), and the total must fit the UCHAR argument.
        size_t size = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) + (kText.size() + 1) * sizeof(WCHAR);
        auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver_, static_cast<UCHAR>(size)));
        ASSERT_NE(packet, nullptr);
        // The driver's id selects its own message, and the one string fills %2, shown after the
        // severity, the source and the code's low 16 bits.
        packet->ErrorCode = static_cast<NTSTATUS>(c.id);
        packet->NumberOfStrings = 1;
        packet->StringOffset = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
        std::memcpy(packet->DumpData, kText.data(), kText.size() * sizeof(WCHAR));
        IoWriteErrorLogEntry(packet);
        auto logged = platform::eventlog::EventLogSince(mark);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(FormatEntry(logged[0]), c.shown);
    }
}

TEST(MessageTable, LinesOfARegisteredTextShowAsLineBreaks) {
    // Id 0x40120003 is Informational, facility 0x12, code 3, which FormatEntry shows as
    // "Information ... 3".
    auto table = platform::messages::Encode({{0x40120003, u"first line\r\nsecond %2 on %1\r\n\r\n"}});
    ASSERT_TRUE(table.has_value());
    auto registered = RegisterMessageTable("MessageTableTest", *table);
    EXPECT_TRUE(registered.Registered) << registered.Problem;
    EXPECT_EQ(registered.Messages, 1u);
    LogEntry entry;
    entry.Source = "MessageTableTest";
    entry.Name = "\\Device\\Disk";
    entry.ErrorCode = static_cast<NTSTATUS>(0x40120003);
    entry.Strings = {u"hello"};
    // %1 comes from the entry's Name and %2 from its first string; each CR LF becomes a newline,
    // and the trailing line breaks are dropped.
    EXPECT_EQ(FormatEntry(entry), "Information MessageTableTest 3: first line\nsecond hello on \\Device\\Disk");
}

}  // namespace
