// The upper case of UTF-16 code units behind every case-insensitive name: RtlUpcaseUnicodeChar,
// the routines built on it, and object names that differ only in case outside Latin script.

#include <fstream>
#include <string>
#include <vector>

#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::CreateLink;
using vintafs::test::DeleteLink;
using vintafs::test::KernelTest;
using vintafs::test::Program;
using vintafs::test::TestDriver;
using vintafs::test::Unicode;

using UpcaseTest = KernelTest;

// Each expected value is the simple uppercase mapping that UnicodeData.txt gives the character,
// or the character itself where the database gives none of one unit in the plane.
TEST_F(UpcaseTest, MapsEachUnitToItsSimpleUpperCase) {
    struct Case {
        WCHAR In;
        WCHAR Out;
        const char* What;
    } const cases[] = {
        {L'a', L'A', "ASCII"},
        {L'z', L'Z', "ASCII"},
        {L'A', L'A', "ASCII capital"},
        {L'0', L'0', "digit"},
        {L'_', L'_', "punctuation"},
        {0x0000, 0x0000, "terminator"},
        {0x00E9, 0x00C9, "Latin-1 e acute"},
        {0x00C9, 0x00C9, "Latin-1 capital"},
        {0x00F7, 0x00F7, "division sign"},
        {0x00FF, 0x0178, "y diaeresis"},
        {0x00B5, 0x039C, "micro sign"},
        {0x00DF, 0x00DF, "sharp s: its capital is two letters"},
        {0x0101, 0x0100, "Latin Extended-A"},
        {0x017F, 0x0053, "long s"},
        {0x0180, 0x0243, "Latin Extended-B b with stroke"},
        {0x01C5, 0x01C4, "title-case dz caron"},
        {0x01C6, 0x01C4, "small dz caron"},
        {0x01F0, 0x01F0, "j caron: special casing only"},
        {0x0250, 0x2C6F, "IPA turned a"},
        {0x0265, 0xA78D, "IPA turned h"},
        {0x0131, 0x0049, "Turkish dotless i"},
        {0x0130, 0x0130, "Turkish dotted capital I"},
        {0x1E9B, 0x1E60, "long s with dot above"},
        {0x1E9E, 0x1E9E, "capital sharp s"},
        {0x03B1, 0x0391, "Greek alpha"},
        {0x03C2, 0x03A3, "Greek final sigma"},
        {0x03C3, 0x03A3, "Greek sigma"},
        {0x0390, 0x0390, "Greek iota dialytika tonos: special casing only"},
        {0x0345, 0x0399, "combining ypogegrammeni"},
        {0x1F80, 0x1F88, "Greek Extended"},
        {0x0430, 0x0410, "Cyrillic a"},
        {0x0451, 0x0401, "Cyrillic io"},
        {0x0461, 0x0460, "Cyrillic omega"},
        {0x04CF, 0x04C0, "Cyrillic palochka"},
        {0xA641, 0xA640, "Cyrillic Extended-B"},
        {0x0561, 0x0531, "Armenian ayb"},
        {0x0586, 0x0556, "Armenian feh"},
        {0x0587, 0x0587, "Armenian ligature ech yiwn"},
        {0x10D0, 0x1C90, "Georgian an"},
        {0x2D00, 0x10A0, "Georgian small an"},
        {0xAB70, 0x13A0, "Cherokee small a"},
        {0xABBF, 0x13EF, "Cherokee small ya"},
        {0x13F8, 0x13F0, "Cherokee small ye"},
        {0x13F5, 0x13F5, "Cherokee mv"},
        {0x2C30, 0x2C00, "Glagolitic azu"},
        {0x2C5F, 0x2C2F, "Glagolitic caudate chrivi"},
        {0x2170, 0x2160, "small roman numeral one"},
        {0x24D0, 0x24B6, "circled a"},
        {0xA7C1, 0xA7C0, "Latin Extended-D old Polish o"},
        {0x1D79, 0xA77D, "insular g"},
        {0x4E2D, 0x4E2D, "CJK ideograph"},
        {0xFF41, 0xFF21, "fullwidth a"},
        {0xFF5A, 0xFF3A, "fullwidth z"},
        {0xD801, 0xD801, "Deseret small long i, high half"},
        {0xDC28, 0xDC28, "Deseret small long i, low half"},
        {0xFFFF, 0xFFFF, "last unit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(unsigned(RtlUpcaseUnicodeChar(c.In)), unsigned(c.Out)) << std::hex << unsigned(c.In);
        EXPECT_EQ(unsigned(towupper(c.In)), unsigned(c.Out)) << std::hex << unsigned(c.In);
    }
}

TEST_F(UpcaseTest, SurrogateHalvesMapToThemselves) {
    for (unsigned c = 0xD800; c <= 0xDFFF; c++) {
        ASSERT_EQ(unsigned(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c))), c) << std::hex << c;
    }
}

