// The run-time library's name matching: a name against a search expression with the ordinary and
// the DOS wildcards, in both cases, with and without a caller's upper-case table; and the check
// for wildcards in a name.

#include <string>
#include <vector>

#include "support/kernel_test.h"
#include "support/test_driver.h"

namespace {

using vintafs::test::KernelTest;
using vintafs::test::Unicode;

using FsRtlNameTest = KernelTest;

enum Result { No, Yes };

// Each row: the expression, the name, and whether they match comparing exactly and ignoring case
// (the expression of a case-less match is upper case, as callers give it).
TEST_F(FsRtlNameTest, MatchesNamesAgainstExpressions) {
    struct Case {
        std::u16string_view Expression;
        std::u16string_view Name;
        Result Exact;
        Result IgnoringCase;
    } const cases[] = {
        // Empty strings.
        {u"", u"", Yes, Yes},
        {u"*", u"", No, No},
        {u"", u"A", No, No},
        // Plain names.
        {u"README", u"README", Yes, Yes},
        {u"README", u"readme", No, Yes},
        {u"README", u"READMEX", No, No},
        {u"README", u"READM", No, No},
        {u"\u00C9T\u00C9", u"\u00E9t\u00E9", No, Yes},  // beyond ASCII
        // '*' and '?'.
        {u"*", u"A.B.C", Yes, Yes},
        {u"*", u".", Yes, Yes},
        {u"*", u"..", Yes, Yes},
        {u"*.TXT", u"A.TXT", Yes, Yes},
        {u"*.TXT", u"A.B.TXT", Yes, Yes},
        {u"*.TXT", u".TXT", Yes, Yes},
        {u"*.TXT", u"A.TXT.BAK", No, No},
        {u"*.TXT", u"a.txt", No, Yes},
        {u"A*B*C", u"AXXBYYC", Yes, Yes},
        {u"A*B*C", u"ACB", No, No},
        {u"**A", u"BBA", Yes, Yes},
        {u"?", u"A", Yes, Yes},
        {u"?", u"", No, No},
        {u"?", u"AB", No, No},
        {u"??.C", u"AB.C", Yes, Yes},
        {u"??.C", u"A.C", No, No},
        {u"A?C", u"A.C", Yes, Yes},
        // DOS_STAR: never past the last dot, across the earlier ones.
        {u"<.TXT", u"A.B.TXT", Yes, Yes},
        {u"<.TXT", u"X.TXT", Yes, Yes},
        {u"<.TXT", u"TXT", No, No},
        {u"<", u"README", Yes, Yes},
        {u"<", u"A.B", No, No},
        {u"<.*", u"A.B", Yes, Yes},
        {u"<B", u"A.B", No, No},
        // DOS_DOT: a dot, or nothing at the end.
        {u"<\"", u"README", Yes, Yes},
        {u"<\"", u"A.B", No, No},
        {u"<\"", u"A.", Yes, Yes},
        {u"A\"B", u"A.B", Yes, Yes},
        {u"A\"B", u"AB", No, No},
        {u"A\"*", u"A", Yes, Yes},
        // DOS_QM: one character, nothing at a dot or at the end.
        {u">>>.C", u"AB.C", Yes, Yes},
        {u">>>.C", u"ABC.C", Yes, Yes},
        {u">>>.C", u"ABCD.C", No, No},
        {u">>>", u"AB", Yes, Yes},
        {u">>>", u"ABCD", No, No},
        {u">", u".", No, No},
        {u"A>B", u"A.B", No, No},
        {u">\">>>", u"A.BC", Yes, Yes},  // Win32 "?.???"
        {u">\">>>", u"A", Yes, Yes},
        // Wildcard characters in the name are plain characters.
        {u"A?", u"A*", Yes, Yes},
        {u"A*", u"A*B", Yes, Yes},
        {u"A*", u"B*", No, No},
    };
    for (const Case& c : cases) {
        UNICODE_STRING expression = Unicode(c.Expression);
        UNICODE_STRING name = Unicode(c.Name);
        std::string what = std::string(c.Expression.begin(), c.Expression.end()) + " / " +
                           std::string(c.Name.begin(), c.Name.end());
        EXPECT_EQ(FsRtlIsNameInExpression(&expression, &name, FALSE, nullptr), c.Exact == Yes) << what;
        EXPECT_EQ(FsRtlIsNameInExpression(&expression, &name, TRUE, nullptr), c.IgnoringCase == Yes) << what;
    }
}

// Ignoring case upcases the name only: a lower-case expression matches no lower-case letter. A
// caller's table replaces the system's case mapping.
TEST_F(FsRtlNameTest, IgnoringCaseUpcasesTheNameThroughTheGivenTable) {
    UNICODE_STRING lower = Unicode(u"*.txt");
    UNICODE_STRING upper = Unicode(u"*.TXT");
    UNICODE_STRING name = Unicode(u"a.txt");
    EXPECT_FALSE(FsRtlIsNameInExpression(&lower, &name, TRUE, nullptr));
    EXPECT_TRUE(FsRtlIsNameInExpression(&upper, &name, TRUE, nullptr));

    // A table that upcases nothing but 'x', and that to 'T'.
    std::vector<WCHAR> table(0x10000);
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<WCHAR>(i);
    }
    table[L'x'] = L'T';
    UNICODE_STRING odd = Unicode(u"a.xxx");
    UNICODE_STRING tees = Unicode(u"*.TTT");
    UNICODE_STRING exes = Unicode(u"*.XXX");
    EXPECT_TRUE(FsRtlIsNameInExpression(&tees, &odd, TRUE, table.data()));
    EXPECT_FALSE(FsRtlIsNameInExpression(&exes, &odd, TRUE, table.data()));
    EXPECT_FALSE(FsRtlIsNameInExpression(&tees, &odd, TRUE, nullptr));
    EXPECT_TRUE(FsRtlIsNameInExpression(&exes, &odd, TRUE, nullptr));
    EXPECT_FALSE(FsRtlIsNameInExpression(&tees, &odd, FALSE, table.data()));  // only a case-less match uses it
}

// Long names against patterns of many stars end, and end right.
TEST_F(FsRtlNameTest, ManyStarsDoNotBacktrackWithoutEnd) {
    std::u16string name(4000, u'a');
    std::u16string pattern;
    for (int i = 0; i < 200; ++i) {
        pattern += u"*a";
    }
    std::u16string missText = pattern + u"*b";
    std::u16string hitText = pattern + u"*";
    UNICODE_STRING n = Unicode(name);
    UNICODE_STRING miss = Unicode(missText);
    UNICODE_STRING hit = Unicode(hitText);
    EXPECT_FALSE(FsRtlIsNameInExpression(&miss, &n, FALSE, nullptr));
    EXPECT_TRUE(FsRtlIsNameInExpression(&hit, &n, FALSE, nullptr));
}

TEST_F(FsRtlNameTest, FindsWildCardsInNames) {
    struct Case {
        std::u16string_view Name;
        bool Wild;
    } const cases[] = {
        {u"", false},        {u"plain.txt", false}, {u"a\\b:c", false}, {u"*", true},
        {u"a?", true},       {u"x<y", true},         {u">", true},       {u"end\"", true},
        {u"[ab]{c}", false},
    };
    for (const Case& c : cases) {
        UNICODE_STRING name = Unicode(c.Name);
        EXPECT_EQ(FsRtlDoesNameContainWildCards(&name), c.Wild ? TRUE : FALSE)
            << std::string(c.Name.begin(), c.Name.end());
    }
}

}  // namespace
