// The kernel's run-time routines on UTF-16 text: towupper, _wcsnicmp and RtlEqualUnicodeString.

// The C library's wide-character classification comes first: the kernel's towupper(WCHAR) must
// live beside its towupper(wint_t) and win for a WCHAR argument.
#include <cwctype>

#include "support/kernel_test.h"

namespace {

using CrtTest = vintafs::test::KernelTest;

TEST_F(CrtTest, TowupperMapsAsTheRunTimeLibraryDoes) {
    static_assert(std::is_same_v<decltype(towupper(WCHAR{})), WCHAR>, "a WCHAR argument takes the kernel's routine");
    struct Case {
        WCHAR in;
        WCHAR out;
    } const cases[] = {
        {L'a', L'A'},       {L'z', L'Z'},       {L'A', L'A'},       {L'0', L'0'},       {L'_', L'_'},
        {L'{', L'{'},       {L'`', L'`'},       {0x00E9, 0x00C9},   {0x00F7, 0x00F7},   {0x00FF, 0x0178},
        {0x0101, 0x0100},   {0x013A, 0x0139},   {0x017E, 0x017D},   {0x03B1, 0x0391},   {0x03C2, 0x03A3},
        {0x0430, 0x0410},   {0x0451, 0x0401},   {0xFF41, 0xFF21},   {0x4E2D, 0x4E2D},   {0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(towupper(c.in), c.out) << std::hex << unsigned(c.in);
        EXPECT_EQ(towupper(c.in), RtlUpcaseUnicodeChar(c.in)) << std::hex << unsigned(c.in);
    }
}

int Sign(int v) {
    return (v > 0) - (v < 0);
}

TEST_F(CrtTest, WcsnicmpComparesAtMostCountUnitsIgnoringCase) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        size_t count;
        int sign;
    } const cases[] = {
        {L"\\Server\\Share", L"\\SERVER\\share", 13, 0},
        {L"\\server\\share\\dir", L"\\SERVER\\SHARE", 13, 0},  // only the prefix is compared
        {L"\\server\\share\\dir", L"\\SERVER\\SHARE", 14, 1},  // then '\' against the terminator
        {L"abc", L"abd", 2, 0},
        {L"abc", L"abd", 3, -1},
        {L"abd", L"ABC", 3, 1},
        {L"abc", L"abc", 100, 0},  // stops at the terminator, reads nothing past it
        {L"ab", L"abc", 3, -1},
        {L"abc", L"ab", 3, 1},
        {L"", L"", 5, 0},
        {L"x", L"y", 0, 0},
        {L"a_", L"aZ", 2, -1},  // letters compare in lower case: '_' (0x5F) < 'z' (0x7A)
        {L"A_", L"Az", 2, -1},
        {L"\u00e9t\u00e9", L"\u00c9T\u00c9", 3, 0},
        {L"\u0444", L"\u0424", 1, 0},
        {L"\u0444", L"\u0425", 1, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(_wcsnicmp(c.a, c.b, c.count)), c.sign) << c.count;
        EXPECT_EQ(Sign(_wcsnicmp(c.b, c.a, c.count)), -c.sign) << c.count;
    }
}

TEST_F(CrtTest, WcsnicmpReadsNoFurtherThanCountOrTheTerminator) {
    // Unterminated buffers: only the first Count units may be read.
    const wchar_t a[3] = {L'a', L'B', L'c'};
    const wchar_t b[3] = {L'A', L'b', L'C'};
    EXPECT_EQ(_wcsnicmp(a, b, 3), 0);
    // A terminator in both strings ends the comparison before Count.
    const wchar_t c[2] = {L'q', 0};
    const wchar_t d[2] = {L'Q', 0};
    EXPECT_EQ(_wcsnicmp(c, d, 1000), 0);
}

}  // namespace

namespace {

// Counted strings are equal when their lengths are and every unit is, upcased when asked; nothing
// beyond Length is compared.
TEST_F(CrtTest, RtlEqualUnicodeStringComparesTheCountedUnitsOnly) {
    struct Case {
        const char16_t* a;
        USHORT aLength;  // in units
        const char16_t* b;
        USHORT bLength;
        bool insensitive;
        bool equal;
    } const cases[] = {
        {u"\\Dir\\File", 9, u"\\Dir\\File", 9, false, true},
        {u"\\Dir\\File", 9, u"\\dir\\FILE", 9, false, false},
        {u"\\Dir\\File", 9, u"\\dir\\FILE", 9, true, true},
        {u"\\a", 2, u"\\ab", 3, true, false},
        {u"\\abX", 3, u"\\abY", 3, false, true},     // past the length the buffers differ
        {u"\u00e4\u00ff", 2, u"\u00c4\u0178", 2, true, true},
        {u"\u00df", 1, u"S", 1, true, false},        // sharp s has no capital of one unit
        {u"\u0451", 1, u"\u0401", 1, true, true},
        {u"", 0, u"", 0, false, true},
    };
    for (const Case& c : cases) {
        UNICODE_STRING a{USHORT(c.aLength * 2), USHORT(c.aLength * 2), const_cast<PWSTR>(reinterpret_cast<const WCHAR*>(c.a))};
        UNICODE_STRING b{USHORT(c.bLength * 2), USHORT(c.bLength * 2), const_cast<PWSTR>(reinterpret_cast<const WCHAR*>(c.b))};
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.insensitive), c.equal)
            << "case " << (&c - cases) << (c.insensitive ? " ignoring case" : "");
    }
}

}  // namespace