// Every unit of the plane, against the database the build generated the table from, read here
// on its own: a unit with a mapping of one unit in the plane takes it, every other keeps itself.
TEST_F(UpcaseTest, AgreesWithTheUnicodeDatabaseOnEveryUnit) {
    std::ifstream in(VINTAFS_UNICODE_DATA);
    ASSERT_TRUE(in) << "cannot open " << VINTAFS_UNICODE_DATA;
    std::vector<unsigned> expected(0x10000);
    for (unsigned c = 0; c < expected.size(); c++) {
        expected[c] = c;
    }
    std::string line;
    size_t mapped = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t semicolon; (semicolon = line.find(';', start)) != std::string::npos; start = semicolon + 1) {
            fields.push_back(line.substr(start, semicolon - start));
        }
        fields.push_back(line.substr(start));
        ASSERT_GE(fields.size(), 13u) << line;
        unsigned long code = std::stoul(fields[0], nullptr, 16);
        if (code < expected.size() && !fields[12].empty()) {
            unsigned long upper = std::stoul(fields[12], nullptr, 16);
            if (upper < expected.size()) {
                expected[code] = static_cast<unsigned>(upper);
                mapped += upper != code;
            }
        }
    }
    EXPECT_GT(mapped, 1000u);
    size_t wrong = 0;
    for (unsigned c = 0; c < expected.size() && wrong < 10; c++) {
        unsigned got = static_cast<unsigned short>(RtlUpcaseUnicodeChar(static_cast<WCHAR>(c)));
        if (got != expected[c]) {
            ADD_FAILURE() << std::hex << "U+" << c << " maps to U+" << got << ", expected U+" << expected[c];
            wrong++;
        }
    }
}

int Sign(LONG v) {
    return (v > 0) - (v < 0);
}

// The string routines compare what RtlUpcaseUnicodeChar makes of each unit when told to ignore
// case, and the units as they are otherwise.
TEST_F(UpcaseTest, StringRoutinesIgnoreCaseInEveryScript) {
    struct Case {
        const char16_t* A;
        const char16_t* B;
        int Insensitive;  // sign of the comparison ignoring case
        bool Sensitive;   // equal as they are
    } const cases[] = {
        {u"\u0561\u0562\u0563", u"\u0531\u0532\u0533", 0, false},  // Armenian
        {u"\uAB70\uAB71", u"\u13A0\u13A1", 0, false},              // Cherokee
        {u"\u2C30\u2C31", u"\u2C00\u2C01", 0, false},              // Glagolitic
        {u"\u10D0", u"\u1C90", 0, false},                          // Georgian
        {u"\u03C3\u03C2", u"\u03A3\u03A3", 0, false},              // both sigmas
        {u"\u0131", u"I", 0, false},                               // dotless i
        {u"\u00DF", u"SS", 1, false},                              // no capital of one unit
        {u"\u1E9E", u"\u00DF", 1, false},                          // capital sharp s is not sharp s
        {u"\u0561", u"\u0532", -1, false},                         // ayb before ben
        {u"\U00010428", u"\U00010400", 1, false},                 // Deseret: halves unchanged
        {u"\u0531", u"\u0531", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        std::u16string_view a(c.A), b(c.B);
        UNICODE_STRING sa = Unicode(a);
        UNICODE_STRING sb = Unicode(b);
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&sa, &sb, TRUE)), c.Insensitive);
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&sb, &sa, TRUE)), -c.Insensitive);
        EXPECT_EQ(RtlEqualUnicodeString(&sa, &sb, TRUE), c.Insensitive == 0);
        EXPECT_EQ(RtlEqualUnicodeString(&sa, &sb, FALSE), c.Sensitive);
        size_t longer = a.size() > b.size() ? a.size() : b.size();
        int sign = _wcsnicmp(reinterpret_cast<const wchar_t*>(c.A), reinterpret_cast<const wchar_t*>(c.B), longer);
        EXPECT_EQ(sign == 0, c.Insensitive == 0);
    }
}

// Names of the object namespace that differ only in a non-Latin case name one object.
TEST_F(UpcaseTest, ObjectNamesDifferingOnlyInCaseNameTheSameObject) {
    TestDriver driver;
    const std::u16string device = u"\\Device\\Upcase\u0561\uAB70";  // Armenian ayb, Cherokee a
    ASSERT_EQ(driver.Load(u"UpcaseDriver", {device}), STATUS_SUCCESS);
    PDEVICE_OBJECT expected = driver.Device(device);
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(CreateLink(u"\\GLOBAL??\\\u0562\u13F8", device), STATUS_SUCCESS);  // Armenian ben, Cherokee ye
    Program app("app");

    struct Case {
        std::u16string_view Name;
        NTSTATUS Status;
    } const cases[] = {
        {u"\\Device\\Upcase\u0561\uAB70", STATUS_SUCCESS},
        {u"\\DEVICE\\UPCASE\u0531\u13A0", STATUS_SUCCESS},
        {u"\\device\\upcase\u0531\uAB70", STATUS_SUCCESS},
        {u"\\??\\\u0532\u13F0", STATUS_SUCCESS},
        {u"\\??\\\u0562\u13F8", STATUS_SUCCESS},
        {u"\\Device\\Upcase\u0562\uAB70", STATUS_OBJECT_NAME_NOT_FOUND},  // another letter
        {u"\\??\\\u0532\u13F5", STATUS_OBJECT_NAME_NOT_FOUND},            // mv is not ye
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(&c - cases);
        driver.Take();
        Program::Opened opened = app.Open(c.Name);
        EXPECT_EQ(opened.Status, c.Status);
        if (NT_SUCCESS(opened.Status)) {
            auto seen = driver.Take();
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].Device, expected);
            EXPECT_EQ(app.Close(opened.Handle), STATUS_SUCCESS);
        }
        // The routine that compares counted names agrees with the namespace.
        UNICODE_STRING reached = Unicode(c.Name);
        UNICODE_STRING named = Unicode(c.Name.starts_with(u"\\??") ? std::u16string_view(u"\\??\\\u0562\u13F8")
                                                                   : std::u16string_view(device));
        EXPECT_EQ(RtlEqualUnicodeString(&reached, &named, TRUE) != FALSE, NT_SUCCESS(c.Status));
    }

    // A second name that differs only in case is the same name.
    EXPECT_EQ(CreateLink(u"\\GLOBAL??\\\u0532\u13F0", device), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(CreateLink(u"\\GLOBAL??\\Upcase\u0531\u13A0", device), STATUS_SUCCESS);
    EXPECT_EQ(DeleteLink(u"\\GLOBAL??\\UPCASE\u0561\uAB70"), STATUS_SUCCESS);
    EXPECT_EQ(DeleteLink(u"\\GLOBAL??\\\u0532\u13F0"), STATUS_SUCCESS);
    EXPECT_TRUE(driver.Unload());
}

}  // namespace
